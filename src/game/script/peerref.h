// Counted handles through which scripts and variants refer to message
// peers: one Handle per peer holds the peer, any number of PointerRefs
// hold the handle. The script repository can empty a handle, so every
// reference through it then reaches nothing.
#pragma once

#include "game/entity/entityif.h"
#include "utils/object.h"

namespace Zy {

template <class T>
class Handle : public Utils::Object {
public:
  // Takes a reference to p (null allowed).
  explicit Handle(T* p) : m_p(p) {
    if (m_p) m_p->AddRef();
  }
  ~Handle() override { release(); }

  T* get() const { return m_p; }
  // Lets the peer go; the handle stays and reaches nothing.
  void release() {
    T* p = m_p;
    m_p = nullptr;
    if (p) p->Release();
  }

private:
  T* m_p;
};

template <class T>
class PointerRef : public Utils::Object {
public:
  // Takes a count of the handle (null allowed).
  explicit PointerRef(Handle<T>* handle) : m_handle(Utils::retainObject(handle)) {}
  ~PointerRef() override { dropHandle(); }

  Handle<T>* handle() const { return m_handle; }
  // The peer the handle reaches now, without a reference.
  T* get() const { return m_handle ? m_handle->get() : nullptr; }

protected:
  void dropHandle() {
    Handle<T>* h = m_handle;
    m_handle = nullptr;
    Utils::releaseObject(h);
  }

private:
  Handle<T>* m_handle;
};

// The script repository's reference: when it goes, the repository forgets
// the handle of its peer (without releasing the peer).
class PeerPointerRef : public PointerRef<MessagePeer> {
public:
  explicit PeerPointerRef(Handle<MessagePeer>* handle) : PointerRef<MessagePeer>(handle) {}
  ~PeerPointerRef() override;
};

// Drops one count of a reference (null allowed).
inline void releasePeerRef(PeerPointerRef* ref) { Utils::releaseObject(ref); }

}  // namespace Zy
