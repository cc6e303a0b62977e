// The knowledge base on a heap that refuses each request in turn: its
// first context, concepts, a fact and a query over it; the same in a
// database's scope, committed and read back. A context that cannot be made
// is not there at all, and the next call makes it; a concept or fact
// reported made is found; nothing is kept once it is all let go.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <vector>

#include "kb_fixture.h"
#include "kernel/kb/concept.h"
#include "kernel/kb/kbquery.h"
#include "kernel/kb/kbslice.h"
#include "kernel/kb/kbterm.h"
#include "kernel/kb/termlang.h"
#include "kernel/store/storedcount.h"
#include "utils/result.h"
#include "support/allocsweep.h"
#include "support/asflushed.h"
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

// The knowledge base made, its first context, a fact and a query with each
// request refused in turn; the first context refused memory is made again
// at the next call, so a second refusal falls on that retry too.
TEST_F(KBOutOfMemoryTest, FirstContextAndAQuery) {
  KnowledgeBase::reset();
  const auto scenario = [&](const allocsweep::Run& run) {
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
  };
  const uint64_t k = allocsweep::sweep("knowledge base", scenario);
  for (uint64_t then = 1; !HasFailure() && then < k; then += 1 + then / 2)
    allocsweep::sweepThen("knowledge base, a retry refused", then, scenario);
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

  // Concepts stored beside the three (run with memory): no other comes.
  u32 othersStored = 0;
  allocsweep::sweep("knowledge base in a database", [&](const allocsweep::Run& run) {
    ASSERT_TRUE(copyFileOnHost(base.c_str(), work.c_str()));
    allocsweep::HeapBalance balance;
    bool made[3] = {};
    bool asserted = false;
    ZyResult flushed = ZY_E_FAIL;
    AsFlushed asFlushed;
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
          asFlushed.take(session, flushed);
          kb->closeVolumeScope(session);
        }
        store->closeVolume(session);
      }
    }
    run.recover();
    ASSERT_EQ(store->volumeCount(), 0u);
    // With memory back: what a flush reported committed is there, as the
    // flush left the file and after the close, and a fact is there only
    // with its concepts.
    const auto readBack = [&](const String& name, const char* when) {
      SCOPED_TRACE(when);
      VolumeHeader* back = nullptr;
      ASSERT_EQ(store->openVolume(name, VolumeHeader::ACCESS_READ_ONLY, 1, 1, &back), ZY_OK);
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
      // No concept is stored that its label does not find.
      const u32 stored = storedObjectsOf(back, nativeClassRefOf<ZytConcept>().oid());
      u32 labelled = 0;
      for (const ZytOIDRef<>& f : found) labelled += f.isNull() ? 0 : 1;
      if (run.n == 0) othersStored = stored - labelled;
      EXPECT_EQ(stored, labelled + othersStored) << "a concept stored that no label finds";
      for (ZytOIDRef<>& f : found) f.release();
      kb->closeVolumeScope(back);
      EXPECT_EQ(store->closeVolume(back), 1);
    };
    readBack(workName, "closed");
    if (asFlushed.taken()) readBack(String(asFlushed.name()), "as flushed");
    asFlushed.forget();
    if (run.n != 0) {
      EXPECT_EQ(balance.kept(), 0);
    }
  });
  unlink(work.c_str());
}

// A standard concept neither found nor made for want of memory is said to
// be so; with memory back it is made.
TEST_F(KBOutOfMemoryTest, AStandardConceptRefusedMemorySaysSo) {
  VolumeHeader* v = nullptr;
  ASSERT_NE(scopedDatabase("std.zy", &v), nullptr);
  closeDatabase(v);
  const std::string dir = getenv("ZY_HOST0_DIR");
  const std::string base = dir + "/std.zy", work = dir + "/stdwork.zy";
  const String workName("host0:stdwork.zy");
  allocsweep::sweep("standard concept", [&](const allocsweep::Run& run) {
    VolumeHeader* session = nullptr;
    {
      // A fresh database without the concept, each run.
      allocsweep::Unrefused setUp;
      ASSERT_TRUE(copyFileOnHost(base.c_str(), work.c_str()));
      ASSERT_EQ(store->openVolume(workName, VolumeHeader::ACCESS_WRITE, 1, 7, &session), ZY_OK);
      ASSERT_EQ(kb->openVolumeScope(session), ZY_OK);
      hostWarnings->lines.clear();
    }
    const bool made = !kb->standardConcept(KnowledgeBase::STD_ISA).isNull();
    run.recover();
    for (const hostmem::String& line : hostWarnings->lines) {
      if (line.find("stdCon failed") != hostmem::String::npos) {
        EXPECT_NE(line.find("out of memory"), hostmem::String::npos) << line;
      }
    }
    if (!made) {
      EXPECT_NE(hostWarnings->find("stdCon failed"), nullptr);
    }
    const ZytOIDRef<> isa = kb->standardConcept(KnowledgeBase::STD_ISA);
    EXPECT_FALSE(isa.isNull());
    EXPECT_EQ(KnowledgeBase::conceptLabel(isa), String("isa"));
    kb->closeVolumeScope(session);
    store->closeVolume(session);
  });
  unlink(work.c_str());
}

// Flushes the store, then closes the session's knowledge-base scope and
// its volume; the flush's answer. The file as a flush that answered
// success left it is copied aside when asked: the close flushes again.
ZyResult flushAndClose(VolumeHeader* session, AsFlushed* asFlushed = nullptr) {
  const ZyResult flushed = ObjectStore::instance()->flushAll();
  if (asFlushed) asFlushed->take(session, flushed);
  KnowledgeBase::instance()->closeVolumeScope(session);
  ObjectStore::instance()->closeVolume(session);
  return flushed;
}

// Opens the work database again to read it, with its knowledge scope;
// null (a failure) when it cannot.
ZytKBScope* readBack(const String& workName, VolumeHeader** back) {
  *back = nullptr;
  EXPECT_EQ(ObjectStore::instance()->openVolume(workName, VolumeHeader::ACCESS_READ_ONLY, 1, 1, back), ZY_OK);
  if (!*back) return nullptr;
  EXPECT_EQ(KnowledgeBase::instance()->openVolumeScope(*back), ZY_OK);
  return KnowledgeBase::instance()->findScopeOfVolume(*back);
}

// Kept for good once made, so made before a sweep counts: the shared null
// reference and the store's log category.
void makeWhatIsKeptForGood() {
  ZytOIDRef<>::nullRef();
  ASSERT_GE(Utils::Log::global()->categoryIndex("database"), 0);
}

// The nodes of a concept's fact tree.
u32 factNodes(const ZytOIDRefBase& concept) {
  StorablePtr hold;
  if (concept.isNull() || ZY_FAILED(concept.deref(hold)) || !hold.as<ZytConcept>()) return 0;
  ZytConcept* c = hold.as<ZytConcept>();
  u32 nodes = 0;
  auto count = [&nodes](const ZytOIDRefBase&, ZytFactTree::Node*) { ++nodes; };
  if (!c->root().isNull()) c->visitPostOrder(c->root(), count, true);
  return nodes;
}

// Records listed in the store's table of records in memory until the next
// listing needs memory (the table full: a listing refused its first
// request fails).
void fillInMemoryTable(std::vector<OIDInfo*>& fillers) {
  ObjectStore* store = ObjectStore::instance();
  for (u32 i = 0; i < 4096; ++i) {
    OIDInfo* record = new (std::nothrow) OIDInfo(OID(7, 0x5a, i));
    ASSERT_NE(record, nullptr);
    eefail::failRequest(1, false);
    const bool listed = store->addInMemory(record->oid(), record);
    eefail::stop();
    if (!listed) {
      delete record;
      return;
    }
    fillers.push_back(record);
  }
}

