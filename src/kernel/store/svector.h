// Streamable containers: vectors that write themselves to a data stream,
// and counted pointers (P) that stream their pointee (PS, POS).
#pragma once

#include <type_traits>
#include <utility>

#include "kernel/store/classreg.h"
#include "kernel/store/dstream.h"
#include "kernel/store/oid.h"
#include "kernel/store/oidref.h"
#include "kernel/store/storable.h"
#include "utils/result.h"
#include "utils/vector.h"

// A counted pointer to a T with addRef and releaseCount; the last release
// destroys the pointee.
template <typename T>
class P {
public:
  P() : m_ptr(nullptr) {}
  explicit P(T* ptr) : m_ptr(ptr) {
    if (m_ptr) m_ptr->addRef();
  }
  P(const P& other) : m_ptr(other.m_ptr) {
    if (m_ptr) m_ptr->addRef();
  }
  ~P() { release(); }
  P& operator=(const P& other) {
    T* ptr = other.m_ptr;
    if (ptr) ptr->addRef();
    release();
    m_ptr = ptr;
    return *this;
  }
  void release() {
    T* ptr = m_ptr;
    m_ptr = nullptr;
    if (ptr && ptr->releaseCount() == 0) delete ptr;
  }
  // Hands the pointee and its count to the caller.
  T* detach() {
    T* ptr = m_ptr;
    m_ptr = nullptr;
    return ptr;
  }
  T* get() const { return m_ptr; }
  T* operator->() const { return m_ptr; }
  T& operator*() const { return *m_ptr; }
  explicit operator bool() const { return m_ptr != nullptr; }

private:
  T* m_ptr;
};

// A counted pointer that streams its pointee as an object.
template <typename T>
class PS : public ZytStreamable {
public:
  PS() {}
  explicit PS(T* ptr) : m_ptr(ptr) {}
  PS(const PS& other) : ZytStreamable(), m_ptr(other.m_ptr) {}
  PS& operator=(const PS& other) {
    m_ptr = other.m_ptr;
    return *this;
  }
  ~PS() override { m_ptr.release(); }

  // '@' the pointee's class id, then its values; a null pointee writes the
  // null id.
  ZyResult write(DStream& stream) override {
    if (!m_ptr) {
      stream.writeOid(OID::null());
      return ZY_OK;
    }
    return stream.writeObject(*m_ptr);
  }
  // A made object that is not a T is dropped; the pointer stays null.
  ZyResult read(DStream& stream) override {
    release();
    ZytStreamable* made = nullptr;
    const ZyResult r = stream.readPolymorphic(made);
    T* typed = dynamic_cast<T*>(made);
    if (ZY_SUCCEEDED(r) && typed) {
      m_ptr = P<T>(typed);
    } else if (made) {
      delete made;
    }
    return r;
  }
  const ZytOIDRefBase& nativeClass() override { return nativeClassRefOf<PS<T>>(); }
  String className() override { return storedClassName<PS<T>>(); }

  virtual void release() { m_ptr.release(); }

  T* get() const { return m_ptr.get(); }
  T* operator->() const { return m_ptr.get(); }
  void set(T* ptr) { m_ptr = P<T>(ptr); }

protected:
  P<T> m_ptr;
};

// A PS ordered by its pointee (null before everything).
template <typename T>
class POS : public PS<T> {
public:
  POS() {}
  explicit POS(T* ptr) : PS<T>(ptr) {}

  const ZytOIDRefBase& nativeClass() override { return nativeClassRefOf<POS<T>>(); }
  String className() override { return storedClassName<POS<T>>(); }

  bool operator==(const POS& o) const {
    if (!this->get() || !o.get()) return this->get() == o.get();
    return *this->get() == *o.get();
  }
  bool operator<(const POS& o) const {
    if (!o.get()) return false;
    if (!this->get()) return true;
    return *this->get() < *o.get();
  }
};

