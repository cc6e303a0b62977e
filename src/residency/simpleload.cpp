/*
 * Brings one object into memory and queues loads for what it refers to, so that a want spreads
 * from object to object. load() fetches the object, pins it for the seed, records it for a running
 * clump build and then acts by class, with knowledge-base assets last. The loads it queues inherit
 * priority, seed and flags, and mayWalk() keeps a cycle from being followed forever. A pin refused
 * for lack of memory is noted in m_pinsOwed, and the same load is queued again just to settle it.
 * unload() is the counterpart for cancelled loads.
 */
#include "residency/simpleload.h"

#include <new>

#include "clip/clip.h"
#include "kernel/kb/concept.h"
#include "kernel/kb/kb.h"
#include "kernel/kb/kbfact.h"
#include "kernel/kb/kbscope.h"
#include "kernel/store/oidinfo.h"
#include "kernel/store/storei.h"
#include "residency/cachemgr.h"
#include "residency/clump.h"
#include "residency/clumpload.h"
#include "residency/residency.h"
#include "residency/seed.h"
#include "residency/soundhooks.h"
#include "world/bitmap.h"
#include "world/body.h"
#include "world/cell.h"
#include "world/environ.h"
#include "world/geom.h"
#include "world/mover.h"
#include "world/portal.h"
#include "world/services.h"
#include "world/surface.h"
#include "world/texeffect.h"
#include "world/world.h"
#include "world/worldlog.h"
#include "utils/allocator.h"
#include "utils/loggedname.h"
#include "utils/result.h"

namespace {

// What loads without an owner have walked since the queue was last empty.
ZytWalkedSet& ownerlessWalks() {
  static ZytWalkedSet walked;
  return walked;
}

// The "assets" concept, looked up without making it.
ZytOIDRef<> assetsConcept(KnowledgeBase* kb) {
  for (u32 i = 0; i < kb->scopeCount(); ++i) {
    const ZytOIDRef<>& found = kb->scopeAt(i)->standardConcepts(1, false);
    if (!found.isNull()) return found;
  }
  return ZytOIDRef<>();
}

// The cell of a mover: its cached cell unless unset or dirty, else the one
// it works out.
ZytOIDRef<> cellRefOfMover(const ZytOIDRefBase& mover) {
  StorablePtr hold;
  ZytMover* m = ZytMover::load(mover, hold);
  return m ? m->currentCell() : ZytOIDRef<>();
}

// A clip packet that ends past the 32-bit range, or is empty, ends the walk.
bool nextPacketOffset(u32 start, u32 size, u32& next) {
  // Tests by subtraction, as the sum itself could wrap. From 0xFFFFFFF0 a size of 0x0F still gives
  // 0xFFFFFFFF, while 0x20 is refused because the start lies above 0xFFFFFFDF.
  if (size == 0 || start > 0xFFFFFFFFu - size) return false;
  next = start + size;
  return true;
}

}  // namespace

ZytSimpleLoadObject::ZytSimpleLoadObject(u32 sequence, s32 priority, ZytActivePathSeed* owner,
                                         const ZytOIDRefBase& reference, uintptr_t extra, u32 flags)
    : ZytLoadObject(sequence, priority, owner), m_reference(reference), m_flags(flags), m_extra(extra),
      m_traceLetter(0), m_pinsOwed(0) {}

ZytSimpleLoadObject* ZytSimpleLoadObject::create(u32 sequence, s32 priority, ZytActivePathSeed* owner,
                                                 const ZytOIDRefBase& reference, uintptr_t extra, u32 flags) {
  // The caller gets one count and must release it even after queueing, since the heap takes its
  // own.
  ZytSimpleLoadObject* load = new (std::nothrow) ZytSimpleLoadObject(sequence, priority, owner, reference, extra, flags);
  if (load) load->Utils::Countable::addRef();
  return load;
}

ZytSimpleLoadObject* ZytSimpleLoadObject::clone(const ZytOIDRefBase& reference, uintptr_t extra) {
  return create(m_sequence, m_priority, m_owner, reference, extra, m_flags);
}

u32 ZytSimpleLoadObject::recordingMode() const {
  // A load reached from a body and through an assets relation gets 12. Both asset flags together
  // still add 8 once.
  u32 mode = (m_flags & FROM_BODY) ? 4u : 0u;
  if (m_flags & (FROM_ASSETS | FROM_LOAD_ASSETS)) mode |= 8u;
  return mode;
}

