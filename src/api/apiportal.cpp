/*
 * Builds and reads portals and links portal instances, resolving each handle to the engine object
 * behind it. A portal's shape is one polygon: setPolygon prepares a new one completely and hands
 * it over only once it passes the checks, and the readers use whichever polygon the portal holds.
 * A portal instance is made from a portal and a group, and points to its neighbour by reference or
 * by name. Its two switches are stored as negatives in the engine, so they are inverted on the way
 * in and out.
 */
#include "api/apiportal.h"

#include <new>

#include "api/apigroup.h"
#include "api/zyimp.h"
#include "world/polygon.h"
#include "world/portal.h"

namespace Zy {

namespace {

const char* const kNoPolygon = "invalid polygon";

// The portal's polygon; a portal without one fails the check.
const ZytPolygon* polygonOf(const Portal& portal) {
  // Null has two causes, a handle that does not resolve or a portal without a polygon. Both have
  // been reported by the time it is returned, so callers only have to answer zeros.
  ZytPortal* p = implOf<ZytPortal>(portal);
  if (!p) return nullptr;
  if (!p->polygon()) argumentError(kNoPolygon);
  return p->polygon();
}

}  // namespace

// ---- portals ------------------------------------------------------------------

Portal::Portal(const char* name) { adoptSid(findNamedSid(name, classNameOf<ZytPortal>())); }

Portal Portal::find(const char* name) { return findByName<Portal>(name, classNameOf<ZytPortal>()); }

Portal Portal::cast(const Object& object) { return castExact<Portal>(object, TYPE_PORTAL); }

Portal Portal::create(const char* name, const Database& database) {
  // The nothrow new makes a lack of memory come back as null instead of an exception.
  return createObject<Portal>(name, classNameOf<ZytPortal>(), database, INTERN_WITH_REFERENCES,
                              [] { return new (std::nothrow) ZytPortal(); });
}

Vec3f Portal::normal() const {
  const ZytPolygon* polygon = polygonOf(*this);
  return polygon ? polygon->plane().normal : Vec3f{0, 0, 0};
}

u32 Portal::vertexCount() const {
  const ZytPolygon* polygon = polygonOf(*this);
  return polygon ? polygon->vertexCount() : 0;
}

ZyResult Portal::getVertices(Vec3f* vertices, u32 capacity) const {
  // Resolved here rather than through polygonOf, because the code of each failure has to be
  // returned and polygonOf gives only a pointer.
  ZytPortal* p = nullptr;
  const ZyResult r = resolveAs(*this, p);
  if (ZY_FAILED(r)) return r;
  const ZytPolygon* polygon = p->polygon();
  if (!polygon) return argumentError(kNoPolygon);
  // Tested before the first write, so a refused array is left untouched. With 4 vertices a
  // capacity of 3 is refused, and one of 6 leaves the last two elements as they were.
  if (!vertices || capacity < polygon->vertexCount()) return argumentError("vertex array too small");
  for (u32 i = 0; i < polygon->vertexCount(); ++i) vertices[i] = polygon->vertex(i);
  return ZY_OK;
}

ZyResult Portal::setPolygon(u32 count, const Vec3f* vertices, const Vec3f& normal) const {
  ZytPortal* p = nullptr;
  const ZyResult r = resolveAs(*this, p);
  if (ZY_FAILED(r)) return r;
  if (count < 3 || !vertices) return argumentError("Not enough vertices");
  ZytPolygon* polygon = new (std::nothrow) ZytPolygon();
  if (!polygon) return Utils::raiseError(ZY_E_OUTOFMEMORY);
  for (u32 i = 0; i < count; ++i) polygon->addVertex(vertices[i]);
  // The adds are not checked one by one; a count that falls short shows that one of them failed.
  if (polygon->vertexCount() != count) {
    delete polygon;
    return Utils::raiseError(ZY_E_OUTOFMEMORY);
  }
  // The plane holds the points p with dot(normal, p) + d = 0, and d is chosen so that the first
  // vertex lies on it: vertex (0, 0, 5) with normal (0, 0, 1) gives d = -5. The normal is used as
  // given, not normalised.
  polygon->setPlane(Plane{normal, -Vec3f::dot(vertices[0], normal)});
  // Set before update, which has to find the request for ordering; callers may therefore pass the
  // corners in any order.
  polygon->setFlags(ZytPolygon::NEEDS_ORDERING);
  // If the plane's normal comes out as (0, 0, -1) for a given (0, 0, 1), their dot product is -1
  // and the polygon is flipped back to the caller's side.
  polygon->update();
  // Wound counter-clockwise seen from the side the caller's normal points
  // to, and carrying the caller's plane.
  if (Vec3f::dot(normal, polygon->plane().normal) < 0.0f) polygon->flip();
  // The count is compared again after the ordering, so a polygon that lost a vertex on the way is
  // refused like one without enough area.
  if (polygon->vertexCount() != count || !polygon->hasMinimumArea()) {
    delete polygon;
    return argumentError("Invalid polygon");
  }
  // The polygon now belongs to the portal and is no longer deleted here. Every refusal returns
  // before this line, so a failed call leaves the portal's earlier polygon in place.
  p->setPolygon(polygon);
  return ZY_OK;
}

// ---- portal instances -----------------------------------------------------------

PortalInstance::PortalInstance(const char* name) { adoptSid(findNamedSid(name, classNameOf<ZytPortalInstance>())); }

PortalInstance PortalInstance::find(const char* name) {
  return findByName<PortalInstance>(name, classNameOf<ZytPortalInstance>());
}

PortalInstance PortalInstance::cast(const Object& object) {
  return castExact<PortalInstance>(object, TYPE_PORTAL_INSTANCE);
}

PortalInstance PortalInstance::create(const char* name, const Portal& portal, const Group& group,
                                      const Database& database) {
  ZytOIDRef<> groupRef, portalRef;
  // The group is tested against TYPE_MOVER and before the portal, so when both are bad the group's
  // error is the one reported.
  if (ZY_FAILED(refCastRequired(TYPE_MOVER, group, groupRef))) return PortalInstance();
  if (ZY_FAILED(refCastRequired(TYPE_PORTAL, portal, portalRef))) return PortalInstance();
  return createLinked<PortalInstance, ZytPortalInstance>(
      name, classNameOf<ZytPortalInstance>(), database, INTERN_WITH_REFERENCES, groupRef,
      [&]() { return new (std::nothrow) ZytPortalInstance(groupRef, portalRef); },
      [](ZytPortalInstance* p) { p->setParent(ZytOIDRef<>()); });
}

PortalInstance PortalInstance::neighbour() const {
  ZytPortalInstance* p = implOf<ZytPortalInstance>(*this);
  return p ? handleFor<PortalInstance>(p->getDestinationRef()) : PortalInstance();
}

ZyResult PortalInstance::setNeighbour(const PortalInstance& neighbour) const {
  ZytPortalInstance* p = nullptr;
  ZyResult r = resolveAs(*this, p);
  if (ZY_FAILED(r)) return r;
  ZytOIDRef<> ref;
  // Unlike refCastRequired in create, this lets a null handle through as a null reference, which
  // is how a caller unlinks. A neighbour of another type fails before the link is changed.
  r = refCast(TYPE_PORTAL_INSTANCE, neighbour, ref);
  if (ZY_FAILED(r)) return r;
  // Clearing the reference alone would leave a stored name that could be followed again, so the
  // null case goes on to reset the name.
  p->setDestination(ref);
  // No neighbour unlinks a link by name as well.
  return ref.isNull() ? p->setDestinationName("") : ZY_OK;
}

ZyResult PortalInstance::setNeighbourName(const char* name) const {
  ZytPortalInstance* p = nullptr;
  const ZyResult r = resolveAs(*this, p);
  // A null pointer is replaced, so setDestinationName does not receive one from here.
  return ZY_FAILED(r) ? r : p->setDestinationName(name ? name : "");
}

String PortalInstance::neighbourName() const {
  ZytPortalInstance* p = implOf<ZytPortalInstance>(*this);
  if (!p) return String("");
  const ZytOIDRef<> destination = p->getDestinationRef();
  // The stored name is the fallback for a link whose reference comes back null, such as a name
  // that finds no portal instance.
  if (destination.isNull()) return String(p->destinationName());
  return String(knowledgeName(destination).cStr());
}

bool PortalInstance::active() const {
  ZytPortalInstance* p = implOf<ZytPortalInstance>(*this);
  // A handle that does not resolve answers false, just like a disabled instance; only the raised
  // error tells them apart.
  return p && !p->hasCaps(CapsDisabled);
}

ZyResult PortalInstance::setActive(bool on) const {
  ZytPortalInstance* p = nullptr;
  const ZyResult r = resolveAs(*this, p);
  return ZY_FAILED(r) ? r : p->setDisabled(!on);
}

bool PortalInstance::loadThrough() const {
  ZytPortalInstance* p = implOf<ZytPortalInstance>(*this);
  return p && !p->noLoadThrough();
}

ZyResult PortalInstance::setLoadThrough(bool on) const {
  ZytPortalInstance* p = nullptr;
  const ZyResult r = resolveAs(*this, p);
  return ZY_FAILED(r) ? r : p->setNoLoadThrough(!on);
}

}  // namespace Zy
