// The two codecs of SPU2 ADPCM data: mono VAG (48-byte big-endian header)
// and stereo VAG (64-byte little-endian header). They recognise the
// container header at a location and describe the data in a format; the
// SPU2 plays the blocks itself, so neither converts.
#pragma once

#include "audiodata/audiodata.h"

namespace AudioData {

// What a stereo header says: its rate, its mode (1: first channel, then
// second) and the bytes of each channel.
struct StereoVagLayout {
  u32 rate;
  u32 mode;
  u32 bytesPerChannel;
};

// The magic test of a mono header: "VAGp" or "MSVp" with a zero fifth byte.
bool isMonoVagHeader(const u8* header);
// Reads a stereo header (64 bytes): E_NOT_RECOGNISED when it is not one,
// ZY_E_FAIL for a layout it cannot describe, else ZY_OK with the layout.
ZyResult readStereoVagLayout(const u8* header, StereoVagLayout* out);

u32 bigEndian32(const u8* p);
u32 littleEndian32(const u8* p);

class Ps2CodecImpl : public Com::ComObjectExtending<Codec, Ps2CodecImpl, ZytPs2Codec> {
public:
  ZyResult name(String& out) override;
  ZyResult supports(Format* source, Format* target) override;
  ZyResult readHeader(AudioDataLocation* location, Format* format, u32* dataSize) override;
  ZyResult createInstance(Sample* source, Format* target, CodecInstance** out) override;

  static void registerFactory();
};

class Ps2StereoCodecImpl : public Com::ComObjectExtending<Codec, Ps2StereoCodecImpl, ZytPs2StereoCodec> {
public:
  ZyResult name(String& out) override;
  ZyResult supports(Format* source, Format* target) override;
  ZyResult readHeader(AudioDataLocation* location, Format* format, u32* dataSize) override;
  ZyResult createInstance(Sample* source, Format* target, CodecInstance** out) override;

  static void registerFactory();
};

// The instances hand out their header size and convert nothing.
template <u32 HeaderSize>
class VagCodecInstance : public Com::ComObject<CodecInstance, VagCodecInstance<HeaderSize>> {
public:
  u32 headerSize() override { return HeaderSize; }
  ZyResult writeHeader(void*, u32) override { return ZY_OK; }
  ZyResult instanceInfo(u32, void*) override { return ZY_OK; }
  int headerIsFinal() override { return 0; }
  ZyResult convert(void*, u32, u32*) override { return ZY_E_NOTIMPL; }
};

typedef VagCodecInstance<kMonoVagHeader> CodecInstanceImpl;
typedef VagCodecInstance<kStereoVagHeader> SVAGCodecInstanceImpl;

}  // namespace AudioData
