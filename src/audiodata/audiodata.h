// The audio-data component: where sound data lie (locations), what they are
// (formats), how they are recognised (codecs), samples that tie a location
// to its format and read or write its bytes, and a converter between
// formats. Every object is a component made by class id under the module
// name "zyaudiodata" and held through counted interfaces.
#pragma once

#include "com/com.h"
#include "sys/ps2/sysfile.h"
#include "utils/types.h"
#include "utils/zstring.h"

namespace AudioData {

constexpr const char* kModuleName = "zyaudiodata";

// Result codes of the audio-data component.
constexpr ZyResult E_UNKNOWN_CONTAINER = (ZyResult)0x80040d01;
constexpr ZyResult E_UNKNOWN_CODE_TYPE = (ZyResult)0x80040d02;  // also: codec not registered
constexpr ZyResult E_NOT_RECOGNISED = (ZyResult)0x80040d04;
constexpr ZyResult E_FORMAT_CONFLICT = (ZyResult)0x80040d09;
constexpr ZyResult E_NO_CONVERTER = (ZyResult)0x80040d0b;
constexpr ZyResult E_WRONG_MODE = (ZyResult)0x80040d0d;
constexpr ZyResult E_WRONG_LOCATION = (ZyResult)0x80040d0e;
constexpr ZyResult E_OUT_OF_BOUNDS = (ZyResult)0x80040d0f;
constexpr ZyResult E_NOT_OPENED = (ZyResult)0x80040d10;
constexpr ZyResult E_CANNOT_OPEN = (ZyResult)0x80040001;
constexpr ZyResult E_READ_FAILED = (ZyResult)0x80040002;
constexpr ZyResult E_WRITE_FAILED = (ZyResult)0x80040003;

// Container kinds the manager starts with (also the sound kinds of the
// audio component: 0 none, 1 WAV, 2 mono VAG, 3 WMA, 4 stereo VAG).
enum : u32 { CONTAINER_NONE = 0, CONTAINER_WAV = 1, CONTAINER_VAG = 2, CONTAINER_WMA = 3, CONTAINER_SVAG = 4 };

// Code types the manager starts with.
enum : u32 {
  CODE_PCM = 1,
  CODE_MS_ADPCM = 2,
  CODE_VAG_ADPCM = 3,
  CODE_WMA = 4,
  CODE_STEREO_VAG_ADPCM = 5,
};

// Valid-mask bits of a format, one per field.
enum : u32 {
  FORMAT_CONTAINER = 0x01,
  FORMAT_CODE_TYPE = 0x02,
  FORMAT_BIT_RATE = 0x04,
  FORMAT_BITS = 0x08,
  FORMAT_BLOCK_ALIGN = 0x10,
  FORMAT_CHANNELS = 0x20,
  FORMAT_HEADER_SIZE = 0x40,
  FORMAT_ALL = 0x7F,
};

// Location kinds.
enum : u32 { LOCATION_NONE = 0, LOCATION_PATH = 1, LOCATION_FILE = 2, LOCATION_MEMORY = 3 };

// SPU2 ADPCM: every 16-byte block codes 28 samples of one channel.
constexpr u32 kAdpcmBlockBytes = 16;
constexpr u32 kAdpcmBlockSamples = 28;
constexpr u32 kMonoVagHeader = 48;
constexpr u32 kStereoVagHeader = 64;

// {5B1E6C2A-7F44-4C83-9D0E-3A6B2F1C8E01}
constexpr Com::Guid CLSID_ManagerImpl = {0x5B1E6C2A, 0x7F44, 0x4C83, {0x9D, 0x0E, 0x3A, 0x6B, 0x2F, 0x1C, 0x8E, 0x01}};
// {5B1E6C2A-7F44-4C83-9D0E-3A6B2F1C8E02}
constexpr Com::Guid CLSID_FormatImpl = {0x5B1E6C2A, 0x7F44, 0x4C83, {0x9D, 0x0E, 0x3A, 0x6B, 0x2F, 0x1C, 0x8E, 0x02}};
// {5B1E6C2A-7F44-4C83-9D0E-3A6B2F1C8E03}
constexpr Com::Guid CLSID_AudioDataLocationImpl = {0x5B1E6C2A, 0x7F44, 0x4C83, {0x9D, 0x0E, 0x3A, 0x6B, 0x2F, 0x1C, 0x8E, 0x03}};
// {5B1E6C2A-7F44-4C83-9D0E-3A6B2F1C8E04}
constexpr Com::Guid CLSID_SampleImpl = {0x5B1E6C2A, 0x7F44, 0x4C83, {0x9D, 0x0E, 0x3A, 0x6B, 0x2F, 0x1C, 0x8E, 0x04}};
// {5B1E6C2A-7F44-4C83-9D0E-3A6B2F1C8E05}
constexpr Com::Guid CLSID_ConverterImpl = {0x5B1E6C2A, 0x7F44, 0x4C83, {0x9D, 0x0E, 0x3A, 0x6B, 0x2F, 0x1C, 0x8E, 0x05}};
// {5B1E6C2A-7F44-4C83-9D0E-3A6B2F1C8E06}
constexpr Com::Guid CLSID_Ps2CodecImpl = {0x5B1E6C2A, 0x7F44, 0x4C83, {0x9D, 0x0E, 0x3A, 0x6B, 0x2F, 0x1C, 0x8E, 0x06}};
// {5B1E6C2A-7F44-4C83-9D0E-3A6B2F1C8E07}
constexpr Com::Guid CLSID_Ps2StereoCodecImpl = {0x5B1E6C2A, 0x7F44, 0x4C83, {0x9D, 0x0E, 0x3A, 0x6B, 0x2F, 0x1C, 0x8E, 0x07}};

class AudioDataLocation;
class Codec;
class CodecInstance;
class Format;
class Sample;

// The format record: a valid mask, seven 32-bit fields and an owned block
// of codec data. The getters answer the stored value whether or not its bit
// is set.
class Format : public Com::Unknown {
public:
  // {C4A1E7D2-1B3F-4E5A-8C6D-7E8F9A0B1C21}
  static constexpr Com::Guid IID = {0xC4A1E7D2, 0x1B3F, 0x4E5A, {0x8C, 0x6D, 0x7E, 0x8F, 0x9A, 0x0B, 0x1C, 0x21}};

