/*
 * Stores draws together with the renderer state they need and replays them later. A RenderState
 * captures matrices, fog, shader, material and lights when it is made, and can share a
 * WorldToWindow snapshot of target, view, camera and projection. DepthBuckets replays such states
 * from far to near; LightViewPass groups them by light, draws the casters from the light into its
 * own buffer and then draws the receivers with that buffer attached. Both call restore before
 * draw, and pass along lastGeneration so that states with the same snapshot do not reload it.
 */
#include "draw/deferred.h"

#include <cstring>
#include <new>

#include "draw/buffer.h"
#include "draw/drawlog.h"
#include "draw/objects.h"
#include "draw/rendererimpl.h"
#include "maths/scalar.h"

namespace Draw {

// ---------------------------------------------------------------- WorldToWindow

WorldToWindow::WorldToWindow(RendererImpl* renderer)
    : target(renderer->getRenderTarget()), generation(renderer->matrixGeneration()) {
  // The rectangles and matrices are copied, since the target's view stack and the renderer's
  // matrices can change before the replay.
  renderer->getMatrix(2, camera);
  renderer->getMatrix(3, projection);
  BufferImpl* buffer = static_cast<BufferImpl*>(target);
  if (buffer) {
    std::memcpy(viewport, buffer->view().viewport, sizeof(viewport));
    std::memcpy(clip, buffer->view().clip, sizeof(clip));
  } else {
    // Without a target the zeros are placeholders: restore tests target before it uses either
    // rectangle.
    std::memset(viewport, 0, sizeof(viewport));
    std::memset(clip, 0, sizeof(clip));
  }
}

// The viewport must be set before the clip, because setViewport resets the clip to the whole
// viewport. This overwrites the target's current view record; nothing is pushed, so no pop is due.
void WorldToWindow::restore(RendererImpl* renderer) {
  if (target) {
    target->setViewport(viewport, 1);
    target->setClipRect(clip);
    renderer->setRenderTarget(target);
  }
  renderer->loadMatrix(2, camera);
  renderer->loadMatrix(3, projection);
}

// ---------------------------------------------------------------- RenderState

RenderState::RenderState(RendererImpl* renderer, Utils::Object* model, Renderable* renderable,
                         WorldToWindow* snapshot, Shader* shader, Material* material,
                         LightList* lights, int clipState, uintptr_t userArg)
    : m_fogColour(renderer->getFogColour()),
      m_fogMode(0),
      m_clearColour(0),
      m_fogStart(0.0f),
      m_fogEnd(0.0f),
      m_clipState(clipState),
      m_capturesStateValues(0),
      m_model(Utils::retainObject(model)),
      m_renderable(renderable),
      m_shader(Utils::retainObject(shader)),
      m_material(Utils::retainObject(material)),
      m_lightList(Utils::retainObject(lights)),
      m_userArg(userArg),
      m_stateCount(0),
      m_worldToWindow(Utils::retainObject(snapshot)) {
  // These values are captured only for a state with lights, and restore puts them back under the
  // same condition. The fog colour is captured for every state.
  if (lights) {
    m_fogMode = renderer->getFogMode();
    m_clearColour = renderer->getClearColour();
    m_fogStart = renderer->getFogStart();
    m_fogEnd = renderer->getFogEnd();
  }
  m_capturesStateValues = renderable ? renderable->capturesStateValues() : 0;
  if (m_capturesStateValues) {
    m_stateCount = renderer->getRecordedStateCount();
    // Only the first 256 values are kept. With 300 recorded, the last 44 are neither stored nor
    // put back.
    if (m_stateCount > 256) m_stateCount = 256;
    for (u32 i = 0; i < m_stateCount; ++i) m_stateValues[i] = renderer->getStateValue(i);
  }
  renderer->getMatrix(0, m_modelMatrix);
  renderer->getMatrix(1, m_objectMatrix);
}

// Drops the references taken by the constructor. The renderable has none, so something else must
// keep it alive until the last draw.
RenderState::~RenderState() {
  Utils::releaseObject(m_worldToWindow);
  Utils::releaseObject(m_lightList);
  Utils::releaseObject(m_material);
  Utils::releaseObject(m_shader);
  Utils::releaseObject(m_model);
}

// With withView false the target, camera, projection and clip feature stay as the caller set them,
// which lets the light pass draw from the light's place. The model and object matrices are loaded
// in either case.
void RenderState::restore(RendererImpl* renderer, u32& lastGeneration, bool withView) {
  if (withView) {
    // Skips the reload when the snapshot of this generation was the last one restored. A caller
    // that changes the view in between must put it back or change lastGeneration.
    if (m_worldToWindow && m_worldToWindow->generation != lastGeneration) {
      m_worldToWindow->restore(renderer);
      lastGeneration = m_worldToWindow->generation;
    }
    if (m_clipState == 1)
      renderer->enableFeature(RendererImpl::CLIP_FEATURE);
    else
      renderer->disableFeature(RendererImpl::CLIP_FEATURE);
  }
  renderer->setFogColour(m_fogColour);
  if (m_lightList) {
    renderer->setFogMode(m_fogMode);
    renderer->setClearColour(m_clearColour);
    renderer->setFogStart(m_fogStart);
    renderer->setFogEnd(m_fogEnd);
  }
  if (m_capturesStateValues)
    for (u32 i = 0; i < m_stateCount; ++i) renderer->setStateValue(i, m_stateValues[i]);
  renderer->loadMatrix(0, m_modelMatrix);
  renderer->loadMatrix(1, m_objectMatrix);
}

// A list passed in replaces the recorded one, but only for a state that was recorded with lights;
// a state without them gets no device lights at all.
ZyResult RenderState::draw(bool withLights, LightList* lights) {
  if (!m_renderable) return 0;
  SimpleLightList* deviceLights = nullptr;
  if (withLights && m_lightList) deviceLights = deviceListOf(lights ? lights : m_lightList);
  return m_renderable->draw(m_shader, m_material, deviceLights, m_userArg);
}

// ---------------------------------------------------------------- DepthBuckets

DepthBuckets::DepthBuckets(RendererImpl* renderer) : m_renderer(renderer), m_dirty(0) {
  for (Record*& b : m_buckets) b = nullptr;
}

DepthBuckets::~DepthBuckets() { clear(); }

void DepthBuckets::clear() {
  for (u32 i = 0; i < BUCKETS; ++i) clearBucket(i);
  m_dirty = 0;
}

// The list is detached before it is walked, so the bucket is already empty while releases run.
void DepthBuckets::clearBucket(u32 i) {
  Record* r = m_buckets[i];
  m_buckets[i] = nullptr;
  while (r) {
    Record* next = r->next;
    Utils::releaseObject(r->state);
    delete r;
    r = next;
  }
}

// Picks the bucket from the depth of the centre of the bounds, and the key for the order inside it
// from the centre's w. A renderable without bounds gets bucket 0 and key 0, so it is drawn among
// the last.
void DepthBuckets::placement(RendererImpl* renderer, Renderable* renderable, u32& bucket,
                             float& key) {
  bucket = 0;
  key = 0.0f;
  if (!renderable || !renderable->hasBounds()) return;
  const Box3f box = renderable->getBounds();
  const Vec3f centre{(box.min.x + box.max.x) / 2.0f, (box.min.y + box.max.y) / 2.0f,
                     (box.min.z + box.max.z) / 2.0f};
  Vec4f c;
  u32 outcode = 0;
  renderer->getPointOutcode(centre, c, outcode);
  key = c.w;
  if (outcode & 32) {
    bucket = 31;
  } else if ((outcode & 16) || c.w == 0.0f) {
    // Behind the near plane, or on the camera's plane where depth is 0/0.
    bucket = 0;
  } else {
    // Depth 0.5 gives 16 - 1 = bucket 15 and depth 1.0 gives bucket 31. Depth 0.01 would give -1
    // and is raised to 0.
    s32 b = saturatingCast<s32>(c.z / c.w * 32.0f) - 1;
    if (b < 0) b = 0;
    if (b > 31) b = 31;
    bucket = (u32)b;
  }
}

void DepthBuckets::insert(RenderState* state) {
  u32 bucket;
  float key;
  placement(m_renderer, state->renderable(), bucket, key);
  Record* record = new (std::nothrow) Record{Utils::retainObject(state), key, nullptr};
  if (!record) {
    Utils::releaseObject(state);
    return;
  }
  // Keys run from large to small, and the walk goes past equal keys so that equals keep the order
  // they came in. A new 5 put into 9, 5, 2 lands between the old 5 and the 2.
  Record** link = &m_buckets[bucket];
  while (*link && !((*link)->key < key)) link = &(*link)->next;
  record->next = *link;
  *link = record;
  m_dirty = 1;
}

void DepthBuckets::drawBackToFront(u32& lastGeneration) {
  TagScope tag(TAG_RENDER);
  if (!m_dirty) return;
  // The highest bucket is the farthest, so nearer draws land over farther ones.
  for (int b = BUCKETS - 1; b >= 0; --b) {
    // Detached first: replays must not see the list they walk change.
    Record* r = m_buckets[b];
    m_buckets[b] = nullptr;
    while (r) {
      r->state->restore(m_renderer, lastGeneration, true);
      r->state->draw(true, nullptr);
      Record* next = r->next;
      Utils::releaseObject(r->state);
      delete r;
      r = next;
    }
  }
  m_dirty = 0;
}

// Walks the lists afresh on each call, so there is no total to keep in step with insert and clear.
u32 DepthBuckets::recordCount() const {
  u32 n = 0;
  for (const Record* b : m_buckets)
    for (const Record* r = b; r; r = r->next) ++n;
  return n;
}

// ---------------------------------------------------------------- LightViewPass

LightViewPass::LightViewPass(RendererImpl* renderer)
    : m_renderer(renderer),
      m_buffer(BufferImpl::createOffscreen(renderer, SIZE, SIZE)),
      m_lights(nullptr),
      m_lightPlacement(0),
      m_lightProjection(0),
      m_lightView(0),
      m_textureProjection(0) {
  // An unusable buffer is dropped, so a null m_buffer is the one sign that the pass is off: record
  // and run then return at once, and no matrix handles are allocated.
  if (m_buffer && !m_buffer->isUsable()) {
    delete m_buffer;
    m_buffer = nullptr;
  }
  if (!m_buffer) return;
  m_lights = Utils::retainObject(new (std::nothrow) LightListImpl(renderer));
  ZyFastMaths::MathsManager* maths = renderer->maths();
  maths->allocMatrixHandle(m_lightPlacement);
  maths->allocMatrixHandle(m_lightProjection);
  maths->allocMatrixHandle(m_lightView);
  maths->allocMatrixHandle(m_textureProjection);
}

LightViewPass::~LightViewPass() {
  clearEntries();
  // Without a buffer the constructor stopped before it made the light list and the handles, so
  // there is nothing more to free.
  if (!m_buffer) return;
  delete m_buffer;
  Utils::releaseObject(m_lights);
  ZyFastMaths::MathsManager* maths = m_renderer->maths();
  maths->freeMatrixHandle(m_lightPlacement);
  maths->freeMatrixHandle(m_lightProjection);
  maths->freeMatrixHandle(m_lightView);
  maths->freeMatrixHandle(m_textureProjection);
}

// Each entry owns its vector, one reference to its light and one to each state in the vector.
void LightViewPass::clearEntries() {
  for (Entry& e : m_entries) {
    for (RenderState* s : *e.states) Utils::releaseObject(s);
    delete e.states;
    Utils::releaseObject(e.light);
  }
  m_entries.clear();
}

// Files the state under each enabled light of its list that has the projection flag, so one state
// can sit in several entries. Entries are sorted by the light's address, which lets the search
// stop early.
void LightViewPass::record(RenderState* state) {
  LightList* lights = state->lightList();
  if (!lights || !m_buffer) return;
  for (u32 i = 0; i < lights->getCount(); ++i) {
    Light* light = lights->getLight(i);
    if (!light || !light->getProjectionFlag() || !light->isEnabled()) continue;
    u32 pos = 0;
    while (pos < m_entries.count() && (uintptr_t)m_entries[pos].light < (uintptr_t)light) ++pos;
    // The search stopped at the end or at a higher address, so the light has no entry yet and pos
    // is its place. With lights at 0x10 and 0x30, one at 0x20 goes in at index 1.
    if (pos == m_entries.count() || m_entries[pos].light != light) {
      Entry e{Utils::retainObject(light), new (std::nothrow) Utils::Vector<RenderState*>()};
      if (!e.states || !m_entries.insertAt(e, pos)) {
        delete e.states;
        Utils::releaseObject(light);
        continue;
      }
    }
    // Retained only once it is stored, so clearEntries releases exactly what was taken.
    if (m_entries[pos].states->append(state) >= 0) Utils::retainObject(state);
  }
}

// Handles one light at a time, as all of them share one buffer: first the casters are drawn into
// it from the light, then the receivers are drawn to the previous target. The entries are used up
// by the run.
void LightViewPass::run(u32& lastGeneration) {
  if (!m_buffer) return;
  RendererImpl* r = m_renderer;
  ZyFastMaths::MathsManager* maths = r->maths();
  for (Entry& e : m_entries) {
    LightImpl* light = static_cast<LightImpl*>(e.light);
    Buffer* previous = r->getRenderTarget();
    r->setRenderTarget(m_buffer);
    r->clear(7);
    light->computePlacementMatrix(m_lightPlacement);
    light->computeProjectionMatrix(r, m_lightProjection);
    r->pushMatrixHandle(2, m_lightPlacement);
    r->pushMatrixHandle(3, m_lightProjection);
    // Saved in a handle of its own, because the texture projection needs the light's view after
    // the matrices are popped.
    maths->loadMatrixHandle(r->viewHandle());
    maths->storeMatrixHandle(m_lightView);
    const int clipFeature = r->clipFeature();
    r->enableFeature(RendererImpl::CLIP_FEATURE);
    for (RenderState* s : *e.states) {
      Renderable* renderable = s->renderable();
      if (!renderable || !renderable->castsLightView()) continue;
      s->restore(r, lastGeneration, false);
      // Class 0 is skipped, class 2 is drawn with clipping off, and the rest with clipping on.
      // Without bounds c stays 1, so the draw is clipped.
      int c = 1;
      if (renderable->hasBounds()) c = r->classifyBounds(renderable->getBounds());
      if (c == 0) continue;
      if (c == 2) r->disableFeature(RendererImpl::CLIP_FEATURE);
      s->draw(false, nullptr);
      if (c == 2) r->enableFeature(RendererImpl::CLIP_FEATURE);
    }
    // Clipping was switched on for the casters, so it goes off only if it was off before.
    if (clipFeature == 0) r->disableFeature(RendererImpl::CLIP_FEATURE);
    r->popMatrix(2);
    r->popMatrix(3);
    r->setRenderTarget(previous);
    // Must follow the pops, so that the top of stack 2 is the camera's matrix again and not the
    // light's. The product is that matrix, then the light's view, then the light's projection,
    // built up in one handle.
    maths->multiplyMatrixHandles(r->stackTopHandle(2), m_lightView, m_textureProjection);
    maths->multiplyMatrixHandles(m_textureProjection, m_lightProjection, m_textureProjection);
    r->device()->attachTexture(m_buffer->deviceBuffer(), light->deviceLight(),
                               m_textureProjection);
    // The list holds just this light during the receivers' draws, so each is lit by it alone; it
    // is taken out again before the next entry.
    m_lights->addLight(light);
    for (RenderState* s : *e.states) {
      Renderable* renderable = s->renderable();
      if (!renderable || !renderable->receivesLightView()) continue;
      Shader* shader = s->shader();
      ShaderLayer saved{}, work{};
      if (shader) {
        // Layer 0 is changed for this one draw and put back from saved, since other states may use
        // the same shader.
        shader->getLayer(0, saved);
        shader->getLayer(0, work);
        work.extraWord = 1;
        shader->setLayer(0, work);
      }
      s->restore(r, lastGeneration, true);
      // Must come after restore, which has just set the recorded fog colour.
      r->setFogColour(Vec3f{0.0f, 0.0f, 0.0f});
      s->draw(true, m_lights);
      if (shader) shader->setLayer(0, saved);
    }
    m_lights->removeLight(light);
    // Detached before the next light draws into the same buffer.
    r->device()->attachTexture(nullptr, nullptr, 0);
  }
  clearEntries();
}

}  // namespace Draw
