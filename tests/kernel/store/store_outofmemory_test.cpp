// A volume session with every allocation refused in turn: objects changed,
// removed, interned and committed, the volume closed. Opened again with memory back,
// the file holds the state before the session or the state after it, whole:
// never a part of each, never less than was committed before. And a small
// tree that splits and merges: every entry goes in or out whole, or not at
// all.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include <vector>

#include "kernel/store/btree.h"
#include "kernel/store/classreg.h"
#include "kernel/store/dstream.h"
#include "kernel/store/gindex.h"
#include "kernel/store/oididx.h"
#include "kernel/store/storable.h"
#include "kernel/store/storedarray.h"
#include "kernel/store/storei.h"
#include "kernel/store/vol.h"
#include "kernel/store/wnminfo.h"
#include "memmedia.h"
#include "storedcount.h"
#include "utils/dlist.h"
#include "support/allocsweep.h"
#include "support/asflushed.h"
#include "support/freshstore.h"
#include "support/sweeptools.h"
#include "sys/ps2/sysplatform.h"
#include "sys/ps2/sysstartup.h"
#include "utils/log.h"
#include "utils/result.h"
#include "support/scratchdir.h"

// A stored number and a text; what it holds is in the engine's own types.
class SessionNote : public ZytStorable<SessionNote> {
public:
  SessionNote() : ZytStorable<SessionNote>(static_cast<const OID*>(nullptr)) {}
  SessionNote(u32 n, const char* words) : number(n), text(words) {}

  ZyResult write(DStream& s) override {
    s.writeUInt32(number);
    s.writeString(text);
    return ZY_OK;
  }
  ZyResult read(DStream& s) override {
    ZyResult r = s.readUInt32(number);
    if (ZY_SUCCEEDED(r)) r = s.readString(text);
    return r;
  }
  const ZytOIDRefBase& nativeClass() override { return nativeClassRefOf<SessionNote>(); }
  String className() override { return storedClassName<SessionNote>(); }

  u32 number = 0;
  String text;
};
ZY_REGISTER_STORABLE(SessionNote)

namespace {

const char kWords[] = "a note of some length, stored and read back";

class StoreOutOfMemoryTest : public ::testing::Test {
protected:
  void SetUp() override {
    sysStartupReset();
    dir = scratch::makeDir("storeoom");
    ASSERT_FALSE(dir.empty());
    setenv("ZY_HOST0_DIR", dir.c_str(), 1);
    sysStartup("");
    store = freshObjectStore();
    errors = captureOnHost(Utils::LOG_ERROR);
    captureOnHost(Utils::LOG_WARNING);
    // The thread's last-error entry is made once, before any request is
    // refused.
    Utils::clearLastError();
  }
  void TearDown() override {
    while (store->volumeCount()) store->closeVolume(store->volumeAt(1));
    sysStartupReset();
    scratch::removeDir(dir);
  }

  // A note made whole (record and text), or null. The record is held,
  // so that the note goes with it when it is not stored.
  static SessionNote* makeNote(u32 number, ZytOIDRef<>& record, StorablePtr& pin) {
    SessionNote* note = wholeOrNull(new (std::nothrow) SessionNote(number, kWords));
    if (!note) return nullptr;
    record = note->record();
    pin = StorablePtr(note);
    return note->text == String(kWords) ? note : nullptr;
  }

  // A volume of notes 0..count-1, written and closed; their ids in ids.
  void writeNotes(const String& path, u32 count, OID* ids) {
    VolumeHeader* v = nullptr;
    ASSERT_EQ(store->openVolume(path, VolumeHeader::ACCESS_WRITE, 1, 7, &v), ZY_OK);
    for (u32 i = 0; i < count; ++i) {
      ZytOIDRef<> record;
      StorablePtr pin;
      SessionNote* note = makeNote(i, record, pin);
      ASSERT_NE(note, nullptr);
      ASSERT_EQ(store->intern(note->record(), v), 1);
      ids[i] = note->oid();
    }
    ASSERT_EQ(store->flushAll(), ZY_OK);
    ASSERT_EQ(store->closeVolume(v), 1);
  }

  // The note stored under an id, or null.
  SessionNote* stored(const OID& id, StorablePtr& hold) {
    ZytOIDRef<> ref;
    store->find(id, ref, nullptr);
    hold.release();
    if (ref.isNull() || ZY_FAILED(ref.deref(hold))) return nullptr;
    return dynamic_cast<SessionNote*>(hold.get());
  }

