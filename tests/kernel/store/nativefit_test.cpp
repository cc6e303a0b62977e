// Stored descriptions of a declared native class, as a damaged or hostile
// file may hold them: a restore by a description that would put a stored
// value anywhere other than where the class keeps a stored field of that
// kind is refused before any object is made; descriptions this engine
// writes, and older ones that only differ where the stored form allows,
// restore every value where the class keeps it.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "jclass_support.h"
#include "kernel/store/classdecl.h"
#include "kernel/store/dstream.h"
#include "kernel/store/generic.h"
#include "kernel/store/jdparse.h"
#include "kernel/store/nativefit.h"
#include "support/allocsweep.h"
#include "utils/result.h"

struct FitPart {
  int a = 0;
  double b = 0;
};

struct FitShape : public ZytStreamable {
  int sides = 0;
};

struct FitSquare : public FitShape {
  float side = 0;
};

struct FitOther : public ZytStreamable {
  int x = 0;
};

class FitThing : public ZytStorable<FitThing> {
public:
  FitThing() {}
  explicit FitThing(const OID* id) : ZytStorable<FitThing>(id) { ++made; }
  ~FitThing() override {
    delete[] m_parts;
    delete[] m_values;
    delete m_shape;
  }

  // Objects a restore made.
  static int made;

  u32 m_count = 0;
  FitPart* m_parts = nullptr;
  int* m_values = nullptr;
  s16 m_flag = 0;
  ZytOIDRef<> m_ref;
  FitShape* m_shape = nullptr;
  u32 m_room = 0;
  void* m_cache = nullptr;
};
int FitThing::made = 0;

// Stored as "FitNest_Part": its name takes a replacement, and so memory.
struct FitNest {
  struct Part {
    int a = 0;
    double b = 0;
  };
};

ZY_DECLARE_EMBEDDED(FitPart, nullptr, ZY_FIELD("I", a), ZY_FIELD("D", b))
ZY_DECLARE_EMBEDDED(FitNest::Part, nullptr, ZY_FIELD("I", a), ZY_FIELD("D", b))
ZY_DECLARE_POINTEE(FitShape, "LZytStreamable;", ZY_FIELD("I", sides))
ZY_DECLARE_POINTEE(FitSquare, "LFitShape;", ZY_FIELD("F", side))
ZY_DECLARE_POINTEE(FitOther, "LZytStreamable;", ZY_FIELD("I", x))
ZY_DECLARE_STORED(FitThing, "LZytStorable<LFitThing;>;",
                  ZY_FIELD("I", m_count),
                  ZY_FIELD("*(count)LFitPart;", m_parts),
                  ZY_FIELD("*(count)I", m_values),
                  ZY_FIELD("S", m_flag),
                  ZY_FIELD("@", m_ref),
                  ZY_FIELD("*LFitShape;", m_shape),
                  ZY_TRANSIENT("I", m_room),
                  ZY_TRANSIENT("*B", m_cache))

namespace {

const u16 T = JCF_TRANSIENT;
const char kThingParent[] = "LZytStorable<LFitThing;>;";

// FitThing as a description written before the class gained its run-time
// fields' declarations and destructor method.
std::vector<FieldDef> olderThing() {
  return {{"I", "count", 0},       {"*(count)LFitPart;", "parts", 0}, {"*(count)I", "values", 0},
          {"S", "flag", 0},        {"@", "ref", 0},                   {"*LFitShape;", "shape", 0},
          {"I", "room", T},        {"*B", "cache", T}};
}

std::vector<FieldDef> olderThingFirst(size_t n) {
  std::vector<FieldDef> fields = olderThing();
  fields.resize(n);
  return fields;
}

std::vector<FieldDef> replaced(std::vector<FieldDef> fields, size_t at, std::vector<FieldDef> with) {
  fields.erase(fields.begin() + (long)at);
  fields.insert(fields.begin() + (long)at, with.begin(), with.end());
  return fields;
}

FitThing* filledThing() {
  FitThing* t = new FitThing();
  t->m_count = 2;
  t->m_parts = new FitPart[2];
  t->m_parts[0].a = 1;
  t->m_parts[0].b = 1.5;
  t->m_parts[1].a = -2;
  t->m_parts[1].b = 2.5;
  t->m_values = new int[2]{7, -8};
  t->m_flag = -3;
  FitSquare* square = new FitSquare();
  square->sides = 4;
  square->side = 0.75f;
  t->m_shape = square;
  t->m_room = 9;
  t->m_cache = t;
  return t;
}

class NativeFitTest : public ::testing::Test {
protected:
  void SetUp() override {
    errors = jcCapture(Utils::LOG_ERROR);
    part = addClass(index, "FitPart", nullptr, {{"I", "a", 0}, {"D", "b", 0}});
    addClass(index, "FitShape", "LZytStreamable;", {{"I", "sides", 0}}, {{"()V", "~FitShape", JCF_VIRTUAL}});
    addClass(index, "FitSquare", "LFitShape;", {{"F", "side", 0}});
    addClass(index, "FitOther", "LZytStreamable;", {{"I", "x", 0}}, {{"()V", "~FitOther", JCF_VIRTUAL}});
  }
  void TearDown() override { index.clear(); }

