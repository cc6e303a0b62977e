// DMA on the display path: the channel helpers, the device's DMA manager
// (memory by kind, scratchpad slots, chain chunks, recycling by frame
// parity), the chain builder and the models' per-frame upload sets.
#pragma once

#include "drawps2/gspacket.h"
#include "drawps2/packetpool.h"
#include "drawps2/ps2list.h"
#include "ee/eememory.h"
#include "utils/types.h"
#include "utils/vector.h"

namespace Draw {

class Ps2DisplayDevice;
class Ps2DmaManager;

// Channel numbers.
enum DmaChannel : int {
  DMA_CH_VIF0 = 0,
  DMA_CH_VIF1 = 1,
  DMA_CH_GIF = 2,
  DMA_CH_FROM_SPR = 8,
  DMA_CH_TO_SPR = 9,
};

// Memory kinds of Ps2DmaManager::allocate.
enum DmaMemoryKind : u32 {
  DMA_CACHED = 0,
  DMA_UNCACHED = 1,
  DMA_UNCACHED_ACCELERATED = 2,
  DMA_SCRATCHPAD = 4,
};
constexpr u32 DMA_UNCACHED_BITS = 0x20000000;
constexpr u32 DMA_ACCELERATED_BITS = 0x30000000;
constexpr u32 DMA_SCRATCHPAD_BITS = 0x70000000;

// The host view of an EE address the manager handed out.
template <typename T>
inline T* dmaView(u32 address, u32 bytes) {
  return static_cast<T*>(eeView(address, bytes));
}
// The EE address (no segment bits) of memory the manager handed out.
inline u32 dmaAddress(const void* p) { return eeAddress(p); }

// Register base of a channel, 0 for a channel without one.
u32 dmaChannelBase(int channel);
// MADR = address, QWC = qwc, CHCR = mode | STR, when qwc is non-zero.
void dmaSendNormal(int channel, u32 address, u32 qwc, u32 mode);
// Clears the channel's end flag and makes the COP0 condition follow it.
void armDmaChannel(int channel);
// Waits on the COP0 condition while the channel runs (armed first).
void waitDmaChannel(int channel);
void dmaWaitChannelPolling(int channel);
// Channel 8 (from) or 9 (to scratchpad); other channels do nothing.
void dmaScratchpadTransfer(int channel, u32 sprAddress, u32 memAddress, u32 qwc);
// Starts both scratchpad channels together.
void dmaScratchpadBoth(u32 toSprSpr, u32 toSprMem, u32 toSprQwc, u32 fromSprSpr, u32 fromSprMem,
                       u32 fromSprQwc);
// 0 host to GS, 1 GS to host (VIF1_STAT FDR and GS BUSDIR).
void setGsTransferDirection(u32 direction);

// One REF tag's operands.
struct DmaRef {
  u32 address;
  u32 qwc;
};

// A chain under construction for one channel: growing (1 KiB chunks of 63
// payload quadwords and a link) or over one fixed block.
class DmaChain {
public:
  enum { CHUNK_QWORDS = 64, CHUNK_PAYLOAD = 63 };

  void addRef(u32 address, u32 qwc) { writeTag(DMA_REF, qwc, address); }
  // n REF tags, the i-th being source(i) (a DmaRef): the quick road for a
  // long run of references.
  template <class Source>
  void addRefs(u32 n, Source&& source);
  void addQword(const void* qword) {
    if (m_cursor == m_end) overflow();
    std::memcpy(m_cursor++, qword, 16);
  }
  void addCall(const DmaChain& other) { writeTag(DMA_CALL, 0, other.m_first); }
  // A call of the chain at an EE address (which ends with a return tag).
  void addCall(u32 address) { writeTag(DMA_CALL, 0, address); }
  void addReturn() { writeTag(DMA_RET, 0, 0); }
  // A next tag to other, then the chain goes on at other's end.
  void splice(const DmaChain& other);
  // Room for n quadwords in the current chunk; null for n above 62.
  Qword* reserve(u32 n);
  void terminate() { writeTag(DMA_END, 0, 0); }
  // Starts the channel in source-chain mode at the first block.
  void kick();
  bool isEmpty() const { return m_blocks == 1 && m_cursor == m_current; }

