// The component object model: identifiers, views and counts, factories and
// the class registry.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "com/com.h"
#include "com/guid_oracle.h"

namespace {

// ---------------------------------------------------------------- fixtures

constexpr Com::Guid kFooId = {0x1234ABCD, 0x0001, 0x0002, {1, 2, 3, 4, 5, 6, 7, 8}};
// Differs from kFooId only in the last byte, so a comparison that stopped early would mix up the
// two interfaces.
constexpr Com::Guid kBarId = {0x1234ABCD, 0x0001, 0x0002, {1, 2, 3, 4, 5, 6, 7, 9}};
// None of the test classes implements this id, so asking for it must be refused.
constexpr Com::Guid kBazId = {0x1234ABCD, 0x0001, 0x0003, {0, 0, 0, 0, 0, 0, 0, 0}};
constexpr Com::Guid kFooBarClass = {0x0BADF00D, 0x0000, 0x0000, {0, 0, 0, 0, 0, 0, 0, 1}};

class IFoo : public Com::Unknown {
public:
  static constexpr Com::Guid IID = kFooId;
  virtual int foo() = 0;
};

class IBar : public Com::Unknown {
public:
  static constexpr Com::Guid IID = kBarId;
  virtual int bar() = 0;
};

// Counts the living FooBar, FooOnly and Inner objects, so a test can see when a last release
// really destroys one.
int g_alive = 0;

// IFoo stands first in the base list, which makes its view the one returned for the root id. The
// results 1, 2 and 3 of the test classes tell which implementation a call reached.
class FooBar : public Com::ComObject2<IFoo, IBar, FooBar> {
public:
  FooBar() { ++g_alive; }
  ~FooBar() override { --g_alive; }
  int foo() override { return 1; }
  int bar() override { return 2; }
};

class FooOnly : public Com::ComObject<IFoo, FooOnly> {
public:
  FooOnly() { ++g_alive; }
  ~FooOnly() override { --g_alive; }
  int foo() override { return 3; }
};

// Reads the count through the value Release returns after a matching AddRef. The caller must hold
// a reference of its own; otherwise this Release would be the last one and destroy the object.
u32 countOf(Com::Unknown* u) {
  u->AddRef();
  return u->Release();
}

class ComTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The registry is shared by the whole process, so it is dropped before and after each test to
    // keep one test's classes out of the next.
    Com::destroyClassRegistry();
    g_alive = 0;
  }
  void TearDown() override { Com::destroyClassRegistry(); }
};

// ---------------------------------------------------------------- identifiers

TEST(GuidLayout, PublishedIdsMatchPythonsLittleEndianBytes) {
  EXPECT_EQ(0, std::memcmp(&Com::Unknown::IID, kUnknownBytes, 16));
  EXPECT_EQ(0, std::memcmp(&Com::ClassFactory::IID, kClassFactoryBytes, 16));
  // The fields have their top bits set and differ in every byte, so a swapped or sign-extended
  // field would show. On this little-endian layout 0x8001 lies in memory as 01 80, while the last
  // eight bytes keep their order.
  const Com::Guid high = {0xFFFFFFFF, 0x8001, 0xF00D,
                          {0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}};
  EXPECT_EQ(0, std::memcmp(&high, kHighBitsBytes, 16));
}

TEST(GuidLayout, CompareGuidOrdersFieldsAsUnsigned) {
  struct Case {
    Com::Guid a, b;
    int expected;
  };
  // In each unequal row the first id is the greater. Read as signed, 0xFFFFFFFF would be -1 and
  // sort below 1. The row starting with 2 shows that the first differing field decides, however
  // large the later ones are.
  const Case cases[] = {
      {{0xFFFFFFFF, 0, 0, {}}, {0x00000001, 0, 0, {}}, 1},
      {{1, 0x8000, 0, {}}, {1, 0x7FFF, 0, {}}, 1},
      {{1, 2, 0xFFFF, {}}, {1, 2, 0x0001, {}}, 1},
      {{1, 2, 3, {0, 0, 0, 0, 0, 0, 0, 0x80}}, {1, 2, 3, {0, 0, 0, 0, 0, 0, 0, 0x7F}}, 1},
      {{1, 2, 3, {1, 0, 0, 0, 0, 0, 0, 0}}, {1, 2, 3, {0, 0xFF, 0, 0, 0, 0, 0, 0}}, 1},
      {{2, 0, 0, {}}, {1, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}, 1},
      {kFooId, kFooId, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Com::compareGuid(c.a, c.b), c.expected);
    // Swapping the arguments must give exactly the opposite sign, so the results are 1, 0 and -1
    // and not just positive or negative.
    EXPECT_EQ(Com::compareGuid(c.b, c.a), -c.expected);
  }
}

