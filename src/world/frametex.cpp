/*
 * Provides two texture effects: one shows a cell of a source texture's grid, chosen per object,
 * the other what a camera renders. The frame texture passes level and loading calls on to its
 * source, which works on the frame texture's cache; setCache(cache()) is therefore repeated before
 * drawing or unpacking. To draw, pushTextureTransform turns the key's frame into a texture matrix
 * that stays pushed until popTextureTransform. The camera texture gets a buffer and cache from
 * createDriverTexture, and decodeLevel renders through that cache and copies the picture out.
 */
#include "world/frametex.h"

#include <new>

#include "draw/draw.h"
#include "image/pixmap.h"
#include "kernel/store/oidinfo.h"
#include "maths/matrix.h"
#include "utils/result.h"
#include "utils/vector.h"
#include "world/texture.h"

// Per-object frames are kept in memory only.
ZY_DECLARE_STORED(ZytFrameTexture, "LZytTextureEffect;",
                  ZY_FIELD("@", m_source),
                  ZY_FIELD("s", m_rows),
                  ZY_FIELD("s", m_columns),
                  ZY_TRANSIENT("*B", m_frames))

ZY_DECLARE_STORED(ZytCameraTexture, "LZytTextureEffect;",
                  ZY_FIELD("@", m_camera),
                  ZY_FIELD("i", m_sizeExponent))

// ---- frame textures ----------------------------------------------------------

struct ZytFrameEntry {
  ZytOIDRef<> key;
  u16 frame = 0;
};

namespace {

struct ByKey {
  // Only the key is compared, so a probe entry with no frame set finds the stored one, and
  // setFrame keeps one entry per key.
  static bool less(const ZytFrameEntry& a, const ZytFrameEntry& b) { return a.key.oid() < b.key.oid(); }
  static bool equal(const ZytFrameEntry& a, const ZytFrameEntry& b) { return a.key.oid() == b.key.oid(); }
};

}  // namespace

struct ZytFrameMap {
  Utils::OrderedVector<ZytFrameEntry, ByKey> entries;
};

ZytFrameTexture::ZytFrameTexture(const ZytOIDRefBase& source, u16 rows, u16 columns)
    : m_source(source), m_rows(rows), m_columns(columns), m_frames(nullptr) {}

ZytFrameTexture::ZytFrameTexture() : m_rows(1), m_columns(1), m_frames(nullptr) {}

// 0 by 0 until stored values replace it; frameMatrix reads that as one cell.
ZytFrameTexture::ZytFrameTexture(const OID* id)
    : ZytTextureEffect(id), m_rows(0), m_columns(0), m_frames(nullptr) {}

ZytFrameTexture::~ZytFrameTexture() {
  delete m_frames;
  // A source left on this texture's cache must not keep it after us.
  StorablePtr hold;
  // A source not in memory is not loaded just to be detached, and one on another cache is left
  // alone.
  ZytTexture* s = source(hold, false);
  if (s && cache() && s->cache() == cache()) s->setCache(nullptr);
}

String ZytFrameTexture::className() { return storedClassName<ZytFrameTexture>(); }

// The hold keeps the source in memory, so the pointer is good only while the caller's hold lives.
// Null when no source is set, when load is false and it is not in memory, when it cannot be
// fetched, or when it is not a ZytTexture.
ZytTexture* ZytFrameTexture::source(StorablePtr& hold, bool load) const {
  if (m_source.isNull() || (!load && !m_source->isLoaded())) return nullptr;
  if (ZY_FAILED(m_source.deref(hold))) return nullptr;
  return dynamic_cast<ZytTexture*>(hold.get());
}

ZyResult ZytFrameTexture::setSourceTexture(const ZytOIDRefBase& source) {
  m_source = source;
  setModified(true);
  return ZY_OK;
}

ZyResult ZytFrameTexture::setRows(u16 rows) {
  if (!rows) return Utils::raiseError(ZY_E_INVALIDARG);
  m_rows = rows;
  setModified(true);
  return ZY_OK;
}

ZyResult ZytFrameTexture::setColumns(u16 columns) {
  if (!columns) return Utils::raiseError(ZY_E_INVALIDARG);
  m_columns = columns;
  setModified(true);
  return ZY_OK;
}

ZyResult ZytFrameTexture::setFrame(const ZytOIDRefBase& key, u32 frame) {
  // The map is made at first use; until then frameOf gives 0 for every key. Frames are not stored,
  // so setting one does not mark the texture modified.
  if (!m_frames) m_frames = new (std::nothrow) ZytFrameMap();
  if (!m_frames) return Utils::raiseError(ZY_E_OUTOFMEMORY);
  ZytFrameEntry entry;
  entry.key = key;
  // Keeps the low 16 bits: 65537 becomes frame 1.
  entry.frame = (u16)frame;
  u32 position = 0;
  if (m_frames->entries.findPosition(entry, &position)) {
    m_frames->entries[position].frame = entry.frame;
    return ZY_OK;
  }
  return m_frames->entries.insertAt(entry, position) ? ZY_OK : Utils::raiseError(ZY_E_OUTOFMEMORY);
}

