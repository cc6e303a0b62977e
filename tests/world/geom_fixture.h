// Set-up for the geometry tests: a fresh store over a temporary host
// directory holding the build's class files, the world's stand-ins behind
// its interfaces, and the error lines captured.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <string>

#include "fakes.h"
#include "kernel/kb/kb.h"
#include "kernel/store/storei.h"
#include "kernel/store/vol.h"
#include "support/classfiles.h"
#include "support/logcapture.h"
#include "sys/ps2/sysplatform.h"
#include "sys/ps2/sysstartup.h"
#include "utils/log.h"

class GeomTest : public ::testing::Test {
protected:
  void SetUp() override {
    sysStartupReset();
    dir = ::testing::TempDir() + "geomXXXXXX";
    ASSERT_NE(mkdtemp(&dir[0]), nullptr);
    ASSERT_TRUE(installClassFiles(dir));
    setenv("ZY_HOST0_DIR", dir.c_str(), 1);
    sysStartup("");
    ObjectStore::setInstance(nullptr);
    store = ObjectStore::instance();
    WorldFake::install();
    errors = new TestLogger();
    Utils::Log::global()->setChannelLogger(Utils::LOG_ERROR, errors);
  }
  void TearDown() override {
    if (HasFailure())
      for (const std::string& line : errors->lines) std::fprintf(stderr, "error line: %s\n", line.c_str());
    while (store->volumeCount()) store->closeVolume(store->volumeAt(1));
    WorldFake::uninstall();
    KnowledgeBase::reset();
    sysStartupReset();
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

  std::string dir;
  ObjectStore* store = nullptr;
  TestLogger* errors = nullptr;
};
