// Frame textures: the frame cell of each object as a texture-coordinate
// matrix, and everything else forwarded to the source texture, which
// unpacks into the frame texture's cache. Camera textures: a square render
// buffer of 2^n, read back through its texture; sizes that do not fit and
// buffers the renderer refuses leave no cache.
#include <gtest/gtest.h>

#include "draw/objects.h"
#include "image/pixmap.h"
#include "image_fixture.h"
#include "maths/matrix.h"
#include "world/frametex.h"
#include "world/texture.h"

namespace {

using DrawTest::callLog;
using DrawTest::deviceConfig;

// Covers the two textures that get their picture from elsewhere: a cell of another texture, or the
// view of a camera. Most tests pin their objects, ask for a driver texture and then read the
// effect from the matrix stack, the cache pointers or the log of device calls. The returned
// CacheRef keeps the cache alive, so what the cache pointers show depends on its scope. The log is
// cleared just before the call whose entries are counted.
class FrameTextureTest : public WorldImageTest {
protected:
  // The matrix on top of the texture-coordinate stack.
  Matrix4 textureMatrix() {
    Matrix4 m;
    EXPECT_EQ(renderer->getMatrix(1, m), ZY_OK);
    return m;
  }
};

// Frames are numbered along the rows: the column is frame % columns and the row frame / columns,
// each divided by its count to give the offset. Frame 6 of a 4 x 4 grid is column 2, row 1, so tu
// = 2/4 and tv = 1/4. The uneven grids would show rows and columns being swapped.
TEST_F(FrameTextureTest, TheFrameCellOfEachObject) {
  const struct {
    u16 rows, columns;
    u32 frame;
    float su, sv, tu, tv;
  } cases[] = {
      {4, 4, 6, 0.25f, 0.25f, 0.5f, 0.25f},
      {4, 4, 0, 0.25f, 0.25f, 0, 0},
      {2, 3, 5, 1.0f / 3, 0.5f, 2.0f / 3, 0.5f},
      {1, 8, 7, 0.125f, 1, 0.875f, 0},
      {3, 2, 65537, 0.5f, 1.0f / 3, 0.5f, 0},  // kept as 16 bits: frame 1
  };
  const ZytOIDRef<> object = pin(new ZytClip())->record(), surface = pin(new ZytClip())->record();
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rows << "x" << c.columns << " frame " << c.frame);
    ZytFrameTexture* frames = pin(new ZytFrameTexture(ZytOIDRef<>(), c.rows, c.columns));
    EXPECT_EQ(frames->frameOf(object), 0u);
    ASSERT_EQ(frames->setFrame(object, c.frame), ZY_OK);
    EXPECT_EQ(frames->frameOf(object), (u16)c.frame);
    EXPECT_EQ(frames->frameOf(surface), 0u);
    EXPECT_TRUE(frames->hasTextureTransform(object, surface));
    frames->pushTextureTransform(manager, object, surface);
    const Matrix4 m = textureMatrix();
    EXPECT_FLOAT_EQ(m.m[0][0], c.su);
    EXPECT_FLOAT_EQ(m.m[1][1], c.sv);
    EXPECT_EQ(m.m[2][2], 1.0f);
    EXPECT_FLOAT_EQ(m.m[3][0], c.tu);
    EXPECT_FLOAT_EQ(m.m[3][1], c.tv);
    EXPECT_EQ(m.m[3][2], 0.0f);
    Matrix4 made;
    frames->frameMatrix(frames->frameOf(object), made);
    // The kind flags have to agree with the contents: frame 0 has no offset and must not claim a
    // translation, while the other cases have one and must.
    EXPECT_EQ(made.kind, Matrix4::NON_UNIFORM_SCALE | (c.tu != 0 || c.tv != 0 ? Matrix4::TRANSLATION : 0u));
    frames->popTextureTransform(manager);
    // If popTextureTransform left its matrix behind, this extra pop would succeed instead of
    // finding the stack empty.
    EXPECT_EQ(renderer->popMatrix(1), Draw::E_STACK_EMPTY);
  }
}

