// Intrusive lists: a circular doubly linked DList of DListRec records, a
// singly linked SList of SListRec records, and OwnedCString.
#pragma once

#include "utils/types.h"

// A record of a DList; a record in no list links to itself.
struct DListRec {
  DListRec* next;
  DListRec* prev;

  DListRec() : next(this), prev(this) {}
  // Copies start unlinked.
  DListRec(const DListRec&) : next(this), prev(this) {}
  DListRec& operator=(const DListRec&) { return *this; }
  bool isLinked() const { return next != this; }
};

class DList {
public:
  explicit DList(bool owns = false) : m_head(nullptr), m_owns(owns) {}
  virtual ~DList() { clear(); }

  DListRec* head() const { return m_head; }
  DListRec* last() const { return m_head ? m_head->prev : nullptr; }
  bool isEmpty() const { return m_head == nullptr; }
  bool owns() const { return m_owns; }
  void setOwns(bool owns) { m_owns = owns; }

  void unlink(DListRec* rec);
  void pushFront(DListRec* rec);
  void pushBack(DListRec* rec);
  // rec goes in front of before; before the head it becomes the head.
  void moveBefore(DListRec* rec, DListRec* before);
  // Unlinks rec; an owning list frees its memory (no destructor runs).
  void remove(DListRec* rec);
  DListRec* popFront();
  // An owning list frees its records; otherwise only the head is dropped.
  void clear();
  void takeFrom(DList& other);
  u32 count() const;
  bool contains(const DListRec* rec) const;
  void rotate();
  // Calls function(record, argument) for every record; the callback may
  // remove the record it is given.
  void forEach(void (*function)(DListRec*, void*), void* argument);

private:
  DList(const DList&) = delete;
  DList& operator=(const DList&) = delete;

  DListRec* m_head;
  bool m_owns;
};

// Walks a DList; itself a record, so it can be linked into a list.
class DListIterator : public DListRec {
public:
  DListIterator() : m_list(nullptr), m_current(nullptr) {}
  explicit DListIterator(DList* list) : m_list(list), m_current(nullptr) { next(); }
  DListIterator(const DListIterator& other)
      : DListRec(), m_list(other.m_list), m_current(other.m_current) {}
  DListIterator& operator=(const DListIterator& other) {
    m_list = other.m_list;
    m_current = other.m_current;
    return *this;
  }
  virtual ~DListIterator() {}

  DList* list() const { return m_list; }
  DListRec* current() const { return m_current; }
  DListRec* first();

  // Null past the end; from null, the head.
  virtual DListRec* next();
  // Null before the start; from null, the last record.
  virtual DListRec* prev();
  virtual void removeAndDelete();
  virtual void unlinkCurrent();
  // rec goes in front of the current record (or to the front) and becomes
  // current.
  virtual void insert(DListRec* rec);

  DListRec* find(const DListRec* rec);

  DListIterator& operator++() {
    next();
    return *this;
  }
  DListIterator& operator--() {
    prev();
    return *this;
  }
  DListIterator operator++(int) {
    DListIterator before(*this);
    next();
    return before;
  }
  DListIterator operator--(int) {
    DListIterator before(*this);
    prev();
    return before;
  }

private:
  DList* m_list;
  DListRec* m_current;
};

struct SListRec {
  SListRec* next = nullptr;
};

class SList {
public:
  SList() : m_head(nullptr) {}

  SListRec* head() const { return m_head; }
  bool isEmpty() const { return m_head == nullptr; }
  // Answers the old head.
  SListRec* pushFront(SListRec* rec);
  // False (and no change) when rec is not in the list.
  bool remove(SListRec* rec);

private:
  friend class SListIterator;
  SListRec* m_head;
};

class SListIterator {
public:
  // Starts before the first record.
  explicit SListIterator(SList* list) : m_list(&list->m_head), m_current(nullptr) {}
  SListRec* current() const { return m_current; }
  // The next record (the head from the start); null at the end, after which
  // the walk starts over.
  SListRec* next();

private:
  SListRec** m_list;
  SListRec* m_current;
};

// A private copy of a C string.
class OwnedCString {
public:
  OwnedCString() : m_size(0), m_chars(nullptr) {}
  explicit OwnedCString(const char* text) : m_size(0), m_chars(nullptr) { assign(text); }
  OwnedCString(const OwnedCString& other) : m_size(0), m_chars(nullptr) { assignFrom(other); }
  OwnedCString& operator=(const OwnedCString& other) {
    assignFrom(other);
    return *this;
  }
  ~OwnedCString() { assign(nullptr); }

  // Length + 1, 0 when empty.
  u32 size() const { return m_size; }
  u32 length() const { return m_size ? m_size - 1 : 0; }
  // Null when empty.
  const char* chars() const { return m_chars; }
  const char* cStr() const { return m_chars ? m_chars : ""; }

  void assign(const char* text);
  void assignFrom(const OwnedCString& other);
  // Trades texts; never allocates.
  void swap(OwnedCString& other) {
    const u32 size = m_size;
    char* chars = m_chars;
    m_size = other.m_size;
    m_chars = other.m_chars;
    other.m_size = size;
    other.m_chars = chars;
  }
  bool operator==(const OwnedCString& other) const;
  bool operator!=(const OwnedCString& other) const { return !(*this == other); }
  bool equalsCString(const char* text) const;
  // A text restored from outside bytes made sound: it ends within its size
  // and its size counts its own length (a size without text counts none).
  void makeWhole();

private:
  // Layers above may declare how the holder is stored.
  template <typename>
  friend struct StoredClass;

  u32 m_size;
  char* m_chars;
};

// Whether a copy of a text came out whole (a copy without memory is empty).
inline bool storedCopyWhole(const OwnedCString& copy, const OwnedCString& original) {
  return copy.size() == original.size();
}
