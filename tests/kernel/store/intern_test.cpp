// Class descriptions filed by name in real volumes, interning objects with
// the objects they reference, copying and moving objects between volumes,
// and measuring objects through their descriptions.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string.h>

#include <string>

#include "blob.h"
#include "fake_store.h"
#include "jclass_support.h"
#include "memmedia.h"
#include "kernel/store/dstream.h"
#include "kernel/store/generic.h"
#include "kernel/store/gindex.h"
#include "kernel/store/metaobj.h"
#include "kernel/store/oididx.h"
#include "kernel/store/storei.h"
#include "kernel/store/vol.h"
#include "support/allocsweep.h"
#include "support/freshstore.h"
#include "support/scratchdir.h"
#include "sys/ps2/sysplatform.h"
#include "sys/ps2/sysstartup.h"
#include "utils/allocator.h"
#include "utils/log.h"
#include "utils/result.h"

struct IxInner {
  int a;
  double b;
};

struct IxLeaf : public ZytStorable<IxLeaf> {
  String className() override { return storedClassName<IxLeaf>(); }
  int v = 0;
};
ZY_REGISTER_GENERIC(IxLeaf)

// Embeds one IxInner, owns another, and refers to a stored object.
struct IxOuter : public ZytStorable<IxOuter> {
  ~IxOuter() override {
    delete owned;
    delete[] text;
  }
  String className() override { return storedClassName<IxOuter>(); }
  int n = 0;
  IxInner inner = {0, 0};
  IxInner* owned = nullptr;
  ZytOIDRef<> ref;
  int textLength = 0;
  char* text = nullptr;
};
ZY_REGISTER_GENERIC(IxOuter)

// Two described structs whose pointees name each other's class, reached
// from a stored ring.
struct IxPong;
struct IxPing {
  ~IxPing();
  int n;
  IxPong* pong;
};
struct IxPong {
  ~IxPong() { delete ping; }
  int m;
  IxPing* ping;
};
IxPing::~IxPing() { delete pong; }

struct IxRing : public ZytStorable<IxRing> {
  ~IxRing() override { delete ping; }
  String className() override { return storedClassName<IxRing>(); }
  IxPing* ping = nullptr;
};
ZY_REGISTER_GENERIC(IxRing)

namespace {

const std::vector<FieldDef> kInnerFields = {{"I", "a", 0}, {"D", "b", 0}};
const std::vector<FieldDef> kLeafFields = {{"I", "v", 0}};
const std::vector<FieldDef> kOuterFields = {
    {"I", "n", 0}, {"LIxInner;", "inner", 0}, {"*LIxInner;", "owned", 0}, {"@", "ref", 0},
    {"I", "textLength", 0}, {"*(textLength)B", "text", 0}};

template <typename T>
T* live(const ZytOIDRefBase& ref, StorablePtr& hold) {
  hold.release();
  if (ref.isNull() || ZY_FAILED(ref.deref(hold))) return nullptr;
  return dynamic_cast<T*>(hold.get());
}

class InternTest : public ::testing::Test {
protected:
  void SetUp() override {
    sysStartupReset();
    dir = scratch::makeDir("intern");
    ASSERT_FALSE(dir.empty());
    setenv("ZY_HOST0_DIR", dir.c_str(), 1);
    sysStartup("");
    store = freshObjectStore();
    errors = captureChannel(Utils::LOG_ERROR);
    warnings = captureChannel(Utils::LOG_WARNING);
  }
  void TearDown() override {
    while (store->volumeCount()) store->closeVolume(store->volumeAt(1));
    sysStartupReset();
    scratch::removeDir(dir);
  }

  VolumeHeader* open(const char* name, u32 access = VolumeHeader::ACCESS_WRITE, u32 mode = 7) {
    VolumeHeader* v = nullptr;
    const ZyResult r = store->openVolume(String((std::string("host0:") + name).c_str()), access, 1, mode, &v);
    EXPECT_TRUE(ZY_SUCCEEDED(r));
    return v;
  }

