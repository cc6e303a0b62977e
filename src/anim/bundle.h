// Animation bundles: a stored set of movers animated together by one
// playback, each mover taking its translation, rotation and scale tracks
// from its own base track index.
#pragma once

#include "kernel/store/classdecl.h"
#include "kernel/store/storable.h"
#include "utils/types.h"

struct AnimationBundleEntry {
  ZytOIDRef<> mover;
  u32 trackOffset;
};

class ZytAnimationBundle : public ZytKnowable<ZytAnimationBundle> {
public:
  enum : u32 { TYPE_ID = 1465 };

  ZytAnimationBundle() { initFields(); }
  explicit ZytAnimationBundle(const OID* id) : ZytKnowable<ZytAnimationBundle>(id) { initFields(); }
  ~ZytAnimationBundle() override;

  u32 typeId() override { return TYPE_ID; }
  int onLoaded() override;

  // The new entry's index (-1 without memory); bound at once when the
  // bundle has a playback.
  s32 addMover(const ZytOIDRefBase& mover, u32 trackOffset);
  u32 getCount() const { return m_entryCount; }
  // Callers keep i below the count.
  ZyResult getEntry(u32 i, ZytOIDRef<>* mover, u32* trackOffset) const;
  // Binds every mover in order; the first failure ends the walk.
  ZyResult setPlayback(const ZytOIDRefBase& playback);
  const ZytOIDRef<>& playback() const { return m_playback; }
  ZyResult bindEntry(u32 i, const ZytOIDRefBase& playback);
  // The playback entry i's mover is bound to now.
  ZytOIDRef<> getEntryPlayback(u32 i) const;

private:
  ZY_STORED_CLASS;
  ZytAnimationBundle(const ZytAnimationBundle&) = delete;
  ZytAnimationBundle& operator=(const ZytAnimationBundle&) = delete;
  void initFields();

  u32 m_entryCount;
  AnimationBundleEntry* m_entries;
  u32 m_entryRoom;
  ZytOIDRef<> m_playback;
};
