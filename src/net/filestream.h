// A file of the file layer as a component: a stream to open and close, a
// read stream and a write stream, with a media object describing it.
#pragma once

#include "net/stream.h"
#include "sys/ps2/sysfile.h"

namespace Net {

class FileStreamImpl : public Com::ComObject3<FileStream, ReadStream, WriteStream, FileStreamImpl> {
 public:
  FileStreamImpl();
  ~FileStreamImpl() override;

  // Adds the read view for the shared stream base.
  ZyResult QueryInterface(const Com::Guid& iid, void** out) override;

  // Out of memory for the file, its type or the media object's headers
  // answers so, with the file closed.
  ZyResult open(const char* path, bool forWrite) override;
  ZyResult close() override;
  // The first call makes the media object; without memory for it or its
  // headers there is none yet (out of memory).
  ZyResult getMediaObject(MediaObject** out) override;
  int read(void* buffer, u32 n, u32* count) override;
  // Calls the reader for as long as it stays attached and each call reads
  // something; a reader that fails or stops reading is detached.
  void setReader(StreamReader* reader) override;
  int write(const void* buffer, u32 n, u32* count) override;
  void setWriter(Com::Unknown* writer) override;

  const char* contentType() const { return m_contentType.cStr(); }
  const char* contentEncoding() const { return m_contentEncoding.cStr(); }
  u32 contentLength() const { return m_contentLength; }
  u32 bytesRead() const { return m_bytesRead; }

  static void registerFactory();

 private:
  void typeFromPath(const char* path);
  // Sets the media object's headers from the file; ZY_E_OUTOFMEMORY, the
  // headers as they were, when memory runs out.
  ZyResult refreshHeaders();

  MediaObject* m_mediaObject;
  SysFileHandle m_file;
  String m_contentType;
  String m_contentEncoding;
  u32 m_contentLength;
  u32 m_bytesRead;
  StreamReader* m_reader;
};

}  // namespace Net