  // A description built in memory, interned into the volume; the volume
  // gives it its signature id and files it by name.
  ZytOIDRef<> storeClass(VolumeHeader* volume, const char* name, const char* super,
                         const std::vector<FieldDef>& fields) {
    ClassIndex scratch;
    ZytOIDRef<> ref = addClass(scratch, name, super, fields);
    ref->setOwner(nullptr);
    scratch.byName.clear();
    scratch.byId.clear();
    instanceOf(ref)->setModified(true);
    EXPECT_EQ(store->intern(ref, volume), 1);
    return ref;
  }

  void storeAllClasses(VolumeHeader* v) {
    innerMeta = storeClass(v, "IxInner", nullptr, kInnerFields);
    leafMeta = storeClass(v, "IxLeaf", "LZytStorable<LIxLeaf;>;", kLeafFields);
    outerMeta = storeClass(v, "IxOuter", "LZytStorable<LIxOuter;>;", kOuterFields);
  }

  // A transient leaf of the stored class.
  IxLeaf* newLeaf(int value, StorablePtr& pin) {
    IxLeaf* leaf = new IxLeaf();
    pin = StorablePtr(leaf);
    leaf->v = value;
    leaf->record()->setClassReference(leafMeta);
    return leaf;
  }

  std::string dir;
  ObjectStore* store = nullptr;
  CaptureLogger* errors = nullptr;
  CaptureLogger* warnings = nullptr;
  ZytOIDRef<> innerMeta, leafMeta, outerMeta;
};

TEST_F(InternTest, EmbeddingAndPointingClassesAreFoundByNameAfterReopening) {
  VolumeHeader* v = open("names.zy");
  EXPECT_TRUE(v->index()->findByName(String("IxInner")).isNull());
  storeAllClasses(v);
  const OID innerId = innerMeta.oid(), leafId = leafMeta.oid(), outerId = outerMeta.oid();
  for (const OID& id : {innerId, leafId, outerId}) EXPECT_EQ(OID::kind(id), 15u);
  EXPECT_EQ(v->index()->findByName(String("IxOuter")), outerMeta);

  OID outerObject, leafObject;
  {
    StorablePtr pinLeaf, pinOuter;
    IxLeaf* leaf = newLeaf(9, pinLeaf);
    IxOuter* o = new IxOuter();
    pinOuter = StorablePtr(o);
    o->n = 5;
    o->inner = {1, 2.5};
    o->owned = new IxInner{3, 4.5};
    o->ref = leaf->record();
    o->textLength = 9;
    o->text = new char[9];
    memcpy(o->text, "run of 9!", 9);
    o->record()->setClassReference(outerMeta);
    // The leaf is in no volume: it goes in with the object.
    ASSERT_EQ(store->internWithReferences(o->record(), v), 1);
    EXPECT_EQ(leaf->record()->owner(), v->index());
    EXPECT_EQ(v->index()->findClassByName(o), outerMeta);
    // Embedded and pointee bytes count in the object's size.
    EXPECT_EQ(v->index()->measure(o->record()), (u32)(sizeof(IxOuter) + sizeof(IxInner) + 9));
    outerObject = o->oid();
    leafObject = leaf->oid();
    store->flushAll();
  }
  EXPECT_NE(v->findRoot(String("classNameIndex"), nullptr), 0u);
  ASSERT_EQ(store->closeVolume(v), 1);

  v = open("names.zy", VolumeHeader::ACCESS_READ_ONLY, 1);
  const struct {
    const char* name;
    OID id;
  } filed[] = {{"IxInner", innerId}, {"IxLeaf", leafId}, {"IxOuter", outerId}};
  for (const auto& f : filed) {
    SCOPED_TRACE(f.name);
    const ZytOIDRef<> found = v->index()->findByName(String(f.name));
    ASSERT_FALSE(found.isNull());
    EXPECT_EQ(found.oid(), f.id);
  }
  EXPECT_TRUE(v->index()->findByName(String("IxMissing")).isNull());
  // Not a native class: the store's name lookup reaches the volume.
  VolumeHeader* where = nullptr;
  EXPECT_EQ(store->findNamed(String("IxInner"), &where).oid(), innerId);
  EXPECT_EQ(where, v);

  ZytOIDRef<> ref;
  store->find(outerObject, ref, nullptr);
  StorablePtr hold, leafHold;
  IxOuter* back = live<IxOuter>(ref, hold);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->n, 5);
  EXPECT_EQ(back->inner.a, 1);
  EXPECT_EQ(back->inner.b, 2.5);
  ASSERT_NE(back->owned, nullptr);
  EXPECT_EQ(back->owned->a, 3);
  EXPECT_EQ(back->owned->b, 4.5);
  EXPECT_EQ(back->ref.oid(), leafObject);
  ASSERT_EQ(back->textLength, 9);
  ASSERT_NE(back->text, nullptr);
  EXPECT_EQ(std::string(back->text, 9), "run of 9!");
  IxLeaf* leaf = live<IxLeaf>(back->ref, leafHold);
  ASSERT_NE(leaf, nullptr);
  EXPECT_EQ(leaf->v, 9);
}

