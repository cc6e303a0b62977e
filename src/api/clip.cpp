#include "api/clip.h"

#include <cstring>
#include <new>

#include "api/database.h"
#include "api/zyimp.h"
#include "clip/clip.h"
#include "kernel/kb/kb.h"
#include "kernel/store/oidinfo.h"
#include "net/stream.h"
#include "utils/log.h"
#include "utils/result.h"
#include "world/clipstream.h"

namespace Zy {

namespace {

const ::String& clipClass() {
  static const ::String name = clipClassName();
  return name;
}

// The named clip when its type matches the pattern; null otherwise.
ZytOIDRef<> matchingClip(const char* name, const char* pattern) {
  ZytOIDRef<> found;
  KnowledgeBase::instance()->findNamedObject(name, clipClass().cStr(), found);
  if (found.isNull()) return found;
  StorablePtr hold;
  found.deref(hold);
  const ZytClip* clip = dynamic_cast<const ZytClip*>(hold.get());
  if (!clip || !Clip::matchesMimeType(clip->contentType().cStr(), pattern)) found.release();
  return found;
}

Clip clipFor(const ZytOIDRefBase& reference) { return handleFor<Clip>(reference); }

// The chunk a stream copy reads at a time: the clip's packet capacity,
// bounded, whatever the stream's headers say; 8192 bytes when that much
// cannot be had.
u8* copyBuffer(const ZytClip* clip, u32* size) {
  const u32 capacity = clip->packetCapacity();
  *size = capacity >= 0x2000 && capacity <= ZytClip::DEFAULT_PACKET_CAPACITY ? capacity : 0x2000;
  u8* buffer = new (std::nothrow) u8[*size];
  if (!buffer && *size > 0x2000) {
    *size = 0x2000;
    buffer = new (std::nothrow) u8[*size];
  }
  return buffer;
}

// Copies the stream into the clip from offset 0. The copy has ended well
// when the stream says it is at its end: a read of no bytes, or a refused
// read once "Content-Length" bytes came; the clip then takes the stream's
// type and, with cut, keeps nothing of its old content beyond what was
// copied. A read or write that fails ends it with 0x80000000, cutting
// nothing and keeping the type.
ZyResult copyFromStream(ZytClip* clip, Net::ReadStream* stream, bool cut) {
  if (!stream) return ZY_E_FAIL;
  s32 length = -1;
  bool typed = false;
  ::String type;
  Net::MediaObject* media = nullptr;
  if (ZY_SUCCEEDED(stream->getMediaObject(&media)) && media) {
    typed = true;
    if (!media->getHeader("Content-Type", type)) type = "application/octet-stream";
    if (!media->getHeaderInt("Content-Length", length)) length = -1;
    media->Release();
  }
  u32 chunk = 0;
  u8* buffer = copyBuffer(clip, &chunk);
  if (!buffer) return Utils::raiseError(ZY_E_OUTOFMEMORY);
  u32 offset = 0;
  ZyResult result = ZY_OK;
  for (;;) {
    u32 got = 0;
    if (!stream->read(buffer, chunk, &got)) {
      if (got != 0 || length < 0 || offset < (u32)length) result = ZY_E_FAIL;
      break;
    }
    if (got == 0) break;
    u32 written = 0;
    if (got > chunk || !clip->write(offset, buffer, got, &written) || written < got) {
      Utils::Log::writeNamed(nullptr, Utils::LOG_ERROR, "api", -3, "clip", 226, "Failed to write to clip");
      result = ZY_E_FAIL;
      break;
    }
    offset += got;
  }
  delete[] buffer;
  if (ZY_FAILED(result)) return result;
  if (typed) {
    clip->setContentType(type);
    clip->setModified(true);
  }
  if (cut) clip->truncate(offset);
  return result;
}

// The named clip's packets and the clip itself go to their volume and
// leave memory when nothing holds them. False when any could not be saved:
// then all stay in memory.
bool saveAndLetGo(ZytClip* clip) {
  Utils::Vector<ZytOIDRef<>> references;
  if (!clip->appendReferences(references)) return false;
  for (u32 i = 0; i < references.count(); ++i)
    if (!references[i].isNull() && !references[i].save()) return false;
  for (u32 i = 0; i < references.count(); ++i)
    if (!references[i].isNull()) references[i]->unload();
  return true;
}

template <typename Fill>
Clip createClip(const char* name, const char* mimeType, const Database& database, Fill fill) {
  Clip clip = createObject<Clip>(name, clipClass(), database, INTERN_PLAIN, [mimeType] {
    ZytClip* c = new (std::nothrow) ZytClip();
    if (!c) return c;
    const char* type = mimeType ? mimeType : "";
    c->setContentType(::String(type));
    // A clip whose type could not be copied is no clip of that type.
    if (c->contentType().length() != std::strlen(type)) {
      delete c;
      return static_cast<ZytClip*>(nullptr);
    }
    c->setModified(true);
    return c;
  });
  ZytClip* c = peekImpl<ZytClip>(clip);
  if (!c) return clip;
  // Nothing half-made stays behind: a named clip is stored whole.
  if (!fill(c) || (name && !saveAndLetGo(c))) {
    clip.destroy();
    Utils::raiseError(ZY_E_CREATE_FAILED);
    return Clip();
  }
  return clip;
}

}  // namespace

bool Clip::matchesMimeType(const char* type, const char* pattern) {
  if (!pattern) return true;
  const char* t = type ? type : "";
  const size_t n = strlen(pattern);
  if (strncmp(t, pattern, n) != 0) return false;
  const char next = t[n];
  return next == '/' || next == 0;
}

Clip::Clip(const char* name, const char* mimeType) {
  ZytOIDRef<> found = matchingClip(name, mimeType);
  if (found.isNull() && mimeType) {
    ::String fallback("default_");
    fallback += mimeType;
    found = matchingClip(fallback.cStr(), mimeType);
    if (found.isNull()) Utils::raiseError(ZY_E_LISTENER_NOT_REGISTERED);
  }
  adoptSid(SidTable::instance().countedSid(found));
}

Clip Clip::find(const char* name, const char* mimeType) { return clipFor(matchingClip(name, mimeType)); }

Clip Clip::create(const char* name, const char* mimeType, const void* data, u32 size, const Database& database) {
  return createClip(name, mimeType, database, [data, size](ZytClip* c) {
    if (!data || size == 0) return true;
    u32 written = 0;
    return c->write(0, data, size, &written) && written == size;
  });
}

Clip Clip::create(const char* name, const char* mimeType, const Database& database) {
  return create(name, mimeType, nullptr, 0, database);
}

Clip Clip::create(const char* name, Net::ReadStream* stream, const Database& database) {
  return createClip(name, nullptr, database,
                    [stream](ZytClip* c) { return ZY_SUCCEEDED(copyFromStream(c, stream, false)); });
}

namespace {

// Offsets are 32 bits: a range that would end past them is refused with
// nothing touched, as is a null buffer for a count of bytes.
bool rangeFits(u32 offset, u32 count) { return (u64)offset + count <= 0xFFFFFFFFull; }

}  // namespace

ZyResult Clip::read(u32 offset, void* buffer, u32 count, u32* bytesRead) const {
  ZytClip* c = nullptr;
  const ZyResult r = resolveAs(*this, c);
  if (ZY_FAILED(r)) return r;
  if (!rangeFits(offset, count) || (!buffer && count)) return Utils::raiseError(ZY_E_INVALIDARG);
  return c->read(offset, buffer, count, bytesRead) ? ZY_OK : ZY_E_FAIL;
}

ZyResult Clip::write(u32 offset, const void* data, u32 count, u32* bytesWritten) const {
  ZytClip* c = nullptr;
  const ZyResult r = resolveAs(*this, c);
  if (ZY_FAILED(r)) return r;
  if (!rangeFits(offset, count) || (!data && count)) return Utils::raiseError(ZY_E_INVALIDARG);
  return c->write(offset, data, count, bytesWritten) ? ZY_OK : ZY_E_FAIL;
}

ZyResult Clip::truncate(u32 size) const {
  ZytClip* c = nullptr;
  const ZyResult r = resolveAs(*this, c);
  if (ZY_FAILED(r)) return r;
  c->truncate(size);
  return ZY_OK;
}

u32 Clip::size() const {
  const ZytClip* c = implOf<ZytClip>(*this);
  return c ? c->size() : 0;
}

String Clip::mimeType() const {
  const ZytClip* c = implOf<ZytClip>(*this);
  return String(c ? c->contentType().cStr() : "");
}

String Clip::majorType() const {
  const ZytClip* c = implOf<ZytClip>(*this);
  return String(c ? c->contentTypeField(0).cStr() : "");
}

String Clip::minorType() const {
  const ZytClip* c = implOf<ZytClip>(*this);
  return String(c ? c->contentTypeField(1).cStr() : "");
}

ZyResult Clip::openStream(Net::ReadStream** out) const {
  ZytClip* c = nullptr;
  const ZyResult r = resolveAs(*this, c);
  if (ZY_FAILED(r)) return r;
  if (out) *out = ZytClipStream::open(c->record());
  return ZY_OK;
}

ZyResult Clip::readFromStream(Net::ReadStream* stream) const {
  ZytClip* c = nullptr;
  const ZyResult r = resolveAs(*this, c);
  if (ZY_FAILED(r)) return r;
  return copyFromStream(c, stream, true);
}

ZyResult Clip::destroy() const { return Object::destroy(); }

Clip Clip::cast(const Object& object) { return castExact<Clip>(object, TYPE_CLIP); }

}  // namespace Zy
