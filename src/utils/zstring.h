// The engine's text type: a one-word handle to a shared, counted,
// copy-on-write representation, and SubString, a counted view of a range.
#pragma once

#include "utils/types.h"

namespace Utils {

class SubString;

// A representation shared by String handles. Its operations assume a sole
// owner; String makes the representation its own before changing it.
struct StringRep {
  u32 length;    // characters, not counting the terminator
  u32 capacity;  // usable bytes of an own buffer, 0 without one
  u32 refCount;  // String handles sharing it
  char* chars;   // zero-terminated; the shared empty text when capacity is 0

  StringRep() { init(); }
  ~StringRep() { reserve(0); }

  // 16 below 16, 32 below 32, else the smallest power of two above n.
  static u32 capacityFor(u32 n);
  // Buffers of at least this capacity grow in place when the heap can.
  enum : u32 { GROW_IN_PLACE_FROM = 65536 };
  // The constant empty text of representations without a buffer.
  static char* emptyText();

  void init();
  // n = 0 frees the buffer; otherwise grows (never shrinks) to hold n
  // characters, keeping min(n, length) of them. False when out of memory.
  bool reserve(u32 n);
  void assignChars(const char* p, u32 n);
  void assignCString(const char* s);
  void assignChar(char c);
  void appendChars(const char* p, u32 n);
  void appendCString(const char* s);
  void appendChar(char c);
  // This when unshared; otherwise a private copy (count 1), and this one's
  // count drops by one.
  StringRep* unshare();
  // Pads with blanks to n characters; answers length >= n.
  bool padTo(u32 n);
  // Writes n characters of p + from at pos, appending what lies beyond the
  // end; a pos past the end is reached by blank padding first.
  void overwrite(const char* p, u32 n, u32 from, u32 pos);
  void insertChars(const char* p, u32 n, u32 from, u32 pos);
  void erase(u32 pos, u32 n);
  void toUpper();
  void toLower();
  s32 findChar(char c, u32 from) const;
  s32 findAnyOf(const char* set, u32 from) const;
  // from = -1 (or past the end) starts at the last character.
  s32 findLastAnyOf(const char* set, s32 from) const;
  s32 findText(const char* t, u32 from) const;
  void replaceAll(const char* from, const char* to);
  void rotate(u32 n);
  void trim();
  // Hands out the buffer (the caller frees it through the global allocator)
  // and leaves the representation empty.
  char* detach();
  // Takes buffer (a block of the global allocator) as the characters.
  void adopt(char* buffer);

private:
  StringRep(const StringRep&) = delete;
  StringRep& operator=(const StringRep&) = delete;
};

class String {
public:
  // Reads and writes one character of a String.
  class CharRef {
  public:
    CharRef(String* string, u32 index) : m_string(string), m_index(index) {}
    char get() const { return m_string->at(m_index); }
    // Pads with blanks to index; stores c only when index is inside the text.
    void set(char c);
    operator char() const { return get(); }
    CharRef& operator=(char c) {
      set(c);
      return *this;
    }

  private:
    String* m_string;
    u32 m_index;
  };

  String() : m_rep(nullptr) {}
  String(const char* s);
  explicit String(char c);
  String(const char* p, u32 n);
  String(u32 n, char c);
  explicit String(const SubString& sub);
  String(const String& other) : m_rep(other.m_rep) {
    if (m_rep) ++m_rep->refCount;
  }
  String(String&& other) noexcept : m_rep(other.m_rep) { other.m_rep = nullptr; }
  ~String() { release(); }

  String& operator=(const String& other);
  String& operator=(String&& other) noexcept;
  String& operator=(const char* s);

  // The representation (null for the empty handle).
  StringRep* rep() const { return m_rep; }
  bool isNull() const { return m_rep == nullptr; }
  u32 length() const { return m_rep ? m_rep->length : 0; }
  bool isEmpty() const { return length() == 0; }
  // Never null: a null handle reads as "".
  const char* cStr() const { return m_rep ? m_rep->chars : StringRep::emptyText(); }
  u32 capacity() const { return m_rep ? m_rep->capacity : 0; }

  // The first n characters.
  String left(u32 n) const;

  String& operator+=(const String& other);
  String& operator+=(const char* s) { return appendCString(s); }
  String& appendCString(const char* s);
  String& appendChar(char c);
  String& appendChars(const char* p, u32 n);
  String& appendLong(long v);
  String& appendUnsignedLong(unsigned long v);
  String& appendDouble(double v);

