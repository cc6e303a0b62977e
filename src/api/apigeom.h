// Geoms: the shared geometry that instances place in the world. Every geom
// carries a capability word whose bits every instance made from it copies.
// Environments are declared here too: zones take them.
#pragma once

#include "api/apicaps.h"
#include "api/apishader.h"
#include "api/handle.h"
#include "api/typereg.h"
#include "maths/bounds.h"

class ZytGeom;

namespace Zy {

class Geom : public Capabilities<ZytGeom> {
public:
  Geom() {}

  // The bounds in the geom's own frame; six zeros when unresolved.
  Box3f box() const;

  static u32 typeId() { return TYPE_GEOM; }
  static Geom cast(const Object& object);
};

// A zone's lighting and fog; its operations come with the sound links.
class Environment : public Object {
public:
  Environment() {}
  static u32 typeId() { return TYPE_ENVIRONMENT; }
  static Environment cast(const Object& object);
};

}  // namespace Zy
