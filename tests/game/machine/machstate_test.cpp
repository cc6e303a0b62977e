// States, sequences and transitions: filing transitions by mode, the
// iterator's order, the weighted choice, and the lookup through the
// definition and the state's ancestors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "game/machine/animfactory.h"
#include "game/machine/machgraph.h"
#include "game/machine/machstate.h"
#include "support/tools.h"

namespace {

using namespace Zy;

// Weighted choices draw from a random source shared by the whole process. Resetting it before and
// after each test gives every test the same starting point, whatever ran earlier, and leaves
// nothing behind for the next one.
class States : public ::testing::Test {
protected:
  void SetUp() override {
    machineRandomReset();
    factory = createView<AnimationFactoryEd>(CLSID_AnimationFactoryImpl);
    ASSERT_TRUE(factory);
  }
  void TearDown() override { machineRandomReset(); }

  ComRef<AnimationModeEd> mode(const char* name) {
    ComRef<AnimationModeEd> m;
    factory->mode(name, m.out());
    return m;
  }
  ComRef<ZytState> state() { return createView<ZytState>(CLSID_StateImpl); }
  // Each transition gets a new empty sequence, so two made with the same arguments are still
  // distinct objects.
  ComRef<ZytTransition> transition(AnimationModeEd* m, u32 weight = 1, float blend = 0.0f) {
    ComRef<ZytTransition> t;
    ComRef<SequenceEd> s = createView<SequenceEd>(CLSID_SequenceImpl);
    factory->createTransition(m, s.get(), blend, weight, t.out());
    return t;
  }
  // The transitions the iterator lists, in its order.
  static std::vector<TransitionEd*> listed(AnimationStateEd* s) {
    // The pointers carry no reference; they stay valid while the state or the test holds the
    // transitions.
    std::vector<TransitionEd*> out;
    ComRef<TransitionIteratorEd> it;
    s->transitions(it.out());
    for (; it->hasMore(); it->next()) {
      ComRef<TransitionEd> t;
      it->current(t.out());
      out.push_back(t.get());
    }
    return out;
  }
  // The entry index (in address order) of each of n choices.
  static std::vector<int> choices(ZytState* s, AnimationModeEd* m, const std::vector<TransitionEd*>& byAddress,
                                  int n) {
    std::vector<int> out;
    // Each lookup among several entries advances the shared source, so the number and order of
    // calls decide the results. A transition that is not listed would give the index
    // byAddress.size().
    for (int i = 0; i < n; ++i) {
      ComRef<ZytTransition> t;
      EXPECT_EQ(s->findTransition(m, t.out()), ZY_OK);
      out.push_back((int)(std::find(byAddress.begin(), byAddress.end(), t.get()) - byAddress.begin()));
    }
    return out;
  }

