/*
 * Cache objects leave their upkeep to their manager, if they have one. A view owns its cell
 * entries, so a pointer from its lookup dies with the view at the latest. Rectangles grow in
 * place.
 */
#include "world/cacheobj.h"

#include "image/pixmap.h"
#include "image/source.h"
#include "world/reslink.h"

CacheObject::~CacheObject() {}

void CacheObject::markUsed() {
  if (m_manager) m_manager->addObject(this);
}

void CacheObject::release() {
  // Without a manager the object deletes itself, so it must come from new.
  if (m_manager)
    m_manager->removeObject(this);
  else
    delete this;
}

void ZytRect::extend(ZytRect& rect, const ZytRect& other) {
  // Each edge moves only outward: x 2..5 extended by 4..9 gives 2..9.
  if (other.minX < rect.minX) rect.minX = other.minX;
  if (other.minY < rect.minY) rect.minY = other.minY;
  if (other.maxX > rect.maxX) rect.maxX = other.maxX;
  if (other.maxY > rect.maxY) rect.maxY = other.maxY;
}

CacheCellEntry::CacheCellEntry() : window{0, 0, 0, 0} { Matrix4::setIdentity(transform); }

CacheView::CacheView()
    : frontClip(0), farClip(0), x0(0), x1(0), y1(0), y0(0), cameraPosition{0, 0, 0}, lodScale(0), current(nullptr),
      environmentPending(1), backgroundNeeded(0), lit(1) {}

CacheView::~CacheView() {
  while (DListRec* rec = cells.popFront()) delete static_cast<CacheCellEntry*>(rec);
}

CacheCellEntry* CacheView::find(const ZytOIDRefBase& cell) const {
  DListRec* head = cells.head();
  if (!head) return nullptr;
  DListRec* rec = head;
  // The list is a ring with no null end, so the walk stops on reaching head again.
  do {
    CacheCellEntry* entry = static_cast<CacheCellEntry*>(rec);
    if (entry->cell == cell) return entry;
    rec = rec->next;
  } while (rec != head);
  return nullptr;
}

World::TextureUnpackState::~TextureUnpackState() {
  Utils::releaseObject(reader);
  Utils::releaseObject(pixmap);
}
