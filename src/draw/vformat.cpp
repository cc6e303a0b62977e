/*
 * Turns a flags word into byte offsets for an interleaved vertex and moves vertices between two
 * such layouts. setFlags hands out the offsets in one fixed order and leaves -1 for a component
 * the flags lack. convertVertex relies on those offsets on both sides, so flags and offsets have
 * to change together, through setFlags.
 */
#include "draw/vformat.h"

#include <cstring>

namespace Draw {

namespace {

u32 roundUp4(u32 n) { return (n + 3u) & ~3u; }

// A negative source offset selects the fill, which writes whole words, so bytes must be a multiple
// of 4.
void copyOrFill(u8* dst, const u8* src, s32 srcOffset, u32 bytes, u32 fillWord) {
  if (srcOffset >= 0) {
    std::memcpy(dst, src + srcOffset, bytes);
    return;
  }
  for (u32 i = 0; i < bytes; i += 4) std::memcpy(dst + i, &fillWord, 4);
}

}  // namespace

// The starting value differs from flags 0, so the equality test in setFlags does not skip the
// first layout of the default format.
VertexFormat::VertexFormat(u32 f) : flags(0xFFFFFFFFu) {
  setFlags(f);
}

void VertexFormat::setFlags(u32 f) {
  if (f == flags) return;
  flags = f;
  position = word1 = word5 = normal = colour = colour2 = word9 = -1;
  for (s32& t : texCoords) t = -1;
  for (s32& v : values) v = 0;
  // Both counts are three-bit fields, giving 0 to 7.
  valueCount = (f & VF_VALUES) >> 2;
  texCoordCount = (f & VF_TEXCOORDS) >> 10;
  u32 offset = 0;
  auto take = [&](u32 mask, s32& slot, u32 size) {
    if (!(f & mask)) return;
    slot = (s32)offset;
    offset += size;
  };
  take(VF_POSITION, position, 12);
  take(VF_WORD1, word1, 4);
  offset = roundUp4(offset);
  for (u32 i = 0; i < valueCount; ++i) {
    values[i] = (s32)offset;
    offset += 4;
  }
  take(VF_WORD5, word5, 4);
  take(VF_NORMAL, normal, 12);
  take(VF_COLOUR, colour, 4);
  take(VF_COLOUR2, colour2, 4);
  take(VF_WORD9, word9, 4);
  offset = roundUp4(offset);
  for (u32 i = 0; i < texCoordCount; ++i) {
    texCoords[i] = (s32)offset;
    offset += 8;
  }
  // Flags 0x0481 give position at 0, colour at 12, one texture coordinate pair at 16 and a stride
  // of 24.
  stride = roundUp4(offset);
}

void VertexFormat::convertVertex(const VertexFormat& sf, const void* src, const VertexFormat& df,
                                 void* dst) {
  const u8* s = static_cast<const u8*>(src);
  u8* d = static_cast<u8*>(dst);
  if (df.position >= 0) copyOrFill(d + df.position, s, sf.position, 12, 0);
  if (df.word1 >= 0) copyOrFill(d + df.word1, s, sf.word1, 4, 0);
  if (df.normal >= 0) copyOrFill(d + df.normal, s, sf.normal, 12, 0);
  // A missing colour becomes all ones, while other missing components become zero.
  if (df.colour >= 0) copyOrFill(d + df.colour, s, sf.colour, 4, 0xFFFFFFFFu);
  if (df.colour2 >= 0) copyOrFill(d + df.colour2, s, sf.colour2, 4, 0xFFFFFFFFu);
  if (df.word9 >= 0) copyOrFill(d + df.word9, s, sf.word9, 4, 0);
  // Surplus source pairs are dropped and pairs the source lacks are zeroed.
  for (u32 i = 0; i < df.texCoordCount; ++i)
    copyOrFill(d + df.texCoords[i], s, i < sf.texCoordCount ? sf.texCoords[i] : -1, 8, 0);
  for (u32 i = 0; i < df.valueCount; ++i)
    copyOrFill(d + df.values[i], s, i < sf.valueCount ? sf.values[i] : -1, 4, 0);
}

const VertexFormat& defaultVertexFormat() {
  static const VertexFormat format(0);
  return format;
}

}  // namespace Draw
