/*
 * Keeps a media object's headers as a list of name and value pairs, and looks MIME types up by
 * file extension. Access by name goes through one linear search that ignores case, so setting a
 * name again replaces its value instead of adding a second pair. setHeader returns nothing;
 * copyHeadersFrom, which is built on it, therefore watches the allocator's refusal count to learn
 * whether a header was lost.
 */
#include "net/mediaobj.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "utils/allocator.h"
#include "utils/result.h"

namespace Net {

// Extensions are listed without the dot. An encoding is given only where the extension itself
// stands for compressed data.
const MimeRow mimeTable[] = {
    {"jpg", "image/jpeg", nullptr},
    {"jpeg", "image/jpeg", nullptr},
    {"gif", "image/gif", nullptr},
    {"png", "image/png", nullptr},
    {"tiff", "image/tiff", nullptr},
    {"tif", "image/tiff", nullptr},
    {"bmp", "image/bmp", nullptr},
    {"tga", "image/tga", nullptr},
    {"html", "text/html", nullptr},
    {"txt", "text/plain", nullptr},
    {"zyam", "text/x-zy-zyam", nullptr},
    {"zygs", "text/x-zy-zygs", nullptr},
    {"zygp", "text/x-zy-zygp", nullptr},
    {"zyz", "application/octet-stream", "gzip"},
};
const u32 mimeTableSize = sizeof(mimeTable) / sizeof(mimeTable[0]);

// Case matters here, unlike in header names: "jpg" is found, "JPG" is not.
const MimeRow* findMimeRow(const char* ext) {
  if (!ext) return nullptr;
  for (u32 i = 0; i < mimeTableSize; ++i)
    if (std::strcmp(mimeTable[i].extension, ext) == 0) return &mimeTable[i];
  return nullptr;
}

s32 MediaObjectImpl::find(const char* name) const {
  if (!name) return -1;
  for (u32 i = 0; i < m_headers.count(); ++i)
    if (m_headers[i].name.compareNoCaseCString(name) == 0) return s32(i);
  return -1;
}

bool MediaObjectImpl::getHeader(const char* name, String& value) {
  const s32 i = find(name);
  if (i < 0) return false;
  value = m_headers[u32(i)].value;
  return true;
}

bool MediaObjectImpl::hasHeader(const char* name) { return find(name) >= 0; }

bool MediaObjectImpl::getHeaderInt(const char* name, s32& value) {
  const s32 i = find(name);
  if (i < 0) return false;
  // Text that does not start with a number gives 0, and the answer is still true.
  value = std::atoi(m_headers[u32(i)].value.cStr());
  return true;
}

void MediaObjectImpl::setHeader(const char* name, const char* value) {
  if (!name) return;
  // A header is set whole or not at all: a text cut short or a pair not
  // listed raises out of memory and leaves the headers as they were.
  const u32 refused = Utils::Allocator::refusedRequests();
  const s32 i = find(name);
  HeaderPair pair;
  // Only a new pair needs the name; an existing header keeps the spelling it was first set with.
  if (i < 0) pair.name = name;
  pair.value = value ? value : "";
  if (Utils::refusedSince(refused)) {
    Utils::raiseError(ZY_E_OUTOFMEMORY);
    return;
  }
  if (i >= 0) {
    m_headers[u32(i)].value = pair.value;
    return;
  }
  if (m_headers.append(pair) < 0) Utils::raiseError(ZY_E_OUTOFMEMORY);
}

void MediaObjectImpl::setHeaderInt(const char* name, s32 value) {
  // The longest value, -2147483648, takes 12 characters with the terminator.
  char text[16];
  std::snprintf(text, sizeof text, "%d", value);
  setHeader(name, text);
}

u32 MediaObjectImpl::headerCount() { return m_headers.count(); }

ZyResult MediaObjectImpl::getHeaderAt(u32 index, String& name, String& value) {
  if (index >= m_headers.count()) return ZY_E_INVALIDARG;
  name = m_headers[index].name;
  value = m_headers[index].value;
  return ZY_OK;
}

ZyResult MediaObjectImpl::copyHeadersFrom(MediaObject* other) {
  if (!other || other == this) return ZY_OK;
  // All or nothing: without memory for a header the headers go back to
  // what they were.
  Utils::Vector<HeaderPair> before;
  if (!before.copyFrom(m_headers)) return Utils::raiseError(ZY_E_OUTOFMEMORY);
  const u32 refused = Utils::Allocator::refusedRequests();
  // Headers are merged one by one, so those that other lacks stay here; this is how a stream's
  // Cache-Control, set once, outlives later refreshes.
  const u32 n = other->headerCount();
  for (u32 i = 0; i < n && !Utils::refusedSince(refused); ++i) {
    String name, value;
    if (other->getHeaderAt(i, name, value) == ZY_OK) setHeader(name.cStr(), value.cStr());
  }
  if (!Utils::refusedSince(refused)) return ZY_OK;
  m_headers = static_cast<Utils::Vector<HeaderPair>&&>(before);
  return Utils::raiseError(ZY_E_OUTOFMEMORY);
}

void MediaObjectImpl::removeHeader(const char* name) {
  // A null or unknown name gives -1 and removes nothing.
  const s32 i = find(name);
  if (i >= 0) m_headers.removeAt(u32(i));
}

}  // namespace Net
