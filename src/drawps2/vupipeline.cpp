/*
 * Builds VU microprograms from named code fragments, caches them by a 64-bit flag key and sends
 * them to the two vector units through VIF DMA. A draw's shader, lights and fog mode become a key;
 * getProgram looks it up, or lets the first category that accepts it pick and join the fragments,
 * then places the program in a micro memory region and writes that address into its upload packet.
 * uploadPrograms adds references to such packets to a DMA chain. Categories, regions and programs
 * point at one another, so the order of set-up and teardown matters.
 */
#include "drawps2/vupipeline.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "drawps2/device.h"
#include "drawps2/dma.h"
#include "drawps2/drawsource.h"
#include "drawps2/lights.h"
#include "drawps2/packets.h"
#include "drawps2/shader.h"
#include "drawps2/vucode.h"
#include "utils/allocator.h"

namespace Draw {

// ---------------------------------------------------------------- stage table

namespace {

// Row order matters: lookupStageLength takes the first row containing the wanted text, so each tri
// row must stand before its tristrip row. A constructor fills the table at program start, so
// static initialisers in other source files cannot count on it being ready.
struct StageTable {
  Ps2StageRow rows[PS2_STAGE_ROWS];
  StageTable() {
    static const struct {
      const char* name;
      u32 length;
    } kRows[PS2_STAGE_ROWS] = {
        {"noclip_transform_vertices", 55}, {"clipped_transform_vertices", 29},
        {"noclip_build_index_line", 64},   {"clipped_build_index_line", 95},
        {"noclip_build_index_tri", 149},   {"clipped_build_index_tri", 212},
        {"setup_clipper_index_tri", 91},   {"noclip_build_index_quad", 97},
        {"clipped_build_index_quad", 123}, {"setup_clipper_index_quad", 2},
        {"noclip_build_index_tristrip", 2}, {"clipped_build_index_tristrip", 2},
        {"setup_clipper_index_tristrip", 2}, {"noclip_build_line", 82},
        {"clipped_build_line", 98},        {"noclip_build_tri", 99},
        {"clipped_build_tri", 125},        {"setup_clipper_tri", 2},
        {"noclip_build_quad", 105},        {"clipped_build_quad", 130},
        {"setup_clipper_quad", 2},         {"noclip_build_tristrip", 2},
        {"clipped_build_tristrip", 2},     {"setup_clipper_tristrip", 2},
    };
    for (u32 i = 0; i < PS2_STAGE_ROWS; ++i) {
      // strncpy adds no terminator when the source fills the space. Clearing the field and copying
      // at most one byte less than its size keeps a zero at the end; a longer name is cut.
      std::memset(rows[i].name, 0, sizeof(rows[i].name));
      std::strncpy(rows[i].name, kRows[i].name, sizeof(rows[i].name) - 1);
      rows[i].length = kRows[i].length;
    }
  }
};

const StageTable g_stageTable;

// VU1 start-up packet: BASE 88, OFFSET 130, then the output-buffer words at
// VU1 data 86-87.
const u32 kStartUp[12] = {
    vifCode(VIF_BASE, 0, 88), vifCode(VIF_OFFSET, 0, 130), 0, vifCode(VIF_UNPACK_V4_32, 2, 86),
    348, 338, 0, 0,
    686, 169, 0, 348,
};

}  // namespace

const Ps2StageRow* ps2StageTable() { return g_stageTable.rows; }

// Matches by substring. "noclip_build_tri" passes over noclip_build_index_tri, where "index_"
// breaks the text, and stops at its own row with 99 before it can reach the tristrip row with 2. A
// miss prints the name and gives -1.
s32 lookupStageLength(const char* name) {
  for (const Ps2StageRow& row : g_stageTable.rows)
    if (std::strstr(row.name, name)) return (s32)row.length;
  std::printf("couldn't find stage %s\n", name);
  return -1;
}

// ---------------------------------------------------------------- micro memory

Ps2MicroMemory::Ps2MicroMemory(u32 base, u32 size) : m_base(base), m_size(size), m_programs{}, m_count(0), m_next(base) {}

Ps2MicroMemory::~Ps2MicroMemory() { clearRecords(); }

// The records are borrowed pointers: programs are marked as not resident but not freed, so they
// must still be alive when this runs, which includes the destructor.
void Ps2MicroMemory::clearRecords() {
  for (u32 i = 0; i < m_count; ++i) m_programs[i]->setResidentAddress(-1);
  m_count = 0;
}

// Picks the start address for a newly built program and drops the records its code would
// overwrite. It must run before writeUploadHeaders, which reads the address back from the program.
void Ps2MicroMemory::place(Ps2MicroProgram* program) {
  const u32 n = program->length();
  if (n < (m_next - m_base) + m_size - 1) m_next = m_base;
  for (u32 i = 0; i < m_count;) {
    Ps2MicroProgram* r = m_programs[i];
    const u32 address = (u32)r->residentAddress();
    // A record stays if it starts past the end of the new range or ends before its start; one that
    // merely touches the range goes. With m_next at 100 and n of 50, a record at 150 is dropped
    // and one at 151 stays.
    if (address > m_next + n || address + r->length() < m_next) {
      ++i;
      continue;
    }
    r->setResidentAddress(-1);
    // The last record fills the freed slot, so i is not advanced and the moved record is tested
    // next.
    m_programs[i] = m_programs[--m_count];
  }
  // With the record table full, the last entry gives up its slot even though its code does not
  // overlap the new program.
  if (m_count == MAX_RECORDS) m_programs[--m_count]->setResidentAddress(-1);
  program->setResidentAddress((s32)m_next);
  m_next += n;
  m_programs[m_count++] = program;
}

// ---------------------------------------------------------------- programs

Ps2MicroProgram::Ps2MicroProgram(Ps2DmaManager* manager, Ps2VUPipeLineCategory* category)
    : m_manager(manager),
      m_category(category),
      m_chunks{},
      m_chunkCount(0),
      m_bufferAddress(0),
      m_buffer(nullptr),
      m_bytesUsed(0),
      m_instructions(0),
      m_capacity(0),
      m_uploadRef{},
      m_next(nullptr),
      m_resident(-1),
      m_key(0) {}

Ps2MicroProgram::~Ps2MicroProgram() { m_manager->free(m_bufferAddress); }

// DMA counts whole qwords, so the size is rounded up and the buffer zeroed, which makes the
// padding read as VIF NOPs. For 24 bytes the tag counts (24 + 15) / 16 = 2 qwords, and the last 8
// bytes are two NOPs. After a failure the capacity is 0, so appendChunk stores nothing.
bool Ps2MicroProgram::allocUploadBuffer(u32 bytes) {
  m_capacity = bytes;
  m_bufferAddress = m_manager->allocate(bytes + 15, DMA_UNCACHED_ACCELERATED);
  if (!m_bufferAddress) {
    m_capacity = 0;
    return false;
  }
  m_buffer = dmaView<u8>(m_bufferAddress, bytes + 15);
  std::memset(m_buffer, 0, bytes + 15);
  writeRefTag(m_uploadRef, m_bufferAddress, (bytes + 15) / 16);
  m_chunkCount = 0;
  m_bytesUsed = 0;
  return true;
}

// A chunk is 8 bytes kept free for its VIF header, then the code at 8 bytes an instruction. The
// header waits for writeUploadHeaders because the load address is not known yet. A chunk beyond
// the chunk limit or the capacity is left out whole.
void Ps2MicroProgram::appendChunk(const u64* code, u32 count) {
  if (m_chunkCount >= MAX_CHUNKS || m_bytesUsed + 8 + 8 * count > m_capacity) return;
  m_chunks[m_chunkCount++] = Chunk{m_bytesUsed, count};
  std::memcpy(m_buffer + m_bytesUsed + 8, code, (size_t)count * 8);
  m_instructions += count;
  m_bytesUsed += 8 + 8 * count;
}

bool Ps2MicroProgram::setCode(const u64* code, u32 instructions, u64 flags) {
  m_key = flags;
  // One MPG command can load only a limited run of instructions, so the code is split, rounding
  // up. Each chunk costs one more 8-byte slot for its header: CHUNK_INSTRUCTIONS + 1 instructions
  // make two chunks and need CHUNK_INSTRUCTIONS + 3 slots.
  const u32 chunks = (instructions + CHUNK_INSTRUCTIONS - 1) / CHUNK_INSTRUCTIONS;
  if (!allocUploadBuffer((instructions + chunks) * 8)) return false;
  for (u32 done = 0; done < instructions; done += CHUNK_INSTRUCTIONS) {
    const u32 left = instructions - done;
    appendChunk(code + done, left < CHUNK_INSTRUCTIONS ? left : (u32)CHUNK_INSTRUCTIONS);
  }
  return true;
}

// Fills the gaps appendChunk left, once the program has its address. MPG addresses count
// instructions, not bytes: chunks of 200 and 50 in a program placed at 1000 load at 1000 and 1200.
void Ps2MicroProgram::writeUploadHeaders(bool interrupt) {
  u32 address = (u32)m_resident;
  for (u32 i = 0; i < m_chunkCount; ++i) {
    const u32 count = m_chunks[i].count;
    u32 header[2] = {vifCode(VIF_NOP, 0, 0), vifCode(VIF_MPG, count, address)};
    // Bit 31 of a VIF command requests an interrupt. Setting it on the first chunk alone gives one
    // interrupt for each upload, however many chunks it has.
    if (i == 0 && interrupt) header[1] |= 0x80000000u;
    std::memcpy(m_buffer + m_chunks[i].offset, header, 8);
    address += count;
  }
}

// The chain receives a reference tag, not the code, so the program and its buffer must live until
// the DMA transfer has finished.
void Ps2MicroProgram::appendUpload(DmaChain& chain) const { chain.addQword(&m_uploadRef); }

// ---------------------------------------------------------------- categories

Ps2VUPipeLineCategory::Ps2VUPipeLineCategory(Ps2DmaManager* manager) : m_manager(manager), m_region(nullptr) {}

// The region is not owned here, but it must still exist, as must the programs it has on record,
// because clearing the records writes to them.
Ps2VUPipeLineCategory::~Ps2VUPipeLineCategory() {
  if (m_region) m_region->clearRecords();
  m_stages.clear();
}

namespace {

// First pass of build: adds up the instructions. An unknown name adds nothing, and CopySink skips
// the same name, so the total matches what is copied.
class LengthSink : public Ps2FragmentSink {
public:
  void add(const char* name) override {
    const Ps2VuFragment* f = ps2FindFragment(name);
    if (f) length += f->length;
  }
  u32 length = 0;
};

// Second pass of build: joins the fragments back to back and notes where each starts, counted in
// instructions from the start of the program. The output must have room for the total LengthSink
// found.
class CopySink : public Ps2FragmentSink {
public:
  CopySink(u64* out, Utils::Vector<Ps2VUPipeLineCategory::Stage>& stages) : m_out(out), m_stages(stages) {}
  void add(const char* name) override {
    const Ps2VuFragment* f = ps2FindFragment(name);
    if (!f) return;
    std::memcpy(m_out + m_at, ps2FragmentCode(*f), (size_t)f->length * 8);
    if (m_stages.append(Ps2VUPipeLineCategory::Stage{f->name, m_at}) < 0) complete = false;
    m_at += f->length;
  }
  // False when a stage could not be recorded.
  bool complete = true;

private:
  u64* m_out;
  Utils::Vector<Ps2VUPipeLineCategory::Stage>& m_stages;
  u32 m_at = 0;
};

}  // namespace

// Runs select twice with the same flags, to size the scratch buffer and then to fill it, so select
// must name the same stages both times. m_stages describes the latest build only. The caller owns
// the returned program.
Ps2MicroProgram* Ps2VUPipeLineCategory::build(u64 flags) {
  Ps2MicroProgram* program = new (std::nothrow) Ps2MicroProgram(m_manager, this);
  if (!program) return nullptr;
  m_stages.clear();
  LengthSink lengths;
  select(flags, lengths);
  u64* scratch = nullptr;
  bool built = true;
  if (lengths.length) {
    scratch = static_cast<u64*>(Utils::Allocator::global()->alloc((size_t)lengths.length * 8));
    if (!scratch) {
      delete program;
      return nullptr;
    }
    CopySink copy(scratch, m_stages);
    select(flags, copy);
    built = copy.complete;
  }
  // A program without its upload packet or its stage map is not made: its
  // upload would be an empty tag in the frame's chain.
  if (built) built = program->setCode(scratch, lengths.length, flags);
  // setCode has already copied the code into the program's upload buffer, so the scratch goes on
  // success and on failure alike.
  Utils::Allocator::global()->free(scratch);
  if (!built) {
    delete program;
    return nullptr;
  }
  return program;
}

// Adds the stage's offset in the latest build to the region's base, so the answer holds for a
// program loaded at that base. The first stage containing the text wins; -1 means no region or no
// such stage.
s32 Ps2VUPipeLineCategory::findStage(const char* name) const {
  if (!m_region) return -1;
  for (const Stage& s : m_stages)
    if (std::strstr(s.name, name)) return (s32)(m_region->base() + s.offset);
  return -1;
}

s32 Ps2VUPipeLineCategory::residentAddress() const { return m_region ? (s32)m_region->base() : -1; }

// The order of the add calls is the order of the code in micro memory. With 0x40, 0x100, 0x200 and
// 0x2000 set, the visibility stages are followed by transform_to_eyespace, initialise_lighting,
// directional_diff, the material run, and the projection and render set-up.
void Ps2VU1LightingCategory::select(u64 L, Ps2FragmentSink& s) const {
  const auto slots = [&] {
    s.add(L & 0x200000 ? "override_ambient" : "material_ambient");
    s.add(L & 0x400000 ? "override_emissive" : "material_emissive");
    s.add(L & 0x100000 ? "override_diffuse" : "material_diffuse");
  };
  // Used when bit 0x80000 is clear: the three override bits are then ignored and each term comes
  // from the material.
  const auto fixedSlots = [&] {
    s.add("material_ambient");
    s.add("material_emissive");
    s.add("material_diffuse");
  };
  // The two modulation passes around the per-term slots.
  const auto materialRun = [&](const char* lightTerm, bool overrides) {
    if ((L & 0x80000) && (L & 0x40000)) s.add("color4b_to_float");
    s.add("modulate_material_1");
    s.add(lightTerm);
    overrides ? slots() : fixedSlots();
    s.add("modulate_material_2");
    s.add(lightTerm);
    overrides ? slots() : fixedSlots();
  };
  s.add("get_buffer_addresses");
  if (L & 0x40) {
    s.add("check_visibility_lit_setup");
    s.add("check_visibility_bf_cull");
  } else {
    s.add("check_visibility_nonlit_setup");
  }
  s.add("check_visibility_guardband");
  if (!(L & 0x40)) {
    if (!(L & 0x80000))
      s.add("write_white_colour_finalise");
    else if (!(L & 0x40000))
      s.add("finalise_vertex_colour");
    else
      s.add("color4b_to_final");
  } else if (!(L & (0x80 | 0x100))) {
    // Reached when a light list was given but no light applies, for example because the list is
    // empty or the model has no normals, and there is no fog. The material stages still run, with
    // the light term nullified.
    materialRun("modulate_material_nullify_ldiff", (L & 0x80000) != 0);
    s.add("modulate_material_3");
  } else {
    s.add(L & 0x800 ? "transform_to_eyespace_renormalize" : "transform_to_eyespace");
    if ((L & 0x100) && (L & 0x200)) {
      if (!(L & 0x400)) {
        s.add("initialise_lighting");
        if (L & 0x2000) s.add("directional_diff");
        if (L & 0x4000) s.add("point_diff_loop");
        if (L & 0x8000) s.add("spot_diff_loop");
      } else {
        s.add(L & 0x1000 ? "reflect_eye_local" : "reflect_eye_infinite");
        s.add("initialise_lighting");
        if (L & 0x2000) s.add("dir_diff_spec_loop");
        if (L & 0x4000) s.add("point_diff_spec_loop");
        if (L & 0x8000) s.add("spot_diff_spec_loop");
        s.add("check_for_specular");
      }
    }
    materialRun("modulate_material_load_ldiff", (L & 0x80000) != 0);
    s.add("modulate_material_3");
    if (L & 0x80) {
      s.add("begin_fog_linear");
      s.add("fog_linear");
    }
  }
  s.add("setup_mipmap_lod_offset");
  if (L & 0x10000) s.add("texture_transform");
  s.add(L & 0x40 ? "load_projection_matrix" : "projection_matrix_override");
  if (L & 0x200) s.add(L & 0x20000 ? "setup_indexed_diffuse_render" : "setup_diffuse_render");
  s.add("terminate_vu1");
}

// The first kind bit found decides, and without one nothing is added. The unclipped code always
// comes before the clipped code; setClipping relies on that to work out where the clipped code
// starts.
void Ps2VU1PrimitiveCategory::select(u64 flags, Ps2FragmentSink& s) const {
  struct Kind {
    u64 bit;
    const char *noclip, *noclipTwin, *clipped, *clippedTwin;
    const char *indexNoclip, *indexNoclipTwin, *indexClipped, *indexClippedTwin, *setup;
  };
  static const Kind kKinds[] = {
      {0x20000000ull, "noclip_build_line", "noclip_build_line", "clipped_build_line", "clipped_build_line",
       "noclip_build_index_line", "noclip_build_index_line", "clipped_build_index_line",
       "clipped_build_index_line", nullptr},
      {0x40000000ull, "noclip_build_tri", "noclip_build_tri_rh", "clipped_build_tri", "clipped_build_tri_rh",
       "noclip_build_index_tri", "noclip_build_index_tri_rh", "clipped_build_index_tri",
       "clipped_build_index_tri_rh", "setup_clipper_index_tri"},
      {0x80000000ull, "noclip_build_quad", "noclip_build_quad_rh", "clipped_build_quad", "clipped_build_quad_rh",
       "noclip_build_index_quad", "noclip_build_index_quad_rh", "clipped_build_index_quad",
       "clipped_build_index_quad_rh", "setup_clipper_index_quad"},
      {0x100000000ull, "noclip_build_tristrip", "noclip_build_tristrip_rh", "clipped_build_tristrip",
       "clipped_build_tristrip_rh", "noclip_build_index_tristrip", "noclip_build_index_tristrip_rh",
       "clipped_build_index_tristrip", "clipped_build_index_tristrip_rh", "setup_clipper_index_tristrip"},
  };
  // When this bit is clear the _rh twins are chosen. A line has no winding, so both of its table
  // entries name the same stage.
  const bool plain = (flags & 0x4000000) != 0;
  for (const Kind& k : kKinds) {
    if (!(flags & k.bit)) continue;
    if (!(flags & 0x8000000)) {
      s.add(plain ? k.noclip : k.noclipTwin);
      s.add(plain ? k.clipped : k.clippedTwin);
    } else {
      s.add("noclip_transform_vertices");
      s.add(plain ? k.indexNoclip : k.indexNoclipTwin);
      s.add("clipped_transform_vertices");
      s.add(plain ? k.indexClipped : k.indexClippedTwin);
      if (k.setup) s.add(k.setup);
    }
    return;
  }
}

void Ps2VU1StaticCategory::select(u64, Ps2FragmentSink& s) const {
  static const char* const kStages[] = {
      "clip_polygon_2pass", "clip_line_to_plane_2pass", "generate_clip_flags_2pass", "copy_static_data",
      "setup_vu_lights",    "set_gs_registers",         "set_model_matrix",          "set_nonlit_model_matrix",
      "set_particle_matrices", "setup_texstate",        "terminate_vu1",
  };
  for (const char* name : kStages) s.add(name);
}

void Ps2VU0Category::select(u64 flags, Ps2FragmentSink& s) const {
  // Without bit 0x40 the program would be empty, which is why layoutMicroMemory asks for
  // VU_SKINNING | 0x40.
  if (!(flags & 0x40)) return;
  static const char* const kStages[] = {
      "transformskin",
      "transformskin_2_initialise",
      "transformskin_2_process_vertex0",
      "transformskin_2_process_vertex1",
      "transformskin_4_initialise",
      "transformskin_4_process_vertex0",
      "transformskin_4_process_vertex1",
  };
  for (const char* name : kStages) s.add(name);
}

void Ps2VU1ParticleCategory::select(u64 flags, Ps2FragmentSink& s) const {
  if (flags & 0x80)
    s.add("particlepipe_fog_fullbuffer");
  else if (flags & 0x40)
    s.add("particlepipe_fullbuffer");
}

// ---------------------------------------------------------------- pipeline

Ps2VUPipeline::Ps2VUPipeline(Ps2DisplayDevice* device, Ps2DmaManager* manager)
    : m_device(device),
      m_manager(manager),
      m_pools(nullptr),
      m_windingFlag(1),
      m_lighting(nullptr),
      m_primitive(nullptr),
      m_particle(nullptr),
      m_static(nullptr),
      m_vu0(nullptr),
      m_regions{},
      m_codeAddress{},
      m_codeAddressRefs{},
      m_programs(nullptr) {
  // -1 is also what findStage returns for a missing stage, so an entry reads the same whether
  // set-up stopped early or the name was not found.
  for (s32& a : m_stageAddresses) a = -1;
  layoutMicroMemory();
}

// The order is needed: deleting a category clears its region's records, which writes to the
// programs, so categories go first, then programs, then the regions, by now without records. The
// pools must outlive the pipeline, since the packets go back to them.
Ps2VUPipeline::~Ps2VUPipeline() {
  for (Ps2VUPipeLineCategory* c : m_categories) delete c;
  m_categories.clear();
  while (m_programs) {
    Ps2MicroProgram* next = m_programs->next();
    delete m_programs;
    m_programs = next;
  }
  for (Ps2MicroMemory*& r : m_regions) {
    delete r;
    r = nullptr;
  }
  for (Qword*& p : m_codeAddress) {
    if (m_pools) m_pools->releaseCodeAddressPacket(p);
    p = nullptr;
  }
}

// Sends the start-up packet to VIF1 and a qword of NOPs to VIF0. BASE 88 and OFFSET 130 put the
// two input buffers at 88 and 218, so they end just before 348, the first of the output-buffer
// words.
void Ps2VUPipeline::initVU() {
  const u32 block = m_manager->allocate(sizeof(kStartUp) + 16, DMA_UNCACHED_ACCELERATED);
  if (!block) return;
  u32* words = dmaView<u32>(block, sizeof(kStartUp) + 16);
  std::memcpy(words, kStartUp, sizeof(kStartUp));
  std::memset(words + 12, 0, 16);  // four NOPs for VIF0
  armDmaChannel(DMA_CH_VIF1);
  dmaSendNormal(DMA_CH_VIF1, block, 3, 1);
  waitDmaChannel(DMA_CH_VIF1);
  armDmaChannel(DMA_CH_VIF0);
  // The VIF1 packet is 12 words, or 48 bytes, so the NOPs for VIF0 start 48 bytes into the block.
  dmaSendNormal(DMA_CH_VIF0, block + 48, 1, 1);
  waitDmaChannel(DMA_CH_VIF0);
  // The block may be freed only after both waits, because the DMA reads straight from it.
  m_manager->free(block);
}

// Accepts a null program, so the result of getProgram can be passed in unchecked. It blocks until
// the transfer is done, so the code is in place for the steps that follow.
void Ps2VUPipeline::uploadAndWait(Ps2MicroProgram* program, int channel) {
  DmaChain* chain = m_manager->newChain(DMA_UNCACHED_ACCELERATED, channel);
  if (!chain || !program) return;
  program->appendUpload(*chain);
  chain->terminate();
  armDmaChannel(channel);
  chain->kick();
  waitDmaChannel(channel);
}

void Ps2VUPipeline::layoutMicroMemory() {
  initVU();
  // The destructor frees the categories through the list, reserved first so
  // that each one made goes into it.
  if (!m_categories.reserve(5)) return;
  m_lighting = new (std::nothrow) Ps2VU1LightingCategory(m_manager);
  m_primitive = new (std::nothrow) Ps2VU1PrimitiveCategory(m_manager);
  m_particle = new (std::nothrow) Ps2VU1ParticleCategory(m_manager);
  m_static = new (std::nothrow) Ps2VU1StaticCategory(m_manager);
  m_vu0 = new (std::nothrow) Ps2VU0Category(m_manager);
  for (Ps2VUPipeLineCategory* c :
       {(Ps2VUPipeLineCategory*)m_lighting, (Ps2VUPipeLineCategory*)m_primitive,
        (Ps2VUPipeLineCategory*)m_particle, (Ps2VUPipeLineCategory*)m_static, (Ps2VUPipeLineCategory*)m_vu0})
    if (c) (void)m_categories.append(c);  // room reserved above
  if (!m_lighting || !m_primitive || !m_particle || !m_static || !m_vu0) return;
  const u32 L = m_lighting->maxProgramSize(), P = m_primitive->maxProgramSize();
  const u32 Pa = m_particle->maxProgramSize(), S = m_static->maxProgramSize();
  // Lighting and particle programs both start at address 0 and take turns there, so the larger of
  // the two counts. Too large a total is reported, but set-up goes on.
  const u32 need = (L > Pa ? L : Pa) + P + S + 4;
  // The console's own text, kept word for word.
  if (need > VU1_MICRO) std::printf("\n\nfull size = %d, but we need %d\n\n", (int)VU1_MICRO, (int)need);
  // One instruction is left free between neighbouring regions: with L at 1000 and P at 600, the
  // primitive region starts at 1001 and the static one at 1602.
  m_regions[0] = new (std::nothrow) Ps2MicroMemory(0, L);
  m_regions[1] = new (std::nothrow) Ps2MicroMemory(0, Pa);
  m_regions[2] = new (std::nothrow) Ps2MicroMemory(L + 1, P);
  m_regions[3] = new (std::nothrow) Ps2MicroMemory(L + 1 + P + 1, S);
  for (u32 i = 0; i < 4; ++i)
    if (!m_regions[i]) return;
  // Must come before the first getProgram call, which places a program through its category's
  // region and then writes the address into the upload headers.
  m_lighting->setMicroMemory(m_regions[0]);
  m_particle->setMicroMemory(m_regions[1]);
  m_primitive->setMicroMemory(m_regions[2]);
  m_static->setMicroMemory(m_regions[3]);
  // The static program has a region of its own, so programs placed in the other regions do not
  // displace its record. Building it also fills the stage map that the address lookup below reads.
  uploadAndWait(getProgram(VU_STATIC), DMA_CH_VIF1);
  const u32 vu0Size = m_vu0->maxProgramSize();
  if (vu0Size > VU0_MICRO)  // word for word, as the console prints it
    std::printf("\n\nneed %d mem for vu0 pipe, but we've only got %d\n\n", (int)vu0Size, (int)VU0_MICRO);
  if (!(m_regions[4] = new (std::nothrow) Ps2MicroMemory(0, vu0Size))) return;
  m_vu0->setMicroMemory(m_regions[4]);
  uploadAndWait(getProgram(VU_SKINNING | 0x40), DMA_CH_VIF0);
  static const struct {
    Stage stage;
    bool vu0;
    const char* name;
  } kStages[STAGE_COUNT] = {
      {STAGE_SKIN2_INITIALISE, true, "transformskin_2_initialise"},
      {STAGE_SKIN2_VERTEX0, true, "transformskin_2_process_vertex0"},
      {STAGE_SKIN2_VERTEX1, true, "transformskin_2_process_vertex1"},
      {STAGE_SKIN4_INITIALISE, true, "transformskin_4_initialise"},
      {STAGE_SKIN4_VERTEX0, true, "transformskin_4_process_vertex0"},
      {STAGE_SKIN4_VERTEX1, true, "transformskin_4_process_vertex1"},
      {STAGE_COPY_STATIC_DATA, false, "copy_static_data"},
      {STAGE_SETUP_VU_LIGHTS, false, "setup_vu_lights"},
      {STAGE_TERMINATE, false, "terminate_vu1"},
      {STAGE_SETUP_TEXSTATE, false, "setup_texstate"},
      {STAGE_SET_MODEL_MATRIX, false, "set_model_matrix"},
      {STAGE_SET_NONLIT_MODEL_MATRIX, false, "set_nonlit_model_matrix"},
      {STAGE_SET_PARTICLE_MATRICES, false, "set_particle_matrices"},
      {STAGE_SET_GS_REGISTERS, false, "set_gs_registers"},
  };
  for (const auto& s : kStages)
    m_stageAddresses[s.stage] = (s.vu0 ? (Ps2VUPipeLineCategory*)m_vu0 : m_static)->findStage(s.name);
}

// Needs the static program built and the primitive region assigned, since it reads addresses from
// both. A packet the pool cannot supply is skipped and its reference tag stays zero.
void Ps2VUPipeline::setupCodeAddresses(Ps2PacketPools* pools) {
  m_pools = pools;
  const u32 clipFlags = (u32)m_static->findStage("generate_clip_flags_2pass");
  const u32 clipPolygon = (u32)m_static->findStage("clip_polygon_2pass");
  const u32 clipLine = (u32)m_static->findStage("clip_line_to_plane_2pass");
  const u32 base = (u32)m_primitive->residentAddress();
  for (u32 i = 0; i < CODE_ADDRESS_PACKETS; ++i) {
    Qword* p = pools->takeCodeAddressPacket(nullptr);
    m_codeAddress[i] = p;
    if (!p) continue;
    setWords(p[1], base, 0, base, 0);
    setWords(p[2], 0, i >= 10 ? 1 : 0, 0, 0);
    p[3].w[0] = clipFlags;
    p[3].w[1] = clipPolygon;
    p[3].w[2] = clipLine;
    writeRefTag(m_codeAddressRefs[i], dmaAddress(p), 4);
  }
  // Comes after the loop because setWords clears the two words of p[2] that setClipping fills in.
  setClipping(1);
  DmaChain* chain = m_manager->newChain(DMA_UNCACHED_ACCELERATED, DMA_CH_VIF1);
  if (!chain) return;
  chain->terminate();
  armDmaChannel(DMA_CH_VIF1);
  chain->kick();
  waitDmaChannel(DMA_CH_VIF1);
}

// Writes the addresses at which the clipped code starts, for the indexed and the plain layout. The
// packets lie in two sets ten apart, so tri uses 2 and 12.
void Ps2VUPipeline::setClipping(u32 windingFlag) {
  m_windingFlag = windingFlag;
  const u32 base = (u32)m_primitive->residentAddress();
  static const struct {
    u32 kind;
    const char* word;
  } kKinds[] = {{1, "line"}, {2, "tri"}, {3, "quad"}, {5, "tristrip"}};
  const s32 transform = lookupStageLength("noclip_transform_vertices");
  for (u32 set = 0; set < 2; ++set) {
    for (const auto& k : kKinds) {
      Qword* p = m_codeAddress[set * 10 + k.kind];
      if (!p) continue;
      char name[64];
      std::snprintf(name, sizeof name, "noclip_build_index_%s", k.word);
      // In an indexed program the clipped half follows the transform and the unclipped build
      // stage: for tri, 55 + 149 = 204 past the base. The plain form has no transform stage, so
      // there it is 99. Both hold only while the table's lengths agree with the fragments.
      p[2].w[0] = base + (u32)(transform + lookupStageLength(name));
      std::snprintf(name, sizeof name, "noclip_build_%s", k.word);
      p[2].w[2] = base + (u32)lookupStageLength(name);
      if (k.kind == 1) p[1].w[1] = 0;
    }
  }
}

// A program is placed and given its headers once, when it is built. Later calls return it from the
// list with the same load address, even if its record has since been dropped, because its upload
// packet still carries that address.
Ps2MicroProgram* Ps2VUPipeline::getProgram(u64 flags) {
  for (Ps2MicroProgram* p = m_programs; p; p = p->next())
    if (p->key() == flags) return p;
  for (Ps2VUPipeLineCategory* c : m_categories) {
    if (!c->accepts(flags)) continue;
    Ps2MicroProgram* program = c->build(flags);
    if (!program) return nullptr;
    // The list owns the program from here on and the pipeline's destructor deletes it; the regions
    // keep plain pointers to it.
    program->setNext(m_programs);
    m_programs = program;
    if (c->microMemory()) c->microMemory()->place(program);
    program->writeUploadHeaders(m_device && m_device->gpuSampler() != nullptr);
    return program;
  }
  return nullptr;
}

// A key with both parts is split, so a lighting program is cached once and can be paired with
// different primitive programs. If the primitive part fails, the chain already holds the lighting
// upload when false is returned.
bool Ps2VUPipeline::uploadPrograms(u64 flags, DmaChain& chain) {
  if (m_lighting->accepts(flags) && m_primitive->accepts(flags)) {
    Ps2MicroProgram* lighting = getProgram(flags & VU_LIGHTING_PART);
    if (!lighting) return false;
    lighting->appendUpload(chain);
    Ps2MicroProgram* primitive = getProgram(flags & VU_PRIMITIVE_PART);
    if (!primitive) return false;
    primitive->appendUpload(chain);
    return true;
  }
  Ps2MicroProgram* program = getProgram(flags);
  if (!program) return false;
  program->appendUpload(chain);
  return true;
}

u32 Ps2VUPipeline::programCount() const {
  u32 n = 0;
  for (Ps2MicroProgram* p = m_programs; p; p = p->next()) ++n;
  return n;
}

// Turns the draw's state into the bits that Ps2VU1LightingCategory::select tests. A null shader
// counts as a summary of 0.
u64 Ps2VUPipeline::lightingFlags(u32 modelFlags, u32 format, bool dynamic, const Ps2Shader* shader,
                                 const Ps2LightList* lights, u32 fogMode) const {
  const u32 summary = shader ? shader->layerSummary() : 0;
  u64 L = VU_LIGHTING;
  // Fog needs the lit path even without lights. With fogMode 0x85 and no lights the result gains
  // 0x40 and 0x80; given a light list, it also gains the override bits 0x100000 and 0x400000.
  if (lights || (fogMode & 0x80)) {
    L |= 0x40;
    if (fogMode & 0x80) L |= 0x80;
    if (fogMode & 0x20) L |= 0x800;
    if (fogMode & 0x10) L |= 0x1000;
  }
  // An empty list, or a static model without normals, leaves this bit clear, so select adds no
  // lighting stages. Dynamic geometry is taken to have normals.
  if (lights && lights->total() && (dynamic || (modelFlags & MODEL_NORMALS))) L |= 0x100;
  if (summary & 1) L |= 0x200;
  if (lights && (summary & 2)) L |= 0x400;
  if (lights) {
    if (lights->directionalCount()) L |= 0x2000;
    if (lights->pointCount()) L |= 0x4000;
    if (lights->spotCount()) L |= 0x8000;
    if (fogMode & 0x4) L |= 0x100000;
    if (fogMode & 0x2) L |= 0x200000;
    if (fogMode & 0x1) L |= 0x400000;
  }
  if (summary & 4) L |= 0x10000;
  if (!dynamic && (modelFlags & MODEL_INDEXED)) L |= 0x20000;
  if (dynamic) L |= 0x40000;
  if (format & (0x80 | 0x100)) L |= 0x80000;
  return L;
}

// Kind 2, indexed, with the winding flag set adds 0x40000000, 0x8000000 and 0x4000000, which
// selects the indexed tri stages without the _rh ending. A kind not listed sets no kind bit, and
// select then adds no stages.
u64 Ps2VUPipeline::primitiveFlags(u32 kind, bool indexed) const {
  u64 p = VU_PRIMITIVE;
  if (m_windingFlag) p |= 0x4000000;
  if (indexed) p |= 0x8000000;
  switch (kind) {
    case 1: p |= 0x20000000ull; break;
    case 2: p |= 0x40000000ull; break;
    case 3: p |= 0x80000000ull; break;
    case 5: p |= 0x100000000ull; break;
    default: break;
  }
  return p;
}

// Both halves share one key; their bits must not overlap, since uploadPrograms separates them
// again by mask.
u64 Ps2VUPipeline::modelFlags(const Ps2ModelSource& model, const Ps2Shader* shader,
                              const Ps2LightList* lights, u32 fogMode) const {
  const u32 flags = model.modelFlags();
  return lightingFlags(flags, model.vertexFormat(), false, shader, lights, fogMode) |
         primitiveFlags(model.primitiveKind(), (flags & MODEL_INDEXED) != 0);
}

u64 Ps2VUPipeline::dynamicModelFlags(const Ps2DynamicSource& model, const Ps2Shader* shader,
                                     const Ps2LightList* lights, u32 fogMode) const {
  // Particles have a complete program of their own, so the shader and the lights play no part in
  // their key.
  if (model.primitiveKind() == 8) return VU_PARTICLES | (fogMode ? 0x80 : 0x40);
  return lightingFlags(0, model.vertexFormat(), true, shader, lights, fogMode) |
         primitiveFlags(model.primitiveKind(), false);
}

}  // namespace Draw
