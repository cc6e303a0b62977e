// What world sound shares about the components it uses: a counted holder
// of an interface pointer, components made by class id for the length of a
// scope, and its log lines (category "sound"; errors at level -3, warnings
// at -2). The line a ..._AT site cites is a fixed value, not __LINE__: the
// lines the log shows stay the same when the code moves.
#pragma once

#include "audio/audio.h"
#include "audiodata/audiodata.h"
#include "utils/log.h"

#define ZY_SOUND_ERROR_AT(source, line, ...) \
  Utils::Log::writeNamed(nullptr, Utils::LOG_ERROR, "sound", -3, source, line, __VA_ARGS__)
#define ZY_SOUND_WARNING_AT(source, line, ...) \
  Utils::Log::writeNamed(nullptr, Utils::LOG_WARNING, "sound", -2, source, line, __VA_ARGS__)
#define ZY_SOUND_ERROR(...) ZY_SOUND_ERROR_AT(kSource, __LINE__, __VA_ARGS__)
#define ZY_SOUND_WARNING(...) ZY_SOUND_WARNING_AT(kSource, __LINE__, __VA_ARGS__)

namespace WorldSound {

// One counted reference to an interface, or none.
template <class I>
class ComRef {
public:
  ComRef() : m_ptr(nullptr) {}
  // Adds a reference.
  explicit ComRef(I* p) : m_ptr(p) {
    if (m_ptr) m_ptr->AddRef();
  }
  ComRef(const ComRef& o) : ComRef(o.m_ptr) {}
  ComRef(ComRef&& o) noexcept : m_ptr(o.m_ptr) { o.m_ptr = nullptr; }
  ~ComRef() { reset(); }
  ComRef& operator=(const ComRef& o) {
    assign(o.m_ptr);
    return *this;
  }
  ComRef& operator=(ComRef&& o) noexcept {
    if (this != &o) {
      reset();
      m_ptr = o.m_ptr;
      o.m_ptr = nullptr;
    }
    return *this;
  }

  // Counts the new value before it drops the old.
  void assign(I* p) {
    if (p) p->AddRef();
    I* old = m_ptr;
    m_ptr = p;
    if (old) old->Release();
  }
  void reset() {
    I* old = m_ptr;
    m_ptr = nullptr;
    if (old) old->Release();
  }
  // For out arguments that hand over a counted pointer.
  I** out() {
    reset();
    return &m_ptr;
  }
  // Hands the reference to the caller's out argument.
  void handOut(I** out) {
    if (out) {
      *out = m_ptr;
      m_ptr = nullptr;
    }
  }
  I* get() const { return m_ptr; }
  I* operator->() const { return m_ptr; }
  explicit operator bool() const { return m_ptr != nullptr; }

private:
  I* m_ptr;
};

// A new component of class clsid seen as I; null when it cannot be made.
template <class I>
ComRef<I> createAudio(const Com::Guid& clsid) {
  ComRef<I> p;
  Audio::create(clsid, p.out());
  return p;
}
template <class I>
ComRef<I> createAudioData(const Com::Guid& clsid) {
  ComRef<I> p;
  AudioData::create(clsid, p.out());
  return p;
}

}  // namespace WorldSound
