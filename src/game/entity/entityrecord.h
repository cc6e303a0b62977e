// The stored record of an entity instance, kept in a clip named "__zygdk_"
// + the instance concept's name: an 82-byte little-endian header, the
// entity type's concept name and one 32-byte id text per scope.
//
//   0  32  start mover id (text of its OID, zero-terminated; 32 zeros: none)
//  32  32  unique id
//  64   1  persistent (any non-zero byte is true)
//  65   1  ticking
//  66   4  tick delay: signed seconds x 256, truncated toward zero
//  70   2  move mode (u16; 3 reads as 2)
//  72   2  tick priority (s16)
//  74   4  type name length n
//  78   4  scope count c
//  82   n  type name, no terminator
//  82+n 32c scope ids, 32 zeros for an empty entry
#pragma once

#include "kernel/store/oid.h"
#include "utils/vector.h"
#include "utils/zstring.h"

namespace Zy {

constexpr u32 kRecordHeaderSize = 82;
constexpr u32 kRecordIdSize = 32;
constexpr u32 kRecordIdOffset = 32;
constexpr u32 kRecordPersistentOffset = 64;
constexpr u32 kRecordTickingOffset = 65;
constexpr u32 kRecordTickDelayOffset = 66;
constexpr u32 kRecordMoveModeOffset = 70;
constexpr u32 kRecordPriorityOffset = 72;
constexpr u32 kRecordNameLengthOffset = 74;
constexpr u32 kRecordScopeCountOffset = 78;

struct EntityRecord {
  OID startMover;  // null: none
  OID uniqueId;
  bool persistent = false;
  bool ticking = true;
  s32 tickDelay = 256;  // seconds x 256
  u32 moveMode = 0;
  s16 priority = 0;
  Utils::String typeName;
  Utils::Vector<OID> scopes;  // null ids for empty entries
};

// The stored tick delay of a number of seconds (saturated) and back.
s32 encodeTickDelay(float seconds);
float decodeTickDelay(s32 stored);

// The 32-byte field of an id: its text and zeros; all zeros for the null id.
// False (the field all zeros) when the id's text finds no memory.
bool encodeRecordId(const OID& id, u8 field[kRecordIdSize]);
// False when the field has no terminator or its text is no id.
bool decodeRecordId(const u8 field[kRecordIdSize], OID* id);

// The record's bytes into `out`; false, with `out` as it was, when they
// find no memory.
bool encodeRecord(const EntityRecord& record, Utils::Vector<u8>& out);

// Reads a record from the first `size` bytes of its clip. False for a
// damaged record: shorter than its header, a name or scope list running
// past the end, an id without terminator or one that is no id; false too
// when memory runs out. The record changes only on success.
bool decodeRecord(const u8* bytes, u32 size, EntityRecord* record);

// Where the header says the scope ids start and how many there are, checked
// against the clip's size; false when the record does not fit its clip.
bool recordScopeArea(const u8 header[kRecordHeaderSize], u32 clipSize, u32* nameLength, u32* scopeCount);

u32 readU32(const u8* p);
void writeU32(u8* p, u32 v);
u16 readU16(const u8* p);
void writeU16(u8* p, u16 v);

}  // namespace Zy
