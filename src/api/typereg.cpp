#include "api/typereg.h"

#include <cstring>

#include "kernel/store/storable.h"
#include "utils/result.h"
#include "api/nsid.h"

namespace Zy {

namespace {

// The classes the knowledge base names, in the order the registry adds
// them. Each family's own type id equals its row.
const TypeRegistry::Row kRows[] = {
    {TYPE_FX_CLASS_PARTICLE, "ZytFxClassParticle"},
    {TYPE_FX_CLASS_SEQUENCE, "ZytFxClassSequence"},
    {TYPE_FX_SOURCE_CUBOID, "ZytFxSourceCuboid"},
    {TYPE_FX_INSTANCE, "ZytFxInstance"},
    {TYPE_LOD_HOLDER, "ZytLodHolder"},
    {TYPE_CELL, "ZytCell"},
    {TYPE_INSTANCE, "ZytBody"},
    {TYPE_SKIN, "ZytSkin"},
    {TYPE_ANIMATION_BUNDLE, "ZytAnimationBundle"},
    {TYPE_PLAYBACK, "ZytPlayback"},
    {TYPE_ANIMATION, "ZytAnimation"},
    {TYPE_MOVER, "ZytMover"},
    {TYPE_CAMERA_INSTANCE, "ZytCameraInstance"},
    {TYPE_LIGHT, "ZytLight"},
    {TYPE_PORTAL, "ZytPortal"},
    {TYPE_SURFACE, "ZytSurface"},
    {TYPE_TEXTURE, "ZytTexture"},
    {TYPE_BITMAP, "ZytBitmap"},
    {TYPE_FRAME_TEXTURE, "ZytFrameTexture"},
    {TYPE_CAMERA_TEXTURE, "ZytCameraTexture"},
    {TYPE_CLIP, "ZytClip"},
    {TYPE_REGION, "ZytRegion"},
    {TYPE_MESH, "ZytMesh"},
    {TYPE_INTERSECTION_MESH, "ZytIntersectionMesh"},
    {TYPE_PORTAL_INSTANCE, "ZytPortalInstance"},
    {TYPE_ENVIRONMENT, "ZytEnvironment"},
    {TYPE_TRANSITION, "ZytTransition"},
    {TYPE_TRANSITION_INSTANCE, "ZytTransitionInstance"},
    {TYPE_CLUSTER, "ZytCluster"},
    {TYPE_CLUSTER_INSTANCE, "ZytClusterInstance"},
    {TYPE_SOUND, "ZytSound"},
    {TYPE_SAMPLE_ITERATOR, "ZytSampleIterator"},
    {TYPE_SOUND_INSTANCE, "ZytSoundInstance"},
    {TYPE_MICROPHONE, "ZytMicrophone"},
    {TYPE_SIMPLE_SOUND, "ZytSimpleSound"},
    {TYPE_AUDIO_EFFECT, "ZytAudioEffect"},
    {TYPE_CLUMP, "ZytClump"},
    {TYPE_FONT, "ZytFont"},
};

const u32 kRowCount = (u32)(sizeof kRows / sizeof kRows[0]);

// The loaded object's type id; 0 when the record is empty or the object
// cannot be loaded.
u32 typeIdOfRecord(const ZytOIDRefBase& record) {
  if (record.isNull()) return 0;
  StorablePtr object;
  record.deref(object);
  return object.isNull() ? 0 : object->typeId();
}

bool isKindOf(u32 typeId, u32 base) { return typeId != 0 && base != 0 && typeId % base == 0; }

}  // namespace

const TypeRegistry::Row* TypeRegistry::rows(u32* count) {
  if (count) *count = kRowCount;
  return kRows;
}

::String TypeRegistry::className(u32 typeId) {
  for (u32 i = 0; i < kRowCount; ++i)
    if (kRows[i].typeId == typeId) return ::String(kRows[i].className);
  return ::String();
}

u32 TypeRegistry::typeIdOf(const char* className) {
  if (!className) return 0;
  u32 found = 0;
  // The lowest id bearing the name, as a walk in id order finds it.
  for (u32 i = 0; i < kRowCount; ++i)
    if (std::strcmp(kRows[i].className, className) == 0 && (found == 0 || kRows[i].typeId < found))
      found = kRows[i].typeId;
  return found;
}

// ------------------------------------------------------------------ casts

ZyResult refCast(u32 base, const SidHandle& handle, ZytOIDRef<>& out) {
  const ZytOIDRefBase* record = nullptr;
  const ZyResult r = SidTable::instance().resolveRef(handle.sid(), record, false);
  out = *record;
  if (ZY_FAILED(r) || out.isNull()) return r;
  const u32 own = typeIdOfRecord(out);
  if (isKindOf(own, base)) return ZY_OK;
  // An object that cannot be loaded has no type to be a kind of.
  out.release();
  return Utils::raiseError(ZY_E_WRONG_TYPE);
}

ZyResult refCastRequired(u32 base, const SidHandle& handle, ZytOIDRef<>& out) {
  const ZyResult r = refCast(base, handle, out);
  if (ZY_FAILED(r)) return r;
  return out.isNull() ? Utils::raiseError(ZY_E_NULL_HANDLE) : ZY_OK;
}

ZyResult implCast(u32 base, const SidHandle& handle, ZytStorableBase*& out) {
  const ZyResult r = SidTable::instance().resolveImpl(handle.sid(), out, false);
  if (ZY_FAILED(r) || !out) return r;
  if (isKindOf(out->typeId(), base)) return ZY_OK;
  out = nullptr;
  return Utils::raiseError(ZY_E_WRONG_TYPE);
}

ZyResult implCastRequired(u32 base, const SidHandle& handle, ZytStorableBase*& out) {
  const ZyResult r = implCast(base, handle, out);
  if (ZY_FAILED(r)) return r;
  return out ? ZY_OK : Utils::raiseError(ZY_E_NULL_HANDLE);
}

// The casts raise nothing: a handle that names nothing live gives 0.
Sid exactCast(const SidHandle& handle, u32 typeId) {
  const u32 own = typeIdOfRecord(SidTable::instance().liveRecord(handle.sid()));
  return own != 0 && own == typeId ? handle.sid() : 0;
}

Sid isACast(const SidHandle& handle, u32 base) {
  return isKindOf(typeIdOfRecord(SidTable::instance().liveRecord(handle.sid())), base) ? handle.sid() : 0;
}

// ------------------------------------------------------------------ names

bool isValidName(const char* text) {
  if (!text || !*text) return false;
  // White space of the C locale; bytes above 0x7F are none.
  auto space = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  return !space((unsigned char)text[0]) && !space((unsigned char)text[std::strlen(text) - 1]);
}

}  // namespace Zy
