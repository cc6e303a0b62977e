/*
 * Serves file URLs: FileProtocol hands out a new FileHandler, which opens a FileStreamImpl on the
 * URL's path. Reads return it as a ReadStream and writes as a FileStream, and the caller owns the
 * reference.
 */
#include "net/file.h"

#include <new>

#include "net/filestream.h"

namespace Net {

// Each call makes a fresh handler that the caller must release.
ZyResult FileProtocol::createHandler(URLHandler** out) {
  if (!out) return ZY_E_INVALIDARG;
  FileHandler* handler = new (std::nothrow) FileHandler;
  if (!handler) return ZY_E_OUTOFMEMORY;
  *out = handler;
  return ZY_OK;
}

ZyResult FileHandler::openForRead(const URL& url, u32, Com::Unknown** out) {
  if (!out) return ZY_E_INVALIDARG;
  FileStreamImpl* stream = new (std::nothrow) FileStreamImpl;
  if (!stream) return ZY_E_OUTOFMEMORY;
  const ZyResult r = stream->open(url.path(), false);
  // A failed open releases the new stream and leaves out untouched.
  if (ZY_FAILED(r)) {
    stream->Release();
    return r;
  }
  *out = static_cast<ReadStream*>(stream);
  return ZY_OK;
}

ZyResult FileHandler::openForWrite(const URL& url, u32, Com::Unknown** out) {
  if (!out) return ZY_E_INVALIDARG;
  FileStreamImpl* stream = new (std::nothrow) FileStreamImpl;
  if (!stream) return ZY_E_OUTOFMEMORY;
  const ZyResult r = stream->open(url.path(), true);
  if (ZY_FAILED(r)) {
    stream->Release();
    return r;
  }
  *out = static_cast<FileStream*>(stream);
  return ZY_OK;
}

void fileStaticInit() {
  // Built on the first call only and kept until exit.
  static FileProtocol protocol;
  FileStreamImpl::registerFactory();
}

}  // namespace Net
