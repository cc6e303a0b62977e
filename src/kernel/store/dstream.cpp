/*
 * Encodes values into one growing byte buffer and decodes them from that same buffer. Typed values
 * have a type byte in front, which the readers check; raw ones have none, so a reader must know
 * where they lie. Writes go to the end of m_buffer, while reads move m_position forward through
 * it. The array calls handle a run in the standard form in one step and leave other cases to the
 * single-value calls. Memory running out during an append is remembered in m_outOfMemory, whereas
 * unreadable input makes a typed reader fail through corrupt().
 */
#include "kernel/store/dstream.h"

#include <cstring>

#include "kernel/store/storelog.h"
#include "utils/result.h"

namespace {

const char kSource[] = "dstream";

// Remainders for a CRC taken high bit first, one for each value of the top byte. For b = 1 the set
// bit reaches bit 31 after seven shifts and the eighth replaces it with 0xAF, so entries[1] is
// 0xAF.
struct CrcTable {
  u32 entries[256];
  CrcTable() {
    for (u32 b = 0; b < 256; ++b) {
      u32 c = b << 24;
      for (int i = 0; i < 8; ++i) c = (c & 0x80000000u) ? (c << 1) ^ 0xAFu : (c << 1);
      entries[b] = c;
    }
  }
};

const CrcTable& crcTable() {
  // Built on the first call, so a checksum taken during another unit's static initialisation finds
  // it ready.
  static const CrcTable table;
  return table;
}

}  // namespace

DStream::~DStream() {}

bool DStream::alwaysFalse() const { return false; }

void DStream::writeRaw16(u16 v) {
  const u8 b[2] = {(u8)v, (u8)(v >> 8)};
  appendRaw(b, 2);
}

void DStream::writeRaw32(u32 v) {
  u8 b[4];
  storeLE32(b, v);
  appendRaw(b, 4);
}

void DStream::writeRawFloat(float v) {
  u32 bits;
  memcpy(&bits, &v, 4);
  writeRaw32(bits);
}

// Low word first, unlike the typed 64-bit values, whose readers take the high word first.
void DStream::writeRaw64(u64 v) {
  u8 b[8];
  storeLE32(b, (u32)v);
  storeLE32(b + 4, (u32)(v >> 32));
  appendRaw(b, 8);
}

void DStream::writeRaw8(u8 c) { appendRaw(&c, 1); }

// pair[1] is the high word. When it is zero the pair shrinks to the 32-bit form; readWordPair
// accepts both.
void DStream::writeWordPair(const u32 pair[2]) {
  if (pair[1] == 0) {
    writeUInt32(pair[0]);
    return;
  }
  typedPair(TYPE_INT64, pair[1], pair[0]);
}

// A six-byte header (block type, little-endian count, element type) precedes the data, so three
// bytes take nine in the stream. With n = 0 the header stands alone and data is not touched.
void DStream::writeBytes(const void* data, u32 n) {
  u8 b[6] = {TYPE_BLOCK};
  storeLE32(b + 1, n);
  b[5] = TYPE_UINT8;
  appendRaw(b, 6);
  if (n) appendGrowing(data, n);
}

void DStream::writeString(const String& s) { writeBytes(s.cStr(), s.length()); }

// Null is stored like "", as an empty block; the terminator is not stored.
void DStream::writeCString(const char* s) { writeBytes(s ? s : "", s ? (u32)strlen(s) : 0); }

void DStream::appendGrowing(const void* p, u32 n) {
  const u32 before = length();
  m_buffer.appendChars(static_cast<const char*>(p), n);
  if (length() != before + n) m_outOfMemory = true;
}

// Null means the caller must do without: either the total would pass 0x7fffffff bytes, or the
// second spot() still finds no space after the reserve.
u8* DStream::room(u32 bytes) {
  if (u8* p = spot(bytes)) return p;
  const u32 len = length();
  if (bytes > 0x7fffffffu - len) return nullptr;
  m_buffer.reserve(len + bytes);
  return spot(bytes);
}

