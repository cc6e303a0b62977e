// The demo's level as the builder writes it, read back with flags 1: every
// name the game looks up finds an object of the family it asks for, the
// machine texts read cleanly with the modes and events the creatures rely
// on, the Badtract's gun marker, the stored Badtracts with a tick of their
// own, the waypoints' sight lines, spawn points on surfaces, and surfaces
// that the creatures' and the projectiles' rays hit. Two builds read back
// alike.
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <fstream>
#include <iterator>
#include <unistd.h>

#include "game/machine/animiface.h"
#include "game/machine/markupiface.h"
#include "game/schema/schemaif.h"
#include "level_fixture.h"
#include "net/stream.h"
#include "sound/soundapi.h"

namespace {

using namespace Zy;

std::string text(const Zy::String& s) { return s.text() ? s.text() : ""; }

// The names the game looks up, each with the family it must answer to.
struct Named {
  const char* name;
  std::function<bool(const char*)> found;
};

template <class F>
std::function<bool(const char*)> family() {
  return [](const char* n) { return F::find(n).isValid(); };
}

std::string numbered(const char* format, int i) {
  char t[64];
  std::snprintf(t, sizeof t, format, i);
  return t;
}

// Groups named by a numbered format from 1 until the first gap, as the game
// looks them up.
std::vector<Group> numberedGroups(const char* format) {
  std::vector<Group> out;
  for (int i = 1;; ++i) {
    const Group g = Group::find(numbered(format, i).c_str());
    if (!g.isValid()) return out;
    out.push_back(g);
  }
}

TEST_F(LevelTest, EveryNameTheGameLooksUpIsThereAsItsFamily) {
  const Named table[] = {
      {"zone_owlift01", family<Zone>()},
      {"owlift01_camera01", family<Camera>()},
      {"owlift01_camera02", family<Camera>()},
      {"owlift01_camera03", family<Camera>()},
      {"owlift01_camera_anim01", family<Camera>()},
      {"owlift01_camera_anim01", family<Animation>()},
      {"badtract_01", family<Group>()},
      {"badtract_02", family<Group>()},
      {"spawn_01", family<Group>()},
      {"ptheart", family<Cluster>()},
      {"ptheart", family<ClusterInstance>()},
      {"ptheart", family<Animation>()},
      {"psychotract_zyam", [](const char* n) { return Clip::find(n, "text/x-zy-zyam").isValid(); }},
      {"skheart", family<Cluster>()},
      {"skheart", family<ClusterInstance>()},
      {"skheart", family<Animation>()},
      {"skrittle_zyam", [](const char* n) { return Clip::find(n, "text/x-zy-zyam").isValid(); }},
      {"scchunk1", family<Mesh>()},   {"scchunk1", family<Group>()},  {"scchunk4", family<Mesh>()},
      {"scchunk4", family<Group>()},  {"scchunk5", family<Mesh>()},   {"scchunk5", family<Group>()},
      {"scchunk8", family<Mesh>()},   {"scchunk8", family<Group>()},  {"scchunk9", family<Mesh>()},
      {"scchunk9", family<Group>()},  {"scchunk11", family<Mesh>()},  {"scchunk11", family<Group>()},
      {"flareflicker", family<FxSourceCuboid>()},
      {"wallhit", family<FxSourceCuboid>()},
      {"wallsmoke", family<FxSourceCuboid>()},
      {"skcblood", family<FxSourceCuboid>()},
      {"A010015L", family<Font>()},
      {"POWEREDBYZY512", family<Texture>()},
      {"VEXOLOGO512", family<Texture>()},
      {"fire", family<Sound>()},
      {"steps", family<Sound>()},
      {"skrittle", family<Sound>()},
      {"chunk_splat", family<Sound>()},
      {"wall_hit", family<Sound>()},
  };
  for (const Named& n : table) EXPECT_TRUE(n.found(n.name)) << n.name;

  // Cameras and flights under groups of the zone; a flight's animation
  // drives the position, rotation and scale tracks 0 to 2 of one group.
  const Zone zone = Zone::find("zone_owlift01");
  for (const char* c : {"owlift01_camera01", "owlift01_camera02", "owlift01_camera03", "owlift01_camera_anim01"})
    EXPECT_EQ(Camera::find(c).group().zone(), zone) << c;
  const Animation flight = Animation::find("owlift01_camera_anim01");
  EXPECT_EQ(flight.trackCount(), 3u);
  EXPECT_NE(flight.trackMode(1), 0u);
  EXPECT_GT(flight.endTime(), flight.startTime());

  // At least 8 stored lights; the logos 512 pixels square: level n is 2^n
  // texels across, so a 512 x 512 picture is the top level 9 of 10.
  u32 lights = 0;
  for (ObjectIterator it(Light::typeId(), Database()); it.valid(); it.next()) ++lights;
  EXPECT_GE(lights, 8u);
  for (const char* logo : {"POWEREDBYZY512", "VEXOLOGO512"}) {
    const Texture t = Texture::find(logo);
    EXPECT_EQ(t.levels(), 10u) << logo;
    const Bitmap b = t.level(9);
    EXPECT_EQ(b.width(), 512u) << logo;
    EXPECT_EQ(b.height(), 512u) << logo;
  }

  // The font: a glyph for every printable character, a kerning pair, a
  // shader over its glyph picture and its metrics.
  const Font font = Font::find("A010015L");
  float glyph[6], uv[4];
  for (u32 c = 32; c < 127; ++c) EXPECT_TRUE(font.glyph(c, glyph, uv)) << c;
  float offset[2];
  EXPECT_TRUE(font.kerning('A', 'V', offset));
  EXPECT_TRUE(font.shader().diffuseMap().isValid());
  EXPECT_GT(font.height(), 0.0f);
  EXPECT_GT(font.ascender(), 0.0f);

  // Each chunk group's local position is the piece's offset: a small one.
  for (const char* c : {"scchunk1", "scchunk4", "scchunk5", "scchunk8", "scchunk9", "scchunk11"}) {
    const Vec3f p = Group::find(c).localPosition();
    EXPECT_LT(p.x * p.x + p.y * p.y + p.z * p.z, 4.0f) << c;
    EXPECT_GT(Mesh::find(c).triangleCount(), 0u) << c;
  }
}

// Every stored texture can be unpacked: each picture it holds is 2^n texels
// on each side at level n (another size never reaches the display), and
// its top level holds one, the level that fixes the format.
TEST_F(LevelTest, EveryTexturesPicturesFitTheirLevels) {
  u32 textures = 0;
  for (ObjectIterator it(Texture::typeId(), level); it.valid(); it.next()) {
    const Texture t = Texture::cast(it.current());
    const std::string name = text(t.name());
    ASSERT_GT(t.levels(), 0u) << name;
    EXPECT_TRUE(t.level(t.levels() - 1).isValid()) << name << ": nothing at the top level";
    for (u32 n = 0; n < t.levels(); ++n) {
      const Bitmap b = t.level(n);
      if (!b.isValid()) continue;
      EXPECT_EQ(b.width(), 1u << n) << name << " level " << n;
      EXPECT_EQ(b.height(), 1u << n) << name << " level " << n;
    }
    ++textures;
  }
  // The font's glyphs, two logos, four surfaces and the particles' sprite.
  EXPECT_GE(textures, 8u);
  const Texture glyphs = Texture::cast(Font::find("A010015L").shader().diffuseMap());
  EXPECT_EQ(glyphs.levels(), 10u);
  EXPECT_TRUE(Texture::find("owlift01_wall_tex").level(6).isValid());
}

// Every object either database stores loads, whatever needs it first.
TEST_F(LevelTest, EveryStoredObjectLoads) {
  errors->lines.clear();
  u32 objects = 0;
  for (const Database& db : {sound, level}) {
    for (ObjectIterator it(Concept(), db); it.valid(); it.next()) {
      const Object o = it.current();
      EXPECT_NE(o.typeId(), 0u);
      ++objects;
    }
  }
  EXPECT_GT(objects, 100u);
  EXPECT_TRUE(errors->lines.empty()) << errors->lines.front();
}

TEST_F(LevelTest, SoundsNameTheirSampleClips) {
  const std::map<std::string, u32> samples = {
      {"fire", 3}, {"steps", 2}, {"skrittle", 3}, {"chunk_splat", 2}, {"wall_hit", 2}};
  for (const auto& s : samples) {
    const SampleIterator it = Sound::find(s.first.c_str()).sampleIterator();
    ASSERT_EQ(it.count(), s.second) << s.first;
    for (u32 i = 0; i < s.second; ++i) {
      ASSERT_TRUE(it.setIndex(i));
      SoundSample sample = it.current();
      EXPECT_TRUE(sample.exists()) << s.first << " " << i;
      EXPECT_EQ(sample.channels(), 1u) << s.first << " " << i;
      EXPECT_GT(sample.duration(), 0.0f) << s.first << " " << i;
    }
  }
}

TEST_F(LevelTest, EntityTypesAndTheStoredBadtracts) {
  ComRef<SchemaFactory> types;
  ASSERT_GE(Com::createInstance(CLSID_SchemaFactoryImpl, nullptr, SchemaFactory::IID, types.outVoid(), "zuvadodid"), 0);
  Object badtract;
  for (const char* t : {"badtract", "skrittle", "projectile"}) {
    Object type;
    EXPECT_GE(types->findEntityType(t, &type), 0) << t;
    EXPECT_TRUE(type.isValid()) << t;
    if (std::string(t) == "badtract") badtract = type;
  }
  ComRef<EntityIterator> it;
  ASSERT_EQ(manager->createStoredIterator(it.out()), ZY_OK);
  const Zone zone = Zone::find("zone_owlift01");
  u32 count = 0;
  for (; it->isValid(); it->next()) {
    ComRef<EntityInstance> instance;
    it->current(instance.out());
    if (!instance || instance->entityType() != badtract) continue;
    ++count;
    ComRef<EntityInstance2> two;
    ASSERT_GE(instance->QueryInterface(EntityInstance2::IID, two.outVoid()), 0);
    // Its own tick: the default of a whole second makes the walk jerk.
    EXPECT_GT(instance->tickDelay(), 0.0f) << text(instance->name());
    EXPECT_LE(instance->tickDelay(), 0.1f) << text(instance->name());
    EXPECT_TRUE(two->moveMode() == 1 || two->moveMode() == 2) << text(instance->name());
    EXPECT_EQ(Group::cast(two->startMover()).zone(), zone) << text(instance->name());
  }
  EXPECT_GE(count, 1u);
}

TEST_F(LevelTest, TheGunMarkerIsOnTheBadtractsModel) {
  ComRef<IndexMarkup> markup;
  ASSERT_GE(Com::createInstance(CLSID_IndexMarkupImpl, nullptr, IndexMarkup::IID, markup.outVoid(), "zuvadodid"), 0);
  ASSERT_EQ(markup->setObject(Cluster::find("ptheart")), ZY_OK);
  u32 index = 0;
  ASSERT_EQ(markup->findMarker("gun", &index), 1u);
  EXPECT_LT(index, Cluster::find("ptheart").transformCount());
}

// ---- machines ------------------------------------------------------------------------

class Errors : public Com::ComObject<AnimationReaderListenerEd, Errors> {
public:
  std::vector<std::string> lines;
  void error(s32 code, const char* t, s32 line) override {
    lines.push_back(std::to_string(code) + " " + (t ? t : "") + " line " + std::to_string(line));
  }
  void machine(AnimationMachine*, const char*) override {}
  void state(AnimationStateEd*, AnimationMachine*, const char*) override {}
  void userAction(Com::Unknown*, const char*, const char*) override {}
  void binding(IndexNodeEd*, const char*) override {}
  void markupName(const char*) override {}
};

// What a sequence does: "play" for each play action, "event:<name>" for
// each event, "state" for a go-to-state action.
std::vector<std::string> actionsOf(SequenceEd* sequence, AnimationStateEd** goesTo = nullptr) {
  std::vector<std::string> out;
  ComRef<ZytSequence> z;
  if (!sequence || sequence->QueryInterface(ZytSequence::IID, z.outVoid()) < 0) return out;
  for (u32 i = 0; i < sequence->count(); ++i) {
    ComRef<ZytAction> action;
    z->action(i, action.out());
    ActionDescription d = {};
    if (!action || action->describe(&d) < 0) continue;
    if (d.kind == 2) out.push_back("play");
    if (d.kind == 3) out.push_back("event:" + text(static_cast<AnimationEventEd*>(d.first)->name()));
    if (d.kind == 1) {
      out.push_back("state");
      if (goesTo) *goesTo = static_cast<ZytState*>(d.first);
    }
  }
  return out;
}

// The actions of the state a mode leads to from the state (its own
// transitions, then its ancestors'), or nothing.
std::vector<std::string> modeLeadsTo(AnimationStateEd* from, const std::string& mode) {
  for (ComRef<AnimationStateEd> s(from); s;) {
    ComRef<TransitionIteratorEd> it;
    s->transitions(it.out());
    for (; it && it->hasMore(); it->next()) {
      ComRef<TransitionEd> t;
      it->current(t.out());
      ComRef<AnimationModeEd> m;
      t->mode(m.out());
      if (!m || text(m->name()) != mode) continue;
      ComRef<SequenceEd> seq;
      t->sequence(seq.out());
      AnimationStateEd* target = nullptr;
      actionsOf(seq.get(), &target);
      if (!target) return {};
      ComRef<SequenceEd> own;
      target->sequence(own.out());
      return actionsOf(own.get());
    }
    ComRef<AnimationStateEd> parent;
    s->parent(parent.out());
    s = parent;
  }
  return {};
}

struct MachineCase {
  const char* clip;
  const char* animation;
  std::set<std::string> modes;
};

ComRef<AnimationMachineEd> readClip(const char* clip, const char* animation, Errors* errors) {
  ComRef<AnimationFactoryEd> factory;
  EXPECT_GE(Com::createInstance(CLSID_AnimationFactoryImpl, nullptr, AnimationFactoryEd::IID, factory.outVoid(),
                                "zuvadodid"),
            0);
  Net::ReadStream* stream = nullptr;
  EXPECT_EQ(Clip::find(clip, "text/x-zy-zyam").openStream(&stream), ZY_OK) << clip;
  ComRef<AnimationMachineEd> machine;
  if (factory && stream) factory->readMachine(stream, Animation::find(animation), nullptr, errors, machine.out());
  if (stream) stream->Release();
  return machine;
}

TEST_F(LevelTest, MachineTextsReadCleanlyWithTheirModesAndEvents) {
  const MachineCase cases[] = {
      {"psychotract_zyam", "ptheart", {"walkForward", "runForward", "turnLeft", "turnRight", "fire", "pause"}},
      {"skrittle_zyam", "skheart", {"walkForward", "runForward", "turnLeft", "turnRight"}},
  };
  for (const MachineCase& c : cases) {
    Errors* errors = new Errors;
    ComRef<AnimationMachineEd> machine = readClip(c.clip, c.animation, errors);
    ASSERT_TRUE(machine) << c.clip;
    EXPECT_TRUE(errors->lines.empty()) << c.clip << ": " << errors->lines.front();
    errors->Release();
    std::set<std::string> modes;
    for (u32 i = 0; i < machine->modeCount(); ++i) {
      ComRef<AnimationModeEd> m;
      machine->modeAt(i, m.out());
      modes.insert(text(m->name()));
    }
    EXPECT_EQ(modes, c.modes) << c.clip;

    ComRef<AnimationStateEd> start;
    machine->startState(start.out());
    ASSERT_TRUE(start) << c.clip;
    const bool badtract = std::string(c.clip) == "psychotract_zyam";
    for (const char* mode : {"walkForward", "runForward"}) {
      const std::vector<std::string> walk = modeLeadsTo(start.get(), mode);
      ASSERT_FALSE(walk.empty()) << c.clip << " " << mode;
      // The Badtract's walk announces its start before it moves.
      if (badtract) {
        EXPECT_EQ(walk.front(), "event:startMove") << mode;
      }
      // Every stride ends in a footfall.
      u32 plays = 0;
      for (size_t i = 0; i < walk.size(); ++i) {
        if (walk[i] != "play") continue;
        ++plays;
        ASSERT_LT(i + 1, walk.size()) << c.clip << " " << mode;
        EXPECT_EQ(walk[i + 1], "event:step") << c.clip << " " << mode;
      }
      EXPECT_GE(plays, 2u) << c.clip << " " << mode;
    }
    for (const char* mode : {"turnLeft", "turnRight"})
      EXPECT_FALSE(modeLeadsTo(start.get(), mode).empty()) << c.clip << " " << mode;
    if (!badtract) continue;
    const std::vector<std::string> fire = modeLeadsTo(start.get(), "fire");
    EXPECT_EQ(std::count(fire.begin(), fire.end(), "event:fire"), 1) << "one shot per loop of the fire state";
    const std::vector<std::string> pause = modeLeadsTo(start.get(), "pause");
    ASSERT_FALSE(pause.empty());
    EXPECT_EQ(pause.back(), "event:endPause");
    EXPECT_EQ(pause.front(), "play");
  }
}

// The events a machine raises, in order.
class Heard : public Com::ComObject<AnimationEventListenerEd, Heard> {
public:
  std::vector<std::string> events;
  void onAnimationEvent(AnimationMachine*, AnimationEventEd* event) override { events.push_back(text(event->name())); }
};

ComRef<AnimationModeEd> modeNamed(const char* name) {
  ComRef<AnimationFactoryEd> factory;
  Com::createInstance(CLSID_AnimationFactoryImpl, nullptr, AnimationFactoryEd::IID, factory.outVoid(), "zuvadodid");
  ComRef<AnimationModeEd> mode;
  if (factory) factory->findModeByName(name, mode.out());
  return mode;
}

// Started in its start state, the Badtract's machine raises "startMove"
// as soon as it is told to walk, and "endPause" ends a pause.
TEST_F(LevelTest, TheBadtractsMachineAnswersItsModesAtOnce) {
  Errors* errors = new Errors;
  ComRef<AnimationMachineEd> machine = readClip("psychotract_zyam", "ptheart", errors);
  errors->Release();
  ASSERT_TRUE(machine);
  Heard* heard = new Heard;
  machine->addEventListener(heard);
  ComRef<AnimationStateEd> start;
  machine->startState(start.out());
  machine->start(start.get());
  EXPECT_TRUE(heard->events.empty());
  EXPECT_EQ(machine->applyMode(modeNamed("walkForward").get()), 1u);
  ASSERT_FALSE(heard->events.empty());
  EXPECT_EQ(heard->events.front(), "startMove");
  machine->removeEventListener(heard);
  heard->Release();
}

// ---- rays ----------------------------------------------------------------------------

TEST_F(LevelTest, WaypointsSeeEachOtherConnectedButNotAll) {
  const Zone zone = Zone::find("zone_owlift01");
  activate(zone.root());
  const std::vector<Group> nodes = numberedGroups("badtract_%02d");
  ASSERT_GE(nodes.size(), 3u);
  const size_t n = nodes.size();
  std::vector<std::vector<bool>> sees(n, std::vector<bool>(n, false));
  for (size_t i = 0; i < n; ++i) {
    EXPECT_EQ(nodes[i].zone(), zone);
    const Vec3f p = nodes[i].position(zone.root());
    for (size_t j = 0; j < n; ++j) {
      if (i == j) continue;
      const Vec3f q = nodes[j].position(zone.root());
      const Vec3f d{q.x - p.x, q.y - p.y, q.z - p.z};
      const float len = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
      const ZoneHit hit = zone.intersect(p, Vec3f{d.x / len, d.y / len, d.z / len}, 1, nodes[i], len);
      if (!hit.hit) sees[i][j] = sees[j][i] = true;
    }
  }
  std::vector<bool> reached(n, false);
  std::vector<size_t> open = {0};
  reached[0] = true;
  bool complete = true;
  while (!open.empty()) {
    const size_t i = open.back();
    open.pop_back();
    for (size_t j = 0; j < n; ++j)
      if (sees[i][j] && !reached[j]) reached[j] = true, open.push_back(j);
  }
  for (size_t i = 0; i < n; ++i) {
    EXPECT_TRUE(reached[i]) << "waypoint " << i + 1 << " is cut off";
    for (size_t j = 0; j < n; ++j)
      if (i != j && !sees[i][j]) complete = false;
  }
  EXPECT_FALSE(complete) << "every waypoint sees every other: the routes need no graph";
}

TEST_F(LevelTest, SpawnPointsStandOnSurfaces) {
  const Zone zone = Zone::find("zone_owlift01");
  activate(zone.root());
  const std::vector<Group> spawns = numberedGroups("spawn_%02d");
  ASSERT_FALSE(spawns.empty());
  for (size_t i = 0; i < spawns.size(); ++i) {
    EXPECT_EQ(spawns[i].zone(), zone);
    const Vec3f p = spawns[i].position(zone.root());
    const ZoneHit hit = zone.intersect(Vec3f{p.x, p.y + 1, p.z}, Vec3f{0, -1, 0}, 1 | 8, Group(), 2.0f);
    ASSERT_TRUE(hit.hit) << "spawn_" << i + 1 << " floats";
    EXPECT_NEAR(hit.t, 1.0f, 0.01f) << "spawn_" << i + 1;
    EXPECT_GT(hit.normal.y, 0.99f) << "spawn_" << i + 1;
  }
}

TEST_F(LevelTest, CreaturesAndProjectilesHitTheLevel) {
  const Zone zone = Zone::find("zone_owlift01");
  activate(zone.root());
  const Vec3f inside{10, 3, -10};
  const Vec3f directions[] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
  // The Skrittles' feelers (flags 9, 1, 5) and the projectiles (flags 3)
  // meet floor, ceiling and walls.
  for (const u32 flags : {9u, 1u, 5u, 3u}) {
    for (const Vec3f& d : directions) {
      const ZoneHit hit = zone.intersect(inside, d, flags, Group(), 100.0f);
      EXPECT_TRUE(hit.hit) << "flags " << flags << " toward " << d.x << " " << d.y << " " << d.z;
      if (flags & 2) {
        EXPECT_TRUE(hit.instance.isValid()) << "flags " << flags;
      }
      if (flags & 8) {
        EXPECT_NEAR(hit.normal.x * d.x + hit.normal.y * d.y + hit.normal.z * d.z, -1.0f, 0.01f);
      }
    }
  }
}

// ---- two builds ----------------------------------------------------------------------

// Everything the level holds under the table's names, as text.
std::string describeLevel() {
  std::ostringstream out;
  out.precision(9);
  auto v3 = [&](const Vec3f& v) { out << " (" << v.x << " " << v.y << " " << v.z << ")"; };
  // (The zone's box is left out: asking an inactive zone for it builds
  // its index, which the sanitizer then finds unreleased at exit.)
  for (const char* solid : {"owlift01_shell", "owlift01_ledges", "owlift02_room"}) {
    const Box3f b = Mesh::find(solid).box();
    out << "\n" << solid << " " << Mesh::find(solid).triangleCount();
    v3(b.min);
    v3(b.max);
  }
  for (const char* g : {"badtract_%02d", "spawn_%02d"}) {
    for (const Group& group : numberedGroups(g)) {
      out << "\n" << text(group.name());
      v3(group.localPosition());
      const Quat4f q = group.localOrientation();
      out << " " << q.x << " " << q.y << " " << q.z << " " << q.w;
    }
  }
  for (const char* c : {"owlift01_camera01", "owlift01_camera02", "owlift01_camera03", "owlift01_camera_anim01"}) {
    const Camera cam = Camera::find(c);
    const Vec4f p = cam.projection();
    out << "\n" << c << " " << p.x << " " << p.y << " " << p.z << " " << p.w << " " << cam.frontClip() << " "
        << cam.farClip();
    v3(cam.group().localPosition());
  }
  for (const char* a : {"owlift01_camera_anim01", "ptheart", "skheart"}) {
    const Animation anim = Animation::find(a);
    out << "\n" << a;
    for (u32 t = 0; t < anim.trackCount(); ++t) {
      for (u32 k = 0; k < anim.keyCount(t); ++k) {
        u32 tag;
        float time;
        Vec4f v;
        anim.key(t, k, tag, time, v);
        out << " " << time << ":" << v.x << "," << v.y << "," << v.z << "," << v.w;
      }
    }
    for (u32 s = 0; s < anim.segmentCount(); ++s) {
      Zy::String name;
      float a0, a1;
      anim.segment(s, name, a0, a1);
      out << " [" << text(name) << " " << a0 << " " << a1 << "]";
    }
  }
  for (const char* c : {"psychotract_zyam", "skrittle_zyam"}) {
    Net::ReadStream* stream = nullptr;
    Clip::find(c, "text/x-zy-zyam").openStream(&stream);
    char buffer[4096];
    u32 n = 0;
    out << "\n" << c << " ";
    while (stream && stream->read(buffer, sizeof buffer, &n) && n > 0) out.write(buffer, n), n = 0;
    if (stream) stream->Release();
  }
  for (const char* s : {"fire", "steps", "skrittle", "chunk_splat", "wall_hit"}) {
    const SampleIterator it = Sound::find(s).sampleIterator();
    out << "\n" << s;
    for (u32 i = 0; it.setIndex(i); ++i) {
      SoundSample sample = it.current();
      out << " " << text(sample.name()) << ":" << sample.frameCount() << "@" << sample.sampleRate();
    }
  }
  const Font font = Font::find("A010015L");
  out << "\nfont " << font.ascender() << " " << font.descender() << " " << font.height();
  for (u32 c = 32; c < 127; ++c) {
    float g[6], uv[4];
    if (!font.glyph(c, g, uv)) continue;
    out << " " << c << ":" << g[0] << "," << g[1] << "," << g[2] << "," << g[3] << "," << g[4] << "," << uv[0] << ","
        << uv[1] << "," << uv[2] << "," << uv[3];
  }
  for (const char* m : {"scchunk1", "scchunk4", "scchunk5", "scchunk8", "scchunk9", "scchunk11"}) {
    out << "\n" << m << " " << Mesh::find(m).triangleCount();
    v3(Group::find(m).localPosition());
  }
  return out.str();
}

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The description of the build opened (ZY_LEVEL_FOLDER's, when set), into
// the file ZY_LEVEL_DESCRIPTION names (else a scratch file): the second
// build is described by a process of its own, so that no database closes
// while its objects are loaded.
TEST_F(LevelTest, DescribesItsBuild) {
  const char* named = std::getenv("ZY_LEVEL_DESCRIPTION");
  const std::string out = named ? named : leveltest::keptScratch("described") + "/level.txt";
  const std::string text = describeLevel();
  std::ofstream(out, std::ios::binary) << text;
  EXPECT_GT(text.size(), 10000u) << "the level reads back nearly empty";
}

TEST_F(LevelTest, TwoBuildsReadBackAlike) {
  const std::string first = describeLevel();
  const std::string again = leveltest::keptScratch("again");
  ASSERT_EQ(leveltest::runBuilder(again), 0);
  const std::string out = again + "/level.txt";
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  const std::string command = "ZY_LEVEL_FOLDER='" + again + "' ZY_LEVEL_DESCRIPTION='" + out + "' '" +
                              std::string(self, (size_t)n) +
                              "' --gtest_filter=LevelTest.DescribesItsBuild >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(fileText(out), first);
}

}  // namespace
