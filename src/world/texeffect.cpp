#include "world/texeffect.h"

// The three kinds are stored over this base; the cache is runtime state.
ZY_DECLARE_ABSTRACT(ZytTextureEffect, "LZytStorable<LZytTextureEffect;>;", ZY_TRANSIENT("*B", m_cache))

ZytTextureEffect::~ZytTextureEffect() {}

void ZytTextureEffect::setCache(World::CacheTexture* cache) { m_cache = cache; }
