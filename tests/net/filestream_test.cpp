// File streams opened by path and by URL: MIME types and encodings by
// extension, the media object's headers, reads and writes, readers; the
// internet handler and the module's factory.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "iop/cdvdman.h"
#include "iopmodules/discwell/discwell_harness.h"
#include "net/factory.h"
#include "net/file.h"
#include "net/filestream.h"
#include "net/mediaobj.h"
#include "net/url.h"
#include "sys/ps2/discwellclient.h"
#include "sys/ps2/sysplatform.h"
#include "sys/ps2/sysstartup.h"
#include "support/allocsweep.h"
#include "utils/result.h"

namespace {

// Holds one reference and releases it at the end of the scope, so an early return from a failed
// assertion doesn't leak it. It adds no reference of its own and would release twice if copied.
template <class I>
struct Ref {
  I* p = nullptr;
  ~Ref() {
    if (p) p->Release();
  }
  // For calls that return an interface through void**. The IID passed along has to be that of I,
  // as nothing converts the pointer afterwards.
  void** out() { return reinterpret_cast<void**>(&p); }
  I* operator->() const { return p; }
};

// Each test gets its own directory behind host0: and a newly started system, so files and modules
// from one test don't reach the next.
class Streams : public ::testing::Test {
 protected:
  void SetUp() override {
    sysStartupReset();
    dir_ = dwtest::makeTempDir("net");
    ASSERT_FALSE(dir_.empty());
    // The directory is put in place before sysStartup, so that it is already there when the system
    // comes up. From then on host0:name is the file name in dir_.
    setenv("ZY_HOST0_DIR", dir_.c_str(), 1);
    iop::host::cdSetImage(nullptr, 0);
    sysStartup("");
    // The tests reach their files through this client, so an unbound one ends the test here and
    // not in a confusing open failure later.
    ASSERT_TRUE(DiscwellClient::isBound());
  }
  void TearDown() override { sysStartupReset(); }

  void make(const std::string& name, size_t size) { dwtest::writeFile(dir_ + "/" + name, dwtest::randomBytes(size, 3)); }

  // Opens by URL through a fresh internet handler; null when refused.
  Net::ReadStream* openUrl(const std::string& text, ZyResult* result = nullptr) {
    // The handler is released when this function returns, so the stream has to live on without it.
    // The caller owns the returned stream and must release it.
    Ref<Net::InternetHandler> handler;
    EXPECT_EQ(Com::createInstance(Net::CLSID_InternetHandlerImpl, nullptr, Net::InternetHandler::IID, handler.out(),
                                  Net::kModuleName),
              ZY_OK);
    Net::URL url;
    url.parse(text.c_str());
    // Stays null when the handler leaves its output alone. That can happen with a success code
    // too, as for an unknown scheme, so callers test the pointer.
    Com::Unknown* stream = nullptr;
    const ZyResult r = handler->openForRead(url, 0, &stream);
    if (result) *result = r;
    // Adds no reference. The cast relies on openForRead returning the stream's read view.
    return static_cast<Net::ReadStream*>(stream);
  }

