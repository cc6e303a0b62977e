// The load task on its own: the leftist heap against std::priority_queue,
// the order of loads and unloads, the urgent phase with the low-memory
// push-back, the ten trivial passes, suspension and the enabled flag, and
// the trace. Activations are run by hand on a task whose thread never
// starts, so every step is the test's.
#include <gtest/gtest.h>

#include <algorithm>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include "kernel/store/budget.h"
#include "residency/loadobj.h"
#include "residency/loadtask.h"
#include "residency/seed.h"
#include "support/allocsweep.h"
#include "support/exhaustheap.h"

namespace {

// What the loads did, in order: "L<name>" loaded, "U<name>" unloaded.
std::vector<std::string>& journal() {
  static std::vector<std::string> j;
  return j;
}

// A load that writes its name into the journal; real loads answer true.
class NoteLoad : public ZytLoadObject {
public:
  NoteLoad(const std::string& name, s32 priority, u32 sequence, bool real = false, char letter = 0,
           ZytActivePathSeed* owner = nullptr)
      : ZytLoadObject(sequence, priority, owner), m_name(name), m_real(real), m_letter(letter) {}
  bool load() override {
    journal().push_back("L" + m_name);
    return m_real;
  }
  void unload() override { journal().push_back("U" + m_name); }
  char traceLetter() override { return m_letter; }

private:
  std::string m_name;
  bool m_real;
  char m_letter;
};

class LoadTaskTest : public ::testing::Test {
protected:
  void SetUp() override {
    journal().clear();
    MemoryBudget::instance().resetForTesting();
    ZytActivePathSeed::resetForTesting();
    task.setStarted(true);
  }
  void TearDown() override {
    task.clearQueue();
    MemoryBudget::instance().resetForTesting();
    ZytActivePathSeed::resetForTesting();
    journal().clear();
  }

  void queue(ZytLoadObject* object) {
    object->addRef();
    task.queueObject(object);
    Utils::releaseObject(object);
  }
  void queue(const std::string& name, s32 priority, u32 sequence, bool real = false, char letter = 0,
             ZytActivePathSeed* owner = nullptr) {
    queue(new NoteLoad(name, priority, sequence, real, letter, owner));
  }
  // The journal since the last call.
  std::vector<std::string> took() {
    std::vector<std::string> out;
    out.swap(journal());
    return out;
  }
  // Activations until the queue is empty.
  void drain() {
    for (int i = 0; i < 1000 && task.getQueueLength(); ++i) task.run();
  }

