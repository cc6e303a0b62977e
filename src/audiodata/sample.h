// A location tied to the format its codec recognised, with the data's
// sizes and byte access.
#pragma once

#include "audiodata/audiodata.h"

namespace AudioData {

class CSample {};

class SampleImpl : public CSample, public Com::ComObject<Sample, SampleImpl> {
public:
  SampleImpl();
  ~SampleImpl() override;

  ZyResult openForReading(AudioDataLocation* location) override;
  ZyResult openForWriting(AudioDataLocation* location, Format* format) override;
  ZyResult locationForReading(AudioDataLocation** out) override;
  ZyResult locationForWriting(AudioDataLocation** out) override;
  ZyResult getFormat(Format** out) override;
  u32 totalSize() override { return m_totalSize; }
  u32 dataSize() override { return m_dataSize; }
  u32 isReading() override { return m_mode; }
  ZyResult mergeFormat(Format* format) override;
  ZyResult beginWriting() override;
  ZyResult beginReading() override;
  ZyResult read(u32 offset, void* buffer, u32 count) override;
  ZyResult write(u32 offset, const void* buffer, u32 count) override;

  static void registerFactory();

private:
  enum : u32 { MODE_WRITING = 0, MODE_READING = 1 };

  void closeFile();
  // Opens the file of a path location (or takes an open file's handle).
  ZyResult attachFile(AudioDataLocation* location, bool forWriting);
  ZyResult handOutLocation(u32 mode, AudioDataLocation** out);
  ZyResult switchMode(u32 mode);

  u32 m_mode;
  AudioDataLocation* m_location;
  Format* m_format;
  u32 m_totalSize;
  u32 m_dataSize;
  SysFileHandle m_file;
};

}  // namespace AudioData