namespace {

// The type bytes of an id's first eight stream bytes ('@' 'i' ... 'i').
const u64 kOidFormMask = 0x00FF00000000FFFFull;
// Loaded little-endian, this puts 0x40 in byte 0 and 0x69 in bytes 1 and 6. The mask ignores the
// value bytes between them; the last type byte, at 11, lies beyond the load and is tested apart.
const u64 kOidForm = 0x0069000000006940ull;
static_assert(DStream::TYPE_OID == 0x40 && DStream::TYPE_UINT32 == 0x69, "id form bytes");

bool getOid(const u8* p, OID& id) {
  u64 low;
  std::memcpy(&low, p, 8);
  if ((low & kOidFormMask) != kOidForm || p[11] != 0x69) return false;
  u32 w[3];
  std::memcpy(&w[0], p + 2, 4);
  std::memcpy(&w[1], p + 7, 4);
  std::memcpy(&w[2], p + 12, 4);
  std::memcpy(id.words, w, 12);
  return true;
}

}  // namespace

template <typename T>
void DStream::writeRun(u8 type, const T* v, u32 n, void (DStream::*single)(T)) {
  const u32 stride = sizeof(T) + 1;
  // Dividing first keeps n * stride from overflowing: 4-byte values have a stride of 5, so n may
  // reach 429496729.
  u8* p = n && n <= 0x7fffffffu / stride ? room(n * stride) : nullptr;
  if (!p) {
    // Without the room at once: value by value, as far as it goes.
    for (u32 i = 0; i < n; ++i) (this->*single)(v[i]);
    return;
  }
  for (u32 i = 0; i < n; ++i, p += stride) {
    const T value = v[i];
    p[0] = type;
    std::memcpy(p + 1, &value, sizeof(T));  // the host is little-endian
  }
  settle(n * stride);
}

void DStream::writeUInt16s(const u16* v, u32 n) { writeRun(TYPE_UINT16, v, n, &DStream::writeUInt16); }
void DStream::writeUInt32s(const u32* v, u32 n) { writeRun(TYPE_UINT32, v, n, &DStream::writeUInt32); }
void DStream::writeFloats(const float* v, u32 n) { writeRun(TYPE_FLOAT, v, n, &DStream::writeFloat); }
void DStream::writeDoubles(const double* v, u32 n) { writeRun(TYPE_DOUBLE, v, n, &DStream::writeDouble); }

void DStream::writeOids(const OID* v, u32 n) {
  u8* p = n && n <= 0x7fffffffu / 16 ? room(n * 16) : nullptr;
  if (!p) {
    for (u32 i = 0; i < n; ++i) writeOid(v[i]);
    return;
  }
  for (u32 i = 0; i < n; ++i, p += 16) putOid(p, v[i]);
  settle(n * 16);
}

// Takes values while they carry the expected type byte and returns how many. It stops with
// m_position on the first type byte that differs, so a single read can start there. Only whole
// values are considered: 12 bytes left at stride 5 give at most two.
template <typename T>
u32 DStream::takeRun(u8 type, T* out, u32 n) {
  const u32 stride = sizeof(T) + 1;
  const u32 fit = remaining() / stride;
  const u32 count = n < fit ? n : fit;
  const u8* p = data() + m_position;
  u32 i = 0;
  // Four at a time while all four carry the type byte.
  for (; i + 4 <= count; i += 4, p += 4 * stride) {
    // Zero only if all four type bytes match; otherwise the loop below still takes the matching
    // ones before the odd one.
    if ((p[0] ^ type) | (p[stride] ^ type) | (p[2 * stride] ^ type) | (p[3 * stride] ^ type)) break;
    T a, b, c, d;
    std::memcpy(&a, p + 1, sizeof(T));
    std::memcpy(&b, p + 1 + stride, sizeof(T));
    std::memcpy(&c, p + 1 + 2 * stride, sizeof(T));
    std::memcpy(&d, p + 1 + 3 * stride, sizeof(T));
    out[i] = a;
    out[i + 1] = b;
    out[i + 2] = c;
    out[i + 3] = d;
  }
  for (; i < count && p[0] == type; ++i, p += stride) std::memcpy(out + i, p + 1, sizeof(T));
  m_position += i * stride;
  return i;
}

// Alternates between fast runs and one single read wherever a run stops. On failure, the values
// before out[i] are already filled in.
template <typename T>
ZyResult DStream::readRun(u8 type, T* out, u32 n, ZyResult (DStream::*single)(T&)) {
  for (u32 i = takeRun(type, out, n); i < n; i += takeRun(type, out + i, n - i)) {
    // Another form of the value, or the failure a single read reports.
    const ZyResult r = (this->*single)(out[i]);
    if (ZY_FAILED(r)) return r;
    ++i;
  }
  return ZY_OK;
}

