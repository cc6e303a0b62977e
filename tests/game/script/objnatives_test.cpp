// The object members: an object of each API family built in a database for
// new objects; every member form called; getters answer what the API's
// getter answers, setters change what the API then reads; every other
// member and argument count is refused and changes nothing; the dispatch is
// by exact type.
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "api/world_fixture.h"
#include "apisound/apimic.h"
#include "game/script/natives.h"
#include "game/script/scriptfixture.h"
#include "game/script/scriptmgr.h"
#include "gamedev_fixture.h"
#include "image/format.h"
#include "image/pixmap.h"
#include "kernel/kb/kbslice.h"
#include "residency/clump.h"
#include "rulecode.h"
#include "sound/soundapi.h"
#include "sound/soundmgr.h"

namespace {

using namespace Zy;
using rt::boolean;
using rt::integer;
using rt::quaternion;
using rt::real;
using rt::text;
using rt::vector;

// The code nativeLibrary returns for a member or argument count that the object's type does not
// take, and for some arguments it cannot read. Tests compare with this exact value, so a different
// failure code does not pass as a refusal.
const ZyResult kRefused = (ZyResult)0x80000000;

// A new variant that refers to the given object. An empty handle is allowed: obj(Group()) is how a
// form passes a null object.
VariantRef obj(const Object& o) {
  VariantRef v = rt::var();
  *v->objectRef() = o;
  return v;
}
VariantRef vec(const Vec3f& v) { return vector(v.x, v.y, v.z); }
VariantRef quat(const Quat4f& q) { return quaternion(q.x, q.y, q.z, q.w); }
VariantRef quat(const Vec4f& q) { return quaternion(q.x, q.y, q.z, q.w); }
// A null string becomes empty text, so an API getter that returns null can be compared with a
// member that answers "".
VariantRef str(const char* s) { return text(s ? s : ""); }
VariantRef str(const Zy::String& s) { return str(s.text()); }
// Builds the collection in the order of the items. The local reference to it ends with this
// function, and the variant returned is then what callers use to reach it.
VariantRef collectionOf(std::vector<VariantRef> items) {
  ComRef<ZytVariantCollection> c;
  c.adopt(newVariantCollection());
  for (VariantRef& v : items) c->appendVariant(v.get());
  VariantRef v = rt::var();
  v->setCollection(c.get());
  return v;
}
// Turns an API list into the collection a member answers, with the objects in the list's own
// order. An empty list gives an empty collection and not a null variant.
VariantRef listOf(const List& list) {
  std::vector<VariantRef> items;
  for (u32 i = 0; i < list.count(); ++i) items.push_back(obj(list.item(i)));
  return collectionOf(items);
}
// Plain equality with no tolerance. It works because the values written are mostly ones a float
// holds exactly, such as 0.5 or 17.5, and are expected back without any arithmetic in between. A
// value that is rounded on the way needs its rounded form as the expectation.
bool sameVec(const Vec3f& a, const Vec3f& b) { return a.x == b.x && a.y == b.y && a.z == b.z; }
bool sameVec4(const Vec4f& a, const Vec4f& b) { return a.x == b.x && a.y == b.y && a.z == b.z && a.w == b.w; }

// The value is null when the member answered nothing, which is a different result from a variant
// that holds nothing or an empty collection.
struct Answer {
  ZyResult code;
  VariantRef value;
};

// Passes the arguments as borrowed pointers; a null VariantRef goes through as a null argument.
// queryVariant gives a reference of its own, which the answer adopts, so the one the call returned
// in out is released separately. Without an answer out stays null, and so does the value.
Answer call(const Object& o, u32 member, const std::vector<VariantRef>& args) {
  std::vector<Variant*> a;
  for (const VariantRef& v : args) a.push_back(v.get());
  Variant* out = nullptr;
  const ZyResult code = nativeLibrary(o, member, (u32)a.size(), a.data(), &out);
  Answer answer{code, VariantRef()};
  answer.value.adopt(queryVariant(out));
  if (out) out->Release();
  return answer;
}
// Looks the name up first, so the tests go through the same table of names as nativeIndexByName,
// and a name missing from it is reported by its text instead of as a wrong index.
Answer call(const Object& o, const char* member, const std::vector<VariantRef>& args) {
  u32 index = 0;
  EXPECT_EQ(nativeIndexByName(member, &index), ZY_OK) << member;
  return call(o, index, args);
}

// One member form: a getter's answer is checked, a setter's effect is read
// back through the API.
struct Form {
  const char* member;
  std::vector<VariantRef> args;
  std::function<bool(const ZytVariant*)> answer;  // null: answers nothing
  std::function<bool()> after;
};

// The expectation is a function and is evaluated after the member has been called, not when the
// form is built. A getter that compares with the API therefore sees whatever the earlier forms of
// the family have changed by then.
Form get(const char* member, std::function<VariantRef()> expected, std::vector<VariantRef> args = {}) {
  return Form{member, std::move(args),
              [expected](const ZytVariant* got) {
                const VariantRef want = expected();
                return got && variantEquals(got, want.get());
              },
              nullptr};
}
// A setter must answer nothing, and after then reads the effect through the API. Where after just
// returns true, the form checks that the call is accepted and answers nothing, and leaves any
// effect to the getter behind it.
Form set(const char* member, std::vector<VariantRef> args, std::function<bool()> after) {
  return Form{member, std::move(args), nullptr, std::move(after)};
}
// A getter whose answer is a new object each time: only its family is known.
Form makes(const char* member, u32 typeId, std::vector<VariantRef> args = {}) {
  return Form{member, std::move(args),
              [typeId](const ZytVariant* got) {
                return got && got->kind() == VARIANT_OBJECT && got->getObject().typeId() == typeId;
              },
              nullptr};
}

// Groups an object with the forms for its exact type. The handle and the functions inside the
// forms refer to objects of the test's database, so families have to be cleared before the
// database is let go.
struct Family {
  const char* name;
  u32 typeId;  // the family's type id as the dispatch table gives it
  Object object;
  std::vector<Form> forms;
};

// The members every object answers, with the counts they take.
const std::pair<const char*, std::set<u32>> kEveryObject[] = {
    {"destroy", {0}},   {"name", {0}},         {"diskSize", {0}},        {"memorySize", {0}},
    {"generation", {0}}, {"isPersistent", {0}}, {"resident", {0, 1}},    {"adviseResidency", {2}},
    {"assets", {0}},    {"addAsset", {1}},     {"removeAsset", {1}},     {"rename", {1}},
    {"loadAssets", {0}}, {"addLoadAsset", {1}}, {"removeLoadAsset", {1}},
};

// Each capability flag read, turned over and read again.
template <typename Caps>
void addCapabilityForms(std::vector<Form>& f, const Caps& c) {
  // Taking the type from the member itself keeps this right when visible is inherited: the pointer
  // then belongs to the base class that declares it, and spelling it as a pointer to a member of
  // Caps would not match.
  typedef decltype(&Caps::visible) Flag;
  const std::pair<const char*, std::pair<const char*, Flag>> flags[] = {
      {"visible", {"setVisible", &Caps::visible}},
      {"intersectable", {"setIntersectable", &Caps::intersectable}},
      {"collidee", {"setCollidee", &Caps::collidee}},
      {"collider", {"setCollider", &Caps::collider}},
      {"boundsEvent", {"setBoundsEvent", &Caps::boundsEvent}},
      {"lightable", {"setLightable", &Caps::lightable}},
      {"disabled", {"setDisabled", &Caps::disabled}},
  };
  for (const auto& flag : flags) {
    const Flag read = flag.second.second;
    // Read when the list is built. Forms that run earlier may change the flag meanwhile, as
    // Region's setCollideable can, and the three forms still hold: the first getter compares with
    // the API as it is then, the setter writes the fixed value !was, and the second getter expects
    // that value.
    const bool was = (c.*read)();
    f.push_back(get(flag.first, [c, read] { return boolean((c.*read)()); }));
    f.push_back(set(flag.second.first, {boolean(!was)}, [c, read, was] { return (c.*read)() == !was; }));
    f.push_back(get(flag.first, [was] { return boolean(!was); }));
  }
}

// The members that all instance families share, appended after a family's own. The shader passed
// in is used for the override calls, which are checked for being accepted without an answer. The
// handle is copied into the functions, so the reference need not outlive this call.
void addInstanceForms(std::vector<Form>& f, const Instance& i, const Shader& shader) {
  f.push_back(get("group", [i] { return obj(i.group()); }));
  f.push_back(get("geom", [i] { return obj(i.geom()); }));
  addCapabilityForms(f, i);
  f.push_back(set("resetBox", {}, [] { return true; }));
  f.push_back(get("inScope", [i] { return boolean(i.inScope()); }));
  // The same shader serves as both arguments, and the override is then removed by that one shader
  // and the rest cleared. The order matters for the removal, which would otherwise have no
  // override to act on.
  f.push_back(set("setOverride", {obj(shader), obj(shader)}, [] { return true; }));
  f.push_back(set("removeOverride", {obj(shader)}, [] { return true; }));
  f.push_back(set("clearOverrides", {}, [] { return true; }));
}

void addGeomForms(std::vector<Form>& f, const Geom& g) { addCapabilityForms(f, g); }

// Takes a sequence other than the one the source was created with, since setting the same one
// again would prove nothing. The getters expect fixed values, so each depends on the setter just
// before it.
void addFxSourceForms(std::vector<Form>& f, const FxSource& s, const FxClassSequence& other) {
  f.push_back(set("setGenerationRate", {real(17.5f)}, [s] { return s.generationRate() == 17.5f; }));
  f.push_back(get("generationRate", [] { return real(17.5f); }));
  f.push_back(set("setGravity", {vector(0, -3, 1)}, [s] { return sameVec(s.gravity(), Vec3f{0, -3, 1}); }));
  f.push_back(get("gravity", [] { return vector(0, -3, 1); }));
  f.push_back(set("setFxClassSequence", {obj(other)}, [s, other] { return s.fxClassSequence() == other; }));
  f.push_back(get("fxClassSequence", [other] { return obj(other); }));
}

// Members that come in pairs get different values, so that crossing them fails: 4 rows against 3
// columns, start frame 1 against end frame 9, resistances of 0.25 and 0.125. The colours are
// expected back exactly as written, unlike those of a shader, which are rounded to bytes.
void addParticleClassForms(std::vector<Form>& f, const FxClass& c, const Texture& texture) {
  f.push_back(set("setStartColor", {quaternion(1, 0.5f, 0.25f, 1)},
                  [c] { return sameVec4(c.startColor(), Vec4f{1, 0.5f, 0.25f, 1}); }));
  f.push_back(get("startColor", [] { return quaternion(1, 0.5f, 0.25f, 1); }));
  f.push_back(set("setEndColor", {quaternion(0, 0.75f, 1, 0.5f)},
                  [c] { return sameVec4(c.endColor(), Vec4f{0, 0.75f, 1, 0.5f}); }));
  f.push_back(get("endColor", [] { return quaternion(0, 0.75f, 1, 0.5f); }));
  f.push_back(set("setColorInterpType", {integer(2)}, [c] { return c.colorInterpType() == 2; }));
  f.push_back(get("colorInterpType", [] { return integer(2); }));
  f.push_back(set("setColorCountType", {integer(1)}, [c] { return c.colorCountType() == 1; }));
  f.push_back(get("colorCountType", [] { return integer(1); }));
  f.push_back(set("setColorLoop", {real(2.5f)}, [c] { return c.colorLoop() == 2.5f; }));
  f.push_back(get("colorLoop", [] { return real(2.5f); }));
  f.push_back(set("setTexture", {obj(texture)}, [c, texture] { return c.texture() == texture; }));
  f.push_back(get("texture", [texture] { return obj(texture); }));
  f.push_back(set("setRows", {integer(4)}, [c] { return c.rows() == 4; }));
  f.push_back(get("rows", [] { return integer(4); }));
  f.push_back(set("setColumns", {integer(3)}, [c] { return c.columns() == 3; }));
  f.push_back(get("columns", [] { return integer(3); }));
  f.push_back(set("setStartFrame", {integer(1)}, [c] { return c.startFrame() == 1; }));
  f.push_back(get("startFrame", [] { return integer(1); }));
  f.push_back(set("setEndFrame", {integer(9)}, [c] { return c.endFrame() == 9; }));
  f.push_back(get("endFrame", [] { return integer(9); }));
  f.push_back(set("setFrameInterpType", {integer(1)}, [c] { return c.frameInterpType() == 1; }));
  f.push_back(get("frameInterpType", [] { return integer(1); }));
  f.push_back(set("setFrameCountType", {integer(2)}, [c] { return c.frameCountType() == 2; }));
  f.push_back(get("frameCountType", [] { return integer(2); }));
  f.push_back(set("setFrameLoop", {real(0.75f)}, [c] { return c.frameLoop() == 0.75f; }));
  f.push_back(get("frameLoop", [] { return real(0.75f); }));
  f.push_back(set("setRestitution", {real(0.5f)}, [c] { return c.restitution() == 0.5f; }));
  f.push_back(get("restitution", [] { return real(0.5f); }));
  f.push_back(set("setMass", {real(3)}, [c] { return c.mass() == 3.0f; }));
  f.push_back(get("mass", [] { return real(3); }));
  f.push_back(set("setResist1", {real(0.25f)}, [c] { return c.resist1() == 0.25f; }));
  f.push_back(get("resist1", [] { return real(0.25f); }));
  f.push_back(set("setResist2", {real(0.125f)}, [c] { return c.resist2() == 0.125f; }));
  f.push_back(get("resist2", [] { return real(0.125f); }));
  f.push_back(set("setSpringStiffness", {real(6)}, [c] { return c.springStiffness() == 6.0f; }));
  f.push_back(get("springStiffness", [] { return real(6); }));
  // The API returns a number here, so it is tested against 0, while the member is expected to
  // answer a boolean.
  f.push_back(set("setCollide", {boolean(true)}, [c] { return c.collide() != 0; }));
  f.push_back(get("collide", [] { return boolean(true); }));
  f.push_back(set("setBlend", {boolean(true)}, [c] { return c.blend() != 0; }));
  f.push_back(get("blend", [] { return boolean(true); }));
}

// Returns the pixmap with one reference, which the caller has to release. Each pixel encodes its
// own position under a full top byte: x goes into bits 16 and up and y into bits 8 and up, so (1,
// 1) becomes 0xFF010100. A shift binds tighter than |, hence no brackets.
Image::Pixmap* pixmapOf(u32 side) {
  Image::Pixmap* p = Utils::retainObject(new Image::Pixmap(side, side, Image::getFormat(Image::FORMAT_888)));
  for (u32 y = 0; y < side; ++y)
    for (u32 x = 0; x < side; ++x) p->format()->setPixel((int)x, (int)y, 0xFF000000u | x << 16 | y << 8, p);
  return p;
}

// Gives each test a writable database and fresh game and sound singletons. They are torn down both
// before and after a test, so state left by one cannot reach the next whatever order they run in.
class ObjectNatives : public WorldApiTest {
protected:
  void SetUp() override {
    WorldApiTest::SetUp();
    exitWorldSound();
    resetGamedevSingletons();
    db = Database(path("natives.zy").c_str(), 3);
    ASSERT_TRUE(db.isValid());
  }
  void TearDown() override {
    // The handles and captured objects go first, while the database is still open. Then the
    // database handle is emptied, and after it the sound and game singletons are shut down, before
    // the base fixture ends.
    families.clear();
    db = Database();
    exitWorldSound();
    resetGamedevSingletons();
    WorldApiTest::TearDown();
  }

