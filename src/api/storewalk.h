// Walks over stored objects that outlive the databases they walk: a walk
// standing in a volume that leaves the store ends instead of keeping a
// cursor into a closed index.
#pragma once

#include "kernel/store/oid.h"
#include "kernel/store/oidref.h"
#include "utils/types.h"

class ObjectStoreIterator;
class VolumeHeader;

namespace Zy {

// Told before a database's volume leaves the store.
class VolumeWatcher {
public:
  VolumeWatcher();
  virtual ~VolumeWatcher();
  virtual void volumeClosing(VolumeHeader* volume) = 0;

  // Tells every live watcher.
  static void notifyClosing(VolumeHeader* volume);

private:
  VolumeWatcher(const VolumeWatcher&) = delete;
  VolumeWatcher& operator=(const VolumeWatcher&) = delete;

  VolumeWatcher* m_next;
  VolumeWatcher** m_prevLink;
};

// The stored objects of one volume or of every volume in the store's
// order, optionally of one class only; stands on the first at once.
class StoreWalk {
public:
  // volume null: every volume. classOid null: every object.
  StoreWalk(VolumeHeader* volume, const OID& classOid);
  ~StoreWalk();

  bool isValid() const;
  // The null reference at the end.
  ZytOIDRef<> current() const;
  void next();
  void seek();
  // A walk in the closing volume ends; one over it alone never restarts.
  void volumeClosing(VolumeHeader* volume);

private:
  StoreWalk(const StoreWalk&) = delete;
  StoreWalk& operator=(const StoreWalk&) = delete;

  // Opens the cursor on the store's volume at a position (from 1) and on
  // the following ones until one has a matching object.
  void startFrom(u32 position);
  void drop();

  VolumeHeader* m_fixed;
  bool m_fixedGone;
  OID m_class;
  VolumeHeader* m_volume;
  ObjectStoreIterator* m_cursor;
};

}  // namespace Zy