void emptyInMemoryTable(std::vector<OIDInfo*>& fillers) {
  allocsweep::Unrefused unrefused;
  for (OIDInfo* record : fillers) {
    ObjectStore::instance()->removeInMemory(record);
    delete record;
  }
  std::vector<OIDInfo*>().swap(fillers);
}

// A stored concept whose facts fill two levels of its tree gives up most
// of them with every request refused in turn: leaves borrow, merge and the
// root goes. Each fact reported removed is gone, each other kept; opened
// again after a flush that answered success, the database holds what the
// session left, and no node the tree let go stays in it.
TEST_F(KBOutOfMemoryTest, AStoredConceptGivesUpFactsWithTheNodesTheyFilled) {
  const u32 kFacts = ZytConcept::ORDER + 100, kRemoved = 620;
  VolumeHeader* v = nullptr;
  ZytKBScope* scope = scopedDatabase("facts.zy", &v);
  ASSERT_NE(scope, nullptr);
  OID nodeClass;
  u32 otherNodes = 0;
  {
    const ZytOIDRef<> hub = concept(scope, "hub"), holds = concept(scope, "holds");
    ASSERT_FALSE(hub.isNull());
    ASSERT_FALSE(holds.isNull());
    for (u32 i = 0; i < kFacts; ++i) ASSERT_TRUE(scope->insertPair(hub, holds.oid(), OID(5, 0, i)));
    StorablePtr hold;
    ASSERT_EQ(hub.deref(hold), ZY_OK);
    nodeClass = hold.as<ZytConcept>()->root().record()->classOid();
    store->flushAll();
    const u32 hubNodes = factNodes(hub);
    ASSERT_GE(hubNodes, 3u);  // two levels
    otherNodes = storedObjectsOf(v, nodeClass) - hubNodes;
  }
  closeDatabase(v);
  const std::string dir = getenv("ZY_HOST0_DIR");
  const std::string base = dir + "/facts.zy", work = dir + "/work.zy";
  const String workName("host0:work.zy");
  ASSERT_NO_FATAL_FAILURE(makeWhatIsKeptForGood());

  allocsweep::sweep("concept facts removed", [&](const allocsweep::Run& run) {
    allocsweep::HeapBalance balance;
    AsFlushed asFlushed;
    std::vector<OIDInfo*> fillers;
    bool removed[kRemoved] = {};
    ZyResult flushed = ZY_E_FAIL;
    {
      VolumeHeader* session = nullptr;
      ZytKBScope* s = nullptr;
      ZytOIDRef<> hub, holds;
      {
        allocsweep::Unrefused unrefused;
        ASSERT_TRUE(copyFileOnHost(base.c_str(), work.c_str()));
        hostWarnings->lines.clear();
        ASSERT_EQ(store->openVolume(workName, VolumeHeader::ACCESS_WRITE, 1, 7, &session), ZY_OK);
        ASSERT_EQ(kb->openVolumeScope(session), ZY_OK);
        s = kb->findScopeOfVolume(session);
        ASSERT_NE(s, nullptr);
        s->findConcept("hub", hub);
        s->findConcept("holds", holds);
        ASSERT_FALSE(hub.isNull());
        ASSERT_FALSE(holds.isNull());
        fillInMemoryTable(fillers);
      }
      for (u32 i = 0; i < kRemoved; ++i) removed[i] = s->removePair(hub, holds.oid(), OID(5, 0, i));
      {
        allocsweep::Unrefused unrefused;
        Utils::Vector<OID> keys, values;
        ZytKBScope::pairsOf(hub, keys, values);
        std::vector<bool> there(kFacts);
        for (u32 i = 0; i < values.count(); ++i)
          if (values[i].words[2] < kFacts) there[values[i].words[2]] = true;
        u32 wrong = 0;
        for (u32 i = 0; i < kFacts; ++i) wrong += there[i] != (i >= kRemoved || !removed[i]);
        EXPECT_EQ(wrong, 0u) << "facts not as their removals answered";
      }
      hub.release();
      holds.release();
      emptyInMemoryTable(fillers);
      flushed = flushAndClose(session, &asFlushed);
    }
    run.recover();
    ASSERT_EQ(store->volumeCount(), 0u);
    if (run.n != 0) {
      EXPECT_EQ(balance.kept(), 0);
    }
    // With memory back: after a flush that answered success, the facts
    // the session left; whatever the flush answered, no node let go. As
    // closed, and as that flush left the file.
    const auto check = [&](const String& name) {
      SCOPED_TRACE(name.cStr());
      VolumeHeader* back = nullptr;
      ASSERT_EQ(store->openVolume(name, VolumeHeader::ACCESS_READ_ONLY, 1, 1, &back), ZY_OK);
      ASSERT_EQ(kb->openVolumeScope(back), ZY_OK);
      ZytKBScope* s = kb->findScopeOfVolume(back);
      ASSERT_NE(s, nullptr);
      {
        ZytOIDRef<> hub;
        s->findConcept("hub", hub);
        ASSERT_FALSE(hub.isNull());
        if (ZY_SUCCEEDED(flushed)) {
          u32 left = kFacts;
          for (bool r : removed) left -= r;
          EXPECT_EQ(pairCount(hub), left);
        }
        EXPECT_EQ(storedObjectsOf(back, nodeClass), otherNodes + factNodes(hub))
            << "a dropped node kept in the database";
      }
      kb->closeVolumeScope(back);
      EXPECT_EQ(store->closeVolume(back), 1);
    };
    check(workName);
    if (asFlushed.taken()) check(String(asFlushed.name()));
    asFlushed.forget();
  }, /*stride=*/9, /*firstAll=*/100);  // each run removes 620 facts: every N up to 100, every 9th after
  unlink(work.c_str());
}