  ZytStorableBase* restore(const ZytOIDRefBase& meta, DStream& stream) {
    stream.setPosition(0);
    OIDInfo target;
    target.setClassReference(meta);
    return genericRestore(target, stream, nullptr, nullptr);
  }

  ZyResult write(ZytStorableBase* object, const ZytOIDRefBase& meta, DStream& stream) {
    object->record()->setClassReference(meta);
    return genericWrite(*object->record().record(), stream);
  }

  // The written object's values against the restored one's, for the
  // fields the description stores.
  void expectSameValues(const FitThing& back, bool withShape) {
    ASSERT_EQ(back.m_count, 2u);
    ASSERT_NE(back.m_parts, nullptr);
    EXPECT_EQ(back.m_parts[0].a, 1);
    EXPECT_EQ(back.m_parts[0].b, 1.5);
    EXPECT_EQ(back.m_parts[1].a, -2);
    EXPECT_EQ(back.m_parts[1].b, 2.5);
    ASSERT_NE(back.m_values, nullptr);
    EXPECT_EQ(back.m_values[0], 7);
    EXPECT_EQ(back.m_values[1], -8);
    EXPECT_EQ(back.m_flag, -3);
    EXPECT_EQ(back.m_room, 0u);
    EXPECT_EQ(back.m_cache, nullptr);
    if (!withShape) {
      EXPECT_EQ(back.m_shape, nullptr);
      return;
    }
    const FitSquare* square = dynamic_cast<const FitSquare*>(back.m_shape);
    ASSERT_NE(square, nullptr);
    EXPECT_EQ(square->sides, 4);
    EXPECT_EQ(square->side, 0.75f);
  }

