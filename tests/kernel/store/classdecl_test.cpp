// Class declarations: what a declaration registers and describes, and an
// object of a declared class stored into a fresh volume, whose description
// (and those of the classes it names) is imported from class files.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <fstream>
#include <string>

#include "classdecl_check.h"
#include "support/allocsweep.h"
#include "kernel/store/generic.h"
#include "kernel/store/storedarray.h"
#include "kernel/store/storei.h"
#include "kernel/store/vol.h"
#include "kernel/store/wnminfo.h"
#include "sys/ps2/sysplatform.h"
#include "sys/ps2/sysstartup.h"
#include "support/scratchdir.h"
#include "utils/result.h"

struct DeclPart {
  float weight = 0;
  u8 tag = 0;
};

// A stored class without a className of its own, with private members, a
// counted array, runtime state and a class constant.
class DeclThing : public ZytStorable<DeclThing> {
public:
  DeclThing() : m_count(0), m_parts(nullptr), m_room(0), m_cache(nullptr), m_scale(1.0) {}
  explicit DeclThing(const OID* id)
      : ZytStorable<DeclThing>(id), m_count(0), m_parts(nullptr), m_room(0), m_cache(nullptr), m_scale(1.0) {}
  ~DeclThing() override { parts().clear(); }

  StoredArray<DeclPart> parts() { return storedArray(m_parts, m_count, m_room); }
  u32 count() const { return m_count; }
  const DeclPart& part(u32 i) const { return m_parts[i]; }
  u32 room() const { return m_room; }
  void* cache() const { return m_cache; }
  void setCache(void* cache) { m_cache = cache; }
  double scale() const { return m_scale; }
  void setScale(double scale) { m_scale = scale; }

private:
  ZY_STORED_CLASS;

  u32 m_count;
  DeclPart* m_parts;
  u32 m_room;
  void* m_cache;
  double m_scale;
};

ZY_DECLARE_EMBEDDED(DeclPart, nullptr, ZY_FIELD("F", weight), ZY_FIELD("b", tag))
ZY_DECLARE_STORED(DeclThing, "LZytStorable<LDeclThing;>;",
                  ZY_STATIC_FIELD("I", "version"),
                  ZY_FIELD("I", m_count),
                  ZY_FIELD("*(count)LDeclPart;", m_parts),
                  ZY_TRANSIENT("I", m_room),
                  ZY_TRANSIENT("*B", m_cache),
                  ZY_FIELD("D", m_scale))

// A pointee that points at its own class: a walk over the classes it
// names meets it again.
struct DeclLink : public ZytStreamable {
  int value = 0;
  DeclLink* next = nullptr;
};
ZY_DECLARE_POINTEE(DeclLink, "LZytStreamable;", ZY_FIELD("I", value), ZY_FIELD("*LDeclLink;", next))

// A class whose registry prototype would be made by its default
// constructor. Not registered here: such a prototype is a stored object of
// the running store, made before any test.
class DeclMarked : public ZytStorable<DeclMarked> {
public:
  DeclMarked() : marker(0x5EED) {}
  explicit DeclMarked(const OID* id) : ZytStorable<DeclMarked>(id), marker(0) {}
  u32 marker;
};

