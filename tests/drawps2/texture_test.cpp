// Textures and texture memory: storage formats and level ranges, locking,
// growing and eviction, staging blocks, the 8888P format, shaders' register
// values and upload planning, uploads read back from GS memory, materials
// and render-to-texture read-back.
#include "ps2_fixture.h"

#include <fstream>
#include <iterator>
#include <map>

#include "draw/objects.h"
#include "drawps2/buffers.h"
#include "drawps2/display.h"
#include "drawps2/framechains.h"
#include "drawps2/material.h"
#include "drawps2/packets.h"
#include "drawps2/shader.h"
#include "drawps2/texmem.h"
#include "drawps2/texture.h"
#include "ee/allocfail.h"
#include "image/format.h"
#include "image/pixmap.h"
#include "image/source.h"
#include "image/stream.h"
#include "platform/hw/gs_test_util.h"
#include "support/exhaustheap.h"
#include "support/xserver.h"
#include "utils/result.h"

using namespace ps2test;
using Draw::Ps2Texture;

namespace {

class TextureTest : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    ASSERT_NE(nullptr, openRenderer(width, height, 16));
    settle();
  }
  void TearDown() override {
    for (Ps2Texture* t : textures) Utils::releaseObject(t);
    textures.clear();
    for (Image::Pixmap* p : maps) Utils::releaseObject(p);
    maps.clear();
    DeviceTest::TearDown();
  }
  Ps2Texture* texture(uint32_t levels, int formatId, uint32_t flags = 0) {
    Image::Format* f = Image::getFormat(formatId);
    Utils::retainObject(f);
    Draw::DisplayTexture* t = nullptr;
    device()->createTexture(levels, f, flags, &t);
    Utils::releaseObject(f);
    textures.push_back(Utils::retainObject(static_cast<Ps2Texture*>(t)));
    return textures.back();
  }
  void drop(Ps2Texture* t) {
    textures.erase(std::find(textures.begin(), textures.end(), t));
    Utils::releaseObject(t);
  }
  Draw::Ps2TextureMemory* memory() const { return device()->textureMemory(); }

  uint32_t width = 640, height = 448;
  std::vector<Ps2Texture*> textures;
  std::vector<Image::Pixmap*> maps;
};

TEST_F(TextureTest, StorageFormatsAndLevelRanges) {
  const struct {
    uint32_t levels;
    int source;
    uint32_t flags;
    int storage;
    uint32_t psm, bottom, top;
    bool filtered, clut;
  } cases[] = {
      {9, Image::FORMAT_8888, 0, 0, 0x00, 3, 9, true, false},   // 8 x 8 to 256 x 256
      {3, Image::FORMAT_8888, 0, 0, 0x00, 1, 3, false, false},  // 2 x 2 and 4 x 4, point sampled
      {12, Image::FORMAT_4444_SWAP, 0, 0, 0x00, 3, 9, true, false},  // never above 256 x 256
      {1, Image::FORMAT_8888, 0, 0, 0x00, 1, 2, false, false},  // 1 x 1 kept as one 2 x 2 level
      {9, Image::FORMAT_565, 0, 2, 0x02, 3, 9, true, false},
      {9, Image::FORMAT_5551_SWAP, 0, 2, 0x02, 3, 9, true, false},
      {9, Image::FORMAT_888_SWAP, 0, 4, 0x01, 3, 9, true, false},
      {10, Image::FORMAT_GREY, 0, 11, 0x13, 3, 10, true, true},
      {10, Image::FORMAT_PAL8, 0, 12, 0x13, 3, 10, true, true},
      {11, Image::FORMAT_PAL4, 0, 13, 0x14, 4, 11, true, true},
      {3, Image::FORMAT_PAL4, 0, 13, 0x14, 2, 3, false, true},  // never below 4 x 4
      {7, Image::FORMAT_8888, 1, 11, 0x13, 3, 7, true, true},   // stored indexed
      {7, Image::FORMAT_PAL4, 1, 13, 0x14, 4, 7, true, true},   // a 4-bit source keeps its mode
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.levels) + " levels of format " + std::to_string(c.source));
    Ps2Texture* t = texture(c.levels, c.source, c.flags);
    EXPECT_EQ(c.storage, t->storageFormat()->id());
    EXPECT_EQ(c.psm, t->psm());
    EXPECT_EQ(c.bottom, t->bottom());
    EXPECT_EQ(c.top, t->top());
    EXPECT_EQ(c.top, t->getLevelCount());
    EXPECT_EQ(c.filtered, t->filtered() != 0);
    EXPECT_EQ(c.clut, t->clut() != nullptr);
    EXPECT_EQ(c.levels == 1, t->oneTexel() != 0);
    EXPECT_TRUE(memory()->isListed(t));
    drop(t);
  }
}

