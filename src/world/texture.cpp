/*
 * Stores a texture as a list of bitmap references, where level n is an image of 2^n pixels a side
 * and the last level is the largest. buildDriverTexture makes a driver texture and its cache, then
 * runs unpackLevels on the stored levels; unpackStep decodes one image, over several calls if a
 * row budget is given, and deriveLevels makes smaller levels from it. A half-done decode lives in
 * the cache's unpack state between calls, so one image at a time is in progress. Apart from this,
 * a sorted table ties pairs of keys to playbacks whose values become a texture matrix at drawing
 * time.
 */
#include "world/texture.h"

#include <new>

#include "clip/clip.h"
#include "draw/draw.h"
#include "image/format.h"
#include "image/pixmap.h"
#include "image/source.h"
#include "kernel/store/oidinfo.h"
#include "maths/matrix.h"
#include "maths/quat.h"
#include "sys/ps2/systhread.h"
#include "utils/allocator.h"
#include "utils/log.h"
#include "utils/loggedname.h"
#include "utils/result.h"
#include "utils/vector.h"
#include "world/bitmap.h"
#include "world/services.h"
#include "world/worldlog.h"

// The level list is stored as its count and the block of references; the
// transforms tie drawn objects to live playbacks and are runtime state.
ZY_DECLARE_STORED(ZytTexture, "LZytTextureEffect;",
                  ZY_FIELD("b", m_levelCount),
                  ZY_FIELD("b", m_flags),
                  ZY_FIELD("b", m_format),
                  ZY_FIELD("b", m_lowestLoadLevel),
                  ZY_FIELD("*(levelCount)@", m_levels),
                  ZY_TRANSIENT("*B", m_transforms))

// The unpack's progress notes; debug lines of category "textures".
#define TEXTURE_TRACE(level, ...) \
  Utils::Log::writeNamed(nullptr, Utils::LOG_DEBUG, "textures", level, "texture", __LINE__, __VA_ARGS__)

namespace {

// A level past this side has no place in a pixel map.
const u32 kLevelLimit = 16;
// Any image has fewer rows, and every budgeted call reads at least one.
const u32 kMaxUnpackCalls = 65536;

// A range test, so it depends on the shared formats having consecutive ids between these two.
bool isSharedFormat(u32 id) { return id >= Image::FORMAT_565 && id <= Image::FORMAT_GREY; }

// An image is a level's when it is 2^level pixels on each side.
bool fitsLevel(const Image::Source* reader, u32 level) {
  // The limit is tested first because it also keeps the shifts within 32 bits. Level 8 asks for an
  // image of 256 by 256.
  return level < kLevelLimit && reader->width() == (1u << level) && reader->height() == (1u << level);
}

// Reads up to rows rows: 1 while rows remain, 0 when the image is done.
s32 readRows(World::TextureUnpackState* state, Image::Pixmap* pix, u32 rows) {
  // buildDriverTexture ignores the answer for its first level, so it counts on a budget of 0 rows
  // reading the whole image in one call.
  return state->reader->read(pix, rows) ? 0 : 1;
}

}  // namespace

// ---- texture-coordinate transforms ---------------------------------------

// One (object, surface) pair's transform: the playback that drives it and
// the three target states taken from it (translation, rotation, scale).
struct ZytTextureTransform {
  ZytOIDRef<> keyA;
  ZytOIDRef<> keyB;
  ZytOIDRef<> playback;
  // Holds the playback in memory for as long as live points at it.
  StorablePtr livePlayback;
  // The same object as livePlayback, seen as a playback; null when the reference could not be
  // followed or names something else.
  World::ZytPlayback* live = nullptr;
  World::ZytPlaybackTarget* targets[3] = {nullptr, nullptr, nullptr};

  // Gives the targets back and lets go of the playback.
  void drop() {
    // Targets go back through live, so this loop has to run before live is cleared and the
    // playback let go.
    for (World::ZytPlaybackTarget*& t : targets) {
      if (live && t) live->releaseTarget(t);
      t = nullptr;
    }
    live = nullptr;
    livePlayback.release();
    playback.release();
  }
};