  u32 first() const { return m_first; }
  int channel() const { return m_channel; }
  u32 blocks() const { return m_blocks; }
  u32 index() const { return (u32)(m_cursor - m_current); }
  bool isFixed() const { return m_fixedQwords != 0; }
  // Ran out of DMA memory: it writes nowhere and is never started.
  bool isBroken() const { return m_broken; }
  Qword* currentBlock() const { return m_current; }

private:
  friend class Ps2DmaManager;
  DmaChain() {}
  ~DmaChain();
  DmaChain(const DmaChain&) = delete;
  DmaChain& operator=(const DmaChain&) = delete;

  void init(Ps2DmaManager* manager, u32 first, Qword* block, u32 fixedQwords, int channel);
  enum { MAX_RESERVE = 62 };
  inline void writeTag(u32 id, u32 qwc, u32 address);
  void overflow();
  void breakChain();

  Ps2DmaManager* m_manager = nullptr;
  const Qword* m_templates = nullptr;  // the manager's, by tag id
  u32 m_first = 0;
  Qword* m_current = nullptr;  // the block being filled
  Qword* m_cursor = nullptr;   // its next free quadword
  Qword* m_end = nullptr;      // where the payload ends (a growing chunk's link slot)
  u32 m_fixedQwords = 0;
  u32 m_blocks = 0;
  int m_channel = 0;
  u32 m_madr = 0, m_tadr = 0, m_qwc = 0, m_chcr = 0;
  bool m_broken = false;
  u32 m_ownedBlock = 0;  // a fixed chain's block
};

// A chain a frame chain calls: for each piece, the source data, the
// piece's header head, its work area and the header tail, then a return.
class Ps2UploadChain {
public:
  u32 workAddress() const { return m_work; }
  DmaChain* chain() const { return m_chain; }

private:
  friend class Ps2UploadSet;
  Ps2UploadChain() : m_work(0), m_chain(nullptr) {}
  u32 m_work;
  DmaChain* m_chain;
};

// What an upload set is made of: its work block and its pieces.
struct Ps2UploadLayout {
  u32 totalQwords;
  u32 count;
  u32 sourceAddress;
  const u32* sourceSizes;  // quadwords per piece
  const u32* workSizes;    // quadwords per piece
  const u32* headers;      // header address per piece
};

// A model's reusable per-frame upload chains.
class Ps2UploadSet {
public:
  // The chain for this frame; null when DMA memory ran out.
  Ps2UploadChain* acquire();
  void frameSwitch();
  bool isIdle() const { return m_busy[0].isEmpty() && m_busy[1].isEmpty(); }
  u32 chainCount() const { return m_ready.count() + m_busy[0].count() + m_busy[1].count() + m_idle.count(); }

private:
  friend class Ps2DmaManager;
  Ps2UploadSet(Ps2DmaManager* manager, const Ps2UploadLayout& layout);
  ~Ps2UploadSet();
  Ps2UploadChain* build();
  void destroyChain(Ps2UploadChain* chain);

  Ps2DmaManager* m_manager;
  u32 m_totalQwords, m_count, m_sourceAddress;
  Utils::Vector<u32> m_sourceSizes, m_workSizes, m_headers;
  u32 m_parity;
  u32 m_idleSum, m_frameCount;
  Ps2List<Ps2UploadChain> m_ready, m_busy[2], m_idle;
};

class Ps2DmaManager {
public:
  enum { TRIM_FRAMES = 240, CHUNK_BYTES = 1024, SPR_SLOTS_4K = 3, SPR_SLOTS_1K = 4 };

  explicit Ps2DmaManager(Ps2DisplayDevice* device);
  ~Ps2DmaManager();

