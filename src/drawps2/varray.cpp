/*
 * Packs batches of vertices into VIF packets that unpack into VU1 memory, and into plain records
 * for skinning. Positions, normals and texture coordinates shrink to 16 bits, and the VIF adds a
 * row constant so that VU1 sees them as floats without converting. getPackedSize gives the room a
 * batch needs, and packBatch then writes a header, one section per attribute and the call that
 * starts the VU program. Packing also records the batch's box and texture range in the object, so
 * these describe the batch packed last.
 */
#include "drawps2/varray.h"

#include <cmath>
#include <cstring>
#include <new>

#include "drawps2/parray.h"

namespace Draw {

namespace {

constexpr u32 VIF_STMASK_CODE = 0x20000000u;
constexpr u32 VIF_STROW_CODE = 0x30000000u;
// Write masks: x, y and z written (w kept), and w alone written.
constexpr u32 MASK_XYZ = 0xC0C0C0C0u;
// Each component has two bits, x lowest: 0 writes the data and 3 leaves memory as it is. 0x3F
// therefore protects x, y and z.
constexpr u32 MASK_W = 0x3F3F3F3Fu;
// UNPACK commands with the mask bit where the section uses it.
constexpr u32 UNPACK_S16_MASKED = 0x71;
constexpr u32 UNPACK_V3_16_MASKED = 0x79;
constexpr u32 UNPACK_V4_8 = 0x6E;

// Near 384.0 one step of a float's bit pattern is 1/32768. Adding an integer k to the pattern
// gives 384 + k/32768, so 16384 reads as 384.5.
const float kRowFixed[4] = {384.0f, 384.0f, 384.0f, 0.0f};
// The same trick with steps of 1/256, for bytes and for texture coordinates scaled by 256.
const float kRowByte[4] = {49152.0f, 49152.0f, 49152.0f, 49152.0f};

// Three VIF codes and five quadwords of header, the 23 words of head in packBatch.
constexpr u32 HEADER_BYTES = 12 + 80;
constexpr u32 SECTION_CODE_BYTES = 40;

// VIF data must fill whole words: five positions take 30 bytes and are padded to 32.
u32 sectionBytes(u32 dataBytes) { return SECTION_CODE_BYTES + ((dataBytes + 3) & ~3u); }

// A float to an unsigned 16-bit field: truncated, NaN and negatives 0.
u32 toU16(float f) {
  if (!(f >= 0.0f)) return 0;
  if (f >= 65535.0f) return 65535;
  return (u32)f;
}

// A float to a 32-bit integer as the packer converts: truncated, values of
// 2^31 and above as unsigned, NaN as 0.
u32 toWord(float f) {
  if (!(f == f)) return 0;
  // The constant rounds to 2^32 as a float, so this catches what the unsigned conversion below
  // could not hold.
  if (f >= 4294967295.0f) return 0xFFFFFFFFu;
  if (f >= 2147483648.0f) return (u32)f;
  if (f <= -2147483648.0f) return 0x80000000u;
  return (u32)(s32)f;
}

float readFloat(const u8* p) {
  float f;
  std::memcpy(&f, p, 4);
  return f;
}

void putU16(u8* at, u32 v) {
  const u16 h = (u16)v;
  std::memcpy(at, &h, 2);
}

// The bit pattern of 384.0 plus k: how VU1 sees a quantised value.
u32 fixedBits(u32 k) { return floatBits(384.0f) + k; }

}  // namespace

u32 Ps2VertexArray::batchLimit(u32 kind) { return kind >= 1 && kind <= 3 ? (u32)BATCH_VERTICES : 0; }

// Maps the box to 0 to 32768: with lo -2 and extent 4, the value 0 gives 16384. A flat or NaN
// extent gives 0 and avoids the division; values below lo give 0 as well.
u32 Ps2VertexArray::quantise(float value, float lo, float extent) {
  if (!(extent > 0.0f)) return 0;
  return toU16((value - lo) * 32768.0f / extent);
}

// Maps -1 to 0, 0 to 16384 and 1 to 32768.
u32 Ps2VertexArray::quantiseNormal(float c) { return toU16((c + 1.0f) * 16384.0f); }

// A failed allocation leaves m_count at 0, so the count never promises vertices that have no data.
Ps2VertexArray::Ps2VertexArray(u32 format, u32 count, Ps2VUPipeline* owner)
    : m_owner(owner), m_format(format), m_count(count), m_layout(format), m_data(nullptr),
      m_texMin{0, 0}, m_texMax{0, 0}, m_batchBox{} {
  const size_t bytes = (size_t)count * m_layout.stride;
  if (bytes) {
    m_data = new (std::nothrow) u8[bytes];
    if (m_data)
      std::memset(m_data, 0, bytes);
    else
      m_count = 0;
  }
}

Ps2VertexArray::~Ps2VertexArray() { delete[] m_data; }

u32 Ps2VertexArray::colourOffset() const {
  if (m_layout.colour >= 0) return (u32)m_layout.colour;
  if (m_layout.colour2 >= 0) return (u32)m_layout.colour2;
  return 0xFFFFFFFFu;
}

// Must follow packBatch section by section, as that writes without checking. For five vertices
// with positions only: 92 + 40 + 32, plus 4 for the final call, is 168, rounded up to 176.
u32 Ps2VertexArray::getPackedSize(u32 n) const {
  u32 bytes = HEADER_BYTES;
  if (m_layout.position >= 0) bytes += sectionBytes(6 * n);
  if (m_layout.normal >= 0) bytes += sectionBytes(6 * n);
  if (m_layout.texCoordCount) bytes += sectionBytes(4 * n);
  if (colourOffset() != 0xFFFFFFFFu) bytes += sectionBytes(4 * n);
  return (bytes + 4 + 15) & ~15u;
}

// Writes the ten words before a section's data and answers where the data goes. VIF_STMOD 1 turns
// on the adding of the row values.
u8* Ps2VertexArray::writeSection(u8* at, u32 mask, const float row[4], u32 cycle, u32 unpack) const {
  u32 w[10];
  w[0] = VIF_STMASK_CODE;
  w[1] = mask;
  w[2] = VIF_STROW_CODE;
  std::memcpy(&w[3], row, 16);
  w[7] = vifCode(VIF_STMOD, 0, 1);
  w[8] = cycle;
  w[9] = unpack;
  std::memcpy(at, w, sizeof w);
  return at + sizeof w;
}

// The destination needs getPackedSize(n) bytes. The sections are written first and the header
// last, because it holds the box, bias and cone found on the way.
void Ps2VertexArray::packBatch(const Box3f& modelBox, const float texBase[2], SimpleVertexArray* source,
                               const u16* list, u32 n, u32 primitiveCount, Qword* destination, u32 indexAddress,
                               u32 indicesPerPrimitive) {
  u8* const base = reinterpret_cast<u8*>(destination);
  const u32 size = getPackedSize(n);
  // Zero words are VIF no-operations, so the tail after the final call does nothing.
  std::memset(base, 0, size);
  const u8* data = static_cast<const u8*>(source->lock(0, n));
  const u32 stride = source->getStride();
  const float lo[3] = {modelBox.min.x, modelBox.min.y, modelBox.min.z};
  const float extent[3] = {modelBox.max.x - lo[0], modelBox.max.y - lo[1], modelBox.max.z - lo[2]};
  const u32 flags = UNPACK_TOPS | UNPACK_UNSIGNED;
  u8* at = base + HEADER_BYTES;

  float bmin[3] = {0, 0, 0}, bmax[3] = {0, 0, 0};
  bool started[3] = {false, false, false};
  if (m_layout.position >= 0) {
    // One quadword is written in every four, so each vertex gets a four-quadword record that the
    // later sections fill in at their own offsets.
    at = writeSection(at, MASK_XYZ, kRowFixed, vifStcycl(4, 1),
                      vifCode(UNPACK_V3_16_MASKED, n, flags | VU_POSITION));
    for (u32 i = 0; i < n; ++i) {
      const u8* p = data + (size_t)list[i] * stride + m_layout.position;
      for (u32 c = 0; c < 3; ++c) {
        const float v = readFloat(p + 4 * c);
        putU16(at + 6 * i + 2 * c, quantise(v, lo[c], extent[c]));
        // A NaN is stored as 0 and kept out of the box. Each component starts from its own first
        // valid value.
        if (!(v == v)) continue;
        if (!started[c] || v < bmin[c]) bmin[c] = v;
        if (!started[c] || v > bmax[c]) bmax[c] = v;
        started[c] = true;
      }
    }
    at += (6 * n + 3) & ~3u;
  }
  m_batchBox.min = Vec3f{bmin[0], bmin[1], bmin[2]};
  m_batchBox.max = Vec3f{bmax[0], bmax[1], bmax[2]};

  float average[3] = {0, 0, 0};
  float coneSine = 1.0f;
  if (m_layout.normal >= 0) {
    at = writeSection(at, MASK_XYZ, kRowFixed, vifStcycl(4, 1), vifCode(UNPACK_V3_16_MASKED, n, flags | VU_NORMAL));
    float sum[3] = {0, 0, 0};
    for (u32 i = 0; i < n; ++i) {
      const u8* p = data + (size_t)list[i] * stride + m_layout.normal;
      for (u32 c = 0; c < 3; ++c) {
        const float v = readFloat(p + 4 * c);
        putU16(at + 6 * i + 2 * c, quantiseNormal(v));
        sum[c] += v;
      }
    }
    const float length2 = sum[0] * sum[0] + sum[1] * sum[1] + sum[2] * sum[2];
    // Normals that cancel out have no mean direction; the axis then stays 0 and the sine 1, the
    // widest cone.
    if (length2 > 0.0f && std::isfinite(length2)) {
      const float r = 1.0f / std::sqrt(length2);
      float minDot = 1.0f;
      for (u32 c = 0; c < 3; ++c) average[c] = sum[c] * r;
      for (u32 i = 0; i < n; ++i) {
        const u8* p = data + (size_t)list[i] * stride + m_layout.normal;
        const float d = average[0] * readFloat(p) + average[1] * readFloat(p + 4) + average[2] * readFloat(p + 8);
        if (d < minDot) minDot = d;
      }
      // The sine of the angle between the axis and the normal farthest from it: a smallest dot
      // product of 0.8 gives 0.6. At 90 degrees or more it is 1.
      coneSine = minDot > 0.0f ? std::sin(std::acos(minDot)) : 1.0f;
    }
    at += (6 * n + 3) & ~3u;
  }

  float bias[2] = {0, 0};
  if (m_layout.texCoordCount) {
    // Two values per vertex go into the w components that the masked normals left free, in two
    // neighbouring quadwords, v before u.
    at = writeSection(at, MASK_W, kRowByte, vifStcycl(4, 2), vifCode(UNPACK_S16_MASKED, 2 * n, flags | VU_NORMAL));
    const s32 t = m_layout.texCoords[0];
    for (u32 i = 0; i < n; ++i) {
      const u8* p = data + (size_t)list[i] * stride + t;
      const float u = readFloat(p), v = readFloat(p + 4);
      if (i == 0) {
        m_texMin[0] = m_texMax[0] = u;
        m_texMin[1] = m_texMax[1] = v;
      }
      const float uv[2] = {u, v};
      for (u32 c = 0; c < 2; ++c) {
        if (uv[c] < m_texMin[c])
          m_texMin[c] = uv[c];
        else if (uv[c] > m_texMax[c])
          m_texMax[c] = uv[c];
      }
      putU16(at + 4 * i, toU16((v - texBase[1]) * 256.0f));
      putU16(at + 4 * i + 2, toU16((u - texBase[0]) * 256.0f));
    }
    // Takes away the 49152 again and moves the batch near the origin. With base 2 and minimum
    // 3.25, u = 3.25 is stored as 320, seen as 49153.25, and the bias of -49153 makes it 0.25.
    for (u32 c = 0; c < 2; ++c) bias[c] = texBase[c] - std::floor(m_texMin[c]) - 49152.0f;
    at += 4 * n;
  }

  const u32 colour = colourOffset();
  if (colour != 0xFFFFFFFFu) {
    at = writeSection(at, 0, kRowByte, vifStcycl(4, 1), vifCode(UNPACK_V4_8, n, flags | VU_COLOUR));
    for (u32 i = 0; i < n; ++i) {
      const u8* p = data + (size_t)list[i] * stride + colour;
      // Swaps the first and third bytes to put red first.
      const u8 rgba[4] = {p[2], p[1], p[0], p[3]};
      std::memcpy(at + 4 * i, rgba, 4);
    }
    at += 4 * n;
  }
  const u32 mscal = vifMscal(0);
  std::memcpy(at, &mscal, 4);

  u32 head[23];
  // Turns off the row adding that the previous batch's sections left on; it would otherwise change
  // the header words.
  head[0] = vifCode(VIF_STMOD, 0, 0);
  head[1] = vifStcycl(1, 1);
  head[2] = vifCode(VIF_UNPACK_V4_32, HEADER_QWORDS, UNPACK_TOPS);
  u32* h = head + 3;
  h[0] = primitiveCount;
  h[1] = n;
  h[2] = 0;
  h[3] = colour != 0xFFFFFFFFu ? (u32)HEADER_HAS_COLOURS : 0;
  h[4] = floatBits(bias[0]);
  h[5] = floatBits(bias[1]);
  h[6] = 1;
  h[7] = indexAddress;
  float largest = 0.0f;
  for (u32 c = 0; c < 3; ++c) {
    // The box corners go through the same mapping as the positions, so VU1 can compare them
    // directly.
    h[8 + c] = fixedBits(quantise(bmin[c], lo[c], extent[c]));
    h[12 + c] = fixedBits(quantise(bmax[c], lo[c], extent[c]));
    const float side = bmax[c] - bmin[c];
    if (side > largest) largest = side;
  }
  h[11] = floatBits(largest * 0.5f);
  h[15] = 3 * primitiveCount * indicesPerPrimitive;
  if (m_layout.normal >= 0) {
    for (u32 c = 0; c < 3; ++c) h[16 + c] = fixedBits(quantiseNormal(average[c]));
    h[19] = floatBits(coneSine);
  } else {
    h[16] = h[17] = h[18] = 0;
    h[19] = floatBits(1.0f);
  }
  std::memcpy(base, head, sizeof head);
  source->unlock();
}

// Writes one 48-byte record per vertex and answers how many bones the whole batch needs: 2, or 4
// as soon as one vertex has a third weight that matters.
u32 Ps2VertexArray::packSkinSource(SimpleVertexArray* source, const u16* list, u32 n, const u8* boneMap,
                                   u8* destination) {
  const u8* data = static_cast<const u8*>(source->lock(0, n));
  const u32 stride = source->getStride();
  const VertexFormat& f = m_layout;
  const u32 values = f.valueCount < 4 ? f.valueCount : 4;
  u32 answer = 2;
  for (u32 i = 0; i < n; ++i) {
    const u8* v = data + (size_t)list[i] * stride;
    u8* out = destination + (size_t)i * SKIN_RECORD_BYTES;
    float position[3] = {0, 0, 0}, normal[3] = {0, 0, 0}, uv[2] = {0, 0};
    for (u32 c = 0; c < 3; ++c) {
      if (f.position >= 0) position[c] = readFloat(v + f.position + 4 * c);
      if (f.normal >= 0) normal[c] = readFloat(v + f.normal + 4 * c);
    }
    if (f.texCoordCount) {
      uv[0] = readFloat(v + f.texCoords[0]);
      uv[1] = readFloat(v + f.texCoords[0] + 4);
    }
    // The weights with their bones; a format of fewer than four values
    // leaves the next bone the rest of the unit weight.
    float weight[4] = {0, 0, 0, 0};
    u8 bones[4] = {0, 0, 0, 0};
    if (f.word5 >= 0) std::memcpy(bones, v + f.word5, 4);
    float sum = 0.0f;
    for (u32 k = 0; k < values; ++k) {
      weight[k] = readFloat(v + f.values[k]);
      if (!(weight[k] == weight[k])) weight[k] = 0.0f;
      sum += weight[k];
    }
    // With two values 0.5 and 0.3, the third bone gets about 0.2; a sum of 1 or more leaves it 0.
    if (values < 4) weight[values] = sum < 1.0f ? 1.0f - sum : 0.0f;
    float sorted[4];
    u8 slots[4];
    // Insertion sort, largest weight first, with the bone slots moving along; equal weights keep
    // their order.
    for (u32 k = 0; k < 4; ++k) {
      u32 at = k;
      while (at > 0 && weight[k] > sorted[at - 1]) {
        sorted[at] = sorted[at - 1];
        slots[at] = slots[at - 1];
        --at;
      }
      sorted[at] = weight[k];
      // boneMap is read even for bones of zero weight, so it needs an entry for each index in the
      // vertex, and for 0. Mapped values above 63 would not fit the byte.
      slots[at] = (u8)(4 * boneMap[bones[k]]);
    }
    if (sorted[2] > 0.00001f || sorted[3] > 0.00001f) answer = 4;
    // The offset of 8 keeps coordinates down to -8 from going negative: 0 becomes 2048.
    const u32 su = toWord((uv[0] + 8.0f) * 256.0f), sv = toWord((uv[1] + 8.0f) * 256.0f);
    std::memcpy(out, position, 12);
    std::memcpy(out + 12, &su, 4);
    std::memcpy(out + 16, normal, 12);
    std::memcpy(out + 28, &sv, 4);
    // Only the three largest weights are stored, though all four bone slots are.
    std::memcpy(out + 32, sorted, 12);
    std::memcpy(out + 44, slots, 4);
  }
  source->unlock();
  return answer;
}

}  // namespace Draw
