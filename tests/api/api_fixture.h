// Shared set-up for API tests: a fresh store and knowledge base over a
// temporary host0 directory holding the build's class files, an empty
// handle table with deferral off, captured error lines, and small stored
// test classes. The handle table must be empty again after each test: a
// handle that outlives its test is reported.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <set>
#include <vector>
#include <fstream>
#include <string>

#include "api/zy.h"
#include "api/storewalk.h"
#include "api/zyimp.h"
#include "kernel/kb/kb.h"
#include "kernel/store/budget.h"
#include "kernel/store/dstream.h"
#include "kernel/store/oidinfo.h"
#include "kernel/store/storei.h"
#include "kernel/store/vol.h"
#include "support/classfiles.h"
#include "support/logcapture.h"
#include "ee/sif.h"
#include "hw/hostmem.h"
#include "sys/ps2/sysplatform.h"
#include "sys/ps2/sysstartup.h"
#include "utils/log.h"
#include "utils/result.h"
#include "world/world.h"

// Every instance of the test classes alive now. The test's own bookkeeping
// lives in host memory: a full engine heap fails a test, not its set.
using ThingSet = std::set<const void*, std::less<const void*>, hostmem::Allocator<const void*>>;
inline ThingSet& liveThings() {
  static ThingSet live;
  return live;
}

// A small stored object whose type id is the template argument, known by
// the knowledge base under its class name (stored by its own stream code).
template <u32 TYPE>
class TypedThing : public ZytKnowable<TypedThing<TYPE>> {
public:
  TypedThing() : ZytKnowable<TypedThing<TYPE>>(static_cast<const OID*>(nullptr)), number(0) {}
  explicit TypedThing(u32 n) : number(n) {}
  ZyResult write(DStream& s) override {
    s.writeUInt32(number);
    return ZY_OK;
  }
  ZyResult read(DStream& s) override { return s.readUInt32(number); }
  const ZytOIDRefBase& nativeClass() override { return nativeClassRefOf<TypedThing<TYPE>>(); }
  u32 memorySize() override { return sizeof(*this); }
  u32 typeId() override { return TYPE; }
  u32 number;
};

// A plain persistent engine object (type id 5 x 997), stored field by field
// through its class description, so that the store may unload it.
class Thing : public ZytKnowable<Thing> {
public:
  explicit Thing(const OID* id) : ZytKnowable<Thing>(id), number(0) { liveThings().insert(this); }
  explicit Thing(u32 n) : number(n) { liveThings().insert(this); }
  ~Thing() override { liveThings().erase(this); }
  const ZytOIDRefBase& nativeClass() override { return nativeClassRefOf<Thing>(); }
  u32 typeId() override { return 4985; }
  u32 number;
};

// Writes the class files of the test's own declared classes into a host
// directory's classes folder.
bool installTestClassFiles(const std::string& hostDir);
// Databases that receive new objects get a knowledge scope when the name
// "ZytKB" is known, as the tools that build databases arrange.
void markKnowledgeDatabases();

// A handle family over Thing, written in the API's frame.
class ThingHandle : public Zy::Object {
public:
  static ThingHandle create(const char* name, const Zy::Database& database);
  static u32 typeId() { return 4985; }
};

// Collects the records still loaded in each volume that closes: objects
// that hold each other's records (a group and its children or instances)
// stay in memory after their volume goes until they are let go of. In host
// memory, as the things' set: a volume closed on a full heap is collected.
class LoadedRecords : public Zy::VolumeWatcher {
public:
  void volumeClosing(VolumeHeader* volume) override {
    for (ObjectStoreIterator it(volume, OID::null()); it.isValid(); it.next()) {
      if (it.current()->isLoaded()) records.push_back(ZytOIDRef<>(it.current()));
    }
  }
  hostmem::Vector<ZytOIDRef<>> records;
};

