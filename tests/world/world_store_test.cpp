// The world's stored classes in a volume: a cell with its movers, bodies,
// camera, portals, region, light and environment written, closed,
// reopened and restored field by field, with the run-time state rebuilt;
// and the class registrations of the world's unit.
#include <stdlib.h>

#include <algorithm>
#include <vector>

#include "kernel/kb/concept.h"
#include "kernel/kb/kb.h"
#include "kernel/kb/kbscope.h"
#include "kernel/store/gindex.h"
#include "kernel/store/svector.h"
#include "kernel/store/vol.h"
#include "kernel/store/wnminfo.h"
#include "support/classfiles.h"
#include "support/soundfiles.h"
#include "sys/ps2/sysplatform.h"
#include "sys/ps2/sysstartup.h"
#include "world/environ.h"
#include "world/worldref.h"
#include "world_fixture.h"
#include "support/scratchdir.h"

namespace {

using namespace WorldTest;

// Objects are built in memory, interned into a volume file in a scratch directory, flushed and
// unloaded, then found again by OID in the reopened volume. The fixture wraps that cycle: SetUp
// provides the directory, class files and a fresh knowledge base and store, open() gives the
// volume, and find() loads one object under a hold. Tests carry only OIDs across the close, since
// pointers from the writing half are dead by then.
class WorldStoreTest : public WorldTestBase {
protected:
  // The knowledge base is reset before the base SetUp, which deletes the store left by an earlier
  // test, so it is dropped while that store still exists.
  void SetUp() override {
    dir = scratch::makeDir("world");
    ASSERT_FALSE(dir.empty());
    ASSERT_TRUE(installClassFiles(dir));
    // A fresh IOP each time: modules loaded by earlier tests do not pile up.
    sndfiles::bootHost(dir);
    KnowledgeBase::reset();
    WorldTestBase::SetUp();
  }
  // Works from the outside in: volume scopes close while their volumes are open, then the
  // knowledge base goes, then the base closes the volumes and deletes the store. The directory is
  // removed last, once no volume file in it is open. Volumes are numbered from 1.
  void TearDown() override {
    KnowledgeBase* kb = KnowledgeBase::instance();
    for (u32 i = 1; i <= store->volumeCount(); ++i) kb->closeVolumeScope(store->volumeAt(i));
    KnowledgeBase::reset();
    WorldTestBase::TearDown();
    sysStartupReset();
    scratch::removeDir(dir);
  }
  // Uses EXPECT because ASSERT cannot return from a function with a value. On failure the result
  // may be null, so callers assert on it before going on.
  VolumeHeader* open(u32 access) {
    VolumeHeader* v = nullptr;
    EXPECT_EQ(store->openVolume(String("host0:world.zy"), access, 1, 7, &v), ZY_OK);
    return v;
  }
  // The returned pointer is good only as long as hold keeps the object, so the caller's hold must
  // outlive every use of it.
  template <typename T>
  T* find(const OID& id, StorablePtr& hold) {
    ZytOIDRef<> ref;
    store->find(id, ref, nullptr);
    EXPECT_FALSE(ref.isNull());
    return loadAs<T>(ref, hold);
  }
  std::string dir;
};

// Compares bits, not values: stored floats must come back exactly, and a -0.0 where 0.0 is
// expected counts as different.
bool sameBox(const Box3f& a, const Box3f& b) { return memcmp(&a, &b, sizeof a) == 0; }

TEST_F(WorldStoreTest, AWorldComesBackFieldByField) {
  VolumeHeader* v = open(VolumeHeader::ACCESS_WRITE);
  ASSERT_NE(v, nullptr);
  ZytOIDRef<> scopeRef;
  ASSERT_TRUE(ZytKBScope::createForVolume(v, scopeRef));
  ASSERT_EQ(KnowledgeBase::instance()->openVolumeScope(v), ZY_OK);

  ZytRegion* sky = newRegion(box(-100, -100, -100, 100, 100, 100));
  ZytEnvironment* env = keep(new ZytEnvironment());
  env->setFogStart(3);
  env->setFogEnd(40);
  env->setFogColor(Color4b{1, 2, 3, 4});
  env->setFogging(1);
  env->setSceneAmbient(v3(0.1f, 0.2f, 0.3f));
  env->setSkyBox(sky->record());
  // Only entry 1 is filled in. Entry 0 keeps its initial values, so the reading half can check the
  // count and an untouched entry as well.
  env->setEntries(2);
  env->setEntry(1, v3(0, -1, 0), v3(1, 0.5f, 0.25f));
  ZytCell* cell = newCell();
  cell->setEnvironment(env->record());

  ZytMover* m1 = newMover(cell);
  // With a null reference the position is taken in the parent's frame: m1 reads back as z = 3, and
  // m2 below as z = 7 although its parent is already at 3.
  m1->setPositionRelativeTo(ZytOIDRef<>(), v3(1, 2, 3));
  m1->setRotationRelativeTo(ZytOIDRef<>(), axisAngle(v3(0, 0, 1), 0.3f));
  m1->setScale(v3(1, 2, 1));
  m1->setVelocityRelativeTo(ZytOIDRef<>(), v3(4, 5, 6));
  m1->setSpinRate(0.5f);
  ZytMover* m2 = newMover(m1->record());
  m2->setPositionRelativeTo(ZytOIDRef<>(), v3(0, 0, 7));

  ZytRegion* shape = newRegion(box(-1, -2, -3, 1, 2, 3), CapsBoundsEvent | CapsIntersectable);
  ZytRegion* surface = newRegion(box(0, 0, 0, 1, 1, 1));
  ZytRegion* replacement = newRegion(box(0, 0, 0, 1, 1, 1));
  ZytBody* body = newBody(m1, shape);
  // Two kinds of key: the first entry maps surface to replacement, the second has a null key and
  // maps to surface. The order matters, as the second is later read by its position.
  body->addOverride(surface->record(), replacement->record());
  body->addOverride(ZytOIDRef<>(), surface->record());
  ZytBody* dropped = newBody(m1, shape);
  ZytLight* light = keep(new ZytLight());
  light->setRadius(20);
  light->setMaxAngle(0.5f);
  light->setIntensityO(4);
  ZytBody* lamp = newBody(m2, light);
  ZytCameraInstance* camera = keep(new ZytCameraInstance(m2->record()));
  camera->setViewParameters(ZytCameraInstance::ViewParameters{0.5f, 250, -1, 1, 0.75f, -0.75f});

  // Faces -z, so the stored plane and the front test can be told apart from those of a default
  // portal. Both instances below share this one portal.
  ZytPortal* portal = newPortal(-1.0f);
  ZytPortalInstance* door = newPortalInstance(m1, portal);
  ZytPortalInstance* other = newPortalInstance(m2, portal);
  door->setDestinationName("far side");
  // Saved with the update-once bit and without the dirty bits.
  m1->setFlags(ZytMover::MoverUpdateOnce);
  // The reverse of what a load must produce, so flags merely copied from the volume would fail the
  // checks after reopening.
  m1->clearFlags(ZytMover::MoverLocalDirty | ZytMover::MoverResetReference);

  // Each object on its own: the first of each class brings its description.
  StorablePtr rootHold;
  // The root mover was not made through keep(), so no pin holds it; rootHold does so while it is
  // interned, and is released before the volume closes.
  ZytMover* root = loadAs<ZytMover>(cell->rootMover(), rootHold);
  for (ZytStorableBase* o : std::vector<ZytStorableBase*>{cell, root, env, sky, m1, m2, body, dropped, lamp, camera,
                                                           door, other, portal, light, shape, surface, replacement})
    ASSERT_EQ(store->intern(o->record(), v), 1) << o->className().cStr();
  rootHold.release();
  // The door stores only the name. Giving that name to the other instance here lets the door
  // resolve its destination after reopening.
  ASSERT_TRUE(KnowledgeBase::instance()->createNamedObject(other->record(), "far side", "ZytPortalInstance"));
  // One of m1's bodies is deleted from the volume behind the mover's back.
  const OID droppedId = dropped->oid();
  // The qualified call bypasses virtual dispatch, so only the base class's destroy runs and no
  // override can take the body out of m1's list first.
  EXPECT_EQ(dropped->ZytStorableBase::destroy(), ZY_OK);

  // Later checks use these by position: 0 cell, 1 environment, 2 and 3 the movers, 4 body, 5 lamp,
  // 6 camera, 7 door, 8 other, 9 portal, 10 light, 11 shape, 12 surface, 13 replacement, 14 sky.
  const OID ids[] = {cell->oid(), env->oid(), m1->oid(), m2->oid(), body->oid(), lamp->oid(), camera->oid(),
                     door->oid(), other->oid(), portal->oid(), light->oid(), shape->oid(), surface->oid(),
                     replacement->oid(), sky->oid()};
  const OID rootId = cell->rootMover().oid();
  // Flushed before the world is reset, so what is written is the state built above and not what
  // the reset leaves.
  store->flushAll();
  world->resetForTesting();
  KnowledgeBase::instance()->closeVolumeScope(v);
  store->closeVolume(v);
  // Marked first, then released: dropping the pins now unloads the objects, so the finds below
  // have to read the volume instead of meeting the old instances in memory.
  for (StorablePtr& p : pins) p->record()->setUnloadOnRelease();
  pins.clear();

  v = open(0);
  ASSERT_NE(v, nullptr);
  ASSERT_EQ(KnowledgeBase::instance()->openVolumeScope(v), ZY_OK);
  // Keeps each restored object loaded to the end of the test, since pointers such as a, b and bd
  // are used again long after they are found. Slots that stay unused are null.
  StorablePtr h[16];
  ZytCell* c = find<ZytCell>(ids[0], h[0]);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->rootMover().oid(), rootId) << "a restored cell keeps its root mover";
  EXPECT_EQ(c->environment().oid(), ids[1]);
  EXPECT_NE(c->index(), nullptr);
  ASSERT_NE(c->pending(), nullptr);
  EXPECT_FALSE(c->pending()->registered());

