#include "world/clipstream.h"

#include <cstdio>
#include <new>

#include "clip/clip.h"
#include "kernel/store/dstream.h"
#include "kernel/store/oididx.h"
#include "kernel/store/oidinfo.h"
#include "kernel/store/ramedia.h"
#include "kernel/store/storei.h"
#include "kernel/store/vol.h"
#include "net/stream.h"

namespace {

// A packet's bytes end its element as one stored block: '[', the byte
// count (little-endian), 'B', then the bytes.
const u32 kBlockHead = 6;
// A read that continues this many bytes read one after the other is a
// stream through the clip (a picture's header is not): the file layer
// reads ahead of it, half its ring at a time.
const u32 kSequentialRun = 32u << 10;
const u32 kReadAhead = 512u << 10;
// Windows start on the file layer's 2,048-byte sectors: a window that
// spilled over half the ring would push out the one being read.
const u32 kSector = 2048;

bool isBlockHead(const u8* head, u32 size) {
  return head[0] == DStream::TYPE_BLOCK && head[5] == DStream::TYPE_UINT8 &&
         (u32)(head[1] | head[2] << 8 | head[3] << 16 | (u32)head[4] << 24) == size;
}

}  // namespace

bool ZytClipStream::elementOf(OIDInfo* packet, VolumeHeader** volume, u32* position, u32* size) {
  OIDIndex* owner = packet->owner();
  if (!owner) return false;
  OIDInfo* record = packet;
  VolumeHeader* v = owner->volume();
  ZytOIDRef<> found;
  if (!v) {
    ObjectStore* store = ObjectStore::instance();
    store->find(packet->oid(), found, nullptr);
    if (found.isNull()) return false;
    v = store->volumeOf(found);
    record = found.record();
  }
  if (!v || !v->media()) return false;
  *volume = v;
  *position = record->dataPosition();
  *size = record->dataSize();
  return *position >= VolumeHeader::HEADER_SIZE + VolumeHeader::HEAD_SIZE;
}

ZytClipStream::ZytClipStream(const ZytOIDRefBase& clip)
    : m_mediaObject(nullptr), m_clip(nullptr), m_position(0), m_checkedPosition(0),
      m_checkedElementSize(0), m_checkedPacketSize(0), m_sequential(0), m_aheadMedia(nullptr), m_aheadStart(0),
      m_aheadEnd(0) {
  if (!clip.isNull() && ZY_SUCCEEDED(clip.deref(m_clipHold))) m_clip = dynamic_cast<ZytClip*>(m_clipHold.get());
  if (ZY_FAILED(Com::createInstance(Net::CLSID_MediaObjectImpl, nullptr, Net::MediaObject::IID,
                                    reinterpret_cast<void**>(&m_mediaObject), Net::kModuleName)))
    m_mediaObject = nullptr;
  if (!m_mediaObject) return;
  m_mediaObject->setHeader("Content-Type", m_clip ? m_clip->contentType().cStr() : "");
  // Unsigned: a length past 2 GiB must not print negative.
  char length[16];
  std::snprintf(length, sizeof length, "%u", m_clip ? m_clip->size() : 0u);
  m_mediaObject->setHeader("Content-Length", length);
}

Net::ReadStream* ZytClipStream::open(const ZytOIDRefBase& clip) {
  ZytClipStream* stream = new (std::nothrow) ZytClipStream(clip);
  return stream;
}

ZytClipStream::~ZytClipStream() {
  if (m_mediaObject) m_mediaObject->Release();
}

ZyResult ZytClipStream::getMediaObject(Net::MediaObject** out) {
  if (!out) return ZY_E_INVALIDARG;
  *out = m_mediaObject;
  if (!m_mediaObject) return ZY_E_FAIL;
  m_mediaObject->AddRef();
  return ZY_OK;
}

