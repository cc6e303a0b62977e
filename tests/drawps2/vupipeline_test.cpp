// VU programs: the categories' fragment choices, program chunks and their
// upload, micro-memory residency, the start-up uploads, the code-address
// packets and the program uploads of a frame.
#include "ps2_fixture.h"

#include <map>
#include <string>

#include "drawps2/framechains.h"
#include "drawps2/packets.h"
#include "drawps2/shader.h"
#include "drawps2/vucode.h"
#include "drawps2/vupipeline.h"
#include "hw/vu.h"
#include "support/exhaustheap.h"

using namespace ps2test;
using Draw::Ps2MicroProgram;

namespace {

// Gives the stage names of the category's latest build in program order. Each build replaces the
// stage map, so call this straight after the build under test.
std::vector<std::string> names(const Draw::Ps2VUPipeLineCategory& c) {
  std::vector<std::string> out;
  for (const auto& s : c.stageMap()) out.push_back(s.name);
  return out;
}

// Tests that build programs with a bare DMA manager and no open renderer. The fixture owns the
// programs made through build(), while each category is a local of its test.
class CategoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetHost();
    manager = new Draw::Ps2DmaManager(nullptr);
  }
  void TearDown() override {
    // Programs go before the manager they were built with. The categories are already gone here,
    // since they die with the test body.
    for (Ps2MicroProgram* p : built) delete p;
    delete manager;
  }
  // Records the result before handing it back, so the caller must not delete it. A failed build
  // records null, which TearDown can pass to delete without effect.
  Ps2MicroProgram* build(Draw::Ps2VUPipeLineCategory& c, uint64_t flags) {
    built.push_back(c.build(flags));
    return built.back();
  }
  Draw::Ps2DmaManager* manager = nullptr;
  std::vector<Ps2MicroProgram*> built;
};

