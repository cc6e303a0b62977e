// Puppets: set up from a clip on a bundle or a cluster instance, numbered
// machines, events sent as messages with the puppet as sender, clones that
// share the puppet data, and the failures of a set-up.
#include "api/apibundle.h"
#include "api/apicluster.h"
#include "api/clip.h"
#include "api/zyimp.h"
#include "game/machine/markup.h"
#include "game/machine/puppet.h"
#include "game/script/gamedev_fixture.h"
#include "machfixture.h"
#include "support/allocsweep.h"
#include "machrecord.h"

namespace {

using namespace machtest;

const char kText[] =
    "machine \"body\" {\n"
    "  binding = all - [arm]\n"
    "  modes { walk }\n"
    "  start = idle\n"
    "  machine { }\n"
    "  machine \"arms\" { binding = [arm] start = aim state aim { sequence = event(fire) + d } }\n"
    "  state idle {\n"
    "    sequence = a + event(step) + branch(arms) + b\n"
    "    transitions { walk : c + event(step) }\n"
    "  }\n"
    "}\n";

std::string typeName(Message* message) {
  ComRef<MessageType> type;
  message->getType(type.out());
  return type ? textOf(type->name()) : "none";
}

// Keeps the sender and the type's name of each message it receives.
class Heard : public MessagePeerBase {
public:
  std::vector<std::pair<MessagePeer*, std::string>> messages;
  ZyResult receiveMessage(MessagePeer* sender, Message* message, Com::Unknown*) override {
    messages.push_back({sender, typeName(message)});
    return ZY_OK;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& m : messages) out.push_back(m.second);
    return out;
  }
};

class Puppets : public MachineTest {
protected:
  void SetUp() override {
    MachineTest::SetUp();
    resetGamedevSingletons();
    db = Database(path("puppets.zy").c_str(), 3);
    ASSERT_TRUE(db.isValid());
    clip = Clip::create("body", "text/x-zy-zyam", kText, sizeof kText - 1, db);
    ASSERT_TRUE(clip.isValid());
    manager = createView<MessageManager>(CLSID_MessageManagerImpl, kGameServicesModule);
    figure = bundle("figure");
    copy = bundle("copy");
  }
  void TearDown() override {
    manager.reset();
    clip = Clip();
    figure = copy = AnimationBundle();
    groups.clear();
    db = Database();
    resetGamedevSingletons();
    MachineTest::TearDown();
  }
  // Entries 0-4 over groups 0 <- 1 <- 2 and 0 <- 3, 4; the marker arm on
  // entry 1 (so [arm] is 1 and 2).
  AnimationBundle bundle(const char* name) {
    std::vector<Group> g;
    const int parents[] = {-1, 0, 1, 0, 0};
    for (int p : parents) g.push_back(Group::create(nullptr, p < 0 ? Group() : g[p], db));
    AnimationBundle b = AnimationBundle::create(name, db);
    for (u32 i = 0; i < g.size(); ++i) b.addEntry(g[i], 3 * i);
    for (const Group& one : g) groups.push_back(one);
    ComRef<IndexMarkup> markup = createView<IndexMarkup>(CLSID_IndexMarkupImpl);
    markup->setObject(b);
    markup->setDatabase(db);
    EXPECT_EQ(markup->setMarker("arm", 1), ZY_OK);
    return b;
  }
  ComRef<ZytPuppet> puppet() { return createView<ZytPuppet>(CLSID_PuppetImpl); }
  static MessagePeer* peerOf(Com::Unknown* puppet) { return queryView<MessagePeer>(puppet).get(); }
  ComRef<AnimationMode> modeNamed(const char* name) {
    ComRef<AnimationModeEd> m;
    factory->findModeByName(name, m.out());
    return queryView<AnimationMode>(m.get());
  }

  Database db;
  Clip clip;
  AnimationBundle figure, copy;
  std::vector<Group> groups;
  ComRef<MessageManager> manager;
};

