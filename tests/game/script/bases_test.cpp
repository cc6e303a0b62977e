// The ready bases of entities, message peers and factories.
#include "gamedev_fixture.h"

using namespace Zy;

namespace {

class BasesTest : public GamedevTest {};

// An instance that only counts and answers fixed values.
class StubInstance : public Com::ComObjectExtending<EntityInstance, StubInstance, EntityInstance2> {
public:
  Zy::String name() const override { return Zy::String("stub"); }
  Object mover() const override { return Object(); }
  Object entityType() const override { return Object(); }
  u32 scopeCount() const override { return 0; }
  Object scope(u32) const override { return Object(); }
  ZyResult addScope(u32, const Object&) override { return ZY_OK; }
  ZyResult removeScope(u32) override { return ZY_OK; }
  Object concept() const override { return Object(); }
  OID uniqueId() const override { return OID(); }
  // Succeeds with a null entity, so a caller must check the pointer as well as the result.
  ZyResult entity(Entity** out) const override {
    *out = nullptr;
    return ZY_OK;
  }
  bool isPersistent() const override { return persistent; }
  ZyResult setPersistent(bool p) override {
    persistent = p;
    return ZY_OK;
  }
  bool isTicking() const override { return true; }
  ZyResult setTicking(bool) override { return ZY_OK; }
  float tickDelay() const override { return delay; }
  ZyResult setTickDelay(float d) override {
    delay = d;
    return ZY_OK;
  }
  ZyResult embody() override { return ZY_OK; }
  // Only counts the call and frees nothing; the stub lives until its last reference is released,
  // so a test can still read its fields afterwards.
  ZyResult destroy() override {
    ++destroyed;
    return ZY_OK;
  }
  Object startMover() const override { return Object(); }
  MoveMode moveMode() const override { return MOVE_WITH_START_MOVER; }
  ZyResult setMoveMode(MoveMode) override { return ZY_OK; }
  s16 tickPriority() const override { return 0; }
  ZyResult setTickPriority(s16) override { return ZY_OK; }