  ClassIndex index;
  ZytOIDRef<> part;
  JCCapture* errors = nullptr;
};

TEST_F(NativeFitTest, DescriptionsThatFitRestoreEveryValueWhereTheClassKeepsIt) {
  const struct {
    const char* what;
    std::vector<FieldDef> fields;  // empty: the declaration's own
    bool withShape;
  } cases[] = {
      {"as this engine writes it", {}, true},
      {"older: no run-time fields' declarations, no destructor method", olderThing(), true},
      {"older: without the run-time fields at all", olderThingFirst(6), true},
      {"older: without a stored field the class gained at its end", olderThingFirst(5), false},
      {"other spellings: names, signedness, '&' pointers, a reference's size, run-time fields' codes",
       {{"i", "n", 0},
        {"&(n)LFitPart;", "p", 0},
        {"*(n)i", "v", 0},
        {"s", "f", 0},
        {"@3", "r", 0},
        {"&LFitShape;", "s", 0},
        {"F", "room", T},
        {"J", "cache", T}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ClassIndex own;
    ZytOIDRef<> meta;
    if (c.fields.empty()) {
      meta = buildClassDescription(*findClassDecl("FitThing"));
      own.insert(meta, instanceOf(meta)->nativeClass());
      for (const char* name : {"FitPart", "FitShape", "FitSquare"}) {
        const ZytOIDRef<> ref = buildClassDescription(*findClassDecl(name));
        own.insert(ref, instanceOf(ref)->nativeClass());
      }
    } else {
      meta = addClass(index, "FitThing", kThingParent, c.fields);
    }
    FitThing* thing = filledThing();
    const ZytOIDRef<> hold(thing->record());
    DStream stream;
    ASSERT_EQ(write(thing, meta, stream), ZY_OK);
    ZytStorableBase* back = restore(meta, stream);
    FitThing* restored = dynamic_cast<FitThing*>(back);
    ASSERT_NE(restored, nullptr);
    expectSameValues(*restored, c.withShape);
    delete back;
    own.clear();
  }
  EXPECT_FALSE(errors->saw("does not fit"));
}

// Each shape a damaged description may take. Refused before an object is
// made: the restore answers nothing, logs why and raises the corrupt-file
// error; a write of a native object by it writes nothing.
TEST_F(NativeFitTest, DescriptionsThatDoNotFitAreRefusedBeforeAnObjectIsMade) {
  const std::vector<FieldDef> older = olderThing();
  const struct {
    const char* what;
    std::vector<FieldDef> fields;
    const char* reason;
  } cases[] = {
      {"two ints where the class holds a pointer", replaced(older, 1, {{"I", "a", 0}, {"I", "b", 0}}),
       "of another kind"},
      {"a field marked static: the reference moves onto the flag",
       replaced(older, 3, {{"S", "flag", JCF_STATIC}}), "of another kind"},
      {"a pointer where the class holds a flag", replaced(older, 3, {{"*B", "flag", 0}}), "of another kind"},
      {"a stored value over run-time state", replaced(older, 7, {{"*B", "cache", 0}}),
       "a pointer where the native class stores none"},
      {"a stored value over a run-time count", replaced(older, 6, {{"I", "room", 0}}),
       "a value where the native class stores none"},
      {"bytes zeroed in padding", replaced(older, 3, {{"S", "flag", 0}, {"S", "pad", T}}),
       "zeroed bytes outside the native fields"},
      {"an array sized by a field inside the object", replaced(older, 3, {{"[(count)S", "flag", 0}}),
       "an array sized by a field"},
      {"a counted pointee with a fixed count", replaced(older, 1, {{"*2LFitPart;", "parts", 0}}),
       "another number of elements"},
      {"a counted pointee without a count", replaced(older, 2, {{"*I", "values", 0}}), "another number of elements"},
      {"a polymorphic pointee as a plain record", replaced(older, 5, {{"*LFitPart;", "shape", 0}}),
       "another kind of pointee"},
      {"a polymorphic pointee of another class", replaced(older, 5, {{"*LFitOther;", "shape", 0}}),
       "a pointer to another class"},
      {"an element count that is not stored", replaced(older, 0, {{"I", "count", T}}),
       "an element count that is not stored"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    errors->lines.clear();
    const ZytOIDRef<> meta = addClass(index, "FitThing", kThingParent, c.fields);
    // Values for every field: a refusal must not depend on running out.
    DStream stream;
    for (int i = 0; i < 64; ++i) stream.writeUInt32(0);
    Utils::clearLastError();
    const int madeBefore = FitThing::made;
    EXPECT_EQ(restore(meta, stream), nullptr);
    EXPECT_EQ(FitThing::made, madeBefore);
    EXPECT_EQ(Utils::lastError(), ZY_E_CORRUPT);
    EXPECT_TRUE(errors->saw("class FitThing does not fit its native class")) << errors->lines.size();
    EXPECT_TRUE(errors->saw(c.reason)) << (errors->lines.empty() ? "" : errors->lines.back());

    FitThing* thing = filledThing();
    const ZytOIDRef<> hold(thing->record());
    DStream out;
    EXPECT_EQ(write(thing, meta, out), ZY_E_CORRUPT);
    EXPECT_EQ(out.length(), 0u);
  }
}

TEST_F(NativeFitTest, PointeeElementsMustBeLaidOutAsTheNativeOnes) {
  const struct {
    const char* what;
    std::vector<FieldDef> fields;
    const char* reason;
  } cases[] = {
      {"an element of another size", {{"I", "a", 0}}, "a pointee laid out otherwise"},
      {"the same size, its fields swapped", {{"D", "b", 0}, {"I", "a", 0}}, "of another kind"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    errors->lines.clear();
    addClass(index, "FitPart", nullptr, c.fields);
    const ZytOIDRef<> meta = addClass(index, "FitThing", kThingParent, olderThing());
    DStream stream;
    EXPECT_EQ(restore(meta, stream), nullptr);
    EXPECT_TRUE(errors->saw("does not fit its native class")) << (errors->lines.empty() ? "" : errors->lines.back());
    EXPECT_TRUE(errors->saw(c.reason));
  }
}

// A polymorphic pointee is made as the class its stored type names: that
// class must be what the pointer points at, and its own description must
// fit it.
TEST_F(NativeFitTest, PolymorphicPointeesAreCheckedAsTheyAreMade) {
  const ZytOIDRef<> meta = addClass(index, "FitThing", kThingParent, olderThing());

  // Written by the walker itself: the pointer holds a FitOther, which no
  // native FitThing can.
  FitThing* thing = filledThing();
  const ZytOIDRef<> hold(thing->record());
  FitShape* square = thing->m_shape;
  FitOther* other = new FitOther();
  other->x = 5;
  thing->m_shape = reinterpret_cast<FitShape*>(other);
  DStream stream;
  {
    JDContext context(stream);
    JDParser walker(instanceOf(meta), thing, &displaceGenericOp, &context);
    ASSERT_EQ(walker.run(true, nullptr), ZY_OK);
  }
  thing->m_shape = square;
  delete other;
  Utils::clearLastError();
  EXPECT_EQ(restore(meta, stream), nullptr);
  EXPECT_EQ(Utils::lastError(), ZY_E_CORRUPT);
  EXPECT_TRUE(errors->saw("a FitOther is not a FitShape"));

  // A FitSquare as its class writes it, restored by a description that
  // holds its side as an int.
  DStream written;
  ASSERT_EQ(write(thing, meta, written), ZY_OK);
  addClass(index, "FitSquare", "LFitShape;", {{"I", "side", 0}});
  Utils::clearLastError();
  EXPECT_EQ(restore(meta, written), nullptr);
  EXPECT_EQ(Utils::lastError(), ZY_E_CORRUPT);
  EXPECT_TRUE(errors->saw("class FitSquare does not fit its native class"));
}

// A check over a description as a volume gives it (read from its bytes,
// members made on first use) with each request refused in turn: the
// answer a check with memory gives, or out of memory; a check that ran
// short of memory logs no verdict on the class, and once memory is back the
// class gets the answer it always had. (A walk without memory was logged
// as "does not fit its native class", and a member read short was kept:
// the class was refused as not fitting for the rest of the run.)
TEST_F(NativeFitTest, ACheckWithoutMemoryJudgesNoClass) {
  const std::vector<FieldDef> older = olderThing();
  const struct {
    const char* what;
    std::vector<FieldDef> fields;
    ZyResult withMemory;
  } cases[] = {
      {"a description that fits", older, ZY_OK},
      {"one that does not", replaced(older, 1, {{"I", "a", 0}, {"I", "b", 0}}), ZY_E_CORRUPT},
  };
  const String native("FitThing");
  // Built once for the run, before counting; so are the thread's last error
  // and the store's log category (made by its first line).
  for (const char* name : {"FitThing", "FitPart", "FitShape", "FitSquare"})
    ASSERT_NE(declaredDescription(String(name)), nullptr) << name;
  Utils::raiseError(ZY_E_OUTOFMEMORY);
  ASSERT_GE(Utils::Log::global()->categoryIndex("database"), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ClassIndex scratch;
    const String bytes = instanceOf(addClass(scratch, "FitThing", kThingParent, c.fields))->bytesAsString();
    ASSERT_FALSE(bytes.isEmpty());
    allocsweep::sweep("native fit", [&](const allocsweep::Run& run) {
      allocsweep::HeapBalance balance;
      const size_t verdicts = linesSeen(errors, {"does not fit", "unknown type"});
      {
        ZytOIDRef<> stored;
        {
          allocsweep::Unrefused setUp;
          ZytMetaObject* meta = new ZytMetaObject();
          stored = ZytOIDRef<>(meta->record());
          ASSERT_EQ(meta->setBytes(bytes.cStr(), bytes.length()), ZY_OK);
          index.insert(stored, meta->nativeClass());
        }
        const ZyResult r = checkNativeFit(instanceOf(stored), native);
        run.recover();
        if (r == ZY_E_OUTOFMEMORY) {
          EXPECT_TRUE(run.reached());
          EXPECT_EQ(linesSeen(errors, {"does not fit", "unknown type"}), verdicts)
              << (errors->lines.empty() ? "" : errors->lines.back());
        } else {
          EXPECT_EQ(r, c.withMemory);
        }
        EXPECT_EQ(checkNativeFit(instanceOf(stored), native), c.withMemory);
        hostmem::Scope test;
        index.byId.erase(stored.oid());
        index.byName.erase("FitThing");
        stored->setOwner(nullptr);
      }
      EXPECT_EQ(balance.kept(), 0);
    });
  }
}

// A check with each request refused in turn while every class name is made
// anew (as on its first use in a run): out of memory, or the answer a check
// with memory gives; once memory is back the class is found by its name and
// checked. (A name cut short was kept for the run: the class was not found
// again, and a description that does not fit it was let through, or a class
// pointing at it judged not to fit.)
TEST_F(NativeFitTest, AClassNameMadeWithoutMemoryIsMadeAgainAndTheClassChecked) {
  const struct {
    const char* what;
    std::vector<FieldDef> fields;
    ZyResult withMemory;
  } cases[] = {
      {"a description that fits", {{"I", "a", 0}, {"D", "b", 0}}, ZY_OK},
      {"one with its fields swapped", {{"D", "b", 0}, {"I", "a", 0}}, ZY_E_CORRUPT},
  };
  const String native("FitNest_Part");
  // Built once for the run, before counting; so are the thread's last error
  // and the store's log category.
  ASSERT_NE(declaredDescription(native), nullptr);
  Utils::raiseError(ZY_E_OUTOFMEMORY);
  ASSERT_GE(Utils::Log::global()->categoryIndex("database"), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ZytOIDRef<> meta = addClass(index, "FitNest_Part", nullptr, c.fields);
    ZytMetaObject* stored = instanceOf(meta);
    allocsweep::sweep("native fit names", [&](const allocsweep::Run& run) {
      forgetStoredClassNames();
      stored->nativeFit = false;
      const ZyResult r = checkNativeFit(stored, native);
      run.recover();
      if (r == ZY_E_OUTOFMEMORY) {
        EXPECT_TRUE(run.reached());
      } else {
        EXPECT_EQ(r, c.withMemory);
      }
      EXPECT_NE(findClassDecl("FitNest_Part"), nullptr);
      EXPECT_EQ(checkNativeFit(stored, native), c.withMemory);
    });
  }
}

// An object restored with each request refused in turn, its shape made as
// the class its stored type names: the object whole, or nothing and out of
// memory, with no verdict on a class logged (a name cut short was once
// judged "a  is not a FitShape", the file corrupt).
TEST_F(NativeFitTest, ARestoreWithoutMemoryJudgesNoPointee) {
  const ZytOIDRef<> meta = addClass(index, "FitThing", kThingParent, olderThing());
  FitThing* thing = filledThing();
  const ZytOIDRef<> hold(thing->record());
  DStream stream;
  ASSERT_EQ(write(thing, meta, stream), ZY_OK);
  {
    ZytStorableBase* first = restore(meta, stream);
    ASSERT_NE(dynamic_cast<FitThing*>(first), nullptr);
    delete first;
  }
  const std::initializer_list<const char*> verdicts = {"is not a", "does not fit", "Unable to locate",
                                                        "unexpected term", "unknown type"};
  allocsweep::sweep("shape restore", [&](const allocsweep::Run& run) {
    const size_t before = linesSeen(errors, verdicts);
    Utils::clearLastError();
    ZytStorableBase* back = restore(meta, stream);
    run.recover();
    EXPECT_EQ(linesSeen(errors, verdicts), before) << (errors->lines.empty() ? "" : errors->lines.back());
    if (!back) {
      EXPECT_EQ(Utils::lastError(), ZY_E_OUTOFMEMORY);
      return;
    }
    FitThing* restored = dynamic_cast<FitThing*>(back);
    ASSERT_NE(restored, nullptr) << typeid(*back).name();
    expectSameValues(*restored, true);
    delete back;
  });
}

TEST(NativeFit, TheDeclaredClassHierarchyDecidesWhatIsA) {
  const struct {
    const char* name;
    const char* base;
    bool isA;
  } cases[] = {
      {"FitSquare", "FitShape", true},
      {"FitShape", "FitShape", true},
      {"FitShape", "FitSquare", false},
      {"FitOther", "FitShape", false},
      {"NoSuchClass", "FitShape", false},
      // A base without a declaration holds nothing to.
      {"FitOther", "NoSuchBase", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(nativeIsA(String(c.name), String(c.base)), c.isA) << c.name << " / " << c.base;
  EXPECT_EQ(declaredDescription(String("NoSuchClass")), nullptr);
  ZytMetaObject* declared = declaredDescription(String("FitThing"));
  ASSERT_NE(declared, nullptr);
  EXPECT_EQ(declared, declaredDescription(String("FitThing")));
  EXPECT_EQ(declared->className(), String("FitThing"));
}

}  // namespace

namespace {

// Declared classes of their own names, laid out as FitPart, each described
// for the first time by one test step. A name is made once and copied after.
template <int I>
String probeName() {
  static const String name = [] {
    char text[16];
    snprintf(text, sizeof text, "FitProbe%02d", I);
    return String(text);
  }();
  return name;
}

template <int... I>
std::vector<String (*)()> probeNames(std::integer_sequence<int, I...>) {
  return {&probeName<I>...};
}

}  // namespace

// A description built on first use with its last request refused, which
// is the list's growth whenever the list is full: the description answered
// is the one every later look-up answers (a description made and not listed
// was answered once, and another made and kept on the next look-up).
TEST(NativeFit, ADescriptionIsListedOrNotAnswered) {
  const std::vector<String (*)()> names = probeNames(std::make_integer_sequence<int, 48>());
  const ClassDecl* part = findClassDecl("FitPart");
  ASSERT_NE(part, nullptr);
  static ClassDecl probes[48];
  for (u32 i = 0; i < names.size(); ++i) {
    probes[i] = *part;
    probes[i].name = names[i];
    ASSERT_FALSE(names[i]().isEmpty());
    ASSERT_TRUE(registerClassDecl(&probes[i]));
  }
  Utils::raiseError(ZY_E_OUTOFMEMORY);  // the thread's error entry, made first
  ASSERT_GE(Utils::Log::global()->categoryIndex("database"), 0);
  u64 least = 0;  // the requests of a build that did not grow the list
  for (u32 i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(i);
    const String name = names[i]();
    eefail::reset();
    if (least) eefail::failRequest(least + 1, false);
    ZytMetaObject* first = declaredDescription(name);
    const u64 made = eefail::requests();
    eefail::reset();
    ZytMetaObject* second = declaredDescription(name);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(declaredDescription(name), second);
    if (first) {
      EXPECT_EQ(first, second) << "a description answered and not listed";
    }
    if (!least || made < least) least = made;
  }
}

// A look-up refused memory makes no description it cannot list. Three new
// probes are looked up whole first: the fewest requests and bytes of one
// (a build that did not grow the list). Each later probe is looked up with
// the request after those refused (the list's growth, when the list was
// full, for a build that grows it last), then whole: the two keep one
// description and the list's growth, never a second description of the
// class (one made, kept unlisted and never answered, and another made for
// the next look-up).
TEST(NativeFit, NoDescriptionIsMadeThatCannotBeListed) {
  const std::vector<String (*)()> names = probeNames(std::make_integer_sequence<int, 96>());
  const ClassDecl* part = findClassDecl("FitPart");
  ASSERT_NE(part, nullptr);
  static ClassDecl probes[48];
  for (u32 i = 0; i < 48; ++i) {
    probes[i] = *part;
    probes[i].name = names[48 + i];
    ASSERT_TRUE(registerClassDecl(&probes[i]));
  }
  Utils::raiseError(ZY_E_OUTOFMEMORY);  // the thread's error entry, made first
  ASSERT_GE(Utils::Log::global()->categoryIndex("database"), 0);
  u64 least = 0;      // the requests of a build that did not grow the list
  long long one = 0;  // and the bytes it keeps
  for (u32 i = 0; i < 48; ++i) {
    SCOPED_TRACE(i);
    const String name = names[48 + i]();
    const bool calibrating = i < 3;
    allocsweep::HeapBalance balance;
    if (!calibrating) {
      eefail::reset();
      eefail::failRequest(least + 1, false);
      (void)declaredDescription(name);
    }
    eefail::reset();
    ZytMetaObject* whole = declaredDescription(name);
    const u64 made = eefail::requests();
    ASSERT_NE(whole, nullptr);
    EXPECT_EQ(declaredDescription(name), whole);
    const long long kept = balance.kept();
    if (calibrating) {
      if (!least || made < least) least = made;
      if (!one || kept < one) one = kept;
    } else if (one > 0) {  // (no heap to count under the sanitizers)
      EXPECT_LT(kept, one + one / 2) << "a second description made for one class";
    }
  }
}

namespace {

// Declared classes laid out as FitSquare, one per run of the sweep below.
template <int I>
String againName() {
  static const String name = [] {
    char text[16];
    snprintf(text, sizeof text, "FitAgain%03d", I);
    return String(text);
  }();
  return name;
}

template <int... I>
std::vector<String (*)()> againNames(std::integer_sequence<int, I...>) {
  return {&againName<I>...};
}

}  // namespace

// A description left short for want of memory is built again on the next
// look-up. Each request of a first build refused in turn and then one of
// the build again (the whole build's requests later, give or take one):
// the look-up with memory after answers the whole description, and so did
// every look-up that answered one. (A build again refused memory was not
// marked short: every later look-up answered a description without its
// field, its parent or its destructor.)
TEST(NativeFit, ADescriptionBuiltAgainWithoutMemoryIsNotAnswered) {
  constexpr u32 kProbes = 400;
  const std::vector<String (*)()> names = againNames(std::make_integer_sequence<int, kProbes>());
  const ClassDecl* square = findClassDecl("FitSquare");
  ASSERT_NE(square, nullptr);
  static ClassDecl probes[kProbes];
  for (u32 i = 0; i < kProbes; ++i) {
    probes[i] = *square;
    probes[i].name = names[i];
    ASSERT_FALSE(names[i]().isEmpty());
    ASSERT_TRUE(registerClassDecl(&probes[i]));
  }
  Utils::raiseError(ZY_E_OUTOFMEMORY);  // the thread's error entry, made first
  ASSERT_GE(Utils::Log::global()->categoryIndex("database"), 0);
  u32 used = 0;
  const auto isWhole = [](ZytMetaObject* meta, const String& name) {
    ASSERT_NE(meta, nullptr) << "no description with memory";
    EXPECT_FALSE(meta->isStale());
    EXPECT_EQ(meta->className(), name);
    EXPECT_EQ(meta->superClassName(), String("LFitShape;"));
    EXPECT_EQ(meta->parentCount(), 1u);
    ASSERT_EQ(meta->fieldCount(), 1u);
    EXPECT_STREQ(meta->field(0)->name(), "side");
    EXPECT_STREQ(meta->field(0)->descriptor().cStr(), "F");
    ASSERT_EQ(meta->methodCount(), 1u);
    EXPECT_EQ(std::string(meta->method(0)->name()), std::string("~") + name.cStr());
  };
  eefail::reset();
  String name = names[used++]();
  const u64 named = eefail::requests();
  isWhole(declaredDescription(name), name);
  const u64 build = eefail::requests() - named;
  ASSERT_GT(build, 2u);
  for (u64 then : {build - 1, build, build + 1}) {
    allocsweep::sweepThen("declared description built again", then, [&](const allocsweep::Run& run) {
      ASSERT_LT(used, kProbes);
      {
        allocsweep::Unrefused naming;
        name = names[used++]();
      }
      ZytMetaObject* first = declaredDescription(name);
      ZytMetaObject* again = declaredDescription(name);
      run.recover();
      ZytMetaObject* whole = declaredDescription(name);
      isWhole(whole, name);
      if (first) {
        EXPECT_EQ(first, whole);
      }
      if (again) {
        EXPECT_EQ(again, whole) << "a short description answered";
      }
      EXPECT_EQ(declaredDescription(name), whole);
    });
  }
}