TEST_F(TextureTest, Format8888PKeepsGsOrderAndAlphaRange) {
  Draw::Format8888P* f = Draw::Format8888P::instance();
  const struct {
    uint32_t colour, pixel, back;
  } cases[] = {
      {0xFF102030u, 0x80302010u, 0xFF102030u},  // alpha 255 stores 0x80 and reads 255
      {0x00AABBCCu, 0x00CCBBAAu, 0x00AABBCCu},
      {0x80000000u, 0x40000000u, 0x7F000000u},  // 128 -> 64 -> (64 x 255) >> 7
      {0x01FFFFFFu, 0x01FFFFFFu, 0x01FFFFFFu},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.pixel, Draw::Format8888P::pack(c.colour));
    EXPECT_EQ(c.back, Draw::Format8888P::unpack(c.pixel));
  }
  // A 4 x 2 map halved by the 2 x 2 iterator: averages of converted colours.
  Image::Pixmap* map = Utils::retainObject(new Image::Pixmap(4, 2, f));
  const uint32_t in[8] = {0xFF000000u, 0xFF000004u, 0xFF000008u, 0xFF00000Cu,
                          0x00000000u, 0x00000000u, 0x00000010u, 0x00000010u};
  for (int i = 0; i < 8; ++i) f->setPixel(i % 4, i / 4, in[i], map);
  EXPECT_EQ(0x80000000u, reinterpret_cast<const uint32_t*>(map->pixels())[0]);
  Image::PixelIterator* it = f->createIterator(map, Image::ITERATOR_DOUBLE);
  ASSERT_NE(nullptr, it);
  EXPECT_EQ(0x7F000001u, it->get());  // (255 + 255 + 0 + 0) >> 2, (0 + 4) >> 2
  EXPECT_TRUE(it->next());
  EXPECT_EQ(0x7F00000Du, it->get());  // (8 + 12 + 16 + 16) >> 2
  EXPECT_FALSE(it->next());
  delete it;
  EXPECT_EQ(nullptr, f->createIterator(map, 2));
  Utils::releaseObject(map);
}

TEST_F(TextureTest, LockingAndCommittingRefusals) {
  Ps2Texture* t = texture(7, Image::FORMAT_8888);  // levels 3 to 6
  EXPECT_EQ(nullptr, t->lockLevel(2));
  EXPECT_EQ(nullptr, t->lockLevel(7));
  Image::Pixmap* level = t->lockLevel(5);
  ASSERT_NE(nullptr, level);
  EXPECT_EQ(32u, level->width());
  EXPECT_EQ(nullptr, t->lockLevel(5)) << "already locked";
  EXPECT_EQ(ZY_E_FAIL, t->commitLevel(4)) << "not locked";
  EXPECT_EQ(ZY_E_FAIL, t->commitLevel(9));
  EXPECT_EQ(0, t->commitLevel(5));
  EXPECT_EQ(ZY_E_FAIL, t->commitLevel(5));
  // One texel: the 2 x 2 level is filled with the colour at (0, 0).
  Ps2Texture* one = texture(1, Image::FORMAT_8888);
  Image::Pixmap* p = one->lockLevel(0);
  ASSERT_NE(nullptr, p);
  ASSERT_EQ(2u, p->width());
  p->format()->setPixel(0, 0, 0xFF336699u, p);
  EXPECT_EQ(0, one->commitLevel(0));
  Image::Pixmap* top = Utils::retainObject(one->levels()->lockTopPixmap());
  const uint32_t* stored = reinterpret_cast<const uint32_t*>(top->pixels());
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Draw::Format8888P::pack(0xFF336699u), stored[i]) << i;
  Utils::releaseObject(top);
}

TEST_F(TextureTest, RequestingLevels) {
  Ps2Texture* t = texture(7, Image::FORMAT_8888);  // 3-6; the ceiling is 9
  EXPECT_EQ(0, t->requestLevels(2));
  EXPECT_EQ(7u, t->top());
  EXPECT_EQ(2, t->requestLevels(1)) << "levels pending";
  for (uint32_t n : {7u, 8u}) ASSERT_NE(nullptr, t->lockLevel(n)) << n;
  EXPECT_EQ(0, t->commitLevel(7));
  EXPECT_EQ(7u, t->top()) << "the new levels count once all are committed";
  EXPECT_EQ(0, t->commitLevel(8));
  EXPECT_EQ(9u, t->top());
  EXPECT_EQ(6u, t->levels()->uploadCount());
  EXPECT_EQ(2, t->requestLevels(1)) << "at the ceiling";
  EXPECT_EQ(2, texture(1, Image::FORMAT_8888)->requestLevels(1)) << "one texel";
  // No memory: everything else in use.
  Ps2Texture* big = texture(9, Image::FORMAT_8888);
  big->setPriority(1);
  Ps2Texture* blocker = texture(9, Image::FORMAT_PAL8);
  blocker->setPriority(1);
  t->setPriority(1);
  Ps2Texture* small = texture(5, Image::FORMAT_8888);
  while (memory()->reserve(0x40000)) texture(9, Image::FORMAT_8888)->setPriority(1);
  EXPECT_EQ(1, small->requestLevels(4));
}

