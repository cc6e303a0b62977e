/*
 * Reads a geom's bounds through its implementation object and casts generic handles to geoms or
 * environments.
 */
#include "api/apigeom.h"

#include "api/zyimp.h"
#include "world/geom.h"

namespace Zy {

Box3f Geom::box() const {
  // Zeroed first because getBounds is skipped when implOf yields null.
  Box3f out{{0, 0, 0}, {0, 0, 0}};
  if (ZytGeom* g = implOf<ZytGeom>(*this)) g->getBounds(out);
  return out;
}

Geom Geom::cast(const Object& object) { return castIsA<Geom>(object, TYPE_GEOM); }
Environment Environment::cast(const Object& object) { return castExact<Environment>(object, TYPE_ENVIRONMENT); }

}  // namespace Zy
