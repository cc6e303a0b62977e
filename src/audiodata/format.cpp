/*
 * Holds a format as seven numeric fields, a mask telling which of them are set, and an optional
 * block of codec data. Setters store a value and its mask bit together, and matching and merging
 * look only at fields whose bits are set. Merging into an empty record is also how copies are
 * made. Container names and header parsing are passed on to the manager, which is fetched for the
 * length of each call.
 */
#include "audiodata/format.h"

#include <cstring>
#include <new>

#include "audiodata/manager.h"

namespace AudioData {

FormatImpl::FormatImpl() : m_mask(0), m_codecData(nullptr), m_codecDataSize(0) {
  for (u32& f : m_fields) f = 0;
}

FormatImpl::~FormatImpl() { delete[] m_codecData; }

void FormatImpl::registerFactory() {
  Com::registerClassFactory(CLSID_FormatImpl, new (std::nothrow) Com::NonAggregatableClassFactory<FormatImpl>);
}

// Bit i of the mask belongs to field i, so setChannels(2) stores 2 in field 5 and sets bit 0x20.
// The index is not checked and must lie in 0 to 6.
ZyResult FormatImpl::setField(int index, u32 value) {
  m_fields[index] = value;
  m_mask |= 1u << index;
  return ZY_OK;
}

// Another Format may be a different implementation, so its fields are read through the interface.
// The order must stay that of m_fields.
u32 FormatImpl::fieldOf(Format* format, int index) {
  switch (index) {
    case 0: return format->containerKind();
    case 1: return format->codeType();
    case 2: return format->bitRate();
    case 3: return format->bitsPerSample();
    case 4: return format->blockAlign();
    case 5: return format->channels();
    default: return format->headerSize();
  }
}

ZyResult FormatImpl::setValidMask(u32 mask) {
  m_mask = mask;
  return ZY_OK;
}

// Only the mask changes: the getter still returns the old value, and setting the bit again through
// setValidMask brings it back into use.
ZyResult FormatImpl::clearValid(u32 bits) {
  m_mask &= ~bits;
  return ZY_OK;
}

ZyResult FormatImpl::containerSubtype(String& out) {
  if (!(m_mask & FORMAT_CONTAINER)) return E_UNKNOWN_CONTAINER;
  ManagerRef manager;
  return manager ? manager->containerSubtype(containerKind(), out) : E_UNKNOWN_CONTAINER;
}

ZyResult FormatImpl::containerShortName(String& out) {
  if (!(m_mask & FORMAT_CONTAINER)) return E_UNKNOWN_CONTAINER;
  ManagerRef manager;
  return manager ? manager->containerShortName(containerKind(), out) : E_UNKNOWN_CONTAINER;
}

ZyResult FormatImpl::setCodecData(const void* bytes, u32 size) {
  u8* copy = nullptr;
  if (size && bytes) {
    // Without memory the old data stays.
    copy = new (std::nothrow) u8[size];
    if (!copy) return ZY_E_OUTOFMEMORY;
    std::memcpy(copy, bytes, size);
  }
  adoptCodecData(copy, copy ? size : 0);
  return ZY_OK;
}

// Takes ownership and frees the old block, so bytes must not be the block already held.
void FormatImpl::adoptCodecData(u8* bytes, u32 size) {
  delete[] m_codecData;
  m_codecData = bytes;
  m_codecDataSize = size;
}

// Copies at most size bytes and reports ZY_OK even when cut short; callers ask codecDataSize first
// to get it all.
ZyResult FormatImpl::getCodecData(void* buffer, u32 size) {
  const u32 n = size < m_codecDataSize ? size : m_codecDataSize;
  if (n && buffer) std::memcpy(buffer, m_codecData, n);
  return ZY_OK;
}

ZyResult FormatImpl::readFrom(AudioDataLocation* location, u32* dataSize) {
  ManagerRef manager;
  return manager ? manager->readHeader(location, this, dataSize) : E_NOT_RECOGNISED;
}

// Returns 0 only if a field set on both sides and selected by mask differs. A field set on one
// side is no mismatch, and neither is a null other.
int FormatImpl::matches(Format* other, u32 mask) {
  if (!other) return 1;
  const u32 both = mask & m_mask & other->validMask();
  for (int i = 0; i < kFields; ++i)
    if ((both & (1u << i)) && m_fields[i] != fieldOf(other, i)) return 0;
  return 1;
}

// Fields already set here win and only gaps are filled, but codec data from other, if it has any,
// replaces the data held here.
ZyResult FormatImpl::merge(Format* other) {
  if (!other || other == this) return ZY_OK;
  if (!matches(other, m_mask)) return E_FORMAT_CONFLICT;
  // The codec data's copy first: without memory nothing changes.
  const u32 size = other->codecDataSize();
  u8* copy = size ? new (std::nothrow) u8[size] : nullptr;
  if (size && !copy) return ZY_E_OUTOFMEMORY;
  const u32 theirs = other->validMask();
  for (int i = 0; i < kFields; ++i) {
    const u32 bit = 1u << i;
    if (!(m_mask & bit) && (theirs & bit)) setField(i, fieldOf(other, i));
  }
  if (size == 0) return ZY_OK;
  other->getCodecData(copy, size);
  adoptCodecData(copy, size);
  return ZY_OK;
}

Format* newFormat() {
  Format* f = nullptr;
  create(CLSID_FormatImpl, &f);
  return f;
}

// The new format has no fields set, so the merge cannot conflict and fails only for want of
// memory. A null source gives an empty format.
Format* copyFormat(Format* source) {
  Format* f = newFormat();
  if (f && source && ZY_FAILED(f->merge(source))) {
    release(f);
    return nullptr;
  }
  return f;
}

}  // namespace AudioData
