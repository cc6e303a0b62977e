// Entity-instance records: the input is the bytes of a record clip. A
// record that reads must write back to bytes that read the same, and its
// scope area must lie inside the clip.
#include <cstring>

#include "fuzz.h"
#include "game/entity/entityrecord.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  Zy::EntityRecord record;
  if (!Zy::decodeRecord(data, (u32)size, &record)) return 0;
  u32 n = 0, c = 0;
  fuzz::check(Zy::recordScopeArea(data, (u32)size, &n, &c), "a read record has no scope area");
  fuzz::check(Zy::kRecordHeaderSize + (u64)n + (u64)c * Zy::kRecordIdSize <= size, "scope area past the clip");
  fuzz::check(c == record.scopes.count(), "scope count");
  Utils::Vector<u8> again;
  if (!Zy::encodeRecord(record, again)) return 0;  // no memory for the bytes
  Zy::EntityRecord back;
  // Short of memory the written record may not read, and only not read.
  const fuzz::Refusals refusals;
  if (!Zy::decodeRecord(again.data(), again.count(), &back)) {
    fuzz::check(refusals.seen(), "a written record does not read");
    return 0;
  }
  fuzz::check(OID::compare(back.startMover, record.startMover) == 0 &&
                  OID::compare(back.uniqueId, record.uniqueId) == 0 && back.persistent == record.persistent &&
                  back.ticking == record.ticking && back.tickDelay == record.tickDelay &&
                  back.moveMode == record.moveMode && back.priority == record.priority &&
                  back.typeName == record.typeName && back.scopes.count() == record.scopes.count(),
              "record changed through writing");
  for (u32 i = 0; i < back.scopes.count(); ++i)
    fuzz::check(OID::compare(back.scopes[i], record.scopes[i]) == 0, "scope id changed through writing");
  return 0;
}
