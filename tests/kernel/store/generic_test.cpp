// Field-by-field storage: host layout against the compiler's, objects of a
// table of classes written and restored through their descriptions,
// descriptor strings and signatures, and refused input.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstring>
#include <string>

#include "jclass_support.h"
#include "kernel/store/dstream.h"
#include "kernel/store/generic.h"
#include "kernel/store/jcloader.h"
#include "kernel/store/jdparse.h"
#include "kernel/store/metaobj.h"
#include "kernel/store/storei.h"
#include "kernel/store/vol.h"
#include "support/allocsweep.h"
#include "support/freshstore.h"
#include "sys/ps2/sysplatform.h"
#include "sys/ps2/sysstartup.h"
#include "kernel/store/wnminfo.h"
#include "utils/allocator.h"
#include "utils/result.h"
#include "support/scratchdir.h"

struct GenInner {
  int a;
  double b;
};

struct GenScalars : public ZytStorable<GenScalars> {
  char b = 0;
  unsigned char ub = 0;
  short s = 0;
  unsigned short us = 0;
  int i = 0;
  unsigned int ui = 0;
  long l = 0;
  unsigned long ul = 0;
  float f = 0;
  double d = 0;
  bool z = false;
};
ZY_REGISTER_GENERIC(GenScalars)

struct GenRecord : public ZytStorable<GenRecord> {
  ~GenRecord() override {
    delete[] values;
    delete owned;
  }
  int n = 0;
  GenInner inner = {0, 0};
  GenInner pair[2] = {};
  char name[16] = {};
  ZytOIDRef<> ref;
  int count = 0;
  int* values = nullptr;
  GenInner* owned = nullptr;
  GenInner* alias = nullptr;
  GenRecord* self = nullptr;
  float ratio = 0;
  bool done = false;
};
ZY_REGISTER_GENERIC(GenRecord)

// Only scalars, texts, references and pointers to scalars: no class
// lookups by name.
struct GenFlat : public ZytStorable<GenFlat> {
  ~GenFlat() override { delete[] values; }
  int n = 0;
  char name[16] = {};
  ZytOIDRef<> ref;
  int count = 0;
  int* values = nullptr;
  int* same = nullptr;
  bool done = false;
};
ZY_REGISTER_GENERIC(GenFlat)

// A polymorphic family and an owner of one of its objects.
struct GenShape : public ZytStorable<GenShape> {
  virtual float area() { return 0; }
  int sides = 0;
};
ZY_REGISTER_GENERIC(GenShape)

struct GenSquare : public GenShape {
  float area() override { return side * side; }
  float side = 0;
};
ZY_REGISTER_GENERIC(GenSquare)

struct GenOwner : public ZytStorable<GenOwner> {
  ~GenOwner() override {
    delete shape;
    delete child;
  }
  GenShape* shape = nullptr;
  GenScalars* child = nullptr;
  short tag = 0;
};
ZY_REGISTER_GENERIC(GenOwner)

struct GenSmall : public ZytStorable<GenSmall> {
  int a = 0;
};
ZY_REGISTER_GENERIC(GenSmall)

// Fixed and counted arrays of the fixed-size values.
struct GenArrays : public ZytStorable<GenArrays> {
  ~GenArrays() override { delete[] weights; }
  float f[3] = {};
  double d[2] = {};
  short s[5] = {};
  unsigned int u[4] = {};
  int count = 0;
  float* weights = nullptr;
};
ZY_REGISTER_GENERIC(GenArrays)

struct GenVirtual {
  virtual ~GenVirtual() {}
  char c = 0;
  int a = 0;
};
struct GenEmpty {};
struct GenWithEmpty : public GenEmpty {
  short x = 0;
};
struct GenDerived : public GenVirtual {
  char d = 0;
};

namespace {

const char kStorableParent[] = "LZytStorable<LGenRecord;>;";

template <typename T, typename M>
u32 offsetIn(const T& object, const M& member) {
  return (u32)(reinterpret_cast<const char*>(&member) - reinterpret_cast<const char*>(&object));
}

class GenericTest : public ::testing::Test {
protected:
  void SetUp() override {
    // A store of its own: the records its round trips make in memory go
    // with it.
    useOwnStore(&ownStore);
    errors = jcCapture(Utils::LOG_ERROR);
    warnings = jcCapture(Utils::LOG_WARNING);
    inner = addClass(index, "GenInner", nullptr, {{"I", "a", 0}, {"D", "b", 0}});
    scalars = addClass(index, "GenScalars", "LZytStorable<LGenScalars;>;",
                       {{"B", "b", 0}, {"b", "ub", 0}, {"S", "s", 0}, {"s", "us", 0},
                        {"I", "i", 0}, {"i", "ui", 0}, {"J", "l", 0}, {"j", "ul", 0},
                        {"F", "f", 0}, {"D", "d", 0}, {"Z", "z", 0}, {"I", "K", JCF_STATIC}});
    addClass(index, "GenFlat", "LZytStorable<LGenFlat;>;",
             {{"I", "n", 0}, {"[16B", "name", 0}, {"@", "ref", 0}, {"I", "count", 0},
              {"*(count)I", "values", 0}, {"*(count)I", "same", 0}, {"Z", "done", 0}});
    record = addClass(index, "GenRecord", kStorableParent,
                      {{"I", "n", 0},
                       {"LGenInner;", "inner", 0},
                       {"[2LGenInner;", "pair", 0},
                       {"[16B", "name", 0},
                       {"@", "ref", 0},
                       {"I", "count", 0},
                       {"*(count)I", "values", 0},
                       {"*LGenInner;", "owned", 0},
                       {"*LGenInner;", "alias", 0},
                       {"*LGenRecord;", "self", 0},
                       {"F", "ratio", JCF_TRANSIENT},
                       {"Z", "done", 0}});
  }
  void TearDown() override {
    index.clear();
    ObjectStore::setInstance(nullptr);
  }

