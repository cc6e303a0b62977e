#include "kernel/store/gindex.h"

#include "kernel/store/oididx.h"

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

int ZytGenericIndex::add(IndexKey* key, const OID& oid) {
  // The caller's key may be fresh: the index shares it from here on.
  const POS<IndexKey> held(key);
  BTreeNodeList created;
  Cursor c(*this, true);
  const bool added = c.insertOrAssign(held, oid, &created);
  OIDIndex* owner = record().isNull() ? nullptr : record()->owner();
  for (u32 i = 0; owner && i < created.count(); ++i)
    owner->internOne(created[i], nativeClassRefOf<GenericIndexTree::Node>());
  return added ? 1 : 0;
}

bool ZytGenericIndex::findFirst(IndexKey* key, OID& out) {
  const POS<IndexKey> held(key);
  Cursor c(*this, true);
  if (!c.seek(held)) return false;
  out = c.currentValue();
  return true;
}

bool ZytGenericIndex::remove(IndexKey* key) {
  const POS<IndexKey> held(key);
  Cursor c(*this, true);
  if (!c.seek(held)) return false;
  BTreeNodeList dropped;
  const bool removed = c.removeCurrent(&dropped);
  for (u32 i = 0; i < dropped.count(); ++i) {
    StorablePtr hold;
    GenericIndexTree::Node* node = btreeNodeOf<GenericIndexTree::Node>(dropped[i], hold, false);
    if (node) node->clearLinks();
    if (dropped[i]->owner()) dropped[i].destroy();
  }
  return removed;
}
