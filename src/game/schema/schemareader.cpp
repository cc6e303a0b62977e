/*
 * Reads schema text and adds the entity definitions it describes to a schema. load() guards
 * loadText() against memory failures; loadText() has the parser make a syntax tree, then builds
 * and adds one definition after another, so a later definition can name an earlier one as parent
 * or asset. buildDefinition() hands the nested lists to the builders for parents, placements,
 * instances and assets, and most object references pass through checkedReference(). Reports from
 * the scanner, the parser and the builders reach the reader's context, the first two through
 * s_current, which holds a single reader at a time.
 */
#include "game/schema/schemareader.h"

#include "api/apilight.h"
#include "api/apiregion.h"
#include "api/typereg.h"
#include "game/entity/treemap.h"
#include "game/machine/animiface.h"
#include "game/machine/machcom.h"
#include "game/schema/schema.h"
#include "game/schema/schemanode.h"
#include "game/schema/schemaparse.h"
#include "game/schema/schemaplace.h"
#include "game/script/objlocator.h"
#include "game/script/variant.h"
#include "maths/scalar.h"
#include "net/stream.h"
#include "game/entity/gamedevlog.h"
#include "game/entity/module.h"
#include "utils/allocator.h"
#include "utils/result.h"

using namespace SchemaSyntax;

