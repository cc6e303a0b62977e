/*
 * Holds text that handles share until one of them is about to change it. A String points to a
 * counted StringRep; an edit first calls own(), which makes a missing rep or splits off a shared
 * one, and then works on that rep's buffer. A SubString shares a counted record that keeps its own
 * String, so the viewed text outlasts later edits of the source. Capacity 0 marks the static empty
 * text, which is not freed; other buffers belong to the heap.
 */
#include "utils/zstring.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>
#include <strings.h>

#include "utils/allocator.h"

namespace Utils {

u32 g_stringStatistics = 0;

namespace {

// Stands in for a buffer in reps that own none, so chars can be read as a terminated text without
// a null check.
char s_emptyText[1] = {0};

Allocator* heap() { return Allocator::global(); }

// The C comparison functions promise only the sign of their result; this folds it to -1, 0 or 1.
s32 sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

// strchr also finds the terminator, so without the test of c a zero byte in the text would count
// as a member of the set.
bool inSet(const char* set, char c) { return c && std::strchr(set, c) != nullptr; }

// A private copy of n characters that lie inside buffer (null when they do
// not, or when out of memory); the caller frees it.
char* copyIfInside(const char* p, u32 n, const char* buffer, u32 capacity) {
  // With capacity 0 the buffer is the static empty text, which no edit frees or moves, so no copy
  // is needed.
  if (!capacity || p < buffer || p >= buffer + capacity) return nullptr;
  char* copy = static_cast<char*>(heap()->alloc(n + 1));
  if (copy) std::memcpy(copy, p, n);
  return copy;
}

}  // namespace

// ---------------------------------------------------------------------------
// StringRep

char* StringRep::emptyText() { return s_emptyText; }

// The result is strictly above n, which leaves room for the terminator: 15 gives 16, 16 gives 32,
// and 100, with 25 leading zero bits, gives 1 << 7 = 128. Zero means the size cannot be had.
u32 StringRep::capacityFor(u32 n) {
  if (n < 16) return 16;
  if (n < 32) return 32;
  if (n >= 0x80000000u) return 0;  // no power of two above n fits
  // The bit above n's highest: without a loop, as it runs on every append.
  return 1u << (32 - __builtin_clz(n));
}

void StringRep::init() {
  length = 0;
  capacity = 0;
  refCount = 0;
  chars = s_emptyText;
}

// Makes room for n characters and the terminator. Zero is the way to empty the text and give back
// its buffer. A buffer that is already big enough stays untouched, text included; a replaced one
// keeps at most the first n characters. On failure the old text remains.
bool StringRep::reserve(u32 n) {
  if (n == 0) {
    if (capacity) heap()->free(chars);
    length = 0;
    capacity = 0;
    chars = s_emptyText;
    return true;
  }
  const u32 request = capacityFor(n);
  if (request == 0) return false;
  if (capacity >= request) return true;
  // A large buffer with free memory right after it grows there, without a
  // copy. Small ones are cheap to copy and keep moving to new blocks, which
  // leaves the heap's layout of small blocks as it always was.
  if (capacity >= GROW_IN_PLACE_FROM && heap()->growInPlace(chars, request)) {
    if (n < length) {
      length = n;
      chars[n] = 0;
    }
    // The heap may have given more than was asked; recording the real size lets later appends use
    // it without another request.
    const u32 usable = (u32)heap()->blockSize(chars);
    capacity = usable > request ? usable : request;
    return true;
  }
  // A replacement block takes over the tag of the old one, so this must be read before the old
  // block is freed.
  void* block = capacity ? heap()->allocTagged(request, heap()->tagOf(chars)) : heap()->alloc(request);
  if (!block) return false;
  char* buffer = static_cast<char*>(block);
  const u32 keep = n < length ? n : length;
  std::memcpy(buffer, chars, keep);
  buffer[keep] = 0;
  if (capacity) heap()->free(chars);
  chars = buffer;
  length = keep;
  const u32 usable = (u32)heap()->blockSize(block);
  capacity = usable > request ? usable : request;
  return true;
}

void StringRep::assignChars(const char* p, u32 n) {
  // reserve(0) below frees the current buffer, so characters taken from it have to be saved first.
  char* copy = p ? copyIfInside(p, n, chars, capacity) : nullptr;
  if (copy) p = copy;
  reserve(0);
  if (p && reserve(n)) {
    std::memcpy(chars, p, n);
    chars[n] = 0;
    length = n;
  }
  if (copy) heap()->free(copy);
}

void StringRep::assignCString(const char* s) {
  if (!s || !*s) {
    reserve(0);
    return;
  }
  assignChars(s, (u32)std::strlen(s));
}

void StringRep::assignChar(char c) { assignChars(&c, 1); }

void StringRep::appendChars(const char* p, u32 n) {
  if (!p || n == 0) return;
  // Keeps the length within 31 bits, so the sum cannot wrap and positions fit the signed results
  // of the find methods.
  if (n > 0x7fffffffu - length) return;
  // Appending part of this very text: find it again after the buffer moves.
  const bool inside = capacity && p >= chars && p < chars + capacity;
  const size_t offset = inside ? (size_t)(p - chars) : 0;
  if (!reserve(length + n) || !capacity) return;
  if (inside) p = chars + offset;
  // One place of the capacity is held back for the terminator.
  const u32 room = capacity - length - 1;
  const u32 count = n < room ? n : room;
  std::memmove(chars + length, p, count);
  length += count;
  chars[length] = 0;
}

void StringRep::appendCString(const char* s) {
  if (s) appendChars(s, (u32)std::strlen(s));
}

void StringRep::appendChar(char c) { appendChars(&c, 1); }

// Answers a rep that the caller may change: this one when it has a single holder, else a copy with
// count 1. The caller's reference moves to the copy, so it must store the result in its handle. On
// null the count is unchanged and the handle still holds the old text.
StringRep* StringRep::unshare() {
  if (refCount < 2) return this;
  StringRep* copy = new (std::nothrow) StringRep;
  if (!copy) return nullptr;
  if (length) {
    copy->assignChars(chars, length);
    // assignChars reports nothing, so a refused buffer shows only as a length that differs.
    if (copy->length != length) {
      delete copy;
      return nullptr;
    }
  }
  copy->refCount = 1;
  --refCount;
  return copy;
}

// Fills with blanks up to n characters. A text that is already as long stays as it is and also
// answers true.
bool StringRep::padTo(u32 n) {
  if (length < n && reserve(n) && capacity > n) {
    std::memset(chars + length, ' ', n - length);
    length = n;
    chars[length] = 0;
  }
  return length >= n;
}

void StringRep::overwrite(const char* p, u32 n, u32 from, u32 pos) {
  if (!p || n == 0) return;
  const char* src = p + from;
  char* copy = copyIfInside(src, n, chars, capacity);
  if (copy) src = copy;
  // A start behind the end is first reached with blanks; if that memory is refused, the text stays
  // short of pos and nothing is written.
  if (pos > length) padTo(pos);
  if (pos <= length) {
    // Splits the source at the end of the text: XYZ at position 3 of hello replaces two
    // characters, giving helXY, and appends the third, giving helXYZ.
    const u32 insideText = length - pos < n ? length - pos : n;
    std::memmove(chars + pos, src, insideText);
    appendChars(src + insideText, n - insideText);
  }
  if (copy) heap()->free(copy);
}

void StringRep::insertChars(const char* p, u32 n, u32 from, u32 pos) {
  if (!p || n == 0) return;
  if (pos > length) {
    overwrite(p, n, from, pos);
    return;
  }
  const char* src = p + from;
  char* copy = copyIfInside(src, n, chars, capacity);
  if (copy) src = copy;
  if (n <= 0x7fffffffu - length && reserve(length + n) && capacity > length + n) {
    // The tail moves together with its terminator, hence the + 1. Putting XY at 2 in abcd shifts
    // cd from 2 to 4 and fills the gap: abXYcd.
    std::memmove(chars + pos + n, chars + pos, length - pos + 1);
    std::memcpy(chars + pos, src, n);
    length += n;
  }
  if (copy) heap()->free(copy);
}

void StringRep::erase(u32 pos, u32 n) {
  const u32 a = pos < length ? pos : length;
  // Summed in 64 bits so that a huge n, meaning everything up to the end, cannot wrap round to a
  // small position.
  const u64 end = (u64)a + n;
  const u32 b = end < length ? (u32)end : length;
  // Leaving here when nothing is removed also keeps the static empty text from being written.
  if (b == a) return;
  std::memmove(chars + a, chars + b, length - b + 1);
  length -= b - a;
}

void StringRep::toUpper() {
  // The cast matters: toupper takes values of unsigned char, and a plain char above 127 may be
  // negative.
  for (u32 i = 0; i < length; ++i) chars[i] = (char)std::toupper((unsigned char)chars[i]);
}

void StringRep::toLower() {
  for (u32 i = 0; i < length; ++i) chars[i] = (char)std::tolower((unsigned char)chars[i]);
}

s32 StringRep::findChar(char c, u32 from) const {
  if (from >= length) return -1;
  // memchr goes by length, so the search passes over zero bytes inside the text.
  const void* hit = std::memchr(chars + from, c, length - from);
  return hit ? (s32)(static_cast<const char*>(hit) - chars) : -1;
}

s32 StringRep::findAnyOf(const char* set, u32 from) const {
  if (!set) return -1;
  for (u32 i = from; i < length; ++i)
    if (inSet(set, chars[i])) return (s32)i;
  return -1;
}

s32 StringRep::findLastAnyOf(const char* set, s32 from) const {
  if (!set || length == 0) return -1;
  // A negative start, or one behind the end, means the last character.
  s32 i = (from < 0 || (u32)from >= length) ? (s32)length - 1 : from;
  for (; i >= 0; --i)
    if (inSet(set, chars[i])) return i;
  return -1;
}

s32 StringRep::findText(const char* t, u32 from) const {
  if (!t || from >= length) return -1;
  // strstr stops at a zero byte, unlike findChar. An empty t matches at from itself.
  const char* hit = std::strstr(chars + from, t);
  return hit ? (s32)(hit - chars) : -1;
}

void StringRep::replaceAll(const char* from, const char* to) {
  if (!from || !*from) return;
  if (!to) to = "";
  const u32 lf = (u32)std::strlen(from);
  const u32 lt = (u32)std::strlen(to);
  s32 p = findText(from, 0);
  while (p >= 0) {
    // A shorter replacement is written over the match and the rest is cut out: with abc to x,
    // abcabc becomes xbcabc, then xabc.
    if (lt < lf) {
      overwrite(to, lt, 0, (u32)p);
      erase((u32)p + lt, lf - lt);
    } else {
      // A longer one covers the match with its first lf characters and inserts the remaining lt -
      // lf right behind them.
      overwrite(to, lf, 0, (u32)p);
      if (lt > lf) insertChars(to, lt - lf, lf, (u32)p + lf);
    }
    // The search goes on behind the replacement, so its own text is not matched again and
    // replacing a by aa comes to an end.
    p = findText(from, (u32)p + lt);
  }
}

// Moves the first n characters to the end, n counted modulo the length. For abcde and 7, k is 2:
// bacde, then baedc, then cdeab.
void StringRep::rotate(u32 n) {
  if (length < 2) return;
  const u32 k = n % length;
  if (k == 0) return;
  // Three reversals move the first k characters to the end.
  auto reverse = [](char* a, char* b) {
    while (a < b) {
      const char t = *a;
      *a++ = *--b;
      *b = t;
    }
  };
  reverse(chars, chars + k);
  reverse(chars + k, chars + length);
  reverse(chars, chars + length);
}

void StringRep::trim() {
  u32 a = 0;
  while (a < length && std::isspace((unsigned char)chars[a])) ++a;
  // A text of nothing but white space gives its buffer back.
  if (a == length) {
    reserve(0);
    return;
  }
  u32 b = length;
  while (b > a && std::isspace((unsigned char)chars[b - 1])) --b;
  // The tail is cut and terminated first, because erase moves the characters up to length and the
  // terminator standing there.
  length = b;
  chars[b] = 0;
  erase(0, a);
}

// Hands the buffer to the caller and leaves the rep empty but still counted. The answer is null
// only when an empty text could not get its one-byte block.
char* StringRep::detach() {
  char* buffer = chars;
  if (!capacity) {
    // The shared empty text must never reach the caller, who frees it.
    buffer = static_cast<char*>(heap()->alloc(1));
    if (buffer) buffer[0] = 0;
  }
  length = 0;
  capacity = 0;
  chars = s_emptyText;
  return buffer;
}

// Takes ownership of a terminated buffer from the same heap, since reserve will free it there
// later.
void StringRep::adopt(char* buffer) {
  // Adopting the buffer already held must do nothing, as reserve(0) would free it.
  if (capacity && buffer == chars) return;
  reserve(0);
  if (!buffer) return;
  if (!*buffer) {
    heap()->free(buffer);  // an empty text keeps no buffer
    return;
  }
  length = (u32)std::strlen(buffer);
  // The string length is all that is known about the block, so the capacity claims just the text
  // and its terminator.
  capacity = length + 1;
  chars = buffer;
}

// ---------------------------------------------------------------------------
// String

namespace {

StringRep* newRep() {
  StringRep* rep = new (std::nothrow) StringRep;
  if (rep) rep->refCount = 1;
  return rep;
}

}  // namespace

// A null s still gets a rep, so the result is an empty text and not a null handle.
String::String(const char* s) : m_rep(newRep()) {
  if (m_rep) m_rep->assignCString(s);
}

String::String(char c) : m_rep(newRep()) {
  if (m_rep) m_rep->assignChar(c);
}

String::String(const char* p, u32 n) : m_rep(newRep()) {
  if (m_rep) m_rep->assignChars(p, n);
}

String::String(u32 n, char c) : m_rep(newRep()) {
  if (m_rep && n && m_rep->reserve(n)) {
    std::memset(m_rep->chars, c, n);
    m_rep->chars[n] = 0;
    m_rep->length = n;
  }
}

// Copies the characters into a rep of its own instead of sharing the source's; a null view, or a
// view of a null string, gives a null handle.
String::String(const SubString& sub) : m_rep(nullptr) {
  if (sub.isNull() || sub.string().isNull()) return;
  m_rep = newRep();
  if (m_rep) m_rep->assignChars(sub.chars(), sub.length());
}

String& String::operator=(const String& other) {
  // Counting the new reference before releasing the old one keeps the rep alive when both handles
  // share it.
  StringRep* rep = other.m_rep;  // other may be this handle
  if (rep) ++rep->refCount;
  release();
  m_rep = rep;
  return *this;
}

String& String::operator=(String&& other) noexcept {
  if (this != &other) {
    release();
    // The reference moves over with the pointer, so the count stays as it is.
    m_rep = other.m_rep;
    other.m_rep = nullptr;
  }
  return *this;
}

String& String::operator=(const char* s) {
  // Through a new string, as s may point into this one's text.
  String text(s);
  *this = text;
  return *this;
}

void String::releaseLast() {
  delete m_rep;
  m_rep = nullptr;
}

// The gate before a change: afterwards m_rep is held by this handle alone. On null the handle
// keeps what it had, and the caller must leave the text alone.
StringRep* String::own() {
  if (!m_rep) return m_rep = newRep();
  StringRep* rep = m_rep->unshare();
  if (rep) m_rep = rep;
  return rep;
}

String String::left(u32 n) const { return String(subString(0, n)); }

String& String::operator+=(const String& other) {
  // A null handle simply shares the other rep; no characters are copied until one of the two is
  // changed.
  if (!m_rep) return *this = other;
  // Tested before own(), so that adding nothing does not split a shared text.
  if (!other.length()) return *this;
  // Keep the other text alive while this one changes (they may share).
  const String keep(other);
  if (StringRep* rep = own()) rep->appendChars(keep.cStr(), keep.length());
  return *this;
}

String& String::appendCString(const char* s) {
  if (StringRep* rep = own()) rep->appendCString(s);
  return *this;
}

String& String::appendChar(char c) {
  if (StringRep* rep = own()) rep->appendChar(c);
  return *this;
}

String& String::appendChars(const char* p, u32 n) {
  if (StringRep* rep = own()) rep->appendChars(p, n);
  return *this;
}

String& String::appendLong(long v) {
  // Ample for a 64-bit value, which takes at most 20 characters with its sign.
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%ld", v);
  return appendCString(buffer);
}

String& String::appendUnsignedLong(unsigned long v) {
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%lu", v);
  return appendCString(buffer);
}

String& String::appendDouble(double v) {
  char buffer[48];
  // The format gives six decimals, so 1.5 is appended as 1.500000.
  std::snprintf(buffer, sizeof buffer, "%f", v);
  return appendCString(buffer);
}

String String::concat(const String& a, const String& b) {
  String r(a);
  r += b;
  return r;
}

String String::concatCString(const String& a, const char* s) {
  String r(a);
  r.appendCString(s);
  return r;
}

String String::concatCStringLeft(const char* s, const String& b) {
  String r(s);
  r += b;
  return r;
}

String String::replaceAll(const char* from, const char* to) const {
  String r(*this);
  // Without a match the result goes on sharing this text; own() below makes the copy only when
  // there is something to replace.
  if (!m_rep || !from || !*from || findText(from) < 0) return r;
  if (StringRep* rep = r.own()) rep->replaceAll(from, to);
  return r;
}

String String::reversed() const {
  if (!m_rep) return String();
  String r(cStr(), length());
  // The rep was just made for r and has no other holder, so it can be changed without own().
  if (StringRep* rep = r.m_rep) {
    // b is one past the right-hand character, which keeps the unsigned index from going below
    // zero; a middle character stays in place.
    for (u32 a = 0, b = rep->length; a + 1 < b; ++a, --b) {
      const char t = rep->chars[a];
      rep->chars[a] = rep->chars[b - 1];
      rep->chars[b - 1] = t;
    }
  }
  return r;
}

void String::overwrite(const char* p, u32 n, u32 pos) {
  if (StringRep* rep = own()) rep->overwrite(p, n, 0, pos);
}

void String::insert(const char* p, u32 n, u32 pos) {
  if (StringRep* rep = own()) rep->insertChars(p, n, 0, pos);
}

void String::erase(u32 pos, u32 n) {
  if (StringRep* rep = own()) rep->erase(pos, n);
}

void String::toUpper() {
  // A null handle stays null here, whereas overwrite, insert and erase give it an empty rep
  // through own().
  if (!m_rep) return;
  if (StringRep* rep = own()) rep->toUpper();
}

void String::toLower() {
  if (!m_rep) return;
  if (StringRep* rep = own()) rep->toLower();
}

void String::rotate(u32 n) {
  if (!m_rep) return;
  if (StringRep* rep = own()) rep->rotate(n);
}

void String::trim() {
  if (!m_rep) return;
  if (StringRep* rep = own()) rep->trim();
}

bool String::padTo(u32 n) {
  StringRep* rep = own();
  return rep ? rep->padTo(n) : false;
}

// Zero empties the text, as it does in the rep.
void String::reserve(u32 n) {
  if (StringRep* rep = own()) rep->reserve(n);
}

// When the text is shared, own() copies it first, so the caller gets a buffer of its own and the
// other handles keep theirs. This handle is null afterwards, even if no buffer could be made.
char* String::detach() {
  if (!m_rep) return nullptr;
  char* buffer = nullptr;
  if (StringRep* rep = own()) {
    buffer = rep->detach();
  }
  release();
  return buffer;
}

void String::adopt(char* buffer) {
  if (StringRep* rep = own()) rep->adopt(buffer);
}

char String::at(u32 i) const { return (m_rep && i < m_rep->length) ? m_rep->chars[i] : 0; }

void String::CharRef::set(char c) {
  StringRep* rep = m_string->own();
  if (!rep) return;
  rep->padTo(m_index);
  if (m_index < rep->length) rep->chars[m_index] = c;
}

s32 String::findCharFrom(char c, u32 from) const { return m_rep ? m_rep->findChar(c, from) : -1; }

// Counting i from one past the position lets the unsigned loop end at 0; for a null handle the
// length is 0 and m_rep is not touched.
s32 String::findLastChar(char c) const {
  for (u32 i = length(); i > 0; --i)
    if (m_rep->chars[i - 1] == c) return (s32)(i - 1);
  return -1;
}

// Counts occurrences from 1, each search starting right behind the last hit: the second comma of
// a,b,c is found by way of 1 at position 3. For n of 0 the answer is 0.
s32 String::findNth(u32 n, char c) const {
  if (n == 0) return 0;
  s32 p = -1;
  for (u32 i = 0; i < n; ++i) {
    p = findCharFrom(c, (u32)(p + 1));
    if (p < 0) return -1;
  }
  return p;
}

s32 String::findText(const char* t, u32 from) const { return m_rep ? m_rep->findText(t, from) : -1; }

s32 String::findAnyOf(const char* set, u32 from) const {
  return m_rep ? m_rep->findAnyOf(set, from) : -1;
}

s32 String::findLastAnyOf(const char* set, s32 from) const {
  return m_rep ? m_rep->findLastAnyOf(set, from) : -1;
}

// The token is [start, end), and passing end as the next from walks through the text. For ,,ab,c
// split at commas this gives [2, 4), then [5, 6), then false. Runs of separators yield no empty
// tokens, and on false start and end are unchanged.
bool String::nextToken(const char* separators, u32 from, u32& start, u32& end) const {
  const u32 n = length();
  if (!m_rep || from >= n) return false;
  // An empty set has no members, so the whole rest becomes one token.
  if (!separators) separators = "";
  const char* s = m_rep->chars;
  u32 i = from;
  while (i < n && inSet(separators, s[i])) ++i;
  if (i >= n) return false;
  start = i;
  while (i < n && !inSet(separators, s[i])) ++i;
  end = i;
  return true;
}

s32 String::compare(const String& other) const {
  if (m_rep == other.m_rep) return 0;
  return sign(std::strcmp(cStr(), other.cStr()));
}

s32 String::compareNoCase(const String& other) const {
  if (m_rep == other.m_rep) return 0;
  return sign(strcasecmp(cStr(), other.cStr()));
}

s32 String::compareNoCaseCString(const char* s) const {
  // A null handle sorts before any C string, even an empty or null one.
  if (!m_rep) return -1;
  return sign(strcasecmp(cStr(), s ? s : ""));
}

bool String::equalsCString(const char* s) const {
  if (!s) return length() == 0;
  return std::strcmp(cStr(), s) == 0;
}

bool String::lessEqualBothSet(const String& other) const {
  // A null handle on either side gives false, even when both are null.
  if (!m_rep || !other.m_rep) return false;
  return std::strcmp(m_rep->chars, other.m_rep->chars) <= 0;
}

bool String::startsWith(const String& prefix) const {
  const u32 n = prefix.length();
  if (n == 0) return true;
  // The length test comes first so that memcmp does not read past this text.
  if (n > length()) return false;
  return std::memcmp(cStr(), prefix.cStr(), n) == 0;
}

bool String::startsWithChars(const char* s) const {
  if (!s || !*s) return true;
  const size_t n = std::strlen(s);
  if (n > length()) return false;
  return std::memcmp(cStr(), s, n) == 0;
}

SubString String::subString(u32 offset, u32 length) const { return SubString(*this, offset, length); }

SubString String::subStringFrom(u32 offset) const { return SubString(*this, offset); }

// ---------------------------------------------------------------------------
// SubString

SubString::SubString(const String& s, u32 offset) : m_rec(nullptr) { make(s, offset, 0xffffffffu); }

SubString::SubString(const String& s, u32 offset, u32 length) : m_rec(nullptr) {
  make(s, offset, length);
}

SubString::SubString(const SubString& other) : m_rec(other.m_rec) {
  if (m_rec) ++m_rec->refCount;
}

// Fills a handle that holds no record; callers must release an old one first. Out of memory leaves
// it null.
void SubString::make(const String& s, u32 offset, u32 length) {
  m_rec = new (std::nothrow) SubStringRec;
  if (!m_rec) return;
  // Sharing the rep raises its count, so a later edit of s works on a copy and the view keeps its
  // characters.
  m_rec->string = s;
  const u32 n = s.length();
  // An offset at or behind the end gives an empty view at 0. A length that is too great is cut,
  // with the sum in 64 bits: offset 2 and length 0xffffffff on five characters leave 3.
  if (offset >= n) {
    offset = 0;
    length = 0;
  } else if ((u64)offset + length > n) {
    length = n - offset;
  }
  m_rec->offset = offset;
  m_rec->length = length;
  m_rec->refCount = 1;
}

void SubString::release() {
  if (m_rec && --m_rec->refCount == 0) delete m_rec;
  m_rec = nullptr;
}

SubString& SubString::operator=(const SubString& other) {
  SubStringRec* rec = other.m_rec;  // other may be this handle
  if (rec) ++rec->refCount;
  release();
  m_rec = rec;
  return *this;
}

SubString& SubString::operator=(const String& s) {
  // Releasing may delete the record that s lives in; the extra handle keeps the text until make
  // has taken it.
  const String keep(s);  // s may be this view's own string
  release();
  make(keep, 0, 0xffffffffu);
  return *this;
}

// The range has no terminator of its own, so users of this pointer must also go by length().
const char* SubString::chars() const { return m_rec ? m_rec->string.cStr() + m_rec->offset : ""; }

bool SubString::operator==(const SubString& other) const {
  if (m_rec == other.m_rec) return true;
  return length() == other.length() && std::memcmp(chars(), other.chars(), length()) == 0;
}

bool SubString::equalsCString(const char* s) const {
  if (!s) return length() == 0;
  const u32 n = length();
  // strncmp stops at a zero byte, so a match does not prove that s has n characters; the strlen
  // test comes before s[n] is read.
  return std::strncmp(chars(), s, n) == 0 && std::strlen(s) >= n && s[n] == 0;
}

bool SubString::equalsString(const String& s) const {
  return length() == s.length() && std::memcmp(chars(), s.cStr(), length()) == 0;
}

namespace {

// The other text (otherLength characters) against the range, over the
// range's length; positive when the other text is greater.
s32 compareRange(const char* range, u32 length, const char* other, u32 otherLength, bool noCase) {
  // Only the range's length counts: ab against abc gives 0, since abc begins with it, while abc
  // against ab meets a 0 for the missing character and gives -1.
  for (u32 i = 0; i < length; ++i) {
    unsigned char o = i < otherLength ? (unsigned char)other[i] : 0;
    unsigned char t = (unsigned char)range[i];
    if (noCase) {
      o = (unsigned char)std::tolower(o);
      t = (unsigned char)std::tolower(t);
    }
    if (o != t) return o > t ? 1 : -1;
    if (o == 0) return 0;
  }
  return 0;
}

u32 cLength(const char* s) { return s ? (u32)std::strlen(s) : 0; }

}  // namespace

// The sign is the reverse of String::compare: 1 means that the other text is greater. A null view
// answers -1 whatever it is compared with.
s32 SubString::compare(const SubString& other) const {
  if (!m_rec) return -1;
  return compareRange(chars(), length(), other.chars(), other.length(), false);
}

s32 SubString::compare(const char* s) const {
  if (!m_rec) return -1;
  // A null s counts as an empty text, for both its characters and its length.
  return compareRange(chars(), length(), s ? s : "", cLength(s), false);
}

s32 SubString::compare(const String& s) const {
  if (!m_rec) return -1;
  return compareRange(chars(), length(), s.cStr(), s.length(), false);
}

s32 SubString::compareNoCase(const SubString& other) const {
  if (!m_rec) return -1;
  return compareRange(chars(), length(), other.chars(), other.length(), true);
}

s32 SubString::compareNoCase(const char* s) const {
  if (!m_rec) return -1;
  return compareRange(chars(), length(), s ? s : "", cLength(s), true);
}

s32 SubString::compareNoCase(const String& s) const {
  if (!m_rec) return -1;
  return compareRange(chars(), length(), s.cStr(), s.length(), true);
}

}  // namespace Utils