  ComRef<AnimationFactoryEd> factory;
};

TEST_F(States, FilingByModeAndIteratorOrder) {
  ComRef<ZytState> s = state();
  ComRef<AnimationModeEd> a = mode("a"), b = mode("b");
  ComRef<ZytTransition> ta1 = transition(a.get()), ta2 = transition(a.get()), tb = transition(b.get());
  ComRef<ZytTransition> td = transition(nullptr);
  // Added in mixed order, so an iterator that merely kept the order of insertion would fail the
  // comparison below.
  for (ZytTransition* t : {tb.get(), ta1.get(), td.get(), ta2.get()}) EXPECT_EQ(s->addTransition(t), ZY_OK);
  // The default list first, then the modes by address, each by address.
  std::vector<TransitionEd*> expected = {td.get()};
  std::vector<std::pair<AnimationModeEd*, std::vector<TransitionEd*>>> modes = {
      {a.get(), {std::min(ta1.get(), ta2.get()), std::max(ta1.get(), ta2.get())}}, {b.get(), {tb.get()}}};
  // Pairs compare by their first member, so this sorts by mode address; the lists inside were
  // already put in address order with min and max.
  std::sort(modes.begin(), modes.end());
  for (auto& m : modes) expected.insert(expected.end(), m.second.begin(), m.second.end());
  EXPECT_EQ(listed(s.get()), expected);

  // The same transition twice: one entry.
  EXPECT_EQ(s->addTransition(tb.get()), ZY_OK);
  EXPECT_EQ(listed(s.get()).size(), 4u);
  // Removing the only transition of a mode removes the mode.
  EXPECT_EQ(s->removeTransition(tb.get()), ZY_OK);
  ComRef<ZytTransition> found;
  EXPECT_EQ(s->findTransition(b.get(), found.out()), ZY_E_FAIL);
  EXPECT_FALSE(found);
  EXPECT_EQ(listed(s.get()).size(), 3u);
  // Absent: not an error. No transition: refused.
  EXPECT_EQ(s->removeTransition(tb.get()), ZY_OK);
  EXPECT_EQ(s->addTransition(nullptr), ZY_E_INVALIDARG);
  // The parameter is a plain Unknown, so a mode compiles here as well; the state has to find out
  // at run time that the object is no transition.
  EXPECT_EQ(s->addTransition(a.get()), ZY_E_INVALIDARG);
  EXPECT_EQ(s->removeTransition(a.get()), ZY_E_INVALIDARG);
  // A whole mode at once.
  EXPECT_EQ(s->removeTransitions(a.get()), ZY_OK);
  EXPECT_EQ(listed(s.get()), std::vector<TransitionEd*>{td.get()});
  EXPECT_EQ(s->findTransition(nullptr, found.out()), ZY_OK);
  EXPECT_EQ(found.get(), td.get());
}

// The choice the random source makes, computed apart in single precision.
std::vector<int> pythonChoices(const std::vector<unsigned>& weights, int n, unsigned seed) {
  // Repeats the choice in Python. The low 23 bits of x become the fraction of a float in [2, 4),
  // which is scaled to [0, 1) and multiplied by the weight total. For example, a fraction of one
  // half gives 3.0, then 0.5; with weights 2, 0, 5, 1 the total is 8 and r is 4. The running sums
  // are 2, 7 and 8, so r falls to index 2. Zero weights are skipped, and packing to 'f' rounds
  // Python's doubles to single precision.
  std::ostringstream program;
  program << "import struct\nx=" << seed << "\nw=[";
  for (unsigned w : weights) program << w << ",";
  program << "]\nt=struct.unpack('f',struct.pack('f',float(sum(w))))[0]\nout=[]\n"
          << "for _ in range(" << n << "):\n"
          << "  x=(x*1664525+1013904223)%(1<<32)\n"
          << "  u=struct.unpack('f',struct.pack('I',(x&0x7FFFFF)|0x40000000))[0]\n"
          << "  u=struct.unpack('f',struct.pack('f',u*0.5-1.0))[0]\n"
          << "  r=int(struct.unpack('f',struct.pack('f',u*t))[0])\n"
          << "  s=0\n  c=-1\n"
          << "  for i,v in enumerate(w):\n"
          << "    if v==0: continue\n"
          << "    s+=v\n"
          << "    if r<s:\n      c=i\n      break\n"
          << "  out.append(c)\n"
          << "print(' '.join(map(str,out)))\n";
  // The program goes to the shell inside double quotes, so its text must hold no double quote,
  // dollar sign or backtick; strings in it use single quotes for that reason.
  std::istringstream out(commandOutput("python3 -c \"" + program.str() + "\""));
  std::vector<int> result;
  int v;
  while (out >> v) result.push_back(v);
  return result;
}

TEST_F(States, WeightedChoiceFollowsTheSharedSource) {
  ComRef<ZytState> s = state();
  ComRef<AnimationModeEd> m = mode("m");
  std::vector<ComRef<ZytTransition>> ts;
  // The zero weight in the middle checks that such an entry is passed over and does not shift the
  // index of those after it.
  for (u32 w : {2u, 0u, 5u, 1u}) ts.push_back(transition(m.get(), w));
  for (auto& t : ts) s->addTransition(t.get());
  const std::vector<TransitionEd*> byAddress = listed(s.get());
  std::vector<unsigned> weights;
  // Entries are walked in address order, which the test cannot know beforehand, so the weights are
  // read back from the listing and not taken from the literal list.
  for (TransitionEd* t : byAddress) weights.push_back(t->weight());
  // The seed has to be the value the source holds after machineRandomReset(); otherwise the two
  // runs differ from the first draw on.
  const std::vector<int> expected = pythonChoices(weights, 40, 1234567);
  // If Python cannot be run the list comes back short, and the test stops here instead of
  // reporting a wrong choice.
  ASSERT_EQ(expected.size(), 40u);
  EXPECT_EQ(choices(s.get(), m.get(), byAddress, 40), expected);
}

TEST_F(States, WeightsSplitTheChoices) {
  ComRef<ZytState> s = state();
  ComRef<AnimationModeEd> m = mode("m");
  ComRef<ZytTransition> one = transition(m.get(), 1), three = transition(m.get(), 3);
  s->addTransition(one.get());
  s->addTransition(three.get());
  const std::vector<TransitionEd*> byAddress = listed(s.get());
  const int n = 10000;
  const std::vector<int> picks = choices(s.get(), m.get(), byAddress, n);
  double observed[2] = {0, 0};
  for (int p : picks) observed[p] += 1;
  // The weights 1 and 3 add up to 4, so 2500 and 7500 picks are expected. Which index holds which
  // weight depends on the addresses, hence the lookup through the listing.
  const double expected[2] = {n * byAddress[0]->weight() / 4.0, n * byAddress[1]->weight() / 4.0};
  double chi = 0;
  for (int i = 0; i < 2; ++i) chi += (observed[i] - expected[i]) * (observed[i] - expected[i]) / expected[i];
  // One degree of freedom: 10.83 is the 0.1% point.
  EXPECT_LT(chi, 10.83) << observed[0] << " " << observed[1];

  // Re-adding with a new weight replaces the old one in the total.
  s->removeTransition(three.get());
  ComRef<ZytTransition> zero = transition(m.get(), 0), five = transition(m.get(), 5);
  s->removeTransition(one.get());
  s->addTransition(zero.get());
  s->addTransition(five.get());
  // The total has to be 5 now. If the old weights of 1 and 3 still counted, it would be 9, and
  // draws of 5 to 8 would find no entry and fail the lookup.
  for (int i = 0; i < 2000; ++i) {
    ComRef<ZytTransition> t;
    ASSERT_EQ(s->findTransition(m.get(), t.out()), ZY_OK);
    EXPECT_EQ(t.get(), five.get());
  }
}

TEST_F(States, ReAddingAChangedWeightMovesTheTotal) {
  ComRef<ZytState> s = state();
  ComRef<AnimationModeEd> m = mode("m");
  ComRef<ZytTransition> a = transition(m.get(), 1), b = transition(m.get(), 1);
  s->addTransition(a.get());
  s->addTransition(b.get());
  // Weight 0 filed again: a is never chosen; a total that kept the old
  // weight would leave a quarter of the choices to nobody.
  ComRef<SequenceEd> seq;
  a->sequence(seq.out());
  // Changes the transition in place while it is filed. Adding it again must keep two entries and
  // take the total from 2 to 1, so that every draw lands on b.
  a->set(m.get(), seq.get(), 0.0f, 0);
  s->addTransition(a.get());
  EXPECT_EQ(listed(s.get()).size(), 2u);
  for (int i = 0; i < 500; ++i) {
    ComRef<ZytTransition> t;
    ASSERT_EQ(s->findTransition(m.get(), t.out()), ZY_OK);
    EXPECT_EQ(t.get(), b.get());
  }
}

TEST_F(States, AllWeightsZeroAnswerNothing) {
  ComRef<ZytState> s = state();
  ComRef<AnimationModeEd> m = mode("m");
  ComRef<ZytTransition> a = transition(m.get(), 0), b = transition(m.get(), 0);
  s->addTransition(a.get());
  ComRef<ZytTransition> t;
  // One entry answers whatever its weight.
  EXPECT_EQ(s->findTransition(m.get(), t.out()), ZY_OK);
  EXPECT_EQ(t.get(), a.get());
  s->addTransition(b.get());
  // Two entries are weighed against each other, and with a total of 0 no draw can fall to either.
  // The result of the earlier lookup must not survive the failure.
  EXPECT_EQ(s->findTransition(m.get(), t.out()), ZY_E_FAIL);
  EXPECT_FALSE(t);
}

// After the first two links c leads to b and b to a, so giving a the parent c would close a ring;
// it is refused and a stays without a parent. Once c is detached the same call is fine, and the
// chain runs from b over a to c.
TEST_F(States, ParentsMayNotFormACycle) {
  ComRef<ZytState> a = state(), b = state(), c = state();
  EXPECT_EQ(a->setParent(a.get()), ZY_E_INVALIDARG);
  EXPECT_EQ(b->setParent(a.get()), ZY_OK);
  EXPECT_EQ(c->setParent(b.get()), ZY_OK);
  EXPECT_EQ(a->setParent(c.get()), ZY_E_INVALIDARG);
  ComRef<AnimationStateEd> p;
  a->parent(p.out());
  EXPECT_FALSE(p);
  EXPECT_EQ(c->setParent(nullptr), ZY_OK);
  EXPECT_EQ(a->setParent(c.get()), ZY_OK);
}

// A state of another implementation whose parent chain loops back.
class LoopState : public Com::ComObject<ZytState, LoopState> {
public:
  // A plain pointer, so two states can point at each other without keeping each other alive.
  ZytState* up = nullptr;
  int asked = 0;
  ZyResult sequence(SequenceEd** out) override { return handOut<SequenceEd>(nullptr, out); }
  ZyResult setSequence(SequenceEd*) override { return ZY_OK; }
  ZyResult transitions(TransitionIteratorEd** out) override { return handOut<TransitionIteratorEd>(nullptr, out); }
  ZyResult addTransition(Com::Unknown*) override { return ZY_OK; }
  ZyResult removeTransition(Com::Unknown*) override { return ZY_OK; }
  ZyResult removeTransitions(AnimationModeEd*) override { return ZY_OK; }
  ZyResult parent(AnimationStateEd** out) override { return handOut<AnimationStateEd>(up, out); }
  ZyResult setParent(AnimationStateEd*) override { return ZY_OK; }
  // Finds nothing, which forces the walk on to the parent, and counts how often it was asked.
  ZyResult findTransition(AnimationModeEd*, ZytTransition** out) override {
    ++asked;
    *out = nullptr;
    return ZY_E_FAIL;
  }
};

TEST_F(States, LookupThroughTheDefinitionAndAncestors) {
  ZytGraph* graph = new ZytGraph;
  // The graph is held by a raw pointer, so the test takes this reference itself and gives it back
  // through releaseObject at the end.
  graph->addRef();
  ComRef<AnimationModeEd> owned = mode("owned"), foreign = mode("foreign"), other = mode("other");
  // Being in the definition's mode list is what makes a mode owned; foreign and other are left
  // out.
  ASSERT_GE(graph->modes.append(owned), 0);
  ComRef<ZytState> base = state(), child = state();
  child->setParent(base.get());
  ComRef<ZytTransition> childDefault = transition(nullptr), baseDefault = transition(nullptr);
  ComRef<ZytTransition> baseOther = transition(other.get());
  child->addTransition(childDefault.get());
  base->addTransition(baseDefault.get());
  base->addTransition(baseOther.get());
  struct Case {
    AnimationModeEd* mode;
    ZyResult result;
    ZytTransition* transition;
  };
  const Case cases[] = {
      // An owned mode takes the state's default list.
      {owned.get(), ZY_OK, childDefault.get()},
      // A foreign mode is not answered by a default list.
      {foreign.get(), ZY_E_FAIL, nullptr},
      // An ancestor answers for the mode itself.
      {other.get(), ZY_OK, baseOther.get()},
      // The null mode: the state's own default list.
      {nullptr, ZY_OK, childDefault.get()},
  };
  for (const Case& c : cases) {
    // A new reference for each row, so a failed lookup cannot pass on the transition of the row
    // before.
    ComRef<ZytTransition> t;
    EXPECT_EQ(ZytGraph::findTransition(graph, child.get(), c.mode, t.out()), c.result);
    EXPECT_EQ(t.get(), c.transition);
  }
  ComRef<ZytTransition> t;
  EXPECT_EQ(ZytGraph::findTransition(graph, nullptr, nullptr, t.out()), ZY_E_INVALIDARG);
  // The ancestor's default list answers only the null mode.
  child->removeTransition(childDefault.get());
  EXPECT_EQ(ZytGraph::findTransition(graph, child.get(), owned.get(), t.out()), ZY_E_FAIL);
  EXPECT_EQ(ZytGraph::findTransition(graph, child.get(), nullptr, t.out()), ZY_OK);
  EXPECT_EQ(t.get(), baseDefault.get());

  // A chain of parents that loops ends the walk.
  LoopState* x = new LoopState;
  LoopState* y = new LoopState;
  x->up = y;
  y->up = x;
  EXPECT_EQ(ZytGraph::findTransition(graph, x, owned.get(), t.out()), ZY_E_FAIL);
  EXPECT_LE(x->asked + y->asked, 6);
  x->Release();
  y->Release();
  Utils::releaseObject(graph);
}

TEST_F(States, SequencesWrapTheirActions) {
  ComRef<ZytSequence> s = createView<ZytSequence>(CLSID_SequenceImpl);
  ComRef<Com::Unknown> play = createView<Com::Unknown>(CLSID_PlayActionImpl);
  ComRef<Com::Unknown> merge = createView<Com::Unknown>(CLSID_MergeActionImpl);
  EXPECT_EQ(s->appendAction(play.get()), ZY_OK);
  EXPECT_EQ(s->appendAction(nullptr), ZY_E_INVALIDARG);
  // A sequence is a valid Unknown but no action, so it is refused as null is, and the count stays
  // at 1.
  EXPECT_EQ(s->appendAction(s.get()), ZY_E_INVALIDARG);
  EXPECT_EQ(s->count(), 1u);
  EXPECT_EQ(s->setAction(0, merge.get()), ZY_OK);
  ComRef<AnimationActionEd> ed;
  s->actionAt(0, ed.out());
  // Comparing addresses shows that the sequence hands out the merge action itself and not a copy.
  // This relies on the two views lying at the same address in the object.
  EXPECT_EQ(static_cast<void*>(ed.get()), static_cast<void*>(merge.get()));
  EXPECT_EQ(s->removeAction(0), ZY_OK);
  EXPECT_EQ(s->count(), 0u);
}

}  // namespace
