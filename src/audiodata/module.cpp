// The audio-data module's start-up and exit: every class factory, then the
// two codecs joining the manager's registry.
#include "audiodata/converter.h"
#include "audiodata/format.h"
#include "audiodata/location.h"
#include "audiodata/manager.h"
#include "audiodata/ps2codec.h"
#include "audiodata/sample.h"

namespace AudioData {

namespace {

// Takes the manager from its class factory for just this call and gives the reference back at the
// end. With no manager it returns quietly, so neither start-up nor exit learns that the codec was
// skipped.
void joinRegistry(const Com::Guid& codec, bool join) {
  Manager* manager = nullptr;
  create(CLSID_ManagerImpl, &manager);
  if (!manager) return;
  if (join)
    manager->registerCodec(codec, nullptr);
  else
    manager->unregisterCodec(codec);
  manager->Release();
}

struct ModuleRegistration {
  ModuleRegistration() {
    // Comes first because joinRegistry below creates the manager by class id; without this factory
    // the codecs would silently stay out of the registry.
    ManagerImpl::registerFactory();
    FormatImpl::registerFactory();
    AudioDataLocationImpl::registerFactory();
    SampleImpl::registerFactory();
    ConverterImpl::registerFactory();
    Ps2CodecImpl::registerFactory();
    joinRegistry(CLSID_Ps2CodecImpl, true);
    Ps2StereoCodecImpl::registerFactory();
    joinRegistry(CLSID_Ps2StereoCodecImpl, true);
  }
  // Undoes the constructor in reverse: a codec leaves the registry before its own factory is
  // revoked, and the manager's factory goes last because joinRegistry still needs it.
  ~ModuleRegistration() {
    joinRegistry(CLSID_Ps2StereoCodecImpl, false);
    Com::revokeClassFactory(CLSID_Ps2StereoCodecImpl);
    joinRegistry(CLSID_Ps2CodecImpl, false);
    Com::revokeClassFactory(CLSID_Ps2CodecImpl);
    Com::revokeClassFactory(CLSID_ConverterImpl);
    Com::revokeClassFactory(CLSID_SampleImpl);
    Com::revokeClassFactory(CLSID_AudioDataLocationImpl);
    Com::revokeClassFactory(CLSID_FormatImpl);
    Com::revokeClassFactory(CLSID_ManagerImpl);
  }
};

ModuleRegistration s_registration;

}  // namespace

}  // namespace AudioData
