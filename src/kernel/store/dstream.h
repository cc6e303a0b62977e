// The typed data stream: a growable byte buffer with a read position in
// which every value is preceded by a type byte; multi-byte values are
// little-endian. Volumes, records and objects are written in this form.
// The stream itself knows bytes and ids only: the members that resolve an
// id to a record (writeReference, readReference, readIndexEntry) are
// defined with the object references (oidref.cpp), and those that write or
// make an object (writeObject, readObject, readPolymorphic) with the
// storable classes (storable.cpp).
#pragma once

#include <cstring>

#include "kernel/store/oid.h"
#include "utils/types.h"
#include "utils/zstring.h"

class OIDIndex;
class OIDInfo;
class ZytOIDRefBase;
class ZytStreamable;

class DStream {
public:
  // Type bytes.
  enum : u8 {
    TYPE_UINT8 = 'B',
    TYPE_UINT16 = 's',
    TYPE_UINT32 = 'i',
    TYPE_INT32 = 'I',
    TYPE_INT64 = 'K',
    TYPE_UINT64 = 'k',
    TYPE_FLOAT = 'F',
    TYPE_DOUBLE = 'D',
    TYPE_BLOCK = '[',
    TYPE_OID = '@',
  };

  DStream() : m_position(0), m_owner(nullptr), m_outOfMemory(false) {}
  DStream(u32 position, const String& buffer, OIDIndex* owner)
      : m_position(position), m_buffer(buffer), m_owner(owner), m_outOfMemory(false) {}
  virtual ~DStream();

  virtual bool alwaysFalse() const;
  virtual void writeRaw16(u16 v);
  virtual void writeRaw32(u32 v);
  virtual void writeRawFloat(float v);
  virtual void writeRaw64(u64 v);

  // Writers append the type byte and the value. They answer nothing: a
  // write that finds no memory marks the stream (outOfMemory), and what
  // such a stream holds is never stored.
  void writeUInt8(u8 v) { typed(TYPE_UINT8, v); }
  void writeUInt16(u16 v) { typed(TYPE_UINT16, v); }
  void writeUInt32(u32 v) { typed(TYPE_UINT32, v); }
  void writeInt32(s32 v) { typed(TYPE_INT32, (u32)v); }
  // 'K' (high word, then low word) unless the value fits an 'I'.
  void writeInt64(s64 v) {
    if (v == (s64)(s32)(u32)v)
      writeInt32((s32)v);
    else
      typedPair(TYPE_INT64, (u32)((u64)v >> 32), (u32)v);
  }
  // 'k' unless the value fits an 'i'.
  void writeUInt64(u64 v) {
    if ((v >> 32) == 0)
      writeUInt32((u32)v);
    else
      typedPair(TYPE_UINT64, (u32)(v >> 32), (u32)v);
  }
  // A 64-bit value held as two words, low word first.
  void writeWordPair(const u32 pair[2]);
  void writeFloat(float v) { typed(TYPE_FLOAT, v); }
  void writeDouble(double v) { typed(TYPE_DOUBLE, v); }
  void writeBytes(const void* data, u32 n);
  void writeString(const String& s);
  void writeCString(const char* s);
  void writeOid(const OID& oid) {
    if (putInPlace(16, [&](u8* p) { putOid(p, oid); })) return;
    u8 b[16];
    putOid(b, oid);
    appendGrowing(b, 16);
  }
  void writeReference(const ZytOIDRefBase& ref);
  // Runs of n values, each in the form its single writer gives it; room
  // for the whole run is made at once.
  void writeUInt16s(const u16* v, u32 n);
  void writeUInt32s(const u32* v, u32 n);
  void writeFloats(const float* v, u32 n);
  void writeDoubles(const double* v, u32 n);
  void writeOids(const OID* v, u32 n);
  ZyResult writeObject(ZytStreamable& obj);
  void writeRaw8(u8 c);