  ZytEnvironment* e = find<ZytEnvironment>(ids[1], h[1]);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->fogStart(), 3.0f);
  EXPECT_EQ(e->fogEnd(), 40.0f);
  EXPECT_EQ(e->fogColor().b, 3);
  EXPECT_EQ(e->flags(), 1u);
  EXPECT_FLOAT_EQ(e->sceneAmbient().z, 0.3f);
  EXPECT_EQ(e->skyBox().oid(), ids[14]);
  ASSERT_EQ(e->entryCount(), 2u);
  EXPECT_EQ(e->entry(0).direction.y, 0.0f);
  EXPECT_EQ(e->entry(1).color.y, 0.5f);

  ZytMover* a = find<ZytMover>(ids[2], h[2]);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->translation().z, 3.0f);
  // A turn of 0.3 about z has the quaternion z = sin(0.3 / 2), about 0.149.
  EXPECT_NEAR(a->rotation().z, std::sin(0.15f), 1e-6);
  EXPECT_EQ(a->getScale().y, 2.0f);
  ASSERT_NE(a->motion(), nullptr);
  EXPECT_EQ(a->motion()->velocity.y, 5.0f);
  EXPECT_EQ(a->motion()->spinRate, 0.5f);
  // Saved clear, these bits must come back set so the matrices are computed anew, while
  // update-once was saved set and must be gone. Each bit is also tested alone, so the result does
  // not hang on whether hasFlags means any or all of a mask.
  EXPECT_TRUE(a->hasFlags(ZytMover::MoverLocalDirty | ZytMover::MoverResetReference));
  EXPECT_TRUE(a->hasFlags(ZytMover::MoverLocalDirty));
  EXPECT_TRUE(a->hasFlags(ZytMover::MoverResetReference));
  EXPECT_FALSE(a->hasFlags(ZytMover::MoverUpdateOnce));
  EXPECT_TRUE(a->hasFlags(ZytMover::MoverScaled | ZytMover::MoverAnimated | ZytMover::MoverTopLevel));
  EXPECT_NE(a->matrixHandle(), 65535u);
  EXPECT_EQ(a->parentRef().oid(), rootId);
  // The body deleted from the volume left no entry.
  ASSERT_EQ(a->getBodyCount(), 2u);
  for (u32 i = 0; i < a->getBodyCount(); ++i) EXPECT_FALSE(a->getBody(i).oid() == droppedId);
  ZytMover* b = find<ZytMover>(ids[3], h[3]);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->parentRef().oid(), ids[2]);
  EXPECT_EQ(b->translation().z, 7.0f);
  EXPECT_NE(b->matrixHandle(), a->matrixHandle());
  // Parent before child, because b's world position builds on a's. The offset of 7 lies along z,
  // which a's turn about z and its z scale of 1 leave alone, giving 3 + 7 = 10.
  a->updateIfDirty();
  b->updateIfDirty();
  EXPECT_NEAR(b->getWorldPosition().z, 3 + 7.0f, 1e-5);

  ZytBody* bd = find<ZytBody>(ids[4], h[4]);
  ASSERT_NE(bd, nullptr);
  EXPECT_EQ(bd->geomTypeId(), ZytRegion::TYPE_ID);
  // The test set no flags on the body itself; these, like the local box, are those of its region.
  EXPECT_EQ(bd->capsFlags(), (u32)(CapsBoundsEvent | CapsIntersectable));
  EXPECT_TRUE(sameBox(bd->localBox(), box(-1, -2, -3, 1, 2, 3)));
  // No world box yet: it becomes valid only when the cell indexes its bodies, which collectBodies
  // brings about further down.
  EXPECT_FALSE(Box3f::isValid(bd->worldBox()));
  ASSERT_EQ(bd->overrideCount(), 2u);
  EXPECT_EQ(bd->findOverride(ZytOIDRef<>::fromIndex(ids[12], v->index())).oid(), ids[13]);
  EXPECT_EQ(bd->overrideAt(1).replacement.oid(), ids[12]);

  ZytBody* lb = find<ZytBody>(ids[5], h[5]);
  ASSERT_NE(lb, nullptr);
  ZytLight* li = find<ZytLight>(ids[10], h[10]);
  ASSERT_NE(li, nullptr);
  EXPECT_EQ(li->radius(), 20.0f);
  EXPECT_EQ(li->maxAngle(), 0.5f);
  EXPECT_TRUE(li->isSpot());
  EXPECT_EQ(li->capsFlags(), 0x80u);
  // 3.5 / 800 = 0.004375, where 400 is the radius of 20 squared.
  EXPECT_FLOAT_EQ(li->attenuation(), (4.0f - 0.5f) / (4.0f * 0.5f * 400.0f)) << "recomputed";

  ZytCameraInstance* cam = find<ZytCameraInstance>(ids[6], h[6]);
  ASSERT_NE(cam, nullptr);
  EXPECT_EQ(cam->viewParameters().frontClip, 0.5f);
  EXPECT_EQ(cam->viewParameters().farClip, 250.0f);
  EXPECT_EQ(cam->viewParameters().windowTop, 0.75f);
  EXPECT_EQ(cam->parentRef().oid(), ids[3]);

  ZytPortal* pg = find<ZytPortal>(ids[9], h[9]);
  ASSERT_NE(pg, nullptr);
  ASSERT_NE(pg->polygon(), nullptr);
  EXPECT_EQ(pg->polygon()->vertexCount(), 4u);
  EXPECT_EQ(pg->polygon()->plane().normal.z, -1.0f);
  EXPECT_EQ(pg->capsFlags(), 0x106u);
  Box3f pb;
  pg->getBounds(pb);
  EXPECT_TRUE(sameBox(pb, box(-1, -1, 0, 1, 1, 0)));
  // The front is the -z side, and a point must clear the plane by a margin: 0.002 in front is
  // enough, 0.0005 is not.
  EXPECT_TRUE(pg->isInFront(v3(0, 0, -0.002f)));
  EXPECT_FALSE(pg->isInFront(v3(0, 0, -0.0005f)));

  ZytPortalInstance* d = find<ZytPortalInstance>(ids[7], h[7]);
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(d->destinationName(), "far side");
  // The name finds the other instance in the knowledge base, once.
  EXPECT_EQ(d->getDestinationRef().oid(), ids[8]);
  // Setting the destination by reference must keep the name that belongs to it, not blank it.
  d->setDestination(d->getDestinationRef());
  EXPECT_STREQ(d->destinationName(), "far side");
  ZytOIDRef<> again = d->getDestinationRef();
  // A null destination clears the name along with the reference, so the next lookup has nothing to
  // resolve and stays null.
  d->setDestination(ZytOIDRef<>());
  EXPECT_STREQ(d->destinationName(), "");
  EXPECT_TRUE(d->getDestinationRef().isNull());
  EXPECT_EQ(d->getCrossing().kind, 0u);

  ZytRegion* shapeBack = find<ZytRegion>(ids[11], h[11]);
  ASSERT_NE(shapeBack, nullptr);
  Sphere s;
  shapeBack->getBoundingSphere(s);
  // Half the diagonal of a box with half sides 1, 2 and 3: sqrt(14), about 3.74.
  EXPECT_FLOAT_EQ(s.radius, std::sqrt(1.0f + 4 + 9));

  // The rebuilt index and pending lists work: one step of the inactive
  // cell indexes every body with a geom (the camera has none) and leaves
  // the lists empty.
  ZytBodyPtrList bodies;
  c->collectBodies(bodies);
  std::vector<OID> indexed;
  for (u32 i = 0; i < bodies.count(); ++i) indexed.push_back(bodies[i]->oid());
  // The four are body, lamp, door and other; the dropped body must not reappear.
  EXPECT_EQ(indexed.size(), 4u);
  for (const OID& id : {ids[4], ids[5], ids[7], ids[8]})
    EXPECT_NE(std::find(indexed.begin(), indexed.end(), id), indexed.end());
  EXPECT_EQ(c->pending()->count(0) + c->pending()->count(1), 0u);
  ASSERT_TRUE(Box3f::isValid(bd->worldBox()));
  // The region spans -3 to 3 in z and m1 sits at z = 3 with no scaling in z, so the world box runs
  // from 0 to 6.
  EXPECT_NEAR(bd->worldBox().min.z, 3 - 3.0f, 1e-5);
  EXPECT_NEAR(bd->worldBox().max.z, 3 + 3.0f, 1e-5);
  bodies.clear();
  // These holds are not in pins, so the fixture's TearDown does not mark them. Marked here, the
  // objects unload when h goes out of scope, while the volume is still open.
  for (StorablePtr& p : h)
    if (!p.isNull()) p->record()->setUnloadOnRelease();
  again.release();
}

