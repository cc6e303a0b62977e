#include "world/texeffect.h"

// The three kinds are stored over this base; the cache is runtime state.
ZY_DECLARE_ABSTRACT(ZytTextureEffect, "LZytStorable<LZytTextureEffect;>;", ZY_TRANSIENT("*B", m_cache))

// A cache that outlives its effect must not reach back into it.
ZytTextureEffect::~ZytTextureEffect() {
  if (m_cache && m_cache->effect() == this) m_cache->forgetEffect();
}

void ZytTextureEffect::setCache(World::CacheTexture* cache) { m_cache = cache; }

World::CacheTexture::~CacheTexture() {
  delete m_unpack;
  if (m_effect && m_effect->cache() == this) m_effect->setCache(nullptr);
}

void World::CacheTexture::attachTo(ZytTextureEffect* effect) {
  m_effect = effect;
  if (effect) effect->setCache(this);
}