namespace {

// Sorts by keyA first and by keyB among equal keyA. less and equal must compare the same fields,
// or the search would miss records that are in the table.
struct ByKeys {
  static bool less(const ZytTextureTransform* a, const ZytTextureTransform* b) {
    if (a->keyA.oid() != b->keyA.oid()) return a->keyA.oid() < b->keyA.oid();
    return a->keyB.oid() < b->keyB.oid();
  }
  static bool equal(const ZytTextureTransform* a, const ZytTextureTransform* b) {
    return a->keyA.oid() == b->keyA.oid() && a->keyB.oid() == b->keyB.oid();
  }
};

}  // namespace

// Owns its records, kept in key order so that a pair is found by searching and a new one goes in
// at the position the search gave.
struct ZytTextureTransforms {
  Utils::OrderedVector<ZytTextureTransform*, ByKeys> records;

  ~ZytTextureTransforms() {
    for (ZytTextureTransform* t : records) {
      t->drop();
      delete t;
    }
  }

  // The pair's record and its position (where it would go when absent).
  ZytTextureTransform* find(const ZytOIDRefBase& keyA, const ZytOIDRefBase& keyB, u32* position) {
    // Serves the search alone and ends with this call; its playback fields stay empty because the
    // ordering does not look at them.
    ZytTextureTransform key;
    key.keyA = keyA;
    key.keyB = keyB;
    return records.findPosition(&key, position) ? records[*position] : nullptr;
  }
};

// ---- construction ----------------------------------------------------------

ZytTexture::ZytTexture(u8 levelCount)
    : m_levelCount(0), m_flags(0), m_format(0), m_lowestLoadLevel(0), m_levels(nullptr), m_transforms(nullptr) {
  // If the block cannot be had, the count stays 0, so the count never promises levels that are not
  // there.
  m_levels = levelCount ? new (std::nothrow) ZytOIDRef<>[levelCount] : nullptr;
  if (m_levels) m_levelCount = levelCount;
}

ZytTexture::ZytTexture(const OID* id)
    : ZytTextureEffect(id), m_levelCount(0), m_flags(0), m_format(0), m_lowestLoadLevel(0), m_levels(nullptr),
      m_transforms(nullptr) {}

ZytTexture::~ZytTexture() {
  // Dropping the records gives the playbacks their targets back while the playbacks are still
  // held.
  delete m_transforms;
  // Each resident level is saved and leaves memory with its last user.
  for (u32 i = 0; m_levels && i < m_levelCount; ++i)
    if (!m_levels[i].isNull() && m_levels[i]->isLoaded()) m_levels[i]->unload();
  delete[] m_levels;
}

String ZytTexture::className() { return storedClassName<ZytTexture>(); }

// ---- levels ------------------------------------------------------------------

ZytOIDRef<> ZytTexture::getLevel(u32 level) {
  if (!m_levels || level >= m_levelCount) return ZytOIDRef<>();
  return m_levels[level];
}

// Null for an absent level, a reference that cannot be followed or an object that is no bitmap.
// The pointer lasts only as long as the caller's hold.
ZytBitmap* ZytTexture::levelBitmap(u32 level, StorablePtr& hold) {
  const ZytOIDRef<> ref = getLevel(level);
  if (ref.isNull() || ZY_FAILED(ref.deref(hold))) return nullptr;
  return dynamic_cast<ZytBitmap*>(hold.get());
}

s32 ZytTexture::firstStoredLevel() {
  for (u32 i = 0; m_levels && i < m_levelCount; ++i)
    if (!m_levels[i].isNull()) return (s32)i;
  return -1;
}

s32 ZytTexture::lowestLoadLevel() {
  // A stored 0 means that no level was chosen, and the first stored level is used. Despite the
  // name this is the largest level to load: with levels 0 to 8 stored and 5 chosen,
  // queueDependencies asks for 0 to 5.
  if (m_lowestLoadLevel != 0 && m_lowestLoadLevel < m_levelCount) return m_lowestLoadLevel;
  return firstStoredLevel();
}

