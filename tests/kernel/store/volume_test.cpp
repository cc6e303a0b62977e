// Volume files: the bytes as laid down, read back by a reader written here
// from the format's tables; reopening; damaged files; allocation; crash
// safety of rewrites and flushes; recovery.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "blob.h"
#include "fake_store.h"
#include "kernel/store/vol.h"
#include "memmedia.h"
#include "fuzz/fuzz.h"
#include "support/allocsweep.h"
#include "support/exhaustheap.h"
#include "support/freshstore.h"

namespace {

// CRC-32/XFER: polynomial 0xAF, initial 0, not reflected, no final XOR.
u32 crcXfer(const std::string& bytes, size_t from, size_t n) {
  u32 crc = 0;
  for (size_t i = 0; i < n; ++i) {
    crc ^= (u32)(u8)bytes[from + i] << 24;
    for (int b = 0; b < 8; ++b) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0xAFu : crc << 1;
  }
  return crc;
}

u32 le(const std::string& f, size_t at) {
  return (u32)(u8)f[at] | ((u32)(u8)f[at + 1] << 8) | ((u32)(u8)f[at + 2] << 16) |
         ((u32)(u8)f[at + 3] << 24);
}

void putLe(std::string& f, size_t at, u32 v) {
  for (int i = 0; i < 4; ++i) f[at + i] = (char)(v >> (8 * i));
}

// A reader of the stored form, independent of DStream.
struct Reader {
  const std::string& f;
  size_t at;
  u32 i() {
    EXPECT_EQ(f.at(at), 'i') << "at " << at;
    const u32 v = le(f, at + 1);
    at += 5;
    return v;
  }
  void oid() {
    EXPECT_EQ(f.at(at), '@') << "at " << at;
    at += 1;
    for (int k = 0; k < 3; ++k) i();
  }
  std::string str() {
    EXPECT_EQ(f.at(at), '[');
    const u32 n = le(f, at + 1);
    EXPECT_EQ(f.at(at + 5), 'B');
    std::string s = f.substr(at + 6, n);
    at += 6 + n;
    return s;
  }
};

struct Head {
  u32 tag, allocated, zero, crc;
};

Head headAt(const std::string& f, size_t at) {
  return Head{le(f, at), le(f, at + 4), le(f, at + 8), le(f, at + 12)};
}

struct Element {
  u32 position;  // element position
  u32 allocated;
};

struct Decoded {
  u32 freePos, freeSize, rootPos, rootSize;
  u32 endMark;
  std::vector<std::pair<u32, u32>> freeExtents;
  std::map<std::string, std::pair<u32, u32>> roots;
};

// Decodes header, free set and root table, checking every head and checksum.
Decoded decode(const std::string& f) {
  Decoded d{};
  const Head h = headAt(f, 0);
  EXPECT_EQ(h.tag, 0xB10B0001u);
  EXPECT_EQ(h.allocated, 1024u);
  EXPECT_EQ(h.zero, 0u);
  EXPECT_EQ(h.crc, crcXfer(f, 16, 51));
  Reader r{f, 16};
  r.oid();
  EXPECT_EQ(r.at, 32u);
  EXPECT_EQ(f[32], 'i');
  EXPECT_EQ(f.substr(33, 4), "VEXO");
  r.at = 37;
  EXPECT_EQ(r.i(), 0u);
  EXPECT_EQ(r.i(), 906u);
  d.freePos = r.i();
  d.freeSize = r.i();
  d.rootPos = r.i();
  d.rootSize = r.i();
  EXPECT_EQ(r.at, 67u);

  const Head fh = headAt(f, d.freePos - 16);
  EXPECT_EQ(fh.tag, 0xB10B0002u);
  EXPECT_GE(fh.allocated, 16 + d.freeSize);
  EXPECT_EQ(fh.crc, crcXfer(f, d.freePos, d.freeSize));
  Reader fr{f, d.freePos};
  d.endMark = fr.i();
  const u32 n = fr.i();
  for (u32 k = 0; k < n; ++k) {
    const u32 s = fr.i();
    const u32 e = fr.i();
    d.freeExtents.push_back({s, e});
  }
  EXPECT_EQ(fr.at, (size_t)d.freePos + d.freeSize);
  EXPECT_EQ(d.freeSize, 10 + 10 * n);
  for (size_t k = 0; k < d.freeExtents.size(); ++k) {
    EXPECT_LT(d.freeExtents[k].first, d.freeExtents[k].second);
    EXPECT_GE(d.freeExtents[k].first, 1024u);
    EXPECT_LE(d.freeExtents[k].second, d.endMark);
    if (k) {
      EXPECT_LT(d.freeExtents[k - 1].second, d.freeExtents[k].first);
    }
  }

  if (d.rootPos) {
    const Head rh = headAt(f, d.rootPos - 16);
    EXPECT_EQ(rh.tag, 0xB10B0003u);
    EXPECT_EQ(rh.crc, crcXfer(f, d.rootPos, d.rootSize));
    Reader rr{f, d.rootPos};
    rr.oid();
    const u32 count = rr.i();
    std::string last;
    for (u32 k = 0; k < count; ++k) {
      rr.oid();
      const std::string name = rr.str();
      const u32 pos = rr.i();
      const u32 size = rr.i();
      EXPECT_LT(last, name) << "root table out of order";
      last = name;
      d.roots[name] = {pos, size};
      const Head eh = headAt(f, pos - 16);
      EXPECT_EQ(eh.tag & 0xFFFF4000u, 0xB10B4000u) << name;
      EXPECT_EQ(eh.crc, crcXfer(f, pos, size)) << name;
    }
    EXPECT_EQ(rr.at, (size_t)d.rootPos + d.rootSize);
  }
  return d;
}

// Writes the header's checksum for its 51 data bytes again.
void resealHeader(std::string& f) { putLe(f, 12, crcXfer(f, 16, 51)); }

bool overlapsFree(const Decoded& d, u32 start, u32 end) {
  for (const auto& e : d.freeExtents)
    if (e.first < end && start < e.second) return true;
  return false;
}

// Cuts the write of the header (at position 0) after a number of its
// bytes, as a crash would; no write after it reaches the file.
class CutHeaderMedia : public MemMedia {
public:
  CutHeaderMedia(const char* name, u32 keep) : MemMedia(name), m_keep(keep) {}
  ZyResult writeAt(u32 position, const void* buffer, u32 count, u32& moved) override {
    if (position == 0) {
      MemFiles::writesLeft() = 0;
      MemFiles::tornBytes() = m_keep;
    }
    return MemMedia::writeAt(position, buffer, count, moved);
  }

private:
  u32 m_keep;
};

class VolumeTest : public ::testing::Test {
protected:
  void SetUp() override {
    MemFiles::reset();
    errors = captureChannel(Utils::LOG_ERROR);
    warnings = captureChannel(Utils::LOG_WARNING);
    infos = captureChannel(Utils::LOG_INFO);
  }

  std::unique_ptr<VolumeHeader> make(const char* path, u32 access = VolumeHeader::ACCESS_WRITE) {
    std::unique_ptr<VolumeHeader> v(new VolumeHeader(String(path), access, 1));
    v->setMedia(new MemMedia(path));
    return v;
  }

  static DStream payload(u32 seed, u32 words) {
    DStream s;
    for (u32 k = 0; k < words; ++k) s.writeUInt32(seed * 7919u + k);
    return s;
  }

  static std::string bytesOf(const DStream& s) {
    return std::string(reinterpret_cast<const char*>(s.data()) + s.position(), s.remaining());
  }

  std::string file(const char* path) { return MemFiles::get(path); }

  void crashAtEveryWrite(const std::string& base, const std::function<bool(VolumeHeader&)>& change,
                         const std::function<std::string(u32 generation, u32 k)>& expected, long leastSteps);

