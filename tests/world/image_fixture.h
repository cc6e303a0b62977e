// Shared set-up of the tests of stored images: a fresh store over a scratch
// host directory holding the build's class files, a knowledge base with a
// writable database and its scope, the renderer on the recording display
// driver, the stand-ins behind the world's interfaces, and images that
// ImageMagick makes at test time, kept as named clips.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../draw/renderer_fixture.h"
#include "../image/imagetest.h"
#include "clip/clip.h"
#include "fakes.h"
#include "kernel/kb/kb.h"
#include "kernel/kb/kbscope.h"
#include "kernel/store/oidinfo.h"
#include "kernel/store/storei.h"
#include "kernel/store/vol.h"
#include "support/classfiles.h"
#include "support/logcapture.h"
#include "support/soundfiles.h"
#include "sys/ps2/sysplatform.h"
#include "sys/ps2/sysstartup.h"
#include "world/bitmap.h"

class WorldImageTest : public DrawTest::RendererTest {
protected:
  void SetUp() override {
    host = ::testing::TempDir() + "worldimgXXXXXX";
    ASSERT_NE(mkdtemp(&host[0]), nullptr);
    ASSERT_TRUE(installClassFiles(host));
    // A fresh IOP each time: modules loaded by earlier tests do not pile up.
    sndfiles::bootHost(host);
    // A store of this test's own; the one a test before left goes.
    delete ObjectStore::instance();
    store = ObjectStore::instance();
    KnowledgeBase::reset();
    kb = KnowledgeBase::instance();
    ZytBitmap::resetRegistry();
    DrawTest::RendererTest::SetUp();
    // Driver textures of up to 16 levels.
    DrawTest::deviceConfig().topLevel = 16;
    manager = new WorldFake::CacheManager(renderer);
    WorldFake::install();
    work = ImageTest::workDir();
    volume = openDatabase("images.zy");
  }

  void TearDown() override {
    delete manager;
    WorldFake::uninstall();
    ZytBitmap::resetRegistry();
    unpinAll();
    DrawTest::RendererTest::TearDown();
    for (u32 i = 1; i <= store->volumeCount(); ++i) kb->closeVolumeScope(store->volumeAt(i));
    KnowledgeBase::reset();
    while (store->volumeCount()) store->closeVolume(store->volumeAt(1));
    ObjectStore::setInstance(nullptr);
    delete store;
    Utils::Log::global()->setChannelLogger(Utils::LOG_DEBUG, nullptr);
    sysStartupReset();
    std::filesystem::remove_all(host);
  }

  // A target database with its knowledge scope (made when new and
  // writable).
  VolumeHeader* openDatabase(const char* name, bool writable = true) {
    VolumeHeader* v = nullptr;
    EXPECT_EQ(store->openVolume(String(("host0:" + std::string(name)).c_str()),
                                writable ? VolumeHeader::ACCESS_WRITE : VolumeHeader::ACCESS_READ_ONLY, 1, 7, &v),
              ZY_OK);
    if (!v) return nullptr;
    EXPECT_EQ(kb->openVolumeScope(v), ZY_OK);
    if (writable && !kb->scopeOfVolume(v)) {
      ZytOIDRef<> scope;
      EXPECT_TRUE(ZytKBScope::createForVolume(v, scope));
      store->flushAll();
      EXPECT_EQ(kb->openVolumeScope(v), ZY_OK);
    }
    return v;
  }

  // Everything written and the database opened afresh: nothing of it is in
  // memory any more. The registry forgets the old records.
  void reopen(bool writable = true) {
    unpinAll();
    ZytBitmap::resetRegistry();
    store->flushAll();
    kb->closeVolumeScope(volume);
    store->closeVolume(volume);
    volume = openDatabase("images.zy", writable);
  }
  std::string databasePath() const { return host + "/images.zy"; }
  // The live instance of a stored object, pinned.
  template <typename T>
  T* live(const ZytOIDRefBase& ref) {
    StorablePtr p;
    if (ref.isNull() || ZY_FAILED(ref.deref(p))) return nullptr;
    T* object = dynamic_cast<T*>(p.get());
    if (object) pins.push_back(p);
    return object;
  }
  // The reference of a stored object by id, after a reopen.
  ZytOIDRef<> find(const OID& oid) {
    ZytOIDRef<> ref;
    store->find(oid, ref, nullptr);
    return ref;
  }