namespace Zy {

namespace {

// The read in progress, for the scanner's, the parser's and the builders'
// reports.
SchemaTextReader* s_current = nullptr;

const ZyServerHelpers::ObjectLocator& locator() { return ZyServerHelpers::ObjectLocator::instance(); }

Utils::String joined(std::initializer_list<const char*> parts) {
  Utils::String text;
  for (const char* p : parts) text += p;
  return text;
}

Utils::String lowerCase(const Utils::String& text) {
  Utils::String lower(text);
  lower.toLower();
  return lower;
}

// The cast is unchecked: the caller must know from the kind that the node is a Vec3fNode.
Vec3f vectorOf(const ZyGSNode* node) {
  const Vec3fNode* v = static_cast<const Vec3fNode*>(node);
  return Vec3f{v->x, v->y, v->z};
}

Vec3f degreesToRadians(const Vec3f& v) {
  return Vec3f{v.x * kSchemaDegreesToRadians, v.y * kSchemaDegreesToRadians, v.z * kSchemaDegreesToRadians};
}

// Like textOf below, trusts the kind the caller has already looked at.
const ZyGSMultiNode* asList(const ZyGSNode* node) { return static_cast<const ZyGSMultiNode*>(node); }
const Utils::String& textOf(const ZyGSNode* node) { return static_cast<const StringNode*>(node)->value; }

// A transform block: the last item of each kind wins.
ComRef<SchemaTransformEd> buildTransform(const ZyGSMultiNode* list) {
  ComRef<SchemaTransformEd> transform;
  transform.adopt(new (std::nothrow) SchemaTransformImpl);
  // Without memory the callers get an empty reference and set no transform.
  if (!transform) return transform;
  for (const ZyGSNode* item : list->children) {
    if (item->kind == KIND_TRANSLATION) transform->setTranslation(vectorOf(item));
    if (item->kind == KIND_SCALE) transform->setScale(vectorOf(item));
    // The text gives degrees and the transform keeps radians: 90 becomes about 1.5708. Translation
    // and scale go in as written.
    if (item->kind == KIND_ROTATION) transform->setRotation(degreesToRadians(vectorOf(item)));
  }
  return transform;
}

// The template attributes by lower-case name; the first entry of a name
// stays.
class Attributes {
public:
  // Takes over the caller's reference in every case, so a value that is not stored is released on
  // return and the caller must not release it. A null value adds nothing, which lets callers pass
  // the result of a failed allocation straight in.
  void add(const Utils::String& name, ZytVariant* value) {
    ComRef<ZytVariant> held;
    held.adopt(value);
    if (!value) return;
    bool inserted = false;
    TreeMap<Utils::String, ComRef<ZytVariant>, StringOrder>::Node* node = m_map.insert(name, &inserted);
    // A repeated name gives back the existing node with inserted false, and the earlier value
    // stays. A null node means the entry could not be made.
    if (node && inserted) node->value = held;
  }
  // The pointer is borrowed from the table and needs no release. Names must be asked for in lower
  // case, as buildTemplate stores them that way.
  ZytVariant* find(const char* name) const {
    const auto* node = findText(m_map, name);
    return node ? node->value.get() : nullptr;
  }
  bool has(const char* name) const { return find(name) != nullptr; }
  // 0 when absent: a key made without memory finds nothing, even after has.
  float number(const char* name) const {
    const ZytVariant* v = find(name);
    return v ? v->asFloat() : 0.0f;
  }

private:
  TreeMap<Utils::String, ComRef<ZytVariant>, StringOrder> m_map;
};

// The caller owns the reference it gets. When the variant cannot be created, v stays null.
ZytVariant* newValue() {
  ZytVariant* v = nullptr;
  Com::createInstance(CLSID_VariantImpl, nullptr, ZytVariant::IID, reinterpret_cast<void**>(&v),
                      kGameServicesModule);
  return v;
}

// A new variant holding the value in the slot the accessor makes; null
// when either cannot be had.
template <class T>
ZytVariant* valueHolding(T* (Variant::*slotOf)(), const T& value) {
  ZytVariant* v = newValue();
  T* slot = v ? (v->*slotOf)() : nullptr;
  if (!slot) {
    // Nobody else holds the variant yet, so it must be released here or it would leak.
    if (v) v->Release();
    return nullptr;
  }
  *slot = value;
  return v;
}

ZytVariant* floatValue(float f) { return valueHolding(&ZytVariant::floatRef, f); }

ZytVariant* integerValue(s32 i) { return valueHolding(&ZytVariant::integerRef, i); }

// For example "xextent" with ".x" gives "xextent.x", the form regionBox looks for.
Utils::String member(const Utils::String& name, const char* suffix) {
  Utils::String text(name);
  text += suffix;
  return text;
}

// The entries one attribute gives, by the kind of its value.
void addAttribute(Attributes& table, const Utils::String& name, const ValueNode* node) {
  // The kind of the ValueNode, not that of the node inside it, picks the cast. Strings, numbers,
  // booleans, three-part vectors, quaternions and objects are stored whole under the name. Two-
  // and four-part vectors and colours are split into one entry per part, and then the bare name
  // has no entry: a test for "color" does not see a four-byte colour.
  const ZyGSNode* v = node->value;
  switch (node->kind) {
    case KIND_VALUE_STRING: {
      table.add(name, valueHolding(&ZytVariant::stringRef, textOf(v)));
      break;
    }
    case KIND_VALUE_NUMBER: table.add(name, floatValue(static_cast<const FloatNode*>(v)->value)); break;
    case KIND_VALUE_BOOLEAN: {
      table.add(name, valueHolding(&ZytVariant::booleanRef, (u32)static_cast<const BoolNode*>(v)->value));
      break;
    }
    case KIND_VALUE_VEC2F: {
      const Vec2fNode* p = static_cast<const Vec2fNode*>(v);
      table.add(member(name, ".x"), floatValue(p->x));
      table.add(member(name, ".y"), floatValue(p->y));
      break;
    }
    case KIND_VALUE_VEC3F: {
      table.add(name, valueHolding(&ZytVariant::vectorRef, vectorOf(v)));
      break;
    }
    case KIND_VALUE_VEC4F: {
      const Vec4fNode* p = static_cast<const Vec4fNode*>(v);
      table.add(member(name, ".x"), floatValue(p->x));
      table.add(member(name, ".y"), floatValue(p->y));
      table.add(member(name, ".z"), floatValue(p->z));
      table.add(member(name, ".w"), floatValue(p->w));
      break;
    }
    case KIND_VALUE_QUAT4F: {
      const Quat4fNode* p = static_cast<const Quat4fNode*>(v);
      table.add(name, valueHolding(&ZytVariant::quaternionRef, Quat4f{p->x, p->y, p->z, p->w}));
      break;
    }
    case KIND_VALUE_COLOR4B: {
      // For 0x80FF4020 the entries are .r 255, .g 64, .b 32 and .a 128. The alpha needs no mask
      // because the unsigned shift leaves just its eight bits.
      const u32 word = static_cast<const Color4bNode*>(v)->colour;
      table.add(member(name, ".r"), integerValue((s32)((word >> 16) & 0xFF)));
      table.add(member(name, ".g"), integerValue((s32)((word >> 8) & 0xFF)));
      table.add(member(name, ".b"), integerValue((s32)(word & 0xFF)));
      table.add(member(name, ".a"), integerValue((s32)(word >> 24)));
      break;
    }
    case KIND_VALUE_OBJECT: {
      const ZyObjectNode* p = static_cast<const ZyObjectNode*>(v);
      ObjRef<Object> reference;
      // Looks the object up by its names and stores the handle as it comes, without the check and
      // the report that checkedReference makes.
      reference.set(p->typeName.cStr(), p->objectName.cStr());
      table.add(name, valueHolding(&ZytVariant::objectRef, reference.handle()));
      break;
    }
    default: break;
  }
}

// Starts from a cube of side 1 about the origin and replaces an axis when both of its ends are
// given. With xextent (-2, 3) alone, x runs from -2 to 3 while y and z keep -0.5 to 0.5.
Box3f regionBox(const Attributes& table) {
  Box3f box{{-0.5f, -0.5f, -0.5f}, {0.5f, 0.5f, 0.5f}};
  const char* extents[3][2] = {{"xextent.x", "xextent.y"}, {"yextent.x", "yextent.y"}, {"zextent.x", "zextent.y"}};
  float* mins[3] = {&box.min.x, &box.min.y, &box.min.z};
  float* maxs[3] = {&box.max.x, &box.max.y, &box.max.z};
  for (int axis = 0; axis < 3; ++axis) {
    // One end alone is ignored, so a default end is not mixed with a given one.
    if (!table.has(extents[axis][0]) || !table.has(extents[axis][1])) continue;
    *mins[axis] = table.number(extents[axis][0]);
    *maxs[axis] = table.number(extents[axis][1]);
  }
  return box;
}

// Attributes that are absent leave the new light's own settings as they are.
Object buildLight(const Attributes& table) {
  const Light light = Light::create(nullptr, Database());
  if (ZytVariant* colour = table.find("color")) light.setColor(colour->getVector());
  // Comes after the plain vector, so a four-byte colour wins when the text gives both. The alpha
  // must be present, though the light does not use it.
  if (table.has("color.r") && table.has("color.g") && table.has("color.b") && table.has("color.a")) {
    // This is 1/256, so a byte of 255 becomes 0.99609375, not quite 1, and 128 becomes exactly
    // 0.5.
    const float k = 0.00390625f;
    light.setColor(Vec3f{table.number("color.r") * k, table.number("color.g") * k, table.number("color.b") * k});
  }
  if (table.has("radius")) light.setRadius(table.number("radius"));
  if (table.has("intensityo")) light.setIntensityO(table.number("intensityo"));
  if (table.has("intensityr")) light.setIntensityR(table.number("intensityr"));
  // Both angles are written in degrees and handed to the light in radians: 45 becomes about 0.785.
  if (table.has("minangle")) light.setMinAngle(table.number("minangle") * kSchemaDegreesToRadians);
  if (table.has("maxangle")) light.setMaxAngle(table.number("maxangle") * kSchemaDegreesToRadians);
  return light;
}

// The geometry flags the attributes name.
void applyFlags(const Attributes& table, const Geom& geom) {
  // The setters are const members of the handle, so the pointer type must be const as well.
  typedef ZyResult (Geom::*Setter)(bool) const;
  // Names here must be lower case, because the table's keys are.
  const struct {
    const char* name;
    Setter set;
  } flags[] = {
      {"visible", &Geom::setVisible},       {"intersectable", &Geom::setIntersectable},
      {"collidee", &Geom::setCollidee},     {"collider", &Geom::setCollider},
      {"boundsevent", &Geom::setBoundsEvent}, {"lightable", &Geom::setLightable},
      {"disabled", &Geom::setDisabled},
  };
  for (const auto& f : flags) {
    // A flag the text does not name keeps the value the new geometry came with.
    if (ZytVariant* v = table.find(f.name)) (geom.*f.set)(v->asBoolean());
  }
}

}  // namespace

SchemaTextReader::SchemaTextReader(Net::ReadStream* stream, u32 options, Com::Unknown* context)
    : m_stream(stream), m_options(options), m_context(context), m_schema(nullptr) {
  // The newest reader takes over the reports; loadText claims them again, so a reader made earlier
  // can still be used.
  s_current = this;
}

SchemaTextReader::~SchemaTextReader() {
  // A reader made later may have taken over; its claim must survive this one's end.
  if (s_current == this) s_current = nullptr;
  m_context.reset();
  m_stream.reset();
}

void SchemaTextReader::reportError(s32 code, const char* text, s32 line) {
  // Asks for the interface anew with each report. Without a context that offers it, the report is
  // dropped.
  const ComRef<SchemaReadContext> context = queryView<SchemaReadContext>(m_context.get());
  if (context) context->reportError(code, text, line);
}

ZyResult SchemaTextReader::load(SchemaEd* schema) {
  if (!schema) return ZY_E_INVALIDARG;
  // A read that could not get memory somewhere has built less than the
  // text says: the definitions it added go again, and the answer says why.
  const u32 refused = Utils::Allocator::refusedRequests();
  // Marks where this read's additions begin. With 5 definitions before and 8 after, a refused
  // allocation removes indices 7, 6 and 5 and leaves the first five alone.
  const u32 before = schema->entityCount();
  const ZyResult r = loadText(schema);
  // With no refusal, the result goes back as it is, and definitions added by a read that failed in
  // some other way stay in the schema.
  if (!Utils::refusedSince(refused)) return r;
  while (schema->entityCount() > before) schema->removeEntity(schema->entityCount() - 1);
  ZY_GAMEDEV_ERROR(__FILE__, __LINE__, "schema reader: out of memory");
  return Utils::raiseError(ZY_E_OUTOFMEMORY);
}

ZyResult SchemaTextReader::loadText(SchemaEd* schema) {
  // Parents and assets are looked up through this pointer; the lookups allow for it being null.
  m_schema = SchemaImpl::from(schema);
  s_current = this;
  ZyGSMultiNode* root = parseSchemaText(m_stream.get());
  if (!root) {
    // An exhausted parser stack falls under the default and is answered as a syntax error.
    switch (lastSchemaParseFailure()) {
      case SCHEMA_READ_FAILED: return Utils::raiseError(ZY_E_FAIL);
      case SCHEMA_OUT_OF_MEMORY: return Utils::raiseError(ZY_E_OUTOFMEMORY);
      default: return Utils::raiseError(ZY_E_SCHEMA_SYNTAX);
    }
  }
  // One bad definition does not end the read: the rest are still built, so a single pass reports
  // as many errors as it can, and the answer is ZY_E_FAIL at the end.
  bool failed = false;
  for (const ZyGSNode* child : root->children) {
    if (child->kind != KIND_DEFINITION) continue;
    const ZyGSDefNode* node = static_cast<const ZyGSDefNode*>(child);
    ComRef<SchemaEntityImpl> definition;
    definition.adopt(new (std::nothrow) SchemaEntityImpl);
    // A definition that failed to build is neither added nor announced to the context.
    if (!definition || !buildDefinition(node, definition.get())) {
      failed = true;
      continue;
    }
    // Asks the context; the schema can still refuse the definition in addEntity. Both cases give
    // the same report, with the definition's name and line.
    const bool taken = isNameTaken(node->name);
    if (taken || ZY_FAILED(schema->addEntity(definition.get()))) {
      reportError(SCHEMA_NOT_ADDED, node->name.cStr(), node->line);
      failed = true;
    }
    // Reached for a definition that was built, even when its name was taken, so the context must
    // not assume that it is in the schema.
    notifyRead(definition.get());
  }
  // Must wait until the loop is done, as the definitions are built from names and values that live
  // in the tree.
  delete root;
  return failed ? ZY_E_FAIL : ZY_OK;
}

// Applies the items in the order of the text, so of two opposite settings, such as ticking and not
// ticking, the later one stands. Returns false when a nested list failed, but goes through all the
// items first.
bool SchemaTextReader::buildDefinition(const ZyGSDefNode* node, SchemaEntityImpl* definition) {
  definition->setName(node->name.cStr());
  bool ok = true;
  for (const ZyGSNode* item : node->children) {
    switch (item->kind) {
      // The builder stands left of && so that it still runs, and reports its own errors, after an
      // earlier item has failed. The other way round it would be skipped.
      case KIND_EXTENDS: ok = addParents(asList(item), definition) && ok; break;
      case KIND_PLACEMENT: ok = buildPlacement(asList(item), definition) && ok; break;
      case KIND_CAN_MOVE: definition->setCanMove(true); break;
      case KIND_CANNOT_MOVE: definition->setCanMove(false); break;
      case KIND_PERSISTENT: definition->setPersistent(true); break;
      case KIND_NOT_PERSISTENT: definition->setPersistent(false); break;
      case KIND_TICKING: definition->setTicking(true); break;
      case KIND_NOT_TICKING: definition->setTicking(false); break;
      case KIND_TICK_DELAY: definition->setTickDelay(static_cast<const FloatNode*>(item)->value); break;
      case KIND_TICK_PRIORITY:
        // The float is first held within the range of s32, then the low 16 bits are kept as a
        // signed number: 5 gives 5, 70000 gives 4464.
        definition->setTickPriority((s16)(u16)saturatingCast<s32>(static_cast<const FloatNode*>(item)->value));
        break;
      case KIND_ABSTRACT: definition->setAbstract(true); break;
      case KIND_INSTANCE_DEF: ok = buildInstance(asList(item), definition) && ok; break;
      case KIND_LIFETIME_ASSETS: ok = buildAssets(asList(item), definition, true) && ok; break;
      case KIND_LOAD_ASSETS: ok = buildAssets(asList(item), definition, false) && ok; break;
      default: break;
    }
  }
  return ok;
}

// An unknown parent is reported and the next one tried. A parent the definition itself refuses
// fails without a report from here. In both cases loadText then leaves the whole definition out.
bool SchemaTextReader::addParents(const ZyGSMultiNode* list, SchemaEntityImpl* definition) {
  bool ok = true;
  for (const ZyGSNode* item : list->children) {
    if (item->kind != KIND_EXTEND) continue;
    const Utils::String& name = static_cast<const ExtendNode*>(item)->name;
    // A parent may come from the schema being read or from the context, so it can be defined
    // outside this text.
    const ComRef<SchemaEntityImpl> parent = findDefinition(name);
    if (!parent) {
      const Utils::String text = joined({"entity: ", definition->nameRef().cStr(), ", parent: ", name.cStr()});
      reportError(SCHEMA_UNKNOWN_PARENT, text.cStr(), item->line);
      ok = false;
    } else if (ZY_FAILED(definition->addParent(parent.get()))) {
      ok = false;
    }
  }
  return ok;
}

bool SchemaTextReader::buildPlacement(const ZyGSMultiNode* list, SchemaEntityImpl* definition) {
  for (const ZyGSNode* item : list->children) {
    // Looks through the whole list before choosing, because a transform may stand ahead of the
    // marker. One puppet marker makes the block a puppet placement; without any, even an empty
    // list becomes a geometry placement.
    if (item->kind == KIND_MARKER_PUPPET) return buildPuppetPlacement(list, definition);
  }
  return buildGeomPlacement(list, definition);
}

bool SchemaTextReader::buildGeomPlacement(const ZyGSMultiNode* list, SchemaEntityImpl* definition) {
  ComRef<SchemaPlacementGeomImpl> placement;
  placement.adopt(new (std::nothrow) SchemaPlacementGeomImpl);
  if (!placement) return false;
  // Handed over before the items are read: setOwnerCanMove below works through the owner, which a
  // placement has once a definition takes it. A failure takes it away again at the end.
  definition->setPlacement(placement.get());
  bool ok = true;
  for (const ZyGSNode* item : list->children) {
    switch (item->kind) {
      case KIND_NORMAL_MESH:
      case KIND_NORMAL_SKIN: {
        const u32 typeId = item->kind == KIND_NORMAL_MESH ? TYPE_MESH : TYPE_SKIN;
        const Utils::String& name = textOf(item);
        const Geom geom = Geom::cast(locator().findByTypeId(typeId, name.cStr()));
        // Without CHECK_PLACEMENT a name that is not found passes in silence and the placement
        // gets an invalid geometry. With it, the placement fails.
        if (!geom.isValid() && (m_options & CHECK_PLACEMENT)) {
          const Utils::String text = joined({"entity:", definition->nameRef().cStr(), ", geomType:",
                                             locator().typeNameOfTypeId(typeId).cStr(), ", geomName:", name.cStr()});
          reportError(SCHEMA_UNRESOLVED, text.cStr(), item->line);
          ok = false;
        } else {
          placement->setGeom(geom);
        }
        break;
      }
      case KIND_NORMAL_MESH_ROT:
      case KIND_NORMAL_MESH_TRANS:
      case KIND_NORMAL_MESH_SCALE: {
        // The three items fill one transform: the first to come creates it and the others change
        // it, so a rotation followed by a scale keeps both. A whole transform block later in the
        // list replaces it.
        ComRef<SchemaTransformEd> transform(placement->transformRef());
        if (!transform) {
          transform.adopt(new (std::nothrow) SchemaTransformImpl);
          if (!transform) return false;
          placement->setTransform(transform.get());
        }
        if (item->kind == KIND_NORMAL_MESH_ROT) transform->setRotation(degreesToRadians(vectorOf(item)));
        if (item->kind == KIND_NORMAL_MESH_TRANS) transform->setTranslation(vectorOf(item));
        if (item->kind == KIND_NORMAL_MESH_SCALE) transform->setScale(vectorOf(item));
        break;
      }
      case KIND_CAN_MOVE:
        definition->setCanMove(true);
        placement->setOwnerCanMove(true);
        break;
      case KIND_MARKER_GEOM:
        for (const ZyGSNode* marker : asList(item)->children) {
          if (marker->kind != KIND_MARKER_MODEL) continue;
          ObjRef<Geom> reference;
          // The reference is set even when the check fails. If checkedReference lets it pass, the
          // placement keeps the names and counts as unresolved until resolve() finds the object.
          ok = checkedReference(static_cast<const ZyObjectNode*>(marker), reference, CHECK_PLACEMENT, true) && ok;
          placement->setGeomRef(reference);
        }
        break;
      case KIND_TRANSFORM: placement->setTransform(buildTransform(asList(item)).get()); break;
      default: break;
    }
  }
  // Undoes the early setPlacement, so a failed definition holds no half-built placement.
  if (!ok) definition->setPlacement(nullptr);
  return ok;
}

// Unlike the geometry version, gives the placement to the definition at the end and just when all
// went well. Until then the local reference is its holder, and a failed placement goes with it.
bool SchemaTextReader::buildPuppetPlacement(const ZyGSMultiNode* list, SchemaEntityImpl* definition) {
  ComRef<SchemaPlacementPuppetImpl> placement;
  placement.adopt(new (std::nothrow) SchemaPlacementPuppetImpl);
  if (!placement) return false;
  bool ok = true;
  for (const ZyGSNode* item : list->children) {
    if (item->kind == KIND_TRANSFORM) placement->setTransform(buildTransform(asList(item)).get());
    if (item->kind != KIND_MARKER_PUPPET) continue;
    for (const ZyGSNode* marker : asList(item)->children) {
      // Kinds 10 to 12 are object references.
      const bool isReference = marker->kind >= KIND_MARKER_MODEL && marker->kind <= KIND_MARKER_ZYAM;
      // Null for the animation mode, whose node is a StringNode and must not be cast to an object
      // node.
      const ZyObjectNode* object = isReference ? static_cast<const ZyObjectNode*>(marker) : nullptr;
      switch (marker->kind) {
        case KIND_MARKER_MODEL: {
          ObjRef<Object> reference;
          ok = checkedReference(object, reference, CHECK_PLACEMENT, true) && ok;
          placement->setModelRef(reference);
          break;
        }
        case KIND_MARKER_ANIM: {
          ObjRef<Animation> reference;
          ok = checkedReference(object, reference, CHECK_PLACEMENT, true) && ok;
          placement->setAnimationRef(reference);
          break;
        }
        case KIND_MARKER_ZYAM: {
          ObjRef<Clip> reference;
          ok = checkedReference(object, reference, CHECK_PLACEMENT, true) && ok;
          placement->setMachineRef(reference);
          break;
        }
        case KIND_MARKER_ANIM_MODE: {
          const ComRef<AnimationFactoryEd> factory =
              createView<AnimationFactoryEd>(CLSID_AnimationFactoryImpl, kGameServicesModule);
          ComRef<AnimationModeEd> mode;
          if (factory) {
            // Looks for an existing mode of that name first and asks the factory's mode() when
            // there is none.
            factory->findModeByName(textOf(marker).cStr(), mode.out());
            if (!mode) factory->mode(textOf(marker).cStr(), mode.out());
          }
          // When the factory or the mode cannot be had, the placement is given a null mode and the
          // build still succeeds.
          placement->setAnimMode(queryView<AnimationMode>(mode.get()).get());
          break;
        }
        default: break;
      }
    }
  }
  if (ok) definition->setPlacement(placement.get());
  return ok;
}

// The instance joins the definition at the end, so a failed item leaves no partial instance
// behind.
bool SchemaTextReader::buildInstance(const ZyGSMultiNode* list, SchemaEntityImpl* definition) {
  ComRef<SchemaInstanceImpl> instance;
  instance.adopt(new (std::nothrow) SchemaInstanceImpl);
  if (!instance) return false;
  bool ok = true;
  for (const ZyGSNode* item : list->children) {
    switch (item->kind) {
      case KIND_TRANSFORM: instance->setTransform(buildTransform(asList(item)).get()); break;
      case KIND_DESCRIPTION: instance->setDescription(textOf(item).cStr()); break;
      case KIND_NAME_PREFIX: instance->setNamePrefix(textOf(item).cStr()); break;
      case KIND_NAME_SUFFIX: instance->setNameSuffix(textOf(item).cStr()); break;
      case KIND_USE_GEOM: {
        ObjRef<Geom> reference;
        ok = checkedReference(static_cast<const ZyObjectNode*>(item), reference, CHECK_USE_GEOM, false) && ok;
        // An unresolved reference marks the instance unresolved, and a template block after it is
        // then ignored by setTemplateGeom. A template block placed before it is replaced by the
        // reference.
        instance->setTemplateRef(reference);
        break;
      }
      case KIND_TEMPLATE_GEOM: {
        Object geom;
        // Success can also mean an empty object, when the attributes name no type known here.
        if (buildTemplate(asList(item), &geom))
          instance->setTemplateGeom(geom);
        else
          ok = false;
        break;
      }
      default: break;
    }
  }
  // The definition is not asked to take the instance once an item has failed.
  return ok && ZY_SUCCEEDED(definition->addInstanceDef(instance.get()));
}

// One walk serves both blocks: lifetime chooses which pair of kinds is looked for and which of the
// definition's lists is filled. Items of other kinds are passed over.
bool SchemaTextReader::buildAssets(const ZyGSMultiNode* list, SchemaEntityImpl* definition, bool lifetime) {
  bool ok = true;
  for (const ZyGSNode* item : list->children) {
    const bool object = item->kind == (lifetime ? KIND_LIFETIME_OBJECT : KIND_LOAD_OBJECT);
    const bool entity = item->kind == (lifetime ? KIND_LIFETIME_ENTITY : KIND_LOAD_ENTITY);
    if (object) {
      ObjRef<Object> reference;
      ok = checkedReference(static_cast<const ZyObjectNode*>(item), reference, CHECK_ASSETS, false) && ok;
      if (lifetime)
        definition->addLifetimeAssetRef(reference);
      else
        definition->addLoadAssetRef(reference);
    } else if (entity) {
      // Parents may come from the context, but asset entities may not, so the order of definitions
      // in the text matters here.
      const Utils::String& name = textOf(item);
      // Only the schema being read: an asset must be defined above.
      const EntityRef found = m_schema ? m_schema->findEntity(name) : EntityRef();
      if (!found) {
        reportError(SCHEMA_UNKNOWN_ASSET_ENTITY, joined({"entityType: ", name.cStr()}).cStr(), item->line);
        ok = false;
      } else if (lifetime) {
        definition->addLifetimeEntity(found.get());
      } else {
        definition->addLoadEntity(found.get());
      }
    }
  }
  return ok;
}

// Collects the attributes first and reads them afterwards, so "type" may stand anywhere in the
// block. Fails when the region or light could not be made.
bool SchemaTextReader::buildTemplate(const ZyGSMultiNode* list, Object* geom) {
  Attributes table;
  for (const ZyGSNode* item : list->children) {
    if (item->kind != KIND_ATTRIBUTE) continue;
    const AttributeNode* attribute = static_cast<const AttributeNode*>(item);
    // Lower case makes the names match whatever case the text uses. Two spellings such as "Radius"
    // and "radius" become one name, and the first is kept.
    const Utils::String name = lowerCase(attribute->name);
    if (name.isEmpty() || !attribute->value) continue;
    addAttribute(table, name, attribute->value);
  }
  const ZytVariant* type = table.find("type");
  // The type is compared without regard to case too, so "Region" and "region" mean the same.
  const Utils::String kind = type ? lowerCase(type->toString()) : Utils::String();
  if (kind == Utils::String("region")) {
    *geom = Region::create(nullptr, regionBox(table), Database());
  } else if (kind == Utils::String("light")) {
    *geom = buildLight(table);
  } else {
    *geom = Object();
    // A missing or unknown type is no error: the caller gets an empty object, and flags such as
    // "visible" have nothing to act on.
    return true;
  }
  const Geom made = Geom::cast(*geom);
  if (!made.isValid()) return false;
  applyFlags(table, made);
  return true;
}

// Sets the reference whatever the outcome and answers whether the build may go on. option is the
// check that applies to this place in the text; marker changes nothing but the wording of the
// report.
bool SchemaTextReader::checkedReference(const ZyObjectNode* node, ObjRefBase& reference, u32 option, bool marker) {
  reference.set(node->typeName.cStr(), node->objectName.cStr());
  // With its check switched off, a missing object passes without a report.
  if (!(m_options & option) || reference.isValid()) return true;
  const Utils::String text =
      marker ? joined({"objType:", node->typeName.cStr(), ", objName:", node->objectName.cStr()})
             : joined({"type:", node->typeName.cStr(), ", name:", node->objectName.cStr()});
  reportError(SCHEMA_UNRESOLVED, text.cStr(), node->line);
  // The error has been reported by now; with CHECK_REPORT_ONLY the builder still goes on with the
  // unresolved reference.
  return (m_options & CHECK_REPORT_ONLY) != 0;
}

// The schema being read comes first, so a definition there hides one of the same name that the
// context could supply. The result is empty when neither has it, and the caller reports that.
ComRef<SchemaEntityImpl> SchemaTextReader::findDefinition(const Utils::String& name) {
  if (m_schema) {
    EntityRef found = m_schema->findEntity(name);
    if (found) return found;
  }
  const ComRef<SchemaReadContext> context = queryView<SchemaReadContext>(m_context.get());
  // Without a context there is nowhere else to look.
  if (!context) return EntityRef();
  ComRef<SchemaEntityDefEd> outside;
  context->resolveEntity(name.cStr(), outside.out());
  return EntityRef(SchemaEntityImpl::from(outside.get()));
}

bool SchemaTextReader::isNameTaken(const Utils::String& name) {
  const ComRef<SchemaReadContext2> second = queryView<SchemaReadContext2>(m_context.get());
  // The answer of the second interface is final; the first is asked when the context does not
  // offer the second. With neither, no name counts as taken.
  if (second) return second->isNameTaken(name.cStr()) != 0;
  const ComRef<SchemaReadContext> first = queryView<SchemaReadContext>(m_context.get());
  return first && first->isNameTaken(name.cStr()) != 0;
}

void SchemaTextReader::notifyRead(SchemaEntityImpl* definition) {
  const ComRef<SchemaReadContext2> context = queryView<SchemaReadContext2>(m_context.get());
  // A context that offers just the first interface is not told.
  if (context) context->entityRead(definition);
}

}  // namespace Zy

// The way in for code that has no reader at hand. With no reader alive, the report is dropped.
void reportSchemaError(s32 code, const char* text, s32 line) {
  if (Zy::s_current) Zy::s_current->reportError(code, text, line);
}
