// The script repository: names, shared handles and name listeners, and
// variants that refer to peers through it.
#include "game/script/varimpl.h"
#include "gamedev_fixture.h"

using namespace Zy;

namespace {

// Owns the test's repository reference and one reference to each peer that peer() makes. Tests
// compare raw peer pointers freely because those references last until TearDown.
class RepositoryTest : public GamedevTest {
protected:
  void SetUp() override {
    GamedevTest::SetUp();
    repository.adopt(obtainScriptRepository());
    ASSERT_TRUE(repository);
  }
  // The repository reference goes first, then the peers, and the base fixture is torn down last.
  void TearDown() override {
    repository.reset();
    for (RecordingPeer* p : peers) p->Release();
    GamedevTest::TearDown();
  }
  // The caller borrows the pointer. The fixture releases it once at the end, so a test must not do
  // so itself.
  RecordingPeer* peer() {
    peers.push_back(new RecordingPeer);
    return peers.back();
  }
  ScriptRepositoryImpl* impl() { return static_cast<ScriptRepositoryImpl*>(repository.get()); }

  ComRef<ZytScriptRepository> repository;
  std::vector<RecordingPeer*> peers;
};

// Records each notification it gets. The peer is kept as a bare pointer without a reference, so it
// serves for comparing addresses only.
struct NameWatch : PeerNameListener {
  struct Call {
    std::string name;
    MessagePeer* peer;
    s32 registered;
  };
  ZyResult ruleRegistrationChanged(const char* name, MessagePeer* peer, s32 registered) override {
    calls.push_back({name, peer, registered});
    if (order) order->push_back(this);
    return ZY_OK;
  }
  std::vector<Call> calls;
  // Optional. Watches given the same vector append themselves to it, which shows the order of
  // calls between them.
  std::vector<NameWatch*>* order = nullptr;
};

TEST_F(RepositoryTest, RegisteringUnderANameTellsItsListeners) {
  std::vector<NameWatch*> order;
  NameWatch first, second;
  first.order = second.order = &order;
  repository->addNameListener(&first, "door");
  repository->addNameListener(&second, "door");
  repository->addNameListener(&first, "door");  // held once
  EXPECT_EQ(2u, impl()->listenerCount("door"));

  RecordingPeer *a = peer(), *b = peer();
  EXPECT_EQ(ZY_OK, repository->registerPeer("door", a));
  // Adding first again neither doubled its entry nor moved it to the front, otherwise it would
  // have been told before second.
  EXPECT_EQ((std::vector<NameWatch*>{&second, &first}), order) << "last added first";
  EXPECT_EQ(ZY_OK, repository->registerPeer("door", b));
  // Putting b in the place of a makes one call with registered 1 and no separate call for the loss
  // of a, so calls[0] is a and calls[1] is b.
  ASSERT_EQ(2u, first.calls.size());
  EXPECT_EQ(b, first.calls[1].peer);
  EXPECT_EQ(1, first.calls[1].registered);
  EXPECT_STREQ("door", repository->nameOfPeer(b).cStr());
  EXPECT_STREQ("", repository->nameOfPeer(a).cStr());

  EXPECT_EQ(ZY_OK, repository->unregisterPeer("door"));
  ASSERT_EQ(3u, first.calls.size());
  EXPECT_EQ(b, first.calls[2].peer);
  EXPECT_EQ(0, first.calls[2].registered);
  // A name that is already free is refused, and the count of 3 below shows that the listeners hear
  // nothing of it.
  EXPECT_EQ(ZY_E_INVALIDARG, repository->unregisterPeer("door"));
  EXPECT_EQ(ZY_E_INVALIDARG, repository->unregisterPeer("never"));
  EXPECT_EQ(3u, first.calls.size());
  EXPECT_EQ(ZY_E_INVALIDARG, repository->registerPeer("door", nullptr));

  repository->removeNameListener(&first, "door");
  repository->removeNameListener(&second, "door");
  repository->removeNameListener(&second, "door");
  EXPECT_EQ(0u, impl()->listenerCount("door"));
}

TEST_F(RepositoryTest, NamesComparedByteForByte) {
  RecordingPeer* p = peer();
  repository->registerPeer("rule", p);
  repository->registerPeer("Rule", p);
  repository->registerPeer("b", p);
  // By bytes 'R' (0x52) comes before 'b' (0x62) and 'r' (0x72). An order that ignored case would
  // have answered "b".
  EXPECT_STREQ("Rule", repository->nameOfPeer(p).cStr()) << "the name that sorts first";
  EXPECT_EQ(1u, impl()->handleCount()) << "one handle for the peer";
  PeerPointerRef* byName = repository->peerByName("rule");
  ASSERT_TRUE(byName);
  EXPECT_EQ(static_cast<MessagePeer*>(p), byName->get());
  // The lookup hands out a reference that the caller has to give back.
  releasePeerRef(byName);
  EXPECT_EQ(nullptr, repository->peerByName("RULE"));
  EXPECT_STREQ("", repository->nameOfPeer(nullptr).cStr());
  for (const char* n : {"rule", "Rule", "b"}) repository->unregisterPeer(n);
}

TEST_F(RepositoryTest, HandlesAreSharedUntilAReferenceDies) {
  RecordingPeer* p = peer();
  PeerPointerRef* one = repository->peerRef(p);
  PeerPointerRef* two = repository->peerRef(p);
  EXPECT_EQ(one->handle(), two->handle());
  EXPECT_EQ(1u, impl()->handleCount());
  // A reference that dies drops the handle entry; the next reference of the
  // peer gets a new handle.
  releasePeerRef(one);
  // The entry goes although two still holds the same handle. From here on two keeps the old handle
  // alone, while three and four share a new one.
  EXPECT_EQ(0u, impl()->handleCount());
  PeerPointerRef* three = repository->peerRef(p);
  EXPECT_NE(two->handle(), three->handle());
  EXPECT_EQ(static_cast<MessagePeer*>(p), two->get());

  // Forgetting with release empties the handle for every reference of it.
  PeerPointerRef* four = repository->peerRef(p);
  EXPECT_EQ(three->handle(), four->handle());
  const u32 before = p->refCount();
  EXPECT_EQ(1, repository->forgetPeer(p, true));
  EXPECT_EQ(nullptr, three->get());
  EXPECT_EQ(nullptr, four->get());
  // Two references shared the forgotten handle, yet the peer loses just one count: it is the
  // handle that holds the peer, not each reference.
  EXPECT_EQ(before - 1, p->refCount());
  EXPECT_EQ(0, repository->forgetPeer(p, true));
  // References to an emptied handle still have to be released.
  releasePeerRef(two);
  releasePeerRef(three);
  releasePeerRef(four);
}

// Variants of kind 10 hold their peer through the repository; a peer that
// leaves the messaging system is no longer reached through them.
TEST_F(RepositoryTest, PeerVariants) {
  RecordingPeer* p = peer();
  repository->registerPeer("guard", p);
  VariantRef byName, direct, copy;
  byName.adopt(newVariant());
  direct.adopt(newVariant());
  copy.adopt(newVariant());
  *byName->stringRef() = "guard";
  direct->setPeer(p);
  copy->assign(direct.get());
  EXPECT_EQ(VARIANT_PEER, copy->kind());
  EXPECT_STREQ("guard", direct->toString().cStr());
  EXPECT_STREQ("<guard>", variantElementText(direct.get()).cStr());
  // Compares across kinds: byName is still a string here and matches through the registered name.
  EXPECT_TRUE(variantValuesEqual(direct.get(), byName.get()));
  EXPECT_TRUE(variantEquals(direct.get(), copy.get()));
  EXPECT_TRUE(direct->asBoolean());
  ComRef<MessagePeer> got;
  byName->getPeer(got.out());
  EXPECT_EQ(static_cast<MessagePeer*>(p), got.get());
  // Converts in place, so the stricter comparison below now finds two peer variants.
  EXPECT_EQ(ZY_OK, byName->convertTo(VARIANT_PEER));
  EXPECT_TRUE(variantEquals(direct.get(), byName.get()));

  VariantRef unknown;
  unknown.adopt(newVariant());
  *unknown->stringRef() = "nobody";
  EXPECT_EQ(ZY_E_FAIL, unknown->convertTo(VARIANT_PEER));

  ComRef<MessageManager> manager;
  manager.adopt(obtainMessageManager());
  // One call empties both direct and copy. The name "guard" is still registered at this point, so
  // the text "none" comes from the lost peer and not from a missing name.
  manager->unsubscribeAll(p);
  EXPECT_FALSE(direct->asBoolean());
  EXPECT_FALSE(copy->asBoolean());
  EXPECT_STREQ("none", direct->toString().cStr());
  // got still held the peer from the earlier call, so this also shows that the old value does not
  // survive.
  direct->getPeer(got.out());
  EXPECT_FALSE(got);
  repository->unregisterPeer("guard");
}

}  // namespace
