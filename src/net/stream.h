// The stream module's component interfaces and identifiers: file streams
// with their read and write views, media objects (HTTP-style headers), URL
// and internet handlers, and the module's factory.
#pragma once

#include "com/com.h"
#include "utils/types.h"
#include "utils/zstring.h"

namespace Net {

// URL is only passed by reference here, and StreamReader and ReadStream refer to each other, so
// one of them has to be named ahead.
class URL;
class ReadStream;

// Module name under which the stream classes are created by class id.
constexpr const char* kModuleName = "zynet";

// {DF8D69D9-484D-4319-9F57-6DCEA365C118}
constexpr Com::Guid CLSID_FactoryImpl = {0xDF8D69D9, 0x484D, 0x4319, {0x9F, 0x57, 0x6D, 0xCE, 0xA3, 0x65, 0xC1, 0x18}};
// {2DF9D843-A39A-4DEF-9B89-1A3049B738D3}
constexpr Com::Guid CLSID_FileStreamImpl = {0x2DF9D843, 0xA39A, 0x4DEF, {0x9B, 0x89, 0x1A, 0x30, 0x49, 0xB7, 0x38, 0xD3}};
// {16915BD9-08E2-45F4-AD62-27B84727ACCF}
constexpr Com::Guid CLSID_InternetHandlerImpl = {0x16915BD9, 0x08E2, 0x45F4, {0xAD, 0x62, 0x27, 0xB8, 0x47, 0x27, 0xAC, 0xCF}};
// {0723319F-3B3F-49D1-BC19-E47E0FF0B773}
constexpr Com::Guid CLSID_MediaObjectImpl = {0x0723319F, 0x3B3F, 0x49D1, {0xBC, 0x19, 0xE4, 0x7E, 0x0F, 0xF0, 0xB7, 0x73}};

// Headers are reached by name or, through headerCount and getHeaderAt, by position, which is how
// one media object copies another without knowing its class.
class MediaObject : public Com::Unknown {
 public:
  // {FEF22F3A-D3F5-498B-AEA9-49FC28A5AF3C}
  static constexpr Com::Guid IID = {0xFEF22F3A, 0xD3F5, 0x498B, {0xAE, 0xA9, 0x49, 0xFC, 0x28, 0xA5, 0xAF, 0x3C}};

  // Header names compare ignoring case.
  virtual bool getHeader(const char* name, String& value) = 0;
  virtual bool hasHeader(const char* name) = 0;
  virtual bool getHeaderInt(const char* name, s32& value) = 0;
  // In MediaObjectImpl a null name is ignored and a null value is stored as an empty text.
  virtual void setHeader(const char* name, const char* value) = 0;
  virtual void setHeaderInt(const char* name, s32 value) = 0;
  virtual u32 headerCount() = 0;
  // Indexes run from 0 to headerCount() - 1; MediaObjectImpl answers others with ZY_E_INVALIDARG
  // and leaves both strings alone.
  virtual ZyResult getHeaderAt(u32 index, String& name, String& value) = 0;
  // In MediaObjectImpl a null source, or the object itself, counts as success and changes nothing.
  virtual ZyResult copyHeadersFrom(MediaObject* other) = 0;

 protected:
  // Protected and not virtual, as in the other interfaces here: code holding an interface pointer
  // cannot delete through it and gives it up with Release.
  ~MediaObject() {}
};

// Only opens and closes; the bytes go through the read and write views of the same object, reached
// with QueryInterface.
class FileStream : public Com::Unknown {
 public:
  // {C38EB8A7-6BDE-4049-8B3C-8C0FB0FC00C1}
  static constexpr Com::Guid IID = {0xC38EB8A7, 0x6BDE, 0x4049, {0x8B, 0x3C, 0x8C, 0x0F, 0xB0, 0xFC, 0x00, 0xC1}};

  virtual ZyResult open(const char* path, bool forWrite) = 0;
  // FileStreamImpl answers ZY_OK even when no file is open, so closing twice does no harm.
  virtual ZyResult close() = 0;

 protected:
  ~FileStream() {}
};

// The part common to the read and write views: code that only wants the headers can ask for this
// without knowing which way the data flows.
class StreamBase : public Com::Unknown {
 public:
  // {F79DF80C-2E51-4066-965D-F966A2354D45}
  static constexpr Com::Guid IID = {0xF79DF80C, 0x2E51, 0x4066, {0x96, 0x5D, 0xF9, 0x66, 0xA2, 0x35, 0x4D, 0x45}};

  // Hands out a new reference.
  virtual ZyResult getMediaObject(MediaObject** out) = 0;