ZyResult ZytTexture::setLowestLoadLevel(u8 level) {
  // getLevel answers null beyond the list as well as for an empty entry, so one test refuses both.
  if (getLevel(level).isNull()) return Utils::raiseError(ZY_E_INVALIDARG);
  m_lowestLoadLevel = level;
  setModified(true);
  return ZY_OK;
}

// Puts a bitmap into a level, or empties the level when the reference is null. The checks come
// before the first change to a member, so a refused call leaves the texture as it was.
ZyResult ZytTexture::addMipLevel(u32 level, const ZytOIDRefBase& bitmapRef) {
  if (!m_levels || level >= m_levelCount) return Utils::raiseError(ZY_E_INVALIDARG);
  StorablePtr hold;
  ZytBitmap* bitmap = nullptr;
  if (!bitmapRef.isNull()) {
    if (ZY_SUCCEEDED(bitmapRef.deref(hold))) bitmap = dynamic_cast<ZytBitmap*>(hold.get());
    if (!bitmap) return Utils::raiseError(ZY_E_INVALIDARG);
  }
  const u32 top = m_levelCount - 1u;
  // Emptying the top level also resets the format to 0. While the format is 0 there is nothing to
  // match, and a lower level goes in unchecked.
  u8 format = level == top ? 0 : m_format;
  // The top level fixes the format; a lower one must match it. A level
  // whose image cannot be read is kept (it unpacks as not stored).
  if (bitmap && (level == top || (m_format != 0 && !m_levels[top].isNull()))) {
    // The count of refused requests tells an image that found no memory from one that cannot be
    // read; the first is an error, the second is accepted.
    const u32 refused = Utils::Allocator::refusedRequests();
    Image::Source* reader = bitmap->openDecoder();
    // An image not read for want of memory fixes no format: the texture
    // stays as it was.
    if (!reader && Utils::refusedSince(refused)) return Utils::raiseError(ZY_E_OUTOFMEMORY);
    const u8 id = reader && reader->format() ? (u8)reader->format()->id() : 0;
    Utils::releaseObject(reader);
    if (level == top) {
      format = id;
    } else if (reader && id != m_format) {
      Utils::Log::writeNamed(nullptr, Utils::LOG_ERROR, "texture", -3, "texture", 208,
                             "Lower mip level does not match top mip level's format");
      return Utils::raiseError(ZY_E_INVALIDARG);
    }
  }
  m_levels[level] = bitmapRef;
  m_format = format;
  setModified(true);
  // Only a cache can be out of step with the stored levels; without one, the next driver texture
  // starts from the new list anyway.
  if (cache()) m_flags |= LEVELS_CHANGED;
  return ZY_OK;
}

void ZytTexture::setLevelsChanged(bool changed) {
  if (changed)
    m_flags |= LEVELS_CHANGED;
  else
    m_flags &= (u8)~LEVELS_CHANGED;
}

// Finds the format for the driver texture. For a format made by a reader, that reader comes back
// open and the caller must release it, but only after its last use of the format. For a shared
// format the reader stays null.
Image::Format* ZytTexture::driverFormat(s32 level, Image::Source** reader) {
  *reader = nullptr;
  if (isSharedFormat(m_format)) return Image::getFormat(m_format);
  // Palette formats are made per image, by the reader of the level; a top
  // level never set leaves the first stored level's.
  const s32 first = firstStoredLevel();
  // With a palette format, level 5 wanted and level 0 the first stored, 5 is tried and then 0.
  // With no format set, both tries go to the first stored level.
  const s32 tries[2] = {Image::isPaletteFormatId(m_format) ? level : first, first};
  for (s32 l : tries) {
    StorablePtr hold;
    ZytBitmap* bitmap = l >= 0 ? levelBitmap((u32)l, hold) : nullptr;
    *reader = bitmap ? bitmap->openDecoder() : nullptr;
    if (*reader && (*reader)->format()) return (*reader)->format();
    Utils::releaseObject(*reader);
    *reader = nullptr;
  }
  return nullptr;
}