  template <typename T>
  T* pin(T* object) {
    pins.emplace_back(object);
    return object;
  }
  void unpinAll() {
    for (StorablePtr& p : pins)
      if (!p.isNull() && !p->record()->owner()) p->record()->setUnloadOnRelease();
    pins.clear();
  }

  // Runs a command in the work directory.
  bool shell(const std::string& command) { return ImageTest::run("cd '" + work + "' && " + command); }
  std::vector<unsigned char> fileBytes(const std::string& name) { return ImageTest::readFile(work + "/" + name); }
  // The file made by `convert <arguments> name`; a format prefix of the
  // name ("PNG32:") is not part of the file's name.
  std::vector<unsigned char> convert(const std::string& arguments, const std::string& name) {
    EXPECT_TRUE(shell("convert " + arguments + " " + name));
    const size_t colon = name.find(':');
    return fileBytes(colon == std::string::npos ? name : name.substr(colon + 1));
  }
  // ImageMagick's decoding of an image file: colour words (alpha in the
  // top byte), rows from the top.
  std::vector<u32> magickPixels(const std::string& name) {
    EXPECT_TRUE(shell("convert '" + name + "' -depth 8 rgba:'" + name + ".rgba'"));
    const std::vector<unsigned char> b = fileBytes(name + ".rgba");
    std::vector<u32> out;
    for (size_t i = 0; i + 3 < b.size(); i += 4)
      out.push_back((u32)b[i + 3] << 24 | (u32)b[i] << 16 | (u32)b[i + 1] << 8 | b[i + 2]);
    return out;
  }

  // A clip in the database holding the bytes, named.
  ZytOIDRef<> storeClip(const std::vector<unsigned char>& bytes, const char* type, const std::string& name) {
    ZytClip* clip = pin(new ZytClip());
    ZytOIDRef<> ref(clip->record());
    EXPECT_TRUE(store->intern(ref, volume));
    clip->setContentType(String(type));
    u32 written = 0;
    if (!bytes.empty()) {
      EXPECT_TRUE(clip->write(0, bytes.data(), (u32)bytes.size(), &written));
    }
    EXPECT_EQ(written, (u32)bytes.size());
    EXPECT_TRUE(kb->createNamedObject(ref, name.c_str(), clipClassName().cStr()));
    return ref;
  }
  // A bitmap in the database over a new clip of the bytes, both named.
  ZytBitmap* storeBitmap(const std::vector<unsigned char>& bytes, const char* type, const std::string& name) {
    const ZytOIDRef<> clip = storeClip(bytes, type, name);
    ZytBitmap* bitmap = pin(ZytBitmap::make(clip));
    ZytOIDRef<> ref(bitmap->record());
    EXPECT_TRUE(store->intern(ref, volume));
    EXPECT_TRUE(kb->createNamedObject(ref, name.c_str(), storedClassName<ZytBitmap>().cStr()));
    return bitmap;
  }
  // A square test picture of the side as PNG (8888 unless `options` says
  // otherwise), with its name in the work directory.
  ZytBitmap* squareBitmap(u32 side, const std::string& name, const std::string& options = "PNG32:") {
    const std::vector<unsigned char> bytes =
        convert("-seed " + std::to_string(side) + " -size " + std::to_string(side) + "x" + std::to_string(side) +
                    " plasma:", options + name);
    return storeBitmap(bytes, "image/png", name);
  }

  // Every pixel of the map, rows from the top.
  static std::vector<u32> pixelsOf(const Image::Pixmap* map) {
    std::vector<u32> out;
    for (u32 y = 0; y < map->height(); ++y)
      for (u32 x = 0; x < map->width(); ++x) out.push_back(ImageTest::pixelFromTop(map, x, y));
    return out;
  }
  // The largest difference of one channel between two pictures.
  static int channelDistance(const std::vector<u32>& a, const std::vector<u32>& b) {
    if (a.size() != b.size()) return 256;
    int worst = 0;
    for (size_t i = 0; i < a.size(); ++i)
      for (int s = 0; s < 32; s += 8) {
        const int d = abs((int)((a[i] >> s) & 255) - (int)((b[i] >> s) & 255));
        if (d > worst) worst = d;
      }
    return worst;
  }

  std::string host;
  std::string work;
  ObjectStore* store = nullptr;
  KnowledgeBase* kb = nullptr;
  VolumeHeader* volume = nullptr;
  WorldFake::CacheManager* manager = nullptr;
  std::vector<StorablePtr> pins;
};
