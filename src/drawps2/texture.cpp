/*
 * Keeps square textures in main memory level by level and hands them to the GS. Level n has a side
 * of 1 << n texels, and a texture holds the levels from m_bottom up to, but not including, m_top.
 * The constructor picks a storage format, trims the levels to the texture memory and builds the
 * level records. After that lockLevel and commitLevel fill a level, requestLevels adds larger ones
 * that count only once committed, and the drop methods take levels away. A separate storage object
 * owns the levels and an own palette, so they can outlive the texture. Buffer textures have one
 * level, read back by DMA.
 */
#include "drawps2/texture.h"

#include <cstring>
#include <new>

#include "drawps2/device.h"
#include "drawps2/dma.h"
#include "drawps2/packets.h"
#include "drawps2/texmem.h"
#include "ee/libdma.h"
#include "ee/libgraph.h"
#include "hw/regbus.h"
#include "image/pixmap.h"

namespace Draw {

// ---------------------------------------------------------------- 8888P

namespace {

// Rows follow each other without padding, so the row step is the width in pixels. Nothing checks
// the range: x and y must lie inside the pixmap.
u32* pixelAddress(int x, int y, const Image::Pixmap* pixmap) {
  return reinterpret_cast<u32*>(pixmap->pixels()) + (size_t)(u32)y * pixmap->width() + (u32)x;
}

// Holds one reference for the whole run, so balanced retains and releases by users of the shared
// format cannot bring its count to zero.
struct FormatHolder {
  FormatHolder() : format(Utils::retainObject(new (std::nothrow) Format8888P())) {}
  ~FormatHolder() { Utils::releaseObject(format); }
  Format8888P* format;
} g_format8888P;

}  // namespace

Format8888P* Format8888P::instance() {
  // Made before main, or here when memory had run out then.
  if (!g_format8888P.format) g_format8888P.format = Utils::retainObject(new (std::nothrow) Format8888P());
  return g_format8888P.format;
}

// Stored alpha 0x80 reads back as 128 * 255 >> 7 = 255, and 0x40 as 127. Stored alpha must not
// exceed 0x80: 0x81 would give 256, which the byte mask turns into 0.
u32 Format8888P::getPixel(int x, int y, const Image::Pixmap* pixmap) const {
  return unpack(*pixelAddress(x, y, pixmap));
}

u8* Format8888P::rowAddress(int y, const Image::Pixmap* pixmap) const {
  return reinterpret_cast<u8*>(pixelAddress(0, y, pixmap));
}

// Red and blue change places and alpha is halved with rounding: 255 becomes 128 and 127 becomes
// 64. Alpha loses its lowest bit on the way, so 2 is stored as 1 and reads back as 1.
void Format8888P::setPixel(int x, int y, u32 colour, Image::Pixmap* pixmap) {
  *pixelAddress(x, y, pixmap) = pack(colour);
}

// Answers null for a missing pixmap, an unknown kind or exhausted memory, so callers must check
// the result.
Image::PixelIterator* Format8888P::createIterator(Image::Pixmap* pixmap, int kind) {
  if (!pixmap) return nullptr;
  if (kind == Image::ITERATOR_SINGLE) return new (std::nothrow) PixelIterator8888P(this, pixmap);
  if (kind == Image::ITERATOR_DOUBLE) return new (std::nothrow) DoublePixelIterator8888P(this, pixmap);
  return nullptr;
}

// m_end points one past the last pixel. It holds for the whole image because the rows are
// contiguous, which also lets the iterator run from one row into the next.
PixelIterator8888P::PixelIterator8888P(Format8888P* format, Image::Pixmap* pixmap)
    : PixelIteratorImpl(format, pixmap),
      m_end(pixmap->pixels() + 4 * (size_t)pixmap->width() * pixmap->height()) {}

u32 PixelIterator8888P::get() {
  u32 w;
  std::memcpy(&w, m_current, 4);
  return Format8888P::unpack(w);
}

void PixelIterator8888P::set(u32 colour) {
  const u32 w = Format8888P::pack(colour);
  std::memcpy(m_current, &w, 4);
}

// Stops at n or at the end of the pixmap, whichever comes first, and answers how many pixels it
// read. It leaves the position on the first unread pixel, so another run can follow directly
// without a call to next().
u32 PixelIterator8888P::readRun(u32* out, u32 n) {
  u32 count = 0;
  for (; count < n && m_current < m_end; ++count, m_current += 4) out[count] = get();
  return count;
}

u32 PixelIterator8888P::writeRun(const u32* in, u32 n) {
  u32 count = 0;
  for (; count < n && m_current < m_end; ++count, m_current += 4) set(in[count]);
  return count;
}

bool PixelIterator8888P::next() {
  m_current += 4;
  return m_current < m_end;
}

void PixelIterator8888P::seek(u32 x, u32 y) { m_current = reinterpret_cast<u8*>(pixelAddress((int)x, (int)y, m_pixmap)); }

DoublePixelIterator8888P::DoublePixelIterator8888P(Format8888P* format, Image::Pixmap* pixmap)
    : PixelIteratorImpl(format, pixmap), m_x(0), m_y(0), m_width(pixmap->width()), m_height(pixmap->height()) {
  // An image under two pixels in either direction has no full 2x2 block; the null position makes
  // valid() false from the start.
  if (m_width < 2 || m_height < 2) m_current = nullptr;
}

u32* DoublePixelIterator8888P::pixel(u32 dx, u32 dy) const {
  return reinterpret_cast<u32*>(m_current) + (size_t)dy * m_width + dx;
}

u32 DoublePixelIterator8888P::get() {
  return Image::averageOf4(Format8888P::unpack(*pixel(0, 0)), Format8888P::unpack(*pixel(1, 0)),
                           Format8888P::unpack(*pixel(0, 1)), Format8888P::unpack(*pixel(1, 1)));
}

void DoublePixelIterator8888P::set(u32 colour) {
  const u32 w = Format8888P::pack(colour);
  *pixel(0, 0) = *pixel(1, 0) = *pixel(0, 1) = *pixel(1, 1) = w;
}

// Steps by whole 2x2 blocks and leaves out an odd last column or row: with width 5 the blocks
// start at x = 0 and 2, since 4 + 2 exceeds 5. A null position marks the end, and further calls
// keep answering false.
bool DoublePixelIterator8888P::next() {
  if (!m_current) return false;
  m_x = (u16)(m_x + 2);
  if (m_x + 2 > m_width) {
    m_x = 0;
    m_y = (u16)(m_y + 2);
    if (m_y + 2 > m_height) {
      m_current = nullptr;
      return false;
    }
  }
  m_current = reinterpret_cast<u8*>(pixelAddress(m_x, m_y, m_pixmap));
  return true;
}

void DoublePixelIterator8888P::seek(u32 x, u32 y) {
  m_current = reinterpret_cast<u8*>(pixelAddress((int)x, (int)y, m_pixmap));
}

// ---------------------------------------------------------------- storage

Ps2TextureStorage::Ps2TextureStorage(Ps2Texture* texture, Ps2DisplayDevice* device, Ps2TextureLevels* levels,
                                     Ps2Clut* clut, u16 flags)
    : m_texture(texture), m_device(device), m_levels(levels), m_clut(clut), m_flags(flags), m_useCount(0) {}

// A palette without OWNS_CLUT, such as the shared grey one, is left alone. An own one leaves the
// texture memory's list before it is deleted, so the list keeps no dangling pointer.
Ps2TextureStorage::~Ps2TextureStorage() {
  delete m_levels;
  if ((m_flags & OWNS_CLUT) && m_clut) {
    m_device->textureMemory()->removeClut(m_clut);
    delete m_clut;
  }
}

// The storage becomes deletable only when both have happened: the texture has released it and the
// last use has ended. Whichever comes second, here or in markReleased, sets MAY_DELETE. Neither
// deletes anything; whoever sees mayDelete() must do that.
void Ps2TextureStorage::unuse() {
  if (m_useCount) --m_useCount;
  if (m_useCount == 0 && (m_flags & RELEASED)) m_flags |= MAY_DELETE;
}

void Ps2TextureStorage::markReleased() {
  m_flags |= RELEASED;
  if (m_useCount == 0) m_flags |= MAY_DELETE;
}

// ---------------------------------------------------------------- textures

namespace {

// Storage ids: {psm, largest log2 side, smallest log2 side}.
struct StorageLimits {
  u32 psm, maxLog2, minLog2;
};
// The limits are inclusive: 8 allows a side of 256 texels and 10 one of 1024. Ids not named here
// fall to the 4-bit mode.
StorageLimits limitsOf(int storageId) {
  switch (storageId) {
    case 0: return {PSM_CT32, 8, 2};
    case 2: return {PSM_CT16, 8, 2};
    case 4: return {PSM_CT24, 8, 2};
    case Image::FORMAT_GREY:
    case Image::FORMAT_PAL8: return {PSM_T8, 9, 2};
    default: return {PSM_T4, 10, 3};
  }
}

// A new palette format holding the source's entries.
Image::Format* copyPalette(const Image::Format* source) {
  // The texture gets its own palette object, so later changes to the source's entries do not reach
  // it. The casts below need a source that is a palette format.
  Image::Format* made = Image::getFormat(source->id());
  if (!made) return nullptr;
  const Image::IndexedColorFormat* from = static_cast<const Image::IndexedColorFormat*>(source);
  Image::IndexedColorFormat* to = static_cast<Image::IndexedColorFormat*>(made);
  for (int i = 0; i < from->paletteSize(); ++i) to->setPaletteEntry(i, from->getPaletteEntry(i));
  return made;
}

}  // namespace

// Sets the storage format, the GS pixel mode, the top limit and the palette together, because they
// must agree. When no format could be made, m_storageFormat stays null and the constructor stops
// there.
void Ps2Texture::chooseStorage(const Image::Format* source, u32 flags, u32* maxLog2, u32* minLog2) {
  const int id = source ? source->id() : Image::FORMAT_8888;
  Image::Format* format = nullptr;
  int storageId = 0;
  if (flags == 1) {
    // Stored indexed whatever the source; a palette or grey source keeps its
    // own format (and a 4-bit one its own mode).
    storageId = id > 10 ? id : Image::FORMAT_GREY;
    format = id > 10 && Image::isPaletteFormatId(id) ? copyPalette(source) : Image::getFormat(Image::FORMAT_GREY);
  } else {
    // Sources are grouped by what the GS can store: the small colour formats become 5551, those
    // without alpha 888, and indexed ones keep their indices with a palette of their own.
    switch (id) {
      case 1: case 2: case 6: case 7:
        storageId = 2;
        format = Image::getFormat(Image::FORMAT_5551);
        break;
      case 4: case 9:
        storageId = 4;
        format = Image::getFormat(Image::FORMAT_888);
        break;
      case Image::FORMAT_GREY:
        storageId = id;
        format = Image::getFormat(id);
        break;
      case Image::FORMAT_PAL8: case Image::FORMAT_PAL4:
        storageId = id;
        format = copyPalette(source);
        break;
      default:  // 4444 and 8888, either order
        storageId = 0;
        format = Format8888P::instance();
        break;
    }
  }
  m_storageFormat = Utils::retainObject(format);
  const StorageLimits limits = limitsOf(storageId);
  m_psm = limits.psm;
  *maxLog2 = limits.maxLog2;
  *minLog2 = limits.minLog2;
  // m_maxTop is exclusive like m_top: a largest log2 side of 8 gives 9, for levels 0 to 8.
  m_maxTop = (u8)(limits.maxLog2 + 1);
  if (storageId == Image::FORMAT_GREY) {
    // The grey palette is shared, so m_ownsClut stays 0 and no destructor deletes it.
    m_clut = m_device->textureMemory()->greyClut();
  } else if (Image::isPaletteFormatId(storageId) && format) {
    // If this allocation fails the texture lives on without a palette; code that uses m_clut has
    // to test it.
    m_clut = new (std::nothrow) Ps2Clut(m_device->dmaManager(), static_cast<Image::IndexedColorFormat*>(format));
    if (m_clut) {
      m_ownsClut = 1;
      m_device->textureMemory()->addClut(m_clut);
    }
  }
}

// The size of level n in main memory, rounded up to whole quadwords for DMA. At 4 bits, n = 2
// gives 16 texels, 8 bytes, rounded to 16. The area is computed in 64 bits so that the product
// cannot wrap.
u32 Ps2Texture::levelBytes(u32 n) const {
  const u64 area = (u64)1 << (2 * n);
  const u64 bytes = (area * (u32)m_storageFormat->bitsPerPixel() + 7) / 8;
  return (u32)((bytes + 15) & ~(u64)15);
}

// Counts GS memory blocks of 256 bytes. A 24-bit texel takes a full 32-bit word there, hence the
// 4/3: level 4 is 768 bytes here but 1024 in the GS, which makes 4 blocks. Even the smallest level
// counts as one block.
u32 Ps2Texture::levelBlocksForFit(u32 n) const {
  u32 bytes = levelBytes(n);
  if (m_storageFormat->bitsPerPixel() == 24) bytes = bytes * 4 / 3;
  return (bytes + 255) / 256;
}

Ps2Texture::Ps2Texture(Ps2DisplayDevice* device, u32 levels, const Image::Format* format, u32 flags)
    : Ps2Texture(device, levels, format, BufferTag{false}) {
  m_createFlags = flags;
  u32 maxLog2 = 8, minLog2 = 2;
  chooseStorage(format, flags, &maxLog2, &minLog2);
  // Must come before fitToMemory and finish, which both read the storage format.
  if (!m_storageFormat) return;  // no memory for it: the device deletes this
  if (m_top > m_maxTop) m_top = m_maxTop;
  // A single requested level is a 1x1 image, smaller than what is stored. It is kept in a larger
  // level, and commitLevel spreads its texel.
  if (m_top == 1) m_oneTexel = 1;
  // The lowest level kept for larger textures: 3 for a maxLog2 of 8 or 9, and 4 for 10. That gives
  // at most seven levels, for example 4 to 10, which is the GS limit for one texture.
  const u32 b = maxLog2 - 6 > 3 ? maxLog2 - 6 : 3;
  if (m_top > b) {
    m_bottom = (u8)b;
    m_filtered = 1;
  } else {
    m_bottom = (u8)(minLog2 - 1);
    // Makes sure at least one level remains: with minLog2 2 and one requested level, bottom is 1
    // and top becomes 2.
    if (m_bottom >= m_top) m_top = (u8)minLog2;
    m_filtered = 0;
  }
  m_priority = 0;
  fitToMemory(minLog2);
  finish();
}

// Shared by both kinds of texture. The count is clamped because m_top is a byte. An ordinary
// texture leaves after the initialisers and does the rest in its own constructor.
Ps2Texture::Ps2Texture(Ps2DisplayDevice* device, u32 levels, const Image::Format* format, BufferTag tag)
    : m_device(device),
      m_storage(nullptr),
      m_levels(nullptr),
      m_clut(nullptr),
      m_top((u8)(levels > 255 ? 255 : levels)),
      m_bottom(0),
      m_maxTop(0),
      m_filtered(0),
      m_oneTexel(0),
      m_storageFormat(nullptr),
      m_psm(0),
      m_initialTop(0),
      m_priority(0),
      m_createFlags(0),
      m_isBuffer(tag.isBuffer ? 1u : 0u),
      m_pendingLevels(0),
      m_pendingUncommitted(0),
      m_ownsClut(0),
      m_nextInMemory(nullptr) {
  if (!tag.isBuffer) return;
  m_storageFormat = Utils::retainObject(const_cast<Image::Format*>(format));
  m_psm = PSM_CT16;
  m_maxTop = m_top;
  // Only the top level exists for a buffer: nine levels give bottom 8 and top 9, a side of 256.
  m_bottom = (u8)(m_top ? m_top - 1 : 0);
  m_filtered = 1;
  m_priority = 2;
  finish();
}

// Trims from the top in two passes. The first cuts at the level whose blocks would push the sum
// past halfBlocks(). The second gives up one top level at a time until the texture memory grants
// the bytes. It may end with m_top equal to m_bottom, a texture without levels.
void Ps2Texture::fitToMemory(u32) {
  Ps2TextureMemory* memory = m_device->textureMemory();
  u32 blocks = 0;
  for (u32 n = m_bottom; n < m_top; ++n) {
    blocks += levelBlocksForFit(n);
    if (blocks > memory->halfBlocks()) {
      m_top = (u8)n;
      break;
    }
  }
  u32 bytes = 0;
  for (u32 n = m_bottom; n < m_top; ++n) bytes += levelBytes(n);
  while (bytes > 0 && !memory->reserve(bytes)) {
    --m_top;
    bytes -= levelBytes(m_top);
  }
}

// The order matters: the level records come first, because fewer than asked for lower m_top, and
// the lock slots are sized from that result. The storage comes last, as it takes over the levels
// and the palette.
void Ps2Texture::finish() {
  m_initialTop = m_top;
  const u32 count = m_top > m_bottom ? m_top - m_bottom : 0;
  m_levels = new (std::nothrow)
      Ps2TextureLevels(count, m_bottom, m_storageFormat, m_psm, m_device, this, m_isBuffer == 0);
  if (m_levels && m_levels->count() < count) m_top = (u8)(m_bottom + m_levels->count());
  m_device->textureMemory()->addTexture(this);
  resizeLocked(m_top > m_bottom ? m_top - m_bottom : 0);
  const u16 flags = (u16)((m_isBuffer ? Ps2TextureStorage::BUFFER : 0) | (m_ownsClut ? Ps2TextureStorage::OWNS_CLUT : 0));
  m_storage = new (std::nothrow) Ps2TextureStorage(this, m_device, m_levels, m_clut, flags);
}

// If a frame still uses the storage, it stays behind with the levels and palette, marked as
// released, and becomes deletable on its last unuse().
Ps2Texture::~Ps2Texture() {
  m_device->textureMemory()->removeTexture(this);
  if (m_storage) {
    m_storage->markReleased();
    if (m_storage->mayDelete()) delete m_storage;
  } else {
    // No storage took them over: the levels and an own palette go here.
    delete m_levels;
    if (m_ownsClut && m_clut) {
      m_device->textureMemory()->removeClut(m_clut);
      delete m_clut;
    }
  }
  releaseLocked(0);
  m_lockedLevels.clear();
  Utils::releaseObject(m_storageFormat);
}

void Ps2Texture::releaseLocked(u32 from) {
  for (u32 i = from; i < m_lockedLevels.count(); ++i) {
    Utils::releaseObject(m_lockedLevels[i]);
    m_lockedLevels[i] = nullptr;
  }
}

// The slots beyond n are released before the vector shrinks, or their references would be lost.
// New slots are nulled because lockLevel takes null to mean unlocked.
void Ps2Texture::resizeLocked(u32 n) {
  releaseLocked(n);
  const u32 old = m_lockedLevels.count();
  // Without memory the slots stay as they are: levels above lock nothing.
  if (!m_lockedLevels.resize(n)) return;
  for (u32 i = old; i < n; ++i) m_lockedLevels[i] = nullptr;
}

void Ps2Texture::setPriority(u32 priority) {
  m_priority = priority;
  m_device->textureMemory()->reorderTexture(this);
}

// Answers null for a level outside the range, one already locked or one without a slot. Levels
// still pending may be locked too, since that is how they get filled. The slot keeps its own
// reference until commitLevel; with bottom 3, level 5 uses slot 2.
Image::Pixmap* Ps2Texture::lockLevel(u32 n) {
  if (!m_levels) return nullptr;
  // A one-texel texture maps every n to its single level, and a lock still open is dropped rather
  // than refused.
  if (m_oneTexel) {
    n = m_bottom;
    if (!m_lockedLevels.isEmpty() && m_lockedLevels[0]) {
      Utils::releaseObject(m_lockedLevels[0]);
      m_lockedLevels[0] = nullptr;
    }
  }
  if (n < m_bottom || n >= (u32)m_top + m_pendingLevels) return nullptr;
  const u32 slot = n - m_bottom;
  if (slot >= m_lockedLevels.count() || m_lockedLevels[slot]) return nullptr;
  Image::Pixmap* pixmap = m_levels->lockPixmap(n, m_bottom);
  if (!pixmap) return nullptr;
  m_lockedLevels[slot] = Utils::retainObject(pixmap);
  return pixmap;
}

ZyResult Ps2Texture::commitLevel(u32 n) {
  if (m_oneTexel) n = m_bottom;
  if (n < m_bottom || n >= (u32)m_top + m_pendingLevels) return ZY_E_FAIL;
  const u32 slot = n - m_bottom;
  if (slot >= m_lockedLevels.count() || !m_lockedLevels[slot]) return ZY_E_FAIL;
  Image::Pixmap* pixmap = m_lockedLevels[slot];
  if (m_oneTexel) {
    // Copies the texel at (0, 0) over a 2x2 square, as the caller filled only that one.
    const u32 c = m_storageFormat->getPixel(0, 0, pixmap);
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 2; ++x) m_storageFormat->setPixel(x, y, c, pixmap);
  }
  Utils::releaseObject(pixmap);
  m_lockedLevels[slot] = nullptr;
  // Pending levels become visible all together, when the last is committed. With top 6 and two
  // pending, the first commit changes nothing and the second moves top to 8.
  if (n >= m_top && m_pendingUncommitted && --m_pendingUncommitted == 0) {
    m_top = (u8)(m_top + m_pendingLevels);
    m_pendingLevels = 0;
    resizeLocked(m_top - m_bottom);
    m_levels->setUsable(m_top - m_bottom);
  }
  return ZY_OK;
}