bool ZytTexture::hasAlpha() {
  Image::Source* reader = nullptr;
  const Image::Format* format = driverFormat(lowestLoadLevel(), &reader);
  // Asked before the reader is released, since a palette format belongs to it.
  const bool alpha = format && format->hasAlpha();
  Utils::releaseObject(reader);
  return alpha;
}

Image::Pixmap* ZytTexture::decodeLevel(World::CacheManager*) {
  StorablePtr hold;
  // Takes the last level of the list, whatever lowestLoadLevel says, so the caller sees the
  // largest image.
  ZytBitmap* top = m_levelCount ? levelBitmap(m_levelCount - 1u, hold) : nullptr;
  return top ? top->decodeInto() : nullptr;
}

s32 ZytTexture::queueDependencies(World::ZytSimpleLoadObject* load) {
  const s32 first = firstStoredLevel();
  if (first < 0) return -1;
  const s32 top = lowestLoadLevel();
  for (s32 i = first; i <= top; ++i) World::ZytSimpleLoadObject::queueDependency(load, getLevel((u32)i));
  return 1;
}

bool ZytTexture::collectReferences(Utils::Vector<ZytOIDRef<>>& out) {
  if (World::CacheTexture* c = cache()) {
    // Without a cache no level counts as resident and only the texture's own reference is added.
    // With one, a level has to be within its loaded count and in memory as well.
    for (u32 i = 0; i < c->loadedLevels() && i < m_levelCount && m_levels; ++i) {
      const ZytOIDRef<> level = m_levels[i];
      if (level.isNull() || !level->isLoaded()) continue;
      StorablePtr hold, clipHold;
      ZytBitmap* bitmap = levelBitmap(i, hold);
      const ZytOIDRef<> clip = bitmap ? bitmap->getClip() : ZytOIDRef<>();
      // The clip's references go in ahead of the level whose bitmap uses the clip.
      if (!clip.isNull() && ZY_SUCCEEDED(clip.deref(clipHold)))
        if (const ZytClip* stored = dynamic_cast<ZytClip*>(clipHold.get()))
          if (!stored->appendReferences(out)) return false;
      if (out.append(level) < 0) return false;
    }
  }
  return out.append(ZytOIDRef<>(record())) >= 0;
}

// ---- the driver texture --------------------------------------------------------

u32 ZytTexture::rowBudget(u32 level) {
  // Aims at about 16384 pixels a call. Level 7 gets 128 rows, its whole image; level 8 gets 64 of
  // its 256 rows and so takes four calls; from level 14 on it is one row a call. Smaller levels
  // get 0, for no limit.
  if (level < 7) return 0;
  return level >= 14 ? 1u : 1u << (14 - level);
}

CacheRef<World::CacheTexture> ZytTexture::createDriverTexture(World::CacheManager* manager, u32 flags) {
  return buildDriverTexture(this, this, manager, flags);
}

