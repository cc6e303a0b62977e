// VU microprograms: the five program builders (categories) that assemble
// programs from code-section fragments by a 64-bit flags word, the regions
// of VU micro memory that hold them, the built programs with their upload
// packets, and the pipeline that caches and uploads them and keeps the
// primitive programs' entry points.
#pragma once

#include "drawps2/gspacket.h"
#include "utils/types.h"
#include "utils/vector.h"

namespace Draw {

class DmaChain;
class Ps2DisplayDevice;
class Ps2DmaManager;
class Ps2LightList;
class Ps2MicroMemory;
class Ps2MicroProgram;
class Ps2PacketPools;
class Ps2Shader;
class Ps2ModelSource;
class Ps2DynamicSource;
class Ps2VUPipeLineCategory;

// Selector bits of the flags word.
enum : u64 {
  VU_LIGHTING = 0x1,
  VU_PRIMITIVE = 0x2,
  VU_STATIC = 0x4,
  VU_SKINNING = 0x8,
  VU_PARTICLES = 0x10,
};
// The parts of a model's flags that key its lighting and primitive programs.
constexpr u64 VU_LIGHTING_PART = 0x1FFFFE1;
constexpr u64 VU_PRIMITIVE_PART = ~(u64)0x1FFFFFD;

// The static table of primitive stage lengths behind the clipped entries.
struct Ps2StageRow {
  char name[52];
  u32 length;
};
const Ps2StageRow* ps2StageTable();
constexpr u32 PS2_STAGE_ROWS = 24;
// Length of the first row whose name contains name; prints and answers -1
// when there is none.
s32 lookupStageLength(const char* name);

// One region of a VU micro memory.
class Ps2MicroMemory {
public:
  enum { MAX_RECORDS = 20 };
  Ps2MicroMemory(u32 base, u32 size);
  ~Ps2MicroMemory();
  void place(Ps2MicroProgram* program);
  void clearRecords();
  u32 base() const { return m_base; }
  u32 size() const { return m_size; }
  u32 recordCount() const { return m_count; }

private:
  u32 m_base, m_size;
  Ps2MicroProgram* m_programs[MAX_RECORDS];
  u32 m_count;
  u32 m_next;
};

// One built program and its upload packet.
class Ps2MicroProgram {
public:
  enum { MAX_CHUNKS = 16, CHUNK_INSTRUCTIONS = 255 };
  Ps2MicroProgram(Ps2DmaManager* manager, Ps2VUPipeLineCategory* category);
  ~Ps2MicroProgram();

  // False when the upload packet cannot be had (the program has no code).
  bool setCode(const u64* code, u32 instructions, u64 flags);
  void writeUploadHeaders(bool interrupt);
  // The upload's ref tag as one quadword.
  void appendUpload(DmaChain& chain) const;

  u64 key() const { return m_key; }
  u32 length() const { return m_instructions; }
  s32 residentAddress() const { return m_resident; }
  void setResidentAddress(s32 address) { m_resident = address; }
  u32 chunkCount() const { return m_chunkCount; }
  u32 chunkInstructions(u32 i) const { return m_chunks[i].count; }
  // The upload packet: chunk headers and code.
  const u8* uploadBuffer() const { return m_buffer; }
  u32 uploadBytes() const { return m_bytesUsed; }
  const Qword& uploadRef() const { return m_uploadRef; }
  Ps2VUPipeLineCategory* category() const { return m_category; }
  Ps2MicroProgram* next() const { return m_next; }
  void setNext(Ps2MicroProgram* p) { m_next = p; }

private:
  bool allocUploadBuffer(u32 bytes);
  void appendChunk(const u64* code, u32 count);