// A volume opened with each request refused in turn is opened with its
// class-name index, or the open answers out of memory: a volume that could
// not read its class names would find none of its classes by name.
TEST_F(InternTest, AVolumeOpensWithItsClassNamesOrNotAtAll) {
  VolumeHeader* v = open("classes.zy");
  ASSERT_NE(v, nullptr);
  storeAllClasses(v);
  ASSERT_EQ(store->flushAll(), ZY_OK);
  ASSERT_EQ(store->closeVolume(v), 1);
  innerMeta.release();
  leafMeta.release();
  outerMeta.release();
  const String path("host0:classes.zy"), outer("IxOuter");
  // What is made for good with a first open and a first logged line (this
  // thread's last-error entry, the store's log category) is made before
  // any request is refused.
  Utils::clearLastError();
  ASSERT_GE(Utils::Log::global()->categoryIndex("database"), 0);
  v = open("classes.zy", VolumeHeader::ACCESS_READ_ONLY, 1);
  ASSERT_NE(v, nullptr);
  ASSERT_FALSE(v->index()->findByName(outer).isNull());
  ASSERT_EQ(store->closeVolume(v), 1);
  allocsweep::sweep("volume open with class names", [&](const allocsweep::Run& run) {
    const allocsweep::HeapBalance balance;
    VolumeHeader* opened = nullptr;
    const ZyResult r = store->openVolume(path, VolumeHeader::ACCESS_READ_ONLY, 1, 1, &opened);
    run.recover();
    if (ZY_SUCCEEDED(r)) {
      ASSERT_NE(opened, nullptr);
      EXPECT_FALSE(opened->index()->findByName(outer).isNull()) << "opened without its class names";
      EXPECT_EQ(store->closeVolume(opened), 1);
    } else {
      EXPECT_EQ(r, ZY_E_OUTOFMEMORY) << std::hex << r;
    }
    EXPECT_EQ(store->volumeCount(), 0u);
    EXPECT_EQ(balance.kept(), 0);
  });
}

TEST_F(InternTest, ClassNameIndexFollowsRemovalAndRestoring) {
  VolumeHeader* v = open("remove.zy");
  storeAllClasses(v);
  // Storing the same description again replaces the entry under its id.
  const ZytOIDRef<> again = storeClass(v, "IxLeaf", "LZytStorable<LIxLeaf;>;", kLeafFields);
  EXPECT_EQ(again.oid(), leafMeta.oid());
  EXPECT_EQ(v->index()->find(leafMeta.oid()), again.record());
  EXPECT_EQ(leafMeta->owner(), nullptr);
  store->flushAll();
  ASSERT_EQ(store->closeVolume(v), 1);

  v = open("remove.zy");
  ZytOIDRef<> inner = v->index()->findByName(String("IxInner"));
  ASSERT_FALSE(inner.isNull());
  // Not loaded: its name is read before its element goes.
  ASSERT_FALSE(inner->isLoaded());
  EXPECT_TRUE(inner->destroy(true, false));
  EXPECT_FALSE(warnings->saw("Failed to remove index key"));
  EXPECT_TRUE(v->index()->findByName(String("IxInner")).isNull());
  EXPECT_FALSE(v->index()->findByName(String("IxLeaf")).isNull());
  store->flushAll();
  ASSERT_EQ(store->closeVolume(v), 1);

  v = open("remove.zy", VolumeHeader::ACCESS_READ_ONLY, 1);
  StorablePtr hold;
  EXPECT_TRUE(v->index()->findByName(String("IxInner")).isNull());
  const ZytOIDRef<> leaf = v->index()->findByName(String("IxLeaf"));
  ASSERT_FALSE(leaf.isNull());
  ASSERT_NE(live<ZytMetaObject>(leaf, hold), nullptr);
  EXPECT_STREQ(hold->className().cStr(), "IxLeaf");
  EXPECT_FALSE(errors->saw("Failed to restore"));
}