ZytOIDRef<> ZytSimpleLoadObject::owner() {
  return m_owner ? m_owner->getObjectRef() : ZytOIDRef<>();
}

CacheManager* ZytSimpleLoadObject::clientManager() const { return m_owner ? m_owner->cacheManager() : nullptr; }

CacheManager* ZytSimpleLoadObject::extraManager() const {
  // Only compared until found alive: the manager may be gone.
  return CacheManager::live(reinterpret_cast<World::CacheManager*>(m_extra));
}

// ---- queueing what an object needs ----------------------------------------------

void ZytSimpleLoadObject::queueDependency(const ZytOIDRefBase& reference) {
  if (reference.isNull()) return;
  // The dependency keeps this load's sequence, priority, seed and flags, but its extra word starts
  // at 0.
  ZytSimpleLoadObject* load = create(m_sequence, m_priority, m_owner, reference, 0, m_flags);
  if (!load) return;
  ZytWorld::instance()->queueLoad(load);
  load->release();
}

void ZytSimpleLoadObject::queueDependencyLater(const ZytOIDRefBase& reference) {
  if (reference.isNull()) return;
  // A fresh sequence number is the one difference from queueDependency().
  ZytSimpleLoadObject* load = create(ZytLoadObject::nextSequence(), m_priority, m_owner, reference, 0, m_flags);
  if (!load) return;
  ZytWorld::instance()->queueLoad(load);
  load->release();
}

// The load task calls this when it finds nothing to take. If the notes stayed, a later ownerless
// load of an object that is still in memory would not queue its references again.
void ZytSimpleLoadObject::queueDrained() { ownerlessWalks().clear(); }

bool ZytSimpleLoadObject::mayWalk(bool wasLoaded) {
  // Marks the pair whatever the answer. A second visit to a loaded object is refused, but one that
  // had to be read in again is walked once more, because what it refers to may have gone as well.
  const bool fresh = m_owner ? m_owner->markWalked(m_reference, m_extra) : ownerlessWalks().mark(m_reference, m_extra);
  return fresh || !wasLoaded;
}

void ZytSimpleLoadObject::record(const ZytOIDRefBase& asset, u32 mode) {
  // Assets are filed under the seed's object, so a load without a seed records nothing.
  World::ZytClumpBuildState* state = Residency::buildState();
  if (state && m_owner) state->addAsset(m_owner->getObjectRef(), asset, mode);
}

// ---- load -------------------------------------------------------------------------

bool ZytSimpleLoadObject::load() {
  // The answer steers the load task: true ends its activation, false lets it take another object,
  // up to its limit of passes.
  if (m_reference.isNull()) return false;
  // Has to be read before the deref below, which loads the object and would make the answer true
  // in each case.
  const bool wasLoaded = m_reference->isLoaded();
  StorablePtr hold;
  if (ZY_FAILED(m_reference.deref(hold)) || hold.isNull()) return false;
  ZytStorableBase* object = hold.get();
  // Such a load did its other work on an earlier turn; repeating it would queue the dependencies
  // and record the assets again.
  if (m_pinsOwed) return pinAgain(object);
  const u32 id = object->typeId();
  m_traceLetter = traceLetterForClass(id);
  const Residency::CurrentLoadScope current(this);

  ZytWorld* world = ZytWorld::instance();
  if (m_owner) {
    // A refused pin does not stop the load. The debt is noted here, and pinsOwed() queues the
    // retry at the end.
    if (!m_owner->getPinnedRef().isNull() && !world->registerResident(m_reference, m_owner->getPinnedRef()))
      m_pinsOwed |= PIN_OBJECT;
    if (id != Residency::CLUMP_CLASS_ID) record(m_reference, recordingMode());
  }
  // Asked once per load and passed on, because asking marks the pair: a second call would answer
  // false for an object that was already loaded.
  const bool walk = mayWalk(wasLoaded);

  if (id == Residency::CLUMP_CLASS_ID) {
    ZytClump* clump = dynamic_cast<ZytClump*>(object);
    // Once started, the clump's state does the rest. The code goes on below, where loadByClass()
    // has no case for a clump, to queue its knowledge assets.
    if (!clump || !ZytClumpLoadState::start(m_sequence, m_priority, m_owner, clump)) return pinsOwed();
  } else if (id == Residency::PORTAL_INSTANCE_CLASS_ID) {
    // Goes on to loadByClass() as well, where 645, a multiple of 15, counts as a body.
    queuePortalDestinations(static_cast<ZytPortalInstance*>(object));
  } else if (id == Residency::CELL_CLASS_ID) {
    // When the world names a clump for the cell, the clump is queued in place of the cell's own
    // root mover, environment and knowledge assets.
    const ZytOIDRef<> clump = world->findClump(ZytOIDRef<>(), m_reference);
    if (!clump.isNull()) {
      queueDependency(clump);
      (void)pinsOwed();
      return true;
    }
  }
  loadByClass(object, walk);
  if (walk) queueKnowledgeAssets(m_reference);
  // pinsOwed() stands first because it queues the retry: behind a true !wasLoaded it would be
  // skipped and the debt forgotten.
  return pinsOwed() || !wasLoaded;
}

