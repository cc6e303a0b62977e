// The stream module's factory object and its internet handler, which opens
// a URL through the protocol registered for its scheme.
#pragma once

#include "net/stream.h"
#include "net/url.h"

namespace Net {

class InternetHandlerImpl : public Com::ComObject<InternetHandler, InternetHandlerImpl> {
 public:
  // A scheme no protocol serves answers 0 and leaves out untouched.
  ZyResult openForRead(const URL& url, u32 flags, Com::Unknown** out) override;
  ZyResult openForWrite(const URL& url, u32 flags, Com::Unknown** out) override;
  void idle() override {}
  void notifyProtocols(const URL& url) override;

  static void registerFactory();

 private:
  ZyResult open(const URL& url, u32 flags, Com::Unknown** out, bool forWrite);
};

class FactoryImpl : public Com::ComObject<Factory, FactoryImpl> {
 public:
  const String& getHostName(String& out) override;
  ZyResult createInternetHandler(InternetHandler** out) override;
  ZyResult createConnection(const char* argument, Com::Unknown** out) override;
  ZyResult createURLHandler(const char* argument, URLHandler** out) override;
  ZyResult createListener(Com::Unknown** out) override;
  ZyResult createMediaObject(MediaObject** out) override;
  ZyResult createSocket(const char* argument, Com::Unknown** out) override;

  static void registerFactory();
};

}  // namespace Net