namespace {

// The registry's copy of a class's prototype, read as that class.
template <typename C>
const C* prototypeOf(const char* name) {
  const void* data = nullptr;
  u32 length = 0;
  NativeClassRegistry::instance().findByName(name, &data, &length);
  return length == sizeof(C) ? static_cast<const C*>(data) : nullptr;
}

TEST(ClassDeclaration, PrototypesComeFromTheConstructorDeclared) {
  const ClassDecl marked = makeClassDecl<CLASSDECL_STORED_DEFAULT, DeclMarked>("LZytStorable<LDeclMarked;>;", nullptr, 0);
  void* prototype = marked.newPrototype();
  EXPECT_EQ(static_cast<DeclMarked*>(prototype)->marker, 0x5EEDu);
  EXPECT_FALSE(static_cast<DeclMarked*>(prototype)->record().isNull());
  marked.deleteInstance(prototype);
  // A restore still starts from the constructor taking an OID*.
  ZytStreamable* made = marked.make();
  EXPECT_EQ(static_cast<DeclMarked*>(made)->marker, 0u);
  EXPECT_TRUE(static_cast<DeclMarked*>(made)->record().isNull());
  delete made;
  const DeclThing* thing = prototypeOf<DeclThing>("DeclThing");
  ASSERT_NE(thing, nullptr);
  EXPECT_EQ(thing->scale(), 1.0);
}

TEST(ClassDeclaration, RegistersAPrototypeAndDescribesTheClass) {
  const ClassDecl* thing = findClassDecl("DeclThing");
  const ClassDecl* part = findClassDecl("DeclPart");
  ASSERT_NE(thing, nullptr);
  ASSERT_NE(part, nullptr);
  EXPECT_EQ(thing->size, sizeof(DeclThing));
  EXPECT_EQ(thing->fieldCount, 6u);
  EXPECT_STREQ(thing->fields[1].name, "count");
  EXPECT_STREQ(thing->fields[0].name, "version");

  // In the registry with the prototype's bytes and no factory; restored
  // over an instance its maker makes, without a record of its own.
  const void* data = nullptr;
  u32 length = 0;
  const ZytOIDRefBase& native = NativeClassRegistry::instance().findByName("DeclThing", &data, &length);
  ASSERT_FALSE(native.isNull());
  EXPECT_NE(data, nullptr);
  EXPECT_EQ(length, sizeof(DeclThing));
  EXPECT_EQ(NativeClassRegistry::instance().createInstance(native.oid()), nullptr);
  const GenericClassInfo* info = findGenericClass("DeclThing");
  ASSERT_NE(info, nullptr);
  ZytStreamable* made = info->make();
  ASSERT_NE(dynamic_cast<DeclThing*>(made), nullptr);
  EXPECT_TRUE(static_cast<DeclThing*>(made)->record().isNull());
  delete made;
  // An embedded struct is described only.
  EXPECT_EQ(findGenericClass("DeclPart"), nullptr);
  data = nullptr;
  NativeClassRegistry::instance().findByName("DeclPart", &data, &length);
  EXPECT_EQ(data, nullptr);

  // Member flags as declared; a destructor method where the class has one.
  ZytOIDRef<> ref = buildClassDescription(*thing);
  ZytMetaObject* meta = instanceOf(ref);
  ASSERT_NE(meta, nullptr);
  EXPECT_STREQ(meta->className().cStr(), "DeclThing");
  EXPECT_STREQ(meta->superClassName().cStr(), "LZytStorable<LDeclThing;>;");
  const u16 flags[] = {JCF_STATIC, JCF_PUBLIC, JCF_PUBLIC, JCF_TRANSIENT, JCF_TRANSIENT, JCF_PUBLIC};
  ASSERT_EQ(meta->fieldCount(), 6u);
  for (u32 i = 0; i < 6; ++i) EXPECT_EQ(meta->field(i)->flags(), flags[i]) << i;
  ASSERT_EQ(meta->methodCount(), 1u);
  EXPECT_STREQ(meta->method(0)->name(), "~DeclThing");
  EXPECT_EQ(meta->method(0)->flags(), JCF_VIRTUAL);
  ZytOIDRef<> partRef = buildClassDescription(*part);
  EXPECT_EQ(instanceOf(partRef)->methodCount(), 0u);
}

// A description built from a declaration is whole, or none is answered:
// a member, name or parent that found no memory must not leave a short
// description that lays objects out wrong.
TEST(ClassDeclaration, ADescriptionIsBuiltWholeOrNotAtAll) {
  const ClassDecl* thing = findClassDecl("DeclThing");
  ASSERT_NE(thing, nullptr);
  const u16 flags[] = {JCF_STATIC, JCF_PUBLIC, JCF_PUBLIC, JCF_TRANSIENT, JCF_TRANSIENT, JCF_PUBLIC};
  int built = 0;
  allocsweep::sweep("declared description", [&](const allocsweep::Run& run) {
    ZytOIDRef<> ref = buildClassDescription(*thing);
    run.recover();
    if (ref.isNull()) return;
    ++built;
    ZytMetaObject* meta = instanceOf(ref);
    ASSERT_NE(meta, nullptr);
    EXPECT_FALSE(meta->isStale());
    EXPECT_STREQ(meta->className().cStr(), "DeclThing");
    EXPECT_STREQ(meta->superClassName().cStr(), "LZytStorable<LDeclThing;>;");
    EXPECT_EQ(meta->parentCount(), 1u);
    ASSERT_EQ(meta->fieldCount(), thing->fieldCount);
    for (u32 i = 0; i < thing->fieldCount; ++i) {
      const ClassDeclField& f = thing->fields[i];
      FieldInfo* field = meta->field(i);
      ASSERT_NE(field, nullptr) << i;
      EXPECT_STREQ(field->name(), f.name) << i;
      EXPECT_STREQ(field->descriptor().cStr(), f.descriptor) << i;
      EXPECT_EQ(field->flags(), flags[i]) << i;
    }
    ASSERT_EQ(meta->methodCount(), 1u);
    EXPECT_STREQ(meta->method(0)->name(), "~DeclThing");
  });
  EXPECT_GT(built, 0);
}

TEST(ClassDeclaration, LayoutsAreTheCompilers) { checkDeclaredLayouts(); }

// A registration with each request refused in turn: the class is found
// afterwards, or out of memory is raised and nothing is kept. (A refusal
// left the class unlisted and said nothing; the generic table's entry was
// kept unreachable.)
TEST(ClassDeclaration, AClassIsListedOrTheRegistrationFails) {
  Utils::raiseError(ZY_E_OUTOFMEMORY);  // the thread's error entry, made first
  int serial = 0;
  allocsweep::sweep("generic class registered", [&](const allocsweep::Run& run) {
    String name;
    {
      const allocsweep::Unrefused setUp;
      char text[32];
      snprintf(text, sizeof text, "GenericProbe%d", ++serial);
      name = String(text);
    }
    allocsweep::HeapBalance balance;
    Utils::clearLastError();
    registerGenericClass(name, 8, 8, nullptr);
    run.recover();
    if (!findGenericClass(name.cStr())) {
      EXPECT_EQ(Utils::lastError(), ZY_E_OUTOFMEMORY);
      EXPECT_EQ(balance.kept(), 0);
    }
  });
  // Copies of a declaration go in until one grows the list (the first
  // that asks for memory), whose request is the one refused.
  static ClassDecl copies[400];
  const ClassDecl* part = findClassDecl("DeclPart");
  ASSERT_NE(part, nullptr);
  for (ClassDecl& copy : copies) copy = *part;
  u32 used = 0;
  allocsweep::sweep("class declaration listed", [&](const allocsweep::Run& run) {
    for (;;) {
      ASSERT_LT(used, 400u);
      const ClassDecl* decl = &copies[used++];
      const u32 before = classDeclCount();
      const uint64_t asked = eefail::requests();
      Utils::clearLastError();
      registerClassDecl(decl);
      const bool listed = classDeclCount() == before + 1 && classDeclAt(before) == decl;
      if (eefail::requests() == asked) {
        ASSERT_TRUE(listed);
        continue;
      }
      run.recover();
      if (!listed) {
        EXPECT_EQ(classDeclCount(), before);
        EXPECT_EQ(Utils::lastError(), ZY_E_OUTOFMEMORY);
      }
      break;
    }
  });
}

class DeclaredStoreTest : public ::testing::Test {
protected:
  void SetUp() override {
    sysStartupReset();
    dir = scratch::makeDir("classdecl");
    ASSERT_FALSE(dir.empty());
    ASSERT_EQ(system(("mkdir -p '" + dir + "/classes'").c_str()), 0);
    for (const char* name : {"DeclThing", "DeclPart", "DeclLink"}) {
      ZytOIDRef<> ref = buildClassDescription(*findClassDecl(name));
      const ZytMetaObject* meta = instanceOf(ref);
      std::ofstream out(dir + "/classes/" + name + ".class", std::ios::binary);
      out.write(reinterpret_cast<const char*>(meta->bytes()), meta->byteLength());
    }
    setenv("ZY_HOST0_DIR", dir.c_str(), 1);
    sysStartup("");
    delete ObjectStore::instance();
    store = ObjectStore::instance();
    info = captureChannel(Utils::LOG_INFO);
  }
  void TearDown() override {
    while (store->volumeCount()) store->closeVolume(store->volumeAt(1));
    delete store;
    sysStartupReset();
    scratch::removeDir(dir);
  }