// A stored concept undone while nothing of it is in memory (the database
// opened again, everything loaded let go), with every request refused in
// turn: it goes whole, its label, its facts and their inverse entries in
// the relations' trees, or the call answers out of memory and the concept
// is there as it was. Read back after a flush that answered success, the
// database holds the one or the other, whole.
TEST_F(KBOutOfMemoryTest, AStoredConceptIsUndoneWholeOrAnswersOutOfMemory) {
  const char* const labels[5] = {"door", "colour", "red", "shape", "round"};
  VolumeHeader* v = nullptr;
  ZytKBScope* scope = scopedDatabase("undo.zy", &v);
  ASSERT_NE(scope, nullptr);
  {
    ZytOIDRef<> c[5];
    for (u32 i = 0; i < 5; ++i) c[i] = concept(scope, labels[i]);
    ASSERT_TRUE(scope->assertFact(c[0], c[1], c[2], true));
    ASSERT_TRUE(scope->assertFact(c[0], c[3], c[4], true));
    ASSERT_TRUE(scope->assertFact(c[2], c[1], c[4], true));
  }
  closeDatabase(v);
  const std::string dir = getenv("ZY_HOST0_DIR");
  const std::string base = dir + "/undo.zy", work = dir + "/work.zy";
  const String workName("host0:work.zy");
  ASSERT_NO_FATAL_FAILURE(makeWhatIsKeptForGood());

  // Whether door is there whole (label, both facts, both inverse entries)
  // or gone whole; the other concepts' own facts stay.
  auto expectWholeOrGone = [&](ZytKBScope* s, bool gone) {
    ZytOIDRef<> c[5];
    for (u32 i = 0; i < 5; ++i) s->findConcept(labels[i], c[i]);
    for (u32 i = 1; i < 5; ++i) ASSERT_FALSE(c[i].isNull()) << labels[i];
    EXPECT_EQ(c[0].isNull(), gone) << (gone ? "undone, still found" : "not undone, not found");
    // red's own fact and its inverse stay.
    EXPECT_TRUE(s->hasFact(c[2], c[1], c[4], nullptr));
    if (gone) {
      EXPECT_EQ(pairCount(c[1]), 1u) << "an inverse entry of the undone concept kept";
      EXPECT_EQ(pairCount(c[3]), 0u) << "an inverse entry of the undone concept kept";
      return;
    }
    EXPECT_TRUE(s->hasFact(c[0], c[1], c[2], nullptr));
    EXPECT_TRUE(s->hasFact(c[0], c[3], c[4], nullptr));
    EXPECT_EQ(pairCount(c[0]), 2u);
    EXPECT_EQ(pairCount(c[1]), 2u);
    EXPECT_EQ(pairCount(c[3]), 1u);
  };

  allocsweep::sweep("concept undone", [&](const allocsweep::Run& run) {
    allocsweep::HeapBalance balance;
    AsFlushed asFlushed;
    ZyResult undone = ZY_E_FAIL, flushed = ZY_E_FAIL;
    {
      VolumeHeader* session = nullptr;
      ZytKBScope* s = nullptr;
      ZytOIDRef<> door;
      {
        allocsweep::Unrefused unrefused;
        ASSERT_TRUE(copyFileOnHost(base.c_str(), work.c_str()));
        ASSERT_EQ(store->openVolume(workName, VolumeHeader::ACCESS_WRITE, 1, 7, &session), ZY_OK);
        ASSERT_EQ(kb->openVolumeScope(session), ZY_OK);
        s = kb->findScopeOfVolume(session);
        ASSERT_NE(s, nullptr);
        s->findConcept("door", door);
        ASSERT_FALSE(door.isNull());
        // Nothing of it in memory: its record only.
        store->purgeAll();
        session->index()->purge();
      }
      undone = kb->destroyConcept(door);
      {
        allocsweep::Unrefused unrefused;
        EXPECT_TRUE(ZY_SUCCEEDED(undone) || undone == ZY_E_OUTOFMEMORY) << undone;
        if (!run.reached()) {
          EXPECT_EQ(undone, ZY_OK);
        }
        expectWholeOrGone(s, ZY_SUCCEEDED(undone));
        if (ZY_FAILED(undone)) {
          EXPECT_EQ(door->owner(), session->index()) << "a concept left whole not in its index";
        }
      }
      door.release();
      flushed = flushAndClose(session, &asFlushed);
    }
    run.recover();
    ASSERT_EQ(store->volumeCount(), 0u);
    if (run.n != 0) {
      EXPECT_EQ(balance.kept(), 0);
    }
    if (ZY_FAILED(flushed)) return;
    // As closed, and as the flush left the file.
    for (const String& name : {workName, String(asFlushed.name())}) {
      SCOPED_TRACE(name.cStr());
      VolumeHeader* back = nullptr;
      ZytKBScope* s = readBack(name, &back);
      ASSERT_NE(s, nullptr);
      expectWholeOrGone(s, ZY_SUCCEEDED(undone));
      kb->closeVolumeScope(back);
      EXPECT_EQ(store->closeVolume(back), 1);
    }
    asFlushed.forget();
  });
  unlink(work.c_str());
}

// Four facts, each with its inverse entry: door colour red (the one
// refuted), door colour blue, door shape red, lamp colour red.
struct RefuteFixture {
  enum { DOOR, COLOUR, RED, BLUE, SHAPE, LAMP, COUNT };
  static constexpr const char* labels[COUNT] = {"door", "colour", "red", "blue", "shape", "lamp"};
  template <class AssertOne>
  static void assertAll(const ZytOIDRef<> (&c)[COUNT], AssertOne&& assertOne) {
    assertOne(c[DOOR], c[COLOUR], c[RED]);
    assertOne(c[DOOR], c[COLOUR], c[BLUE]);
    assertOne(c[DOOR], c[SHAPE], c[RED]);
    assertOne(c[LAMP], c[COLOUR], c[RED]);
  }
  static bool inverse(const ZytOIDRefBase& relation, const ZytOIDRefBase& value, const ZytOIDRefBase& subject) {
    Utils::Vector<OID> values;
    ZytKBScope::valuesOf(relation, value.oid(), values);
    for (u32 i = 0; i < values.count(); ++i)
      if (values[i] == subject.oid()) return true;
    return false;
  }
  // Whether door colour red is there with its inverse entry, or gone with
  // it, and everything else as it was (with the fillers' pairs).
  static void expectFacts(KnowledgeBase* k, const ZytOIDRef<> (&c)[COUNT], bool gone, u32 fillers) {
    u32 pairs[3];
    const ZytOIDRefBase* counted[3] = {&c[DOOR], &c[COLOUR], &c[SHAPE]};
    for (u32 i = 0; i < 3; ++i) {
      Utils::Vector<OID> keys, values;
      ZytKBScope::pairsOf(*counted[i], keys, values);
      pairs[i] = keys.count();
    }
    EXPECT_EQ(k->hasFact(c[DOOR], c[COLOUR], c[RED]), !gone);
    EXPECT_EQ(inverse(c[COLOUR], c[RED], c[DOOR]), !gone) << "the inverse entry not as the fact";
    EXPECT_TRUE(k->hasFact(c[DOOR], c[COLOUR], c[BLUE]));
    EXPECT_TRUE(k->hasFact(c[DOOR], c[SHAPE], c[RED]));
    EXPECT_TRUE(k->hasFact(c[LAMP], c[COLOUR], c[RED]));
    EXPECT_TRUE(inverse(c[COLOUR], c[BLUE], c[DOOR]));
    EXPECT_TRUE(inverse(c[SHAPE], c[RED], c[DOOR]));
    EXPECT_TRUE(inverse(c[COLOUR], c[RED], c[LAMP]));
    EXPECT_EQ(pairs[0], 3u - gone + fillers);
    EXPECT_EQ(pairs[1], 3u - gone + fillers);
    EXPECT_EQ(pairs[2], 1u);
  }
};

// In the default context every node is in memory: a fact is refuted with
// its inverse entry while the heap refuses every request.
TEST_F(KBOutOfMemoryTest, AFactInMemoryIsRefutedWithoutAskingForMemory) {
  using F = RefuteFixture;
  ZytOIDRef<> c[F::COUNT];
  for (u32 i = 0; i < F::COUNT; ++i) kb->findOrCreateConcept(F::labels[i], c[i], nullptr);
  F::assertAll(c, [&](const ZytOIDRefBase& s, const ZytOIDRefBase& r, const ZytOIDRefBase& v) {
    ASSERT_TRUE(kb->assertFact(s, r, v, true));
  });
  bool refuted = false;
  {
    allocsweep::Failing failing(1, true);
    refuted = kb->refuteFact(c[F::DOOR], c[F::COLOUR], c[F::RED], true);
  }
  EXPECT_TRUE(refuted);
  F::expectFacts(kb, c, true, 0);
}