  // Creates the bitmap from a temporary pixmap of side by side pixels and then drops the reference
  // that pixmapOf returned. The name matters to later forms only through the bitmap's own getters.
  Bitmap bitmap(const char* name, u32 side) {
    Image::Pixmap* p = pixmapOf(side);
    const Bitmap b = Bitmap::create(name, p, db);
    Utils::releaseObject(p);
    return b;
  }

  // Builds one object of every family that has objects of its own exact
  // type, with the forms of its members.
  void buildFamilies();

  Database db;
  // Filled by buildFamilies and walked in order. Families share objects, so the order in which
  // they are added is part of what the forms expect.
  std::vector<Family> families;
};

// Objects used by more than one family are made first and captured by handle. As the forms run
// only after the whole list is built, a change made by one family is seen by those after it. For
// example seq2 is assigned to the cuboid source while it still has its entry, and is cleared later
// by its own family.
void ObjectNatives::buildFamilies() {
  // Shared fixtures.
  const Zone zone = Zone::create("land", db);
  const Group root = zone.root();
  const Group holder = Group::create("holder", root, db);
  const Group other = Group::create("other", root, db);
  const Texture texture = Texture::create("chain", 2, db);
  // Sides 2 and 1 match the two levels of the texture made above, each half the one before. Level
  // 0 is filled here, and level 1 is left for the texture's own setLevel form, so that form has
  // something to change. bits0 also serves as the bitmap family's object, which expects a width
  // and height of 2.
  const Bitmap bits0 = bitmap("bits0", 2), bits1 = bitmap("bits1", 1);
  texture.setLevel(0, bits0);
  const Shader shader = Shader::create("paint", TextureEffect(), db);
  const Mesh mesh = Mesh::create("block", db);
  // Gives the shared mesh some geometry. It is used as the shape of instances, as a level of
  // detail, as a part of a transition and as an object attached to a cluster instance.
  mesh.addBox(Box3f{{0, 0, 0}, {1, 1, 1}}, shader);
  // Left empty on purpose for the mesh family, whose addRod form checks that there are triangles
  // afterwards; with geometry already in it that check would hold without the call. It also serves
  // as the second geometry of the transition.
  const Mesh rodMesh = Mesh::create("rods", db);
  const FxClassParticle spark = FxClassParticle::create("spark", db);
  const FxClassSequence seq = FxClassSequence::create("seq", FxSequenceEntry(spark, 1.0f), db);
  // Holds one entry, and the sequence family expects a size of 1 before it clears it.
  const FxClassSequence seq2 = FxClassSequence::create("seq2", FxSequenceEntry(spark, 2.0f), db);
  const AudioEffect effect = AudioEffect::create("echo", db);
  const AudioEffect effect2 = AudioEffect::create("hall", db);
  const SimpleSound ambient = SimpleSound::create("wind", db);
  const Camera eye = Camera::create("eye", holder, db);
  // Sits under a different group from the first camera, so the two are distinct objects for the
  // camera texture, which starts with one and is switched to the other.
  const Camera eye2 = Camera::create("eye2", other, db);

  {
    const Concept c = Concept::create("natThing", Concept(), db);
    const Concept parent = Concept::create("natKind", Concept(), db);
    const Concept relation = Concept::create("natColour", Concept(), db);
    const Concept value = Concept::create("natRed", Concept(), db);
    std::vector<Form> f;
    f.push_back(get("isValue", [c] { return boolean(c.isValue()); }));
    f.push_back(get("object", [c] { return obj(c.object()); }));
    f.push_back(get("valueAsInt", [c] { return integer(c.intValue()); }));
    f.push_back(get("valueAsFloat", [c] { return real(c.valueAsFloat()); }));
    // The script's real value is a float, so the API's double is narrowed in the same way before
    // the two are compared.
    f.push_back(get("valueAsDouble", [c] { return real((float)c.doubleValue()); }));
    f.push_back(get("valueAsText", [c] { return str(c.textValue()); }));
    // The same question is asked before and after addParent, and the answer must turn from false
    // to true. Asked only afterwards, a member that said true for any concept would pass.
    f.push_back(get("isa", [] { return boolean(false); }, {obj(parent)}));
    f.push_back(set("addParent", {obj(parent)}, [c, parent] { return c.isA(parent); }));
    f.push_back(get("isa", [] { return boolean(true); }, {obj(parent)}));
    f.push_back(get("descendants", [c] { return listOf(c.descendants()); }));
    f.push_back(set("let", {obj(relation), obj(value)}, [] { return true; }));
    f.push_back(set("refute", {obj(relation), obj(value)}, [] { return true; }));
    // The new value is worked out while the list is built, as the opposite of the value at that
    // moment. The check itself accepts anything; the getter behind it compares the member with the
    // API.
    f.push_back(set("setRelocatable", {boolean(!c.relocatable())}, [c] { return true; }));
    f.push_back(get("relocatable", [c] { return boolean(c.relocatable()); }));
    f.push_back(get("valueType", [c] { return integer((s32)c.type()); }));
    families.push_back({"Concept", 955, c, f});
  }
  {
    const Group g = Group::create("mover", holder, db);
    // A child and a grandchild give the depth argument something to act on: children is asked with
    // no argument, with 0 and with -1, and each answer is compared with the API list for that
    // depth. With no argument the answer has to be the same as for 0.
    const Group child = Group::create("kid", g, db);
    Group::create("grandkid", child, db);
    const Mesh shape = mesh;
    Instance::create("moverShape", shape, g, db);
    std::vector<Form> f;
    f.push_back(set("setPosition", {vector(1, 2, 3)}, [g] { return sameVec(g.localPosition(), Vec3f{1, 2, 3}); }));
    f.push_back(get("position", [] { return vector(1, 2, 3); }));
    // With a group in front, the position is given relative to that group. It is read back
    // relative to the same group, where (4, 5, 6) is expected; the position without a group is
    // compared with the API instead, as it is now derived.
    f.push_back(set("setPosition", {obj(other), vector(4, 5, 6)},
                    [g, other] { return sameVec(g.position(other), Vec3f{4, 5, 6}); }));
    f.push_back(get("position", [g, other] { return vec(g.position(other)); }, {obj(other)}));
    f.push_back(get("position", [g] { return vec(g.localPosition()); }));
    // A unit quaternion, since 0.6 squared plus 0.8 squared is 0.36 + 0.64 = 1. The components are
    // not exact in a float, so the result is compared with what the API reads and not with these
    // numbers.
    const Quat4f turn{0, 0.6f, 0, 0.8f};
    f.push_back(set("setOrientation", {quat(turn)}, [g] { return true; }));
    f.push_back(get("orientation", [g] { return quat(g.localOrientation()); }));
    f.push_back(set("setOrientation", {obj(other), quat(turn)}, [] { return true; }));
    f.push_back(get("orientation", [g, other] { return quat(g.orientation(other)); }, {obj(other)}));
    f.push_back(get("zone", [zone] { return obj(zone); }));
    f.push_back(get("parent", [holder] { return obj(holder); }));
    // Moves the group from holder to other. The forms below depend on it: other counts as an
    // ancestor from here on, whereas before the move it did not contain the group.
    f.push_back(set("setParent", {obj(other)}, [g, other] { return g.parent() == other; }));
    f.push_back(get("children", [g] { return listOf(g.children(0)); }));
    f.push_back(get("children", [g] { return listOf(g.children(0)); }, {integer(0)}));
    f.push_back(get("children", [g] { return listOf(g.children(-1)); }, {integer(-1)}));
    f.push_back(get("instances", [g] { return listOf(g.instances()); }));
    // setScale has two forms with the same argument count, so the kind of the argument decides: a
    // number gives one scale, a vector one for each axis. The vector form comes second and
    // replaces the scale of 2, which is why scaleVec expects (1, 2, 3).
    f.push_back(set("setScale", {real(2)}, [g] { return g.scale() == 2.0f; }));
    f.push_back(get("scale", [] { return real(2); }));
    f.push_back(set("setScale", {vector(1, 2, 3)}, [g] { return sameVec(g.scaleVec(), Vec3f{1, 2, 3}); }));
    f.push_back(get("scaleVec", [] { return vector(1, 2, 3); }));
    f.push_back(set("setVelocity", {vector(0, 1, 0)}, [g] { return sameVec(g.localVelocity(), Vec3f{0, 1, 0}); }));
    f.push_back(get("velocity", [] { return vector(0, 1, 0); }));
    f.push_back(set("setVelocity", {obj(root), vector(2, 0, 0)}, [] { return true; }));
    f.push_back(get("velocity", [g, root] { return vec(g.velocity(root)); }, {obj(root)}));
    f.push_back(set("setRotationAxis", {vector(0, 0, 1)},
                    [g] { return sameVec(g.localRotationAxis(), Vec3f{0, 0, 1}); }));
    f.push_back(get("rotationAxis", [] { return vector(0, 0, 1); }));
    f.push_back(set("setRotationAxis", {obj(root), vector(1, 0, 0)}, [] { return true; }));
    f.push_back(get("rotationAxis", [g, root] { return vec(g.rotationAxis(root)); }, {obj(root)}));
    f.push_back(set("setRotation", {real(1.5f)}, [g] { return g.rotation() == 1.5f; }));
    f.push_back(get("rotation", [] { return real(1.5f); }));
    f.push_back(get("playbackTrackOffset", [g] { return integer(g.playbackTrackOffset()); }));
    f.push_back(get("ancestor", [] { return boolean(true); }, {obj(other)}));
    // A child lies below the group, so it must not count as its ancestor. Together with the form
    // above, this fixes the direction of the question.
    f.push_back(get("ancestor", [] { return boolean(false); }, {obj(child)}));
    // The argument is a pattern for the names of the copies. The copy is a new object that cannot
    // be named beforehand, so just its type is checked.
    f.push_back(makes("createCopy", Group::typeId(), {text("copyOf%s")}));
    families.push_back({"Group", 235, g, f});
  }
  {
    // Has no members beyond those shared by all instances, so any camera or microphone member that
    // it answered would show up as one that should have been refused.
    const Instance i = Instance::create("plain", mesh, holder, db);
    std::vector<Form> f;
    addInstanceForms(f, i, shader);
    families.push_back({"Instance", 15, i, f});
  }
  {
    const Microphone m = Microphone::create("ear", holder, db);
    std::vector<Form> f;
    // Its own members come first, followed by the shared instance members. The effect used here is
    // shared with other families, and is referred to without being changed.
    f.push_back(set("setVolume", {real(-6)}, [m] { return m.volume() == -6.0f; }));
    f.push_back(get("volume", [] { return real(-6); }));
    f.push_back(set("setEffectOverride", {obj(effect)}, [m, effect] { return m.effectOverride() == effect; }));
    f.push_back(get("effectOverride", [effect] { return obj(effect); }));
    f.push_back(set("setInputType", {integer(1)}, [m] { return m.inputType() == 1; }));
    f.push_back(get("inputType", [] { return integer(1); }));
    addInstanceForms(f, m, shader);
    families.push_back({"Microphone", 1185, m, f});
  }
  // Declared outside the block because it has two roles: the source behind the effect instance
  // here, and later the object of the cuboid source family, which changes its values.
  const FxSourceCuboid box = FxSourceCuboid::create("box", seq, db);
  {
    const FxInstance fx = FxInstance::create("spray", box, holder, db);
    std::vector<Form> f;
    f.push_back(get("fxSource", [box] { return obj(box); }));
    // The instance's own rate counts while its override is on.
    f.push_back(set("setOverrideGenRate", {boolean(true)}, [fx] { return fx.overrideGenRate(); }));
    f.push_back(get("overrideGenRate", [] { return boolean(true); }));
    f.push_back(set("setGenerationRate", {real(12)}, [fx] { return fx.generationRate() == 12.0f; }));
    f.push_back(get("generationRate", [] { return real(12); }));
    addInstanceForms(f, fx, shader);
    families.push_back({"FxInstance", 2085, fx, f});
  }
  const Transition fade = Transition::create("fade", db);
  // Two geometries make level 1 a valid choice for the transition instance. The transition's own
  // family later reads the second one back and adds a third at index 2.
  fade.addGeom(0, mesh);
  fade.addGeom(1, rodMesh);
  {
    const TransitionInstance t = TransitionInstance::create("fading", fade, holder, db);
    std::vector<Form> f;
    f.push_back(set("setLevel", {integer(1)}, [t] { return t.level() == 1; }));
    f.push_back(get("level", [] { return integer(1); }));
    addInstanceForms(f, t, shader);
    families.push_back({"TransitionInstance", 2265, t, f});
  }
  const Portal door = Portal::create("door", db);
  {
    const Vec3f square[4] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    // Gives the door four corners before any form runs. The portal family counts on this: it reads
    // a vertex count of 4 first and replaces the polygon with a triangle later.
    door.setPolygon(4, square, Vec3f{0, 0, 1});
    const PortalInstance p = PortalInstance::create("doorway", door, holder, db);
    const PortalInstance q = PortalInstance::create("doorway2", door, other, db);
    std::vector<Form> f;
    f.push_back(set("setNeighbour", {obj(q)}, [p, q] { return p.neighbour() == q; }));
    f.push_back(get("neighbour", [q] { return obj(q); }));
    // The name given is that of the neighbour set just before, so the name and the object agree.
    f.push_back(set("setNeighbourName", {text("doorway2")}, [p] { return p.neighbourName() == "doorway2"; }));
    f.push_back(get("neighbourName", [] { return text("doorway2"); }));
    f.push_back(set("setActive", {boolean(false)}, [p] { return !p.active(); }));
    f.push_back(get("active", [] { return boolean(false); }));
    f.push_back(set("setLoadThrough", {boolean(false)}, [p] { return !p.loadThrough(); }));
    f.push_back(get("loadThrough", [] { return boolean(false); }));
    addInstanceForms(f, p, shader);
    families.push_back({"PortalInstance", 645, p, f});
  }
  const Cluster arm = Cluster::create("arm", db);
  {
    const TransformIterator ti = arm.transforms();
    // One root and two transforms under it give the count of 3 that both the cluster instance and
    // the cluster itself are expected to report. Index 1 is then used for the override and index 2
    // for attached geometry.
    const u32 top = ti.addRoot(Vec3f{0, 0, 0}, Vec3f{1, 1, 1}, Quat4f{0, 0, 0, 1});
    ti.add(Vec3f{0, 1, 0}, Vec3f{1, 1, 1}, Quat4f{0, 0, 0, 1}, top);
    ti.add(Vec3f{0, 2, 0}, Vec3f{1, 1, 1}, Quat4f{0, 0, 0, 1}, top);
    const ClusterInstance ci = ClusterInstance::create("armed", arm, holder, db);
    std::vector<Form> f;
    f.push_back(get("transformCount", [] { return integer(3); }));
    // Attaches the mesh to transform 2 and checks that it is the one object there. The getter then
    // lists it, and the remove form must bring the count from 1 back to 0, so the three have to
    // stay in this order.
    f.push_back(set("add", {integer(2), obj(mesh)}, [ci, mesh] {
      const List g = ci.geoms(2);
      return g.count() == 1 && g.item(0) == mesh;
    }));
    f.push_back(get("geoms", [ci] { return listOf(ci.geoms(2)); }, {integer(2)}));
    f.push_back(set("remove", {integer(2), obj(mesh)}, [ci] { return ci.geoms(2).count() == 0; }));
    // This takes five arguments, the most of any form here. The first is an empty group handle,
    // and the read below passes an empty one too, so both speak of the same transform.
    f.push_back(set("setTransform", {obj(Group()), integer(1), vector(0, 5, 1), vector(2, 2, 2), quaternion(0, 0, 0, 1)},
                    [ci] {
                      Vec3f p, s;
                      Quat4f r;
                      // Starts as the opposite of what is expected, so a getTransform that left it
                      // alone would fail the check. The removal form below does the same from the
                      // other side, starting with true and expecting false.
                      bool own = false;
                      ci.getTransform(Group(), 1, p, s, r, own);
                      return own && sameVec(p, Vec3f{0, 5, 1}) && sameVec(s, Vec3f{2, 2, 2});
                    }));
    f.push_back(set("removeTransform", {integer(1)}, [ci] {
      Vec3f p, s;
      Quat4f r;
      bool own = true;
      ci.getTransform(Group(), 1, p, s, r, own);
      return !own;
    }));
    addInstanceForms(f, ci, shader);
    families.push_back({"ClusterInstance", 4155, ci, f});
  }
  const Sound hum = Sound::create("hum", db);
  {
    const SoundInstance s = SoundInstance::create("humming", hum, holder, db);
    std::vector<Form> f;
    f.push_back(set("setVolume", {real(-3)}, [s] { return s.volume() == -3.0f; }));
    f.push_back(get("volume", [] { return real(-3); }));
    f.push_back(get("playing", [s] { return boolean(s.isPlaying()); }));
    // play is tried with one, two and three arguments, and each count is a form of its own.
    // Whether anything sounds is not checked; the stop form after them requires that the instance
    // is not playing.
    f.push_back(set("play", {integer(1)}, [] { return true; }));
    f.push_back(set("play", {integer(1), integer(1)}, [] { return true; }));
    f.push_back(set("play", {integer(1), integer(0), integer(1)}, [] { return true; }));
    f.push_back(set("stop", {}, [s] { return !s.isPlaying(); }));
    f.push_back(set("setEffectOverride", {obj(effect)}, [s, effect] { return s.audioEffect() == effect; }));
    f.push_back(get("effectOverride", [effect] { return obj(effect); }));
    f.push_back(get("sound", [hum] { return obj(hum); }));
    f.push_back(set("setMultiChannel", {boolean(true)}, [s] { return s.isPolyphonic(); }));
    f.push_back(get("multiChannel", [] { return boolean(true); }));
    // The handle is turned into a general instance with an explicit cast, where the other instance
    // families pass theirs as it is.
    addInstanceForms(f, Instance::cast(s), shader);
    families.push_back({"SoundInstance", 1095, s, f});
  }
  {
    std::vector<Form> f;
    f.push_back(set("setFrontClip", {real(0.5f)}, [eye] { return eye.frontClip() == 0.5f; }));
    f.push_back(get("frontClip", [] { return real(0.5f); }));
    f.push_back(set("setFarClip", {real(800)}, [eye] { return eye.farClip() == 800.0f; }));
    f.push_back(get("farClip", [] { return real(800); }));
    addInstanceForms(f, eye, shader);
    families.push_back({"Camera", 2235, eye, f});
  }
  {
    const Light l = Light::create("lamp", db);
    std::vector<Form> f;
    // A light's colour is a vector of floats and comes back exactly, with no rounding to bytes.
    // Inner and outer settings that could be confused get different values, such as 0.5 and 0.25
    // for the two intensities.
    f.push_back(set("setColor", {vector(1, 0.5f, 0)}, [l] { return sameVec(l.color(), Vec3f{1, 0.5f, 0}); }));
    f.push_back(get("color", [] { return vector(1, 0.5f, 0); }));
    f.push_back(set("setRadius", {real(4)}, [l] { return l.radius() == 4.0f; }));
    f.push_back(get("radius", [] { return real(4); }));
    f.push_back(set("setIntensityR", {real(0.5f)}, [l] { return l.intensityR() == 0.5f; }));
    f.push_back(get("intensityR", [] { return real(0.5f); }));
    f.push_back(set("setIntensityO", {real(0.25f)}, [l] { return l.intensityO() == 0.25f; }));
    f.push_back(get("intensityO", [] { return real(0.25f); }));
    f.push_back(set("setMinAngle", {real(0.125f)}, [l] { return l.minAngle() == 0.125f; }));
    f.push_back(get("minAngle", [] { return real(0.125f); }));
    f.push_back(set("setMaxAngle", {real(0.75f)}, [l] { return l.maxAngle() == 0.75f; }));
    f.push_back(get("maxAngle", [] { return real(0.75f); }));
    addGeomForms(f, l);
    families.push_back({"Light", 110, l, f});
  }
  {
    const Region r = Region::create("zoneBox", Box3f{{0, 0, 0}, {1, 1, 1}}, db);
    std::vector<Form> f;
    // This may change flags that the shared geometry forms turn over afterwards. Those forms write
    // fixed values, so they hold either way.
    f.push_back(set("setCollideable", {boolean(true)}, [] { return true; }));
    addGeomForms(f, r);
    families.push_back({"Region", 130, r, f});
  }
  {
    std::vector<Form> f;
    // Counts the transforms added when the cluster was set up. The overrides made and removed
    // through the cluster instance must not have altered this number.
    f.push_back(get("transformCount", [] { return integer(3); }));
    addGeomForms(f, arm);
    families.push_back({"Cluster", 2690, arm, f});
  }
  {
    const FxSourceCuboid c = box;
    std::vector<Form> f;
    f.push_back(set("setVelocity", {vector(0, 4, 0)}, [c] { return sameVec(c.velocity(), Vec3f{0, 4, 0}); }));
    f.push_back(get("velocity", [] { return vector(0, 4, 0); }));
    f.push_back(set("setLocationRange", {vector(1, 2, 3)},
                    [c] { return sameVec(c.locationRange(), Vec3f{1, 2, 3}); }));
    f.push_back(get("locationRange", [] { return vector(1, 2, 3); }));
    f.push_back(set("setVelocityRange", {vector(3, 2, 1)},
                    [c] { return sameVec(c.velocityRange(), Vec3f{3, 2, 1}); }));
    f.push_back(get("velocityRange", [] { return vector(3, 2, 1); }));
    f.push_back(set("setWorldVelocity", {boolean(true)}, [c] { return c.worldVelocity(); }));
    f.push_back(get("worldVelocity", [] { return boolean(true); }));
    f.push_back(set("setAddEmitterVelocity", {boolean(true)}, [c] { return c.addEmitterVelocity(); }));
    f.push_back(get("addEmitterVelocity", [] { return boolean(true); }));
    // The index and the value are swapped between the two distributions, 1 and 2 here and 2 and 1
    // below. A member that mixed up its two arguments, or the two distributions, would then write
    // or read the wrong place.
    f.push_back(set("setLocationDist", {integer(1), integer(2)}, [c] { return c.locationDist(1) == 2; }));
    f.push_back(get("locationDist", [] { return integer(2); }, {integer(1)}));
    f.push_back(set("setVelocityDist", {integer(2), integer(1)}, [c] { return c.velocityDist(2) == 1; }));
    f.push_back(get("velocityDist", [] { return integer(1); }, {integer(2)}));
    addFxSourceForms(f, c, seq2);
    addGeomForms(f, c);
    families.push_back({"FxSourceCuboid", 3230, c, f});
  }
  {
    const Environment e = Environment::create("weather", db);
    std::vector<Form> f;
    f.push_back(set("setFogEnd", {real(90)}, [e] { return e.fogEnd() == 90.0f; }));
    f.push_back(get("fogEnd", [] { return real(90); }));
    f.push_back(set("setFogStart", {real(10)}, [e] { return e.fogStart() == 10.0f; }));
    f.push_back(get("fogStart", [] { return real(10); }));
    // The first component lands in the field b and the third in r, so (1, 0.5, 0, 1) is stored as
    // r 0, g 128, b 255. The middle one is 0.5 x 255 = 127.5, which is rounded up. The getter has
    // to undo both the order and the scaling.
    f.push_back(set("setFogColor", {quaternion(1, 0.5f, 0, 1)}, [e] {
      const Color4b c = e.fogColor();
      return c.r == 0 && c.g == 128 && c.b == 255 && c.a == 255;
    }));
    // The packed channels read back as components, 255 being 1.
    f.push_back(get("fogColor", [] { return quaternion(1, 128 / 255.0f, 0, 1); }));
    f.push_back(set("setFogging", {boolean(false)}, [e] { return !e.fogging(); }));
    f.push_back(get("fogging", [] { return boolean(false); }));
    f.push_back(set("setSkyBox", {obj(other)}, [e, other] { return e.skyBox() == other; }));
    f.push_back(get("skyBox", [other] { return obj(other); }));
    f.push_back(set("setSkyBoxLighting", {boolean(true)}, [e] { return e.skyBoxLighting(); }));
    f.push_back(get("skyBoxLighting", [] { return boolean(true); }));
    f.push_back(set("setSceneAmbient", {vector(0.25f, 0.5f, 0.75f)},
                    [e] { return sameVec(e.sceneAmbient(), Vec3f{0.25f, 0.5f, 0.75f}); }));
    f.push_back(get("sceneAmbient", [] { return vector(0.25f, 0.5f, 0.75f); }));
    // Two lights make index 1 valid for the forms below. Set to fewer, setLight at that index
    // would have no light to write to.
    f.push_back(set("setLightCount", {integer(2)}, [e] { return e.lightCount() == 2; }));
    f.push_back(get("lightCount", [] { return integer(2); }));
    f.push_back(set("setLight", {integer(1), vector(0, -1, 0), vector(1, 1, 0.5f)}, [e] {
      return sameVec(e.lightDirection(1), Vec3f{0, -1, 0}) && sameVec(e.lightColor(1), Vec3f{1, 1, 0.5f});
    }));
    f.push_back(get("lightDirection", [] { return vector(0, -1, 0); }, {integer(1)}));
    f.push_back(get("lightColor", [] { return vector(1, 1, 0.5f); }, {integer(1)}));
    f.push_back(set("setAmbientSound", {obj(ambient)}, [e, ambient] { return e.ambientSound() == ambient; }));
    f.push_back(get("ambientSound", [ambient] { return obj(ambient); }));
    f.push_back(set("setAudioEffect", {obj(effect2)}, [e, effect2] { return e.audioEffect() == effect2; }));
    f.push_back(get("audioEffect", [effect2] { return obj(effect2); }));
    families.push_back({"Environment", 545, e, f});

    // The zone's forms are built here because they need the environment made in this block. They
    // run right after the environment's own, so the zone is given one that already carries the
    // changed values.
    std::vector<Form> z;
    z.push_back(get("root", [root] { return obj(root); }));
    z.push_back(set("setEnvironment", {obj(e)}, [zone, e] { return zone.environment() == e; }));
    z.push_back(get("environment", [e] { return obj(e); }));
    families.push_back({"Zone", 355, zone, z});
  }
  {
    const Zone next = Zone::create("beyond", db);
    // Built from the internal class with the records of its two zones, and then wrapped in an API
    // handle. The dispatch sees it as a handle like any other, while the construction goes below
    // the API.
    ZytClump* clump = new ZytClump(recordOf(zone), recordOf(next));
    const Clump c = Clump::cast(handleFor<Object>(ZytOIDRef<>(clump->record())));
    std::vector<Form> f;
    f.push_back(get("knowledge", [c] { return obj(c.knowledge()); }));
    f.push_back(get("fromZone", [zone] { return obj(zone); }));
    f.push_back(get("toZone", [next] { return obj(next); }));
    families.push_back({"Clump", 1535, c, f});
  }
  {
    ZytKBSlice* slice = new ZytKBSlice();
    const Concept a = Concept::create("natSliceA", Concept(), db);
    const Concept b = Concept::create("natSliceB", Concept(), db);
    // addConcept returns the concept's index inside the slice, and a fact refers to its subject,
    // relation and value by those indices. Using two concepts and one fact, the second as the
    // relation, leads to the expected counts of 2 names and 1 fact.
    const u32 ia = slice->addConcept(recordOf(a), ZytOIDRef<>(), false);
    const u32 ib = slice->addConcept(recordOf(b), ZytOIDRef<>(), false);
    ZytKBSlice::FactEntry fact;
    fact.subject = ia;
    fact.relation = ib;
    fact.value = ia;
    fact.flags = 0;
    slice->addFact(fact);
    const Object s = handleFor<Object>(ZytOIDRef<>(slice->record()));
    std::vector<Form> f;
    f.push_back(get("nameCount", [] { return integer(2); }));
    f.push_back(get("factCount", [] { return integer(1); }));
    families.push_back({"KnowledgeSlice", 1565, s, f});
  }
  {
    const Animation an = Animation::create("walk", db);
    std::vector<Form> f;
    // The edits stand between open and close, and the order is part of the test: keys come back as
    // index 0 and then 1, the segment spans their times from 0.5 to 1.5, and one key is removed
    // before closing. The track getters after close then read the finished animation.
    f.push_back(set("open", {}, [] { return true; }));
    f.push_back(get("addKey", [] { return integer(0); }, {integer(0), integer(7), real(0.5f), quaternion(0, 0, 0, 1)}));
    f.push_back(get("addKey", [] { return integer(1); }, {integer(0), integer(8), real(1.5f), quaternion(0, 1, 0, 0)}));
    f.push_back(get("addSegment", [] { return integer(0); }, {text("stride"), real(0.5f), real(1.5f)}));
    f.push_back(set("setQuaternionTrack", {integer(0), boolean(true)}, [an] { return an.trackMode(0) != 0; }));
    // Removes the second key of track 0 and must answer true. The size read later is compared with
    // the API's key count, so it reflects this removal.
    f.push_back(get("removeKey", [] { return boolean(true); }, {integer(0), integer(1)}));
    f.push_back(set("close", {}, [] { return true; }));
    f.push_back(get("quaternionTrack", [an] { return boolean(an.trackMode(0) != 0); }, {integer(0)}));
    f.push_back(get("trackCount", [an] { return integer((s32)an.trackCount()); }));
    f.push_back(get("segmentCount", [] { return integer(1); }));
    f.push_back(get("trackSize", [an] { return integer((s32)an.keyCount(0)); }, {integer(0)}));
    f.push_back(get("startTime", [an] { return real(an.startTime()); }));
    f.push_back(get("endTime", [an] { return real(an.endTime()); }));
    f.push_back(get("value", [an] {
      // Filled with 9 beforehand, so a component that the sample did not write would stand out in
      // the comparison with the member's answer.
      Vec4f v{9, 9, 9, 9};
      an.sample(0, v, 1.0f);
      return quat(v);
    }, {integer(0), real(1.0f)}));
    families.push_back({"Animation", 1405, an, f});
  }
  {
    const AnimationBundle b = AnimationBundle::create("troupe", db);
    std::vector<Form> f;
    // The first entry of a new bundle gets index 0, and the count is then 1. Both forms of copy
    // create another bundle, so again just the type of the answer is checked.
    f.push_back(get("addEntry", [] { return integer(0); }, {obj(holder), integer(3)}));
    f.push_back(get("entryCount", [] { return integer(1); }));
    f.push_back(makes("copy", AnimationBundle::typeId()));
    f.push_back(makes("copy", AnimationBundle::typeId(), {boolean(false)}));
    families.push_back({"AnimationBundle", 1465, b, f});
  }
  {
    const Font face = Font::create("face", db);
    std::vector<Form> f;
    f.push_back(set("setHeight", {real(14)}, [face] { return face.height() == 14.0f; }));
    f.push_back(get("height", [] { return real(14); }));
    f.push_back(set("setShader", {obj(shader)}, [face, shader] { return face.shader() == shader; }));
    f.push_back(get("shader", [shader] { return obj(shader); }));
    // The API's pointer is wrapped in a string so that the text is compared; == on two char
    // pointers would compare addresses.
    f.push_back(set("setFamilyName", {text("Plain")}, [face] { return std::string(face.familyName()) == "Plain"; }));
    f.push_back(get("familyName", [] { return text("Plain"); }));
    f.push_back(set("setStyleName", {text("Bold")}, [face] { return std::string(face.styleName()) == "Bold"; }));
    f.push_back(get("styleName", [] { return text("Bold"); }));
    f.push_back(set("setAscender", {real(9)}, [face] { return face.ascender() == 9.0f; }));
    f.push_back(get("ascender", [] { return real(9); }));
    f.push_back(set("setDescender", {real(-3)}, [face] { return face.descender() == -3.0f; }));
    f.push_back(get("descender", [] { return real(-3); }));
    families.push_back({"Font", 1355, face, f});
  }
  {
    // The bytes have no meaning as sound; what counts is their number, which the size getter must
    // report. truncate is the last form because it cuts the 5000 down to 100 and would upset that
    // getter if it came earlier.
    const std::string samples(5000, '\x11');
    const Clip c = Clip::create("tone", "audio/x-vag/22050/mono", samples.data(), (u32)samples.size(), db);
    std::vector<Form> f;
    f.push_back(get("size", [] { return integer(5000); }));
    f.push_back(get("createTime", [] { return real(0); }));
    f.push_back(get("modifyTime", [] { return real(0); }));
    f.push_back(get("mimeType", [] { return text("audio/x-vag/22050/mono"); }));
    f.push_back(get("majorType", [c] { return str(c.majorType()); }));
    f.push_back(get("minorType", [c] { return str(c.minorType()); }));
    f.push_back(set("truncate", {integer(100)}, [c] { return c.size() == 100; }));
    families.push_back({"Clip", 535, c, f});
  }
  {
    std::vector<Form> f;
    // Width and height follow from the bitmap being made with side 2. Depth and clip name are not
    // fixed here, so they are compared with what the API says.
    f.push_back(get("width", [] { return integer(2); }));
    f.push_back(get("height", [] { return integer(2); }));
    f.push_back(get("depth", [bits0] { return integer((s32)bits0.depth()); }));
    f.push_back(get("clipName", [bits0] { return str(bits0.clipName()); }));
    families.push_back({"Bitmap", 305, bits0, f});
  }
  {
    std::vector<Form> f;
    // The aspect ratio belongs to this class alone and is added in front of the members in the
    // shared particle list. The object is also the entry in both sequences, which just refer to
    // it.
    f.push_back(set("setAspectRatio", {real(1.5f)}, [spark] { return spark.aspectRatio() == 1.5f; }));
    f.push_back(get("aspectRatio", [] { return real(1.5f); }));
    addParticleClassForms(f, spark, texture);
    families.push_back({"FxClassParticle", 43165, spark, f});
  }
  {
    const SimpleSound s = SimpleSound::create("chime", db);
    std::vector<Form> f;
    f.push_back(set("setAudioEffect", {obj(effect)}, [s, effect] { return s.audioEffect() == effect; }));
    f.push_back(get("audioEffect", [effect] { return obj(effect); }));
    f.push_back(set("setVolume", {real(-2)}, [s] { return s.volume() == -2.0f; }));
    f.push_back(get("volume", [] { return real(-2); }));
    // One call sets both times. Two different values show that the fade in and the fade out are
    // not exchanged, and each is read back by its own getter.
    f.push_back(set("setFade", {real(0.5f), real(1.5f)},
                    [s] { return s.fadeInTime() == 0.5f && s.fadeOutTime() == 1.5f; }));
    f.push_back(get("fadeIn", [] { return real(0.5f); }));
    f.push_back(get("fadeOut", [] { return real(1.5f); }));
    f.push_back(get("playing", [s] { return boolean(s.isPlaying()); }));
    // Here play takes booleans, with one or two arguments, where a sound instance takes integers
    // and up to three. The same member name thus has other forms in another family, and a count of
    // three is refused for this one.
    f.push_back(set("play", {boolean(false)}, [] { return true; }));
    f.push_back(set("play", {boolean(true), boolean(false)}, [] { return true; }));
    f.push_back(set("stop", {}, [s] { return !s.isPlaying(); }));
    families.push_back({"SimpleSound", 905, s, f});
  }
  {
    std::vector<Form> f;
    f.push_back(set("setFade", {real(0.25f), real(0.75f)},
                    [hum] { return hum.fadeInTime() == 0.25f && hum.fadeOutTime() == 0.75f; }));
    f.push_back(get("fadeIn", [] { return real(0.25f); }));
    f.push_back(get("fadeOut", [] { return real(0.75f); }));
    // The script's names differ from the API's: falloff is the minimum distance and range the
    // maximum distance. Likewise effectOverride reads and writes what the API calls the audio
    // effect.
    f.push_back(set("setFalloff", {real(2)}, [hum] { return hum.minDistance() == 2.0f; }));
    f.push_back(get("falloff", [] { return real(2); }));
    f.push_back(set("setRange", {real(40)}, [hum] { return hum.maxDistance() == 40.0f; }));
    f.push_back(get("range", [] { return real(40); }));
    f.push_back(set("setEffectOverride", {obj(effect2)}, [hum, effect2] { return hum.audioEffect() == effect2; }));
    f.push_back(get("effectOverride", [effect2] { return obj(effect2); }));
    addGeomForms(f, Geom::cast(hum));
    families.push_back({"Sound", 590, hum, f});
  }
  {
    std::vector<Form> f;
    f.push_back(get("vertexCount", [] { return integer(4); }));
    // Must stay ahead of setPolygon: the buffer is for the four corners the door was given at
    // first, and the form after this one leaves it with three.
    f.push_back(get("getVertices", [door] {
      Vec3f v[4];
      door.getVertices(v, 4);
      return collectionOf({vec(v[0]), vec(v[1]), vec(v[2]), vec(v[3])});
    }));
    // Changes both the number of corners, from 4 to 3, and the normal, from +z to -z. Either part
    // being ignored would be seen. The corners are passed as a collection of vectors.
    f.push_back(set("setPolygon",
                    {collectionOf({vector(0, 0, 0), vector(2, 0, 0), vector(0, 2, 0)}), vector(0, 0, -1)},
                    [door] { return door.vertexCount() == 3 && sameVec(door.normal(), Vec3f{0, 0, -1}); }));
    f.push_back(get("normal", [] { return vector(0, 0, -1); }));
    addGeomForms(f, door);
    families.push_back({"Portal", 410, door, f});
  }
  {
    const LodHolder l = LodHolder::create("levels", db);
    std::vector<Form> f;
    // The level is created by the call itself, and the getters after it depend on that. The number
    // of levels is compared with the API, since it is not fixed here.
    f.push_back(set("addLod", {integer(0), obj(mesh)}, [l, mesh] { return l.lod(0) == mesh; }));
    f.push_back(get("lod", [mesh] { return obj(mesh); }, {integer(0)}));
    f.push_back(get("lodCount", [l] { return integer((s32)l.lodCount()); }));
    f.push_back(set("setLodRange", {real(25)}, [l] { return l.lodRange() == 25.0f; }));
    f.push_back(get("lodRange", [] { return real(25); }));
    f.push_back(set("setLodTransitionTime", {real(0.5f)}, [l] { return l.lodTransitionTime() == 0.5f; }));
    f.push_back(get("lodTransitionTime", [] { return real(0.5f); }));
    addGeomForms(f, l);
    families.push_back({"LodHolder", 370, l, f});
  }
  {
    const Mesh m = rodMesh;
    std::vector<Form> f;
    // Runs first because the mesh starts empty: the counts below it would otherwise be read from a
    // mesh with nothing in it. They are compared with the API, so the number of sides used for the
    // rod does not matter.
    f.push_back(set("addRod", {vector(0, 0, 0), vector(0, 2, 0), real(0.25f), obj(shader)},
                    [m] { return m.triangleCount() > 0; }));
    f.push_back(get("vertexCount", [m] { return integer((s32)m.vertexCount()); }));
    f.push_back(get("triangleCount", [m] { return integer((s32)m.triangleCount()); }));
    f.push_back(get("wedgeCount", [m] { return integer((s32)m.wedgeCount()); }));
    // One member switches two API flags, so both are checked. The shared geometry forms later turn
    // the same flags over one by one.
    f.push_back(set("setCollideable", {boolean(true)}, [m] { return m.collider() && m.collidee(); }));
    f.push_back(get("collideable", [m] { return boolean(m.collideable()); }));
    addGeomForms(f, m);
    families.push_back({"Mesh", 230, m, f});
  }
  {
    const IntersectionMesh walls = IntersectionMesh::create("walls", db);
    // A single triangle added through the iterator makes the expected count a fixed 1, so the
    // member is not merely compared with the API.
    walls.triangles().add(Vec3f{0, 0, 0}, Vec3f{1, 0, 0}, Vec3f{0, 1, 0}, shader);
    std::vector<Form> f;
    f.push_back(get("triangleCount", [] { return integer(1); }));
    addGeomForms(f, walls);
    families.push_back({"IntersectionMesh", 3310, walls, f});
  }
  {
    std::vector<Form> f;
    f.push_back(get("geomCount", [fade] { return integer((s32)fade.geomCount()); }));
    f.push_back(get("geom", [rodMesh] { return obj(rodMesh); }, {integer(1)}));
    // Index 2 is the next free one, as the transition was made with geometries at 0 and 1. The
    // count is read before this form, and it too is compared with the API at that time.
    f.push_back(set("addGeom", {integer(2), obj(mesh)}, [fade, mesh] { return fade.geom(2) == mesh; }));
    f.push_back(set("setTransitionTime", {real(0.75f)}, [fade] { return fade.transitionTime() == 0.75f; }));
    f.push_back(get("transitionTime", [] { return real(0.75f); }));
    addGeomForms(f, fade);
    families.push_back({"Transition", 310, fade, f});
  }
  {
    const Skin s = Skin::create("figure", db);
    const VertexIterator sv = s.vertices();
    const WedgeIterator sw = s.wedges();
    // Holds the wedge indices. Each turn adds a vertex, makes a wedge on it and keeps the wedge's
    // index, and the triangle is then built from wedges and not from vertices.
    s32 c[3];
    for (int k = 0; k < 3; ++k)
      c[k] = sw.add((s32)sv.add(Vec3f{(float)k, 1, 2}), Color4b{1, 2, 3, 4}, Vec3f{1, 0, 0}, Vec2f{0, 1});
    s.triangles().add((u32)c[0], (u32)c[1], (u32)c[2], shader);
    std::vector<Form> f;
    f.push_back(get("vertexCount", [s] { return integer((s32)s.vertexCount()); }));
    f.push_back(get("triangleCount", [] { return integer(1); }));
    f.push_back(get("wedgeCount", [s] { return integer((s32)s.wedgeCount()); }));
    f.push_back(set("setCollideable", {boolean(true)}, [s] { return s.collider() && s.collidee(); }));
    // Sets the weight of vertex 1 for joint 3, and the getter asks with the same pair in the same
    // order. The joint count is read after this, so it is compared with the API and not with a
    // fixed number.
    f.push_back(set("setWeight", {integer(1), integer(3), real(0.75f)}, [s] { return s.weight(1, 3) == 0.75f; }));
    f.push_back(get("weight", [] { return real(0.75f); }, {integer(1), integer(3)}));
    f.push_back(get("jointCount", [s] { return integer((s32)s.jointCount()); }));
    addGeomForms(f, s);
    families.push_back({"Skin", 290, s, f});
  }
  {
    std::vector<Form> f;
    f.push_back(get("size", [] { return integer(1); }));
    // Comes after the size of 1 has been read, and after the cuboid source's family, which was
    // given this same sequence. Placed earlier it would leave nothing to count.
    f.push_back(set("clear", {}, [seq2] { return seq2.size() == 0; }));
    families.push_back({"FxClassSequence", 515, seq2, f});
  }
  {
    std::vector<Form> f;
    f.push_back(get("levels", [] { return integer(2); }));
    // Fills the level that was left empty when the texture was set up. The getter for the same
    // index must then return this very bitmap.
    f.push_back(set("setLevel", {integer(1), obj(bits1)}, [texture, bits1] { return texture.level(1) == bits1; }));
    f.push_back(get("level", [bits1] { return obj(bits1); }, {integer(1)}));
    f.push_back(set("setLowestLoadLevel", {integer(1)}, [texture] { return texture.lowestLoadLevel() == 1; }));
    f.push_back(get("lowestLoadLevel", [] { return integer(1); }));
    families.push_back({"Texture", 71755, texture, f});
  }
  {
    const Texture strip = Texture::create("strip", 1, db);
    // Starts with another texture and a grid of 2 by 2, so each setter below makes a real change.
    // Frame 5 is set after the grid has become 4 by 3, which has 12 frames.
    const FrameTexture ft = FrameTexture::create("frames", texture, 2, 2, db);
    const Instance shown = Instance::create("shown", mesh, other, db);
    std::vector<Form> f;
    f.push_back(set("setTexture", {obj(strip)}, [ft, strip] { return ft.texture() == strip; }));
    f.push_back(get("texture", [strip] { return obj(strip); }));
    f.push_back(set("setRows", {integer(4)}, [ft] { return ft.rows() == 4; }));
    f.push_back(get("rows", [] { return integer(4); }));
    f.push_back(set("setColumns", {integer(3)}, [ft] { return ft.columns() == 3; }));
    f.push_back(get("columns", [] { return integer(3); }));
    // The frame is kept per instance: it is set for one instance and read back for that same one.
    f.push_back(set("setFrame", {integer(5), obj(shown)}, [ft, shown] { return ft.frame(shown) == 5; }));
    f.push_back(get("frame", [] { return integer(5); }, {obj(shown)}));
    families.push_back({"FrameTexture", 74015, ft, f});
  }
  {
    const CameraTexture ct = CameraTexture::create("sight", eye, 6, db);
    std::vector<Form> f;
    f.push_back(get("camera", [eye] { return obj(eye); }));
    // The same name reads with no argument and writes with one, so the count alone tells the two
    // forms apart. The getter is tried on both sides of the change.
    f.push_back(set("camera", {obj(eye2)}, [ct, eye2] { return ct.camera() == eye2; }));
    f.push_back(get("camera", [eye2] { return obj(eye2); }));
    families.push_back({"CameraTexture", 77405, ct, f});
  }
  {
    const Shader s = Shader::create("gloss", TextureEffect(), db);
    std::vector<Form> f;
    // All four colour getters share this signature, so one loop covers them through pointers to
    // members, and a swapped pair of names in the table of natives would fail on the API side of
    // the check.
    typedef Vec4f (Shader::*Colour)() const;
    const std::pair<const char*, std::pair<const char*, Colour>> colours[] = {
        {"diffuseColor", {"setDiffuseColor", &Shader::diffuseColor}},
        {"ambientColor", {"setAmbientColor", &Shader::ambientColor}},
        {"specularColor", {"setSpecularColor", &Shader::specularColor}},
        {"emissiveColor", {"setEmissiveColor", &Shader::emissiveColor}},
    };
    for (const auto& c : colours) {
      const Colour read = c.second.second;
      // Packed into bytes on the way in: 0.5 becomes 128 / 255.
      f.push_back(set(c.second.first, {quaternion(1, 0.5f, 0, 0.25f)}, [s, read] {
        // The last component takes the same path as the second: 0.25 x 255 = 63.75, which becomes
        // 64. The expected values are written as divisions by 255.0f so that they round just as
        // the stored byte does when it is turned back into a float.
        return sameVec4((s.*read)(), Vec4f{1, 128 / 255.0f, 0, 64 / 255.0f});
      }));
      f.push_back(get(c.first, [] { return quaternion(1, 128 / 255.0f, 0, 64 / 255.0f); }));
    }
    f.push_back(set("setShininess", {real(3.5f)}, [s] { return s.shininess() == 3.5f; }));
    f.push_back(get("shininess", [] { return real(3.5f); }));
    f.push_back(set("setDiffuseMap", {obj(texture)}, [s, texture] { return s.diffuseMap() == texture; }));
    f.push_back(get("diffuseMap", [texture] { return obj(texture); }));
    f.push_back(set("setSpecularMap", {obj(texture)}, [s, texture] { return s.specularMap() == texture; }));
    f.push_back(get("specularMap", [texture] { return obj(texture); }));
    typedef bool (Shader::*Flag)() const;
    const std::pair<const char*, std::pair<const char*, Flag>> flags[] = {
        {"useMaterialAmbient", {"setUseMaterialAmbient", &Shader::useMaterialAmbient}},
        {"useMaterialDiffuse", {"setUseMaterialDiffuse", &Shader::useMaterialDiffuse}},
        {"additiveBlend", {"setAdditiveBlend", &Shader::additiveBlend}},
        {"depthWriteDisable", {"setDepthWriteDisable", &Shader::depthWriteDisable}},
        {"alphaMask", {"setAlphaMask", &Shader::alphaMask}},
    };
    for (const auto& flag : flags) {
      const Flag read = flag.second.second;
      // The flag is read once while building, and the form then writes its opposite. Whatever the
      // shader's defaults are, the setter has to change something.
      const bool was = (s.*read)();
      f.push_back(set(flag.second.first, {boolean(!was)}, [s, read, was] { return (s.*read)() == !was; }));
      f.push_back(get(flag.first, [was] { return boolean(!was); }));
    }
    f.push_back(set("optimize", {}, [] { return true; }));
    families.push_back({"Shader", 265, s, f});
  }
  {
    std::vector<Form> f;
    // The kind of effect is chosen before the parameters are set. The float parameter is checked
    // through the API, while for the integer one the getter is compared with the API afterwards,
    // whatever value was kept.
    f.push_back(set("setEffect", {integer(2)}, [effect] { return effect.effect() == 2; }));
    f.push_back(get("effect", [] { return integer(2); }));
    f.push_back(set("setFloatEffectParameter", {integer(0), integer(0), real(0.5f)},
                    [effect] { return effect.floatEffectParameter(0, 0) == 0.5f; }));
    f.push_back(get("floatEffectParameter", [effect] { return real(effect.floatEffectParameter(0, 0)); },
                    {integer(0), integer(0)}));
    f.push_back(set("setIntEffectParameter", {integer(1), integer(0), integer(3)}, [] { return true; }));
    f.push_back(get("intEffectParameter", [effect] { return integer(effect.intEffectParameter(1, 0)); },
                    {integer(1), integer(0)}));
    families.push_back({"AudioEffect", 835, effect, f});
  }
}

// Every form of every family answers as the API does; every member and
// count that no form of the family lists is refused with nothing changed.
TEST_F(ObjectNatives, EveryFamilyAnswersItsFormsAndRefusesTheRest) {
  buildFamilies();
  ASSERT_EQ(families.size(), 38u) << "every family but the two abstract particle bases";
  // Together the families and the members every object answers cover the
  // 315 members the object natives answer.
  std::set<std::string> answered;
  // A set, because many names occur in several families, such as volume or the capability flags;
  // each is counted once. The total of 315 then notices a member that was dropped from the forms
  // or added without one.
  for (const auto& every : kEveryObject) answered.insert(every.first);
  for (const Family& family : families)
    for (const Form& f : family.forms) answered.insert(f.member);
  EXPECT_EQ(answered.size(), 315u);
  for (Family& family : families) {
    SCOPED_TRACE(family.name);
    ASSERT_TRUE(family.object.isValid());
    ASSERT_EQ(family.object.typeId(), family.typeId) << "the object's exact type is the family's";

    // Pairs of member index and argument count that this object accepts. A position with no
    // argument and one with a group are two entries for a group, so the sweep below still tries
    // the same member with 2 to 5 arguments.
    std::set<std::pair<u32, u32>> forms;
    for (const auto& every : kEveryObject)
      for (u32 n : every.second) forms.insert({memberIndex(every.first), n});
    for (const Form& f : family.forms) {
      u32 index = 0;
      ASSERT_EQ(nativeIndexByName(f.member, &index), ZY_OK) << f.member;
      forms.insert({index, (u32)f.args.size()});
    }
    // Every other member and count, with null arguments: refused, no answer.
    const std::vector<VariantRef> nulls(6);
    // Goes through the whole table of members with 0 to 5 arguments and skips the accepted pairs.
    // This runs before any form, so the object is still as it was built, and a refusal that was
    // wrongly carried out, such as destroy with an argument, shows in the validity check after the
    // loop.
    for (u32 m = 0; m < kMemberCount; ++m) {
      for (u32 n = 0; n <= 5; ++n) {
        if (forms.count({m, n})) continue;
        Answer a = call(family.object, m, std::vector<VariantRef>(nulls.begin(), nulls.begin() + n));
        EXPECT_EQ(a.code, kRefused) << memberTable[m] << " with " << n;
        EXPECT_FALSE(a.value) << memberTable[m] << " with " << n;
      }
    }
    ASSERT_TRUE(family.object.isValid()) << "no refused call destroyed it";

    // The order is that of the list, since later forms read what earlier ones wrote. The failures
    // here are not fatal, so one wrong member does not hide those after it, though it may upset
    // the getters that depend on it.
    for (const Form& f : family.forms) {
      Answer a = call(family.object, f.member, f.args);
      EXPECT_EQ(a.code, ZY_OK) << f.member << " with " << f.args.size();
      if (f.answer) {
        EXPECT_TRUE(f.answer(a.value.get())) << f.member << " answered " << rt::str(a.value.get());
      } else {
        EXPECT_FALSE(a.value) << f.member << " answers nothing";
        EXPECT_TRUE(f.after()) << f.member << " with " << f.args.size();
      }
    }
  }
}

TEST_F(ObjectNatives, MembersEveryObjectAnswers) {
  const Group g = Group::create("stage", Group(), db);
  const ThingHandle thing = makeThing("prop", db);
  const Mesh asset = Mesh::create("asset", db);
  const Light asset2 = Light::create("asset2", db);
  // One object belongs to a family and the other to none. Both must answer alike, which shows that
  // these members do not depend on the dispatch by type.
  for (const Object& o : {Object(g), Object(thing)}) {
    SCOPED_TRACE(o.typeId());
    Answer name = call(o, "name", {});
    ASSERT_EQ(name.code, ZY_OK);
    EXPECT_EQ(rt::str(name.value.get()), std::string(o.name().text()));
    EXPECT_TRUE(variantEquals(call(o, "diskSize", {}).value.get(), integer((s32)o.diskSize()).get()));
    EXPECT_TRUE(variantEquals(call(o, "memorySize", {}).value.get(), integer((s32)o.memorySize()).get()));
    EXPECT_TRUE(variantEquals(call(o, "generation", {}).value.get(), integer(o.generation()).get()));
    EXPECT_TRUE(variantEquals(call(o, "isPersistent", {}).value.get(), boolean(o.isPersistent()).get()));
    EXPECT_TRUE(variantEquals(call(o, "resident", {}).value.get(), boolean(o.resident()).get()));
    // The API is asked after the member has run, so the answer is compared with the state that the
    // call with the argument left behind.
    EXPECT_TRUE(variantEquals(call(o, "resident", {boolean(true)}).value.get(), boolean(o.resident()).get()));
    Answer advise = call(o, "adviseResidency", {integer(0), integer(0)});
    EXPECT_EQ(advise.code, ZY_OK) << "the request's own refusal is not passed on";
    EXPECT_FALSE(advise.value);

    EXPECT_EQ(call(o, "addAsset", {obj(asset)}).code, ZY_OK);
    EXPECT_EQ(call(o, "addAsset", {obj(asset2)}).code, ZY_OK);
    // Assets and load assets are separate lists: the first object is put in both and the second
    // only in the first, so the two answers must differ.
    EXPECT_EQ(call(o, "addLoadAsset", {obj(asset)}).code, ZY_OK);
    // The iterator's objects in its order, each once.
    std::vector<VariantRef> expected;
    // The iterator is const and still moves on, because next works on a const handle. Its order is
    // taken as the expected order and not the order in which the assets were added.
    for (const ObjectIterator it = o.assets(); it.valid(); it.next()) expected.push_back(obj(it.current()));
    ASSERT_EQ(expected.size(), 2u);
    Answer assets = call(o, "assets", {});
    ASSERT_TRUE(assets.value);
    EXPECT_TRUE(variantEquals(assets.value.get(), collectionOf(expected).get())) << rt::str(assets.value.get());
    EXPECT_TRUE(variantEquals(call(o, "loadAssets", {}).value.get(), collectionOf({obj(asset)}).get()));
    // Takes out what was added, so the empty collections below show that the removal works. An
    // object without assets answers an empty collection, not null.
    EXPECT_EQ(call(o, "removeAsset", {obj(asset)}).code, ZY_OK);
    EXPECT_EQ(call(o, "removeAsset", {obj(asset2)}).code, ZY_OK);
    EXPECT_EQ(call(o, "removeLoadAsset", {obj(asset)}).code, ZY_OK);
    EXPECT_TRUE(variantEquals(call(o, "assets", {}).value.get(), collectionOf({}).get()));
    EXPECT_TRUE(variantEquals(call(o, "loadAssets", {}).value.get(), collectionOf({}).get()));
  }

  // A refused count runs no other member: nothing is destroyed or renamed.
  const std::string before = thing.name().text();
  // destroy exists with no argument, so this has the right name and the wrong count. It must be
  // refused before it does anything to the object.
  EXPECT_EQ(call(thing, "destroy", {text("x")}).code, kRefused);
  EXPECT_TRUE(thing.isValid());
  EXPECT_EQ(std::string(thing.name().text()), before);
  // Unlike most setters here, rename answers a value: true when the name was changed.
  Answer renamed = call(thing, "rename", {text("x")});
  EXPECT_TRUE(variantEquals(renamed.value.get(), boolean(true).get()));
  EXPECT_EQ(std::string(thing.name().text()), "x");

  // An object of none of the families answers only these members.
  EXPECT_EQ(call(thing, "visible", {}).code, kRefused);
  EXPECT_EQ(call(thing, "position", {}).code, kRefused);
  EXPECT_EQ(call(g, "position", {obj(g), obj(g)}).code, kRefused);

  // The last step for this object, as the handle is no longer valid after it.
  EXPECT_EQ(call(thing, "destroy", {}).code, ZY_OK);
  EXPECT_FALSE(thing.isValid());
}

TEST_F(ObjectNatives, DispatchIsByExactTypeNotByKind) {
  const Group g = Group::create("stage", Group(), db);
  const Mesh m = Mesh::create("slab", db);
  const Instance i = Instance::create("slabbed", m, g, db);
  const Camera c = Camera::create("lens", g, db);
  // A mesh is a geom: geom members; it is no instance.
  EXPECT_EQ(call(m, "visible", {}).code, ZY_OK);
  EXPECT_EQ(call(m, "group", {}).code, kRefused);
  // A camera is an instance: its own members and the instance members.
  EXPECT_TRUE(variantEquals(call(c, "group", {}).value.get(), obj(g).get()));
  EXPECT_EQ(call(c, "frontClip", {}).code, ZY_OK);
  // A plain instance has no camera members.
  EXPECT_EQ(call(i, "frontClip", {}).code, kRefused);
  // A refused count never reaches another family's form of the member.
  EXPECT_EQ(call(i, "geom", {integer(0)}).code, kRefused);
}

TEST_F(ObjectNatives, BadArgumentsReadDefaultsOrAreRefused) {
  const Group g = Group::create("stage", Group(), db);
  // A scale of 3 is written first, so the check after the refused call can tell an untouched scale
  // from one reset to another value.
  g.setScale(3.0f);
  // setScale chooses its form by the kind of its argument, and null is neither a number nor a
  // vector. setPosition has just one form for a single argument, so there the null is read as a
  // default.
  EXPECT_EQ(call(g, "setScale", {VariantRef()}).code, kRefused);
  EXPECT_EQ(g.scale(), 3.0f) << "a refused scale changes nothing";
  EXPECT_EQ(call(g, "setPosition", {VariantRef()}).code, ZY_OK);
  EXPECT_TRUE(sameVec(g.localPosition(), Vec3f{0, 0, 0})) << "a null vector reads (0, 0, 0)";

  const Portal p = Portal::create("gap", db);
  const Vec3f square[4] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
  p.setPolygon(4, square, Vec3f{0, 0, 1});
  // The normal is valid and only the polygon is missing. Corners and normal are both checked
  // afterwards, so a call that had stored the normal before giving up would be found out.
  EXPECT_EQ(call(p, "setPolygon", {VariantRef(), vector(0, 0, -1)}).code, kRefused);
  EXPECT_EQ(p.vertexCount(), 4u) << "a null polygon changes nothing";
  EXPECT_TRUE(sameVec(p.normal(), Vec3f{0, 0, 1}));

  // A portal without a polygon has no corners, and the answer is an empty collection with ZY_OK.
  const Portal empty = Portal::create("none", db);
  Answer vertices = call(empty, "getVertices", {});
  ASSERT_EQ(vertices.code, ZY_OK);
  EXPECT_TRUE(variantEquals(vertices.value.get(), collectionOf({}).get()));

  // A destroyed object has no type: only the members every object answers.
  const Light l = Light::create("spot", db);
  // The handle outlives the object. Reading the name through it gives empty text and ZY_OK, while
  // radius, which the light answered before, is now refused.
  ASSERT_EQ(l.destroy(), ZY_OK);
  EXPECT_EQ(call(l, "radius", {}).code, kRefused);
  Answer name = call(l, "name", {});
  EXPECT_EQ(name.code, ZY_OK);
  EXPECT_EQ(rt::str(name.value.get()), "");
}

// ---------------------------------------------------------------- compiled

// The names a compiled script may use: "o" the receiver, "a0" to "a4" the
// arguments.
class Names : public Com::ComObject<ScriptCompileContext, Names> {
public:
  // Asked by the compiler for the names in the text. The first match wins; the caller gets a new
  // variant with the value copied in, so the stored one is not handed out. A name with a null
  // value gives a blank variant, and an unknown one gives ZY_E_FAIL.
  ZyResult findName(const char* name, ZytVariant** out) override {
    for (auto& n : names)
      if (n.first == name) {
        *out = newVariant();
        if (*out && n.second) (*out)->assign(n.second.get());
        return ZY_OK;
      }
    return ZY_E_FAIL;
  }
  std::vector<std::pair<std::string, VariantRef>> names;
};

// Reuses the families and their forms, but reaches the members by compiling and running script
// text. The script manager is reset before and after, in addition to what the base fixture clears.
class CompiledObjectNatives : public ObjectNatives {
protected:
  void SetUp() override {
    ObjectNatives::SetUp();
    ScriptManagerImpl::resetForTests();
    manager.adopt(obtainScriptManager());
    ASSERT_TRUE(manager);
    reports = new scripttest::Recorder;
  }
  void TearDown() override {
    // The manager reference goes before the singleton behind it is reset, and the objects of the
    // database are let go last. reports may still be null when SetUp stopped early, hence the
    // test.
    manager.reset();
    // Released through its script side, because that is where its count is kept; it is made with
    // new and has no ComRef to do this.
    if (reports) reports->script()->Release();
    reports = nullptr;
    ScriptManagerImpl::resetForTests();
    ObjectNatives::TearDown();
  }