TEST_F(Puppets, SetUpFromAClip) {
  ComRef<ZytPuppet> p = puppet();
  ASSERT_TRUE(p);
  RecordingListener listener;
  ASSERT_EQ(factory->setupPuppet(p.get(), figure, animation, clip, &listener), ZY_OK);
  EXPECT_TRUE(listener.errors.empty());
  EXPECT_EQ(listener.machines.size(), 2u);
  EXPECT_EQ(p->target(), figure);
  EXPECT_EQ(p->animation(), animation);
  ComRef<AnimationMachine> root, found;
  ASSERT_EQ(p->machine(root.out()), ZY_OK);
  ASSERT_TRUE(root);
  // Numbered in pre-order: body 0, the unnamed child 1, arms 2.
  ASSERT_EQ(p->findMachine("body", found.out()), ZY_OK);
  EXPECT_EQ(found.get(), root.get());
  ASSERT_EQ(p->findMachine("arms", found.out()), ZY_OK);
  ComRef<AnimationMachine> second;
  root->childAt(1, second.out());
  EXPECT_EQ(found.get(), second.get());
  s32 number = -1;
  EXPECT_EQ(static_cast<PuppetImpl*>(p.get())->puppetData()->findMachineNumber("arms", &number), 1u);
  EXPECT_EQ(number, 2);
  EXPECT_EQ(p->findMachine("nosuch", found.out()), ZY_E_FAIL);
  // Started: the body drives every entry but the arm's two.
  const Playback body = queryView<ZytMachine>(root.get())->playback();
  EXPECT_EQ(queryView<ZytMachine>(root.get())->isActive(), 1u);
  EXPECT_EQ(figure.entryPlayback(0), body);
  EXPECT_FALSE(figure.entryPlayback(1).isValid());
  EXPECT_FALSE(figure.entryPlayback(2).isValid());
  EXPECT_EQ(figure.entryPlayback(3), body);
  EXPECT_EQ(figure.entryPlayback(4), body);
  // Once the arms run, they drive their entries.
  for (int i = 0; i < 2; ++i) frame(1.5f);
  const Playback arms = queryView<ZytMachine>(second.get())->playback();
  EXPECT_EQ(queryView<ZytMachine>(second.get())->isActive(), 1u);
  EXPECT_EQ(figure.entryPlayback(1), arms);
  EXPECT_EQ(figure.entryPlayback(2), arms);
  EXPECT_EQ(figure.entryPlayback(0), body);
}

TEST_F(Puppets, EventsAreMessagesFromThePuppetToItsPeersOnly) {
  ComRef<ZytPuppet> p = puppet();
  ASSERT_EQ(p->setup(figure, animation, clip), ZY_OK);
  ComRef<Puppet> c;
  ASSERT_EQ(p->clone(copy, c.out()), ZY_OK);
  Heard hearsTemplate, hearsClone, hearsNothing;
  ASSERT_EQ(manager->subscribe(&hearsTemplate, peerOf(p.get())), ZY_OK);
  ASSERT_EQ(manager->subscribe(&hearsClone, peerOf(c.get())), ZY_OK);
  for (int i = 0; i < 2; ++i) frame(1.5f);
  // a ends: step, then the arms start and fire.
  EXPECT_EQ(hearsTemplate.names(), (std::vector<std::string>{"step", "fire"}));
  EXPECT_EQ(hearsClone.names(), (std::vector<std::string>{"step", "fire"}));
  for (const auto& m : hearsTemplate.messages) EXPECT_EQ(m.first, peerOf(p.get()));
  for (const auto& m : hearsClone.messages) EXPECT_EQ(m.first, peerOf(c.get()));
  EXPECT_TRUE(hearsNothing.messages.empty());
  // One lookup by name per event, shared by the clone.
  PuppetDataImpl* data = static_cast<PuppetDataImpl*>(static_cast<PuppetImpl*>(p.get())->puppetData());
  EXPECT_EQ(static_cast<PuppetImpl*>(queryView<ZytPuppet>(c.get()).get())->puppetData(), data);
  EXPECT_EQ(data->typeLookups(), 2u);
  // The same event again: another message of the same type.
  ASSERT_EQ(p->setMode(modeNamed("walk").get()), 1);
  frame(1.5f);
  ASSERT_GE(hearsTemplate.messages.size(), 3u);
  EXPECT_EQ(hearsTemplate.messages[2].second, "step");
  EXPECT_EQ(data->typeLookups(), 2u);
  manager->unsubscribeAll(&hearsTemplate);
  manager->unsubscribeAll(&hearsClone);
}