// Builds the driver texture, wraps it in a cache and fills its levels. effect is what the cache is
// attached to and what does the unpacking, while levels supplies the format and the level count;
// for a plain texture both are the same object. An empty reference means that nothing could be
// built.
CacheRef<World::CacheTexture> ZytTexture::buildDriverTexture(ZytTextureEffect* effect, ZytTexture* levels,
                                                             World::CacheManager* manager, u32 flags) {
  CacheRef<World::CacheTexture> ref;
  const s32 first = effect->firstStoredLevel();
  Draw::Renderer* renderer = manager ? manager->renderer() : nullptr;
  if (first < 0 || !levels || !renderer) return ref;
  // A lowest load level below the first stored one could hold nothing.
  s32 top = effect->lowestLoadLevel();
  if (top < first) top = first;
  Image::Source* reader = nullptr;
  const Image::Format* format = levels->driverFormat(top, &reader);
  // Level numbers start at 0, so a top level of 5 needs six levels. The reader is released only
  // after this call, which may still use its palette format.
  Draw::Texture* driver = format ? Utils::retainObject(renderer->createTexture((u32)top + 1, format, flags)) : nullptr;
  const bool alpha = format && format->hasAlpha();
  Utils::releaseObject(reader);
  if (!driver) return ref;
  // Remembered so that a build that fails for memory can put it back.
  World::CacheTexture* const earlier = effect->cache();
  World::CacheTexture* cache =
      World::CacheTexture::create(driver, alpha, manager, effect, (u32)top + 1, levels->levelCount());
  Utils::releaseObject(driver);
  if (!cache) return ref;
  ref.assign(cache);
  if (effect->cache() != cache) effect->setCache(cache);

  const u32 refused = Utils::Allocator::refusedRequests();
  // The smallest stored image also fills the levels below it: if the first stored level is 3,
  // levels 2, 1 and 0 are derived from it.
  effect->unpackLevels((u32)first, 0, 0);
  for (u32 i = (u32)first + 1; i <= (u32)top; ++i) {
    sysYieldIfPreempted();
    // Unpacks just this level, in slices, giving other threads a turn after each one that leaves
    // rows to read. The limit on calls ends the loop even if the image never reports itself done.
    for (u32 calls = 1; effect->unpackLevels(i, i, rowBudget(i)) == 1 && calls < kMaxUnpackCalls; ++calls)
      sysYieldIfPreempted();
  }
  // Levels that found no memory are not drawn as they are: no cache, the
  // effect as it was, and a later try makes the texture again.
  if (Utils::refusedSince(refused)) {
    // Must come before the release, because it reaches the half-done unpack through the effect's
    // cache.
    effect->abortUnpack();
    ref.release();
    // Letting go of the last reference destroys the new cache, which clears the effect's pointer;
    // only then does the earlier cache take its place again. A new cache that someone else still
    // holds stays attached.
    if (!effect->cache()) effect->setCache(earlier);
    Utils::raiseError(ZY_E_OUTOFMEMORY);
    return ref;
  }
  effect->setLevelsChanged(false);
  return ref;
}

// ---- unpacking -------------------------------------------------------------------

World::TextureUnpackState* ZytTexture::startUnpack(World::CacheTexture* cache, Draw::Texture* driver, u32 level) {
  // Opens the level's image and asks the driver for memory to decode it into. When the driver has
  // none to give, the state is still made, without a pixmap, and unpackStep decides what to do.
  StorablePtr bitmapHold;
  ZytBitmap* bitmap = levelBitmap(level, bitmapHold);
  Image::Source* reader = bitmap ? bitmap->openDecoder() : nullptr;
  // An image of another size than the level's is not the level's; a level
  // the driver handed out for it goes back as it was.
  Image::Pixmap* pix = reader && fitsLevel(reader, level) ? driver->lockLevel(level) : nullptr;
  if (pix && (pix->width() != reader->width() || pix->height() != reader->height())) {
    driver->commitLevel(level);
    pix = nullptr;
    Utils::releaseObject(reader);
    reader = nullptr;
  }
  World::TextureUnpackState* state =
      reader && fitsLevel(reader, level) ? new (std::nothrow) World::TextureUnpackState() : nullptr;
  // Nothing is left half open: a locked level goes back, the reader is released and the load no
  // longer counts as pending.
  if (!state) {
    if (pix) driver->commitLevel(level);
    Utils::releaseObject(reader);
    cache->setPendingLoad(false);
    return nullptr;
  }
  // The state takes over the reader's count, so it is not released here.
  state->reader = reader;
  state->pixmap = Utils::retainObject(pix);
  // A 0 here goes with an image outside the driver. Such an image is decoded in memory only when
  // level is above low, so level is at least 1 and unpackStep cannot take the two for equal.
  state->level = pix ? level : 0;
  // Compared on later calls to notice that the driver changed its levels between two slices.
  state->mipChain = driver->getLevelCount();
  cache->setUnpackState(state);
  return state;
}