  std::string dir_;
};

// Flattens the headers in index order, so one comparison checks names, spelling, values, order and
// count together.
std::vector<std::string> headers(Net::MediaObject* m) {
  std::vector<std::string> out;
  for (u32 i = 0; i < m->headerCount(); ++i) {
    String name, value;
    EXPECT_EQ(m->getHeaderAt(i, name, value), ZY_OK);
    out.push_back(std::string(name.cStr()) + ": " + value.cStr());
  }
  return out;
}

TEST_F(Streams, UrlStreamsReportTypeEncodingAndLength) {
  struct Case {
    const char* name;
    const char* type;
    const char* encoding;
  } cases[] = {
      {"a.jpg", "image/jpeg", ""},          {"a.jpeg", "image/jpeg", ""},
      {"a.gif", "image/gif", ""},           {"a.png", "image/png", ""},
      {"a.tiff", "image/tiff", ""},         {"a.tif", "image/tiff", ""},
      {"a.bmp", "image/bmp", ""},           {"a.tga", "image/tga", ""},
      {"a.html", "text/html", ""},          {"a.txt", "text/plain", ""},
      {"a.zyam", "text/x-zy-zyam", ""},     {"a.zygs", "text/x-zy-zygs", ""},
      {"a.zygp", "text/x-zy-zygp", ""},     {"data.zyz", "application/octet-stream", "gzip"},
      {"pic.png.gz", "image/png", "gzip"},  {"PIC.PNG", "application/octet-stream", ""},
      {"README", "application/octet-stream", ""}, {"x.gz", "application/octet-stream", "gzip"},
  };
  size_t size = 0;
  for (const Case& c : cases) {
    // The sizes run 7, 21, 49 and so on up to 1835001, so no two files share a length and a value
    // left from an earlier file would be noticed.
    size = size * 2 + 7;
    make(c.name, size);
    Net::ReadStream* stream = openUrl(std::string("file:host0:") + c.name);
    ASSERT_NE(stream, nullptr) << c.name;
    Ref<Net::MediaObject> media;
    ASSERT_EQ(stream->getMediaObject(&media.p), ZY_OK);
    String type, encoding;
    s32 length = -1;
    // The three lookups spell the names in different cases on purpose, since header names ignore
    // case.
    EXPECT_TRUE(media->getHeader("content-type", type));
    EXPECT_STREQ(type.cStr(), c.type) << c.name;
    // A file without an encoding must have no such header at all, which is different from having
    // an empty one.
    EXPECT_EQ(media->getHeader("Content-Encoding", encoding), c.encoding[0] != 0) << c.name;
    EXPECT_STREQ(encoding.cStr(), c.encoding) << c.name;
    EXPECT_TRUE(media->getHeaderInt("CONTENT-LENGTH", length));
    EXPECT_EQ(length, s32(size)) << c.name;
    stream->Release();
  }
}

TEST_F(Streams, MediaObjectHeadersComeInOrder) {
  make("pic.png.gz", 1234);
  Net::FileStreamImpl* stream = new Net::FileStreamImpl;
  ASSERT_EQ(stream->open("host0:pic.png.gz", false), ZY_OK);
  Ref<Net::MediaObject> media;
  ASSERT_EQ(stream->getMediaObject(&media.p), ZY_OK);
  // The date is one second before the start of 1970, the time value -1.
  EXPECT_EQ(headers(media.p), (std::vector<std::string>{"Content-Type: image/png", "Content-Encoding: gzip",
                                                        "Content-Length: 1234",
                                                        "Last-Modified: Wed, 31 Dec 1969 23:59:59 GMT",
                                                        "Cache-Control: no-cache"}));
  String name, value;
  // Five headers have the indexes 0 to 4, so 5 is the first one refused.
  EXPECT_EQ(media->getHeaderAt(5, name, value), ZY_E_INVALIDARG);
  // Reopening refreshes the same object.
  make("b.txt", 10);
  ASSERT_EQ(stream->open("host0:b.txt", false), ZY_OK);
  Ref<Net::MediaObject> again;
  ASSERT_EQ(stream->getMediaObject(&again.p), ZY_OK);
  // A caller that kept the media object from the first open sees the second file's headers through
  // it, so the object is not a snapshot of one file.
  EXPECT_EQ(again.p, media.p);
  EXPECT_TRUE(media->getHeader("Content-Type", value));
  EXPECT_STREQ(value.cStr(), "text/plain");
  // The stream base answers the read view.
  Ref<Net::StreamBase> base;
  Ref<Net::ReadStream> read;
  Ref<Net::WriteStream> write;
  Ref<Com::Unknown> other;
  // Each successful query adds a reference that its Ref gives back, so the object outlives the
  // creator's Release at the end of the test.
  ASSERT_EQ(stream->QueryInterface(Net::StreamBase::IID, base.out()), ZY_OK);
  ASSERT_EQ(stream->QueryInterface(Net::ReadStream::IID, read.out()), ZY_OK);
  ASSERT_EQ(stream->QueryInterface(Net::WriteStream::IID, write.out()), ZY_OK);
  EXPECT_EQ(static_cast<void*>(base.p), static_cast<void*>(read.p));
  EXPECT_EQ(stream->QueryInterface(Net::URLHandler::IID, other.out()), ZY_E_NOINTERFACE);
  static_cast<Net::FileStream*>(stream)->Release();
}

TEST(MediaObject, HeadersIgnoreCaseAndCopy) {
  Net::MediaObjectImpl* m = new Net::MediaObjectImpl;
  m->setHeader("X-Name", "one");
  // Replaces the value but keeps the first spelling and the position, so the count stays at 2
  // after the next header.
  m->setHeader("x-name", "two");
  m->setHeaderInt("Count", -42);
  EXPECT_EQ(m->headerCount(), 2u);
  String name, value;
  ASSERT_EQ(m->getHeaderAt(0, name, value), ZY_OK);
  EXPECT_STREQ(name.cStr(), "X-Name");
  EXPECT_STREQ(value.cStr(), "two");
  s32 n = 0;
  EXPECT_TRUE(m->getHeaderInt("count", n));
  EXPECT_EQ(n, -42);
  // A lookup that fails leaves the caller's string as it was, so a default can be set beforehand.
  value = "kept";
  EXPECT_FALSE(m->getHeader("missing", value));
  EXPECT_STREQ(value.cStr(), "kept");
  EXPECT_FALSE(m->hasHeader("missing"));

  Net::MediaObjectImpl* copy = new Net::MediaObjectImpl;
  EXPECT_EQ(copy->copyHeadersFrom(m), ZY_OK);
  Net::MediaObjectImpl* merged = new Net::MediaObjectImpl;
  // This header exists before the copy. It keeps its own spelling and place and takes the new
  // value, while X-Name is added behind it.
  merged->setHeader("count", "1");
  EXPECT_EQ(merged->copyHeadersFrom(m), ZY_OK);
  EXPECT_EQ(headers(merged), (std::vector<std::string>{"count: -42", "X-Name: two"}));
  // Removing a header from the source after the copy shows that the copy has its own list.
  m->removeHeader("X-NAME");
  EXPECT_EQ(headers(m), (std::vector<std::string>{"Count: -42"}));
  EXPECT_EQ(headers(copy), (std::vector<std::string>{"X-Name: two", "Count: -42"}));
  m->Release();
  copy->Release();
  merged->Release();
}

// A header set with each request refused in turn: set whole (name and
// value), or out of memory raised and the headers as they were. (A refused
// pair was dropped and nothing said.)
TEST(MediaObject, AHeaderIsSetWholeOrNotAtAll) {
  Utils::raiseError(ZY_E_OUTOFMEMORY);  // the thread's error entry, made first
  allocsweep::sweep("header set", [&](const allocsweep::Run& run) {
    Net::MediaObjectImpl* m = nullptr;
    {
      // Requests made in this scope are not refused, so the sweep hits just the two setHeader
      // calls below.
      const allocsweep::Unrefused setUp;
      m = new Net::MediaObjectImpl;
      m->setHeader("Content-Length", "12");
    }
    // Clears what an earlier run left behind, so an error found below was raised by these calls.
    Utils::clearLastError();
    m->setHeader("Content-Type", "text/plain");
    m->setHeader("content-length", "345");
    // Has to come before the checks, because headers() allocates strings itself and could be
    // refused too.
    run.recover();
    const std::vector<std::string> got = headers(m);
    // Content-Length was set without refusals, so it is always at index 0, and a second entry can
    // only be the new type.
    const bool typeSet = got.size() == 2, lengthSet = got[0] == "Content-Length: 345";
    if (!typeSet || !lengthSet) {
      EXPECT_EQ(Utils::lastError(), ZY_E_OUTOFMEMORY) << "a header left unset and nothing said";
    }
    // Either call may fail by itself, so the expected list is built from what was seen. A name
    // stored with an empty or cut value still fails the comparison.
    std::vector<std::string> expected = {lengthSet ? "Content-Length: 345" : "Content-Length: 12"};
    if (typeSet) expected.push_back("Content-Type: text/plain");
    EXPECT_EQ(got, expected);
    m->Release();
  });
}

// Headers copied from another object with each request refused in turn:
// every header taken, or out of memory answered and the headers as they
// were.
TEST(MediaObject, HeadersAreCopiedWholeOrNotAtAll) {
  // Built outside the sweep and only read in it, so all the runs copy from the same source.
  Net::MediaObjectImpl* from = new Net::MediaObjectImpl;
  from->setHeader("Content-Type", "text/plain");
  from->setHeader("Count", "7");
  from->setHeader("X-Name", "two");
  allocsweep::sweep("header copy", [&](const allocsweep::Run& run) {
    Net::MediaObjectImpl* m = nullptr;
    {
      const allocsweep::Unrefused setUp;
      m = new Net::MediaObjectImpl;
      m->setHeader("count", "1");
    }
    const ZyResult copied = m->copyHeadersFrom(from);
    run.recover();
    if (copied == ZY_OK) {
      EXPECT_EQ(headers(m), (std::vector<std::string>{"count: 7", "Content-Type: text/plain", "X-Name: two"}));
    } else {
      EXPECT_EQ(copied, ZY_E_OUTOFMEMORY);
      // Content-Type comes before Count in the source, so a copy that stopped halfway would leave
      // an extra header or a changed value here.
      EXPECT_EQ(headers(m), (std::vector<std::string>{"count: 1"}));
    }
    m->Release();
  });
  from->Release();
}

// A stream's media object made, and another file opened under it, with
// each request refused in turn: the headers whole, or out of memory with
// no media object made, or with the headers as they were and the file
// closed. (A refused date was carried as an empty Last-Modified header, a
// refused type as application/octet-stream, and a refused file open was
// answered as a bad path.)
TEST_F(Streams, HeadersAreSetWholeOrOutOfMemory) {
  make("a.txt", 10);
  make("pic.png.gz", 1234);
  const std::vector<std::string> text = {"Content-Type: text/plain", "Content-Length: 10",
                                         "Last-Modified: Wed, 31 Dec 1969 23:59:59 GMT", "Cache-Control: no-cache"};
  // Content-Encoding comes last here, though a newly made object has it second. Names already
  // present from a.txt keep their places on a reopen, and the new one is appended.
  const std::vector<std::string> picture = {"Content-Type: image/png", "Content-Length: 1234",
                                            "Last-Modified: Wed, 31 Dec 1969 23:59:59 GMT", "Cache-Control: no-cache",
                                            "Content-Encoding: gzip"};
  Utils::raiseError(ZY_E_OUTOFMEMORY);  // the thread's error entry, made first
  allocsweep::sweep("media object", [&](const allocsweep::Run& run) {
    Net::FileStreamImpl* stream = nullptr;
    {
      const allocsweep::Unrefused setUp;
      stream = new Net::FileStreamImpl;
      ASSERT_EQ(stream->open("host0:a.txt", false), ZY_OK);
    }
    // A junk pointer that isn't null shows that a failed call really clears the output. It is not
    // dereferenced.
    Net::MediaObject* media = reinterpret_cast<Net::MediaObject*>(uintptr_t(0x1234));
    const ZyResult r = stream->getMediaObject(&media);
    run.recover();
    if (r != ZY_OK) {
      EXPECT_EQ(r, ZY_E_OUTOFMEMORY);
      EXPECT_EQ(media, nullptr);
      // The same stream must succeed once memory is available, so the failed attempt may not leave
      // it half set up.
      ASSERT_EQ(stream->getMediaObject(&media), ZY_OK);
    }
    EXPECT_EQ(headers(media), text);
    media->Release();
    static_cast<Net::FileStream*>(stream)->Release();
  });
  allocsweep::sweep("reopen", [&](const allocsweep::Run& run) {
    Net::FileStreamImpl* stream = nullptr;
    Net::MediaObject* media = nullptr;
    {
      const allocsweep::Unrefused setUp;
      stream = new Net::FileStreamImpl;
      ASSERT_EQ(stream->open("host0:a.txt", false), ZY_OK);
      // The media object has to exist before the reopen, because this sweep is about refreshing
      // its headers in place.
      ASSERT_EQ(stream->getMediaObject(&media), ZY_OK);
    }
    const ZyResult r = stream->open("host0:pic.png.gz", false);
    run.recover();
    if (r == ZY_OK) {
      EXPECT_EQ(headers(media), picture);
    } else {
      EXPECT_EQ(r, ZY_E_OUTOFMEMORY);
      EXPECT_EQ(headers(media), text);
      char byte = 0;
      u32 count = 9;
      // A failed reopen closes the stream, so there is nothing to read, even though the media
      // object still describes a.txt.
      EXPECT_EQ(stream->read(&byte, 1, &count), 0) << "the file stays open";
    }
    media->Release();
    static_cast<Net::FileStream*>(stream)->Release();
  });
}

TEST_F(Streams, ReadsWritesAndClosedStreams) {
  Net::FileStreamImpl* stream = new Net::FileStreamImpl;
  char buf[16];
  u32 count = 99;
  // Before any open, reads and writes fail quietly: they return 0, and the read also sets the
  // count to 0.
  EXPECT_EQ(stream->read(buf, sizeof buf, &count), 0);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(stream->write(buf, sizeof buf, &count), 0);
  // A missing file is refused as a bad argument, and the same stream can still be opened
  // afterwards.
  EXPECT_EQ(stream->open("host0:missing.txt", false), ZY_E_INVALIDARG);

  ASSERT_EQ(stream->open("host0:out.txt", true), ZY_OK);
  EXPECT_EQ(stream->write("hello, world", 12, &count), 1);
  EXPECT_EQ(count, 12u);
  // Closed before the host file is read back, so all twelve bytes have to be in it.
  EXPECT_EQ(stream->close(), ZY_OK);
  EXPECT_EQ(dwtest::readFile(dir_ + "/out.txt"), (std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o', ',', ' ', 'w', 'o', 'r', 'l', 'd'}));

  ASSERT_EQ(stream->open("host0:out.txt", false), ZY_OK);
  EXPECT_EQ(stream->contentLength(), 12u);
  EXPECT_EQ(stream->read(buf, 5, &count), 1);
  EXPECT_EQ(count, 5u);
  // Asks for more than is left: 12 - 5 = 7 bytes arrive, and a short read still returns 1. The
  // count is what tells the caller how much came.
  EXPECT_EQ(stream->read(buf + 5, 16, &count), 1);
  EXPECT_EQ(count, 7u);
  EXPECT_EQ(std::string(buf, 12), "hello, world");
  EXPECT_EQ(stream->bytesRead(), 12u);
  stream->setWriter(nullptr);  // logs that it does nothing
  static_cast<Net::FileStream*>(stream)->Release();
}

// Reads in steps of `step` bytes; detaches at the end unless told not to.
class CountingReader : public Com::ComObject<Net::StreamReader, CountingReader> {
 public:
  CountingReader(u32 step, bool detach) : m_step(step), m_detach(detach) {}
  ZyResult onReadable(Net::ReadStream* stream) override {
    ++calls;
    std::vector<char> buf(m_step);
    u32 got = 0;
    stream->read(buf.data(), m_step, &got);
    data.append(buf.data(), got);
    // Detaching happens inside the callback, so the stream must cope with losing its reader during
    // the call.
    if (got == 0 && m_detach) stream->setReader(nullptr);
    return ZY_OK;
  }
  std::string data;
  int calls = 0;

 private:
  u32 m_step;
  bool m_detach;
};

TEST_F(Streams, ReadersRunUntilTheyDetachOrStopReading) {
  make("r.bin", 10000);
  const std::vector<uint8_t> expect = dwtest::readFile(dir_ + "/r.bin");
  for (bool detach : {true, false}) {
    Net::ReadStream* stream = openUrl("file:host0:r.bin");
    ASSERT_NE(stream, nullptr);
    CountingReader* reader = new CountingReader(777, detach);
    stream->setReader(reader);  // returns even when the reader never detaches
    // The data is complete as soon as setReader returns, so the callbacks run within that call and
    // not later.
    EXPECT_EQ(reader->data, std::string(expect.begin(), expect.end()));
    // Twelve full reads give 9324 bytes, the thirteenth gives the last 676 and the fourteenth
    // gives none. The stream stops after that empty read even if the reader stays attached.
    EXPECT_EQ(reader->calls, 14);
    // A result of 0 means this was the last reference and the reader is gone, so its fields are
    // read before this line.
    EXPECT_EQ(reader->Release(), 0u);  // the stream let it go
    stream->Release();
  }
}

TEST_F(Streams, InternetHandlerAndFactory) {
  make("w.txt", 5);
  // Unknown scheme: success code, output untouched.
  Com::Unknown* sentinel = reinterpret_cast<Com::Unknown*>(uintptr_t(0x1234));
  Com::Unknown* out = sentinel;
  Ref<Net::InternetHandler> handler;
  ASSERT_EQ(Com::createInstance(Net::CLSID_InternetHandlerImpl, nullptr, Net::InternetHandler::IID, handler.out(),
                                Net::kModuleName),
            ZY_OK);
  Net::URL url;
  url.parse("gopher://h/x");
  // The success code says nothing about a stream here, so callers need to set the pointer
  // beforehand and test it.
  EXPECT_EQ(handler->openForRead(url, 0, &out), ZY_OK);
  EXPECT_EQ(out, sentinel);
  url.parse("file:host0:none.txt");
  EXPECT_EQ(handler->openForRead(url, 0, &out), ZY_E_INVALIDARG);
  EXPECT_EQ(out, sentinel);
  // The scheme matches in any case, although file extensions do not.
  url.parse("FILE:host0:w.txt");
  ASSERT_EQ(handler->openForWrite(url, 0, &out), ZY_OK);
  // For writing, the output is cast to the whole file stream, and the write view is then asked for
  // by query.
  Net::FileStream* written = static_cast<Net::FileStream*>(out);
  Ref<Net::WriteStream> w;
  ASSERT_EQ(written->QueryInterface(Net::WriteStream::IID, w.out()), ZY_OK);
  u32 count = 0;
  EXPECT_EQ(w->write("xyz", 3, &count), 1);
  written->Release();
  // Exactly three bytes means that opening for writing emptied the five-byte file. The reference
  // in w is still held, so the data has to reach the file without waiting for the stream to be
  // destroyed.
  EXPECT_EQ(dwtest::readFile(dir_ + "/w.txt"), (std::vector<uint8_t>{'x', 'y', 'z'}));
  handler->notifyProtocols(url);

  Ref<Net::Factory> factory, same;
  ASSERT_EQ(Com::createInstance(Net::CLSID_FactoryImpl, nullptr, Net::Factory::IID, factory.out(), Net::kModuleName),
            ZY_OK);
  ASSERT_EQ(Com::createInstance(Net::CLSID_FactoryImpl, nullptr, Net::Factory::IID, same.out(), Net::kModuleName),
            ZY_OK);
  // Both requests succeed with the same object, each with its own reference to release.
  EXPECT_EQ(factory.p, same.p);  // one factory object
  String host;
  EXPECT_STREQ(factory->getHostName(host).cStr(), "localhost");
  Ref<Net::MediaObject> media;
  ASSERT_EQ(factory->createMediaObject(&media.p), ZY_OK);
  media->setHeader("A", "b");
  // A media object from the factory starts without headers, so the one just set is the only one.
  EXPECT_EQ(media->headerCount(), 1u);
  Ref<Net::InternetHandler> h2;
  EXPECT_EQ(factory->createInternetHandler(&h2.p), ZY_OK);
  Com::Unknown* u = nullptr;
  Net::URLHandler* uh = nullptr;
  // Connections, URL handlers, listeners and sockets are all answered as not available, so callers
  // have to check the code before using the output.
  EXPECT_EQ(factory->createConnection("x", &u), ZY_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(factory->createURLHandler("x", &uh), ZY_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(factory->createListener(&u), ZY_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(factory->createSocket("x", &u), ZY_E_CLASSNOTAVAILABLE);
  // File streams can also be made directly by class id, without a handler or a URL.
  Ref<Net::FileStream> byClass;
  EXPECT_EQ(Com::createInstance(Net::CLSID_FileStreamImpl, nullptr, Net::FileStream::IID, byClass.out(),
                                Net::kModuleName),
            ZY_OK);
}

}  // namespace
