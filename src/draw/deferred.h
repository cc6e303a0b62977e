// Snapshots of the view, recorded draws, the per-target depth buckets in
// which blended draws wait, and the light-view pass.
#pragma once

#include <cstdint>

#include "draw/draw.h"
#include "utils/object.h"
#include "utils/vector.h"

namespace Draw {

class RendererImpl;
class BufferImpl;
class LightListImpl;
class LightImpl;

// Camera, projection and viewport of one matrix generation.
class WorldToWindow : public Utils::Object {
public:
  explicit WorldToWindow(RendererImpl* renderer);
  // Puts the target's view back, makes it current and reloads the camera
  // and the projection.
  void restore(RendererImpl* renderer);

  Matrix4 camera;
  Matrix4 projection;
  Buffer* target;
  float viewport[4];
  float clip[4];
  u32 generation;
};

class RenderState : public Utils::Object {
public:
  RenderState(RendererImpl* renderer, Utils::Object* model, Renderable* renderable,
              WorldToWindow* snapshot, Shader* shader, Material* material, LightList* lights,
              int clipState, uintptr_t userArg);
  ~RenderState() override;

  void restore(RendererImpl* renderer, u32& lastGeneration, bool withView);
  ZyResult draw(bool withLights, LightList* lights);

  Renderable* renderable() const { return m_renderable; }
  Shader* shader() const { return m_shader; }
  LightList* lightList() const { return m_lightList; }

private:
  Vec3f m_fogColour;
  u32 m_fogMode;
  u32 m_clearColour;
  float m_fogStart, m_fogEnd;
  int m_clipState;
  int m_capturesStateValues;
  Utils::Object* m_model;
  Renderable* m_renderable;
  Shader* m_shader;
  Material* m_material;
  LightList* m_lightList;
  uintptr_t m_userArg;
  u32 m_stateCount;
  u16 m_stateValues[256];
  Matrix4 m_modelMatrix;
  Matrix4 m_objectMatrix;
  WorldToWindow* m_worldToWindow;
};

class DepthBuckets {
public:
  enum { BUCKETS = 32 };

  explicit DepthBuckets(RendererImpl* renderer);
  ~DepthBuckets();

  void insert(RenderState* state);
  // Drops every record without drawing it.
  void clear();
  void drawBackToFront(u32& lastGeneration);
  // Bucket and key of a recorded draw; exposed for tests of the ordering.
  static void placement(RendererImpl* renderer, Renderable* renderable, u32& bucket, float& key);
  u32 recordCount() const;

private:
  struct Record {
    RenderState* state;
    float key;
    Record* next;
  };
  void clearBucket(u32 i);

  RendererImpl* m_renderer;
  Record* m_buckets[BUCKETS];
  int m_dirty;
};

class LightViewPass {
public:
  enum { SIZE = 512 };

  explicit LightViewPass(RendererImpl* renderer);
  ~LightViewPass();
  // False when the device cannot make an off-screen buffer.
  bool isUsable() const { return m_buffer != nullptr; }

  void record(RenderState* state);
  void run(u32& lastGeneration);
  u32 recordedLightCount() const { return m_entries.count(); }

private:
  struct Entry {
    Light* light;
    Utils::Vector<RenderState*>* states;
  };
  void clearEntries();

  RendererImpl* m_renderer;
  BufferImpl* m_buffer;
  LightListImpl* m_lights;
  Utils::Vector<Entry> m_entries;  // ordered by light address
  u16 m_lightPlacement, m_lightProjection, m_lightView, m_textureProjection;
};

}  // namespace Draw
