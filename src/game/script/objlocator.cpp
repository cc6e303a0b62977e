/*
 * Keeps a fixed table of engine class names, type names and type ids, and turns any one of the
 * three into the others or into a live engine object. fill() makes one shared record per table row
 * and enters it in three maps, one for each key. The name and id queries read those maps, while
 * object lookups first reduce their type to a class name and then ask the knowledge base for a
 * concept with a combined label. instance() calls fill() again on each use, so rows that found no
 * memory get another try before the caller looks anything up.
 */
#include "game/script/objlocator.h"

#include <cstring>
#include <new>

#include "api/apiconcept.h"
#include "game/entity/module.h"

namespace ZyServerHelpers {

namespace {

// One table row as plain pointers to literals, so the table itself needs no allocation; fill()
// copies the texts into records.
struct Row {
  const char* className;
  const char* typeName;
  u32 typeId;
};

// The array size is fixed by kRowCount, so that constant must change together with the rows: a
// larger count would add rows with null names.
const Row kRows[ObjectLocatorImpl::kRowCount] = {
    {"ZytConcept", "Concept", 955},
    {"ZytFont", "Font", 1355},
    {"ZytFxClassSequence", "FxClassSequence", 515},
    {"ZytFxClassParticle", "FxClassParticle", 43165},
    {"ZytClip", "Clip", 535},
    {"ZytBitmap", "Bitmap", 305},
    {"ZytEnvironment", "Environment", 545},
    {"ZytCell", "Zone", 355},
    {"ZytLodHolder", "LodHolder", 370},
    {"ZytTransition", "Transition", 310},
    {"ZytMesh", "Mesh", 230},
    {"ZytSkin", "Skin", 290},
    {"ZytSound", "Sound", 590},
    {"ZytCluster", "Cluster", 2690},
    {"ZytTexture", "Texture", 71755},
    {"ZytFrameTexture", "FrameTexture", 74015},
    {"ZytCameraTexture", "CameraTexture", 77405},
    {"ZytSurface", "Shader", 265},
    {"ZytBody", "Instance", 15},
    {"ZytMover", "Group", 235},
    {"ZytFxSourceCuboid", "FxSourceCuboid", 3230},
    {"ZytFxInstance", "FxInstance", 2085},
    {"ZytCameraInstance", "Camera", 2235},
    {"ZytMicrophone", "Microphone", 1185},
    {"ZytLight", "Light", 110},
    {"ZytClusterInstance", "ClusterInstance", 4155},
    {"ZytTransitionInstance", "TransitionInstance", 2265},
    {"ZytSoundInstance", "SoundInstance", 1095},
    {"ZytPortal", "Portal", 410},
    {"ZytPortalInstance", "PortalInstance", 645},
    {"ZytRegion", "Region", 130},
    {"ZytAnimation", "Animation", 1405},
    {"ZytAnimationBundle", "AnimationBundle", 1465},
    {"ZytSimpleSound", "SimpleSound", 905},
    {"ZytAudioEffect", "AudioEffect", 835},
    {"ZytIntersectionMesh", "IntersectionMesh", 3310},
};

// Makes the key for the type name map. Storing and searching both go through here, so "ZONE" and
// "Zone" meet at "zone"; null becomes "".
Utils::String lowerCase(const char* text) {
  Utils::String s(text ? text : "");
  s.toLower();
  return s;
}

// Turns a failed lookup into "", which lets callers chain lookups without testing for null
// records.
Utils::String textOf(const TypeRecord* r, bool typeName) {
  if (!r) return Utils::String("");
  return typeName ? r->typeName : r->className;
}

// Enters the record unless the key is present (the earlier entry stays);
// false when out of memory.
template <class Map, class Key>
bool enter(Map& map, const Key& key, TypeRecord* record) {
  bool inserted = false;
  auto* node = map.insert(key, &inserted);
  // The pointer is stored directly into the node, so the reference the map holds is taken by hand
  // here, and only for a node that is new.
  if (node && inserted) node->value.p = Utils::retainObject(record);
  // A key already present counts as success; otherwise a repeated fill() could never report the
  // table as whole.
  return node != nullptr;
}

}  // namespace

ObjectLocator& ObjectLocator::instance() {
  alignas(ObjectLocatorImpl) static unsigned char storage[sizeof(ObjectLocatorImpl)];
  // Built in static storage and never destroyed, so the locator stays usable while other statics
  // are torn down at exit.
  static ObjectLocatorImpl* locator = new (storage) ObjectLocatorImpl;
  locator->fill();
  return *locator;
}

ObjectLocatorImpl::ObjectLocatorImpl() { fill(); }

void ObjectLocatorImpl::fill() {
  // Set only after a pass in which no row failed, which makes the repeated calls from instance()
  // cheap.
  if (m_filled) return;
  bool whole = true;
  for (const Row& row : kRows) {
    // This reference belongs to fill() and keeps the record alive while the maps take theirs; it
    // is given back at the end of the round.
    TypeRecord* record = Utils::retainObject(new (std::nothrow) TypeRecord);
    if (!record) {
      whole = false;
      // A failed row does not stop the pass, so later rows can still be found.
      continue;
    }
    record->typeId = row.typeId;
    record->className = row.className;
    record->typeName = row.typeName;
    const Utils::String lower = lowerCase(row.typeName);
    // A text cut short for want of memory is no key.
    if (Zy::holdsAll(record->className, row.className) && Zy::holdsAll(record->typeName, row.typeName) &&
        Zy::holdsAll(lower, row.typeName)) {
      // enter() stands before && whole, so an earlier failure does not skip the remaining maps.
      whole = enter(m_byTypeId, row.typeId, record) && whole;
      whole = enter(m_byClassName, record->className, record) && whole;
      whole = enter(m_byTypeName, lower, record) && whole;
    } else {
      whole = false;
    }
    Utils::releaseObject(record);
  }
  m_filled = whole;
}

ObjectLocatorImpl::~ObjectLocatorImpl() {
  m_byTypeName.clear();
  m_byClassName.clear();
  m_byTypeId.clear();
}

const TypeRecord* ObjectLocatorImpl::byTypeId(u32 typeId) const {
  auto* node = m_byTypeId.find(typeId);
  return node ? node->value.p : nullptr;
}

const TypeRecord* ObjectLocatorImpl::byClassName(const char* className) const {
  if (!className) return nullptr;
  auto* node = m_byClassName.find(Utils::String(className));
  return node ? node->value.p : nullptr;
}

const TypeRecord* ObjectLocatorImpl::byTypeName(const char* typeName) const {
  if (!typeName) return nullptr;
  auto* node = m_byTypeName.find(lowerCase(typeName));
  return node ? node->value.p : nullptr;
}

Zy::Object ObjectLocatorImpl::findByClassName(const char* className, const char* objectName) const {
  // Empty names are refused here, which is also how an unknown type ends: its class name arrives
  // as "".
  if (!className || !*className || !objectName || !*objectName) return Zy::Object();
  Utils::String label(className);
  label += "$";
  label += objectName;
  const Zy::Concept concept = Zy::Concept::find(label.cStr());
  return concept.isValid() ? concept.object() : Zy::Object();
}

Zy::Object ObjectLocatorImpl::findByTypeName(const char* typeName, const char* objectName) const {
  // For example, "zone" and "Hall" become "ZytCell" and then the label "ZytCell$Hall".
  return findByClassName(classNameOfTypeName(typeName).cStr(), objectName);
}

Zy::Object ObjectLocatorImpl::findByTypeId(u32 typeId, const char* objectName) const {
  return findByClassName(classNameOfTypeId(typeId).cStr(), objectName);
}

Utils::String ObjectLocatorImpl::typeNameOfTypeId(u32 typeId) const { return textOf(byTypeId(typeId), true); }
Utils::String ObjectLocatorImpl::classNameOfTypeId(u32 typeId) const { return textOf(byTypeId(typeId), false); }

u32 ObjectLocatorImpl::typeIdOfClassName(const char* className) const {
  const TypeRecord* r = byClassName(className);
  return r ? r->typeId : 0;
}

Utils::String ObjectLocatorImpl::typeNameOfClassName(const char* className) const {
  return textOf(byClassName(className), true);
}

Utils::String ObjectLocatorImpl::classNameOfTypeName(const char* typeName) const {
  return textOf(byTypeName(typeName), false);
}

u32 ObjectLocatorImpl::typeIdOfTypeName(const char* typeName) const {
  const TypeRecord* r = byTypeName(typeName);
  return r ? r->typeId : 0;
}

}  // namespace ZyServerHelpers
