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
// | Clip(name, mimeType)     | ZY_E_LISTENER_NOT_REGISTERED neither clip, when a type  |
// |                          | was given                                               |
// | find, cast,              | none                                                    |
// | matchesMimeType          |                                                         |
// | create                   | ZY_E_NAME_EXISTS the name is empty or taken;            |
// |                          | ZY_E_CREATE_FAILED the clip cannot be made or stored,   |
// |                          | or not all of the data or stream went in (then          |
// |                          | ZY_E_OUTOFMEMORY first when there is no memory for the  |
// |                          | copy)                                                   |
// | read, write              | ZY_E_NULL_HANDLE the handle names nothing loadable;     |
// |                          | ZY_E_WRONG_TYPE no clip; ZY_E_INVALIDARG a range past 4 |
// |                          | GiB or a null buffer; ZY_E_FAIL (not raised) see above  |
// | truncate, openStream     | ZY_E_NULL_HANDLE; ZY_E_WRONG_TYPE                       |
// | size, mimeType,          | ZY_E_NULL_HANDLE; ZY_E_WRONG_TYPE (they answer 0 or "") |
// | majorType, minorType     |                                                         |
// | readFromStream           | ZY_E_NULL_HANDLE; ZY_E_WRONG_TYPE; ZY_E_OUTOFMEMORY no  |
// |                          | memory for the copy; ZY_E_FAIL (not raised) a null      |
// |                          | stream, or a read or write that fails                   |
// | destroy                  | as Object::destroy                                      |
class Clip : public Object {
public:
  Clip() {}
  // The clip of that name whose MIME type matches, else the one named
  // "default_" + the type; neither: ZY_E_LISTENER_NOT_REGISTERED raised (when a
  // type was given) and the null clip.
  Clip(const char* name, const char* mimeType);
  // The clip of that name whose MIME type matches; nothing raised.
  static Clip find(const char* name, const char* mimeType);

  // A new clip filled with the data; ZY_E_CREATE_FAILED when not all of it
  // could be written (the clip stays).
  static Clip create(const char* name, const char* mimeType, const void* data, u32 size, const Database& database);
  static Clip create(const char* name, const char* mimeType, const Database& database);
  // A new clip holding what the stream delivers, under the stream's type;
  // a stream that fails makes nothing (ZY_E_CREATE_FAILED).
  static Clip create(const char* name, Net::ReadStream* stream, const Database& database);

  // 0 when any byte came from a packet, else ZY_E_FAIL (the buffer is
  // zero-filled past what packets hold). A range that ends past 4 GiB is
  // refused with ZY_E_INVALIDARG, nothing touched.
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
  // or write that fails answers ZY_E_FAIL and cuts nothing.
  ZyResult readFromStream(Net::ReadStream* stream) const;
  ZyResult destroy() const;

  static Clip cast(const Object& object);
  static u32 typeId() { return TYPE_CLIP; }

  // A null pattern matches every type; else the type starts with the
  // pattern, followed by "/" or the end.
  static bool matchesMimeType(const char* type, const char* pattern);
};

}  // namespace Zy