ZyResult DStream::readUInt16s(u16* out, u32 n) { return readRun(TYPE_UINT16, out, n, &DStream::readUInt16); }
ZyResult DStream::readUInt32s(u32* out, u32 n) { return readRun(TYPE_UINT32, out, n, &DStream::readUInt32); }
ZyResult DStream::readFloats(float* out, u32 n) { return readRun(TYPE_FLOAT, out, n, &DStream::readFloat); }
ZyResult DStream::readDoubles(double* out, u32 n) { return readRun(TYPE_DOUBLE, out, n, &DStream::readDouble); }

ZyResult DStream::readOids(OID* out, u32 n) {
  u32 i = 0;
  while (i < n) {
    const u32 fit = remaining() / 16;
    // Compares n - i with fit before adding, so i + fit never passes n.
    const u32 end = n - i < fit ? n : i + fit;
    const u8* p = data() + m_position;
    const u32 first = i;
    for (; i < end && getOid(p, out[i]); ++i) p += 16;
    m_position += (i - first) * 16;
    if (i == n) break;
    // Words in another form, or the failure a single read reports.
    const ZyResult r = readOid(out[i]);
    if (ZY_FAILED(r)) return r;
    ++i;
  }
  return ZY_OK;
}

ZyResult DStream::corrupt() {
  ZY_DB_ERROR(kSource, "corrupt file");
  return Utils::raiseError(ZY_E_FAIL);
}

// The type byte is consumed even when it does not match; only at the end of the buffer does the
// position stay.
bool DStream::expect(u8 type, u32 valueBytes) {
  if (m_position >= length()) return false;
  const u8 found = data()[m_position++];
  return found == type && remaining() >= valueBytes;
}

// Does no bounds check: the caller must have secured four bytes, as expect() does.
u32 DStream::takeRaw32() {
  const u32 v = loadLE32(data() + m_position);
  m_position += 4;
  return v;
}

// Also accepts a 64-bit value and keeps its low word: high 1, low 5 gives 5 with a warning, yet
// succeeds.
ZyResult DStream::readUInt32Other(u32& out) {
  if (remaining() && data()[m_position] == TYPE_INT64) {
    if (!expect(TYPE_INT64, 8)) return corrupt();
    const u32 high = takeRaw32();
    out = takeRaw32();
    if (high != 0) ZY_DB_WARNING(kSource, "64bit value truncated");
    return ZY_OK;
  }
  if (!expect(TYPE_UINT32, 4)) return corrupt();
  out = takeRaw32();
  return ZY_OK;
}

ZyResult DStream::readInt64Other(s64& out) {
  if (remaining() && data()[m_position] == TYPE_INT32) {
    if (!expect(TYPE_INT32, 4)) return corrupt();
    // Sign-extends, so 0xFFFFFFFF becomes -1; readUInt64 widens the same bits to 4294967295.
    out = (s64)(s32)takeRaw32();
    return ZY_OK;
  }
  if (!expect(TYPE_INT64, 8)) return corrupt();
  const u32 high = takeRaw32();
  const u32 low = takeRaw32();
  out = (s64)(((u64)high << 32) | low);
  return ZY_OK;
}

ZyResult DStream::readUInt64(u64& out) {
  if (remaining() && data()[m_position] == TYPE_UINT32) {
    if (!expect(TYPE_UINT32, 4)) return corrupt();
    out = takeRaw32();
    return ZY_OK;
  }
  if (!expect(TYPE_UINT64, 8)) return corrupt();
  const u32 high = takeRaw32();
  const u32 low = takeRaw32();
  out = ((u64)high << 32) | low;
  return ZY_OK;
}

ZyResult DStream::readWordPair(u32 out[2]) {
  if (remaining() && data()[m_position] == TYPE_UINT32) {
    if (!expect(TYPE_UINT32, 4)) return corrupt();
    out[0] = takeRaw32();
    out[1] = 0;
    return ZY_OK;
  }
  if (!expect(TYPE_INT64, 8)) return corrupt();
  out[1] = takeRaw32();
  out[0] = takeRaw32();
  return ZY_OK;
}

