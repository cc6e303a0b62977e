// The level builder's shared pieces: the checks that end the build at the
// first failure, and the parts that author the two databases.
#pragma once

#include <string>
#include <vector>

#include "api/zy.h"
#include "sound/soundapi.h"
#include "utils/result.h"

namespace levelbuild {

// Reports what failed and ends the build: the staging folder goes, so
// nothing is left under the final names. Never returns.
[[noreturn]] void fail(const std::string& what);

// A result of the API that must be a success.
inline void need(ZyResult result, const std::string& what) {
  if (result < 0) fail(what);
}
inline void need(bool ok, const std::string& what) {
  if (!ok) fail(what);
}
// A handle that must resolve.
template <class H>
H made(const H& handle, const std::string& what) {
  if (!handle.isValid()) fail("cannot make " + what);
  return handle;
}

// Rotation about the up axis.
Quat4f yaw(float radians);
// The rotation that turns +z toward the direction, up kept up.
Quat4f facing(const Vec3f& direction);

// The sounds and their sample clips (soundps2.zy).
void buildSounds(const Zy::Database& db);
// Pictures: the bitmap font, the logos, surface and particle textures.
void buildFont(const Zy::Database& db);
void buildLogos(const Zy::Database& db);
Zy::Texture surfaceTexture(const char* name, u32 seed, u32 base, u32 line, const Zy::Database& db);
Zy::Texture particleTexture(const char* name, const Zy::Database& db);
// The zone, its neighbour, lights, cameras, the flight, waypoints, spawn
// points and particle sources (zydemo.zy).
void buildLevel(const Zy::Database& db);
// The creatures: models, animations, machine texts, the marker, chunk
// pieces, the entity types and the stored Badtract instances.
void buildCreatures(const Zy::Database& db);

// Names the level shares between its parts.
extern const char* const kZoneName;
extern const char* const kStoreZoneName;

}  // namespace levelbuild