TEST_F(Puppets, ClonesHaveTheirOwnMachineAndTarget) {
  ComRef<ZytPuppet> p = puppet();
  ASSERT_EQ(p->setup(figure, animation, clip), ZY_OK);
  ComRef<Puppet> c;
  ASSERT_EQ(p->clone(copy, c.out()), ZY_OK);
  EXPECT_EQ(c->target(), copy);
  EXPECT_EQ(c->animation(), animation);
  ComRef<AnimationMachine> mine, theirs;
  p->machine(mine.out());
  c->machine(theirs.out());
  ASSERT_TRUE(theirs);
  EXPECT_NE(mine.get(), theirs.get());
  EXPECT_EQ(queryView<ZytMachine>(mine.get())->graph(), queryView<ZytMachine>(theirs.get())->graph());
  EXPECT_EQ(queryView<ZytMachine>(theirs.get())->isActive(), 1u);
  EXPECT_EQ(copy.entryPlayback(0), queryView<ZytMachine>(theirs.get())->playback());
  // The numbers hold for the copy's tree.
  ComRef<AnimationMachine> arms, second;
  ASSERT_EQ(c->findMachine("arms", arms.out()), ZY_OK);
  theirs->childAt(1, second.out());
  EXPECT_EQ(arms.get(), second.get());
  // Modes go to each machine alone.
  ASSERT_EQ(c->setMode(modeNamed("walk").get()), 1);
  ComRef<AnimationModeEd> m;
  mine->currentMode(m.out());
  EXPECT_EQ(m.get(), nullptr);
  theirs->currentMode(m.out());
  EXPECT_EQ(textOf(m->name()), "walk");
  // stop leaves the state, restart enters the start state again.
  ASSERT_EQ(c->stop(), ZY_OK);
  EXPECT_EQ(queryView<ZytMachine>(theirs.get())->isActive(), 0u);
  theirs->currentMode(m.out());
  EXPECT_EQ(m.get(), nullptr);
  ASSERT_EQ(c->restart(), ZY_OK);
  EXPECT_EQ(queryView<ZytMachine>(theirs.get())->isActive(), 1u);
}

TEST_F(Puppets, FailedSetUps) {
  ComRef<ZytPuppet> p = puppet();
  // Nothing to steer yet.
  EXPECT_EQ(p->setMode(nullptr), 0);
  EXPECT_EQ(p->restart(), ZY_OK);
  EXPECT_EQ(p->stop(), ZY_OK);
  ComRef<AnimationMachine> m;
  EXPECT_EQ(p->findMachine("body", m.out()), ZY_E_FAIL);
  // Bad clip or target: refused, the handles kept.
  EXPECT_EQ(p->setup(figure, animation, Object()), ZY_E_INVALIDARG);
  EXPECT_EQ(p->target(), figure);
  EXPECT_EQ(p->setup(Object(), animation, clip), ZY_E_INVALIDARG);
  EXPECT_EQ(static_cast<PuppetImpl*>(p.get())->puppetData(), nullptr);
  // A text that does not parse: no machine, new empty data.
  const char broken[] = "machine {\n";
  const Clip none = Clip::create("none", "text/x-zy-zyam", broken, sizeof broken - 1, db);
  RecordingListener listener;
  EXPECT_EQ(factory->setupPuppet(p.get(), figure, animation, none, &listener), ZY_E_FAIL);
  EXPECT_EQ(listener.errors, (std::vector<Report>{{0, "syntax error", 2}}));
  p->machine(m.out());
  EXPECT_FALSE(m);
  EXPECT_NE(static_cast<PuppetImpl*>(p.get())->puppetData(), nullptr);
  // A text without a machine block gives an empty machine.
  const char bindingOnly[] = "binding x = all\n";
  const Clip empty = Clip::create("empty", "text/x-zy-zyam", bindingOnly, sizeof bindingOnly - 1, db);
  listener.clear();
  EXPECT_EQ(factory->setupPuppet(p.get(), figure, animation, empty, &listener), ZY_OK);
  EXPECT_EQ(listener.errors, (std::vector<Report>{{15, "(null)", 0}}));
  p->machine(m.out());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->stateCount(), 0u);
  // A target of another kind: read and started without a target.
  ASSERT_EQ(p->setup(groups[0], animation, clip), ZY_OK);
  p->machine(m.out());
  EXPECT_TRUE(m);
  // Only a puppet can be set up.
  EXPECT_EQ(factory->setupPuppet(nullptr, figure, animation, clip, nullptr), ZY_E_INVALIDARG);
  EXPECT_EQ(factory->setupPuppet(m.get(), figure, animation, clip, nullptr), ZY_E_INVALIDARG);
}

