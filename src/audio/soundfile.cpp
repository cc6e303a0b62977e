/*
 * Recognises WAV, mono VAG and stereo VAG data and turns their headers into a SoundInfo.
 * readSoundInfo detects the kind from the first bytes, compares it with the expected one and hands
 * over to the reader for that kind. The readers see the data only through a ByteSource, so a
 * memory block and a file region take the same path. Each read is checked against the source's
 * size, and info is written only once the header has passed its checks.
 */
#include "audio/soundfile.h"

#include <cstring>

namespace Audio {

namespace {

constexpr u32 fourCC(const char* s) {
  return u32(u8(s[0])) | (u32(u8(s[1])) << 8) | (u32(u8(s[2])) << 16) | (u32(u8(s[3])) << 24);
}

const u32 kRiff = fourCC("RIFF");
const u32 kWave = fourCC("WAVE");
const u32 kFmt = fourCC("fmt ");
const u32 kData = fourCC("data");

// Values are put together byte by byte, so p needs no alignment and the host's byte order does not
// matter.
u32 le32(const u8* p) { return u32(p[0]) | (u32(p[1]) << 8) | (u32(p[2]) << 16) | (u32(p[3]) << 24); }
u16 le16(const u8* p) { return u16(p[0] | (p[1] << 8)); }
u32 be32(const u8* p) { return (u32(p[0]) << 24) | (u32(p[1]) << 16) | (u32(p[2]) << 8) | u32(p[3]); }

u32 saturate(u64 n) { return n > 0xFFFFFFFFu ? 0xFFFFFFFFu : u32(n); }

// One chunk found by a search: where its data start and how many bytes it
// says it holds.
struct RiffChunk {
  u32 id;
  u64 dataOffset;
  u32 dataSize;
};

// Walks the chunks inside parent (the whole source without one) for id.
// The walk stops at the end of the parent or of the data, whichever comes
// first; a chunk of odd size is followed by its pad byte. A search for
// "RIFF" looks at the first chunk only.
bool findChunk(const ByteSource& source, u32 id, const RiffChunk* parent, RiffChunk* out) {
  u64 position = 0;
  u64 end = source.size();
  if (parent) {
    // The data of a RIFF chunk begin with a four-byte form type, which has to be skipped to reach
    // the first inner chunk. With RIFF at 0 its data start at 8 and the walk at 12.
    position = parent->dataOffset + (parent->id == kRiff ? 4 : 0);
    const u64 parentEnd = parent->dataOffset + parent->dataSize;
    if (parentEnd < end) end = parentEnd;
  }
  while (position + 8 <= end) {
    u8 header[8];
    if (!source.read(position, header, 8)) return false;
    const u32 size = le32(header + 4);
    if (le32(header) == id) {
      *out = RiffChunk{id, position + 8, size};
      return true;
    }
    if (id == kRiff) return false;
    // The sum is made in 64 bits, so a huge size moves past the end instead of wrapping back. A
    // chunk of 5 bytes advances by 8 + 5 + 1 = 14.
    position += 8 + u64(size) + (size & 1);
  }
  return false;
}

}  // namespace

bool MemorySource::read(u64 position, void* out, u32 count) const {
  // Comparing count with the bytes left avoids a sum that could wrap. With 100 bytes, 4 at
  // position 98 are refused because only 2 remain.
  if (position > m_size || count > m_size - position) return false;
  // An empty source may have a null block, which must not reach memcpy even for zero bytes.
  if (count) std::memcpy(out, m_block + position, count);
  return true;
}

FileSource::FileSource(SysFileHandle file, u32 base) : m_file(file), m_base(base), m_size(0) {
  const u32 fileSize = sysFileSize(file);
  // A base at or beyond the end gives an empty source; the unsigned subtraction alone would wrap.
  m_size = fileSize > base ? fileSize - base : 0;
}

bool FileSource::read(u64 position, void* out, u32 count) const {
  if (position > m_size || count > m_size - position) return false;
  return sysFileReadAt(m_file, m_base + position, out, s32(count)) == s32(count);
}

// Another RIFF form is a success with KIND_NONE, so callers must check kind as well as the result.
// On failure kind is left untouched.
ZyResult detectSoundKind(const ByteSource& source, int* kind) {
  RiffChunk riff;
  if (findChunk(source, kRiff, nullptr, &riff)) {
    u8 form[4];
    *kind = source.read(riff.dataOffset, form, 4) && le32(form) == kWave ? KIND_WAV : KIND_NONE;
    return ZY_OK;
  }
  u8 magic[4];
  if (!source.read(0, magic, 4)) return E_READ;
  if (std::memcmp(magic, "VAGp", 4) == 0) {
    *kind = KIND_VAG;
    return ZY_OK;
  }
  // Stereo VAG is recognised by its first little-endian word, which holds the header length, 64.
  if (le32(magic) == AudioData::kStereoVagHeader) {
    *kind = KIND_SVAG;
    return ZY_OK;
  }
  return E_UNKNOWN_KIND;
}

ZyResult readWaveHeader(const ByteSource& source, SoundInfo* info) {
  RiffChunk riff, fmt, data;
  if (!findChunk(source, kRiff, nullptr, &riff)) return E_READ;
  if (!findChunk(source, kFmt, &riff, &fmt)) return E_READ;
  if (fmt.dataSize < 16) return E_BAD_FORMAT;
  // Only the first 16 bytes are read, whatever size the chunk claims.
  u8 f[16];
  if (!source.read(fmt.dataOffset, f, sizeof f)) return E_READ;
  // Both searches start from the RIFF chunk, so fmt and data may come in either order.
  if (!findChunk(source, kData, &riff, &data)) return E_READ;
  const u32 bits = le16(f + 14);
  // bits is the divisor of the sample count below.
  if (bits == 0) return E_BAD_FORMAT;
  if (data.dataOffset + data.dataSize > source.size()) return E_READ;
  *info = SoundInfo{KIND_WAV, le32(f + 4), bits, le16(f + 2), saturate(u64(data.dataSize) * 8 / bits)};
  return ZY_OK;
}

ZyResult readVagHeader(const ByteSource& source, SoundInfo* info) {
  u8 h[AudioData::kMonoVagHeader];
  if (!source.read(0, h, sizeof h)) return E_READ;
  if (std::memcmp(h, "VAGp", 4) != 0) return E_BAD_FORMAT;
  const u32 dataSize = be32(h + 12);
  // The header has been read in full by now, so the size is at least its length and the
  // subtraction cannot wrap. VAG fields are big-endian, unlike those of the other two kinds.
  if (dataSize > source.size() - sizeof h) return E_READ;
  *info = SoundInfo{KIND_VAG, be32(h + 16), 4, 1,
                    saturate(u64(dataSize / AudioData::kAdpcmBlockBytes) * AudioData::kAdpcmBlockSamples)};
  return ZY_OK;
}

ZyResult readStereoVagHeader(const ByteSource& source, SoundInfo* info) {
  u8 h[AudioData::kStereoVagHeader];
  if (!source.read(0, h, sizeof h)) return E_READ;
  if (le32(h) != AudioData::kStereoVagHeader || le32(h + 8) != 2) return E_BAD_FORMAT;
  const u32 perChannel = le32(h + 16);
  const s32 layout = s32(le32(h + 20));
  if (layout != 0 && u64(perChannel) * 2 > source.size() - sizeof h) return E_READ;
  // Blocks of both channels, 28 samples each (none for layout 0).
  const s64 blocks = s64(perChannel) * layout * 2 / s64(AudioData::kAdpcmBlockBytes);
  // With 1600 bytes per channel and layout 1 there are 1600 * 1 * 2 / 16 = 200 blocks, or 5600
  // samples. A negative layout gives 0.
  const u32 count = blocks > 0 ? saturate(u64(blocks) * AudioData::kAdpcmBlockSamples) : 0;
  *info = SoundInfo{KIND_SVAG, le32(h + 12) * 8, 4, 2, count};
  return ZY_OK;
}

ZyResult readSoundInfo(const ByteSource& source, int expectedKind, SoundInfo* info) {
  if (!info) return ZY_E_INVALIDARG;
  int kind = KIND_NONE;
  const ZyResult r = detectSoundKind(source, &kind);
  if (ZY_FAILED(r)) return r;
  if (kind == KIND_NONE) return E_UNKNOWN_KIND;
  if (expectedKind != KIND_NONE && expectedKind != kind) return E_BAD_FORMAT;
  switch (kind) {
    case KIND_WAV: return readWaveHeader(source, info);
    case KIND_VAG: return readVagHeader(source, info);
    // Only KIND_SVAG can get here, as KIND_NONE was turned away above.
    default: return readStereoVagHeader(source, info);
  }
}

}  // namespace Audio