u16 ZytFrameTexture::frameOf(const ZytOIDRefBase& key) const {
  if (!m_frames) return 0;
  ZytFrameEntry entry;
  entry.key = key;
  u32 position = 0;
  return m_frames->entries.findPosition(entry, &position) ? m_frames->entries[position].frame : 0;
}

void ZytFrameTexture::frameMatrix(u16 frame, Matrix4& out) const {
  // A stored grid of 0 rows or columns is one cell: the whole texture.
  const bool grid = m_rows && m_columns;
  // Frames run along a row, then on to the next. With 2 rows and 4 columns, frame 6 has su = 0.25
  // and sv = 0.5, so tu = 0.25 * (6 % 4) = 0.5 and tv = 0.5 * (6 / 4) = 0.5. The fallback to 1
  // also keeps the divisions below from meeting a zero.
  const int columns = grid ? m_columns : 1;
  const int rows = grid ? m_rows : 1;
  const int f = grid ? frame : 0;
  const float su = 1.0f / (float)columns;
  const float sv = 1.0f / (float)rows;
  const float tu = su * (float)(f % columns);
  const float tv = sv * (float)(f / columns);
  Matrix4::setIdentity(out);
  out.m[0][0] = su;
  out.m[1][1] = sv;
  // The scale is written straight into the cells, so the kind has to be set by hand to match.
  out.kind = Matrix4::NON_UNIFORM_SCALE;
  if (tu != 0.0f || tv != 0.0f) Matrix4::setTranslation(out, Vec3f{tu, tv, 0.0f});
}

void ZytFrameTexture::setCache(World::CacheTexture* cache) {
  ZytTextureEffect::setCache(cache);
  StorablePtr hold;
  // Setting a cache loads the source to receive it; clearing reaches only a source already in
  // memory.
  if (ZytTexture* s = source(hold, cache != nullptr)) s->setCache(cache);
}

bool ZytFrameTexture::hasAlpha() {
  StorablePtr hold;
  ZytTexture* s = source(hold);
  return s && s->hasAlpha();
}

CacheRef<World::CacheTexture> ZytFrameTexture::createDriverTexture(World::CacheManager* manager, u32 flags) {
  StorablePtr hold;
  return ZytTexture::buildDriverTexture(this, source(hold), manager, flags);
}

void ZytFrameTexture::pushTextureTransform(World::CacheManager* manager, const ZytOIDRefBase& keyA,
                                           const ZytOIDRefBase&) {
  // The source may have been replaced since the last setCache, so it is given the cache again,
  // even when there is no renderer.
  setCache(cache());
  Draw::Renderer* renderer = manager ? manager->renderer() : nullptr;
  if (!renderer) return;
  Matrix4 m;
  frameMatrix(frameOf(keyA), m);
  // A key with no frame of its own gets frame 0. The push needs a matching popTextureTransform,
  // which pops the same matrix 1 under the same renderer test.
  renderer->pushLoadMatrix(1, m);
}

void ZytFrameTexture::popTextureTransform(World::CacheManager* manager) {
  if (manager && manager->renderer()) manager->renderer()->popMatrix(1);
}

// This and the level queries below ask the source and fall back when it cannot be had: a null
// reference, 0 levels, level -1 or false.
ZytOIDRef<> ZytFrameTexture::getLevel(u32 level) {
  StorablePtr hold;
  ZytTexture* s = source(hold);
  return s ? s->getLevel(level) : ZytOIDRef<>();
}

u8 ZytFrameTexture::levelCount() {
  StorablePtr hold;
  ZytTexture* s = source(hold);
  return s ? s->levelCount() : 0;
}

s32 ZytFrameTexture::firstStoredLevel() {
  StorablePtr hold;
  ZytTexture* s = source(hold);
  return s ? s->firstStoredLevel() : -1;
}

s32 ZytFrameTexture::lowestLoadLevel() {
  StorablePtr hold;
  ZytTexture* s = source(hold);
  return s ? s->lowestLoadLevel() : -1;
}

bool ZytFrameTexture::levelsChanged() {
  StorablePtr hold;
  ZytTexture* s = source(hold);
  return s && s->levelsChanged();
}

void ZytFrameTexture::setLevelsChanged(bool changed) {
  StorablePtr hold;
  if (ZytTexture* s = source(hold)) s->setLevelsChanged(changed);
}

