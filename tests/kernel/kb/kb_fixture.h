// Shared set-up for knowledge-base tests: a fresh store over a temporary
// host directory, a fresh knowledge base, a small named storable and a
// capture of log lines.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "kernel/kb/kb.h"
#include "kernel/kb/kbconst.h"
#include "kernel/store/dstream.h"
#include "kernel/store/oididx.h"
#include "kernel/store/storei.h"
#include "kernel/store/vol.h"
#include "sys/ps2/sysplatform.h"
#include "sys/ps2/sysstartup.h"
#include "utils/log.h"
#include "support/classfiles.h"
#include "support/freshstore.h"
#include "support/logcapture.h"
#include "support/scratchdir.h"

using KBLines = TestLogger;

// A named stored object.
class Widget : public ZytKnowable<Widget> {
public:
  // Starts at 0 until read() fills in the stored number.
  Widget() : ZytKnowable<Widget>(static_cast<const OID*>(nullptr)), number(0) {}
  explicit Widget(u32 n) : number(n) {}
  // write() and read() must agree on the layout, a single u32; a failed read is passed on to the
  // caller.
  ZyResult write(DStream& s) override {
    s.writeUInt32(number);
    return ZY_OK;
  }
  ZyResult read(DStream& s) override { return s.readUInt32(number); }
  const ZytOIDRefBase& nativeClass() override { return nativeClassRefOf<Widget>(); }
  u32 number;
};

class KnowledgeTest : public ::testing::Test {
protected:
  void SetUp() override {
    sysStartupReset();
    dir = scratch::makeDir("kb");
    ASSERT_FALSE(dir.empty());
    // Constants and slices are stored from the build's class files.
    ASSERT_TRUE(installClassFiles(dir));
    // Set before startup, so the host0: names opened below land in this test's own directory.
    setenv("ZY_HOST0_DIR", dir.c_str(), 1);
    sysStartup("");
    store = freshObjectStore();
    KnowledgeBase::reset();
    kb = KnowledgeBase::instance();
    warnings = new KBLines();
    errors = new KBLines();
    // The fixture never deletes these loggers. A test that puts others on the channels must stop
    // using both pointers, as the out-of-memory tests do by setting them to null.
    Utils::Log::global()->setChannelLogger(Utils::LOG_WARNING, warnings);
    Utils::Log::global()->setChannelLogger(Utils::LOG_ERROR, errors);
  }
  void TearDown() override {
    // Volumes count from 1. Closing a scope leaves its volume listed, so the index may advance
    // here; closing a volume shortens the list, so the loop below takes the first until none is
    // left.
    for (u32 i = 1; i <= store->volumeCount(); ++i) kb->closeVolumeScope(store->volumeAt(i));
    KnowledgeBase::reset();
    while (store->volumeCount()) store->closeVolume(store->volumeAt(1));
    sysStartupReset();
    scratch::removeDir(dir);
  }

  // Opens (creating when missing) a writable target database.
  VolumeHeader* openWritable(const char* name) {
    VolumeHeader* v = nullptr;
    // EXPECT rather than ASSERT, which cannot be used in a function that returns a value; callers
    // may still get null.
    EXPECT_EQ(store->openVolume(String((std::string("host0:") + name).c_str()), VolumeHeader::ACCESS_WRITE, 1,
                                7, &v),
              ZY_OK);
    return v;
  }
  VolumeHeader* openReadOnly(const char* name) {
    VolumeHeader* v = nullptr;
    EXPECT_EQ(store->openVolume(String((std::string("host0:") + name).c_str()), 0, 1, 7, &v), ZY_OK);
    return v;
  }
  // A writable database with a knowledge scope in the list.
  ZytKBScope* scopedDatabase(const char* name, VolumeHeader** volumeOut = nullptr) {
    VolumeHeader* v = openWritable(name);
    ZytOIDRef<> ref;
    // The scope is created in the volume and flushed before openVolumeScope() puts it in the
    // knowledge base's list.
    EXPECT_TRUE(ZytKBScope::createForVolume(v, ref));
    store->flushAll();
    EXPECT_EQ(kb->openVolumeScope(v), ZY_OK);
    if (volumeOut) *volumeOut = v;
    return kb->scopeOfVolume(v);
  }
  void closeDatabase(VolumeHeader* v) {
    // The scope goes while its volume is still open, and the flush comes before the volume closes.
    kb->closeVolumeScope(v);
    store->flushAll();
    store->closeVolume(v);
  }
  ZytOIDRef<> concept(ZytKBScope* scope, const char* label) {
    ZytOIDRef<> out;
    // A label already present yields the existing concept; the result is null when none is found
    // or made.
    scope->findOrCreateConcept(label, out);
    return out;
  }
  static u32 pairCount(const ZytOIDRefBase& c) {
    Utils::Vector<OID> keys, values;
    // Keys and values run in parallel, one key per pair, so a key repeats for each of its values:
    // door with colour red, colour blue and shape red counts 3. Inverse entries count in the
    // relation's own tree.
    ZytKBScope::pairsOf(c, keys, values);
    return keys.count();
  }

  std::string dir;
  ObjectStore* store = nullptr;
  KnowledgeBase* kb = nullptr;
  KBLines* warnings = nullptr;
  KBLines* errors = nullptr;
};
ZY_REGISTER_STORABLE(Widget)
