// The residency tests' world: a database built in the test through the
// store and world operations (two cells joined by a portal, movers with
// bodies, meshes, a surface with two textures whose bitmaps are PNGs made
// by ImageMagick, a light, "assets" and "loadAssets" facts), written and
// opened afresh so that nothing of it is in memory; the real residency
// behind the world's interfaces, a cache manager of its own on the
// renderer as the client's, and a load task whose activations the test
// runs.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "../world/image_fixture.h"
#include "kernel/kb/kb.h"
#include "kernel/store/budget.h"
#include "queue/apimsg.h"
#include "residency/cachemgr.h"
#include "residency/clump.h"
#include "residency/clumpload.h"
#include "residency/loadtask.h"
#include "residency/residency.h"
#include "residency/scope.h"
#include "residency/seed.h"
#include "residency/simpleload.h"
#include "sys/ps2/systhread.h"
#include "world/body.h"
#include "world/cell.h"
#include "world/light.h"
#include "world/mesh.h"
#include "world/mover.h"
#include "world/polygon.h"
#include "world/portal.h"
#include "world/surface.h"
#include "world/texture.h"
#include "world/world.h"

namespace ResidencyTest {

// The stored objects of the scene by name.
typedef std::map<std::string, OID> Ids;

// Records the residency messages the world posts: kind and first object.
class Messages : public ZytMsgReceiver {
public:
  void receive(ZytQueuePacket* packet) override {
    const ZytAPIMessage* m = dynamic_cast<const ZytAPIMessage*>(packet);
    if (m) posted.push_back(std::make_pair(m->kind(), m->first().oid()));
  }
  std::vector<std::pair<u32, OID>> posted;
};

class ResidencyWorldTest : public WorldImageTest {
protected:
  void SetUp() override {
    // The store the program made before (at start-up, or a check's) goes
    // now: the base fixture only forgets it.
    delete ObjectStore::instance();
    WorldImageTest::SetUp();
    Residency::install();
    ZytActivePathSeed::resetForTesting();
    ZytClumpLoadState::resetForTesting();
    MemoryBudget::instance().resetForTesting();
    world = ZytWorld::instance();
    world->resetForTesting();
    task = new ZytLoadTask();
    task->setManual(true);
    world->installLoadTask(task);
    freshCaches();
    world->addClient(&client);
    drain();
    for (u32 kind : {3u, 7u}) ZytPacketQueue::instance()->subscribe(kind, &messages);
  }

  void TearDown() override {
    scopes.clear();
    world->removeClient(&client);
    task->clearQueue();
    // The render caches go before the objects they draw.
    delete caches;
    caches = nullptr;
    client.manager = nullptr;
    discardClumpBuildState();
    world->resetForTesting();
    delete task;
    ZytPacketQueue::instance()->dispatch((u32)-1);
    ZytPacketQueue::instance()->clearReceivers();
    ZytActivePathSeed::resetForTesting();
    ZytClumpLoadState::resetForTesting();
    residents.clear();
    // Loaded objects that refer to each other (movers and their bodies)
    // leave memory before their volume closes.
    unpinAll();
    unloadAll();
    WorldImageTest::TearDown();
    // The stand-ins' uninstall emptied the table: residency again, as at
    // start-up.
    Residency::install();
    MemoryBudget::instance().resetForTesting();
  }

  // ---- the scene ----------------------------------------------------------------

  ZytOIDRef<> named(ZytStorableBase* object, const char* name, const char* className) {
    const ZytOIDRef<> ref(object->record());
    EXPECT_TRUE(kb->createNamedObject(ref, name, className));
    return ref;
  }
  ZytOIDRef<> conceptOf(const ZytOIDRefBase& object) {
    ZytOIDRef<> c;
    kb->conceptOfObject(object, c);
    return c;
  }
  ZytOIDRef<> loadAssetsConcept() {
    ZytOIDRef<> c;
    kb->findOrCreateConcept("loadAssets", c, kb->scopeOfVolume(volume));
    return c;
  }

  // A square portal of side 2 in the z = 0 plane.
  ZytPortal* newPortal() {
    ZytPortal* p = pin(new ZytPortal());
    ZytPolygon* polygon = new ZytPolygon();
    for (const Vec3f& v : {Vec3f{-1, -1, 0}, Vec3f{1, -1, 0}, Vec3f{1, 1, 0}, Vec3f{-1, 1, 0}}) polygon->addVertex(v);
    polygon->setPlane(Plane{{0, 0, 1}, 0});
    polygon->setFlags(ZytPolygon::NEEDS_ORDERING);
    polygon->update();
    p->setPolygon(polygon);
    return p;
  }
  ZytMesh* newMesh(const ZytOIDRefBase& surface) {
    ZytMesh* mesh = pin(new ZytMesh());
    mesh->addBox(Box3f{{-1, -1, -1}, {1, 1, 1}}, surface);
    return mesh;
  }
  ZytBody* newBody(ZytMover* mover, ZytStorableBase* geom, bool visible = true) {
    ZytBody* body = pin(new ZytBody(mover->record(), geom->record()));
    body->setVisible(visible);
    return body;
  }
  ZytMover* newMover(const ZytOIDRefBase& parent) {
    ZytMover* m = pin(new ZytMover());
    m->setParent(parent, true, false);
    return m;
  }

