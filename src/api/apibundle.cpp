#include "api/apibundle.h"

#include <new>

#include "anim/animation.h"
#include "anim/bundle.h"
#include "anim/playback.h"
#include "api/apianim.h"
#include "api/apigroup.h"
#include "api/apiplayback.h"
#include "api/zyimp.h"
#include "world/body.h"
#include "world/mover.h"
#include "world/moverwalk.h"
#include "world/worldref.h"

namespace Zy {

namespace {

const char* const kIndexMessage = "AnimationBundle index out of bounds";

ZyResult checkIndex(ZytAnimationBundle* bundle, u32 index) {
  return index < bundle->getCount() ? ZY_OK : argumentError(kIndexMessage);
}

// Poses through a temporary playback: bound, sought to the time, let go
// of (the groups keep the pose).
ZyResult pose(ZytAnimationBundle* bundle, const u32* index, ::ZytAnimation* animation, float time) {
  ::ZytPlayback* p = new (std::nothrow)::ZytPlayback();
  if (!p || p->record().isNull()) {
    delete p;
    return Utils::raiseError(ZY_E_OUTOFMEMORY);
  }
  StorablePtr hold(p);
  if (index)
    bundle->bindEntry(*index, p->record());
  else
    bundle->setPlayback(p->record());
  p->seek(animation, time);
  if (index)
    bundle->bindEntry(*index, ZytOIDRef<>());
  else
    bundle->setPlayback(ZytOIDRef<>());
  // The groups' stored placement changed.
  const u32 first = index ? *index : 0;
  const u32 end = index ? *index + 1 : bundle->getCount();
  for (u32 i = first; i < end; ++i) {
    ZytOIDRef<> group;
    bundle->getEntry(i, &group, nullptr);
    StorablePtr groupHold;
    if (ZytMover* m = ZytMover::load(group, groupHold)) m->setModified(true);
  }
  return ZY_OK;
}

// ---- copy -------------------------------------------------------------------

struct CopyItem {
  StorablePtr source;   // null: its group did not resolve
  StorablePtr parent;   // the parent for the copy, or null
  StorablePtr copy;
  bool attached;
  // Letting go of it deletes a copy that nothing took up.
  ZytOIDRef<> copyRecord;
};

s32 itemOf(const Utils::Vector<CopyItem*>& items, const ZytStorableBase* source) {
  for (u32 i = 0; i < items.count(); ++i)
    if (!items[i]->source.isNull() && items[i]->source.get() == source) return (s32)i;
  return -1;
}

// Copies one item's group: a new group under its recorded parent with the
// source's local transform and copies of its instances; children not yet
// listed are appended to the work list. ZY_E_OUTOFMEMORY when some of it
// could not be made; ZY_E_CORRUPT when the stored children are no tree.
ZyResult copyItem(Utils::Vector<CopyItem*>& items, u32 at) {
  CopyItem* item = items[at];
  ZytMover* source = static_cast<ZytMover*>(item->source.get());
  ZytMover* copy = new (std::nothrow) ZytMover();
  if (!copy || copy->record().isNull()) {
    delete copy;
    return ZY_E_OUTOFMEMORY;
  }
  item->copy = StorablePtr(copy);
  item->copyRecord = copy->record();
  if (ZytMover* parent = static_cast<ZytMover*>(item->parent.get())) copy->setParent(parent->record(), true, false);
  copy->setPositionRelativeTo(ZytOIDRef<>(), source->translation());
  copy->setRotationRelativeTo(ZytOIDRef<>(), source->rotation());
  copy->setScale(source->getScale());
  ZytMover::ChildWalk children(source);
  while (ZytMover* c = children.next()) {
    const s32 found = itemOf(items, c);
    if (found < 0) {
      CopyItem* next = new (std::nothrow) CopyItem{StorablePtr(c), item->copy, StorablePtr(), false, ZytOIDRef<>()};
      if (!next || items.append(next) < 0) {
        delete next;
        return ZY_E_OUTOFMEMORY;
      }
      continue;
    }
    // In a tree a group lies in one row, below no copy of itself: one
    // listed from another row (or twice in this one), or one whose copy
    // is this copy or above it, is a damaged link.
    CopyItem* listed = items[found];
    ZytMover* made = static_cast<ZytMover*>(listed->copy.get());
    if (!listed->parent.isNull() || (made && (made == copy || copy->isAncestorOf(made->record())))) return ZY_E_CORRUPT;
    // An entry's group below another entry's group: its copy hangs under
    // this group's copy, as every other child's does. A copy made already
    // is linked now; one not made yet is made there when its item is
    // walked.
    listed->parent = item->copy;
    if (made) made->setParent(copy->record(), true, false);
  }
  if (children.looped()) return ZY_E_CORRUPT;
  for (u32 i = 0; i < source->getBodyCount(); ++i) {
    StorablePtr bodyHold;
    ZytBody* body = loadAs<ZytBody>(source->getBody(i), bodyHold);
    ZytOIDRef<> made;
    if (!body) continue;
    const ZyResult r = body->createInstance(made, copy->record());
    if (r == ZY_E_OUTOFMEMORY || (ZY_SUCCEEDED(r) && made.isNull())) return ZY_E_OUTOFMEMORY;
    StorablePtr madeHold;
    ZytBody* instance = loadAs<ZytBody>(made, madeHold);
    if (instance && !isLinked(instance, copy->record())) {
      instance->setParent(ZytOIDRef<>());
      return ZY_E_OUTOFMEMORY;
    }
  }
  return ZY_OK;
}

// Takes the copies made apart again (their instances off them, each off
// its parent), so that all of them can go.
void dropCopies(Utils::Vector<CopyItem*>& items) {
  for (u32 i = items.count(); i-- > 0;) {
    ZytMover* copy = static_cast<ZytMover*>(items[i]->copy.get());
    if (!copy) continue;
    while (copy->getBodyCount()) {
      const ZytOIDRef<> body = copy->getBody(0);
      StorablePtr hold;
      if (ZytBody* b = loadAs<ZytBody>(body, hold))
        b->setParent(ZytOIDRef<>());
      else
        copy->removeBody(body);
    }
    copy->setParent(ZytOIDRef<>(), false, false);
  }
}

}  // namespace

AnimationBundle::AnimationBundle(const char* name) { adoptSid(findNamedSid(name, classNameOf<ZytAnimationBundle>())); }

AnimationBundle AnimationBundle::find(const char* name) { return findByName<AnimationBundle>(name, classNameOf<ZytAnimationBundle>()); }

AnimationBundle AnimationBundle::cast(const Object& object) {
  return castExact<AnimationBundle>(object, TYPE_ANIMATION_BUNDLE);
}

AnimationBundle AnimationBundle::create(const char* name, const Database& database) {
  return createObject<AnimationBundle>(name, classNameOf<ZytAnimationBundle>(), database, INTERN_WITH_REFERENCES,
                                       [] { return new (std::nothrow) ZytAnimationBundle(); });
}

s32 AnimationBundle::addEntry(const Group& group, u32 trackOffset) const {
  ZytAnimationBundle* b = nullptr;
  if (ZY_FAILED(resolveAs(*this, b))) return 0;
  ZytOIDRef<> ref;
  if (ZY_FAILED(refCastRequired(TYPE_MOVER, group, ref))) return 0;
  return b->addMover(ref, trackOffset);
}

u32 AnimationBundle::animationCount() const {
  ZytAnimationBundle* b = implOf<ZytAnimationBundle>(*this);
  return b ? b->getCount() : 0;
}

ZyResult AnimationBundle::entry(u32 index, Group& group, u32& trackOffset) const {
  ZytAnimationBundle* b = nullptr;
  ZyResult r = resolveAs(*this, b);
  if (ZY_SUCCEEDED(r)) r = checkIndex(b, index);
  if (ZY_FAILED(r)) return r;
  ZytOIDRef<> ref;
  b->getEntry(index, &ref, &trackOffset);
  group = handleFor<Group>(ref);
  return ZY_OK;
}

ZyResult AnimationBundle::setPlayback(const Playback& playback) const {
  ZytAnimationBundle* b = nullptr;
  ZyResult r = resolveAs(*this, b);
  if (ZY_FAILED(r)) return r;
  ZytOIDRef<> ref;
  r = refCast(TYPE_PLAYBACK, playback, ref);
  if (ZY_FAILED(r)) return r;
  b->setPlayback(ref);
  return ZY_OK;
}

ZyResult AnimationBundle::bindEntry(u32 index, const Playback& playback) const {
  ZytAnimationBundle* b = nullptr;
  ZyResult r = resolveAs(*this, b);
  if (ZY_FAILED(r)) return r;
  ZytOIDRef<> ref;
  r = refCast(TYPE_PLAYBACK, playback, ref);
  if (ZY_SUCCEEDED(r)) r = checkIndex(b, index);
  if (ZY_FAILED(r)) return r;
  b->bindEntry(index, ref);
  return ZY_OK;
}

ZyResult AnimationBundle::play(u32 index, const Animation& animation, float time) const {
  ZytAnimationBundle* b = nullptr;
  ZyResult r = resolveAs(*this, b);
  if (ZY_FAILED(r)) return r;
  ::ZytAnimation* a = nullptr;
  r = resolveAs(animation, a);
  if (ZY_SUCCEEDED(r)) r = checkIndex(b, index);
  return ZY_FAILED(r) ? r : pose(b, &index, a, time);
}

ZyResult AnimationBundle::play(const Animation& animation, float time) const {
  ZytAnimationBundle* b = nullptr;
  ZyResult r = resolveAs(*this, b);
  if (ZY_FAILED(r)) return r;
  ::ZytAnimation* a = nullptr;
  r = resolveAs(animation, a);
  return ZY_FAILED(r) ? r : pose(b, nullptr, a, time);
}

Playback AnimationBundle::entryPlayback(u32 index) const {
  ZytAnimationBundle* b = implOf<ZytAnimationBundle>(*this);
  if (!b) return Playback();
  if (index >= b->getCount()) {
    argumentErrorAt("apibundle", 352, kIndexMessage);
    return Playback();
  }
  return handleFor<Playback>(b->getEntryPlayback(index));
}

AnimationBundle AnimationBundle::copy(bool attach) const {
  ZytAnimationBundle* source = implOf<ZytAnimationBundle>(*this);
  if (!source) return AnimationBundle();
  ZytAnimationBundle* made = new (std::nothrow) ZytAnimationBundle();
  if (!made || made->record().isNull()) {
    delete made;
    Utils::raiseError(ZY_E_OUTOFMEMORY);
    return AnimationBundle();
  }
  // Letting go of this reference alone deletes a copy not handed out.
  const ZytOIDRef<> madeRef(made->record());
  StorablePtr madeHold(made);
  const u32 count = source->getCount();
  // Each entry's group once, in entry order; an entry whose group does not
  // resolve has no item.
  Utils::Vector<CopyItem*> items;
  Utils::Vector<s32> itemOfEntry;
  bool whole = itemOfEntry.reserve(count);
  for (u32 i = 0; whole && i < count; ++i) {
    ZytOIDRef<> group;
    source->getEntry(i, &group, nullptr);
    StorablePtr hold;
    ZytMover* m = ZytMover::load(group, hold);
    s32 at = m ? itemOf(items, m) : -1;
    if (m && at < 0) {
      CopyItem* item = new (std::nothrow) CopyItem{hold, StorablePtr(), StorablePtr(), false, ZytOIDRef<>()};
      at = item ? items.append(item) : -1;
      if (at < 0) {
        delete item;
        whole = false;
      }
    }
    (void)itemOfEntry.append(at);  // room reserved above
  }
  // The list grows while it is walked.
  ZyResult walked = ZY_OK;
  for (u32 i = 0; whole && i < items.count(); ++i) {
    walked = copyItem(items, i);
    whole = ZY_SUCCEEDED(walked);
  }
  // Every entry, with or without a group, before anything is attached.
  for (u32 i = 0; whole && i < count; ++i) {
    u32 offset = 0;
    source->getEntry(i, nullptr, &offset);
    CopyItem* item = itemOfEntry[i] >= 0 ? items[(u32)itemOfEntry[i]] : nullptr;
    ZytMover* copy = item ? static_cast<ZytMover*>(item->copy.get()) : nullptr;
    whole = made->addMover(copy ? copy->record() : ZytOIDRef<>(), offset) >= 0;
  }
  // The handle too before anything is attached: a copy hung into the
  // world must be the caller's.
  AnimationBundle out;
  if (whole) out.adoptSid(SidTable::instance().countedSid(made->record()));
  if (!out.isValid()) {
    dropCopies(items);
    for (u32 i = 0; i < items.count(); ++i) delete items[i];
    if (walked == ZY_E_CORRUPT)
      corruptDataAt("apibundle", __LINE__, "The stored children of a bundle's groups are no tree");
    else
      Utils::raiseError(ZY_E_OUTOFMEMORY);
    return AnimationBundle();
  }
  for (u32 i = 0; i < count; ++i) {
    CopyItem* item = itemOfEntry[i] >= 0 ? items[(u32)itemOfEntry[i]] : nullptr;
    ZytMover* copy = item ? static_cast<ZytMover*>(item->copy.get()) : nullptr;
    if (!copy || !attach || !item->parent.isNull() || item->attached) continue;
    // A root of the copied figure hangs where its source hangs.
    item->attached = true;
    const ZytOIDRef<>& parent = static_cast<ZytMover*>(item->source.get())->parentRef();
    if (!parent.isNull()) copy->setParent(parent, true, false);
  }
  for (u32 i = 0; i < items.count(); ++i) delete items[i];
  return out;
}

}  // namespace Zy