  std::string dir;
  ObjectStore* store = nullptr;
  HostLogger* errors = nullptr;
};

TEST_F(StoreOutOfMemoryTest, ASessionIsReadBackBeforeOrAfterWhole) {
  const u32 kBase = 24, kAdded = 6, kChanged = 5;
  const u32 kRemoved[2] = {1, 22};
  const String base("host0:base.zy"), work("host0:work.zy");
  OID baseIds[kBase];
  ASSERT_NO_FATAL_FAILURE(writeNotes(base, kBase, baseIds));
  const std::string basePath = dir + "/base.zy", workPath = dir + "/work.zy";
  // The work file as the session's flush left it (before the close flushes
  // again with memory back and repairs what a bad flush wrote), and as the
  // close left it: each read back under the work file's name.
  const std::string flushedPath = dir + "/flushed.zy", closedPath = dir + "/closed.zy";

  allocsweep::sweep("volume session", [&](const allocsweep::Run& run) {
    ASSERT_TRUE(copyFileOnHost(basePath.c_str(), workPath.c_str()));
    errors->lines.clear();
    allocsweep::HeapBalance balance;
    // What the session was told: the changed and removed notes, the new
    // ones that went in, and whether a flush answered success.
    bool changed[kChanged] = {};
    bool removed[2] = {};
    OID added[kAdded];
    bool interned[kAdded] = {};
    ZyResult opened = ZY_OK, flushed = ZY_E_FAIL;
    {
      VolumeHeader* v = nullptr;
      opened = store->openVolume(work, VolumeHeader::ACCESS_WRITE, 1, 7, &v);
      if (ZY_SUCCEEDED(opened)) {
        for (u32 i = 0; i < kChanged; ++i) {
          StorablePtr hold;
          if (SessionNote* note = stored(baseIds[i * 4], hold)) {
            note->number += 1000;
            note->setModified(true);
            changed[i] = true;
          }
        }
        for (u32 k = 0; k < 2; ++k) {
          ZytOIDRef<> ref;
          store->find(baseIds[kRemoved[k]], ref, nullptr);
          removed[k] = !ref.isNull() && ref.destroy() == ZY_OK;
        }
        for (u32 i = 0; i < kAdded; ++i) {
          ZytOIDRef<> record;
          StorablePtr pin;
          SessionNote* note = makeNote(100 + i, record, pin);
          if (!note) continue;
          added[i] = note->oid();
          interned[i] = store->intern(note->record(), v) == 1;
        }
        flushed = store->flushAll();
        EXPECT_TRUE(copyFileOnHost(workPath.c_str(), flushedPath.c_str()));
        EXPECT_EQ(store->closeVolume(v), 1);
      } else {
        EXPECT_TRUE(copyFileOnHost(workPath.c_str(), flushedPath.c_str()));
      }
    }
    run.recover();
    ASSERT_EQ(store->volumeCount(), 0u);
    EXPECT_EQ(errors->find("orrupt"), nullptr) << "a refused request reported as damage: " << errors->find("orrupt");
    // The file is whole: an open that failed lacked memory.
    if (ZY_FAILED(opened)) {
      EXPECT_EQ(opened, ZY_E_OUTOFMEMORY) << std::hex << opened;
    }

    // With memory back: the old state or the new one, whole, both in the
    // file as the flush left it and as the close did.
    ASSERT_TRUE(copyFileOnHost(workPath.c_str(), closedPath.c_str()));
    for (const std::string* file : {&flushedPath, &closedPath}) {
      // Named in the messages (a trace here would take memory the run counts).
      const char* const which = file == &flushedPath ? "; the file as the flush left it" : "; the file as closed";
      ASSERT_TRUE(copyFileOnHost(file->c_str(), workPath.c_str()));
      VolumeHeader* v = nullptr;
      ASSERT_EQ(store->openVolume(work, VolumeHeader::ACCESS_READ_ONLY, 1, 1, &v), ZY_OK);
      u32 changesMade = 0, changesSeen = 0, addsMade = 0, addsSeen = 0;
      for (u32 i = 0; i < kBase; ++i) {
        StorablePtr hold;
        const SessionNote* note = stored(baseIds[i], hold);
        const bool wasRemoved = (i == kRemoved[0] && removed[0]) || (i == kRemoved[1] && removed[1]);
        if (wasRemoved) {
          ++changesMade;
          if (!note) {
            ++changesSeen;
            continue;
          }
        }
        ASSERT_NE(note, nullptr) << "stored note " << i << " lost" << which;
        EXPECT_EQ(note->text, String(kWords));
        const bool wasChanged = i % 4 == 0 && i / 4 < kChanged && changed[i / 4];
        if (!wasChanged) {
          EXPECT_EQ(note->number, i) << which;
          continue;
        }
        ASSERT_TRUE(note->number == i || note->number == i + 1000) << note->number << which;
        ++changesMade;
        if (note->number != i) ++changesSeen;
      }
      for (u32 i = 0; i < kAdded; ++i) {
        if (!OID::isSet(added[i])) continue;
        StorablePtr hold;
        const SessionNote* note = stored(added[i], hold);
        if (!interned[i]) {
          EXPECT_EQ(note, nullptr) << "note " << i << " stored though its interning failed";
          continue;
        }
        ++addsMade;
        if (!note) continue;
        EXPECT_EQ(note->number, 100 + i);
        EXPECT_EQ(note->text, String(kWords));
        ++addsSeen;
      }
      const bool before = changesSeen == 0 && addsSeen == 0;
      const bool after = changesSeen == changesMade && addsSeen == addsMade;
      EXPECT_TRUE(before || after) << "mixed: " << changesSeen << " of " << changesMade << " changes and "
                                   << addsSeen << " of " << addsMade << " new notes read back" << which;
      if (ZY_SUCCEEDED(flushed)) {
        EXPECT_TRUE(after) << "a flush answered success and its state is lost" << which;
      }
      EXPECT_EQ(store->closeVolume(v), 1);
    }
    // The first run makes what the store keeps for good (its tables).
    if (run.n != 0) {
      EXPECT_EQ(balance.kept(), 0);
    }
  });
}

typedef BTree<OID, OID, true> PairTree;

// Every node under ref: its parent link, its links' count, its keys in
// order after those seen; leaves all at one depth. Fill is not checked: a
// node may stay below it when memory ran out.
template <class Tree, class T, class KeyOf>
void checkNode(const ZytOIDRefBase& ref, const ZytOIDRefBase& parent, u32 depth, std::vector<T>& keys,
               std::vector<u32>& leafDepths, KeyOf keyOf, u32* nodes = nullptr) {
  StorablePtr hold;
  typename Tree::Node* n = btreeNodeOf<typename Tree::Node>(ref, hold, true);
  ASSERT_NE(n, nullptr);
  if (nodes) ++*nodes;
  ASSERT_EQ(n->parent().record(), parent.record());
  ASSERT_EQ(n->values().count(), n->count());
  ASSERT_EQ(n->children().count(), n->count() + 1);
  const bool leaf = n->children()[0].isNull();
  for (u32 i = 0; i <= n->count(); ++i) {
    ASSERT_EQ(n->children()[i].isNull(), leaf);
    if (!leaf) checkNode<Tree>(n->children()[i], ref, depth + 1, keys, leafDepths, keyOf, nodes);
    if (i < n->count()) keys.push_back(keyOf(n->keys()[i], n->values()[i]));
  }
  if (leaf) leafDepths.push_back(depth);
}

u32 firstWord(const OID& key, const OID&) { return key.words[0]; }

TEST_F(StoreOutOfMemoryTest, ATreeTakesAndGivesEntriesWholeOrNotAtAll) {
  const u32 kKeys = 48;
  allocsweep::sweep("b-tree", [&](const allocsweep::Run& run) {
    allocsweep::HeapBalance balance;
    {
      PairTree tree(4);
      bool held[kKeys] = {};
      for (u32 k = 0; k < kKeys; ++k) {
        PairTree::Cursor c(tree, true);
        held[k] = c.insert(OID(1 + k * 29 % kKeys, 0, 0), OID(k, 0, 0), nullptr);
      }
      for (u32 k = 0; k < kKeys; k += 3) {
        BTreeNodeList dropped;
        if (held[k] && tree.remove(OID(1 + k * 29 % kKeys, 0, 0), OID(k, 0, 0), &dropped)) held[k] = false;
        // Nodes that left the tree let go of their links, so that they go.
        for (u32 i = 0; i < dropped.count(); ++i) {
          StorablePtr hold;
          if (PairTree::Node* node = btreeNodeOf<PairTree::Node>(dropped[i], hold, false)) node->clearLinks();
        }
      }
      run.recover();
      std::vector<u32> keys, expected, leafDepths;
      if (!tree.root().isNull()) checkNode<PairTree>(tree.root(), ZytOIDRef<>(), 0, keys, leafDepths, firstWord);
      for (u32 k = 0; k < kKeys; ++k)
        if (held[k]) expected.push_back(1 + k * 29 % kKeys);
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(keys, expected);
      for (u32 d : leafDepths) EXPECT_EQ(d, leafDepths[0]);
      // What is left comes out again.
      for (u32 k = 0; k < kKeys; ++k) {
        if (!held[k]) continue;
        BTreeNodeList dropped;
        EXPECT_TRUE(tree.remove(OID(1 + k * 29 % kKeys, 0, 0), OID(k, 0, 0), &dropped));
        for (u32 i = 0; i < dropped.count(); ++i) {
          StorablePtr hold;
          if (PairTree::Node* node = btreeNodeOf<PairTree::Node>(dropped[i], hold, false)) node->clearLinks();
        }
      }
      EXPECT_TRUE(tree.root().isNull() || [&] {
        StorablePtr hold;
        const PairTree::Node* root = btreeNodeOf<PairTree::Node>(tree.root(), hold, true);
        return root && root->count() == 0;
      }());
    }
    if (run.n != 0) {
      EXPECT_EQ(balance.kept(), 0);
    }
  });
}

// A tree let go with each request refused in turn lets go of every node:
// parents and children that hold each other's records go too. (A node left
// off the list of nodes to unload kept itself and its neighbours.)
TEST_F(StoreOutOfMemoryTest, ATreeLetsGoOfEveryNodeWithoutMemory) {
  const u32 kKeys = 40;
  // What a first tree makes once for the run (its class's tables) is not
  // the sweep's to count.
  {
    PairTree warm(4);
    PairTree::Cursor c(warm, true);
    ASSERT_TRUE(c.insert(OID(1, 0, 0), OID(1, 0, 0), nullptr));
  }
  allocsweep::sweep("b-tree let go", [&](const allocsweep::Run& run) {
    allocsweep::HeapBalance balance;
    PairTree* tree = nullptr;
    {
      const allocsweep::Unrefused setUp;
      tree = new (std::nothrow) PairTree(4);
      ASSERT_NE(tree, nullptr);
      for (u32 k = 0; k < kKeys; ++k) {
        PairTree::Cursor c(*tree, true);
        ASSERT_TRUE(c.insert(OID(1 + k * 29 % kKeys, 0, 0), OID(k, 0, 0), nullptr));
      }
    }
    delete tree;
    run.recover();
    EXPECT_EQ(balance.kept(), 0);
  });
}

std::string indexKeyText(u32 i) {
  char text[16];
  snprintf(text, sizeof text, "key%02u", i);
  return text;
}

// A key of the test's own, made with memory whatever the run refuses.
IndexKey* indexKey(u32 i) {
  allocsweep::Unrefused unrefused;
  return new (std::nothrow) IndexKeyString(String(indexKeyText(i).c_str()));
}

typedef std::pair<std::string, u32> IndexEntry;

IndexEntry indexEntryOf(const POS<IndexKey>& key, const OID& value) {
  const IndexKeyString* text = dynamic_cast<const IndexKeyString*>(key.get());
  return {text ? text->text().cStr() : "(no key)", value.words[2]};
}

// The entries of a stored index in tree order, its shape checked on the
// way; nodes counts the nodes reached.
void indexEntries(ZytGenericIndex& index, std::vector<IndexEntry>& entries, u32& nodes) {
  std::vector<u32> leafDepths;
  if (!index.root().isNull())
    checkNode<GenericIndexTree>(index.root(), ZytOIDRef<>(), 0, entries, leafDepths, indexEntryOf, &nodes);
  for (u32 d : leafDepths) EXPECT_EQ(d, leafDepths[0]);
}

// A generic index kept in a volume, four levels deep at order 4, takes new
// keys and then gives up two thirds of its old ones with every request
// refused in turn: splits whose nodes the volume takes as they are made,
// merges, borrows and the root's collapse. The tree then answers each key
// kept or added and none removed; opened again, the volume holds the tree
// before or after the session, whole, and no node the tree let go.
TEST_F(StoreOutOfMemoryTest, AStoredIndexGivesUpKeysWholeOrNotAtAll) {
  const u32 kKeys = 48, kAdded = 24;
  const String base("host0:base.zy"), work("host0:work.zy");
  OID indexId, nodeClass;
  u32 baseNodes = 0;
  {
    VolumeHeader* v = nullptr;
    ASSERT_EQ(store->openVolume(base, VolumeHeader::ACCESS_WRITE, 1, 7, &v), ZY_OK);
    {
      ZytGenericIndex* index = new (std::nothrow) ZytGenericIndex(4);
      ASSERT_NE(index, nullptr);
      StorablePtr pin(index);
      ASSERT_EQ(store->intern(index->record(), v), 1);
      indexId = index->oid();
      for (u32 k = 0; k < kKeys; ++k) {
        const u32 i = k * 29 % kKeys;
        ASSERT_EQ(index->add(indexKey(i), OID(5, 0, i)), 1);
      }
      std::vector<IndexEntry> entries;
      indexEntries(*index, entries, baseNodes);
      ASSERT_EQ(entries.size(), kKeys);
      nodeClass = index->root().record()->classOid();
    }
    ASSERT_EQ(store->flushAll(), ZY_OK);
    ASSERT_EQ(storedObjectsOf(v, nodeClass), baseNodes);
    ASSERT_EQ(store->closeVolume(v), 1);
  }
  ASSERT_GE(baseNodes, 20u);  // four levels
  std::vector<IndexEntry> before;
  for (u32 i = 0; i < kKeys; ++i) before.push_back({indexKeyText(i), i});
  const std::string basePath = dir + "/base.zy", workPath = dir + "/work.zy";
  // The store's log category, kept for good, is made with its first line.
  ASSERT_GE(Utils::Log::global()->categoryIndex("database"), 0);

  allocsweep::sweep("stored index additions and removals", [&](const allocsweep::Run& run) {
    ASSERT_TRUE(copyFileOnHost(basePath.c_str(), workPath.c_str()));
    errors->lines.clear();
    allocsweep::HeapBalance balance;
    bool removed[kKeys] = {}, added[kAdded] = {};
    ZyResult flushed = ZY_E_FAIL;
    AsFlushed asFlushed;
    {
      VolumeHeader* v = nullptr;
      if (ZY_SUCCEEDED(store->openVolume(work, VolumeHeader::ACCESS_WRITE, 1, 7, &v))) {
        {
          ZytOIDRef<> ref;
          store->find(indexId, ref, nullptr);
          StorablePtr hold;
          ZytGenericIndex* index =
              !ref.isNull() && ZY_SUCCEEDED(ref.deref(hold)) ? dynamic_cast<ZytGenericIndex*>(hold.get()) : nullptr;
          if (index) {
            // New keys first (every request of theirs refused in turn): the
            // nodes of their splits go into the volume as they are made.
            for (u32 j = 0; j < kAdded; ++j) added[j] = index->add(indexKey(kKeys + j), OID(5, 0, kKeys + j)) == 1;
            // Then every old key but each third, in an order of their own.
            for (u32 k = 0; k < kKeys; ++k) {
              const u32 i = k * 17 % kKeys;
              if (i % 3 != 1) removed[i] = index->remove(indexKey(i));
            }
            // As it stands: each key kept is found, no removed one.
            allocsweep::Unrefused unrefused;
            std::vector<IndexEntry> now, expected;
            u32 nodes = 0;
            indexEntries(*index, now, nodes);
            for (u32 i = 0; i < kKeys; ++i)
              if (!removed[i]) expected.push_back({indexKeyText(i), i});
            for (u32 j = 0; j < kAdded; ++j)
              if (added[j]) expected.push_back({indexKeyText(kKeys + j), kKeys + j});
            EXPECT_EQ(now, expected);
          }
        }
        flushed = store->flushAll();
        asFlushed.take(v, flushed);
        EXPECT_EQ(store->closeVolume(v), 1);
      }
    }
    run.recover();
    ASSERT_EQ(store->volumeCount(), 0u);
    EXPECT_EQ(errors->find("orrupt"), nullptr) << "a refused request reported as damage: " << errors->find("orrupt");

    // With memory back: the tree before the removals or after them, whole,
    // as closed and as a flush that answered success left it.
    const auto readBack = [&](const String& name, const char* when) {
      SCOPED_TRACE(when);
      std::vector<IndexEntry> after;
      for (u32 i = 0; i < kKeys; ++i)
        if (!removed[i]) after.push_back({indexKeyText(i), i});
      for (u32 j = 0; j < kAdded; ++j)
        if (added[j]) after.push_back({indexKeyText(kKeys + j), kKeys + j});
      VolumeHeader* v = nullptr;
      ASSERT_EQ(store->openVolume(name, VolumeHeader::ACCESS_READ_ONLY, 1, 1, &v), ZY_OK);
      {
        ZytOIDRef<> ref;
        store->find(indexId, ref, nullptr);
        StorablePtr hold;
        ASSERT_FALSE(ref.isNull());
        ASSERT_EQ(ref.deref(hold), ZY_OK);
        ZytGenericIndex* index = dynamic_cast<ZytGenericIndex*>(hold.get());
        ASSERT_NE(index, nullptr);
        std::vector<IndexEntry> read;
        u32 nodes = 0;
        indexEntries(*index, read, nodes);
        EXPECT_TRUE(read == before || read == after)
            << read.size() << " entries read back, " << after.size() << " after the removals";
        if (ZY_SUCCEEDED(flushed)) {
          EXPECT_EQ(read, after) << "a flush answered success and its state is lost";
        }
      // No node the tree let go stays in the volume.
        EXPECT_EQ(storedObjectsOf(v, nodeClass), nodes);
      }
      EXPECT_EQ(store->closeVolume(v), 1);
    };
    readBack(work, "closed");
    if (asFlushed.taken()) readBack(String(asFlushed.name()), "as flushed");
    asFlushed.forget();
    if (run.n != 0) {
      EXPECT_EQ(balance.kept(), 0);
    }
  });
}

RAMedia* inMemory(const String& path) { return new (std::nothrow) MemMedia(path.cStr()); }

// Objects destroyed while the index node that lists them is out of
// memory: loading it again is refused in turn. A destroy answers success
// only when the entry is gone; one that fails leaves the object listed,
// owned and readable as it was. Opened again, the volume holds every
// object not destroyed, and after a flush that answered success none of
// the destroyed ones.
TEST_F(StoreOutOfMemoryTest, AnObjectIsDestroyedWholeOrStaysAsItWas) {
  // More than one node of the object index holds (two levels).
  const u32 kNotes = OIDIndex::ORDER + 80;
  const u32 kDestroyed[3] = {5, kNotes / 2, kNotes - 3};
  const String base("base.zy"), work("work.zy");
  std::vector<OID> ids(kNotes);
  MemFiles::reset();
  VolumeHeader::setMediaFactory(&inMemory);
  ASSERT_NO_FATAL_FAILURE(writeNotes(base, kNotes, ids.data()));

  allocsweep::sweep("object destroyed", [&](const allocsweep::Run& run) {
    allocsweep::HeapBalance balance;
    bool destroyed[3] = {};
    ZyResult flushed = ZY_E_FAIL;
    {
      VolumeHeader* v = nullptr;
      ZytOIDRef<> refs[3];
      {
        // Set-up with memory: the records found, then the index's nodes
        // let go, so that each destroy loads its node again.
        allocsweep::Unrefused unrefused;
        MemFiles::files()["work.zy"] = MemFiles::files()["base.zy"];
        errors->lines.clear();
        ASSERT_EQ(store->openVolume(work, VolumeHeader::ACCESS_WRITE, 1, 7, &v), ZY_OK);
        for (u32 k = 0; k < 3; ++k) {
          store->find(ids[kDestroyed[k]], refs[k], nullptr);
          ASSERT_FALSE(refs[k].isNull());
        }
        ASSERT_GT(v->index()->purge(), 0u);
      }
      for (u32 k = 0; k < 3; ++k) {
        OIDInfo* record = refs[k].record();
        destroyed[k] = record->destroy(true, false);
        allocsweep::Unrefused unrefused;
        OIDInfo* listed = v->index()->find(ids[kDestroyed[k]]);
        if (destroyed[k]) {
          EXPECT_EQ(listed, nullptr) << "note " << kDestroyed[k] << " destroyed, still listed";
          EXPECT_EQ(record->owner(), nullptr);
          continue;
        }
        ASSERT_NE(listed, nullptr) << "note " << kDestroyed[k] << " not destroyed, not listed either";
        EXPECT_EQ(record->owner(), v->index());
        EXPECT_EQ(record->flags() & OIDInfo::DELETED, 0u);
        StorablePtr hold;
        ASSERT_EQ(refs[k].deref(hold), ZY_OK);
        const SessionNote* note = dynamic_cast<SessionNote*>(hold.get());
        ASSERT_NE(note, nullptr);
        EXPECT_EQ(note->number, kDestroyed[k]);
      }
      if (!run.reached()) {
        for (bool d : destroyed) EXPECT_TRUE(d);
      }
      for (ZytOIDRef<>& ref : refs) ref.release();
      flushed = store->flushAll();
      if (ZY_SUCCEEDED(flushed)) {
        // The file as the flush left it: the close flushes again, with
        // memory back, and would write what the flush left out.
        hostmem::Scope host;
        MemFiles::files()["flushed.zy"] = MemFiles::files()["work.zy"];
      }
      EXPECT_EQ(store->closeVolume(v), 1);
    }
    run.recover();
    ASSERT_EQ(store->volumeCount(), 0u);
    EXPECT_EQ(errors->find("orrupt"), nullptr) << "a refused request reported as damage: " << errors->find("orrupt");
    if (run.n != 0) {
      EXPECT_EQ(balance.kept(), 0);
    }

    // With memory back: every note kept, and none destroyed after a flush
    // that answered success, as closed and as that flush left the file.
    const auto readBack = [&](const String& name) {
      SCOPED_TRACE(name.cStr());
      VolumeHeader* v = nullptr;
      ASSERT_EQ(store->openVolume(name, VolumeHeader::ACCESS_READ_ONLY, 1, 1, &v), ZY_OK);
      for (u32 i = 0; i < kNotes; ++i) {
        u32 k = 0;
        while (k < 3 && kDestroyed[k] != i) ++k;
        if (k == 3 && i % 37 != 0) continue;  // a sample of the others
        StorablePtr hold;
        const SessionNote* note = stored(ids[i], hold);
        if (k < 3 && destroyed[k] && ZY_SUCCEEDED(flushed)) {
          EXPECT_EQ(note, nullptr) << "note " << i << " destroyed and flushed, read back";
          continue;
        }
        if (k < 3 && destroyed[k]) continue;  // the file's last flushed state may hold it
        ASSERT_NE(note, nullptr) << "note " << i << " lost";
        EXPECT_EQ(note->number, i);
      }
      EXPECT_EQ(store->closeVolume(v), 1);
    };
    readBack(work);
    if (ZY_SUCCEEDED(flushed)) readBack(String("flushed.zy"));
    hostmem::Scope host;
    MemFiles::files().erase("flushed.zy");
  });
  VolumeHeader::setMediaFactory(nullptr);
  MemFiles::reset();
}

// A class registered without memory is listed whole (its name, its data,
// its class reference) or not at all, and one not listed keeps nothing.
TEST_F(StoreOutOfMemoryTest, AClassIsRegisteredWholeOrNotAtAll) {
  static const u8 kData[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  int serial = 0;
  Utils::lastError();  // this thread's error entry, kept for good, made first
  allocsweep::sweep("class registration", [&](const allocsweep::Run& run) {
    char name[32];
    snprintf(name, sizeof name, "OutOfMemoryProbe%d", ++serial);
    const String probe(name);
    if (probe.length() != strlen(name)) return;  // the caller's own text had no memory
    allocsweep::HeapBalance balance;
    const ZytOIDRef<> ref(NativeClassRegistry::instance().registerClass(probe, nullptr, kData, sizeof kData));
    run.recover();
    const void* data = nullptr;
    u32 length = 0;
    const ZytOIDRef<> found(NativeClassRegistry::instance().findByName(name, &data, &length));
    EXPECT_EQ(found.record(), ref.record());
    if (ref.isNull()) {
      EXPECT_NE(run.n, 0u);
      EXPECT_EQ(Utils::lastError(), ZY_E_OUTOFMEMORY);
      EXPECT_EQ(balance.kept(), 0);
      return;
    }
    EXPECT_EQ(String(NativeClassRegistry::instance().nameOfId(classIdOfName(String(name)))),
              String(name));
    ASSERT_EQ(length, sizeof kData);
    EXPECT_EQ(memcmp(data, kData, sizeof kData), 0);
  });
}

// A volume opened for a store of its own (so that the store's list of
// volumes has no room yet): listed when the open answers success, else
// neither open nor listed, and nothing kept.
TEST_F(StoreOutOfMemoryTest, AnOpenedVolumeIsListedOrNotOpened) {
  OID ids[3];
  const String path("host0:listed.zy");
  ASSERT_NO_FATAL_FAILURE(writeNotes(path, 3, ids));
  ASSERT_GE(Utils::Log::global()->categoryIndex("database"), 0);  // kept for good once made
  allocsweep::sweep("volume opened", [&](const allocsweep::Run& run) {
    allocsweep::HeapBalance balance;
    ObjectStore* own = nullptr;
    {
      const allocsweep::Unrefused setUp;
      own = new (std::nothrow) ObjectStore();
    }
    ASSERT_NE(own, nullptr);
    ObjectStore::setInstance(own);
    VolumeHeader* v = nullptr;
    const ZyResult opened = own->openVolume(path, VolumeHeader::ACCESS_READ_ONLY, 1, 1, &v);
    run.recover();
    if (ZY_SUCCEEDED(opened)) {
      EXPECT_EQ(own->volumeCount(), 1u) << "opened and not listed";
      if (own->volumeCount() == 1) {
        EXPECT_EQ(own->volumeAt(1), v);
      }
    } else {
      EXPECT_EQ(opened, ZY_E_OUTOFMEMORY) << std::hex << opened;
      EXPECT_EQ(own->volumeCount(), 0u);
    }
    while (own->volumeCount()) own->closeVolume(own->volumeAt(1));
    ObjectStore::setInstance(store);
    delete own;
    // The first run makes what the program keeps for good.
    if (run.n != 0) {
      EXPECT_EQ(balance.kept(), 0);
    }
  });
}

// A named root written or rewritten under a name the volume has not listed:
// a position answered is found under the name, and 0 leaves the table as
// it was.
TEST_F(StoreOutOfMemoryTest, ANamedRootIsListedOrNotWritten) {
  const String firstName("first"), secondName("second");
  allocsweep::sweep("named roots", [&](const allocsweep::Run& run) {
    std::unique_ptr<VolumeHeader> v;
    {
      const allocsweep::Unrefused setUp;
      {
        hostmem::Scope host;
        MemFiles::reset();
      }
      v.reset(new VolumeHeader(String("roots.zy"), VolumeHeader::ACCESS_WRITE, 1));
      v->setMedia(new MemMedia("roots.zy"));
      ASSERT_EQ(v->open(), ZY_OK);
    }
    DStream first, second;
    u32 written = 0, rewritten = 0;
    {
      const allocsweep::Unrefused setUp;
      first.writeUInt32(0x1234);
      second.writeUInt32(0x5678);
    }
    written = v->writeRoot(first, firstName, VolumeHeader::TYPE_OBJECT);
    rewritten = v->rewriteRoot(second, secondName, VolumeHeader::TYPE_OBJECT);
    run.recover();
    EXPECT_EQ(v->findRoot(firstName, nullptr), written);
    EXPECT_EQ(v->findRoot(secondName, nullptr), rewritten);
    EXPECT_EQ(v->rootCount(), (written ? 1u : 0u) + (rewritten ? 1u : 0u));
    if (!run.reached()) {
      EXPECT_NE(written, 0u);
      EXPECT_NE(rewritten, 0u);
    }
  });
}

// The records in memory collected whole, or none with the answer false.
TEST_F(StoreOutOfMemoryTest, RecordsInMemoryAreCollectedWholeOrNotAtAll) {
  const u32 kNotes = 12;
  ZytOIDRef<> records[kNotes];
  StorablePtr pins[kNotes];
  for (u32 i = 0; i < kNotes; ++i) ASSERT_NE(makeNote(i, records[i], pins[i]), nullptr);
  const u32 listed = store->inMemoryCount();
  ASSERT_GE(listed, kNotes);
  allocsweep::sweep("records in memory collected", [&](const allocsweep::Run& run) {
    Utils::Vector<ZytOIDRef<>> out;
    const bool whole = store->collectInMemory(out);
    run.recover();
    EXPECT_TRUE(out.count() == 0 || out.count() == listed) << out.count() << " of " << listed;
    EXPECT_EQ(whole, out.count() == listed);
  });
}

}  // namespace

// A stored array of names grown, added to, shifted and made exact: each
// step either answers false and leaves the names as they were, or does
// all it says; no name comes out empty on the way.
TEST(StoredArrayOutOfMemory, NamesMoveWholeOrNotAtAll) {
  const char* const start[5] = {"bell", "door", "gate", "lamp", "well"};
  allocsweep::sweep("stored array of names", [&](const allocsweep::Run& run) {
    allocsweep::HeapBalance balance;
    OwnedCString* data = nullptr;
    u32 count = 0, capacity = 0;
    StoredArray<OwnedCString> names(data, count, capacity);
    // The expected names, a plain model of the array.
    const char* model[8] = {};
    u32 modelCount = 0;
    const auto expectModel = [&](const char* step) {
      ASSERT_EQ(count, modelCount) << step;
      for (u32 i = 0; i < count; ++i) EXPECT_STREQ(data[i].cStr(), model[i]) << step << " at " << i;
    };
    // A name the test itself could not copy is not offered.
    const auto offered = [](const OwnedCString& text, const char* name) {
      return text.length() == std::strlen(name);
    };
    for (const char* name : start) {
      const OwnedCString text(name);
      if (offered(text, name) && names.append(text)) model[modelCount++] = name;
      expectModel("append");
    }
    if (names.reserve(64)) {
      EXPECT_GE(names.room(), 64u);
    }
    expectModel("reserve");
    bool inserted;
    {
      const OwnedCString arch("arch");
      inserted = offered(arch, "arch") && names.insertAt(arch, 0);
    }
    if (inserted) {
      std::memmove(model + 1, model, modelCount * sizeof model[0]);
      model[0] = "arch";
      ++modelCount;
    }
    expectModel("insert");
    if (modelCount > 2) {
      names.removeAt(1);
      std::memmove(model + 1, model + 2, (modelCount - 2) * sizeof model[0]);
      --modelCount;
    }
    expectModel("remove");
    if (names.compact()) {
      EXPECT_EQ(capacity, 0u);
    }
    expectModel("compact");
    run.recover();
    names.clear();
    if (!run.reached()) {
      EXPECT_EQ(modelCount, 5u);
    }
    EXPECT_EQ(balance.kept(), 0);
  });
}