  // Builds the scene, stores it and opens the database afresh; the ids by
  // name.
  void buildScene() {
    ZytCell* cellA = pin(new ZytCell());
    ZytCell* cellB = pin(new ZytCell());
    ZytCell* cellC = pin(new ZytCell());
    ZytMover* moverA = newMover(cellA->rootMover());
    ZytMover* moverB = newMover(cellB->rootMover());
    ZytMover* moverC = newMover(cellC->rootMover());

    ZytBitmap* bitmap1 = squareBitmap(8, "first.png");
    ZytBitmap* bitmap2 = squareBitmap(8, "second.png");
    ZytTexture* texture1 = pin(new ZytTexture(4));
    ZytTexture* texture2 = pin(new ZytTexture(4));
    EXPECT_EQ(texture1->addMipLevel(3, bitmap1->record()), ZY_OK);
    EXPECT_EQ(texture2->addMipLevel(3, bitmap2->record()), ZY_OK);
    ZytSurface* surface = pin(new ZytSurface(texture1->record()));
    EXPECT_EQ(surface->setSpecularMap(texture2->record()), ZY_OK);

    ZytMesh* meshA = newMesh(surface->record());
    ZytMesh* meshB = newMesh(ZytOIDRef<>());
    ZytBody* bodyA = newBody(moverA, meshA);
    ZytLight* light = pin(new ZytLight());
    ZytBody* lamp = newBody(moverA, light);
    ZytPortal* portal = newPortal();
    ZytPortalInstance* portalA = pin(new ZytPortalInstance(moverA->record(), portal->record()));
    ZytPortalInstance* portalB = pin(new ZytPortalInstance(moverB->record(), portal->record()));
    EXPECT_EQ(portalA->setDestination(portalB->record()), ZY_OK);
    EXPECT_EQ(portalB->setDestination(portalA->record()), ZY_OK);
    ZytBody* bodyB = newBody(moverB, meshB);
    // Cell C lies beyond B.
    ZytPortalInstance* portalBC = pin(new ZytPortalInstance(moverB->record(), portal->record()));
    ZytPortalInstance* portalCB = pin(new ZytPortalInstance(moverC->record(), portal->record()));
    EXPECT_EQ(portalBC->setDestination(portalCB->record()), ZY_OK);
    EXPECT_EQ(portalCB->setDestination(portalBC->record()), ZY_OK);

    ZytMesh* extra = newMesh(ZytOIDRef<>());
    ZytLight* extraLight = pin(new ZytLight());
    // Clips of two writes each: data, and sound that is streamed.
    const std::vector<unsigned char> bytes(1000, 0x5a);
    for (const char* clip : {"dataClip", "audioClip"}) {
      const bool sound = std::string(clip) == "audioClip";
      const ZytOIDRef<> made = storeClip(bytes, sound ? "audio/x-wav" : "application/octet-stream", clip);
      StorablePtr hold;
      made.deref(hold);
      u32 written = 0;
      EXPECT_TRUE(static_cast<ZytClip*>(hold.get())->write(1000, bytes.data(), 1000, &written));
      ids[clip] = made.oid();
    }

    const std::vector<std::pair<std::string, ZytStorableBase*>> all = {
        {"cellA", cellA},     {"cellB", cellB},         {"moverA", moverA},     {"moverB", moverB},
        {"bitmap1", bitmap1}, {"bitmap2", bitmap2},     {"texture1", texture1}, {"texture2", texture2},
        {"surface", surface}, {"meshA", meshA},         {"meshB", meshB},       {"bodyA", bodyA},
        {"light", light},     {"lamp", lamp},           {"portal", portal},     {"portalA", portalA},
        {"portalB", portalB}, {"bodyB", bodyB},         {"extra", extra},       {"extraLight", extraLight},
        {"cellC", cellC},     {"moverC", moverC},       {"portalBC", portalBC}, {"portalCB", portalCB}};
    // Leaves first: a class description is imported with its first object.
    for (auto p = all.rbegin(); p != all.rend(); ++p) EXPECT_TRUE(store->intern(p->second->record(), volume)) << p->first;
    for (ZytCell* c : {cellA, cellB, cellC}) EXPECT_TRUE(store->intern(c->rootMover(), volume));
    // Named once stored, so that the names are the database's. Known to
    // the knowledge base only: an "assets" fact and a "loadAssets" fact of
    // cell A.
    named(cellA, "cellA", "ZytCell");
    named(cellB, "cellB", "ZytCell");
    named(cellC, "cellC", "ZytCell");
    named(extra, "extra", "ZytMesh");
    named(extraLight, "extraLight", "ZytLight");
    EXPECT_TRUE(kb->assertFact(conceptOf(cellA->record()), kb->standardConcept(1), conceptOf(extra->record()), false));
    EXPECT_TRUE(kb->assertFact(conceptOf(cellA->record()), loadAssetsConcept(), conceptOf(extraLight->record()), false));
    for (const auto& p : all) {
      EXPECT_NE(store->volumeOf(p.second->record()), nullptr) << p.first;
      ids[p.first] = p.second->oid();
    }
    ids["rootA"] = cellA->rootMover().oid();
    ids["rootB"] = cellB->rootMover().oid();
    ids["rootC"] = cellC->rootMover().oid();
    ids["clip1"] = bitmap1->getClip().oid();
    ids["clip2"] = bitmap2->getClip().oid();
    reopenWorld();
  }