// A stored fact refuted with every request refused in turn, from a
// database whose scope has nothing in memory, with fact trees of one node
// and of two levels (where the removal borrows or merges): the fact goes
// with its inverse entry and the answer is true, or the answer is false,
// out of memory raised, and every fact is as it was. Read back after a
// flush that answered success, the database holds the one or the other.
TEST_F(KBOutOfMemoryTest, AStoredFactIsRefutedWholeOrAnswersOutOfMemory) {
  using F = RefuteFixture;
  const struct {
    const char* name;
    u32 fillers;  // further pairs in the subject's and the relation's trees
    u32 stride, firstAll;
  } cases[] = {
      {"stored fact refuted", 0, 7, 200},
      // Each run loads nodes of a thousand pairs: every N up to 60, every
      // 15th after.
      {"stored fact refuted from full trees", ZytConcept::ORDER + 20, 15, 60},
  };
  ASSERT_NO_FATAL_FAILURE(makeWhatIsKeptForGood());
  RaisedCodes raised;
  const std::string dir = getenv("ZY_HOST0_DIR");
  const std::string base = dir + "/refute.zy", work = dir + "/work.zy";
  const String workName("host0:work.zy");
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    {
      VolumeHeader* v = nullptr;
      ZytKBScope* scope = scopedDatabase("refute.zy", &v);
      ASSERT_NE(scope, nullptr);
      {
        ZytOIDRef<> c[F::COUNT];
        for (u32 i = 0; i < F::COUNT; ++i) c[i] = concept(scope, F::labels[i]);
        F::assertAll(c, [&](const ZytOIDRefBase& s, const ZytOIDRefBase& r, const ZytOIDRefBase& val) {
          ASSERT_TRUE(scope->assertFact(s, r, val, true));
        });
        for (u32 i = 0; i < row.fillers; ++i) {
          ASSERT_TRUE(scope->insertPair(c[F::DOOR], c[F::SHAPE].oid(), OID(5, 0, i)));
          ASSERT_TRUE(scope->insertPair(c[F::COLOUR], c[F::BLUE].oid(), OID(5, 1, i)));
        }
      }
      closeDatabase(v);
    }
    allocsweep::sweep(row.name, [&](const allocsweep::Run& run) {
      allocsweep::HeapBalance balance;
      AsFlushed asFlushed;
      bool refuted = false;
      ZyResult flushed = ZY_E_FAIL;
      {
        VolumeHeader* session = nullptr;
        ZytOIDRef<> c[F::COUNT];
        {
          allocsweep::Unrefused unrefused;
          ASSERT_TRUE(copyFileOnHost(base.c_str(), work.c_str()));
          ASSERT_EQ(store->openVolume(workName, VolumeHeader::ACCESS_WRITE, 1, 7, &session), ZY_OK);
          ASSERT_EQ(kb->openVolumeScope(session), ZY_OK);
          ZytKBScope* s = kb->findScopeOfVolume(session);
          ASSERT_NE(s, nullptr);
          for (u32 i = 0; i < F::COUNT; ++i) s->findConcept(F::labels[i], c[i]);
          for (const ZytOIDRef<>& one : c) ASSERT_FALSE(one.isNull());
          // Nothing of them in memory: their records only.
          store->purgeAll();
          session->index()->purge();
          raised.take();
        }
        refuted = kb->refuteFact(c[F::DOOR], c[F::COLOUR], c[F::RED], true);
        {
          allocsweep::Unrefused unrefused;
          if (!run.reached()) {
            EXPECT_TRUE(refuted);
          }
          if (!refuted) {
            const hostmem::Vector<ZyResult> codes = raised.take();
            EXPECT_FALSE(codes.empty() || codes.back() != ZY_E_OUTOFMEMORY) << "a false answer not told out of memory";
          }
          F::expectFacts(kb, c, refuted, row.fillers);
        }
        for (ZytOIDRef<>& one : c) one.release();
        flushed = flushAndClose(session, &asFlushed);
      }
      run.recover();
      ASSERT_EQ(store->volumeCount(), 0u);
      if (run.n != 0) {
        EXPECT_EQ(balance.kept(), 0);
      }
      if (ZY_FAILED(flushed)) return;
      // As closed, and as the flush left the file.
      for (const String& name : {workName, String(asFlushed.name())}) {
        SCOPED_TRACE(name.cStr());
        VolumeHeader* back = nullptr;
        ZytKBScope* s = readBack(name, &back);
        ASSERT_NE(s, nullptr);
        {
          ZytOIDRef<> c[F::COUNT];
          for (u32 i = 0; i < F::COUNT; ++i) s->findConcept(F::labels[i], c[i]);
          F::expectFacts(kb, c, refuted, row.fillers);
        }
        kb->closeVolumeScope(back);
        EXPECT_EQ(store->closeVolume(back), 1);
      }
      asFlushed.forget();
    }, row.stride, row.firstAll);
    unlink(work.c_str());
    unlink(base.c_str());
  }
}

// A concept's facts moved to another database with every request refused
// in turn, nothing of either database in memory: the copy answered with
// every fact in the target (inverse entries too) and none left in the
// source, or no copy, out of memory raised, and every fact still in the
// source; never a fact in neither.
TEST_F(KBOutOfMemoryTest, FactsMovedToAnotherDatabaseAreMovedWholeOrStay) {
  const char* const labels[5] = {"door", "colour", "red", "shape", "round"};
  {
    VolumeHeader* a = nullptr;
    VolumeHeader* b = nullptr;
    ZytKBScope* from = scopedDatabase("from.zy", &a);
    ASSERT_NE(scopedDatabase("to.zy", &b), nullptr);
    ZytOIDRef<> c[5];
    for (u32 i = 0; i < 5; ++i) c[i] = concept(from, labels[i]);
    ASSERT_TRUE(from->assertFact(c[0], c[1], c[2], true));
    ASSERT_TRUE(from->assertFact(c[0], c[3], c[4], true));
    for (ZytOIDRef<>& one : c) one.release();
    closeDatabase(a);
    closeDatabase(b);
  }
  const std::string dir = getenv("ZY_HOST0_DIR");
  const std::string fromBase = dir + "/from.zy", toBase = dir + "/to.zy";
  const std::string fromWork = dir + "/fromwork.zy", toWork = dir + "/towork.zy";
  const String fromName("host0:fromwork.zy"), toName("host0:towork.zy");
  ASSERT_NO_FATAL_FAILURE(makeWhatIsKeptForGood());
  RaisedCodes raised;
  // The facts of door in the scope: both with their inverse entries, or
  // none and no door.
  auto expectFacts = [&](ZytKBScope* s, bool there, const char* where) {
    ZytOIDRef<> c[5];
    for (u32 i = 0; i < 5; ++i) s->findConcept(labels[i], c[i]);
    if (!there) {
      EXPECT_TRUE(c[0].isNull() || pairCount(c[0]) == 0) << where << ": facts of door";
      if (!c[1].isNull()) {
        EXPECT_EQ(pairCount(c[1]), 0u) << where << ": colour's inverse entry";
      }
      return;
    }
    for (u32 i = 0; i < 5; ++i) ASSERT_FALSE(c[i].isNull()) << where << ": " << labels[i];
    EXPECT_TRUE(s->hasFact(c[0], c[1], c[2], nullptr)) << where;
    EXPECT_TRUE(s->hasFact(c[0], c[3], c[4], nullptr)) << where;
    EXPECT_EQ(pairCount(c[1]), 1u) << where << ": colour's inverse entry";
    EXPECT_EQ(pairCount(c[3]), 1u) << where << ": shape's inverse entry";
  };
  allocsweep::sweep("facts moved", [&](const allocsweep::Run& run) {
    allocsweep::HeapBalance balance;
    {
      VolumeHeader* a = nullptr;
      VolumeHeader* b = nullptr;
      ZytKBScope* from = nullptr;
      ZytKBScope* to = nullptr;
      ZytOIDRef<> door;
      {
        allocsweep::Unrefused unrefused;
        ASSERT_TRUE(copyFileOnHost(fromBase.c_str(), fromWork.c_str()));
        ASSERT_TRUE(copyFileOnHost(toBase.c_str(), toWork.c_str()));
        ASSERT_EQ(store->openVolume(fromName, VolumeHeader::ACCESS_WRITE, 1, 7, &a), ZY_OK);
        ASSERT_EQ(store->openVolume(toName, VolumeHeader::ACCESS_WRITE, 1, 7, &b), ZY_OK);
        ASSERT_EQ(kb->openVolumeScope(a), ZY_OK);
        ASSERT_EQ(kb->openVolumeScope(b), ZY_OK);
        from = kb->findScopeOfVolume(a);
        to = kb->findScopeOfVolume(b);
        ASSERT_TRUE(from && to);
        from->findConcept("door", door);
        ASSERT_FALSE(door.isNull());
        store->purgeAll();
        a->index()->purge();
        b->index()->purge();
        raised.take();
      }
      const ZytOIDRef<> copy = kb->copyFacts(door, b, true);
      {
        allocsweep::Unrefused unrefused;
        if (!run.reached()) {
          EXPECT_FALSE(copy.isNull());
        }
        if (copy.isNull()) {
          const hostmem::Vector<ZyResult> codes = raised.take();
          EXPECT_FALSE(codes.empty() || codes.back() != ZY_E_OUTOFMEMORY) << "no copy, not told out of memory";
        }
        expectFacts(to, !copy.isNull(), "target");
        expectFacts(from, copy.isNull(), "source");
      }
      door.release();
      flushAndClose(a);
      flushAndClose(b);
    }
    run.recover();
    ASSERT_EQ(store->volumeCount(), 0u);
    if (run.n != 0) {
      EXPECT_EQ(balance.kept(), 0);
    }
  });
  for (const std::string& f : {fromBase, toBase, fromWork, toWork}) unlink(f.c_str());
}

