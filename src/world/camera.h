// Camera instances: bodies without a geom that carry a camera's view
// parameters (front and far clip distances and the projection window).
// Their mover gives the camera its position and orientation.
#pragma once

#include "kernel/store/classdecl.h"
#include "world/body.h"

class ZytCameraInstance : public ZytBody {
public:
  enum : u32 { TYPE_ID = 2235 };

  // The six view parameters, in this order.
  struct ViewParameters {
    float frontClip, farClip, windowLeft, windowRight, windowTop, windowBottom;
  };

  explicit ZytCameraInstance(const ZytOIDRefBase& parent);
  explicit ZytCameraInstance(const OID* id);
  ~ZytCameraInstance() override;

  String className() override { return storedClassName<ZytCameraInstance>(); }
  u32 typeId() override { return TYPE_ID; }
  // A camera is never rendered and needs no residency.
  void requestResident(World::CacheManager*, bool) override {}
  ZyResult createInstance(ZytOIDRef<>& out, const ZytOIDRefBase& parent) override;

  // (left, bottom, right, top).
  void setProjection(const float p[4]);
  void getProjection(float out[4]) const;
  void setViewParameters(const ViewParameters& v);
  const ViewParameters& viewParameters() const { return m_view; }
  float frontClip() const { return m_view.frontClip; }
  float farClip() const { return m_view.farClip; }
  void setFrontClip(float f);
  void setFarClip(float f);

private:
  ZytCameraInstance(const ZytCameraInstance&) = delete;
  ZytCameraInstance& operator=(const ZytCameraInstance&) = delete;
  ZY_STORED_CLASS;

  void setDefaults();

  ViewParameters m_view;
};