TEST_F(TextureTest, EvictionShrinksTheLargestUnusedTexturesDownToTheirFirstSize) {
  ASSERT_EQ(0x80000002, memory()->setBudget(0x100000)) << "smaller than the default";
  ASSERT_EQ(0, memory()->setBudget(0x200000));
  EXPECT_EQ(0x200000u, device()->getTextureCacheSize());
  // c sits at its first size; a grows beyond its first size to c's; b is in use.
  Ps2Texture* c = texture(9, Image::FORMAT_8888);
  Ps2Texture* a = texture(7, Image::FORMAT_8888);
  ASSERT_EQ(0, a->requestLevels(2));
  ASSERT_NE(nullptr, a->lockLevel(7));
  ASSERT_NE(nullptr, a->lockLevel(8));
  a->commitLevel(7);
  a->commitLevel(8);
  ASSERT_EQ(9u, a->top());
  EXPECT_EQ(c->getResidentBytes(), a->getResidentBytes());
  Ps2Texture* b = texture(9, Image::FORMAT_8888);
  b->setPriority(1);
  // Priority 0 first, larger first, equals in the order they came.
  EXPECT_EQ(c, memory()->firstTexture());
  // Textures in use fill the budget up to less than the need.
  const uint32_t need = 0x10000;
  const auto fill = [&] {
    while (0x200000 - memory()->committed() >= need) texture(7, Image::FORMAT_8888)->setPriority(1);
  };
  // c is skipped (at its first size); a gives one level back per need.
  fill();
  EXPECT_TRUE(memory()->reserve(need));
  EXPECT_EQ(8u, a->top());
  fill();
  EXPECT_TRUE(memory()->reserve(need));
  EXPECT_EQ(7u, a->top());
  EXPECT_EQ(9u, c->top());
  EXPECT_EQ(9u, b->top());
  // a is no larger than the need now: the walk ends there.
  fill();
  EXPECT_FALSE(memory()->reserve(need));
  EXPECT_EQ(7u, a->top());
  EXPECT_EQ(9u, c->top());
}

TEST_F(TextureTest, StagingBlocksOfTheSameSizeAreReused) {
  Ps2Texture* t = texture(7, Image::FORMAT_8888);
  const uint32_t held = memory()->held(), inUse = device()->dmaManager()->bytesInUse();
  drop(t);
  EXPECT_EQ(held, memory()->held()) << "freed blocks stay with the texture memory";
  EXPECT_EQ(4u, memory()->freeBlockCount());
  texture(7, Image::FORMAT_8888);
  EXPECT_EQ(held, memory()->held());
  EXPECT_EQ(inUse, device()->dmaManager()->bytesInUse()) << "no new memory from the DMA manager";
  EXPECT_EQ(0u, memory()->freeBlockCount());
}

// Blocks freed while the free list cannot grow go back to the DMA manager
// at once. Before, a block the list had no room for was kept counted as
// held and its memory never freed.
TEST_F(TextureTest, AFreedBlockTheFreeListCannotTakeIsGivenBack) {
  const uint32_t bytes = 1024, count = 24;
  std::vector<Draw::Ps2MemoryBlock*> blocks;
  for (uint32_t i = 0; i < count; ++i) {
    blocks.push_back(memory()->allocBlock(bytes));
    ASSERT_NE(nullptr, blocks.back());
  }
  const uint32_t held = memory()->held(), listedBefore = memory()->freeBlockCount();
  const uint32_t inUse = device()->dmaManager()->bytesInUse();
  eefail::reset();
  eefail::failRequest(1, true);
  for (Draw::Ps2MemoryBlock* b : blocks) memory()->freeBlock(b);
  eefail::stop();
  const uint32_t listed = memory()->freeBlockCount() - listedBefore;
  ASSERT_LT(listed, count) << "the free list had to grow";
  EXPECT_EQ(held - (count - listed) * bytes, memory()->held());
  EXPECT_LT(device()->dmaManager()->bytesInUse(), inUse);
}

// Palette textures made with each request of their making refused in turn
// (from then on, and once), with the list of palettes at every fill up to twelve: made, or not made
// with nothing committed. Before, a palette the list could not take kept
// its bytes committed once its texture was gone.
TEST_F(TextureTest, APaletteTextureMadeWithoutMemoryLeavesNothingCommitted) {
  Image::Format* f = Image::getFormat(Image::FORMAT_PAL8);
  Utils::retainObject(f);
  const auto makeAndRelease = [&]() {
    Draw::DisplayTexture* t = nullptr;
    device()->createTexture(3, f, 0, &t);
    const bool made = t != nullptr;
    Utils::releaseObject(Utils::retainObject(t));
    return made;
  };
  // Counted with room in the list (the grey palette and this one); a
  // growing list adds a request.
  eefail::reset();
  ASSERT_TRUE(makeAndRelease());
  const uint64_t k = eefail::requests() + 1;
  for (int fill = 0; fill < 11; ++fill) {
    SCOPED_TRACE(fill);
    const uint32_t committed = memory()->committed();
    // From n on first: a run that goes on past a refusal would grow the
    // list for the runs after it.
    for (const bool persistent : {true, false}) {
      for (uint64_t n = 1; n <= k; ++n) {
        eefail::reset();
        eefail::failRequest(n, persistent);
        makeAndRelease();
        eefail::stop();
        EXPECT_EQ(committed, memory()->committed()) << "request " << n << " of " << k << (persistent ? " on" : "");
      }
    }
    texture(3, Image::FORMAT_PAL8);
  }
  Utils::releaseObject(f);
}