// A lamp and a lit body in light contact count each other; a cell read
// back and indexed for its bounds, then dropped with its volume, must part
// them, or both outlive the closed volume.
TEST_F(WorldStoreTest, BodiesInLightContactGoWithTheirVolume) {
  VolumeHeader* v = open(VolumeHeader::ACCESS_WRITE);
  ASSERT_NE(v, nullptr);
  ZytCell* cell = newCell();
  ZytMover* m = newMover(cell);
  ZytLight* light = keep(new ZytLight());
  // Lamp and lit body hang on the same mover, so the unit box around the lamp lies well within the
  // radius of 5 and contact is certain.
  light->setRadius(5);
  ZytRegion* shape = newRegion(box(-1, -1, -1, 1, 1, 1));
  ZytBody* lamp = newBody(m, light);
  ZytBody* lit = newBody(m, shape);
  lit->setAllFlags(CapsLightable | CapsVisible);
  StorablePtr rootHold;
  ZytMover* root = loadAs<ZytMover>(cell->rootMover(), rootHold);
  for (ZytStorableBase* o : std::vector<ZytStorableBase*>{cell, root, m, light, shape, lamp, lit})
    ASSERT_EQ(store->intern(o->record(), v), 1) << o->className().cStr();
  rootHold.release();
  const OID cellId = cell->oid(), lampId = lamp->oid(), litId = lit->oid();
  store->flushAll();
  world->resetForTesting();
  store->closeVolume(v);
  for (StorablePtr& p : pins) p->record()->setUnloadOnRelease();
  pins.clear();

  v = open(0);
  ASSERT_NE(v, nullptr);
  // Declared outside the block below, so the records can still be asked whether their objects are
  // loaded once the holds are gone and the volume is closed.
  ZytOIDRef<> lampRef, litRef;
  store->find(lampId, lampRef, nullptr);
  store->find(litId, litRef, nullptr);
  {
    StorablePtr h[3];
    ZytCell* c = find<ZytCell>(cellId, h[0]);
    ASSERT_NE(c, nullptr);
    Box3f bounds;
    // Asking for the bounds makes the cell index its bodies, and that is what creates the contact;
    // no world step is run.
    c->getBounds(bounds);
    ZytBody* a = loadAs<ZytBody>(lampRef, h[1]);
    ZytBody* b = loadAs<ZytBody>(litRef, h[2]);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(a->getContactCount(), 1u);
    ASSERT_EQ(b->getContactCount(), 1u);
    // Contact is mutual, one entry on each side, so each body counts the other and releasing the
    // holds alone would not free the pair.
    EXPECT_EQ(a->getContact(0).other.get(), b);
  }
  store->closeVolume(v);
  EXPECT_FALSE(lampRef->isLoaded());
  EXPECT_FALSE(litRef->isLoaded());
}

