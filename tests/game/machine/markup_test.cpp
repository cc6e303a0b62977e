// Index sets, index nodes and markers kept in the knowledge base.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "api/api_fixture.h"
#include "game/machine/markup.h"
#include "support/allocsweep.h"

namespace {

using namespace Zy;

// Copies the indices in the order the set holds them, so a comparison also checks that order. A
// null set gives an empty vector, which lets the failing cases below expect {}.
std::vector<u32> indices(IndexSetEd* set) {
  std::vector<u32> out;
  for (u32 i = 0; set && i < set->count(); ++i) out.push_back(set->at(i));
  return out;
}

// A target whose markers are a fixed table.
class TableTarget : public Com::ComObject<IndexMarkerEd, TableTarget> {
public:
  std::map<std::string, std::vector<u32>> markers;
  // A null name is looked up as the empty string, and an unknown one leaves out null and answers
  // ZY_E_INVALIDARG. Each table row needs at least one index, since the first is read without a
  // check.
  ZyResult markupSet(const char* name, s32 flags, IndexSetEd** out) override {
    *out = nullptr;
    auto found = markers.find(name ? name : "");
    if (found == markers.end()) return ZY_E_INVALIDARG;
    // No Release follows here: the reference from create() goes to the caller through out.
    IndexSetImpl* set = IndexSetImpl::create();
    // The marker's own index, then with bit 0 what lies below it.
    set->add(found->second[0]);
    // Starts at 1 because the marker's own index is already in. With {3, 4, 5}, flags 1 gives 3,
    // 4, 5 while flags 2 gives just 3, as only bit 0 is tested.
    for (size_t i = 1; (flags & 1) && i < found->second.size(); ++i) set->add(found->second[i]);
    *out = set;
    return ZY_OK;
  }
};

// The bracketed value is passed on unchanged, so a case can give 2 and check that bits above the
// lowest are ignored.
ComRef<IndexNodeEd> leaf(const char* name, s32 bracketed = 0) {
  ComRef<MarkupIndexNodeEd> node = createView<MarkupIndexNodeEd>(CLSID_MarkupIndexNodeImpl);
  node->setName(name);
  node->setBracketed(bracketed);
  return ComRef<IndexNodeEd>(node.get());
}

// Either child may be null. Callers pass get() of temporaries that are gone before the tree is
// evaluated, so the node has to hold its own references to its children.
ComRef<IndexNodeEd> op(s32 code, IndexNodeEd* left, IndexNodeEd* right) {
  ComRef<OperatorIndexNodeEd> node = createView<OperatorIndexNodeEd>(CLSID_OperatorIndexNodeImpl);
  node->setOperator(code);
  node->setChild(0, left);
  node->setChild(1, right);
  return ComRef<IndexNodeEd>(node.get());
}

ComRef<IndexNodeEd> all() { return createView<IndexNodeEd>(CLSID_CompleteIndexNodeImpl); }

struct Evaluated {
  ZyResult result;
  std::vector<u32> set;
};

// Returns the result together with the indices, so that one case can check both; if no set was
// handed out, the indices are empty.
Evaluated evaluate(IndexNodeEd* node, IndexMarkerEd* target, u32 count) {
  ComRef<IndexSetEd> set;
  const ZyResult r = node->evaluate(target, count, set.out());
  return {r, indices(set.get())};
}

TEST(IndexNodes, Evaluation) {
  // Allocated with new because it is reference counted; the Release at the end of the test gives
  // this reference back.
  TableTarget* target = new TableTarget;
  // The rows overlap on purpose: hand (4) lies within arm (3, 4, 5), so hand minus bracketed arm
  // must come out empty, while leg shares nothing with arm.
  target->markers = {{"arm", {3, 4, 5}}, {"leg", {1, 2}}, {"hand", {4}}};
  struct Case {
    const char* what;
    ComRef<IndexNodeEd> node;
    u32 count;
    ZyResult result;
    std::vector<u32> set;
  };
  // An operand's failure is treated in two ways: with both children present it counts as an empty
  // set, so tail united with leg gives {1}, but with no right child the left one's failure becomes
  // the result.
  const Case cases[] = {
      {"all of 0", all(), 0, ZY_OK, {}},
      {"all of 4", all(), 4, ZY_OK, {0, 1, 2, 3}},
      {"marker alone", leaf("arm"), 9, ZY_OK, {3}},
      {"marker bracketed", leaf("arm", 1), 9, ZY_OK, {3, 4, 5}},
      {"flag bits beyond 0 do not bracket", leaf("arm", 2), 9, ZY_OK, {3}},
      {"no such marker", leaf("tail"), 9, ZY_E_INVALIDARG, {}},
      {"union keeps left then right", op(0, leaf("leg", 1).get(), leaf("arm", 1).get()), 9, ZY_OK, {1, 2, 3, 4, 5}},
      {"union with itself", op(0, leaf("arm", 1).get(), leaf("arm", 1).get()), 9, ZY_OK, {3, 4, 5}},
      {"any code but 1 is a union", op(7, leaf("leg").get(), leaf("hand").get()), 9, ZY_OK, {1, 4}},
      {"difference", op(1, all().get(), leaf("arm", 1).get()), 7, ZY_OK, {0, 1, 2, 6}},
      {"difference by a superset", op(1, leaf("hand").get(), leaf("arm", 1).get()), 9, ZY_OK, {}},
      {"left alone", op(1, leaf("leg", 1).get(), nullptr), 9, ZY_OK, {1, 2}},
      {"left alone passes its failure", op(1, leaf("tail").get(), nullptr), 9, ZY_E_INVALIDARG, {}},
      {"no left", op(0, nullptr, leaf("leg").get()), 9, ZY_E_INVALIDARG, {}},
      {"a failing operand counts as empty", op(0, leaf("tail").get(), leaf("leg").get()), 9, ZY_OK, {1}},
  };
  // The checks are EXPECTs, which do not leave the test, so the remaining cases and the final
  // Release still run after a mismatch.
  for (const Case& c : cases) {
    const Evaluated e = evaluate(c.node.get(), target, c.count);
    EXPECT_EQ(e.result, c.result) << c.what;
    EXPECT_EQ(e.set, c.set) << c.what;
  }
  // A markup leaf needs a target.
  EXPECT_EQ(evaluate(leaf("arm").get(), nullptr, 9).result, ZY_E_INVALIDARG);
  target->Release();
}

TEST(IndexNodes, OperatorChildrenOutsideTheirRangeAreRefused) {
  ComRef<OperatorIndexNodeEd> node = createView<OperatorIndexNodeEd>(CLSID_OperatorIndexNodeImpl);
  EXPECT_EQ(node->operatorCode(), 0);
  ComRef<IndexNodeEd> child;
  // An unset child is no error: the call succeeds and hands out null. Only an index beyond 1 is
  // refused, for reading and setting alike.
  EXPECT_EQ(node->child(0, child.out()), ZY_OK);
  EXPECT_FALSE(child);
  EXPECT_EQ(node->setChild(2, all().get()), ZY_E_INVALIDARG);
  EXPECT_EQ(node->child(2, child.out()), ZY_E_INVALIDARG);
  ComRef<IndexSetEd> set = createView<IndexSetEd>(CLSID_IndexSetImpl);
  // The second 4 is dropped and the order of adding is kept, so the set holds 4, 1. Index 2 is
  // then one past the end and reads as 0xFFFFFFFF.
  set->add(4);
  set->add(4);
  set->add(1);
  EXPECT_EQ(indices(set.get()), (std::vector<u32>{4, 1}));
  EXPECT_EQ(set->at(2), 0xFFFFFFFFu);
}

class Markers : public ApiTest {
protected:
  void SetUp() override {
    ApiTest::SetUp();
    open(3);
  }
  // Handles go before the base fixture is torn down, the markup first because it was given both
  // the object and the database.
  void TearDown() override {
    markup.reset();
    thing = Zy::Object();
    database = Zy::Database();
    ApiTest::TearDown();
  }
  // Flags 3 makes a new creature; other flags look up the stored one by name, so a test must have
  // opened with 3 first. The markup needs both its object and its database before it can set
  // markers.
  void open(int flags) {
    database = Zy::Database(path("markers.zy").c_str(), flags);
    ASSERT_TRUE(database.isValid());
    markup = createView<IndexMarkupEd>(CLSID_IndexMarkupImpl);
    thing = flags == 3 ? Zy::Object(makeThing("creature", database)) : Zy::findByName<Zy::Object>("creature", storedClassName<Thing>());
    ASSERT_TRUE(thing.isValid());
    markup->setObject(thing);
    markup->setDatabase(database);
  }
  void close() {
    markup.reset();
    thing = Zy::Object();
    database = Zy::Database();
  }
  // The map sorts by name, so comparisons do not depend on the iterator's order. At least one
  // marker must exist, since markers() fails before that.
  std::map<std::string, u32> listed() {
    std::map<std::string, u32> out;
    ComRef<IndexMarkupIteratorEd> it;
    EXPECT_EQ(markup->markers(it.out()), ZY_OK);
    for (; it && it->isValid(); it->next()) out[it->name().text()] = it->index();
    return out;
  }
  // Turns "not found" into 0xFFFFFFFF. The 0xDEAD start value would show through if a marker were
  // reported found without its index being written.
  u32 find(const char* name) {
    u32 index = 0xDEAD;
    return markup->findMarker(name, &index) ? index : 0xFFFFFFFFu;
  }