TEST_F(TextureTest, ShaderRegisterValues) {
  // Source factor, destination factor: A, B, C, D and FIX of ALPHA.
  const struct {
    uint32_t source, destination, a, b, c, d, fix;
  } alphas[] = {
      {6, 7, 0, 1, 0, 1, 0},     // (Cs - Cd) x As + Cd
      {1, 1, 1, 2, 2, 0, 0x80},  // Cd + Cs
      {6, 1, 0, 2, 0, 1, 0},     // Cs x As + Cd
      {1, 0, 2, 2, 2, 0, 0},     // Cs
      {0, 0, 2, 2, 2, 2, 0},
      {7, 6, 1, 0, 0, 0, 0},
      {8, 8, 1, 2, 1, 2, 0},
      {9, 9, 2, 1, 1, 1, 0},
      {3, 4, 2, 2, 2, 2, 0},  // other codes: as zero
  };
  for (const auto& a : alphas) {
    const uint64_t v = Draw::Ps2Shader::alphaFromFactors(a.source, a.destination);
    EXPECT_EQ(a.a | a.b << 2 | a.c << 4 | a.d << 6 | (uint64_t)a.fix << 32, v) << a.source << "/" << a.destination;
  }
  EXPECT_EQ(1u | 2u << 2 | 2u << 4 | 0x80ull << 32, Draw::Ps2Shader::missingLayerAlpha());
  Draw::Ps2Shader shader(device());
  // Depth test without depth write: greater-equal, and an alpha test that
  // never passes, writing colour only.
  shader.enableFlag(0);
  EXPECT_EQ(1ull << 16 | 2ull << 17 | 1 | 1ull << 12, shader.testValue());
  shader.enableFlag(1);
  EXPECT_EQ(1ull << 16 | 2ull << 17, shader.testValue()) << "alpha test always: off";
  shader.setAlphaFunction(4);  // greater
  shader.setAlphaReference(255);
  EXPECT_EQ(127u, shader.alphaReference());
  EXPECT_EQ(1ull << 16 | 2ull << 17 | 1 | 6u << 1 | 127u << 4, shader.testValue());
  shader.disableFlag(0);
  EXPECT_EQ(1ull << 16 | 1ull << 17 | 1 | 6u << 1 | 127u << 4, shader.testValue());
  shader.prepare();
  EXPECT_EQ(Draw::Ps2ShaderGsState::DEPTH_TEST_WRITE * 0, shader.gsState()->flags() & 0xC);
  const Qword* p = shader.gsState()->registerPacket();
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(shader.testValue(), low(p[3]));
  EXPECT_EQ(Draw::Ps2Shader::missingLayerAlpha(), low(p[6]));
  // Layer indexes above 1 are refused.
  Ps2Texture* t = texture(7, Image::FORMAT_8888);
  shader.setLayer(2, Draw::DeviceShaderLayer{0, 3, t, 1, 0});
  EXPECT_EQ(0u, shader.getLayerCount());
}

// A layer whose slot cannot be had for lack of memory is not set, and the
// call returns (the slots' growth once looped for ever).
TEST_F(TextureTest, ALayerWithoutMemoryForItsSlotIsNotSet) {
  if (!ExhaustedHeap::available()) GTEST_SKIP() << "allocations do not come from the engine heap";
  Ps2Texture* t = texture(3, Image::FORMAT_8888);
  Draw::Ps2Shader shader(device());
  const uint32_t before = shader.getLayerCount();
  uint32_t after = 0;
  {
    ExhaustedHeap dry;
    shader.setLayer(before + 1, Draw::DeviceShaderLayer{0, 3, t, 1, 0});
    after = shader.getLayerCount();
  }
  EXPECT_EQ(before, after);
  shader.setLayer(before + 1, Draw::DeviceShaderLayer{0, 3, t, 1, 0});
  EXPECT_EQ(before + 2, shader.getLayerCount());
}

TEST_F(TextureTest, SharingAGroupKeepsEveryDrawsSecondLayer) {
  Ps2Texture* base = texture(7, Image::FORMAT_8888);
  Ps2Texture* detail = texture(7, Image::FORMAT_888);
  Draw::Ps2Shader one(device()), two(device());
  one.setLayer(0, Draw::DeviceShaderLayer{0, 3, base, 1, 0});
  two.setLayer(0, Draw::DeviceShaderLayer{0, 3, base, 1, 0});
  two.setLayer(1, Draw::DeviceShaderLayer{0, 3, detail, 6, 7});
  one.prepare();
  two.prepare();
  EXPECT_EQ(8u, one.gsState()->compare(two.gsState())) << "the group takes the second layer";
  EXPECT_EQ(2u, two.gsState()->compare(one.gsState())) << "the second layer covers the first shader";
  EXPECT_EQ(4u, one.gsState()->compare(one.gsState()));
  Draw::Ps2FrameChains* chains = device()->frameChains();
  for (int order = 0; order < 2; ++order) {
    Draw::Ps2Shader* first = order ? &two : &one;
    Draw::Ps2Shader* second = order ? &one : &two;
    Draw::Ps2FrameGroup* g = chains->groupFor(first, 0x4, 1);
    EXPECT_EQ(g, chains->groupFor(second, 0x4, 1)) << order;
    EXPECT_EQ(two.gsState(), g->state) << "either order uploads both layers";
    chains->flush();
  }
  renderer->swapBuffers();
  renderer->swapBuffers();
}

class PlanningTest : public TextureTest {};

TEST_F(PlanningTest, UploadBytesAndTheShrinkOfTheLargerTexture) {
  // Under 8192 bytes an upload is padded by 8192 NOP bytes.
  const struct {
    uint32_t levels;
    uint32_t bytes;
  } cases[] = {{6, 256 + 1024 + 4096 + 8192}, {8, 256 + 1024 + 4096 + 16384 + 65536}};
  for (const auto& c : cases) {
    Draw::Ps2Shader shader(device());
    shader.setLayer(0, Draw::DeviceShaderLayer{0, 3, texture(c.levels, Image::FORMAT_8888), 1, 0});
    shader.prepare();
    Draw::Ps2DrawList list;
    EXPECT_EQ(c.bytes, shader.planUploads(true, list.storages)) << c.levels;
    device()->frameChains()->resetDrawList(list);
  }
}

