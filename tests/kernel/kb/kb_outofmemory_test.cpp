// The knowledge base on a heap that refuses each request in turn: its
// first context, concepts, a fact and a query over it; the same in a
// database's scope, committed and read back. A context that cannot be made
// is not there at all, and the next call makes it; a concept or fact
// reported made is found; nothing is kept once it is all let go.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>

#include "kb_fixture.h"
#include "kernel/kb/kbquery.h"
#include "kernel/kb/kbterm.h"
#include "kernel/kb/termlang.h"
#include "utils/result.h"
#include "support/allocsweep.h"
#include "support/sweeptools.h"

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

TEST_F(KBOutOfMemoryTest, ConceptsAndAFactCommittedInADatabase) {
  VolumeHeader* v = nullptr;
  ASSERT_NE(scopedDatabase("base.zy", &v), nullptr);
  closeDatabase(v);
  const std::string dir = getenv("ZY_HOST0_DIR");
  const std::string base = dir + "/base.zy", work = dir + "/work.zy";
  const char* const labels[3] = {"door", "colour", "red"};
  const String workName("host0:work.zy");
  // The store's failure paths log and raise once before the heap refuses,
  // and its shared null reference is made: what is kept for good is made
  // then.
  ZytOIDRef<>::nullRef();
  VolumeHeader* none = nullptr;
  ASSERT_TRUE(ZY_FAILED(store->openVolume(String("host0:none.zy"), VolumeHeader::ACCESS_READ_ONLY, 1, 1, &none)));

  allocsweep::sweep("knowledge base in a database", [&](const allocsweep::Run& run) {
    ASSERT_TRUE(copyFileOnHost(base.c_str(), work.c_str()));
    allocsweep::HeapBalance balance;
    bool made[3] = {};
    bool asserted = false;
    ZyResult flushed = ZY_E_FAIL;
    {
      VolumeHeader* session = nullptr;
      if (ZY_SUCCEEDED(store->openVolume(workName, VolumeHeader::ACCESS_WRITE, 1, 7, &session))) {
        if (ZY_SUCCEEDED(kb->openVolumeScope(session))) {
          ZytKBScope* scope = kb->findScopeOfVolume(session);
          ZytOIDRef<> concepts[3];
          for (u32 i = 0; scope && i < 3; ++i) {
            scope->createConcept(labels[i], concepts[i]);
            made[i] = !concepts[i].isNull();
          }
          asserted = made[0] && made[1] && made[2] && scope->assertFact(concepts[0], concepts[1], concepts[2], false);
          flushed = store->flushAll();
          kb->closeVolumeScope(session);
        }
        store->closeVolume(session);
      }
    }
    run.recover();
    ASSERT_EQ(store->volumeCount(), 0u);
    // With memory back: what a flush reported committed is there, and a
    // fact is there only with its concepts.
    VolumeHeader* back = nullptr;
    ASSERT_EQ(store->openVolume(workName, VolumeHeader::ACCESS_READ_ONLY, 1, 1, &back), ZY_OK);
    ASSERT_EQ(kb->openVolumeScope(back), ZY_OK);
    ZytKBScope* scope = kb->findScopeOfVolume(back);
    ASSERT_NE(scope, nullptr);
    ZytOIDRef<> found[3];
    for (u32 i = 0; i < 3; ++i) {
      scope->findConcept(labels[i], found[i]);
      EXPECT_TRUE(ZY_FAILED(flushed) || !made[i] || !found[i].isNull()) << labels[i] << " committed and lost";
      EXPECT_TRUE(made[i] || found[i].isNull()) << labels[i] << " stored though its making failed";
    }
    if (!found[0].isNull() && !found[1].isNull() && !found[2].isNull()) {
      const bool there = scope->hasFact(found[0], found[1], found[2], nullptr);
      EXPECT_TRUE(ZY_FAILED(flushed) || !asserted || there) << "a committed fact lost";
      EXPECT_TRUE(asserted || !there) << "a fact stored though asserting it failed";
    }
    for (ZytOIDRef<>& f : found) f.release();
    kb->closeVolumeScope(back);
    EXPECT_EQ(store->closeVolume(back), 1);
    if (run.n != 0) {
      EXPECT_EQ(balance.kept(), 0);
    }
  });
  unlink(work.c_str());
}

// A term compiled without memory: the whole code, as compiled with memory,
// or an answer of out of memory; never a crash, nothing kept once the term
// goes.
TEST_F(KBOutOfMemoryTest, ATermCompilesWholeOrAnswersOutOfMemory) {
  const char* const texts[] = {"x = 1 + y * 2.5", "f(a, -b, \"s\") | not c -> g() ^ 3"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    String expected;
    {
      ZytKBTerm term(static_cast<const OID*>(nullptr));
      ASSERT_EQ(TermLang::compile(&term, text), TermLang::COMPILE_OK);
      expected = term.text();
    }
    allocsweep::sweep("term compile", [&](const allocsweep::Run& run) {
      allocsweep::HeapBalance balance;
      {
        ZytKBTerm term(static_cast<const OID*>(nullptr));
        const int result = TermLang::compile(&term, text);
        run.recover();
        if (result == TermLang::COMPILE_OK) {
          EXPECT_STREQ(term.text().cStr(), expected.cStr());
        } else {
          EXPECT_EQ(result, TermLang::COMPILE_OUT_OF_MEMORY);
          EXPECT_NE(run.n, 0u);
        }
      }
      EXPECT_EQ(balance.kept(), 0);
    });
  }
}

}  // namespace
