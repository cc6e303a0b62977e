/*
 * Reads, checks and edits stored effect classes, sequences, sources and instances through the
 * handles that name them. Getters go through readOf, which gives a zero value when the handle does
 * not load; setters go through writeOn or resolveAs, and many test the value first so that a
 * refused one does not reach the object. The objects link by reference: an instance names a
 * source, a source names a class sequence, and a sequence's entries name classes. Those references
 * are type-checked before an object is made or changed, so a caller who wants the links set at
 * creation works from the classes up to the instance.
 */
#include "api/apifx.h"

#include <new>
#include <utility>

#include "api/apigroup.h"
#include "api/apitexture.h"
#include "api/zyimp.h"
#include "fx/fxclass.h"
#include "fx/fxsource.h"

namespace Zy {

namespace {

// The getter's answer on the loaded object, or the zero value when the
// handle does not resolve (0x80040703 raised).
template <typename T, typename F>
auto readOf(const SidHandle& handle, F read) -> decltype(read(std::declval<T&>())) {
  // The lambda runs only on a loaded object. decltype does not evaluate its operand, so the null
  // pointer is not dereferenced on the failing path; the braces give 0, false or an empty handle.
  // The value alone does not tell a caller whether it was stored or stands for a failed handle.
  T* object = implOf<T>(handle);
  if (!object) return decltype(read(*object)){};
  return read(*object);
}

// For setters that return nothing: the result is either the resolve failure, with the write not
// run, or ZY_OK. T may be a family type, as when the FxClass setters name ZytFxClass whatever the
// kind of class.
template <typename T, typename F>
ZyResult writeOn(const SidHandle& handle, F write) {
  T* object = nullptr;
  const ZyResult r = resolveAs(handle, object);
  if (ZY_FAILED(r)) return r;
  write(*object);
  return ZY_OK;
}

// Single precision, by the sign of each difference: exactly 0 fails.
bool notBelowZero(float v) { return -v - positiveTolerance() < 0.0f; }
// With t for positiveTolerance(), v must lie strictly between -t and 1 + t. For v = 1 the second
// difference is 0 - t, which is below zero as long as t is positive, so 1 passes. Not a number
// fails, because each comparison with it is false.
bool withinUnit(float v) { return notBelowZero(v) && (v - 1.0f) - positiveTolerance() < 0.0f; }
// Ordered against 0.0, no tolerance; not a number fails too.
bool notNegative(float v) { return v >= 0.0f; }

// The stored spread and the API's range are the same number. The distribution code changes only
// its signedness, and parameterOf turns it back; neither direction checks it.
FxRandomValue valueOf(const ZytFxParameter& p) { return FxRandomValue{p.mean, p.spread, (s32)p.distribution}; }
ZytFxParameter parameterOf(const FxRandomValue& v) { return ZytFxParameter{v.mean, v.range, (u32)v.distribution}; }

ZyResult setColour(const FxClass& c, const Vec4f& colour, void (ZytFxClass::*setter)(const Vec4f&)) {
  // All four components are tested before the write, so one bad component leaves the whole colour
  // as it was. The test also comes before the handle is resolved, so a bad colour on an empty
  // handle gets the argument error. A component just outside 0 to 1 but within the tolerance is
  // passed on unclamped.
  for (float component : {colour.x, colour.y, colour.z, colour.w})
    if (!withinUnit(component)) return argumentError("Bad color component value");
  return writeOn<ZytFxClass>(c, [&](ZytFxClass& o) { (o.*setter)(colour); });
}

ZyResult setChecked(const FxClass& c, float value, bool (*check)(float), const char* message,
                    void (ZytFxClass::*setter)(float)) {
  // The value is judged before the handle, so a bad value on an empty handle reports the argument
  // error. The rule comes in as a function pointer, which lets setters with different limits share
  // this order of steps.
  if (!check(value)) return argumentError(message);
  return writeOn<ZytFxClass>(c, [&](ZytFxClass& o) { (o.*setter)(value); });
}

// The cast keeps the bits of the code and no range is tested at this level: -1 reaches the setter
// as 4294967295, and the matching getter casts back to s32.
ZyResult setWord(const FxClass& c, s32 value, void (ZytFxClass::*setter)(u32)) {
  return writeOn<ZytFxClass>(c, [&](ZytFxClass& o) { (o.*setter)((u32)value); });
}

// The frame must lie inside the grid, read through the family's getters.
ZyResult setFrame(const FxClass& c, u32 frame, const char* message, void (ZytFxClass::*setter)(u16)) {
  // Frames count from 0 across the grid: with 4 rows and 4 columns, 15 passes and 16 is refused.
  // When the handle does not resolve, both getters give 0, no frame is below 0 * 0, and the
  // argument error is returned without reaching writeOn.
  if (!(frame < c.rows() * c.columns())) return argumentError(message);
  return writeOn<ZytFxClass>(c, [&](ZytFxClass& o) { (o.*setter)((u16)frame); });
}

// Rows or columns: the start and end frames are pulled into the new grid
// first, through the family's own setters.
ZyResult setGrid(const FxClass& c, u32 count, u32 other, const char* message, void (ZytFxClass::*setter)(u32)) {
  if (count == 0) return argumentError(message);
  const u32 frames = count * other;
  const u32 start = c.startFrame(), end = c.endFrame();
  // Take a grid of 4 rows by 4 columns with start 2 and end 15, cut to 2 rows. frames is 2 * 4 =
  // 8, so start stays and end becomes 7, which setEndFrame accepts because the old grid of 16
  // still stands. The new count is written last; written first, it would leave the end frame
  // outside the grid until the setter ran. Growing the grid moves neither frame.
  if (start >= frames) c.setStartFrame(frames - 1);
  if (end >= frames) c.setEndFrame(frames - 1);
  return writeOn<ZytFxClass>(c, [&](ZytFxClass& o) { (o.*setter)(count); });
}

// The entry's class, required; null (0x80040703 raised) otherwise.
bool storedEntry(const FxSequenceEntry& entry, ZytFxSequenceEntry& out) {
  ZytOIDRef<> cls;
  // out is filled only on success. The bool drops the error code, so callers that return a
  // ZyResult fetch it with Utils::lastError() at once, before another call can replace it.
  if (ZY_FAILED(refCastRequired(TYPE_FX_CLASS, entry.fxClass, cls))) return false;
  out.cls = cls;
  out.lifetime = ZytFxParameter{entry.lifetimeMean, entry.lifetimeRange, (u32)entry.lifetimeDistribution};
  return true;
}

ZyResult setRange(const FxSourceCuboid& s, const Vec3f& range, const char* message,
                  void (ZytFxSourceCuboid::*setter)(const Vec3f&)) {
  // x, y and z must all pass before the vector is written, so a range is replaced whole or kept
  // whole. The tolerance of notBelowZero applies here too.
  for (float component : {range.x, range.y, range.z})
    if (!notBelowZero(component)) return argumentError(message);
  return writeOn<ZytFxSourceCuboid>(s, [&](ZytFxSourceCuboid& o) { (o.*setter)(range); });
}

ZyResult setDistribution(const FxSourceCuboid& s, u32 axis, s32 code,
                         ZyResult (ZytFxSourceCuboid::*setter)(u32, u32)) {
  // The handle comes first here, unlike in setRange: an empty handle with axis 7 gets the resolve
  // failure, not ZY_E_INVALIDARG. Axes run from 0 to 2, and the setter's own result is returned
  // for the code.
  ZytFxSourceCuboid* o = nullptr;
  const ZyResult r = resolveAs(s, o);
  if (ZY_FAILED(r)) return r;
  if (axis > 2) return ZY_E_INVALIDARG;
  return (o->*setter)(axis, (u32)code);
}

}  // namespace

// ------------------------------------------------------------------ classes

FxClass FxClass::cast(const Object& object) { return castIsA<FxClass>(object, TYPE_FX_CLASS); }

Vec4f FxClass::startColor() const { return readOf<ZytFxClass>(*this, [](ZytFxClass& o) { return o.startColour(); }); }
ZyResult FxClass::setStartColor(const Vec4f& c) const { return setColour(*this, c, &ZytFxClass::setStartColour); }
Vec4f FxClass::endColor() const { return readOf<ZytFxClass>(*this, [](ZytFxClass& o) { return o.endColour(); }); }
ZyResult FxClass::setEndColor(const Vec4f& c) const { return setColour(*this, c, &ZytFxClass::setEndColour); }

s32 FxClass::colorInterpType() const {
  return readOf<ZytFxClass>(*this, [](ZytFxClass& o) { return (s32)o.colourInterpolation(); });
}
ZyResult FxClass::setColorInterpType(s32 type) const {
  return setWord(*this, type, &ZytFxClass::setColourInterpolation);
}
s32 FxClass::colorCountType() const {
  return readOf<ZytFxClass>(*this, [](ZytFxClass& o) { return (s32)o.colourCountType(); });
}
ZyResult FxClass::setColorCountType(s32 type) const { return setWord(*this, type, &ZytFxClass::setColourCountType); }

float FxClass::colorLoop() const { return readOf<ZytFxClass>(*this, [](ZytFxClass& o) { return o.colourLoop(); }); }
ZyResult FxClass::setColorLoop(float loop) const {
  return setChecked(*this, loop, isPositive, "color loop must be positive", &ZytFxClass::setColourLoop);
}

Texture FxClass::texture() const {
  return readOf<ZytFxClass>(*this, [](ZytFxClass& o) { return handleFor<Texture>(o.texture()); });
}
ZyResult FxClass::setTexture(const Texture& texture) const {
  ZytFxClass* o = nullptr;
  ZyResult r = resolveAs(*this, o);
  if (ZY_FAILED(r)) return r;
  ZytOIDRef<> t;
  // Null is allowed: refCast then leaves t null and the class ends up with no texture. An object
  // of another type fails here, before the old texture is replaced.
  r = refCast(TYPE_TEXTURE, texture, t);
  if (ZY_FAILED(r)) return r;
  o->setTexture(t);
  return ZY_OK;
}

Vec2f FxClass::textureOrigin() const {
  return readOf<ZytFxClass>(*this, [](ZytFxClass& o) { return o.windowOrigin(); });
}
ZyResult FxClass::setTextureOrigin(const Vec2f& origin) const {
  return writeOn<ZytFxClass>(*this, [&](ZytFxClass& o) { o.setWindowOrigin(origin); });
}
Vec2f FxClass::textureExtent() const { return readOf<ZytFxClass>(*this, [](ZytFxClass& o) { return o.windowSize(); }); }
ZyResult FxClass::setTextureExtent(const Vec2f& extent) const {
  return writeOn<ZytFxClass>(*this, [&](ZytFxClass& o) { o.setWindowSize(extent); });
}

u32 FxClass::rows() const { return readOf<ZytFxClass>(*this, [](ZytFxClass& o) { return o.rows(); }); }
ZyResult FxClass::setRows(u32 rows) const {
  // The columns are read only for a nonzero count, so a count of 0 raises just the argument error,
  // even on a handle that does not load.
  return setGrid(*this, rows, rows ? columns() : 0, "rows must be greater than 0", &ZytFxClass::setRows);
}
u32 FxClass::columns() const { return readOf<ZytFxClass>(*this, [](ZytFxClass& o) { return o.columns(); }); }
ZyResult FxClass::setColumns(u32 columns) const {
  return setGrid(*this, columns, columns ? rows() : 0, "columns must be greater than 0", &ZytFxClass::setColumns);
}

u32 FxClass::startFrame() const {
  return readOf<ZytFxClass>(*this, [](ZytFxClass& o) { return (u32)o.startFrame(); });
}
ZyResult FxClass::setStartFrame(u32 frame) const {
  return setFrame(*this, frame, "Start frame must be < numFrames", &ZytFxClass::setStartFrame);
}
u32 FxClass::endFrame() const { return readOf<ZytFxClass>(*this, [](ZytFxClass& o) { return (u32)o.endFrame(); }); }
ZyResult FxClass::setEndFrame(u32 frame) const {
  return setFrame(*this, frame, "End frame must be < numFrames", &ZytFxClass::setEndFrame);
}

s32 FxClass::frameInterpType() const {
  return readOf<ZytFxClass>(*this, [](ZytFxClass& o) { return (s32)o.frameInterpolation(); });
}
ZyResult FxClass::setFrameInterpType(s32 type) const {
  return setWord(*this, type, &ZytFxClass::setFrameInterpolation);
}
s32 FxClass::frameCountType() const {
  return readOf<ZytFxClass>(*this, [](ZytFxClass& o) { return (s32)o.frameCountType(); });
}
ZyResult FxClass::setFrameCountType(s32 type) const { return setWord(*this, type, &ZytFxClass::setFrameCountType); }

float FxClass::frameLoop() const { return readOf<ZytFxClass>(*this, [](ZytFxClass& o) { return o.frameLoop(); }); }
ZyResult FxClass::setFrameLoop(float loop) const {
  return setChecked(*this, loop, isPositive, "frame loop must be positive", &ZytFxClass::setFrameLoop);
}

float FxClass::restitution() const {
  return readOf<ZytFxClass>(*this, [](ZytFxClass& o) { return o.restitution(); });
}
ZyResult FxClass::setRestitution(float restitution) const {
  return setChecked(*this, restitution, withinUnit, "Restitution must be 0<=x<=1", &ZytFxClass::setRestitution);
}

float FxClass::mass() const { return readOf<ZytFxClass>(*this, [](ZytFxClass& o) { return o.mass(); }); }
ZyResult FxClass::setMass(float mass) const {
  return setChecked(*this, mass, isPositive, "Mass must be positive", &ZytFxClass::setMass);
}

float FxClass::resist1() const { return readOf<ZytFxClass>(*this, [](ZytFxClass& o) { return o.resist1(); }); }
ZyResult FxClass::setResist1(float resist) const {
  // notNegative has no tolerance: 0 passes and the smallest negative number is refused, whereas
  // notBelowZero lets values through down to the tolerance.
  return setChecked(*this, resist, notNegative, "Resist1 cannot be less than 0", &ZytFxClass::setResist1);
}
float FxClass::resist2() const { return readOf<ZytFxClass>(*this, [](ZytFxClass& o) { return o.resist2(); }); }
ZyResult FxClass::setResist2(float resist) const {
  return setChecked(*this, resist, notNegative, "Resist2 cannot be less than 0", &ZytFxClass::setResist2);
}
float FxClass::springStiffness() const {
  return readOf<ZytFxClass>(*this, [](ZytFxClass& o) { return o.springStiffness(); });
}
ZyResult FxClass::setSpringStiffness(float stiffness) const {
  return setChecked(*this, stiffness, notNegative, "SpringStiffness cannot be less than 0",
                    &ZytFxClass::setSpringStiffness);
}

s32 FxClass::collide() const { return readOf<ZytFxClass>(*this, [](ZytFxClass& o) { return (s32)o.collide(); }); }
ZyResult FxClass::setCollide(s32 collide) const { return setWord(*this, collide, &ZytFxClass::setCollide); }
s32 FxClass::blend() const { return readOf<ZytFxClass>(*this, [](ZytFxClass& o) { return (s32)o.blend(); }); }
ZyResult FxClass::setBlend(s32 blend) const { return setWord(*this, blend, &ZytFxClass::setBlend); }

// ---------------------------------------------------------- point particles

FxClassParticle::FxClassParticle(const char* name) {
  adoptSid(findNamedSid(name, classNameOf<ZytFxClassParticle>()));
}
FxClassParticle FxClassParticle::find(const char* name) {
  return findByName<FxClassParticle>(name, classNameOf<ZytFxClassParticle>());
}
FxClassParticle FxClassParticle::cast(const Object& object) {
  // The exact cast keeps the other kinds of class out: a sequence is accepted by FxClass::cast,
  // which takes the whole family, but not here.
  return castExact<FxClassParticle>(object, TYPE_FX_CLASS_PARTICLE);
}
FxClassParticle FxClassParticle::create(const char* name, const Database& database) {
  return createObject<FxClassParticle>(name, classNameOf<ZytFxClassParticle>(), database, INTERN_WITH_REFERENCES,
                                       [] { return new (std::nothrow) ZytFxClassParticle(); });
}

float FxClassParticle::aspectRatio() const {
  return readOf<ZytFxClassParticle>(*this, [](ZytFxClassParticle& o) { return o.aspectRatio(); });
}
ZyResult FxClassParticle::setAspectRatio(float ratio) const {
  if (!notBelowZero(ratio)) return argumentError("Aspect ratio must be >=0");
  return writeOn<ZytFxClassParticle>(*this, [&](ZytFxClassParticle& o) { o.setAspectRatio(ratio); });
}

FxInitialAndDelta FxClassParticle::radius() const {
  return readOf<ZytFxClassParticle>(*this, [](ZytFxClassParticle& o) {
    return FxInitialAndDelta{valueOf(o.initialRadius()), valueOf(o.deltaRadius())};
  });
}
ZyResult FxClassParticle::setRadius(const FxInitialAndDelta& radius) const {
  ZytFxClassParticle* o = nullptr;
  const ZyResult r = resolveAs(*this, o);
  if (ZY_FAILED(r)) return r;
  // All the checks come before both writes, so a refused delta cannot leave a new initial radius
  // beside the old delta. The delta's mean is not checked and may be negative: initial mean 2 and
  // range 0.5 with delta mean -1 and range 0 goes through when the tolerance is above 0. The
  // handle was resolved first, so its failure wins over a bad value.
  if (!isPositive(radius.initial.mean)) return argumentError("Initial radius must be >0");
  if (!notBelowZero(radius.initial.range)) return argumentError("Inital radius range must be >=0");
  if (!notBelowZero(radius.delta.range)) return argumentError("Delta radius range must be >=0");
  o->setInitialRadius(parameterOf(radius.initial));
  o->setDeltaRadius(parameterOf(radius.delta));
  return ZY_OK;
}

FxInitialAndDelta FxClassParticle::orientation() const {
  return readOf<ZytFxClassParticle>(*this, [](ZytFxClassParticle& o) {
    return FxInitialAndDelta{valueOf(o.initialOrientation()), valueOf(o.deltaOrientation())};
  });
}
ZyResult FxClassParticle::setOrientation(const FxInitialAndDelta& orientation) const {
  ZytFxClassParticle* o = nullptr;
  const ZyResult r = resolveAs(*this, o);
  if (ZY_FAILED(r)) return r;
  // Only the two ranges are limited; both means may have either sign. As in setRadius, nothing is
  // written until both checks have passed.
  if (!notBelowZero(orientation.initial.range)) return argumentError("Inital orientation range must be >=0");
  if (!notBelowZero(orientation.delta.range)) return argumentError("Delta orientation range must be >=0");
  o->setInitialOrientation(parameterOf(orientation.initial));
  o->setDeltaOrientation(parameterOf(orientation.delta));
  return ZY_OK;
}

// ---------------------------------------------------------------- sequences

FxClassSequence::FxClassSequence(const char* name) {
  adoptSid(findNamedSid(name, classNameOf<ZytFxClassSequence>()));
}
FxClassSequence FxClassSequence::find(const char* name) {
  return findByName<FxClassSequence>(name, classNameOf<ZytFxClassSequence>());
}
FxClassSequence FxClassSequence::cast(const Object& object) {
  return castExact<FxClassSequence>(object, TYPE_FX_CLASS_SEQUENCE);
}

FxClassSequence FxClassSequence::create(const char* name, const Database& database) {
  return createObject<FxClassSequence>(name, classNameOf<ZytFxClassSequence>(), database, INTERN_WITH_REFERENCES,
                                       [] { return new (std::nothrow) ZytFxClassSequence(); });
}

FxClassSequence FxClassSequence::create(const char* name, const FxSequenceEntry& entry, const Database& database) {
  ZytFxSequenceEntry stored;
  // The entry is converted first, so a missing or wrongly typed class ends the call before
  // createObject is reached.
  if (!storedEntry(entry, stored)) return FxClassSequence();
  return createObject<FxClassSequence>(name, classNameOf<ZytFxClassSequence>(), database, INTERN_WITH_REFERENCES,
                                       [&stored] {
                                         // The new object belongs to this lambda until it is
                                         // returned. If the entry cannot be inserted, the object
                                         // is deleted here and createObject gets a null, so it is
                                         // not handed a sequence that lacks its entry. stored is
                                         // captured by reference, so the lambda must run before
                                         // create returns.
                                         ZytFxClassSequence* s = new (std::nothrow) ZytFxClassSequence();
                                         if (s && !s->insertEntry(stored)) {
                                           delete s;
                                           s = nullptr;
                                         }
                                         return s;
                                       });
}

s32 FxClassSequence::size() const {
  return readOf<ZytFxClassSequence>(*this, [](ZytFxClassSequence& o) { return (s32)o.entryCount(); });
}

FxSequenceEntry FxClassSequence::entry(u32 index) const {
  return readOf<ZytFxClassSequence>(*this, [index](ZytFxClassSequence& o) {
    // Past the end the answer is a default entry, and no error is raised here. Compare the index
    // with size() to tell it from a stored one.
    if (index >= o.entryCount()) return FxSequenceEntry();
    const ZytFxSequenceEntry& e = o.entryAt(index);
    return FxSequenceEntry(handleFor<FxClass>(e.cls), e.lifetime.mean, e.lifetime.spread,
                           (s32)e.lifetime.distribution);
  });
}

ZyResult FxClassSequence::setEntry(u32 index, const FxSequenceEntry& entry) const {
  ZytFxClassSequence* o = nullptr;
  const ZyResult r = resolveAs(*this, o);
  if (ZY_FAILED(r)) return r;
  ZytFxSequenceEntry stored;
  if (!storedEntry(entry, stored)) return Utils::lastError();
  // Replaces an existing entry only: with two entries, 0 and 1 are accepted and 2 is refused, and
  // addEntry is the way to grow the sequence. This test comes third, so a bad handle or a bad
  // class is reported ahead of a bad index.
  if (index >= o->entryCount()) return argumentError("Invalid array index");
  o->setEntry(index, stored);
  return ZY_OK;
}

ZyResult FxClassSequence::addEntry(const FxSequenceEntry& entry) const {
  ZytFxClassSequence* o = nullptr;
  const ZyResult r = resolveAs(*this, o);
  if (ZY_FAILED(r)) return r;
  ZytFxSequenceEntry stored;
  if (!storedEntry(entry, stored)) return Utils::lastError();
  // A false from insertEntry is taken as lack of memory. It is raised as well as returned, so
  // Utils::lastError() agrees with the result.
  return o->insertEntry(stored) ? ZY_OK : Utils::raiseError(ZY_E_OUTOFMEMORY);
}

ZyResult FxClassSequence::clear() const {
  return writeOn<ZytFxClassSequence>(*this, [](ZytFxClassSequence& o) { o.clear(); });
}

// ------------------------------------------------------------------ sources

FxSource FxSource::cast(const Object& object) { return castIsA<FxSource>(object, TYPE_FX_SOURCE); }

float FxSource::generationRate() const {
  return readOf<ZytFxSource>(*this, [](ZytFxSource& o) { return o.generationRate(); });
}
ZyResult FxSource::setGenerationRate(float rate) const {
  return writeOn<ZytFxSource>(*this, [rate](ZytFxSource& o) { o.setGenerationRate(rate); });
}
Vec3f FxSource::gravity() const { return readOf<ZytFxSource>(*this, [](ZytFxSource& o) { return o.gravity(); }); }
ZyResult FxSource::setGravity(const Vec3f& gravity) const {
  return writeOn<ZytFxSource>(*this, [&](ZytFxSource& o) { o.setGravity(gravity); });
}
FxClassSequence FxSource::fxClassSequence() const {
  return readOf<ZytFxSource>(*this, [](ZytFxSource& o) { return handleFor<FxClassSequence>(o.classSequence()); });
}
ZyResult FxSource::setFxClassSequence(const FxClassSequence& sequence) const {
  ZytFxSource* o = nullptr;
  ZyResult r = resolveAs(*this, o);
  if (ZY_FAILED(r)) return r;
  ZytOIDRef<> s;
  // The sequence is required here, while setTexture and FxSourceCuboid::create use refCast and
  // accept a null. On failure the source keeps the sequence it had.
  r = refCastRequired(TYPE_FX_CLASS_SEQUENCE, sequence, s);
  if (ZY_FAILED(r)) return r;
  o->setClassSequence(s);
  return ZY_OK;
}

FxSourceCuboid::FxSourceCuboid(const char* name) {
  adoptSid(findNamedSid(name, classNameOf<ZytFxSourceCuboid>()));
  // Bound only to a source that loads.
  if (m_sid && !peekImpl<ZytFxSourceCuboid>(*this)) *this = FxSourceCuboid();
}
FxSourceCuboid FxSourceCuboid::find(const char* name) {
  return findByName<FxSourceCuboid>(name, classNameOf<ZytFxSourceCuboid>());
}
FxSourceCuboid FxSourceCuboid::cast(const Object& object) {
  return castExact<FxSourceCuboid>(object, TYPE_FX_SOURCE_CUBOID);
}

FxSourceCuboid FxSourceCuboid::create(const char* name, const FxClassSequence& sequence, const Database& database) {
  ZytOIDRef<> s;
  // A null sequence passes refCast and leaves s null; the factory then skips setClassSequence and
  // the source starts with what its constructor gave it. A handle of the wrong type returns an
  // empty source before anything is made.
  if (ZY_FAILED(refCast(TYPE_FX_CLASS_SEQUENCE, sequence, s))) return FxSourceCuboid();
  return createObject<FxSourceCuboid>(name, classNameOf<ZytFxSourceCuboid>(), database, INTERN_WITH_REFERENCES,
                                      [&s] {
                                        ZytFxSourceCuboid* c = new (std::nothrow) ZytFxSourceCuboid();
                                        if (c && !s.isNull()) c->setClassSequence(s);
                                        return c;
                                      });
}

FxSourceCuboid FxSourceCuboid::create(const char* name, const Database& database) {
  // The empty sequence is a valid argument to the other overload; setFxClassSequence can supply
  // one later.
  return create(name, FxClassSequence(), database);
}

Vec3f FxSourceCuboid::locationRange() const {
  return readOf<ZytFxSourceCuboid>(*this, [](ZytFxSourceCuboid& o) { return o.shape().locationRange; });
}
ZyResult FxSourceCuboid::setLocationRange(const Vec3f& range) const {
  return setRange(*this, range, "Location range must be >= 0", &ZytFxSourceCuboid::setLocationRange);
}
Vec3f FxSourceCuboid::velocity() const {
  return readOf<ZytFxSourceCuboid>(*this, [](ZytFxSourceCuboid& o) { return o.shape().velocity; });
}
ZyResult FxSourceCuboid::setVelocity(const Vec3f& velocity) const {
  // A velocity may be negative along an axis, so it skips the test that setVelocityRange makes
  // through setRange.
  return writeOn<ZytFxSourceCuboid>(*this, [&](ZytFxSourceCuboid& o) { o.setVelocity(velocity); });
}
Vec3f FxSourceCuboid::velocityRange() const {
  return readOf<ZytFxSourceCuboid>(*this, [](ZytFxSourceCuboid& o) { return o.shape().velocityRange; });
}
ZyResult FxSourceCuboid::setVelocityRange(const Vec3f& range) const {
  return setRange(*this, range, "Velocity range must be >= 0", &ZytFxSourceCuboid::setVelocityRange);
}

s32 FxSourceCuboid::locationDist(u32 axis) const {
  return readOf<ZytFxSourceCuboid>(*this, [axis](ZytFxSourceCuboid& o) { return (s32)o.getLocationDistribution(axis); });
}
ZyResult FxSourceCuboid::setLocationDist(u32 axis, s32 code) const {
  return setDistribution(*this, axis, code, &ZytFxSourceCuboid::setLocationDistribution);
}
s32 FxSourceCuboid::velocityDist(u32 axis) const {
  return readOf<ZytFxSourceCuboid>(*this, [axis](ZytFxSourceCuboid& o) { return (s32)o.getVelocityDistribution(axis); });
}
ZyResult FxSourceCuboid::setVelocityDist(u32 axis, s32 code) const {
  return setDistribution(*this, axis, code, &ZytFxSourceCuboid::setVelocityDistribution);
}

bool FxSourceCuboid::worldVelocity() const {
  // The switch is held in the shape's flags word, and comparing the masked word with 0 gives a
  // plain bool. addEmitterVelocity reads the same word with its own mask.
  return readOf<ZytFxSourceCuboid>(
      *this, [](ZytFxSourceCuboid& o) { return (o.shape().flags & FxCuboidShape::WORLD_VELOCITY) != 0; });
}
ZyResult FxSourceCuboid::setWorldVelocity(bool on) const {
  return writeOn<ZytFxSourceCuboid>(*this, [on](ZytFxSourceCuboid& o) { o.setWorldVelocity(on); });
}
bool FxSourceCuboid::addEmitterVelocity() const {
  return readOf<ZytFxSourceCuboid>(
      *this, [](ZytFxSourceCuboid& o) { return (o.shape().flags & FxCuboidShape::ADD_EMITTER_VELOCITY) != 0; });
}
ZyResult FxSourceCuboid::setAddEmitterVelocity(bool on) const {
  return writeOn<ZytFxSourceCuboid>(*this, [on](ZytFxSourceCuboid& o) { o.setAddEmitterVelocity(on); });
}

// ---------------------------------------------------------------- instances

FxInstance::FxInstance(const char* name) { adoptSid(findNamedSid(name, classNameOf<ZytFxInstance>())); }
FxInstance FxInstance::find(const char* name) { return findByName<FxInstance>(name, classNameOf<ZytFxInstance>()); }
FxInstance FxInstance::cast(const Object& object) { return castExact<FxInstance>(object, TYPE_FX_INSTANCE); }

FxInstance FxInstance::create(const char* name, const FxSource& source, const Group& group,
                              const Database& database) {
  ZytOIDRef<> sourceRef, groupRef;
  // Both references are checked before anything is made. The source may be null, and fxSource then
  // has nothing to name until one is set; the group is required and must pass as TYPE_MOVER. A
  // failure of either returns an empty instance.
  if (ZY_FAILED(refCast(TYPE_FX_SOURCE, source, sourceRef))) return FxInstance();
  if (ZY_FAILED(refCastRequired(TYPE_MOVER, group, groupRef))) return FxInstance();
  // groupRef goes both to the constructor and to createLinked, so the object and the link step
  // work with the same group. The factory captures the local references and must run before create
  // returns. The last lambda detaches an instance by giving it a null parent.
  return createLinked<FxInstance, ZytFxInstance>(
      name, classNameOf<ZytFxInstance>(), database, INTERN_WITH_REFERENCES, groupRef,
      [&] { return new (std::nothrow) ZytFxInstance(groupRef, sourceRef); },
      [](ZytFxInstance* i) { i->setParent(ZytOIDRef<>()); });
}

FxSource FxInstance::fxSource() const {
  // The source is held in the instance's geomRef, so it is read from there and wrapped as an
  // FxSource handle.
  return readOf<ZytFxInstance>(*this, [](ZytFxInstance& o) { return handleFor<FxSource>(o.geomRef()); });
}
float FxInstance::generationRate() const {
  return readOf<ZytFxInstance>(*this, [](ZytFxInstance& o) { return o.getGenerationRate(); });
}
ZyResult FxInstance::setGenerationRate(float rate) const {
  // This writes to the instance, not to the source's own generationRate, so other instances of
  // that source are not touched. The override switch is a separate call, setOverrideGenRate.
  return writeOn<ZytFxInstance>(*this, [rate](ZytFxInstance& o) { o.setGenerationRate(rate); });
}
bool FxInstance::overrideGenRate() const {
  return readOf<ZytFxInstance>(*this, [](ZytFxInstance& o) { return o.overridesGenerationRate() != 0; });
}
ZyResult FxInstance::setOverrideGenRate(bool on) const {
  // The object takes the switch as a number: true is written as 1, and overrideGenRate reads a
  // nonzero value as true.
  return writeOn<ZytFxInstance>(*this, [on](ZytFxInstance& o) { o.setOverrideGenerationRate(on ? 1 : 0); });
}

}  // namespace Zy
