/*
 * Programs the EE DMA channels and builds the tag chains they run, in memory handed out by one
 * manager. A DmaChain writes tags through a cursor, linking a further pool chunk when one fills,
 * and kick gives its first block to the channel. An upload set keeps prebuilt chains that a frame
 * chain can call. Everything the hardware may still read is filed under the current parity bit and
 * reused or deleted at the second frame switch after that, so frameSwitch has to run once per
 * frame. When memory runs out a chain turns broken: it writes to a shared sink and is never
 * started.
 */
#include "drawps2/dma.h"

#include <cstring>
#include <new>

#include "draw/drawlog.h"
#include "ee/libdma.h"
#include "ee/libgraph.h"
#include "hw/regbus.h"
#include "utils/allocator.h"

namespace Draw {

namespace {

const char kSource[] = "dma";

// Channel register offsets.
constexpr u32 CHCR = 0x00, MADR = 0x10, QWC = 0x20, TADR = 0x30, SADR = 0x80;
constexpr u32 STR = 0x100;

// The scratchpad's seven slots: three of 4 KiB, four of 1 KiB.
const u32 kSlots4k[Ps2DmaManager::SPR_SLOTS_4K] = {0, 4096, 8192};
// These begin where the 4 KiB slots end (3 * 4096 = 12288) and fill the rest of the 16 KiB
// scratchpad. Offsets must leave the top four bits clear, because takeSlot marks a taken slot
// there.
const u32 kSlots1k[Ps2DmaManager::SPR_SLOTS_1K] = {12288, 13312, 14336, 15360};

u32 readChcr(int channel) { return hw::regRead32(dmaChannelBase(channel) + CHCR); }

}  // namespace

// ---------------------------------------------------------------- channels

u32 dmaChannelBase(int channel) {
  switch (channel) {
    case DMA_CH_VIF0: return hw::DMA_VIF0_BASE;
    case DMA_CH_VIF1: return hw::DMA_VIF1_BASE;
    case DMA_CH_GIF: return hw::DMA_GIF_BASE;
    case DMA_CH_FROM_SPR: return hw::DMA_FROMSPR_BASE;
    case DMA_CH_TO_SPR: return hw::DMA_TOSPR_BASE;
    default: return 0;
  }
}

// CHCR goes last, since its STR bit starts the transfer with whatever MADR and QWC then hold.
// Nothing here waits for an earlier transfer on the channel.
void dmaSendNormal(int channel, u32 address, u32 qwc, u32 mode) {
  const u32 base = dmaChannelBase(channel);
  if (!qwc || !base) return;
  hw::regWrite32(base + MADR, address & DMA_ADDRESS_MASK);
  hw::regWrite32(base + QWC, qwc);
  hw::regWrite32(base + CHCR, mode | STR);
}

// Writing a one to D_STAT clears just that channel's flag, while D_PCR is overwritten whole, so
// the condition follows one channel at a time.
void armDmaChannel(int channel) {
  hw::regWrite32(hw::D_STAT, 1u << channel);
  hw::regWrite32(hw::D_PCR, 1u << channel);
}

void waitDmaChannel(int channel) {
  if (!(readChcr(channel) & STR)) return;
  eeSyncDCache(nullptr, nullptr);
  eeCop0Wait();
}

void dmaWaitChannelPolling(int channel) {
  while (readChcr(channel) & STR) {
  }
}

void dmaScratchpadTransfer(int channel, u32 sprAddress, u32 memAddress, u32 qwc) {
  if (channel != DMA_CH_FROM_SPR && channel != DMA_CH_TO_SPR) return;
  const u32 base = dmaChannelBase(channel);
  dmaWaitChannelPolling(channel);
  hw::regWrite32(base + MADR, memAddress & DMA_ADDRESS_MASK);
  hw::regWrite32(base + QWC, qwc);
  // The mask keeps the offset within the 16 KiB scratchpad: slot address 0x70001000 becomes
  // 0x1000.
  hw::regWrite32(base + SADR, sprAddress & 0x3FFF);
  hw::regWrite32(base + CHCR, channel == DMA_CH_FROM_SPR ? 0x100 : 0x101);
}

// Both waits come before the hold, because a channel suspended through D_ENABLEW would never drop
// its STR bit and the polling would not end. With DMA held, the two CHCR writes only arm the
// channels; the final write of 0 lets both go.
void dmaScratchpadBoth(u32 toSprSpr, u32 toSprMem, u32 toSprQwc, u32 fromSprSpr, u32 fromSprMem,
                       u32 fromSprQwc) {
  dmaWaitChannelPolling(DMA_CH_FROM_SPR);
  dmaWaitChannelPolling(DMA_CH_TO_SPR);
  hw::regWrite32(hw::D_ENABLEW, 0x10000);
  hw::regWrite32(hw::DMA_FROMSPR_BASE + MADR, fromSprMem & DMA_ADDRESS_MASK);
  hw::regWrite32(hw::DMA_FROMSPR_BASE + SADR, fromSprSpr & 0x3FFF);
  hw::regWrite32(hw::DMA_FROMSPR_BASE + QWC, fromSprQwc);
  hw::regWrite32(hw::DMA_TOSPR_BASE + MADR, toSprMem & DMA_ADDRESS_MASK);
  hw::regWrite32(hw::DMA_TOSPR_BASE + SADR, toSprSpr & 0x3FFF);
  hw::regWrite32(hw::DMA_TOSPR_BASE + QWC, toSprQwc);
  hw::regWrite32(hw::DMA_FROMSPR_BASE + CHCR, 0x100);
  hw::regWrite32(hw::DMA_TOSPR_BASE + CHCR, 0x101);
  hw::regWrite32(hw::D_ENABLEW, 0);
}

void setGsTransferDirection(u32 direction) {
  hw::regWrite32(hw::VIF1_STAT, (direction & 1) << 23);
  hw::regWrite64(hw::GS_BUSDIR, direction & 1);
}

// ---------------------------------------------------------------- chains

DmaChain::~DmaChain() {
  // Only a fixed chain has an owned block. The chunks of a growing chain belong to the pool, which
  // takes them back by itself.
  if (m_ownedBlock) m_manager->free(m_ownedBlock);
}

// Also resets a recycled chain, so every field that building changes is set again here. A growing
// chain's m_end is quadword 63 of its chunk, kept free for the link tag. A null block leaves the
// chain broken but usable, so callers can go on adding tags without checking.
void DmaChain::init(Ps2DmaManager* manager, u32 first, Qword* block, u32 fixedQwords,
                    int channel) {
  m_manager = manager;
  m_templates = manager->tagTemplates();
  m_first = first;
  m_current = m_cursor = block;
  m_end = block + (fixedQwords ? fixedQwords : (u32)CHUNK_PAYLOAD);
  m_fixedQwords = fixedQwords;
  m_blocks = 1;
  m_channel = channel;
  const u32 base = dmaChannelBase(channel);
  m_madr = base + MADR;
  m_tadr = base + TADR;
  m_qwc = base + QWC;
  m_chcr = base + CHCR;
  m_broken = false;
  m_ownedBlock = fixedQwords ? first : 0;
  if (!block) breakChain();
}

// The sink is one chunk shared by all broken chains, so its contents mean nothing. The error is
// logged once per chain, at the moment it breaks.
void DmaChain::breakChain() {
  if (!m_broken) ZY_DRAW_ERROR(kSource, "DMA chain out of memory: its frame is dropped");
  m_broken = true;
  m_current = m_cursor = m_manager->sinkChunk();
  m_end = m_current + CHUNK_QWORDS;
}

// Called when the next write does not fit. A broken chain wraps to the start of the sink, a full
// fixed chain breaks, and a growing one links a new chunk. On return m_cursor has room again in
// all three cases.
void DmaChain::overflow() {
  if (m_broken || m_fixedQwords) {
    // A fixed block is full, or the chain already writes nowhere.
    if (!m_broken) breakChain();
    m_cursor = m_current;
    return;
  }
  Qword* chunk = m_manager->newChunkBlock();
  if (!chunk) {
    breakChain();
    return;
  }
  const Qword& t = m_manager->tagTemplate(DMA_NEXT);
  // The link goes at the cursor and not always at quadword 63, because reserve can leave a chunk
  // early. Its count is 0, so the channel jumps straight to the new chunk.
  setQword(*m_cursor, qwordLow(t) | (u64)dmaAddress(chunk) << 32, qwordHigh(t));
  m_current = m_cursor = chunk;
  m_end = m_current + CHUNK_PAYLOAD;
  ++m_blocks;
}

// Afterwards both chains hold the same write position, so other must not be added to any more: its
// tags would overwrite this chain's. m_first stays, so a kick still starts at this chain's own
// beginning. A broken other breaks this chain too, as its tags are incomplete.
void DmaChain::splice(const DmaChain& other) {
  writeTag(DMA_NEXT, 0, other.m_first);
  if (m_broken) return;
  m_current = other.m_current;
  m_cursor = other.m_cursor;
  m_end = other.m_end;
  m_blocks += other.m_blocks;
  if (other.m_broken) breakChain();
}

Qword* DmaChain::reserve(u32 n) {
  if (n > MAX_RESERVE) return nullptr;
  // A growing chain's reservation never covers its chunk's qword 62.
  const Qword* end = (m_fixedQwords || m_broken) ? m_end : m_current + (CHUNK_PAYLOAD - 1);
  // With the cursor at 40, a request for 30 would end at 70, past 62, so a new chunk is linked and
  // the space starts at its quadword 0. The n quadwords are therefore contiguous, and the caller
  // has to fill them all, since the cursor moves past them at once.
  if (m_cursor + n > end) overflow();
  Qword* space = m_cursor;
  m_cursor += n;
  return space;
}

// Adds no end tag and does not wait for the channel: the chain must be terminated and the channel
// idle before this call.
void DmaChain::kick() {
  if (m_broken) return;
  hw::regWrite32(m_tadr, m_first & DMA_ADDRESS_MASK);
  hw::regWrite32(m_chcr, 0x105);
}

// ---------------------------------------------------------------- upload sets

Ps2UploadSet::Ps2UploadSet(Ps2DmaManager* manager, const Ps2UploadLayout& layout)
    : m_manager(manager),
      m_totalQwords(layout.totalQwords),
      m_count(layout.count),
      m_sourceAddress(layout.sourceAddress),
      m_parity(0),
      m_idleSum(0),
      m_frameCount(0) {
  // A refusal here is seen by newUploadSet, which drops the set.
  (void)m_sourceSizes.assign(layout.sourceSizes, layout.count);
  (void)m_workSizes.assign(layout.workSizes, layout.count);
  (void)m_headers.assign(layout.headers, layout.count);
}

// Destroys busy chains as well, which is why releaseUploadSet puts off deleting a set until both
// busy lists are empty.
Ps2UploadSet::~Ps2UploadSet() {
  for (Ps2List<Ps2UploadChain>* list : {&m_ready, &m_busy[0], &m_busy[1], &m_idle})
    while (!list->isEmpty()) destroyChain(list->pop());
}

// Also clears up after a failed build, where the work block or the chain may be absent.
void Ps2UploadSet::destroyChain(Ps2UploadChain* chain) {
  if (chain->m_work) m_manager->free(chain->m_work);
  Ps2DmaManager::deleteFixedChain(chain->m_chain);
  delete chain;
}

Ps2UploadChain* Ps2UploadSet::build() {
  Ps2UploadChain* u = new (std::nothrow) Ps2UploadChain;
  if (!u) return nullptr;
  u->m_work = m_manager->allocate(m_totalQwords * 16, DMA_UNCACHED_ACCELERATED);
  // Each piece takes four REF tags and the chain one return tag, so 3 pieces need 13 quadwords.
  // The work sizes must add up to no more than m_totalQwords, or the last pieces would refer past
  // the work block.
  u->m_chain = m_manager->newFixedChain(DMA_UNCACHED_ACCELERATED, m_count * 4 + 1, DMA_CH_VIF1);
  if (!u->m_work || !u->m_chain || u->m_chain->isBroken()) {
    destroyChain(u);
    return nullptr;
  }
  u32 source = m_sourceAddress, work = u->m_work;
  for (u32 i = 0; i < m_count; ++i) {
    u->m_chain->addRef(source, m_sourceSizes[i]);
    u->m_chain->addRef(m_headers[i], 2);
    u->m_chain->addRef(work, m_workSizes[i]);
    // A header is 8 quadwords: the first 2 go before the work area, and the other 6, from byte 32,
    // after it.
    u->m_chain->addRef(m_headers[i] + 32, 6);
    source += m_sourceSizes[i] * 16;
    work += m_workSizes[i] * 16;
  }
  u->m_chain->addReturn();
  return u;
}

Ps2UploadChain* Ps2UploadSet::acquire() {
  if (m_ready.isEmpty()) {
    if (!m_idle.isEmpty()) {
      m_ready.push(m_idle.pop());
    } else {
      // A shortage restarts the idle sum, so the next trim counts only the idle chains seen since
      // then.
      m_idleSum = 0;
      Ps2UploadChain* made = build();
      if (!made) return nullptr;
      m_ready.push(made);
    }
  }
  Ps2UploadChain* chain = m_ready.pop();
  m_busy[m_parity].push(chain);
  return chain;
}

// A chain acquired at parity 0 waits in m_busy[0] through the first switch and becomes ready at
// the second, when the parity is 0 again. Leftover ready chains must move to idle before that last
// splice, or the chains just returned would count as unused.
void Ps2UploadSet::frameSwitch() {
  m_parity ^= 1;
  m_idle.splice(m_ready);
  m_idleSum += m_idle.count();
  if (++m_frameCount == Ps2DmaManager::TRIM_FRAMES) {
    // This is the average idle count over the period: a sum of 480 over 240 frames destroys 2
    // chains. The cap matters because acquire may have taken idle chains since.
    u32 n = m_idleSum / Ps2DmaManager::TRIM_FRAMES;
    if (n > m_idle.count()) n = m_idle.count();
    while (n--) destroyChain(m_idle.pop());
    m_idleSum = 0;
    m_frameCount = 0;
  }
  m_ready.splice(m_busy[m_parity]);
}

// ---------------------------------------------------------------- manager

Ps2DmaManager::Ps2DmaManager(Ps2DisplayDevice* device)
    : m_device(device),
      m_bytesInUse(0),
      m_templates{},
      m_chunkPool(nullptr),
      m_parity(0),
      m_idleSum(0),
      m_frameCount(0) {
  std::memset(m_sink, 0, sizeof(m_sink));
  eeDmaReset(1);
  // A device closed before may have left PATH3 masked: the image pool
  // sends on the GIF before the display state resets the paths.
  gsResetPath();
  static const u8 kIds[] = {DMA_REF, DMA_END, DMA_CALL, DMA_RET, DMA_NEXT};
  // The ID sits in bits 28 to 30 of the tag's first word, hence byte 3 and the shift by 4: id 3
  // gives 0x30. writeTag then only has to OR in the count and address.
  for (u8 id : kIds) reinterpret_cast<u8*>(&m_templates[id])[3] = (u8)(id << 4);
  hw::regWrite32(hw::D_CTRL, 1);
  resetScratchpad();
  m_chunkPool = new (std::nothrow) Ps2PacketPool("dmatags", this, DMA_UNCACHED_ACCELERATED, CHUNK_BYTES, nullptr);
  hw::regWrite32(hw::VIF1_ERR, 6);
  hw::regWrite32(hw::VIF0_ERR, 6);
  // QWC is cleared because kick does not set it, and a source chain started with a count left over
  // would first transfer that many quadwords from MADR.
  for (int channel : {0, 1, 2, 8, 9}) {
    hw::regWrite32(dmaChannelBase(channel) + CHCR, 0);
    hw::regWrite32(dmaChannelBase(channel) + QWC, 0);
  }
}

Ps2DmaManager::~Ps2DmaManager() {
  // Chains first: a fixed chain gives its block back to this manager.
  for (Ps2List<DmaChain>* list : {&m_readyChains, &m_idleChains, &m_inUse[0], &m_inUse[1],
                                  &m_retire[0], &m_retire[1]})
    deleteChains(*list);
  while (!m_retiringSets.isEmpty()) delete m_retiringSets.pop();
  delete m_chunkPool;
}

void Ps2DmaManager::deleteChains(Ps2List<DmaChain>& list) {
  while (!list.isEmpty()) delete list.pop();
}

u32 Ps2DmaManager::kindBits(u32 kind) {
  switch (kind) {
    case DMA_UNCACHED: return DMA_UNCACHED_BITS;
    case DMA_UNCACHED_ACCELERATED: return DMA_ACCELERATED_BITS;
    default: return 0;
  }
}

// Frees every slot at once. Addresses handed out earlier must not be freed afterwards, as they
// could release a slot that has a new owner.
void Ps2DmaManager::resetScratchpad() {
  for (u32 i = 0; i < SPR_SLOTS_4K; ++i) m_spr4k[i] = kSlots4k[i];
  for (u32 i = 0; i < SPR_SLOTS_1K; ++i) m_spr1k[i] = kSlots1k[i];
}

// The segment bits in an entry double as its taken mark: 4096 becomes 0x70001000. Even the slot at
// offset 0 is returned as non-zero, so 0 can mean that none is free.
u32 Ps2DmaManager::takeSlot(u32* slots, u32 count) {
  for (u32 i = 0; i < count; ++i) {
    if ((slots[i] & 0xF0000000u) == DMA_SCRATCHPAD_BITS) continue;
    slots[i] |= DMA_SCRATCHPAD_BITS;
    return slots[i];
  }
  return 0;
}

u32 Ps2DmaManager::allocateHeap(u32 bytes) {
  if (bytes > 0xFFFFFFFFu - 128) return 0;
  // The extra 128 bytes cover the worst alignment pad. The pad runs from 8 to 128, so it leaves
  // room for the size field and fits the byte that stores it.
  u8* raw = static_cast<u8*>(Utils::Allocator::global()->alloc((size_t)bytes + 128));
  if (!raw) return 0;
  // The size sits 8 bytes before the start, the alignment pad 1 byte before.
  u8* start = reinterpret_cast<u8*>((reinterpret_cast<uintptr_t>(raw) + 8 + 127) & ~(uintptr_t)127);
  const u32 size = bytes;
  std::memcpy(start - 8, &size, 4);
  start[-1] = (u8)(start - raw);
  // Drops cached lines so that none is written back later over data stored through an uncached
  // view. The size and pad survive, as they lie in the line before start. The end is inclusive,
  // hence bytes - 1.
  eeInvalidDCache(start, start + (bytes ? bytes - 1 : 0));
  m_bytesInUse += bytes;
  return dmaAddress(start);
}

u32 Ps2DmaManager::allocate(u32 bytes, u32 kind) {
  if (kind == DMA_SCRATCHPAD) {
    if (bytes <= 1024) return takeSlot(m_spr1k, SPR_SLOTS_1K);
    if (bytes <= 4096) return takeSlot(m_spr4k, SPR_SLOTS_4K);
    return 0;
  }
  if (kind == DMA_UNCACHED || kind == DMA_UNCACHED_ACCELERATED) {
    if (bytes > 0xFFFFFFFFu - 63) return 0;
    // Whole 64-byte cache lines keep cached neighbours out of the block's last line; 100 bytes
    // become 128.
    bytes = (bytes + 63) & ~63u;
  }
  const u32 address = allocateHeap(bytes);
  return address ? address | kindBits(kind) : 0;
}

// Takes exactly the address allocate returned, because the size and pad are read from just below
// it. A scratchpad address matches only while its slot is taken, so freeing it twice in a row
// changes nothing.
void Ps2DmaManager::free(u32 address) {
  if (!address) return;
  if ((address & 0xF0000000u) == DMA_SCRATCHPAD_BITS) {
    for (u32& s : m_spr4k)
      if (s == address) s &= ~DMA_SCRATCHPAD_BITS;
    for (u32& s : m_spr1k)
      if (s == address) s &= ~DMA_SCRATCHPAD_BITS;
    return;
  }
  u8* start = dmaView<u8>(address & DMA_ADDRESS_MASK, 1);
  u32 size;
  std::memcpy(&size, start - 8, 4);
  m_bytesInUse -= size;
  Utils::Allocator::global()->free(start - start[-1]);
}

u32 Ps2DmaManager::newChunk(u32 bits) {
  Qword* chunk = newChunkBlock();
  return chunk ? dmaAddress(chunk) | bits : 0;
}

// Null means there was no memory for the chain object. When only the chunk is lacking, the chain
// returned is broken, so callers need isBroken to tell.
DmaChain* Ps2DmaManager::newChain(u32 kind, int channel) {
  const u32 first = newChunk(kindBits(kind));
  DmaChain* chain = m_readyChains.pop();
  if (!chain) chain = new (std::nothrow) DmaChain;
  if (!chain) return nullptr;
  m_inUse[m_parity].push(chain);
  chain->init(this, first, first ? dmaView<Qword>(first, CHUNK_BYTES) : nullptr, 0, channel);
  return chain;
}

DmaChain* Ps2DmaManager::newFixedChain(u32 kind, u32 qwords, int channel) {
  DmaChain* chain = new (std::nothrow) DmaChain;
  if (!chain) return nullptr;
  const u32 block = qwords ? allocate(qwords * 16, kind) : 0;
  // Zero quadwords are passed on as 1 so that the chain still counts as fixed; with no block it is
  // broken from the start.
  chain->init(this, block, block ? dmaView<Qword>(block, qwords * 16) : nullptr, qwords ? qwords : 1,
              channel);
  return chain;
}

void Ps2DmaManager::releaseAtFrameEnd(DmaChain* chain) {
  if (chain) m_retire[m_parity].push(chain);
}

Ps2UploadSet* Ps2DmaManager::newUploadSet(const Ps2UploadLayout& layout) {
  // Read before construction because the constructor cannot report a failed copy of the size
  // lists; a later change in the count shows it.
  const u32 refused = Utils::Allocator::refusedRequests();
  Ps2UploadSet* set = new (std::nothrow) Ps2UploadSet(this, layout);
  // A set without its sizes is none; the manager frees the sets it holds,
  // so one it could not take is none either.
  if (set && (Utils::refusedSince(refused) || m_uploadSets.append(set) < 0)) {
    delete set;
    set = nullptr;
  }
  return set;
}

// Null or a set not in the list, such as one already released, is ignored. Leaving m_uploadSets
// keeps frameSwitch from switching the set twice in one frame.
void Ps2DmaManager::releaseUploadSet(Ps2UploadSet* set) {
  u32 index = 0;
  if (!set || !m_uploadSets.find(set, &index)) return;
  m_uploadSets.removeAt(index);
  if (set->isIdle())
    delete set;
  else
    m_retiringSets.push(set);
}

void Ps2DmaManager::frameSwitch() {
  if (m_chunkPool) m_chunkPool->frameSwitch();
  for (Ps2UploadSet* set : m_uploadSets) set->frameSwitch();
  // Sets still busy are collected apart, so the loop over m_retiringSets ends. They keep being
  // switched, which empties their busy lists within two switches if nothing more is acquired.
  Ps2List<Ps2UploadSet> keep;
  while (!m_retiringSets.isEmpty()) {
    Ps2UploadSet* set = m_retiringSets.pop();
    set->frameSwitch();
    if (set->isIdle())
      delete set;
    else
      keep.push(set);
  }
  m_retiringSets.splice(keep);
  m_parity ^= 1;
  m_idleChains.splice(m_readyChains);
  m_idleSum += m_idleChains.count();
  if (++m_frameCount == TRIM_FRAMES) {
    u32 n = m_idleSum / TRIM_FRAMES;
    if (n > m_idleChains.count()) n = m_idleChains.count();
    while (n--) delete m_idleChains.pop();
    m_idleSum = 0;
    m_frameCount = 0;
  }
  m_readyChains.splice(m_inUse[m_parity]);
  // Runs after the parity flip, so it deletes the chains released two switches ago and not those
  // of the frame just ended, which the channel may still be reading.
  deleteChains(m_retire[m_parity]);
}

}  // namespace Draw