s32 ZytTexture::unpackLevels(u32 level, u32 low, u32 rows) {
  World::CacheTexture* cache = this->cache();
  if (!cache) return 0;
  // Keeps the cache alive to the end of the call, even if the step lets go of another reference to
  // it.
  const CacheRef<World::CacheTexture> hold(cache);
  const u32 refused = Utils::Allocator::refusedRequests();
  // The step answers 0 when finished or given up, 1 when rows remain, and 2 when it finished but a
  // derived level found no memory.
  const s32 answer = unpackStep(cache, level, low, rows);
  if (answer == 1) return 1;
  // Levels given up for memory are not counted as loaded: the cache asks
  // for them again.
  if (Utils::refusedSince(refused)) {
    cache->setLevelsLost(low);
    noMemoryForLevels();
  } else if (answer == 2) {
    noMemoryForLevels();
  } else if (!cache->unpackState() && low <= cache->levelsLostFrom()) {
    // This run reached down to the lowest lost level, so nothing is missing any more. With levels
    // lost from 2 on, a run down to 0 or 2 clears the mark, and a run for level 3 alone does not.
    cache->clearLevelsLost();
  }
  return 0;
}

s32 ZytTexture::unpackStep(World::CacheTexture* cache, u32 level, u32 low, u32 rows) {
  Draw::Texture* driver = cache->driverTexture();
  if (!driver || driver->getLevelCount() < level) {
    abortUnpack();
    return 0;
  }

  // An unpack state left by an earlier call means that this one goes on with the same image;
  // otherwise a new decode is started.
  World::TextureUnpackState* state = cache->unpackState();
  if (!state) {
    state = startUnpack(cache, driver, level);
    if (!state) return 0;
  } else {
    TEXTURE_TRACE(4, "Continuing load");
    if (driver->getLevelCount() != state->mipChain) {
      TEXTURE_TRACE(4, "Aborting load: driver mip chain changed.");
      // The pixmap was locked in the former chain of levels, so decoding cannot go on into it.
      abortUnpack();
      return 0;
    }
  }

  Image::Pixmap* pix = state->pixmap;
  // Only a level the driver handed out counts as taken, not one decoded
  // into memory by an earlier call.
  const bool taking = pix && state->level == level;
  s32 answer = 0;
  if (pix) {
    answer = readRows(state, pix, rows);
    TEXTURE_TRACE(4, "Unpacking level into driver, %s", answer ? "more to come" : "complete");
  } else if (low < level) {
    TEXTURE_TRACE(5, "Driver didn't want level, unpacking into memory");
    const Image::Source* reader = state->reader;
    // Kept in the state, so that the next call finds it as the pixmap to go on reading into.
    pix = state->pixmap = Utils::retainObject(new (std::nothrow) Image::Pixmap(reader->width(), reader->height(), reader->format()));
    if (pix) answer = readRows(state, pix, rows);
  } else {
    TEXTURE_TRACE(5, "Driver didn't want level and it was the only one being unpacked");
  }
  // The state stays with the cache, holding the reader and the rows read so far.
  if (answer == 1) return 1;
  // A failed decode (or no memory for the level) is given up like any
  // other abandoned unpack.
  if ((pix || low < level) && !(pix && state->reader->isOpen())) {
    abortUnpack();
    return 0;
  }
  // Must run before the state is dropped, because the state holds the pixmap that the lower levels
  // are made from.
  const bool whole = deriveLevels(driver, pix, level, low, taking);
  cache->setPendingLoad(false);
  cache->setUnpackState(nullptr);
  return whole ? 0 : 2;
}