// ---------------------------------------------------------------- views and counts

TEST_F(ComTest, ViewsShareOneCountStartingAtOne) {
  FooBar* object = new FooBar;
  IFoo* foo = object;
  EXPECT_EQ(countOf(foo), 1u);

  void* out = nullptr;
  ASSERT_EQ(foo->QueryInterface(IBar::IID, &out), ZY_OK);
  // The pointer in out is the address of the IBar part, so it may only be cast to the interface
  // that was asked for; a cast to IFoo would call through the wrong table.
  IBar* bar = static_cast<IBar*>(out);
  EXPECT_EQ(bar->bar(), 2);
  EXPECT_EQ(countOf(foo), 2u);

  // The root id gives the first interface's view, through any view.
  ASSERT_EQ(bar->QueryInterface(Com::Unknown::IID, &out), ZY_OK);
  // One fixed pointer for the root id lets callers tell whether two views belong to the same
  // object.
  EXPECT_EQ(out, static_cast<void*>(foo));
  EXPECT_EQ(countOf(bar), 3u);

  // A value that is neither null nor valid shows that a refused query clears the pointer. It must
  // not add a reference either, so the count stays at 3.
  out = reinterpret_cast<void*>(1);
  EXPECT_EQ(bar->QueryInterface(kBazId, &out), ZY_E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(countOf(foo), 3u);

  // Three references are open: the one from new, the IBar view and the root view. They may be
  // given back through either view, and only the last one destroys the object.
  EXPECT_EQ(foo->Release(), 2u);
  EXPECT_EQ(bar->Release(), 1u);
  EXPECT_EQ(g_alive, 1);
  EXPECT_EQ(foo->Release(), 0u);
  EXPECT_EQ(g_alive, 0);
}

TEST_F(ComTest, AggregatableObjectsDelegateToTheirOuterObject) {
  struct Inner : Com::AggregatableComObjectBase {
    explicit Inner(Com::Unknown* outer) : AggregatableComObjectBase(outer) { ++g_alive; }
    ~Inner() override { --g_alive; }
  };
  FooOnly* outer = new FooOnly;
  Inner* inner = new Inner(outer);
  // The outer count goes from 1 to 2, which also shows that the constructor took no reference to
  // the outer object. The outer object therefore has to outlive the inner one.
  EXPECT_EQ(inner->delegatingAddRef(), 2u);
  void* out = nullptr;
  EXPECT_EQ(inner->delegatingQueryInterface(IFoo::IID, &out), ZY_OK);
  EXPECT_EQ(out, static_cast<void*>(static_cast<IFoo*>(outer)));
  EXPECT_EQ(inner->delegatingRelease(), 2u);
  EXPECT_EQ(inner->delegatingRelease(), 1u);
  // This is the inner object's own count, untouched by the delegating calls before it. It falls
  // from 1 to 0 and destroys only the inner object.
  EXPECT_EQ(inner->nonDelegatingRelease(), 0u);
  EXPECT_EQ(g_alive, 1);
  outer->Release();
  EXPECT_EQ(g_alive, 0);

  // Without an outer object the delegating calls go to the object itself, which offers no IFoo.
  Inner* alone = new Inner(nullptr);
  out = reinterpret_cast<void*>(1);
  EXPECT_EQ(alone->delegatingQueryInterface(IFoo::IID, &out), ZY_E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  alone->nonDelegatingRelease();
}

// ---------------------------------------------------------------- factories

TEST_F(ComTest, NonAggregatableFactoryMakesOneObjectPerCall) {
  auto* factory = new Com::NonAggregatableClassFactory<FooBar>;
  void* a = nullptr;
  void* b = nullptr;
  ASSERT_EQ(factory->CreateInstance(nullptr, IBar::IID, &a), ZY_OK);
  ASSERT_EQ(factory->CreateInstance(nullptr, IFoo::IID, &b), ZY_OK);
  EXPECT_EQ(g_alive, 2);
  // The factory keeps no reference to what it makes: the caller holds the only one and must
  // release it.
  EXPECT_EQ(countOf(static_cast<IBar*>(a)), 1u);

  // Refused interface: the new object is destroyed again.
  void* c = reinterpret_cast<void*>(1);
  EXPECT_EQ(factory->CreateInstance(nullptr, kBazId, &c), ZY_E_NOINTERFACE);
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(g_alive, 2);

  // An outer object is refused before anything is made.
  c = reinterpret_cast<void*>(1);
  EXPECT_EQ(factory->CreateInstance(static_cast<IFoo*>(b) /* any outer */, IFoo::IID, &c),
            ZY_E_NOAGGREGATION);
  // Here the pointer stays as it was, whereas a refused interface sets it to null. A caller must
  // go by the result and not by the pointer.
  EXPECT_EQ(c, reinterpret_cast<void*>(1));
  EXPECT_EQ(g_alive, 2);

  static_cast<IBar*>(a)->Release();
  static_cast<IFoo*>(b)->Release();
  EXPECT_EQ(g_alive, 0);
  EXPECT_EQ(factory->Release(), 0u);
}

TEST_F(ComTest, SingletonFactoryHandsOutViewsOfOneObject) {
  auto* factory = new Com::SingletonClassFactory<FooBar>;
  void* a = nullptr;
  void* b = nullptr;
  ASSERT_EQ(factory->CreateInstance(nullptr, IFoo::IID, &a), ZY_OK);
  ASSERT_EQ(factory->CreateInstance(nullptr, IBar::IID, &b), ZY_OK);
  EXPECT_EQ(g_alive, 1);
  EXPECT_EQ(static_cast<IFoo*>(a), static_cast<IFoo*>(factory->instance()));
  EXPECT_EQ(countOf(static_cast<IFoo*>(a)), 3u);  // two callers and the factory
  // The refusal leaves b alone, and the test relies on that: b still holds the IBar view that is
  // released below.
  EXPECT_EQ(factory->CreateInstance(static_cast<IFoo*>(a), IFoo::IID, &b), ZY_E_NOAGGREGATION);
  static_cast<IFoo*>(a)->Release();
  static_cast<IBar*>(b)->Release();
  EXPECT_EQ(g_alive, 1);
  factory->Release();  // the factory's destructor releases the instance
  EXPECT_EQ(g_alive, 0);
}

TEST_F(ComTest, FactoryBaseQueryInterfaceAndLockServer) {
  auto* factory = new Com::NonAggregatableClassFactory<FooOnly>;
  void* out = nullptr;
  ASSERT_EQ(factory->QueryInterface(Com::ClassFactory::IID, &out), ZY_OK);
  EXPECT_EQ(out, static_cast<void*>(static_cast<Com::ClassFactory*>(factory)));
  ASSERT_EQ(factory->QueryInterface(Com::Unknown::IID, &out), ZY_OK);
  // One reference from new and one from each of the two successful queries.
  EXPECT_EQ(factory->refCount(), 3u);
  out = reinterpret_cast<void*>(7);
  EXPECT_EQ(factory->QueryInterface(kFooId, &out), ZY_E_NOINTERFACE);
  EXPECT_EQ(out, reinterpret_cast<void*>(7));  // left as it was
  // A lock is simply one more reference on the factory, so each lock needs its unlock or the
  // factory is never destroyed.
  EXPECT_EQ(factory->LockServer(true), ZY_OK);
  EXPECT_EQ(factory->refCount(), 4u);
  EXPECT_EQ(factory->LockServer(false), ZY_OK);
  EXPECT_EQ(factory->refCount(), 3u);
  factory->Release();
  factory->Release();
  EXPECT_EQ(factory->Release(), 0u);
}

// ---------------------------------------------------------------- the registry

TEST_F(ComTest, CreateInstanceThroughTheRegistry) {
  auto* factory = new Com::NonAggregatableClassFactory<FooBar>;
  ASSERT_EQ(Com::registerClassFactory(kFooBarClass, factory), ZY_OK);
  factory->Release();
  // The creator's reference is gone, so the factory now lives by the two that registering added.
  EXPECT_EQ(factory->refCount(), 2u);  // the entry's and registration's own

  void* out = nullptr;
  ASSERT_EQ(Com::createInstance(kFooBarClass, nullptr, IBar::IID, &out, nullptr), ZY_OK);
  IBar* bar = static_cast<IBar*>(out);
  EXPECT_EQ(countOf(bar), 1u);
  bar->Release();
  EXPECT_EQ(g_alive, 0);

  struct Case {
    Com::Unknown* outer;
    Com::Guid clsid, iid;
    const char* module;
    ZyResult expected;
  };
  // It lives on the stack, so its count must not reach zero; the aggregation case is refused
  // before the object is used.
  FooOnly outerObject;  // only its address is used
  const Com::Guid unknownClass = {0xDEAD, 0, 0, {}};
  const Case cases[] = {
      {nullptr, unknownClass, IFoo::IID, nullptr, ZY_E_CLASSNOTAVAILABLE},
      {nullptr, unknownClass, IFoo::IID, "zyaudio", ZY_E_CLASSNOTAVAILABLE},
      {nullptr, kFooBarClass, kBazId, nullptr, ZY_E_NOINTERFACE},
      {&outerObject, kFooBarClass, IFoo::IID, nullptr, ZY_E_NOAGGREGATION},
  };
  for (const Case& c : cases) {
    out = reinterpret_cast<void*>(1);
    EXPECT_EQ(Com::createInstance(c.clsid, c.outer, c.iid, &out, c.module), c.expected);
    // Refused aggregation is the one case in the table that does not clear the pointer.
    if (c.expected != ZY_E_NOAGGREGATION) {
      EXPECT_EQ(out, nullptr);
    }
  }
  EXPECT_EQ(g_alive, 1);  // only the stack object
}

TEST_F(ComTest, FirstRegistrationWinsAndRevokedFactoriesSurvive) {
  auto* first = new Com::NonAggregatableClassFactory<FooOnly>;
  auto* second = new Com::NonAggregatableClassFactory<FooBar>;
  EXPECT_EQ(Com::registerClassFactory(kFooBarClass, first), ZY_OK);
  // A second registration under the same id answers success but does not replace the entry. The
  // caller cannot tell from the result that its factory will not be used.
  EXPECT_EQ(Com::registerClassFactory(kFooBarClass, second), ZY_OK);
  first->Release();
  second->Release();
  EXPECT_EQ(second->refCount(), 1u);  // pinned by registration, no entry

  void* out = nullptr;
  ASSERT_EQ(Com::createInstance(kFooBarClass, nullptr, IFoo::IID, &out, nullptr), ZY_OK);
  EXPECT_EQ(static_cast<IFoo*>(out)->foo(), 3);  // FooOnly: the first factory
  static_cast<IFoo*>(out)->Release();

  // Revoking gives back only the entry's reference, so the first factory falls from 2 to 1 and its
  // pointer stays valid for the check that follows.
  EXPECT_EQ(Com::revokeClassFactory(kFooBarClass), ZY_OK);
  EXPECT_EQ(first->refCount(), 1u);  // never destroyed
  EXPECT_EQ(Com::revokeClassFactory(kFooBarClass), ZY_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(Com::createInstance(kFooBarClass, nullptr, IFoo::IID, &out, nullptr),
            ZY_E_CLASSNOTAVAILABLE);

  // After the registry is gone, revoking finds nothing and creation starts
  // a fresh, empty one.
  Com::destroyClassRegistry();
  EXPECT_EQ(Com::revokeClassFactory(kFooBarClass), ZY_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(Com::createInstance(kFooBarClass, nullptr, IFoo::IID, &out, nullptr),
            ZY_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(Com::registerClassFactory(kFooBarClass, nullptr), ZY_E_INVALIDARG);
}

TEST_F(ComTest, ManyClassIdsStayFindableThroughRegistrationAndRevocation) {
  std::mt19937 rng(7);
  auto* factory = new Com::NonAggregatableClassFactory<FooOnly>;
  std::vector<Com::Guid> ids;
  for (int i = 0; i < 300; ++i) {
    // The third field takes only three values, so many ids agree in it and the others must tell
    // them apart. The braces evaluate from left to right, so the fixed seed gives the same ids on
    // each run.
    Com::Guid g = {(u32)rng(), (u16)rng(), (u16)(i % 3), {}};
    for (auto& b : g.Data4) b = (u8)rng();
    ids.push_back(g);
    ASSERT_EQ(Com::registerClassFactory(g, factory), ZY_OK);
  }
  // After shuffling, the revoked half has nothing to do with the order of registration, so entries
  // vanish from all over the registry. The ids at odd places must still be found.
  std::shuffle(ids.begin(), ids.end(), rng);
  for (size_t i = 0; i < ids.size(); i += 2) ASSERT_EQ(Com::revokeClassFactory(ids[i]), ZY_OK);
  for (size_t i = 0; i < ids.size(); ++i) {
    void* out = nullptr;
    const ZyResult r = Com::createInstance(ids[i], nullptr, IFoo::IID, &out, nullptr);
    if (i % 2 == 0) {
      EXPECT_EQ(r, ZY_E_CLASSNOTAVAILABLE);
    } else {
      ASSERT_EQ(r, ZY_OK);
      static_cast<IFoo*>(out)->Release();
    }
  }
  // That makes 451. The 150 revoked ids lost their entry's reference but kept the one from
  // registering.
  EXPECT_EQ(factory->refCount(), 1u + 300u + 150u);  // creator, pins, live entries
  factory->Release();
}

}  // namespace
