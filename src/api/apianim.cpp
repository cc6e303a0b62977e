/*
 * Forwards calls on an animation handle to the stored animation behind it. Calls that return a
 * ZyResult resolve the handle with resolveAs and pass its failure on; the others go through
 * animationOf and answer zero or false when it gives null. The handle is resolved anew in each
 * call, so no object pointer is kept between calls.
 */
#include "api/apianim.h"

#include <new>

#include "anim/animation.h"
#include "api/zyimp.h"

namespace Zy {

namespace {

::ZytAnimation* animationOf(const Animation& animation) { return implOf<::ZytAnimation>(animation); }

}  // namespace

Animation::Animation(const char* name) { adoptSid(findNamedSid(name, classNameOf<::ZytAnimation>())); }

Animation Animation::find(const char* name) { return findByName<Animation>(name, classNameOf<::ZytAnimation>()); }

Animation Animation::cast(const Object& object) { return castExact<Animation>(object, TYPE_ANIMATION); }

Animation Animation::create(const char* name, const Database& database) {
  // The factory uses the non-throwing new, so running out of memory reaches createObject as a null
  // object rather than an exception.
  return createObject<Animation>(name, classNameOf<::ZytAnimation>(), database, INTERN_WITH_REFERENCES,
                                 [] { return new (std::nothrow)::ZytAnimation(); });
}

ZyResult Animation::open() const {
  ::ZytAnimation* a = nullptr;
  const ZyResult r = resolveAs(*this, a);
  // The animation's own answer is returned as it is; nothing is raised here for it.
  return ZY_FAILED(r) ? r : a->open();
}

ZyResult Animation::close() const {
  ::ZytAnimation* a = nullptr;
  const ZyResult r = resolveAs(*this, a);
  return ZY_FAILED(r) ? r : a->close();
}

s32 Animation::addKey(u32 track, u32 tag, const Vec4f& value, float time) const {
  ::ZytAnimation* a = animationOf(*this);
  // Zero is also the index of a first key, so the return value alone does not show that the handle
  // failed to resolve.
  if (!a) return 0;
  const s32 index = a->addKey(track, tag, value, time);
  // A negative index has several causes. Only a track beyond the limit on an open animation is
  // raised as an invalid argument; a closed animation just answers the negative index.
  if (index < 0 && a->openCount() && track > ::ZytAnimation::MAX_TRACK_INDEX) Utils::raiseError(ZY_E_INVALIDARG);
  return index;
}

u32 Animation::trackCount() const {
  ::ZytAnimation* a = animationOf(*this);
  return a ? a->getTrackCount() : 0;
}

u32 Animation::keyCount(u32 track) const {
  ::ZytAnimation* a = animationOf(*this);
  return a ? a->getKeyCount(track) : 0;
}

u32 Animation::trackMode(u32 track) const {
  ::ZytAnimation* a = animationOf(*this);
  return a ? a->isQuaternionTrack(track) : 0;
}

ZyResult Animation::setTrackMode(u32 track, u32 mode) const {
  ::ZytAnimation* a = nullptr;
  const ZyResult r = resolveAs(*this, a);
  return ZY_FAILED(r) ? r : a->setQuaternionTrack(track, mode);
}

bool Animation::key(u32 track, u32 index, u32& tag, float& time, Vec4f& value) const {
  ::ZytAnimation* a = animationOf(*this);
  // The null test comes first, so a handle that does not resolve leaves tag, time and value
  // untouched.
  return a && a->getKey(track, index, &tag, &time, &value);
}

bool Animation::removeKey(u32 track, u32 index) const {
  ::ZytAnimation* a = animationOf(*this);
  return a && a->removeKey(track, index);
}

ZyResult Animation::sample(u32 track, Vec4f& value, float time) const {
  ::ZytAnimation* a = nullptr;
  const ZyResult r = resolveAs(*this, a);
  return ZY_FAILED(r) ? r : a->sample(track, value, time);
}

float Animation::startTime() const {
  ::ZytAnimation* a = animationOf(*this);
  // This 0.0 means no animation; one that resolves but has no keys answers 1e37 instead.
  return a ? a->getStartTime() : 0.0f;
}

float Animation::endTime() const {
  ::ZytAnimation* a = animationOf(*this);
  return a ? a->getEndTime() : 0.0f;
}

s32 Animation::addSegment(const char* name, float start, float end) const {
  ::ZytAnimation* a = animationOf(*this);
  return a ? a->addSegment(name, start, end) : 0;
}

u32 Animation::segmentCount() const {
  ::ZytAnimation* a = animationOf(*this);
  return a ? a->getSegmentCount() : 0;
}

ZyResult Animation::segment(u32 index, String& name, float& start, float& end) const {
  ::ZytAnimation* a = nullptr;
  ZyResult r = resolveAs(*this, a);
  if (ZY_FAILED(r)) return r;
  ::String found;
  // The results are collected in locals and copied out only after success, so on failure the
  // caller's name, start and end keep their values.
  float s = 0, e = 0;
  r = a->getSegment(index, &found, &s, &e);
  if (ZY_FAILED(r)) return r;
  // The store's string and the API's are different types, so the text is copied across as a C
  // string.
  name.assign(found.cStr());
  start = s;
  end = e;
  return ZY_OK;
}

ZyResult Animation::segmentByName(const char* name, float& start, float& end) const {
  ::ZytAnimation* a = nullptr;
  const ZyResult r = resolveAs(*this, a);
  // The caller's start and end are handed straight to findSegment, without the locals that segment
  // uses.
  return ZY_FAILED(r) ? r : a->findSegment(name, &start, &end);
}

}  // namespace Zy
