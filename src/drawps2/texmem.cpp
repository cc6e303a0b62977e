/*
 * Holds texture levels and palettes in main memory under a byte budget and writes the DMA chains
 * that copy them to the GS. A level's staging block is a free one of equal size or a new
 * allocation, made possible by releasing free blocks and then shrinking listed textures. An upload
 * pairs a ref to a filled transfer packet with a ref to the data. Two totals are held against one
 * budget: m_committed for listed textures and palettes, m_held for staging blocks, used or free.
 * Eviction relies on the texture list being sorted, so a priority or size change calls for a
 * reorder.
 */
#include "drawps2/texmem.h"

#include <cstring>
#include <new>

#include "drawps2/device.h"
#include "drawps2/dma.h"
#include "drawps2/texture.h"
#include "ee/libgraph.h"
#include "image/format.h"
#include "image/pixmap.h"

namespace Draw {

// ---------------------------------------------------------------- load images

namespace {

// Packets need no contents when the pool makes them, because fillTransfer writes each one when its
// upload is built.
void fillNothing(Qword*) {}

}  // namespace

Ps2LoadImagePool::Ps2LoadImagePool(Ps2DmaManager* manager)
    : m_manager(manager), m_pool(nullptr), m_inUse(0), m_endBlock(0), m_nopBlock(0), m_endRef{}, m_nopRef{} {
  m_pool = new (std::nothrow) Ps2PacketPool("loadImages", manager, DMA_UNCACHED_ACCELERATED, PACKET_QWORDS * 16, fillNothing);
  m_endBlock = manager->allocate(16, DMA_UNCACHED_ACCELERATED);
  m_nopBlock = manager->allocate(NOP_QWORDS * 16, DMA_UNCACHED_ACCELERATED);
  if (m_endBlock) {
    setQword(*dmaView<Qword>(m_endBlock, 16), gifTag(0, 1, 0, 0, GIF_PACKED, 0), 0);
    // The end block is a lone empty GIF tag, so one quadword is the whole ref.
    writeRefTag(m_endRef, m_endBlock, 1);
  }
  if (m_nopBlock) {
    Qword* nop = dmaView<Qword>(m_nopBlock, NOP_QWORDS * 16);
    // The tag counts the register writes after it: 512 of them plus the tag itself make the 513
    // quadwords of the block.
    setQword(nop[0], gifTag(NOP_QWORDS - 1, 1, 0, 0, GIF_PACKED, 1), GIF_REG_AD);
    for (u32 i = 1; i < NOP_QWORDS; ++i) setAd(nop[i], GS_NOP, 0);
    writeRefTag(m_nopRef, m_nopBlock, NOP_QWORDS);
    armDmaChannel(DMA_CH_GIF);
    dmaSendNormal(DMA_CH_GIF, m_nopBlock, NOP_QWORDS, 1);
    waitDmaChannel(DMA_CH_GIF);
  }
}

Ps2LoadImagePool::~Ps2LoadImagePool() {
  delete m_pool;
  m_manager->free(m_endBlock);
  m_manager->free(m_nopBlock);
}

// All or nothing: at the first failure the packets already taken go back and their table slots are
// cleared.
bool Ps2LoadImagePool::takePackets(u32 n, Qword** table) {
  for (u32 i = 0; i < n; ++i) {
    table[i] = m_pool->take(nullptr);
    if (!table[i]) {
      releasePackets(table, i);
      return false;
    }
  }
  m_inUse += n;
  return true;
}

void Ps2LoadImagePool::releasePackets(Qword** table, u32 n) {
  for (u32 i = 0; i < n; ++i) {
    m_pool->release(table[i]);
    table[i] = nullptr;
  }
  m_inUse = m_inUse > n ? m_inUse - n : 0;
}

// The packet must have room for PACKET_QWORDS quadwords. The GS buffer width is given in units of
// 64 pixels, rounded up, so a 16 pixel wide palette gets 1 and a 128 pixel level gets 2.
void Ps2LoadImagePool::fillTransfer(Qword* packet, u32 gsBlock, u32 psm, u32 w, u32 h, u32 bytesPerPixel) {
  GsLoadImage* record = reinterpret_cast<GsLoadImage*>(packet);
  sceGsSetDefLoadImage(record, (int)gsBlock, (int)((w + 63) / 64), (int)psm, 0, 0, (int)w, (int)h);
  // Bit 15 is the end-of-packet flag. With it clear, the GIF packet stays open across the
  // transfers of an upload until a later tag, such as the end block's, closes it.
  record->giftag1[0] &= ~(u64)0x8000;  // the data follows in a ref of its own
  // A 2 x 2 picture below 32 bits has at most 12 bytes, less than a quadword. The low 15 bits, the
  // tag's quadword count, are set to 1 to match the one padded quadword its level record holds.
  if (w == 2 && bytesPerPixel < 4) record->giftag1[0] = (record->giftag1[0] & ~(u64)0x7FFF) | 1;
}

void Ps2LoadImagePool::appendEnd(DmaChain& chain) const { chain.addQword(&m_endRef); }
void Ps2LoadImagePool::appendNopBlock(DmaChain& chain) const { chain.addQword(&m_nopRef); }
void Ps2LoadImagePool::frameSwitch() {
  if (m_pool) m_pool->frameSwitch();
}

// ---------------------------------------------------------------- CLUTs

void Ps2Clut::allocate(u32 entries) {
  m_psm = PSM_CT32;
  m_width = entries == 256 ? 16 : 8;
  m_height = entries == 256 ? 16 : 2;
  // GS blocks are 256 bytes: 256 entries of 4 bytes fill four blocks, while 16 entries take 64
  // bytes and still occupy a whole one.
  m_gsBlocks = entries == 256 ? 4 : 1;
  m_qwords = (4 * entries + 15) / 16;
  m_gsBlock = 0;
  m_data = m_manager->allocate(m_qwords * 16, DMA_UNCACHED_ACCELERATED);
  if (m_data) std::memset(dmaView<u8>(m_data, m_qwords * 16), 0, m_qwords * 16);
}

Ps2Clut::Ps2Clut(Ps2DmaManager* manager, const Image::IndexedColorFormat* palette) : m_manager(manager), m_data(0) {
  // Any palette size other than 256 is read as 16 entries.
  const u32 n = palette->paletteSize() == 256 ? 256 : 16;
  allocate(n);
  if (!m_data) return;
  u32* e = dmaView<u32>(m_data, m_qwords * 16);
  for (u32 i = 0; i < n; ++i) {
    const u32 c = palette->getPaletteEntry((int)i);
    // Exchanges the lowest and third bytes, red and blue, and keeps green and alpha: 0x80112233
    // becomes 0x80332211.
    const u32 entry = (c & 0xFF00FF00u) | (c & 0xFFu) << 16 | ((c >> 16) & 0xFFu);
    // The GS reads a 256-entry table with index bits 3 and 4 exchanged, so entry 8 is stored at 16
    // and entry 16 at 8. The 8 x 2 table is stored in plain order.
    e[n == 256 ? swizzle(i) : i] = entry;
  }
}

Ps2Clut::Ps2Clut(Ps2DmaManager* manager) : m_manager(manager), m_data(0) {
  allocate(256);
  if (!m_data) return;
  u32* e = dmaView<u32>(m_data, m_qwords * 16);
  // Index i becomes an opaque grey of that brightness, for example 128 gives 0xFF808080.
  for (u32 i = 0; i < 256; ++i) e[swizzle(i)] = i | i << 8 | i << 16 | 0xFF000000u;
}

Ps2Clut::~Ps2Clut() { m_manager->free(m_data); }

const u32* Ps2Clut::entries() const { return m_data ? dmaView<u32>(m_data, m_qwords * 16) : nullptr; }

// The chain refers to the packet and the palette by address, so both must stay in place until the
// DMA has read them. The GS block is recorded even when the palette has no data and nothing is
// added to the chain.
void Ps2Clut::writeUpload(DmaChain& chain, u32 gsBlock, Qword* packet) {
  m_gsBlock = gsBlock;
  if (!m_data) return;
  Ps2LoadImagePool::fillTransfer(packet, gsBlock, m_psm, m_width, m_height, 4);
  chain.addRef(dmaAddress(packet), Ps2LoadImagePool::PACKET_QWORDS);
  chain.addRef(m_data, m_qwords);
}

// ---------------------------------------------------------------- levels

u32 Ps2TextureLevels::levelGsBlocks(u32 n, u32 bits) {
  const u64 area = (u64)1 << (2 * n);
  // The GS keeps 24-bit pixels in 32-bit words, hence 4 bytes each. A 32 x 32 level takes 4 blocks
  // at 8 bits but 16 at 24 bits, and the smallest level still takes one.
  const u64 bytes = bits == 24 ? 4 * area : (area * bits + 7) / 8;
  return (u32)((bytes + 255) / 256);
}

Ps2TextureLevels::Ps2TextureLevels(u32 count, u32 bottom, Image::Format* storageFormat, u32 psm,
                                   Ps2DisplayDevice* device, Ps2Texture* texture, bool staged)
    : m_count(0),
      m_usable(0),
      m_uploadCount(0),
      m_transfers(0),
      m_device(device),
      m_texture(texture),
      m_format(Utils::retainObject(storageFormat)),
      m_psm(psm),
      m_bits(storageFormat ? (u32)storageFormat->bitsPerPixel() : 32),
      m_bottom(bottom),
      m_staged(staged),
      m_records{},
      m_totalQwords(0),
      m_uploadBytes(0),
      m_uploadBlocks(0) {
  if (count > MAX_RECORDS) count = MAX_RECORDS;
  // Levels are made from the smallest up, and the first failure ends the loop, so count() can be
  // lower than the count asked for. The records made so far stay usable.
  while (m_count < count) {
    Ps2TextureLevel* r = makeRecord(bottom + m_count);
    if (!r) break;
    m_records[m_count++] = r;
  }
  m_usable = m_uploadCount = m_count;
  recompute();
}

Ps2TextureLevels::~Ps2TextureLevels() {
  for (u32 i = 0; i < m_count; ++i) deleteRecord(m_records[i]);
  Utils::releaseObject(m_format);
}

Ps2TextureLevel* Ps2TextureLevels::makeRecord(u32 level) {
  Ps2TextureLevel* r = new (std::nothrow) Ps2TextureLevel{};
  if (!r) return nullptr;
  const u64 area = (u64)1 << (2 * level);
  const u32 bytes = (u32)((area * m_bits + 7) / 8);
  r->side = 1u << level;
  r->gsBlocks = levelGsBlocks(level, m_bits);
  r->qwords = (bytes + 15) / 16;
  r->qwordsPerChunk = r->qwords;
  r->chunkCount = 1;
  // The GIF tag's count has 15 bits, so a transfer must stay below 32768 quadwords. A 512 x 512
  // level at 32 bits has 65536, which is halved twice into 4 chunks of 16384.
  while (r->qwordsPerChunk >= 32768) {
    r->qwordsPerChunk /= 2;
    r->chunkCount *= 2;
  }
  r->gsBlock = 0;
  // A level that isn't staged keeps its sizes for GS planning, while its block and chunk addresses
  // stay null from the zeroed record.
  if (!m_staged) return r;
  r->block = m_device->textureMemory()->allocBlock(r->qwords * 16);
  r->chunkAddresses = new (std::nothrow) u32[r->chunkCount];
  // deleteRecord copes with a half-built record, since a missing block is skipped and deleting a
  // null array does nothing.
  if (!r->block || !r->chunkAddresses) {
    deleteRecord(r);
    return nullptr;
  }
  for (u32 c = 0; c < r->chunkCount; ++c) r->chunkAddresses[c] = r->block->address + c * r->qwordsPerChunk * 16;
  return r;
}

void Ps2TextureLevels::deleteRecord(Ps2TextureLevel* r) {
  if (r->block) m_device->textureMemory()->freeBlock(r->block);
  delete[] r->chunkAddresses;
  delete r;
}

// The total covers every record, but the upload figures cover just the first m_uploadCount, so
// this must run after a change to either count.
void Ps2TextureLevels::recompute() {
  m_totalQwords = m_uploadBytes = m_uploadBlocks = m_transfers = 0;
  for (u32 i = 0; i < m_count; ++i) {
    const Ps2TextureLevel* r = m_records[i];
    m_totalQwords += r->qwords;
    if (i < m_uploadCount) {
      m_uploadBytes += r->qwords * 16;
      m_uploadBlocks += r->gsBlocks;
      m_transfers += r->chunkCount;
    }
  }
}

// Grows and shrinks at the large end: new levels are appended and surplus ones removed from the
// back, so the smaller levels keep their staging blocks.
bool Ps2TextureLevels::resize(u32 count, u32 bottom) {
  if (count > MAX_RECORDS) count = MAX_RECORDS;
  m_bottom = bottom;
  bool ok = true;
  while (m_count < count) {
    Ps2TextureLevel* r = makeRecord(bottom + m_count);
    if (!r) {
      ok = false;
      break;
    }
    m_records[m_count++] = r;
  }
  while (m_count > count) {
    deleteRecord(m_records[--m_count]);
    m_records[m_count] = nullptr;
  }
  // Growing leaves m_usable alone, so a new level is not uploaded until setUsable admits it.
  // Shrinking has to lower both counts, or they would reach past the last record.
  if (m_count < m_usable) m_usable = m_uploadCount = m_count;
  recompute();
  return ok;
}

void Ps2TextureLevels::setUsable(u32 n) {
  m_usable = m_uploadCount = n < m_count ? n : m_count;
  recompute();
}

// Leaves the largest uploaded level out of the upload to save GS space. Its staging memory stays,
// and resetUpload brings it back.
bool Ps2TextureLevels::shrinkUpload() {
  if (m_uploadCount < 2) return false;
  --m_uploadCount;
  recompute();
  return true;
}

Image::Pixmap* Ps2TextureLevels::lockPixmap(u32 level, u32 bottom) const {
  // Testing level against bottom first keeps the unsigned subtraction from wrapping.
  if (level < bottom || level - bottom >= m_count) return nullptr;
  const Ps2TextureLevel* r = m_records[level - bottom];
  if (!r->block) return nullptr;
  const u32 stride = (m_bits * r->side + 7) / 8;
  return Image::Pixmap::wrapMemory(r->side, r->side, stride, dmaView<u8>(r->block->address, r->block->bytes),
                                   m_format);
}

Image::Pixmap* Ps2TextureLevels::lockTopPixmap() const {
  return m_count ? lockPixmap(m_bottom + m_count - 1, m_bottom) : nullptr;
}

// Uses one packet per chunk, so packets must hold at least transfers() entries from *packetIndex
// on.
u32 Ps2TextureLevels::writeUploads(DmaChain& chain, u32 gsBlock, Qword** packets, u32* packetIndex) {
  const u32 b = m_bits == 24 ? 32 : m_bits;
  for (u32 i = 0; i < m_uploadCount; ++i) {
    Ps2TextureLevel* r = m_records[i];
    r->gsBlock = gsBlock;
    // Chunks split a level into bands of full-width rows: a 512 x 512 level in 4 chunks is sent as
    // bands of 128 rows.
    const u32 h = r->side / r->chunkCount;
    for (u32 c = 0; c < r->chunkCount; ++c) {
      Qword* packet = packets[(*packetIndex)++];
      Ps2LoadImagePool::fillTransfer(packet, gsBlock, m_psm, r->side, h, m_bits / 8);
      chain.addRef(dmaAddress(packet), Ps2LoadImagePool::PACKET_QWORDS);
      if (r->chunkAddresses) chain.addRef(r->chunkAddresses[c], r->qwordsPerChunk);
      // Each band is a transfer of its own with its own GS start, so the address moves on by the
      // band's size in whole blocks: 1024 for 512 x 128 at 32 bits.
      gsBlock += (u32)((((u64)h * r->side * b + 7) / 8 + 255) / 256);
    }
  }
  return gsBlock;
}

// ---------------------------------------------------------------- memory

Ps2TextureMemory::Ps2TextureMemory(Ps2DisplayDevice* device)
    : m_device(device),
      m_gsBase(0),
      m_gsSize(0),
      m_budget(DEFAULT_BUDGET),
      m_committed(0),
      m_textures(nullptr),
      m_tail(nullptr),
      m_held(0),
      m_currentHalf(0),
      m_halfBase{0, 0},
      m_halfBlocks(0),
      m_greyClut(nullptr) {
  m_greyClut = new (std::nothrow) Ps2Clut(device->dmaManager());
  // The grey ramp counts against the budget for as long as this object lives, as removeClut
  // refuses to take it out.
  if (m_greyClut) addClut(m_greyClut);
}

Ps2TextureMemory::~Ps2TextureMemory() {
  while (m_textures) unlink(m_textures);
  // Just the free blocks are given back here. Blocks in use belong to level records, which return
  // them through freeBlock, so those records must be deleted before this object.
  for (Ps2MemoryBlock* b : m_freeBlocks) {
    m_device->dmaManager()->free(b->address);
    delete b;
  }
  m_freeBlocks.clear();
  m_cluts.clear();
  delete m_greyClut;
}

ZyResult Ps2TextureMemory::setBudget(u32 bytes) {
  // As the budget can only grow, nothing has to be shrunk here to get back under it.
  if (bytes < m_budget) return ZY_E_OUTOFMEMORY;
  m_budget = bytes;
  return ZY_OK;
}

void Ps2TextureMemory::setGsArea(u32 base, u32 size) {
  // Setting the same area again must not disturb which half is next in turn.
  if (base == m_gsBase && size == m_gsSize) return;
  m_gsBase = base;
  m_gsSize = size;
  // An odd size leaves the last block unused: 9 blocks give two halves of 4.
  m_halfBlocks = size / 2;
  m_halfBase[0] = base;
  m_halfBase[1] = base + size / 2;
  m_currentHalf = 0;
}

// Eviction order: lower priority first, and within a priority the texture with more resident bytes
// first.
bool Ps2TextureMemory::comesBefore(const Ps2Texture* a, const Ps2Texture* b) const {
  if (a->priority() != b->priority()) return a->priority() < b->priority();
  return a->getResidentBytes() > b->getResidentBytes();
}

void Ps2TextureMemory::insert(Ps2Texture* texture) {
  Ps2Texture* previous = nullptr;
  Ps2Texture* t = m_textures;
  // Passes textures that rank equal, so among equals the one listed longest is shrunk first.
  while (t && !comesBefore(texture, t)) {
    previous = t;
    t = t->m_nextInMemory;
  }
  texture->m_nextInMemory = t;
  if (previous)
    previous->m_nextInMemory = texture;
  else
    m_textures = texture;
  if (!t) m_tail = texture;
}

// Searches by pointer rather than by rank, so it finds a texture whose size or priority has
// already changed. Callers use the result to leave m_committed alone for a texture that was not
// listed.
bool Ps2TextureMemory::unlink(Ps2Texture* texture) {
  Ps2Texture* previous = nullptr;
  for (Ps2Texture* t = m_textures; t; previous = t, t = t->m_nextInMemory) {
    if (t != texture) continue;
    if (previous)
      previous->m_nextInMemory = t->m_nextInMemory;
    else
      m_textures = t->m_nextInMemory;
    if (m_tail == t) m_tail = previous;
    t->m_nextInMemory = nullptr;
    return true;
  }
  return false;
}

bool Ps2TextureMemory::isListed(const Ps2Texture* texture) const {
  for (const Ps2Texture* t = m_textures; t; t = t->m_nextInMemory)
    if (t == texture) return true;
  return false;
}

// Takes one level from the first texture that can spare it, then returns; callers repeat until
// enough is free.
bool Ps2TextureMemory::shrinkWalk(Ps2Texture* skip, u32 limit, bool forTexture) {
  for (Ps2Texture* t = m_textures; t; t = t->m_nextInMemory) {
    // Skipped before the test below, so that the texture being served can't end the walk.
    if (forTexture && t == skip) continue;
    // The list is sorted, so once a texture has a priority other than 0 or is no larger than the
    // limit, the ones after it fail too and the walk can stop.
    if (t->priority() != 0 || t->getResidentBytes() <= limit) return false;
    if (t->top() <= t->initialTop()) continue;
    const u32 before = t->getResidentBytes();
    if (!t->dropTopLevel()) continue;
    // The texture is smaller now and ranks later among its equals in priority, so it is taken out
    // and inserted afresh.
    unlink(t);
    m_committed -= before - t->getResidentBytes();
    insert(t);
    return true;
  }
  return false;
}

bool Ps2TextureMemory::evict(u32 bytes) { return shrinkWalk(nullptr, bytes, false); }

bool Ps2TextureMemory::evictFor(Ps2Texture* texture, u32 bytes) {
  // Only textures larger than this one will be after growing may shrink for it. With 4096 bytes
  // resident and 12288 more wanted, the others must exceed 16384.
  return shrinkWalk(texture, texture->getResidentBytes() + bytes, true);
}

bool Ps2TextureMemory::reserve(u32 bytes) {
  // The sum is taken in 64 bits so it can't wrap. Nothing is committed here, and on failure the
  // textures already shrunk stay shrunk.
  while ((u64)m_committed + bytes > m_budget)
    if (!evict(bytes)) return false;
  return true;
}

bool Ps2TextureMemory::reserveFor(Ps2Texture* texture, u32 bytes) {
  while ((u64)m_committed + bytes > m_budget)
    if (!evictFor(texture, bytes)) return false;
  return true;
}

void Ps2TextureMemory::addTexture(Ps2Texture* texture) {
  const u32 bytes = texture->getResidentBytes();
  // A texture that does not fit is left unlisted without an error, so room should be reserved
  // first; isListed tells the outcome.
  if ((u64)m_committed + bytes > m_budget) return;
  insert(texture);
  m_committed += bytes;
}

u32 Ps2TextureMemory::removeTexture(Ps2Texture* texture) {
  if (!unlink(texture)) return 0;
  // Subtracts the size as it is now, so a texture must be removed before its resident bytes change
  // and added again afterwards, or m_committed drifts.
  const u32 bytes = texture->getResidentBytes();
  m_committed -= bytes;
  return bytes;
}

void Ps2TextureMemory::reorderTexture(Ps2Texture* texture) {
  if (unlink(texture)) insert(texture);
}

bool Ps2TextureMemory::addClut(Ps2Clut* clut) {
  const u32 bytes = clut->qwords() * 16;
  while ((u64)m_committed + bytes > m_budget)
    if (!evict(bytes)) return false;
  // Listed first: a palette the list lacks would keep its bytes committed.
  if (m_cluts.append(clut) < 0) return false;
  m_committed += bytes;
  return true;
}

void Ps2TextureMemory::removeClut(Ps2Clut* clut) {
  u32 index = 0;
  if (clut == m_greyClut || !m_cluts.find(clut, &index)) return;
  m_cluts.removeAt(index);
  m_committed -= clut->qwords() * 16;
}

Ps2MemoryBlock* Ps2TextureMemory::allocBlock(u32 bytes) {
  for (u32 i = 0; i < m_freeBlocks.count(); ++i) {
    Ps2MemoryBlock* b = m_freeBlocks[i];
    // Free blocks are sorted largest first, so the first smaller one ends the search. Reuse needs
    // an exact match and leaves m_held alone, since free blocks are already counted there.
    if (b->bytes < bytes) break;
    if (b->bytes == bytes) {
      m_freeBlocks.removeAt(i);
      (void)m_usedBlocks.append(b);  // a list only: freeBlock takes a block listed or not
      return b;
    }
  }
  // Free blocks go first, largest first, and textures are shrunk only when none are left. A block
  // returned by freeBlock still counts as held, so another pass is needed to release it.
  while ((u64)m_held + bytes > m_budget) {
    if (!m_freeBlocks.isEmpty()) {
      Ps2MemoryBlock* b = m_freeBlocks[0];
      m_freeBlocks.removeAt(0);
      m_held -= b->bytes;
      m_device->dmaManager()->free(b->address);
      delete b;
    } else if (!evict(bytes)) {
      return nullptr;
    }
  }
  const u32 address = m_device->dmaManager()->allocate(bytes, DMA_UNCACHED_ACCELERATED);
  if (!address) return nullptr;
  Ps2MemoryBlock* b = new (std::nothrow) Ps2MemoryBlock{address, bytes};
  if (!b) {
    m_device->dmaManager()->free(address);
    return nullptr;
  }
  m_held += bytes;
  (void)m_usedBlocks.append(b);  // a list only: freeBlock takes a block listed or not
  return b;
}

void Ps2TextureMemory::freeBlock(Ps2MemoryBlock* block) {
  u32 index = 0;
  if (m_usedBlocks.find(block, &index)) m_usedBlocks.removeAt(index);
  u32 at = 0;
  while (at < m_freeBlocks.count() && m_freeBlocks[at]->bytes >= block->bytes) ++at;
  // A block kept for reuse stays in m_held because its memory has not been given back. Inserting
  // it after blocks of equal or larger size keeps the order allocBlock searches by.
  if (m_freeBlocks.insertAt(block, at)) return;
  // No room to keep it for reuse: given back at once.
  m_held -= block->bytes;
  m_device->dmaManager()->free(block->address);
  delete block;
}

}  // namespace Draw