  ZytLoadTask task;
};

// Heap order and the leftist shape at every node: a node comes no later
// than its children, its left child's rank is at least its right child's,
// and its rank is its right child's plus one.
u32 checkHeap(const ZytLoadTask::HeapNode* n, bool& ok) {
  if (!n) return 0;
  const u32 l = checkHeap(n->left, ok), r = checkHeap(n->right, ok);
  if (l < r || n->rank != r + 1) ok = false;
  for (const ZytLoadTask::HeapNode* c : {n->left, n->right})
    if (c && ZytLoadObject::compare(n->object, c->object) < 0) ok = false;
  return n->rank;
}

TEST_F(LoadTaskTest, HeapMatchesPriorityQueueUnderRandomPushesAndPops) {
  // The model orders by (priority, sequence); equal keys are interchangeable.
  typedef std::pair<s32, u32> Key;
  std::priority_queue<Key, std::vector<Key>, std::greater<Key>> model;
  std::mt19937 rng(22);
  std::uniform_int_distribution<int> coin(0, 2), priority(0, 9), sequence(0, 40);
  for (int step = 0; step < 4000; ++step) {
    if (coin(rng) != 0 || model.empty()) {
      const Key k(priority(rng), (u32)sequence(rng));
      ZytLoadObject* o = new NoteLoad("", k.first, k.second);
      o->addRef();
      task.push(o);
      Utils::releaseObject(o);
      model.push(k);
    } else {
      ZytLoadObject* o = task.pop();
      ASSERT_NE(o, nullptr);
      EXPECT_EQ(Key(o->priority(), o->sequence()), model.top()) << "step " << step;
      model.pop();
      Utils::releaseObject(o);
    }
    bool ok = true;
    checkHeap(task.heapRoot(), ok);
    ASSERT_TRUE(ok) << "step " << step;
    ASSERT_EQ(task.getQueueLength(), model.size());
  }
}

// The queue's length needs no memory: asked while every request is
// refused it still counts every entry (a walk of the heap found no room
// for its stack and answered 0).
TEST_F(LoadTaskTest, LengthOutOfMemoryCountsEveryEntry) {
  for (u32 i = 0; i < 40; ++i) queue("q" + std::to_string(i), (s32)(i % 7), i);
  u32 length = 0;
  {
    const allocsweep::Failing failing(1, true);
    length = task.getQueueLength();
  }
  EXPECT_EQ(length, 40u);
}

TEST_F(LoadTaskTest, LoadsRunByPriorityThenSequence) {
  queue("p2s5", 2, 5);
  queue("p1s9", 1, 9);
  queue("p2s3", 2, 3);
  queue("p0s7", 0, 7);
  queue("p1s2", 1, 2);
  // A dependency queued later with its parent's (smaller) number.
  queue("p2s3dep", 2, 3);
  queue("p2s4", 2, 4);
  drain();
  const std::vector<std::string> j = took();
  ASSERT_EQ(j.size(), 7u);
  EXPECT_EQ(j[0], "Lp0s7");
  EXPECT_EQ(j[1], "Lp1s2");
  EXPECT_EQ(j[2], "Lp1s9");
  // The two of sequence 3 in either order, both before 4 and 5.
  EXPECT_TRUE((j[3] == "Lp2s3" && j[4] == "Lp2s3dep") || (j[3] == "Lp2s3dep" && j[4] == "Lp2s3"));
  EXPECT_EQ(j[5], "Lp2s4");
  EXPECT_EQ(j[6], "Lp2s5");
}

TEST_F(LoadTaskTest, UrgentLoadRaisesThePriorityUntilTheFirstLessUrgent) {
  task.setPriority(2);
  queue("later", 1, 1, true);
  queue("urgent", 0, 2, true);
  EXPECT_TRUE(task.isUrgent());
  EXPECT_EQ(task.priority(), 4u);
  task.run();
  EXPECT_EQ(took(), std::vector<std::string>{"Lurgent"});
  EXPECT_EQ(task.priority(), 4u);
  task.run();
  EXPECT_EQ(took(), std::vector<std::string>{"Llater"});
  EXPECT_FALSE(task.isUrgent());
  EXPECT_EQ(task.priority(), 2u);
}

TEST_F(LoadTaskTest, LowMemoryAtTheEndOfTheUrgentPhasePushesBackAndYields) {
  task.setMemoryReserve(0x80000);
  queue("urgent", 0, 1, true);
  queue("next", 1, 2, true);
  task.run();
  EXPECT_EQ(took(), std::vector<std::string>{"Lurgent"});
  // Free memory is the purge mark plus the allowance less the held bytes;
  // an allowance of -11 MiB (32-bit) leaves it below -512 KiB.
  MemoryBudget::instance().setExtraAllowance(0u - 0xB00000u);
  ASSERT_TRUE(task.isStoreMemoryLow());
  task.run();
  EXPECT_TRUE(took().empty());
  EXPECT_EQ(task.getQueueLength(), 1u);
  EXPECT_FALSE(task.isUrgent());
  EXPECT_EQ(task.priority(), 2u);
  // Not urgent any more: low memory does not hold the object back.
  task.run();
  EXPECT_EQ(took(), std::vector<std::string>{"Lnext"});
}

TEST_F(LoadTaskTest, LowMemoryTestUsesTheReserve) {
  MemoryBudget& budget = MemoryBudget::instance();
  const s32 free = budget.freeRoom();
  // Free + reserve just negative, then just not.
  budget.setExtraAllowance((u32)(-free - 0x80000 - 1));
  task.setMemoryReserve(0x80000);
  EXPECT_TRUE(task.isStoreMemoryLow());
  budget.setExtraAllowance((u32)(-free - 0x80000));
  EXPECT_FALSE(task.isStoreMemoryLow());
  task.setMemoryReserve(0);
  EXPECT_TRUE(task.isStoreMemoryLow());
}

TEST_F(LoadTaskTest, TenTrivialPassesPerActivationCancellationsNotCounted) {
  ZytActivePathSeed* gone = ZytActivePathSeed::create(nullptr, nullptr);
  for (u32 i = 0; i < 11; ++i) queue("t" + std::to_string(i), 2, 10 + 2 * i);
  queue("cancelled", 2, 15, false, 0, gone);
  gone->cancel();
  gone->release();
  task.run();
  std::vector<std::string> j = took();
  ASSERT_EQ(j.size(), 11u);
  EXPECT_EQ(j[3], "Ucancelled");
  EXPECT_EQ(std::count_if(j.begin(), j.end(), [](const std::string& s) { return s[0] == 'L'; }), 10);
  task.run();
  EXPECT_EQ(took(), std::vector<std::string>{"Lt10"});
}

TEST_F(LoadTaskTest, OneRealLoadEndsTheActivation) {
  queue("a", 2, 1);
  queue("real", 2, 2, true);
  queue("b", 2, 3);
  task.run();
  EXPECT_EQ(took(), (std::vector<std::string>{"La", "Lreal"}));
  task.run();
  EXPECT_EQ(took(), std::vector<std::string>{"Lb"});
}

TEST_F(LoadTaskTest, EmptyQueueSuspendsAndQueueingResumes) {
  task.run();
  EXPECT_TRUE(task.isSuspended());
  queue("x", 3, 1);
  EXPECT_FALSE(task.isSuspended());
  task.run();
  EXPECT_EQ(took(), std::vector<std::string>{"Lx"});
}

TEST_F(LoadTaskTest, NothingIsAcceptedOrTakenWhileDisabled) {
  queue("kept", 3, 1);
  task.setStarted(false);
  queue("dropped", 3, 2);
  EXPECT_EQ(task.getQueueLength(), 1u);
  task.run();
  EXPECT_TRUE(took().empty());
  EXPECT_TRUE(task.isSuspended());
  task.setStarted(true);
  drain();
  EXPECT_EQ(took(), std::vector<std::string>{"Lkept"});
}

// With the engine heap run dry, queueing keeps every object and the loads
// run in order; only a second entry of an object already waiting wants
// memory, and without it the object stays queued once.
TEST_F(LoadTaskTest, QueueingTakesNoMemory) {
  if (!ExhaustedHeap::available()) GTEST_SKIP() << "allocations do not come from the engine heap";
  ZytLoadObject* late = new NoteLoad("late", 3, 2);
  ZytLoadObject* soon = new NoteLoad("soon", 1, 1);
  late->addRef();
  soon->addRef();
  bool second = true;
  {
    ExhaustedHeap dry;
    task.queueObject(late);
    task.queueObject(soon);
    second = task.push(late);
  }
  EXPECT_FALSE(second);
  EXPECT_EQ(task.getQueueLength(), 2u);
  drain();
  EXPECT_EQ(took(), (std::vector<std::string>{"Lsoon", "Llate"}));
  // With memory an object can wait twice, and is taken twice.
  EXPECT_TRUE(task.push(late));
  EXPECT_TRUE(task.push(late));
  EXPECT_EQ(task.getQueueLength(), 2u);
  drain();
  EXPECT_EQ(took(), (std::vector<std::string>{"Llate", "Llate"}));
  EXPECT_EQ(late->refCount(), 1u);
  Utils::releaseObject(late);
  Utils::releaseObject(soon);
}

TEST_F(LoadTaskTest, ClearingTheQueueReleasesWithoutUnloading) {
  ZytActivePathSeed* seed = ZytActivePathSeed::create(nullptr, nullptr);
  queue("a", 3, 1, false, 0, seed);
  queue("b", 3, 2, false, 0, seed);
  EXPECT_EQ(seed->refCount(), 3u);
  task.clearQueue();
  EXPECT_EQ(task.getQueueLength(), 0u);
  EXPECT_EQ(seed->refCount(), 1u);
  EXPECT_TRUE(took().empty());
  seed->release();
}

TEST_F(LoadTaskTest, TraceKeepsThirtyOneLettersOfRealLoads) {
  for (u32 i = 0; i < 40; ++i) queue("r", 2, i + 1, true, (char)('a' + i % 26));
  queue("none", 2, 100, true, 0);
  queue("trivial", 2, 101, false, 'Z');
  drain();
  const std::string trace = task.getTrace().cStr();
  EXPECT_EQ(trace, "abcdefghijklmnopqrstuvwxyzabcde");
  task.resetPeriodCount();
  EXPECT_EQ(std::string(task.getTrace().cStr()), "");
  queue("r", 2, 200, true, 'q');
  queue("none", 2, 201, true, 0);
  drain();
  EXPECT_EQ(std::string(task.getTrace().cStr()), "q");
}

TEST(TraceLetters, ByClassIdAsTheTableGives) {
  const struct {
    u32 id;
    char letter;
  } table[] = {
      {645, 'P'},  {4155, 'C'}, {2085, 'F'}, {1095, 'S'}, {15, 'I'},   {1185, 'I'}, {955, '?'},
      {265, '^'},  {515, 'Q'},  {1405, 'A'}, {1465, 'a'}, {235, 'G'},  {71755, 'T'}, {74015, 'T'},
      {565, 'T'},  {305, 'B'},  {535, 'L'},  {1535, 'K'}, {785, 'X'},  {1555, 'X'}, {355, 'X'},
      {230, 'm'},  {290, 'k'},  {2690, 'c'}, {110, 'l'},  {370, 'h'},  {130, 'r'},  {170, 'f'},
      {590, 's'},  {310, 't'},  {410, 'p'},  {3310, 'i'}, {10, 'g'},   {3230, 'g'},
  };
  for (const auto& row : table) EXPECT_EQ(traceLetterForClass(row.id), row.letter) << row.id;
}

}  // namespace
