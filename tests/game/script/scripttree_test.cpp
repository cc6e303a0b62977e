// The rule script syntax tree: building nodes, growing child lists and
// freeing a tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "game/script/scripttree.h"
#include "utils/allocator.h"

namespace {

using namespace Zy;

// Counts the nodes destroyed, by identity.
std::vector<const Node*> g_destroyed;

// Records its own address when destroyed, so a test can check which nodes were deleted and how
// often. The stored pointers are only compared afterwards, since the objects behind them are gone.
class CountedNode : public Node {
public:
  explicit CountedNode(s32 kind) : Node(kind, 1) {}
  ~CountedNode() override { g_destroyed.push_back(this); }
};

TEST(ScriptTree, NewNodesStartEmptyAtTheirLine) {
  Node plain(NODE_STATEMENTS, 7);
  EXPECT_EQ(plain.kind, 13);
  EXPECT_EQ(plain.line, 7);
  EXPECT_EQ(plain.slot, 0);
  EXPECT_EQ(plain.childCount(), 0u);

  // Both children are passed as null and still take up their places, which is why the child count
  // below is 2 and not 0.
  RuleNode rule(3, 1, nullptr, nullptr);
  EXPECT_EQ(rule.kind, 11);
  EXPECT_EQ(rule.runLimit, -1);
  EXPECT_TRUE(rule.name.isEmpty());
  EXPECT_EQ(rule.childCount(), 2u);

  InvokeActionNode call(4);
  EXPECT_EQ(call.kind, 15);
  ASSERT_EQ(call.childCount(), 1u);
  EXPECT_EQ(call.child(0), nullptr);
  EXPECT_EQ(call.resolved, 0);

  FunctionDeclarationNode function(5);
  EXPECT_EQ(function.kind, 20);
  EXPECT_EQ(function.childCount(), 0u);
  EXPECT_EQ(function.parameters.count(), 0u);

  VectorNode aggregate(6);
  EXPECT_EQ(aggregate.kind, 5);
  EXPECT_EQ(aggregate.form, FORM_COLLECTION);
  EXPECT_EQ(aggregate.consistent, 1);

  ImportNode import(2, Utils::String("a/b"));
  EXPECT_EQ(import.kind, 22);
  EXPECT_EQ(import.load, 1);
}

TEST(ScriptTree, SetChildGrowsWithNullsAndKeepsTheOldChild) {
  g_destroyed.clear();
  Node* replaced = new CountedNode(NODE_NAME);
  {
    // The parent lives in an inner block so that its destructor has run before the checks that
    // follow the block.
    Node parent(NODE_STATEMENTS, 1);
    // Setting index 3 on a node without children makes slots 0, 1 and 2 null and puts the node in
    // slot 3, giving a count of 4.
    ASSERT_TRUE(parent.setChild(3, replaced));
    ASSERT_EQ(parent.childCount(), 4u);
    for (u32 i = 0; i < 3; ++i) EXPECT_EQ(parent.child(i), nullptr);
    EXPECT_EQ(parent.child(3), replaced);
    Node* other = new CountedNode(NODE_NAME);
    // Putting another node in an occupied slot does not delete the old one. Ownership of the old
    // child goes back to the caller, here the test, which deletes it at its end.
    ASSERT_TRUE(parent.setChild(3, other));
    EXPECT_EQ(parent.childCount(), 4u);
    EXPECT_TRUE(g_destroyed.empty());
  }
  // The parent deleted only the child it held at the end.
  ASSERT_EQ(g_destroyed.size(), 1u);
  EXPECT_NE(g_destroyed[0], replaced);
  delete replaced;
}

TEST(ScriptTree, MakersAppendInOrderAndDeletingTheRootFreesEveryNodeOnce) {
  g_destroyed.clear();
  Node* a = new CountedNode(NODE_NAME);
  Node* b = new CountedNode(NODE_LITERAL);
  Node* c = new CountedNode(NODE_NAME);
  Node* d = new CountedNode(NODE_NAME);
  // A null argument keeps its position: the three arguments become children 0, 1 and 2, with null
  // in the middle rather than b moving up.
  Node* inner = makeNode(NODE_IF, 2, a, nullptr, b);
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->kind, 14);
  EXPECT_EQ(inner->line, 2);
  ASSERT_EQ(inner->childCount(), 3u);
  EXPECT_EQ(inner->child(0), a);
  EXPECT_EQ(inner->child(1), nullptr);
  EXPECT_EQ(inner->child(2), b);
  Node* pair = makeNode(NODE_PAIR, 3, c, d);
  Node* root = makeNode(NODE_STATEMENTS, 4, inner);
  // The root now holds inner, null and pair, so deleting it also has to step over a null child.
  ASSERT_TRUE(root->appendChild(nullptr));
  ASSERT_TRUE(root->appendChild(pair));
  delete root;
  // Only the four leaves are counted nodes; inner, pair and root are not. The size of 4 together
  // with one hit per leaf proves that none was missed or freed twice, whatever the order.
  std::vector<const Node*> expected = {a, b, c, d};
  ASSERT_EQ(g_destroyed.size(), expected.size());
  for (const Node* n : expected) EXPECT_EQ(std::count(g_destroyed.begin(), g_destroyed.end(), n), 1) << n;
}

