/*
 * Keeps one record per class id in an ordered vector and answers factories, names, prototype
 * blocks and class references from it. A class name is first turned into an id by oidOfName, and
 * lookups by name or by id both end in the binary search of find. registerClass searches before it
 * adds, fills the new record completely, and inserts it last, so a lookup does not meet a
 * half-built record.
 */
#include "kernel/store/wnminfo.h"

#include <new>

#include <cstring>

#include "kernel/store/oidinfo.h"
#include "utils/kept.h"
#include "utils/result.h"

ZY_REGISTER_STORABLE(StreamableOrderedVector<POS<WNMInfo>>)
ZY_REGISTER_STORABLE(PS<WNMInfo>)
ZY_REGISTER_STORABLE(POS<WNMInfo>)

WNMInfo::WNMInfo(const String& name, StorableFactory factory)
    : m_classId(oidOfName(name.cStr())),
      m_name(name),
      m_factory(factory),
      m_data(nullptr),
      m_length(0) {}

WNMInfo::~WNMInfo() { resetData(); }

OID WNMInfo::oidOfName(const char* name) {
  OID id;
  OID::fromName(id, name ? name : "", 0);
  return id;
}

// A failed copy is not reported here. A new record then keeps its null data, which is what
// registerClass tests for.
void WNMInfo::setData(const void* data, u32 length) {
  if (!data || !length) return;
  m_data = new (std::nothrow) u8[length];
  if (!m_data) return;
  memcpy(m_data, data, length);
  m_length = length;
}

void WNMInfo::resetData() {
  delete[] m_data;
  m_data = nullptr;
  m_length = 0;
}

void WNMInfo::makeClassRef() { m_classRef = ZytOIDRef<>(new (std::nothrow) OIDInfo(m_classId)); }

NativeClassRegistry& NativeClassRegistry::instance() {
  static NativeClassRegistry* registry = Utils::keptObject<NativeClassRegistry>();
  return *registry;
}

// Binary search over [lo, hi). A record that compares greater than the wanted id sends the search
// to higher indices, so the vector must be in descending compare order. An empty vector answers
// null at once.
WNMInfo* NativeClassRegistry::find(const OID& classId) const {
  const VectorType& records = vector();
  u32 lo = 0, hi = records.count();
  while (lo < hi) {
    const u32 mid = lo + (hi - lo) / 2;
    WNMInfo* info = records[mid].get();
    const int c = OID::compare(info->classId(), classId);
    if (c == 0) return info;
    if (c > 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return nullptr;
}

const ZytOIDRefBase& NativeClassRegistry::registerClass(const String& name, StorableFactory factory,
                                                        const void* data, u32 length) {
  const OID classId = WNMInfo::oidOfName(name.cStr());
  WNMInfo* existing = find(classId);
  // A repeat's factory and block are ignored, even if they differ from the first ones.
  if (existing) return existing->classRef();
  WNMInfo* info = new (std::nothrow) WNMInfo(name, factory);
  if (!info) {
    Utils::raiseError(ZY_E_OUTOFMEMORY);
    return ZytOIDRef<>::nullRef();
  }
  // Listed whole or not at all; the holder lets a class not listed go.
  const POS<WNMInfo> held(info);
  info->setData(data, length);
  // The class record last: a record no store lists is never given back.
  if (info->name().length() != name.length() || (data && length && !info->data()) ||
      !vector().reserve(vector().count() + 1) || (info->makeClassRef(), info->classRef().isNull())) {
    // Reached when the name copy came out short, the block was not copied, the vector could not
    // grow, or the class record was not made. The tests run in that order and stop at the first
    // failure.
    Utils::raiseError(ZY_E_OUTOFMEMORY);
    return ZytOIDRef<>::nullRef();
  }
  (void)vector().insert(held);  // room reserved above
  return info->classRef();
}

const ZytOIDRefBase& NativeClassRegistry::findByName(const char* name, const void** data,
                                                     u32* length) const {
  WNMInfo* info = find(WNMInfo::oidOfName(name));
  if (!info) return ZytOIDRef<>::nullRef();
  // A class registered without a block still counts as found, and the caller then gets null and 0.
  if (data) *data = info->data();
  if (length) *length = info->length();
  return info->classRef();
}

ZytStreamable* NativeClassRegistry::createInstance(const OID& classId) const {
  WNMInfo* info = find(classId);
  // A class registered with a prototype only cannot be made here.
  if (!info || !info->factory()) return nullptr;
  return info->factory()();
}

bool NativeClassRegistry::canCreate(const OID& classId) const {
  WNMInfo* info = find(classId);
  return info && info->factory();
}

String NativeClassRegistry::nameOfId(const OID& classId) const {
  WNMInfo* info = find(classId);
  return info ? info->name() : String();
}

const ZytOIDRefBase& NativeClassRegistry::refOfId(const OID& classId) const {
  WNMInfo* info = find(classId);
  return info ? info->classRef() : ZytOIDRef<>::nullRef();
}

// Unlike findByName, a known class without a block answers false here, and the outputs keep their
// old values.
bool NativeClassRegistry::findDataById(const OID& classId, const void** data, u32* length) const {
  WNMInfo* info = find(classId);
  if (!info || !info->data()) return false;
  if (data) *data = info->data();
  if (length) *length = info->length();
  return true;
}