  virtual u32 validMask() = 0;
  virtual u32 containerKind() = 0;
  virtual u32 codeType() = 0;
  virtual u32 bitRate() = 0;
  virtual u32 bitsPerSample() = 0;
  virtual u32 blockAlign() = 0;
  virtual u32 channels() = 0;
  virtual u32 headerSize() = 0;
  virtual ZyResult setContainerKind(u32 value) = 0;
  virtual ZyResult setCodeType(u32 value) = 0;
  virtual ZyResult setBitRate(u32 value) = 0;
  virtual ZyResult setBitsPerSample(u32 value) = 0;
  virtual ZyResult setBlockAlign(u32 value) = 0;
  virtual ZyResult setChannels(u32 value) = 0;
  virtual ZyResult setHeaderSize(u32 value) = 0;
  virtual ZyResult setValidMask(u32 mask) = 0;
  virtual ZyResult clearValid(u32 bits) = 0;
  virtual ZyResult containerSubtype(String& out) = 0;
  virtual ZyResult containerShortName(String& out) = 0;
  virtual u32 codecDataSize() = 0;
  virtual ZyResult setCodecData(const void* bytes, u32 size) = 0;
  virtual ZyResult getCodecData(void* buffer, u32 size) = 0;
  virtual ZyResult readFrom(AudioDataLocation* location, u32* dataSize) = 0;
  virtual int matches(Format* other, u32 mask) = 0;
  virtual ZyResult merge(Format* other) = 0;

protected:
  ~Format() {}
};

// Where sound data lie: a file by path, a region of an open file, or a
// memory block. The location owns only its path.
class AudioDataLocation : public Com::Unknown {
public:
  // {C4A1E7D2-1B3F-4E5A-8C6D-7E8F9A0B1C22}
  static constexpr Com::Guid IID = {0xC4A1E7D2, 0x1B3F, 0x4E5A, {0x8C, 0x6D, 0x7E, 0x8F, 0x9A, 0x0B, 0x1C, 0x22}};