  // Writes the object through its record and restores a new one.
  ZytStorableBase* roundTrip(ZytStorableBase* object, const ZytOIDRef<>& meta, DStream& stream,
                             u32* loadSize = nullptr) {
    object->record()->setClassReference(meta);
    EXPECT_EQ(genericWrite(*object->record().record(), stream), ZY_OK);
    stream.setPosition(0);
    OIDInfo target;
    target.setClassReference(meta);
    u32 size = 0;
    ZytStorableBase* back = genericRestore(target, stream, nullptr, &size);
    if (loadSize) *loadSize = size;
    return back;
  }

  ObjectStore ownStore;
  ClassIndex index;
  ZytOIDRef<> inner, scalars, record;
  JCCapture* errors = nullptr;
  JCCapture* warnings = nullptr;
};

TEST_F(GenericTest, WalkerLayoutIsTheCompilers) {
  GenRecord r;
  JDParser walker(instanceOf(record), nullptr, nullptr, nullptr);
  ASSERT_EQ(walker.walkClass(), ZY_OK);
  EXPECT_EQ(walker.offset(), sizeof(GenRecord));
  EXPECT_EQ(walker.maxAlignment(), alignof(GenRecord));
  const u32 expected[] = {offsetIn(r, r.n),      offsetIn(r, r.inner), offsetIn(r, r.pair),
                          offsetIn(r, r.name),   offsetIn(r, r.ref),   offsetIn(r, r.count),
                          offsetIn(r, r.values), offsetIn(r, r.owned), offsetIn(r, r.alias),
                          offsetIn(r, r.self),   offsetIn(r, r.ratio), offsetIn(r, r.done)};
  ASSERT_EQ(walker.fieldPositions().count(), 12u);
  for (u32 i = 0; i < 12; ++i) EXPECT_EQ(walker.fieldPositions()[i], expected[i]) << i;

  GenScalars s;
  JDParser scalarWalker(instanceOf(scalars), nullptr, nullptr, nullptr);
  ASSERT_EQ(scalarWalker.walkClass(), ZY_OK);
  EXPECT_EQ(scalarWalker.offset(), sizeof(GenScalars));
  EXPECT_EQ(scalarWalker.fieldPositions()[0], offsetIn(s, s.b));
  EXPECT_EQ(scalarWalker.fieldPositions()[10], offsetIn(s, s.z));

  // A class's own vtable pointer comes first; an empty base takes no room;
  // a derived class's fields may sit in its base's tail padding.
  const struct {
    const char* name;
    const char* super;
    std::vector<FieldDef> fields;
    std::vector<FieldDef> methods;
    u32 size;
    u32 lastOffset;
  } natives[] = {
      {"GenVirtual", nullptr, {{"B", "c", 0}, {"I", "a", 0}}, {{"()V", "~GenVirtual", JCF_VIRTUAL}},
       (u32)sizeof(GenVirtual), (u32)(sizeof(void*) + 4)},
      {"GenEmpty", nullptr, {}, {}, 0, 0},
      {"GenWithEmpty", "LGenEmpty;", {{"S", "x", 0}}, {}, (u32)sizeof(GenWithEmpty), 0},
      {"GenDerived", "LGenVirtual;", {{"B", "d", 0}}, {}, (u32)sizeof(GenDerived), 0},
  };
  GenDerived derived;
  for (const auto& n : natives) {
    SCOPED_TRACE(n.name);
    ZytOIDRef<> ref = addClass(index, n.name, n.super, n.fields, n.methods);
    JDParser w(instanceOf(ref), nullptr, nullptr, nullptr);
    ASSERT_EQ(w.walkClass(), ZY_OK);
    EXPECT_EQ(w.offset(), n.size);
    if (std::string(n.name) == "GenDerived") {
      EXPECT_EQ(w.fieldPositions()[0], offsetIn(derived, derived.d));
    } else if (!n.fields.empty()) {
      EXPECT_EQ(w.fieldPositions()[n.fields.size() - 1], n.lastOffset);
    }
  }

  // Every native class stored this way that has a description here.
  for (u32 i = 0; i < genericClassCount(); ++i) {
    const GenericClassInfo* info = genericClassAt(i);
    ZytMetaObject* meta = instanceOf(index.findByName(info->name));
    if (!meta || info->name == String("GenSmall")) continue;
    EXPECT_EQ(meta->hostLayout().size, info->size) << info->name.cStr();
    EXPECT_EQ(meta->hostLayout().alignment, info->alignment) << info->name.cStr();
  }
}

TEST_F(GenericTest, ScalarsRoundTrip) {
  GenScalars* s = new GenScalars();
  ZytOIDRef<> hold(s->record());
  s->b = -5;
  s->ub = 250;
  s->s = -1234;
  s->us = 60000;
  s->i = -1;
  s->ui = 4000000000u;
  s->l = -1234567890123L;
  s->ul = 0xFEDCBA9876543210ul;
  s->f = 1.25f;
  s->d = -2.5e300;
  s->z = true;
  DStream stream;
  ZytStorableBase* back = roundTrip(s, scalars, stream);
  ASSERT_NE(back, nullptr);
  GenScalars* r = dynamic_cast<GenScalars*>(back);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->b, -5);
  EXPECT_EQ(r->ub, 250);
  EXPECT_EQ(r->s, -1234);
  EXPECT_EQ(r->us, 60000);
  EXPECT_EQ(r->i, -1);
  EXPECT_EQ(r->ui, 4000000000u);
  EXPECT_EQ(r->l, -1234567890123L);
  EXPECT_EQ(r->ul, 0xFEDCBA9876543210ul);
  EXPECT_EQ(r->f, 1.25f);
  EXPECT_EQ(r->d, -2.5e300);
  EXPECT_TRUE(r->z);
  // The stream form of the values: one typed value each, in field order.
  const u8* data = stream.data();
  EXPECT_EQ(data[0], 'B');
  EXPECT_EQ(data[1], 0xFB);
  EXPECT_EQ(data[4], 's');
  // A bool is one 'B' byte; an int of -1 is 'i' FF FF FF FF.
  EXPECT_EQ(stream.data()[stream.length() - 2], 'B');
  EXPECT_EQ(stream.data()[stream.length() - 1], 1);
  const u8 minusOne[] = {'i', 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_NE(std::string((const char*)data, stream.length()).find(std::string((const char*)minusOne, 5)),
            std::string::npos);
  // Measured once: the size is cached on the description.
  EXPECT_EQ(instanceOf(scalars)->instanceSize, sizeof(GenScalars));
  delete back;
}

// Every element of an array is a typed value of its own in the stream.
TEST_F(GenericTest, ArraysOfValuesKeepTheirStoredForm) {
  const ZytOIDRef<> arrays =
      addClass(index, "GenArrays", "LZytStorable<LGenArrays;>;",
               {{"[3F", "f", 0}, {"[2D", "d", 0}, {"[5S", "s", 0}, {"[4i", "u", 0}, {"I", "count", 0},
                {"*(count)F", "weights", 0}});
  GenArrays* a = new GenArrays();
  ZytOIDRef<> hold(a->record());
  const float f[3] = {1.0f, -2.0f, 0.5f};
  const double d[2] = {1.0, -0.5};
  const short sh[5] = {1, -1, 0x1234, 0, 7};
  const unsigned int u[4] = {0, 0xFFFFFFFFu, 0x01020304u, 9};
  std::memcpy(a->f, f, sizeof f);
  std::memcpy(a->d, d, sizeof d);
  std::memcpy(a->s, sh, sizeof sh);
  std::memcpy(a->u, u, sizeof u);
  a->count = 6;
  a->weights = new float[6]{0.25f, 0.5f, 1.0f, 2.0f, 4.0f, -1.0f};
  DStream stream;
  ZytStorableBase* back = roundTrip(a, arrays, stream);
  ASSERT_NE(back, nullptr);
  GenArrays* r = dynamic_cast<GenArrays*>(back);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(std::memcmp(r->f, f, sizeof f), 0);
  EXPECT_EQ(std::memcmp(r->d, d, sizeof d), 0);
  EXPECT_EQ(std::memcmp(r->s, sh, sizeof sh), 0);
  EXPECT_EQ(std::memcmp(r->u, u, sizeof u), 0);
  ASSERT_EQ(r->count, 6);
  ASSERT_NE(r->weights, nullptr);
  EXPECT_EQ(r->weights[1], 0.5f);
  EXPECT_EQ(r->weights[5], -1.0f);
  delete back;

  const u8 fixed[] = {'F', 0, 0, 0x80, 0x3F, 'F', 0, 0, 0, 0xC0, 'F', 0, 0, 0, 0x3F,
                      'D', 0, 0, 0, 0, 0, 0, 0xF0, 0x3F, 'D', 0, 0, 0, 0, 0, 0, 0xE0, 0xBF,
                      's', 1, 0, 's', 0xFF, 0xFF, 's', 0x34, 0x12, 's', 0, 0, 's', 7, 0,
                      'i', 0, 0, 0, 0, 'i', 0xFF, 0xFF, 0xFF, 0xFF, 'i', 4, 3, 2, 1, 'i', 9, 0, 0, 0,
                      'i', 6, 0, 0, 0};
  ASSERT_GE(stream.length(), sizeof fixed);
  EXPECT_EQ(std::memcmp(stream.data(), fixed, sizeof fixed), 0);
  const u8 weights[] = {'F', 0, 0, 0x80, 0x3E, 'F', 0, 0, 0, 0x3F, 'F', 0, 0, 0x80, 0x3F,
                        'F', 0, 0, 0, 0x40, 'F', 0, 0, 0x80, 0x40, 'F', 0, 0, 0x80, 0xBF};
  const std::string all((const char*)stream.data(), stream.length());
  EXPECT_NE(all.find(std::string((const char*)weights, sizeof weights), sizeof fixed), std::string::npos);
}

TEST_F(GenericTest, RecordWithEmbeddedPointeesAndReferencesRoundTrips) {
  GenRecord* g = new GenRecord();
  ZytOIDRef<> hold(g->record());
  g->n = 7;
  g->inner = {1, 2.5};
  g->pair[0] = {3, 4.5};
  g->pair[1] = {5, 6.5};
  strcpy(g->name, "walker");
  g->ref = nativeClassRefOf<JavaClass>();
  g->count = 3;
  g->values = new int[3]{10, -20, 30};
  g->owned = new GenInner{8, 9.5};
  g->alias = g->owned;
  g->self = g;
  g->ratio = 1.5f;
  g->done = true;
  DStream stream;
  u32 loadSize = 0;
  ZytStorableBase* back = roundTrip(g, record, stream, &loadSize);
  ASSERT_NE(back, nullptr);
  GenRecord* r = dynamic_cast<GenRecord*>(back);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->n, 7);
  EXPECT_EQ(r->inner.a, 1);
  EXPECT_EQ(r->inner.b, 2.5);
  EXPECT_EQ(r->pair[1].a, 5);
  EXPECT_EQ(r->pair[1].b, 6.5);
  EXPECT_STREQ(r->name, "walker");
  EXPECT_EQ(r->ref, nativeClassRefOf<JavaClass>());
  ASSERT_EQ(r->count, 3);
  ASSERT_NE(r->values, nullptr);
  EXPECT_EQ(r->values[0], 10);
  EXPECT_EQ(r->values[1], -20);
  EXPECT_EQ(r->values[2], 30);
  ASSERT_NE(r->owned, nullptr);
  EXPECT_NE(r->owned, g->owned);
  EXPECT_EQ(r->owned->a, 8);
  EXPECT_EQ(r->owned->b, 9.5);
  // One pointee reached twice is one block; a pointer to itself is itself.
  EXPECT_EQ(r->alias, r->owned);
  EXPECT_EQ(r->self, r);
  // Transient fields are not stored and come back zero.
  EXPECT_EQ(r->ratio, 0.0f);
  EXPECT_TRUE(r->done);
  EXPECT_GE(loadSize, sizeof(GenRecord) + 3 * sizeof(int) + sizeof(GenInner));
  delete back;
}

