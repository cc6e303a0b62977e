// Set-up for the geometry tests: a fresh store over a temporary host
// directory holding the build's class files, the world's stand-ins behind
// its interfaces, and the error lines captured.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "fakes.h"
#include "kernel/kb/kb.h"
#include "kernel/store/dstream.h"
#include "kernel/store/oididx.h"
#include "kernel/store/oidinfo.h"
#include "kernel/store/storei.h"
#include "kernel/store/vol.h"
#include "support/classfiles.h"
#include "support/letgo.h"
#include "support/logcapture.h"
#include "support/soundfiles.h"
#include "sys/ps2/sysplatform.h"
#include "sys/ps2/sysstartup.h"
#include "utils/log.h"

class GeometryTest : public ::testing::Test {
protected:
  void SetUp() override {
    dir = ::testing::TempDir() + "geomXXXXXX";
    ASSERT_NE(mkdtemp(&dir[0]), nullptr);
    ASSERT_TRUE(installClassFiles(dir));
    // A fresh IOP each time: modules loaded by earlier tests do not pile up.
    sndfiles::bootHost(dir);
    // A store of this test's own; the one before goes (the store made at
    // start-up holds the prototypes' records, and is not left unreachable).
    delete ObjectStore::instance();
    store = ObjectStore::instance();
    WorldFake::install();
    errors = new TestLogger();
    Utils::Log::global()->setChannelLogger(Utils::LOG_ERROR, errors);
  }
  void TearDown() override {
    if (HasFailure())
      for (const std::string& line : errors->lines) std::fprintf(stderr, "error line: %s\n", line.c_str());
    // What the test made goes with its last reference: an object in no
    // volume would otherwise stay with its record after the store is gone.
    for (StorablePtr& p : held)
      if (!p.isNull() && !p->record().isNull()) p->record()->setUnloadOnRelease();
    held.clear();
    while (store->volumeCount()) {
      letGoOfLoaded(store->volumeAt(1));
      store->closeVolume(store->volumeAt(1));
    }
    WorldFake::uninstall();
    KnowledgeBase::reset();
    sysStartupReset();
    std::filesystem::remove_all(dir);
  }

  // Opens (creating when missing) a writable database in the host folder.
  VolumeHeader* openVolume(const char* name) {
    VolumeHeader* v = nullptr;
    EXPECT_EQ(store->openVolume(String((std::string("host0:") + name).c_str()), VolumeHeader::ACCESS_WRITE, 1, 7, &v),
              ZY_OK);
    return v;
  }
  // Writes everything and closes the database.
  void closeVolume(VolumeHeader* v) {
    store->flushAll();
    letGoOfLoaded(v);
    EXPECT_EQ(store->closeVolume(v), 1);
  }
  // The live object of an id in the open databases, or null.
  template <typename T>
  T* find(const OID& id, StorablePtr& hold) {
    ZytOIDRef<> ref;
    store->find(id, ref, nullptr);
    if (ref.isNull() || ZY_FAILED(ref.deref(hold))) return nullptr;
    return dynamic_cast<T*>(hold.get());
  }

  // Rewrites the stored element of an object that is not loaded, as a
  // damaged volume would hold it.
  bool patchElement(const OID& id, const std::function<void(std::string&)>& patch) {
    ZytOIDRef<> ref;
    store->find(id, ref, nullptr);
    OIDInfo* record = ref.record();
    if (!record || record->isLoaded() || !record->owner()) return false;
    DStream* read = record->readElementData();
    std::string bytes(reinterpret_cast<const char*>(read->data()), read->length());
    delete read;
    patch(bytes);
    DStream out;
    out.setOwner(record->owner());
    for (char c : bytes) out.writeRaw8((u8)c);
    const u32 position = record->owner()->writeObjectElement(out, record->dataPosition());
    if (!position) return false;
    record->setElement(position, out.length());
    return true;
  }
  // Every typed 16-bit value `from` in a stored element becomes `to`.
  static u32 replaceU16(std::string& bytes, u16 from, u16 to) {
    const std::string pattern{(char)DStream::TYPE_UINT16, (char)(from & 0xFF), (char)(from >> 8)};
    u32 n = 0;
    for (size_t at = bytes.find(pattern); at != std::string::npos; at = bytes.find(pattern, at + 3)) {
      bytes[at + 1] = (char)(to & 0xFF);
      bytes[at + 2] = (char)(to >> 8);
      ++n;
    }
    return n;
  }

  std::string dir;
  ObjectStore* store = nullptr;
  TestLogger* errors = nullptr;
  // The objects the test made, until it ends.
  std::vector<StorablePtr> held;
};
