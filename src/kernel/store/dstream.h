// The typed data stream: a growable byte buffer with a read position in
// which every value is preceded by a type byte; multi-byte values are
// little-endian. Volumes, records and objects are written in this form.
#pragma once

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

  DStream() : m_position(0), m_owner(nullptr) {}
  DStream(u32 position, const String& buffer, OIDIndex* owner)
      : m_position(position), m_buffer(buffer), m_owner(owner) {}
  virtual ~DStream();

  virtual bool alwaysFalse() const;
  virtual void writeRaw16(u16 v);
  virtual void writeRaw32(u32 v);
  virtual void writeRawFloat(float v);
  virtual void writeRaw64(u64 v);

  // Writers append the type byte and the value; they do not fail.
  void writeUInt8(u8 v);
  void writeUInt16(u16 v);
  void writeUInt32(u32 v);
  void writeInt32(s32 v);
  void writeInt64(s64 v);
  void writeUInt64(u64 v);
  // A 64-bit value held as two words, low word first.
  void writeWordPair(const u32 pair[2]);
  void writeFloat(float v);
  void writeDouble(double v);
  void writeBytes(const void* data, u32 n);
  void writeString(const String& s);
  void writeCString(const char* s);
  void writeOid(const OID& oid);
  void writeReference(const ZytOIDRefBase& ref);
  ZyResult writeObject(ZytStreamable& obj);
  void writeRaw8(u8 c);

  // Readers check the type byte, then read the value. A wrong type byte or
  // a value running past the end answers 0x80000000 ("corrupt file") and
  // leaves the output unwritten.
  ZyResult readUInt8(u8& out);
  ZyResult readUInt16(u16& out);
  ZyResult readUInt32(u32& out);
  ZyResult readInt32(s32& out);
  ZyResult readInt64(s64& out);
  ZyResult readUInt64(u64& out);
  ZyResult readWordPair(u32 out[2]);
  ZyResult readFloat(float& out);
  ZyResult readDouble(double& out);
  // Copies at most max bytes (0: all) of a block into dest (may be null);
  // the position moves past the whole block. With max 1 a single 'B' value
  // is accepted too.
  ZyResult readBytes(void* dest, u32 max);
  ZyResult readString(String& out);
  ZyResult readOid(OID& out);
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
  // Encrypted elements are not supported: always 0x80000001.
  ZyResult decryptWithKey(const ZytOIDRefBase& key);

  u32 position() const { return m_position; }
  void setPosition(u32 position) { m_position = position; }
  u32 length() const { return m_buffer.length(); }
  u32 remaining() const { return m_position < length() ? length() - m_position : 0; }
  const u8* data() const { return reinterpret_cast<const u8*>(m_buffer.cStr()); }
  const String& buffer() const { return m_buffer; }
  OIDIndex* owner() const { return m_owner; }
  void setOwner(OIDIndex* owner) { m_owner = owner; }

  // Logs "corrupt file" and raises and answers 0x80000000.
  ZyResult reportCorrupt() { return corrupt(); }

  // CRC-32/XFER: polynomial 0xAF, initial 0, not reflected, no final XOR.
  static u32 crc32Xfer(const void* data, size_t size, u32 crc = 0);

private:
  void appendRaw(const void* p, u32 n) { m_buffer.appendChars(static_cast<const char*>(p), n); }
  // Consumes the type byte; false (logged, raised) when it is not expected
  // or when fewer than valueBytes follow it.
  bool expect(u8 type, u32 valueBytes);
  ZyResult corrupt();
  u32 takeRaw32();

  u32 m_position;
  String m_buffer;
  OIDIndex* m_owner;
};
