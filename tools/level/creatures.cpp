// The creatures' assets: the Badtract's model "ptheart" and the Skrittle's
// "skheart" (clusters of boxes, their template instances in the storeroom
// and animations with a named segment for every play of their machines),
// the machine texts checked by the engine's reader, the "gun" marker, the
// six chunk pieces, the entity types from schema text and the stored
// Badtract instances.
#include <cmath>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "build.h"
#include "demoworld/demoworld.h"
#include "game/entity/entitymanager.h"
#include "game/entity/instanceif.h"
#include "game/machine/animiface.h"
#include "game/machine/markupiface.h"
#include "game/schema/schemaif.h"

namespace levelbuild {
namespace {

constexpr float kPi = 3.1415927f;

Vec3f v3(float x, float y, float z) { return Vec3f{x, y, z}; }

// ---- models ----------------------------------------------------------------------

// One transform of a model: its rest place under its parent (-1: a root)
// and the box hung on it (none when empty).
struct Bone {
  const char* part;
  int parent;
  Vec3f at;
  Box3f box;
  int shader;
};

const Bone kBadtract[] = {
    {"hips", -1, {0, 1.5f, 0}, {{-0.6f, -0.2f, -0.4f}, {0.6f, 0.2f, 0.4f}}, 0},
    {"torso", 0, {0, 0.2f, 0}, {{-0.8f, 0, -0.5f}, {0.8f, 1.8f, 0.5f}}, 0},
    {"head", 1, {0, 1.9f, 0}, {{-0.45f, 0, -0.45f}, {0.45f, 0.8f, 0.45f}}, 1},
    {"leftArm", 1, {-1.0f, 1.6f, 0}, {{-0.2f, -1.4f, -0.2f}, {0.2f, 0, 0.2f}}, 0},
    {"rightArm", 1, {1.0f, 1.6f, 0}, {{-0.2f, -1.4f, -0.2f}, {0.2f, 0, 0.2f}}, 0},
    // The muzzle: the barrel lies behind it, toward the arm.
    {"gun", 4, {0, -1.3f, -1.2f}, {{-0.15f, -0.15f, 0}, {0.15f, 0.15f, 1.1f}}, 2},
    {"leftLeg", 0, {-0.4f, 0, 0}, {{-0.25f, -2.0f, -0.25f}, {0.25f, 0, 0.25f}}, 1},
    {"rightLeg", 0, {0.4f, 0, 0}, {{-0.25f, -2.0f, -0.25f}, {0.25f, 0, 0.25f}}, 1},
};
constexpr u32 kGunIndex = 5;

const Bone kSkrittle[] = {
    {"body", -1, {0, 0.35f, 0}, {{-0.5f, -0.2f, -0.7f}, {0.5f, 0.25f, 0.7f}}, 0},
    {"head", 0, {0, 0.05f, -0.8f}, {{-0.3f, -0.15f, -0.35f}, {0.3f, 0.2f, 0}}, 1},
    {"legFrontLeft", 0, {-0.55f, -0.1f, -0.4f}, {{-0.08f, -0.25f, -0.08f}, {0.08f, 0.05f, 0.08f}}, 1},
    {"legFrontRight", 0, {0.55f, -0.1f, -0.4f}, {{-0.08f, -0.25f, -0.08f}, {0.08f, 0.05f, 0.08f}}, 1},
    {"legBackLeft", 0, {-0.55f, -0.1f, 0.4f}, {{-0.08f, -0.25f, -0.08f}, {0.08f, 0.05f, 0.08f}}, 1},
    {"legBackRight", 0, {0.55f, -0.1f, 0.4f}, {{-0.08f, -0.25f, -0.08f}, {0.08f, 0.05f, 0.08f}}, 1},
};

Zy::Shader colourShader(const std::string& name, const Vec4f& colour, const Zy::Database& db) {
  const Zy::Shader s = made(Zy::Shader::create(name.c_str(), Zy::TextureEffect(), db), "the shader " + name);
  need(s.setDiffuseColor(colour), "cannot colour " + name);
  need(s.setSpecularColor(Vec4f{0.5f, 0.5f, 0.5f, 1}), "cannot colour " + name);
  need(s.setShininess(20.0f), "cannot set the shininess of " + name);
  return s;
}

Zy::Cluster model(const char* name, const Bone* bones, u32 count, const Zy::Shader* shaders, const Zy::Database& db) {
  const Zy::Cluster cluster = made(Zy::Cluster::create(name, db), std::string("the model ") + name);
  const Zy::TransformIterator t = cluster.transforms();
  for (u32 i = 0; i < count; ++i) {
    const Bone& b = bones[i];
    const Quat4f rest{0, 0, 0, 1};
    const u32 index = b.parent < 0 ? t.addRoot(b.at, v3(1, 1, 1), rest) : t.add(b.at, v3(1, 1, 1), rest, (u32)b.parent);
    need(index == i, std::string("cannot add the transform ") + b.part + " to " + name);
    const std::string meshName = std::string(name) + "_" + b.part;
    const Zy::Mesh mesh = made(Zy::Mesh::create(meshName.c_str(), db), "the mesh " + meshName);
    need(mesh.addBox(b.box, shaders[b.shader]), "cannot shape " + meshName);
    need(t.seek(i), "cannot reach the transform " + meshName);
    need(t.addGeom(mesh), "cannot hang " + meshName + " on its transform");
  }
  need(cluster.transformCount() == count, std::string("the model ") + name + " lost transforms");
  return cluster;
}

// ---- animations -----------------------------------------------------------------

// A segment and the pose of every bone at a point f in [0, 1] of it: a
// rotation (axis, angle) and a lift of the root.
struct Pose {
  Vec3f axis;
  float angle;
  float lift;
};
typedef Pose (*PoseOf)(const char* part, float f);

struct Segment {
  const char* name;
  float start, end;
  PoseOf pose;
};

bool is(const char* a, const char* b) { return std::strcmp(a, b) == 0; }
float wave(float f) { return std::sin(f * kPi); }

// Legs swing one way in the first half of a stride, back in the second.
Pose stride(const char* part, float f, float swing, bool second, float bob) {
  const float s = (second ? -1.0f : 1.0f) * swing * (2 * f - 1);
  if (is(part, "leftLeg") || is(part, "legFrontLeft") || is(part, "legBackRight")) return {v3(1, 0, 0), s, 0};
  if (is(part, "rightLeg") || is(part, "legFrontRight") || is(part, "legBackLeft")) return {v3(1, 0, 0), -s, 0};
  if (is(part, "leftArm")) return {v3(1, 0, 0), -0.6f * s, 0};
  if (is(part, "rightArm")) return {v3(1, 0, 0), 0.6f * s, 0};
  if (is(part, "hips") || is(part, "body")) return {v3(1, 0, 0), 0, bob * wave(f)};
  return {v3(1, 0, 0), 0, 0};
}
Pose walk1(const char* p, float f) { return stride(p, f, 0.5f, false, 0.08f); }
Pose walk2(const char* p, float f) { return stride(p, f, 0.5f, true, 0.08f); }
Pose run1(const char* p, float f) { return stride(p, f, 0.85f, false, 0.2f); }
Pose run2(const char* p, float f) { return stride(p, f, 0.85f, true, 0.2f); }
Pose idle(const char* part, float f) {
  if (is(part, "hips") || is(part, "body")) return {v3(1, 0, 0), 0, 0.05f * wave(f)};
  if (is(part, "head")) return {v3(0, 1, 0), 0.15f * std::sin(f * 2 * kPi), 0};
  return {v3(1, 0, 0), 0, 0};
}
Pose turn(const char* part, float f, float side) {
  if (is(part, "hips") || is(part, "body")) return {v3(0, 1, 0), side * 0.3f * wave(f), 0.05f * wave(f)};
  if (is(part, "leftLeg") || is(part, "legFrontLeft") || is(part, "legBackLeft")) return {v3(1, 0, 0), 0.4f * wave(f), 0};
  return {v3(1, 0, 0), 0, 0};
}
Pose turnLeft(const char* p, float f) { return turn(p, f, 1); }
Pose turnRight(const char* p, float f) { return turn(p, f, -1); }
// The gun arm comes up level (the arm hangs along -y; a quarter turn about
// x points it at the front, -z), then kicks back.
Pose aim(const char* part, float f) {
  if (is(part, "rightArm")) return {v3(1, 0, 0), kPi / 2 * (f < 0.5f ? 2 * f : 1.0f), 0};
  return {v3(1, 0, 0), 0, 0};
}
Pose recoil(const char* part, float f) {
  if (is(part, "rightArm")) return {v3(1, 0, 0), kPi / 2 + 0.35f * wave(f), 0};
  if (is(part, "torso")) return {v3(1, 0, 0), -0.08f * wave(f), 0};
  return {v3(1, 0, 0), 0, 0};
}
Pose lookAround(const char* part, float f) {
  if (is(part, "head")) return {v3(0, 1, 0), 0.6f * std::sin(f * 2 * kPi), 0};
  return {v3(1, 0, 0), 0, 0.03f * wave(f)};
}

// Gaps between segments keep two keys of one track from sharing a time.
const Segment kBadtractSegments[] = {
    {"idle", 0.0f, 1.0f, idle},       {"walk1", 1.1f, 1.6f, walk1},     {"walk2", 1.7f, 2.2f, walk2},
    {"run1", 2.3f, 2.6f, run1},       {"run2", 2.7f, 3.0f, run2},       {"turnl", 3.1f, 3.6f, turnLeft},
    {"turnr", 3.7f, 4.2f, turnRight}, {"fire1", 4.3f, 4.5f, aim},       {"fire2", 4.6f, 4.9f, recoil},
    {"pause", 5.0f, 7.0f, lookAround},
};
const Segment kSkrittleSegments[] = {
    {"idle", 0.0f, 1.0f, idle},   {"walk1", 1.1f, 1.35f, walk1}, {"walk2", 1.45f, 1.7f, walk2},
    {"run1", 1.8f, 1.95f, run1},  {"run2", 2.05f, 2.2f, run2},   {"turnl", 2.3f, 2.6f, turnLeft},
    {"turnr", 2.7f, 3.0f, turnRight},
};

// Each bone owns tracks 3i (position), 3i + 1 (rotation), 3i + 2 (scale).
Zy::Animation animation(const char* name, const Bone* bones, u32 boneCount, const Segment* segments, u32 count,
                        const Zy::Database& db) {
  const Zy::Animation a = made(Zy::Animation::create(name, db), std::string("the animation ") + name);
  need(a.open(), std::string("cannot open ") + name);
  for (u32 s = 0; s < count; ++s) {
    const Segment& seg = segments[s];
    const int keys = 5;
    for (int k = 0; k < keys; ++k) {
      const float f = (float)k / (keys - 1), t = seg.start + (seg.end - seg.start) * f;
      for (u32 b = 0; b < boneCount; ++b) {
        const Pose p = seg.pose(bones[b].part, f);
        Quat4f q;
        Quat4f::setAxisAngle(q, p.axis, p.angle);
        const Vec3f& at = bones[b].at;
        const bool ok = a.addKey(3 * b, 0, Vec4f{at.x, at.y + p.lift, at.z, 1}, t) >= 0 &&
                        a.addKey(3 * b + 1, 0, Vec4f{q.x, q.y, q.z, q.w}, t) >= 0 &&
                        a.addKey(3 * b + 2, 0, Vec4f{1, 1, 1, 1}, t) >= 0;
        need(ok, std::string("cannot key ") + name);
      }
    }
    need(a.addSegment(seg.name, seg.start, seg.end) >= 0, std::string("cannot name a segment of ") + name);
  }
  // Rotation tracks, once they exist.
  for (u32 b = 0; b < boneCount; ++b) need(a.setTrackMode(3 * b + 1, 1), std::string("cannot make rotations of ") + name);
  need(a.close(), std::string("cannot close ") + name);
  return a;
}

// ---- machine texts ------------------------------------------------------------------

// Every mode cuts from any state to its own state through the base state's
// transitions; a state answers its own mode at the end of its sequence
// ("$ +"), so that it runs its sequence and then loops (a transition that
// cut into the state it leaves from would skip the state's sequence). With
// no mode the machine idles once the running sequence has ended. A walk or
// a run raises "startMove" as it begins and "step" at each footfall, a
// shot "fire", the end of a pause "endPause".
const char kBadtractMachine[] =
    "// The Badtract: one state per behaviour, looped while its mode holds.\n"
    "machine psychotract {\n"
    "  modes { walkForward runForward turnLeft turnRight fire pause }\n"
    "  binding = all\n"
    "  start = idle\n"
    "  state base {\n"
    "    transitions {\n"
    "      default : $ + idle\n"
    "      walkForward : walking\n"
    "      runForward : running\n"
    "      turnLeft : turningLeft\n"
    "      turnRight : turningRight\n"
    "      fire : firing\n"
    "      pause : pausing\n"
    "    }\n"
    "  }\n"
    "  state idle extends base { sequence = idle }\n"
    "  state walking extends base {\n"
    "    sequence = event(startMove) + walk1 + event(step) + walk2 + event(step)\n"
    "    transitions { walkForward : $ + walking }\n"
    "  }\n"
    "  state running extends base {\n"
    "    sequence = event(startMove) + run1 + event(step) + run2 + event(step)\n"
    "    transitions { runForward : $ + running }\n"
    "  }\n"
    "  state turningLeft extends base { sequence = turnl transitions { turnLeft : $ + turningLeft } }\n"
    "  state turningRight extends base { sequence = turnr transitions { turnRight : $ + turningRight } }\n"
    "  state firing extends base { sequence = fire1 + event(fire) + fire2 transitions { fire : $ + firing } }\n"
    "  state pausing extends base { sequence = pause + event(endPause) transitions { pause : $ + pausing } }\n"
    "}\n";

const char kSkrittleMachine[] =
    "// The Skrittle: walks, runs and turns, a step at each footfall.\n"
    "machine skrittle {\n"
    "  modes { walkForward runForward turnLeft turnRight }\n"
    "  binding = all\n"
    "  start = idle\n"
    "  state base {\n"
    "    transitions {\n"
    "      default : $ + idle\n"
    "      walkForward : walking\n"
    "      runForward : running\n"
    "      turnLeft : turningLeft\n"
    "      turnRight : turningRight\n"
    "    }\n"
    "  }\n"
    "  state idle extends base { sequence = idle }\n"
    "  state walking extends base {\n"
    "    sequence = walk1 + event(step) + walk2 + event(step)\n"
    "    transitions { walkForward : $ + walking }\n"
    "  }\n"
    "  state running extends base {\n"
    "    sequence = run1 + event(step) + run2 + event(step)\n"
    "    transitions { runForward : $ + running }\n"
    "  }\n"
    "  state turningLeft extends base { sequence = turnl transitions { turnLeft : $ + turningLeft } }\n"
    "  state turningRight extends base { sequence = turnr transitions { turnRight : $ + turningRight } }\n"
    "}\n";

// Collects what the machine reader reports.
class ReadErrors : public Com::ComObject<Zy::AnimationReaderListenerEd, ReadErrors> {
public:
  std::string first;
  int count = 0;
  void error(s32 code, const char* text, s32 line) override {
    if (count++ == 0) first = "error " + std::to_string(code) + " (" + (text ? text : "") + ") at line " + std::to_string(line);
  }
  void machine(Zy::AnimationMachine*, const char*) override {}
  void state(Zy::AnimationStateEd*, Zy::AnimationMachine*, const char*) override {}
  void userAction(Com::Unknown*, const char*, const char*) override {}
  void binding(Zy::IndexNodeEd*, const char*) override {}
  void markupName(const char*) override {}
};

// The text stored as a clip of machine text, then read back through the
// engine's reader against the animation: any report fails the build.
void machineClip(const char* name, const char* text, const Zy::Animation& animation, const Zy::Database& db) {
  const Zy::Clip clip = made(demoworld::machineClip(name, text, db), std::string("the clip ") + name);
  Com::ScopedInstance<Zy::AnimationFactoryEd> factory(Zy::CLSID_AnimationFactoryImpl);
  need((bool)factory, "no animation factory");
  Net::ReadStream* stream = nullptr;
  need(clip.openStream(&stream), std::string("cannot read the clip ") + name);
  ReadErrors* errors = new (std::nothrow) ReadErrors;
  need(errors != nullptr, "no memory to read the machine " + std::string(name));
  Zy::AnimationMachineEd* machine = nullptr;
  const ZyResult r = factory->readMachine(stream, animation, nullptr, errors, &machine);
  stream->Release();
  const std::string report = errors->first;
  const int count = errors->count;
  errors->Release();
  if (machine) machine->Release();
  need(r, std::string("cannot read the machine ") + name);
  need(machine != nullptr && count == 0, std::string("the machine ") + name + ": " + report);
}

// ---- entities --------------------------------------------------------------------------

// A stored Badtract: the name, where it starts, which way it faces.
struct Stored {
  const char* name;
  Vec3f at;
  float yaw;
};
const Stored kBadtracts[] = {{"psychotract01", {-12, 0.5f, -18}, 0.8f},
                             {"psychotract02", {14, 0.5f, 16}, 3.9f},
                             {"psychotract03", {-3, 0.5f, 19}, 3.1415927f}};
// A tick every sixteenth of a second: the instance record keeps it exactly.
constexpr float kBadtractTick = 0.0625f;

void buildEntities(const Zy::Database& db) {
  // The entity types from schema text, mirrored into the database.
  need(demoworld::defineEntityTypes(db), "cannot define the entity types");

  Com::ScopedInstance<Zy::SchemaFactory> types(Zy::CLSID_SchemaFactoryImpl);
  need((bool)types, "no schema factory");
  Zy::Object badtract;
  need(types->findEntityType("badtract", &badtract), "the entity type badtract is missing");
  need(badtract.isValid(), "the entity type badtract is missing");

  Com::ScopedInstance<Zy::EntityManager2> manager(Zy::CLSID_EntityManagerImpl);
  need((bool)manager, "no entity manager");
  const Zy::Zone zone = made(Zy::Zone::find(kZoneName), "the zone");
  for (const Stored& s : kBadtracts) {
    const std::string startName = std::string(s.name) + "_start";
    const Zy::Group start = made(Zy::Group::create(startName.c_str(), zone.root(), db), "the group " + startName);
    need(start.setLocalPosition(s.at), "cannot place " + startName);
    need(start.setLocalOrientation(yaw(s.yaw)), "cannot turn " + startName);
    Zy::EntityInstance* instance = nullptr;
    need(manager->createInstance(s.name, start, badtract, Zy::EntityInstance2::MOVE_OWN_GROUP, db, &instance),
         std::string("cannot store the Badtract ") + s.name);
    need(instance != nullptr, std::string("cannot store the Badtract ") + s.name);
    const ZyResult tick = instance->setTickDelay(kBadtractTick);
    instance->Release();
    need(tick, std::string("cannot set the tick of ") + s.name);
  }
}

// ---- chunks --------------------------------------------------------------------------

struct Chunk {
  const char* name;
  Vec3f offset;
  Box3f box;
};
const Chunk kChunks[] = {
    {"scchunk1", {0, 0.45f, -0.3f}, {{-0.25f, -0.1f, -0.3f}, {0.25f, 0.15f, 0.3f}}},
    {"scchunk4", {0.4f, 0.35f, 0.3f}, {{-0.15f, -0.1f, -0.2f}, {0.15f, 0.1f, 0.2f}}},
    {"scchunk5", {-0.4f, 0.35f, 0.3f}, {{-0.15f, -0.1f, -0.2f}, {0.15f, 0.1f, 0.2f}}},
    {"scchunk8", {0, 0.5f, 0.4f}, {{-0.2f, -0.1f, -0.15f}, {0.2f, 0.1f, 0.15f}}},
    {"scchunk9", {0.5f, 0.2f, -0.4f}, {{-0.08f, -0.2f, -0.08f}, {0.08f, 0.2f, 0.08f}}},
    {"scchunk11", {-0.5f, 0.2f, -0.4f}, {{-0.08f, -0.2f, -0.08f}, {0.08f, 0.2f, 0.08f}}},
};

}  // namespace

void buildCreatures(const Zy::Database& db) {
  const Zy::Group store = made(Zy::Zone::find(kStoreZoneName).root(), "the storeroom's root group");

  const Zy::Shader badtractShaders[3] = {colourShader("ptheart_armour", Vec4f{0.55f, 0.6f, 0.7f, 1}, db),
                                         colourShader("ptheart_joints", Vec4f{0.3f, 0.3f, 0.35f, 1}, db),
                                         colourShader("ptheart_gun", Vec4f{0.9f, 0.4f, 0.1f, 1}, db)};
  const u32 badtractBones = sizeof kBadtract / sizeof kBadtract[0];
  const Zy::Cluster pt = model("ptheart", kBadtract, badtractBones, badtractShaders, db);
  const Zy::Group ptHome = made(Zy::Group::create("ptheart_home", store, db), "the group ptheart_home");
  need(ptHome.setLocalPosition(v3(38, 0.5f, -4)), "cannot place ptheart_home");
  made(Zy::ClusterInstance::create("ptheart", pt, ptHome, db), "the template instance ptheart");
  const Zy::Animation ptAnimation = animation("ptheart", kBadtract, badtractBones, kBadtractSegments,
                                              sizeof kBadtractSegments / sizeof kBadtractSegments[0], db);
  machineClip("psychotract_zyam", kBadtractMachine, ptAnimation, db);
  {
    Com::ScopedInstance<Zy::IndexMarkup> markup(Zy::CLSID_IndexMarkupImpl);
    need((bool)markup, "no index markup");
    need(markup->setObject(pt), "cannot mark ptheart");
    need(markup->setDatabase(db), "cannot mark ptheart");
    need(markup->setMarker("gun", kGunIndex), "cannot set the marker gun on ptheart");
    u32 found = 0;
    need(markup->findMarker("gun", &found) == 1 && found == kGunIndex, "the marker gun does not read back");
  }

  const Zy::Shader skrittleShaders[2] = {colourShader("skheart_shell", Vec4f{0.35f, 0.55f, 0.2f, 1}, db),
                                         colourShader("skheart_legs", Vec4f{0.2f, 0.25f, 0.1f, 1}, db)};
  const u32 skrittleBones = sizeof kSkrittle / sizeof kSkrittle[0];
  const Zy::Cluster sk = model("skheart", kSkrittle, skrittleBones, skrittleShaders, db);
  const Zy::Group skHome = made(Zy::Group::create("skheart_home", store, db), "the group skheart_home");
  need(skHome.setLocalPosition(v3(38, 0, 4)), "cannot place skheart_home");
  made(Zy::ClusterInstance::create("skheart", sk, skHome, db), "the template instance skheart");
  const Zy::Animation skAnimation = animation("skheart", kSkrittle, skrittleBones, kSkrittleSegments,
                                              sizeof kSkrittleSegments / sizeof kSkrittleSegments[0], db);
  machineClip("skrittle_zyam", kSkrittleMachine, skAnimation, db);

  // The chunks hang under a group of their own: each group's local
  // position is the piece's offset from the creature's origin.
  const Zy::Group pieces = made(Zy::Group::create("scchunks", store, db), "the group scchunks");
  need(pieces.setLocalPosition(v3(40, 0, 0)), "cannot place scchunks");
  for (const Chunk& c : kChunks) {
    const Zy::Mesh mesh = made(Zy::Mesh::create(c.name, db), std::string("the mesh ") + c.name);
    need(mesh.addBox(c.box, skrittleShaders[0]), std::string("cannot shape ") + c.name);
    const Zy::Group g = made(Zy::Group::create(c.name, pieces, db), std::string("the group ") + c.name);
    need(g.setLocalPosition(c.offset), std::string("cannot place ") + c.name);
  }

  buildEntities(db);
}

}  // namespace levelbuild