// Answers 0 when the new levels are ready to be locked and filled, 1 when memory is short now, and
// 2 when there is nothing to add. Only one batch can be pending at a time.
int Ps2Texture::requestLevels(u32 count) {
  if (m_oneTexel || m_pendingLevels || m_top == m_maxTop || !m_levels) return 2;
  if (m_top < m_bottom) {
    ++m_top;
    return 2;
  }
  u32 newTop = m_top + count;
  // Clamps to the limit: top 6, count 5 and limit 9 give newTop 11, so count drops by 2 to 3.
  if (newTop > m_maxTop) {
    count -= newTop - m_maxTop;
    newTop = m_maxTop;
  }
  if (count == 0) return 2;
  u32 bytes = 0, blocks = 0;
  for (u32 n = m_top; n < newTop; ++n) {
    bytes += levelBytes(n);
    blocks += levelBlocksForFit(n);
  }
  Ps2TextureMemory* memory = m_device->textureMemory();
  // Too large for the GS share whatever the free memory, so the limit is lowered and later
  // requests stop short of this size.
  if (blocks + m_levels->uploadBlocks() > memory->halfBlocks()) {
    m_maxTop = (u8)(newTop - 1);
    return 2;
  }
  if (!memory->reserveFor(this, bytes)) return 1;
  // The texture is off the memory's list while its levels change size; both ways out put it back.
  memory->removeTexture(this);
  if (!m_levels->resize(newTop - m_bottom, m_bottom)) {
    // Back to what it held before.
    m_levels->resize(m_top - m_bottom, m_bottom);
    memory->addTexture(this);
    return 1;
  }
  // The added levels hold no picture yet, so only the old ones stay usable until commitLevel
  // raises the count.
  m_levels->setUsable(m_top - m_bottom);
  resizeLocked(newTop - m_bottom);
  m_pendingLevels = m_pendingUncommitted = (u16)count;
  memory->addTexture(this);
  return 0;
}