// A named object made with every request refused in turn, in a database
// (nothing of its scope in memory) and in the default context, beside
// another object of its class: made whole (found by its name, its concept
// mapped both ways, "isa" its class with the inverse entry) and the answer
// true, or the answer false and none of it there.
TEST_F(KBOutOfMemoryTest, ANamedObjectIsMadeWholeOrNotAtAll) {
  VolumeHeader* v = nullptr;
  ZytKBScope* scope = scopedDatabase("named.zy", &v);
  ASSERT_NE(scope, nullptr);
  {
    Widget* gate = new Widget(1);
    const ZytOIDRef<> pin = gate->record();
    ASSERT_EQ(store->intern(gate->record(), v), 1);
    ASSERT_TRUE(kb->createNamedObject(gate->record(), "gate", "Widget"));
  }
  closeDatabase(v);
  const std::string dir = getenv("ZY_HOST0_DIR");
  const std::string base = dir + "/named.zy", work = dir + "/work.zy";
  const String workName("host0:work.zy");
  ASSERT_NO_FATAL_FAILURE(makeWhatIsKeptForGood());
  // The instances the class's "isa" entries list.
  auto instances = [&](KnowledgeBase* k) {
    u32 n = 0;
    for (KBFactIterator it = k->instancesOf("Widget"); !it.atEnd(); it.next()) ++n;
    return n;
  };
  // Whether the object is named whole, or not at all.
  auto expectNamed = [&](KnowledgeBase* k, ZytKBScope* s, const ZytOIDRefBase& object, const char* name, bool made,
                         u32 before) {
    ZytOIDRef<> found, concept, byObject, klass;
    k->findNamedObject(name, "Widget", found);
    EXPECT_EQ(found.isNull(), !made) << "found by its name";
    const OwnedCString label = makeObjectLabel(name, "Widget");
    s->findConcept(label.cStr(), concept);
    EXPECT_EQ(concept.isNull(), !made) << "its concept";
    k->conceptOfObject(object, byObject);
    EXPECT_EQ(byObject, concept) << "the concept of the object";
    s->findConcept("Widget", klass);
    ASSERT_FALSE(klass.isNull());
    if (made) {
      EXPECT_EQ(found, object);
      EXPECT_TRUE(k->isA(concept, klass));
    }
    EXPECT_EQ(instances(k), before + made) << "the class's instances";
  };

  allocsweep::sweep("named object in a database", [&](const allocsweep::Run& run) {
    allocsweep::HeapBalance balance;
    bool made = false;
    {
      VolumeHeader* session = nullptr;
      ZytKBScope* s = nullptr;
      ZytOIDRef<> object;
      {
        allocsweep::Unrefused unrefused;
        ASSERT_TRUE(copyFileOnHost(base.c_str(), work.c_str()));
        ASSERT_EQ(store->openVolume(workName, VolumeHeader::ACCESS_WRITE, 1, 7, &session), ZY_OK);
        ASSERT_EQ(kb->openVolumeScope(session), ZY_OK);
        s = kb->findScopeOfVolume(session);
        ASSERT_NE(s, nullptr);
        Widget* door = new Widget(2);
        object = door->record();
        ASSERT_EQ(store->intern(object, session), 1);
        store->purgeAll();
        session->index()->purge();
      }
      made = kb->createNamedObject(object, "door", "Widget");
      {
        allocsweep::Unrefused unrefused;
        if (!run.reached()) {
          EXPECT_TRUE(made);
        }
        expectNamed(kb, s, object, "door", made, 1);
      }
      object.release();
      flushAndClose(session);
    }
    run.recover();
    ASSERT_EQ(store->volumeCount(), 0u);
    if (run.n != 0) {
      EXPECT_EQ(balance.kept(), 0);
    }
  });
  unlink(work.c_str());

  // In memory: a name of its own each run.
  ZytKBScope* memory = kb->defaultContext();
  {
    Widget* gate = new Widget(1);
    const ZytOIDRef<> pin = gate->record();
    ASSERT_TRUE(kb->createNamedObject(gate->record(), "gate", "Widget"));
  }
  u32 runs = 0;
  allocsweep::sweep("named object in memory", [&](const allocsweep::Run& run) {
    const std::string name = "door" + std::to_string(runs++);
    ZytOIDRef<> object;
    u32 before = 0;
    {
      allocsweep::Unrefused unrefused;
      object = (new Widget(2))->record();
      before = instances(kb);
    }
    const bool made = kb->createNamedObject(object, name.c_str(), "Widget");
    run.recover();
    if (!run.reached()) {
      EXPECT_TRUE(made);
    }
    expectNamed(kb, memory, object, name.c_str(), made, before);
  });
}

