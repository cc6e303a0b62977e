// The records a cell's frame step runs on: the two pending lists of movers
// and bodies to step (each entry with its parent's matrix handle), and the
// context a mover hands to the bodies stepped after it in the same pass.
#pragma once

#include "kernel/store/oidref.h"
#include "maths/vec.h"
#include "utils/types.h"

class ZytCell;
class ZytMover;

enum : u16 { ZY_NO_MATRIX_HANDLE = 65535 };

struct MoverStepContext {
  ZytMover* mover;  // stepped last in this pass
  ZytCell* cell;    // the cell of the last mover with bodies
  Vec3f velocity;   // that mover's smoothed world velocity
};

// Two singly linked lists: entries go to the one that is not current; a
// frame swaps them and processes the current one.
class ZytCellPendingLists {
public:
  struct Node {
    StorablePtr object;
    u16 handle;  // the parent's matrix handle, 65535 for none
    u8 retry;    // a body's step again after its index entry found no memory
    Node* next;
  };

  ZytCellPendingLists();
  ~ZytCellPendingLists();

  // Appends to the list that is not current; takes the object back from
  // the store's displacement list when nobody counted it. Without memory
  // for the entry the lists are marked unregistered: the next step lists
  // every mover and body of the cell again. A retry entry is a body's
  // step again (see Node::retry).
  void add(u16 handle, ZytStorableBase* object, bool retry = false);
  void swap() { m_current = (u8)(1 - m_current); }
  // The head of the current list, unlinked (the caller deletes it), or
  // null when the list is empty.
  Node* takeCurrent();
  // Appends a node taken from the current list to the other one, marked as
  // a step again: takes no memory.
  void requeue(Node* node);
  // Empties both lists and clears the registered mark.
  void clear();
  // Empties the list that is not current (before the whole cell is listed
  // in it again, so that nothing is listed twice).
  void clearNext() { empty(m_lists[1 - m_current]); }

  bool registered() const { return m_registered != 0; }
  void setRegistered(bool on) { m_registered = on ? 1 : 0; }
  u8 current() const { return m_current; }
  // Entries of a list (0 or 1).
  u32 count(u32 list) const;
  const Node* head(u32 list) const { return m_lists[list & 1].head; }

private:
  ZytCellPendingLists(const ZytCellPendingLists&) = delete;
  ZytCellPendingLists& operator=(const ZytCellPendingLists&) = delete;

  struct List {
    Node* head;
    Node** tail;  // the address of the last link
  };
  static void empty(List& list);
  void appendNext(Node* node);

  List m_lists[2];
  u8 m_current;
  u32 m_registered;
};