// The setters refuse zero and keep the old count, but the constructor accepts it, so frameMatrix
// must not divide by a zero count. Frame 3 of a 0 x 0 grid then shows the whole picture: scale 1,
// offset 0.
TEST_F(FrameTextureTest, NoRowsOrColumnsIsRefusedAndAStoredZeroIsOneCell) {
  ZytFrameTexture* frames = pin(new ZytFrameTexture(ZytOIDRef<>(), 2, 2));
  EXPECT_EQ(frames->setRows(0), ZY_E_INVALIDARG);
  EXPECT_EQ(frames->setColumns(0), ZY_E_INVALIDARG);
  EXPECT_EQ(frames->rows(), 2u);
  EXPECT_EQ(frames->columns(), 2u);
  // As a damaged volume would give it.
  ZytFrameTexture* empty = pin(new ZytFrameTexture(ZytOIDRef<>(), 0, 0));
  const ZytOIDRef<> object = pin(new ZytClip())->record();
  empty->setFrame(object, 3);
  Matrix4 m;
  empty->frameMatrix(empty->frameOf(object), m);
  EXPECT_EQ(m.m[0][0], 1.0f);
  EXPECT_EQ(m.m[1][1], 1.0f);
  EXPECT_EQ(m.m[3][0], 0.0f);
  EXPECT_EQ(m.m[3][1], 0.0f);
}

TEST_F(FrameTextureTest, EverythingElseIsTheSourceTextures) {
  ZytTexture* source = pin(new ZytTexture(9));
  // Level n is 2^n pixels wide, so a picture of 256 goes in at level 8, the top of the nine levels
  // 0 to 8.
  ASSERT_EQ(source->addMipLevel(8, squareBitmap(256, "grid.png")->record()), ZY_OK);
  ZytFrameTexture* frames = pin(new ZytFrameTexture(source->record(), 4, 4));
  EXPECT_EQ(frames->levelCount(), 9u);
  EXPECT_EQ(frames->firstStoredLevel(), 8);
  EXPECT_EQ(frames->lowestLoadLevel(), 8);
  EXPECT_EQ(frames->getLevel(8), source->getLevel(8));
  EXPECT_TRUE(frames->hasAlpha());
  EXPECT_EQ(frames->decodeLevel(manager), nullptr);

  callLog().clear();
  const CacheRef<World::CacheTexture> cache = frames->createDriverTexture(manager, 0);
  ASSERT_FALSE(cache.isNull());
  // The cache is the frame texture's; the source unpacked into it.
  EXPECT_EQ(cache->effect(), frames);
  EXPECT_EQ(frames->cache(), cache.get());
  EXPECT_EQ(source->cache(), cache.get());
  EXPECT_EQ(cache->wantedLevels(), 9u);
  // Only level 8 is stored, yet a full chain of nine levels must reach the device.
  EXPECT_EQ(callLog().filtered({"commitLevel"}).size(), 9u);
  Draw::TextureImpl* driver = static_cast<Draw::TextureImpl*>(cache->driverTexture());
  EXPECT_EQ(pixelsOf(static_cast<DrawTest::RecordingTexture*>(driver->deviceTexture())->level(8)),
            magickPixels("grid.png"));

  // Both textures answer from the source's flag: set on the source it shows through the frame
  // texture, and cleared through the frame texture it is gone from the source.
  source->setLevelsChanged(true);
  EXPECT_TRUE(frames->levelsChanged());
  frames->setLevelsChanged(false);
  EXPECT_FALSE(source->levelsChanged());

  WorldFake::LoadObject load(1, 9, nullptr, frames->record(), 0, 0);
  EXPECT_EQ(frames->queueDependencies(&load), 1);
  ASSERT_EQ(load.dependencies.size(), 1u);
  EXPECT_EQ(load.dependencies[0], source->record());

  Utils::Vector<ZytOIDRef<>> refs;
  frames->collectReferences(refs);
  ASSERT_GE(refs.count(), 1u);
  EXPECT_EQ(refs[refs.count() - 1], source->record());

  // A source on its own cache meanwhile is brought back to the frame
  // texture's before each unpack.
  source->setCache(nullptr);
  ASSERT_EQ(frames->unpackLevels(8, 8, 0), 0);
  EXPECT_EQ(source->cache(), cache.get());
}

TEST_F(FrameTextureTest, ADroppedCacheLeavesNoPointerBehind) {
  ZytTexture* source = pin(new ZytTexture(3));
  ASSERT_EQ(source->addMipLevel(2, squareBitmap(4, "small.png")->record()), ZY_OK);
  ZytFrameTexture* frames = pin(new ZytFrameTexture(source->record(), 2, 2));
  {
    // The reference lives in a block of its own so that the closing brace drops the cache. Both
    // textures point at that cache, and a pointer left in either would dangle.
    const CacheRef<World::CacheTexture> cache = frames->createDriverTexture(manager, 0);
    ASSERT_FALSE(cache.isNull());
    EXPECT_EQ(source->cache(), cache.get());
  }
  EXPECT_EQ(frames->cache(), nullptr);
  EXPECT_EQ(source->cache(), nullptr);
  // Without a cache there is nothing to unpack into.
  EXPECT_EQ(frames->unpackLevels(2, 0, 0), 0);
}

