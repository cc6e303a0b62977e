// Codecs on the streams of the stream layer, chosen by "Content-Type".
#include <cstring>
#include <new>

#include "com/com.h"
#include "image/source.h"
#include "net/stream.h"
#include "utils/zstring.h"

namespace Image {

namespace {

// Adapts a Net::ReadStream to InputStream. It holds its own reference on the stream, so a source
// may go on reading after the caller has released the stream.
class NetInput : public InputStream {
public:
  explicit NetInput(Net::ReadStream* stream) : m_stream(stream) { m_stream->AddRef(); }
  ~NetInput() override { m_stream->Release(); }
  bool read(void* buffer, u32 size, u32* count) override {
    *count = 0;
    // The zero stored first stands if the stream fails without setting count.
    return m_stream->read(buffer, size, count) != 0;
  }

private:
  Net::ReadStream* m_stream;
};

// The writing counterpart of NetInput, with the same shared ownership of the stream.
class NetOutput : public OutputStream {
public:
  explicit NetOutput(Net::WriteStream* stream) : m_stream(stream) { m_stream->AddRef(); }
  ~NetOutput() override { m_stream->Release(); }
  bool write(const void* buffer, u32 size, u32* count) override {
    *count = 0;
    return m_stream->write(buffer, size, count) != 0;
  }

private:
  Net::WriteStream* m_stream;
};

// The stream's content type into type; false when it has none.
bool contentType(Net::StreamBase* stream, String& type) {
  Net::MediaObject* media = nullptr;
  if (ZY_FAILED(stream->getMediaObject(&media)) || !media) return false;
  const bool found = media->getHeader("Content-Type", type);
  media->Release();
  return found;
}

}  // namespace

Source* openSource(Net::ReadStream* stream) {
  if (!stream) return nullptr;
  String type;
  if (!contentType(stream, type)) return nullptr;
  // This reference keeps the wrapper alive during the call below. A codec that keeps the input
  // retains it for itself, so the release afterwards destroys the wrapper only when no source took
  // it.
  InputStream* input = Utils::retainObject(new (std::nothrow) NetInput(stream));
  if (!input) return nullptr;
  Source* source = openSource(input, type.cStr());
  Utils::releaseObject(input);
  return source;
}

Destination* openDestination(Net::WriteStream* stream, Pixmap* pixmap) {
  if (!stream || !pixmap) return nullptr;
  String type;
  if (!contentType(stream, type)) return nullptr;
  OutputStream* output = Utils::retainObject(new (std::nothrow) NetOutput(stream));
  if (!output) return nullptr;
  Destination* destination = openDestination(output, type.cStr(), pixmap);
  Utils::releaseObject(output);
  return destination;
}

namespace {

// A file stream opened on path, asked for the interface iid; null on failure.
void* openFileStream(const char* path, bool forWrite, const Com::Guid& iid) {
  // A path without a dot is refused before a stream is created. The dot may stand anywhere, so
  // ./picture passes and picture does not.
  if (!path || !std::strchr(path, '.')) return nullptr;
  Net::FileStream* file = nullptr;
  if (ZY_FAILED(Com::createInstance(Net::CLSID_FileStreamImpl, nullptr, Net::FileStream::IID,
                                    reinterpret_cast<void**>(&file), Net::kModuleName)) ||
      !file) {
    return nullptr;
  }
  void* view = nullptr;
  // QueryInterface adds a reference of its own, so view stays valid after file is released. The
  // caller must release it through the interface that iid names.
  if (ZY_FAILED(file->open(path, forWrite)) || ZY_FAILED(file->QueryInterface(iid, &view))) view = nullptr;
  file->Release();
  return view;
}

}  // namespace

Source* openSourceFile(const char* path) {
  // The cast from void is right only because the IID and the type name the same interface.
  Net::ReadStream* stream = static_cast<Net::ReadStream*>(openFileStream(path, false, Net::ReadStream::IID));
  if (!stream) return nullptr;
  Source* source = openSource(stream);
  // An opened source keeps the stream through its NetInput.
  stream->Release();
  return source;
}

Destination* openDestinationFile(const char* path, Pixmap* pixmap) {
  Net::WriteStream* stream =
      static_cast<Net::WriteStream*>(openFileStream(path, true, Net::WriteStream::IID));
  if (!stream) return nullptr;
  Destination* destination = openDestination(stream, pixmap);
  stream->Release();
  return destination;
}

}  // namespace Image