  // An EE address with the kind's segment bits, or 0 when there is no
  // memory (or no free scratchpad slot of the size).
  u32 allocate(u32 bytes, u32 kind);
  void free(u32 address);
  // One chain chunk for this frame (back in the pool two switches later).
  u32 newChunk(u32 bits);
  // The same, as the host pointer (null when there is no memory).
  Qword* newChunkBlock() { return m_chunkPool->takeForFrame(); }
  // A growing chain, recycled two frame switches after this frame.
  DmaChain* newChain(u32 kind, int channel);
  // A chain over one block of qwords quadwords, owned by the caller.
  DmaChain* newFixedChain(u32 kind, u32 qwords, int channel);
  static void deleteFixedChain(DmaChain* chain) { delete chain; }
  // Deleted two frame switches from now.
  void releaseAtFrameEnd(DmaChain* chain);
  Ps2UploadSet* newUploadSet(const Ps2UploadLayout& layout);
  // Deleted now when idle, else at the first frame switch that finds it so.
  void releaseUploadSet(Ps2UploadSet* set);
  void frameSwitch();
  void resetScratchpad();

  Ps2DisplayDevice* device() const { return m_device; }
  u32 bytesInUse() const { return m_bytesInUse; }
  u32 parity() const { return m_parity; }
  // The template tag of an id: zero but for its ID byte.
  const Qword& tagTemplate(u32 id) const { return m_templates[id & 7]; }
  const Qword* tagTemplates() const { return m_templates; }
  Ps2PacketPool& chunkPool() { return *m_chunkPool; }
  u32 readyChainCount() const { return m_readyChains.count(); }
  u32 idleChainCount() const { return m_idleChains.count(); }
  u32 uploadSetCount() const { return m_uploadSets.count() + m_retiringSets.count(); }
  // Where a broken chain writes.
  Qword* sinkChunk() { return m_sink; }

private:
  Ps2DmaManager(const Ps2DmaManager&) = delete;
  Ps2DmaManager& operator=(const Ps2DmaManager&) = delete;
  u32 allocateHeap(u32 bytes);
  u32 takeSlot(u32* slots, u32 count);
  static u32 kindBits(u32 kind);
  void deleteChains(Ps2List<DmaChain>& list);

  Ps2DisplayDevice* m_device;
  u32 m_spr4k[SPR_SLOTS_4K];
  u32 m_spr1k[SPR_SLOTS_1K];
  u32 m_bytesInUse;
  Qword m_templates[8];  // by tag id: ref, end, call, ret, next
  Ps2PacketPool* m_chunkPool;
  Utils::Vector<Ps2UploadSet*> m_uploadSets;
  Ps2List<Ps2UploadSet> m_retiringSets;
  u32 m_parity;
  u32 m_idleSum, m_frameCount;
  Ps2List<DmaChain> m_readyChains, m_idleChains;
  Ps2List<DmaChain> m_inUse[2];
  Ps2List<DmaChain> m_retire[2];
  Qword m_sink[DmaChain::CHUNK_QWORDS];
};

// Copies the template of the tag and ORs in address and count. Everything
// is read before the quadword is written (the write may alias the chain).
inline void DmaChain::writeTag(u32 id, u32 qwc, u32 address) {
  if (m_cursor == m_end) overflow();
  Qword* q = m_cursor++;
  u64 low = qwordLow(m_templates[id]);
  const u64 high = qwordHigh(m_templates[id]);
  low |= (u64)(address & DMA_ADDRESS_MASK) << 32 | (qwc & 0xFFFF);
  setQword(*q, low, high);
}

template <class Source>
void DmaChain::addRefs(u32 n, Source&& source) {
  // Cursor, end and template stay in locals: a store through the chain's
  // own members in the loop would make every tag wait for the last one.
  Qword* cursor = m_cursor;
  Qword* end = m_end;
  const u64 low = qwordLow(m_templates[DMA_REF]);
  const u64 high = qwordHigh(m_templates[DMA_REF]);
  for (u32 i = 0; i < n; ++i) {
    if (cursor == end) {
      m_cursor = cursor;
      overflow();
      cursor = m_cursor;
      end = m_end;
    }
    const DmaRef r = source(i);
    const u64 tag[2] = {low | (u64)(r.address & DMA_ADDRESS_MASK) << 32 | (r.qwc & 0xFFFF), high};
    std::memcpy(cursor++, tag, sizeof tag);
  }
  m_cursor = cursor;
}

}  // namespace Draw