TEST_F(InternTest, InternWithReferencesLeavesStoredObjectsAndReportsUnknownClasses) {
  VolumeHeader* v = open("refs.zy");
  VolumeHeader* other = open("other.zy");
  storeAllClasses(v);
  // A reference to an object already in another volume is left there.
  StorablePtr pinLeaf, pinOuter;
  IxLeaf* leaf = newLeaf(1, pinLeaf);
  ASSERT_EQ(store->intern(leaf->record(), other), 1);
  IxOuter* o = new IxOuter();
  pinOuter = StorablePtr(o);
  o->ref = leaf->record();
  o->record()->setClassReference(outerMeta);
  EXPECT_EQ(store->internWithReferences(o->record(), v), 1);
  EXPECT_EQ(leaf->record()->owner(), other->index());
  EXPECT_EQ(o->record()->owner(), v->index());
  // Already stored: 1, nothing changes.
  EXPECT_EQ(store->internWithReferences(o->record(), v), 1);

  // A referenced object whose class the volume does not know by name.
  Blob* blob = new Blob(2, "loose");
  StorablePtr pinBlob(blob);
  IxOuter* p = new IxOuter();
  StorablePtr pinP(p);
  p->ref = blob->record();
  p->record()->setClassReference(outerMeta);
  EXPECT_EQ(store->internWithReferences(p->record(), v), 0);
  EXPECT_TRUE(errors->saw("intern: Can't locate referenced class \"Blob\"."));
  EXPECT_EQ(p->record()->owner(), v->index());
  EXPECT_EQ(blob->record()->owner(), nullptr);

  // Without a description the object cannot be placed.
  OIDInfo* bare = new OIDInfo();
  const ZytOIDRef<> bareRef(bare);
  EXPECT_EQ(store->intern(bareRef, v), 0);
  EXPECT_TRUE(errors->saw("Intern, can't locate meta object for"));
}