  CaptureLogger* errors = nullptr;
  CaptureLogger* warnings = nullptr;
  CaptureLogger* infos = nullptr;
};

TEST_F(VolumeTest, FreshVolumeLaysDownHeaderFreeSetAndRootTable) {
  {
    auto v = make("fresh.zy");
    EXPECT_EQ(v->open(), ZY_OK);
    EXPECT_EQ(v->endMark(), 1024u);
    EXPECT_EQ(v->flush(), ZY_OK);
  }
  std::string f = file("fresh.zy");
  Decoded d = decode(f);
  // First flush of an empty volume: the free set is the first element.
  EXPECT_EQ(d.freePos, 1040u);
  EXPECT_EQ(d.rootPos, 0u);
  EXPECT_TRUE(d.freeExtents.empty());
  EXPECT_EQ(d.endMark, 1024u + headAt(f, 1024).allocated);

  DStream scope;
  scope.writeUInt32(0xABCD);
  u32 kbPos = 0;
  {
    auto v = make("fresh.zy");
    ASSERT_EQ(v->open(), ZY_OK);
    kbPos = v->writeRoot(scope, String("KBScope"), VolumeHeader::TYPE_OBJECT);
    DStream mi = payload(1, 3);
    v->writeRoot(mi, String("masterIndex"), VolumeHeader::TYPE_OBJECT);
    ASSERT_EQ(v->flush(), ZY_OK);
  }
  f = file("fresh.zy");
  d = decode(f);
  ASSERT_EQ(d.roots.size(), 2u);
  EXPECT_EQ(d.roots["KBScope"].first, kbPos);
  EXPECT_EQ(d.roots["KBScope"].second, 5u);
  EXPECT_EQ(headAt(f, kbPos - 16).tag, 0xB10B400Fu);
  EXPECT_EQ(le(f, kbPos + 1), 0xABCDu);
  // No live element lies in free space, and the old free set is free again.
  for (u32 p : {d.freePos, d.rootPos, kbPos, d.roots["masterIndex"].first})
    EXPECT_FALSE(overlapsFree(d, p - 16, p - 16 + headAt(f, p - 16).allocated)) << p;
  EXPECT_TRUE(overlapsFree(d, 1024, 1025));
  EXPECT_TRUE(errors->lines.empty());
}

TEST_F(VolumeTest, ReopenedVolumeGivesBackEveryObjectAndRoot) {
  std::map<u32, std::string> live;  // data position -> bytes
  {
    auto v = make("many.zy");
    ASSERT_EQ(v->open(), ZY_OK);
    std::vector<u32> positions;
    for (u32 k = 0; k < 300; ++k) {
      DStream s = payload(k, 1 + k % 40);
      const std::string bytes = bytesOf(s);
      const u32 p = v->writeNewElement(s, VolumeHeader::TYPE_OBJECT);
      ASSERT_NE(p, 0u);
      live[p] = bytes;
      positions.push_back(p);
    }
    ASSERT_EQ(v->flush(), ZY_OK);
    // Rewrite a third, free a third, then flush again.
    for (u32 k = 0; k < 300; k += 3) {
      DStream s = payload(k + 1000, 1 + (k * 7) % 50);
      const std::string bytes = bytesOf(s);
      const u32 p = v->rewriteElement(s, positions[k], VolumeHeader::TYPE_OBJECT);
      ASSERT_NE(p, 0u);
      live.erase(positions[k]);
      live[p] = bytes;
      ASSERT_EQ(v->freeElement(positions[k + 1]), ZY_OK);
      live.erase(positions[k + 1]);
    }
    DStream root = payload(77, 2);
    v->rewriteRoot(root, String("masterIndex"), 0);
    ASSERT_EQ(v->flush(), ZY_OK);
  }
  auto v = make("many.zy", VolumeHeader::ACCESS_READ_ONLY);
  ASSERT_EQ(v->open(), ZY_OK);
  for (const auto& e : live) {
    DStream s;
    ASSERT_EQ(v->readElement(s, e.first, (u32)e.second.size()), ZY_OK) << e.first;
    EXPECT_EQ(bytesOf(s), e.second);
  }
  u32 size = 0;
  EXPECT_NE(v->findRoot(String("masterIndex"), &size), 0u);
  EXPECT_EQ(size, 10u);
  DStream none;
  EXPECT_EQ(v->readRoot(none, String("KBScope")), ZY_OK);
  EXPECT_EQ(none.length(), 0u);
  // Nothing live sits in the free set.
  const Decoded d = decode(file("many.zy"));
  for (const auto& e : live) {
    const u32 at = e.first - 16;
    EXPECT_FALSE(overlapsFree(d, at, at + headAt(file("many.zy"), at).allocated));
  }
  EXPECT_EQ(v->flush(), ZY_E_FAIL);
}

TEST_F(VolumeTest, MissingFileAndReadOnlyFallback) {
  {
    auto v = make("none.zy", VolumeHeader::ACCESS_READ_ONLY);
    EXPECT_EQ(v->open(), ZY_E_FILE_NOT_FOUND);
  }
  {
    auto v = make("ro.zy");
    ASSERT_EQ(v->open(), ZY_OK);
    ASSERT_EQ(v->flush(), ZY_OK);
  }
  MemFiles::readOnly()["ro.zy"] = true;
  auto v = make("ro.zy");
  EXPECT_EQ(v->open(), ZY_S_READ_ONLY);
  EXPECT_TRUE(infos->saw("Opening volume ro.zy only read only"));
  EXPECT_EQ(v->accessMode(), 0u);
  EXPECT_EQ(v->flush(), ZY_E_FAIL);
}

// A file whose length passes 2 GiB (its tail beyond the elements reads as
// nothing here): the size must come through whole for the volume to read.
class LongMedia : public MemMedia {
public:
  explicit LongMedia(const char* name) : MemMedia(name) {}
  s64 size() override { return MemMedia::size() + 0x80000000ll; }
};

TEST_F(VolumeTest, FilesPastTwoGibibytesStillRead) {
  std::vector<std::pair<u32, std::string>> stored;
  {
    auto v = make("long.zy");
    ASSERT_EQ(v->open(), ZY_OK);
    for (u32 k = 0; k < 5; ++k) {
      DStream s = payload(k, 3);
      stored.push_back({v->writeNewElement(s, VolumeHeader::TYPE_OBJECT), bytesOf(s)});
    }
    ASSERT_EQ(v->flush(), ZY_OK);
  }
  VolumeHeader v(String("long.zy"), VolumeHeader::ACCESS_READ_ONLY, 1);
  v.setMedia(new LongMedia("long.zy"));
  ASSERT_EQ(v.open(), ZY_OK);
  for (const auto& e : stored) {
    DStream s;
    ASSERT_EQ(v.readElement(s, e.first, (u32)e.second.size()), ZY_OK);
    EXPECT_EQ(bytesOf(s), e.second);
  }
}

#if !defined(ZY_SYSTEM_ALLOC)
// An element read with room for only some of what the read needs (one
// free block of 2^j bytes in a full heap): it reads whole or is refused as
// out of memory, never taken for a damaged element read from bytes that
// were never copied.
TEST_F(VolumeTest, AnElementReadWithoutMemoryIsRefusedAsSuch) {
  auto v = make("short.zy");
  ASSERT_EQ(v->open(), ZY_OK);
  DStream s = payload(3, 40);
  const std::string bytes = bytesOf(s);
  const u32 position = v->writeNewElement(s, VolumeHeader::TYPE_OBJECT);
  ASSERT_NE(position, 0u);
  ASSERT_EQ(v->flush(), ZY_OK);
  // Lines are dropped: a capture would need memory.
  fuzz::quietLog();
  for (u32 j = 4; j <= 12; ++j) {
    SCOPED_TRACE(j);
    ExhaustedHeap full({(size_t)1 << j});
    DStream read;
    const ZyResult r = v->readElement(read, position, (u32)bytes.size());
    const std::string got = bytesOf(read);
    full.release();
    EXPECT_TRUE(r == ZY_OK || r == ZY_E_OUTOFMEMORY) << std::hex << r;
    if (r == ZY_OK) {
      EXPECT_EQ(got, bytes);
    }
  }
}
#endif

// Positions are stored in 32 bits: an element that would reach past 4 GiB
// is refused, one that fits is placed.
TEST_F(VolumeTest, NothingIsPlacedPastFourGibibytes) {
  {
    auto v = make("full.zy");
    ASSERT_EQ(v->open(), ZY_OK);
    ASSERT_EQ(v->flush(), ZY_OK);
  }
  std::string f = file("full.zy");
  const Decoded d = decode(f);
  putLe(f, d.freePos + 1, 0xFFFFFF00u);
  putLe(f, d.freePos - 16 + 12, crcXfer(f, d.freePos, d.freeSize));
  MemFiles::put("full.zy", f);
  // The file is as long as its end mark says, as a sparse file would be.
  class SparseMedia : public MemMedia {
  public:
    SparseMedia() : MemMedia("full.zy") {}
    s64 size() override {
      const s64 written = MemMedia::size();
      return isOpen() ? std::max<s64>(written, 0xFFFFFF00) : written;
    }
  };
  std::unique_ptr<VolumeHeader> v(new VolumeHeader(String("full.zy"), VolumeHeader::ACCESS_WRITE, 1));
  v->setMedia(new SparseMedia());
  ASSERT_EQ(v->open(), ZY_OK);
  DStream big = payload(1, 60);
  EXPECT_EQ(v->writeNewElement(big, VolumeHeader::TYPE_OBJECT), 0u);
  EXPECT_TRUE(errors->saw("Volume full.zy is full"));
  EXPECT_EQ(file("full.zy"), f);
  u32 small = 100;
  EXPECT_EQ(v->allocate(small), 0xFFFFFF00u);
}

// A well-formed file with a few objects, as the base of damaged copies.
class DamagedVolumeTest : public VolumeTest {
protected:
  void SetUp() override {
    VolumeTest::SetUp();
    auto v = make("good.zy");
    ASSERT_EQ(v->open(), ZY_OK);
    DStream a = payload(1, 4);
    objectPos = v->writeNewElement(a, VolumeHeader::TYPE_OBJECT);
    DStream r = payload(2, 2);
    v->writeRoot(r, String("masterIndex"), 0);
    ASSERT_EQ(v->flush(), ZY_OK);
    good = file("good.zy");
  }