  virtual ZyResult setPath(const char* path) = 0;
  virtual ZyResult setFile(SysFileHandle file, u32 offset, u32 size) = 0;
  virtual ZyResult setMemory(void* block, u32 size) = 0;
  virtual ZyResult reservedSetter() = 0;
  virtual u32 kind() = 0;
  virtual ZyResult getPath(String& out) = 0;
  virtual ZyResult getFile(SysFileHandle* file, u32* offset, u32* size) = 0;
  virtual ZyResult getMemory(void** block, u32* size) = 0;
  virtual ZyResult reservedGetter() = 0;
  virtual ZyResult reservedQuery() = 0;

protected:
  ~AudioDataLocation() {}
};

// A location tied to the format the codecs recognise there.
class Sample : public Com::Unknown {
public:
  // {C4A1E7D2-1B3F-4E5A-8C6D-7E8F9A0B1C23}
  static constexpr Com::Guid IID = {0xC4A1E7D2, 0x1B3F, 0x4E5A, {0x8C, 0x6D, 0x7E, 0x8F, 0x9A, 0x0B, 0x1C, 0x23}};

  virtual ZyResult openForReading(AudioDataLocation* location) = 0;
  virtual ZyResult openForWriting(AudioDataLocation* location, Format* format) = 0;
  virtual ZyResult locationForReading(AudioDataLocation** out) = 0;
  virtual ZyResult locationForWriting(AudioDataLocation** out) = 0;
  virtual ZyResult getFormat(Format** out) = 0;
  virtual u32 totalSize() = 0;
  virtual u32 dataSize() = 0;
  virtual u32 isReading() = 0;
  virtual ZyResult mergeFormat(Format* format) = 0;
  virtual ZyResult beginWriting() = 0;
  virtual ZyResult beginReading() = 0;
  virtual ZyResult read(u32 offset, void* buffer, u32 count) = 0;
  virtual ZyResult write(u32 offset, const void* buffer, u32 count) = 0;

protected:
  ~Sample() {}
};

// One conversion in progress.
class CodecInstance : public Com::Unknown {
public:
  // {C4A1E7D2-1B3F-4E5A-8C6D-7E8F9A0B1C24}
  static constexpr Com::Guid IID = {0xC4A1E7D2, 0x1B3F, 0x4E5A, {0x8C, 0x6D, 0x7E, 0x8F, 0x9A, 0x0B, 0x1C, 0x24}};

  virtual u32 headerSize() = 0;
  virtual ZyResult writeHeader(void* buffer, u32 size) = 0;
  // Forwarded unchanged by the converter; what it reports is the codec's.
  virtual ZyResult instanceInfo(u32 what, void* out) = 0;
  virtual int headerIsFinal() = 0;
  virtual ZyResult convert(void* buffer, u32 size, u32* count) = 0;

protected:
  ~CodecInstance() {}
};

class Codec : public Com::Unknown {
public:
  // {C4A1E7D2-1B3F-4E5A-8C6D-7E8F9A0B1C25}
  static constexpr Com::Guid IID = {0xC4A1E7D2, 0x1B3F, 0x4E5A, {0x8C, 0x6D, 0x7E, 0x8F, 0x9A, 0x0B, 0x1C, 0x25}};

  virtual ZyResult name(String& out) = 0;
  virtual ZyResult supports(Format* source, Format* target) = 0;
  // Merges the header found at the location into format; negative when the
  // data are not the codec's or cannot be read.
  virtual ZyResult readHeader(AudioDataLocation* location, Format* format, u32* dataSize) = 0;
  virtual ZyResult createInstance(Sample* source, Format* target, CodecInstance** out) = 0;

protected:
  ~Codec() {}
};

class ZytPs2Codec : public Codec {
public:
  // {C4A1E7D2-1B3F-4E5A-8C6D-7E8F9A0B1C26}
  static constexpr Com::Guid IID = {0xC4A1E7D2, 0x1B3F, 0x4E5A, {0x8C, 0x6D, 0x7E, 0x8F, 0x9A, 0x0B, 0x1C, 0x26}};

protected:
  ~ZytPs2Codec() {}
};

class ZytPs2StereoCodec : public Codec {
public:
  // {C4A1E7D2-1B3F-4E5A-8C6D-7E8F9A0B1C27}
  static constexpr Com::Guid IID = {0xC4A1E7D2, 0x1B3F, 0x4E5A, {0x8C, 0x6D, 0x7E, 0x8F, 0x9A, 0x0B, 0x1C, 0x27}};

protected:
  ~ZytPs2StereoCodec() {}
};

// The component's manager: container kinds, code types and the codec
// registry; recognises data by content.
class Manager : public Com::Unknown {
public:
  // {C4A1E7D2-1B3F-4E5A-8C6D-7E8F9A0B1C28}
  static constexpr Com::Guid IID = {0xC4A1E7D2, 0x1B3F, 0x4E5A, {0x8C, 0x6D, 0x7E, 0x8F, 0x9A, 0x0B, 0x1C, 0x28}};

