/*
 * Gives each body that draws a particle source its own system and steps that system from inside
 * render, so a body that is not drawn gets no step. render looks the system up by the body's
 * record, makes it on first use, fills an emitter from the body's mover and the source, advances
 * the system and then draws its model. One shader serves all the systems. releaseUser finds the
 * system by the same record, so both must use the body's record as the key.
 */
#include "fx/fxcache.h"

#include <new>

#include "fx/fxsource.h"
#include "sys/ps2/sysclock.h"
#include "world/body.h"
#include "world/mover.h"

// ---- the systems by instance ---------------------------------------------

bool FxSystemMap::insert(const ZytOIDRefBase& instance, CacheFxInstanceState* system) {
  // After a false return the caller must neither use nor delete the pointer. render inserts only
  // when find gave null.
  if (m_map.set(instance, system)) return true;
  delete system;
  return false;
}

void FxSystemMap::erase(const ZytOIDRefBase& instance) {
  CacheRecordMapBase::Node* node = m_map.findNode(instance);
  if (!node) return;
  // The system is reached through its node, so it is deleted before the node is removed.
  delete CacheRecordMap<CacheFxInstanceState>::valueOf(node);
  m_map.removeNode(node);
}

void FxSystemMap::clear() {
  for (CacheRecordMapBase::Node* n = m_map.first(); n; n = m_map.next(n))
    delete CacheRecordMap<CacheFxInstanceState>::valueOf(n);
  m_map.clear();
}

// ---- the cache ------------------------------------------------------------

CacheFxSourceCuboid::CacheFxSourceCuboid(ZytFxSourceCuboid* source, World::CacheManager* manager)
    : CacheGeom(manager, source ? source->record() : ZytOIDRef<>()) {
  m_source.construct(source);
  // Forced because m_texture is still null here: a first class without a texture would compare
  // equal and no shader would be made.
  updateShader(true);
}

CacheFxSourceCuboid::~CacheFxSourceCuboid() {
  m_systems.clear();
  m_texture.release();
  m_shader.release();
  m_source.release();
}

void CacheFxSourceCuboid::updateShader(bool force) {
  ZytFxSourceCuboid* source = m_source.as<ZytFxSourceCuboid>();
  StorablePtr hold;
  const ZytFxClass* first = source ? source->firstClass(hold) : nullptr;
  const ZytOIDRef<> texture = first ? first->texture() : ZytOIDRef<>();
  if (!force && texture == m_texture) return;
  World::CacheShader* made =
      World::CacheShader::create(ZytOIDRef<>(), texture, ZytOIDRef<>(), m_manager, first && first->blend(), false);
  if (made && made->shader()) made->shader()->setLayerFlag(0, 3);
  // The texture is noted even when create gave null, so later draws with the same texture do not
  // try again; render then skips the drawing.
  m_shader.assign(made);
  m_texture = texture;
}

bool CacheFxSourceCuboid::render(CacheObject* user, u32, void*) {
  CacheBody* bodyCache = dynamic_cast<CacheBody*>(user);
  ZytFxSourceCuboid* source = m_source.as<ZytFxSourceCuboid>();
  ZytBody* body = bodyCache ? bodyCache->getBody().as<ZytBody>() : nullptr;
  Draw::Renderer* renderer = m_manager ? m_manager->renderer() : nullptr;
  if (!source || !body) return false;

  CacheFxInstanceState* system = m_systems.find(body->record());
  if (!system) {
    system = new (std::nothrow) CacheFxInstanceState(renderer, source->record());
    // The map deletes a system it could not take.
    if (!system || !m_systems.insert(body->record(), system)) return false;
  }
  // The type test is exact: only a ZytFxInstance brings its own rate.
  const float rate = body->typeId() == ZytFxInstance::TYPE_ID ? static_cast<ZytFxInstance*>(body)->getGenerationRate()
                                                               : source->generationRate();
  FxEmitter emitter;
  ZytMover* mover = bodyCache->getMover().as<ZytMover>();
  if (mover) {
    emitter.world = mover->getWorldMatrix();
    emitter.velocity = mover->getVelocityRelativeTo(ZytOIDRef<>());
  } else {
    // A body without a mover emits at the world origin, at rest.
    Matrix4::setIdentity(emitter.world);
    emitter.velocity = Vec3f{0, 0, 0};
  }
  emitter.gravity = source->gravity();
  emitter.shape = &source->shape();
  // Comes before the tests below, so the system moves on even when there is no renderer, model or
  // shader to draw it with.
  system->advance(source->classSequence(), emitter, rate, Utils::ScaledClock::global().now());

  if (system->count() == 0 || !renderer || !system->model()) return true;
  updateShader(false);
  World::CacheShader* cache = m_shader.get();
  if (!cache) return true;
  if (Draw::Shader* shader = cache->begin(body, nullptr)) {
    // The particles are in world space: drawn without the body's transform,
    // the stack left as the caller's pop expects it.
    const bool popped = ZY_SUCCEEDED(renderer->popMatrix(0));
    renderer->drawPrimitives(system->model()->asRenderable(), shader, nullptr, nullptr, (uintptr_t)bodyCache);
    if (popped) renderer->pushMatrix(0);
  }
  // Called even when begin gave no shader.
  cache->end(nullptr);
  return true;
}

void CacheFxSourceCuboid::releaseUser(CacheObject* user) {
  const CacheBody* bodyCache = dynamic_cast<CacheBody*>(user);
  const ZytStorableBase* body = bodyCache ? bodyCache->getBody().get() : nullptr;
  if (body) m_systems.erase(body->record());
}
