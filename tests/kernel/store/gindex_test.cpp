// Generic indexes: string keys to ids, several ids under one key, kept in a
// volume like any stored object.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <random>
#include <sstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fake_store.h"
#include "kernel/store/gindex.h"
#include "kernel/store/oididx.h"
#include "kernel/store/storei.h"
#include "kernel/store/vol.h"
#include "memmedia.h"
#include "oracle.h"
#include "support/freshstore.h"

namespace {

// Runs a generic index through adding, searching, removing and storing, and checks each answer
// against something outside the index: fixed lists, a std::set model, a Python reader of the
// stored bytes, or the figures expected after a volume is reopened. Text becomes an index key
// through one helper, and another walks a cursor to list the index's pairs in order. Comparing
// that list with the model position by position works only if the model sorts as the index does,
// which the comparator is for. The fixture gives each test a new store and resets the in-memory
// files.
IndexKey* key(const std::string& text) { return new IndexKeyString(String(text.c_str())); }

std::vector<std::pair<std::string, OID>> entries(ZytGenericIndex& index) {
  std::vector<std::pair<std::string, OID>> out;
  for (ZytGenericIndex::Cursor c(index, true); c.isValid(); c.step(1)) {
    // Holds the key while its text is copied out, so the returned pairs don't depend on the cursor
    // or the tree.
    const POS<IndexKey> k = c.currentKey();
    out.push_back({static_cast<IndexKeyString*>(k.get())->text().cStr(), c.currentValue()});
  }
  return out;
}

// Orders by text as strcmp does, then by the index's own id comparison. Pairs that differ only in
// id stay distinct, and a full duplicate is refused by the set just as add refuses it.
struct PairLess {
  bool operator()(const std::pair<std::string, OID>& a, const std::pair<std::string, OID>& b) const {
    const int c = strcmp(a.first.c_str(), b.first.c_str());
    if (c) return c < 0;
    return BTreeElement<OID>::less(a.second, b.second);
  }
};

class GenericIndexTest : public ::testing::Test {
protected:
  void SetUp() override {
    freshObjectStore();
    MemFiles::reset();
  }
};

TEST_F(GenericIndexTest, PairsUnderOneKey) {
  ZytGenericIndex* index = new ZytGenericIndex(120);
  // The pin holds the index for the whole test; the raw pointer is good only as long as it does.
  StorablePtr pin(index);
  const OID a(1, 0, 1), b(1, 0, 2);
  // The pair is unique, not the key: a new id under "Thing" answers 1, the same id again 0.
  EXPECT_EQ(index->add(key("Thing"), a), 1);
  EXPECT_EQ(index->add(key("Thing"), a), 0);
  EXPECT_EQ(index->add(key("Thing"), b), 1);
  EXPECT_EQ(entries(*index).size(), 2u);
  OID found;
  ASSERT_TRUE(index->findFirst(key("Thing"), found));
  EXPECT_TRUE(found == a || found == b);
  EXPECT_FALSE(index->findFirst(key("thing"), found));
  // Each removal by key takes one entry, so the two ids need two calls and the third finds
  // nothing.
  EXPECT_TRUE(index->remove(key("Thing")));
  EXPECT_TRUE(index->remove(key("Thing")));
  EXPECT_FALSE(index->remove(key("Thing")));
  // strcmp order: upper case before lower case, the empty text first.
  for (const char* t : {"abc", "Abc", "", "b"}) index->add(key(t), a);
  const auto e = entries(*index);
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(e[0].first, "");
  EXPECT_EQ(e[1].first, "Abc");
  EXPECT_EQ(e[2].first, "abc");
  EXPECT_EQ(e[3].first, "b");
}

TEST_F(GenericIndexTest, MatchesModelAtSmallOrder) {
  // With order 4 and up to 240 pairs (60 texts by 4 ids), the tree has to grow well beyond one
  // node.
  ZytGenericIndex* index = new ZytGenericIndex(4);
  StorablePtr pin(index);
  std::set<std::pair<std::string, OID>, PairLess> model;
  // The fixed seed repeats the same steps on every run, so a reported step number can be
  // reproduced.
  std::mt19937 rng(5);
  for (int step = 0; step < 1500; ++step) {
    const std::string text = "k" + std::to_string(rng() % 60);
    if (rng() % 3) {
      const OID id(2, 0, rng() % 4);
      EXPECT_EQ(index->add(key(text), id), model.insert({text, id}).second ? 1 : 0);
    } else {
      OID first;
      const bool present = index->findFirst(key(text), first);
      // The ids used are (2, 0, 0) to (2, 0, 3), so a zero id sorts ahead of them and lower_bound
      // lands on the text's first pair, if it has one. Otherwise it lands on a later text or the
      // end, hence both tests below.
      auto it = model.lower_bound({text, OID(0, 0, 0)});
      ASSERT_EQ(present, it != model.end() && it->first == text);
      if (present) {
        // The entry a search meets is the one removed.
        ASSERT_TRUE(index->remove(key(text)));
        ASSERT_EQ(model.erase({text, first}), 1u);
      }
    }
    const auto e = entries(*index);
    // Must come before std::equal, which takes no end for the model and would run past it if the
    // index had more entries.
    ASSERT_EQ(e.size(), model.size()) << step;
    ASSERT_TRUE(std::equal(e.begin(), e.end(), model.begin(),
                           [](const std::pair<std::string, OID>& x, const std::pair<std::string, OID>& y) {
                             return x.first == y.first && x.second == y.second;
                           }))
        << step;
  }
}

std::string hexOf(const DStream& s) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (u32 i = 0; i < s.length(); ++i) {
    out += digits[s.data()[i] >> 4];
    out += digits[s.data()[i] & 15];
  }
  return out;
}