  Zy::Database database;
  Zy::Object thing;
  ComRef<IndexMarkupEd> markup;
};

TEST_F(Markers, SetFoundListedAndKeptByTheDatabase) {
  EXPECT_EQ(markup->setMarker("gun", 12), ZY_OK);
  EXPECT_EQ(markup->setMarker("head", 3), ZY_OK);
  EXPECT_EQ(markup->setMarker("gun", 14), ZY_OK);
  EXPECT_EQ(find("gun"), 14u);
  EXPECT_EQ(find("head"), 3u);
  EXPECT_EQ(find("tail"), 0xFFFFFFFFu);
  EXPECT_EQ(find(""), 0xFFFFFFFFu);
  EXPECT_EQ(markup->findMarker(nullptr, nullptr), 0u);
  // Setting twice leaves one value and one listing.
  EXPECT_EQ(listed(), (std::map<std::string, u32>{{"gun", 14}, {"head", 3}}));
  const Concept c = Concept::of(thing);
  // Each marker name has its own relation, the prefix followed by the name. Counting its values
  // directly shows whether setting 14 replaced the 12 or was added beside it, which would count 2.
  const Concept gun = Concept::find("_ZY_markup_gun");
  int values = 0;
  for (Object q = ZytClientQuery::query(c, gun); ZytClientQuery::isValid(q); ZytClientQuery::next(q)) ++values;
  EXPECT_EQ(values, 1);

  close();
  // Flags 1 takes the lookup path of open(), so the new markup object has to get its markers from
  // the database.
  open(1);
  EXPECT_EQ(find("gun"), 14u);
  EXPECT_EQ(find("head"), 3u);
  EXPECT_EQ(listed(), (std::map<std::string, u32>{{"gun", 14}, {"head", 3}}));
}

TEST_F(Markers, Refusals) {
  EXPECT_EQ(markup->setMarker("", 1), ZY_E_FAIL);
  EXPECT_EQ(markup->setMarker(nullptr, 1), ZY_E_FAIL);
  // This markup has neither object nor database. Setting and listing answer ZY_E_FAIL, whereas
  // findMarker answers 0, its value for not found.
  ComRef<IndexMarkupEd> none = createView<IndexMarkupEd>(CLSID_IndexMarkupImpl);
  EXPECT_EQ(none->setMarker("gun", 1), ZY_E_FAIL);
  EXPECT_EQ(none->findMarker("gun", nullptr), 0u);
  ComRef<IndexMarkupIteratorEd> it;
  EXPECT_EQ(none->markers(it.out()), ZY_E_FAIL);
  EXPECT_FALSE(it);
  // Before any marker exists there is no marker relation at all.
  EXPECT_EQ(markup->markers(it.out()), ZY_E_FAIL);
}

// The markers listed with each request refused in turn: every marker with
// its index, or out of memory and no iterator. A list short of a marker is
// never handed out.
TEST_F(Markers, MarkersListedWithoutMemoryAreAllThereOrNone) {
  const std::map<std::string, u32> all{{"gun", 12}, {"head", 3}, {"tail", 7}, {"left", 1}, {"right", 2}};
  for (const auto& m : all) ASSERT_EQ(markup->setMarker(m.first.c_str(), m.second), ZY_OK);
  // Confirms the full list while memory is available, so a short list in the sweep can be put down
  // to a refused request.
  ASSERT_EQ(listed(), all);
  allocsweep::sweep("markers listed", [&](const allocsweep::Run& run) {
    ComRef<IndexMarkupIteratorEd> it;
    const ZyResult r = markup->markers(it.out());
    // Comes before the checks because they build a map and strings and so need memory themselves.
    run.recover();
    if (r == ZY_OK) {
      std::map<std::string, u32> got;
      for (; it && it->isValid(); it->next()) got[it->name().text()] = it->index();
      EXPECT_EQ(got, all) << "a list short of a marker";
    } else {
      EXPECT_EQ(r, ZY_E_OUTOFMEMORY);
      EXPECT_FALSE(it);
    }
  });
}

}  // namespace