  // Readers check the type byte, then read the value. A wrong type byte or
  // a value running past the end answers ZY_E_FAIL ("corrupt file") and
  // leaves the output unwritten.
  ZyResult readUInt8(u8& out) {
    const u8* p = take(TYPE_UINT8, 1);
    if (!p) return corrupt();
    out = *p;
    return ZY_OK;
  }
  ZyResult readUInt16(u16& out) {
    const u8* p = take(TYPE_UINT16, 2);
    if (!p) return corrupt();
    out = (u16)(p[0] | (p[1] << 8));
    return ZY_OK;
  }
  // An 'i', or a 'K' whose high word is dropped (with a warning unless 0).
  ZyResult readUInt32(u32& out) {
    if (!next(TYPE_UINT32, 4)) return readUInt32Other(out);
    out = loadLE32(take(TYPE_UINT32, 4));
    return ZY_OK;
  }
  ZyResult readInt32(s32& out) {
    const u8* p = take(TYPE_INT32, 4);
    if (!p) return corrupt();
    out = (s32)loadLE32(p);
    return ZY_OK;
  }
  // A 'K', or an 'I' widened.
  ZyResult readInt64(s64& out) {
    if (!next(TYPE_INT64, 8)) return readInt64Other(out);
    const u8* p = take(TYPE_INT64, 8);
    out = (s64)(((u64)loadLE32(p) << 32) | loadLE32(p + 4));
    return ZY_OK;
  }
  // A 'k', or an 'i' widened.
  ZyResult readUInt64(u64& out);
  ZyResult readWordPair(u32 out[2]);
  ZyResult readFloat(float& out) {
    const u8* p = take(TYPE_FLOAT, 4);
    if (!p) return corrupt();
    std::memcpy(&out, p, 4);
    return ZY_OK;
  }
  ZyResult readDouble(double& out) {
    const u8* p = take(TYPE_DOUBLE, 8);
    if (!p) return corrupt();
    std::memcpy(&out, p, 8);
    return ZY_OK;
  }
  // Copies at most max bytes (0: all) of a block into dest (may be null);
  // the position moves past the whole block. With max 1 a single 'B' value
  // is accepted too.
  ZyResult readBytes(void* dest, u32 max);
  ZyResult readString(String& out);
  // An '@' and three 'i' words in one piece when the stream holds them so;
  // otherwise word by word.
  ZyResult readOid(OID& out) {
    if (remaining() >= 16) {
      const u8* p = data() + m_position;
      if (p[0] == TYPE_OID && p[1] == TYPE_UINT32 && p[6] == TYPE_UINT32 && p[11] == TYPE_UINT32) {
        out.words[0] = loadLE32(p + 2);
        out.words[1] = loadLE32(p + 7);
        out.words[2] = loadLE32(p + 12);
        m_position += 16;
        return ZY_OK;
      }
    }
    return readOidWords(out);
  }
  // Runs of n values read as n single reads would (the same values, the
  // same failure at the same place), with one bounds check for each
  // stretch held in the usual form.
  ZyResult readUInt16s(u16* out, u32 n);
  ZyResult readUInt32s(u32* out, u32 n);
  ZyResult readFloats(float* out, u32 n);
  ZyResult readDoubles(double* out, u32 n);
  ZyResult readOids(OID* out, u32 n);
  ZyResult readReference(ZytOIDRefBase& out);
  ZyResult readIndexEntry(ZytOIDRefBase& out);
  ZyResult readObject(ZytStreamable& obj);
  // Makes the object the stream names through the native class registry;
  // out is null (and the read succeeds) for a class without a factory.
  ZyResult readPolymorphic(ZytStreamable*& out);
  // Four raw bytes; 0 when fewer are left.
  float readRawFloat();

  void clear();
  void append(const DStream& other);
  void prepend(const DStream& other);
  // Cuts to n bytes or extends with blanks.
  void resize(u32 n);
  void discardRead();
  // CRC-32/XFER of the unread bytes.
  u32 checksum() const;
  // Encrypted elements are not supported: always ZY_E_NOTIMPL.
  ZyResult decryptWithKey(const ZytOIDRefBase& key);

  // Whether a write, append or resize found no memory since the last clear.
  bool outOfMemory() const { return m_outOfMemory; }
  u32 position() const { return m_position; }
  void setPosition(u32 position) { m_position = position; }
  u32 length() const { return m_buffer.length(); }
  u32 remaining() const { return m_position < length() ? length() - m_position : 0; }
  const u8* data() const { return reinterpret_cast<const u8*>(m_buffer.cStr()); }
  const String& buffer() const { return m_buffer; }
  OIDIndex* owner() const { return m_owner; }
  void setOwner(OIDIndex* owner) { m_owner = owner; }

  // Logs "corrupt file" and raises and answers ZY_E_FAIL.
  ZyResult reportCorrupt() { return corrupt(); }

