/*
 * Hands out pages of SPU2 memory and has the IOP move sample data into them. An upload waits for
 * its turn, finds where the sample's bytes lie, reserves pages in the caller's Ps2BufferRecord,
 * fills the one shared request and waits for the reply. If the reply reports no bytes, the pages
 * go back and the upload fails. Records are reference counted and keep their format, while the
 * allocator's page map decides what is free. The loader needs its client set before an upload can
 * succeed.
 */
#include "audio/ps2spu.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "ee/libdma.h"
#include "sys/ps2/sysfile.h"
#include "sys/ps2/sysplatform.h"
#include "sys/ps2/systhread.h"

namespace Audio {

namespace {

// The EE data cache works in 64-byte lines, so the request must start on a line boundary before it
// is written back for the IOP.
constexpr u32 kRequestAlign = 64;
constexpr u32 kNoFile = 0xFFFFFFFFu;  // a handle the loader never takes for a file
constexpr u32 kLayoutBlocks = 1;      // first channel, then second

// One upload at a time: the request and reply areas are shared.
class UploadTurn {
public:
  // Yields until the upload holding the flag has ended. The destructor gives the turn back on
  // every return path of an upload.
  explicit UploadTurn(bool& busy) : m_busy(busy) {
    while (m_busy) sysYield();
    m_busy = true;
  }
  ~UploadTurn() { m_busy = false; }

private:
  bool& m_busy;
};

}  // namespace

Ps2BufferRecord* newBufferRecord() {
  Ps2BufferRecord* r = new (std::nothrow) Ps2BufferRecord;
  if (r) *r = Ps2BufferRecord{0, 0, 1, nullptr, 0.0f, nullptr, 0, 0, 0};
  return r;
}

void releaseBufferRecord(Ps2BufferRecord* record, Ps2SpuAllocator* allocator) {
  // The pages go back before the delete because the allocator reads their address and size from
  // the record. The right channel is not followed and needs its own release.
  if (!record || --record->refCount > 0) return;
  if (record->spuSize && allocator) allocator->free(record);
  AudioData::release(record->format);
  delete record;
}

void bindFormat(Ps2BufferRecord* record, AudioData::Format* format) {
  AudioData::assign(record->format, format);
  record->codeType = format ? format->codeType() : 0;
  record->channels = format ? format->channels() : 0;
  record->bitsPerSample = format ? format->bitsPerSample() : 0;
  // A null format leaves this at 0, which also keeps the next line from using the null pointer.
  // With 16 bits, 2 channels and a bit rate of 1536000, the rate is 1536000 / 32 = 48000.
  const u32 perSample = record->bitsPerSample * record->channels;
  record->rate = perSample ? float(format->bitRate() / perSample) : 0.0f;
}

// Allocator

Ps2SpuAllocator::Ps2SpuAllocator() : m_freePages(kPageCount) { std::memset(m_used, 0, sizeof m_used); }

bool Ps2SpuAllocator::allocate(u32 bytes, Ps2BufferRecord* buffer) {
  // In 64 bits: a size near 4 GiB must not wrap to a few pages.
  const u64 n = (u64(bytes) + kPageBytes - 1) / kPageBytes;
  // Zero bytes need no page and are refused; 8193 bytes give n = 2.
  if (n == 0) return false;
  if (n > m_freePages) {
    buffer->spuAddress = 0;
    buffer->spuSize = 0;
    return false;
  }
  // The bound keeps k + run inside the map. For n = 3 with only page 1 used, the run from page 0
  // breaks at run = 1 and the search goes on at page 2.
  for (u32 k = 0; k + n <= kPageCount;) {
    if (m_used[k]) {
      ++k;
      continue;
    }
    u32 run = 0;
    while (run < n && !m_used[k + run]) ++run;
    if (run == n) {
      std::memset(m_used + k, 1, n);
      m_freePages -= u32(n);
      // Page 2 lies at 0x5000 + 2 * 8192 = 0x9000. The size is stored in whole pages so that free
      // can get the page count back from it.
      buffer->spuAddress = kFirstAddress + k * kPageBytes;
      buffer->spuSize = u32(n) * kPageBytes;
      return true;
    }
    k += run + 1;  // past the used page that broke the run
  }
  // Enough pages are free, but no run of them is long enough.
  return false;
}

void Ps2SpuAllocator::free(Ps2BufferRecord* buffer) {
  if (buffer->spuSize && buffer->spuAddress >= kFirstAddress) {
    const u32 first = (buffer->spuAddress - kFirstAddress) / kPageBytes;
    const u32 count = buffer->spuSize / kPageBytes;
    for (u32 k = first; k < first + count && k < kPageCount; ++k) {
      // Counting only pages that were marked keeps m_freePages equal to the number of clear
      // entries.
      if (m_used[k]) ++m_freePages;
      m_used[k] = 0;
    }
  }
  // With both fields zeroed, freeing the same record again changes nothing.
  buffer->spuAddress = 0;
  buffer->spuSize = 0;
}

// Loader

Ps2SampleLoader::Ps2SampleLoader()
    : m_requestArea(new (std::nothrow) u8[sizeof(bankfill::LoadRequest) + kRequestAlign]),
      m_request(nullptr),
      m_reply(new (std::nothrow) bankfill::LoadReturn),
      m_client(nullptr),
      m_uploading(false) {
  if (m_requestArea) {
    // The area is 64 bytes larger than the request, so rounding up stays inside it: 0x1010 becomes
    // 0x1040. The destructor must delete m_requestArea, not this rounded pointer.
    const uintptr_t at = (reinterpret_cast<uintptr_t>(m_requestArea) + kRequestAlign - 1) & ~uintptr_t(kRequestAlign - 1);
    m_request = reinterpret_cast<bankfill::LoadRequest*>(at);
    std::memset(m_request, 0, sizeof *m_request);
    m_request->command = bankfill::kCommandLoad;
  }
  if (m_reply) std::memset(m_reply, 0, sizeof *m_reply);
}

Ps2SampleLoader::~Ps2SampleLoader() {
  delete[] m_requestArea;
  delete m_reply;
}

int Ps2SampleLoader::sampleLocation(AudioData::Sample* sample, Location* out) {
  out->path[0] = 0;
  out->handle = kNoFile;
  out->offset = 0;
  out->mediaType = SYS_DEVICE_OTHER;
  AudioData::AudioDataLocation* location = nullptr;
  if (ZY_FAILED(sample->locationForReading(&location)) || !location) return 0;
  int ok = 0;
  if (location->kind() == AudioData::LOCATION_PATH) {
    String path;
    location->getPath(path);
    char* mapped = sysMapPath(path.cStr());
    const char* sent = mapped ? mapped : path.cStr();
    // A path the loader could not read terminated is refused here.
    if (std::strlen(sent) < sizeof out->path) {
      std::strcpy(out->path, sent);
      out->mediaType = u32(sysDeviceKind(sent));
      ok = 1;
    }
    delete[] mapped;
  } else if (location->kind() == AudioData::LOCATION_FILE) {
    SysFileHandle file = SYS_FILE_INVALID;
    location->getFile(&file, &out->offset, nullptr);
    out->mediaType = u32(sysFileDeviceKind(file));
    out->handle = u32(sysFileServerHandle(file));
    ok = 1;
  }
  location->Release();
  // Both kinds of location must also name a device below SYS_DEVICE_OTHER, the value set at the
  // start.
  return ok && out->mediaType < SYS_DEVICE_OTHER;
}

// The size counts file bytes including the header, while reservedSize is the page-rounded room of
// one channel. Mono passes 0 for the right address and the stereo flag.
void Ps2SampleLoader::fillRequest(const Location& where, u32 size, const Ps2BufferRecord* left, u32 rightAddress,
                                  u32 stereo) {
  bankfill::SampleLoadParam& p = m_request->sample;
  std::memcpy(p.path, where.path, sizeof p.path);
  p.location = where.handle;
  p.offset = where.offset;
  p.size = size;
  p.reservedSize = left->spuSize;
  p.spuAddr = left->spuAddress;
  p.spuAddrRight = rightAddress;
  p.mediaType = where.mediaType;
  p.stereo = stereo;
  p.stereoLayout = kLayoutBlocks;
}

int Ps2SampleLoader::sendLoadRequest() {
  // The IOP gets the request from main memory, so the cached writes must be written back before
  // the call.
  eeSyncDCache(m_request, reinterpret_cast<u8*>(m_request) + bankfill::kRequestBytes - 1);
  // Clearing the reply first makes a refused call read as zero bytes moved, which is a failure.
  m_reply->status = 0;
  m_reply->bytes = 0;
  while (sceSifCheckStatRpc(m_client)) sysYield();
  const int r = sceSifCallRpc(m_client, 0, SIF_RPC_M_NOWAIT, m_request, int(sizeof *m_request), m_reply,
                              int(sizeof *m_reply), nullptr, nullptr);
  if (r >= 0)
    while (sceSifCheckStatRpc(m_client)) sysYield();
  return m_reply->bytes != 0;
}

ZyResult Ps2SampleLoader::uploadMono(AudioData::Sample* sample, Ps2BufferRecord* buffer, AudioData::Format* format) {
  UploadTurn turn(m_uploading);
  Location where;
  if (!m_client || !sampleLocation(sample, &where)) return ZY_E_FAIL;
  const u32 size = sample->totalSize();
  if (size < AudioData::kMonoVagHeader) return ZY_E_FAIL;
  // The header takes no room in sound memory. A sample that is nothing but header asks for 0 bytes
  // and fails here.
  if (!m_allocator.allocate(size - AudioData::kMonoVagHeader, buffer)) return ZY_E_FAIL;
  bindFormat(buffer, format);
  fillRequest(where, size, buffer, 0, 0);
  if (sendLoadRequest()) return ZY_OK;
  m_allocator.free(buffer);
  return ZY_E_FAIL;
}

ZyResult Ps2SampleLoader::uploadStereo(AudioData::Sample* sample, Ps2BufferRecord* buffer,
                                       AudioData::Format* format) {
  UploadTurn turn(m_uploading);
  Location where;
  if (!m_client || !sampleLocation(sample, &where)) return ZY_E_FAIL;
  u32 codecData[2] = {0, 0};
  if (!format || format->codecDataSize() < sizeof codecData) return ZY_E_FAIL;
  format->getCodecData(codecData, sizeof codecData);
  if (codecData[0] != kLayoutBlocks) {
    std::printf("stereo sound streaming not yet supported\n");
    return ZY_E_FAIL;
  }
  // Both channels must lie inside the sample.
  const u64 size = u64(codecData[1]) * 2 + AudioData::kStereoVagHeader;
  if (size > sample->totalSize()) return ZY_E_FAIL;
  // Rounds the two channels together to 128 bytes, so each gets a multiple of 64: 1000 bytes per
  // channel give 2000, then 2048, then 1024.
  const u32 area = u32(((u64(codecData[1]) * 2 + 127) & ~u64(127)) / 2);
  if (!m_allocator.allocate(area, buffer)) return ZY_E_FAIL;
  Ps2BufferRecord* right = newBufferRecord();
  if (!right || !m_allocator.allocate(area, right)) {
    delete right;
    m_allocator.free(buffer);
    return right ? ZY_E_FAIL : ZY_E_OUTOFMEMORY;
  }
  buffer->right = right;
  bindFormat(buffer, format);
  bindFormat(right, format);
  fillRequest(where, u32(size), buffer, right->spuAddress, 1);
  if (sendLoadRequest()) return ZY_OK;
  // Unlinked before the release below deletes it, so the caller's record keeps no dangling
  // pointer.
  buffer->right = nullptr;
  releaseBufferRecord(right, &m_allocator);
  m_allocator.free(buffer);
  return ZY_E_FAIL;
}

}  // namespace Audio