// A context maps an object to its concept both ways or neither, each
// request refused in turn while both its lists are at their room (the
// fifth pair grows them). (The second list's room was not made first:
// refused, the concept named the object and the object no concept.)
TEST_F(KBOutOfMemoryTest, AContextMapsAnObjectBothWaysOrNeither) {
  ZytKBContext* memory = kb->defaultContext();
  ASSERT_NE(memory, nullptr);
  constexpr u32 kPairs = 5;
  ZytOIDRef<> concepts[kPairs], objects[kPairs];
  for (u32 i = 0; i < kPairs; ++i) {
    concepts[i] = concept(memory, ("mapped" + std::to_string(i)).c_str());
    objects[i] = (new Widget(i))->record();
  }
  RaisedCodes raised;
  allocsweep::sweep("context map", [&](const allocsweep::Run& run) {
    allocsweep::HeapBalance balance;
    {
      ZytKBContext* context = nullptr;
      ZytOIDRef<> record;
      StorablePtr pin;
      {
        allocsweep::Unrefused setUp;
        context = wholeOrNull(new (std::nothrow) ZytKBContext());
        ASSERT_NE(context, nullptr);
        record = context->record();
        pin = StorablePtr(context);
        for (u32 i = 0; i + 1 < kPairs; ++i) ASSERT_EQ(context->mapObject(concepts[i], objects[i]), 1);
        raised.take();
      }
      const int mapped = context->mapObject(concepts[kPairs - 1], objects[kPairs - 1]);
      run.recover();
      ZytOIDRef<> object, back;
      context->objectOfConcept(concepts[kPairs - 1], object);
      context->conceptOfObject(objects[kPairs - 1], back);
      if (mapped) {
        EXPECT_EQ(object, objects[kPairs - 1]);
        EXPECT_EQ(back, concepts[kPairs - 1]);
      } else {
        EXPECT_TRUE(run.reached());
        EXPECT_TRUE(object.isNull()) << "the concept maps to the object";
        EXPECT_TRUE(back.isNull()) << "the object maps to the concept";
        const hostmem::Vector<ZyResult> codes = raised.take();
        EXPECT_FALSE(codes.empty() || codes.back() != ZY_E_OUTOFMEMORY) << "not mapped, not told out of memory";
      }
      for (u32 i = 0; i + 1 < kPairs; ++i) {
        context->conceptOfObject(objects[i], back);
        EXPECT_EQ(back, concepts[i]) << i;
      }
    }
    if (run.n != 0) {
      EXPECT_EQ(balance.kept(), 0);
    }
  });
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

// A slice's tables as text, entry by entry (labels, ids, flags, values).
std::vector<std::string> sliceTables(const ZytKBSlice* slice) {
  std::vector<std::string> out;
  char line[256];
  for (u32 i = 0; i < slice->conceptCount(); ++i) {
    const ZytKBSlice::ConceptEntry& e = slice->conceptAt(i);
    char concept[OID::kTextSize], object[OID::kTextSize];
    snprintf(line, sizeof line, "concept %s %s object %s flags %u", e.label.cStr(), OID::format(e.concept, concept),
             OID::format(e.object, object), e.flags);
    out.push_back(line);
  }
  for (u32 i = 0; i < slice->factCount(); ++i) {
    const ZytKBSlice::FactEntry& f = slice->factAt(i);
    snprintf(line, sizeof line, "fact %u %u %u flags %u", f.subject, f.relation, f.value, f.flags);
    out.push_back(line);
  }
  for (u32 i = 0; i < slice->valueCount(); ++i) {
    const ZytKBConstValueBase* v = slice->valueAt(i);
    const ZytKBConstValueInt* n = dynamic_cast<const ZytKBConstValueInt*>(v);
    snprintf(line, sizeof line, "value %d", n ? n->value : -1);
    out.push_back(line);
  }
  return out;
}

// The slice's fact entry by labels, with its flags; -1 when there is none.
int sliceFactFlags(const ZytKBSlice* slice, const char* s, const char* r, const char* v) {
  auto index = [slice](const char* label) {
    for (u32 i = 0; i < slice->conceptCount(); ++i)
      if (std::string(slice->label(i)) == label) return (s32)i;
    return (s32)-1;
  };
  for (u32 i = 0; i < slice->factCount(); ++i) {
    const ZytKBSlice::FactEntry& f = slice->factAt(i);
    if ((s32)f.subject != index(s) || (s32)f.relation != index(r)) continue;
    if (f.flags & ZytKBSlice::FACT_CONSTANT) {
      const ZytKBConstValueInt* n = dynamic_cast<const ZytKBConstValueInt*>(slice->valueAt(f.value));
      if (n && std::to_string(n->value) == v) return f.flags;
    } else if ((s32)f.value == index(v)) {
      return f.flags;
    }
  }
  return -1;
}

// A slice written from a database with nothing of it in memory, each
// request refused in turn, over a slice that already holds another
// object's facts and an entry of the new one: the new facts whole (the
// object's entry flagged and linked, a fact entry already there given its
// inverse flag), or out of memory raised and the tables exactly as they
// were; never a short slice answered whole.
TEST_F(KBOutOfMemoryTest, ASliceIsWrittenWholeOrLeftAsItWas) {
  enum { GATE, LAMP, COLOUR, RED, SIZE, PUPPY, DOG, ANIMAL, COUNT };
  const char* labels[COUNT] = {nullptr, nullptr, "colour", "red", "size", "Puppy", "Dog", "Animal"};
  std::string named[2];
  {
    VolumeHeader* v = nullptr;
    ZytKBScope* db = scopedDatabase("slice.zy", &v);
    ASSERT_NE(db, nullptr);
    const char* names[2] = {"gate", "lamp"};
    ZytOIDRef<> objects[2];
    for (u32 i = 0; i < 2; ++i) {
      Widget* w = new Widget(10 + i);
      objects[i] = w->record();
      ASSERT_EQ(store->intern(objects[i], v), 1);
      ASSERT_TRUE(kb->createNamedObject(objects[i], names[i], "Widget"));
      ZytOIDRef<> c;
      kb->conceptOfObject(objects[i], c);
      ASSERT_FALSE(c.isNull());
      named[i] = KnowledgeBase::conceptLabel(c).cStr();
    }
    ZytOIDRef<> gate, lamp;
    kb->conceptOfObject(objects[0], gate);
    kb->conceptOfObject(objects[1], lamp);
    const ZytOIDRef<> colour = concept(db, "colour"), red = concept(db, "red"), size = concept(db, "size");
    ASSERT_TRUE(db->assertFact(gate, colour, red, true));
    ASSERT_TRUE(db->assertFact(lamp, colour, red, true));
    ZytKBConstValue* three = new ZytKBConstValue(new ZytKBConstValueInt(3));
    const StorablePtr holdThree(three);
    ASSERT_EQ(store->intern(three->record(), v), 1);
    ASSERT_TRUE(db->assertValueFact(lamp, size, three->record(), false));
    const ZytOIDRef<> isa = db->standardConcepts(KnowledgeBase::STD_ISA, true);
    const ZytOIDRef<> puppy = concept(db, "Puppy"), dog = concept(db, "Dog"), animal = concept(db, "Animal");
    ASSERT_TRUE(db->assertFact(puppy, isa, dog, true));
    ASSERT_TRUE(db->assertFact(dog, isa, animal, true));
    closeDatabase(v);
  }
  labels[GATE] = named[0].c_str();
  labels[LAMP] = named[1].c_str();
  ASSERT_NO_FATAL_FAILURE(makeWhatIsKeptForGood());
  RaisedCodes raised;
  const std::string dir = getenv("ZY_HOST0_DIR");
  const std::string base = dir + "/slice.zy", work = dir + "/work.zy";
  const String workName("host0:work.zy");

  enum Write { OBJECT_FACTS, ANCESTRY };
  const struct {
    const char* name;
    Write write;
  } cases[] = {{"slice: object facts", OBJECT_FACTS}, {"slice: ancestry", ANCESTRY}};
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    auto scenario = [&](const allocsweep::Run& run) {
      allocsweep::HeapBalance balance;
      {
        VolumeHeader* session = nullptr;
        ZytOIDRef<> c[COUNT];
        ZytOIDRef<> lampObject;
        ZytKBSlice* slice = nullptr;
        StorablePtr sliceHold;
        ZytOIDRef<> sliceRecord;  // let go after the pointer: the slice goes with it
        StorablePtr constantHold;
        std::vector<std::string> before;
        {
          allocsweep::Unrefused unrefused;
          ASSERT_TRUE(copyFileOnHost(base.c_str(), work.c_str()));
          ASSERT_EQ(store->openVolume(workName, VolumeHeader::ACCESS_WRITE, 1, 7, &session), ZY_OK);
          ASSERT_EQ(kb->openVolumeScope(session), ZY_OK);
          ZytKBScope* s = kb->findScopeOfVolume(session);
          ASSERT_NE(s, nullptr);
          for (u32 i = 0; i < COUNT; ++i) s->findConcept(labels[i], c[i]);
          for (const ZytOIDRef<>& one : c) ASSERT_FALSE(one.isNull());
          kb->objectOfConcept(c[LAMP], lampObject);
          ASSERT_FALSE(lampObject.isNull());
          ZytOIDRef<> gateObject;
          kb->objectOfConcept(c[GATE], gateObject);
          // Already in the slice: the gate's facts, the lamp as a plain
          // entry with its colour fact without the inverse flag, and the
          // puppy's is-a fact without it.
          slice = new ZytKBSlice();
          sliceHold = StorablePtr(slice);
          sliceRecord = slice->record();
          ASSERT_EQ(slice->addObjectFacts(c[GATE], gateObject), ZY_OK);
          ZytKBSlice::FactEntry fact;
          fact.subject = slice->addConcept(c[LAMP], ZytOIDRef<>(), false);
          fact.relation = slice->addConcept(c[COLOUR], ZytOIDRef<>(), false);
          fact.value = slice->addConcept(c[RED], ZytOIDRef<>(), false);
          ASSERT_TRUE(slice->addFact(fact));
          fact.subject = slice->addConcept(c[PUPPY], ZytOIDRef<>(), false);
          fact.relation = slice->addConcept(s->standardConcepts(KnowledgeBase::STD_ISA, false), ZytOIDRef<>(), false);
          fact.value = slice->addConcept(c[DOG], ZytOIDRef<>(), false);
          ASSERT_TRUE(slice->addFact(fact));
          before = sliceTables(slice);
          // Nothing of the database in memory but the lamp's constant: its
          // records only (a constant's class is described for good the
          // first time one is read).
          store->purgeAll();
          session->index()->purge();
          for (KBFactIterator it(kb, c[LAMP], c[SIZE]); !it.atEnd(); it.next())
            ASSERT_EQ(it.value().deref(constantHold), ZY_OK);
          ASSERT_FALSE(constantHold.isNull());
          raised.take();
        }
        const ZyResult written = row.write == OBJECT_FACTS ? slice->addObjectFacts(c[LAMP], lampObject)
                                                           : slice->addAncestry(c[PUPPY]);
        {
          allocsweep::Unrefused unrefused;
          const hostmem::Vector<ZyResult> codes = raised.take();
          if (!run.reached()) {
            EXPECT_EQ(written, ZY_OK);
          }
          if (written == ZY_OK) {
            const u32 inv = ZytKBSlice::FACT_INVERSE;
            if (row.write == OBJECT_FACTS) {
              EXPECT_EQ(sliceFactFlags(slice, labels[LAMP], "isa", "Widget"), (int)inv);
              EXPECT_EQ(sliceFactFlags(slice, labels[LAMP], "colour", "red"), (int)inv);
              EXPECT_EQ(sliceFactFlags(slice, labels[LAMP], "size", "3"), (int)ZytKBSlice::FACT_CONSTANT);
              EXPECT_EQ(slice->factCount(), 6u);
              bool linked = false;
              for (u32 i = 0; i < slice->conceptCount(); ++i)
                if (std::string(slice->label(i)) == labels[LAMP])
                  linked = slice->conceptAt(i).flags == ZytKBSlice::CONCEPT_OBJECT &&
                           slice->conceptAt(i).object == lampObject.oid();
              EXPECT_TRUE(linked) << "the lamp's entry not flagged and linked";
            } else {
              EXPECT_EQ(sliceFactFlags(slice, "Puppy", "isa", "Dog"), (int)inv);
              EXPECT_EQ(sliceFactFlags(slice, "Dog", "isa", "Animal"), (int)inv);
              EXPECT_EQ(slice->factCount(), 5u);
            }
          } else {
            EXPECT_EQ(written, ZY_E_OUTOFMEMORY);
            EXPECT_FALSE(codes.empty() || codes.back() != ZY_E_OUTOFMEMORY) << "out of memory not raised";
            EXPECT_EQ(sliceTables(slice), before) << "the slice changed by a write that failed";
          }
          std::vector<std::string>().swap(before);
        }
        sliceHold.release();
        sliceRecord.release();
        constantHold.release();
        lampObject.release();
        for (ZytOIDRef<>& one : c) one.release();
        flushAndClose(session);
      }
      run.recover();
      ASSERT_EQ(store->volumeCount(), 0u);
      if (run.n != 0) {
        EXPECT_EQ(balance.kept(), 0);
      }
    };
    // What the first run makes for good (classes imported, texts) is made
    // before the sweep counts.
    scenario(allocsweep::Run{});
    allocsweep::sweep(row.name, scenario);
  }
}