TEST_F(InternTest, TransferCopiesAndMovesObjectsWithTheirClasses) {
  VolumeHeader* a = open("a.zy");
  VolumeHeader* b = open("b.zy");
  storeAllClasses(a);
  OID copiedId, movedId, blobId;
  {
    StorablePtr pin1, pin2;
    IxLeaf* copied = newLeaf(7, pin1);
    IxLeaf* moved = newLeaf(8, pin2);
    ASSERT_EQ(store->intern(copied->record(), a), 1);
    ASSERT_EQ(store->intern(moved->record(), a), 1);
    copiedId = copied->oid();
    movedId = moved->oid();
    Blob* blob = new Blob(3, "native");
    StorablePtr pinBlob(blob);
    ASSERT_EQ(store->intern(blob->record(), a), 1);
    blobId = blob->oid();

    // A live instance goes with a copy; the class goes first.
    const ZytOIDRef<> inB = store->transferObject(copied->record(), b, false);
    ASSERT_FALSE(inB.isNull());
    EXPECT_EQ(inB.oid(), copiedId);
    EXPECT_EQ(inB->owner(), b->index());
    EXPECT_EQ(copied->record(), inB);
    EXPECT_TRUE(inB->isModifiedFlag());
    EXPECT_NE(a->index()->find(copiedId), nullptr);
    const ZytOIDRef<> leafClassInB = b->index()->findByName(String("IxLeaf"));
    ASSERT_FALSE(leafClassInB.isNull());
    EXPECT_EQ(leafClassInB.oid(), leafMeta.oid());
    EXPECT_EQ(inB->classOid(), leafMeta.oid());

    // Refused: same volume, null, or an object in no volume.
    EXPECT_TRUE(store->transferObject(inB, b, false).isNull());
    EXPECT_TRUE(store->transferObject(ZytOIDRef<>(), b, false).isNull());
    Blob* loose = new Blob(4, "loose");
    StorablePtr pinLoose(loose);
    EXPECT_TRUE(store->transferObject(loose->record(), b, false).isNull());
    store->flushAll();
  }
  ASSERT_EQ(store->closeVolume(a), 1);
  ASSERT_EQ(store->closeVolume(b), 1);

  // Unloaded objects travel as element data; a move deletes the source.
  a = open("a.zy");
  VolumeHeader* c = open("c.zy");
  ZytOIDRef<> moving, blob;
  VolumeHeader* in = a;
  store->find(movedId, moving, &in);
  store->find(blobId, blob, &in);
  ASSERT_FALSE(moving.isNull());
  ASSERT_FALSE(moving->isLoaded());
  EXPECT_FALSE(store->transferObject(moving, c, true).isNull());
  EXPECT_EQ(a->index()->find(movedId), nullptr);
  EXPECT_FALSE(store->transferObject(blob, c, true).isNull());
  EXPECT_EQ(a->index()->find(blobId), nullptr);
  store->flushAll();
  ASSERT_EQ(store->closeVolume(c), 1);

  c = open("c.zy", VolumeHeader::ACCESS_READ_ONLY, 1);
  b = open("b.zy", VolumeHeader::ACCESS_READ_ONLY, 1);
  const struct {
    VolumeHeader* volume;
    OID id;
    int value;
  } expected[] = {{b, copiedId, 7}, {c, movedId, 8}};
  for (const auto& e : expected) {
    ZytOIDRef<> ref;
    VolumeHeader* where = e.volume;
    store->find(e.id, ref, &where);
    StorablePtr hold;
    IxLeaf* leaf = live<IxLeaf>(ref, hold);
    ASSERT_NE(leaf, nullptr);
    EXPECT_EQ(leaf->v, e.value);
  }
  ZytOIDRef<> blobInC;
  VolumeHeader* where = c;
  store->find(blobId, blobInC, &where);
  StorablePtr hold;
  Blob* back = live<Blob>(blobInC, hold);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->bytes, "native");

  // Read-only volumes neither take objects nor give them up.
  ZytOIDRef<> fromB;
  where = b;
  store->find(copiedId, fromB, &where);
  EXPECT_TRUE(store->transferObject(fromB, a, true).isNull());
  EXPECT_TRUE(store->transferObject(blobInC, b, false).isNull());
  EXPECT_NE(b->index()->find(copiedId), nullptr);
}

TEST_F(InternTest, LiveInstanceStaysWhenTheTargetRefusesIt) {
  VolumeHeader* a = open("taken_a.zy");
  VolumeHeader* b = open("taken_b.zy");
  storeAllClasses(a);
  StorablePtr pin;
  IxLeaf* leaf = newLeaf(5, pin);
  ASSERT_EQ(store->intern(leaf->record(), a), 1);
  store->flushAll();
  const ZytOIDRef<> source = leaf->record();
  // Descriptions themselves are not handed over this way.
  StorablePtr metaHold;
  ZytMetaObject* meta = live<ZytMetaObject>(leafMeta, metaHold);
  ASSERT_NE(meta, nullptr);
  EXPECT_TRUE(leafMeta->transferInstance(meta, b).isNull());
  EXPECT_EQ(leafMeta->owner(), a->index());

  // Copied as element data first (the instance set aside meanwhile), so
  // that the target already holds the id.
  ASSERT_TRUE(source->save());
  source->setInstance(nullptr);
  const ZytOIDRef<> copy = store->transferObject(source, b, false);
  source->setInstance(leaf);
  ASSERT_FALSE(copy.isNull());
  EXPECT_NE(copy.record(), source.record());
  const ZytOIDRef<> cls = b->index()->findByName(String("IxLeaf"));
  ASSERT_FALSE(cls.isNull());
  EXPECT_EQ(source->ensureClassIn(b), cls);

  EXPECT_TRUE(source->transferInstance(leaf, b).isNull());
  EXPECT_EQ(leaf->record(), source);
  EXPECT_EQ(source->instance(), leaf);
  EXPECT_EQ(b->index()->find(leaf->oid()), copy.record());
  // A move that cannot place the object keeps the source.
  EXPECT_TRUE(store->transferObject(source, b, true).isNull());
  EXPECT_EQ(a->index()->find(leaf->oid()), source.record());
}

