// The native classes of the store and the knowledge base, row by row as the
// format's class table lists them: a volume written by any conforming
// writer names its objects by these ids.
#include <gtest/gtest.h>

#include <memory>

#include "kernel/kb/concept.h"
#include "kernel/store/storable.h"
#include "kernel/store/wnminfo.h"

namespace {

// Classes registered with a factory: the name is found and makes an object
// that names that class as its own.
TEST(NativeClassTable, EveryFactoryRowMakesItsObject) {
  const char* const rows[] = {
      "SIntervalSet<unsigned int>",
      "StreamableOrderedVector<VolumeRootEntry>",
      "BTree<POS<IndexKey>,OID,0>",
      "POS<OIDInfo>",
      "BTree<OID2,OID,1>",
      "BTree<OID3,OID,0>",
      "PS<OIDInfo>",
      "PS<IndexKey>",
      "POS<IndexKey>",
      "BTreeNode<OID2,OID,1>",
      "StreamableOrderedVector<OID2>",
      "StreamableVector<OID>",
      "StreamableVector<ZytOIDRef<BTreeNode<OID2,OID,1>>>",
      "BTreeNode<OID3,OID,0>",
      "StreamableOrderedVector<OID3>",
      "StreamableVector<ZytOIDRef<BTreeNode<OID3,OID,0>>>",
      "ZytKBTerm",
      "StreamableOrderedVector<POS<WNMInfo>>",
      "PS<WNMInfo>",
      "POS<WNMInfo>",
      "BTreeNode<POS<IndexKey>,OID,0>",
      "StreamableOrderedVector<POS<IndexKey>>",
      "StreamableVector<ZytOIDRef<BTreeNode<POS<IndexKey>,OID,0>>>",
      "IndexKeyString",
      "BTree<OID,ZytOIDiRef,0>",
      "StreamableOrderedVector<ZytOIDiRef>",
      "BTreeNode<OID,ZytOIDiRef,0>",
      "StreamableOrderedVector<OID>",
      "StreamableVector<ZytOIDiRef>",
      "StreamableVector<ZytOIDRef<BTreeNode<OID,ZytOIDiRef,0>>>",
      "OIDInfo",
      "ZytOIDiRef",
      "VolumeHeader",
      "VolumeRootEntry",
      "ZytMetaObject",
      "ZytGenericIndex",
  };
  NativeClassRegistry& registry = NativeClassRegistry::instance();
  for (const char* name : rows) {
    const ZytOIDRefBase& ref = registry.findByName(name, nullptr, nullptr);
    ASSERT_FALSE(ref.isNull()) << name;
    OID id;
    OID::fromName(id, name, 0);
    EXPECT_EQ(ref.oid(), id) << name;
    std::unique_ptr<ZytStreamable> made(registry.createInstance(id));
    ASSERT_NE(made, nullptr) << name;
    EXPECT_EQ(made->nativeClass(), ref) << name;
  }
}

// The knowledge base's own stored classes are found by name.
TEST(NativeClassTable, KnowledgeBaseClassesAreFound) {
  for (const char* name : {"ZytConcept", "ZytKBObjectMap", "ZytKBScope", "ZytKBConstValue", "ZytKBConstValueInt",
                           "ZytKBConstValueFloat", "ZytKBConstValueDouble", "ZytKBConstValueString", "ZytKBSlice"})
    EXPECT_FALSE(NativeClassRegistry::instance().findByName(name, nullptr, nullptr).isNull()) << name;
}

}  // namespace