ZyResult DStream::readBytes(void* dest, u32 max) {
  if (max == 1 && remaining() && data()[m_position] == TYPE_UINT8) {
    u8 v = 0;
    const ZyResult r = readUInt8(v);
    if (ZY_SUCCEEDED(r) && dest) *static_cast<u8*>(dest) = v;
    return r;
  }
  if (!expect(TYPE_BLOCK, 5)) return corrupt();
  const u32 n = takeRaw32();
  if (data()[m_position++] != TYPE_UINT8) return corrupt();
  // The count comes from the stream: it must lie inside the buffer.
  if (n > remaining()) return corrupt();
  // A max of 0 means no limit, so dest must then hold the whole block. A block of 10 with max 4
  // copies 4 bytes but still skips all 10; a null dest just skips.
  if (dest) memcpy(dest, data() + m_position, (max != 0 && n >= max) ? max : n);
  m_position += n;
  return ZY_OK;
}

ZyResult DStream::readString(String& out) {
  if (!expect(TYPE_BLOCK, 5)) return corrupt();
  const u32 n = takeRaw32();
  if (data()[m_position++] != TYPE_UINT8) return corrupt();
  if (n > remaining()) return corrupt();
  String text(reinterpret_cast<const char*>(data()) + m_position, n);
  // A shorter text means memory ran out; out is assigned only after this test, so it keeps its old
  // value.
  if (text.length() != n) return Utils::raiseError(ZY_E_OUTOFMEMORY);
  out = text;
  m_position += n;
  return ZY_OK;
}

// ---------------------------------------------------------------- ids

void OID::write(DStream& stream) const {
  stream.writeUInt32(words[0]);
  stream.writeUInt32(words[1]);
  stream.writeUInt32(words[2]);
}

ZyResult OID::read(DStream& stream) {
  for (int i = 0; i < 3; ++i) {
    const ZyResult r = stream.readUInt32(words[i]);
    if (ZY_FAILED(r)) {
      // No half-read id is left behind.
      clear(*this);
      return r;
    }
  }
  return ZY_OK;
}

ZyResult DStream::readOidWords(OID& out) {
  if (!expect(TYPE_OID, 0)) return corrupt();
  return out.read(*this);
}

// Too few bytes give 0.0 and move to the end without raising an error.
float DStream::readRawFloat() {
  float v = 0.0f;
  if (remaining() < 4) {
    m_position = length();
    return v;
  }
  memcpy(&v, data() + m_position, 4);
  m_position += 4;
  return v;
}

void DStream::clear() {
  m_buffer = String();
  m_position = 0;
  m_outOfMemory = false;
}

void DStream::append(const DStream& other) {
  if (other.m_outOfMemory) m_outOfMemory = true;
  if (m_buffer.isNull()) {
    m_buffer = other.m_buffer;
    return;
  }
  const u32 before = length();
  m_buffer.appendChars(other.m_buffer.cStr(), other.length());
  if (length() != before + other.length()) m_outOfMemory = true;
}

void DStream::prepend(const DStream& other) {
  if (other.m_outOfMemory) m_outOfMemory = true;
  if (other.length() == 0) return;
  const u32 before = length();
  m_buffer.insert(other.m_buffer.cStr(), other.length(), 0);
  if (length() != before + other.length()) m_outOfMemory = true;
}

void DStream::resize(u32 n) {
  const u32 len = length();
  if (n < len) {
    m_buffer.erase(n, len - n);
    if (length() != n) m_outOfMemory = true;
  } else if (n > len && !m_buffer.padTo(n)) {
    m_outOfMemory = true;
  }
}

// Drops the bytes already read: with 20 bytes and position 8, 12 remain and the position returns
// to 0.
void DStream::discardRead() {
  if (m_position >= length()) {
    m_buffer = String();
  } else if (m_position) {
    const u32 len = length();
    m_buffer.erase(0, m_position);
    // Without memory for its own copy the buffer stays, read as it was.
    if (length() == len) return;
  }
  m_position = 0;
}

// Covers only the unread bytes.
u32 DStream::checksum() const {
  if (!remaining()) return 0;
  return crc32Xfer(data() + m_position, remaining());
}

// Nothing is inverted at the end, so passing one part's result as crc for the next gives the
// checksum of both joined.
u32 DStream::crc32Xfer(const void* data, size_t size, u32 crc) {
  const u32* table = crcTable().entries;
  const u8* p = static_cast<const u8*>(data);
  for (size_t i = 0; i < size; ++i) crc = table[(crc >> 24) ^ p[i]] ^ (crc << 8);
  return crc;
}

ZyResult DStream::decryptWithKey(const ZytOIDRefBase&) { return Utils::raiseError(ZY_E_NOTIMPL); }