bool ZytSimpleLoadObject::pinsOwed() {
  if (!m_pinsOwed) return false;
  // The rest of the load is done: a later turn pins again, and only that.
  m_traceLetter = 0;
  // Queues this very object and not a copy, so the debt and the count of tries stay with it.
  Residency::queueLoadObject(this);
  return true;
}

bool ZytSimpleLoadObject::pinAgain(ZytStorableBase* object) {
  const ZytOIDRef<> pinned = m_owner ? m_owner->getPinnedRef() : ZytOIDRef<>();
  const u8 owed = m_pinsOwed;
  // Cleared first, then set again for each pin that is still refused, so a pin that succeeded is
  // not repeated.
  m_pinsOwed = 0;
  if ((owed & PIN_OBJECT) && !ZytWorld::instance()->registerResident(m_reference, pinned)) m_pinsOwed |= PIN_OBJECT;
  if ((owed & PIN_PACKETS) && !loadClipPackets(dynamic_cast<ZytClip*>(object), pinned)) m_pinsOwed |= PIN_PACKETS;
  if (!m_pinsOwed) return false;
  // A count below 8 queues another try. When it reaches 8 the loss is logged and the debt dropped,
  // so a lasting shortage cannot keep the load in the queue.
  if (++m_reportTries < Residency::REPORT_TRIES) return pinsOwed();
  const String name = m_reference.name();
  ZY_WORLD_ERROR("residency", "Object %s: out of memory to keep it resident %u times; left unpinned",
                 Utils::loggedName(name.cStr()), m_reportTries);
  m_pinsOwed = 0;
  return false;
}