TEST_F(PlanningTest, MoreBlocksThanAHalfShrinkTheTextureWithMoreBlocks) {
  closeRenderer();
  // A wide screen leaves halves of 3488 blocks.
  ASSERT_NE(nullptr, openRenderer(1024, 448, 16));
  ASSERT_EQ(3488u, memory()->halfBlocks());
  Ps2Texture* big = texture(11, Image::FORMAT_PAL4);   // 1024 x 1024 down to 16 x 16: 2731 blocks
  Ps2Texture* other = texture(10, Image::FORMAT_PAL8);  // 512 x 512 down to 8 x 8: 1366 blocks
  Draw::Ps2Shader shader(device());
  shader.setLayer(0, Draw::DeviceShaderLayer{0, 3, big, 1, 0});
  shader.setLayer(1, Draw::DeviceShaderLayer{0, 3, other, 1, 0});
  shader.prepare();
  Draw::Ps2DrawList list;
  EXPECT_GT(shader.planUploads(true, list.storages), 0u);
  EXPECT_EQ(10u, big->getUploadTop()) << "lost its largest level";
  EXPECT_EQ(10u, other->getUploadTop());
  EXPECT_LE(big->getUploadBlocks() + other->getUploadBlocks(), 3488u);
  device()->frameChains()->resetDrawList(list);
}

TEST_F(PlanningTest, NoMoreTransfersThanTheTableHolds) {
  closeRenderer();
  ASSERT_NE(nullptr, openRenderer(640, 224, 16));
  // Two 1024 x 1024 4-bit textures: 7 levels, the largest in two chunks,
  // and a CLUT: 9 transfers each, 36 packets for both halves.
  Ps2Texture* a = texture(11, Image::FORMAT_PAL4);
  Ps2Texture* b = texture(11, Image::FORMAT_PAL4);
  EXPECT_EQ(9u, a->getTransferCount());
  Draw::Ps2Shader shader(device());
  shader.setLayer(0, Draw::DeviceShaderLayer{0, 3, a, 1, 0});
  shader.setLayer(1, Draw::DeviceShaderLayer{0, 3, b, 1, 0});
  shader.prepare();
  Draw::Ps2DrawList list;
  ::testing::internal::CaptureStdout();
  shader.planUploads(true, list.storages);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, printed.find("need more than the max load images 36 max = 32"));
  EXPECT_EQ(32u, shader.packetCount());
  EXPECT_EQ(11u, a->getUploadTop());
  EXPECT_EQ(10u, b->getUploadTop()) << "the later of two equal textures shrinks";
  device()->frameChains()->resetDrawList(list);
}

// ---------------------------------------------------------------- uploads

// A picture made by ImageMagick, decoded by the engine's PNG reader.
// The command's last word is the output's format prefix (png32: and so on).
Image::Pixmap* imageMagick(const std::string& dir, const std::string& name, const std::string& command) {
  const std::string path = dir + "/" + name + ".png";
  testx::runTool("convert " + command + path);
  std::ifstream in(path, std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  Image::MemoryInputStream* stream = Utils::retainObject(new Image::MemoryInputStream(bytes.data(), (u32)bytes.size()));
  Image::Source* source = Utils::retainObject(Image::openSource(stream, "image/png"));
  Image::Pixmap* map = nullptr;
  if (source) {
    map = Utils::retainObject(new Image::Pixmap(source->width(), source->height(), source->format()));
    source->read(map, 0);
  }
  Utils::releaseObject(source);
  Utils::releaseObject(stream);
  return map;
}

// What the image layer stores for a colour in each storage format.
uint32_t stored(const Image::Format* f, uint32_t c) {
  const uint32_t a = c >> 24, r = (c >> 16) & 255, g = (c >> 8) & 255, b = c & 255;
  switch (f->id()) {
    case 0: return r | g << 8 | b << 16 | ((a + 1) >> 1) << 24;
    case 2: return r >> 3 | (g >> 3) << 5 | (b >> 3) << 10 | (a >> 7) << 15;
    case 4: return r | g << 8 | b << 16;
    case Image::FORMAT_GREY: return r;
    default: {
      // The first palette entry nearest over all four channels.
      const Image::IndexedColorFormat* p = static_cast<const Image::IndexedColorFormat*>(f);
      uint32_t best = 0, distance = ~0u;
      for (int i = 0; i < p->paletteSize(); ++i) {
        const uint32_t e = p->getPaletteEntry(i);
        uint32_t d = 0;
        for (int s = 0; s < 32; s += 8) d += (uint32_t)std::abs((int)((e >> s) & 255) - (int)((c >> s) & 255));
        if (d < distance) distance = d, best = (uint32_t)i;
      }
      return best;
    }
  }
}

// The colour the image layer reads back from a stored value.
uint32_t colourOf(const Image::Format* f, uint32_t v) {
  switch (f->id()) {
    case 0: return Draw::Format8888P::unpack(v);
    case 2: return ((v >> 15) & 1 ? 128u : 0u) << 24 | ((v & 31) << 3) << 16 | (((v >> 5) & 31) << 3) << 8 | ((v >> 10) & 31) << 3;
    case 4: return 0xFF000000u | (v & 255) << 16 | (v & 0xFF00) | ((v >> 16) & 255);
    case Image::FORMAT_GREY: return 0xFF000000u | v * 0x010101u;
    default: return static_cast<const Image::IndexedColorFormat*>(f)->getPaletteEntry((int)v);
  }
}

uint32_t average(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  uint32_t out = 0;
  for (int s = 0; s < 32; s += 8) out |= (((a >> s) & 255) + ((b >> s) & 255) + ((c >> s) & 255) + ((d >> s) & 255)) >> 2 << s;
  return out;
}

struct Level {
  uint32_t side;
  std::vector<uint32_t> values;  // stored values, rows as the pixel map keeps them
};

// Level n from the source; each smaller level from the one above it, the
// first from the source itself, the rest from what was stored.
std::vector<Level> expectedLevels(const Image::Pixmap* source, const Image::Format* storage, uint32_t count) {
  const uint32_t side = source->width();
  std::vector<uint32_t> colours(side * side);
  for (uint32_t y = 0; y < side; ++y)
    for (uint32_t x = 0; x < side; ++x) colours[y * side + x] = source->format()->getPixel((int)x, (int)y, source);
  std::vector<Level> levels;
  uint32_t s = side;
  for (uint32_t k = 0; k < count; ++k) {
    Level l{s, std::vector<uint32_t>(s * s)};
    for (uint32_t i = 0; i < s * s; ++i) l.values[i] = stored(storage, colours[i]);
    levels.push_back(l);
    const uint32_t h = s / 2;
    std::vector<uint32_t> next(h * h);
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < h; ++x) {
        const auto at = [&](uint32_t dx, uint32_t dy) {
          const uint32_t c = colours[(2 * y + dy) * s + 2 * x + dx];
          return k == 0 ? c : colourOf(storage, stored(storage, c));
        };
        next[y * h + x] = average(at(0, 0), at(1, 0), at(0, 1), at(1, 1));
      }
    colours = next;
    s = h;
  }
  return levels;
}

