// Media objects: HTTP-style headers describing a stream's content, and the
// table of MIME types by file extension.
#pragma once

#include "net/stream.h"
#include "utils/vector.h"

namespace Net {

struct MimeRow {
  const char* extension;
  const char* type;
  const char* encoding;  // null when none
};

extern const MimeRow mimeTable[];
extern const u32 mimeTableSize;

// The first row whose extension equals ext exactly, or null.
const MimeRow* findMimeRow(const char* ext);

struct HeaderPair {
  String name;
  String value;
};

class MediaObjectImpl : public Com::ComObject<MediaObject, MediaObjectImpl> {
 public:
  MediaObjectImpl() {}

  bool getHeader(const char* name, String& value) override;
  bool hasHeader(const char* name) override;
  bool getHeaderInt(const char* name, s32& value) override;
  void setHeader(const char* name, const char* value) override;
  void setHeaderInt(const char* name, s32 value) override;
  u32 headerCount() override;
  ZyResult getHeaderAt(u32 index, String& name, String& value) override;
  ZyResult copyHeadersFrom(MediaObject* other) override;

  void removeHeader(const char* name);

  static void registerFactory();

 private:
  MediaObjectImpl(const MediaObjectImpl&) = delete;
  MediaObjectImpl& operator=(const MediaObjectImpl&) = delete;

  // Index of the pair named name (ignoring case), or -1.
  s32 find(const char* name) const;

  Utils::Vector<HeaderPair> m_headers;
};

}  // namespace Net