// Makes the levels from level - 1 down to low, each from the one just above it, and hands them to
// the driver. taking says whether the driver has accepted a level yet; until it does, the smaller
// images are made in memory. False means that some level could not be made.
bool ZytTexture::deriveLevels(Draw::Texture* driver, Image::Pixmap* pix, u32 level, u32 low, bool taking) {
  if (level == low) {
    if (pix) driver->commitLevel(low);
    return true;
  }
  bool whole = true;
  u32 lo = low, hi = level;
  Image::Pixmap* made = nullptr;  // a level in memory, counted
  // Counts down without passing below 0: for level 3 and low 0 the body sees 2, 1 and 0.
  for (u32 i = level; i-- > low;) {
    Image::Pixmap* p = driver->lockLevel(i);
    if (p) {
      if (!taking) {
        TEXTURE_TRACE(5, "Driver accepted mip level");
        taking = true;
        // Levels above this one were never locked, so committing starts here. If the driver
        // refuses 5 and 4 but accepts 3, then 3 is the highest one committed.
        hi = i;
      }
      // After a failure nothing more is converted, but accepted levels are still locked and later
      // committed.
      if (pix && whole) whole = pix->convertTo(p);
      pix = p;
    } else if (taking) {
      TEXTURE_TRACE(5, "Driver rejected level, stop unpacking");
      lo = i;
      break;
    } else {
      Image::Pixmap* half =
          pix ? Utils::retainObject(new (std::nothrow) Image::Pixmap(pix->width() / 2u, pix->height() / 2u, pix->format())) : nullptr;
      TEXTURE_TRACE(5, "Driver still doesn't want levels unpacking in memory");
      // A pixmap without pixels found no memory for them and is treated like one that could not be
      // created.
      if (half && (!half->hasPixels() || !pix->convertTo(half))) {
        Utils::releaseObject(half);
        half = nullptr;
      }
      whole = whole && half;
      pix = half;
    }
    if (made != pix) {
      // The previous image in memory has served its purpose once the next level exists, so at most
      // two are alive at a time. The caller's own pixmap is never put into made and so is not
      // released here.
      Utils::releaseObject(made);
      made = p ? nullptr : pix;
    }
  }
  Utils::releaseObject(made);
  for (u32 u = lo; u <= hi; ++u) driver->commitLevel(u);
  return whole;
}

void ZytTexture::noMemoryForLevels() {
  // The name is a copy, which may find no memory either.
  const String name = record().name();
  ZY_WORLD_ERROR("texture", "Texture %s: out of memory for its levels", Utils::loggedName(name.cStr()));
}

// Gives up the decode in progress. The state is dropped last, since it records which driver level
// has to go back.
void ZytTexture::abortUnpack() {
  World::CacheTexture* c = cache();
  if (!c) return;
  c->setPendingLoad(false);
  const World::TextureUnpackState* state = c->unpackState();
  if (state && state->level != 0 && c->driverTexture()) c->driverTexture()->commitLevel(state->level);
  c->setUnpackState(nullptr);
}

// Replaces a level in the driver with the given pixels and rebuilds every level below it; the
// stored bitmaps are not touched. The pixmap must have the texture's own format.
ZyResult ZytTexture::writeLevelPixmap(u32 level, Image::Pixmap* pixmap) {
  World::CacheTexture* c = cache();
  if (!c) return ZY_E_FAIL;
  if (!pixmap || level >= m_levelCount || !pixmap->format() || pixmap->format()->id() != (int)m_format)
    return Utils::raiseError(ZY_E_INVALIDARG);
  const CacheRef<World::CacheTexture> hold(c);
  Draw::Texture* driver = c->driverTexture();
  if (!driver) return ZY_E_FAIL;
  Image::Pixmap* p = driver->lockLevel(level);
  // When the driver does not hand the level out there is nothing to fill, and the smaller levels
  // are made from the caller's pixmap instead.
  const bool converted = !p || pixmap->convertTo(p);
  // deriveLevels stands first in the test so that it runs even after a failed conversion;
  // otherwise the locked level would never be committed.
  if (!deriveLevels(driver, p ? p : pixmap, level, 0, p != nullptr) || !converted) {
    noMemoryForLevels();
    return Utils::raiseError(ZY_E_OUTOFMEMORY);
  }
  return ZY_OK;
}

// ---- transforms --------------------------------------------------------------------

