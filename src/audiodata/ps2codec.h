// The two codecs of SPU2 ADPCM data: mono VAG (48-byte big-endian header)
// and stereo VAG (64-byte little-endian header). They recognise the
// container header at a location and describe the data in a format; the
// SPU2 plays the blocks itself, so neither converts.
#pragma once

#include <new>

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

// What both codecs share: the name, the one code type they convert to
// itself (they convert nothing), their instances and their factory.
template <class Interface, class Impl>
class VagCodec : public Com::ComObjectExtending<Codec, Impl, Interface> {
public:
  ZyResult name(String& out) override {
    out = Impl::kName;
    return ZY_OK;
  }
  ZyResult supports(Format* source, Format* target) override {
    return source && target && source->codeType() == Impl::kCodeType && target->codeType() == Impl::kCodeType
               ? ZY_OK
               : ZY_E_FAIL;
  }
  ZyResult createInstance(Sample*, Format*, CodecInstance** out) override {
    if (!out) return ZY_E_INVALIDARG;
    *out = new (std::nothrow) typename Impl::Instance;
    return *out ? ZY_OK : ZY_E_OUTOFMEMORY;
  }
  static void registerFactory() {
    Com::registerClassFactory(Impl::kClassId, new (std::nothrow) Com::SingletonClassFactory<Impl>);
  }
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

class Ps2CodecImpl : public VagCodec<ZytPs2Codec, Ps2CodecImpl> {
public:
  static constexpr const char* kName = "Ps2 codec";
  static constexpr u32 kCodeType = CODE_VAG_ADPCM;
  static constexpr const Com::Guid& kClassId = CLSID_Ps2CodecImpl;
  typedef CodecInstanceImpl Instance;

  ZyResult readHeader(AudioDataLocation* location, Format* format, u32* dataSize) override;
};

class Ps2StereoCodecImpl : public VagCodec<ZytPs2StereoCodec, Ps2StereoCodecImpl> {
public:
  static constexpr const char* kName = "Ps2 stereo codec";
  static constexpr u32 kCodeType = CODE_STEREO_VAG_ADPCM;
  static constexpr const Com::Guid& kClassId = CLSID_Ps2StereoCodecImpl;
  typedef SVAGCodecInstanceImpl Instance;

  ZyResult readHeader(AudioDataLocation* location, Format* format, u32* dataSize) override;
};

}  // namespace AudioData