  struct Chunk {
    u32 offset;  // of its 8-byte header in the buffer
    u32 count;
  };
  Ps2DmaManager* m_manager;
  Ps2VUPipeLineCategory* m_category;
  Chunk m_chunks[MAX_CHUNKS];
  u32 m_chunkCount;
  u32 m_bufferAddress;
  u8* m_buffer;
  u32 m_bytesUsed;
  u32 m_instructions;
  u32 m_capacity;
  Qword m_uploadRef;
  Ps2MicroProgram* m_next;
  s32 m_resident;
  u64 m_key;
};

// Receives the fragments a category selects, by name.
class Ps2FragmentSink {
public:
  virtual ~Ps2FragmentSink() {}
  virtual void add(const char* name) = 0;
};

// A program builder: turns a flags word into a program of its fragments.
class Ps2VUPipeLineCategory {
public:
  struct Stage {
    const char* name;
    u32 offset;
  };
  explicit Ps2VUPipeLineCategory(Ps2DmaManager* manager);
  virtual ~Ps2VUPipeLineCategory();

  // A new program for the flags (owned by the caller).
  virtual Ps2MicroProgram* build(u64 flags);
  virtual u32 maxProgramSize() const = 0;
  virtual bool accepts(u64 flags) const = 0;
  // Address of the first stage of the last build whose name contains name;
  // -1 when none does.
  s32 findStage(const char* name) const;
  s32 residentAddress() const;
  Ps2MicroMemory* microMemory() const { return m_region; }
  void setMicroMemory(Ps2MicroMemory* region) { m_region = region; }
  const Utils::Vector<Stage>& stageMap() const { return m_stages; }

protected:
  // Names the fragments of the program for flags, in program order.
  virtual void select(u64 flags, Ps2FragmentSink& sink) const = 0;

private:
  Ps2DmaManager* m_manager;
  Ps2MicroMemory* m_region;
  Utils::Vector<Stage> m_stages;
};

class Ps2VU1LightingCategory : public Ps2VUPipeLineCategory {
public:
  using Ps2VUPipeLineCategory::Ps2VUPipeLineCategory;
  u32 maxProgramSize() const override { return 664; }
  bool accepts(u64 flags) const override { return (flags & VU_LIGHTING) != 0; }

protected:
  void select(u64 flags, Ps2FragmentSink& sink) const override;
};

class Ps2VU1PrimitiveCategory : public Ps2VUPipeLineCategory {
public:
  using Ps2VUPipeLineCategory::Ps2VUPipeLineCategory;
  u32 maxProgramSize() const override { return 536; }
  bool accepts(u64 flags) const override { return (flags & VU_PRIMITIVE) != 0; }

protected:
  void select(u64 flags, Ps2FragmentSink& sink) const override;
};

class Ps2VU1StaticCategory : public Ps2VUPipeLineCategory {
public:
  using Ps2VUPipeLineCategory::Ps2VUPipeLineCategory;
  u32 maxProgramSize() const override { return 604; }
  bool accepts(u64 flags) const override { return (flags & VU_STATIC) != 0; }

protected:
  void select(u64 flags, Ps2FragmentSink& sink) const override;
};

class Ps2VU0Category : public Ps2VUPipeLineCategory {
public:
  using Ps2VUPipeLineCategory::Ps2VUPipeLineCategory;
  u32 maxProgramSize() const override { return 160; }
  bool accepts(u64 flags) const override { return (flags & VU_SKINNING) != 0; }

protected:
  void select(u64 flags, Ps2FragmentSink& sink) const override;
};

class Ps2VU1ParticleCategory : public Ps2VUPipeLineCategory {
public:
  using Ps2VUPipeLineCategory::Ps2VUPipeLineCategory;
  u32 maxProgramSize() const override { return 121; }
  bool accepts(u64 flags) const override { return (flags & VU_PARTICLES) != 0; }

protected:
  void select(u64 flags, Ps2FragmentSink& sink) const override;
};

class Ps2VUPipeline {
public:
  enum { CODE_ADDRESS_PACKETS = 20, VU1_MICRO = 2048, VU0_MICRO = 512 };
  // The stage addresses taken at start-up.
  enum Stage {
    STAGE_SKIN2_INITIALISE,
    STAGE_SKIN2_VERTEX0,
    STAGE_SKIN2_VERTEX1,
    STAGE_SKIN4_INITIALISE,
    STAGE_SKIN4_VERTEX0,
    STAGE_SKIN4_VERTEX1,
    STAGE_COPY_STATIC_DATA,
    STAGE_SETUP_VU_LIGHTS,
    STAGE_TERMINATE,
    STAGE_SETUP_TEXSTATE,
    STAGE_SET_MODEL_MATRIX,
    STAGE_SET_NONLIT_MODEL_MATRIX,
    STAGE_SET_PARTICLE_MATRICES,
    STAGE_SET_GS_REGISTERS,
    STAGE_COUNT
  };

