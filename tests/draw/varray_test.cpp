/*
 * Checks how a vertex flags word becomes a byte layout, how a vertex is converted between layouts,
 * and how vertex arrays weld equal vertices, count their users and reuse freed slots. The layout
 * tests work on plain structures; the array tests take their arrays from the fixture's renderer
 * and release them at the end. Test vertices are built from a number, so equal numbers must share
 * an index and different numbers must not. Stored vertices are read only between lock and unlock,
 * where lock(0) gives read access and lock(1) also allows writing. The later tests cover refused
 * memory, error messages with their codes, the size limit and when data is sent to the device.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>

#include "draw/varray.h"
#include "draw/vformat.h"
#include "renderer_fixture.h"
#include "support/allocsweep.h"
#include "utils/result.h"

using namespace DrawTest;

namespace {

// ---------------------------------------------------------------- formats

TEST(VertexFormat, LayoutsOfTheFlagsWord) {
  // Offsets are in bytes and -1 means the component is absent. The value0 and value1 columns are
  // compared only for layouts with more than one value, so their zeros in the other rows are mere
  // fillers. For 0x481 the parts add up as 12 bytes of position, 4 of colour and 8 of one texture
  // set, giving a stride of 24.
  struct Case {
    u32 flags;
    u32 stride;
    s32 position, normal, colour, colour2, tex0, tex1, value0, value1;
  } cases[] = {
      {0x000, 0, -1, -1, -1, -1, -1, -1, 0, 0},
      {0x001, 12, 0, -1, -1, -1, -1, -1, 0, 0},
      {0x4C1, 36, 0, 12, 24, -1, 28, -1, 0, 0},
      {0x481, 24, 0, -1, 12, -1, 16, -1, 0, 0},
      {0x909, 40, 0, -1, -1, 20, 24, 32, 12, 16},
      {0x3FF, 72, 0, 48, 60, 64, -1, -1, 16, 20},  // every single word, 7 values
  };
  for (const Case& c : cases) {
    const Draw::VertexFormat f(c.flags);
    EXPECT_EQ(c.stride, f.stride) << std::hex << c.flags;
    EXPECT_EQ(c.position, f.position) << std::hex << c.flags;
    EXPECT_EQ(c.normal, f.normal) << std::hex << c.flags;
    EXPECT_EQ(c.colour, f.colour) << std::hex << c.flags;
    EXPECT_EQ(c.colour2, f.colour2) << std::hex << c.flags;
    EXPECT_EQ(c.tex0, f.texCoords[0]) << std::hex << c.flags;
    EXPECT_EQ(c.tex1, f.texCoords[1]) << std::hex << c.flags;
    if (f.valueCount > 1) {
      EXPECT_EQ(c.value0, f.values[0]);
      EXPECT_EQ(c.value1, f.values[1]);
    }
  }
  // The number of texture sets sits from bit 10 up: 0x481 holds 1, 0x909 holds 2 and 0x1C00 holds
  // 7. With nothing else in the vertex, seven sets of 8 bytes give 56, and the eighth entry stays
  // at -1.
  const Draw::VertexFormat seven(0x1C00);
  EXPECT_EQ(56u, seven.stride);
  for (u32 i = 0; i < 7; ++i) EXPECT_EQ((s32)(8 * i), seven.texCoords[i]);
  EXPECT_EQ(-1, seven.texCoords[7]);
  Draw::VertexFormat again(0x481);
  // The false stride is a marker: if setFlags worked the layout out again for equal flags, it
  // would put 24 back.
  again.stride = 99;
  again.setFlags(0x481);  // same flags: untouched
  EXPECT_EQ(99u, again.stride);
}

TEST(VertexFormat, ConversionCopiesOrDefaultsEachComponent) {
  const Draw::VertexFormat overlay(0x481), mesh(0x4C1), pos(0x001), coloured(0x081),
      twoSets(0x801);
  float src[6] = {1, 2, 3, 0, 0.25f, 0.75f};
  const u32 red = 0xFF0000FFu;
  // The colour lies at byte 12 of a 0x481 vertex, which is src[3]. Its bits are copied rather than
  // assigned, because an assignment would convert the integer to a float value.
  std::memcpy(&src[3], &red, 4);
  u8 dst[64];
  // The fill pattern makes a component that the conversion fails to write show up as 0xAB bytes
  // instead of passing as a zero default.
  std::memset(dst, 0xAB, sizeof(dst));
  Draw::VertexFormat::convertVertex(overlay, src, mesh, dst);
  float f[9];
  std::memcpy(f, dst, 36);
  // The target has a normal at bytes 12 to 23 that the source lacks, so it must come out as zeros.
  // f[6] holds the colour's bits and is therefore checked as an integer from byte 24, while the
  // texture pair follows at f[7] and f[8].
  EXPECT_EQ((std::vector<float>{1, 2, 3, 0, 0, 0}), std::vector<float>(f, f + 6));
  u32 colour;
  std::memcpy(&colour, dst + 24, 4);
  EXPECT_EQ(red, colour);
  EXPECT_EQ(0.25f, f[7]);
  EXPECT_EQ(0.75f, f[8]);
  Draw::VertexFormat::convertVertex(pos, src, coloured, dst);
  std::memcpy(&colour, dst + 12, 4);
  // A colour missing from the source becomes opaque white, not zero as the other components do.
  EXPECT_EQ(0xFFFFFFFFu, colour);
  Draw::VertexFormat::convertVertex(overlay, src, twoSets, dst);
  std::memcpy(f, dst, 28);
  EXPECT_EQ((std::vector<float>{1, 2, 3, 0.25f, 0.75f, 0, 0}), std::vector<float>(f, f + 7));
}

// ---------------------------------------------------------------- vertex arrays

using VertexArrays = RendererTest;

// Mirrors the 0x481 layout byte for byte, 24 bytes without padding, so it can be passed to
// addVertex and compared with memcmp.
struct Vertex481 {
  float x, y, z;
  u32 colour;
  float u, v;
};

// Both x and the colour depend on n, so two vertices are equal exactly when their numbers are.
Vertex481 vertexNumber(u32 n) { return Vertex481{(float)n, 0.5f, -1.0f, 0xFF00FF00u + n, 0, 1}; }

// Runs random additions, incRef and decRef calls on the array and on two maps that describe what
// it should hold. The fixed seed makes a failing step repeatable, and only 40 different contents
// over 3000 steps make welding and slot reuse frequent.
TEST_F(VertexArrays, WeldingAndReferenceCountsAgainstAModel) {
  Draw::VertexArray* va = hold(renderer->createVertexArray(0x481, 0));
  std::mt19937 rng(1234);
  std::map<u32, std::pair<s32, u32>> byContent;  // content number -> (index, users)
  std::map<s32, u32> byIndex;                     // live index -> content number
  for (int step = 0; step < 3000; ++step) {
    const int op = (int)(rng() % 3);
    // With nothing live there is no vertex to pick for the other two operations, so an addition is
    // forced.
    if (op == 0 || byIndex.empty()) {
      const u32 content = rng() % 40;
      const Vertex481 v = vertexNumber(content);
      const s32 index = va->addVertex(&v);
      ASSERT_GE(index, 0);
      auto it = byContent.find(content);
      if (it != byContent.end()) {
        ASSERT_EQ(it->second.first, index) << step;
        ++it->second.second;
      } else {
        // New content may take a fresh slot or a freed one, but never an index the model still
        // counts as live.
        ASSERT_EQ(0u, byIndex.count(index)) << "a live vertex was reused at step " << step;
        byContent[content] = {index, 1};
        byIndex[index] = content;
      }
    } else {
      auto it = byIndex.begin();
      std::advance(it, rng() % byIndex.size());
      const s32 index = it->first;
      std::pair<s32, u32>& entry = byContent[it->second];
      if (op == 1) {
        ASSERT_EQ(0, va->incRef((u32)index));
        ++entry.second;
      } else {
        ASSERT_EQ(0, va->decRef((u32)index));
        // At zero users the content leaves both maps, and its index may then come back for other
        // content. byContent has to be erased first, because its key is read through the iterator
        // that the second erase invalidates.
        if (--entry.second == 0) {
          byContent.erase(it->second);
          byIndex.erase(it);
        }
      }
    }
    // The full comparison is made only every 50 steps, under a read lock because getVertex needs
    // one, and the lock is dropped again before more vertices are added.
    if (step % 50 == 0) {
      ASSERT_NE(nullptr, va->lock(0));
      for (const auto& e : byIndex) {
        ASSERT_EQ(byContent[e.second].second, va->getRefCount((u32)e.first));
        const Vertex481 expected = vertexNumber(e.second);
        ASSERT_EQ(0, memcmp(&expected, va->getVertex((u32)e.first), sizeof(expected)));
      }
      // Free slots below the count are refused.
      for (u32 i = 0; i < va->getCount(); ++i)
        if (!byIndex.count((s32)i)) {
          ASSERT_EQ(0u, va->getRefCount(i));
        }
      va->unlock();
    }
  }
  Utils::releaseObject(va);
}

TEST_F(VertexArrays, FreedAndGrownSlotsAreReused) {
  LogCapture log;
  Draw::VertexArray* va = hold(renderer->createVertexArray(0x481, 0));
  const Vertex481 a = vertexNumber(1), b = vertexNumber(2), c = vertexNumber(3),
                  d = vertexNumber(4), e = vertexNumber(5);
  EXPECT_EQ(0, va->addVertex(&a));
  EXPECT_EQ(0, va->addVertex(&a));
  EXPECT_EQ(2u, va->getRefCount(0));
  Vertex481 nearA = a;
  // Vertex a has v = 1, so a weld that compared only position and colour would wrongly return
  // index 0 here.
  nearA.v = 0.5f;  // one texture coordinate differs
  EXPECT_EQ(1, va->addVertex(&nearA));
  // Grown with reference counting on: the new slots are free, lowest reused first.
  EXPECT_EQ(0, va->resize(5));
  // Slots 0 and 1 are in use and the resize to 5 left 2, 3 and 4 free, so b and c take 2 and 3
  // without growing the array.
  EXPECT_EQ(2, va->addVertex(&b));
  EXPECT_EQ(3, va->addVertex(&c));
  // A freed vertex is reused by the next new content.
  EXPECT_EQ(0, va->decRef(2));
  EXPECT_EQ(2, va->addVertex(&d));
  // Freeing the last vertex shrinks the count.
  EXPECT_EQ(5, va->addVertex(&e) + 1);
  EXPECT_EQ(5u, va->getCount());
  // Slot 4 is the last one, so freeing it lowers the count to 4, whereas freeing slot 2 earlier
  // left a hole to be filled.
  EXPECT_EQ(0, va->decRef(4));
  EXPECT_EQ(4u, va->getCount());
  Utils::releaseObject(va);
}

// A reference-counted array of one vertex grown by five slots with each
// request refused in turn (once, and from then on): grown, every new slot
// free and taken in turn by five new vertices, the array no longer; or out
// of memory with the array as it was. Never a new slot left out of the
// free list, which the next new vertex would grow the array past.
TEST_F(VertexArrays, AGrowthWithoutMemoryListsEveryNewSlotOrNone) {
  const Vertex481 five[] = {vertexNumber(1), vertexNumber(2), vertexNumber(3), vertexNumber(4), vertexNumber(5)};
  allocsweep::sweep("vertex array grown", [&](const allocsweep::Run& run) {
    Draw::VertexArray* va = nullptr;
    {
      // Building the array with its first vertex is kept out of the refusals, so that only the
      // requests made by resize are tested.
      const allocsweep::Unrefused setUp;
      va = hold(renderer->createVertexArray(0x481, 0));
      ASSERT_NE(va, nullptr);
      const Vertex481 first = vertexNumber(9);
      ASSERT_EQ(va->addVertex(&first), 0);
    }
    const ZyResult r = va->resize(6);
    // Has to come before the checks, since the set and the five additions need memory themselves.
    run.recover();
    if (r == 0) {
      std::set<s32> slots;
      for (const Vertex481& v : five) slots.insert(va->addVertex(&v));
      // Collected in a set because only the slots matter here, not the order in which they are
      // handed out.
      EXPECT_EQ(slots, (std::set<s32>{1, 2, 3, 4, 5})) << "a new slot left out of the free list";
      EXPECT_EQ(va->getCount(), 6u);
    } else {
      EXPECT_EQ(r, ZY_E_OUTOFMEMORY);
      EXPECT_EQ(va->getCount(), 1u);
    }
    Utils::releaseObject(va);
  });
}

TEST_F(VertexArrays, ResizeFillsDefaults) {
  Draw::VertexArray* va = hold(renderer->createVertexArray(0x481, 0));
  EXPECT_EQ(0, va->resize(10));
  const u8* data = static_cast<const u8*>(va->lock(0));
  ASSERT_NE(nullptr, data);
  for (u32 i = 0; i < 10; ++i) {
    Vertex481 v;
    // 24 is the stride of 0x481. The vertex is copied out so that the byte buffer is not read
    // through a pointer of another type.
    std::memcpy(&v, data + 24 * i, sizeof(v));
    EXPECT_EQ(0.0f, v.x);
    EXPECT_EQ(0xFFFFFFFFu, v.colour);
    EXPECT_EQ(0.0f, v.v);
  }
  va->unlock();
  Utils::releaseObject(va);
}

TEST_F(VertexArrays, EveryMessageAndCode) {
  Draw::VertexArray* va = hold(renderer->createVertexArray(0x481, 4));
  Draw::VertexArray* empty = hold(renderer->createVertexArray(0x001, 3));
  const Vertex481 v = vertexNumber(9);
  // The rows share one array of four vertices and run in order. The decRef row frees vertex 1, and
  // the two rows on free vertices after it depend on that. Rows that test a returned pointer
  // expect 0, meaning null, while the others expect the error code itself.
  struct Case {
    const char* message;
    std::function<ZyResult()> run;
    ZyResult expected;
  } cases[] = {
      {"VertexArray is unlocked", [&] { return (ZyResult)(va->getVertex(0) != nullptr); }, 0},
      {"Bad vertex index", [&] { va->lock(1); ZyResult r = va->getVertex(4) != nullptr; va->unlock(); return r; }, 0},
      {"Vertex array locked read only", [&] { va->lock(0); ZyResult r = va->setVertex(0, &v); va->unlock(); return r; }, Draw::E_LOCKED_READ_ONLY},
      {"Bad vertex array index", [&] { return va->setVertex(4, &v); }, Draw::E_BAD_INDEX},
      {"Exceeded maximum vertex array size", [&] { return va->resize(65536); }, Draw::E_BAD_INDEX},
      {"Exceeded maximum vertex array size", [&] { return va->reserve(70000); }, Draw::E_BAD_INDEX},
      {"Can't reduce the vertex array size with reserve(size_t)", [&] { return va->reserve(4); }, Draw::E_BAD_INDEX},
      {"Bad vertex index", [&] { return va->incRef(4); }, Draw::E_BAD_INDEX},
      {"Bad vertex index", [&] { return va->decRef(7); }, Draw::E_BAD_INDEX},
      {"Vertex array already locked", [&] { va->lock(1); ZyResult r = va->lock(1) != nullptr; va->unlock(); return r; }, 0},
      {"Vertex array not locked", [&] { return va->unlock(); }, Draw::E_NOT_LOCKED},
      {"decRef(size_t) called for free vertex", [&] { va->decRef(1); return va->decRef(1); }, Draw::E_BAD_INDEX},
      {"Accessing free vertex", [&] { va->lock(1); ZyResult r = va->getVertex(1) != nullptr; va->unlock(); return r; }, 0},
      {"Accessing free vertex", [&] { return va->setVertex(1, &v); }, Draw::E_BAD_INDEX},
  };
  for (const Case& c : cases) {
    LogCapture log;
    // Clears what the previous row left, so that the code read below can only come from this one.
    Utils::clearLastError();
    EXPECT_EQ(c.expected, c.run()) << c.message;
    EXPECT_TRUE(log->saw(c.message)) << c.message;
    if (c.expected < 0) {
      EXPECT_EQ(c.expected, Utils::lastError()) << c.message;
    }
    // Rows that lock must also unlock, or this lock would fail and so would the rows after it.
    EXPECT_NE(nullptr, va->lock(1)) << "left locked after: " << c.message;
    va->unlock();
  }
  // Vertex 1 was freed but is not the last one, so the count has not shrunk.
  EXPECT_EQ(4u, va->getCount());
  // An array whose data was given up after its upload refuses to lock.
  Draw::Model* m = hold(renderer->createModel(empty, 2, 1));
  renderer->drawModel(m, nullptr, nullptr, nullptr, 0);
  EXPECT_EQ(0, empty->resize(0));
  {
    LogCapture log;
    EXPECT_EQ(nullptr, empty->lock(0));
    EXPECT_TRUE(log->saw("Vertex array optimized"));
  }
  Utils::releaseObject(m);
  Utils::releaseObject(va);
  Utils::releaseObject(empty);
}

TEST_F(VertexArrays, TheCeilingLeavesTheArrayUsable) {
  Draw::VertexArray* va = hold(renderer->createVertexArray(0x001, 0));
  float p[3] = {0, 0, 0};
  // Fills indices 0 to 65534, each with its own content, so that the next new vertex would be
  // number 65536.
  for (u32 i = 0; i < 65535; ++i) {
    p[0] = (float)i;  // ascending content keeps the index appends cheap
    ASSERT_EQ((s32)i, va->addVertex(p));
  }
  EXPECT_EQ(65535u, va->getCount());
  {
    LogCapture log;
    p[0] = 1e9f;
    EXPECT_LT(va->addVertex(p), 0);
    EXPECT_TRUE(log->saw("Exceeded maximum vertex array size"));
  }
  p[0] = 7.0f;
  EXPECT_EQ(7, va->addVertex(p));  // existing content still welds
  // Content 100 has a single user, so this frees its slot. The vertex refused above then fits into
  // it without the array growing.
  EXPECT_EQ(0, va->decRef(100));
  p[0] = 1e9f;
  EXPECT_EQ(100, va->addVertex(p));
  EXPECT_NE(nullptr, va->lock(0));
  EXPECT_EQ(0, va->unlock());
  Utils::releaseObject(va);
}

TEST_F(VertexArrays, UploadHappensOnlyWhenDirty) {
  Draw::VertexArrayImpl* va =
      static_cast<Draw::VertexArrayImpl*>(hold(renderer->createVertexArray(0x001, 3)));
  // Drops the calls made during creation, so the counts below start from the first upload.
  callLog().clear();
  va->upload();
  EXPECT_EQ(1u, callLog().count("createVertexArray 1 3"));
  va->upload();
  // The count is a running total, so it staying at 1 shows that the second upload did not touch
  // the device array.
  EXPECT_EQ(1u, callLog().count("vertexArray lock 3"));
  va->lock(0);
  va->unlock();  // read-only: still clean
  va->upload();
  EXPECT_EQ(1u, callLog().count("vertexArray lock 3"));
  va->resize(10);  // larger than the device array: made again
  va->upload();
  EXPECT_EQ(1u, callLog().count("createVertexArray 1 10"));
  Utils::releaseObject(va);
}

}  // namespace