TEST_F(GenericTest, DescriptorStringsAndSignatures) {
  EXPECT_STREQ(instanceOf(scalars)->descriptor().cStr(), "BbSsIiJjFDZ");
  EXPECT_STREQ(instanceOf(record)->descriptor().cStr(), "IppppIDppppIDIDBBBBBBBBBBBBBBBB&I****Z");
  EXPECT_STREQ(instanceOf(scalars)->signatureText().cStr(), "GenScalars_BbSsIiJjFDZ");
  OID id;
  instanceOf(scalars)->signatureId(id);
  // The id is a digest of the text alone: the same in every run.
  OID fromText;
  OID::fromName(fromText, "GenScalars_BbSsIiJjFDZ", 15);
  EXPECT_EQ(id, fromText);
  EXPECT_STREQ(OID::toString(id).cStr(), "88705928FB42C48FC665D0A");
  EXPECT_EQ(OID::kind(id), 15u);

  struct Case {
    const char* name;
    std::vector<FieldDef> fields;
    const char* descriptor;
    u32 alignment;
  };
  addClass(index, "Align8", nullptr, {{"I", "x", 0}, {"D", "y", 0}});
  const Case cases[] = {
      {"IntFloatPointer", {{"I", "i", 0}, {"F", "f", 0}, {"*I", "p", 0}}, "IF*", 4},
      {"CharInt", {{"B", "c", 0}, {"I", "i", 0}}, "BI", 4},
      {"EmbedsAlign8", {{"B", "c", 0}, {"LAlign8;", "e", 0}}, "BppppID", 8},
      {"Skips", {{"I", "a", JCF_STATIC}, {"(I)V", "fn", JCF_TRANSIENT}, {"S", "b", JCF_TRANSIENT}}, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZytOIDRef<> ref = addClass(index, c.name, nullptr, c.fields);
    ZytMetaObject* meta = instanceOf(ref);
    EXPECT_STREQ(meta->descriptor().cStr(), c.descriptor);
    EXPECT_EQ(meta->alignment(), c.alignment);
  }
  ZytMetaObject* charInt = instanceOf(index.findByName(String("CharInt")));
  EXPECT_EQ(charInt->computePointerFlags(), ZY_OK);
  EXPECT_TRUE(charInt->metaFlags() & ZytMetaObject::NOT_FLAT);
  // Same name, other layout: another id; a template's id is its name's.
  ZytOIDRef<> other = addClass(index, "Another", nullptr, {{"I", "a", 0}});
  ZytOIDRef<> otherLayout = addClass(index, "Another", nullptr, {{"D", "a", 0}});
  OID a, b;
  instanceOf(other)->signatureId(a);
  instanceOf(otherLayout)->signatureId(b);
  EXPECT_NE(a, b);
  ZytOIDRef<> tmpl = addClass(index, "Tmpl", nullptr, {{"LT;", "t", 0}}, {}, "<class T>");
  EXPECT_STREQ(instanceOf(tmpl)->signatureText().cStr(), "Tmpl");
  instanceOf(scalars)->applySignature();
  EXPECT_EQ(scalars.oid(), id);
}

TEST_F(GenericTest, OwnedStorablesAndPolymorphicPointeesRoundTrip) {
  addClass(index, "GenShape", "LZytStorable<LGenShape;>;", {{"I", "sides", 0}},
           {{"()F", "area", JCF_VIRTUAL}});
  addClass(index, "GenSquare", "LGenShape;", {{"F", "side", 0}}, {{"()F", "area", JCF_VIRTUAL}});
  ZytOIDRef<> owner = addClass(index, "GenOwner", "LZytStorable<LGenOwner;>;",
                               {{"*LGenShape;", "shape", 0}, {"*LGenScalars;", "child", 0}, {"S", "tag", 0}});
  GenSquare probe;
  EXPECT_EQ(instanceOf(index.findByName(String("GenSquare")))->hostLayout().size, sizeof(GenSquare));
  EXPECT_EQ(instanceOf(owner)->hostLayout().size, sizeof(GenOwner));

  GenOwner* o = new GenOwner();
  ZytOIDRef<> hold(o->record());
  GenSquare* square = new GenSquare();
  square->sides = 4;
  square->side = 1.5f;
  o->shape = square;
  o->child = new GenScalars();
  o->child->i = 77;
  o->tag = -3;
  DStream stream;
  ZytStorableBase* back = roundTrip(o, owner, stream);
  ASSERT_NE(back, nullptr);
  GenOwner* r = dynamic_cast<GenOwner*>(back);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->tag, -3);
  // The pointee comes back as its run-time class, written under its name.
  GenSquare* s = dynamic_cast<GenSquare*>(r->shape);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->sides, 4);
  EXPECT_EQ(s->area(), 2.25f);
  ASSERT_NE(r->child, nullptr);
  EXPECT_EQ(r->child->i, 77);
  EXPECT_NE(std::string((const char*)stream.data(), stream.length()).find("LGenSquare;"), std::string::npos);
  delete back;
}