  ZyResult openCopy(const std::string& bytes, u32 access = VolumeHeader::ACCESS_WRITE) {
    MemFiles::put("bad.zy", bytes);
    auto v = make("bad.zy", access);
    return v->open();
  }

  std::string good;
  u32 objectPos = 0;
};

TEST_F(DamagedVolumeTest, DamagedHeadersAndElementsFailTheOpen) {
  const Decoded d = decode(good);
  struct Case {
    const char* name;
    void (*mutate)(std::string&, const Decoded&);
    const char* message;
  };
  const Case cases[] = {
      {"truncated", [](std::string& f, const Decoded&) { f.resize(500); }, "invalid format"},
      {"magic", [](std::string& f, const Decoded&) { f[33] = 'W'; }, "invalid magic header."},
      {"version", [](std::string& f, const Decoded&) { putLe(f, 43, 905); },
       "version is 0.905, expecting 0.906."},
      {"free set position 0", [](std::string& f, const Decoded&) { putLe(f, 48, 0); }, "corrupt header"},
      {"free set tag", [](std::string& f, const Decoded& dd) { f[dd.freePos - 16 + 3] = 0x31; },
       "corrupt source"},
      {"free set size 0",
       [](std::string& f, const Decoded& dd) { putLe(f, dd.freePos - 16 + 4, 0); }, "corrupt source"},
      {"free set checksum", [](std::string& f, const Decoded& dd) { f[dd.freePos + 2] ^= 1; },
       "Volume data CRC fail."},
      {"free set past the end", [](std::string& f, const Decoded&) { putLe(f, 48, 0x7FFFFF00); },
       "corrupt source"},
      {"root table checksum", [](std::string& f, const Decoded& dd) { f[dd.rootPos + 20] ^= 0x40; },
       "corrupt source"},
      {"free extent outside the file",
       [](std::string& f, const Decoded& dd) {
         // End mark below the header: the free set lies about handed-out space.
         putLe(f, dd.freePos + 1, 16);
         putLe(f, dd.freePos - 16 + 12, crcXfer(f, dd.freePos, dd.freeSize));
       },
       "corrupt source"},
  };
  for (const Case& c : cases) {
    errors->lines.clear();
    std::string bad = good;
    c.mutate(bad, d);
    EXPECT_EQ(openCopy(bad), ZY_E_CORRUPT) << c.name;
    EXPECT_TRUE(errors->saw(c.message)) << c.name;
    // A failed open writes nothing.
    EXPECT_EQ(file("bad.zy"), bad) << c.name;
  }
}

TEST_F(DamagedVolumeTest, OlderVersionOpensAsNotCurrent) {
  std::string old = good;
  putLe(old, 43, 904);
  resealHeader(old);
  MemFiles::put("old.zy", old);
  auto v = make("old.zy");
  EXPECT_EQ(v->open(), ZY_OK);
  EXPECT_FALSE(v->isCurrentFormat());
  EXPECT_EQ(v->minorVersion(), 904u);
}

// A header torn between two flushes: the new free set with the old root
// table. Its checksum fails: a writable open is refused and writes
// nothing; a read-only open reads it.
TEST_F(DamagedVolumeTest, TornHeaderIsOnlyRead) {
  {
    auto v = make("good.zy");
    ASSERT_EQ(v->open(), ZY_OK);
    DStream r = payload(3, 5);
    v->rewriteRoot(r, String("masterIndex"), 0);
    DStream more = payload(4, 30);
    ASSERT_NE(v->writeNewElement(more, VolumeHeader::TYPE_OBJECT), 0u);
    ASSERT_EQ(v->flush(), ZY_OK);
  }
  std::string torn = file("good.zy");
  ASSERT_NE(torn.substr(57, 10), good.substr(57, 10));
  // Everything up to the free-set size is new, the root-table fields old;
  // the old table is not marked freed yet, as before the header was whole.
  torn.replace(57, 10, good.substr(57, 10));
  const u32 oldRoot = decode(good).rootPos - 16;
  putLe(torn, oldRoot, le(torn, oldRoot) & ~0x8000u);
  MemFiles::put("torn.zy", torn);
  {
    auto v = make("torn.zy");
    EXPECT_EQ(v->open(), ZY_E_CORRUPT);
    EXPECT_TRUE(errors->saw("Volume torn.zy header checksum fails, it can only be opened read only"));
    EXPECT_FALSE(v->media()->isOpen());
    DStream s = payload(5, 3);
    EXPECT_EQ(v->writeNewElement(s, VolumeHeader::TYPE_OBJECT), 0u);
    EXPECT_NE(v->flush(), ZY_OK);
  }
  EXPECT_EQ(file("torn.zy"), torn);
  auto r = make("torn.zy", VolumeHeader::ACCESS_READ_ONLY);
  EXPECT_EQ(r->open(), ZY_OK);
  DStream a;
  EXPECT_EQ(r->readElement(a, objectPos, 20), ZY_OK);
  auto w = make("good.zy");
  EXPECT_EQ(w->open(), ZY_OK);
}

// A free set whose end mark lies far past the file's data: new elements
// would be placed out there, so a writable open is refused. An end mark at
// the file's size, a little past it (the last element's unwritten room),
// or at the end of a free-set element that earlier writers sized far past
// its data (the last element, given back by the next flush) opens writable.
TEST_F(DamagedVolumeTest, EndMarkFarPastTheDataRefusesWritableOpens) {
  const Decoded d = decode(good);
  const u32 size = (u32)good.size();
  const u32 freeAt = d.freePos - 16;
  ASSERT_GE(freeAt + headAt(good, freeAt).allocated, size);  // the last element
  const u32 oversized = 200000;
  struct Case {
    u32 endMark;
    u32 freeAllocated;  // 0: as written
    bool elementAfter;  // a live element placed after the free set's own span
    ZyResult result;
  };
  const Case cases[] = {{size, 0, false, ZY_OK},
                        {size + 137, 0, false, ZY_OK},
                        {freeAt + oversized, oversized, false, ZY_OK},
                        {freeAt + oversized, oversized, true, ZY_E_CORRUPT},
                        {freeAt + oversized, 0, false, ZY_E_CORRUPT},
                        {size + (64u << 20), 0, false, ZY_E_CORRUPT},
                        {0xF0000000u, 0, false, ZY_E_CORRUPT}};
  for (const Case& c : cases) {
    errors->lines.clear();
    std::string far = good;
    putLe(far, d.freePos + 1, c.endMark);
    putLe(far, d.freePos - 16 + 12, crcXfer(far, d.freePos, d.freeSize));
    if (c.freeAllocated) putLe(far, freeAt + 4, c.freeAllocated);
    u32 fileSize = size;
    if (c.elementAfter) {
      const std::string data = bytesOf(payload(8, 2));
      std::string head(16, '\0');
      putLe(head, 0, 0xB10B000Fu);
      putLe(head, 4, 16 + (u32)data.size());
      putLe(head, 12, crcXfer(data, 0, data.size()));
      far.resize(freeAt + headAt(good, freeAt).allocated, '\0');
      far += head + data;
      fileSize = (u32)far.size();
    }
    MemFiles::put("far.zy", far);
    {
      auto v = make("far.zy");
      EXPECT_EQ(v->open(), c.result) << c.endMark;
      if (c.result != ZY_OK) {
        char line[160];
        snprintf(line, sizeof line,
                 "Volume far.zy records its end at %u, past its %u bytes, it can only be opened read only",
                 c.endMark, fileSize);
        EXPECT_TRUE(errors->saw(line)) << c.endMark;
        v.reset();
        EXPECT_EQ(file("far.zy"), far) << c.endMark;
        auto r = make("far.zy", VolumeHeader::ACCESS_READ_ONLY);
        EXPECT_EQ(r->open(), ZY_OK);
        DStream a;
        EXPECT_EQ(r->readElement(a, objectPos, 20), ZY_OK) << c.endMark;
        continue;
      }
      EXPECT_TRUE(errors->lines.empty()) << c.endMark;
      // Written to and flushed, the file keeps everything.
      DStream more = payload(6, 8);
      ASSERT_NE(v->writeNewElement(more, VolumeHeader::TYPE_OBJECT), 0u);
      DStream root = payload(7, 3);
      ASSERT_NE(v->rewriteRoot(root, String("masterIndex"), 0), 0u);
      ASSERT_EQ(v->flush(), ZY_OK) << c.endMark;
    }
    auto r = make("far.zy");
    ASSERT_EQ(r->open(), ZY_OK) << c.endMark;
    DStream a, root;
    EXPECT_EQ(r->readElement(a, objectPos, 20), ZY_OK) << c.endMark;
    EXPECT_EQ(bytesOf(a), bytesOf(payload(1, 4)));
    EXPECT_EQ(r->readRoot(root, String("masterIndex")), ZY_OK);
    EXPECT_EQ(bytesOf(root), bytesOf(payload(7, 3)));
    decode(file("far.zy"));
  }
}

TEST_F(DamagedVolumeTest, DamagedElementsFailTheirRead) {
  const u32 size = 20;
  struct Case {
    const char* name;
    u32 position, size;
    void (*mutate)(std::string&, u32);
    ZyResult code;
    const char* message;
  };
  const Case cases[] = {
      {"flipped data byte", 0, size, [](std::string& f, u32 p) { f[p + 7] ^= 0x10; }, ZY_E_CORRUPT,
       "Volume data CRC fail."},
      {"tag lacks a bit", 0, size, [](std::string& f, u32 p) { f[p - 16 + 2] = 0x0A; }, ZY_E_CORRUPT,
       "Corrupt file element, invalid type"},
      {"bigger than allocated", 0, 60, [](std::string&, u32) {}, ZY_E_CORRUPT,
       "Corrupt file element, expected 60 not 20"},
      {"allocated size 0", 0, size, [](std::string& f, u32 p) { putLe(f, p - 12, 0); }, ZY_E_CORRUPT,
       "Corrupt file element, expected"},
      {"allocated size 8", 0, size, [](std::string& f, u32 p) { putLe(f, p - 12, 8); }, ZY_E_CORRUPT,
       "Corrupt file element, expected"},
      {"past the end of the file", 0x100000, size, [](std::string&, u32) {}, ZY_E_DATA_NOT_READ,
       "of 36 bytes failed."},
      {"inside the header", 20, size, [](std::string&, u32) {}, ZY_E_CORRUPT, "Corrupt file element"},
      {"encrypted without its key", 0, size,
       [](std::string& f, u32 p) { f[p - 16 + 1] |= 0x20; }, ZY_E_CORRUPT,
       "for encrypted object."},
  };
  for (const Case& c : cases) {
    errors->lines.clear();
    std::string bad = good;
    c.mutate(bad, objectPos);
    MemFiles::put("bad.zy", bad);
    auto v = make("bad.zy", VolumeHeader::ACCESS_READ_ONLY);
    ASSERT_EQ(v->open(), ZY_OK) << c.name;
    DStream s = payload(9, 9);
    EXPECT_EQ(v->readElement(s, c.position ? c.position : objectPos, c.size), c.code) << c.name;
    EXPECT_EQ(s.length(), 0u) << c.name;
    EXPECT_TRUE(errors->saw(c.message)) << c.name << ": " << (errors->lines.empty() ? "" : errors->lines[0]);
  }
}

// A store that knows one id: that of a registered native class.
class OneKeyStore : public ObjectStore {
public:
  void find(const OID& oid, ZytOIDRefBase& out, VolumeHeader**) override {
    out.release();
    if (oid == known) out = ZytOIDRef<>::fromIndex(oid, nullptr);
  }
  OID known;
};

// An encrypted element names its key by id, looked up in the object store:
// a key that is found goes on to open the element, which is not supported;
// one that is not found fails the read as a damaged element.
TEST_F(VolumeTest, EncryptedElementsLookTheirKeyUpInTheStore) {
  OneKeyStore store;
  store.known = storedClassId<Blob>();
  useOwnStore(&store);
  OID unknown = store.known;
  unknown.words[0] ^= 0x100;
  struct Case {
    const char* name;
    OID key;
    ZyResult code;
    bool missing;
  };
  const Case cases[] = {
      {"key found", store.known, ZY_E_NOTIMPL, false},
      {"key not found", unknown, ZY_E_CORRUPT, true},
  };
  auto v = make("keyed.zy");
  ASSERT_EQ(v->open(), ZY_OK);
  for (const Case& c : cases) {
    errors->lines.clear();
    DStream element;
    element.writeOid(c.key);
    element.writeUInt32(7);
    const u32 size = element.remaining();
    const u32 at = v->writeNewElement(element, VolumeHeader::TYPE_OBJECT | VolumeHeader::FLAG_ENCRYPTED);
    ASSERT_NE(at, 0u) << c.name;
    DStream in;
    EXPECT_EQ(v->readElement(in, at, size), c.code) << c.name;
    EXPECT_EQ(errors->saw("Missing key "), c.missing) << c.name;
  }
  ObjectStore::setInstance(nullptr);
}

TEST_F(VolumeTest, AllocationTakesWholeExtentsUnder128BytesOfSlack) {
  auto v = make("alloc.zy");
  ASSERT_EQ(v->open(), ZY_OK);
  struct Case {
    u32 hole;  // allocated size of the freed element
    u32 expectAllocated;
    u32 expectFreeAfter;
  };
  for (const Case c : {Case{243, 243, 0}, Case{244, 116, 128}}) {
    DStream block;
    block.writeBytes(std::string(c.hole - 16 - 6, 'x').data(), c.hole - 16 - 6);
    u32 size = block.length();
    const u32 at = v->allocate(size);
    ASSERT_EQ(size, c.hole);
    ASSERT_NE(v->writeElement(block, at, size, VolumeHeader::TYPE_OBJECT), 0u);
    DStream fence = payload(1, 1);
    ASSERT_NE(v->writeNewElement(fence, VolumeHeader::TYPE_OBJECT), 0u);
    ASSERT_EQ(v->freeElement(at + 16), ZY_OK);
    EXPECT_EQ(v->freeBytes(), c.hole);
    u32 hundred = 100;
    EXPECT_EQ(v->allocate(hundred), at);
    EXPECT_EQ(hundred, c.expectAllocated);
    EXPECT_EQ(v->freeBytes(), c.expectFreeAfter);
    if (c.expectFreeAfter) {
      DStream filler;
      filler.writeBytes(std::string(106, 'y').data(), 106);
      ASSERT_NE(v->writeNewElement(filler, VolumeHeader::TYPE_OBJECT), 0u);
      EXPECT_EQ(v->freeBytes(), 0u);
    }
  }
  // Append-only ignores free space; neighbouring frees merge.
  DStream a = payload(1, 10), b = payload(2, 10);
  const u32 pa = v->writeNewElement(a, VolumeHeader::TYPE_OBJECT);
  const u32 pb = v->writeNewElement(b, VolumeHeader::TYPE_OBJECT);
  ASSERT_EQ(v->freeElement(pa), ZY_OK);
  ASSERT_EQ(v->freeElement(pb), ZY_OK);
  EXPECT_EQ(v->freeSet().count(), 1u);
  EXPECT_EQ(v->freeBytes(), 2u * (16 + 50));
  v->setAppendOnly(true);
  const u32 end = v->endMark();
  u32 small = 10;
  EXPECT_EQ(v->allocate(small), end);
}

// Free sets against a model of single positions: ranges stay sorted,
// disjoint, not touching, and their total is the count of free positions.
TEST(FreeSetTest, InsertAndRemoveMatchAModel) {
  SIntervalSet set;
  std::vector<bool> model(300, false);
  u32 seed = 12345;
  auto rnd = [&seed](u32 n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % n;
  };
  for (int step = 0; step < 4000; ++step) {
    const u32 s = rnd(300), e = std::min(s + rnd(40), 300u);
    const bool add = rnd(2) == 0;
    if (add)
      set.insert(s, e);
    else
      set.remove(s, e);
    for (u32 p = s; p < e; ++p) model[p] = add;
    u32 total = 0, last = 0;
    bool first = true;
    std::vector<bool> seen(model.size(), false);
    for (const SIntervalSet::Node* n = set.first(); n; n = n->next) {
      ASSERT_LT(n->start, n->end);
      if (!first) {
        ASSERT_LT(last, n->start) << "touching or unordered at step " << step;
      }
      first = false;
      last = n->end;
      total += n->end - n->start;
      for (u32 p = n->start; p < n->end; ++p) seen[p] = true;
    }
    ASSERT_EQ(total, set.total());
    ASSERT_EQ(seen, model) << "step " << step;
  }
}

// With no memory at all, every insert and remove still leaves the set as
// it was or as asked, never with a range lost; giving back space just taken
// from a range, which touches what is left of it, always succeeds.
TEST(FreeSetTest, WithoutMemoryTheSetIsAsItWasOrAsAsked) {
  SIntervalSet set;
  std::vector<bool> model(300, false);
  u32 seed = 777;
  auto rnd = [&seed](u32 n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % n;
  };
  auto positions = [&set]() {
    std::vector<bool> seen(300, false);
    for (const SIntervalSet::Node* n = set.first(); n; n = n->next)
      for (u32 p = n->start; p < n->end; ++p) seen[p] = true;
    return seen;
  };
  u32 refused = 0, done = 0;
  for (int step = 0; step < 3000; ++step) {
    const u32 s = rnd(300), e = std::min(s + 1 + rnd(40), 300u);
    const bool add = rnd(2) == 0;
    std::vector<bool> asked = model;
    for (u32 p = s; p < e; ++p) asked[p] = add;
    {
      // Memory comes back for every third step, so that the set grows.
      allocsweep::Failing dry(step % 3 ? 1 : 0, true);
      if (add)
        set.insert(s, e);
      else
        set.remove(s, e);
    }
    const std::vector<bool> seen = positions();
    ASSERT_TRUE(seen == model || seen == asked) << "step " << step << (add ? " insert " : " remove ") << s << "-" << e;
    if (seen != asked)
      ++refused;
    else if (seen != model)
      ++done;
    model = seen;
    u32 total = 0;
    for (bool p : model) total += p ? 1 : 0;
    ASSERT_EQ(total, set.total());
  }
  EXPECT_GT(refused, 0u);
  EXPECT_GT(done, 0u);
  // Space taken from the front of a range, or a range taken whole as a
  // volume allocates it, goes back without memory.
  enum How { REMOVED, FRONT_MOVED, ERASED };
  const struct {
    const char* what;
    How how;
    u32 start, end;
  } takings[] = {
      {"removed from the front of a range", REMOVED, 100, 164},
      {"the cursor moving a range's start", FRONT_MOVED, 100, 164},
      {"the cursor erasing a range whole", ERASED, 600, 700},
  };
  for (const auto& t : takings) {
    SCOPED_TRACE(t.what);
    SIntervalSet taken;
    ASSERT_TRUE(taken.insert(100, 400));
    ASSERT_TRUE(taken.insert(600, 700));
    if (t.how == REMOVED) {
      ASSERT_TRUE(taken.remove(t.start, t.end));
    } else {
      IntervalSet::Cursor c(taken);
      while (c.current() && c.current()->start != t.start) c.next();
      ASSERT_TRUE(c.current());
      if (t.how == ERASED)
        c.erase();
      else
        c.moveStart(t.end);
    }
    ASSERT_EQ(taken.total(), 400u - (t.end - t.start));
    allocsweep::Failing dry(1, true);
    EXPECT_TRUE(taken.insert(t.start, t.end));
    EXPECT_EQ(taken.total(), 400u);
    EXPECT_EQ(taken.count(), 2u);
  }
}

TEST_F(VolumeTest, FreeingABogusPositionFreesNothing) {
  auto v = make("bogus.zy");
  ASSERT_EQ(v->open(), ZY_OK);
  DStream a = payload(1, 10);
  const u32 p = v->writeNewElement(a, VolumeHeader::TYPE_OBJECT);
  EXPECT_EQ(v->freeElement(p + 8), ZY_E_CORRUPT);
  EXPECT_EQ(v->freeElement(0x7000), ZY_E_CORRUPT);
  EXPECT_EQ(v->freeElement(p), ZY_OK);
  EXPECT_EQ(v->freeElement(p), ZY_E_CORRUPT);  // twice
  EXPECT_EQ(v->freeBytes(), 16u + 50u);
}

// A damaged allocated-size word that reaches over a live neighbour: reads
// go on as before, and continuing the volume must not free the neighbour.
TEST_F(VolumeTest, DamagedSizeWordNeverFreesALiveNeighbour) {
  std::vector<u32> pos;
  std::vector<std::string> bytes;
  {
    auto v = make("size.zy");
    ASSERT_EQ(v->open(), ZY_OK);
    for (u32 k = 0; k < 4; ++k) {
      DStream s = payload(k, 8);
      bytes.push_back(bytesOf(s));
      pos.push_back(v->writeNewElement(s, VolumeHeader::TYPE_OBJECT));
    }
    ASSERT_EQ(v->flush(), ZY_OK);
  }
  const std::string good = file("size.zy");
  const u32 own = headAt(good, pos[1] - 16).allocated;
  // Just over the next head, exactly the next element, and up to the end
  // of the last one.
  for (u32 enlarged : {own + 20, own + headAt(good, pos[2] - 16).allocated, pos[3] - pos[1] + own}) {
    std::string bad = good;
    putLe(bad, pos[1] - 16 + 4, enlarged);
    MemFiles::put("size.zy", bad);
    errors->lines.clear();
    {
      auto v = make("size.zy");
      ASSERT_EQ(v->open(), ZY_OK);
      DStream s;
      ASSERT_EQ(v->readElement(s, pos[1], (u32)bytes[1].size()), ZY_OK);
      EXPECT_EQ(v->freeElement(pos[1]), ZY_E_CORRUPT) << enlarged;
      EXPECT_TRUE(errors->saw("covers another element")) << enlarged;
      EXPECT_EQ(file("size.zy"), bad) << enlarged;
      // Two flushes, so that whatever was given up is written over.
      for (u32 round = 0; round < 2; ++round) {
        for (u32 k = 0; k < 6; ++k) {
          DStream more = payload(50 + k, 8);
          ASSERT_NE(v->writeNewElement(more, VolumeHeader::TYPE_OBJECT), 0u);
        }
        ASSERT_EQ(v->flush(), ZY_OK);
      }
    }
    auto v = make("size.zy", VolumeHeader::ACCESS_READ_ONLY);
    ASSERT_EQ(v->open(), ZY_OK);
    for (u32 k = 0; k < 4; ++k) {
      DStream s;
      ASSERT_EQ(v->readElement(s, pos[k], (u32)bytes[k].size()), ZY_OK) << enlarged << " " << k;
      EXPECT_EQ(bytesOf(s), bytes[k]);
    }
  }
  // Undamaged, the same element frees.
  MemFiles::put("size.zy", good);
  auto v = make("size.zy");
  ASSERT_EQ(v->open(), ZY_OK);
  EXPECT_EQ(v->freeElement(pos[1]), ZY_OK);
}

TEST_F(VolumeTest, RepeatedFlushesReuseTheirSpace) {
  auto v = make("flushes.zy");
  ASSERT_EQ(v->open(), ZY_OK);
  DStream r = payload(3, 3);
  v->writeRoot(r, String("masterIndex"), 0);
  ASSERT_EQ(v->flush(), ZY_OK);
  // Nothing changed since: the flush writes nothing.
  const long idle = MemFiles::writeCount();
  ASSERT_EQ(v->flush(), ZY_OK);
  EXPECT_EQ(MemFiles::writeCount(), idle);
  const size_t size = file("flushes.zy").size();
  for (int k = 0; k < 40; ++k) {
    // An element written and given up again before the flush.
    DStream e = payload((u32)k, 2);
    const u32 at = v->writeNewElement(e, VolumeHeader::TYPE_OBJECT);
    ASSERT_NE(at, 0u);
    ASSERT_EQ(v->freeElement(at), ZY_OK);
    const long before = MemFiles::writeCount();
    ASSERT_EQ(v->flush(), ZY_OK);
    // Free set, header and the freed mark of the old free set; the root
    // table is unchanged and not written again.
    EXPECT_EQ(MemFiles::writeCount() - before, 3);
  }
  // Forty rounds of an element and a free set each: without reuse the file
  // would grow by well over a kilobyte.
  EXPECT_LE(file("flushes.zy").size(), size + 128);
  decode(file("flushes.zy"));
}

// The index root of the crash tests: a generation, then (data position,
// length) of every live object.
DStream indexStream(const std::vector<u32>& pos, const std::vector<u32>& len, u32 generation) {
  DStream s;
  s.writeUInt32(generation);
  for (size_t k = 0; k < pos.size(); ++k) {
    s.writeUInt32(pos[k]);
    s.writeUInt32(len[k]);
  }
  return s;
}

// Runs a change over a copy of the file with writes failing from step k
// on (torn or clean), for every k until the change completes. Reopening
// must always work and find the index root's generation 0 or 1 with each
// object it names exactly as that generation wrote it.
void VolumeTest::crashAtEveryWrite(const std::string& base, const std::function<bool(VolumeHeader&)>& change,
                                   const std::function<std::string(u32 generation, u32 k)>& expected,
                                   long leastSteps) {
  for (int torn = 0; torn < 2; ++torn) {
    for (long failAt = 0;; ++failAt) {
      MemFiles::reset();
      MemFiles::put("crash.zy", base);
      bool completed = false;
      {
        auto v = make("crash.zy");
        ASSERT_EQ(v->open(), ZY_OK);
        MemFiles::writesLeft() = failAt;
        MemFiles::tornBytes() = torn ? 9 : 0;
        completed = change(*v) && MemFiles::writesLeft() != 0;
      }
      MemFiles::writesLeft() = -1;
      auto v = make("crash.zy", VolumeHeader::ACCESS_READ_ONLY);
      ASSERT_EQ(v->open(), ZY_OK) << "fail at " << failAt << " torn " << torn;
      DStream idx;
      ASSERT_EQ(v->readRoot(idx, String("masterIndex")), ZY_OK) << failAt;
      u32 generation = 9;
      ASSERT_EQ(idx.readUInt32(generation), ZY_OK);
      ASSERT_LE(generation, 1u);
      const Decoded d = decode(file("crash.zy"));
      for (u32 k = 0; idx.remaining(); ++k) {
        u32 p = 0, n = 0;
        ASSERT_EQ(idx.readUInt32(p), ZY_OK);
        ASSERT_EQ(idx.readUInt32(n), ZY_OK);
        DStream s;
        ASSERT_EQ(v->readElement(s, p, n), ZY_OK) << "fail at " << failAt << " object " << k;
        EXPECT_EQ(bytesOf(s), expected(generation, k)) << failAt;
        EXPECT_FALSE(overlapsFree(d, p - 16, p - 16 + headAt(file("crash.zy"), p - 16).allocated));
      }
      if (completed) {
        EXPECT_EQ(generation, 1u);
        EXPECT_GT(failAt, leastSteps);  // every step was hit
        break;
      }
      ASSERT_LT(failAt, 100);
    }
  }
}

// Rewrites every object and the index root, then flushes, crashing at
// every write. Reopening must find each object either in its old or in its
// new state, consistently with the index root.
TEST_F(VolumeTest, CrashAtAnyWriteLeavesOldOrNewState) {
  const u32 kObjects = 6;
  std::string base;
  std::vector<u32> pos0, len0;
  {
    auto v = make("crash.zy");
    ASSERT_EQ(v->open(), ZY_OK);
    for (u32 k = 0; k < kObjects; ++k) {
      DStream s = payload(k, 2 + k);
      len0.push_back(s.length());
      pos0.push_back(v->writeNewElement(s, VolumeHeader::TYPE_OBJECT));
    }
    DStream idx = indexStream(pos0, len0, 0);
    v->writeRoot(idx, String("masterIndex"), 0);
    ASSERT_EQ(v->flush(), ZY_OK);
    base = file("crash.zy");
  }
  auto change = [&](VolumeHeader& v) {
    std::vector<u32> pos1 = pos0, len1 = len0;
    for (u32 k = 0; k < kObjects; ++k) {
      DStream s = payload(100 + k, 2 + (k * 5) % 9);
      len1[k] = s.length();
      pos1[k] = v.rewriteElement(s, pos0[k], VolumeHeader::TYPE_OBJECT);
      if (pos1[k] == 0) return false;
    }
    DStream idx = indexStream(pos1, len1, 1);
    return v.rewriteRoot(idx, String("masterIndex"), 0) != 0 && v.flush() == ZY_OK;
  };
  auto expected = [](u32 generation, u32 k) {
    return bytesOf(generation ? payload(100 + k, 2 + (k * 5) % 9) : payload(k, 2 + k));
  };
  crashAtEveryWrite(base, change, expected, kObjects + 2);
}

// A crash inside the header's write, cut after each of its 67 bytes (the
// rest of the old header stays). A writable open finds a whole header or
// is refused and leaves the file as it is; a read-only open always works
// and gives back every object as one of the two flushes wrote it.
TEST_F(VolumeTest, CrashInsideTheHeaderWriteKeepsEveryObject) {
  // Past 64 KiB, so that the two flushes' positions differ in more than
  // their low bytes.
  const u32 kObjects = 30;
  auto bytesFor = [](u32 generation, u32 k) { return payload(k + 100 * generation, 500 + 7 * k + generation); };
  std::string base;
  std::vector<u32> pos0, len0;
  {
    auto v = make("cut.zy");
    ASSERT_EQ(v->open(), ZY_OK);
    for (u32 k = 0; k < kObjects; ++k) {
      DStream s = bytesFor(0, k);
      len0.push_back(s.length());
      pos0.push_back(v->writeNewElement(s, VolumeHeader::TYPE_OBJECT));
    }
    DStream idx = indexStream(pos0, len0, 0);
    v->writeRoot(idx, String("masterIndex"), 0);
    ASSERT_EQ(v->flush(), ZY_OK);
    base = file("cut.zy");
  }
  std::string whole;  // the second flush's header, written whole
  std::set<u32> generations;
  // The whole write first: its header is the one the cuts take bytes from.
  std::vector<u32> keeps = {67};
  for (u32 keep = 0; keep < 67; ++keep) keeps.push_back(keep);
  for (u32 keep : keeps) {
    SCOPED_TRACE(keep);
    MemFiles::reset();
    MemFiles::put("cut.zy", base);
    {
      auto v = make("cut.zy");
      v->setMedia(new CutHeaderMedia("cut.zy", keep));
      ASSERT_EQ(v->open(), ZY_OK);
      std::vector<u32> pos1(kObjects), len1(kObjects);
      for (u32 k = 0; k < kObjects; ++k) {
        DStream s = bytesFor(1, k);
        len1[k] = s.length();
        pos1[k] = v->rewriteElement(s, pos0[k], VolumeHeader::TYPE_OBJECT);
        ASSERT_NE(pos1[k], 0u);
      }
      DStream idx = indexStream(pos1, len1, 1);
      ASSERT_NE(v->rewriteRoot(idx, String("masterIndex"), 0), 0u);
      EXPECT_NE(v->flush(), ZY_OK);
    }
    MemFiles::writesLeft() = -1;
    const std::string cut = file("cut.zy");
    if (keep == 67) whole = cut.substr(0, 67);
    ASSERT_EQ(cut.substr(0, keep), whole.substr(0, keep));
    ASSERT_EQ(cut.substr(keep, 67 - keep), base.substr(keep, 67 - keep));
    {
      auto w = make("cut.zy");
      const ZyResult r = w->open();
      if (r == ZY_OK) {
        // Only a header that is wholly one flush's is written to.
        EXPECT_TRUE(cut.substr(16, 51) == base.substr(16, 51) || cut.substr(16, 51) == whole.substr(16, 51));
      } else {
        EXPECT_EQ(r, ZY_E_CORRUPT);
      }
    }
    EXPECT_EQ(file("cut.zy"), cut);
    auto v = make("cut.zy", VolumeHeader::ACCESS_READ_ONLY);
    ASSERT_EQ(v->open(), ZY_OK);
    DStream idx;
    ASSERT_EQ(v->readRoot(idx, String("masterIndex")), ZY_OK);
    u32 generation = 9;
    ASSERT_EQ(idx.readUInt32(generation), ZY_OK);
    ASSERT_LE(generation, 1u);
    generations.insert(generation);
    if (keep == 0) {
      EXPECT_EQ(generation, 0u);
    }
    if (keep == 67) {
      EXPECT_EQ(generation, 1u);
    }
    for (u32 k = 0; k < kObjects; ++k) {
      u32 p = 0, n = 0;
      ASSERT_EQ(idx.readUInt32(p), ZY_OK);
      ASSERT_EQ(idx.readUInt32(n), ZY_OK);
      DStream s;
      ASSERT_EQ(v->readElement(s, p, n), ZY_OK) << k;
      EXPECT_EQ(bytesOf(s), bytesOf(bytesFor(generation, k))) << k;
    }
  }
  EXPECT_EQ(generations.size(), 2u);
}

// Writes a volume the way the format itself flushes, byte by byte from the
// format tables: first-fit allocation that gives remainders under 128 bytes
// to the element, rewrites that release the old space before allocating,
// and a free set taken before its own element is placed (so that element
// may sit in space its own data lists as free). Earlier free-set elements
// are never given back.
struct FormatWriter {
  std::string f;
  std::map<u32, u32> freeSet;  // start -> end
  u32 endMark = 1024;
  std::map<std::string, std::pair<u32, u32>> roots;  // name -> data position, size
  bool rootsModified = false;
  u32 freePos = 0, freeSize = 0, rootPos = 0, rootSize = 0;