// Goes straight to the level records and takes no lock slot, so there is nothing to commit
// afterwards.
Image::Pixmap* Ps2Texture::lockTopLevel() {
  if (!m_levels) return nullptr;
  Image::Pixmap* pixmap = m_levels->lockPixmap(m_top ? m_top - 1u : 0u, m_bottom);
  return pixmap;
}

// Refuses to drop the last level or to touch levels that a frame still uses. A pending level goes
// before a committed one, so the visible picture shrinks last.
int Ps2Texture::dropTopLevel() {
  if (!m_levels || m_bottom + 1 >= m_top || (m_storage && m_storage->inUse())) return 0;
  if (m_pendingLevels) {
    --m_pendingLevels;
    if (m_pendingUncommitted) --m_pendingUncommitted;
  } else {
    --m_top;
  }
  const u32 count = m_top + m_pendingLevels - m_bottom;
  resizeLocked(count);
  m_levels->resize(count, m_bottom);
  if (m_levels->usable() > (u32)(m_top - m_bottom)) m_levels->setUsable((u32)(m_top - m_bottom));
  return 1;
}

// Leaves m_top equal to m_bottom, the empty state in which writeUploads transfers nothing. Levels
// return through requestLevels.
int Ps2Texture::dropAllLevels() {
  if (!m_levels || (m_storage && m_storage->inUse())) return 0;
  m_top = m_bottom;
  m_pendingLevels = m_pendingUncommitted = 0;
  resizeLocked(0);
  m_levels->resize(0, m_bottom);
  return 1;
}