  static String concat(const String& a, const String& b);
  static String concatCString(const String& a, const char* s);
  static String concatCStringLeft(const char* s, const String& b);
  String replaceAll(const char* from, const char* to) const;
  String reversed() const;

  void overwrite(const char* p, u32 n, u32 pos);
  void insert(const char* p, u32 n, u32 pos);
  void erase(u32 pos, u32 n);
  void toUpper();
  void toLower();
  void rotate(u32 n);
  void trim();
  bool padTo(u32 n);
  void reserve(u32 n);

  // The characters as a block of the global allocator (the caller frees
  // it); the handle becomes null. Null for a null handle.
  char* detach();
  void adopt(char* buffer);

  char at(u32 i) const;
  char operator[](u32 i) const { return at(i); }
  CharRef operator[](u32 i) { return CharRef(this, i); }

  // Searches answer -1 when absent.
  s32 findCharFrom(char c, u32 from = 0) const;
  s32 findLastChar(char c) const;
  // Position of the n-th occurrence counting from 1; n = 0 answers 0.
  s32 findNth(u32 n, char c) const;
  s32 findText(const char* t, u32 from = 0) const;
  s32 findAnyOf(const char* set, u32 from = 0) const;
  s32 findLastAnyOf(const char* set, s32 from = -1) const;

  // Skips separators from from; start is the token's first character, end
  // the next separator after it or the length. False when no token is left.
  bool nextToken(const char* separators, u32 from, u32& start, u32& end) const;

  // strcmp order; a null handle reads as the empty text. Answers -1, 0, 1.
  s32 compare(const String& other) const;
  s32 compareNoCase(const String& other) const;
  // A null handle answers -1 whatever s is.
  s32 compareNoCaseCString(const char* s) const;
  bool operator==(const String& other) const { return compare(other) == 0; }
  bool operator!=(const String& other) const { return compare(other) != 0; }
  bool equalsCString(const char* s) const;
  bool operator<=(const String& other) const { return compare(other) <= 0; }
  bool operator<(const String& other) const { return compare(other) < 0; }
  // strcmp <= 0 when both handles hold a representation, else false.
  bool lessEqualBothSet(const String& other) const;
  bool startsWith(const String& prefix) const;
  bool startsWithChars(const char* s) const;

  SubString subString(u32 offset, u32 length) const;
  SubString subStringFrom(u32 offset) const;

private:
  void release() {
    if (m_rep && m_rep->refCount > 1) {
      --m_rep->refCount;
      m_rep = nullptr;
    } else if (m_rep) {
      releaseLast();
    }
  }
  // release of the last handle: the representation goes.
  void releaseLast();
  // Makes the representation this handle's own; null when out of memory.
  StringRep* own();

  StringRep* m_rep;
};

// The shared record behind a SubString handle.
struct SubStringRec {
  String string;
  u32 offset;
  u32 length;
  u32 refCount;
};

// A counted view of a range of a String; the range always lies inside the
// text (clamped when made). A null handle is no view.
class SubString {
public:
  SubString() : m_rec(nullptr) {}
  SubString(const String& s, u32 offset);
  SubString(const String& s, u32 offset, u32 length);
  SubString(const SubString& other);
  ~SubString() { release(); }

  SubString& operator=(const SubString& other);
  SubString& operator=(const String& s);

  bool isNull() const { return m_rec == nullptr; }
  u32 offset() const { return m_rec ? m_rec->offset : 0; }
  u32 length() const { return m_rec ? m_rec->length : 0; }
  // The whole text the view is taken from.
  String string() const { return m_rec ? m_rec->string : String(); }
  // The range's first character (not terminated at the range's end).
  const char* chars() const;
  u32 refCount() const { return m_rec ? m_rec->refCount : 0; }

  bool operator==(const SubString& other) const;
  bool operator!=(const SubString& other) const { return !(*this == other); }
  bool equalsCString(const char* s) const;
  bool equalsString(const String& s) const;

  // Compare the other text with the range over the range's length: positive
  // when the other text is greater; a null handle answers -1.
  s32 compare(const SubString& other) const;
  s32 compare(const char* s) const;
  s32 compare(const String& s) const;
  s32 compareNoCase(const SubString& other) const;
  s32 compareNoCase(const char* s) const;
  s32 compareNoCase(const String& s) const;

private:
  void release();
  void make(const String& s, u32 offset, u32 length);

  SubStringRec* m_rec;
};

// Read by the world's memory statistics; nothing writes it.
extern u32 g_stringStatistics;

}  // namespace Utils

using Utils::String;
using Utils::SubString;
