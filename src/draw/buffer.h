// Render targets: the screen, render-to-texture buffers and off-screen
// buffers, each over a device buffer, with a stack of view records.
#pragma once

#include "draw/deferred.h"
#include "draw/device.h"
#include "draw/draw.h"
#include "draw/warehouse.h"
#include "utils/vector.h"

namespace Draw {

class RendererImpl;
class TextureImpl;

struct ViewRecord {
  float viewport[4];
  float clip[4];
  u32 keepAspect;
};

class BufferImpl : public Buffer, public Asset {
public:
  enum Kind { SCREEN, RENDER_TO_TEXTURE, OFFSCREEN };

  // The screen buffer (not registered with the warehouse).
  static BufferImpl* createScreen(RendererImpl* renderer, void* nativeHandle, u32 d1, u32 d2,
                                  u32 d3, u32 d4, u32 d5);
  static BufferImpl* createTextureTarget(RendererImpl* renderer, u32 width, u32 height);
  static BufferImpl* createOffscreen(RendererImpl* renderer, u32 width, u32 height);
  ~BufferImpl() override;

  Renderer* getRenderer() override;
  void pushView() override;
  void pushViewport(const float rect[4], u32 keepAspect) override;
  ZyResult pushClipRect(const float rect[4]) override;
  void setViewport(const float rect[4], u32 keepAspect) override;
  ZyResult setClipRect(const float rect[4]) override;
  void popViewport() override;
  void popClipRect() override;
  const float* getClipRect() override;
  void getSize(float& width, float& height) override;
  Vec2f getPixelAspect() override;
  ZyResult resize(u32 width, u32 height) override;
  u32 getDisplayMode() override { return m_displayMode; }
  void setDisplayMode(u32 mode) override;
  void setClearColour(const u32& colour) override;
  u32 getClearColour() override { return m_clearColour; }

  bool releaseHeldObjects() override;

  // The renderer's operations on its current target.
  ZyResult present();
  void clear(u32 flags);

  const ViewRecord& view() const { return m_views[m_views.count() - 1]; }
  DisplayBuffer* deviceBuffer() const { return m_deviceBuffer; }
  TextureImpl* texture() const { return m_texture; }
  DepthBuckets& buckets() { return *m_buckets; }
  bool isUsable() const { return m_deviceBuffer != nullptr; }
  u32 viewCount() const { return m_views.count(); }

private:
  BufferImpl(RendererImpl* renderer, Warehouse* warehouse);
  // False without memory for the base view record (the device buffer is
  // let go of).
  bool attachDevice(DisplayBuffer* deviceBuffer);
  void readSize();
  void clampView(ViewRecord& v) const;
  bool checkRect(const float rect[4]) const;
  ViewRecord& current() { return m_views[m_views.count() - 1]; }
  // Appends a view record; false (the view as it was, out of memory
  // raised) when it cannot. Once a push is lost, the pushes over it are
  // counted too, without records, until their pops.
  bool pushRecord(const ViewRecord& v);
  // Takes the last push off: a counted one first.
  void popRecord();

  RendererImpl* m_renderer;
  Utils::Vector<ViewRecord> m_views;
  DisplayBuffer* m_deviceBuffer;
  TextureImpl* m_texture;
  float m_width, m_height;
  u32 m_clearColour;
  DepthBuckets* m_buckets;
  u32 m_displayMode;
  // Pushes made without a record (see pushRecord).
  u32 m_lostPushes;
  bool m_isScreen;
};

}  // namespace Draw
