/*
 * Keeps circular doubly linked and plain singly linked lists whose links sit inside the records,
 * and a heap copy of a C string. An empty DList has a null head; otherwise the last record is the
 * head's prev, so both ends are reached without a walk. Two helpers rewire the links, while the
 * DList methods around them keep m_head right. Iterators hold a list and a current record, with
 * null standing for the place before the first and past the last.
 */
#include "utils/dlist.h"

#include <cstring>
#include <new>

#include "utils/vector.h"

namespace {

// Cuts rec out of whatever circle it is in and links it to itself.
void cut(DListRec* rec) {
  // The neighbours are joined while rec still holds its links. On a self-linked record these
  // writes change nothing, so a fresh record may be cut too.
  rec->prev->next = rec->next;
  rec->next->prev = rec->prev;
  rec->next = rec;
  rec->prev = rec;
}

// Places a self-linked rec in front of before.
void linkBefore(DListRec* rec, DListRec* before) {
  rec->next = before;
  rec->prev = before->prev;
  before->prev->next = rec;
  before->prev = rec;
}

}  // namespace

void DList::unlink(DListRec* rec) {
  if (!rec) return;
  // The head moves on before cut overwrites rec->next. A self-linked head was the sole record, so
  // the list becomes empty.
  if (rec == m_head) m_head = rec->next == rec ? nullptr : rec->next;
  cut(rec);
}

void DList::pushFront(DListRec* rec) {
  // In a circle the place before the head is both end and front, so afterwards only m_head has to
  // change.
  pushBack(rec);
  if (rec) m_head = rec;
}

void DList::pushBack(DListRec* rec) {
  if (!rec) return;
  unlink(rec);
  if (m_head)
    linkBefore(rec, m_head);
  else
    m_head = rec;
}

void DList::moveBefore(DListRec* rec, DListRec* before) {
  // Moving a record in front of itself would cut it off the list.
  if (!rec || !before || rec == before) return;
  cut(rec);
  linkBefore(rec, before);
  if (before == m_head) m_head = rec;
}

void DList::remove(DListRec* rec) {
  if (!rec) return;
  unlink(rec);
  if (m_owns) ::operator delete(static_cast<void*>(rec));
}

DListRec* DList::popFront() {
  DListRec* rec = m_head;
  if (rec) unlink(rec);
  return rec;
}

void DList::clear() {
  if (m_owns) {
    while (m_head) remove(m_head);
  } else {
    m_head = nullptr;
  }
}

void DList::takeFrom(DList& other) {
  if (&other == this) return;
  clear();
  m_head = other.m_head;
  m_owns = other.m_owns;
  other.m_head = nullptr;
}

u32 DList::count() const {
  if (!m_head) return 0;
  u32 n = 1;
  for (const DListRec* r = m_head->next; r != m_head; r = r->next) ++n;
  return n;
}

bool DList::contains(const DListRec* rec) const {
  if (!rec) return false;
  DListIterator it(const_cast<DList*>(this));
  return it.find(rec) != nullptr;
}

void DList::rotate() {
  if (m_head) m_head = m_head->next;
}

void DList::forEach(void (*function)(DListRec*, void*), void* argument) {
  // The heads already visited are kept in a sorted set rather than on the
  // stack, so long lists cannot exhaust it.
  Utils::OrderedVector<uintptr_t> visited;
  // m_head is the cursor: with A, B, C each is head during its call, three rotations bring A back,
  // and finding its address in visited ends the loop.
  while (m_head) {
    DListRec* current = m_head;
    if (visited.findPosition((uintptr_t)current, nullptr)) break;
    if (visited.insert((uintptr_t)current) < 0) break;
    function(current, argument);
    if (!m_head) break;
    if (m_head != current) continue;  // the callback removed the head
    rotate();
  }
}

DListRec* DListIterator::first() {
  m_current = nullptr;
  return next();
}

DListRec* DListIterator::next() {
  if (!m_list) return m_current = nullptr;
  if (!m_current) return m_current = m_list->head();
  DListRec* n = m_current->next;
  // Besides the end of the circle, a current record that links to itself ends the walk.
  m_current = (n == m_list->head() || n == m_current) ? nullptr : n;
  return m_current;
}

DListRec* DListIterator::prev() {
  if (!m_list) return m_current = nullptr;
  if (!m_current) return m_current = m_list->last();
  DListRec* p = m_current->prev;
  m_current = (p == m_list->last() || p == m_current) ? nullptr : p;
  return m_current;
}

void DListIterator::removeAndDelete() {
  if (!m_current || !m_list) return;
  DListRec* rec = m_current;
  // Stepping back first keeps the iterator off the freed record, and next() then gives the one
  // after it. From the head this gives null, from which next() takes the new head.
  prev();
  m_list->remove(rec);
}

void DListIterator::unlinkCurrent() {
  if (!m_current || !m_list) return;
  DListRec* rec = m_current;
  prev();
  m_list->unlink(rec);
}

void DListIterator::insert(DListRec* rec) {
  if (!rec || !m_list) return;
  if (m_current)
    m_list->moveBefore(rec, m_current);
  else
    m_list->pushFront(rec);
  m_current = rec;
}

DListRec* DListIterator::find(const DListRec* rec) {
  while (m_current && m_current != rec) next();
  return m_current;
}

SListRec* SList::pushFront(SListRec* rec) {
  SListRec* old = m_head;
  if (!rec) return old;
  rec->next = m_head;
  m_head = rec;
  return old;
}

bool SList::remove(SListRec* rec) {
  if (!rec) return false;
  // link is the address of the pointer leading to the record, at first m_head, so removing the
  // head needs no case of its own.
  for (SListRec** link = &m_head; *link; link = &(*link)->next) {
    if (*link == rec) {
      *link = rec->next;
      rec->next = nullptr;
      return true;
    }
  }
  return false;
}

SListRec* SListIterator::next() {
  m_current = m_current ? m_current->next : *m_list;
  return m_current;
}

void OwnedCString::makeWhole() {
  if (!m_chars) {
    m_size = 0;
    return;
  }
  const u32 n = m_size;
  // Sound already when the first zero is the last counted byte. Otherwise 8 bytes starting with
  // abc and a zero shrink to size 4, and 4 bytes without a zero grow to 5.
  if (n && std::memchr(m_chars, 0, n) == m_chars + n - 1) return;
  const u32 length = n ? (u32)strnlen(m_chars, n) : 0;
  char* whole = length ? new (std::nothrow) char[length + 1] : nullptr;
  if (whole) {
    std::memcpy(whole, m_chars, length);
    whole[length] = 0;
  }
  delete[] m_chars;
  m_chars = whole;
  m_size = whole ? length + 1 : 0;
}

void OwnedCString::assign(const char* text) {
  if (text == m_chars) return;
  // The copy is made before the old text goes, as text may point into it.
  char* copy = nullptr;
  u32 size = 0;
  if (text) {
    size = (u32)std::strlen(text) + 1;
    copy = new (std::nothrow) char[size];
    if (copy)
      std::memcpy(copy, text, size);
    else
      size = 0;
  }
  delete[] m_chars;
  m_chars = copy;
  m_size = size;
}

void OwnedCString::assignFrom(const OwnedCString& other) { assign(other.m_chars); }

bool OwnedCString::operator==(const OwnedCString& other) const {
  return equalsCString(other.m_chars);
}

bool OwnedCString::equalsCString(const char* text) const {
  if (text == m_chars) return true;
  if (!text || !m_chars) return false;
  return std::strcmp(m_chars, text) == 0;
}