void ZytSimpleLoadObject::loadByClass(ZytStorableBase* object, bool walk) {
  // The family tests by divisor come before the exact ids: a light (110) is handled as geometry
  // because it is a multiple of 10. An id divisible by both 10 and 15 counts as geometry.
  const u32 id = object->typeId();
  if (Residency::isGeomClass(id)) {
    loadGeom(object, walk);
    return;
  }
  if (Residency::isBodyClass(id)) {
    // Without the flag a body is just read in, and its geometry is left alone.
    if (m_flags & LOAD_BODY_GEOM) loadBody(dynamic_cast<ZytBody*>(object), walk);
    return;
  }
  switch (id) {
    case Residency::MOVER_CLASS_ID: {
      ZytMover* mover = dynamic_cast<ZytMover*>(object);
      if (!mover || !walk) return;
      // Each mover queues its next sibling and its first child, which is enough to reach the whole
      // tree below it. The sibling keeps this load's sequence; bodies and child get fresh ones.
      queueDependency(mover->nextSibling());
      for (u32 i = 0; i < mover->getBodyCount(); ++i) queueDependencyLater(mover->getBody(i));
      queueDependencyLater(mover->firstChild());
      return;
    }
    case Residency::SURFACE_CLASS_ID:
      if (ZytSurface* surface = dynamic_cast<ZytSurface*>(object))
        if (walk) surface->queueDependencies(this);
      return;
    case Residency::BITMAP_CLASS_ID:
      if (ZytBitmap* bitmap = dynamic_cast<ZytBitmap*>(object))
        if (walk) bitmap->queueDependencies(this);
      return;
    case Residency::TEXTURE_CLASS_ID:
    case Residency::FRAME_TEXTURE_CLASS_ID:
      loadTexture(object, walk);
      return;
    case Residency::ENVIRONMENT_CLASS_ID: {
      ZytEnvironment* environment = dynamic_cast<ZytEnvironment*>(object);
      if (!environment || !walk) return;
      queueDependency(environment->skyBox());
      queueDependency(environment->getAudioEffect());
      queueDependency(environment->getAmbientSound());
      return;
    }
    case Residency::CLIP_CLASS_ID:
      if (ZytClip* clip = dynamic_cast<ZytClip*>(object))
        if (!loadClipPackets(clip, m_owner ? m_owner->getPinnedRef() : ZytOIDRef<>())) m_pinsOwed |= PIN_PACKETS;
      return;
    case Residency::CELL_CLASS_ID: {
      ZytCell* cell = dynamic_cast<ZytCell*>(object);
      if (!cell || !walk) return;
      queueDependency(cell->rootMover());
      queueDependencyLater(cell->environment());
      return;
    }
    case Residency::CONCEPT_CLASS_ID: {
      // Walking the facts brings them in.
      KBFactIterator facts(KnowledgeBase::instance(), m_reference, ZytOIDRef<>());
      while (!facts.atEnd()) facts.next();
      return;
    }
    case Residency::SIMPLE_SOUND_CLASS_ID: {
      const ResidencySoundHooks& hooks = residencySoundHooks();
      // Outside a build the sound gets its buffer. During one nothing is allocated: for a source
      // of kind 0 the clip is looked up by name and recorded as an asset of the seed's object.
      if (!Residency::buildState()) {
        if (hooks.allocateBuffer) hooks.allocateBuffer(object);
        return;
      }
      String name;
      u32 kind = 0;
      if (!m_owner || !hooks.source || !hooks.source(object, name, kind) || kind != 0) return;
      ZytOIDRef<> clip;
      KnowledgeBase::instance()->findNamedObject(name.cStr(), "ZytClip", clip);
      if (!clip.isNull()) record(clip, recordingMode());
      return;
    }
    default:
      break;
  }
  // 515 is not a multiple of 445 and therefore needs its own test.
  if (id == Residency::FX_SEQUENCE_CLASS_ID || id % Residency::FX_CLASS_FACTOR == 0) {
    // The particle area says what its objects need.
    Utils::Vector<ZytOIDRef<>> needs;
    bool (*needsOf)(ZytStorableBase*, Utils::Vector<ZytOIDRef<>>&) = World::services().fxDependencies;
    if (!walk || !needsOf) return;
    // A list cut short queues what it holds: the rest is read when used.
    needsOf(object, needs);
    for (u32 i = 0; i < needs.count(); ++i) queueDependencyLater(needs[i]);
  }
}

void ZytSimpleLoadObject::loadGeom(ZytStorableBase* object, bool walk) {
  ZytGeom* geom = dynamic_cast<ZytGeom*>(object);
  if (!geom) return;
  // For geometry the extra word holds the cache manager the load is for. Without a live one there
  // is nothing to intern into, and the references alone are queued.
  CacheManager* manager = extraManager();
  if (!manager) {
    if (walk) geom->queueDependencies(this);
    return;
  }
  // A real cache only: a requested or failed one is built again.
  if (manager->findGeomCache(m_reference)) return;
  if (walk) geom->queueDependencies(this);
  // Created after the dependencies are queued, with a fresh sequence number of its own.
  ZytCallbackInternGeom* intern =
      new (std::nothrow) ZytCallbackInternGeom(ZytLoadObject::nextSequence(), m_priority, m_owner, geom);
  if (!intern) return;
  intern->addRef();
  Residency::queueLoadObject(intern);
  Utils::releaseObject(intern);
}

void ZytSimpleLoadObject::loadBody(ZytBody* body, bool walk) {
  if (!body || body->geomRef().isNull()) return;
  const ZytOIDRef<> geom = body->geomRef();
  CacheManager* manager = clientManager();
  const bool visible = body->hasCaps(CapsVisible);
  const bool intersectable = body->hasCaps(CapsIntersectable);
  // A failed or requested cache counts too.
  const bool cached = manager && manager->hasGeomEntry(geom);
  // Taken before the geometry's load is queued below, so that the choice further down rests on the
  // state this load found.
  const bool geomLoaded = geom->isLoaded();

  if (walk) {
    ZytSimpleLoadObject* load = clone(geom, 0);
    if (load) {
      // Set on the clone alone: recordingMode() then files the geometry with 4, while this load's
      // own flags stay as they were.
      load->m_flags |= FROM_BODY;
      ZytWorld::instance()->queueLoad(load);
      load->release();
    }
  }
  if (visible && m_owner) record(body->parentRef(), 0);
  // Interning is needed for a visible body without a cache entry, or for an intersectable one
  // whose geometry is not in memory. A body that is visible, cached and intersectable is therefore
  // still interned when its geometry is missing.
  if ((visible && !cached) || (intersectable && !geomLoaded)) {
    // One past the sequence of the geometry load queued above, which kept m_sequence.
    ZytCallbackInternBody* intern = new (std::nothrow) ZytCallbackInternBody(m_sequence + 1, m_priority, m_owner, body);
    if (!intern) return;
    intern->addRef();
    Residency::queueLoadObject(intern);
    Utils::releaseObject(intern);
  } else if (visible && cached) {
    // The manager cannot be null here, as cached is true only with one.
    body->getCache(manager);
  }
}

