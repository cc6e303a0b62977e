// Data streams. The first byte chooses what the rest is read as:
//   0  typed values, each read by the reader its type byte names, and the
//      same bytes read as runs of each kind, which must answer as the
//      value-by-value reads do;
//   1  objects of any registered class, one after another, each made by
//      the native class registry and read by its own reader;
//   2  a free set, then a root table, then an object record; each that
//      reads is written and read again and must give the same bytes.
#include <cstring>

#include "fuzz.h"
#include "kernel/store/dstream.h"
#include "kernel/store/oidinfo.h"
#include "kernel/store/oidref.h"
#include "kernel/store/vol.h"

namespace {

constexpr int kMaxReads = 4096;

template <typename T>
ZyResult readValue(DStream& s, ZyResult (DStream::*reader)(T&)) {
  T value;
  return (s.*reader)(value);
}

void readValues(DStream& s) {
  for (int n = 0; n < kMaxReads && s.remaining(); ++n) {
    const u32 at = s.position();
    ZyResult r = ZY_OK;
    switch (s.data()[at]) {
      case DStream::TYPE_UINT8: r = readValue(s, &DStream::readUInt8); break;
      case DStream::TYPE_UINT16: r = readValue(s, &DStream::readUInt16); break;
      case DStream::TYPE_UINT32: r = readValue(s, &DStream::readUInt32); break;
      case DStream::TYPE_INT32: r = readValue(s, &DStream::readInt32); break;
      case DStream::TYPE_INT64: r = readValue(s, &DStream::readInt64); break;
      case DStream::TYPE_FLOAT: r = readValue(s, &DStream::readFloat); break;
      case DStream::TYPE_DOUBLE: r = readValue(s, &DStream::readDouble); break;
      case DStream::TYPE_UINT64: {
        // Also read as a pair of words, as 64-bit fields of objects are.
        r = readValue(s, &DStream::readUInt64);
        s.setPosition(at);
        u32 pair[2];
        if (ZY_SUCCEEDED(s.readWordPair(pair))) r = ZY_OK;
        break;
      }
      case DStream::TYPE_BLOCK: {
        u8 head[3];
        r = s.readBytes(head, sizeof head);
        if (ZY_SUCCEEDED(r)) {
          s.setPosition(at);
          r = readValue(s, &DStream::readString);
        }
        break;
      }
      case DStream::TYPE_OID: {
        ZytOIDRef<> ref;
        r = s.readReference(ref);
        if (ZY_SUCCEEDED(r)) {
          s.setPosition(at);
          r = s.readIndexEntry(ref);
        }
        break;
      }
      default:
        (void)s.readRawFloat();
        break;
    }
    // Past a refused value, go on from the next byte.
    if (ZY_FAILED(r)) s.setPosition(at + 1);
  }
}

// A run of values read at once and one value at a time from the same
// bytes: the same result, position and values.
template <typename T>
void compareRun(const String& bytes, ZyResult (DStream::*single)(T&), ZyResult (DStream::*run)(T*, u32)) {
  constexpr u32 kRun = 64;
  T byRun[kRun], bySingle[kRun];
  std::memset(static_cast<void*>(byRun), 0xA5, sizeof byRun);
  std::memset(static_cast<void*>(bySingle), 0xA5, sizeof bySingle);
  DStream a(0, bytes, nullptr), b(0, bytes, nullptr);
  const ZyResult runResult = (a.*run)(byRun, kRun);
  ZyResult singleResult = ZY_OK;
  for (u32 i = 0; i < kRun && ZY_SUCCEEDED(singleResult); ++i) singleResult = (b.*single)(bySingle[i]);
  fuzz::check(runResult == singleResult, "a run read answers otherwise than its single reads");
  fuzz::check(a.position() == b.position(), "a run read stops elsewhere than its single reads");
  fuzz::check(std::memcmp(byRun, bySingle, sizeof byRun) == 0, "a run read gives other values");
}

void compareRuns(const String& bytes) {
  compareRun<u16>(bytes, &DStream::readUInt16, &DStream::readUInt16s);
  compareRun<u32>(bytes, &DStream::readUInt32, &DStream::readUInt32s);
  compareRun<float>(bytes, &DStream::readFloat, &DStream::readFloats);
  compareRun<double>(bytes, &DStream::readDouble, &DStream::readDoubles);
  compareRun<OID>(bytes, &DStream::readOid, &DStream::readOids);
}

void readObjects(DStream& s) {
  for (int n = 0; n < kMaxReads && s.remaining(); ++n) {
    ZytStreamable* made = nullptr;
    const ZyResult r = s.readPolymorphic(made);
    if (made) {
      (void)made->memorySize();
      (void)made->className();
    }
    delete made;
    if (ZY_FAILED(r)) break;
  }
}

// Whether a value wrote whole: a stream that found no memory is marked so.
bool wroteWhole(ZytStreamable& value, DStream& out) { return ZY_SUCCEEDED(value.write(out)) && !out.outOfMemory(); }

// Reads one streamable; when it reads, its written form must read back and
// write to the same bytes. Short of memory the read-back may answer out of
// memory and the write may find none, and only that.
template <typename T>
void readOne(DStream& s) {
  T first;
  if (ZY_FAILED(first.read(s))) return;
  DStream once;
  if (!wroteWhole(first, once)) return;
  const fuzz::Refusals refusals;
  T second;
  const ZyResult read = second.read(once);
  if (ZY_FAILED(read)) {
    fuzz::check(read == ZY_E_OUTOFMEMORY && refusals.seen(), "written value does not read back");
    return;
  }
  DStream twice;
  if (!wroteWhole(second, twice)) {
    fuzz::check(refusals.seen(), "read value does not write");
    return;
  }
  fuzz::check(once.buffer() == twice.buffer(), "value changes through its stored form");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const String bytes(reinterpret_cast<const char*>(data) + 1, u32(size - 1));
  DStream s(0, bytes, nullptr);
  (void)s.checksum();
  switch (data[0] % 3) {
    case 0:
      compareRuns(bytes);
      readValues(s);
      break;
    case 1:
      readObjects(s);
      break;
    default:
      readOne<SIntervalSet>(s);
      readOne<VolumeRootTable>(s);
      readOne<OIDInfo>(s);
      break;
  }
  return 0;
}
