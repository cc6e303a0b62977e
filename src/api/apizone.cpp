/*
 * Answers ray and box queries on a zone's cell, and creates zones together with their root groups.
 * The four ray calls end in rayQuery, which translates the flags, runs the cell's query and copies
 * the result into the caller's record. Box queries collect into one list through visitZone, which
 * can recurse into zones behind portals. That walk shares the BoxQuery, whose outOfMemory flag
 * stops it at every depth, and the visited cells, which keep portal loops finite.
 */
#include "api/apizone.h"

#include <new>

#include "api/apigroup.h"
#include "api/apiinst.h"
#include "api/list.h"
#include "api/zyimp.h"
#include "world/body.h"
#include "world/cell.h"
#include "world/mover.h"
#include "world/portal.h"
#include "world/worldref.h"

namespace Zy {

namespace {

// The world query's flags from the caller's.
u32 queryDetail(u32 flags) {
  // Body detail is always requested, so RETURN_INSTANCE needs no bit here and only decides what
  // rayQuery copies. The bits are remapped, not passed through: flags 0x5, portals with corner
  // normals, become RayDetailBody, RayDetailCorner and 0x4.
  u32 detail = RayDetailBody;
  if (flags & Zone::NORMAL_CORNER) detail |= RayDetailCorner;
  if (flags & Zone::THROUGH_PORTALS) detail |= 0x4;
  if (flags & Zone::NORMAL_FACE) detail |= RayDetailNormal;
  return detail;
}

bool rayQuery(const Zone& zone, const Vec3f& origin, const Vec3f& direction, u32 flags, const Group& excluded,
              ZoneHit& hit, float maxT, bool nearest) {
  // Cleared before anything can fail, so a reused record never shows an old hit. The other fields
  // keep their former values on a miss.
  hit.hit = 0;
  ZytCell* cell = implOf<ZytCell>(zone);
  if (!cell) return false;
  ZytOIDRef<> excludedRef;
  if (ZY_FAILED(refCast(TYPE_MOVER, excluded, excludedRef))) return false;
  // The hold stays in scope until the function returns, keeping the excluded mover loaded while
  // the query uses the bare pointer.
  StorablePtr excludedHold;
  ZytMover* exclude = ZytMover::load(excludedRef, excludedHold);
  Ray ray;
  ray.origin = origin;
  ray.direction = direction;
  // Ray::init is given only the ray, so origin and direction have to be filled in first.
  Ray::init(ray);
  ZytRayHit found;
  // The distance goes in as the limit and comes out as the hit's t, so it must be set before the
  // query.
  found.distance = maxT;
  // A miss still returns true: false is kept for a refused handle, and hit.hit tells whether
  // something was struck.
  if (!cell->query(ray, nearest, queryDetail(flags), exclude, &found)) return true;
  hit.hit = 1;
  hit.point = found.point;
  hit.t = found.distance;
  // Both normal flags read the same field; without either, the normal is zeroed so that no
  // unrequested value gets out.
  hit.normal = (flags & (Zone::NORMAL_CORNER | Zone::NORMAL_FACE)) ? found.corner.normal : Vec3f{0, 0, 0};
  hit.surface = handleFor<Object>(found.surface);
  hit.tag = 0;
  // Without the flag the instance is left alone, so a reused record keeps the one from an earlier
  // query.
  if (flags & Zone::RETURN_INSTANCE) hit.instance = handleFor<Object>(found.body);
  return true;
}

// Queries the zone, then, with the spreading flag, the zones behind the
// portal instances this visit found, each zone once.
void visitZone(ZytCell* cell, BoxQuery& query, u32 flags, Utils::Vector<StorablePtr>& visited) {
  // The list is shared by all visits, so the range from first to end marks what this one added. If
  // it held 5 entries and the query adds 3, the loop scans 5 to 7; nested visits append from 8 on
  // and scan their own ranges.
  const u32 first = query.list->count();
  queryZoneBox(cell, query);
  if (query.outOfMemory || !(flags & Zone::SPREAD_THROUGH_PORTALS)) return;
  const u32 end = query.list->count();
  for (u32 i = first; i < end; ++i) {
    StorablePtr hold;
    ZytPortalInstance* portal = loadAs<ZytPortalInstance>(query.list->get(i), hold);
    // Instances of other geoms stay in the result but lead nowhere.
    if (!portal || portal->geomTypeId() != ZytPortal::TYPE_ID) continue;
    const ZytOIDRef<> destination = portal->getDestinationRef();
    StorablePtr destinationHold;
    ZytPortalInstance* other = loadAs<ZytPortalInstance>(destination, destinationHold);
    if (!other) continue;
    // The zone behind a portal is the one whose group tree holds the destination instance; a
    // destination outside any zone is passed over.
    const StorablePtr next = cellOfMover(other->parentRef(), true);
    if (next.isNull()) continue;
    bool seen = false;
    // Comparing addresses is enough because visited holds each cell, so none can be freed and its
    // address reused during the walk.
    for (u32 v = 0; v < visited.count() && !seen; ++v) seen = visited[v].get() == next.get();
    if (seen) continue;
    // An unrecorded visit could loop through the portals for ever.
    if (visited.append(next) < 0) {
      query.outOfMemory = true;
      return;
    }
    visitZone(static_cast<ZytCell*>(next.get()), query, flags, visited);
    if (query.outOfMemory) return;
  }
}

}  // namespace

Zone::Zone(const char* name) { adoptSid(findNamedSid(name, classNameOf<ZytCell>())); }

Zone Zone::find(const char* name) { return findByName<Zone>(name, classNameOf<ZytCell>()); }

Zone Zone::cast(const Object& object) { return castExact<Zone>(object, TYPE_CELL); }

Zone Zone::create(const char* name, const Database& database) {
  if (!createNameFree(name, classNameOf<ZytCell>())) return Zone();
  ZytCell* cell = new (std::nothrow) ZytCell();
  // The cell is not yet owned by a hold, so this path deletes it by hand; deleting null does
  // nothing.
  if (!cell || cell->record().isNull()) {
    delete cell;
    Utils::raiseError(ZY_E_CREATE_FAILED);
    return Zone();
  }
  StorablePtr hold(cell);
  // A null name skips both registrations and leaves the database unused.
  if (name) {
    VolumeHeader* volume = createTarget(database);
    if (ZY_FAILED(internNamed(cell->record(), name, classNameOf<ZytCell>(), volume, INTERN_WITH_REFERENCES))) return Zone();
    ::String rootName(name);
    // A zone "hall" gets the root "hall_root". Only the zone's own name was tested up front, so a
    // clash on this one shows up in the next call.
    rootName += "_root";
    if (ZY_FAILED(internNamed(cell->rootMover(), rootName.cStr(), classNameOf<ZytMover>(), volume, INTERN_PLAIN))) {
      // No zone stays without its root group.
      cell->destroy();
      return Zone();
    }
  }
  return handleFor<Zone>(cell->record());
}

Group Zone::root() const {
  ZytCell* cell = implOf<ZytCell>(*this);
  return cell ? handleFor<Group>(cell->rootMover()) : Group();
}

Environment Zone::environment() const {
  ZytCell* cell = implOf<ZytCell>(*this);
  return cell ? handleFor<Environment>(cell->environment()) : Environment();
}

ZyResult Zone::setEnvironment(const Environment& environment) const {
  ZytCell* cell = nullptr;
  ZyResult r = resolveAs(*this, cell);
  if (ZY_FAILED(r)) return r;
  ZytOIDRef<> ref;
  // refCast, unlike the required form, lets a null handle through, which removes the environment.
  r = refCast(TYPE_ENVIRONMENT, environment, ref);
  if (ZY_FAILED(r)) return r;
  cell->setModified(true);
  cell->setEnvironment(ref);
  return ZY_OK;
}

Box3f Zone::box() const {
  // Zeros are set first and remain if the handle fails or the cell has no bounds to write.
  Box3f out{{0, 0, 0}, {0, 0, 0}};
  if (ZytCell* cell = implOf<ZytCell>(*this)) cell->getBounds(out);
  return out;
}

bool Zone::intersect(const Vec3f& origin, const Vec3f& direction, u32 flags, const Group& excluded, ZoneHit& hit,
                     float maxT) const {
  return rayQuery(*this, origin, direction, flags, excluded, hit, maxT, true);
}

bool Zone::intersectAny(const Vec3f& origin, const Vec3f& direction, u32 flags, const Group& excluded, ZoneHit& hit,
                        float maxT) const {
  return rayQuery(*this, origin, direction, flags, excluded, hit, maxT, false);
}

ZoneHit Zone::intersect(const Vec3f& origin, const Vec3f& direction, u32 flags, const Group& excluded,
                        float maxT) const {
  ZoneHit hit;
  // The bool is dropped, so in this form a refused handle and a miss both read as hit 0.
  intersect(origin, direction, flags, excluded, hit, maxT);
  return hit;
}

ZoneHit Zone::intersectAny(const Vec3f& origin, const Vec3f& direction, u32 flags, const Group& excluded,
                           float maxT) const {
  ZoneHit hit;
  intersectAny(origin, direction, flags, excluded, hit, maxT);
  return hit;
}

List Zone::instancesInBox(const Box3f& box, u32 flags, const Object& filter) const {
  ZytCell* cell = implOf<ZytCell>(*this);
  if (!cell || ZY_FAILED(optionalArgument(filter))) return List();
  List out = List::create();
  if (!out.isValid()) return out;
  // The query works on a bare list pointer; the handle out keeps its list in use until the result
  // is returned.
  BoxQuery query{box, implOf<ZytList>(out), ZytOIDRef<>(recordOf(filter))};
  if (!query.list) return out;
  Utils::Vector<StorablePtr> visited;
  // The starting cell is recorded before the walk, so a portal leading back to it does not query
  // it twice.
  if (visited.append(StorablePtr(cell)) < 0) query.outOfMemory = true;
  if (!query.outOfMemory) visitZone(cell, query, flags, visited);
  return listOfQuery(out, query);
}

}  // namespace Zy