// Questions to a database with nothing of it in memory, each request
// refused in turn: a query walks every value, or is not made or ends
// failed, with out of memory raised; a fact test
// finds the fact or answers false with out of memory raised; an object's
// concept is found or null with out of memory raised. Never a short answer
// given as whole.
TEST_F(KBOutOfMemoryTest, QuestionsAnsweredWholeOrOutOfMemory) {
  enum { DOOR, COLOUR, RED, GREEN, BLUE, COUNT };
  const char* labels[COUNT] = {nullptr, "colour", "red", "green", "blue"};
  std::string doorLabel;
  {
    VolumeHeader* v = nullptr;
    ZytKBScope* db = scopedDatabase("questions.zy", &v);
    ASSERT_NE(db, nullptr);
    Widget* w = new Widget(21);
    const ZytOIDRef<> object = w->record();
    ASSERT_EQ(store->intern(object, v), 1);
    ASSERT_TRUE(kb->createNamedObject(object, "door", "Widget"));
    ZytOIDRef<> door;
    kb->conceptOfObject(object, door);
    ASSERT_FALSE(door.isNull());
    doorLabel = KnowledgeBase::conceptLabel(door).cStr();
    const ZytOIDRef<> colour = concept(db, "colour");
    for (u32 i = RED; i < COUNT; ++i) ASSERT_TRUE(db->assertFact(door, colour, concept(db, labels[i]), true));
    closeDatabase(v);
  }
  labels[DOOR] = doorLabel.c_str();
  ASSERT_NO_FATAL_FAILURE(makeWhatIsKeptForGood());
  RaisedCodes raised;
  const std::string dir = getenv("ZY_HOST0_DIR");
  const std::string base = dir + "/questions.zy", work = dir + "/work.zy";
  const String workName("host0:work.zy");

  enum Question { QUERY, HAS_FACT, CONCEPT_OF, FOUND_OR_MADE };
  const struct {
    const char* name;
    Question question;
  } cases[] = {{"query walked", QUERY},
               {"fact test", HAS_FACT},
               {"concept of an object", CONCEPT_OF},
               {"concept found or made", FOUND_OR_MADE}};
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    auto scenario = [&](const allocsweep::Run& run) {
      allocsweep::HeapBalance balance;
      {
        VolumeHeader* session = nullptr;
        ZytKBScope* s = nullptr;
        ZytOIDRef<> c[COUNT];
        ZytOIDRef<> object;
        {
          allocsweep::Unrefused unrefused;
          ASSERT_TRUE(copyFileOnHost(base.c_str(), work.c_str()));
          hostWarnings->lines.clear();
          ASSERT_EQ(store->openVolume(workName, VolumeHeader::ACCESS_WRITE, 1, 7, &session), ZY_OK);
          ASSERT_EQ(kb->openVolumeScope(session), ZY_OK);
          s = kb->findScopeOfVolume(session);
          ASSERT_NE(s, nullptr);
          for (u32 i = 0; i < COUNT; ++i) s->findConcept(labels[i], c[i]);
          for (const ZytOIDRef<>& one : c) ASSERT_FALSE(one.isNull());
          kb->objectOfConcept(c[DOOR], object);
          ASSERT_FALSE(object.isNull());
          store->purgeAll();
          session->index()->purge();
          raised.take();
        }
        std::vector<OID> values;  // grown only while requests are not counted
        bool answered = false, failed = false;
        ZytOIDRef<> found;
        StorablePtr query;
        ZytOIDRef<> queryRecord;  // let go after the pointer
        if (row.question == QUERY) {
          query = ZytClientQuery::query(c[DOOR], c[COLOUR]);
          ZytClientQuery* q = query.as<ZytClientQuery>();
          answered = q != nullptr;
          if (q) queryRecord = q->record();
          for (; q && q->isValid(); q->next()) {
            allocsweep::Unrefused unrefused;
            values.push_back(q->value().oid());
          }
          failed = q && q->failed();
        } else if (row.question == HAS_FACT) {
          answered = ZytClientQuery::hasFact(c[DOOR], c[COLOUR], c[BLUE]);
        } else if (row.question == FOUND_OR_MADE) {
          // The concept is there: found, or none made beside it.
          s->findOrCreateConcept(labels[COLOUR], found);
          answered = !found.isNull();
        } else {
          kb->conceptOfObject(object, found);
          answered = !found.isNull();
        }
        {
          allocsweep::Unrefused unrefused;
          const hostmem::Vector<ZyResult> codes = raised.take();
          const bool toldOutOfMemory = !codes.empty() && codes.back() == ZY_E_OUTOFMEMORY;
          if (!run.reached()) {
            EXPECT_TRUE(answered && !failed);
          }
          if (answered && !failed) {
            if (row.question == QUERY) {
              std::vector<OID> expected{c[RED].oid(), c[GREEN].oid(), c[BLUE].oid()};
              std::sort(expected.begin(), expected.end());
              std::sort(values.begin(), values.end());
              EXPECT_EQ(values, expected) << "a walk short of values ended as whole";
            } else if (row.question == CONCEPT_OF) {
              EXPECT_EQ(found.oid(), c[DOOR].oid());
            } else if (row.question == FOUND_OR_MADE) {
              EXPECT_EQ(found.oid(), c[COLOUR].oid());
            }
          } else {
            EXPECT_TRUE(toldOutOfMemory) << (answered ? "a walk ended failed" : "no answer")
                                         << " without out of memory raised";
          }
          EXPECT_EQ(hostWarnings->find("label exists"), nullptr) << "a concept made beside one a look-up missed";
          std::vector<OID>().swap(values);
        }
        query.release();
        queryRecord.release();
        found.release();
        object.release();
        for (ZytOIDRef<>& one : c) one.release();
        flushAndClose(session);
      }
      run.recover();
      ASSERT_EQ(store->volumeCount(), 0u);
      if (run.n != 0) {
        EXPECT_EQ(balance.kept(), 0);
      }
    };
    // What the first run makes for good (classes imported, texts) is made
    // before the sweep counts.
    scenario(allocsweep::Run{});
    allocsweep::sweep(row.name, scenario);
  }
}