TEST_F(GenericTest, ClassWithoutNativeCounterpartRoundTrips) {
  ZytOIDRef<> loose = addClass(index, "Loose", "LZytStorable<LLoose;>;",
                               {{"I", "count", 0}, {"[(count)I", "data", 0}, {"S", "tail", 0}});
  DStream stream;
  stream.writeUInt32(3);
  stream.writeUInt32(11);
  stream.writeUInt32(22);
  stream.writeUInt32(33);
  stream.writeUInt16(44);
  OIDInfo target;
  target.setClassReference(loose);
  u32 size = 0;
  ZytStorableBase* back = genericRestore(target, stream, nullptr, &size);
  ASSERT_NE(back, nullptr);
  // An array sized by a field: no size is cached.
  EXPECT_EQ(instanceOf(loose)->instanceSize, 0u);
  const u8* fields = reinterpret_cast<const u8*>(back) + jdStorableBaseDataSize();
  int values[4];
  memcpy(values, fields, sizeof values);
  EXPECT_EQ(values[0], 3);
  EXPECT_EQ(values[3], 33);
  // Written again, the same values come out.
  back->setRecord(ZytOIDRef<>(&target));
  target.addRef();
  target.setInstance(back);
  DStream again;
  ASSERT_EQ(genericWrite(target, again), ZY_OK);
  EXPECT_EQ(std::string((const char*)again.data(), again.length()),
            std::string((const char*)stream.data(), stream.length()));
  target.setInstance(nullptr);
  delete back;
}