std::vector<uint32_t> readRect(uint32_t psm, uint32_t block, uint32_t w, uint32_t h) {
  const std::vector<uint8_t> bytes = gstest::download(hw::gsModel(), psm, block, (w + 63) / 64, 0, 0, w, h);
  std::vector<uint32_t> v(w * h);
  for (uint32_t i = 0; i < w * h; ++i) {
    switch (psm) {
      case 0x00: std::memcpy(&v[i], &bytes[4 * i], 4); break;
      case 0x01: v[i] = bytes[3 * i] | bytes[3 * i + 1] << 8 | bytes[3 * i + 2] << 16; break;
      case 0x02: v[i] = bytes[2 * i] | bytes[2 * i + 1] << 8; break;
      case 0x13: v[i] = bytes[i]; break;
      default: v[i] = (i & 1) ? bytes[i / 2] >> 4 : bytes[i / 2] & 15; break;
    }
  }
  return v;
}
std::vector<uint32_t> readLevel(uint32_t psm, uint32_t block, uint32_t side) { return readRect(psm, block, side, side); }

TEST_F(TextureTest, UploadedLevelsReadBackFromTheirPlannedBlocks) {
  const std::string dir = testx::freshDir("ps2", "uploads");
  const std::string plasma = "-size 64x64 -seed 5 plasma:red-blue";
  const std::string alpha = "\\( -size 64x64 gradient:white-black \\) -alpha off -compose copy_opacity -composite";
  const struct {
    const char* name;
    std::string command;
    int textureFormat;  // 0: the source's own
    uint32_t levels, count;
  } cases[] = {
      {"rgba", plasma + " " + alpha + " png32:", Image::FORMAT_8888, 7, 4},
      {"rgb", plasma + " png24:", Image::FORMAT_888, 7, 4},
      {"a1", plasma + " " + alpha + " png32:", Image::FORMAT_5551, 7, 4},
      {"grey", plasma + " -colorspace Gray -define png:color-type=0 -define png:bit-depth=8 ", 0, 7, 4},
      {"pal8", plasma + " -colors 200 -define png:color-type=3 -define png:bit-depth=8 ", 0, 7, 4},
      {"pal4", "-size 16x16 -seed 9 plasma: -colors 16 -define png:bit-depth=4 png8:", 0, 5, 1},
      // A 4 x 4 4-bit level is half a quadword.
      {"pal4small", "-size 4x4 -seed 9 plasma: -colors 16 -define png:bit-depth=4 png8:", 0, 3, 1},
  };
  Draw::Ps2FrameChains* chains = device()->frameChains();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Image::Pixmap* source = imageMagick(dir, c.name, c.command);
    ASSERT_NE(nullptr, source);
    maps.push_back(source);
    const Image::Format* format = c.textureFormat ? Image::getFormat(c.textureFormat) : source->format();
    Draw::Texture* generic = renderer->createTexture(c.levels, format, 0);
    generic->addRef();
    Ps2Texture* t = static_cast<Ps2Texture*>(static_cast<Draw::TextureImpl*>(generic)->deviceTexture());
    EXPECT_EQ(c.count, t->top() - t->bottom());
    EXPECT_EQ(0, generic->setLevel(c.levels - 1, source));
    Draw::Ps2Shader shader(device());
    shader.setLayer(0, Draw::DeviceShaderLayer{0, 3, t, 1, 0});
    shader.prepare();
    const uint32_t half = memory()->currentHalf();
    chains->subChainFor(chains->groupFor(&shader, 0x4, 1), 0x4);
    renderer->swapBuffers();
    settle();
    // The texture-state packet of the half the frame used names the blocks.
    const Qword* packet = shader.gsState()->half(half).texturePacket;
    ASSERT_NE(nullptr, packet);
    const uint64_t tex0 = low(packet[4]), mip[2] = {low(packet[6]), low(packet[7])};
    EXPECT_EQ(t->psm(), (tex0 >> 20) & 0x3F);
    const std::vector<Level> expected = expectedLevels(source, t->storageFormat(), c.count);
    for (uint32_t k = 0; k < c.count; ++k) {
      const uint32_t block = k == 0 ? tex0 & 0x3FFF : (mip[(k - 1) / 3] >> (20 * ((k - 1) % 3))) & 0x3FFF;
      EXPECT_GE(block, memory()->halfBase(half));
      EXPECT_EQ(expected[k].values, readLevel(t->psm(), block, expected[k].side)) << "level " << k;
    }
    if (t->clut()) {
      // 32-bit entries in GS colour order: 16 x 16 at the swizzled index, or 8 x 2.
      const uint32_t cbp = (tex0 >> 37) & 0x3FFF;
      const bool small = t->psm() == 0x14;
      const std::vector<uint32_t> clut = readRect(0, cbp, small ? 8 : 16, small ? 2 : 16);
      for (uint32_t i = 0; i < (small ? 16u : 256u); ++i) {
        const uint32_t colour = colourOf(t->storageFormat(), i);
        const uint32_t raw = clut[small ? i : Draw::Ps2Clut::swizzle(i)];
        EXPECT_EQ((colour & 0xFF00FF00u) | (colour & 255) << 16 | ((colour >> 16) & 255), raw) << "entry " << i;
      }
    }
    Utils::releaseObject(generic);
  }
}

}  // namespace

