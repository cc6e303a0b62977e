// SPU2 sample memory of the PS2 audio device: 221 pages of 8192 bytes from
// 0x5000 given out first fit, and the uploads that have the IOP sample
// loader (RPC server 200) move a sample's ADPCM data into them.
#pragma once

#include "audiodata/audiodata.h"
#include "ee/sif.h"
#include "iopmodules/bankfill/bankfill.h"

namespace Audio {

// The device's record of one sample in sound memory.
struct Ps2BufferRecord {
  u32 spuAddress;  // 0 while it holds no memory
  u32 spuSize;     // bytes, whole pages
  s32 refCount;
  Ps2BufferRecord* right;  // the right channel of a stereo sample
  float rate;              // samples per second
  AudioData::Format* format;  // counted
  // From the format, for the frame update.
  u32 codeType;
  u32 channels;
  u32 bitsPerSample;
};

// A new record with one reference and no memory.
Ps2BufferRecord* newBufferRecord();
// Drops one reference of this record alone; at 0 its pages go back, its
// format is dropped and it is deleted.
void releaseBufferRecord(Ps2BufferRecord* record, class Ps2SpuAllocator* allocator);
// The record keeps the format and derives its rate from it.
void bindFormat(Ps2BufferRecord* record, AudioData::Format* format);

class Ps2SpuAllocator {
public:
  static constexpr u32 kPageCount = 221;
  static constexpr u32 kPageBytes = 8192;
  static constexpr u32 kFirstAddress = 0x5000;
  static constexpr u32 kTotalBytes = kPageCount * kPageBytes;

  Ps2SpuAllocator();

  // First fit: a run of whole pages for `bytes`, written to the record.
  bool allocate(u32 bytes, Ps2BufferRecord* buffer);
  void free(Ps2BufferRecord* buffer);
  u32 freePages() const { return m_freePages; }

private:
  u8 m_used[kPageCount];
  u32 m_freePages;
};

// The uploads: each fills the one load request and waits for its reply,
// one upload at a time.
class Ps2SampleLoader {
public:
  Ps2SampleLoader();
  ~Ps2SampleLoader();

  bool isValid() const { return m_request && m_reply; }
  void setClient(SifRpcClientData_t* client) { m_client = client; }
  Ps2SpuAllocator& allocator() { return m_allocator; }

  // 0 or ZY_E_FAIL.
  ZyResult uploadMono(AudioData::Sample* sample, Ps2BufferRecord* buffer, AudioData::Format* format);
  ZyResult uploadStereo(AudioData::Sample* sample, Ps2BufferRecord* buffer, AudioData::Format* format);

  // The request as last sent (for tests).
  const bankfill::LoadRequest& request() const { return *m_request; }

private:
  struct Location {
    char path[bankfill::kPathBytes];
    u32 handle;
    u32 offset;
    u32 mediaType;
  };

  // 1 when the sample lies where the loader can read it.
  static int sampleLocation(AudioData::Sample* sample, Location* out);
  void fillRequest(const Location& where, u32 size, const Ps2BufferRecord* left, u32 rightAddress, u32 stereo);
  // 1 when the loader reports bytes moved into sound memory.
  int sendLoadRequest();

  Ps2SpuAllocator m_allocator;
  u8* m_requestArea;
  bankfill::LoadRequest* m_request;  // 64-byte aligned in m_requestArea
  bankfill::LoadReturn* m_reply;
  SifRpcClientData_t* m_client;
  bool m_uploading;
};

}  // namespace Audio