  static void putI(std::string& s, u32 v) {
    s += 'i';
    for (int k = 0; k < 4; ++k) s += (char)(v >> (8 * k));
  }
  static void putClass(std::string& s, const char* name) {
    OID id;
    OID::fromName(id, name, 0);
    s += '@';
    for (u32 w : id.words) putI(s, w);
  }
  static void putText(std::string& s, const std::string& text) {
    s += '[';
    for (int k = 0; k < 4; ++k) s += (char)(text.size() >> (8 * k));
    s += 'B';
    s += text;
  }

  void put(u32 at, const std::string& bytes) {
    if (f.size() < at + bytes.size()) f.resize(at + bytes.size(), '\0');
    f.replace(at, bytes.size(), bytes);
  }
  void insertFree(u32 s, u32 e) {
    auto next = freeSet.lower_bound(s);
    if (next != freeSet.begin()) {
      auto prev = std::prev(next);
      if (prev->second == s) {
        s = prev->first;
        freeSet.erase(prev);
      }
    }
    if (next != freeSet.end() && next->first == e) {
      e = next->second;
      freeSet.erase(next);
    }
    freeSet[s] = e;
  }
  u32 allocate(u32& size) {
    size += 16;
    for (auto it = freeSet.begin(); it != freeSet.end(); ++it) {
      const u32 start = it->first, end = it->second;
      if (end - start < size) continue;
      freeSet.erase(it);
      if (end - start - size < 128)
        size = end - start;
      else
        freeSet[start + size] = end;
      return start;
    }
    const u32 at = endMark;
    endMark += size;
    return at;
  }
  u32 writeElement(const std::string& data, u32 at, u32 allocated, u32 type) {
    std::string head;
    for (u32 w : {0xB10B0000u | type, allocated, 0u, crcXfer(data, 0, data.size())})
      for (int k = 0; k < 4; ++k) head += (char)(w >> (8 * k));
    put(at, head + data);
    return at + 16;
  }
  u32 writeNew(const std::string& data, u32 type) {
    u32 size = (u32)data.size();
    const u32 at = allocate(size);
    return writeElement(data, at, size, type);
  }
  u32 release(u32 at) {
    insertFree(at, at + le(f, at + 4));
    return le(f, at);
  }
  u32 rewrite(const std::string& data, u32 oldData, u32 type) {
    const u32 tag = oldData ? release(oldData - 16) : 0;
    u32 size = (u32)data.size();
    const u32 at = allocate(size);
    if (oldData && at != oldData - 16) putLe(f, oldData - 16, tag | 0x8000);
    return writeElement(data, at, size, type);
  }
  void freeElement(u32 data) { putLe(f, data - 16, release(data - 16) | 0x8000); }
  void rewriteRoot(const std::string& data, const std::string& name) {
    const auto it = roots.find(name);
    roots[name] = {rewrite(data, it == roots.end() ? 0 : it->second.first, 0x400F), (u32)data.size()};
    rootsModified = true;
  }
  void flush() {
    if (rootsModified) {
      std::string table;
      putClass(table, "StreamableOrderedVector<VolumeRootEntry>");
      putI(table, (u32)roots.size());
      for (const auto& r : roots) {
        putClass(table, "VolumeRootEntry");
        putText(table, r.first);
        putI(table, r.second.first);
        putI(table, r.second.second);
      }
      rootSize = (u32)table.size();
      rootPos = rewrite(table, rootPos, 3);
    }
    std::string set;
    putI(set, endMark);
    putI(set, (u32)freeSet.size());
    for (const auto& e : freeSet) {
      putI(set, e.first);
      putI(set, e.second);
    }
    freeSize = (u32)set.size();
    freePos = writeNew(set, 2);
    std::string header;
    putClass(header, "VolumeHeader");
    header += "iVEXO";
    for (u32 v : {0u, 906u, freePos, freeSize, rootPos, rootSize}) putI(header, v);
    writeElement(header, 0, 1024, 1);
  }
  // A new session starts from what the file's header names.
  void reopen() {
    const Decoded d = decode(f);
    endMark = d.endMark;
    freeSet.clear();
    for (const auto& e : d.freeExtents) freeSet[e.first] = e.second;
    rootsModified = false;
  }
};

// A volume whose free set lists its own element: continuing it must keep
// every object, also when the continuation crashes at any write.
class ContinuationTest : public VolumeTest {
protected:
  void SetUp() override {
    VolumeTest::SetUp();
    // First session: three objects; the index root names the first and the
    // last, the middle one is garbage to be freed.
    std::vector<std::string> bytes;
    std::vector<u32> pos;
    for (u32 k = 0; k < 3; ++k) {
      bytes.push_back(bytesOf(payload(k, k == 1 ? 40 : 6)));
      pos.push_back(w.writeNew(bytes[k], 15));
    }
    for (u32 k : {0u, 2u}) {
      objects.push_back(bytes[k]);
      positions.push_back(pos[k]);
    }
    w.rewriteRoot(indexBytes(0), "masterIndex");
    w.flush();
    // Second session frees the middle object; the free set's element then
    // takes the front of that space, which the set itself lists as free.
    w.reopen();
    w.freeElement(pos[1]);
    w.flush();
    const Decoded d = decode(w.f);
    ASSERT_EQ(d.freePos, pos[1]);
    ASSERT_TRUE(overlapsFree(d, d.freePos - 16, d.freePos));
  }

