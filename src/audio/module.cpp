// The audio module's start-up and exit: its class factories. The drivers
// register themselves as static objects of their own files.
#include "audio/buffer.h"
#include "audio/context.h"
#include "audio/manager.h"
#include "audio/sound.h"
#include "audio/soundhelper.h"

namespace Audio {

namespace {

struct ModuleRegistration {
  ModuleRegistration() {
    ManagerImpl::registerFactory();
    BufferFactoryImpl::registerFactory();
    ContextImpl::registerFactory();
    ListenerImpl::registerFactory();
    SoundHelperImpl::registerFactory();
  }
  ~ModuleRegistration() {
    Com::revokeClassFactory(CLSID_SoundHelperImpl);
    Com::revokeClassFactory(CLSID_ListenerImpl);
    Com::revokeClassFactory(CLSID_ContextImpl);
    Com::revokeClassFactory(CLSID_BufferFactoryImpl);
    Com::revokeClassFactory(CLSID_ManagerImpl);
  }
};

ModuleRegistration s_registration;

}  // namespace

void resetSingletons() {
  SoundHelperImpl::resetFactory();
  BufferFactoryImpl::resetFactory();
  ManagerImpl::resetFactory();
}

}  // namespace Audio
