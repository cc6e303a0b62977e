// The capability word that geoms and instances share: each getter reads
// one bit of the object's own word, each setter writes it through the
// object's own setter (an instance's setters do more than a geom's).
#pragma once

#include "api/handle.h"

namespace Zy {

// Impl is the family's implementation class (a geom or a body).
// The codes the calls raise:
// | call                | codes                                                      |
// | the getters         | ZY_E_NULL_HANDLE the handle names nothing loadable;        |
// |                     | ZY_E_WRONG_TYPE another family's object (they answer       |
// |                     | false)                                                     |
// | the setters         | ZY_E_NULL_HANDLE; ZY_E_WRONG_TYPE (else 0: every object    |
// |                     | takes a bit)                                               |
template <typename Impl>
class Capabilities : public Object {
public:
  bool visible() const;
  bool intersectable() const;
  bool collider() const;
  bool collidee() const;
  bool boundsEvent() const;
  bool lightable() const;
  bool disabled() const;
  ZyResult setVisible(bool on) const;
  ZyResult setIntersectable(bool on) const;
  ZyResult setCollider(bool on) const;
  ZyResult setCollidee(bool on) const;
  ZyResult setBoundsEvent(bool on) const;
  ZyResult setLightable(bool on) const;
  ZyResult setDisabled(bool on) const;
};

}  // namespace Zy