u32 Ps2Texture::getTransferCount() {
  return (m_levels ? m_levels->transfers() : 0) + (m_clut ? 1 : 0);
}

int Ps2Texture::shrinkUpload() { return m_levels && m_levels->shrinkUpload() ? 1 : 0; }

void Ps2Texture::resetUpload() {
  if (m_levels) m_levels->resetUpload();
}

// Exclusive, like m_top; the largest uploaded level is one below it.
u32 Ps2Texture::getUploadTop() const { return m_bottom + (m_levels ? m_levels->uploadCount() : 0); }

u32 Ps2Texture::getLevelGsBlock(u32 n) const {
  const Ps2TextureLevel* r = m_levels && n >= m_bottom ? m_levels->record(n - m_bottom) : nullptr;
  return r ? r->gsBlock : 0;
}

u32 Ps2Texture::getUploadBlocks() const {
  return (m_levels ? m_levels->uploadBlocks() : 0) + (m_clut ? m_clut->gsBlocks() : 0);
}

u32 Ps2Texture::getResidentBytes() const { return m_levels ? 16 * m_levels->totalQwords() : 0; }

// The palette goes into GS memory directly after the levels, at the block their upload answers.
// The levels also advance index, so the palette's packet takes the next entry of packets.
u32 Ps2Texture::writeUploads(DmaChain& chain, u32 gsBlock, Qword** packets) {
  if (m_isBuffer || !m_levels || m_top <= m_bottom) return 0;
  u32 index = 0;
  const u32 after = m_levels->writeUploads(chain, gsBlock, packets, &index);
  u32 bytes = m_levels->uploadBytes();
  if (m_clut) {
    m_clut->writeUpload(chain, after, packets[index]);
    bytes += m_clut->qwords() * 16;
  }
  return bytes;
}

}  // namespace Draw

