// The warehouse: objects that must not outlive the renderer register here
// and are destroyed with it, in creation order.
#pragma once

#include "utils/types.h"

namespace Draw {

class Warehouse;

class Asset {
public:
  explicit Asset(Warehouse* warehouse);
  virtual ~Asset();
  Warehouse* warehouse() const { return m_warehouse; }
  // Before the warehouse destroys anything: drop references to other
  // objects; answers whether something was dropped.
  virtual bool releaseHeldObjects() { return false; }

private:
  friend class Warehouse;
  Asset(const Asset&) = delete;
  Asset& operator=(const Asset&) = delete;
  Warehouse* m_warehouse;
};

class Warehouse {
public:
  Warehouse();
  virtual ~Warehouse();

  void add(Asset* asset);
  // A missing asset is ignored.
  void remove(Asset* asset);
  // Deletes every asset left, first registered first.
  void destroyAll();
  u32 assetCount() const;

private:
  struct Node {
    Asset* asset;
    Node* next;
  };
  Warehouse(const Warehouse&) = delete;
  Warehouse& operator=(const Warehouse&) = delete;
  Node* m_head;
  Node** m_tail;
};

}  // namespace Draw
