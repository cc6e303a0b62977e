// Variant collections and variant maps (varimpl.h): element access, map
// keys kept as copies, key and value lists, comparison.
#include "game/script/varimpl.h"
#include "game/script/vecgrow.h"

#include "game/entity/module.h"

namespace Zy {

namespace {


// A map key as the map keeps it: kinds 1-7 copied, shared kinds shared.
ZytVariant* keyCopy(const ZytVariant* key) {
  // The null check covers a failed allocation; callers test the returned pointer and turn null
  // into ZY_E_OUTOFMEMORY. The new variant comes with a reference the caller must adopt.
  ZytVariant* copy = newVariant();
  if (copy) copy->assign(key);
  return copy;
}

}  // namespace

// ---------------------------------------------------------- collections

ZyResult VariantCollectionImpl::getVariant(u32 index, ZytVariant** out) const {
  if (!out) return ZY_E_INVALIDARG;
  *out = nullptr;
  if (index >= m_elements.count()) return ZY_E_INDEX_OUTSIDE;
  shareOut(m_elements[index].get(), out);
  return ZY_OK;
}

// Goes through a local ZytVariant pointer because the out types differ. An index past the end
// leaves null in *out, since getVariant clears v before its range check.
ZyResult VariantCollectionImpl::get(u32 index, Variant** out) const {
  if (!out) return ZY_E_INVALIDARG;
  ZytVariant* v = nullptr;
  const ZyResult r = getVariant(index, &v);
  *out = v;
  return r;
}

ZyResult VariantCollectionImpl::setVariant(u32 index, ZytVariant* element) {
  // The largest index is refused because index + 1 would wrap to 0 and the resize below would
  // shrink the list instead of growing it.
  if (index == 0xFFFFFFFFu) return ZY_E_INDEX_OUTSIDE;
  // Writing past the end grows the list: with 2 elements, setting index 5 resizes to 6, and
  // positions 2 to 4 get no value here.
  if (index >= m_elements.count() && !m_elements.resize(index + 1)) return ZY_E_OUTOFMEMORY;
  m_elements[index].set(element);
  return ZY_OK;
}

ZyResult VariantCollectionImpl::appendVariant(ZytVariant* element) {
  // A collection a script grows one element at a time doubles.
  roomForOneMore(m_elements);
  return m_elements.append(VariantRef(element)) < 0 ? ZY_E_OUTOFMEMORY : ZY_OK;
}

bool VariantCollectionImpl::appendAll(const VariantCollectionImpl& other) {
  // The count is read once, so appending a collection to itself adds its original elements and
  // stops.
  const u32 n = other.m_elements.count();
  // Summed in 64 bits so a huge total fails the limit check: 0xFFFFFFF0 + 0x20 gives 0x100000010,
  // where 32 bits would wrap to 0x10. Reserving before the loop means a refusal leaves the
  // collection as it was.
  const u64 total = (u64)m_elements.count() + n;
  if (total >= 0xFFFFFFFFu || !m_elements.reserve((u32)total)) return false;
  for (u32 i = 0; i < n; ++i)
    if (m_elements.append(other.m_elements[i]) < 0) return false;  // not after the reserve
  return true;
}

ZyResult VariantCollectionImpl::set(u32 index, Com::Unknown* element) {
  ComRef<ZytVariant> v;
  v.adopt(queryVariant(element));
  return setVariant(index, v.get());
}

ZyResult VariantCollectionImpl::append(Com::Unknown* element) {
  ComRef<ZytVariant> v;
  v.adopt(queryVariant(element));
  return appendVariant(v.get());
}

ZyResult VariantCollectionImpl::removeAt(u32 index) {
  if (index >= m_elements.count()) return ZY_E_INDEX_OUTSIDE;
  // Released after the gap is closed: its destruction may reach us.
  VariantRef gone = m_elements[index];
  m_elements.removeAt(index);
  return ZY_OK;
}

// ----------------------------------------------------------------- maps

VariantMapImpl::Tree::Node* VariantMapImpl::findKey(const ZytVariant* key) const {
  return m_tree.findWith(key, [](const ZytVariant* k, const VariantRef& nodeKey) {
    return variantCompare(k, nodeKey.get());
  });
}

ZyResult VariantMapImpl::clear() {
  // m_lastFound is a bare pointer into the tree, so it has to go before the nodes do.
  m_lastFound = nullptr;
  m_tree.clear();
  return ZY_OK;
}

ZyResult VariantMapImpl::putVariant(const ZytVariant* key, ZytVariant* value) {
  if (!key) return ZY_E_INVALIDARG;
  // An existing key keeps its node and its stored copy; just the value is replaced. A new key is
  // inserted without a value, which the set at the end fills in.
  Tree::Node* node = findKey(key);
  if (!node) {
    VariantRef copy;
    copy.adopt(keyCopy(key));
    if (!copy) return ZY_E_OUTOFMEMORY;
    bool inserted = false;
    node = m_tree.insert(copy, &inserted);
    if (!node) return ZY_E_OUTOFMEMORY;
  }
  node->value.set(value);
  return ZY_OK;
}

// A missing key leaves *out untouched, unlike the collection's getVariant, which nulls it first.
ZyResult VariantMapImpl::getVariant(const ZytVariant* key, ZytVariant** out) const {
  if (!out) return ZY_E_INVALIDARG;
  const Tree::Node* node = findKey(key);
  if (!node) return ZY_E_LISTENER_NOT_REGISTERED;
  shareOut(node->value.get(), out);
  return ZY_OK;
}

// Lends the map's own pointer without adding a reference. Null means either no such key or a key
// stored with a null value.
ZytVariant* VariantMapImpl::valueOf(const ZytVariant* key) const {
  const Tree::Node* node = findKey(key);
  return node ? node->value.get() : nullptr;
}

namespace {

// variantCompare of a key of the given kind against a node's key, up to
// the kind; 0 when the kinds agree and the values are to be compared.
int kindOrder(s32 kind, const VariantRef& nodeKey) {
  // A node without a key sorts before every probe. This order has to agree with variantCompare, or
  // the typed lookups would turn the wrong way in a tree searched by both.
  if (!nodeKey) return 1;
  const s32 other = implOf(nodeKey.get())->VariantImpl::kind();
  return kind == other ? 0 : (kind < other ? -1 : 1);
}

}  // namespace

template <class Q, class Order>
ZytVariant* VariantMapImpl::valueFound(const Q& probe, Order order) const {
  // Repeated lookups of one key skip the tree walk: the last node found is tried first, with the
  // same order as the search, so a different key costs one extra comparison. A miss keeps the
  // remembered node. Even this const lookup writes to the map.
  if (m_lastFound && order(probe, m_lastFound->key) == 0) return m_lastFound->value.get();
  const Tree::Node* node = m_tree.findWith(probe, order);
  if (!node) return nullptr;
  m_lastFound = node;
  return node->value.get();
}

// Searches with the bare integer, so the caller needs no variant for the key. The kind is settled
// first, and integerValue is read once the node is known to hold an integer.
ZytVariant* VariantMapImpl::valueOfInteger(s32 key) const {
  return valueFound(key, [](s32 k, const VariantRef& nodeKey) {
    if (const int c = kindOrder(VARIANT_INTEGER, nodeKey)) return c;
    const s32 n = implOf(nodeKey.get())->integerValue();
    // Compared rather than subtracted, since 2000000000 minus -2000000000 would overflow s32.
    return k < n ? -1 : (k > n ? 1 : 0);
  });
}

ZytVariant* VariantMapImpl::valueOfText(const Utils::String& key) const {
  return valueFound(&key, [](const Utils::String* k, const VariantRef& nodeKey) {
    // heldString is dereferenced after this check, so a node of another kind never reaches it.
    if (const int c = kindOrder(VARIANT_STRING, nodeKey)) return c;
    const int c = k->compare(*implOf(nodeKey.get())->heldString());
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  });
}

ZyResult VariantMapImpl::removeVariant(const ZytVariant* key) {
  Tree::Node* node = findKey(key);
  if (!node) return ZY_E_LISTENER_NOT_REGISTERED;
  // Forgotten before the erase, whichever key goes, so the next typed lookup cannot touch a freed
  // node.
  m_lastFound = nullptr;
  m_tree.erase(node);
  return ZY_OK;
}

ZyResult VariantMapImpl::put(Com::Unknown* key, Com::Unknown* value) {
  if (!key) return ZY_E_INVALIDARG;
  ComRef<ZytVariant> k, v;
  k.adopt(queryVariant(key));
  v.adopt(queryVariant(value));
  return putVariant(k.get(), v.get());
}

ZyResult VariantMapImpl::get(Com::Unknown* key, Variant** out) const {
  if (!key || !out) return ZY_E_INVALIDARG;
  ComRef<ZytVariant> k;
  k.adopt(queryVariant(key));
  ZytVariant* v = nullptr;
  const ZyResult r = getVariant(k.get(), &v);
  // Written on success alone, so a failed lookup leaves the caller's pointer as it was.
  if (r >= 0) *out = v;
  return r;
}

ZyResult VariantMapImpl::remove(Com::Unknown* key) {
  if (!key) return ZY_E_INVALIDARG;
  ComRef<ZytVariant> k;
  k.adopt(queryVariant(key));
  return removeVariant(k.get());
}

ZyResult VariantMapImpl::getKeysAndValues(VariantCollection* keys, VariantCollection* values) const {
  if (!keys && !values) return ZY_E_INVALIDARG;
  // One walk fills both lists, so position i in keys belongs to position i in values when both
  // start out equally long. Entries are added after whatever the lists already hold, and a failure
  // leaves those added so far.
  for (Tree::Node* node = m_tree.first(); node; node = Tree::next(node)) {
    if (keys) {
      // The caller gets a copy: changing it must not move a key.
      ComRef<ZytVariant> k;
      k.adopt(keyCopy(node->key.get()));
      if (!k || keys->append(k.get()) < 0) return ZY_E_OUTOFMEMORY;
    }
    if (values && values->append(node->value.get()) < 0) return ZY_E_OUTOFMEMORY;
  }
  return ZY_OK;
}

// A map of 1 to "a" and 2 to "b" becomes [[1, "a"], [2, "b"]]. Each pair is a collection of its
// own, wrapped in a variant because the outer collection holds variants.
ZyResult VariantMapImpl::toPairs(ZytVariantCollection* out) const {
  if (!out) return ZY_E_INVALIDARG;
  for (Tree::Node* node = m_tree.first(); node; node = Tree::next(node)) {
    ComRef<ZytVariantCollection> pair;
    pair.adopt(newVariantCollection());
    ComRef<ZytVariant> k, wrapper;
    k.adopt(keyCopy(node->key.get()));
    wrapper.adopt(newVariant());
    // The order matters: the three allocations are tested before any is used, and the pair is
    // complete before its wrapper reaches out.
    if (!pair || !k || !wrapper || pair->appendVariant(k.get()) < 0 ||
        pair->appendVariant(node->value.get()) < 0 || wrapper->setCollection(pair.get()) < 0 ||
        out->appendVariant(wrapper.get()) < 0)
      return ZY_E_OUTOFMEMORY;
  }
  return ZY_OK;
}

ZyResult VariantMapImpl::putAll(const ZytVariantMap* other) {
  if (!other) return ZY_E_INVALIDARG;
  const VariantMapImpl* o = implOf(other);
  // Putting a map into itself would change nothing, so the walk over a tree being written to is
  // avoided.
  if (o == this) return ZY_OK;
  for (Tree::Node* node = o->m_tree.first(); node; node = Tree::next(node)) {
    const ZyResult r = putVariant(node->key.get(), node->value.get());
    if (r < 0) return r;
  }
  return ZY_OK;
}

s32 VariantMapImpl::compare(const ZytVariantMap* other) const {
  const VariantMapImpl* o = other ? implOf(other) : nullptr;
  Tree::Node* a = m_tree.first();
  Tree::Node* b = o ? o->m_tree.first() : nullptr;
  for (;; a = Tree::next(a), b = Tree::next(b)) {
    if (!a) return 0;
    if (!b) return 1;
    // Values count once the keys tie: {1: 5} against {1: 7} ties on key 1, then 5 against 7
    // decides and the answer is -1.
    int c = variantCompare(a->key.get(), b->key.get());
    if (c == 0) c = variantCompare(a->value.get(), b->value.get());
    if (c != 0) return c < 0 ? -1 : 1;
  }
}

// ------------------------------------------------------------ factories

namespace {

// Ties the three class factories to the lifetime of one static object: registered during static
// initialisation, revoked in reverse order when it is destroyed.
struct VariantRegistration {
  VariantRegistration() {
    registerGamedevClass<VariantImpl>(CLSID_VariantImpl);
    registerGamedevClass<VariantCollectionImpl>(CLSID_VariantCollectionImpl);
    registerGamedevClass<VariantMapImpl>(CLSID_VariantMapImpl);
  }
  ~VariantRegistration() {
    Com::revokeClassFactory(CLSID_VariantMapImpl);
    Com::revokeClassFactory(CLSID_VariantCollectionImpl);
    Com::revokeClassFactory(CLSID_VariantImpl);
  }
};
const VariantRegistration s_registration;

}  // namespace

}  // namespace Zy
