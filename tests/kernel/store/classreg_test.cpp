// Stored class names from real run-time type names, and the native class
// registry.
#include <cstring>
#include <typeinfo>

#include <gtest/gtest.h>

#include "kernel/store/classreg.h"
#include "kernel/store/oidinfo.h"
#include "kernel/store/svector.h"
#include "kernel/store/wnminfo.h"
#include "utils/vector.h"

// Checks how run-time type names become stored class names, and how the native class registry
// files classes under ids derived from those names. The empty types exist for the shape of their
// typeid text, while SharedThing is a real storable that the factories can make. The registry is
// one instance for the whole program: the macros below fill it before the tests run, and entries
// added by one test are not removed, so each test registers names of its own.
class Plain {};
// Holds "true" and "false" inside a longer identifier: the stored form is "is1_or_0", so the
// replacement works on the text and not on whole words.
struct istrue_or_false {};
namespace Zy {
class ZytDatabase {};
namespace Inner {
struct Deep {};
}  // namespace Inner
}  // namespace Zy
// The bool argument is here for its spelling: false is stored as 0 and true as 1.
template <typename K, typename V, bool D>
class TBTree {};
template <typename T>
class Wrap {};
template <typename T>
class Set {};
template <int N>
class Num {};

// Registered by this unit and by records_test.cpp: one record.
class SharedThing : public ZytStorable<SharedThing> {
public:
  SharedThing() : ZytStorable<SharedThing>(nullptr) {}
  const ZytOIDRefBase& nativeClass() override { return nativeClassRefOf<SharedThing>(); }
  String className() override { return storedClassName<SharedThing>(); }
};
ZY_REGISTER_STORABLE(SharedThing)
ZY_REGISTER_STORABLE(PS<SharedThing>)

TEST(ClassNameTest, RealTypeNamesNormalise) {
  // Each row pairs a compiler-made name with the text stored for it. Scopes join with '_', commas
  // lose their space and nested '>' close up, but the space inside "unsigned int" stays and const
  // follows the type it qualifies.
  const struct {
    const char* typeName;
    const char* stored;
  } cases[] = {
      {typeid(Plain).name(), "Plain"},
      {typeid(Zy::ZytDatabase).name(), "Zy_ZytDatabase"},
      {typeid(Zy::Inner::Deep).name(), "Zy_Inner_Deep"},
      {typeid(TBTree<OID, Plain, false>).name(), "TBTree<OID,Plain,0>"},
      {typeid(TBTree<OID2, OID, true>).name(), "TBTree<OID2,OID,1>"},
      {typeid(Wrap<TBTree<POS<Plain>, OID, false>>).name(), "Wrap<TBTree<POS<Plain>,OID,0>>"},
      {typeid(StreamableOrderedVector<POS<WNMInfo>>).name(), "StreamableOrderedVector<POS<WNMInfo>>"},
      {typeid(Set<unsigned int>).name(), "Set<unsigned int>"},
      {typeid(Set<long>).name(), "Set<long>"},
      {typeid(Set<long long>).name(), "Set<long long>"},
      {typeid(Set<unsigned long long>).name(), "Set<unsigned long long>"},
      {typeid(Set<Plain*>).name(), "Set<Plain*>"},
      {typeid(Set<const Plain*>).name(), "Set<Plain const*>"},
      {typeid(Wrap<Wrap<Wrap<int>>>).name(), "Wrap<Wrap<Wrap<int>>>"},
      {typeid(Utils::OrderedVector<Plain, Utils::OrderByLess<Plain>>).name(),
       "Utils_OrderedVector<Plain,Utils_OrderByLess<Plain>>"},
      {typeid(Wrap<Zy::ZytDatabase>).name(), "Wrap<Zy_ZytDatabase>"},
      {typeid(istrue_or_false).name(), "is1_or_0"},
      {typeid(Num<5>).name(), "Num<5>"},
  };
  for (const auto& c : cases) EXPECT_STREQ(normaliseTypeName(c.typeName).cStr(), c.stored) << c.typeName;
}

TEST(ClassNameTest, TextThatIsNotMangledKeepsItsFormAndLosesTrailingColons) {
  // The inner "::" turns into '_' while the one at the end is dropped, so no trailing underscore
  // is left.
  EXPECT_STREQ(normaliseTypeName("Zy::Thing::").cStr(), "Zy_Thing");
  // Brackets are not balanced: the surplus '>' is kept and only the spaces go.
  EXPECT_STREQ(normaliseTypeName("A<B, C> >").cStr(), "A<B,C>>");
  EXPECT_STREQ(normaliseTypeName("class X<struct Y>").cStr(), "X<Y>");
}

TEST(ClassNameTest, ClassNameOperationCachesAndReturnsCopies) {
  SharedThing thing;
  String a = thing.className();
  String b = thing.className();
  EXPECT_STREQ(a.cStr(), "SharedThing");
  EXPECT_EQ(a.rep(), b.rep());  // one cached text, shared by the copies
  POS<WNMInfo> pos;
  EXPECT_STREQ(pos.className().cStr(), "POS<WNMInfo>");
}

