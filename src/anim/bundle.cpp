/*
 * Keeps a growing array of mover references with their track offsets, plus one playback reference,
 * and points the movers at that playback. addMover and setPlayback both bind through bindMover, so
 * a mover may be added before or after the playback is set. The calls that take an index do no
 * range check of their own.
 */
#include "anim/bundle.h"

#include "kernel/store/storedarray.h"
#include "world/mover.h"

ZY_DECLARE_EMBEDDED(AnimationBundleEntry, nullptr,
                    ZY_FIELD("@", mover),
                    ZY_FIELD("i", trackOffset))

ZY_DECLARE_STORED(ZytAnimationBundle, "LZytStorable<LZytAnimationBundle;>;",
                  ZY_FIELD("i", m_entryCount),
                  ZY_FIELD("*(entryCount)LAnimationBundleEntry;", m_entries),
                  ZY_TRANSIENT("i", m_entryRoom),
                  ZY_FIELD("@", m_playback))

namespace {

// Binds the mover behind the reference; a mover that cannot be had is
// skipped.
ZyResult bindMover(const ZytOIDRefBase& moverRef, const ZytOIDRefBase& playback, u32 offset) {
  StorablePtr hold;
  if (moverRef.isNull() || ZY_FAILED(moverRef.deref(hold))) return ZY_OK;
  // The reference is untyped, so the cast answers null for an object of another class, and that
  // entry is passed over with ZY_OK.
  ZytMover* mover = dynamic_cast<ZytMover*>(hold.get());
  return mover ? mover->bindPlayback(playback, offset) : ZY_OK;
}

}  // namespace

void ZytAnimationBundle::initFields() {
  m_entryCount = 0;
  m_entries = nullptr;
  m_entryRoom = 0;
}

ZytAnimationBundle::~ZytAnimationBundle() {
  m_playback.release();
  delete[] m_entries;
}

int ZytAnimationBundle::onLoaded() {
  // A count without an array would send the loops through a null pointer, so such a bundle comes
  // back empty.
  if (!m_entries) m_entryCount = 0;
  return ZytKnowable<ZytAnimationBundle>::onLoaded();
}

s32 ZytAnimationBundle::addMover(const ZytOIDRefBase& mover, u32 trackOffset) {
  AnimationBundleEntry entry;
  entry.mover.assign(mover);
  entry.trackOffset = trackOffset;
  // The cap keeps the index within s32: the last entry accepted gets 0x7FFFFFFE, and -1 stays free
  // for failure.
  if (m_entryCount >= 0x7FFFFFFFu || !storedArray(m_entries, m_entryCount, m_entryRoom).append(entry)) return -1;
  setModified(true);
  if (!m_playback.isNull()) bindMover(mover, m_playback, trackOffset);
  return (s32)(m_entryCount - 1);
}

ZyResult ZytAnimationBundle::getEntry(u32 i, ZytOIDRef<>* mover, u32* trackOffset) const {
  if (mover) mover->assign(m_entries[i].mover);
  if (trackOffset) *trackOffset = m_entries[i].trackOffset;
  return ZY_OK;
}

ZyResult ZytAnimationBundle::setPlayback(const ZytOIDRefBase& playback) {
  // Set before the walk, so a failure part way leaves the new playback in place and the later
  // movers untouched.
  m_playback.assign(playback);
  setModified(true);
  for (u32 i = 0; i < m_entryCount; ++i) {
    const ZyResult r = bindMover(m_entries[i].mover, playback, m_entries[i].trackOffset);
    if (ZY_FAILED(r)) return r;
  }
  return ZY_OK;
}

ZyResult ZytAnimationBundle::bindEntry(u32 i, const ZytOIDRefBase& playback) {
  return bindMover(m_entries[i].mover, playback, m_entries[i].trackOffset);
}

ZytOIDRef<> ZytAnimationBundle::getEntryPlayback(u32 i) const {
  StorablePtr hold;
  if (m_entries[i].mover.isNull() || ZY_FAILED(m_entries[i].mover.deref(hold))) return ZytOIDRef<>();
  ZytMover* mover = dynamic_cast<ZytMover*>(hold.get());
  return mover ? mover->getPlayback() : ZytOIDRef<>();
}