  Ps2VUPipeline(Ps2DisplayDevice* device, Ps2DmaManager* manager);
  ~Ps2VUPipeline();

  // Sends the VU1 double-buffer set-up and waits.
  void initVU();
  // Takes and fills the 20 code-address packets.
  void setupCodeAddresses(Ps2PacketPools* pools);
  // 1 while the renderer's clipping switch is off (plain primitive
  // fragments), 0 while it is on (their _rh twins).
  void setClipping(u32 windingFlag);
  u32 windingFlag() const { return m_windingFlag; }

  u64 modelFlags(const Ps2ModelSource& model, const Ps2Shader* shader, const Ps2LightList* lights,
                 u32 fogMode) const;
  u64 dynamicModelFlags(const Ps2DynamicSource& model, const Ps2Shader* shader,
                        const Ps2LightList* lights, u32 fogMode) const;

  // Cached, or built and placed.
  Ps2MicroProgram* getProgram(u64 flags);
  // Appends the upload of the program(s) serving flags; false when one of
  // them could not be built (what micro memory then holds is no program).
  bool uploadPrograms(u64 flags, DmaChain& chain);

  // The ref record of code-address packet set x 10 + kind.
  const Qword& codeAddressRef(u32 set, u32 kind) const { return m_codeAddressRefs[(set ? 10 : 0) + kind % 10]; }
  Qword* codeAddressPacket(u32 index) const { return m_codeAddress[index]; }
  s32 stageAddress(Stage stage) const { return m_stageAddresses[stage]; }

  Ps2VU1LightingCategory* lighting() const { return m_lighting; }
  Ps2VU1PrimitiveCategory* primitive() const { return m_primitive; }
  Ps2VU1ParticleCategory* particle() const { return m_particle; }
  Ps2VU1StaticCategory* staticCategory() const { return m_static; }
  Ps2VU0Category* vu0() const { return m_vu0; }
  u32 programCount() const;

private:
  void layoutMicroMemory();
  void uploadAndWait(Ps2MicroProgram* program, int channel);
  u64 lightingFlags(u32 modelFlags, u32 format, bool dynamic, const Ps2Shader* shader,
                    const Ps2LightList* lights, u32 fogMode) const;
  u64 primitiveFlags(u32 kind, bool indexed) const;

  Ps2DisplayDevice* m_device;
  Ps2DmaManager* m_manager;
  Ps2PacketPools* m_pools;
  u32 m_windingFlag;
  Utils::Vector<Ps2VUPipeLineCategory*> m_categories;
  Ps2VU1LightingCategory* m_lighting;
  Ps2VU1PrimitiveCategory* m_primitive;
  Ps2VU1ParticleCategory* m_particle;
  Ps2VU1StaticCategory* m_static;
  Ps2VU0Category* m_vu0;
  Ps2MicroMemory* m_regions[5];
  Qword* m_codeAddress[CODE_ADDRESS_PACKETS];
  Qword m_codeAddressRefs[CODE_ADDRESS_PACKETS];
  s32 m_stageAddresses[STAGE_COUNT];
  Ps2MicroProgram* m_programs;
};

}  // namespace Draw
