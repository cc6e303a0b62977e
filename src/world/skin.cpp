/*
 * Keeps bone weights for a mesh's wedges in one flat array and reads them back. The slots of wedge
 * w run from w * m_influences up to, but not including, (w + 1) * m_influences. setWeight grows
 * the array just as far as the wedge it writes, so the array may end before the pool's last wedge
 * and the readers check for that.
 */
#include "world/skin.h"

#include "kernel/store/storedarray.h"

ZY_DECLARE_EMBEDDED(ZytSkinWeight, nullptr, ZY_FIELD("I", bone), ZY_FIELD("F", weight))

ZY_DECLARE_STORED(ZytSkin, "LZytMesh;",
                  ZY_FIELD("i", m_influences),
                  ZY_FIELD("I", m_weightCount),
                  ZY_NAMED_FIELD("*(weightCount)LZytSkinWeight;", "weights", m_weights),
                  ZY_TRANSIENT("I", m_weightRoom))

ZytSkin::ZytSkin(u32 influences) : m_influences(influences), m_weightCount(0), m_weights(nullptr), m_weightRoom(0) {}

ZytSkin::ZytSkin(const OID* id)
    : ZytMesh(id), m_influences(0), m_weightCount(0), m_weights(nullptr), m_weightRoom(0) {}

ZytSkin::~ZytSkin() { StoredArray<Weight>(m_weights, m_weightCount, m_weightRoom).clear(); }

void ZytSkin::prepareSave(int) { StoredArray<Weight>(m_weights, m_weightCount, m_weightRoom).compact(); }

ZyResult ZytSkin::setWeight(u32 w, s32 b, float x) {
  if (x == 0.0f) return ZY_OK;
  const ZytWedgeAllocator* pools = allocator();
  if (!pools || w >= pools->wedgeCount() || m_influences == 0) return ZY_E_INVALIDARG;
  // Worked in 64 bits, so a large w cannot wrap before the range check. With 4 influences, wedge 2
  // has slots 8 to 11 and needs a count of 12.
  const u64 start = (u64)w * m_influences, end = start + m_influences;
  if (end > 0xFFFFFFFFu) return ZY_E_INVALIDARG;
  StoredArray<Weight> weights(m_weights, m_weightCount, m_weightRoom);
  if (m_weightCount < end) {
    if (!weights.reserve((u32)end)) return ZY_E_OUTOFMEMORY;
    while (m_weightCount < end) weights.append(Weight());
  }
  for (u64 i = start; i < end; ++i) {
    if (m_weights[i].weight == 0.0f || m_weights[i].bone == b) {
      m_weights[i] = Weight(b, x);
      return ZY_OK;
    }
  }
  return ZY_E_INVALIDARG;
}

float ZytSkin::getWeight(u32 w, s32 b) const {
  const u64 start = (u64)w * m_influences, end = start + m_influences;
  if (m_influences == 0 || !m_weights || m_weightCount < end) return 0.0f;
  for (u64 i = start; i < end; ++i)
    if (m_weights[i].bone == b) return m_weights[i].weight;
  return 0.0f;
}

u32 ZytSkin::getBone(u32 w, u32 s) const {
  const u64 i = (u64)w * m_influences + s;
  return m_weights && i < m_weightCount ? (u32)m_weights[i].bone : 0;
}

u32 ZytSkin::getBoneCount() const {
  const ZytWedgeAllocator* pools = allocator();
  // Starting at 0 makes a skin without weights answer 1. The 64 bits keep the final + 1 from
  // overflowing for the greatest bone number.
  s64 largest = 0;
  if (pools && m_weights)
    for (u32 w = 0; w < pools->wedgeCount(); ++w)
      for (u32 s = 0; s < m_influences; ++s) {
        const u64 i = (u64)w * m_influences + s;
        if (i >= m_weightCount) break;
        if (m_weights[i].bone > largest) largest = m_weights[i].bone;
      }
  return (u32)(largest + 1);
}
