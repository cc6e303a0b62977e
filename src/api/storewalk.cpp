/*
 * Walks stored objects with a cursor on one volume at a time, opening the next volume when one
 * runs out. Separately, a global linked list of watchers spreads the news that a volume is
 * closing. A StoreWalk is not on that list, so its owner must forward the news for the cursor to
 * be dropped in time.
 */
#include "api/storewalk.h"

#include <new>

#include "kernel/store/storei.h"
#include "utils/result.h"

namespace Zy {

namespace {
VolumeWatcher* g_watchers = nullptr;
}

// m_prevLink holds the address of whichever pointer names this watcher, the list head or a
// neighbour's m_next, so the destructor unlinks without a search.
VolumeWatcher::VolumeWatcher() : m_next(g_watchers), m_prevLink(&g_watchers) {
  if (g_watchers) g_watchers->m_prevLink = &m_next;
  g_watchers = this;
}

VolumeWatcher::~VolumeWatcher() {
  *m_prevLink = m_next;
  if (m_next) m_next->m_prevLink = m_prevLink;
}

void VolumeWatcher::notifyClosing(VolumeHeader* volume) {
  // The link is read after the call, so volumeClosing must not destroy its own watcher.
  for (VolumeWatcher* w = g_watchers; w; w = w->m_next) w->volumeClosing(volume);
}

StoreWalk::StoreWalk(VolumeHeader* volume, const OID& classOid)
    : m_fixed(volume), m_fixedGone(false), m_class(classOid), m_volume(nullptr), m_cursor(nullptr) {
  seek();
}

StoreWalk::~StoreWalk() { drop(); }

void StoreWalk::drop() {
  delete m_cursor;
  m_cursor = nullptr;
  m_volume = nullptr;
}

bool StoreWalk::isValid() const { return m_cursor && m_cursor->isValid(); }

ZytOIDRef<> StoreWalk::current() const { return isValid() ? m_cursor->current() : ZytOIDRef<>(); }

void StoreWalk::startFrom(u32 position) {
  ObjectStore* store = ObjectStore::instance();
  for (VolumeHeader* v = store->volumeAt(position); v; v = store->volumeAt(++position)) {
    m_cursor = new (std::nothrow) ObjectStoreIterator(v, m_class);
    m_volume = v;
    if (!m_cursor) {
      Utils::raiseError(ZY_E_OUTOFMEMORY);
      return;
    }
    if (m_cursor->isValid()) return;
    drop();
  }
}

void StoreWalk::seek() {
  drop();
  if (m_fixedGone) return;
  if (m_fixed) {
    m_cursor = new (std::nothrow) ObjectStoreIterator(m_fixed, m_class);
    if (!m_cursor) Utils::raiseError(ZY_E_OUTOFMEMORY);
    m_volume = m_fixed;
    return;
  }
  startFrom(1);
}

void StoreWalk::next() {
  if (!isValid()) return;
  m_cursor->next();
  if (m_cursor->isValid() || m_fixed) return;
  // On to the volume after this one, wherever it stands in the list now.
  ObjectStore* store = ObjectStore::instance();
  // With volumes A, B, C and B used up, the search stops at 2 and C opens at 3; had A left
  // meanwhile, it stops at 1 and C opens at 2. It must precede drop, which clears m_volume.
  u32 position = 1;
  while (store->volumeAt(position) && store->volumeAt(position) != m_volume) ++position;
  drop();
  if (store->volumeAt(position)) startFrom(position + 1);
}

void StoreWalk::volumeClosing(VolumeHeader* volume) {
  if (m_fixed == volume) {
    m_fixed = nullptr;
    // A null m_fixed alone would make seek walk every volume; the flag keeps the walk ended.
    m_fixedGone = true;
  }
  if (m_volume == volume) drop();
}

}  // namespace Zy