TEST_F(FrameTextureTest, ACameraTextureRendersIntoASquareBufferAndReadsItBack) {
  const ZytOIDRef<> camera = pin(new ZytClip())->record();
  // The second argument is the exponent of the size: 7 gives the 128 x 128 buffer seen in the log,
  // and the 4 used further down gives 16 x 16.
  ZytCameraTexture* view = pin(new ZytCameraTexture(camera, 7));
  EXPECT_EQ(view->levelCount(), 1u);
  EXPECT_EQ(view->firstStoredLevel(), 0);
  EXPECT_EQ(view->lowestLoadLevel(), 0);
  EXPECT_EQ(view->unpackLevels(0, 0, 0), 0);
  EXPECT_FALSE(view->hasAlpha());
  EXPECT_FALSE(view->hasTextureTransform(camera, camera));
  EXPECT_TRUE(view->getLevel(0).isNull());
  // Neither a cache nor a manager: nothing to read.
  EXPECT_EQ(view->decodeLevel(nullptr), nullptr);

  callLog().clear();
  const CacheRef<World::CacheTexture> cache = view->createDriverTexture(manager, 0);
  ASSERT_FALSE(cache.isNull());
  EXPECT_EQ(callLog().count("createTextureBuffer 128 128"), 1u);
  EXPECT_EQ(callLog().count("setPriority 2"), 1u);
  EXPECT_EQ(view->cache(), cache.get());
  auto* camCache = static_cast<WorldFake::CameraTextureCache*>(cache.get());
  Image::Pixmap* picture = view->decodeLevel(manager);
  ASSERT_NE(picture, nullptr);
  EXPECT_EQ(camCache->renders, 1u);
  EXPECT_EQ(picture->width(), 128u);
  EXPECT_EQ(picture->height(), 128u);
  EXPECT_EQ(picture->format()->getPixel(5, 9, picture), 0xFF010203u);
  Utils::releaseObject(picture);

  // Through a cache made for the call, then dropped.
  WorldFake::LoadObject load(1, 9, nullptr, view->record(), 0, 0);
  EXPECT_EQ(view->queueDependencies(&load), 1);
  EXPECT_EQ(load.dependencies, std::vector<ZytOIDRef<>>{camera});
  ZytCameraTexture* other = pin(new ZytCameraTexture(camera, 4));
  // No driver texture was made for this one, so the manager is needed to make a cache. The pixmap
  // outlives that cache and is the caller's to release.
  picture = other->decodeLevel(manager);
  ASSERT_NE(picture, nullptr);
  EXPECT_EQ(picture->width(), 16u);
  EXPECT_EQ(picture->format()->getPixel(0, 0, picture), 0xFF010203u);
  EXPECT_EQ(other->cache(), nullptr);
  Utils::releaseObject(picture);
}

TEST_F(FrameTextureTest, ACameraTextureThatCannotHaveABufferHasNoCache) {
  const ZytOIDRef<> camera = pin(new ZytClip())->record();
  // A size of 2^32 or more does not fit in 32 bits. A bare shift could hide this, as some
  // processors take the count modulo 32 and turn 33 into 1 << 1 = 2, so the exponent must be
  // refused before a buffer is requested.
  for (u32 exponent : {32u, 33u, 255u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(exponent);
    ZytCameraTexture* view = pin(new ZytCameraTexture(camera, exponent));
    callLog().clear();
    EXPECT_TRUE(view->createDriverTexture(manager, 0).isNull());
    EXPECT_EQ(callLog().count("createTextureBuffer"), 0u);
    EXPECT_EQ(view->decodeLevel(manager), nullptr);
  }
  // Here the size is fine, 2^6 = 64, and the device refuses. The flag has to be set before the
  // cache is requested.
  deviceConfig().refuseTextureBuffers = true;
  ZytCameraTexture* refused = pin(new ZytCameraTexture(camera, 6));
  EXPECT_TRUE(refused->createDriverTexture(manager, 0).isNull());
  EXPECT_EQ(refused->cache(), nullptr);
  EXPECT_EQ(refused->decodeLevel(manager), nullptr);
}

}  // namespace
