/*
 * Renders definitions as indented text into one growing memory buffer and hands that buffer to a
 * stream. Everything printed passes through text(), which appends at m_size; the helpers for
 * names, numbers and blocks are built on it. Trouble met while rendering is not returned on the
 * spot but kept in m_unwritable and m_outOfMemory, which writeEntityDef reads at the end, either
 * keeping the definition or cutting the buffer back to where it began. writeSchema lets text pile
 * up over several definitions by setting m_batching, while a lone writeEntityDef flushes at once.
 */
#include "game/schema/schemawriter.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "api/apilight.h"
#include "api/apiregion.h"
#include "game/schema/schemaplace.h"
#include "net/stream.h"

namespace Zy {

namespace {

// Pending text goes to the stream once it is this long.
const u32 kFlushSize = 64 * 1024;
// Shared by translation, rotation and scale in transformBlock. Rotation is compared in radians,
// where 0.001 is about 0.057 degrees.
const float kTolerance = 0.001f;

// Radians to degrees as the text prints them.
float degrees(float radians) { return radians * 180.0f * 0.31830987f; }

Vec3f degrees(const Vec3f& v) { return Vec3f{degrees(v.x), degrees(v.y), degrees(v.z)}; }

// The stored reference of our own items; for those of another
// implementation, the names of whatever the handle binds.
ObjRefBase referenceOf(const ObjRefBase* stored, const Object& handle) {
  // Callers pass null for the stored reference when the cast to our own implementation class
  // fails.
  ObjRefBase reference;
  if (stored)
    reference.copyFrom(*stored);
  else
    reference.setObject(handle);
  return reference;
}

}  // namespace

// No buffer is allocated here; the first text() that adds something gets one through reserve(). A
// null stream is accepted and only answered later, by writeEntityDef.
SchemaFileWriter::SchemaFileWriter(Net::WriteStream* stream, u32 options, Com::Unknown* context)
    : SchemaWriter(options, context),
      m_stream(stream),
      m_level(0),
      m_buffer(nullptr),
      m_size(0),
      m_capacity(0),
      m_outOfMemory(false),
      m_unwritable(false),
      m_batching(false),
      m_streamFailed(false) {}

// The flush must come first, as it needs both the buffer and the stream. Its answer is lost here,
// so a caller learns of a refused write only from the write methods.
SchemaFileWriter::~SchemaFileWriter() {
  flush();
  delete[] m_buffer;
  m_stream.reset();
}

// ------------------------------------------------------------------ output

bool SchemaFileWriter::reserve(u32 more) {
  // The sum is taken in 64 bits, so a large piece cannot wrap around and seem to fit.
  if (m_size + (u64)more <= m_capacity) return true;
  // Starts at 65536 and doubles: with 60000 bytes held and 10000 more wanted, 70000 does not fit
  // and the buffer grows to 131072.
  u64 grown = m_capacity ? m_capacity : kFlushSize;
  while (grown < m_size + (u64)more) grown *= 2;
  // Doubling from 65536 gives powers of two, so this limit makes 536870912 the largest buffer and
  // the cast to u32 below loses nothing. A size over the limit is treated like a failed
  // allocation.
  char* bigger = grown <= 0x3FFFFFFu ? new (std::nothrow) char[grown] : nullptr;
  if (!bigger) {
    // The old buffer and its text stay intact. text() drops the piece and rendering goes on, until
    // writeEntityDef sees the flag and discards the definition.
    m_outOfMemory = true;
    return false;
  }
  if (m_size) std::memcpy(bigger, m_buffer, m_size);
  delete[] m_buffer;
  m_buffer = bigger;
  m_capacity = (u32)grown;
  return true;
}

void SchemaFileWriter::text(const char* t, u32 n) {
  // Nothing to add: the buffer may not be there yet (or could not be had).
  if (n == 0 || !reserve(n)) return;
  std::memcpy(m_buffer + m_size, t, n);
  m_size += n;
}
void SchemaFileWriter::text(const char* t) { text(t, (u32)std::strlen(t)); }

// Four blanks for each level; raise() and lower() around a block set the depth.
void SchemaFileWriter::indent() {
  for (s32 i = 0; i < m_level; ++i) text("    ", 4);
}

// An empty text still gets the indent, so a separating line inside a block holds blanks before its
// line end.
void SchemaFileWriter::line(const char* t) {
  indent();
  text(t);
  endLine();
}

// A name the reader would take back as another: a double quote in it ends
// the literal, and a backslash before the closing quote keeps it open.
void SchemaFileWriter::quoted(const char* name) {
  const size_t n = std::strlen(name);
  if (std::strchr(name, '"') || (n > 0 && name[n - 1] == '\\')) m_unwritable = true;
  text("\"", 1);
  text(name, (u32)n);
  text("\"", 1);
}

// Six decimals, or as many more as the value needs to read back the same;
// never an exponent, which the reader does not take.
void SchemaFileWriter::number(float value) {
  // The 0 merely fills the place of an infinity or NaN; the flag keeps it from reaching the
  // stream.
  if (!std::isfinite(value)) {
    m_unwritable = true;
    text("0");
    return;
  }
  char digits[128];
  // A value that is a whole number of millionths prints exactly in six.
  const double millionths = (double)value * 1e6;
  // 0.5 gives 500000 and is exact, so the loop stops at "0.500000" without reading it back. The
  // bound of 9e15 stays below 2^53, up to which a double holds whole numbers exactly.
  bool exact = std::fabs(millionths) < 9e15 && millionths == std::nearbyint(millionths);
  // 0.1f is not a whole number of millionths, but "0.100000" reads back as the same float and ends
  // the loop at once. 1e-7f prints as "0.000000" first, which reads back as 0, and needs a seventh
  // decimal. Even the largest float with 60 decimals fits the 128 characters.
  for (int decimals = 6;; ++decimals) {
    std::snprintf(digits, sizeof digits, "%.*f", decimals, (double)value);
    if (exact || (float)std::strtod(digits, nullptr) == value || decimals >= 60) break;
  }
  text(digits);
}

void SchemaFileWriter::integer(long value) {
  char digits[32];
  std::snprintf(digits, sizeof digits, "%ld", value);
  text(digits);
}

void SchemaFileWriter::vec3(const Vec3f& v) {
  text("vec3f(");
  number(v.x);
  text(", ");
  number(v.y);
  text(", ");
  number(v.z);
  text(")");
}

void SchemaFileWriter::vec2(float x, float y) {
  text("vec2f(");
  number(x);
  text(", ");
  number(y);
  text(")");
}

void SchemaFileWriter::objectRef(const Utils::String& typeName, const Utils::String& objectName) {
  text("zyobject(");
  quoted(typeName.cStr());
  text(", ");
  quoted(objectName.cStr());
  text(")");
}

// A keyword, a blank and a quoted name on a line.
void SchemaFileWriter::keyed(const char* key, const char* value) {
  indent();
  text(key);
  text(" ");
  quoted(value);
  endLine();
}

void SchemaFileWriter::objectLine(const char* key, const ObjRefBase& reference) {
  indent();
  text(key);
  text(" ");
  objectRef(reference.typeName(), reference.objectName());
  endLine();
}

// Leaves the line open: the caller prints the value and then calls endLine().
void SchemaFileWriter::attributeStart(const char* name) {
  indent();
  quoted(name);
  text(" ");
}

void SchemaFileWriter::booleanAttribute(const char* name, bool value) {
  attributeStart(name);
  text(value ? "true" : "false");
  endLine();
}

void SchemaFileWriter::numberAttribute(const char* name, float value) {
  attributeStart(name);
  number(value);
  endLine();
}

bool SchemaFileWriter::flush() {
  // With nothing pending the answer still tells of an earlier failure, because m_streamFailed is
  // never cleared.
  if (m_size == 0) return !m_streamFailed;
  u32 written = 0;
  const int ok = m_stream ? m_stream->write(m_buffer, m_size, &written) : 0;
  // A write that takes only part of the text counts as refused, as does a missing stream.
  if (!ok || written != m_size) m_streamFailed = true;
  // Pending text is dropped even after a failure, so it is not sent a second time.
  m_size = 0;
  return !m_streamFailed;
}

// ------------------------------------------------------------- definitions

ZyResult SchemaFileWriter::writeSchema(SchemaEd* schema) {
  // While this is set, writeEntityDef flushes only once 65536 bytes are pending. It has to be
  // cleared again afterwards, or a later single definition could stay in the buffer.
  m_batching = true;
  ZyResult r = SchemaWriter::writeSchema(schema);
  m_batching = false;
  // Sends the remainder below the flush size. A stream failure replaces whatever result the
  // definitions gave.
  if (!flush()) r = ZY_E_SHORT_WRITE;
  return r;
}

ZyResult SchemaFileWriter::writeEntityDef(SchemaEntityDefEd2* definition) {
  if (!definition) return ZY_E_FAIL;
  if (!m_stream) return ZY_E_INVALIDARG;
  // During a batch, earlier definitions may be waiting in front of this one; the mark lets a
  // refusal cut off this definition alone.
  const u32 start = m_size;
  // Both flags belong to one definition, so a refused one does not condemn the next.
  // m_streamFailed is left alone, as it concerns the stream.
  m_unwritable = false;
  m_outOfMemory = false;
  const s32 level = m_level;

  indent();
  text("entity ");
  quoted(definition->name().cStr());
  const u32 parents = definition->parentCount();
  for (u32 i = 0; i < parents; ++i) {
    ComRef<SchemaEntityDefEd2> parent;
    definition->parent2(i, parent.out());
    text(i == 0 ? " extends " : ", ");
    quoted(parent ? parent->name().cStr() : "");
  }
  text(" {");
  endLine();
  line("");
  raise();
  properties(definition);
  line("");
  if (options() & WRITE_ASSETS) assetLists(definition);
  if (options() & WRITE_INSTANCES) instances(definition);
  if (options() & WRITE_PLACEMENT) placement(definition);
  lower();
  line("}");
  line("");
  m_level = level;

  // Nothing of a definition that cannot be written whole.
  if (m_unwritable || m_outOfMemory) {
    // If 5000 bytes were pending at the start and this definition added 800, the size returns to
    // 5000 and the earlier text still goes out.
    m_size = start;
    return m_outOfMemory ? ZY_E_OUTOFMEMORY : ZY_E_INVALIDARG;
  }
  if ((!m_batching || m_size >= kFlushSize) && !flush()) return ZY_E_SHORT_WRITE;
  // In a batch this also reports a failure from an earlier flush, even if this definition has only
  // been buffered.
  return m_streamFailed ? ZY_E_SHORT_WRITE : ZY_OK;
}

// The has... queries decide whether a property is printed at all, which keeps an explicit
// "cannotMove" distinct from a definition that says nothing about moving.
void SchemaFileWriter::properties(SchemaEntityDefEd2* definition) {
  if (definition->isAbstract()) line("abstract");
  if (definition->hasCanMove()) line(definition->canMove() ? "canMove" : "cannotMove");
  if (definition->hasPersistent()) line(definition->isPersistent() ? "persistent" : "notPersistent");
  if (definition->hasTicking()) line(definition->isTicking() ? "ticking" : "notTicking");
  if (definition->hasTickDelay()) {
    indent();
    text("tickDelay ");
    number(definition->tickDelay());
    endLine();
  }
  if (definition->hasTickPriority()) {
    indent();
    text("tickPriority ");
    integer(definition->tickPriority());
    endLine();
  }
}

void SchemaFileWriter::assetLists(SchemaEntityDefEd2* definition) {
  assetList(definition, ASSETS_LIFETIME);
  assetList(definition, ASSETS_LOAD);
}

void SchemaFileWriter::assetList(SchemaEntityDefEd2* definition, SchemaAssetList list) {
  const bool lifetime = list == ASSETS_LIFETIME;
  const u32 objects = lifetime ? definition->lifetimeAssetCount() : definition->loadAssetCount();
  const u32 entities = lifetime ? definition->lifetimeEntityCount() : definition->loadEntityCount();
  // An empty list prints no block, not even its braces.
  if (objects == 0 && entities == 0) return;
  line(lifetime ? "lifetimeAssets {" : "loadAssets {");
  raise();
  const SchemaEntityImpl* impl = SchemaEntityImpl::from(definition);
  for (u32 i = 0; i < objects; ++i) {
    Object handle;
    if (lifetime)
      definition->lifetimeAsset(i, &handle);
    else
      definition->loadAsset(i, &handle);
    // Entry i of the stored references has to belong to the same asset as index i of the
    // definition's own getters.
    const ObjRefBase reference = referenceOf(impl ? &impl->assetRefs(list)[i] : nullptr, handle);
    indent();
    objectRef(reference.typeName(), reference.objectName());
    endLine();
  }
  for (u32 i = 0; i < entities; ++i) {
    ComRef<SchemaEntityDefEd2> entity;
    if (lifetime)
      definition->lifetimeEntity(i, entity.out());
    else
      definition->loadEntity(i, entity.out());
    // Entities are named by one quoted name in entity(...), whereas the objects above need a type
    // and a name in zyobject(...).
    indent();
    text("entity(");
    quoted(entity ? entity->name().cStr() : "");
    text(")");
    endLine();
  }
  lower();
  line("}");
  line("");
}

void SchemaFileWriter::instances(SchemaEntityDefEd2* definition) {
  const u32 n = definition->instanceDefCount();
  for (u32 i = 0; i < n; ++i) {
    ComRef<SchemaInstanceDefEd> entry;
    definition->instanceDef(i, entry.out());
    if (entry) instance(entry.get());
  }
}

void SchemaFileWriter::instance(SchemaInstanceDefEd* entry) {
  line("instanceDef {");
  raise();
  keyed("description", entry->description().cStr());
  keyed("namePrefix", entry->namePrefix().cStr());
  keyed("nameSuffix", entry->nameSuffix().cStr());
  const SchemaInstanceImpl* impl = SchemaInstanceImpl::from(entry);
  const ObjRefBase used = referenceOf(impl ? &impl->templateRef() : nullptr, entry->templateGeom());
  if (used.isSet()) {
    // A geometry made from a template has no stored record.
    const Geom geom = Geom::cast(used.handle());
    // A valid geometry that is not persistent is written out by its attributes. Otherwise the
    // reference is printed by name, which also covers a name whose handle holds no valid geometry.
    if (geom.isValid() && !geom.isPersistent()) {
      line("templateGeom {");
      raise();
      templateGeom(geom);
      lower();
      line("}");
    } else {
      objectLine("useGeom", used);
    }
  }
  ComRef<SchemaTransformEd> transform;
  entry->transform(transform.out());
  if (transform) transformBlock(transform.get());
  lower();
  line("}");
  line("");
}

void SchemaFileWriter::templateGeom(const Geom& geom) {
  if (Region::cast(geom).isValid()) {
    // Each extent pairs the minimum and maximum of one axis: a box from -2 to 3 in x prints
    // vec2f(-2.000000, 3.000000).
    const Box3f box = geom.box();
    attributeStart("type");
    quoted("Region");
    endLine();
    attributeStart("xextent");
    vec2(box.min.x, box.max.x);
    endLine();
    attributeStart("yextent");
    vec2(box.min.y, box.max.y);
    endLine();
    attributeStart("zextent");
    vec2(box.min.z, box.max.z);
    endLine();
    geomFlags(geom);
  }
  const Light light = Light::cast(geom);
  if (light.isValid()) {
    attributeStart("type");
    quoted("Light");
    endLine();
    attributeStart("color");
    vec3(light.color());
    endLine();
    numberAttribute("radius", light.radius());
    numberAttribute("intensityR", light.intensityR());
    numberAttribute("intensityO", light.intensityO());
    // Angles are held in radians and printed in degrees, like the rotation of a transform.
    numberAttribute("minAngle", degrees(light.minAngle()));
    numberAttribute("maxAngle", degrees(light.maxAngle()));
    geomFlags(geom);
  }
}

void SchemaFileWriter::geomFlags(const Geom& geom) {
  if (!geom.isValid()) return;
  booleanAttribute("visible", geom.visible());
  booleanAttribute("intersectable", geom.intersectable());
  booleanAttribute("collidee", geom.collidee());
  booleanAttribute("collider", geom.collider());
  booleanAttribute("boundsEvent", geom.boundsEvent());
  booleanAttribute("lightable", geom.lightable());
  booleanAttribute("disabled", geom.disabled());
}

void SchemaFileWriter::placement(SchemaEntityDefEd2* definition) {
  ComRef<SchemaPlacementEd2> own;
  definition->placement2(false, own.out());
  if (!own) return;
  line("placement {");
  raise();
  // The puppet view is tried first, and the geometry view only if that fails. A placement offering
  // neither still gets its transform below.
  if (const ComRef<SchemaPlacementPuppetEd> puppet = queryView<SchemaPlacementPuppetEd>(own.get())) {
    const SchemaPlacementPuppetImpl* impl = dynamic_cast<SchemaPlacementPuppetImpl*>(puppet.get());
    const ObjRefBase model = referenceOf(impl ? &impl->modelRef() : nullptr, puppet->model());
    const ObjRefBase animation = referenceOf(impl ? &impl->animationRef() : nullptr, puppet->animation());
    const ObjRefBase machine = referenceOf(impl ? &impl->machineRef() : nullptr, puppet->machine());
    line("markerPuppet {");
    raise();
    if (model.isSet()) objectLine("markerModel", model);
    if (animation.isSet()) objectLine("markerAnim", animation);
    if (machine.isSet()) objectLine("markerZYAM", machine);
    ComRef<AnimationMode> mode;
    mode.adopt(puppet->animMode());
    if (const ComRef<AnimationModeEd> named = queryView<AnimationModeEd>(mode.get())) {
      // The string is kept in a local so that the text pointer stays valid while keyed() prints
      // it; a null text is printed as an empty name.
      const Zy::String name = named->name();
      keyed("markerAnimMode", name.text() ? name.text() : "");
    }
    lower();
    line("}");
  } else if (const ComRef<SchemaPlacementGeomEd> geom = queryView<SchemaPlacementGeomEd>(own.get())) {
    const SchemaPlacementGeomImpl* impl = dynamic_cast<SchemaPlacementGeomImpl*>(geom.get());
    const ObjRefBase reference = referenceOf(impl ? &impl->geomRef() : nullptr, geom->geom());
    line("markerGeom {");
    raise();
    if (reference.isSet()) objectLine("markerModel", reference);
    lower();
    line("}");
  }
  ComRef<SchemaTransformEd> transform;
  own->transform(transform.out());
  if (transform) transformBlock(transform.get());
  lower();
  line("}");
  line("");
}

void SchemaFileWriter::transformBlock(SchemaTransformEd* transform) {
  line("transform {");
  raise();
  const Vec3f translation = transform->translation();
  const Vec3f rotation = transform->rotation();
  const Vec3f scale = transform->scale();
  // Parts close to their default are left out, so a scale of (1.0005, 1, 1) prints no scale line.
  // With all three at their defaults the block is printed empty.
  if (!equalWithin(translation, Vec3f{0.0f, 0.0f, 0.0f}, kTolerance)) {
    indent();
    text("translation ");
    vec3(translation);
    endLine();
  }
  if (!equalWithin(rotation, Vec3f{0.0f, 0.0f, 0.0f}, kTolerance)) {
    indent();
    text("rotation ");
    // The comparison above used radians; only the printed value is converted.
    vec3(degrees(rotation));
    endLine();
  }
  if (!equalWithin(scale, Vec3f{1.0f, 1.0f, 1.0f}, kTolerance)) {
    indent();
    text("scale ");
    vec3(scale);
    endLine();
  }
  lower();
  line("}");
}

}  // namespace Zy
