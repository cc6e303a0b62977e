/*
 * Gathers vertices or particles for one frame into fixed-size packets taken from the device's
 * pools, so that drawing only has to reference them. The constructor picks packet sizes from the
 * kind and field offsets from the format. addVertices then fills the open packet and takes another
 * when it is full, and draw writes the last counts and hands the model to the frame chains. After
 * a draw no vertices are accepted until reset, and packets taken in an earlier frame are not
 * drawn.
 */
#include "drawps2/dynmodel.h"

#include <cmath>
#include <cstring>

#include "draw/vformat.h"
#include "drawps2/device.h"
#include "drawps2/framechains.h"
#include "drawps2/lights.h"
#include "drawps2/material.h"
#include "drawps2/packets.h"
#include "drawps2/shader.h"

namespace Draw {

namespace {

// For kind 3, 7 primitives of 4 vertices fill a packet with 28. The largest count, 31, still fits
// the vertex layout: normals end at 100 + 31 x 16 = 596, before the colours at 600.
struct Packing {
  u32 kind, perPrimitive, primitives, vertices;
};
const Packing kPacking[] = {{1, 2, 15, 30}, {2, 3, 10, 30}, {3, 4, 7, 28}, {5, 1, 31, 31}, {8, 1, 27, 27}};

constexpr u32 PARTICLE_FORMAT = 0x909;
// Byte offsets in a vertex packet.
constexpr u32 VERTEX_NORMALS = 100, VERTEX_COLOURS = 600, VERTEX_POSITIONS = 728;
// Byte offsets in a particle packet.
constexpr u32 PARTICLE_POSITIONS = 32, PARTICLE_TEXTURE = 48, PARTICLE_COLOURS = 904, PARTICLE_ROTATIONS = 1020;

struct RotationTables {
  float sine[512];
  float cosine[512];
  RotationTables() {
    const double pi2 = 6.283185307179586;
    for (u32 k = 0; k < 512; ++k) {
      const double a = -pi2 + k * pi2 / 256.0;
      sine[k] = (float)std::sin(a);
      cosine[k] = (float)std::cos(a);
    }
  }
};

const RotationTables& rotationTables() {
  static const RotationTables tables;
  return tables;
}

}  // namespace

const float* Ps2DynamicModel::sineTable() { return rotationTables().sine; }
const float* Ps2DynamicModel::cosineTable() { return rotationTables().cosine; }

// The mask wraps the step to 0-255, negative angles included, so the result stays within 255-510
// and inside the 512 entries. An angle of 1.0 gives step 40 and index 295; -1.0 gives step -40,
// masked to 216, and index 471.
u32 Ps2DynamicModel::rotationIndex(float angle) {
  const float scaled = angle * 40.5845f;
  // Angles too large to convert wrap no further: they look up index 255.
  const s32 step = std::fabs(scaled) < 2147483520.0f ? (s32)scaled : 0;
  return ((u32)step & 255) + 255;
}

Ps2DynamicModel::Ps2DynamicModel(u32 kind, u32 formatFlags, Ps2DisplayDevice* device)
    : m_device(device),
      m_pools(device->packetPools()),
      m_kind(kind),
      m_format(formatFlags),
      m_primitivesPerPacket(0),
      m_perPacket(0),
      m_perPrimitive(1),
      m_stride(0),
      m_position(-1),
      m_normal(-1),
      m_texCoords(-1),
      m_colour(-1),
      m_inPacket(0),
      m_drawn(false),
      m_valid(false),
      m_total(0),
      m_packetQwords(kind == 8 ? PARTICLE_PACKET_QWORDS : VERTEX_PACKET_QWORDS),
      m_current(nullptr),
      m_packetFrame(0) {
  // A kind without a row leaves the model invalid, and addVertices and draw then do nothing.
  for (const Packing& p : kPacking) {
    if (p.kind != kind) continue;
    m_perPrimitive = p.perPrimitive;
    m_primitivesPerPacket = p.primitives;
    m_perPacket = p.vertices;
    m_valid = true;
  }
  // writeParticle reads its fields at fixed offsets, so no other format can be accepted for
  // particles.
  if (kind == 8 && formatFlags != PARTICLE_FORMAT) m_valid = false;
  const VertexFormat layout(formatFlags);
  m_stride = layout.stride;
  m_position = layout.position;
  m_normal = layout.normal;
  m_texCoords = layout.texCoordCount ? layout.texCoords[0] : -1;
  m_colour = layout.colour >= 0 ? layout.colour : layout.colour2;
  if (kind == 8 && m_valid) rotationTables();
  (void)m_packets.reserve(10);  // room ahead only: each append is checked
}

// The packets belong to the pools, so nothing is freed here or in reset.
Ps2DynamicModel::~Ps2DynamicModel() {}

void Ps2DynamicModel::reset() {
  m_packets.clear();
  (void)m_packets.reserve(10);  // room ahead only: each append is checked
  m_current = nullptr;
  m_inPacket = 0;
  m_total = 0;
  m_drawn = false;
}

// Writes the counts into the packet's head but leaves it open, so it may run again on the same
// packet. A full particle packet gets 27 in both halves, 0x001B001B; 28 vertices of kind 3 give 7
// primitives and 28 vertices.
void Ps2DynamicModel::closePacket() {
  if (!m_current) return;
  if (m_kind == 8) {
    const u32 n = m_inPacket & 0xFFFF;
    m_current[0].w[3] = n | n << 16;
  } else {
    m_current[0].w[3] = m_inPacket / m_perPrimitive;
    m_current[1].w[0] = m_inPacket;
  }
}

// The old packet's counts must be written before m_inPacket restarts at 0. On failure no packet is
// open, so a later addVertices tries again.
bool Ps2DynamicModel::nextPacket() {
  closePacket();
  Qword* p = m_kind == 8 ? m_pools->takeParticlePacket() : m_pools->takeDynamicVertexPacket();
  if (!p || m_packets.append(p) < 0) {
    m_current = nullptr;
    return false;
  }
  if (m_packets.count() == 1) m_packetFrame = m_device->frameChains()->frameNumber();
  m_current = p;
  m_inPacket = 0;
  return true;
}

void Ps2DynamicModel::writeVertex(const u8* v) {
  u8* base = reinterpret_cast<u8*>(m_current);
  const u32 i = m_inPacket;
  float normal[4] = {0, 0, 0, 0}, position[4] = {0, 0, 0, 0};
  if (m_normal >= 0) std::memcpy(normal, v + m_normal, 12);
  if (m_position >= 0) std::memcpy(position, v + m_position, 12);
  // The two texture coordinates travel in the spare fourth words: the first behind the position,
  // the second behind the normal.
  if (m_texCoords >= 0) {
    std::memcpy(&position[3], v + m_texCoords, 4);
    std::memcpy(&normal[3], v + m_texCoords + 4, 4);
  }
  std::memcpy(base + VERTEX_NORMALS + 16 * i, normal, 16);
  std::memcpy(base + VERTEX_POSITIONS + 16 * i, position, 16);
  if (m_colour >= 0) std::memcpy(base + VERTEX_COLOURS + 4 * i, v + m_colour, 4);
}

// The source holds a 16-byte position, the angle at 16, colour bytes at 20 and texture data at 24.
// Position and texture data alternate in the packet, hence the 32-byte step; colours are halved,
// 255 becoming 127.
void Ps2DynamicModel::writeParticle(const u8* v) {
  u8* base = reinterpret_cast<u8*>(m_current);
  const u32 i = m_inPacket;
  std::memcpy(base + PARTICLE_POSITIONS + 32 * i, v, 16);
  std::memcpy(base + PARTICLE_TEXTURE + 32 * i, v + 24, 16);
  u8 colour[4];
  for (u32 k = 0; k < 4; ++k) colour[k] = (u8)(v[20 + k] >> 1);
  std::memcpy(base + PARTICLE_COLOURS + 4 * i, colour, 4);
  float angle;
  std::memcpy(&angle, v + 16, 4);
  const u32 k = rotationIndex(angle);
  const float pair[2] = {sineTable()[k], cosineTable()[k]};
  std::memcpy(base + PARTICLE_ROTATIONS + 8 * i, pair, 8);
}

// Returns the running total since the last reset, not the count added by this call; a total that
// grows by less than count means vertices were dropped. With kind 2, 70 vertices fill packets of
// 30, 30 and 10.
int Ps2DynamicModel::addVertices(const void* vertices, u32 count) {
  if (!m_valid || m_drawn || !vertices) return (int)m_total;
  const u8* v = static_cast<const u8*>(vertices);
  for (u32 i = 0; i < count; ++i, v += m_stride) {
    if ((!m_current || m_inPacket == m_perPacket) && !nextPacket()) break;
    if (m_kind == 8)
      writeParticle(v);
    else
      writeVertex(v);
    ++m_inPacket;
    ++m_total;
  }
  return (int)m_total;
}

ZyResult Ps2DynamicModel::draw(SimpleShader* shader, SimpleMaterial* material, SimpleLightList* lights, uintptr_t) {
  if (!m_valid) return 0;
  closePacket();
  // Packets of an earlier frame may already be back in their pool.
  if (!m_packets.isEmpty() && m_packetFrame != m_device->frameChains()->frameNumber()) return 0;
  m_device->frameChains()->submitPrimitives(*this, static_cast<Ps2Shader*>(shader),
                                            static_cast<Ps2Material*>(material), static_cast<Ps2LightList*>(lights));
  // The chain refers to the packets in place, so they must not be extended from here on.
  m_drawn = true;
  return 0;
}

}  // namespace Draw
