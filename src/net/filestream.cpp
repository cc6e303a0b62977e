/*
 * Serves one platform file through the stream interfaces, along with a media object whose headers
 * describe it. Opening takes the type from the path and the length from the file; the headers are
 * built from these when the media object is first asked for, and refreshed by later opens. Data
 * moves through read and write, or to an attached reader that setReader drives in a loop. String
 * and header setters return no status, so memory trouble is found by comparing the allocator's
 * count of refused requests around a step.
 */
#include "net/filestream.h"

#include <cstring>
#include <new>

#include "net/httpdate.h"
#include "net/mediaobj.h"
#include "utils/allocator.h"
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

// ReadStream and WriteStream each contain their own StreamBase, so converting straight to it would
// be ambiguous; the read view picks one.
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
  // "map.txt.gz" sets gzip, is cut to "map.txt" and then typed text/plain; "map.gz" has no inner
  // extension and stays application/octet-stream.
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

// Made aside and taken whole, so that a refusal changes no header.
ZyResult FileStreamImpl::refreshHeaders() {
  // The date is formatted first because it reports its own failure. m_mediaObject must be set by
  // now, as both callers ensure.
  String modified;
  if (m_file != SYS_FILE_INVALID) {
    const ZyResult r = HttpDate(sysFileTime(m_file)).toString(&modified);
    if (ZY_FAILED(r)) return r;
  }
  const u32 refused = Utils::Allocator::refusedRequests();
  MediaObjectImpl* fresh = new (std::nothrow) MediaObjectImpl;
  if (!fresh) return ZY_E_OUTOFMEMORY;
  fresh->setHeader("Content-Type", m_contentType.cStr());
  if (!m_contentEncoding.isEmpty()) fresh->setHeader("Content-Encoding", m_contentEncoding.cStr());
  fresh->setHeaderInt("Content-Length", s32(m_contentLength));
  if (m_file != SYS_FILE_INVALID) fresh->setHeader("Last-Modified", modified.cStr());
  const ZyResult r = Utils::refusedSince(refused) ? ZY_E_OUTOFMEMORY : m_mediaObject->copyHeadersFrom(fresh);
  fresh->Release();
  return r;
}

ZyResult FileStreamImpl::open(const char* path, bool forWrite) {
  // The old file goes first, so even a null path leaves the stream closed.
  close();
  if (!path) return ZY_E_INVALIDARG;
  const u32 refused = Utils::Allocator::refusedRequests();
  m_file = sysFileOpen(path, forWrite ? SYS_FILE_CREATE : SYS_FILE_READ, forWrite ? 1 : 0);
  // The refusal count tells a lack of memory from a path that will not open.
  if (m_file == SYS_FILE_INVALID) return Utils::refusedSince(refused) ? ZY_E_OUTOFMEMORY : ZY_E_INVALIDARG;
  m_bytesRead = 0;
  m_contentLength = sysFileSize(m_file);
  const u32 typing = Utils::Allocator::refusedRequests();
  typeFromPath(path);
  // Without a media object there are no headers to refresh yet; getMediaObject builds them later
  // from the fields set here.
  const ZyResult r = Utils::refusedSince(typing) ? ZY_E_OUTOFMEMORY : m_mediaObject ? refreshHeaders() : ZY_OK;
  if (ZY_FAILED(r)) close();
  return r;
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
    // Stored before the headers are made, since refreshHeaders writes through this field; a
    // failure below takes it out again.
    m_mediaObject = media;
    const u32 refused = Utils::Allocator::refusedRequests();
    ZyResult made = refreshHeaders();
    if (ZY_SUCCEEDED(made)) media->setHeader("Cache-Control", "no-cache");
    if (ZY_SUCCEEDED(made) && Utils::refusedSince(refused)) made = ZY_E_OUTOFMEMORY;
    if (ZY_FAILED(made)) {
      m_mediaObject = nullptr;
      media->Release();
      *out = nullptr;
      return made;
    }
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
  // setReader watches this total for progress. A read of zero bytes still returns 1, with a zero
  // count.
  m_bytesRead += u32(got);
  if (count) *count = u32(got);
  return 1;
}

void FileStreamImpl::setReader(StreamReader* reader) {
  if (!reader) {
    StreamReader* old = m_reader;
    // Cleared before the release, so that a call back during it finds no reader attached.
    m_reader = nullptr;
    if (old) old->Release();
    return;
  }
  // Taken before the old reference is dropped, so attaching the same reader again cannot destroy
  // it.
  reader->AddRef();
  if (m_reader) m_reader->Release();
  m_reader = reader;
  // The reader normally detaches itself; one that fails or reads nothing
  // more would be called for ever, so it is detached here.
  while (m_reader == reader) {
    const u32 before = m_bytesRead;
    const ZyResult r = reader->onReadable(this);
    // The call may have detached or replaced the reader, which may then be gone, so only the
    // pointer value is compared.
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
  // Fewer bytes than asked for still count as success, so the caller must compare *count with n.
  if (count) *count = u32(put);
  return 1;
}

void FileStreamImpl::setWriter(Com::Unknown*) {
  Utils::Log::writeNamed(nullptr, Utils::LOG_INFO, "file", -1, "file", 304,
                         "FileStreamImpl::setWriter() not implemented");
}

}  // namespace Net
