/*
 * Registers the stream module's classes during static initialisation, creates its objects by class
 * id, and opens URLs. The FactoryImpl creators all go through create, which asks
 * Com::createInstance for a class and interface. InternetHandlerImpl instead looks up a Protocol
 * by the URL's scheme, obtains a handler from it and lets that handler open the stream.
 */
#include "net/factory.h"

#include <new>

#include "net/file.h"
#include "net/filestream.h"
#include "net/mediaobj.h"

namespace Net {

namespace {

// Classes of components that no module of this system provides.
constexpr Com::Guid kConnectionClass = {0x44D315DA, 0x34DF, 0x4EE9, {0x91, 0xEC, 0x49, 0xEC, 0xDB, 0xDF, 0x7F, 0xAF}};
constexpr Com::Guid kConnectionInterface = {0xD5247D01, 0xBEA6, 0x4F9E, {0xBF, 0xE0, 0xB5, 0x6B, 0x06, 0x5A, 0xF0, 0x15}};
// Has no interface constant beside it because createURLHandler asks for URLHandler::IID.
constexpr Com::Guid kURLHandlerClass = {0xEB18F92A, 0x2C9D, 0x4FA9, {0xB4, 0xE2, 0x28, 0xAA, 0x53, 0x72, 0x3D, 0x01}};
constexpr Com::Guid kListenerClass = {0x753E8F14, 0x989D, 0x41A0, {0x96, 0xB2, 0x02, 0xA1, 0xAE, 0xF2, 0xE4, 0x45}};
constexpr Com::Guid kListenerInterface = {0x41BB8070, 0xAD72, 0x4B79, {0xB4, 0x2F, 0xF6, 0xCC, 0x8C, 0xA9, 0x62, 0x4D}};
constexpr Com::Guid kSocketClass = {0xEF83D794, 0x4CD1, 0x4EE6, {0x94, 0x19, 0xC5, 0xE3, 0x09, 0x6D, 0x03, 0xE8}};
constexpr Com::Guid kSocketInterface = {0xE4EBB764, 0x0934, 0x4A21, {0xA4, 0x8F, 0xAA, 0x63, 0x85, 0xC5, 0x73, 0x0C}};

// The null check sits here so that the FactoryImpl creators can pass their out pointer straight
// on.
ZyResult create(const Com::Guid& clsid, const Com::Guid& iid, void** out) {
  if (!out) return ZY_E_INVALIDARG;
  return Com::createInstance(clsid, nullptr, iid, out, kModuleName);
}

// Registers the module's classes at start-up and revokes them at exit.
struct ModuleRegistration {
  ModuleRegistration() {
    FactoryImpl::registerFactory();
    // Registers FileStreamImpl and builds the file protocol, which is why the destructor revokes
    // four classes though only three registerFactory calls appear here.
    fileStaticInit();
    InternetHandlerImpl::registerFactory();
    MediaObjectImpl::registerFactory();
  }
  ~ModuleRegistration() {
    // Each class registered at start-up needs a revoke under the same class id here; a new class
    // must be added on both sides.
    Com::revokeClassFactory(CLSID_FactoryImpl);
    Com::revokeClassFactory(CLSID_FileStreamImpl);
    Com::revokeClassFactory(CLSID_InternetHandlerImpl);
    Com::revokeClassFactory(CLSID_MediaObjectImpl);
  }
};
// Initialisation order across source files is unspecified, so static constructors elsewhere cannot
// count on these classes being registered yet. The file protocol static is completed inside this
// constructor and is therefore destroyed after the revokes have run.
ModuleRegistration s_registration;

}  // namespace

void FactoryImpl::registerFactory() {
  Com::registerClassFactory(CLSID_FactoryImpl, new (std::nothrow) Com::SingletonClassFactory<FactoryImpl>);
}

void InternetHandlerImpl::registerFactory() {
  Com::registerClassFactory(CLSID_InternetHandlerImpl, new (std::nothrow) Com::NonAggregatableClassFactory<InternetHandlerImpl>);
}

void MediaObjectImpl::registerFactory() {
  Com::registerClassFactory(CLSID_MediaObjectImpl, new (std::nothrow) Com::NonAggregatableClassFactory<MediaObjectImpl>);
}

void FileStreamImpl::registerFactory() {
  Com::registerClassFactory(CLSID_FileStreamImpl, new (std::nothrow) Com::NonAggregatableClassFactory<FileStreamImpl>);
}

// InternetHandlerImpl

ZyResult InternetHandlerImpl::open(const URL& url, u32 flags, Com::Unknown** out, bool forWrite) {
  // Only the first protocol found for the scheme is used; notifyProtocols is the one that visits
  // them all.
  Protocol* protocol = Protocol::find(url.scheme(), 0, nullptr);
  // Since this also reports success, a caller should null its pointer beforehand to tell an
  // unserved scheme from an opened stream.
  if (!protocol) return ZY_OK;
  URLHandler* handler = nullptr;
  const ZyResult created = protocol->createHandler(&handler);
  if (ZY_FAILED(created)) return created;
  // A protocol may report success yet supply no handler; the calls below need one.
  if (!handler) return ZY_E_FAIL;
  const ZyResult r = forWrite ? handler->openForWrite(url, flags, out) : handler->openForRead(url, flags, out);
  // This reference is dropped whether or not the open worked, so an opened stream that still needs
  // the handler must hold its own.
  handler->Release();
  return r;
}

ZyResult InternetHandlerImpl::openForRead(const URL& url, u32 flags, Com::Unknown** out) {
  return open(url, flags, out, false);
}

ZyResult InternetHandlerImpl::openForWrite(const URL& url, u32 flags, Com::Unknown** out) {
  return open(url, flags, out, true);
}

void InternetHandlerImpl::notifyProtocols(const URL& url) {
  u32 index = 0;
  // find stores the position of its match in index, and the next search resumes one past it.
  // Matches at 1 and 4 lead to searches from 0, 2 and 5.
  for (Protocol* p = Protocol::find(url.scheme(), 0, &index); p; p = Protocol::find(url.scheme(), index + 1, &index))
    p->notify(url);
}

// FactoryImpl

const String& FactoryImpl::getHostName(String& out) {
  // A fixed name; the machine is not queried.
  out = "localhost";
  return out;
}

ZyResult FactoryImpl::createInternetHandler(InternetHandler** out) {
  return create(CLSID_InternetHandlerImpl, InternetHandler::IID, reinterpret_cast<void**>(out));
}

// The string argument is ignored, and ModuleRegistration registers nothing under this class id, so
// the outcome rests on what createInstance finds elsewhere.
ZyResult FactoryImpl::createConnection(const char*, Com::Unknown** out) {
  return create(kConnectionClass, kConnectionInterface, reinterpret_cast<void**>(out));
}

ZyResult FactoryImpl::createURLHandler(const char*, URLHandler** out) {
  return create(kURLHandlerClass, URLHandler::IID, reinterpret_cast<void**>(out));
}

ZyResult FactoryImpl::createListener(Com::Unknown** out) {
  return create(kListenerClass, kListenerInterface, reinterpret_cast<void**>(out));
}

ZyResult FactoryImpl::createMediaObject(MediaObject** out) {
  return create(CLSID_MediaObjectImpl, MediaObject::IID, reinterpret_cast<void**>(out));
}

ZyResult FactoryImpl::createSocket(const char*, Com::Unknown** out) {
  return create(kSocketClass, kSocketInterface, reinterpret_cast<void**>(out));
}

}  // namespace Net
