// A store of the test's own over a temporary host directory holding the
// build's class files, one writable volume, and a way to close and reopen
// it; log lines captured on the error channel.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kernel/store/classdecl.h"
#include "kernel/store/oidinfo.h"
#include "kernel/store/storei.h"
#include "kernel/store/vol.h"
#include "kernel/store/wnminfo.h"
#include "support/classfiles.h"
#include "support/logcapture.h"
#include "sys/ps2/sysplatform.h"
#include "sys/ps2/sysstartup.h"

class StoreFixture : public ::testing::Test {
protected:
  void SetUp() override {
    sysStartupReset();
    dir = ::testing::TempDir() + "animXXXXXX";
    ASSERT_NE(mkdtemp(&dir[0]), nullptr);
    ASSERT_TRUE(installClassFiles(dir));
    setenv("ZY_HOST0_DIR", dir.c_str(), 1);
    sysStartup("");
    delete ObjectStore::instance();
    store = ObjectStore::instance();
    errors = captureChannel(Utils::LOG_ERROR);
    openVolume();
  }
  void TearDown() override {
    releaseOwned();
    // Loaded objects that refer to each other (a mover and its bodies)
    // leave memory before their volume closes.
    store->purgeAll();
    while (store->volumeCount()) store->closeVolume(store->volumeAt(1));
    delete store;
    store = nullptr;
    Utils::Log::global()->setChannelLogger(Utils::LOG_ERROR, nullptr);
    sysStartupReset();
    std::filesystem::remove_all(dir);
  }

  // A new object of the test's own, pinned until the end of the test. A
  // transient object without users otherwise stays in memory (findable by
  // its id) for the life of the process; these leave with their last user.
  template <typename T>
  T* own(T* object) {
    owned.emplace_back(object);
    return object;
  }
  // Lets go of the test's own object: it leaves memory with its last user.
  static void letGo(StorablePtr& pin) {
    if (!pin.isNull() && !pin->record().isNull()) pin->record()->setUnloadOnRelease();
    pin.release();
  }
  // The test's own objects let go, the latest first.
  void releaseOwned() {
    while (!owned.empty()) {
      letGo(owned.back());
      owned.pop_back();
    }
  }

  void openVolume() {
    ASSERT_EQ(store->openVolume(String("host0:anim.zy"), VolumeHeader::ACCESS_WRITE, 1, 7, &volume), ZY_OK);
  }
  // Stores the object in the volume; its id.
  OID keep(ZytStorableBase* object) {
    StorablePtr pin(object);
    EXPECT_EQ(store->intern(object->record(), volume), 1);
    return object->oid();
  }
  // Writes everything, closes the volume and opens it again.
  void reopen() {
    store->flushAll();
    store->purgeAll();
    ASSERT_EQ(store->closeVolume(volume), 1);
    volume = nullptr;
    openVolume();
  }
  // The stored object of an id, loaded.
  template <typename T>
  T* load(const OID& id, StorablePtr& hold) {
    ZytOIDRef<> ref;
    store->find(id, ref, nullptr);
    if (ZY_FAILED(ref.deref(hold))) return nullptr;
    return dynamic_cast<T*>(hold.get());
  }

  std::string dir;
  ObjectStore* store = nullptr;
  VolumeHeader* volume = nullptr;
  TestLogger* errors = nullptr;
  std::vector<StorablePtr> owned;
};

// The bytes a field of a descriptor takes: a scalar's, an embedded
// class's declared size, a fixed array's; 0 when not known here.
inline u32 storedFieldBytes(const char* d) {
  u32 count = 1;
  if (d[0] == '[') {
    count = (u32)strtoul(d + 1, const_cast<char**>(&d), 10);
    if (count == 0) return 0;
  }
  switch (d[0]) {
    case 'B': case 'b': case 'Z': return count;
    case 'S': case 's': return 2 * count;
    case 'F': case 'I': case 'i': return 4 * count;
    case 'D': case 'J': case 'j': return 8 * count;
    case 'L': {
      const std::string name(d + 1, strcspn(d + 1, ";"));
      const ClassDecl* decl = findClassDecl(name.c_str());
      return decl ? decl->size * count : 0;
    }
    default: return 0;
  }
}

// The stored fields of two objects of one declared class (its declared
// parents' first) hold the same: scalars and embedded values byte for byte
// (each field over its own bytes, or up to the next one's place when its
// size is not known here), references the same object id. Owned blocks
// ("*" fields) and run-time fields are left to the caller.
inline void expectStoredFieldsEqual(const char* className, const void* a, const void* b) {
  const ClassDecl* decl = findClassDecl(className);
  ASSERT_NE(decl, nullptr) << className;
  if (decl->super && decl->super[0] == 'L' && strncmp(decl->super, "LZytStorable<", 13) != 0) {
    const std::string parent(decl->super + 1, strcspn(decl->super + 1, ";"));
    expectStoredFieldsEqual(parent.c_str(), a, b);
  }
  for (u32 i = 0; i < decl->fieldCount; ++i) {
    const ClassDeclField& f = decl->fields[i];
    if (!f.offset || (f.flags & JCF_TRANSIENT_FLAG) || f.descriptor[0] == '*') continue;
    const u32 at = f.offset(a);
    u32 end = decl->size;
    for (u32 j = i + 1; j < decl->fieldCount; ++j)
      if (decl->fields[j].offset) {
        end = decl->fields[j].offset(a);
        break;
      }
    // Padding after a field is nobody's.
    if (const u32 bytes = storedFieldBytes(f.descriptor)) end = at + bytes;
    const char* pa = static_cast<const char*>(a) + at;
    const char* pb = static_cast<const char*>(b) + at;
    if (f.descriptor[0] == '@') {
      const ZytOIDRefBase& ra = *reinterpret_cast<const ZytOIDRefBase*>(pa);
      const ZytOIDRefBase& rb = *reinterpret_cast<const ZytOIDRefBase*>(pb);
      EXPECT_EQ(ra.isNull(), rb.isNull()) << className << "." << f.name;
      if (!ra.isNull() && !rb.isNull()) {
        EXPECT_TRUE(ra.oid() == rb.oid()) << className << "." << f.name;
      }
      continue;
    }
    EXPECT_EQ(memcmp(pa, pb, end - at), 0) << className << "." << f.name;
  }
}

// A class of the world's table: registered by its stored name with a
// prototype of the class's own size and no factory.
template <typename C>
void expectRegisteredWithPrototype() {
  const String name = storedClassName<C>();
  SCOPED_TRACE(name.cStr());
  const void* data = nullptr;
  u32 length = 0;
  const ZytOIDRefBase& ref = NativeClassRegistry::instance().findByName(name.cStr(), &data, &length);
  ASSERT_FALSE(ref.isNull());
  EXPECT_NE(data, nullptr);
  EXPECT_EQ(length, (u32)sizeof(C));
  EXPECT_EQ(NativeClassRegistry::instance().createInstance(ref.oid()), nullptr);
}
