// The "file" protocol: its URL handler opens file streams on URL paths.
#pragma once

#include "net/stream.h"
#include "net/url.h"

namespace Net {

class FileProtocol : public Protocol {
 public:
  FileProtocol() : Protocol("file") {}
  void notify(const URL&) override {}
  ZyResult createHandler(URLHandler** out) override;
};

class FileHandler : public Com::ComObject<URLHandler, FileHandler> {
 public:
  // Success: the stream's read view.
  ZyResult openForRead(const URL& url, u32 flags, Com::Unknown** out) override;
  // Success: the stream's primary (file stream) view.
  ZyResult openForWrite(const URL& url, u32 flags, Com::Unknown** out) override;
  void idle() override {}
};

// Registers the file stream class and builds the "file" protocol.
void fileStaticInit();

}  // namespace Net