  std::string indexBytes(u32 generation) const {
    std::vector<u32> len;
    for (const std::string& o : objects) len.push_back((u32)o.size());
    return bytesOf(indexStream(positions, len, generation));
  }
  // Adds objects and rewrites the index root; false when a write failed.
  bool addObjects(VolumeHeader& v, u32 seed, u32 n) {
    for (u32 k = 0; k < n; ++k) {
      DStream s = payload(seed + k, 3 + k);
      const std::string bytes = bytesOf(s);
      const u32 p = v.writeNewElement(s, VolumeHeader::TYPE_OBJECT);
      if (p == 0) return false;
      objects.push_back(bytes);
      positions.push_back(p);
    }
    DStream idx(0, String(indexBytes(1).data(), (u32)indexBytes(1).size()), nullptr);
    return v.rewriteRoot(idx, String("masterIndex"), VolumeHeader::TYPE_OBJECT) != 0;
  }

  FormatWriter w;
  std::vector<std::string> objects;
  std::vector<u32> positions;
};

TEST_F(ContinuationTest, EveryObjectComesBackAfterTwoContinuations) {
  MemFiles::put("cont.zy", w.f);
  for (u32 round = 0; round < 2; ++round) {
    auto v = make("cont.zy");
    ASSERT_EQ(v->open(), ZY_OK);
    ASSERT_TRUE(addObjects(*v, 100 * (round + 1), 3));
    ASSERT_EQ(v->flush(), ZY_OK);
  }
  auto v = make("cont.zy", VolumeHeader::ACCESS_READ_ONLY);
  ASSERT_EQ(v->open(), ZY_OK);
  const std::string f = file("cont.zy");
  const Decoded d = decode(f);
  for (size_t k = 0; k < objects.size(); ++k) {
    DStream s;
    ASSERT_EQ(v->readElement(s, positions[k], (u32)objects[k].size()), ZY_OK) << k;
    EXPECT_EQ(bytesOf(s), objects[k]) << k;
    const u32 at = positions[k] - 16;
    EXPECT_FALSE(overlapsFree(d, at, at + headAt(f, at).allocated)) << k;
  }
  EXPECT_TRUE(errors->lines.empty()) << errors->lines[0];
}

TEST_F(ContinuationTest, CrashAtAnyWriteOfTheContinuation) {
  const std::vector<std::string> before = objects;
  const std::vector<u32> beforePositions = positions;
  auto change = [&](VolumeHeader& v) {
    objects = before;
    positions = beforePositions;
    return addObjects(v, 100, 3) && v.flush() == ZY_OK;
  };
  auto expected = [&](u32, u32 k) { return k < objects.size() ? objects[k] : std::string(); };
  crashAtEveryWrite(w.f, change, expected, 3 + 2);
}

TEST_F(VolumeTest, RecoveryEndsOnBadHeadsAndNeverFreesLiveElements) {
  std::vector<u32> live;
  {
    auto v = make("rec.zy");
    ASSERT_EQ(v->open(), ZY_OK);
    std::vector<u32> all;
    for (u32 k = 0; k < 20; ++k) {
      DStream s = payload(k, 3 + k);
      all.push_back(v->writeNewElement(s, VolumeHeader::TYPE_OBJECT));
    }
    ASSERT_EQ(v->flush(), ZY_OK);
    for (u32 k = 0; k < 20; k += 2) {
      DStream s = payload(k + 50, 3 + k);
      all[k] = v->rewriteElement(s, all[k], VolumeHeader::TYPE_OBJECT);
    }
    // Crash before the next flush: nothing the file's header reaches may be
    // marked freed.
    live = all;
  }
  {
    auto v = make("rec.zy");
    ASSERT_EQ(v->open(), ZY_OK);
    ASSERT_EQ(v->recover(), ZY_OK);
    EXPECT_TRUE(infos->saw("Attempt to recover volume rec.zy"));
    const std::string& f = file("rec.zy");
    EXPECT_EQ(v->endMark(), (u32)f.size());
    for (u32 p : live) {
      const u32 at = p - 16;
      EXPECT_FALSE(v->freeSet().overlaps(at, at + headAt(f, at).allocated)) << p;
    }
  }
  // A head whose size is 0 or below a head ends the walk.
  for (u32 bad : {0u, 8u}) {
    std::string f = file("rec.zy");
    putLe(f, live[3] - 16 + 4, bad);
    MemFiles::put("rec2.zy", f);
    auto v = make("rec2.zy");
    ASSERT_EQ(v->open(), ZY_OK);
    errors->lines.clear();
    EXPECT_EQ(v->recover(), ZY_OK);
    EXPECT_TRUE(errors->saw("Recovery found a corrupt element head"));
  }
}

}  // namespace