  // The outcome of one script. compiled tells a text that gave no code from one that ran and
  // failed; in the first case the result and the error list stay empty.
  struct Run {
    bool compiled;
    VariantRef result;
    std::vector<rt::Recorder::Error> errors;
  };
  // The text compiled with the names and run to its end.
  Run run(const std::string& text, Names* names) {
    Run out{false, VariantRef(), {}};
    ComRef<ZytScript> code;
    auto stream = scripttest::textStream(text);
    // One recorder serves all runs of a test, so errors from an earlier text have to be dropped
    // before this one is compiled.
    reports->errors.clear();
    static_cast<ScriptManagerImpl*>(manager.get())->compileScript(stream.get(), names, reports->reader(), 0, code.out());
    EXPECT_TRUE(reports->errors.empty()) << text << ": " << (reports->errors.empty() ? "" : reports->errors[0].message);
    if (!code) return out;
    out.compiled = true;
    ComRef<ZytExecution> e;
    // Each run gets its own execution and its own listener, added before the script starts. The
    // errors returned are therefore those of this run alone.
    e.adopt(createRuntimeObject<ZytExecution>(CLSID_ExecutionImpl));
    ComRef<rt::Recorder> listener;
    listener.adopt(new rt::Recorder);
    e->addListener(listener.get());
    e->setScript(code.get());
    e->run();
    ComRef<MessageResult> result;
    e->result(result.out());
    // The result may be missing, as when the call failed. The value then stays null, and the
    // callers test for that.
    if (result) result->getValue(out.result.out());
    out.errors = listener->errors;
    return out;
  }
  // "r := o.member(a0, ...)" with the receiver and arguments as names.
  Run run(const Object& o, const char* member, const std::vector<VariantRef>& args) {
    ComRef<Names> names;
    names.adopt(new Names);
    names->names.push_back({"o", obj(o)});
    // With two arguments this yields "r := o.setPosition(a0, a1)", and without any "r :=
    // o.name()". The values never appear in the text: objects and vectors have no spelling here,
    // so they are passed in under the names a0, a1 and so on.
    std::string text = std::string("r := o.") + member + "(";
    for (size_t i = 0; i < args.size(); ++i) {
      const std::string name = "a" + std::to_string(i);
      names->names.push_back({name, args[i]});
      // The separator goes in front of each argument but the first, so no trailing comma is left
      // before the closing bracket.
      text += (i ? ", " : "") + name;
    }
    return run(text + ")", names.get());
  }

