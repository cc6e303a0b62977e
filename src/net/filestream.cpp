#include "net/filestream.h"

#include <cstring>

#include "net/httpdate.h"
#include "net/mediaobj.h"
#include "utils/log.h"
#include "utils/result.h"

namespace Net {

FileStreamImpl::FileStreamImpl()
    : m_mediaObject(nullptr),
      m_file(SYS_FILE_INVALID),
      m_contentLength(0),
      m_bytesRead(0),
      m_reader(nullptr) {}

FileStreamImpl::~FileStreamImpl() {
  close();
  if (m_reader) m_reader->Release();
  m_reader = nullptr;
  if (m_mediaObject) m_mediaObject->Release();
  m_mediaObject = nullptr;
}

ZyResult FileStreamImpl::QueryInterface(const Com::Guid& iid, void** out) {
  if (out && iid == StreamBase::IID) {
    ReadStream* view = this;
    view->AddRef();
    *out = view;
    return ZY_OK;
  }
  return Com::ComObject3<FileStream, ReadStream, WriteStream, FileStreamImpl>::QueryInterface(iid, out);
}

void FileStreamImpl::typeFromPath(const char* path) {
  m_contentType = "application/octet-stream";
  m_contentEncoding = "";
  String name(path);
  s32 dot = name.findLastChar('.');
  if (dot >= 0 && std::strcmp(name.cStr() + dot, ".gz") == 0) {
    m_contentEncoding = "gzip";
    name = name.left(u32(dot));
    dot = name.findLastChar('.');
  }
  if (dot < 0) return;
  if (const MimeRow* row = findMimeRow(name.cStr() + dot + 1)) {
    m_contentType = row->type;
    if (row->encoding) m_contentEncoding = row->encoding;
  }
}

void FileStreamImpl::refreshHeaders() {
  m_mediaObject->setHeader("Content-Type", m_contentType.cStr());
  if (!m_contentEncoding.isEmpty()) m_mediaObject->setHeader("Content-Encoding", m_contentEncoding.cStr());
  m_mediaObject->setHeaderInt("Content-Length", s32(m_contentLength));
  if (m_file != SYS_FILE_INVALID)
    m_mediaObject->setHeader("Last-Modified", HttpDate(sysFileTime(m_file)).toString().cStr());
}

ZyResult FileStreamImpl::open(const char* path, bool forWrite) {
  close();
  if (!path) return ZY_E_INVALIDARG;
  m_file = sysFileOpen(path, forWrite ? SYS_FILE_CREATE : SYS_FILE_READ, forWrite ? 1 : 0);
  if (m_file == SYS_FILE_INVALID) return ZY_E_INVALIDARG;
  m_bytesRead = 0;
  m_contentLength = sysFileSize(m_file);
  typeFromPath(path);
  if (m_mediaObject) refreshHeaders();
  return ZY_OK;
}

ZyResult FileStreamImpl::close() {
  if (m_file != SYS_FILE_INVALID) sysFileClose(m_file);
  m_file = SYS_FILE_INVALID;
  return ZY_OK;
}

ZyResult FileStreamImpl::getMediaObject(MediaObject** out) {
  if (!out) return ZY_E_INVALIDARG;
  if (!m_mediaObject) {
    MediaObject* media = nullptr;
    const ZyResult r = Com::createInstance(CLSID_MediaObjectImpl, nullptr, MediaObject::IID,
                                           reinterpret_cast<void**>(&media), kModuleName);
    if (ZY_FAILED(r)) {
      *out = nullptr;
      return r;
    }
    m_mediaObject = media;
    refreshHeaders();
    m_mediaObject->setHeader("Cache-Control", "no-cache");
  }
  m_mediaObject->AddRef();
  *out = m_mediaObject;
  return ZY_OK;
}

int FileStreamImpl::read(void* buffer, u32 n, u32* count) {
  if (m_file == SYS_FILE_INVALID) {
    if (count) *count = 0;
    return 0;
  }
  const s32 got = sysFileRead(m_file, buffer, s32(n));
  if (got < 0) {
    Utils::Log::writeNamed(nullptr, Utils::LOG_ERROR, "file", -3, "file", 253, "Bad file read");
    Utils::raiseError(ZY_E_DATA_NOT_READ);
    if (count) *count = 0;
    return 0;
  }
  m_bytesRead += u32(got);
  if (count) *count = u32(got);
  return 1;
}

void FileStreamImpl::setReader(StreamReader* reader) {
  if (!reader) {
    StreamReader* old = m_reader;
    m_reader = nullptr;
    if (old) old->Release();
    return;
  }
  reader->AddRef();
  if (m_reader) m_reader->Release();
  m_reader = reader;
  // The reader normally detaches itself; one that fails or reads nothing
  // more would be called for ever, so it is detached here.
  while (m_reader == reader) {
    const u32 before = m_bytesRead;
    const ZyResult r = reader->onReadable(this);
    if (m_reader != reader) break;
    if (ZY_FAILED(r) || m_bytesRead == before) {
      setReader(nullptr);
      break;
    }
  }
}

int FileStreamImpl::write(const void* buffer, u32 n, u32* count) {
  if (m_file == SYS_FILE_INVALID) {
    if (count) *count = 0;
    return 0;
  }
  const s32 put = sysFileWrite(m_file, buffer, s32(n));
  if (put < 0) {
    Utils::Log::writeNamed(nullptr, Utils::LOG_ERROR, "file", -3, "file", 287, "Bad file write");
    Utils::raiseError(ZY_E_SHORT_WRITE);
    if (count) *count = 0;
    return 0;
  }
  if (count) *count = u32(put);
  return 1;
}

void FileStreamImpl::setWriter(Com::Unknown*) {
  Utils::Log::writeNamed(nullptr, Utils::LOG_INFO, "file", -1, "file", 304,
                         "FileStreamImpl::setWriter() not implemented");
}

}  // namespace Net