  virtual u32 findContainerBySubtype(const char* subtype) = 0;
  virtual u32 findContainerByShortName(const char* shortName) = 0;
  virtual ZyResult containerSubtype(u32 id, String& out) = 0;
  virtual ZyResult containerShortName(u32 id, String& out) = 0;
  virtual ZyResult addContainer(const char* subtype, const char* shortName, u32* id) = 0;
  virtual u32 containerCount() = 0;
  virtual ZyResult containerFormat(u32 index, Format** out) = 0;
  virtual ZyResult removeContainer(u32 id) = 0;
  virtual ZyResult addCodeType(const char* name, u32* id) = 0;
  virtual u32 codeTypeCount() = 0;
  // Takes a position in the table (0 is "Pcm"); answers the id there.
  virtual u32 codeTypeName(u32 index, String& out) = 0;
  virtual ZyResult removeCodeType(u32 id) = 0;
  virtual ZyResult registerCodec(const Com::Guid& clsid, const char* moduleName) = 0;
  virtual u32 codecCount() = 0;
  virtual ZyResult codecClassId(u32 index, Com::Guid* out) = 0;
  virtual s32 codecPriority(const Com::Guid& clsid) = 0;
  virtual ZyResult refileCodec(const Com::Guid& clsid) = 0;
  virtual ZyResult unregisterCodec(const Com::Guid& clsid) = 0;
  virtual ZyResult canConvert(Format* source, Format* target) = 0;
  virtual ZyResult readHeader(AudioDataLocation* location, Format* format, u32* dataSize) = 0;
  virtual ZyResult findCodec(Format* source, Format* target, Codec** out) = 0;

protected:
  ~Manager() {}
};

// The view the component's own objects ask for; the same slots.
class ZytManager : public Manager {
public:
  // {C4A1E7D2-1B3F-4E5A-8C6D-7E8F9A0B1C29}
  static constexpr Com::Guid IID = {0xC4A1E7D2, 0x1B3F, 0x4E5A, {0x8C, 0x6D, 0x7E, 0x8F, 0x9A, 0x0B, 0x1C, 0x29}};

protected:
  ~ZytManager() {}
};

class Converter : public Com::Unknown {
public:
  // {C4A1E7D2-1B3F-4E5A-8C6D-7E8F9A0B1C2A}
  static constexpr Com::Guid IID = {0xC4A1E7D2, 0x1B3F, 0x4E5A, {0x8C, 0x6D, 0x7E, 0x8F, 0x9A, 0x0B, 0x1C, 0x2A}};

  virtual ZyResult openToSample(Sample* source, Sample* target) = 0;
  virtual ZyResult openToFormat(Sample* source, Format* target) = 0;
  virtual ZyResult setCodec(Codec* codec) = 0;
  virtual ZyResult source(Sample** out) = 0;
  virtual ZyResult targetSample(Sample** out) = 0;
  virtual ZyResult targetFormat(Format** out) = 0;
  virtual u32 headerSize() = 0;
  virtual ZyResult instanceInfo(u32 what, void* out) = 0;
  virtual u32 convertedBytes() = 0;
  virtual int headerIsFinal() = 0;
  virtual ZyResult restart() = 0;
  virtual ZyResult convert(void* buffer, u32 size, u32* count) = 0;
  virtual ZyResult header(void* buffer, u32 size) = 0;

protected:
  ~Converter() {}
};

// Creates a component of this module by class id; *out is null on failure.
template <class I>
ZyResult create(const Com::Guid& clsid, I** out) {
  return Com::createInstance(clsid, nullptr, I::IID, reinterpret_cast<void**>(out), kModuleName);
}

// Releases a counted interface pointer (null allowed) and clears it.
template <class I>
void release(I*& p) {
  if (p) p->Release();
  p = nullptr;
}

// Replaces a counted pointer: takes a reference on the new value first.
template <class I>
void assign(I*& slot, I* value) {
  if (value) value->AddRef();
  if (slot) slot->Release();
  slot = value;
}

// The manager, created on first use (held by its singleton factory).
// Tests drop it so that the next request builds a fresh one.
void resetManager();

}  // namespace AudioData