// Sends error and warning lines nowhere while it lives, so that nothing a
// log capture keeps is charged to a tag being measured.
class QuietLogs {
public:
  QuietLogs() {
    for (int c : {Utils::LOG_ERROR, Utils::LOG_WARNING}) {
      m_saved[c] = Utils::retainObject(Utils::Log::global()->channelLogger(c));
      Utils::Log::global()->setChannelLogger(c, nullptr);
    }
  }
  ~QuietLogs() {
    for (int c : {Utils::LOG_ERROR, Utils::LOG_WARNING}) {
      Utils::Log::global()->setChannelLogger(c, m_saved[c]);
      Utils::releaseObject(m_saved[c]);
    }
  }

private:
  Utils::Logger* m_saved[2];
};

// An object without a native counterpart gives back, when it goes, what
// its restore made: references counted in its fields and in its pointees,
// pointee blocks and arrays, and a storable it owns. The same holds when
// the restore fails half-way.
TEST_F(GenericTest, ObjectWithoutNativeCounterpartGivesBackWhatItHolds) {
  addClass(index, "GenSmall", "LZytStorable<LGenSmall;>;", {{"I", "a", 0}});
  addClass(index, "LooseHolder", nullptr, {{"@", "ref", 0}, {"I", "n", 0}});
  ZytOIDRef<> owner = addClass(index, "LooseOwner", "LZytStorable<LLooseOwner;>;",
                               {{"@", "ref", 0},
                                {"I", "count", 0},
                                {"*(count)I", "values", 0},
                                {"*LGenInner;", "owned", 0},
                                {"*LLooseHolder;", "holder", 0},
                                {"*LGenSmall;", "small", 0}});
  const ZytOIDRefBase& target = nativeClassRefOf<JavaClass>();
  DStream full;
  full.writeReference(target);
  for (u32 v : {2u, 2u, 3u, 4u, 5u}) full.writeUInt32(v);  // count, then pointer ids 2 to 5
  full.writeUInt32(10);
  full.writeUInt32(20);  // the values
  full.writeUInt32(7);
  full.writeDouble(0.5);  // the owned inner
  full.writeReference(target);
  full.writeUInt32(9);  // the holder
  full.writeUInt32(42);  // the small storable
  const u32 before = target->refCount();
  const int tag = 40;
  {
    // The thread's error record is made once, by the first error raised.
    QuietLogs quiet;
    Utils::raiseError(ZY_E_FAIL);
  }
  // Whole (the first time fills the class caches), cut short, whole again.
  for (u32 cut : {0u, 5u, 0u}) {
    SCOPED_TRACE(cut);
    [[maybe_unused]] const u32 bytesBefore = Utils::Allocator::global()->bytesInUseForTag(tag);
    int saved = 0;
    Utils::Allocator::pushTag(saved, tag);
    {
      QuietLogs quiet;
      DStream stream(0, String(reinterpret_cast<const char*>(full.data()), full.length() - cut), nullptr);
      OIDInfo record;
      record.setClassReference(owner);
      ZytStorableBase* back = genericRestore(record, stream, nullptr, nullptr);
      if (cut == 0) {
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(target->refCount(), before + 2);
        delete back;
      } else {
        EXPECT_EQ(back, nullptr);
      }
    }
    Utils::Allocator::popTag(saved);
    EXPECT_EQ(target->refCount(), before);
#if !defined(ZY_SYSTEM_ALLOC)
    // (With the system allocator the leak checker sees the blocks.)
    if (cut || bytesBefore) {
      EXPECT_EQ(Utils::Allocator::global()->bytesInUseForTag(tag), bytesBefore);
    }
#endif
  }
}

// A native class's pointees come back in the blocks its own destructor
// gives back (single objects and arrays as the compiler allocates them).
TEST_F(GenericTest, NativeOwnerFreesItsRestoredPointees) {
  GenRecord* g = new GenRecord();
  ZytOIDRef<> hold(g->record());
  g->count = 3;
  g->values = new int[3]{1, 2, 3};
  g->owned = new GenInner{4, 5.5};
  g->alias = g->owned;
  g->record()->setClassReference(record);
  DStream stream;
  ASSERT_EQ(genericWrite(*g->record().record(), stream), ZY_OK);
  {
    QuietLogs quiet;
    Utils::raiseError(ZY_E_FAIL);
  }
  const int tag = 41;
  for (int round = 0; round < 2; ++round) {  // the first fills the class caches
    [[maybe_unused]] const u32 bytesBefore = Utils::Allocator::global()->bytesInUseForTag(tag);
    int saved = 0;
    Utils::Allocator::pushTag(saved, tag);
    {
      stream.setPosition(0);
      OIDInfo target;
      target.setClassReference(record);
      ZytStorableBase* back = genericRestore(target, stream, nullptr, nullptr);
      ASSERT_NE(back, nullptr);
      EXPECT_EQ(static_cast<GenRecord*>(back)->values[2], 3);
      delete back;
    }
    Utils::Allocator::popTag(saved);
#if !defined(ZY_SYSTEM_ALLOC)
    if (round) {
      EXPECT_EQ(Utils::Allocator::global()->bytesInUseForTag(tag), bytesBefore);
    }
#endif
  }
}

