#include "draw/warehouse.h"

#include <new>

namespace Draw {

Asset::Asset(Warehouse* warehouse) : m_warehouse(warehouse) {
  if (m_warehouse) m_warehouse->add(this);
}

Asset::~Asset() {
  if (m_warehouse) m_warehouse->remove(this);
}

Warehouse::Warehouse() : m_head(nullptr), m_tail(&m_head) {}

Warehouse::~Warehouse() { destroyAll(); }

void Warehouse::add(Asset* asset) {
  Node* node = new (std::nothrow) Node{asset, nullptr};
  if (!node) return;
  *m_tail = node;
  m_tail = &node->next;
}

void Warehouse::remove(Asset* asset) {
  for (Node** link = &m_head; *link; link = &(*link)->next) {
    Node* node = *link;
    if (node->asset != asset) continue;
    *link = node->next;
    if (m_tail == &node->next) m_tail = link;
    delete node;
    return;
  }
}

void Warehouse::destroyAll() {
  // References between assets go first (a recorded draw may hold the last
  // reference to a shader); a release may unlink nodes, so rescan each time.
  for (bool again = true; again;) {
    again = false;
    for (Node* node = m_head; node && !again; node = node->next)
      again = node->asset->releaseHeldObjects();
  }
  while (m_head) {
    Asset* asset = m_head->asset;
    // The asset's destructor unlinks it; unlink first anyway so that a
    // forgotten asset cannot loop.
    remove(asset);
    asset->m_warehouse = nullptr;
    delete asset;
  }
}

u32 Warehouse::assetCount() const {
  u32 n = 0;
  for (const Node* node = m_head; node; node = node->next) ++n;
  return n;
}

}  // namespace Draw
