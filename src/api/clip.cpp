#include "api/clip.h"

#include <cstring>
#include <new>

#include "api/database.h"
#include "api/zyimp.h"
#include "kernel/kb/kb.h"
#include "kernel/store/oidinfo.h"
#include "net/stream.h"
#include "sound/base/clip.h"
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

// Copies the stream into the clip from offset 0, setting the clip's type
// from the stream's headers; with cut, nothing of the old content stays.
void copyFromStream(ZytClip* clip, Net::ReadStream* stream, bool cut) {
  s32 length = 0;
  Net::MediaObject* media = nullptr;
  if (stream && ZY_SUCCEEDED(stream->getMediaObject(&media)) && media) {
    ::String type;
    if (!media->getHeader("Content-Type", type)) type = "application/octet-stream";
    clip->setContentType(type);
    clip->setModified(true);
    if (!media->getHeaderInt("Content-Length", length)) length = 0;
    media->Release();
  }
  const u32 chunk = length > 0 ? (u32)length : 0x2000;
  u8* buffer = new (std::nothrow) u8[chunk];
  u32 offset = 0;
  while (buffer && stream) {
    u32 got = 0;
    if (!stream->read(buffer, chunk, &got) || got == 0) break;
    u32 written = 0;
    if (!clip->write(offset, buffer, got, &written) || written < got) {
      Utils::Log::writeNamed(nullptr, Utils::LOG_ERROR, "api", -3, "clip", 226, "Failed to write to clip");
      break;
    }
    offset += got;
  }
  if (cut) clip->truncate(offset);
  delete[] buffer;
}

// The named clip's packets and the clip itself go to their volume and
// leave memory when nothing holds them.
void saveAndLetGo(ZytClip* clip) {
  Utils::Vector<ZytOIDRef<>> references;
  clip->appendReferences(references);
  for (u32 i = 0; i < references.count(); ++i) {
    if (references[i].isNull()) continue;
    references[i].save();
    references[i]->unload();
  }
}

template <typename Fill>
Clip createClip(const char* name, const char* mimeType, const Database& database, Fill fill) {
  Clip clip = createObject<Clip>(name, clipClass(), database, INTERN_PLAIN, [mimeType] {
    ZytClip* c = new ZytClip();
    if (c) {
      c->setContentType(::String(mimeType ? mimeType : ""));
      c->setModified(true);
    }
    return c;
  });
  ZytClip* c = peekImpl<ZytClip>(clip);
  if (!c) return clip;
  if (!fill(c)) {
    Utils::raiseError(ZY_E_CREATE_FAILED);
    return Clip();
  }
  if (name) saveAndLetGo(c);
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
  return createClip(name, nullptr, database, [stream](ZytClip* c) {
    copyFromStream(c, stream, false);
    return true;
  });
}

ZyResult Clip::read(u32 offset, void* buffer, u32 count, u32* bytesRead) const {
  ZytClip* c = nullptr;
  const ZyResult r = resolveAs(*this, c);
  if (ZY_FAILED(r)) return r;
  return c->read(offset, buffer, count, bytesRead) ? ZY_OK : ZY_E_FAIL;
}

ZyResult Clip::write(u32 offset, const void* data, u32 count, u32* bytesWritten) const {
  ZytClip* c = nullptr;
  const ZyResult r = resolveAs(*this, c);
  if (ZY_FAILED(r)) return r;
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
  copyFromStream(c, stream, true);
  return ZY_OK;
}

ZyResult Clip::destroy() const { return Object::destroy(); }

Clip Clip::cast(const Object& object) { return castExact<Clip>(object, TYPE_CLIP); }

}  // namespace Zy