// ---------------------------------------------------------------- buffer texture

namespace Draw {

Ps2BufferTexture::Ps2BufferTexture(Ps2DisplayDevice* device, u32 formatId, u32 log2Side)
    : Ps2Texture(device, log2Side + 1, Image::getFormat((int)formatId), BufferTag{true}) {}

void Ps2BufferTexture::setGsBlock(u32 block) {
  if (Ps2TextureLevel* r = levels() ? levels()->record(0) : nullptr) r->gsBlock = block;
}

// Sends a packet that starts a GS-to-memory transfer, turns the bus round, receives the data into
// a staging buffer and copies that into a new pixmap. It waits for the hardware throughout, and
// answers null when memory runs out.
Image::Pixmap* Ps2BufferTexture::lockTopLevel() {
  Ps2DisplayDevice* device = this->device();
  Ps2DmaManager* manager = device->dmaManager();
  const u32 n = getUploadTop() - 1;
  const u32 side = 1u << n;
  const u32 bits = (u32)storageFormat()->bitsPerPixel();
  const u32 bytes = (side * side * bits + 7) / 8;
  u32 qwords = (bytes + 15) / 16, chunks = 1;
  // Splits the picture into equal bands that fit one transfer. A 512x512 picture at 16 bits is
  // 32768 quadwords, so it becomes two chunks of 16384, each of 256 rows and 1024 blocks.
  while (qwords > 32767) {
    qwords /= 2;
    chunks *= 2;
  }
  const u32 staging = manager->allocate(bytes, DMA_UNCACHED_ACCELERATED);
  const u32 packetAddress = manager->allocate(9 * 16, DMA_UNCACHED_ACCELERATED);
  if (!staging || !packetAddress) {
    manager->free(staging);
    manager->free(packetAddress);
    return nullptr;
  }
  const u32 rows = side / chunks;
  const u32 blocksPerChunk = (bytes / chunks + 255) / 256;
  Qword* packet = dmaView<Qword>(packetAddress, 9 * 16);
  Ps2PacketPools::writeVuHeader(packet, 5);
  setAd(packet[4], GS_TRXPOS, 0);
  setAd(packet[5], GS_TRXREG, (u64)side | (u64)rows << 32);
  setAd(packet[6], GS_FINISH, 0);
  // Writing GS_TRXDIR starts the transfer, so it must follow the other registers. packet[3] is
  // filled in the loop, as its block differs for each chunk.
  setAd(packet[7], GS_TRXDIR, 1);
  packet[8] = *device->packetPools()->registerStartPacket();
  // Everything drawn into the buffer reaches GS memory.
  device->present();
  device->present();
  const u64 imr = gsGetImr();
  gsPutImr(imr | 0x200);
  u32 block = getLevelGsBlock(n), at = staging;
  for (u32 c = 0; c < chunks; ++c) {
    // Clears the finish bit first, or the wait below would see the one left by an earlier chunk.
    hw::regWrite64(hw::GS_CSR, 2);
    setAd(packet[3], GS_BITBLTBUF, (u64)block | (u64)((side + 63) / 64) << 16 | (u64)psm() << 24);
    armDmaChannel(DMA_CH_VIF1);
    eeFlushCache(0);
    dmaSendNormal(DMA_CH_VIF1, packetAddress, 9, 1);
    waitDmaChannel(DMA_CH_VIF1);
    // The bus may turn only after the GS has worked through the packet.
    while (!(hw::regRead64(hw::GS_CSR) & 2)) {
    }
    setGsTransferDirection(1);
    armDmaChannel(DMA_CH_VIF1);
    eeFlushCache(0);
    dmaSendNormal(DMA_CH_VIF1, at, qwords, 0);
    waitDmaChannel(DMA_CH_VIF1);
    // Back to the normal direction inside the loop, because the next chunk's packet has to reach
    // the GS.
    setGsTransferDirection(0);
    block += blocksPerChunk;
    at += bytes / chunks;
  }
  Image::Pixmap* pixmap = new (std::nothrow) Image::Pixmap(side, side, storageFormat());
  if (pixmap && pixmap->hasPixels()) std::memcpy(pixmap->pixels(), dmaView<u8>(staging, bytes), bytes);
  manager->free(packetAddress);
  manager->free(staging);
  gsPutImr(imr);
  return pixmap;
}

}  // namespace Draw