TEST_F(InternTest, MeasureWalksStoredClassesAndAsksNativeOnes) {
  VolumeHeader* v = open("measure.zy");
  storeAllClasses(v);
  StorablePtr pin, pinBlob;
  IxOuter* o = new IxOuter();
  pin = StorablePtr(o);
  o->record()->setClassReference(outerMeta);
  ASSERT_EQ(store->intern(o->record(), v), 1);
  EXPECT_EQ(v->index()->measure(o->record()), (u32)sizeof(IxOuter));
  bool sized = true;
  u32 alignment = 0;
  EXPECT_EQ(v->index()->measureFields(o->record(), &sized, &alignment), (u32)sizeof(IxOuter));
  EXPECT_FALSE(sized);
  EXPECT_EQ(alignment, (u32)alignof(IxOuter));
  o->owned = new IxInner{1, 2};
  EXPECT_EQ(store->remeasure(o->record()), (u32)(sizeof(IxOuter) + sizeof(IxInner)));
  EXPECT_EQ(o->memorySize(), (u32)(sizeof(IxOuter) + sizeof(IxInner)));

  Blob* blob = new Blob(1, "twelve bytes");
  pinBlob = StorablePtr(blob);
  ASSERT_EQ(store->intern(blob->record(), v), 1);
  EXPECT_EQ(v->index()->measure(blob->record()), 32u + 12u);
}

// A measure that finds no memory answers "not measured" (0), never another
// figure, and a remeasure without memory leaves the figure the object had.
TEST_F(InternTest, AMeasureWithoutMemoryAnswersNotMeasured) {
  VolumeHeader* v = open("measure.zy");
  storeAllClasses(v);
  StorablePtr pin;
  IxOuter* o = new IxOuter();
  pin = StorablePtr(o);
  o->record()->setClassReference(outerMeta);
  ASSERT_EQ(store->intern(o->record(), v), 1);
  // Interned alone; what it owns from now on is not in its last figure.
  const u32 stale = (u32)sizeof(IxOuter);
  ASSERT_EQ(o->memorySize(), stale);
  o->owned = new IxInner{1, 2};
  o->textLength = 9;
  o->text = new char[9]();
  const u32 whole = (u32)(sizeof(IxOuter) + sizeof(IxInner) + 9);
  // Kept for good once made, so made before counting: the store's log
  // category (made with its first line) and this thread's last-error entry
  // (made with its first raised error).
  ASSERT_GE(Utils::Log::global()->categoryIndex("database"), 0);
  (void)Utils::lastError();
  allocsweep::sweep("object measure", [&](const allocsweep::Run& run) {
    allocsweep::HeapBalance balance;
    const u32 measured = v->index()->measure(o->record());
    const u32 remeasured = store->remeasure(o->record());
    run.recover();
    EXPECT_TRUE(measured == whole || measured == 0) << measured;
    if (remeasured == 0) {
      EXPECT_EQ(o->memorySize(), stale) << "a figure changed by a remeasure without memory";
    } else {
      EXPECT_EQ(remeasured, whole);
      EXPECT_EQ(o->memorySize(), whole);
    }
    if (!run.reached()) {
      EXPECT_EQ(measured, whole);
      EXPECT_EQ(remeasured, whole);
    }
    EXPECT_EQ(balance.kept(), 0);
    o->setMemorySize(stale);
  });
}

}  // namespace

