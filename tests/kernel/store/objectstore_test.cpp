// The object store over real volume files on the host: objects interned,
// flushed, closed and found again after reopening; search order by store
// mode; the in-memory table; id collisions; damaged index roots.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "blob.h"
#include "fake_store.h"
#include "kernel/store/oididx.h"
#include "kernel/store/ramedia.h"
#include "kernel/store/storei.h"
#include "kernel/store/vol.h"
#include "sys/ps2/sysfile.h"
#include "sys/ps2/sysplatform.h"
#include "sys/ps2/sysstartup.h"
#include "support/exhaustheap.h"
#include "support/freshstore.h"
#include "utils/result.h"
#include "support/scratchdir.h"


namespace {

class StoreTest : public ::testing::Test {
protected:
  void SetUp() override {
    sysStartupReset();
    dir = scratch::makeDir("store");
    ASSERT_FALSE(dir.empty());
    setenv("ZY_HOST0_DIR", dir.c_str(), 1);
    sysStartup("");
    store = freshObjectStore();
    errors = captureChannel(Utils::LOG_ERROR);
  }
  void TearDown() override {
    while (store->volumeCount()) store->closeVolume(store->volumeAt(1));
    sysStartupReset();
    scratch::removeDir(dir);
  }

  static std::string textFor(u32 n) { return std::string(n % 90 + 1, (char)('a' + n % 26)); }

  // Makes count blobs in the volume and answers their ids.
  std::vector<OID> fill(VolumeHeader* volume, u32 count, u32 first = 0) {
    std::vector<OID> ids;
    for (u32 n = first; n < first + count; ++n) {
      Blob* b = new Blob(n, textFor(n));
      StorablePtr pin(b);
      const ZytOIDRef<> ref = b->record();
      EXPECT_EQ(store->intern(ref, volume), 1);
      ids.push_back(ref.oid());
    }
    return ids;
  }

  void expectBlobs(const std::vector<OID>& ids, u32 first = 0) {
    for (u32 k = 0; k < ids.size(); ++k) {
      ZytOIDRef<> ref;
      store->find(ids[k], ref, nullptr);
      ASSERT_FALSE(ref.isNull()) << k;
      StorablePtr p;
      ASSERT_EQ(ref.deref(p), ZY_OK) << k;
      Blob* b = p.as<Blob>();
      ASSERT_NE(b, nullptr);
      EXPECT_EQ(b->number, first + k);
      EXPECT_EQ(b->bytes, textFor(first + k));
    }
  }

  std::string path(const char* name) { return std::string("host0:") + name; }