int ZytClipStream::read(void* buffer, u32 n, u32* count) {
  if (count) *count = 0;
  if (!m_clip || !buffer) return 0;
  u8* out = static_cast<u8*>(buffer);
  u32 total = 0;
  // Packet by packet, so that each part comes from one packet and a gap or
  // a short read ends the read where it happened.
  while (total < n) {
    u32 start = m_position;
    u32 size = 0;
    const ZytOIDRef<> packet = m_clip->findPacket(start, &size);
    if (packet.isNull()) break;
    const u64 left = (u64)start + size - m_position;
    const u32 want = (u32)(left < (u64)(n - total) ? left : (u64)(n - total));
    u32 got = 0;
    bool direct = !packet->isLoaded();
    if (direct && !readFromFile(packet.record(), start, size, out + total, want, &got, &direct)) break;
    if (!direct) m_clip->read(m_position, out + total, want, &got);
    total += got;
    m_position += got;
    if (got < want) break;
  }
  m_sequential = !total ? 0 : m_sequential + (u64)total > kSequentialRun ? kSequentialRun : m_sequential + total;
  if (count) *count = total;
  return total != 0;
}

bool ZytClipStream::readFromFile(OIDInfo* packet, u32 packetStart, u32 packetSize, u8* out, u32 n, u32* got,
                                 bool* verified) {
  *got = 0;
  *verified = true;
  VolumeHeader* volume = nullptr;
  u32 position = 0, elementSize = 0;
  if (!elementOf(packet, &volume, &position, &elementSize)) return false;
  // A packet larger than its element is not what the map says it is.
  if (packetSize > elementSize || elementSize - packetSize < kBlockHead) return false;
  const u64 dataStart = (u64)position + (elementSize - packetSize);
  if (dataStart + packetSize > 0xFFFFFFFFull) return false;
  RAMedia* media = volume->media();
  const bool checked = m_checkedPacket.record() == packet && m_checkedPosition == position &&
                       m_checkedElementSize == elementSize && m_checkedPacketSize == packetSize;
  if (!checked) {
    u8 head[kBlockHead];
    u32 transferred = 0;
    if (ZY_FAILED(media->readAt((u32)dataStart - kBlockHead, head, kBlockHead, transferred))) return false;
    if (!isBlockHead(head, packetSize)) {
      *verified = false;
      return true;
    }
    m_checkedPacket = ZytOIDRef<>(packet);
    m_checkedPosition = position;
    m_checkedElementSize = elementSize;
    m_checkedPacketSize = packetSize;
  }
  return readSpan(media, (u32)dataStart + (m_position - packetStart), out, n, got);
}

bool ZytClipStream::readSpan(RAMedia* media, u32 at, u8* out, u32 n, u32* got) {
  readAhead(media, at);
  *got = 0;
  while (*got < n) {
    const u32 here = at + *got;
    u32 piece = n - *got;
    // One window at a time, each whole from the ring.
    if (media == m_aheadMedia && here >= m_aheadStart && here < m_aheadEnd) {
      const u32 left = kReadAhead - (here - m_aheadStart) % kReadAhead;
      if (piece > left) piece = left;
    }
    u32 transferred = 0;
    if (ZY_FAILED(media->readAt(here, out + *got, piece, transferred))) return *got != 0;
    *got += transferred;
  }
  return true;
}

void ZytClipStream::readAhead(RAMedia* media, u32 at) {
  if (m_sequential < kSequentialRun) return;
  if (media != m_aheadMedia || at < m_aheadStart || at > m_aheadEnd) {
    // A new run: from here on.
    m_aheadMedia = media;
    m_aheadStart = at - at % kSector;
    m_aheadEnd = m_aheadStart;
  }
  // The window being read and the next one: the two halves of the ring.
  const u64 wanted = (u64)at + kReadAhead - (at - m_aheadStart) % kReadAhead + kReadAhead;
  while (m_aheadEnd < wanted && m_aheadEnd <= 0xFFFFFFFFu - kReadAhead) {
    media->prefetch(m_aheadEnd, kReadAhead);
    m_aheadEnd += kReadAhead;
  }
}

int ZytClipStream::write(const void* buffer, u32 n, u32* count) {
  if (count) *count = 0;
  if (!m_clip || !buffer) return 0;
  u32 written = 0;
  const bool answer = m_clip->write(m_position, buffer, n, &written);
  m_position += written;
  if (count) *count = written;
  return answer;
}
