// Texture kinds without images of their own: a flip-book of frames cut out
// of another texture, each object that shows it at its own frame; and the
// picture a camera takes, rendered into a square buffer every frame.
#pragma once

#include "kernel/store/classdecl.h"
#include "world/texeffect.h"

class ZytTexture;
struct ZytFrameMap;

class ZytFrameTexture : public ZytTextureEffect {
public:
  enum : u32 { TYPE_ID = 74015 };

  ZytFrameTexture(const ZytOIDRefBase& source, u16 rows, u16 columns);
  ZytFrameTexture();
  explicit ZytFrameTexture(const OID* id);
  ~ZytFrameTexture() override;

  String className() override;
  u32 typeId() override { return TYPE_ID; }

  ZytOIDRef<> sourceTexture() const { return m_source; }
  ZyResult setSourceTexture(const ZytOIDRefBase& source);
  u16 rows() const { return m_rows; }
  u16 columns() const { return m_columns; }
  // 0 is refused with ZY_E_INVALIDARG; a stored 0 draws as one cell.
  ZyResult setRows(u16 rows);
  ZyResult setColumns(u16 columns);
  // The object's frame, kept as 16 bits; an object never set is at 0.
  // Frames are kept in memory only.
  ZyResult setFrame(const ZytOIDRefBase& key, u32 frame);
  u16 frameOf(const ZytOIDRefBase& key) const;
  // The texture-coordinate matrix that selects the frame cell.
  void frameMatrix(u16 frame, Matrix4& out) const;

  bool hasAlpha() override;
  CacheRef<World::CacheTexture> createDriverTexture(World::CacheManager* manager, u32 flags) override;
  void pushTextureTransform(World::CacheManager* manager, const ZytOIDRefBase& keyA,
                            const ZytOIDRefBase& keyB) override;
  void popTextureTransform(World::CacheManager* manager) override;
  ZytOIDRef<> getLevel(u32 level) override;
  bool hasTextureTransform(const ZytOIDRefBase&, const ZytOIDRefBase&) override { return true; }
  u8 levelCount() override;
  s32 firstStoredLevel() override;
  s32 lowestLoadLevel() override;
  Image::Pixmap* decodeLevel(World::CacheManager*) override { return nullptr; }
  bool levelsChanged() override;
  void setLevelsChanged(bool changed) override;
  s32 queueDependencies(World::ZytSimpleLoadObject* load) override;
  bool collectReferences(Utils::Vector<ZytOIDRef<>>& out) override;
  void refreshLevels(u32 level, u32 low) override;
  s32 unpackLevels(u32 level, u32 low, u32 rowBudget) override;
  void abortUnpack() override;
  // Also hands the cache to the source (to a source in memory when it is
  // null), so that the source unpacks into this texture's cache.
  void setCache(World::CacheTexture* cache) override;

private:
  ZytFrameTexture(const ZytFrameTexture&) = delete;
  ZytFrameTexture& operator=(const ZytFrameTexture&) = delete;
  ZY_STORED_CLASS;

  // The source texture's live instance; null when it is not a texture or
  // cannot be had (loaded on demand unless load is false).
  ZytTexture* source(StorablePtr& hold, bool load = true) const;

  ZytOIDRef<> m_source;
  u16 m_rows;
  u16 m_columns;
  ZytFrameMap* m_frames;  // owned, runtime
};

class ZytCameraTexture : public ZytTextureEffect {
public:
  enum : u32 { TYPE_ID = 77405 };

  ZytCameraTexture(const ZytOIDRefBase& camera, u32 sizeExponent);
  ZytCameraTexture();
  explicit ZytCameraTexture(const OID* id);
  ~ZytCameraTexture() override;

  String className() override;
  u32 typeId() override { return TYPE_ID; }

  ZytOIDRef<> camera() const { return m_camera; }
  ZyResult setCamera(const ZytOIDRefBase& camera);
  u32 sizeExponent() const { return m_sizeExponent; }

  bool hasAlpha() override { return false; }
  // A render buffer of 2^sizeExponent pixels on a side; none when the side
  // does not fit 32 bits or the renderer makes no buffer.
  CacheRef<World::CacheTexture> createDriverTexture(World::CacheManager* manager, u32 flags) override;
  void pushTextureTransform(World::CacheManager*, const ZytOIDRefBase&, const ZytOIDRefBase&) override {}
  void popTextureTransform(World::CacheManager*) override {}
  ZytOIDRef<> getLevel(u32) override { return ZytOIDRef<>(); }
  bool hasTextureTransform(const ZytOIDRefBase&, const ZytOIDRefBase&) override { return false; }
  u8 levelCount() override { return 1; }
  s32 firstStoredLevel() override { return 0; }
  s32 lowestLoadLevel() override { return 0; }
  // Renders now and answers a copy of what the buffer holds (one count for
  // the caller): through the attached cache, else through a cache made
  // for the call; null without either.
  Image::Pixmap* decodeLevel(World::CacheManager* manager) override;
  bool levelsChanged() override { return false; }
  void setLevelsChanged(bool) override {}
  s32 queueDependencies(World::ZytSimpleLoadObject* load) override;
  bool collectReferences(Utils::Vector<ZytOIDRef<>>&) override { return true; }
  void refreshLevels(u32, u32) override {}
  s32 unpackLevels(u32, u32, u32) override { return 0; }
  void abortUnpack() override {}

private:
  ZytCameraTexture(const ZytCameraTexture&) = delete;
  ZytCameraTexture& operator=(const ZytCameraTexture&) = delete;
  ZY_STORED_CLASS;

  ZytOIDRef<> m_camera;
  u32 m_sizeExponent;
};
