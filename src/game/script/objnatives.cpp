// The object natives: members every engine object answers, then the
// members of the API family whose type id is exactly the object's, then
// the shared instance, geom, particle-source and particle-class members.
// Each family's members are a table (name, argument count, body) looked up
// before the family passes the member on.
#include "apisound/apimic.h"
#include "game/script/members.h"
#include "game/script/natives.h"
#include "sound/soundapi.h"
#include "utils/vector.h"

namespace Zy {

namespace {

// A form takes exactly this many arguments; any other count is refused.
#define FORM(count)                    \
  do {                                 \
    if (n != (count)) return ZY_NOT_HANDLED; \
  } while (0)

// The signature shared by the family functions, so they fit in one table and can hand a member on
// to each other with the arguments untouched. The object travels as a plain Object handle, and
// each function that needs a narrower handle casts for itself.
typedef ZyResult (*Natives)(const Object& o, u32 m, u32 n, Variant* const* a, Variant** out);

// Turns a member's name into the index scripts call it by. Being constexpr, it lets the method
// tables be built at compile time, so a lookup compares integers and not text.
constexpr u32 M(const char* name) { return memberIndex(name); }

// The argument count of a member whose body checks the count itself.
constexpr u32 kAnyCount = ~0u;

// One member of a family: its index, the argument count it takes and its
// body over the family's handle.
template <typename F>
struct Method {
  // Compared with the index the caller passes to findMethod. Within one table the first row with a
  // given index wins.
  u32 member;
  // For a fixed count this is also the guarantee the body relies on: it may read a[0] to a[count -
  // 1] without looking at n. With kAnyCount the body has to test n before it touches the array.
  u32 count;
  // A plain function pointer, so the block given to METHOD cannot capture anything and works from
  // its four parameters alone. The handle is const, yet setters are called through it: they change
  // the engine object behind the handle, not the handle.
  ZyResult (*body)(const F& self, u32 n, Variant* const* a, Variant** out);