  // Every loaded object of the database saved and let go of, so that
  // objects that refer to each other (movers and their bodies) leave
  // memory before their volume closes.
  void unloadAll() {
    store->flushAll();
    for (ObjectStoreIterator it(volume, OID::null()); it.isValid(); it.next()) {
      const ZytOIDRef<> r = it.current();
      if (!r.isNull() && r->isLoaded()) r->unload();
    }
    store->purgeAll();
  }

  // The client's render caches begun afresh (the old ones go first).
  void freshCaches() {
    delete caches;
    caches = new CacheManager(renderer);
    client.manager = caches;
  }

  // Everything written and the database opened afresh, with new render
  // caches: the old ones drew objects that leave memory now.
  void reopenWorld() {
    world->resetForTesting();
    world->installLoadTask(task);
    freshCaches();
    world->addClient(&client);
    unpinAll();
    unloadAll();
    reopen();
  }

  ZytOIDRef<> ref(const std::string& name) { return find(ids.at(name)); }
  bool isLoaded(const std::string& name) {
    const ZytOIDRef<> r = ref(name);
    return !r.isNull() && r->isLoaded();
  }
  // The names of the scene's objects in memory.
  std::set<std::string> loadedNames() {
    std::set<std::string> out;
    for (const auto& p : ids)
      if (isLoaded(p.first)) out.insert(p.first);
    return out;
  }

  // ---- the load task ---------------------------------------------------------------

  // Activations until the queue is empty (at most `limit`, and at most
  // 30 s); how many ran. Between two, as the task's thread does, a
  // cooperative point: read-aheads complete there, in their own time, while
  // the continuation polls them.
  u32 drain(u32 limit = 50000000) {
    const auto start = std::chrono::steady_clock::now();
    u32 n = 0;
    while (n < limit && task->getQueueLength() && std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) {
      task->run();
      sysYieldIfPreempted();
      ++n;
    }
    return n;
  }
  // A want for the object on behalf of the client, as the world makes
  // one, with the world's load flags.
  ZytActivePathSeed* want(const std::string& name, s32 priority = 2, u32 flags = 1) {
    StorablePtr hold;
    ref(name).deref(hold);
    ZytActivePathSeed* seed = ZytActivePathSeed::create(hold.get(), &client);
    ZytSimpleLoadObject* load =
        ZytSimpleLoadObject::create(ZytLoadObject::nextSequence(), priority, seed, ref(name), 0, flags);
    task->queueObject(load);
    Utils::releaseObject(load);
    return seed;
  }
  // Holds a live instance until the test ends.
  void keepResident(const std::string& name) {
    StorablePtr hold;
    ref(name).deref(hold);
    residents.push_back(hold);
  }
  std::vector<std::pair<u32, OID>> takeMessages() {
    ZytPacketQueue::instance()->dispatch((u32)-1);
    std::vector<std::pair<u32, OID>> out;
    out.swap(messages.posted);
    return out;
  }

  ZytWorld* world = nullptr;
  ZytLoadTask* task = nullptr;
  CacheManager* caches = nullptr;
  ZytWorldClient client;
  Ids ids;
  Messages messages;
  std::vector<StorablePtr> residents;
  std::vector<StorablePtr> scopes;
};

}  // namespace ResidencyTest
