#include "kernel/store/gindex.h"

#include <new>

#include "kernel/store/oididx.h"
#include "utils/result.h"

ZY_REGISTER_STORABLE(IndexKeyString)
ZY_REGISTER_STORABLE(POS<IndexKey>)
ZY_REGISTER_STORABLE(ZytGenericIndex)
ZY_REGISTER_STORABLE(GenericIndexTree::Node)
ZY_REGISTER_STORABLE(StreamableVector<POS<IndexKey>>)
ZY_REGISTER_STORABLE(StreamableVector<GenericIndexTree::Node::Link>)
ZY_REGISTER_STORABLE(GenericIndexTree)
ZY_REGISTER_STORABLE(PS<IndexKey>)
ZY_REGISTER_STORABLE(StreamableOrderedVector<POS<IndexKey>>)
ZY_REGISTER_STORABLE(StreamableVector<ZytOIDRef<GenericIndexTree::Node>>)

bool VolumeNodeAdopter::adopt(const ZytOIDRefBase& node) {
  return !m_index || m_index->internOne(node, m_class) != 0;
}

void VolumeNodeAdopter::giveBack(const ZytOIDRefBase& node) {
  if (m_index && !node.isNull() && node->owner()) node.destroy();
}

int ZytGenericIndex::add(IndexKey* key, const OID& oid) {
  // The caller's key may be fresh: the index shares it from here on. A key
  // that could not be made (null) adds nothing.
  const POS<IndexKey> held(key);
  if (!key) {
    Utils::raiseError(ZY_E_OUTOFMEMORY);
    return 0;
  }
  // The new nodes go into the index's volume before they are linked.
  VolumeNodeAdopter adopter(record().isNull() ? nullptr : record()->owner(),
                            nativeClassRefOf<GenericIndexTree::Node>());
  Cursor c(*this, true);
  if (!root().isNull() && c.seekPair(held, oid)) return 0;
  return c.insert(held, oid, nullptr, &adopter) ? 1 : -1;
}

bool ZytGenericIndex::findFirst(IndexKey* key, OID& out) {
  const POS<IndexKey> held(key);
  if (!key) return false;
  Cursor c(*this, true);
  if (!c.seek(held)) return false;
  out = c.currentValue();
  return true;
}

bool ZytGenericIndex::remove(IndexKey* key) {
  const POS<IndexKey> held(key);
  if (!key) return false;
  Cursor c(*this, true);
  if (!c.seek(held)) return false;
  BTreeNodeList dropped;
  const bool removed = c.removeCurrent(&dropped);
  for (u32 i = 0; i < dropped.count(); ++i) {
    StorablePtr hold;
    GenericIndexTree::Node* node = btreeNodeOf<GenericIndexTree::Node>(dropped[i], hold, false);
    if (node) node->clearLinks();
    // Deleted from the volume without being listed in memory (nobody finds
    // a dropped node again), which would need memory: a node kept in the
    // volume for want of it would stay there unreachable.
    if (dropped[i]->owner()) dropped[i]->destroy(true, false);
  }
  return removed;
}
