// Drives a codec instance that converts one sample into another sample or
// into a format.
#pragma once

#include "audiodata/audiodata.h"

namespace AudioData {

class CConverter {};

class ConverterImpl : public CConverter, public Com::ComObject<Converter, ConverterImpl> {
public:
  ConverterImpl();
  ~ConverterImpl() override;

  ZyResult openToSample(Sample* source, Sample* target) override;
  ZyResult openToFormat(Sample* source, Format* target) override;
  ZyResult setCodec(Codec* codec) override;
  ZyResult source(Sample** out) override;
  ZyResult targetSample(Sample** out) override;
  ZyResult targetFormat(Format** out) override;
  u32 headerSize() override { return m_headerSize; }
  ZyResult instanceInfo(u32 what, void* out) override;
  u32 convertedBytes() override { return m_source ? m_converted : 0; }
  int headerIsFinal() override;
  ZyResult restart() override;
  ZyResult convert(void* buffer, u32 size, u32* count) override;
  ZyResult header(void* buffer, u32 size) override;

  static void registerFactory();

private:
  // Opens a conversion to a target sample or, without one, to a format.
  ZyResult open(Sample* source, Sample* targetSample, Format* targetFormat);
  // A copy of the target format, or of the target sample's format.
  Format* workingTarget();
  // Stores a newly opened conversion (references taken).
  void store(Sample* source, Sample* targetSample, Format* targetFormat, Codec* codec, CodecInstance* instance);

  Sample* m_source;
  Sample* m_targetSample;
  Format* m_targetFormat;
  Codec* m_codec;
  CodecInstance* m_instance;
  u32 m_headerSize;
  u32 m_converted;
};

}  // namespace AudioData
