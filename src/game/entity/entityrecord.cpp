/*
 * Turns an entity record into its stored bytes and back. Encoding fills one zeroed buffer by fixed
 * offsets and hands it over only after every id was written. Decoding first has recordScopeArea
 * check the two stored lengths against the clip size, then fills a local record that replaces the
 * caller's as the last step. Ids pass both ways through the same zero-terminated text field.
 */
#include "game/entity/entityrecord.h"

#include <cstring>
#include <utility>

#include "maths/scalar.h"

namespace Zy {

namespace {

bool isHexDigit(u8 c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// Two 8-digit words and a third of 1 to 8 digits, as ids print.
const u32 kLongestIdText = 24;

}  // namespace

// Byte by byte, so neither the host's byte order nor alignment matters: the 4-byte fields at 66,
// 74 and 78 are not 4-aligned. Bytes 01 02 00 00 read as 513.
u32 readU32(const u8* p) { return (u32)p[0] | ((u32)p[1] << 8) | ((u32)p[2] << 16) | ((u32)p[3] << 24); }
void writeU32(u8* p, u32 v) {
  p[0] = (u8)v;
  p[1] = (u8)(v >> 8);
  p[2] = (u8)(v >> 16);
  p[3] = (u8)(v >> 24);
}
u16 readU16(const u8* p) { return (u16)(p[0] | (p[1] << 8)); }
void writeU16(u8* p, u16 v) {
  p[0] = (u8)v;
  p[1] = (u8)(v >> 8);
}

// Fixed point with 8 fraction bits: 1.5 seconds is stored as 384, and 384 x 0.00390625 (exactly
// 1/256) gives 1.5 back.
s32 encodeTickDelay(float seconds) { return saturatingCast<s32>(seconds * 256.0f); }
float decodeTickDelay(s32 stored) { return (float)stored * 0.00390625f; }

bool encodeRecordId(const OID& id, u8 field[kRecordIdSize]) {
  std::memset(field, 0, kRecordIdSize);
  if (!OID::isSet(id)) return true;
  const String text = OID::toString(id);
  // A set id's text is never empty unless it found no memory.
  if (text.length() == 0 || !text.cStr()) return false;
  // At most 31 bytes are copied, so the last byte keeps its zero from the memset and
  // decodeRecordId finds its terminator.
  std::memcpy(field, text.cStr(), text.length() < kRecordIdSize ? text.length() : kRecordIdSize - 1);
  return true;
}

bool decodeRecordId(const u8 field[kRecordIdSize], OID* id) {
  const void* end = std::memchr(field, 0, kRecordIdSize);
  if (!end) return false;
  const u32 length = (u32)(static_cast<const u8*>(end) - field);
  // A terminated text of 25 to 31 characters still fits the field but is longer than an id can
  // print, so it is refused before parsing.
  if (length > kLongestIdText) return false;
  for (u32 i = 0; i < length; ++i)
    if (!isHexDigit(field[i])) return false;
  OID::fromString(*id, reinterpret_cast<const char*>(field));
  return true;
}

bool encodeRecord(const EntityRecord& record, Utils::Vector<u8>& out) {
  const u32 n = record.typeName.length();
  const u32 c = record.scopes.count();
  Utils::Vector<u8> bytes;
  // A 5-byte name and 2 scopes take 82 + 5 + 64 = 151 bytes.
  if (!bytes.resize(kRecordHeaderSize + n + kRecordIdSize * c)) return false;
  u8* p = bytes.data();
  std::memset(p, 0, bytes.count());
  bool whole = encodeRecordId(record.startMover, p);
  whole = encodeRecordId(record.uniqueId, p + kRecordIdOffset) && whole;
  p[kRecordPersistentOffset] = record.persistent ? 1 : 0;
  p[kRecordTickingOffset] = record.ticking ? 1 : 0;
  writeU32(p + kRecordTickDelayOffset, (u32)record.tickDelay);
  writeU16(p + kRecordMoveModeOffset, (u16)record.moveMode);
  writeU16(p + kRecordPriorityOffset, (u16)record.priority);
  writeU32(p + kRecordNameLengthOffset, n);
  writeU32(p + kRecordScopeCountOffset, c);
  if (n) std::memcpy(p + kRecordHeaderSize, record.typeName.cStr(), n);
  for (u32 i = 0; whole && i < c; ++i)
    whole = encodeRecordId(record.scopes[i], p + kRecordHeaderSize + n + kRecordIdSize * i);
  if (!whole) return false;
  out = std::move(bytes);
  return true;
}

bool recordScopeArea(const u8 header[kRecordHeaderSize], u32 clipSize, u32* nameLength, u32* scopeCount) {
  if (clipSize < kRecordHeaderSize) return false;
  const u32 n = readU32(header + kRecordNameLengthOffset);
  const u32 c = readU32(header + kRecordScopeCountOffset);
  const u32 room = clipSize - kRecordHeaderSize;
  // Compared by subtraction and division because n + 32 * c could wrap for large stored values. A
  // 151-byte clip has room 69; with n = 5, 64 bytes remain and c may be at most 2.
  if (n > room || c > (room - n) / kRecordIdSize) return false;
  *nameLength = n;
  *scopeCount = c;
  return true;
}

bool decodeRecord(const u8* bytes, u32 size, EntityRecord* record) {
  if (!bytes || size < kRecordHeaderSize) return false;
  u32 n = 0, c = 0;
  if (!recordScopeArea(bytes, size, &n, &c)) return false;
  EntityRecord r;
  if (!decodeRecordId(bytes, &r.startMover) || !decodeRecordId(bytes + kRecordIdOffset, &r.uniqueId)) return false;
  r.persistent = bytes[kRecordPersistentOffset] != 0;
  r.ticking = bytes[kRecordTickingOffset] != 0;
  r.tickDelay = (s32)readU32(bytes + kRecordTickDelayOffset);
  r.moveMode = readU16(bytes + kRecordMoveModeOffset);
  if (r.moveMode == 3) r.moveMode = 2;
  r.priority = (s16)readU16(bytes + kRecordPriorityOffset);
  r.typeName = String(reinterpret_cast<const char*>(bytes + kRecordHeaderSize), n);
  if (r.typeName.length() != n || !r.scopes.resize(c)) return false;  // no memory
  for (u32 i = 0; i < c; ++i)
    if (!decodeRecordId(bytes + kRecordHeaderSize + n + kRecordIdSize * i, &r.scopes[i])) return false;
  *record = static_cast<EntityRecord&&>(r);
  return true;
}

}  // namespace Zy