// The stored bytes of an index node, decoded from the format's tables by a
// reader written in python: each vector goes out under the id of the class
// the stored form names.
TEST_F(GenericIndexTest, NodesStoreTheirVectorsUnderTheFormatsClassIds) {
  ZytGenericIndex* index = new ZytGenericIndex(4);
  StorablePtr pin(index);
  for (u32 n = 0; n < 12; ++n) index->add(key("k" + std::to_string(n)), OID(3, 0, n));
  StorablePtr rootHold;
  ASSERT_EQ(index->root().deref(rootHold), ZY_OK);
  GenericIndexTree::Node* root = static_cast<GenericIndexTree::Node*>(rootHold.get());
  ASSERT_FALSE(root->children()[0].isNull());  // an inner node
  DStream bytes;
  ASSERT_EQ(bytes.writeObject(*root), ZY_OK);
  std::ostringstream script;
  // The script reads a number as 'i' and four little-endian bytes, an id as '@' and three numbers
  // (1 + 3 * 5 = 16 bytes), and a text as '[', a length, 'B' and the bytes. It expects keys, then
  // as many values, then one more child than keys, and must end exactly at the last byte.
  script << "import hashlib\n"
            "def cid(name):\n"
            "  d = hashlib.md5(name.encode()).digest()\n"
            "  return (int.from_bytes(d[8:12], 'big'), int.from_bytes(d[4:8], 'big') & 0x0FFFFFFF,\n"
            "          int.from_bytes(d[0:4], 'big'))\n"
            "b = bytes.fromhex('" << hexOf(bytes) << "')\n"
            "at = 0\n"
            "def i():\n"
            "  global at\n"
            "  assert b[at] == ord('i'), at\n"
            "  at += 5\n"
            "  return int.from_bytes(b[at - 4:at], 'little')\n"
            "def oid():\n"
            "  global at\n"
            "  assert b[at] == ord('@'), at\n"
            "  at += 1\n"
            "  return (i(), i(), i())\n"
            "def text():\n"
            "  global at\n"
            "  n = int.from_bytes(b[at + 1:at + 5], 'little')\n"
            "  assert b[at] == ord('[') and b[at + 5] == ord('B')\n"
            "  at += 6 + n\n"
            "node = oid(); word = i(); parent = oid()\n"
            "keys = oid(); n = i()\n"
            "for k in range(n):\n"
            "  assert oid() == cid('POS<IndexKey>') and oid() == cid('IndexKeyString')\n"
            "  text()\n"
            "values = oid(); assert i() == n\n"
            "for k in range(n): oid()\n"
            "children = oid(); assert i() == n + 1\n"
            "for k in range(n + 1): oid()\n"
            "assert at == len(b)\n"
            "print(node == cid('BTreeNode<POS<IndexKey>,OID,0>'), word, parent == (0, 0, 0),\n"
            "      keys == cid('StreamableOrderedVector<POS<IndexKey>>'), values == cid('StreamableVector<OID>'),\n"
            "      children == cid('StreamableVector<ZytOIDRef<BTreeNode<POS<IndexKey>,OID,0>>>'), n)\n";
  EXPECT_EQ(runPython(script.str()), "True 4 True True True True " + std::to_string(root->count()) + "\n");

  // Nodes written before under the plain vector ids read the same.
  std::string old(reinterpret_cast<const char*>(bytes.data()), bytes.length());
  // Writing the id through a DStream gives the same 16 bytes it has inside the node, so it can be
  // searched for and replaced there.
  auto idBytes = [](const OID& id) {
    DStream s;
    s.writeOid(id);
    return std::string(reinterpret_cast<const char*>(s.data()), s.length());
  };
  const std::pair<OID, OID> swaps[] = {
      {storedClassId<StreamableOrderedVector<POS<IndexKey>>>(), storedClassId<StreamableVector<POS<IndexKey>>>()},
      {storedClassId<StreamableVector<ZytOIDRef<GenericIndexTree::Node>>>(),
       storedClassId<StreamableVector<GenericIndexTree::Node::Link>>()}};
  for (const auto& swap : swaps) {
    const size_t at = old.find(idBytes(swap.first));
    ASSERT_NE(at, std::string::npos);
    // Both ids take 16 bytes, so nothing after the replaced one moves.
    old.replace(at, 16, idBytes(swap.second));
  }
  // The length is passed because the bytes contain zeros, which would end a C string early.
  DStream in(0, String(old.data(), (u32)old.size()), nullptr);
  ZytStreamable* made = nullptr;
  ASSERT_EQ(in.readPolymorphic(made), ZY_OK);
  std::unique_ptr<GenericIndexTree::Node> node(dynamic_cast<GenericIndexTree::Node*>(made));
  ASSERT_NE(node, nullptr);
  // The loop below indexes both nodes by the same k, so the counts have to agree first.
  ASSERT_EQ(node->count(), root->count());
  for (u32 k = 0; k < node->count(); ++k)
    EXPECT_EQ(static_cast<IndexKeyString*>(node->keys()[k].get())->text(),
              static_cast<IndexKeyString*>(root->keys()[k].get())->text());
}