// A puppet set up with each request refused in turn: its machines read,
// numbered and started, or out of memory (never another failure) with no
// machine.
TEST_F(Puppets, APuppetSetUpWithoutMemoryIsWholeOrAnswersSo) {
  allocsweep::sweep("puppet set up", [&](const allocsweep::Run& run) {
    ComRef<ZytPuppet> p;
    {
      allocsweep::Unrefused setUp;
      p = puppet();
      ASSERT_TRUE(p);
    }
    const ZyResult r = factory->setupPuppet(p.get(), figure, animation, clip, nullptr);
    run.recover();
    ComRef<AnimationMachine> root, arms;
    p->machine(root.out());
    if (r == ZY_OK) {
      ASSERT_TRUE(root);
      EXPECT_EQ(p->findMachine("arms", arms.out()), ZY_OK);
      EXPECT_EQ(queryView<ZytMachine>(root.get())->isActive(), 1u);
    } else {
      EXPECT_EQ(r, ZY_E_OUTOFMEMORY);
      EXPECT_FALSE(root);
    }
  }, /*stride=*/1);  // every request: the whole sweep takes a few tens of milliseconds
}

TEST_F(Puppets, AnEventWithoutPuppetDataIsDropped) {
  ComRef<ZytPuppet> p = puppet();
  ComRef<MachineImpl> m = machine();
  ComRef<ZytState> s = state(m.get(), "S", sequence({raise("e"), play("a")}).get());
  Heard peer;
  manager->subscribe(&peer, peerOf(p.get()));
  p->setMachine(m.get());
  m->start(s.get());
  EXPECT_TRUE(peer.messages.empty());
  p->setMachine(nullptr);
  manager->unsubscribeAll(&peer);
}

TEST_F(Puppets, ClusterBindingsSelectMarkedTransforms) {
  // Transforms 4 and 5 hang below 3, 6 below 0; the marker gun is 3.
  const Cluster rig = Cluster::create("rig", db);
  const TransformIterator it = rig.transforms();
  it.addRoot(Vec3f{0, 0, 0}, Vec3f{1, 1, 1}, Quat4f{0, 0, 0, 1});
  for (u32 p : {0u, 1u, 1u, 3u, 4u, 0u}) it.add(Vec3f{0, 0, 0}, Vec3f{1, 1, 1}, Quat4f{0, 0, 0, 1}, p);
  ASSERT_EQ(rig.transformCount(), 7u);
  ComRef<IndexMarkup> markup = createView<IndexMarkup>(CLSID_IndexMarkupImpl);
  markup->setObject(rig);
  markup->setDatabase(db);
  ASSERT_EQ(markup->setMarker("gun", 3), ZY_OK);
  const Group mover = Group::create(nullptr, Group(), db);
  for (const char* binding : {"[gun]", "gun"}) {
    const ClusterInstance placed = ClusterInstance::create(nullptr, rig, mover, db);
    ASSERT_TRUE(placed.isValid());
    const std::string text = std::string("machine { binding = ") + binding + " state s { sequence = a } }";
    const Clip c = Clip::create(binding[0] == '[' ? "bracketed" : "plain", "text/x-zy-zyam", text.data(),
                                (u32)text.size(), db);
    ComRef<ZytPuppet> p = puppet();
    RecordingListener listener;
    ASSERT_EQ(p->setupMachine(placed, animation, c, &listener), ZY_OK);
    EXPECT_TRUE(listener.errors.empty()) << binding;
    ComRef<AnimationMachine> m;
    p->machine(m.out());
    // Entered in no state (no start state): start it by hand.
    ComRef<AnimationStateEd> s;
    m->stateAt(0, s.out());
    m->start(s.get());
    const Playback driving = queryView<ZytMachine>(m.get())->playback();
    std::vector<u32> driven;
    for (u32 t = 0; t < 7; ++t)
      if (placed.playback(t) == driving) driven.push_back(t);
    EXPECT_EQ(driven, binding[0] == '[' ? (std::vector<u32>{3, 4, 5}) : (std::vector<u32>{3})) << binding;
    m->start(nullptr);
  }
}

}  // namespace
