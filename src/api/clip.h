// Clips: stored runs of bytes with a MIME type, the engine's media storage
// (sound samples, encoded images, texts, entity data), read and written by
// offset or through a stream over the clip.
#pragma once

#include "api/handle.h"
#include "api/typereg.h"
#include "utils/types.h"

namespace Net {
class ReadStream;
}

namespace Zy {

class Database;

// The codes the calls answer (raised unless marked "not raised"):
// | call                     | codes                                                   |
// | Clip(name, mimeType)     | 0x80040705 neither clip, when a type was given          |
// | find, cast,              | none                                                    |
// | matchesMimeType          |                                                         |
// | create                   | 0x80040707 the name is empty or taken; 0x80040706 the   |
// |                          | clip cannot be made or stored, or not all of the data   |
// |                          | or stream went in (then 0x80000002 first when there is  |
// |                          | no memory for the copy)                                 |
// | read, write              | 0x80040703 the handle names nothing loadable;           |
// |                          | 0x80040704 no clip; 0x80000003 a range past 4 GiB or a  |
// |                          | null buffer; 0x80000000 (not raised) see above          |
// | truncate, openStream     | 0x80040703; 0x80040704                                  |
// | size, mimeType,          | 0x80040703; 0x80040704 (they answer 0 or "")            |
// | majorType, minorType     |                                                         |
// | readFromStream           | 0x80040703; 0x80040704; 0x80000002 no memory for the    |
// |                          | copy; 0x80000000 (not raised) a null stream, or a read  |
// |                          | or write that fails                                     |
// | destroy                  | as Object::destroy                                      |
class Clip : public Object {
public:
  Clip() {}
  // The clip of that name whose MIME type matches, else the one named
  // "default_" + the type; neither: 0x80040705 raised (when a type was
  // given) and the null clip.
  Clip(const char* name, const char* mimeType);
  // The clip of that name whose MIME type matches; nothing raised.
  static Clip find(const char* name, const char* mimeType);

  // A new clip filled with the data; 0x80040706 when not all of it could be
  // written (the clip stays).
  static Clip create(const char* name, const char* mimeType, const void* data, u32 size, const Database& database);
  static Clip create(const char* name, const char* mimeType, const Database& database);
  // A new clip holding what the stream delivers, under the stream's type;
  // a stream that fails makes nothing (0x80040706).
  static Clip create(const char* name, Net::ReadStream* stream, const Database& database);

  // 0 when any byte came from a packet, else 0x80000000 (the buffer is
  // zero-filled past what packets hold). A range that ends past 4 GiB is
  // refused with 0x80000003, nothing touched.
  ZyResult read(u32 offset, void* buffer, u32 count, u32* bytesRead) const;
  ZyResult write(u32 offset, const void* data, u32 count, u32* bytesWritten) const;
  ZyResult truncate(u32 size) const;
  u32 size() const;
  String mimeType() const;
  String majorType() const;
  String minorType() const;
  double createTime() const { return 0.0; }
  double modifyTime() const { return 0.0; }
  // A new stream over the clip; the caller releases it.
  ZyResult openStream(Net::ReadStream** out) const;
  // The clip holds exactly what the stream delivers up to its end; a read
  // or write that fails answers 0x80000000 and cuts nothing.
  ZyResult readFromStream(Net::ReadStream* stream) const;
  ZyResult destroy() const;

  static Clip cast(const Object& object);
  static u32 typeId() { return TYPE_CLIP; }

  // A null pattern matches every type; else the type starts with the
  // pattern, followed by "/" or the end.
  static bool matchesMimeType(const char* type, const char* pattern);
};

}  // namespace Zy
