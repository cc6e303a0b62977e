// The bytes of a stored clip as a stream of the stream layer, so that the
// image readers and writers work on stored data as on files. A read of a
// packet that is not in memory goes straight to the database file: decoding
// a large image does not load its packets as objects.
#pragma once

#include "com/com.h"
#include "kernel/store/oidref.h"
#include "net/stream.h"
#include "utils/types.h"

class OIDInfo;
class RAMedia;
class VolumeHeader;
class ZytClip;

class ZytClipStream : public Com::ComObject2<Net::ReadStream, Net::WriteStream, ZytClipStream> {
public:
  // Holds the clip in memory while the stream lives; headers
  // "Content-Type" (the clip's type, empty when it has none) and
  // "Content-Length" (its size now). A null or unloadable clip gives a
  // stream that reads and writes nothing.
  explicit ZytClipStream(const ZytOIDRefBase& clip);
  ~ZytClipStream() override;

  // A new stream's read view (one count for the caller); null without
  // memory.
  static Net::ReadStream* open(const ZytOIDRefBase& clip);

  // Where a packet's element lies: its volume (open, with its media), data
  // position and size. A record whose index has no volume attached takes
  // them from the store's record of the same id. False when the packet is
  // stored in no volume.
  static bool elementOf(OIDInfo* packet, VolumeHeader** volume, u32* position, u32* size);

  ZyResult getMediaObject(Net::MediaObject** out) override;
  // Non-zero when anything was read; *count the bytes read. Stops at the
  // clip's end, at a gap and at a short or failed file read.
  int read(void* buffer, u32 n, u32* count) override;
  // Writes at the current position through the clip, which makes packets
  // where needed.
  int write(const void* buffer, u32 n, u32* count) override;
  void setReader(Net::StreamReader*) override {}
  void setWriter(Com::Unknown*) override {}

  u32 position() const { return m_position; }
  void setPosition(u32 position) {
    if (position != m_position) m_sequential = 0;
    m_position = position;
  }

private:
  ZytClipStream(const ZytClipStream&) = delete;
  ZytClipStream& operator=(const ZytClipStream&) = delete;

  // One packet's part from the volume file: false when the packet's
  // element cannot be read, true with *got the bytes read. *verified
  // false: the element does not end in the packet's byte block as
  // recorded, and the bytes must come through the clip.
  bool readFromFile(OIDInfo* packet, u32 packetStart, u32 packetSize, u8* out, u32 n, u32* got,
                    bool* verified);
  // [at, at + n) of the file; false when none of it could be read.
  bool readSpan(RAMedia* media, u32 at, u8* out, u32 n, u32* got);
  // Keeps the file's read-ahead in front of a long sequential read.
  void readAhead(RAMedia* media, u32 at);

  Net::MediaObject* m_mediaObject;
  StorablePtr m_clipHold;
  ZytClip* m_clip;
  u32 m_position;
  // The last packet whose element was found to end in its byte block, and
  // that element's place and the block's size.
  ZytOIDRef<> m_checkedPacket;
  u32 m_checkedPosition;
  u32 m_checkedElementSize;
  u32 m_checkedPacketSize;
  // Bytes read one after the other up to the position, and the part of
  // the file asked to be read ahead.
  u32 m_sequential;
  RAMedia* m_aheadMedia;
  u32 m_aheadStart;
  u32 m_aheadEnd;
};