namespace {

// A shader with one texture layer.
struct TexturedShader {
  TexturedShader(Draw::Ps2DisplayDevice* device, Ps2Texture* texture) : shader(device) {
    shader.setLayer(0, Draw::DeviceShaderLayer{0, 3, texture, 1, 0});
    shader.prepare();
  }
  Draw::Ps2Shader shader;
};

TEST_F(TextureTest, GroupsAlternateHalvesAndNeverOverwriteTheHalfTheLastGroupDrawsFrom) {
  Draw::Ps2FrameChains* chains = device()->frameChains();
  Draw::Ps2PacketPools* pools = device()->packetPools();
  std::vector<TexturedShader*> shaders;
  std::vector<Qword*> markers;
  for (uint32_t g = 0; g < 3; ++g) {
    shaders.push_back(new TexturedShader(device(), texture(7, g == 1 ? Image::FORMAT_888 : Image::FORMAT_8888)));
    Draw::DmaChain& sub = chains->subChainFor(chains->groupFor(&shaders.back()->shader, 0x4, 1), 0x4);
    // A register write that marks where the group's draws run (AREF, unused).
    markers.push_back(pools->makeShaderPacket(0x30000 | (g + 1) << 4, 0x30000, 0, 0, nullptr));
    pools->appendShaderPacket(markers.back(), sub);
  }
  EXPECT_EQ(3u, chains->pendingGroups());
  tap.writes.clear();
  renderer->swapBuffers();
  settle();
  // Transfers (four levels a group, in group order) and markers, as they came.
  struct Event {
    int group;  // -1: a transfer
    uint32_t block;
  };
  std::vector<Event> events;
  uint32_t lastBlock = 0;
  for (const GsTap::Write& w : tap.writes) {
    if (w.reg == Draw::GS_BITBLTBUF) lastBlock = (uint32_t)(w.value >> 32) & 0x3FFF;
    if (w.reg == Draw::GS_TRXDIR) events.push_back(Event{-1, lastBlock});
    if (w.reg == Draw::GS_TEST_1 && (w.value >> 4 & 0xFF) && (w.value >> 4 & 0xFF) <= 3)
      events.push_back(Event{(int)(w.value >> 4 & 0xFF) - 1, 0});
  }
  const uint32_t halfBlocks = memory()->halfBlocks();
  const auto halfOf = [&](uint32_t block) { return block >= memory()->halfBase(1) ? 1 : 0; };
  std::vector<int> uploadHalf, transferAt(3, -1), markerAt(3, -1);
  int transfers = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i].group >= 0) {
      markerAt[events[i].group] = (int)i;
      continue;
    }
    const int group = transfers++ / 4;
    ASSERT_LT(group, 3);
    EXPECT_LT(events[i].block, memory()->halfBase(0) + 2 * halfBlocks);
    if (transfers % 4 == 1) uploadHalf.push_back(halfOf(events[i].block));
    transferAt[group] = (int)i;
  }
  EXPECT_EQ(12, transfers);
  EXPECT_EQ((std::vector<int>{0, 1, 0}), uploadHalf) << "consecutive groups alternate halves";
  for (int g = 0; g < 3; ++g) {
    ASSERT_GE(markerAt[g], 0);
    EXPECT_LT(transferAt[g], markerAt[g]) << "group " << g << " draws after its upload";
    for (int later = g + 1; later < 3; ++later)
      if (uploadHalf[later] == uploadHalf[g]) {
        EXPECT_GT(transferAt[later] - 3, markerAt[g]) << "group " << later << " overwrote group " << g << "'s half";
      }
  }
  for (Qword* m : markers) pools->releaseShaderPacket(m);
  renderer->swapBuffers();
  for (TexturedShader* s : shaders) delete s;
}