void ZytSimpleLoadObject::loadTexture(ZytStorableBase* object, bool walk) {
  ZytTextureEffect* texture = dynamic_cast<ZytTextureEffect*>(object);
  if (!texture) return;
  if (m_extra != 0) {
    // The extra word packs two numbers, the level in the low 8 bits and the lower bound above
    // them. 0x309 means level 9 and low 3, with a limit of 1 << 5 = 32. The limit halves with each
    // level, from 128 at level 7 to 1 at 14 and beyond; below 7 it is 0.
    const u32 level = (u32)(m_extra & 0xFF);
    const u32 low = (u32)(m_extra >> 8);
    const u32 limit = level < 7 ? 0u : level >= 14 ? 1u : 1u << (14 - level);
    // A nonzero answer puts this same load, extra word included, back on the texture queue.
    if (texture->unpackLevels(level, low, limit) != 0) ZytWorld::instance()->queueTextureLoad(this);
    return;
  }
  if (Residency::buildState()) {
    if (walk) texture->queueDependencies(this);
    return;
  }
  // Made and dropped: the reference answered is the only count.
  CacheManager* manager = clientManager();
  if (!texture->cache() && manager) manager->getTextureCache(texture, 0);
}

// ---- knowledge-base assets ----------------------------------------------------------

void ZytSimpleLoadObject::queueAssetLoad(const ZytOIDRefBase& value, u32 flag) {
  if (!isConcept(value)) return;
  ZytOIDRef<> target;
  KnowledgeBase::instance()->objectOfConcept(value, target);
  // A concept that stands for no object is loaded itself.
  if (target.isNull()) target = value;
  ZytSimpleLoadObject* load =
      create(ZytLoadObject::nextSequence(), m_priority, m_owner, target, 0, m_flags | flag);
  if (!load) return;
  ZytWorld::instance()->queueLoad(load);
  load->release();
}

void ZytSimpleLoadObject::queueKnowledgeAssets(const ZytOIDRefBase& object) {
  KnowledgeBase* kb = KnowledgeBase::instance();
  ZytOIDRef<> concept;
  // The object may itself be the concept; otherwise its concept is looked up, and without one it
  // has no assets to queue.
  if (isConcept(object))
    concept = object;
  else
    kb->conceptOfObject(object, concept);
  if (concept.isNull()) return;
  const ZytOIDRef<> relations[2] = {assetsConcept(kb), ZytOIDRef<>()};
  ZytOIDRef<> loadAssets;
  kb->findConcept("loadAssets", loadAssets, nullptr);
  const ZytOIDRef<> relation[2] = {relations[0], loadAssets};
  const u32 flag[2] = {FROM_ASSETS, FROM_LOAD_ASSETS};
  for (u32 r = 0; r < 2; ++r) {
    // A missing relation is skipped and not handed to the iterator: loadByClass() passes a null
    // relation when it wants a concept's facts without naming one.
    if (relation[r].isNull()) continue;
    // The values are gathered first: queueing may load and move the facts.
    Utils::Vector<ZytOIDRef<>> values;
    // Cut short, it queues what it holds (out of memory raised): the rest
    // is read when used.
    for (KBFactIterator facts(kb, concept, relation[r]); !facts.atEnd(); facts.next())
      if (values.append(facts.value()) < 0) {
        Utils::raiseError(ZY_E_OUTOFMEMORY);
        break;
      }
    for (u32 i = 0; i < values.count(); ++i) queueAssetLoad(values[i], flag[r]);
  }
}

// ---- portals while clumps are built ---------------------------------------------