  // Public so that a test can read what the entity forwarded without going back through the
  // interface.
  bool persistent = false;
  float delay = 1.0f;
  int destroyed = 0;
};

// Fills in only the callbacks; the views, the count, attaching and forwarding under test all come
// from EntityBase.
class TestEntity : public EntityBase {
public:
  void tick(float) override {}
  ZyResult receiveMessage(MessagePeer*, Message*, Com::Unknown*) override {
    ++messages;
    return ZY_OK;
  }
  void intersectionBegin(u32, EntityInstance*, u32) override {}
  void intersectionEnd(u32, EntityInstance*, u32) override {}
  int messages = 0;
};

class TestFactory : public EntityFactoryBase {
public:
  // Clears the out pointer before failing, so a caller never reads a stale entity.
  ZyResult createEntity(const Object&, Entity** out) override {
    *out = nullptr;
    return ZY_E_FAIL;
  }
  void releaseEntity(Entity*) override {}
};

TEST_F(BasesTest, EntityViewsShareOneCount) {
  TestEntity* e = new TestEntity;
  Entity* entityView = nullptr;
  MessagePeer* peerView = nullptr;
  Com::Unknown* root = nullptr;
  ASSERT_EQ(ZY_OK, e->QueryInterface(Entity::IID, reinterpret_cast<void**>(&entityView)));
  ASSERT_EQ(ZY_OK, e->QueryInterface(MessagePeer::IID, reinterpret_cast<void**>(&peerView)));
  ASSERT_EQ(ZY_OK, peerView->QueryInterface(Com::Unknown::IID, reinterpret_cast<void**>(&root)));
  // Compared as void* because the two bases sit at different addresses within one object.
  EXPECT_NE(static_cast<void*>(entityView), static_cast<void*>(peerView));
  // The root was asked for through the peer view, yet must be the entity view's address: COM tells
  // objects apart by their Unknown pointer.
  EXPECT_EQ(static_cast<void*>(entityView), static_cast<void*>(root));
  void* none = nullptr;
  EXPECT_EQ(ZY_E_NOINTERFACE, e->QueryInterface(EntityFactory::IID, &none));
  EXPECT_EQ(nullptr, none);
  // One reference from new plus three successful queries; the refused query adds none.
  EXPECT_EQ(4u, e->refCount());
  EXPECT_EQ(3u, peerView->Release());
  EXPECT_EQ(2u, entityView->Release());
  EXPECT_EQ(1u, root->Release());
  // The last release goes through the peer view, so the count must reach 0 whichever view is used;
  // e is gone after this.
  EXPECT_EQ(0u, static_cast<MessagePeer*>(e)->Release());

  TestFactory* f = new TestFactory;
  EntityFactory* fv = nullptr;
  EXPECT_EQ(ZY_OK, f->QueryInterface(Com::Unknown::IID, reinterpret_cast<void**>(&fv)));
  EXPECT_EQ(ZY_E_NOINTERFACE, f->QueryInterface(Entity::IID, &none));
  fv->Release();
  EXPECT_EQ(0u, f->Release());
}

TEST_F(BasesTest, AttachDetachAndForwarding) {
  TestEntity* e = new TestEntity;
  StubInstance* first = new StubInstance;
  StubInstance* second = new StubInstance;
  // With no instance attached there is nothing to forward to: the setter fails and the name is a
  // null string.
  EXPECT_EQ(ZY_E_FAIL, e->setTickDelay(2.0f));
  EXPECT_TRUE(e->instanceName().isNull());

  EXPECT_TRUE(e->attach(first));
  // The test's own reference plus the one the entity took.
  EXPECT_EQ(2u, first->refCount());
  EXPECT_TRUE(e->attach(second));
  EXPECT_EQ(1u, first->refCount()) << "a second attach lets the first go";
  EXPECT_STREQ("stub", e->instanceName().text());
  e->setPersistent(true);
  e->setTickDelay(0.5f);
  // Both stubs give the same name, so this flag is what shows that calls now reach the second one.
  EXPECT_TRUE(second->persistent);
  EXPECT_EQ(0.5f, e->tickDelay());
  e->destroyInstance();
  EXPECT_EQ(1, second->destroyed);
  // The caller owns a reference to what instance() answers; without the release below, the count
  // of 1 expected after the detach would be 2.
  EntityInstance* held = e->instance();
  EXPECT_EQ(static_cast<EntityInstance*>(second), held);
  held->Release();

  // Subscribed both ways to a source; detach leaves every link.
  RecordingPeer* source = new RecordingPeer;
  ComRef<MessageManager> manager;
  manager.adopt(obtainMessageManager());
  e->subscribe(source);
  manager->subscribe(source, e);
  // The link queries are reached through the implementation class, hence the downcast.
  MessageManagerImpl* links = static_cast<MessageManagerImpl*>(manager.get());
  EXPECT_TRUE(links->hasLink(source, e));
  e->detach(false);
  EXPECT_FALSE(links->hasLink(source, e));
  EXPECT_FALSE(links->hasLink(e, source));
  // Counts over the whole manager, so it holds only if nothing else has left a link there.
  EXPECT_EQ(0u, links->linkedPeerCount());
  // The entity's reference is gone and the test's own remains.
  EXPECT_EQ(1u, second->refCount());
  EntityInstance* none = e->instance();
  EXPECT_EQ(nullptr, none);

  // sendMessage and postMessage pass this peer as the sender.
  ComRef<MessageType> t;
  manager->messageType("poke", t.out());
  ComRef<ZytMessage> m;
  m.adopt(newMessage(t.get()));
  // The entity is detached and unlinked by now, so sending needs neither an instance nor a
  // subscription; the message has arrived when the call returns.
  e->sendMessage(source, m.get(), nullptr);
  ASSERT_EQ(1u, source->received.size());
  EXPECT_EQ(static_cast<MessagePeer*>(e), source->received[0].sender);

  // These give back the references from new; the manager, type and message are let go by their
  // ComRefs.
  first->Release();
  second->Release();
  source->Release();
  static_cast<MessagePeer*>(e)->Release();
}

}  // namespace