// Stands in for the environment component when none is registered: only
// its function flag means anything.
class StandInEnvironment : public Com::ComObject<ZytScriptEnvironment, StandInEnvironment> {
public:
  ZyResult parent(ZytScriptEnvironment** out) const override {
    *out = nullptr;
    return 0;
  }
  s32 isFunction() const override { return m_function; }
  u32 nameCount() const override { return 0; }
  NameRecord* nameAt(u32) override { return nullptr; }
  s32 captureStart() const override { return 0; }
  s32 captureCount() const override { return 0; }
  s32 registerCount() const override { return 0; }
  s32 restoreEntry() const override { return -1; }
  ZyResult setParent(ZytScriptEnvironment*) override { return 0; }
  ZyResult setFunction(s32 flag) override {
    m_function = flag;
    return 0;
  }
  ZyResult setRegisterCount(s32) override { return 0; }
  ZyResult setCaptureStart(s32) override { return 0; }
  ZyResult setNameCount(u32) override { return 0; }
  ZyResult setRestoreEntry(s32) override { return 0; }
  ZyResult addName(const NameRecord&) override { return 0; }
  ZyResult addCapture(const NameRecord&) override { return 0; }
  bool findName(const Utils::String&, u32*) const override { return false; }
  // Takes ownership of the tree and, as nothing is stored here, deletes it at once.
  ZyResult setPending(const Utils::String&, Node* tree) override {
    delete tree;
    return 0;
  }
  bool getPending(const Utils::String&, Node**) const override { return false; }

private:
  s32 m_function = 0;
};

TEST(ScriptTree, ScopeNodesOwnAnEnvironmentFlaggedForTheirFrame) {
  // The real component when it is registered, else the stand-in.
  ZytScriptEnvironment* probe = nullptr;
  // Remembers whether the factory was registered here, so that a registration made elsewhere is
  // not revoked at the end.
  bool standIn = false;
  if (Com::createInstance(CLSID_ScriptEnvironmentImpl, nullptr, ZytScriptEnvironment::IID,
                          reinterpret_cast<void**>(&probe), nullptr) >= 0) {
    probe->Release();
  } else {
    ASSERT_EQ(Com::registerClassFactory(CLSID_ScriptEnvironmentImpl,
                                        new Com::NonAggregatableClassFactory<StandInEnvironment>),
              ZY_OK);
    standIn = true;
  }
  {
    RuleNode rule(1, 1, nullptr, nullptr);
    FunctionDeclarationNode function(1);
    BlockNode block(1, nullptr);
    ForActionNode loop(1, Utils::String("i"), nullptr, nullptr);
    struct Scope {
      const ScopeNode* node;
      s32 function;
    } const scopes[] = {{&rule, 1}, {&function, 1}, {&block, 0}, {&loop, 0}};
    for (const Scope& scope : scopes) {
      ZytScriptEnvironment* environment = scope.node->environment();
      ASSERT_NE(environment, nullptr);
      EXPECT_EQ(environment->isFunction(), scope.function) << scope.node->kind;
      // The accessor added one reference to the node's own.
      EXPECT_EQ(environment->Release(), 1u) << scope.node->kind;
    }
    // Two nodes never share one.
    ZytScriptEnvironment* a = block.environment();
    ZytScriptEnvironment* b = loop.environment();
    EXPECT_NE(a, b);
    a->Release();
    b->Release();
  }
  if (standIn) Com::revokeClassFactory(CLSID_ScriptEnvironmentImpl);
}

// Many nodes of every plain class, freed in a shuffled order, some made
// again into freed places, then all freed: the heap is back where it was.
TEST(ScriptTree, DeletingEveryNodeGivesItsMemoryBack) {
  std::mt19937 random(5);
  std::vector<Node*> nodes;
  // At most 10000 - 5000 + 8000 = 13000 nodes are held at once, so the vector does not regrow
  // between the two heap readings.
  nodes.reserve(20000);
  Utils::Allocator* heap = Utils::Allocator::global();
  auto make = [](u32 i) -> Node* {
    switch (i % 5) {
      case 0: return new Node(NODE_STATEMENTS, 1);
      case 1: return new OperatorNode(1, 288);
      case 2: return new StringNode(NODE_NAME, 1, Utils::String("n"));
      case 3: return new VectorNode(1);
      default: return new InvokeActionNode(1);
    }
  };
  // One of each first, so that what a fresh process sets up once is not counted.
  for (u32 i = 0; i < 5; ++i) delete make(i);
  // Read after the warm-up and after the reserve, so neither can show up as a difference at the
  // end.
  const u32 before = heap->bytesInUse();
  for (u32 i = 0; i < 10000; ++i) nodes.push_back(make(i));
  std::shuffle(nodes.begin(), nodes.end(), random);
  for (u32 i = 0; i < 5000; ++i) {
    delete nodes.back();
    nodes.pop_back();
  }
  // The first 5000 of these can go into the places just freed; the other 3000 need more room.
  for (u32 i = 0; i < 8000; ++i) nodes.push_back(make(i));
  // Every live node is a place of its own.
  std::vector<Node*> sorted(nodes);
  // Once sorted, two equal addresses would be neighbours, so one adjacent_find pass is enough to
  // find a place handed out twice.
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted.end(), std::adjacent_find(sorted.begin(), sorted.end()));
  // Assigning an empty vector gives the buffer back, whereas clear() would keep it allocated
  // through the final heap reading.
  sorted = std::vector<Node*>();
  std::shuffle(nodes.begin(), nodes.end(), random);
  for (Node* node : nodes) delete node;
  EXPECT_EQ(before, heap->bytesInUse());
}

}  // namespace