// Builds one program for each flag set and compares the chosen fragments in order, because the
// order in the stage map is the order of the code in micro memory.
TEST_F(CategoryTest, LightingProgramsFollowTheFlags) {
  using V = std::vector<std::string>;
  const V head = {"get_buffer_addresses", "check_visibility_lit_setup", "check_visibility_bf_cull",
                  "check_visibility_guardband"};
  // Takes the first list by value and returns it extended, so nested calls read from the inside
  // out and leave the shared lists unchanged.
  const auto with = [](V a, const V& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // The five-fragment material block appears twice, between modulate_material_1 and 2 and again
  // between 2 and 3. A change to the block has to be made in both halves.
  const V materialLoad = {"modulate_material_1", "modulate_material_load_ldiff", "material_ambient",
                          "material_emissive", "material_diffuse", "modulate_material_2",
                          "modulate_material_load_ldiff", "material_ambient", "material_emissive",
                          "material_diffuse", "modulate_material_3"};
  const V tail = {"setup_mipmap_lod_offset", "load_projection_matrix", "setup_diffuse_render", "terminate_vu1"};
  // An empty fragment list means the names are not checked, just as length 0 does for the length.
  // The last case relies on this and checks its size alone: 665 instructions from address 0 end at
  // 664, right below the primitive region's base of 665.
  const struct {
    uint64_t flags;
    V fragments;
    uint32_t length;  // 0: not checked
  } cases[] = {
      {0x1,
       {"get_buffer_addresses", "check_visibility_nonlit_setup", "check_visibility_guardband",
        "write_white_colour_finalise", "setup_mipmap_lod_offset", "projection_matrix_override", "terminate_vu1"},
       120},
      // Directional lights only, no specular: one loop.
      {0x1 | 0x40 | 0x100 | 0x200 | 0x2000,
       with(with(with(head, {"transform_to_eyespace", "initialise_lighting", "directional_diff"}), materialLoad), tail),
       0},
      // With specular: the specular loop and its finish instead.
      {0x1 | 0x40 | 0x100 | 0x200 | 0x400 | 0x2000,
       with(with(with(head, {"transform_to_eyespace", "reflect_eye_infinite", "initialise_lighting",
                             "dir_diff_spec_loop", "check_for_specular"}),
                 materialLoad),
            tail),
       0},
      // Lights but lighting off in the shader: eye space, no loop, no jump.
      {0x1 | 0x40 | 0x100,
       with(with(head, {"transform_to_eyespace"}), with(materialLoad, {"setup_mipmap_lod_offset",
                                                                          "load_projection_matrix", "terminate_vu1"})),
       0},
      // Per-vertex colours: the override bits change the slots both times.
      {0x1 | 0x40 | 0x80000 | 0x100000 | 0x200000 | 0x400000,
       with(head, {"modulate_material_1", "modulate_material_nullify_ldiff", "override_ambient", "override_emissive",
                   "override_diffuse", "modulate_material_2", "modulate_material_nullify_ldiff", "override_ambient",
                   "override_emissive", "override_diffuse", "modulate_material_3", "setup_mipmap_lod_offset",
                   "load_projection_matrix", "terminate_vu1"}),
       0},
      // The largest: a lit dynamic model with specular, every light kind,
      // fog, texture transform and lighting enabled.
      {0x1 | 0x40 | 0x80 | 0x100 | 0x200 | 0x400 | 0x800 | 0x1000 | 0x2000 | 0x4000 | 0x8000 | 0x10000 |
           0x40000 | 0x80000 | 0x100000,
       {}, 665},
  };
  for (const auto& c : cases) {
    // A new category for each case, so no stage map carries over from the case before.
    Draw::Ps2VU1LightingCategory lighting(manager);
    const Ps2MicroProgram* p = build(lighting, c.flags);
    if (!c.fragments.empty()) {
      EXPECT_EQ(c.fragments, names(lighting)) << std::hex << c.flags;
    }
    if (c.length) {
      EXPECT_EQ(c.length, p->length()) << std::hex << c.flags;
    }
    // The key is the full set of flags passed in, including bits that select no fragment of their
    // own.
    EXPECT_EQ(c.flags, p->key());
  }
}

TEST_F(CategoryTest, FixedProgramsAndPrimitiveLayouts) {
  Draw::Ps2VU1StaticCategory statics(manager);
  // 603 is the sum of the eleven static fragment lengths listed in
  // StartUpUploadsTheStaticAndSkinningPrograms; changing a fragment's length means changing both
  // tests.
  EXPECT_EQ(603u, build(statics, 0x4)->length());
  Draw::Ps2VU0Category skinning(manager);
  EXPECT_EQ(160u, build(skinning, 0x48)->length());
  // Without bit 0x40 no skinning fragment is chosen, yet build() still returns a program object,
  // of length 0. The 160 above is the sum of the seven skinning fragments.
  EXPECT_EQ(0u, build(skinning, 0x8)->length());
  Draw::Ps2VU1ParticleCategory particles(manager);
  build(particles, 0x10 | 0x80);
  EXPECT_EQ(std::vector<std::string>{"particlepipe_fog_fullbuffer"}, names(particles));
  // Same category as the build before: the list must hold the new fragment alone, not both.
  build(particles, 0x10 | 0x40);
  EXPECT_EQ(std::vector<std::string>{"particlepipe_fullbuffer"}, names(particles));

  Draw::Ps2VU1PrimitiveCategory primitive(manager);
  // Without the plain bit the triangle and indexed quad cases take the _rh fragments. The indexed
  // bit splits the work into a vertex transform, an index build and a clipper setup for that
  // primitive.
  const uint64_t plain = 0x4000000, indexed = 0x8000000;
  // The strip's bit is 0x100000000, above 32 bits, so flags must stay 64 bits wide. The last case
  // names no primitive kind and expects no fragments at all.
  const struct {
    uint64_t flags;
    std::vector<std::string> fragments;
  } cases[] = {
      {0x2 | plain | 0x40000000, {"noclip_build_tri", "clipped_build_tri"}},
      {0x2 | 0x40000000, {"noclip_build_tri_rh", "clipped_build_tri_rh"}},
      {0x2 | 0x20000000, {"noclip_build_line", "clipped_build_line"}},
      {0x2 | indexed | 0x80000000ull,
       {"noclip_transform_vertices", "noclip_build_index_quad_rh", "clipped_transform_vertices",
        "clipped_build_index_quad_rh", "setup_clipper_index_quad"}},
      {0x2 | plain | indexed | 0x40000000,
       {"noclip_transform_vertices", "noclip_build_index_tri", "clipped_transform_vertices", "clipped_build_index_tri",
        "setup_clipper_index_tri"}},
      {0x2 | plain | 0x100000000ull, {"noclip_build_tristrip", "clipped_build_tristrip"}},
      {0x2 | plain, {}},
  };
  // One category serves all cases, so the final empty case also shows that a build choosing
  // nothing clears the earlier stage map.
  for (const auto& c : cases) {
    build(primitive, c.flags);
    EXPECT_EQ(c.fragments, names(primitive)) << std::hex << c.flags;
  }
}

// The count field of an MPG code has 8 bits, and the hardware reads 0 there as 256. Chunks stop at
// 255, so 256 instructions become 255 and 1.
TEST_F(CategoryTest, ProgramsAreCutIntoChunksOf255) {
  Draw::Ps2VU1StaticCategory owner(manager);
  const struct {
    uint32_t n;
    std::vector<uint32_t> chunks;
  } cases[] = {{255, {255}}, {256, {255, 1}}, {603, {255, 255, 93}}, {2, {2}}};
  for (const auto& c : cases) {
    std::vector<uint64_t> code(c.n);
    // Every word differs, so a chunk copied from the wrong place in the code fails the comparison.
    for (uint32_t i = 0; i < c.n; ++i) code[i] = 0x1000 + i;
    Ps2MicroProgram program(manager, &owner);
    program.setCode(code.data(), c.n, 0x4);
    ASSERT_EQ(c.chunks.size(), program.chunkCount()) << c.n;
    for (uint32_t k = 0; k < program.chunkCount(); ++k) EXPECT_EQ(c.chunks[k], program.chunkInstructions(k));
    // The address must be set before the headers are written, because each MPG header carries its
    // chunk's load address.
    program.setResidentAddress(100);
    program.writeUploadHeaders(true);
    // Each chunk: a NOP, an MPG of its count to its address (interrupt bit
    // on the first only), then its code.
    const uint8_t* buffer = program.uploadBuffer();
    // The offset counts bytes in the buffer, while address and done count instructions of 8 bytes
    // each.
    uint32_t offset = 0, address = 100, done = 0;
    for (uint32_t k = 0; k < c.chunks.size(); ++k) {
      uint32_t header[2];
      std::memcpy(header, buffer + offset, 8);
      EXPECT_EQ(0u, header[0]);
      // For 603 instructions at address 100 the three headers are 0xCAFF0064, 0x4AFF0163 and
      // 0x4A5D0262: counts 255, 255 and 93, loaded at 100, 355 and 610.
      EXPECT_EQ((k == 0 ? 0x80000000u : 0u) | 0x4A000000u | (c.chunks[k] & 0xFF) << 16 | address, header[1]);
      EXPECT_EQ(0, std::memcmp(buffer + offset + 8, code.data() + done, c.chunks[k] * 8));
      offset += 8 + 8 * c.chunks[k];
      address += c.chunks[k];
      done += c.chunks[k];
    }
    // A chunk costs one doubleword of header plus one per instruction, rounded up to whole
    // quadwords: 2 instructions make 3 doublewords, hence 2 quadwords. The tag's low 16 bits hold
    // this count.
    EXPECT_EQ((c.n + c.chunks.size() + 1) / 2, low(program.uploadRef()) & 0xFFFF) << "quadwords";
  }
}

TEST_F(CategoryTest, PlacingASecondProgramEvictsTheFirst) {
  Draw::Ps2VU1StaticCategory owner(manager);
  std::vector<uint64_t> code(50, 7);
  Ps2MicroProgram a(manager, &owner), b(manager, &owner), particle(manager, &owner);
  // The programs take prefixes of the same 50 words; placement depends on their lengths and not on
  // their contents.
  a.setCode(code.data(), 40, 1);
  b.setCode(code.data(), 50, 2);
  particle.setCode(code.data(), 30, 3);
  Draw::Ps2MicroMemory lighting(0, 664), particles(0, 121);
  lighting.place(&a);
  EXPECT_EQ(0, a.residentAddress());
  particles.place(&particle);
  EXPECT_EQ(0, a.residentAddress()) << "separate regions over the same addresses";
  // b goes to the region's base although the region has room behind a's 40 instructions. Programs
  // of one region replace each other and are not packed side by side.
  lighting.place(&b);
  EXPECT_EQ(0, b.residentAddress());
  // -1 stands for not resident. A program still claiming address 0 here would be run without a
  // fresh upload, on b's code.
  EXPECT_EQ(-1, a.residentAddress());
  // Eviction removes a's record as well, so the region does not go on tracking a program it no
  // longer holds.
  EXPECT_EQ(1u, lighting.recordCount());
  // Clearing a region also resets the programs recorded in it, but leaves those of other regions
  // alone, as the particle program shows.
  lighting.clearRecords();
  EXPECT_EQ(-1, b.residentAddress());
  EXPECT_EQ(0, particle.residentAddress());
}

// A program whose upload packet (or stage map) cannot be had is not made:
// its upload would put an empty tag into the frame's chain, which the DMA
// refuses. The object and the code's scratch copy are left room for, so
// that the packet is what fails. Without colour, lighting is 120
// instructions in one chunk: 61 quadwords with its header.
TEST_F(CategoryTest, AProgramWhoseUploadCannotBeHadIsNotBuilt) {
  if (!ExhaustedHeap::available()) GTEST_SKIP() << "allocations do not come from the engine heap";
  Draw::Ps2VU1LightingCategory lighting(manager);
  using Stage = Draw::Ps2VUPipeLineCategory::Stage;
  // Both results leave the block as plain values, so the expectation and its message, which may
  // allocate, run once the heap is usable again.
  bool made = false;
  uint64_t tag = 0;
  {
    // The upload needs 61 quadwords, or 976 bytes, so it does not pass as the 960-byte code copy.
    // The seven stages of this program fit in the array of 8. If any of these sizes changes, the
    // list must follow or the build fails too early.
    ExhaustedHeap dry({sizeof(Ps2MicroProgram), 120 * 8, 4 * sizeof(Stage), 8 * sizeof(Stage)});
    Ps2MicroProgram* program = lighting.build(0x1);
    made = program != nullptr;
    if (program) tag = low(program->uploadRef());
    delete program;
  }
  EXPECT_FALSE(made) << "built, with an upload tag of " << std::hex << tag;
  // The same category builds again, so the failed attempt must have left it usable.
  Ps2MicroProgram* program = build(lighting, 0x1);
  ASSERT_NE(nullptr, program);
  EXPECT_EQ(120u, program->length());
  // 120 instructions and one header make 121 doublewords, rounded up to 61 quadwords.
  EXPECT_EQ(61u, low(program->uploadRef()) & 0xFFFF);
}

// ---------------------------------------------------------------- on the device

class PipelineTest : public DeviceTest {
 protected:
  // The pipeline belongs to the device, so it can be fetched only after the renderer is open, and
  // the fixture does not delete it. A failed assertion here keeps the test body from running.
  void SetUp() override {
    DeviceTest::SetUp();
    ASSERT_NE(nullptr, openRenderer());
    settle();
    pipeline = device()->vuPipeline();
  }
  // The word expected at an offset of a named fragment. It depends on id, offset and length, so a
  // match shows that the right fragment sits at the right place. An unknown name gives 0.
  static uint64_t marker(const char* name, uint32_t offset) {
    const Draw::Ps2VuFragment* f = Draw::ps2FindFragment(name);
    return f ? hw::vuMarkerWord(f->id, offset, f->length) : 0;
  }
  Draw::Ps2VUPipeline* pipeline = nullptr;
};

TEST_F(PipelineTest, StartUpUploadsTheStaticAndSkinningPrograms) {
  // The order is the load order; swapping two entries shifts the expected address of everything
  // between them.
  const std::vector<std::pair<const char*, uint32_t>> statics = {
      {"clip_polygon_2pass", 202}, {"clip_line_to_plane_2pass", 43}, {"generate_clip_flags_2pass", 55},
      {"copy_static_data", 36},    {"setup_vu_lights", 54},         {"set_gs_registers", 35},
      {"set_model_matrix", 56},    {"set_nonlit_model_matrix", 45}, {"set_particle_matrices", 54},
      {"setup_texstate", 21},      {"terminate_vu1", 2}};
  // The static program starts at 1202, and its 603 instructions bring the running address to 1805,
  // checked after the loop.
  uint32_t at = 1202;
  for (const auto& f : statics)
    for (uint32_t i = 0; i < f.second; ++i, ++at) ASSERT_EQ(marker(f.first, i), hw::vu1().micro()[at]) << f.first;
  EXPECT_EQ(1805u, at);
  const std::vector<std::pair<const char*, uint32_t>> skinning = {
      {"transformskin", 2},
      {"transformskin_2_initialise", 8},
      {"transformskin_2_process_vertex0", 29},
      {"transformskin_2_process_vertex1", 29},
      {"transformskin_4_initialise", 10},
      {"transformskin_4_process_vertex0", 41},
      {"transformskin_4_process_vertex1", 41}};
  at = 0;
  for (const auto& f : skinning)
    for (uint32_t i = 0; i < f.second; ++i, ++at) ASSERT_EQ(marker(f.first, i), hw::vu0().micro()[at]) << f.first;
  // Stage addresses are absolute: the lengths ahead of the second vertex stage give 2 + 8 + 29 =
  // 39. The static one below is 1202 + 300 = 1502.
  EXPECT_EQ(2u + 8 + 29, (uint32_t)pipeline->stageAddress(Draw::Ps2VUPipeline::STAGE_SKIN2_VERTEX1));
  EXPECT_EQ(1202u + 202 + 43 + 55, (uint32_t)pipeline->stageAddress(Draw::Ps2VUPipeline::STAGE_COPY_STATIC_DATA));
  // The VU1 double buffer: input at 88 and 218, output words at 86-87.
  const uint32_t out[2][4] = {{348, 338, 0, 0}, {686, 169, 0, 348}};
  for (int q = 0; q < 2; ++q)
    for (int lane = 0; lane < 2; ++lane) EXPECT_EQ(out[q][lane], hw::vu1().word(86 + q)[lane]);
}

TEST_F(PipelineTest, CodeAddressPacketsHoldTheClippedEntries) {
  // Primitive region at 665; clipped entries behind the no-clip stages.
  const uint32_t base = 665;
  // Keyed by primitive kind; the pair is what words 0 and 2 of the third quadword must hold. Kind
  // 1 expects 665 + 55 + 64 = 784 and 665 + 82 = 747. Kinds not listed expect zeros.
  const std::map<uint32_t, std::pair<uint32_t, uint32_t>> entries = {
      {1, {base + 55 + 64, base + 82}},
      {2, {base + 55 + 149, base + 99}},
      {3, {base + 55 + 97, base + 105}},
      {5, {base + 55 + 2, base + 2}},
  };
  // Twenty packets form two sets of ten kinds: packet 13 is kind 3 of the second set. The sets
  // differ in the flag at p[2].w[1], not in their addresses.
  for (uint32_t i = 0; i < 20; ++i) {
    const Qword* p = pipeline->codeAddressPacket(i);
    const uint32_t kind = i % 10;
    // The reference is a DMA tag with id 3 (REF) and a count of 4 quadwords, the packet's full
    // size, pointing at the packet itself.
    EXPECT_EQ(Draw::dmaTag(3, 4, Draw::dmaAddress(p)), low(pipeline->codeAddressRef(i / 10, kind)));
    EXPECT_EQ(base, p[1].w[0]);
    EXPECT_EQ(0u, p[1].w[1]);
    EXPECT_EQ(base, p[1].w[2]);
    const auto e = entries.find(kind);
    EXPECT_EQ(e == entries.end() ? 0u : e->second.first, p[2].w[0]) << i;
    EXPECT_EQ(i >= 10 ? 1u : 0u, p[2].w[1]);
    EXPECT_EQ(e == entries.end() ? 0u : e->second.second, p[2].w[2]) << i;
    // These three clipper addresses lie in the static program, so they are the same in all twenty
    // packets.
    EXPECT_EQ(1202u + 202 + 43, p[3].w[0]) << "generate_clip_flags_2pass";
    EXPECT_EQ(1202u, p[3].w[1]) << "clip_polygon_2pass";
    EXPECT_EQ(1202u + 202, p[3].w[2]) << "clip_line_to_plane_2pass";
  }
}

TEST_F(PipelineTest, TheClippingSwitchRewritesEightPacketsOnce) {
  // Zeroes the two entry words in place. The kinds that have entries never hold 0 there, so a
  // nonzero word afterwards proves a rewrite.
  const auto wipe = [this] {
    for (uint32_t i = 0; i < 20; ++i) pipeline->codeAddressPacket(i)[2].w[0] = pipeline->codeAddressPacket(i)[2].w[2] = 0;
  };
  const auto rewritten = [this] {
    std::vector<uint32_t> r;
    for (uint32_t i = 0; i < 20; ++i)
      if (pipeline->codeAddressPacket(i)[2].w[0]) r.push_back(i);
    return r;
  };
  wipe();
  device()->setClipping(1);
  // The kinds with clipped entries, 1, 2, 3 and 5, once in each set of ten.
  EXPECT_EQ((std::vector<uint32_t>{1, 2, 3, 5, 11, 12, 13, 15}), rewritten());
  EXPECT_EQ(0u, device()->windingFlag());
  wipe();
  device()->setClipping(1);
  EXPECT_TRUE(rewritten().empty()) << "no change, no rewrite";
  // No wipe is needed first: the check above has just found all the words still zero.
  device()->setClipping(0);
  EXPECT_EQ(8u, rewritten().size());
  EXPECT_EQ(1u, device()->windingFlag());
}

TEST_F(PipelineTest, ProgramsAreUploadedOnlyWhenTheKeyChangesBetweenGroups) {
  Draw::Ps2FrameChains* chains = device()->frameChains();
  Draw::Ps2Shader shader(device());
  shader.prepare();
  const uint64_t keyA = 0x1 | 0x2 | 0x4000000 | 0x40000000, keyB = 0x1 | 0x40 | 0x2 | 0x20000000;
  // Each call makes one group and flushes it, so the program left by one flush is what the next
  // one compares against. The sub-chain holds no draws, yet its programs are still uploaded.
  const auto groupWith = [&](uint64_t key) {
    Draw::Ps2FrameGroup* g = chains->groupFor(&shader, key, 1);
    chains->subChainFor(g, key);
    chains->flush();
  };
  const Draw::DmaChain& vif = chains->vifChain();
  // Walks the chain and rebuilds each REF tag to compare it with the programs' upload references.
  // The result lists program keys in chain order, with repeats kept.
  const auto uploads = [&] {
    std::vector<uint64_t> refs;
    for (const Tag& t : chainTags(vif))
      for (const Ps2MicroProgram* p : {pipeline->getProgram(keyA & Draw::VU_LIGHTING_PART),
                                       pipeline->getProgram(keyA & Draw::VU_PRIMITIVE_PART),
                                       pipeline->getProgram(keyB & Draw::VU_LIGHTING_PART),
                                       pipeline->getProgram(keyB & Draw::VU_PRIMITIVE_PART)})
        if (t.id == Draw::DMA_REF && Draw::dmaTag(t.id, t.qwc, t.address) == low(p->uploadRef())) refs.push_back(p->key());
    return refs;
  };
  groupWith(keyA);
  groupWith(keyA);
  groupWith(keyB);
  groupWith(keyA);
  // The sequence A, A, B, A gives six uploads, not eight: the second A finds its programs in
  // place, while the last must load them again after B.
  EXPECT_EQ((std::vector<uint64_t>{keyA & Draw::VU_LIGHTING_PART, keyA & Draw::VU_PRIMITIVE_PART,
                                   keyB & Draw::VU_LIGHTING_PART, keyB & Draw::VU_PRIMITIVE_PART,
                                   keyA & Draw::VU_LIGHTING_PART, keyA & Draw::VU_PRIMITIVE_PART}),
            uploads());
  // The lighting and primitive programs land at their regions' bases; the
  // later program of a region evicts the earlier.
  EXPECT_EQ(0, pipeline->getProgram(keyB & Draw::VU_LIGHTING_PART)->residentAddress());
  EXPECT_EQ(665, pipeline->getProgram(keyB & Draw::VU_PRIMITIVE_PART)->residentAddress());
  EXPECT_EQ(-1, pipeline->getProgram(keyA & Draw::VU_LIGHTING_PART)->residentAddress());
  // The program for the twin fragments is another key once clipping is on.
  device()->setClipping(1);
  EXPECT_NE(keyA & Draw::VU_PRIMITIVE_PART, (keyA & ~(uint64_t)0x4000000) & Draw::VU_PRIMITIVE_PART);
  renderer->swapBuffers();
}

// Draws whose programs cannot be built for lack of memory are dropped: run
// on whatever micro memory holds, their start addresses would name no
// fragment (or the wrong one).
TEST_F(PipelineTest, ASubChainWhoseProgramsCannotBeBuiltIsDropped) {
  if (!ExhaustedHeap::available()) GTEST_SKIP() << "allocations do not come from the engine heap";
  Draw::Ps2FrameChains* chains = device()->frameChains();
  Draw::Ps2Shader shader(device());
  shader.prepare();
  // Not built yet: the flush must build it.
  const uint64_t key = 0x1 | 0x40 | 0x2 | 0x20000000;
  // Serves to recognise the draw in the chain. Its low four bits are zero, as a DMA address
  // requires.
  const uint32_t drawn = 0x00123450;
  {
    // Group, sub-chain and draw are made while memory is available, so the flush alone meets the
    // empty heap.
    Draw::Ps2FrameGroup* g = chains->groupFor(&shader, key, 1);
    ASSERT_NE(nullptr, g);
    chains->subChainFor(g, key).addRef(drawn, 1);
    ExhaustedHeap dry;
    chains->flush();
  }
  const Draw::DmaChain& vif = chains->vifChain();
  // Dropping the draw must leave the chain itself whole, since later groups of the frame are
  // appended to it.
  ASSERT_FALSE(vif.isBroken());
  for (const Tag& t : chainTags(vif)) EXPECT_FALSE(t.id == Draw::DMA_REF && t.address == drawn) << "the draw was emitted";
  // Were the dropped key remembered, the retry below would look like an unchanged program and skip
  // its upload.
  EXPECT_NE(key, chains->lastProgramKey());
  // With memory again the same key is built, uploaded and drawn.
  Draw::Ps2FrameGroup* g = chains->groupFor(&shader, key, 1);
  chains->subChainFor(g, key).addRef(drawn, 1);
  chains->flush();
  EXPECT_EQ(key, chains->lastProgramKey());
  bool emitted = false;
  for (const Tag& t : chainTags(vif)) emitted |= t.id == Draw::DMA_REF && t.address == drawn;
  EXPECT_TRUE(emitted);
}

// Every fragment of the code section runs: the VU model has a body of its
// length under its id (a missing one would fail loudly at its first start).
TEST(CodeSection, EveryFragmentHasABody) {
  std::vector<uint64_t> words(256);
  for (uint32_t i = 0; i < Draw::ps2FragmentCount(); ++i) {
    const Draw::Ps2VuFragment& f = Draw::ps2FragmentAt(i);
    // Checked before the call below, which writes the fragment's words into this fixed buffer of
    // 256.
    ASSERT_LE(f.length, words.size());
    EXPECT_TRUE(hw::vuFragmentCode(f.id, words.data())) << f.name;
    // The last word shows that the body reaches its full length. The index needs a fragment of at
    // least one instruction.
    EXPECT_EQ(hw::vuMarkerWord(f.id, f.length - 1, f.length), words[f.length - 1]) << f.name;
  }
}

}  // namespace