TEST(NativeClassRegistryTest, FirstRegistrationWins) {
  NativeClassRegistry& registry = NativeClassRegistry::instance();
  // Static, so that the lambdas can write it without a capture; it tells which factory ran.
  static int made = 0;
  auto first = []() -> ZytStreamable* {
    made = 1;
    return new SharedThing();
  };
  auto second = []() -> ZytStreamable* {
    made = 2;
    return new SharedThing();
  };
  const ZytOIDRefBase& a = registry.registerClass(String("ZytGeomForTest"), first, nullptr, 0);
  const ZytOIDRefBase& b = registry.registerClass(String("ZytGeomForTest"), second, nullptr, 0);
  // The second call answers the entry made by the first, and its own factory is ignored, as made
  // == 1 shows below.
  EXPECT_EQ(a, b);
  OID id;
  OID::fromName(id, "ZytGeomForTest", 0);
  EXPECT_EQ(a.oid(), id);
  ZytStreamable* object = registry.createInstance(id);
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(made, 1);
  delete object;
  EXPECT_STREQ(registry.nameOfId(id).cStr(), "ZytGeomForTest");
}

TEST(NativeClassRegistryTest, PrototypeBlocksAndUnknownNames) {
  NativeClassRegistry& registry = NativeClassRegistry::instance();
  const char prototype[] = "prototype-bytes";
  // sizeof counts the terminating zero, so 16 bytes are registered and compared for a text of 15
  // characters.
  registry.registerClass(String("ProtoOnly"), nullptr, prototype, sizeof(prototype));
  const void* data = nullptr;
  u32 length = 0;
  const ZytOIDRefBase& ref = registry.findByName("ProtoOnly", &data, &length);
  ASSERT_FALSE(ref.isNull());
  ASSERT_EQ(length, sizeof(prototype));
  EXPECT_NE(data, (const void*)prototype);  // the registry keeps its own copy
  EXPECT_EQ(memcmp(data, prototype, length), 0);
  // Without a factory nothing can be made.
  EXPECT_EQ(registry.createInstance(ref.oid()), nullptr);

  // A factory-only class answers no data.
  data = prototype;
  // Stale values go in first, so the null and 0 expected below prove that a class found without
  // data clears both outputs.
  length = 9;
  EXPECT_FALSE(registry.findByName("SharedThing", &data, &length).isNull());
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(length, 0u);

  // A block with length 0 (or no block with a length) is not kept.
  registry.registerClass(String("HalfData"), nullptr, prototype, 0);
  registry.registerClass(String("OtherHalf"), nullptr, nullptr, 8);
  EXPECT_FALSE(registry.findDataById(WNMInfo::oidOfName("HalfData"), &data, &length));
  EXPECT_FALSE(registry.findDataById(WNMInfo::oidOfName("OtherHalf"), &data, &length));

  // Unknown: the shared null reference, outputs untouched.
  data = prototype;
  length = 3;
  EXPECT_TRUE(registry.findByName("NoSuchClass", &data, &length).isNull());
  EXPECT_EQ(data, (const void*)prototype);
  EXPECT_EQ(length, 3u);
  const OID unknown = WNMInfo::oidOfName("NoSuchClass");
  // Addresses are compared, not values: two different unknown ids must reach the same null object.
  EXPECT_EQ(&registry.refOfId(unknown), &registry.refOfId(OID(1, 2, 3)));
  EXPECT_TRUE(registry.refOfId(unknown).isNull());
  EXPECT_EQ(registry.nameOfId(unknown).length(), 0u);
  EXPECT_EQ(registry.createInstance(unknown), nullptr);
}

TEST(NativeClassRegistryTest, StaticRegistrationsAreInPlace) {
  NativeClassRegistry& registry = NativeClassRegistry::instance();
  for (const char* name : {"OIDInfo", "ZytOIDiRef", "POS<OIDInfo>", "PS<OIDInfo>", "POS<WNMInfo>",
                           "PS<WNMInfo>", "StreamableOrderedVector<POS<WNMInfo>>",
                           "StreamableVector<OID>", "StreamableOrderedVector<ZytOIDiRef>",
                           "SharedThing", "PS<SharedThing>"}) {
    // Both outputs may be null when only the reference is wanted.
    EXPECT_FALSE(registry.findByName(name, nullptr, nullptr).isNull()) << name;
  }
  // The class's own reference is the registry's record, whichever unit
  // registered it first.
  SharedThing thing;
  EXPECT_EQ(thing.nativeClass(), registry.findByName("SharedThing", nullptr, nullptr));
  EXPECT_EQ(PS<SharedThing>().nativeClass(), registry.findByName("PS<SharedThing>", nullptr, nullptr));
  // The records are kept in id order.
  const auto& records = registry.vector();
  // Starts at 1 so that i - 1 is valid. With the earlier record as first argument, compare must
  // give 1 for every neighbouring pair, including entries that earlier tests added.
  for (u32 i = 1; i < records.count(); ++i)
    EXPECT_EQ(OID::compare(records[i - 1]->classId(), records[i]->classId()), 1);
}
