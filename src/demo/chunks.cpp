// A skrittle's death: its model gives way to six chunks that fly off,
// fall, tumble and splat, a short blood effect and a death cry.
#include <cstdlib>
#include <new>

#include "api/apifx.h"
#include "api/apimesh.h"
#include "api/database.h"
#include "demo/creature.h"
#include "demo/input.h"
#include "demo/effects.h"
#include "demo/random.h"
#include "demo/skrittle.h"

namespace {

const char* const kPieceNames[] = {"scchunk1", "scchunk4", "scchunk5", "scchunk8", "scchunk9", "scchunk11"};
const u32 kPieces = 6;
const float kLaunch = 10.0f;
const float kBloodDelay = 0.9f;
const float kSplatLength = 5.0f;
const float kRestingSpeed2 = 1.0f;
const float kBounce = 0.7f;
const float kTumble = 0.8f;
const float kGravity = 9.81f;
// Through portals, corner normals.
const u32 kChunkFlags = Zy::Zone::THROUGH_PORTALS | Zy::Zone::NORMAL_CORNER;

ChunkTable* s_table = nullptr;

struct ChunkShared {
  Zy::ZoneHit hit;
  Vec3f gravity{0, 0, 0};
  bool made = false;
};

ChunkShared* g_chunkShared = nullptr;

// Made on first use; null without memory for it.
ChunkShared* chunkShared() {
  if (!g_chunkShared) {
    g_chunkShared = new (std::nothrow) ChunkShared;
    if (!g_chunkShared) return nullptr;
    std::atexit([] { g_chunkShared->hit = Zy::ZoneHit(); });
  }
  if (!g_chunkShared->made) {
    g_chunkShared->gravity = scaled(upVector(), -1);
    g_chunkShared->made = true;
  }
  return g_chunkShared;
}

}  // namespace

ChunkTable::ChunkTable() {
  // Without room for every piece the table has none (see instance()).
  for (u32 i = 0; i < kPieces && pieces.reserve(kPieces); ++i) {
    const char* name = kPieceNames[i];
    ChunkPiece piece{Zy::Mesh(name), Vec3f{0, 0, 0}};
    const Zy::Group group(name);
    if (group.isValid()) piece.offset = group.localPosition();
    (void)pieces.append(piece);  // room reserved above
  }
  splatSound = Zy::Sound("chunk_splat");
  bloodSource = Zy::FxSourceCuboid("skcblood");
  skrittleSound = Zy::Sound("skrittle");
}

ChunkTable* ChunkTable::instance() {
  if (!s_table) {
    s_table = new (std::nothrow) ChunkTable;
    // A table short of its pieces is not kept: the next death asks again.
    if (s_table && s_table->pieces.count() != kPieces) {
      delete s_table;
      s_table = nullptr;
    }
  }
  return s_table;
}

void ChunkTable::resetForTests() {
  delete s_table;
  s_table = nullptr;
}

void SkrittleImpl::die() {
  const Zy::Group self = Zy::Group::cast(mover());
  const ZoneFrame frame(self);
  const ChunkTable* table = ChunkTable::instance();
  const Zy::Database none;
  (void)m_chunks.reserve(kPieces);  // only an aid: each append is checked
  // Without memory for the table the creature goes without chunks or cry.
  for (u32 i = 0; table && i < table->pieces.count(); ++i) {
    const ChunkPiece& piece = table->pieces[i];
    const Zy::Group chunk = Zy::Group::create(nullptr, frame.root, none);
    instanceUnder(piece.mesh, chunk);
    chunk.setPosition(self, piece.offset);
    chunk.setVelocity(self, scaled(piece.offset, kLaunch));
    // A chunk the creature cannot keep would never go.
    if (m_chunks.append(chunk) < 0) chunk.destroy();
  }
  // The voice hangs under the model group, which goes now; the cry is
  // played from the blood group instead, so that no destroyed sound
  // instance is used.
  destroyIfValid(modelGroup());
  const Zy::Group blood = Zy::Group::create(nullptr, self.parent(), none);
  blood.setLocalPosition(self.localPosition());
  blood.setLocalOrientation(self.localOrientation());
  const Zy::SoundInstance cry = table ? soundUnder(table->skrittleSound, blood, false) : Zy::SoundInstance();
  playSound(cry, 1 + (s32)(randomWord() % 2));
  if (table) effectUnder(table->bloodSource, blood);
  if (DestroyQueue* queue = DestroyQueue::instance()) queue->schedule(blood, kBloodDelay);
}

void SkrittleImpl::splatStep(float dt, const Zy::Zone& zone, const Zy::Group& root) {
  u32 i = 0;
  while (i < m_chunks.count()) {
    s32 finished = 0;
    chunkStep(dt, m_chunks[i], &finished, zone, root);
    if (finished) {
      m_chunks[i].destroy();
      m_chunks.removeAt(i);
    } else {
      i += 1;
    }
  }
  if (m_stateTime >= kSplatLength) setState(SkrittleGone);
}

void SkrittleImpl::chunkStep(float dt, const Zy::Group& chunk, s32* finished, const Zy::Zone& zone,
                             const Zy::Group& root) {
  ChunkShared* shared = chunkShared();
  if (!shared) {
    *finished = 1;
    return;
  }
  ChunkShared& sh = *shared;
  const Vec3f p = chunk.position(root);
  const Vec3f v = chunk.velocity(root);
  const Vec3f s = scaled(v, dt);
  const float s2 = Vec3f::dot(s, s);
  const float length = s2 > 0 ? std::sqrt(s2) : 0;
  const Vec3f u = scaled(s, invSqrt(s2));
  const Vec3f start = sub(p, u);
  sh.hit = Zy::ZoneHit();
  zone.intersect(start, u, kChunkFlags, chunk, sh.hit, length);
  if (sh.hit.hit) {
    const ChunkTable* table = ChunkTable::instance();
    const Zy::SoundInstance splat = table ? soundUnder(table->splatSound, chunk, false) : Zy::SoundInstance();
    playSound(splat, (s32)(randomWord() % 2));
    if (splat.isValid()) {
      Zy::ComRef<SoundManager> sounds;
      SoundManager::instance(sounds.out());
      if (sounds) sounds->play(splat);
    }
    if (Vec3f::dot(v, v) < kRestingSpeed2) {
      *finished = 1;
      return;
    }
    const Vec3f n = sh.hit.normal;
    const float d = Vec3f::dot(n, v);
    if (d >= 0) {
      *finished = 1;
      return;
    }
    chunk.setLocalPosition(add(start, scaled(u, sh.hit.t)));
    chunk.setLocalOrientation(conj(chunk.localOrientation()));
    chunk.setLocalVelocity(sub(v, scaled(n, 2 * kBounce * d)));
    return;
  }
  chunk.setLocalVelocity(add(v, scaled(sh.gravity, kGravity * dt)));
  Quat4f lo = chunk.localOrientation();
  Quat4f::postMultiply(lo, axisAngle(forwardOf(lo), kTumble * dt));
  chunk.setLocalOrientation(lo);
}
