/*
 * Recognises the two VAG headers and turns what they say into a Format. Each readHeader loads the
 * fixed-size header from the location, tests it, builds a fresh format with vagFormat and hands it
 * to mergeRead, which merges it into the caller's format and releases it. E_NOT_RECOGNISED means
 * the bytes are not this codec's header, while other errors mean the header could not be read or
 * described. Nothing is kept between calls.
 */
#include "audiodata/ps2codec.h"

#include <cstring>

#include "audiodata/format.h"
#include "audiodata/location.h"

namespace AudioData {

namespace {

// Bytes of data after the header at a location; 0 when unknown.
u32 bytesAfter(AudioDataLocation* location, u32 header) {
  u32 size = 0;
  switch (location->kind()) {
    case LOCATION_PATH: {
      String path;
      location->getPath(path);
      const SysFileHandle file = sysFileOpen(path.cStr(), SYS_FILE_READ, 0);
      if (file < 0) return 0;
      size = sysFileSize(file);
      sysFileClose(file);
      break;
    }
    case LOCATION_FILE:
      location->getFile(nullptr, nullptr, &size);
      break;
    case LOCATION_MEMORY:
      location->getMemory(nullptr, &size);
      break;
    default:
      return 0;
  }
  // Compared before subtracting because the unsigned difference would wrap: 40 bytes against a
  // 64-byte header give 0.
  return size > header ? size - header : 0;
}

// Merges what a header said into the caller's format.
ZyResult mergeRead(Format* read, Format* format) {
  // A null format is allowed and makes the call a plain test of the header. The reference to read
  // is consumed either way, so callers must not use it afterwards.
  const ZyResult r = format ? format->merge(read) : ZY_OK;
  read->Release();
  return r;
}

Format* vagFormat(u32 codeType, u32 container, u32 channels, u32 bitRate, u32 headerSize) {
  Format* f = newFormat();
  if (!f) return nullptr;
  f->setCodeType(codeType);
  f->setContainerKind(container);
  f->setChannels(channels);
  f->setBitRate(bitRate);
  f->setBitsPerSample(4);
  f->setHeaderSize(headerSize);
  f->setBlockAlign(kAdpcmBlockBytes);
  return f;
}

}  // namespace

u32 bigEndian32(const u8* p) { return (u32(p[0]) << 24) | (u32(p[1]) << 16) | (u32(p[2]) << 8) | u32(p[3]); }

u32 littleEndian32(const u8* p) { return u32(p[0]) | (u32(p[1]) << 8) | (u32(p[2]) << 16) | (u32(p[3]) << 24); }

bool isMonoVagHeader(const u8* header) {
  return (std::memcmp(header, "VAGp", 4) == 0 || std::memcmp(header, "MSVp", 4) == 0) && header[4] == 0;
}

ZyResult readStereoVagLayout(const u8* header, StereoVagLayout* out) {
  u32 w[11];
  for (int i = 0; i < 11; ++i) w[i] = littleEndian32(header + 4 * i);
  if (w[0] != kStereoVagHeader || w[2] != 2) return E_NOT_RECOGNISED;
  const s32 layout = s32(w[5]);
  if (layout >= 2) return ZY_E_FAIL;
  // When words 3, 7 and 9 agree, the header is read in a second arrangement: word 3 is the channel
  // size, and word 6 the rate, which word 10 must repeat. Otherwise word 3 is the rate and word 4
  // the channel size.
  if (layout == 0 && w[3] == w[7] && w[3] == w[9]) {
    if (w[6] != w[10]) return ZY_E_FAIL;
    *out = StereoVagLayout{w[6], 1, w[3]};
    return ZY_OK;
  }
  *out = StereoVagLayout{w[3], layout == 0 ? 0u : u32(layout), w[4]};
  return ZY_OK;
}

// Mono codec

ZyResult Ps2CodecImpl::readHeader(AudioDataLocation* location, Format* format, u32* dataSize) {
  u8 header[kMonoVagHeader];
  if (!readLocation(location, 0, header, sizeof header)) return ZY_E_FAIL;
  if (!isMonoVagHeader(header)) return E_NOT_RECOGNISED;
  // The rate is the big-endian word at byte 16. At 4 bits a sample on one channel, 22050 gives a
  // bit rate of 88200.
  Format* read = vagFormat(CODE_VAG_ADPCM, CONTAINER_VAG, 1, bigEndian32(header + 16) * 4, kMonoVagHeader);
  if (!read) return ZY_E_OUTOFMEMORY;
  // Zero makes SampleImpl::openForReading derive the size from the location's total less the
  // header.
  if (dataSize) *dataSize = 0;
  return mergeRead(read, format);
}

// Stereo codec

ZyResult Ps2StereoCodecImpl::readHeader(AudioDataLocation* location, Format* format, u32* dataSize) {
  u8 header[kStereoVagHeader];
  if (!readLocation(location, 0, header, sizeof header)) return ZY_E_FAIL;
  StereoVagLayout layout;
  const ZyResult r = readStereoVagLayout(header, &layout);
  if (r != ZY_OK) return r;
  // Both channels must lie in the data behind the header.
  const u64 size = u64(layout.mode) * layout.bytesPerChannel * 2;
  // With mode 1 and 4096 bytes a channel, 8192 bytes must follow the header.
  if (size > bytesAfter(location, kStereoVagHeader)) return ZY_E_FAIL;
  Format* read = vagFormat(CODE_STEREO_VAG_ADPCM, CONTAINER_SVAG, 2, layout.rate * 8, kStereoVagHeader);
  if (!read) return ZY_E_OUTOFMEMORY;
  const u32 codecData[2] = {layout.mode, layout.bytesPerChannel};
  read->setCodecData(codecData, sizeof codecData);
  // The check above held size to a 32-bit count, so the cast loses nothing.
  if (dataSize) *dataSize = u32(size);
  return mergeRead(read, format);
}

}  // namespace AudioData
