// The format record passed between the audio-data component, the audio
// component and the sound device.
#pragma once

#include "audiodata/audiodata.h"

namespace AudioData {

class CFormat {};

class FormatImpl : public CFormat, public Com::ComObject<Format, FormatImpl> {
public:
  FormatImpl();
  ~FormatImpl() override;

  u32 validMask() override { return m_mask; }
  u32 containerKind() override { return m_fields[0]; }
  u32 codeType() override { return m_fields[1]; }
  u32 bitRate() override { return m_fields[2]; }
  u32 bitsPerSample() override { return m_fields[3]; }
  u32 blockAlign() override { return m_fields[4]; }
  u32 channels() override { return m_fields[5]; }
  u32 headerSize() override { return m_fields[6]; }
  ZyResult setContainerKind(u32 value) override { return setField(0, value); }
  ZyResult setCodeType(u32 value) override { return setField(1, value); }
  ZyResult setBitRate(u32 value) override { return setField(2, value); }
  ZyResult setBitsPerSample(u32 value) override { return setField(3, value); }
  ZyResult setBlockAlign(u32 value) override { return setField(4, value); }
  ZyResult setChannels(u32 value) override { return setField(5, value); }
  ZyResult setHeaderSize(u32 value) override { return setField(6, value); }
  ZyResult setValidMask(u32 mask) override;
  ZyResult clearValid(u32 bits) override;
  ZyResult containerSubtype(String& out) override;
  ZyResult containerShortName(String& out) override;
  u32 codecDataSize() override { return m_codecDataSize; }
  ZyResult setCodecData(const void* bytes, u32 size) override;
  ZyResult getCodecData(void* buffer, u32 size) override;
  ZyResult readFrom(AudioDataLocation* location, u32* dataSize) override;
  int matches(Format* other, u32 mask) override;
  ZyResult merge(Format* other) override;

  static void registerFactory();

private:
  static constexpr int kFields = 7;

  ZyResult setField(int index, u32 value);
  // Field i of any format, through its getters.
  static u32 fieldOf(Format* format, int index);

  u32 m_mask;
  u32 m_fields[kFields];
  // Takes bytes (a new[] block, or null) as the codec data.
  void adoptCodecData(u8* bytes, u32 size);

  u8* m_codecData;
  u32 m_codecDataSize;
};

// A new empty format of this module (null when it cannot be made).
Format* newFormat();
// A new format holding everything set in source (fields and codec data).
Format* copyFormat(Format* source);

}  // namespace AudioData