  std::string dir;
  ObjectStore* store = nullptr;
  TestLogger* info = nullptr;
};

TEST_F(DeclaredStoreTest, AnObjectComesBackAfterReopeningAndRuntimeStateDoesNot) {
  VolumeHeader* v = nullptr;
  ASSERT_EQ(store->openVolume(String("host0:decl.zy"), VolumeHeader::ACCESS_WRITE, 1, 7, &v), ZY_OK);
  OID id;
  {
    DeclThing* thing = new DeclThing();
    StorablePtr pin(thing);
    // Stored into the first target volume: none is named.
    ASSERT_EQ(store->intern(thing->record(), nullptr), 1);
    EXPECT_TRUE(info->saw("Imported DeclThing"));
    EXPECT_TRUE(info->saw("Imported DeclPart"));
    for (u32 i = 0; i < 5; ++i) ASSERT_TRUE(thing->parts().append(DeclPart{0.5f * (float)i, (u8)(200 + i)}));
    EXPECT_EQ(thing->room(), 8u);
    thing->setCache(thing);
    thing->setScale(-0.25);
    thing->setModified(true);
    id = thing->oid();
  }
  store->flushAll();
  ASSERT_EQ(store->closeVolume(v), 1);

  ASSERT_EQ(store->openVolume(String("host0:decl.zy"), 0, 1, 7, &v), ZY_OK);
  ZytOIDRef<> ref;
  store->find(id, ref, nullptr);
  ASSERT_FALSE(ref.isNull());
  StorablePtr hold;
  ASSERT_EQ(ref.deref(hold), ZY_OK);
  DeclThing* back = dynamic_cast<DeclThing*>(hold.get());
  ASSERT_NE(back, nullptr);
  ASSERT_EQ(back->count(), 5u);
  for (u32 i = 0; i < 5; ++i) {
    EXPECT_EQ(back->part(i).weight, 0.5f * (float)i);
    EXPECT_EQ(back->part(i).tag, 200 + i);
  }
  EXPECT_EQ(back->scale(), -0.25);
  EXPECT_EQ(back->room(), 0u);
  EXPECT_EQ(back->cache(), nullptr);
  // A restored array grows from its exact size.
  ASSERT_TRUE(back->parts().append(DeclPart{9, 9}));
  EXPECT_EQ(back->count(), 6u);
  EXPECT_EQ(back->part(4).tag, 204);
}

// A class already in the volume imported again with each request refused
// in turn: its description or no answer, and its description once memory
// is back. (A class that could not be marked as met was met again through
// its own field, without end.)
TEST_F(DeclaredStoreTest, AnImportEndsWhateverMemoryItLacks) {
  VolumeHeader* v = nullptr;
  ASSERT_EQ(store->openVolume(String("host0:link.zy"), VolumeHeader::ACCESS_WRITE, 1, 7, &v), ZY_OK);
  const String name("DeclLink");
  const ZytOIDRef<> imported = store->importClassNamed(name, v);
  ASSERT_FALSE(imported.isNull());
  allocsweep::sweep("declared class imported again", [&](const allocsweep::Run& run) {
    const ZytOIDRef<> found = store->importClassNamed(name, v);
    run.recover();
    if (!found.isNull()) {
      EXPECT_EQ(found.record(), imported.record());
    }
    EXPECT_EQ(store->importClassNamed(name, v).record(), imported.record());
  });
}

}  // namespace