void ZytSimpleLoadObject::queuePortalDestinations(ZytPortalInstance* portal) {
  World::ZytClumpBuildState* state = Residency::buildState();
  // Destinations matter to a running build alone, and only for loads of priority 0 to 4 or below.
  if (m_priority >= 5 || !state || !portal) return;
  const ZytOIDRef<> destination = portal->getDestinationRef();
  if (destination.isNull()) return;
  const ZytOIDRef<> source = cellRefOfMover(portal->parentRef());
  StorablePtr destinationHold;
  destination.deref(destinationHold);
  ZytPortalInstance* other = dynamic_cast<ZytPortalInstance*>(destinationHold.get());
  // Recorded even when the destination could not be read or is no portal instance. What follows
  // needs the portal on the other side.
  state->addAsset(source, destination, 0);
  if (!other) return;
  state->addAsset(source, other->parentRef(), 0);
  state->addAsset(source, other->geomRef(), 0);
  const ZytOIDRef<> destinationCell = cellRefOfMover(other->parentRef());
  if (destinationCell.isNull()) return;
  state->addAsset(source, destinationCell, 0);
  // The transition between the two cells is added last, once the far cell is known.
  state->addTransition(source, destinationCell);
}

// ---- clip packets ------------------------------------------------------------------

bool ZytSimpleLoadObject::loadClipPackets(ZytClip* clip, const ZytOIDRefBase& pinned) {
  // Nothing to pin counts as success; otherwise pinAgain() would carry a debt that no retry could
  // settle.
  if (!clip) return true;
  // The type's field is copied (a request the heap's figures count); a
  // clip whose type could not be read is tried again.
  const u32 refused = Utils::Allocator::refusedRequests();
  const bool audio = clip->contentTypeField(0) == String("audio");
  if (Utils::refusedSince(refused)) return false;
  if (audio) return true;
  ZytWorld* world = ZytWorld::instance();
  bool whole = true;
  u32 offset = 0;
  for (;;) {
    u32 size = 0;
    u32 start = offset;
    const ZytOIDRef<> packet = clip->findPacket(start, &size);
    // The regular end of the walk. The answer is false if a pin was refused on the way, and the
    // caller then owes PIN_PACKETS.
    if (packet.isNull()) return whole;
    StorablePtr hold;
    // Reads the packet in even when there is nothing to pin it to. The hold lasts for this pass
    // only.
    packet.deref(hold);
    // The walk goes on: the packets after a refused pin are read all the same.
    if (!pinned.isNull() && !world->registerResident(packet, pinned)) whole = false;
    if (!nextPacketOffset(start, size, offset) || offset <= start) return whole;
  }
}

// ---- interning -------------------------------------------------------------------

bool ZytSimpleLoadObject::internBody(ZytActivePathSeed* owner, ZytBody* body) {
  CacheManager* manager = owner ? owner->cacheManager() : nullptr;
  // True also means that there was nothing to do: no live manager, an invisible body or no
  // geometry. False is kept for work that did not succeed.
  if (!manager || !body || !body->hasCaps(CapsVisible) || body->geomRef().isNull()) return true;
  u32 geomType = body->geomTypeId();
  // A type id of 0 means the body does not know it, so the geometry is loaded to ask. The type is
  // needed because lights get no cache here.
  if (geomType == 0) {
    StorablePtr geom;
    body->geomRef().deref(geom);
    geomType = geom.isNull() ? 0 : geom->typeId();
  }
  if (geomType == Residency::LIGHT_CLASS_ID) return true;
  if (!body->getCache(manager)) {
    Utils::raiseError(ZY_E_OUTOFMEMORY);
    return false;
  }
  // A record refused before is tried again here.
  return manager->settleGeomDependents(body->geomRef());
}

// ---- unload ---------------------------------------------------------------------------

void ZytSimpleLoadObject::unload() {
  // An object that is not in memory is left there, since the deref below would load it just to
  // undo its load.
  if (m_reference.isNull() || !m_reference->isLoaded()) return;
  StorablePtr hold;
  m_reference.deref(hold);
  ZytStorableBase* object = hold.get();
  if (!object) return;
  const u32 id = object->typeId();
  // Textures are tested first here, so an id such as 1130, a multiple of both 565 and 10, is
  // handled as a texture.
  if (Residency::isTextureClass(id)) {
    if (ZytTextureEffect* texture = dynamic_cast<ZytTextureEffect*>(object)) texture->abortUnpack();
  } else if (Residency::isBodyClass(id)) {
    if (ZytBody* body = dynamic_cast<ZytBody*>(object)) body->setCache(nullptr);
  } else if (Residency::isGeomClass(id)) {
    // Geometry is unlinked from the one manager named by the extra word, and only while that
    // manager is alive.
    if (CacheManager* manager = extraManager()) manager->unlinkGeomCache(m_reference);
  }
}