namespace {

// Closing a volume gives back every object it loaded, of native classes
// too: a generic index whose stored root names the index's own record (as
// a damaged volume's class-name index did) would otherwise keep itself
// alive.
RAMedia* inMemory(const String& path) { return new MemMedia(path.cStr()); }

TEST_F(InternTest, ClosingAVolumeUnloadsNativeObjectsThatNameThemselves) {
  MemFiles::reset();
  VolumeHeader::setMediaFactory(&inMemory);
  VolumeHeader* v = open("self.zy");
  OID id;
  {
    ZytGenericIndex* index = new ZytGenericIndex(120);
    StorablePtr pin(index);
    ASSERT_EQ(store->intern(index->record(), v), 1);
    index->setRoot(index->record());
    index->setModified(true);
    id = index->oid();
    store->flushAll();
  }
  ASSERT_EQ(store->closeVolume(v), 1);
  for (int round = 0; round < 3; ++round) {  // the first fills the caches
    SCOPED_TRACE(round);
    [[maybe_unused]] const u32 before = Utils::Allocator::global()->bytesInUse();
    v = open("self.zy", VolumeHeader::ACCESS_READ_ONLY, 1);
    ASSERT_NE(v, nullptr);
    {
      ZytOIDRef<> ref;
      store->find(id, ref, nullptr);
      StorablePtr hold;
      ASSERT_EQ(ref.deref(hold), ZY_OK);
      ZytGenericIndex* index = dynamic_cast<ZytGenericIndex*>(hold.get());
      ASSERT_NE(index, nullptr);
      EXPECT_EQ(index->root().record(), ref.record());
    }
    ASSERT_EQ(store->closeVolume(v), 1);
    // The self-reference is refused where it is followed; the captured
    // lines are this test's own.
    EXPECT_TRUE(errors->saw("leads back into its own load"));
    errors->lines.clear();
    errors->formats.clear();
    errors->channels.clear();
#if !defined(ZY_SYSTEM_ALLOC)
    // (With the system allocator the leak checker sees the blocks.)
    if (round) {
      EXPECT_EQ(Utils::Allocator::global()->bytesInUse(), before);
    }
#endif
  }
  VolumeHeader::setMediaFactory(nullptr);
  MemFiles::reset();
}

// Class descriptions whose members name each other (a pointee of one
// class whose own pointee is of the first) cache each other when an object
// is read; closing the volume lets both go.
TEST_F(InternTest, ClassesWhosePointeesNameEachOtherGoWithTheirVolume) {
  MemFiles::reset();
  VolumeHeader::setMediaFactory(&inMemory);
  VolumeHeader* v = open("ring.zy");
  storeClass(v, "IxPing", nullptr, {{"I", "n", 0}, {"*LIxPong;", "pong", 0}});
  storeClass(v, "IxPong", nullptr, {{"I", "m", 0}, {"*LIxPing;", "ping", 0}});
  const ZytOIDRef<> ringMeta = storeClass(v, "IxRing", "LZytStorable<LIxRing;>;", {{"*LIxPing;", "ping", 0}});
  OID id;
  {
    IxRing* ring = new IxRing();
    StorablePtr pin(ring);
    ring->ping = new IxPing{1, new IxPong{2, new IxPing{3, nullptr}}};
    ring->record()->setClassReference(ringMeta);
    ASSERT_EQ(store->intern(ring->record(), v), 1);
    id = ring->oid();
    store->flushAll();
  }
  ASSERT_EQ(store->closeVolume(v), 1);
  for (int round = 0; round < 3; ++round) {  // the first fills the caches
    SCOPED_TRACE(round);
    [[maybe_unused]] const u32 before = Utils::Allocator::global()->bytesInUse();
    v = open("ring.zy", VolumeHeader::ACCESS_READ_ONLY, 1);
    ASSERT_NE(v, nullptr);
    {
      ZytOIDRef<> ref;
      store->find(id, ref, nullptr);
      StorablePtr hold;
      IxRing* ring = live<IxRing>(ref, hold);
      ASSERT_NE(ring, nullptr);
      ASSERT_NE(ring->ping, nullptr);
      EXPECT_EQ(ring->ping->n, 1);
      ASSERT_NE(ring->ping->pong, nullptr);
      EXPECT_EQ(ring->ping->pong->m, 2);
      ASSERT_NE(ring->ping->pong->ping, nullptr);
      EXPECT_EQ(ring->ping->pong->ping->n, 3);
      EXPECT_EQ(ring->ping->pong->ping->pong, nullptr);
    }
    ASSERT_EQ(store->closeVolume(v), 1);
#if !defined(ZY_SYSTEM_ALLOC)
    // (With the system allocator the leak checker sees the blocks.)
    if (round) {
      EXPECT_EQ(Utils::Allocator::global()->bytesInUse(), before) << "bytes kept by a pass";
    }
#endif
  }
  VolumeHeader::setMediaFactory(nullptr);
  MemFiles::reset();
}

}  // namespace