  // CRC-32/XFER: polynomial 0xAF, initial 0, not reflected, no final XOR.
  static u32 crc32Xfer(const void* data, size_t size, u32 crc = 0);

private:
  static u32 loadLE32(const u8* p) { return (u32)p[0] | ((u32)p[1] << 8) | ((u32)p[2] << 16) | ((u32)p[3] << 24); }
  static void storeLE32(u8* p, u32 v) {
    p[0] = (u8)v;
    p[1] = (u8)(v >> 8);
    p[2] = (u8)(v >> 16);
    p[3] = (u8)(v >> 24);
  }
  // Where n bytes more go in place: null unless the buffer is this
  // stream's own and has room for them. settle counts them in.
  u8* spot(u32 n) {
    Utils::StringRep* r = m_buffer.rep();
    return r && r->refCount < 2 && r->capacity - r->length > n ? reinterpret_cast<u8*>(r->chars) + r->length
                                                                : nullptr;
  }
  void settle(u32 n) {
    Utils::StringRep* r = m_buffer.rep();
    r->length += n;
    r->chars[r->length] = 0;
  }
  // Writes n bytes in place through put(at) when the buffer is this
  // stream's own and has room for them; false, nothing written, otherwise.
  // The length is held here rather than read back after the bytes' stores.
  template <typename Put>
  bool putInPlace(u32 n, Put put) {
    Utils::StringRep* r = m_buffer.rep();
    if (!r || r->refCount >= 2 || r->capacity - r->length <= n) return false;
    const u32 length = r->length;
    u8* at = reinterpret_cast<u8*>(r->chars) + length;
    put(at);
    at[n] = 0;
    r->length = length + n;
    return true;
  }
  // A value's bytes (never the buffer's own): in place when there is room,
  // one check for the whole value; otherwise through the text's growth.
  void appendRaw(const void* p, u32 n) {
    if (putInPlace(n, [&](u8* at) { std::memcpy(at, p, n); })) return;
    appendGrowing(p, n);
  }
  // A type byte and the value's bytes, written straight into place.
  template <typename T>
  void typed(u8 type, T v) {
    if (putInPlace(1 + sizeof(T), [&](u8* p) {
          p[0] = type;
          std::memcpy(p + 1, &v, sizeof(T));  // the host is little-endian
        }))
      return;
    u8 b[1 + sizeof(T)] = {type};
    std::memcpy(b + 1, &v, sizeof(T));
    appendGrowing(b, 1 + sizeof(T));
  }
  // '@' and three 'i' words.
  static void putOid(u8* p, const OID& id) {
    const u64 low = 0x0069000000006940ull | ((u64)id.words[0] << 16) | ((u64)(id.words[1] & 0xFF) << 56);
    const u64 high = (u64)(id.words[1] >> 8) | (0x69ull << 24) | ((u64)id.words[2] << 32);
    std::memcpy(p, &low, 8);
    std::memcpy(p + 8, &high, 8);
  }
  void appendGrowing(const void* p, u32 n);
  // Where bytes more go in a buffer of this stream's own, made room for;
  // null when the room cannot be made.
  u8* room(u32 bytes);
  template <typename T>
  void writeRun(u8 type, const T* v, u32 n, void (DStream::*single)(T));
  // How many of the next n values are held as type and value, stopping at
  // the first that is not or does not fit; those are read.
  template <typename T>
  u32 takeRun(u8 type, T* out, u32 n);
  template <typename T>
  ZyResult readRun(u8 type, T* out, u32 n, ZyResult (DStream::*single)(T&));
  // 'K'/'k' form: high word, then low word.
  void typedPair(u8 type, u32 high, u32 low) { typed(type, (u64)high | ((u64)low << 32)); }
  // Whether the next byte is the type and valueBytes follow it.
  bool next(u8 type, u32 valueBytes) const {
    const u32 len = length();
    return m_position < len && data()[m_position] == type && len - m_position - 1 >= valueBytes;
  }
  // Consumes the type byte and answers the value's bytes, consumed too;
  // null (only the type byte consumed) when it is not expected or when
  // fewer than valueBytes follow it.
  const u8* take(u8 type, u32 valueBytes) {
    const u32 len = length();
    const u32 at = m_position;
    if (at >= len) return nullptr;
    const u8* p = data() + at;
    if (*p != type || len - at - 1 < valueBytes) {
      m_position = at + 1;
      return nullptr;
    }
    m_position = at + 1 + valueBytes;
    return p + 1;
  }
  // Consumes the type byte; false when it is not expected or when fewer
  // than valueBytes follow it.
  bool expect(u8 type, u32 valueBytes);
  ZyResult readUInt32Other(u32& out);
  ZyResult readInt64Other(s64& out);
  ZyResult readOidWords(OID& out);
  ZyResult corrupt();
  u32 takeRaw32();

  u32 m_position;
  String m_buffer;
  OIDIndex* m_owner;
  bool m_outOfMemory;
};
