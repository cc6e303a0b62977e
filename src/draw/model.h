// Models (indexed geometry built into a device model on demand) and dynamic
// models (geometry rebuilt every frame).
#pragma once

#include "draw/device.h"
#include "draw/draw.h"

namespace Draw {

class RendererImpl;
class PrimitiveArray;

// Joins two interfaces in one object: callers edit indices through Model, while the drawing side
// reaches the same object through Renderable. The bits in m_flags hold the state both sides ask
// about.
class ModelImpl : public Model, public Renderable {
public:
  // Single bits packed into the u8 m_flags, so they combine freely: bounds set plus casting is 0x2
  // | 0x8 = 0xA. The free bits are 0x20, 0x40 and 0x80; beyond those the field must be widened.
  enum : u8 {
    DIRTY = 0x1,
    BOUNDS_SET = 0x2,
    CAPTURES_STATE = 0x4,
    CASTS_LIGHT_VIEW = 0x8,
    RECEIVES_LIGHT_VIEW = 0x10,
  };

  ModelImpl(RendererImpl* renderer, VertexArray* vertexArray, u32 kind, u32 primitiveCount);
  ~ModelImpl() override;
  // False when the index array found no memory: such a model is not handed out.
  bool made() const { return m_primitives != nullptr; }

  // Model
  Renderer* getRenderer() override;
  u32 getPrimitiveCount() override;
  u32 getPrimitiveKind() override;
  int isIndexed() override { return 1; }
  ZyResult setPrimitiveCount(u32 n) override;
  u16* getPrimitive(u32 i) override;
  ZyResult setPrimitive(u32 i, const u16* indices) override;
  ZyResult add(u16 a) override;
  ZyResult add(u16 a, u16 b) override;
  ZyResult add(u16 a, u16 b, u16 c) override;
  ZyResult add(u16 a, u16 b, u16 c, u16 d) override;
  bool rayIntersect(const Ray& ray, s32* primitive, float* distance, u32 outputFormat,
                    void* outputVertex) override;
  u16* lockIndices() override;
  void unlockIndices() override;
  ZyResult optimize() override;
  VertexArray* getVertexArray() override { return m_vertexArray; }
  void setBounds(const Box3f& box) override;
  void clearBounds() override;
  // Hands back the stored box whether or not BOUNDS_SET is on, so ask hasBounds() before relying
  // on it.
  Box3f getBounds() override { return m_bounds; }
  void setCastsLightView(int on) override;
  // The conditional turns the bit into exactly 0 or 1; the bare mask would give 8 here and 16 for
  // the receiving flag.
  int castsLightView() override { return (m_flags & CASTS_LIGHT_VIEW) ? 1 : 0; }
  void setReceivesLightView(int on) override;
  int receivesLightView() override { return (m_flags & RECEIVES_LIGHT_VIEW) ? 1 : 0; }
  // Renderable is a second base, so its address can differ from that of the Model part. Convert
  // through this call and renderableOwner(), not by a cast through void*.
  Renderable* asRenderable() override { return this; }

  // Renderable
  ZyResult draw(Shader* shader, Material* material, SimpleLightList* lights,
                uintptr_t userArg) override;
  int hasBounds() override { return (m_flags & BOUNDS_SET) ? 1 : 0; }
  int capturesStateValues() override { return (m_flags & CAPTURES_STATE) ? 1 : 0; }
  Utils::Object* renderableOwner() override { return this; }

  ZyResult prepare();
  u8 flags() const { return m_flags; }
  SimpleModel* deviceModel() const { return m_deviceModel; }
  // Reads the same pointer as made() with the opposite sense. Straight after construction a null
  // m_primitives means the index array found no memory; later on it marks an optimized model, so
  // made() has to be asked first.
  bool isOptimized() const { return m_primitives == nullptr; }

private:
  ZyResult buildDeviceModel();
  void markDirty();
  ZyResult runDevice(bool drawing, Shader* shader, Material* material, SimpleLightList* lights,
                     uintptr_t userArg);
  bool refuseOptimized() const;

  RendererImpl* m_renderer;
  VertexArray* m_vertexArray;
  PrimitiveArray* m_primitives;
  u32 m_kind;
  Box3f m_bounds;
  SimpleModel* m_deviceModel;
  u8 m_flags;
};

class DynamicModelImpl : public DynamicModel, public Renderable {
public:
  DynamicModelImpl(RendererImpl* renderer, u32 kind, u32 formatFlags);
  // The indexed variant: not available, makes no device model.
  DynamicModelImpl(RendererImpl* renderer, u32 kind, u32 formatFlags, int indexed);
  ~DynamicModelImpl() override;

  Renderer* getRenderer() override;
  u32 getPrimitiveKind() override { return m_kind; }
  int isIndexed() override { return m_indexed; }
  u32 getVertexFormat() override { return m_format; }
  int addVertices(const void* vertices, u32 count) override;
  void clear() override;
  Renderable* asRenderable() override { return this; }

  ZyResult draw(Shader* shader, Material* material, SimpleLightList* lights,
                uintptr_t userArg) override;
  // Kept as a whole int, not as a bit of a flags byte as in ModelImpl; getBounds() returns
  // m_bounds whatever this says.
  int hasBounds() override { return m_boundsSet; }
  Box3f getBounds() override { return m_bounds; }
  Utils::Object* renderableOwner() override { return this; }

  SimpleDynamicModel* deviceModel() const { return m_deviceModel; }

private:
  RendererImpl* m_renderer;
  Box3f m_bounds;
  SimpleDynamicModel* m_deviceModel;
  u32 m_kind;
  u32 m_format;
  int m_boundsSet;
  int m_indexed;
};

}  // namespace Draw
