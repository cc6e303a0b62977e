/*
 * Answers questions about sound data and keeps loaded sounds under slot numbers. The kind and info
 * calls wrap their input in a FileSource or MemorySource and need no other service. Loading first
 * obtains the manager and the buffer factory, lets the manager make a sample, and passes it to
 * keep, which adds a buffer and files both in a slot. That slot number is what getLoaded and
 * releaseLoaded take.
 */
#include "audio/soundhelper.h"

#include <new>

#include "audio/soundfile.h"

namespace Audio {

namespace {

Com::SingletonClassFactory<SoundHelperImpl>* s_factory = nullptr;

template <class I>
void drop(I*& p) {
  if (p) p->Release();
  p = nullptr;
}

// Runs fn on the file of a path from its base offset; the file is closed
// again whatever fn answers.
template <class Fn>
ZyResult withFile(const char* path, Fn fn) {
  // A null path is never passed to sysFileOpen and ends as E_CANNOT_OPEN.
  const SysFileHandle file = path ? sysFileOpen(path, SYS_FILE_READ, 0) : SYS_FILE_INVALID;
  if (file < 0) return E_CANNOT_OPEN;
  const ZyResult r = fn(file);
  sysFileClose(file);
  return r;
}

}  // namespace

SoundHelperImpl::Slot::Slot(Buffer* b, Sample* s) : buffer(b), sample(s) {
  if (buffer) buffer->AddRef();
  if (sample) sample->AddRef();
}

SoundHelperImpl::Slot& SoundHelperImpl::Slot::operator=(const Slot& other) {
  if (other.buffer) other.buffer->AddRef();
  if (other.sample) other.sample->AddRef();
  drop(buffer);
  drop(sample);
  buffer = other.buffer;
  sample = other.sample;
  return *this;
}

SoundHelperImpl::Slot::~Slot() {
  drop(sample);
  drop(buffer);
}

void SoundHelperImpl::registerFactory() {
  // Later calls register the same factory again rather than making a second one.
  if (!s_factory) s_factory = new (std::nothrow) Com::SingletonClassFactory<SoundHelperImpl>;
  Com::registerClassFactory(CLSID_SoundHelperImpl, s_factory);
}

void SoundHelperImpl::resetFactory() {
  if (s_factory) s_factory->reset();
}

SoundHelperImpl::SoundHelperImpl() : m_manager(nullptr), m_factory(nullptr) {}

SoundHelperImpl::~SoundHelperImpl() {
  drop(m_factory);
  drop(m_manager);
  m_slots.clear();
}

ZyResult SoundHelperImpl::mimeSubtype(int kind, String& out) {
  switch (kind) {
    case KIND_WAV: out = "wav"; return ZY_OK;
    case KIND_VAG: out = "x-vag"; return ZY_OK;
    case KIND_SVAG: out = "x-s-vag"; return ZY_OK;
    default: out = ""; return E_BAD_FORMAT;
  }
}

ZyResult SoundHelperImpl::kindOfFile(const char* path, u32 baseOffset, u32 unused, int* kind) {
  // The file is opened before kind is checked, so a bad path is reported ahead of a null kind.
  return withFile(path, [&](SysFileHandle file) { return kindOfOpenFile(file, baseOffset, unused, kind); });
}

ZyResult SoundHelperImpl::kindOfOpenFile(SysFileHandle file, u32 baseOffset, u32, int* kind) {
  if (!kind) return ZY_E_INVALIDARG;
  // The handle stays the caller's and is not closed here.
  return detectSoundKind(FileSource(file, baseOffset), kind);
}

ZyResult SoundHelperImpl::kindOfMemory(const void* block, u32 size, int* kind) {
  if (!kind) return ZY_E_INVALIDARG;
  return detectSoundKind(MemorySource(block, size), kind);
}

ZyResult SoundHelperImpl::infoOfFile(const char* path, u32 baseOffset, u32, int expectedKind, SoundInfo* info) {
  return withFile(path,
                  [&](SysFileHandle file) { return readSoundInfo(FileSource(file, baseOffset), expectedKind, info); });
}

ZyResult SoundHelperImpl::infoOfMemory(const void* block, u32 size, int expectedKind, SoundInfo* info) {
  return readSoundInfo(MemorySource(block, size), expectedKind, info);
}

// Runs at the start of every load and creates only what is still null, so a service that could not
// be made earlier is tried again.
bool SoundHelperImpl::haveServices() {
  if (!m_manager || !m_factory) {
    if (!m_manager) create(CLSID_ManagerImpl, &m_manager);
    if (!m_factory) create(CLSID_BufferFactoryImpl, &m_factory);
  }
  return m_manager && m_factory;
}

// Takes over the caller's reference to sample once made is a success; a failed made is passed
// straight back.
ZyResult SoundHelperImpl::keep(ZyResult made, Sample* sample, int mode, u32* slot) {
  if (ZY_FAILED(made)) return made;
  Buffer* buffer = nullptr;
  ZyResult r = m_factory->createEmptyBuffer(sample->dataSize(), mode, &buffer);
  if (ZY_SUCCEEDED(r)) r = sample->setBuffer(buffer);
  if (ZY_SUCCEEDED(r)) {
    u32 index = 0;
    while (index < m_slots.count() && m_slots[index].buffer) ++index;
    if (index == m_slots.count() && m_slots.append(Slot()) < 0) r = ZY_E_OUTOFMEMORY;
    if (ZY_SUCCEEDED(r)) {
      // The slot takes references of its own, and those of the temporary go when it is destroyed.
      // The objects therefore outlive the two drops below.
      m_slots[index] = Slot(buffer, sample);
      if (slot) *slot = index;
      r = ZY_OK;
    }
  }
  // Reached on success and failure alike, this gives up the references from creation. After a
  // failure no slot refers to the pair.
  drop(buffer);
  drop(sample);
  return r;
}

ZyResult SoundHelperImpl::loadFile(const char* path, u32, u32, int kind, int mode, u32* slot) {
  if (!haveServices()) return E_NO_DEVICE;
  Sample* sample = nullptr;
  // The two unnamed arguments have no effect; zeros are passed in their place.
  const ZyResult r = m_manager->createSampleFromFile(path, 0, 0, kind, &sample);
  return keep(r, sample, mode, slot);
}

ZyResult SoundHelperImpl::loadOpenFile(SysFileHandle file, u32 baseOffset, u32 size, int kind, int mode, u32* slot) {
  if (!haveServices()) return E_NO_DEVICE;
  Sample* sample = nullptr;
  const ZyResult r = m_manager->createSampleFromOpenFile(file, baseOffset, size, kind, &sample);
  return keep(r, sample, mode, slot);
}

// Either out pointer may be null if that object is not wanted. Each object handed out carries an
// added reference, which the caller must release. With E_BAD_INDEX neither pointer is written.
ZyResult SoundHelperImpl::getLoaded(u32 slot, Sample** sample, Buffer** buffer) {
  if (slot >= m_slots.count() || !m_slots[slot].buffer) return E_BAD_INDEX;
  const Slot& s = m_slots[slot];
  if (sample) {
    *sample = s.sample;
    s.sample->AddRef();
  }
  if (buffer) {
    *buffer = s.buffer;
    s.buffer->AddRef();
  }
  return ZY_OK;
}

ZyResult SoundHelperImpl::releaseLoaded(u32 slot) {
  if (slot >= m_slots.count() || !m_slots[slot].buffer) return E_BAD_INDEX;
  // Assigning an empty Slot drops the helper's references but leaves the entry in place, so other
  // slot numbers stay valid and this one can be reused. Objects obtained through getLoaded live on
  // until their holders release them.
  m_slots[slot] = Slot();
  return ZY_OK;
}

}  // namespace Audio