  // Another argument count is refused.
  ZyResult invoke(const F& self, u32 n, Variant* const* a, Variant** out) const {
    // Checked before the body runs. A call to setVisible with no arguments, for instance, is
    // refused here and never reaches a[0]. The test covers only the number of arguments; each of
    // them may still be a null pointer, which the argument readers accept.
    if (count != kAnyCount && n != count) return ZY_NOT_HANDLED;
    // The body alone decides what happens to *out. Members that only act return ZY_OK and leave it
    // at the null it had on entry, so a null answer together with ZY_OK means success without a
    // value.
    return body(self, n, a, out);
  }
};

// The table's entry for the member; null when the table has none.
template <typename F, size_t N>
const Method<F>* findMethod(const Method<F> (&table)[N], u32 member) {
  // A straight scan in table order. The pointer returned leads into the table passed in, so that
  // table has to outlive the caller's use of it; the tables in the functions below are static for
  // this reason.
  for (const Method<F>& method : table)
    if (method.member == member) return &method;
  // Null tells the caller that the name is unknown here, which is different from a known name with
  // a wrong argument count. Only the first case goes on to a more general family.
  return nullptr;
}

// A table row of Method<Self>: the member's name, its argument count and its
// body, a block over self, n, a and out.
#define METHOD(name, count, ...)                                                                       \
  Method<Self> {                                                                                       \
    M(name), count, [](const Self& self, [[maybe_unused]] u32 n, [[maybe_unused]] Variant* const* a, \
                       [[maybe_unused]] Variant** out) -> ZyResult __VA_ARGS__                         \
  }

// Copies the four components in order, with no scaling or normalising. Scripts have no
// four-component vector of their own here, so colours and animation values travel as quaternions,
// and this pair moves them between the two types.
Vec4f toVec4(const Quat4f& q) { return Vec4f{q.x, q.y, q.z, q.w}; }
// The way back for results: x, y, z and w keep their places, so a colour read by a script has its
// first channel in x.
Quat4f toQuat(const Vec4f& v) { return Quat4f{v.x, v.y, v.z, v.w}; }

// A packed colour as floats, 255 reading as 1: x from channel 2, y from 1,
// z from 0, w from 3 (the channels the readers pack them into).
Vec4f colorToVec4(const Color4b& c) {
  // argColor multiplies by 256 and this divides by 255, so a channel does not always come back
  // unchanged: 0.5 becomes 128 and then about 0.502, while 1.0 becomes 256, is held to 255 and
  // reads as exactly 1. The b and r channels are crossed to undo the order argColor packs them in.
  return Vec4f{c.b / 255.0f, c.g / 255.0f, c.r / 255.0f, c.a / 255.0f};
}

// Wraps the reader so a vector can be used directly inside a call. A null argument gives (0, 0,
// 0), so members built on this do not need a null test of their own.
Vec3f vectorOf(const Variant* a) {
  Vec3f v;
  argVector(a, v);
  return v;
}
// A null argument gives four zeros, which is not the identity rotation (0, 0, 0, 1). Members that
// take an orientation pass that value on as it is.
Quat4f quaternionOf(const Variant* a) {
  Quat4f q;
  argQuaternion(a, q);
  return q;
}
// Returns the handle by value, so it can be passed straight to a call that takes an Object. castOf
// builds on it when a member needs a particular family.
Object objectOf(const Variant* a) {
  Object o;
  argObject(a, o);
  return o;
}
// An object argument narrowed to a family; a null handle when it is not one.
template <typename Family>
Family castOf(const Variant* a) {
  // Validity is tested before the cast, so Family::cast is not given the null handle that comes
  // from an argument holding no object. The member then receives a default Family handle and
  // passes it to the engine as it would any other.
  const Object o = objectOf(a);
  return o.isValid() ? Family::cast(o) : Family();
}
// Returns an owning string. Where a body writes stringOf(a[0]).cStr() inside a call, the temporary
// lives until that whole expression ends, so the pointer is good for the call itself and must not
// be kept in a variable.
Utils::String stringOf(const Variant* a) {
  Utils::String s;
  argString(a, s);
  return s;
}
// Script integers are signed and the engine's indices and counts are not. A negative number wraps:
// -1 is passed on as 4294967295. Nothing is clamped here.
u32 indexOf(const Variant* a) { return (u32)argInteger(a); }

// ---------------------------------------------------------------- every object

// The members every object answers; null for another member, which passes
// on to the family.
const Method<Object>* objectMethod(u32 m) {
  using Self = Object;
  // nativeLibrary searches this table before it looks at the object's type, so a name entered here
  // takes precedence over the same name in a family. Results of String type are temporaries that
  // last until putString returns. Sizes are cast to s32 because that is the integer a script can
  // hold, so values up to 2147483647 come through unchanged.
  static constexpr Method<Self> kMethods[] = {
      METHOD("destroy", 0, { self.destroy(); return ZY_OK; }),
      METHOD("name", 0, { return putString(out, self.name().text()); }),
      METHOD("diskSize", 0, { return putInteger(out, (s32)self.diskSize()); }),
      METHOD("memorySize", 0, { return putInteger(out, (s32)self.memorySize()); }),
      METHOD("generation", 0, { return putInteger(out, self.generation()); }),
      METHOD("isPersistent", 0, { return putBoolean(out, self.isPersistent()); }),
      METHOD("resident", kAnyCount, {
        // The flag is read and not used.
        if (n > 1) return ZY_NOT_HANDLED;
        if (n == 1) argBoolean(a[0]);
        return putBoolean(out, self.resident());
      }),
      METHOD("adviseResidency", 2, {
        self.adviseResidency(argInteger(a[0]), argInteger(a[1]), nullptr);
        return ZY_OK;
      }),
      METHOD("assets", 0, { return iteratorToCollection(self.assets(), out); }),
      METHOD("addAsset", 1, { self.addAsset(objectOf(a[0])); return ZY_OK; }),
      METHOD("removeAsset", 1, { self.removeAsset(objectOf(a[0])); return ZY_OK; }),
      METHOD("rename", 1, { return putBoolean(out, self.rename(stringOf(a[0]).cStr())); }),
      METHOD("loadAssets", 0, { return iteratorToCollection(self.loadAssets(), out); }),
      METHOD("addLoadAsset", 1, { self.addLoadAsset(objectOf(a[0])); return ZY_OK; }),
      METHOD("removeLoadAsset", 1, { self.removeLoadAsset(objectOf(a[0])); return ZY_OK; }),
  };
  // Returns the row and does not run it, since the caller must tell "not one of these members"
  // from a refusal inside the member. In the second case the family is not asked.
  return findMethod(kMethods, m);
}

// ---------------------------------------------------------------- shared natives

// The capability flags geoms and instances share.
template <typename Caps>
ZyResult capabilityNatives(const Caps& c, u32 m, u32 n, Variant* const* a, Variant** out) {
  using Self = Caps;
  // There is one such table for each handle type the template is used with, Instance and Geom. The
  // bodies need only the same method names on both types, so a new flag must exist on both handles
  // before it can be added here.
  static constexpr Method<Self> kMethods[] = {
      METHOD("visible", 0, { return putBoolean(out, self.visible()); }),
      METHOD("setVisible", 1, { self.setVisible(argBoolean(a[0])); return ZY_OK; }),
      METHOD("intersectable", 0, { return putBoolean(out, self.intersectable()); }),
      METHOD("setIntersectable", 1, { self.setIntersectable(argBoolean(a[0])); return ZY_OK; }),
      METHOD("collidee", 0, { return putBoolean(out, self.collidee()); }),
      METHOD("setCollidee", 1, { self.setCollidee(argBoolean(a[0])); return ZY_OK; }),
      METHOD("collider", 0, { return putBoolean(out, self.collider()); }),
      METHOD("setCollider", 1, { self.setCollider(argBoolean(a[0])); return ZY_OK; }),
      METHOD("boundsEvent", 0, { return putBoolean(out, self.boundsEvent()); }),
      METHOD("setBoundsEvent", 1, { self.setBoundsEvent(argBoolean(a[0])); return ZY_OK; }),
      METHOD("lightable", 0, { return putBoolean(out, self.lightable()); }),
      METHOD("setLightable", 1, { self.setLightable(argBoolean(a[0])); return ZY_OK; }),
      METHOD("disabled", 0, { return putBoolean(out, self.disabled()); }),
      METHOD("setDisabled", 1, { self.setDisabled(argBoolean(a[0])); return ZY_OK; }),
  };
  // A name found with a wrong argument count returns the refusal from invoke at once; the line
  // after this one is for unknown names only.
  if (const Method<Self>* method = findMethod(kMethods, m)) return method->invoke(c, n, a, out);
  // The end of the chain for geoms and instances alike: after this table there is no more general
  // one to ask.
  return ZY_NOT_HANDLED;
}

// Serves plain instances directly, and is also the fallback of the microphone, particle,
// transition, portal, cluster, sound and camera instance functions. A member added here therefore
// becomes available on those types too, unless their own table already has the name.
ZyResult instanceNatives(const Object& o, u32 m, u32 n, Variant* const* a, Variant** out) {
  using Self = Instance;
  // The override members fill local Shader handles through argShader before the engine call. In
  // setOverride the first argument is the shader to be replaced and the second its replacement.
  static constexpr Method<Self> kMethods[] = {
      METHOD("group", 0, { return putObject(out, self.group()); }),
      METHOD("geom", 0, { return putObject(out, self.geom()); }),
      METHOD("resetBox", 0, { self.resetBox(); return ZY_OK; }),
      METHOD("inScope", 0, { return putBoolean(out, self.inScope()); }),
      METHOD("setOverride", 2, {
        Shader shader, replacement;
        argShader(a[0], shader);
        argShader(a[1], replacement);
        self.setOverride(shader, replacement);
        return ZY_OK;
      }),
      METHOD("removeOverride", 1, {
        Shader shader;
        argShader(a[0], shader);
        self.removeOverride(shader);
        return ZY_OK;
      }),
      METHOD("clearOverrides", 0, { self.clearOverrides(); return ZY_OK; }),
  };
  // The object may be of a more specific type, such as a Microphone, when the call came through a
  // fallback. The cast narrows the same object to the part that instances share.
  const Instance i = Instance::cast(o);
  if (const Method<Self>* method = findMethod(kMethods, m)) return method->invoke(i, n, a, out);
  // The Instance handle is passed on in place of the Object, because capabilityNatives calls the
  // flag methods directly on what it is given and does no cast.
  return capabilityNatives(i, m, n, a, out);
}

// Has no members of its own and only supplies the Geom handle for the flag table. It takes an
// Object like the other functions, so specific geom families can fall back to it with the object
// they received.
ZyResult geomNatives(const Object& o, u32 m, u32 n, Variant* const* a, Variant** out) {
  return capabilityNatives(Geom::cast(o), m, n, a, out);
}

ZyResult fxSourceNatives(const Object& o, u32 m, u32 n, Variant* const* a, Variant** out) {
  using Self = FxSource;
  // Shared by plain particle sources and by cuboid sources, which come here after their own table.
  // setFxClassSequence passes a null handle when its argument is an object of another family.
  static constexpr Method<Self> kMethods[] = {
      METHOD("generationRate", 0, { return putFloat(out, self.generationRate()); }),
      METHOD("setGenerationRate", 1, { self.setGenerationRate(argFloat(a[0])); return ZY_OK; }),
      METHOD("gravity", 0, { return putVector(out, self.gravity()); }),
      METHOD("fxClassSequence", 0, { return putObject(out, self.fxClassSequence()); }),
      METHOD("setGravity", 1, { self.setGravity(vectorOf(a[0])); return ZY_OK; }),
      METHOD("setFxClassSequence", 1, { self.setFxClassSequence(castOf<FxClassSequence>(a[0])); return ZY_OK; }),
  };
  const FxSource s = FxSource::cast(o);
  if (const Method<Self>* method = findMethod(kMethods, m)) return method->invoke(s, n, a, out);
  // Passes on the original object and not the FxSource handle, since geomNatives makes its own
  // cast. The full path for a cuboid is its own table, this one, then the capability flags.
  return geomNatives(o, m, n, a, out);
}

ZyResult particleClassNatives(const Object& o, u32 m, u32 n, Variant* const* a, Variant** out) {
  using Self = FxClass;
  // Colours pass through as four floats without being packed to bytes, so 0.5 stays 0.5 and values
  // above 1 are not cut here. The collide and blend settings are integers in the engine: a script
  // sees any nonzero value as true, and writing true stores exactly 1. Rows, columns and frames go
  // through indexOf, so a negative number wraps.
  static constexpr Method<Self> kMethods[] = {
      METHOD("startColor", 0, { return putQuaternion(out, toQuat(self.startColor())); }),
      METHOD("endColor", 0, { return putQuaternion(out, toQuat(self.endColor())); }),
      METHOD("colorInterpType", 0, { return putInteger(out, self.colorInterpType()); }),
      METHOD("colorCountType", 0, { return putInteger(out, self.colorCountType()); }),
      METHOD("colorLoop", 0, { return putFloat(out, self.colorLoop()); }),
      METHOD("texture", 0, { return putObject(out, self.texture()); }),
      METHOD("rows", 0, { return putInteger(out, (s32)self.rows()); }),
      METHOD("columns", 0, { return putInteger(out, (s32)self.columns()); }),
      METHOD("startFrame", 0, { return putInteger(out, (s32)self.startFrame()); }),
      METHOD("endFrame", 0, { return putInteger(out, (s32)self.endFrame()); }),
      METHOD("frameInterpType", 0, { return putInteger(out, self.frameInterpType()); }),
      METHOD("frameCountType", 0, { return putInteger(out, self.frameCountType()); }),
      METHOD("frameLoop", 0, { return putFloat(out, self.frameLoop()); }),
      METHOD("restitution", 0, { return putFloat(out, self.restitution()); }),
      METHOD("mass", 0, { return putFloat(out, self.mass()); }),
      METHOD("resist1", 0, { return putFloat(out, self.resist1()); }),
      METHOD("resist2", 0, { return putFloat(out, self.resist2()); }),
      METHOD("springStiffness", 0, { return putFloat(out, self.springStiffness()); }),
      METHOD("collide", 0, { return putBoolean(out, self.collide() != 0); }),
      METHOD("blend", 0, { return putBoolean(out, self.blend() != 0); }),
      METHOD("setStartColor", 1, { self.setStartColor(toVec4(quaternionOf(a[0]))); return ZY_OK; }),
      METHOD("setEndColor", 1, { self.setEndColor(toVec4(quaternionOf(a[0]))); return ZY_OK; }),
      METHOD("setColorInterpType", 1, { self.setColorInterpType(argInteger(a[0])); return ZY_OK; }),
      METHOD("setColorCountType", 1, { self.setColorCountType(argInteger(a[0])); return ZY_OK; }),
      METHOD("setColorLoop", 1, { self.setColorLoop(argFloat(a[0])); return ZY_OK; }),
      METHOD("setTexture", 1, {
        Texture t;
        argTexture(a[0], t);
        self.setTexture(t);
        return ZY_OK;
      }),
      METHOD("setRows", 1, { self.setRows(indexOf(a[0])); return ZY_OK; }),
      METHOD("setColumns", 1, { self.setColumns(indexOf(a[0])); return ZY_OK; }),
      METHOD("setStartFrame", 1, { self.setStartFrame(indexOf(a[0])); return ZY_OK; }),
      METHOD("setEndFrame", 1, { self.setEndFrame(indexOf(a[0])); return ZY_OK; }),
      METHOD("setFrameInterpType", 1, { self.setFrameInterpType(argInteger(a[0])); return ZY_OK; }),
      METHOD("setFrameCountType", 1, { self.setFrameCountType(argInteger(a[0])); return ZY_OK; }),
      METHOD("setFrameLoop", 1, { self.setFrameLoop(argFloat(a[0])); return ZY_OK; }),
      METHOD("setRestitution", 1, { self.setRestitution(argFloat(a[0])); return ZY_OK; }),
      METHOD("setMass", 1, { self.setMass(argFloat(a[0])); return ZY_OK; }),
      METHOD("setResist1", 1, { self.setResist1(argFloat(a[0])); return ZY_OK; }),
      METHOD("setResist2", 1, { self.setResist2(argFloat(a[0])); return ZY_OK; }),
      METHOD("setSpringStiffness", 1, { self.setSpringStiffness(argFloat(a[0])); return ZY_OK; }),
      METHOD("setCollide", 1, { self.setCollide(argBoolean(a[0]) ? 1 : 0); return ZY_OK; }),
      METHOD("setBlend", 1, { self.setBlend(argBoolean(a[0]) ? 1 : 0); return ZY_OK; }),
  };
  const FxClass c = FxClass::cast(o);
  if (const Method<Self>* method = findMethod(kMethods, m)) return method->invoke(c, n, a, out);
  // Particle classes are not geoms, so an unknown name stops here and does not reach the
  // capability flags.
  return ZY_NOT_HANDLED;
}

// ---------------------------------------------------------------- families

ZyResult conceptNatives(const Object& o, u32 m, u32 n, Variant* const* a, Variant** out) {
  using Self = Concept;
  // Arguments of addParent, let, refute and isa are narrowed to concepts, and anything else
  // becomes a null concept handle. Script integers and floats are the only number results, so
  // valueAsDouble is reduced to float precision. The members let and isa go to engine methods with
  // other names, assertFact and isA.
  static constexpr Method<Self> kMethods[] = {
      METHOD("isValue", 0, { return putBoolean(out, self.isValue()); }),
      METHOD("object", 0, { return putObject(out, self.object()); }),
      METHOD("valueAsInt", 0, { return putInteger(out, self.intValue()); }),
      METHOD("valueAsFloat", 0, { return putFloat(out, self.valueAsFloat()); }),
      METHOD("valueAsDouble", 0, { return putFloat(out, (float)self.doubleValue()); }),
      METHOD("valueAsText", 0, { return putString(out, self.textValue().text()); }),
      METHOD("addParent", 1, { self.addParent(castOf<Concept>(a[0])); return ZY_OK; }),
      METHOD("let", 2, { self.assertFact(castOf<Concept>(a[0]), castOf<Concept>(a[1])); return ZY_OK; }),
      METHOD("refute", 2, { self.refute(castOf<Concept>(a[0]), castOf<Concept>(a[1])); return ZY_OK; }),
      METHOD("isa", 1, { return putBoolean(out, self.isA(castOf<Concept>(a[0]))); }),
      METHOD("relocatable", 0, { return putBoolean(out, self.relocatable()); }),
      METHOD("setRelocatable", 1, { self.setRelocatable(argBoolean(a[0])); return ZY_OK; }),
      METHOD("descendants", 0, { return listToCollection(self.descendants(), out); }),
      METHOD("valueType", 0, { return putInteger(out, (s32)self.type()); }),
  };
  // nativeLibrary chooses this function by an exact type id match, and no other family falls back
  // to it, so the object is a Concept when it gets here.
  const Concept c = Concept::cast(o);
  if (const Method<Self>* method = findMethod(kMethods, m)) return method->invoke(c, n, a, out);
  return ZY_NOT_HANDLED;
}

ZyResult groupNatives(const Object& o, u32 m, u32 n, Variant* const* a, Variant** out) {
  using Self = Group;
  // Several members choose their form by argument count. A reader without arguments gives the
  // local value, and with one group gives the value relative to that group. The setters take one
  // argument more for the value. Any other count is refused by FORM, which has to come after the
  // shorter form has returned. setScale chooses by the kind of its argument and must reject null
  // first, because it calls kind() on the pointer itself.
  static constexpr Method<Self> kMethods[] = {
      METHOD("setRotation", 1, { self.setRotation(argFloat(a[0])); return ZY_OK; }),
      METHOD("position", kAnyCount, {
        Group r;
        if (n == 0) return putVector(out, self.localPosition());
        FORM(1);
        argGroup(a[0], r);
        return putVector(out, self.position(r));
      }),
      METHOD("orientation", kAnyCount, {
        Group r;
        if (n == 0) return putQuaternion(out, self.localOrientation());
        FORM(1);
        argGroup(a[0], r);
        return putQuaternion(out, self.orientation(r));
      }),
      METHOD("setPosition", kAnyCount, {
        Group r;
        if (n == 1) {
          // With one argument, a[0] is the position itself. In the longer form a[0] is the
          // reference group and the position moves to a[1], so the count has to be settled before
          // either is read.
          self.setLocalPosition(vectorOf(a[0]));
          return ZY_OK;
        }
        FORM(2);
        argGroup(a[0], r);
        self.setPosition(r, vectorOf(a[1]));
        return ZY_OK;
      }),
      METHOD("setOrientation", kAnyCount, {
        Group r;
        if (n == 1) {
          // The short form reads a[0] as a quaternion in the group's local frame. A null there
          // sets four zeros, as quaternionOf does no substitution.
          self.setLocalOrientation(quaternionOf(a[0]));
          // Returns before FORM(2), which would otherwise refuse this one-argument call after the
          // change had already been made.
          return ZY_OK;
        }
        FORM(2);
        argGroup(a[0], r);
        self.setOrientation(r, quaternionOf(a[1]));
        return ZY_OK;
      }),
      METHOD("zone", 0, { return putObject(out, self.zone()); }),
      METHOD("parent", 0, { return putObject(out, self.parent()); }),
      METHOD("setParent", 1, {
        Group r;
        argGroup(a[0], r);
        self.setParent(r);
        return ZY_OK;
      }),
      METHOD("children", kAnyCount, {
        if (n > 1) return ZY_NOT_HANDLED;
        return listToCollection(self.children(n == 1 ? argInteger(a[0]) : 0), out);
      }),
      METHOD("instances", 0, { return listToCollection(self.instances(), out); }),
      METHOD("scale", 0, { return putFloat(out, self.scale()); }),
      METHOD("scaleVec", 0, { return putVector(out, self.scaleVec()); }),
      METHOD("setScale", 1, {
        if (!a[0]) return ZY_NOT_HANDLED;
        if (a[0]->kind() == VARIANT_VECTOR)
          self.setScaleVec(vectorOf(a[0]));
        else
          self.setScale(argFloat(a[0]));
        return ZY_OK;
      }),
      METHOD("velocity", kAnyCount, {
        Group r;
        if (n == 0) return putVector(out, self.localVelocity());
        FORM(1);
        argGroup(a[0], r);
        return putVector(out, self.velocity(r));
      }),
      METHOD("setVelocity", kAnyCount, {
        Group r;
        if (n == 1) {
          // Local velocity, taken from the only argument; velocity relative to another group needs
          // the group first and the vector second.
          self.setLocalVelocity(vectorOf(a[0]));
          return ZY_OK;
        }
        FORM(2);
        argGroup(a[0], r);
        self.setVelocity(r, vectorOf(a[1]));
        return ZY_OK;
      }),
      METHOD("rotation", 0, { return putFloat(out, self.rotation()); }),
      METHOD("rotationAxis", kAnyCount, {
        Group r;
        if (n == 0) return putVector(out, self.localRotationAxis());
        FORM(1);
        argGroup(a[0], r);
        return putVector(out, self.rotationAxis(r));
      }),
      METHOD("setRotationAxis", kAnyCount, {
        Group r;
        if (n == 1) {
          // The same split as for velocity: one argument is the local axis, two are a group and an
          // axis relative to it. The vector is passed on without being normalised.
          self.setLocalRotationAxis(vectorOf(a[0]));
          return ZY_OK;
        }
        FORM(2);
        argGroup(a[0], r);
        self.setRotationAxis(r, vectorOf(a[1]));
        return ZY_OK;
      }),
      METHOD("playbackTrackOffset", 0, { return putInteger(out, self.playbackTrackOffset()); }),
      METHOD("createCopy", 1, { return putObject(out, self.createCopy(String(stringOf(a[0]).cStr()))); }),
      METHOD("ancestor", 1, {
        Group r;
        argGroup(a[0], r);
        return putBoolean(out, self.hasAncestor(r));
      }),
  };
  const Group g = Group::cast(o);
  // Groups have a single table. An index without a row goes to the refusal below, not to the
  // instance members, so names such as setVisible are not answered for a group.
  if (const Method<Self>* method = findMethod(kMethods, m)) return method->invoke(g, n, a, out);
  return ZY_NOT_HANDLED;
}

ZyResult microphoneNatives(const Object& o, u32 m, u32 n, Variant* const* a, Variant** out) {
  using Self = Microphone;
  // The effect goes through argAudioEffect, the reader the sound families also use, so an effect
  // argument is understood the same way on each of them. The input type is a plain integer both
  // ways and is not checked against a range here.
  static constexpr Method<Self> kMethods[] = {
      METHOD("volume", 0, { return putFloat(out, self.volume()); }),
      METHOD("setVolume", 1, { self.setVolume(argFloat(a[0])); return ZY_OK; }),
      METHOD("effectOverride", 0, { return putObject(out, self.effectOverride()); }),
      METHOD("setEffectOverride", 1, {
        AudioEffect e;
        argAudioEffect(a[0], e);
        self.setEffectOverride(e);
        return ZY_OK;
      }),
      METHOD("inputType", 0, { return putInteger(out, self.inputType()); }),
      METHOD("setInputType", 1, { self.setInputType(argInteger(a[0])); return ZY_OK; }),
  };
  const Microphone mic = Microphone::cast(o);
  if (const Method<Self>* method = findMethod(kMethods, m)) return method->invoke(mic, n, a, out);
  // A microphone is an instance too, so group, geom, overrides and the capability flags are
  // answered by the shared functions once its own names have been tried.
  return instanceNatives(o, m, n, a, out);
}

ZyResult fxInstanceNatives(const Object& o, u32 m, u32 n, Variant* const* a, Variant** out) {
  using Self = FxInstance;
  // The generation rate and the flag that makes it an override are separate members.
  // setGenerationRate makes no call to set the flag, so a script that wants both has to call both.
  static constexpr Method<Self> kMethods[] = {
      METHOD("fxSource", 0, { return putObject(out, self.fxSource()); }),
      METHOD("generationRate", 0, { return putFloat(out, self.generationRate()); }),
      METHOD("overrideGenRate", 0, { return putBoolean(out, self.overrideGenRate()); }),
      METHOD("setGenerationRate", 1, { self.setGenerationRate(argFloat(a[0])); return ZY_OK; }),
      METHOD("setOverrideGenRate", 1, { self.setOverrideGenRate(argBoolean(a[0])); return ZY_OK; }),
  };
  const FxInstance f = FxInstance::cast(o);
  if (const Method<Self>* method = findMethod(kMethods, m)) return method->invoke(f, n, a, out);
  // Falls back to the instance members and not to fxSourceNatives. Gravity or the class sequence
  // must be reached through the object that fxSource returns.
  return instanceNatives(o, m, n, a, out);
}

ZyResult transitionInstanceNatives(const Object& o, u32 m, u32 n, Variant* const* a, Variant** out) {
  using Self = TransitionInstance;
  // The level is unsigned in the setter: setLevel(-1) passes 4294967295 on. The getter converts
  // back to s32 for the script.
  static constexpr Method<Self> kMethods[] = {
      METHOD("setLevel", 1, { self.setLevel(indexOf(a[0])); return ZY_OK; }),
      METHOD("level", 0, { return putInteger(out, (s32)self.level()); }),
  };
  const TransitionInstance t = TransitionInstance::cast(o);
  if (const Method<Self>* method = findMethod(kMethods, m)) return method->invoke(t, n, a, out);
  // The instance member geom takes no arguments and is reached through here, whereas a Transition
  // answers geom with an index.
  return instanceNatives(o, m, n, a, out);
}

ZyResult portalInstanceNatives(const Object& o, u32 m, u32 n, Variant* const* a, Variant** out) {
  using Self = PortalInstance;
  // The neighbour can be given as an object or by name, through two separate pairs of members.
  // setNeighbour accepts only a PortalInstance; another object, or null, arrives as a null handle.
  // The name's text is used only within the call, while its temporary string is alive.
  static constexpr Method<Self> kMethods[] = {
      METHOD("neighbour", 0, { return putObject(out, self.neighbour()); }),
      METHOD("neighbourName", 0, { return putString(out, self.neighbourName().text()); }),
      METHOD("active", 0, { return putBoolean(out, self.active()); }),
      METHOD("loadThrough", 0, { return putBoolean(out, self.loadThrough()); }),
      METHOD("setNeighbour", 1, { self.setNeighbour(castOf<PortalInstance>(a[0])); return ZY_OK; }),
      METHOD("setNeighbourName", 1, { self.setNeighbourName(stringOf(a[0]).cStr()); return ZY_OK; }),
      METHOD("setActive", 1, { self.setActive(argBoolean(a[0])); return ZY_OK; }),
      METHOD("setLoadThrough", 1, { self.setLoadThrough(argBoolean(a[0])); return ZY_OK; }),
  };
  const PortalInstance p = PortalInstance::cast(o);
  if (const Method<Self>* method = findMethod(kMethods, m)) return method->invoke(p, n, a, out);
  // Names such as active are specific to portal instances; the general disabled and visible flags
  // are found further along this path.
  return instanceNatives(o, m, n, a, out);
}

ZyResult clusterInstanceNatives(const Object& o, u32 m, u32 n, Variant* const* a, Variant** out) {
  using Self = ClusterInstance;
  // The index comes first in add and remove, with the geom second. setTransform is different: it
  // takes a reference group, then the index, two vectors and a quaternion, five arguments in all.
  // removeTransform calls setTransformAt with the index alone, and that call without transform
  // values is what carries out the removal.
  static constexpr Method<Self> kMethods[] = {
      METHOD("add", 2, { self.addGeom(indexOf(a[0]), castOf<Geom>(a[1])); return ZY_OK; }),
      METHOD("transformCount", 0, { return putInteger(out, (s32)self.transformCount()); }),
      METHOD("setTransform", 5, {
        Group r;
        argGroup(a[0], r);
        self.setTransformRelative(r, indexOf(a[1]), vectorOf(a[2]), vectorOf(a[3]), quaternionOf(a[4]));
        return ZY_OK;
      }),
      METHOD("removeTransform", 1, { self.setTransformAt(indexOf(a[0])); return ZY_OK; }),
      METHOD("geoms", 1, { return listToCollection(self.geoms(indexOf(a[0])), out); }),
      METHOD("remove", 2, { self.removeGeom(indexOf(a[0]), castOf<Geom>(a[1])); return ZY_OK; }),
  };
  const ClusterInstance c = ClusterInstance::cast(o);
  if (const Method<Self>* method = findMethod(kMethods, m)) return method->invoke(c, n, a, out);
  // Cluster instances answer transformCount in their own table. The Cluster geom has a member of
  // the same name in clusterNatives, and the two are chosen by the object's type and not by the
  // name.
  return instanceNatives(o, m, n, a, out);
}

ZyResult soundInstanceNatives(const Object& o, u32 m, u32 n, Variant* const* a, Variant** out) {
  using Self = SoundInstance;
  // play takes one to three integers, and those left out are passed as 0: play(2) becomes play(2,
  // 0, 0). The conditions on n also keep a[1] and a[2] from being read when they do not exist.
  // Some script names differ from the engine's: effectOverride is audioEffect there, and
  // multiChannel is isPolyphonic.
  static constexpr Method<Self> kMethods[] = {
      METHOD("volume", 0, { return putFloat(out, self.volume()); }),
      METHOD("playing", 0, { return putBoolean(out, self.isPlaying()); }),
      METHOD("setVolume", 1, { self.setVolume(argFloat(a[0])); return ZY_OK; }),
      METHOD("play", kAnyCount, {
        if (n < 1 || n > 3) return ZY_NOT_HANDLED;
        self.play(argInteger(a[0]), n > 1 ? argInteger(a[1]) : 0, n > 2 ? argInteger(a[2]) : 0);
        return ZY_OK;
      }),
      METHOD("stop", 0, { self.stop(); return ZY_OK; }),
      METHOD("effectOverride", 0, { return putObject(out, self.audioEffect()); }),
      METHOD("setEffectOverride", 1, {
        AudioEffect e;
        argAudioEffect(a[0], e);
        self.setAudioEffect(e);
        return ZY_OK;
      }),
      METHOD("sound", 0, { return putObject(out, self.sound()); }),
      METHOD("multiChannel", 0, { return putBoolean(out, self.isPolyphonic()); }),
      METHOD("setMultiChannel", 1, { self.setPolyphonic(argBoolean(a[0])); return ZY_OK; }),
  };
  const SoundInstance s = SoundInstance::cast(o);
  if (const Method<Self>* method = findMethod(kMethods, m)) return method->invoke(s, n, a, out);
  // Range, falloff and fade times are not found on this path. They belong to the Sound geom, which
  // a script gets from the sound member.
  return instanceNatives(o, m, n, a, out);
}

ZyResult cameraNatives(const Object& o, u32 m, u32 n, Variant* const* a, Variant** out) {
  using Self = Camera;
  // The two clip distances are written one at a time and are not compared with each other here, so
  // their order of change is visible to the engine.
  static constexpr Method<Self> kMethods[] = {
      METHOD("frontClip", 0, { return putFloat(out, self.frontClip()); }),
      METHOD("farClip", 0, { return putFloat(out, self.farClip()); }),
      METHOD("setFrontClip", 1, { self.setFrontClip(argFloat(a[0])); return ZY_OK; }),
      METHOD("setFarClip", 1, { self.setFarClip(argFloat(a[0])); return ZY_OK; }),
  };
  const Camera c = Camera::cast(o);
  if (const Method<Self>* method = findMethod(kMethods, m)) return method->invoke(c, n, a, out);
  // A camera's position is not among these members: the script asks the instance for its group and
  // moves that.
  return instanceNatives(o, m, n, a, out);
}

ZyResult lightNatives(const Object& o, u32 m, u32 n, Variant* const* a, Variant** out) {
  using Self = Light;
  // A light's colour is a vector of three floats, so it avoids the byte packing that fog and
  // shader colours go through, and channels above 1 are passed on uncut. The angles are passed as
  // given, with no conversion of units.
  static constexpr Method<Self> kMethods[] = {
      METHOD("color", 0, { return putVector(out, self.color()); }),
      METHOD("radius", 0, { return putFloat(out, self.radius()); }),
      METHOD("intensityR", 0, { return putFloat(out, self.intensityR()); }),
      METHOD("intensityO", 0, { return putFloat(out, self.intensityO()); }),
      METHOD("minAngle", 0, { return putFloat(out, self.minAngle()); }),
      METHOD("maxAngle", 0, { return putFloat(out, self.maxAngle()); }),
      METHOD("setColor", 1, { self.setColor(vectorOf(a[0])); return ZY_OK; }),
      METHOD("setRadius", 1, { self.setRadius(argFloat(a[0])); return ZY_OK; }),
      METHOD("setIntensityR", 1, { self.setIntensityR(argFloat(a[0])); return ZY_OK; }),
      METHOD("setIntensityO", 1, { self.setIntensityO(argFloat(a[0])); return ZY_OK; }),
      METHOD("setMinAngle", 1, { self.setMinAngle(argFloat(a[0])); return ZY_OK; }),
      METHOD("setMaxAngle", 1, { self.setMaxAngle(argFloat(a[0])); return ZY_OK; }),
  };
  const Light l = Light::cast(o);
  if (const Method<Self>* method = findMethod(kMethods, m)) return method->invoke(l, n, a, out);
  // Light goes on to the geom functions and not the instance ones, so lightable, visible and the
  // other flags are answered here, while group or resetBox are not.
  return geomNatives(o, m, n, a, out);
}

ZyResult regionNatives(const Object& o, u32 m, u32 n, Variant* const* a, Variant** out) {
  // With a single member of its own, this family tests the index directly in place of a table.
  // Everything else leaves first, so the count check below applies to setCollideable only.
  if (m != M("setCollideable")) return geomNatives(o, m, n, a, out);
  // Must stay ahead of the read of a[0]. A wrong count is refused here and is not offered to
  // geomNatives.
  FORM(1);
  Region::cast(o).setCollideable(argBoolean(a[0]));
  return ZY_OK;
}

ZyResult clusterNatives(const Object& o, u32 m, u32 n, Variant* const* a, Variant** out) {
  // The same shape as regionNatives: other members go on to the geom flags before the count is
  // looked at.
  if (m != M("transformCount")) return geomNatives(o, m, n, a, out);
  FORM(0);
  // The cast is made only once the member is known to belong here; geomNatives makes its own cast
  // for the rest.
  return putInteger(out, (s32)Cluster::cast(o).transformCount());
}

ZyResult cuboidNatives(const Object& o, u32 m, u32 n, Variant* const* a, Variant** out) {
  using Self = FxSourceCuboid;
  // velocity and setVelocity have one form each, unlike the group members of the same names, which
  // also accept a reference group. In locationDist and velocityDist the argument is an index, and
  // their setters take the index first and the integer value second.
  static constexpr Method<Self> kMethods[] = {
      METHOD("velocity", 0, { return putVector(out, self.velocity()); }),
      METHOD("setVelocity", 1, { self.setVelocity(vectorOf(a[0])); return ZY_OK; }),
      METHOD("locationRange", 0, { return putVector(out, self.locationRange()); }),
      METHOD("velocityRange", 0, { return putVector(out, self.velocityRange()); }),
      METHOD("worldVelocity", 0, { return putBoolean(out, self.worldVelocity()); }),
      METHOD("addEmitterVelocity", 0, { return putBoolean(out, self.addEmitterVelocity()); }),
      METHOD("setLocationRange", 1, { self.setLocationRange(vectorOf(a[0])); return ZY_OK; }),
      METHOD("setVelocityRange", 1, { self.setVelocityRange(vectorOf(a[0])); return ZY_OK; }),
      METHOD("setWorldVelocity", 1, { self.setWorldVelocity(argBoolean(a[0])); return ZY_OK; }),
      METHOD("setAddEmitterVelocity", 1, { self.setAddEmitterVelocity(argBoolean(a[0])); return ZY_OK; }),
      METHOD("locationDist", 1, { return putInteger(out, self.locationDist(indexOf(a[0]))); }),
      METHOD("setLocationDist", 2, { self.setLocationDist(indexOf(a[0]), argInteger(a[1])); return ZY_OK; }),
      METHOD("velocityDist", 1, { return putInteger(out, self.velocityDist(indexOf(a[0]))); }),
      METHOD("setVelocityDist", 2, { self.setVelocityDist(indexOf(a[0]), argInteger(a[1])); return ZY_OK; }),
  };
  const FxSourceCuboid c = FxSourceCuboid::cast(o);
  if (const Method<Self>* method = findMethod(kMethods, m)) return method->invoke(c, n, a, out);
  // Generation rate, gravity and the class sequence are common to particle sources and come from
  // the next function, which then goes on to the geom flags.
  return fxSourceNatives(o, m, n, a, out);
}

ZyResult environmentNatives(const Object& o, u32 m, u32 n, Variant* const* a, Variant** out) {
  using Self = Environment;
  // Fog colour is held as packed bytes, so a script may read back a slightly different value: a
  // channel of 0.25 is stored as 64 and reads as about 0.251. Scene ambient and the light colours
  // are plain vectors and are not packed. setLight takes an index and two vectors. Sky box, sound
  // and effect arguments each go through their own reader into a local handle.
  static constexpr Method<Self> kMethods[] = {
      METHOD("fogEnd", 0, { return putFloat(out, self.fogEnd()); }),
      METHOD("fogStart", 0, { return putFloat(out, self.fogStart()); }),
      METHOD("fogColor", 0, { return putQuaternion(out, toQuat(colorToVec4(self.fogColor()))); }),
      METHOD("fogging", 0, { return putBoolean(out, self.fogging()); }),
      METHOD("skyBox", 0, { return putObject(out, self.skyBox()); }),
      METHOD("skyBoxLighting", 0, { return putBoolean(out, self.skyBoxLighting()); }),
      METHOD("sceneAmbient", 0, { return putVector(out, self.sceneAmbient()); }),
      METHOD("lightCount", 0, { return putInteger(out, (s32)self.lightCount()); }),
      METHOD("lightDirection", 1, { return putVector(out, self.lightDirection(indexOf(a[0]))); }),
      METHOD("lightColor", 1, { return putVector(out, self.lightColor(indexOf(a[0]))); }),
      METHOD("ambientSound", 0, { return putObject(out, self.ambientSound()); }),
      METHOD("audioEffect", 0, { return putObject(out, self.audioEffect()); }),
      METHOD("setFogEnd", 1, { self.setFogEnd(argFloat(a[0])); return ZY_OK; }),
      METHOD("setFogStart", 1, { self.setFogStart(argFloat(a[0])); return ZY_OK; }),
      METHOD("setFogColor", 1, { self.setFogColor(argColor(a[0])); return ZY_OK; }),
      METHOD("setFogging", 1, { self.setFogging(argBoolean(a[0])); return ZY_OK; }),
      METHOD("setSkyBox", 1, {
        Group g;
        argGroup(a[0], g);
        self.setSkyBox(g);
        return ZY_OK;
      }),
      METHOD("setSkyBoxLighting", 1, { self.setSkyBoxLighting(argBoolean(a[0])); return ZY_OK; }),
      METHOD("setSceneAmbient", 1, { self.setSceneAmbient(vectorOf(a[0])); return ZY_OK; }),
      METHOD("setLightCount", 1, { self.setLightCount(indexOf(a[0])); return ZY_OK; }),
      METHOD("setLight", 3, { self.setLight(indexOf(a[0]), vectorOf(a[1]), vectorOf(a[2])); return ZY_OK; }),
      METHOD("setAmbientSound", 1, {
        SimpleSound s;
        argSimpleSound(a[0], s);
        self.setAmbientSound(s);
        return ZY_OK;
      }),
      METHOD("setAudioEffect", 1, {
        AudioEffect effect;
        argAudioEffect(a[0], effect);
        self.setAudioEffect(effect);
        return ZY_OK;
      }),
  };
  const Environment e = Environment::cast(o);
  if (const Method<Self>* method = findMethod(kMethods, m)) return method->invoke(e, n, a, out);
  // An environment has no more general family, so names such as visible are refused.
  return ZY_NOT_HANDLED;
}

ZyResult zoneNatives(const Object& o, u32 m, u32 n, Variant* const* a, Variant** out) {
  using Self = Zone;
  // Only the root and the environment can be reached from a zone. Work on what the zone contains
  // goes through the object that root returns, and changing the environment puts another one in
  // its place without altering the old one here.
  static constexpr Method<Self> kMethods[] = {
      METHOD("root", 0, { return putObject(out, self.root()); }),
      METHOD("environment", 0, { return putObject(out, self.environment()); }),
      METHOD("setEnvironment", 1, {
        Environment e;
        argEnvironment(a[0], e);
        self.setEnvironment(e);
        return ZY_OK;
      }),
  };
  const Zone z = Zone::cast(o);
  if (const Method<Self>* method = findMethod(kMethods, m)) return method->invoke(z, n, a, out);
  return ZY_NOT_HANDLED;
}

ZyResult clumpNatives(const Object& o, u32 m, u32 n, Variant* const* a, Variant** out) {
  using Self = Clump;
  // Readers only. Each result is made as an object variant, so the script can call that object's
  // own members on it next.
  static constexpr Method<Self> kMethods[] = {
      METHOD("knowledge", 0, { return putObject(out, self.knowledge()); }),
      METHOD("fromZone", 0, { return putObject(out, self.fromZone()); }),
      METHOD("toZone", 0, { return putObject(out, self.toZone()); }),
  };
  const Clump c = Clump::cast(o);
  if (const Method<Self>* method = findMethod(kMethods, m)) return method->invoke(c, n, a, out);
  return ZY_NOT_HANDLED;
}

ZyResult sliceNatives(const Object& o, u32 m, u32 n, Variant* const* a, Variant** out) {
  using Self = Object;
  // The table is over the plain Object handle because the counts come from static functions of
  // KnowledgeSlice that take the object as an argument. No cast is needed, and o is passed to
  // invoke as it came.
  static constexpr Method<Self> kMethods[] = {
      METHOD("nameCount", 0, { return putInteger(out, (s32)KnowledgeSlice::nameCount(self)); }),
      METHOD("factCount", 0, { return putInteger(out, (s32)KnowledgeSlice::factCount(self)); }),
  };
  if (const Method<Self>* method = findMethod(kMethods, m)) return method->invoke(o, n, a, out);
  return ZY_NOT_HANDLED;
}

ZyResult animationNatives(const Object& o, u32 m, u32 n, Variant* const* a, Variant** out) {
  using Self = Animation;
  // addKey takes track, tag, time and value from the script, but the engine wants the value before
  // the time, so a[3] is passed ahead of a[2]; keep the swap when editing. Its FORM(4) has the
  // same effect as a fixed count of 4. The value member starts from zeros, so the script gets (0,
  // 0, 0, 0) if sample writes nothing. A track's mode is an integer, written as 1 or 0 and read as
  // true when nonzero.
  static constexpr Method<Self> kMethods[] = {
      METHOD("endTime", 0, { return putFloat(out, self.endTime()); }),
      METHOD("startTime", 0, { return putFloat(out, self.startTime()); }),
      METHOD("trackCount", 0, { return putInteger(out, (s32)self.trackCount()); }),
      METHOD("segmentCount", 0, { return putInteger(out, (s32)self.segmentCount()); }),
      METHOD("open", 0, { self.open(); return ZY_OK; }),
      METHOD("close", 0, { self.close(); return ZY_OK; }),
      METHOD("addKey", kAnyCount, {
        // (track, tag, time, value).
        FORM(4);
        return putInteger(out, self.addKey(indexOf(a[0]), indexOf(a[1]), toVec4(quaternionOf(a[3])), argFloat(a[2])));
      }),
      METHOD("trackSize", 1, { return putInteger(out, (s32)self.keyCount(indexOf(a[0]))); }),
      METHOD("quaternionTrack", 1, { return putBoolean(out, self.trackMode(indexOf(a[0])) != 0); }),
      METHOD("setQuaternionTrack", 2, { self.setTrackMode(indexOf(a[0]), argBoolean(a[1]) ? 1 : 0); return ZY_OK; }),
      METHOD("removeKey", 2, { return putBoolean(out, self.removeKey(indexOf(a[0]), indexOf(a[1]))); }),
      METHOD("value", 2, {
        Vec4f value{0, 0, 0, 0};
        self.sample(indexOf(a[0]), value, argFloat(a[1]));
        return putQuaternion(out, toQuat(value));
      }),
      METHOD("addSegment", 3, {
        return putInteger(out, self.addSegment(stringOf(a[0]).cStr(), argFloat(a[1]), argFloat(a[2])));
      }),
  };
  // The handle is made anew for each call, so nothing is remembered here between open, the key
  // edits and close; that state is held by the animation object.
  const Animation an = Animation::cast(o);
  if (const Method<Self>* method = findMethod(kMethods, m)) return method->invoke(an, n, a, out);
  return ZY_NOT_HANDLED;
}

ZyResult bundleNatives(const Object& o, u32 m, u32 n, Variant* const* a, Variant** out) {
  using Self = AnimationBundle;
  // copy without an argument calls the engine's own no-argument form, so its default is not
  // repeated here. With an argument, the boolean is passed on. addEntry reads a group and an index
  // and returns the engine's integer answer to the script unchanged.
  static constexpr Method<Self> kMethods[] = {
      METHOD("entryCount", 0, { return putInteger(out, (s32)self.animationCount()); }),
      METHOD("copy", kAnyCount, {
        if (n > 1) return ZY_NOT_HANDLED;
        return putObject(out, n == 1 ? self.copy(argBoolean(a[0])) : self.copy());
      }),
      METHOD("addEntry", 2, {
        Group g;
        argGroup(a[0], g);
        return putInteger(out, self.addEntry(g, indexOf(a[1])));
      }),
  };
  const AnimationBundle b = AnimationBundle::cast(o);
  if (const Method<Self>* method = findMethod(kMethods, m)) return method->invoke(b, n, a, out);
  return ZY_NOT_HANDLED;
}

ZyResult fontNatives(const Object& o, u32 m, u32 n, Variant* const* a, Variant** out) {
  using Self = Font;
  // The family and style names are handed to putString directly, whereas other families have to
  // call text() on a returned String first. Each setter changes one property, so a script that
  // replaces a font's measurements makes several separate calls.
  static constexpr Method<Self> kMethods[] = {
      METHOD("height", 0, { return putFloat(out, self.height()); }),
      METHOD("shader", 0, { return putObject(out, self.shader()); }),
      METHOD("familyName", 0, { return putString(out, self.familyName()); }),
      METHOD("styleName", 0, { return putString(out, self.styleName()); }),
      METHOD("ascender", 0, { return putFloat(out, self.ascender()); }),
      METHOD("descender", 0, { return putFloat(out, self.descender()); }),
      METHOD("setFamilyName", 1, { self.setFamilyName(stringOf(a[0]).cStr()); return ZY_OK; }),
      METHOD("setStyleName", 1, { self.setStyleName(stringOf(a[0]).cStr()); return ZY_OK; }),
      METHOD("setAscender", 1, { self.setAscender(argFloat(a[0])); return ZY_OK; }),
      METHOD("setDescender", 1, { self.setDescender(argFloat(a[0])); return ZY_OK; }),
      METHOD("setHeight", 1, { self.setHeight(argFloat(a[0])); return ZY_OK; }),
      METHOD("setShader", 1, {
        Shader s;
        argShader(a[0], s);
        self.setShader(s);
        return ZY_OK;
      }),
  };
  // Font is a family of its own with no fallback; shader properties are reached by calling members
  // on the object that shader returns.
  const Font f = Font::cast(o);
  if (const Method<Self>* method = findMethod(kMethods, m)) return method->invoke(f, n, a, out);
  return ZY_NOT_HANDLED;
}

ZyResult clipNatives(const Object& o, u32 m, u32 n, Variant* const* a, Variant** out) {
  using Self = Clip;
  // The two times are narrowed to float, the only fractional result a script can get. A float
  // holds whole numbers exactly up to 16777216, and larger times are rounded to the nearest value
  // it can hold. truncate reads its length through indexOf, so a negative length wraps to a large
  // one.
  static constexpr Method<Self> kMethods[] = {
      METHOD("size", 0, { return putInteger(out, (s32)self.size()); }),
      METHOD("createTime", 0, { return putFloat(out, (float)self.createTime()); }),
      METHOD("modifyTime", 0, { return putFloat(out, (float)self.modifyTime()); }),
      METHOD("mimeType", 0, { return putString(out, self.mimeType().text()); }),
      METHOD("majorType", 0, { return putString(out, self.majorType().text()); }),
      METHOD("minorType", 0, { return putString(out, self.minorType().text()); }),
      METHOD("truncate", 1, { self.truncate(indexOf(a[0])); return ZY_OK; }),
  };
  const Clip c = Clip::cast(o);
  if (const Method<Self>* method = findMethod(kMethods, m)) return method->invoke(c, n, a, out);
  return ZY_NOT_HANDLED;
}

ZyResult bitmapNatives(const Object& o, u32 m, u32 n, Variant* const* a, Variant** out) {
  using Self = Bitmap;
  // Readers only, so a script cannot resize a bitmap from here. The dimensions are cast to the
  // signed integer that scripts use.
  static constexpr Method<Self> kMethods[] = {
      METHOD("width", 0, { return putInteger(out, (s32)self.width()); }),
      METHOD("height", 0, { return putInteger(out, (s32)self.height()); }),
      METHOD("depth", 0, { return putInteger(out, (s32)self.depth()); }),
      METHOD("clipName", 0, { return putString(out, self.clipName().text()); }),
  };
  const Bitmap b = Bitmap::cast(o);
  if (const Method<Self>* method = findMethod(kMethods, m)) return method->invoke(b, n, a, out);
  return ZY_NOT_HANDLED;
}

ZyResult particleNatives(const Object& o, u32 m, u32 n, Variant* const* a, Variant** out) {
  using Self = Object;
  // The table is over Object, so each body casts to FxClassParticle for itself. No cast happens at
  // all when the member turns out to belong to the shared particle-class table.
  static constexpr Method<Self> kMethods[] = {
      METHOD("aspectRatio", 0, { return putFloat(out, FxClassParticle::cast(self).aspectRatio()); }),
      METHOD("setAspectRatio", 1, { FxClassParticle::cast(self).setAspectRatio(argFloat(a[0])); return ZY_OK; }),
  };
  if (const Method<Self>* method = findMethod(kMethods, m)) return method->invoke(o, n, a, out);
  // Colours, frames, mass and the other shared settings are answered by the next function, which
  // is where the search ends.
  return particleClassNatives(o, m, n, a, out);
}

ZyResult simpleSoundNatives(const Object& o, u32 m, u32 n, Variant* const* a, Variant** out) {
  using Self = SimpleSound;
  // setFade passes the fade-in time first and the fade-out time second, and they can only be set
  // together, although they are read separately. play needs at least one argument, so a[0] exists
  // whenever it is read. Unlike the play of a sound instance, it takes a boolean and not integers.
  static constexpr Method<Self> kMethods[] = {
      METHOD("audioEffect", 0, { return putObject(out, self.audioEffect()); }),
      METHOD("setAudioEffect", 1, {
        AudioEffect e;
        argAudioEffect(a[0], e);
        self.setAudioEffect(e);
        return ZY_OK;
      }),
      METHOD("volume", 0, { return putFloat(out, self.volume()); }),
      METHOD("fadeIn", 0, { return putFloat(out, self.fadeInTime()); }),
      METHOD("fadeOut", 0, { return putFloat(out, self.fadeOutTime()); }),
      METHOD("playing", 0, { return putBoolean(out, self.isPlaying()); }),
      METHOD("setVolume", 1, { self.setVolume(argFloat(a[0])); return ZY_OK; }),
      METHOD("setFade", 2, { self.setFadeTimes(argFloat(a[0]), argFloat(a[1])); return ZY_OK; }),
      METHOD("play", kAnyCount, {
        // A simple sound plays with a loop flag only; a second flag is read
        // and has nothing to select.
        if (n < 1 || n > 2) return ZY_NOT_HANDLED;
        if (n == 2) argBoolean(a[1]);
        self.play(argBoolean(a[0]));
        return ZY_OK;
      }),
      METHOD("stop", 0, { self.stop(); return ZY_OK; }),
  };
  const SimpleSound s = SimpleSound::cast(o);
  if (const Method<Self>* method = findMethod(kMethods, m)) return method->invoke(s, n, a, out);
  // A simple sound is neither a geom nor an instance, so the lookup ends here and the capability
  // flags are not answered.
  return ZY_NOT_HANDLED;
}

ZyResult soundNatives(const Object& o, u32 m, u32 n, Variant* const* a, Variant** out) {
  using Self = Sound;
  // The script's falloff and range are the engine's minimum and maximum distance. They are set
  // independently and not compared here. This table has no play, stop or volume; those are members
  // of soundInstanceNatives.
  static constexpr Method<Self> kMethods[] = {
      METHOD("fadeIn", 0, { return putFloat(out, self.fadeInTime()); }),
      METHOD("fadeOut", 0, { return putFloat(out, self.fadeOutTime()); }),
      METHOD("setFade", 2, { self.setFadeTimes(argFloat(a[0]), argFloat(a[1])); return ZY_OK; }),
      METHOD("falloff", 0, { return putFloat(out, self.minDistance()); }),
      METHOD("range", 0, { return putFloat(out, self.maxDistance()); }),
      METHOD("effectOverride", 0, { return putObject(out, self.audioEffect()); }),
      METHOD("setFalloff", 1, { self.setMinDistance(argFloat(a[0])); return ZY_OK; }),
      METHOD("setRange", 1, { self.setMaxDistance(argFloat(a[0])); return ZY_OK; }),
      METHOD("setEffectOverride", 1, {
        AudioEffect e;
        argAudioEffect(a[0], e);
        self.setAudioEffect(e);
        return ZY_OK;
      }),
  };
  const Sound s = Sound::cast(o);
  if (const Method<Self>* method = findMethod(kMethods, m)) return method->invoke(s, n, a, out);
  // Sound is a geom in this scheme, unlike SimpleSound, so the shared flags remain available after
  // its own table.
  return geomNatives(o, m, n, a, out);
}

ZyResult portalNatives(const Object& o, u32 m, u32 n, Variant* const* a, Variant** out) {
  using Self = Portal;
  // getVertices reads the count, fills a buffer with that many zero vectors so the engine has room
  // to write, then copies each one into a new collection. A portal with no vertices skips the
  // engine call and still answers with an empty collection. setPolygon goes the other way and
  // accepts either a collection of vectors or one single vector as its first argument.
  static constexpr Method<Self> kMethods[] = {
      METHOD("vertexCount", 0, { return putInteger(out, (s32)self.vertexCount()); }),
      METHOD("normal", 0, { return putVector(out, self.normal()); }),
      METHOD("getVertices", 0, {
        const u32 count = self.vertexCount();
        Utils::Vector<Vec3f> vertices;
        for (u32 i = 0; i < count; ++i)
          if (vertices.append(Vec3f{0, 0, 0}) < 0) return ZY_E_OUTOFMEMORY;
        if (count) self.getVertices(vertices.data(), count);
        ComRef<ZytVariantCollection> c;
        c.adopt(newVariantCollection());
        if (!c) return ZY_E_OUTOFMEMORY;
        for (u32 i = 0; i < count; ++i) {
          // Declared inside the loop, so each vertex gets its own variant and this reference is
          // dropped at the end of the round. Reusing one variant could make the entries share a
          // value if the collection keeps references.
          VariantRef v;
          v.adopt(newVariant());
          // Gives direct access to the vector inside the variant. A null covers both failures at
          // once, no variant and no vector in it, so one test is enough before the write.
          Vec3f* held = v ? v->vectorRef() : nullptr;
          if (!held) return ZY_E_OUTOFMEMORY;
          *held = vertices[i];
          // The vector is written before the append, so the entry is complete however the
          // collection stores it. A negative result means failure. Returning here releases the
          // partly built collection, and *out is still untouched, because only putCollection
          // writes it.
          if (c->appendVariant(v.get()) < 0) return ZY_E_OUTOFMEMORY;
        }
        return putCollection(out, c.get());
      }),
      METHOD("setPolygon", 2, {
        // A null first argument has no vertices to read: refused.
        if (!a[0]) return ZY_NOT_HANDLED;
        Utils::Vector<Vec3f> vertices;
        ComRef<ZytVariantCollection> c;
        if (a[0]->kind() == VARIANT_COLLECTION) {
          // The collection is fetched through a reference obtained by queryVariant and not from
          // the raw argument. If either step yields nothing, c stays null and the argument is read
          // as a single vector below.
          VariantRef list;
          list.adopt(queryVariant(a[0]));
          if (list) list->getZytCollection(c.out());
        }
        if (c) {
          // An empty collection still takes this branch, because the test is on c and not on its
          // count. setPolygon is then called with a count of 0.
          for (u32 i = 0; i < c->count(); ++i) {
            // A new reference for each round, so an element that cannot be fetched does not leave
            // the previous one in its place.
            VariantRef element;
            c->getVariant(i, element.out());
            // An element that comes back null reads as (0, 0, 0) and still takes its place in the
            // list, so the number of vertices matches the collection's count. If the list cannot
            // grow, the function leaves before setPolygon and the portal keeps the polygon it had.
            if (vertices.append(vectorOf(element.get())) < 0) return ZY_E_OUTOFMEMORY;
          }
        } else if (vertices.append(vectorOf(a[0])) < 0) {
          return ZY_E_OUTOFMEMORY;
        }
        self.setPolygon(vertices.count(), vertices.data(), vectorOf(a[1]));
        return ZY_OK;
      }),
  };
  const Portal p = Portal::cast(o);
  if (const Method<Self>* method = findMethod(kMethods, m)) return method->invoke(p, n, a, out);
  // A portal geom continues to the capability flags. The neighbour and loading members belong to
  // portal instances and are not reached from here.
  return geomNatives(o, m, n, a, out);
}

ZyResult lodHolderNatives(const Object& o, u32 m, u32 n, Variant* const* a, Variant** out) {
  using Self = LodHolder;
  // The index comes first in addLod and the geom second. Anything that is not a geom is passed as
  // a null handle. The range and the transition time apply to the holder as a whole; neither of
  // them takes an index.
  static constexpr Method<Self> kMethods[] = {
      METHOD("lodCount", 0, { return putInteger(out, (s32)self.lodCount()); }),
      METHOD("lodRange", 0, { return putFloat(out, self.lodRange()); }),
      METHOD("lodTransitionTime", 0, { return putFloat(out, self.lodTransitionTime()); }),
      METHOD("setLodRange", 1, { self.setLodRange(argFloat(a[0])); return ZY_OK; }),
      METHOD("setLodTransitionTime", 1, { self.setLodTransitionTime(argFloat(a[0])); return ZY_OK; }),
      METHOD("lod", 1, { return putObject(out, self.lod(indexOf(a[0]))); }),
      METHOD("addLod", 2, { self.addLod(indexOf(a[0]), castOf<Geom>(a[1])); return ZY_OK; }),
  };
  const LodHolder l = LodHolder::cast(o);
  if (const Method<Self>* method = findMethod(kMethods, m)) return method->invoke(l, n, a, out);
  // The flags answered from here are those of the holder itself. To change the flags of one level,
  // a script gets it through lod and calls the member on that object.
  return geomNatives(o, m, n, a, out);
}

ZyResult meshNatives(const Object& o, u32 m, u32 n, Variant* const* a, Variant** out) {
  using Self = Mesh;
  // addRod reads the shader from the last argument first, because it needs a local handle to fill,
  // and then passes two vectors, a float and the shader in the script's order. Its fixed count of
  // 4 makes a[3] a valid read. collideable is separate from the collider and collidee flags found
  // in the shared table.
  static constexpr Method<Self> kMethods[] = {
      METHOD("vertexCount", 0, { return putInteger(out, (s32)self.vertexCount()); }),
      METHOD("triangleCount", 0, { return putInteger(out, (s32)self.triangleCount()); }),
      METHOD("wedgeCount", 0, { return putInteger(out, (s32)self.wedgeCount()); }),
      METHOD("collideable", 0, { return putBoolean(out, self.collideable()); }),
      METHOD("setCollideable", 1, { self.setCollideable(argBoolean(a[0])); return ZY_OK; }),
      METHOD("addRod", 4, {
        Shader s;
        argShader(a[3], s);
        self.addRod(vectorOf(a[0]), vectorOf(a[1]), argFloat(a[2]), s);
        return ZY_OK;
      }),
  };
  const Mesh mesh = Mesh::cast(o);
  if (const Method<Self>* method = findMethod(kMethods, m)) return method->invoke(mesh, n, a, out);
  return geomNatives(o, m, n, a, out);
}

ZyResult intersectionMeshNatives(const Object& o, u32 m, u32 n, Variant* const* a, Variant** out) {
  // One member of its own, so it is tested without a table. The mesh members, such as vertexCount
  // or addRod, are not offered: the fallback is geomNatives and not meshNatives.
  if (m != M("triangleCount")) return geomNatives(o, m, n, a, out);
  FORM(0);
  return putInteger(out, (s32)IntersectionMesh::cast(o).triangleCount());
}

ZyResult transitionNatives(const Object& o, u32 m, u32 n, Variant* const* a, Variant** out) {
  using Self = Transition;
  // geom takes an index here and exactly one argument. A call without arguments is refused by
  // invoke and does not look for another form elsewhere. addGeom takes the index first, and both
  // convert it with indexOf.
  static constexpr Method<Self> kMethods[] = {
      METHOD("geom", 1, { return putObject(out, self.geom(indexOf(a[0]))); }),
      METHOD("geomCount", 0, { return putInteger(out, (s32)self.geomCount()); }),
      METHOD("transitionTime", 0, { return putFloat(out, self.transitionTime()); }),
      METHOD("setTransitionTime", 1, { self.setTransitionTime(argFloat(a[0])); return ZY_OK; }),
      METHOD("addGeom", 2, { self.addGeom(indexOf(a[0]), castOf<Geom>(a[1])); return ZY_OK; }),
  };
  const Transition t = Transition::cast(o);
  if (const Method<Self>* method = findMethod(kMethods, m)) return method->invoke(t, n, a, out);
  // The current level is not kept among these members; it belongs to a transition instance, which
  // has setLevel and level.
  return geomNatives(o, m, n, a, out);
}

ZyResult skinNatives(const Object& o, u32 m, u32 n, Variant* const* a, Variant** out) {
  using Self = Skin;
  // weight and setWeight take two indices in the order the script gives them, and the setter adds
  // the new value as the third argument. Weights are passed on singly and are not brought to a
  // common sum here, so a script that changes one has to adjust the others itself if it needs
  // that.
  static constexpr Method<Self> kMethods[] = {
      METHOD("vertexCount", 0, { return putInteger(out, (s32)self.vertexCount()); }),
      METHOD("triangleCount", 0, { return putInteger(out, (s32)self.triangleCount()); }),
      METHOD("wedgeCount", 0, { return putInteger(out, (s32)self.wedgeCount()); }),
      METHOD("setCollideable", 1, { self.setCollideable(argBoolean(a[0])); return ZY_OK; }),
      METHOD("jointCount", 0, { return putInteger(out, (s32)self.jointCount()); }),
      METHOD("weight", 2, { return putFloat(out, self.weight(indexOf(a[0]), indexOf(a[1]))); }),
      METHOD("setWeight", 3, { self.setWeight(indexOf(a[0]), indexOf(a[1]), argFloat(a[2])); return ZY_OK; }),
  };
  const Skin s = Skin::cast(o);
  if (const Method<Self>* method = findMethod(kMethods, m)) return method->invoke(s, n, a, out);
  // Members of Mesh that are not repeated in this table are not answered for a skin, since the
  // fallback goes straight to the geom flags.
  return geomNatives(o, m, n, a, out);
}

ZyResult sequenceNatives(const Object& o, u32 m, u32 n, Variant* const* a, Variant** out) {
  using Self = FxClassSequence;
  // Scripts can ask for the size and empty the sequence, but not add to it from here. clear takes
  // effect on the sequence object itself, so each particle source that uses that object is
  // concerned.
  static constexpr Method<Self> kMethods[] = {
      METHOD("size", 0, { return putInteger(out, self.size()); }),
      METHOD("clear", 0, { self.clear(); return ZY_OK; }),
  };
  const FxClassSequence s = FxClassSequence::cast(o);
  if (const Method<Self>* method = findMethod(kMethods, m)) return method->invoke(s, n, a, out);
  return ZY_NOT_HANDLED;
}

ZyResult textureNatives(const Object& o, u32 m, u32 n, Variant* const* a, Variant** out) {
  using Self = Texture;
  // setLevel narrows its second argument to a Bitmap, so another kind of object arrives as a null
  // bitmap handle. Level numbers go through indexOf, and lowestLoadLevel is returned as the engine
  // gives it.
  static constexpr Method<Self> kMethods[] = {
      METHOD("levels", 0, { return putInteger(out, (s32)self.levels()); }),
      METHOD("setLevel", 2, { self.setLevel(indexOf(a[0]), castOf<Bitmap>(a[1])); return ZY_OK; }),
      METHOD("level", 1, { return putObject(out, self.level(indexOf(a[0]))); }),
      METHOD("setLowestLoadLevel", 1, { self.setLowestLoadLevel(indexOf(a[0])); return ZY_OK; }),
      METHOD("lowestLoadLevel", 0, { return putInteger(out, self.lowestLoadLevel()); }),
  };
  const Texture t = Texture::cast(o);
  if (const Method<Self>* method = findMethod(kMethods, m)) return method->invoke(t, n, a, out);
  // Frame and camera textures have functions of their own and do not fall back to this one, so a
  // member added here is available on plain textures only.
  return ZY_NOT_HANDLED;
}

ZyResult frameTextureNatives(const Object& o, u32 m, u32 n, Variant* const* a, Variant** out) {
  using Self = FrameTexture;
  // Rows, columns and frame numbers are cut to 16 bits before they reach the engine, so 65537
  // becomes 1 and -1 becomes 65535. A frame is set and read per instance: setFrame takes the
  // number and then the instance, and frame takes the instance alone. An argument that is not an
  // instance becomes a null handle.
  static constexpr Method<Self> kMethods[] = {
      METHOD("texture", 0, { return putObject(out, self.texture()); }),
      METHOD("rows", 0, { return putInteger(out, self.rows()); }),
      METHOD("columns", 0, { return putInteger(out, self.columns()); }),
      METHOD("setTexture", 1, {
        Texture t;
        argTexture(a[0], t);
        self.setTexture(t);
        return ZY_OK;
      }),
      METHOD("setRows", 1, { self.setRows((u16)argInteger(a[0])); return ZY_OK; }),
      METHOD("setColumns", 1, { self.setColumns((u16)argInteger(a[0])); return ZY_OK; }),
      METHOD("setFrame", 2, { self.setFrame((u16)argInteger(a[0]), castOf<Instance>(a[1])); return ZY_OK; }),
      METHOD("frame", 1, { return putInteger(out, self.frame(castOf<Instance>(a[0]))); }),
  };
  const FrameTexture f = FrameTexture::cast(o);
  if (const Method<Self>* method = findMethod(kMethods, m)) return method->invoke(f, n, a, out);
  // The levels of the picture are not answered for a frame texture. A script reaches them through
  // the object that texture returns.
  return ZY_NOT_HANDLED;
}

ZyResult cameraTextureNatives(const Object& o, u32 m, u32 n, Variant* const* a, Variant** out) {
  // The only member, and there is no fallback, so any other index is refused before the cast.
  if (m != M("camera")) return ZY_NOT_HANDLED;
  const CameraTexture c = CameraTexture::cast(o);
  // One name serves as both reader and setter, chosen by the count: none returns the camera, one
  // sets it. The reader must return before FORM(1), which would refuse it.
  if (n == 0) return putObject(out, c.camera());
  FORM(1);
  // An argument that is null or not a camera sets a null camera handle.
  c.setCamera(castOf<Camera>(a[0]));
  return ZY_OK;
}

ZyResult shaderNatives(const Object& o, u32 m, u32 n, Variant* const* a, Variant** out) {
  using Self = Shader;
  // Colours are asymmetric: the getters return the engine's floats as they are, while the setters
  // go through packed bytes. Each channel written is therefore held to the range 0 to 1 and to
  // steps of 1/255. A written channel of 1.5 becomes 384, is held to 255 and is stored as 1, and a
  // negative one is stored as 0. Maps are read as textures into a local handle. optimize is an
  // action and returns no value.
  static constexpr Method<Self> kMethods[] = {
      METHOD("diffuseColor", 0, { return putQuaternion(out, toQuat(self.diffuseColor())); }),
      METHOD("ambientColor", 0, { return putQuaternion(out, toQuat(self.ambientColor())); }),
      METHOD("specularColor", 0, { return putQuaternion(out, toQuat(self.specularColor())); }),
      METHOD("emissiveColor", 0, { return putQuaternion(out, toQuat(self.emissiveColor())); }),
      METHOD("shininess", 0, { return putFloat(out, self.shininess()); }),
      METHOD("diffuseMap", 0, { return putObject(out, self.diffuseMap()); }),
      METHOD("specularMap", 0, { return putObject(out, self.specularMap()); }),
      METHOD("useMaterialAmbient", 0, { return putBoolean(out, self.useMaterialAmbient()); }),
      METHOD("useMaterialDiffuse", 0, { return putBoolean(out, self.useMaterialDiffuse()); }),
      METHOD("additiveBlend", 0, { return putBoolean(out, self.additiveBlend()); }),
      METHOD("depthWriteDisable", 0, { return putBoolean(out, self.depthWriteDisable()); }),
      METHOD("alphaMask", 0, { return putBoolean(out, self.alphaMask()); }),
      METHOD("setDiffuseMap", 1, {
        Texture t;
        argTexture(a[0], t);
        self.setDiffuseMap(t);
        return ZY_OK;
      }),
      METHOD("setSpecularMap", 1, {
        Texture t;
        argTexture(a[0], t);
        self.setSpecularMap(t);
        return ZY_OK;
      }),
      METHOD("setDiffuseColor", 1, { self.setDiffuseColor(colorToVec4(argColor(a[0]))); return ZY_OK; }),
      METHOD("setAmbientColor", 1, { self.setAmbientColor(colorToVec4(argColor(a[0]))); return ZY_OK; }),
      METHOD("setSpecularColor", 1, { self.setSpecularColor(colorToVec4(argColor(a[0]))); return ZY_OK; }),
      METHOD("setEmissiveColor", 1, { self.setEmissiveColor(colorToVec4(argColor(a[0]))); return ZY_OK; }),
      METHOD("setShininess", 1, { self.setShininess(argFloat(a[0])); return ZY_OK; }),
      METHOD("setUseMaterialAmbient", 1, { self.setUseMaterialAmbient(argBoolean(a[0])); return ZY_OK; }),
      METHOD("setUseMaterialDiffuse", 1, { self.setUseMaterialDiffuse(argBoolean(a[0])); return ZY_OK; }),
      METHOD("setAdditiveBlend", 1, { self.setAdditiveBlend(argBoolean(a[0])); return ZY_OK; }),
      METHOD("setDepthWriteDisable", 1, { self.setDepthWriteDisable(argBoolean(a[0])); return ZY_OK; }),
      METHOD("setAlphaMask", 1, { self.setAlphaMask(argBoolean(a[0])); return ZY_OK; }),
      METHOD("optimize", 0, { self.optimize(); return ZY_OK; }),
  };
  // Other functions use shaders only as arguments or results, so this is the one place where a
  // shader's own properties are answered.
  const Shader s = Shader::cast(o);
  if (const Method<Self>* method = findMethod(kMethods, m)) return method->invoke(s, n, a, out);
  return ZY_NOT_HANDLED;
}

ZyResult audioEffectNatives(const Object& o, u32 m, u32 n, Variant* const* a, Variant** out) {
  using Self = AudioEffect;
  // Parameters are addressed by two integers, passed on in the script's order, with the value
  // third in the setters. Float and integer parameters have separate members, and the choice is
  // the script's: a value is read as the type the member names and is not checked against the
  // parameter. The integers stay signed, since they do not go through indexOf.
  static constexpr Method<Self> kMethods[] = {
      METHOD("effect", 0, { return putInteger(out, self.effect()); }),
      METHOD("setEffect", 1, { self.setEffect(argInteger(a[0])); return ZY_OK; }),
      METHOD("floatEffectParameter", 2, {
        return putFloat(out, self.floatEffectParameter(argInteger(a[0]), argInteger(a[1])));
      }),
      METHOD("setFloatEffectParameter", 3, {
        self.setFloatEffectParameter(argInteger(a[0]), argInteger(a[1]), argFloat(a[2]));
        return ZY_OK;
      }),
      METHOD("intEffectParameter", 2, {
        return putInteger(out, self.intEffectParameter(argInteger(a[0]), argInteger(a[1])));
      }),
      METHOD("setIntEffectParameter", 3, {
        self.setIntEffectParameter(argInteger(a[0]), argInteger(a[1]), argInteger(a[2]));
        return ZY_OK;
      }),
  };
  const AudioEffect e = AudioEffect::cast(o);
  if (const Method<Self>* method = findMethod(kMethods, m)) return method->invoke(e, n, a, out);
  return ZY_NOT_HANDLED;
}

#undef METHOD
#undef FORM

// One entry of the dispatch table, tying an exact API type to the function that answers first for
// it. That function decides for itself which shared functions come next.
struct Family {
  // Compared for equality with the object's own id, so it must be the id of the concrete type and
  // not of a base such as Geom.
  u32 typeId;
  // Called with the arguments of nativeLibrary unchanged, and its result is returned as the final
  // answer.
  Natives natives;
};

// The families in the order their type ids are tried.
const Family kFamilies[] = {
    {Concept::typeId(), conceptNatives},
    {Group::typeId(), groupNatives},
    {Instance::typeId(), instanceNatives},
    {Microphone::typeId(), microphoneNatives},
    {FxInstance::typeId(), fxInstanceNatives},
    {TransitionInstance::typeId(), transitionInstanceNatives},
    {PortalInstance::typeId(), portalInstanceNatives},
    {ClusterInstance::typeId(), clusterInstanceNatives},
    {SoundInstance::typeId(), soundInstanceNatives},
    {Camera::typeId(), cameraNatives},
    {Light::typeId(), lightNatives},
    {Region::typeId(), regionNatives},
    {FxSource::typeId(), fxSourceNatives},
    {Cluster::typeId(), clusterNatives},
    {FxSourceCuboid::typeId(), cuboidNatives},
    {Environment::typeId(), environmentNatives},
    {Zone::typeId(), zoneNatives},
    {Clump::typeId(), clumpNatives},
    {KnowledgeSlice::typeId(), sliceNatives},
    {Animation::typeId(), animationNatives},
    {AnimationBundle::typeId(), bundleNatives},
    {Font::typeId(), fontNatives},
    {Clip::typeId(), clipNatives},
    {Bitmap::typeId(), bitmapNatives},
    {FxClass::typeId(), particleClassNatives},
    {FxClassParticle::typeId(), particleNatives},
    {SimpleSound::typeId(), simpleSoundNatives},
    {Sound::typeId(), soundNatives},
    {Portal::typeId(), portalNatives},
    {LodHolder::typeId(), lodHolderNatives},
    {Mesh::typeId(), meshNatives},
    {IntersectionMesh::typeId(), intersectionMeshNatives},
    {Transition::typeId(), transitionNatives},
    {Skin::typeId(), skinNatives},
    {FxClassSequence::typeId(), sequenceNatives},
    {Texture::typeId(), textureNatives},
    {FrameTexture::typeId(), frameTextureNatives},
    {CameraTexture::typeId(), cameraTextureNatives},
    {Shader::typeId(), shaderNatives},
    {AudioEffect::typeId(), audioEffectNatives},
};

}  // namespace

// The entry point for calls on objects. The common members are tried first, and a match there ends
// the search even when invoke refuses the argument count. Only an unknown index goes on to the
// type table.
ZyResult nativeLibrary(const Object& o, u32 m, u32 n, Variant* const* a, Variant** out) {
  if (const Method<Object>* method = objectMethod(m)) return method->invoke(o, n, a, out);
  // Read after the common members, so calls such as name or destroy do not depend on the type
  // having an entry in kFamilies.
  const u32 type = o.typeId();
  // The first entry with an equal id decides, and its refusal is final. There is no search by base
  // type: a derived type without an entry of its own answers only the common members, even if its
  // base is listed. A new type therefore needs a row here as well as a function.
  for (const Family& f : kFamilies)
    if (f.typeId == type) return f.natives(o, m, n, a, out);
  // Reached when the object's type has no entry. The code is the same one a family returns for an
  // unknown member or a wrong count, so the caller cannot tell these cases apart.
  return ZY_NOT_HANDLED;
}

}  // namespace Zy