RAMedia* memMedia(const String& path) { return new MemMedia(path.cStr()); }

TEST_F(GenericIndexTest, StoredIndexComesBackFromItsVolume) {
  // Has to be set before the first open, and it stays set across the reopening so that both opens
  // go through MemMedia.
  VolumeHeader::setMediaFactory(&memMedia);
  ObjectStore* store = ObjectStore::instance();
  VolumeHeader* v = nullptr;
  ASSERT_EQ(store->openVolume(String("names.zy"), 4, 1, 7, &v), ZY_OK);
  OID indexId;
  {
    ZytGenericIndex* index = new ZytGenericIndex(4);
    StorablePtr pin(index);
    // The index is interned while still empty, so the nodes made by the later adds must reach the
    // volume through it.
    ASSERT_EQ(store->intern(index->record(), v), 1);
    // Only the id leaves this block; the pin ends with it, and the index is later looked up by id
    // in the reopened volume.
    indexId = index->oid();
    for (u32 n = 0; n < 400; ++n) index->add(key("name" + std::to_string(n)), OID(3, 0, n));
    for (u32 n = 0; n < 400; n += 4) ASSERT_TRUE(index->remove(key("name" + std::to_string(n))));
  }
  EXPECT_GT(v->index()->nodeRecordCount(), 0u);
  store->flushAll();
  store->closeVolume(v);
  ASSERT_EQ(store->openVolume(String("names.zy"), 0, 1, 1, &v), ZY_OK);
  ZytOIDRef<> ref;
  store->find(indexId, ref, nullptr);
  ASSERT_FALSE(ref.isNull());
  // Capturing starts before the deref that loads the index, so a warning from that load is seen.
  CaptureLogger* warnings = captureChannel(Utils::LOG_WARNING);
  StorablePtr p;
  ASSERT_EQ(ref.deref(p), ZY_OK);
  ZytGenericIndex* index = dynamic_cast<ZytGenericIndex*>(p.get());
  ASSERT_NE(index, nullptr);
  // A tree is charged 28 and its root node's charge: 28 and three vectors
  // of 12 plus capacity times 16 (keys), 12 (ids) and 4 (children).
  EXPECT_FALSE(warnings->saw("no loadsize"));
  StorablePtr rootHold;
  ASSERT_EQ(index->root().deref(rootHold), ZY_OK);
  GenericIndexTree::Node* root = static_cast<GenericIndexTree::Node*>(rootHold.get());
  // Counts capacity, not entries in use. With capacities of 4, 4 and 5, for example, it would be
  // 28 + 76 + 60 + 32 = 196, and the index 224.
  const u32 rootCharge = 28 + (12 + root->keys().capacity() * 16) + (12 + root->values().capacity() * 12) +
                         (12 + root->children().capacity() * 4);
  EXPECT_EQ(index->memorySize(), 28 + rootCharge);
  EXPECT_EQ(ZytGenericIndex(120).memorySize(), 28u);
  for (u32 n = 0; n < 400; ++n) {
    OID found;
    // Every fourth name was removed: name8 must be missing, while name9 must give (3, 0, 9).
    ASSERT_EQ(index->findFirst(key("name" + std::to_string(n)), found), n % 4 != 0) << n;
    if (n % 4) {
      EXPECT_TRUE(found == OID(3, 0, n));
    }
  }
  EXPECT_EQ(entries(*index).size(), 300u);
  store->closeVolume(v);
  // The factory is static and would otherwise still serve volumes opened by later tests.
  VolumeHeader::setMediaFactory(nullptr);
}

}  // namespace