// Two groups of registrations: the world's classes carry prototype data as long as the object but
// cannot be created through the registry, while the store's templates can.
TEST(WorldClasses, EachRowIsFoundWithAPrototypeOfItsSizeAndNoFactory) {
  struct Row {
    const char* name;
    u32 size;
  } rows[] = {
      {"ZytEnvironment", sizeof(ZytEnvironment)}, {"ZytRegion", sizeof(ZytRegion)},
      {"ZytPortal", sizeof(ZytPortal)},           {"ZytPortalInstance", sizeof(ZytPortalInstance)},
      {"ZytMover", sizeof(ZytMover)},             {"ZytLight", sizeof(ZytLight)},
      {"ZytCell", sizeof(ZytCell)},               {"ZytCameraInstance", sizeof(ZytCameraInstance)},
      {"ZytBody", sizeof(ZytBody)},
  };
  const NativeClassRegistry& registry = NativeClassRegistry::instance();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const void* data = nullptr;
    u32 length = 0;
    const ZytOIDRefBase& ref = registry.findByName(r.name, &data, &length);
    ASSERT_FALSE(ref.isNull());
    EXPECT_NE(data, nullptr);
    EXPECT_EQ(length, r.size);
    // Null even though the name was found: being registered does not imply having a factory.
    EXPECT_EQ(registry.createInstance(ref.oid()), nullptr);
  }
  // The store's standard templates, with their factories.
  for (const String& name : {storedClassName<GenericIndexTree>(), storedClassName<ZytFactTree>(),
                             storedClassName<ZytObjectMapTree>(), storedClassName<POS<OIDInfo>>(),
                             storedClassName<PS<OIDInfo>>(), storedClassName<VolumeRootTable>(),
                             String("SIntervalSet<unsigned int>")}) {
    SCOPED_TRACE(name.cStr());
    const ZytOIDRefBase& ref = registry.findByName(name.cStr(), nullptr, nullptr);
    ASSERT_FALSE(ref.isNull());
    ZytStreamable* made = registry.createInstance(ref.oid());
    EXPECT_NE(made, nullptr);
    // The caller owns what the factory made. Deleting is harmless if creation failed, since the
    // check above does not stop the loop.
    delete made;
  }
}

}  // namespace
