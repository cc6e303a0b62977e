// A set of disjoint, non-touching half-open ranges [start, end), sorted,
// with a running total length: a volume's free space and the space it
// handed out since its last flush. Written to a stream as a count and the
// ranges' ends, one 'i' each.
#pragma once

#include "utils/types.h"

class DStream;

class IntervalSet {
public:
  struct Node {
    u32 start;
    u32 end;
    Node* next;
  };

  class Cursor {
  public:
    explicit Cursor(IntervalSet& set) : m_set(set), m_node(set.m_head), m_prev(nullptr) {}
    Node* current() const { return m_node; }
    void next() {
      m_prev = m_node;
      m_node = m_node ? m_node->next : nullptr;
    }
    // Moves the current node's start up to a position inside it.
    void moveStart(u32 position);
    // Drops the current node; the cursor moves to the following one.
    void erase();

  private:
    IntervalSet& m_set;
    Node* m_node;
    Node* m_prev;
  };

  IntervalSet() : m_head(nullptr), m_spare(nullptr), m_total(0) {}
  ~IntervalSet();

  // Adds [start, end). False without memory for a node; the set is then
  // as it was. A range that touches a neighbour or covers a node needs no
  // memory, nor does one while a spare node is kept (reserveNode).
  bool insert(u32 start, u32 end);
  // Makes the set a copy of another; false without memory (the set then
  // holds part of it).
  bool assign(const IntervalSet& other);
  // Takes [start, end) out of the set, splitting a range that holds it.
  // False without memory for the split; the set is then as it was.
  bool remove(u32 start, u32 end);
  // Keeps one node aside so that the next insert needs no memory; false
  // when there is none to be had.
  bool reserveNode();
  bool hasSpareNode() const { return m_spare != nullptr; }
  void clear();
  // Whether [start, end) lies wholly inside one range.
  bool contains(u32 start, u32 end) const;
  // Whether any range meets [start, end).
  bool overlaps(u32 start, u32 end) const;
  u32 total() const { return m_total; }
  u32 count() const;
  const Node* first() const { return m_head; }

  ZyResult write(DStream& stream);
  // Replaces the set with the ranges read.
  ZyResult read(DStream& stream);

private:
  IntervalSet(const IntervalSet&) = delete;
  IntervalSet& operator=(const IntervalSet&) = delete;

  Node* takeNode();
  void dropNode(Node* node);

  Node* m_head;
  // A node kept for the next insert (one erased, or reserved).
  Node* m_spare;
  u32 m_total;
};
