// Small demo worlds built through the public API, shared by the demo's
// tests and the level tools: zones of box slabs (floors, walls, ledges,
// pits), the entity types read from schema text and mirrored into a
// database, machine texts as clips, creature models (clusters with a "gun"
// marker) and their template instances, animations of named segments, and
// sounds made of VAG clips.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "api/zy.h"
#include "game/machine/machcom.h"
#include "game/machine/markupiface.h"
#include "game/schema/schemaif.h"
#include "net/stream.h"
#include "sound/soundapi.h"

namespace demoworld {

// The entity types the demo's factories make.
constexpr const char* kEntityTypes =
    "entity skrittle { canMove ticking }\n"
    "entity badtract { canMove ticking }\n"
    "entity projectile { canMove ticking }\n";

// A machine for each creature: every mode the creature sets leads to a
// state whose sequence plays a segment and raises the creature's events,
// and loops while the mode holds. The transitions wait for the end of the
// running sequence ("$ +"): a state entered under a mode whose transition
// cuts in at once would never run its own sequence. Segments a..e come
// from segmentAnimation().
constexpr const char* kBadtractMachine =
    "machine \"psychotract\" {\n"
    "  modes { walkForward runForward turnLeft turnRight fire pause }\n"
    "  start = idle\n"
    "  state any { transitions { default : $ + idle  walkForward : $ + walk  runForward : $ + walk\n"
    "                            turnLeft : $ + turn  turnRight : $ + turn  fire : $ + shoot  pause : $ + rest } }\n"
    "  state idle extends any { sequence = a }\n"
    "  state walk extends any { sequence = event(startMove) + b + event(step) }\n"
    "  state turn extends any { sequence = c }\n"
    "  state shoot extends any { sequence = event(fire) + d }\n"
    "  state rest extends any { sequence = e + event(endPause) }\n"
    "}\n";

constexpr const char* kSkrittleMachine =
    "machine \"skrittle\" {\n"
    "  modes { walkForward runForward turnLeft turnRight }\n"
    "  start = idle\n"
    "  state any { transitions { default : $ + idle  walkForward : $ + walk  runForward : $ + walk\n"
    "                            turnLeft : $ + turn  turnRight : $ + turn } }\n"
    "  state idle extends any { sequence = a }\n"
    "  state walk extends any { sequence = b + event(step) }\n"
    "  state turn extends any { sequence = c }\n"
    "}\n";

constexpr const char* kMachineType = "text/x-zy-zyam";

// Reads a text held in memory.
class TextStream : public Com::ComObject<Net::ReadStream, TextStream> {
public:
  explicit TextStream(std::string text) : m_text(std::move(text)) {}
  ZyResult getMediaObject(Net::MediaObject** out) override {
    *out = nullptr;
    return ZY_E_NOTIMPL;
  }
  int read(void* buffer, u32 n, u32* count) override {
    const size_t take = std::min((size_t)n, m_text.size() - m_at);
    std::memcpy(buffer, m_text.data() + m_at, take);
    m_at += take;
    *count = (u32)take;
    return 1;
  }
  void setReader(Net::StreamReader*) override {}

private:
  std::string m_text;
  size_t m_at = 0;
};

// Reads the schema text and mirrors its entity types into the database:
// the runtime schema factory then finds them by name. The read's result.
inline ZyResult defineEntityTypes(const Zy::Database& db, const char* text = kEntityTypes) {
  Zy::ComRef<Zy::SchemaFactoryEd> factory =
      Zy::createView<Zy::SchemaFactoryEd>(Zy::CLSID_SchemaFactoryEdImpl, "zuvadodid");
  if (!factory) return ZY_E_FAIL;
  TextStream* stream = new TextStream(text);
  Zy::ComRef<Zy::SchemaEd> schema;
  const ZyResult read = factory->createSchema(stream, nullptr, schema.out());
  stream->Release();
  if (ZY_FAILED(read) || !schema) return ZY_FAILED(read) ? read : ZY_E_FAIL;
  Zy::ComRef<Zy::SchemaEd2> mirror = Zy::queryView<Zy::SchemaEd2>(schema.get());
  return mirror ? mirror->synchronise(db) : ZY_E_FAIL;
}

// A zone and its root group.
inline Zy::Zone makeZone(const char* name, const Zy::Database& db) { return Zy::Zone::create(name, db); }

// An intersectable box instance under the parent (a slab of floor, a wall,
// a ledge).
inline Zy::Instance addSlab(const Zy::Group& parent, const Box3f& box, const Zy::Database& db,
                            const char* name = nullptr) {
  const Zy::Region region = Zy::Region::create(nullptr, box, db);
  region.setIntersectable(true);
  return Zy::Instance::create(name, region, parent, db);
}

// A square floor of half extent `half` whose top lies at height y, one unit
// thick.
inline Zy::Instance addFloor(const Zy::Group& parent, float y, float half, const Zy::Database& db) {
  return addSlab(parent, Box3f{Vec3f{-half, y - 1, -half}, Vec3f{half, y, half}}, db);
}

// A floor of half extent `half` at height y with an open square pit of half
// extent `pit` in its middle: four slabs around the hole.
inline void addFloorWithPit(const Zy::Group& parent, float y, float half, float pit, const Zy::Database& db) {
  addSlab(parent, Box3f{Vec3f{-half, y - 1, -half}, Vec3f{half, y, -pit}}, db);
  addSlab(parent, Box3f{Vec3f{-half, y - 1, pit}, Vec3f{half, y, half}}, db);
  addSlab(parent, Box3f{Vec3f{-half, y - 1, -pit}, Vec3f{-pit, y, pit}}, db);
  addSlab(parent, Box3f{Vec3f{pit, y - 1, -pit}, Vec3f{half, y, pit}}, db);
}

// A segment animation: track 0 keyed over [0, 10] with segments "a" = [0,
// 1], "b" = [1, 2], ... "e" = [4, 5].
inline Zy::Animation segmentAnimation(const char* name, const Zy::Database& db) {
  const Zy::Animation animation = Zy::Animation::create(name, db);
  animation.open();
  animation.addKey(0, 0, Vec4f{0, 0, 0, 0}, 0);
  animation.addKey(0, 0, Vec4f{0, 0, 0, 0}, 10);
  animation.close();
  const char* names[] = {"a", "b", "c", "d", "e"};
  for (int i = 0; i < 5; ++i) animation.addSegment(names[i], (float)i, (float)i + 1);
  return animation;
}

// A machine text stored as a clip.
inline Zy::Clip machineClip(const char* name, const char* text, const Zy::Database& db) {
  return Zy::Clip::create(name, kMachineType, text, (u32)std::strlen(text), db);
}

// A mesh of one box.
inline Zy::Mesh boxMesh(const char* name, const Box3f& box, const Zy::Database& db) {
  const Zy::Mesh mesh = Zy::Mesh::create(name, db);
  mesh.addBox(box, Zy::Shader::create(nullptr, Zy::TextureEffect(), db));
  return mesh;
}

// A creature model: a root transform carrying a box mesh of the model's
// bounds and, when `gun` is given, a child transform at that offset marked
// "gun".
inline Zy::Cluster creatureModel(const char* name, const Box3f& bounds, const Vec3f* gun, const Zy::Database& db) {
  const Zy::Cluster cluster = Zy::Cluster::create(name, db);
  const Zy::TransformIterator it = cluster.transforms();
  const Quat4f identity{0, 0, 0, 1};
  const Vec3f one{1, 1, 1};
  const u32 root = it.addRoot(Vec3f{0, 0, 0}, one, identity);
  it.seek(root);
  it.addGeom(boxMesh(nullptr, bounds, db));
  if (gun) {
    const u32 index = it.add(*gun, one, identity, root);
    Zy::ComRef<Zy::IndexMarkup> markup = Zy::createView<Zy::IndexMarkup>(Zy::CLSID_IndexMarkupImpl, "zuvadodid");
    if (markup) {
      markup->setObject(cluster);
      markup->setDatabase(db);
      markup->setMarker("gun", index);
    }
  }
  return cluster;
}

// The template instance a creature's puppet is set up on: a named cluster
// instance of the model under a group of its own, parked away from the
// level (no zone).
inline Zy::ClusterInstance templateInstance(const char* name, const Zy::Cluster& model, const Zy::Database& db) {
  const Zy::Group parked = Zy::Group::create(nullptr, Zy::Group(), db);
  return Zy::ClusterInstance::create(name, model, parked, db);
}

// A sound whose samples are the VAG files' bytes, each stored as a clip
// "<name>_<i>" of the given rate.
inline Zy::Sound soundOfVags(const char* name, const std::vector<std::vector<uint8_t>>& vags, u32 rate,
                             const Zy::Database& db) {
  const Zy::Sound sound = Zy::Sound::create(name, db);
  const Zy::SampleIterator samples = sound.sampleIterator();
  const std::string type = "audio/x-vag/" + std::to_string(rate) + "/mono";
  for (u32 i = 0; i < vags.size(); ++i) {
    const std::string clip = std::string(name) + "_" + std::to_string(i);
    Zy::Clip::create(clip.c_str(), type.c_str(), vags[i].data(), (u32)vags[i].size(), db);
    samples.setIndex(i);
    samples.setCurrent(Zy::SoundSample(clip.c_str()));
  }
  return sound;
}

}  // namespace demoworld