TEST_F(TextureTest, ARenderToTextureBufferReadsBackAsItsClearColour) {
  Draw::Texture* generic = nullptr;
  Draw::Buffer* buffer = renderer->createBuffer(256, 256, 0, &generic);
  ASSERT_NE(nullptr, buffer);
  buffer->addRef();
  ASSERT_NE(nullptr, generic);
  Ps2Texture* t = static_cast<Ps2Texture*>(static_cast<Draw::TextureImpl*>(generic)->deviceTexture());
  EXPECT_TRUE(t->isBuffer());
  EXPECT_EQ(8u, t->bottom());
  EXPECT_EQ(nullptr, t->lockLevel(8));
  EXPECT_EQ(ZY_E_FAIL, t->commitLevel(8));
  EXPECT_EQ(1, t->requestLevels(1));
  Draw::Buffer* screenBuffer = renderer->getScreenBuffer();
  renderer->setRenderTarget(buffer);
  // Channels at 8k + 4 stay one 5-bit value under the 16-bit dither.
  buffer->setClearColour(0xFF84C444u);
  renderer->clear(7);
  renderer->setRenderTarget(screenBuffer);
  tap.writes.clear();
  Image::Pixmap* picture = Utils::retainObject(t->lockTopLevel());
  ASSERT_NE(nullptr, picture);
  ASSERT_EQ(256u, picture->width());
  std::vector<uint32_t> colours;
  for (int y = 0; y < 256; ++y)
    for (int x = 0; x < 256; ++x) colours.push_back(picture->format()->getPixel(x, y, picture));
  EXPECT_EQ(std::vector<uint32_t>(colours.size(), 0x8080C040u), colours);
  // One chunk of 8192 quadwords: 256 x 256 at 16 bits, 4 pages wide.
  const std::vector<uint64_t> directions = tap.values(Draw::GS_TRXDIR);
  EXPECT_EQ(std::vector<uint64_t>{1}, directions);
  const uint64_t blit = tap.values(Draw::GS_BITBLTBUF).back();
  EXPECT_EQ(4u, (blit >> 16) & 0x3F);
  EXPECT_EQ(2u, (blit >> 24) & 0x3F);
  EXPECT_EQ((uint64_t)t->getLevelGsBlock(8), blit & 0x3FFF);
  Utils::releaseObject(picture);
  Utils::releaseObject(buffer);
}

TEST_F(TextureTest, ThreeHundredFramesInCheckingModeReadNothingRewritten) {
  ASSERT_TRUE(hw::dmaChecking());
  Draw::Texture* generic = nullptr;
  Draw::Buffer* target = renderer->createBuffer(64, 64, 0, &generic);
  target->addRef();
  Draw::Buffer* screenBuffer = renderer->getScreenBuffer();
  Ps2Texture* texture1 = texture(7, Image::FORMAT_8888);
  Ps2Texture* texture2 = texture(7, Image::FORMAT_PAL8);
  TexturedShader* one = new TexturedShader(device(), texture1);
  Draw::Ps2Shader two(device());
  two.setLayer(0, Draw::DeviceShaderLayer{0, 3, texture2, 1, 0});
  two.setLayer(1, Draw::DeviceShaderLayer{0, 3, static_cast<Draw::TextureImpl*>(generic)->deviceTexture(), 6, 7});
  two.prepare();
  Draw::Ps2FrameChains* chains = device()->frameChains();
  Draw::Ps2PacketPools* pools = device()->packetPools();
  for (int frame = 0; frame < 300; ++frame) {
    renderer->getScreenBuffer()->setClearColour(0xFF000000u | (uint32_t)frame * 0x010203u);
    renderer->clear(frame % 7 + 1);
    const float scissor[4] = {(float)(frame % 50), 0.0f, 600.0f, 400.0f};
    device()->setScissor(scissor);
    for (Draw::Ps2Shader* s : {&one->shader, &two}) {
      Draw::DmaChain& sub = chains->subChainFor(chains->groupFor(s, 0x4, 1), 0x4);
      pools->appendEnvPacket(sub);
      s->gsState()->useInFrame(sub, chains->drawList().states);
    }
    if (frame % 3 == 0) {
      renderer->setRenderTarget(target);
      renderer->clear(7);
      renderer->setRenderTarget(screenBuffer);
    }
    if (frame % 40 == 20) {
      // A texture goes while the frame still uploads it; a new one takes its place.
      Ps2Texture* old = texture1;
      texture1 = texture(frame % 80 == 20 ? 6 : 7, Image::FORMAT_8888);
      TexturedShader* next = new TexturedShader(device(), texture1);
      drop(old);
      delete one;
      one = next;
    }
    renderer->swapBuffers();
  }
  delete one;
  settle();
  renderer->swapBuffers();
  renderer->swapBuffers();
  Utils::releaseObject(target);
}

}  // namespace