  std::string dir;
  ObjectStore* store = nullptr;
  CaptureLogger* errors = nullptr;
};

TEST_F(StoreTest, ObjectsComeBackAfterCloseAndReopen) {
  VolumeHeader* v = nullptr;
  ASSERT_EQ(store->openVolume(String(path("a.zy").c_str()), VolumeHeader::ACCESS_WRITE, 1, 7, &v), ZY_OK);
  const std::vector<OID> ids = fill(v, 3000);  // several index levels
  EXPECT_GT(v->index()->nodeRecordCount(), 2u);
  store->flushAll();
  ASSERT_EQ(store->closeVolume(v), 1);
  EXPECT_EQ(store->closeVolume(v), 0);

  ASSERT_EQ(store->openVolume(String(path("a.zy").c_str()), 0, 1, 7, &v), ZY_OK);
  EXPECT_EQ(v->storeMode(), 1u);
  expectBlobs(ids);
  EXPECT_TRUE(errors->lines.empty()) << errors->lines[0];
}

TEST_F(StoreTest, ChangedAndRemovedObjectsPersist) {
  VolumeHeader* v = nullptr;
  ASSERT_EQ(store->openVolume(String(path("b.zy").c_str()), VolumeHeader::ACCESS_WRITE, 1, 7, &v), ZY_OK);
  std::vector<OID> ids = fill(v, 1500);
  store->flushAll();
  // Change every third blob, remove every fifth.
  for (u32 k = 0; k < ids.size(); k += 3) {
    ZytOIDRef<> ref;
    store->find(ids[k], ref, nullptr);
    StorablePtr p;
    ASSERT_EQ(ref.deref(p), ZY_OK);
    p.as<Blob>()->bytes = "changed";
    p->setModified(true);
  }
  std::vector<bool> removed(ids.size());
  for (u32 k = 0; k < ids.size(); k += 5) {
    ZytOIDRef<> ref;
    store->find(ids[k], ref, nullptr);
    ASSERT_EQ(ref.destroy(), ZY_OK);
    removed[k] = true;
  }
  store->flushAll();
  store->closeVolume(v);
  ASSERT_EQ(store->openVolume(String(path("b.zy").c_str()), 0, 1, 1, &v), ZY_OK);
  for (u32 k = 0; k < ids.size(); ++k) {
    ZytOIDRef<> ref;
    store->find(ids[k], ref, nullptr);
    ASSERT_EQ(ref.isNull(), (bool)removed[k]) << k;
    if (removed[k]) continue;
    StorablePtr p;
    ASSERT_EQ(ref.deref(p), ZY_OK);
    EXPECT_EQ(p.as<Blob>()->bytes, k % 3 == 0 ? std::string("changed") : textFor(k)) << k;
  }
}

// Sessions that rewrite every object: each flush leaves a file the next
// session opens writable, and nothing any session writes is lost.
TEST_F(StoreTest, SessionsRewritingEveryObjectKeepThemAll) {
  const u32 kObjects = 20000, kAdded = 300;
  const String name(path("s.zy").c_str());
  VolumeHeader* v = nullptr;
  ASSERT_EQ(store->openVolume(name, VolumeHeader::ACCESS_WRITE, 1, 7, &v), ZY_OK);
  std::vector<OID> ids = fill(v, kObjects);
  store->flushAll();
  store->closeVolume(v);
  auto textOf = [](u32 session, u32 k) { return std::to_string(session) + "/" + textFor(k); };
  for (u32 session = 1; session <= 2; ++session) {
    SCOPED_TRACE(session);
    ASSERT_EQ(store->openVolume(name, VolumeHeader::ACCESS_WRITE, 1, 7, &v), ZY_OK);
    ASSERT_EQ(v->storeMode(), 7u);
    for (u32 k = 0; k < kObjects; ++k) {
      ZytOIDRef<> ref;
      store->find(ids[k], ref, nullptr);
      StorablePtr p;
      ASSERT_EQ(ref.deref(p), ZY_OK) << k;
      p.as<Blob>()->bytes = textOf(session, k);
      p->setModified(true);
    }
    if (session == 2) {
      const std::vector<OID> added = fill(v, kAdded, kObjects);
      ids.insert(ids.end(), added.begin(), added.end());
    }
    store->flushAll();
    store->closeVolume(v);
    // The free-set element is sized for its merged ranges: beyond its data
    // it holds at most two spare ranges and a remainder under 128 bytes.
    std::ifstream in(dir + "/s.zy", std::ios::binary);
    auto word = [&in](u32 at) {
      u8 b[4] = {};
      in.seekg(at);
      in.read(reinterpret_cast<char*>(b), 4);
      return (u32)b[0] | ((u32)b[1] << 8) | ((u32)b[2] << 16) | ((u32)b[3] << 24);
    };
    // The header's free-set position and size, then that element's head.
    const u32 freeAt = word(48) - 16, freeSize = word(53);
    ASSERT_TRUE(in.good());
    EXPECT_LT(word(freeAt + 4), 16 + freeSize + 20 + 128);
  }
  ASSERT_EQ(store->openVolume(name, VolumeHeader::ACCESS_READ_ONLY, 1, 1, &v), ZY_OK);
  for (u32 k = 0; k < ids.size(); ++k) {
    ZytOIDRef<> ref;
    store->find(ids[k], ref, nullptr);
    StorablePtr p;
    ASSERT_EQ(ref.deref(p), ZY_OK) << k;
    EXPECT_EQ(p.as<Blob>()->bytes, k < kObjects ? textOf(2, k) : textFor(k)) << k;
  }
  EXPECT_TRUE(errors->lines.empty()) << errors->lines[0];
}

TEST_F(StoreTest, VolumesAreSearchedByStoreMode) {
  VolumeHeader *a = nullptr, *b = nullptr, *c = nullptr, *d = nullptr;
  ASSERT_EQ(store->openVolume(String(path("m1.zy").c_str()), 4, 1, 1, &a), ZY_OK);
  ASSERT_EQ(store->openVolume(String(path("m7.zy").c_str()), 4, 1, 7, &b), ZY_OK);
  ASSERT_EQ(store->openVolume(String(path("m3.zy").c_str()), 4, 1, 3, &c), ZY_OK);
  ASSERT_EQ(store->openVolume(String(path("m3b.zy").c_str()), 4, 1, 3, &d), ZY_OK);
  EXPECT_EQ(store->openVolume(String(path("m3.zy").c_str()), 4, 1, 3, nullptr), ZY_E_DB_CONNECTED);
  ASSERT_EQ(store->volumeCount(), 4u);
  EXPECT_EQ(store->volumeAt(1), b);
  EXPECT_EQ(store->volumeAt(2), c);
  EXPECT_EQ(store->volumeAt(3), d);
  EXPECT_EQ(store->volumeAt(4), a);
  EXPECT_EQ(store->volumeAt(0), nullptr);
  EXPECT_EQ(store->volumeAt(5), nullptr);
  EXPECT_TRUE(store->allVolumesCurrent());
  // Interning without a volume goes to the first target volume.
  Blob* blob = new Blob(1, "x");
  StorablePtr pin(blob);
  const ZytOIDRef<> ref = blob->record();
  EXPECT_EQ(store->findInMemory(ref.oid()), ref.record());
  EXPECT_EQ(store->intern(ref, nullptr), 1);
  EXPECT_EQ(store->volumeOf(ref), b);
  EXPECT_EQ(store->findInMemory(ref.oid()), nullptr);
  VolumeHeader* found = nullptr;
  ZytOIDRef<> again;
  store->find(ref.oid(), again, &found);
  EXPECT_EQ(again.record(), ref.record());
  EXPECT_EQ(found, b);
}

TEST_F(StoreTest, IteratorVisitsEveryObjectVolumeByVolume) {
  VolumeHeader *a = nullptr, *b = nullptr;
  ASSERT_EQ(store->openVolume(String(path("i3.zy").c_str()), 4, 1, 3, &a), ZY_OK);
  ASSERT_EQ(store->openVolume(String(path("i7.zy").c_str()), 4, 1, 7, &b), ZY_OK);
  VolumeHeader* empty = nullptr;
  ASSERT_EQ(store->openVolume(String(path("i1.zy").c_str()), 4, 1, 1, &empty), ZY_OK);
  const std::vector<OID> inA = fill(a, 1500);
  const std::vector<OID> inB = fill(b, 40, 5000);
  std::vector<VolumeHeader*> order;
  u32 count = 0;
  for (ObjectStoreIterator it(store, OID::null()); it.isValid(); it.next()) {
    const ZytOIDRef<> ref = it.current();
    ASSERT_FALSE(ref.isNull());
    VolumeHeader* v = store->volumeOf(ref);
    if (order.empty() || order.back() != v) order.push_back(v);
    ++count;
  }
  EXPECT_EQ(count, inA.size() + inB.size());
  EXPECT_EQ(order, (std::vector<VolumeHeader*>{b, a}));
  // The walk stays in the store it was given, whichever is current.
  {
    ObjectStore other;
    ObjectStore::setInstance(&other);
    u32 again = 0;
    for (ObjectStoreIterator it(store, OID::null()); it.isValid(); it.next()) ++again;
    ObjectStore::setInstance(store);
    EXPECT_EQ(again, count);
  }

  u32 inOne = 0;
  for (ObjectStoreIterator it(a, nativeClassRefOf<Blob>().oid()); it.isValid(); it.next()) ++inOne;
  EXPECT_EQ(inOne, inA.size());
  ObjectStoreIterator none(store, OID(1, 2, 3));
  EXPECT_FALSE(none.isValid());
  ObjectStoreIterator nothing(empty, OID::null());
  EXPECT_FALSE(nothing.isValid());
}

TEST_F(StoreTest, ResolveNamedClassesAndRawElementData) {
  VolumeHeader* v = nullptr;
  ASSERT_EQ(store->openVolume(String(path("r.zy").c_str()), 4, 1, 7, &v), ZY_OK);
  // Raw element data becomes an object of the volume under the given id.
  Blob source(77, "raw");
  DStream data;
  ASSERT_EQ(data.writeObject(source), ZY_OK);
  const OID id(0x12345678, 0x40000000, 9);
  const ZytOIDRef<> raw = store->insertElementData(data, id, nativeClassRefOf<Blob>(), nullptr);
  ASSERT_FALSE(raw.isNull());
  EXPECT_EQ(store->volumeOf(raw), v);
  DStream again;
  again.writeUInt32(1);
  EXPECT_EQ(store->insertElementData(again, id, nativeClassRefOf<Blob>(), v).record(), raw.record());
  // Not loaded yet: resolve does not answer the volume's record.
  ZytOIDRef<> resolved;
  store->resolve(id, resolved);
  EXPECT_TRUE(resolved.isNull());
  StorablePtr p;
  ASSERT_EQ(raw.deref(p), ZY_OK);
  EXPECT_EQ(p.as<Blob>()->number, 77u);
  EXPECT_EQ(p.as<Blob>()->bytes, "raw");
  store->resolve(id, resolved);
  EXPECT_EQ(resolved.record(), raw.record());
  // A native class without a data block is its own description.
  VolumeHeader* none = nullptr;
  EXPECT_EQ(store->findNamed(storedClassName<Blob>(), &none).record(), nativeClassRefOf<Blob>().record());
  EXPECT_TRUE(store->findNamed(String("NoSuchClass"), &none).isNull());
}

TEST_F(StoreTest, CollidingIdIsReportedNotDropped) {
  VolumeHeader* v = nullptr;
  ASSERT_EQ(store->openVolume(String(path("c.zy").c_str()), 4, 1, 7, &v), ZY_OK);
  Blob* first = new Blob(1, "first");
  StorablePtr p1(first);
  ASSERT_EQ(store->intern(first->record(), v), 1);
  // A second record under the same id.
  OIDInfo* twin = new OIDInfo(first->oid());
  ZytOIDRef<> twinRef(twin);
  twinRef->setClassReference(nativeClassRefOf<Blob>());
  EXPECT_EQ(store->intern(twinRef, v), 0);
  EXPECT_TRUE(errors->saw("is already stored"));
  EXPECT_EQ(twinRef->owner(), nullptr);
  EXPECT_EQ(v->index()->find(first->oid()), first->record().record());
}

// The table of records outside volumes: an entry it has no memory for is
// refused whole, and a new object it cannot list goes without a record
// (else another object could take its id); taking a record out takes only
// that record's entry, not another's under the same id.
TEST_F(StoreTest, TheInMemoryTableRefusesWholeAndRemovesOnlyTheRecordGiven) {
  if (!ExhaustedHeap::available()) GTEST_SKIP() << "allocations do not come from the engine heap";
  ASSERT_EQ(store->inMemoryCount(), 0u);
  OID id;
  OID::generate(id);
  OIDInfo* a = new OIDInfo(id);
  OIDInfo* b = new OIDInfo(id);
  ZytOIDRef<> aRef(a), bRef(b);
  // Room for the object, and a free record cell, before the heap runs dry.
  void* room = ::operator new(sizeof(Blob));
  delete new OIDInfo(id);
  bool added = true;
  Blob* unlisted = nullptr;
  Utils::ignoreError(ZY_E_OUTOFMEMORY);
  {
    ExhaustedHeap dry;
    added = store->addInMemory(id, a);
    unlisted = new (room) Blob(7, "x");
  }
  Utils::unignoreError(ZY_E_OUTOFMEMORY);
  StorablePtr hold(unlisted);
  EXPECT_FALSE(added);
  EXPECT_EQ(store->findInMemory(id), nullptr);
  EXPECT_TRUE(unlisted->record().isNull());
  EXPECT_EQ(store->inMemoryCount(), 0u);

  ASSERT_TRUE(store->addInMemory(id, a));
  ASSERT_TRUE(store->addInMemory(id, b));
  ASSERT_TRUE(store->addInMemory(id, b));  // already held: still one entry
  EXPECT_EQ(store->inMemoryCount(), 2u);
  // The table orders one id's records by address: take out the later one.
  OIDInfo* later = a < b ? b : a;
  OIDInfo* earlier = a < b ? a : b;
  EXPECT_TRUE(store->removeInMemory(later));
  EXPECT_EQ(store->findInMemory(id), earlier);
  EXPECT_FALSE(store->removeInMemory(later));
  EXPECT_TRUE(store->removeInMemory(earlier));
  EXPECT_EQ(store->inMemoryCount(), 0u);
}

TEST_F(StoreTest, DamagedIndexRootFailsTheOpen) {
  VolumeHeader* v = nullptr;
  ASSERT_EQ(store->openVolume(String(path("d.zy").c_str()), 4, 1, 7, &v), ZY_OK);
  fill(v, 2500);
  store->flushAll();
  u32 size = 0;
  const u32 master = v->findRoot(String("masterIndex"), &size);
  ASSERT_NE(master, 0u);
  store->closeVolume(v);

  std::string bytes;
  {
    std::ifstream in(dir + "/d.zy", std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Point the root node's record outside the file, keeping checksums right:
  // rewrite the whole volume with one changed record through a fresh copy.
  VolumeHeader copy(String(path("d.zy").c_str()), 4, 1);
  ASSERT_EQ(copy.open(), ZY_OK);
  DStream root;
  ASSERT_EQ(copy.readRoot(root, String("masterIndex")), ZY_OK);
  // The root position is the last 'i' value; make it name record 0 and set
  // every record's data position far past the end of the file.
  std::string data((const char*)root.data() + root.position(), root.remaining());
  size_t changed = 0;
  for (size_t at = 0; at + 5 <= data.size(); ++at) {
    // Record stream form: '@' id, '@' class, 'B' flags, 'i' position.
    if ((u8)data[at] == 'B' && at + 2 + 5 <= data.size() && data[at + 2] == 'i') {
      data[at + 3] = 0;
      data[at + 4] = 0;
      data[at + 5] = 0;
      data[at + 6] = 0x70;
      ++changed;
    }
  }
  ASSERT_GT(changed, 0u);
  DStream patched(0, String(data.data(), (u32)data.size()), nullptr);
  ASSERT_NE(copy.rewriteRoot(patched, String("masterIndex"), VolumeHeader::TYPE_OBJECT), 0u);
  ASSERT_EQ(copy.flush(), ZY_OK);
  copy.close();

  errors->lines.clear();
  EXPECT_EQ(store->openVolume(String(path("d.zy").c_str()), 0, 1, 1, &v), ZY_E_CORRUPT);
  EXPECT_EQ(store->volumeCount(), 0u);
  EXPECT_TRUE(errors->saw("Failed to restore masterIndex"));
}

}  // namespace
