// The knowledge base made on a heap that refuses each request in turn: its
// first context, concepts, a fact and a query over it. A context that
// cannot be made is not there at all, and the next call makes it; a fact
// reported asserted is found; nothing is kept once the base is dropped.
#include <gtest/gtest.h>

#include "kb_fixture.h"
#include "kernel/kb/kbquery.h"
#include "utils/result.h"
#include "support/allocsweep.h"
#include "support/hostlog.h"

namespace {

using Zy::ZytClientQuery;

class KBOutOfMemoryTest : public KnowledgeTest {
protected:
  void SetUp() override {
    KnowledgeTest::SetUp();
    // Lines logged while the heap refuses are kept in host memory.
    hostWarnings = captureOnHost(Utils::LOG_WARNING);
    hostErrors = captureOnHost(Utils::LOG_ERROR);
    warnings = errors = nullptr;
    // The thread's last-error entry is made once, before any request is
    // refused.
    Utils::clearLastError();
  }
  HostLogger* hostWarnings = nullptr;
  HostLogger* hostErrors = nullptr;
};

// Whether the list holds the default context exactly once, named as it
// should be, and nothing else.
void expectWholeDefault(KnowledgeBase* kb) {
  ZytKBContext* memory = kb->defaultContext();
  ASSERT_NE(memory, nullptr);
  EXPECT_FALSE(memory->record().isNull());
  EXPECT_STREQ(memory->name().cStr(), "lightKB");
  ASSERT_EQ(kb->scopeCount(), 1u);
  EXPECT_EQ(kb->scopeAt(0), memory);
}

TEST_F(KBOutOfMemoryTest, FirstContextAndAQuery) {
  KnowledgeBase::reset();
  allocsweep::sweep("knowledge base", [&](const allocsweep::Run& run) {
    allocsweep::HeapBalance balance;
    const char* const labels[3] = {"door", "colour", "red"};
    ZytOIDRef<> concepts[3];
    {
      KnowledgeBase* made = KnowledgeBase::instance();
      ASSERT_NE(made, nullptr);
      ZytKBContext* memory = made->defaultContext();
      if (memory) {
        EXPECT_EQ(made->indexOf(memory), 0);
        EXPECT_STREQ(memory->name().cStr(), "lightKB");
      } else {
        EXPECT_EQ(made->scopeCount(), 0u) << "a scope listed without the default context";
      }
      for (u32 i = 0; i < 3; ++i) made->findOrCreateConcept(labels[i], concepts[i], nullptr);
      const ZytOIDRef<>&door = concepts[0], &colour = concepts[1], &red = concepts[2];
      const bool asserted =
          !door.isNull() && !colour.isNull() && !red.isNull() && made->assertFact(door, colour, red, false);
      if (asserted) {
        // The fact is there whatever the query can get.
        EXPECT_TRUE(made->hasFact(door, colour, red));
        // The query goes with its record, let go after the pointer.
        ZytOIDRef<> record;
        StorablePtr hold = ZytClientQuery::query(door, colour);
        ZytClientQuery* q = hold.as<ZytClientQuery>();
        if (q) {
          record = q->record();
          u32 found = 0;
          for (; q->isValid(); q->next()) {
            EXPECT_EQ(q->value().oid(), red.oid());
            ++found;
          }
          EXPECT_LE(found, 1u);
        }
      }
    }
    run.recover();
    // With memory back: a concept made is found by its label, and the
    // knowledge base is whole.
    KnowledgeBase* kb = KnowledgeBase::instance();
    for (u32 i = 0; i < 3; ++i) {
      if (concepts[i].isNull()) continue;
      ZytOIDRef<> again;
      kb->findConcept(labels[i], again, nullptr);
      EXPECT_EQ(again, concepts[i]) << labels[i] << " made but not found";
      concepts[i].release();
    }
    expectWholeDefault(kb);
    KnowledgeBase::reset();
    EXPECT_EQ(balance.kept(), 0);
  });
}

}  // namespace