s32 ZytFrameTexture::queueDependencies(World::ZytSimpleLoadObject* load) {
  if (m_source.isNull()) return -1;
  // The source is queued by reference, not fetched here; the -1 above tells that there is none.
  World::ZytSimpleLoadObject::queueDependency(load, m_source);
  return 1;
}

bool ZytFrameTexture::collectReferences(Utils::Vector<ZytOIDRef<>>& out) {
  StorablePtr hold;
  ZytTexture* s = source(hold);
  // Without a source there is nothing to collect, which counts as true, not as a failure.
  return !s || s->collectReferences(out);
}

// Runs the unpacking with a row budget of 0 and drops its result.
void ZytFrameTexture::refreshLevels(u32 level, u32 low) { unpackLevels(level, low, 0); }

// The source works on this texture's cache.
s32 ZytFrameTexture::unpackLevels(u32 level, u32 low, u32 rowBudget) {
  setCache(cache());
  StorablePtr hold;
  ZytTexture* s = source(hold);
  return s ? s->unpackLevels(level, low, rowBudget) : 0;
}

void ZytFrameTexture::abortUnpack() {
  // The source is put on this cache first, so that the abort works on the same cache as
  // unpackLevels.
  setCache(cache());
  StorablePtr hold;
  if (ZytTexture* s = source(hold)) s->abortUnpack();
}

// ---- camera textures -------------------------------------------------------------

ZytCameraTexture::ZytCameraTexture(const ZytOIDRefBase& camera, u32 sizeExponent)
    : m_camera(camera), m_sizeExponent(sizeExponent) {}

ZytCameraTexture::ZytCameraTexture() : m_sizeExponent(0) {}

ZytCameraTexture::ZytCameraTexture(const OID* id) : ZytTextureEffect(id), m_sizeExponent(0) {}

ZytCameraTexture::~ZytCameraTexture() {}

String ZytCameraTexture::className() { return storedClassName<ZytCameraTexture>(); }

ZyResult ZytCameraTexture::setCamera(const ZytOIDRefBase& camera) {
  m_camera = camera;
  return ZY_OK;
}

CacheRef<World::CacheTexture> ZytCameraTexture::createDriverTexture(World::CacheManager* manager, u32) {
  CacheRef<World::CacheTexture> ref;
  Draw::Renderer* renderer = manager ? manager->renderer() : nullptr;
  // The exponent comes unchecked from callers and volumes.
  if (!renderer || m_sizeExponent >= 32) return ref;
  // An exponent of 8 gives a side of 256. 32 or more was turned away above, as shifting a 32-bit
  // value that far is undefined.
  const u32 side = 1u << m_sizeExponent;
  Draw::Texture* texture = nullptr;
  Draw::Buffer* buffer = Utils::retainObject(renderer->createBuffer(side, side, 16, &texture));
  World::CacheCameraTexture* cache = nullptr;
  if (buffer && texture) {
    texture->setPriority(2);
    cache = World::CacheCameraTexture::create(texture, manager, this, buffer);
  }
  // The reference retained above is given back whether or not a cache was made.
  Utils::releaseObject(buffer);
  if (!cache) return ref;
  ref.assign(cache);
  if (this->cache() != cache) setCache(cache);
  return ref;
}

Image::Pixmap* ZytCameraTexture::decodeLevel(World::CacheManager* manager) {
  CacheRef<World::CacheTexture> made;
  // Holds a cache made just for this call until the function returns. Without a manager, only a
  // cache that already exists can serve.
  if (!cache() && manager) made = createDriverTexture(manager, 0);
  World::CacheCameraTexture* c = dynamic_cast<World::CacheCameraTexture*>(cache());
  if (!c) return nullptr;
  const CacheRef<World::CacheTexture> hold(c);
  // Rendered before the lock, so that the image read is the one just drawn.
  c->render();
  Draw::Texture* driver = c->driverTexture();
  const Image::Pixmap* image = driver ? driver->lockTopLevel() : nullptr;
  if (!image || !image->hasPixels()) return nullptr;
  // A copy: the driver's image goes with its buffer.
  Image::Pixmap* copy = Utils::retainObject(new (std::nothrow) Image::Pixmap(image->width(), image->height(), image->format()));
  // A copy whose pixels could not be had or filled is released and null returned. Otherwise the
  // caller receives the reference retained above and has to release it.
  if (copy && (!copy->hasPixels() || !image->convertTo(copy))) {
    Utils::releaseObject(copy);
    copy = nullptr;
  }
  return copy;
}

s32 ZytCameraTexture::queueDependencies(World::ZytSimpleLoadObject* load) {
  World::ZytSimpleLoadObject::queueDependency(load, m_camera);
  return 1;
}