// A slice installed into a fresh context, each request refused in turn:
// ZY_OK with every concept, fact (inverse entries and a constant too) and
// object link of the slice in the context, or out of memory raised; never
// facts placed on other concepts or left out of a context answered whole.
TEST_F(KBOutOfMemoryTest, AnInstalledSliceIsWholeOrOutOfMemory) {
  ZytKBContext* memory = kb->defaultContext();
  ASSERT_NE(memory, nullptr);
  Widget* w = new Widget(31);
  const ZytOIDRef<> object = w->record();
  ASSERT_TRUE(kb->createNamedObject(object, "lamp", "Widget"));
  ZytOIDRef<> lamp;
  kb->conceptOfObject(object, lamp);
  ASSERT_FALSE(lamp.isNull());
  const std::string lampLabel = KnowledgeBase::conceptLabel(lamp).cStr();
  const char* const colours[] = {"red", "green", "blue"};
  ZytKBConstValue* three = new ZytKBConstValue(new ZytKBConstValueInt(3));
  const StorablePtr holdThree(three);
  ZytKBSlice* slice = new ZytKBSlice();
  const StorablePtr sliceHold(slice);
  {
    const ZytOIDRef<> colour = concept(memory, "colour"), size = concept(memory, "size");
    for (const char* c : colours) ASSERT_TRUE(memory->assertFact(lamp, colour, concept(memory, c), true));
    ASSERT_TRUE(memory->assertValueFact(lamp, size, three->record(), false));
    ASSERT_EQ(slice->addObjectFacts(lamp, object), ZY_OK);
  }
  // A fresh knowledge base: the slice's concepts are made anew, none reused.
  lamp.release();
  KnowledgeBase::reset();
  kb = KnowledgeBase::instance();
  ZytOIDRef<> resolved;
  store->resolve(object.oid(), resolved);
  const bool linkable = !resolved.isNull();
  resolved.release();
  ASSERT_NO_FATAL_FAILURE(makeWhatIsKeptForGood());
  RaisedCodes raised;

  auto scenario = [&](const allocsweep::Run& run) {
    allocsweep::HeapBalance balance;
    {
      ZytKBContext* context = nullptr;
      StorablePtr contextHold;
      ZytOIDRef<> contextRecord;  // let go after the pointer
      {
        allocsweep::Unrefused unrefused;
        context = new ZytKBContext();
        contextHold = StorablePtr(context);
        contextRecord = context->record();
        raised.take();
      }
      const ZyResult installed = slice->install(context);
      allocsweep::Unrefused unrefused;
      const hostmem::Vector<ZyResult> codes = raised.take();
      if (!run.reached()) {
        EXPECT_EQ(installed, ZY_OK);
      }
      if (installed == ZY_OK) {
        auto in = [context](const char* label) {
          ZytOIDRef<> out;
          context->findConcept(label, out);
          return out;
        };
        const ZytOIDRef<> l = in(lampLabel.c_str()), c = in("colour"), sz = in("size");
        ASSERT_FALSE(l.isNull() || c.isNull() || sz.isNull()) << "a concept of the slice missing";
        for (const char* name : colours) {
          const ZytOIDRef<> v = in(name);
          ASSERT_FALSE(v.isNull()) << name;
          EXPECT_TRUE(context->hasFact(l, c, v, nullptr)) << "lamp colour " << name << " missing";
          EXPECT_TRUE(context->hasFact(c, v, l, nullptr)) << "the inverse entry of " << name << " missing";
        }
        EXPECT_TRUE(context->hasFact(l, in("isa"), in("Widget"), nullptr)) << "lamp isa Widget missing";
        bool sized = false;
        KBFactIterator it;
        for (it.init(context, l, sz); !it.atEnd(); it.next()) {
          StorablePtr hold;
          ASSERT_EQ(it.value().deref(hold), ZY_OK);
          const ZytKBConstValue* v = dynamic_cast<ZytKBConstValue*>(hold.get());
          sized = v && v->intValue() == 3;
        }
        EXPECT_TRUE(sized) << "lamp size 3 missing";
        if (linkable) {
          ZytOIDRef<> mapped;
          context->conceptOfObject(object, mapped);
          EXPECT_EQ(mapped, l) << "the object not linked to its concept";
        }
      } else {
        EXPECT_EQ(installed, ZY_E_OUTOFMEMORY);
        EXPECT_FALSE(codes.empty() || codes.back() != ZY_E_OUTOFMEMORY) << "out of memory not raised";
      }
      contextHold.release();
      contextRecord.release();
    }
    run.recover();
    store->purgeAll();
    if (run.n != 0) {
      EXPECT_EQ(balance.kept(), 0);
    }
  };
  // What the first run makes for good (classes imported, texts) is made
  // before the sweep counts.
  scenario(allocsweep::Run{});
  allocsweep::sweep("slice installed", scenario);
}

}  // namespace
