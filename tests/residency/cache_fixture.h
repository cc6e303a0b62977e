// The render-cache tests' set-up: the world's fixture (a renderer on the
// recording display driver, a fresh store, stand-ins for the seeds, loads
// and load task that record what they are given), residency's cache makers
// in the service table, a cache manager on the renderer as the world's
// current client, and doubles for a renderer texture and a texture whose
// answers the tests script.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "../world/texeffect_stub.h"
#include "../world/world_fixture.h"
#include "draw/draw.h"
#include "image/format.h"
#include "image/pixmap.h"
#include "residency/cachemgr.h"
#include "residency/cacheshader.h"
#include "residency/cachetex.h"
#include "world/services.h"

namespace CacheTest {

// Renderer-texture calls of every scripted texture, in order: "name
// requestLevels 4", "name setPriority 1", ...
inline std::vector<std::string>& textureCalls() {
  static std::vector<std::string> calls;
  return calls;
}

// A renderer texture that answers requestLevels from a script (0 when
// empty) and holds as many levels as the test says.
class ScriptedTexture : public Draw::Texture {
public:
  explicit ScriptedTexture(const std::string& name, u32 levels = 1) : name(name), levels(levels) {}
  ~ScriptedTexture() override { Utils::releaseObject(m_level); }
  Draw::Renderer* getRenderer() override { return nullptr; }
  u32 getLevelCount() override { return levels; }
  u32 getLoadedLevelCount() override { return levels; }
  void setPriority(u32 p) override {
    priority = p;
    log("setPriority " + std::to_string(p));
  }
  Image::Pixmap* lockLevel(u32 n) override {
    log("lockLevel " + std::to_string(n));
    if (n >= levels) return nullptr;
    if (!m_level) m_level = Utils::retainObject(new Image::Pixmap(1, 1, Image::getFormat(5)));
    return m_level;
  }
  ZyResult commitLevel(u32 n) override {
    log("commitLevel " + std::to_string(n));
    return 0;
  }
  int requestLevels(u32 n) override {
    log("requestLevels " + std::to_string(n));
    if (answers.empty()) return 0;
    const int a = answers.front();
    answers.pop_front();
    return a;
  }
  Image::Pixmap* lockTopLevel() override { return m_level; }
  ZyResult setLevel(u32, Image::Pixmap*) override { return 0; }

  // The texel a lockLevel handed out last.
  u32 texel() const { return m_level && m_level->hasPixels() ? m_level->format()->getPixel(0, 0, m_level) : 0; }

  std::string name;
  u32 levels;
  u32 priority = 0;
  std::deque<int> answers;

private:
  void log(const std::string& call) { textureCalls().push_back(name + " " + call); }
  Image::Pixmap* m_level = nullptr;
};

// A texture whose first stored level, alpha and transforms the test sets;
// level refreshes and transform pushes are recorded.
class TestTexture : public StubTextureEffect {
public:
  // A texture kind as the store's ids tell them.
  u32 typeId() override { return ZytTextureEffect::TYPE_FACTOR * 3; }
  bool hasAlpha() override { return alpha; }
  s32 firstStoredLevel() override { return firstStored; }
  u8 levelCount() override { return 8; }
  bool levelsChanged() override { return changed; }
  void setLevelsChanged(bool c) override { changed = c; }
  void refreshLevels(u32 level, u32 low) override { refreshes.emplace_back(level, low); }
  bool hasTextureTransform(const ZytOIDRefBase& a, const ZytOIDRefBase&) override {
    return !transformFor.isNull() && a == transformFor;
  }
  void pushTextureTransform(World::CacheManager*, const ZytOIDRefBase&, const ZytOIDRefBase&) override { ++pushes; }
  void popTextureTransform(World::CacheManager*) override { ++pops; }
  // The driver texture given, in a cache of the given counts.
  CacheRef<World::CacheTexture> createDriverTexture(World::CacheManager* manager, u32 flags) override {
    CacheRef<World::CacheTexture> ref;
    ++made;
    madeFlags = flags;
    if (driver) ref.assign(World::CacheTexture::create(driver, alpha, manager, this, loaded, wanted));
    return ref;
  }

  bool alpha = false;
  s32 firstStored = 0;
  bool changed = false;
  std::vector<std::pair<u32, u32>> refreshes;
  ZytOIDRef<> transformFor;
  u32 pushes = 0, pops = 0;
  Draw::Texture* driver = nullptr;
  u32 loaded = 1, wanted = 1;
  u32 made = 0, madeFlags = 0;
};

class CacheFixture : public WorldTest::WorldTestBase {
protected:
  void SetUp() override {
    WorldTest::WorldTestBase::SetUp();
    Residency::installCacheServices();
    textureCalls().clear();
    manager = new CacheManager(renderer);
    client.manager = manager;
    world->addClient(&client);
  }
  void TearDown() override {
    world->removeClient(&client);
    delete manager;
    manager = nullptr;
    WorldTest::WorldTestBase::TearDown();
  }

  // The loads the stand-in residency was given, in order.
  static std::vector<WorldFake::LoadObject*> loads() {
    std::vector<WorldFake::LoadObject*> out;
    for (WorldFake::LoadObject* l : WorldFake::residency().loads)
      if (l) out.push_back(l);
    return out;
  }

  CacheManager* manager = nullptr;
  ZytWorldClient client;
};

}  // namespace CacheTest
