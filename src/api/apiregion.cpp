/*
 * Makes, finds and changes regions through handles. The two create calls differ only in the
 * factory they give createObject, one building from a box and the other from a sphere. The setters
 * first resolve the handle to its ZytRegion and, when that fails, return the code with nothing
 * changed.
 */
#include "api/apiregion.h"

#include <new>

#include "api/zyimp.h"
#include "world/region.h"

namespace Zy {

Region::Region(const char* name) { adoptSid(findNamedSid(name, classNameOf<ZytRegion>())); }

Region Region::find(const char* name) { return findByName<Region>(name, classNameOf<ZytRegion>()); }

Region Region::cast(const Object& object) { return castExact<Region>(object, TYPE_REGION); }

Region Region::create(const char* name, const Box3f& box, const Database& database) {
  return createObject<Region>(name, classNameOf<ZytRegion>(), database, INTERN_WITH_REFERENCES,
                              [&] { return new (std::nothrow) ZytRegion(box); });
}

Region Region::create(const char* name, const Sphere& sphere, const Database& database) {
  return createObject<Region>(name, classNameOf<ZytRegion>(), database, INTERN_WITH_REFERENCES,
                              [&] { return ZytRegion::ZytRegionFromSphere(sphere); });
}

ZyResult Region::setBox(const Box3f& box) const {
  ZytRegion* r = nullptr;
  const ZyResult code = resolveAs(*this, r);
  return ZY_FAILED(code) ? code : r->setBox(box);
}

ZyResult Region::setCollideable(bool on) const {
  ZytRegion* r = nullptr;
  const ZyResult code = resolveAs(*this, r);
  if (ZY_FAILED(code)) return code;
  // Both flags take the same value, so this call cannot set one without the other.
  r->setCollidee(on);
  r->setCollider(on);
  return ZY_OK;
}

}  // namespace Zy