  ComRef<ZytScriptManager> manager;
  scripttest::Recorder* reports = nullptr;  // counted
};

// The same forms as scripts compiled from text: each answers as the API
// does; a count that no form takes is a run-time error of the call and
// changes nothing.
TEST_F(CompiledObjectNatives, EveryFormThroughACompiledScript) {
  buildFamilies();
  for (Family& family : families) {
    SCOPED_TRACE(family.name);
    // A set, so a member with several forms is tried once with the wrong count. The members that
    // all objects answer are not in these lists and are left to the other tests.
    std::set<std::string> members;
    for (const Form& f : family.forms) members.insert(f.member);
    for (const std::string& m : members) {
      // No form takes more than five arguments, so six fit none. The text still has to compile,
      // because the count is checked when the call runs; the single error must then name the
      // member.
      Run refused = run(family.object, m.c_str(), std::vector<VariantRef>(6));
      ASSERT_TRUE(refused.compiled) << m;
      ASSERT_EQ(refused.errors.size(), 1u) << m << " with six arguments";
      EXPECT_EQ(refused.errors[0].text, m);
      // A failed call may leave either no result or a variant that holds nothing; both are
      // accepted, a real value is not.
      EXPECT_FALSE(refused.result && refused.result->kind() != VARIANT_NONE) << m;
    }
    ASSERT_TRUE(family.object.isValid());
    for (const Form& f : family.forms) {
      // The forms run in order on the same object, as in the direct test, so setters given by
      // script must have the effects that later getters expect.
      Run r = run(family.object, f.member, f.args);
      ASSERT_TRUE(r.compiled) << f.member;
      EXPECT_TRUE(r.errors.empty()) << f.member << ": " << (r.errors.empty() ? "" : r.errors[0].text);
      if (f.answer)
        EXPECT_TRUE(f.answer(r.result.get())) << f.member << " answered " << rt::str(r.result.get());
      else
        EXPECT_TRUE(f.after()) << f.member << " with " << f.args.size();
    }
  }
}

TEST_F(CompiledObjectNatives, ObjectsOfNoFamilyAndCollectionsOfObjects) {
  const ThingHandle thing = makeThing("prop", db);
  Run name = run(thing, "name", {});
  EXPECT_TRUE(name.errors.empty());
  EXPECT_EQ(rt::str(name.result.get()), "prop");
  Run visible = run(thing, "visible", {});
  ASSERT_EQ(visible.errors.size(), 1u);
  EXPECT_EQ(visible.errors[0].text, "visible");

  // A collection does not answer "radius": each element does.
  const Light a = Light::create("lampA", db), b = Light::create("lampB", db);
  a.setRadius(2.0f);
  b.setRadius(5.0f);
  ComRef<Names> names;
  names.adopt(new Names);
  // The receiver here is a collection with two lights. The call goes to the elements one by one,
  // and the answers are gathered in the same order: 2 for the first and 5 for the second.
  names->names.push_back({"c", collectionOf({obj(a), obj(b)})});
  Run radii = run("r := c.radius()", names.get());
  EXPECT_TRUE(radii.errors.empty());
  EXPECT_TRUE(variantEquals(radii.result.get(), collectionOf({real(2.0f), real(5.0f)}).get()))
      << rt::str(radii.result.get());
}

}  // namespace