ZyResult ZytTexture::setTextureTransform(const ZytOIDRefBase& keyA, const ZytOIDRefBase& keyB,
                                         const ZytOIDRefBase& playback) {
  // The table is made on first use, so textures without transforms do not pay for it.
  if (!m_transforms) m_transforms = new (std::nothrow) ZytTextureTransforms();
  if (!m_transforms) return Utils::raiseError(ZY_E_OUTOFMEMORY);
  u32 position = 0;
  ZytTextureTransform* t = m_transforms->find(keyA, keyB, &position);
  // Setting the same playback again keeps its targets and their present values.
  if (t && t->playback == playback) return ZY_OK;
  if (t) {
    // The record is used again for the new playback, after the old one has its targets back.
    t->drop();
  } else {
    if (playback.isNull()) return ZY_OK;
    t = new (std::nothrow) ZytTextureTransform();
    if (!t) return Utils::raiseError(ZY_E_OUTOFMEMORY);
    t->keyA = keyA;
    t->keyB = keyB;
    // position still holds from the search above, as the table has not changed since, and
    // inserting there keeps the order.
    if (!m_transforms->records.insertAt(t, position)) {
      delete t;
      return Utils::raiseError(ZY_E_OUTOFMEMORY);
    }
  }
  // A null playback takes the pair's record away. It has already been dropped above, so only the
  // memory is left to free.
  if (playback.isNull()) {
    m_transforms->records.removeAt(position);
    delete t;
    return ZY_OK;
  }
  t->playback = playback;
  if (ZY_SUCCEEDED(playback.deref(t->livePlayback))) t->live = dynamic_cast<World::ZytPlayback*>(t->livePlayback.get());
  // The record stays without a live playback: hasTextureTransform then answers true, yet
  // pushTextureTransform has nothing to push.
  if (!t->live) return ZY_OK;
  // No translation, a rotation that turns nothing and a scale of 1, so a target that is never
  // driven leaves the texture as it is.
  static const Vec4f initial[3] = {{0, 0, 0, 0}, {0, 0, 0, 1}, {1, 1, 1, 1}};
  for (u32 id = 0; id < 3; ++id) {
    t->targets[id] = t->live->acquireTarget(id);
    if (t->targets[id]) t->targets[id]->value = initial[id];
  }
  return ZY_OK;
}

ZytOIDRef<> ZytTexture::getTextureTransform(const ZytOIDRefBase& keyA, const ZytOIDRefBase& keyB) {
  u32 position = 0;
  const ZytTextureTransform* t = m_transforms ? m_transforms->find(keyA, keyB, &position) : nullptr;
  return t ? t->playback : ZytOIDRef<>();
}

bool ZytTexture::hasTextureTransform(const ZytOIDRefBase& keyA, const ZytOIDRefBase& keyB) {
  return !getTextureTransform(keyA, keyB).isNull();
}

void ZytTexture::pushTextureTransform(World::CacheManager* manager, const ZytOIDRefBase& keyA,
                                      const ZytOIDRefBase& keyB) {
  u32 position = 0;
  ZytTextureTransform* t = m_transforms ? m_transforms->find(keyA, keyB, &position) : nullptr;
  Draw::Renderer* renderer = manager ? manager->renderer() : nullptr;
  if (!t || !t->live || !renderer) return;
  // The same neutral values stand in for a target the playback did not provide.
  Vec4f values[3] = {{0, 0, 0, 0}, {0, 0, 0, 1}, {1, 1, 1, 1}};
  for (u32 i = 0; i < 3; ++i) {
    World::ZytPlaybackTarget* target = t->targets[i];
    if (!target) continue;
    // Sampling writes into the target, so a target without a track keeps the value it last had.
    if (target->track) World::ZytAnimation::sampleTrack(target->track, t->live->timeBasis(), target->value, target->keyIndex);
    values[i] = target->value;
  }
  const Vec4f& r = values[1];
  // Brings the rotation to length 1 before it becomes a matrix: for (0, 0, 0, 2) the factor is 0.5
  // and the result (0, 0, 0, 1).
  const float s = invSqrt(r.x * r.x + r.y * r.y + r.z * r.z + r.w * r.w);
  const Quat4f rotation = {r.x * s, r.y * s, r.z * s, r.w * s};
  Matrix4 m;
  Matrix4::setIdentity(m);
  Matrix4::setRotationFromQuat(m, rotation);
  Matrix4::setTranslation(m, Vec3f{values[0].x, values[0].y, values[0].z});
  Matrix4::preScale(m, Vec3f{values[2].x, values[2].y, values[2].z});
  renderer->pushLoadMatrix(1, m);
}

void ZytTexture::popTextureTransform(World::CacheManager* manager) {
  if (manager && manager->renderer()) manager->renderer()->popMatrix(1);
}
