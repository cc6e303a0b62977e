// World sound's stored objects as a database holds them: the first byte
// chooses the class (sound, sample iterator, sound instance, microphone,
// simple sound, audio effect), the rest are its stored values, restored
// field by field through the declared class descriptions and then used as
// the engine uses them: names read and edited, bounds, sources, volumes,
// fades, effect parameters. Stored names may lack their terminator, counts
// may not match their blocks, blocks may be shared between slots.
#include <cstdint>
#include <cstring>

#include "declared_classes.h"
#include "fuzz.h"
#include "kernel/store/classdecl.h"
#include "kernel/store/dstream.h"
#include "kernel/store/generic.h"
#include "kernel/store/jclass_support.h"
#include "kernel/store/metaobj.h"
#include "sound/effect.h"
#include "sound/simplesound.h"
#include "sound/soundmgr.h"
#include "sound/soundobj.h"

namespace {

constexpr u32 kMaxNames = 256;

// A stored text ends where the engine's own copy says it does.
bool ends(const char* name) {
  fuzz::OwnMemory own;
  return strlen(name) + 1 == OwnedCString(name).size();
}

// The descriptions of the classes, found before any input.
ZytOIDRef<> g_classes[6];

String classOf(uint8_t selector) {
  switch (selector % 6) {
    case 0: return storedClassName<ZytSound>();
    case 1: return storedClassName<ZytSampleIterator>();
    case 2: return storedClassName<ZytSoundInstance>();
    case 3: return storedClassName<ZytMicrophone>();
    case 4: return storedClassName<ZytSimpleSound>();
    default: return storedClassName<ZytAudioEffect>();
  }
}

void useSound(ZytSound* s) {
  Box3f box;
  s->getBounds(box);
  const u32 n = s->sampleCount() < kMaxNames ? s->sampleCount() : kMaxNames;
  for (u32 i = 0; i < n; ++i) {
    const char* name = s->sampleName(i);
    if (name) fuzz::check(ends(name), "a name that does not end");
  }
  s->addSample("added");
  if (s->sampleCount()) s->setSampleName(0, "renamed");
  if (s->sampleCount() > 1) s->removeSample(1);
  s->setMinDistance(1.0f);
  s->setFadeTimes(0.5f, 0.5f);
  s->allocateBuffers();
}

void useIterator(ZytSampleIterator* it) {
  // Its sound reference names nothing loadable here.
  (void)it->count();
  (void)it->currentName();
  (void)it->seekName("x");
}

void useInstance(ZytSoundInstance* s) {
  (void)s->isPlaying();
  float factor = 0;
  (void)s->timeScale(&factor);
  s->setVolume(-3.0f);
  s->stop();
  s->clearRequests();
}

void useMicrophone(ZytMicrophone* m) {
  Box3f box;
  m->getBounds(box);
  m->setVolume(-2.0f);
  m->setMode(m->mode() + 1);
  ZytEnvironmentEffectCache cache;
  Utils::Vector<StorablePtr> touched;
  m->updateSounds(nullptr, touched, cache);
}

void useSimpleSound(ZytSimpleSound* s) {
  const char* name = nullptr;
  s32 kind = 0;
  s->source(&name, &kind);
  if (name) fuzz::check(ends(name), "a source that does not end");
  s->setVolume(-1.0f);
  s->setFadeTimes(0.25f, 0.25f);
  (void)s->isPlaying();
  s->stop();
  s->setSource("other", ZytSimpleSound::SOURCE_FILE);
}

void useEffect(ZytAudioEffect* e) {
  e->onLoaded();
  for (s32 p = 0; p < 3; ++p) {
    (void)e->floatParameter(p, 1);
    (void)e->intParameter(p, 1);
  }
  e->setFloatParameter(0, 0, 2.0f);
  e->setIntParameter(1, 0, 4);
  e->setType(e->type() == 1 ? 3 : 1);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLog();
  for (uint8_t c = 0; c < 6; ++c) {
    g_classes[c] = fuzz::declaredClasses().findByName(classOf(c));
    if (g_classes[c].isNull()) fuzz::fail("no description of a world-sound class");
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 << 20) return 0;
  const ZytOIDRef<>& meta = g_classes[data[0] % 6];
  DStream stream(0, String(reinterpret_cast<const char*>(data + 1), u32(size - 1)), nullptr);
  OIDInfo target;
  target.setClassReference(meta);
  u32 loadSize = 0;
  ZytStorableBase* object = genericRestore(target, stream, nullptr, &loadSize);
  // As the store does once an object is loaded.
  if (object) object->onLoaded();
  if (ZytSound* s = dynamic_cast<ZytSound*>(object)) useSound(s);
  if (ZytSampleIterator* it = dynamic_cast<ZytSampleIterator*>(object)) useIterator(it);
  if (ZytSoundInstance* s = dynamic_cast<ZytSoundInstance*>(object)) useInstance(s);
  if (ZytMicrophone* m = dynamic_cast<ZytMicrophone*>(object)) useMicrophone(m);
  if (ZytSimpleSound* s = dynamic_cast<ZytSimpleSound*>(object)) useSimpleSound(s);
  if (ZytAudioEffect* e = dynamic_cast<ZytAudioEffect*>(object)) useEffect(e);
  delete object;
  exitWorldSound();
  return 0;
}