// Element forms inside streamed vectors.
inline ZyResult writeStreamElement(DStream& s, const OID& v) {
  s.writeOid(v);
  return ZY_OK;
}
inline ZyResult readStreamElement(DStream& s, OID& v) { return s.readOid(v); }
inline ZyResult writeStreamElement(DStream& s, const ZytOIDRefBase& v) {
  s.writeReference(v);
  return ZY_OK;
}
inline ZyResult readStreamElement(DStream& s, ZytOIDRefBase& v) { return s.readReference(v); }
template <typename T>
ZyResult writeStreamElement(DStream& s, const PS<T>& v) {
  return s.writeObject(const_cast<PS<T>&>(v));
}
template <typename T>
ZyResult readStreamElement(DStream& s, PS<T>& v) {
  return s.readObject(v);
}

// Ids, and the key types laid out as ids, go as one run.
template <typename V>
struct StreamsAsOidRun {
  typedef typename std::remove_cv<typename std::remove_reference<decltype(std::declval<V&>()[0])>::type>::type
      Element;
  static const bool value = std::is_base_of<OID, Element>::value && sizeof(Element) == sizeof(OID);
};

template <typename V>
ZyResult writeStreamVector(DStream& stream, const V& vector) {
  stream.writeUInt32(vector.count());
  if constexpr (StreamsAsOidRun<V>::value) {
    stream.writeOids(vector.data(), vector.count());
  } else {
    for (u32 i = 0; i < vector.count(); ++i) {
      const ZyResult r = writeStreamElement(stream, vector[i]);
      if (ZY_FAILED(r)) return r;
    }
  }
  return ZY_OK;
}

template <typename V>
ZyResult readStreamVector(DStream& stream, V& vector) {
  u32 count = 0;
  ZyResult r = stream.readUInt32(count);
  if (ZY_FAILED(r)) return r;
  // Every element takes at least one byte: a larger count is corrupt and
  // must not size an allocation.
  if (count > stream.remaining()) return stream.reportCorrupt();
  if (!vector.setCapacity(count)) return ZY_E_OUTOFMEMORY;
  if constexpr (StreamsAsOidRun<V>::value) {
    return stream.readOids(vector.data(), count);
  } else {
    for (u32 i = 0; i < count; ++i) {
      r = readStreamElement(stream, vector[i]);
      if (ZY_FAILED(r)) return r;
    }
    return ZY_OK;
  }
}

// A vector's stream form under the class id of the vector class the stored
// form names (a node keeps its keys in a plain vector but stores them as
// an ordered one).
template <typename Named, typename V>
ZyResult writeStreamVectorAs(DStream& stream, const V& vector) {
  const OID& id = storedClassId<Named>();
  if (!OID::isSet(id)) return Utils::raiseError(ZY_E_OUTOFMEMORY);
  stream.writeOid(id);
  return writeStreamVector(stream, vector);
}

template <typename T>
class StreamableVector : public ZytStreamable {
public:
  ZyResult write(DStream& stream) override { return writeStreamVector(stream, m_vector); }
  ZyResult read(DStream& stream) override { return readStreamVector(stream, m_vector); }
  const ZytOIDRefBase& nativeClass() override { return nativeClassRefOf<StreamableVector<T>>(); }
  String className() override { return storedClassName<StreamableVector<T>>(); }

  Utils::Vector<T>& vector() { return m_vector; }
  const Utils::Vector<T>& vector() const { return m_vector; }
  // 12 plus the capacity times the stored element size.
  u32 memoryUse(u32 elementSize) const { return 12 + m_vector.capacity() * elementSize; }

private:
  Utils::Vector<T> m_vector;
};

template <typename T>
class StreamableOrderedVector : public ZytStreamable {
public:
  typedef Utils::OrderedVector<T, Utils::OrderByLess<T>> VectorType;

  ZyResult write(DStream& stream) override { return writeStreamVector(stream, m_vector); }
  // Not re-sorted: the stream was written in order.
  ZyResult read(DStream& stream) override { return readStreamVector(stream, m_vector); }
  const ZytOIDRefBase& nativeClass() override {
    return nativeClassRefOf<StreamableOrderedVector<T>>();
  }
  String className() override { return storedClassName<StreamableOrderedVector<T>>(); }

  VectorType& vector() { return m_vector; }
  const VectorType& vector() const { return m_vector; }
  u32 memoryUse(u32 elementSize) const { return 12 + m_vector.capacity() * elementSize; }

private:
  VectorType m_vector;
};