class ApiTest : public ::testing::Test {
protected:
  void SetUp() override {
    sysStartupReset();
    std::string templ = ::testing::TempDir() + "apiXXXXXX";
    ASSERT_NE(mkdtemp(&templ[0]), nullptr);
    hostDir = templ;
    ASSERT_TRUE(installClassFiles(hostDir));
    ASSERT_TRUE(installTestClassFiles(hostDir));
    markKnowledgeDatabases();
    setenv("ZY_HOST0_DIR", hostDir.c_str(), 1);
    // A fresh IOP: the last test's modules and their threads go.
    sceSifRebootIop("host0:test");
    sysStartup("");
    // A store of the test's own; the one before goes (its destructor
    // forgets it as the instance).
    delete ObjectStore::instance();
    store = ObjectStore::instance();
    KnowledgeBase::reset();
    kb = KnowledgeBase::instance();
    MemoryBudget::instance().resetForTesting();
    Zy::SidTable& table = Zy::SidTable::instance();
    table.setDeferral(0);
    table.purge();
    table.purge();
    errors = captureChannel(Utils::LOG_ERROR);
    warnings = captureChannel(Utils::LOG_WARNING);
    infos = captureChannel(Utils::LOG_INFO);
    Utils::clearLastError();
  }

  void TearDown() override {
    Zy::SidTable& table = Zy::SidTable::instance();
    table.setDeferral(0);
    table.purge();
    table.purge();
    EXPECT_EQ(table.entryCount(), 0u) << "a handle outlived its test";
    // Every object still in memory is let go of once nothing else runs.
    for (u32 i = 1; i <= store->volumeCount(); ++i) leftLoaded.volumeClosing(store->volumeAt(i));
    while (store->volumeCount()) {
      VolumeHeader* v = store->volumeAt(1);
      kb->closeVolumeScope(v);
      store->closeVolume(v);
    }
    KnowledgeBase::reset();
    ZytWorld::instance()->resetForTesting();
    Utils::Vector<ZytOIDRef<>> inMemory;
    store->collectInMemory(inMemory);
    hostmem::Vector<ZytOIDRef<>>& live = leftLoaded.records;
    for (u32 i = 0; i < inMemory.count(); ++i) live.push_back(inMemory[i]);
    inMemory.clear();
    for (ZytOIDRef<>& record : live) {
      if (!record->isLoaded()) continue;
      record->setUnloadOnRelease();
      StorablePtr last;
      record.deref(last);
    }
    live.clear();
    MemoryBudget::instance().resetForTesting();
    delete store;
    store = nullptr;
    sysStartupReset();
    std::filesystem::remove_all(hostDir);
  }

  static std::string path(const std::string& name) { return "host0:" + name; }

  // Bytes of a file in the host directory.
  std::string fileBytes(const std::string& name) const {
    std::string out;
    FILE* f = fopen((hostDir + "/" + name).c_str(), "rb");
    if (!f) return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) out.append(buffer, n);
    fclose(f);
    return out;
  }

  // A new named Thing in the database.
  static ThingHandle makeThing(const char* name, const Zy::Database& database, u32 number = 0) {
    ThingHandle thing = ThingHandle::create(name, database);
    Thing* object = thing.isValid() ? Zy::implOf<Thing>(thing) : nullptr;
    if (object) {
      object->number = number;
      object->setModified(true);
    }
    return thing;
  }

  // A call that fails an argument check: its message, and whether it gave
  // the neutral answer.
  struct CheckCase {
    const char* message;
    std::function<bool()> call;
  };
  // Each call answers neutrally, logs its message first with the
  // argument-check record and leaves 0x80000003 as the last error.
  void expectCheckMessages(const std::vector<CheckCase>& cases) {
    for (const CheckCase& c : cases) {
      errors->lines.clear();
      Utils::clearLastError();
      EXPECT_TRUE(c.call()) << c.message;
      ASSERT_FALSE(errors->lines.empty()) << c.message;
      EXPECT_EQ(errors->lines[0], std::string("error|api|") + c.message);
      EXPECT_EQ(Utils::lastError(), ZY_E_INVALIDARG) << c.message;
    }
  }

  // Ends the frame: the handle table's purge, then the store unloads what
  // nothing holds.
  void endFrame() {
    Zy::SidTable::instance().purge();
    store->purgeAll();
  }

  std::string hostDir;
  LoadedRecords leftLoaded;
  ObjectStore* store = nullptr;
  KnowledgeBase* kb = nullptr;
  TestLogger* errors = nullptr;
  TestLogger* warnings = nullptr;
  TestLogger* infos = nullptr;
};

inline ThingHandle ThingHandle::create(const char* name, const Zy::Database& database) {
  return Zy::createObject<ThingHandle>(name, storedClassName<Thing>(), database, Zy::INTERN_WITH_REFERENCES,
                                       [] { return new Thing(0u); });
}