 protected:
  ~StreamBase() {}
};

// Told that a stream has data; detaches itself with setReader(null).
class StreamReader : public Com::Unknown {
 public:
  // {6B0E3C52-8F0A-4D57-9A2B-3E1D5C7A9F10}
  static constexpr Com::Guid IID = {0x6B0E3C52, 0x8F0A, 0x4D57, {0x9A, 0x2B, 0x3E, 0x1D, 0x5C, 0x7A, 0x9F, 0x10}};

  // FileStreamImpl calls this from inside setReader, so it can run before the code that attached
  // the reader gets control back. A failure code ends the attachment.
  virtual ZyResult onReadable(ReadStream* stream) = 0;

 protected:
  ~StreamReader() {}
};

class ReadStream : public StreamBase {
 public:
  // {3423FC32-BF7D-4086-893D-9FB34AE96582}
  static constexpr Com::Guid IID = {0x3423FC32, 0xBF7D, 0x4086, {0x89, 0x3D, 0x9F, 0xB3, 0x4A, 0xE9, 0x65, 0x82}};

  // Non-zero on success; *count receives the bytes read.
  virtual int read(void* buffer, u32 n, u32* count) = 0;
  // FileStreamImpl holds its own reference on the reader while attached; null detaches the current
  // one and releases it.
  virtual void setReader(StreamReader* reader) = 0;

 protected:
  ~ReadStream() {}
};

class WriteStream : public StreamBase {
 public:
  // {68738FC1-0EEB-49E2-9598-2691446F3448}
  static constexpr Com::Guid IID = {0x68738FC1, 0x0EEB, 0x49E2, {0x95, 0x98, 0x26, 0x91, 0x44, 0x6F, 0x34, 0x48}};

  // Follows the convention of read: non-zero on success, with the bytes written in *count, which
  // may be null in FileStreamImpl.
  virtual int write(const void* buffer, u32 n, u32* count) = 0;
  virtual void setWriter(Com::Unknown* writer) = 0;

 protected:
  ~WriteStream() {}
};

// Opens the URLs of one protocol, whose createHandler supplies it.
class URLHandler : public Com::Unknown {
 public:
  // {E02408D2-16B0-48D5-9F57-3C6A3C10E531}
  static constexpr Com::Guid IID = {0xE02408D2, 0x16B0, 0x48D5, {0x9F, 0x57, 0x3C, 0x6A, 0x3C, 0x10, 0xE5, 0x31}};

  virtual ZyResult openForRead(const URL& url, u32 flags, Com::Unknown** out) = 0;
  // FileHandler answers with the FileStream view, which has no write method, so its caller has to
  // query for WriteStream.
  virtual ZyResult openForWrite(const URL& url, u32 flags, Com::Unknown** out) = 0;
  virtual void idle() = 0;

 protected:
  ~URLHandler() {}
};

// Repeats the URLHandler methods without deriving from it, so a pointer to one does not convert to
// the other.
class InternetHandler : public Com::Unknown {
 public:
  // {8AD81EEB-2E6B-4C86-8A3B-BA578430B63A}
  static constexpr Com::Guid IID = {0x8AD81EEB, 0x2E6B, 0x4C86, {0x8A, 0x3B, 0xBA, 0x57, 0x84, 0x30, 0xB6, 0x3A}};

  virtual ZyResult openForRead(const URL& url, u32 flags, Com::Unknown** out) = 0;
  virtual ZyResult openForWrite(const URL& url, u32 flags, Com::Unknown** out) = 0;
  virtual void idle() = 0;
  virtual void notifyProtocols(const URL& url) = 0;

 protected:
  ~InternetHandler() {}
};

class Factory : public Com::Unknown {
 public:
  // {68F28042-E589-45E0-AACE-823D1650737E}
  static constexpr Com::Guid IID = {0x68F28042, 0xE589, 0x45E0, {0xAA, 0xCE, 0x82, 0x3D, 0x16, 0x50, 0x73, 0x7E}};

  virtual const String& getHostName(String& out) = 0;
  virtual ZyResult createInternetHandler(InternetHandler** out) = 0;
  // Components of classes no module of this system registers: each
  // answers the class-not-available code.
  virtual ZyResult createConnection(const char* argument, Com::Unknown** out) = 0;
  virtual ZyResult createURLHandler(const char* argument, URLHandler** out) = 0;
  virtual ZyResult createListener(Com::Unknown** out) = 0;
  virtual ZyResult createMediaObject(MediaObject** out) = 0;
  virtual ZyResult createSocket(const char* argument, Com::Unknown** out) = 0;

 protected:
  ~Factory() {}
};

}  // namespace Net