TEST_F(GenericTest, BadStreamsAreRefused) {
  // Counts from the stream that would overflow or are negative.
  ZytOIDRef<> counted = addClass(index, "Counted", "LZytStorable<LCounted;>;",
                                 {{"I", "count", 0}, {"[(count)I", "data", 0}});
  for (u32 count : {0x7FFFFFFFu, 0xFFFFFFFFu, 0x40000001u}) {
    SCOPED_TRACE(count);
    DStream stream;
    stream.writeUInt32(count);
    stream.writeUInt32(1);
    OIDInfo target;
    target.setClassReference(counted);
    EXPECT_EQ(genericRestore(target, stream, nullptr, nullptr), nullptr);
  }
  EXPECT_TRUE(errors->saw("JDParse, negative array size"));

  // A pointer count from the stream.
  GenRecord* g = new GenRecord();
  ZytOIDRef<> hold(g->record());
  g->count = 2;
  g->values = new int[2]{1, 2};
  g->record()->setClassReference(record);
  DStream stream;
  ASSERT_EQ(genericWrite(*g->record().record(), stream), ZY_OK);
  std::string bytes((const char*)stream.data(), stream.length());
  // The count is the first 'i' after the 16-byte name block.
  const size_t at = bytes.find(std::string("i\x02\x00\x00\x00", 5));
  ASSERT_NE(at, std::string::npos);
  bytes[at + 4] = 0x7F;
  DStream tampered(0, String(bytes.data(), (u32)bytes.size()), nullptr);
  OIDInfo target;
  target.setClassReference(record);
  errors->lines.clear();
  EXPECT_EQ(genericRestore(target, tampered, nullptr, nullptr), nullptr);
  // A count that is merely too large is not called negative.
  EXPECT_TRUE(errors->saw("JDParse, block of 2130706434 elements of 4 bytes is too large"));
  EXPECT_FALSE(errors->saw("negative array size"));

  // A type name longer than the buffer it is read into.
  DStream names;
  names.writeBytes(std::string(200, 'L').c_str(), 200);
  JDContext context(names);
  char buffer[128];
  EXPECT_LT(restoreGenericOp('T', "T", buffer, sizeof buffer, &context), 0);
  // A block of another length than the field.
  DStream block;
  block.writeBytes("0123456789", 10);
  JDContext blockContext(block);
  char field[4];
  EXPECT_LT(restoreGenericOp('B', "[4B", field, 4, &blockContext), 0);
  EXPECT_LT(restoreGenericOp('X', "X", field, 1, &blockContext), 0);
  EXPECT_TRUE(errors->saw("restoreGenericOp, expect base type code X"));
}

// A pointee count must fit the bytes that follow: a run of bytes is one
// block (6 bytes and one a byte), any other value at least a type byte and
// one value byte. Counts that fit exactly restore; one more is refused.
TEST_F(GenericTest, PointeeCountsMustFitTheBytesThatFollow) {
  ZytOIDRef<> bytes = addClass(index, "GenByteRun", "LZytStorable<LGenByteRun;>;",
                               {{"I", "n", 0}, {"*(n)B", "run", 0}});
  ZytOIDRef<> shorts = addClass(index, "GenShortRun", "LZytStorable<LGenShortRun;>;",
                                {{"I", "n", 0}, {"*(n)b", "run", 0}, {"I", "m", 0}, {"*(m)LGenTiny;", "tiny", 0}});
  addClass(index, "GenTiny", nullptr, {{"b", "v", 0}});
  struct Case {
    ZytOIDRef<> cls;
    u32 count;
    u32 stored;  // elements actually written
    bool restores;
  };
  const Case cases[] = {
      {bytes, 10, 10, true},
      {bytes, 17, 10, false},  // 16 bytes follow the count's id
      {shorts, 4, 4, true},    // 4 one-byte values of two bytes each
      {shorts, 5, 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    DStream s;
    if (c.cls == bytes) {
      s.writeUInt32(c.count);
      s.writeUInt32(2);
      s.writeBytes(std::string(c.stored, 'x').c_str(), c.stored);
    } else {
      s.writeUInt32(0);
      s.writeUInt32(0);
      s.writeUInt32(c.count);
      s.writeUInt32(2);
      for (u32 i = 0; i < c.stored; ++i) s.writeUInt8((u8)i);
    }
    s.setPosition(0);
    OIDInfo target;
    target.setClassReference(c.cls);
    errors->lines.clear();
    ZytStorableBase* back = genericRestore(target, s, nullptr, nullptr);
    EXPECT_EQ(back != nullptr, c.restores);
    EXPECT_EQ(errors->saw("elements cannot lie in the"), !c.restores);
    delete back;
  }
}

// Fixed-array counts come from stored descriptions: an array, or a class,
// whose room would pass 1 MiB is a corrupt description, found at once.
TEST_F(GenericTest, HugeFixedArraysAreCorrupt) {
  const struct {
    const char* name;
    std::vector<FieldDef> fields;
  } cases[] = {
      {"ManyRefs", {{"[1000000000@", "r", 0}}},
      {"ManyInts", {{"I", "n", 0}, {"[1000000000I", "v", 0}}},
      {"Nested", {{"[100000[100000B", "b", 0}}},
      {"Overflowing", {{"[2147483647[2147483647[2147483647I", "v", 0}}},
      {"ManyFields", {{"[600000B", "a", 0}, {"[600000B", "b", 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    errors->lines.clear();
    ZytMetaObject* meta = instanceOf(addClass(index, c.name, nullptr, c.fields));
    EXPECT_LT(meta->descriptor().length(), 20000000u);
    EXPECT_EQ(Utils::lastError(), ZY_E_CORRUPT);
    EXPECT_TRUE(errors->saw("is too large"));
    JDParser walker(meta, nullptr, nullptr, nullptr);
    EXPECT_EQ(walker.walkClass(), ZY_E_CORRUPT);
  }
  // Up to the bound, arrays walk as before.
  ZytMetaObject* fits = instanceOf(addClass(index, "Fits", nullptr, {{"[1000I", "v", 0}}));
  JDParser walker(fits, nullptr, nullptr, nullptr);
  EXPECT_EQ(walker.walkClass(), ZY_OK);
  EXPECT_EQ(walker.offset(), 4000u);
}

// Arrays of arrays, and a class holding an array of itself, are walked in
// time linear in their nesting (before, each level walked what lay below
// it several times over: these hung).
TEST_F(GenericTest, NestedArraysAreMeasuredOnceALevel) {
  std::string deep;
  for (int i = 0; i < 18; ++i) deep += "[2";
  deep += "I";
  const struct {
    const char* name;
    std::string descriptor;
    ZyResult result;
    u32 size;
  } cases[] = {
      {"GenDeep", deep, ZY_OK, 4u << 18},  // 2^18 ints: the 1 MiB bound exactly
      {"GenDeeper", "[2" + deep, ZY_E_CORRUPT, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZytMetaObject* meta = instanceOf(addClass(index, c.name, nullptr, {{c.descriptor.c_str(), "v", 0}}));
    JDParser walker(meta, nullptr, nullptr, nullptr);
    EXPECT_EQ(walker.walkClass(), c.result);
    if (c.result == ZY_OK) {
      EXPECT_EQ(walker.offset(), c.size);
    }
    EXPECT_EQ(meta->descriptor().length(), c.size / 4);
  }

  addClass(index, "GenSelfPart", nullptr, {{"I", "a", 0}, {"[2LGenSelfPart;", "pair", 0}});
  const ZytOIDRef<> holder =
      addClass(index, "GenSelfHolder", "LZytStorable<LGenSelfHolder;>;", {{"LGenSelfPart;", "inner", 0}});
  JDParser walker(instanceOf(holder), nullptr, nullptr, nullptr);
  EXPECT_NE(walker.walkClass(), ZY_OK);
  (void)instanceOf(holder)->descriptor();
  DStream stream;
  OIDInfo target;
  target.setClassReference(holder);
  EXPECT_EQ(genericRestore(target, stream, nullptr, nullptr), nullptr);
}

// The native class's prototype is looked up once, under the class's name:
// a name cut short for lack of memory fails the restore and is not taken
// for a class without a native counterpart, nor for a descriptor of no type.
TEST_F(GenericTest, APrototypeLookupThatLackedMemoryIsMadeAgain) {
  const void* data = nullptr;
  u32 length = 0;
  ASSERT_FALSE(NativeClassRegistry::instance().findByName("GenScalars", &data, &length).isNull());
  GenScalars* s = new GenScalars();
  ZytOIDRef<> hold(s->record());
  s->i = 77;
  s->record()->setClassReference(scalars);
  DStream stream;
  ASSERT_EQ(genericWrite(*s->record().record(), stream), ZY_OK);
  ZytMetaObject* meta = instanceOf(scalars);
  const auto restore = [&]() -> ZytStorableBase* {
    stream.setPosition(0);
    OIDInfo target;
    target.setClassReference(scalars);
    return genericRestore(target, stream, nullptr, nullptr);
  };
  allocsweep::sweep("prototype lookup", [&](const allocsweep::Run& run) {
    meta->prototypeLooked = false;
    meta->prototype = nullptr;
    meta->prototypeSize = 0;
    ZytStorableBase* back = restore();
    run.recover();
    // Nor is a name cut short logged as a type the descriptor does not know.
    EXPECT_EQ(linesSeen(errors, {"Unable to locate vTable", "unknown type"}), 0u);
    if (back) {
      EXPECT_TRUE(meta->prototypeLooked);
      EXPECT_EQ(dynamic_cast<GenScalars*>(back)->i, 77);
      delete back;
    }
    // Memory back: the lookup is made (again) and finds the native class.
    back = restore();
    ASSERT_NE(back, nullptr);
    delete back;
    EXPECT_TRUE(meta->prototypeLooked);
    EXPECT_EQ(meta->prototype, data);
    EXPECT_EQ(meta->prototypeSize, length);
  });
}

TEST_F(GenericTest, ClassesTheRestoreCannotMakeAreRefused) {
  // A class registered with a prototype block only.
  const char prototype[8] = {};
  NativeClassRegistry::instance().registerClass(String("GenProtoOnly"), nullptr, prototype, 8);
  ZytOIDRef<> proto = addClass(index, "GenProtoOnly", "LZytStorable<LGenProtoOnly;>;", {{"I", "x", 0}});
  DStream stream;
  stream.writeUInt32(5);
  OIDInfo target;
  target.setClassReference(proto);
  EXPECT_EQ(genericRestore(target, stream, nullptr, nullptr), nullptr);
  EXPECT_TRUE(errors->saw("Unable to locate vTable for GenProtoOnly"));

  // A description larger than the native object it would fill.
  ZytOIDRef<> small = addClass(index, "GenSmall", "LZytStorable<LGenSmall;>;",
                               {{"I", "a", 0}, {"I", "b", 0}, {"D", "c", 0}});
  DStream values;
  values.writeUInt32(1);
  values.writeUInt32(2);
  values.writeDouble(3);
  OIDInfo smallTarget;
  smallTarget.setClassReference(small);
  EXPECT_EQ(genericRestore(smallTarget, values, nullptr, nullptr), nullptr);
  EXPECT_TRUE(warnings->saw("Object overrun."));

  // A void member and an unknown term stop the walk.
  for (const char* descriptor : {"V", "Q", "[I"}) {
    ZytOIDRef<> bad = addClass(index, "Bad", nullptr, {{descriptor, "v", 0}});
    JDParser walker(instanceOf(bad), nullptr, nullptr, nullptr);
    EXPECT_LT(walker.walkClass(), 0) << descriptor;
  }
  EXPECT_TRUE(errors->saw("Void member of Bad"));
}

TEST(GenericCallbacks, ValueEncodings) {
  DStream stream;
  JDContext context(stream);
  bool yes = true;
  ASSERT_EQ(displaceGenericOp('Z', "Z", &yes, 1, &context), ZY_OK);
  u8 one = 0x5A;
  ASSERT_EQ(displaceGenericOp('B', "B", &one, 1, &context), ZY_OK);
  const char four[4] = {1, 2, 3, 4};
  ASSERT_EQ(displaceGenericOp('b', "[4b", (void*)four, 4, &context), ZY_OK);
  u32 word = 0xFFFFFFFFu;
  ASSERT_EQ(displaceGenericOp('I', "I", &word, 1, &context), ZY_OK);
  const u8 expected[] = {'B', 1, 'B', 0x5A, '[', 4, 0, 0, 0, 'B', 1, 2, 3, 4, 'i', 0xFF, 0xFF, 0xFF, 0xFF};
  ASSERT_EQ(stream.length(), sizeof expected);
  EXPECT_EQ(memcmp(stream.data(), expected, sizeof expected), 0);

  stream.setPosition(0);
  bool z = false;
  u8 b = 0;
  char block[4] = {};
  u32 back = 0;
  ASSERT_EQ(restoreGenericOp('Z', "Z", &z, 1, &context), ZY_OK);
  EXPECT_TRUE(z);
  ASSERT_EQ(restoreGenericOp('B', "B", &b, 1, &context), ZY_OK);
  EXPECT_EQ(b, 0x5A);
  ASSERT_EQ(restoreGenericOp('b', "[4b", block, 4, &context), ZY_OK);
  EXPECT_EQ(memcmp(block, four, 4), 0);
  ASSERT_EQ(restoreGenericOp('I', "I", &back, 1, &context), ZY_OK);
  EXPECT_EQ(back, 0xFFFFFFFFu);

  for (u8 v : {0, 7}) {
    DStream bytes;
    bytes.writeUInt8(v);
    JDContext c(bytes);
    bool flag = v == 0;
    ASSERT_EQ(restoreGenericOp('Z', "Z", &flag, 1, &c), ZY_OK);
    EXPECT_EQ(flag, v != 0);
  }
}

// Descriptions and objects in a real volume, closed and opened again.
class GenericVolumeTest : public ::testing::Test {
protected:
  void SetUp() override {
    sysStartupReset();
    dir = scratch::makeDir("generic");
    ASSERT_FALSE(dir.empty());
    setenv("ZY_HOST0_DIR", dir.c_str(), 1);
    sysStartup("");
    store = freshObjectStore();
  }
  void TearDown() override {
    while (store->volumeCount()) store->closeVolume(store->volumeAt(1));
    sysStartupReset();
    scratch::removeDir(dir);
  }

  ZytOIDRef<> storeClass(VolumeHeader* volume, const char* name, const char* super,
                         const std::vector<FieldDef>& fields) {
    ZytOIDRef<> ref = ::storeClass(store, volume, name, super, fields);
    EXPECT_FALSE(ref.isNull());
    return ref;
  }

  std::string dir;
  ObjectStore* store = nullptr;
};

TEST_F(GenericVolumeTest, ObjectsComeBackEqualAfterReopening) {
  VolumeHeader* v = nullptr;
  ASSERT_EQ(store->openVolume(String("host0:gen.zy"), VolumeHeader::ACCESS_WRITE, 1, 7, &v), ZY_OK);
  OID scalarsClass, recordClass, scalarsId, recordId;
  {
    {
      // Before any description is stored the walk is over at once.
      ClassDescriptionIterator empty(v->index());
      EXPECT_TRUE(empty.current().isNull());
    }
    ZytOIDRef<> scalarsMeta = storeClass(v, "GenScalars", "LZytStorable<LGenScalars;>;",
                                         {{"B", "b", 0}, {"b", "ub", 0}, {"S", "s", 0}, {"s", "us", 0},
                                          {"I", "i", 0}, {"i", "ui", 0}, {"J", "l", 0}, {"j", "ul", 0},
                                          {"F", "f", 0}, {"D", "d", 0}, {"Z", "z", 0}});
    ZytOIDRef<> recordMeta = storeClass(v, "GenFlat", "LZytStorable<LGenFlat;>;",
                                        {{"I", "n", 0}, {"[16B", "name", 0}, {"@", "ref", 0},
                                         {"I", "count", 0}, {"*(count)I", "values", 0},
                                         {"*(count)I", "same", 0}, {"Z", "done", 0}});
    scalarsClass = scalarsMeta.oid();
    recordClass = recordMeta.oid();
    EXPECT_EQ(OID::kind(scalarsClass), 15u);

    GenScalars* s = new GenScalars();
    StorablePtr pinScalars(s);
    s->i = -7;
    s->d = 0.125;
    s->z = true;
    s->record()->setClassReference(scalarsMeta);
    ASSERT_EQ(store->intern(s->record(), v), 1);
    scalarsId = s->oid();

    GenFlat* g = new GenFlat();
    StorablePtr pinRecord(g);
    g->n = 11;
    strcpy(g->name, "volume");
    g->ref = scalarsMeta;
    g->count = 2;
    g->values = new int[2]{-1, 99};
    g->same = g->values;
    g->done = true;
    g->record()->setClassReference(recordMeta);
    ASSERT_EQ(store->intern(g->record(), v), 1);
    recordId = g->oid();
    store->flushAll();
  }
  ASSERT_EQ(store->closeVolume(v), 1);

  ASSERT_EQ(store->openVolume(String("host0:gen.zy"), 0, 1, 7, &v), ZY_OK);
  ZytOIDRef<> scalarsRef, recordRef;
  store->find(scalarsId, scalarsRef, nullptr);
  store->find(recordId, recordRef, nullptr);
  ASSERT_FALSE(scalarsRef.isNull());
  ASSERT_FALSE(recordRef.isNull());
  StorablePtr ps, pr;
  ASSERT_EQ(scalarsRef.deref(ps), ZY_OK);
  ASSERT_EQ(recordRef.deref(pr), ZY_OK);
  GenScalars* s = dynamic_cast<GenScalars*>(ps.get());
  GenFlat* r = dynamic_cast<GenFlat*>(pr.get());
  ASSERT_NE(s, nullptr);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(s->i, -7);
  EXPECT_EQ(s->d, 0.125);
  EXPECT_TRUE(s->z);
  EXPECT_EQ(r->n, 11);
  EXPECT_STREQ(r->name, "volume");
  EXPECT_EQ(r->ref.oid(), scalarsClass);
  ASSERT_NE(r->values, nullptr);
  EXPECT_EQ(r->values[0], -1);
  EXPECT_EQ(r->values[1], 99);
  EXPECT_EQ(r->same, r->values);
  EXPECT_TRUE(r->done);
  EXPECT_EQ(recordRef->classOid(), recordClass);
  // The descriptions of the volume, in id order, and nothing else.
  std::vector<OID> seen;
  for (ClassDescriptionIterator it(v->index()); !it.current().isNull(); it.next()) seen.push_back(it.current().oid());
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0] < seen[1]);
  EXPECT_TRUE((seen[0] == scalarsClass && seen[1] == recordClass) ||
              (seen[1] == scalarsClass && seen[0] == recordClass));
}

}  // namespace
