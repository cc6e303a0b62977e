/*
 * Packets move through four lists. A released one waits in the release list of the current parity,
 * reaches ready at a later frame switch, and drops to free if nothing takes it before the next.
 * Takes drain ready first, then free, and allocate when both are empty. frameSwitch has to run
 * once a frame, since it drives both the delay and the trimming.
 */
#include "drawps2/packetpool.h"

#include "drawps2/dma.h"

namespace Draw {

Ps2PacketPool::Ps2PacketPool(const char* name, Ps2DmaManager* manager, u32 kind, u32 entryBytes,
                             Fill fill)
    : m_name(name),
      m_manager(manager),
      m_kind(kind),
      m_entryBytes(entryBytes),
      m_fill(fill),
      m_fillWithContext(nullptr),
      m_context(nullptr),
      m_parity(0),
      m_freeSum(0),
      m_frameCount(0),
      m_live(0) {}

Ps2PacketPool::Ps2PacketPool(const char* name, Ps2DmaManager* manager, u32 kind, u32 entryBytes,
                             void* context, FillWithContext fill)
    : Ps2PacketPool(name, manager, kind, entryBytes, nullptr) {
  m_fillWithContext = fill;
  m_context = context;
}

Ps2PacketPool::~Ps2PacketPool() {
  for (Ps2List<Qword>* list : {&m_free, &m_ready, &m_release[0], &m_release[1]})
    while (!list->isEmpty()) giveBack(list->pop());
}

Qword* Ps2PacketPool::makePacket() {
  const u32 address = m_manager->allocate(m_entryBytes, m_kind);
  if (!address) return nullptr;
  Qword* packet = dmaView<Qword>(address, m_entryBytes);
  ++m_live;
  if (m_fill)
    m_fill(packet);
  else if (m_fillWithContext)
    m_fillWithContext(packet, m_context);
  return packet;
}

void Ps2PacketPool::giveBack(Qword* packet) {
  m_manager->free(dmaAddress(packet));
  --m_live;
}

Qword* Ps2PacketPool::take(Qword* releaseFirst) {
  if (releaseFirst) m_release[m_parity].push(releaseFirst);
  if (m_ready.isEmpty()) {
    if (!m_free.isEmpty()) return m_free.pop();
    return makePacket();
  }
  return m_ready.pop();
}

Qword* Ps2PacketPool::takeForFrame() {
  Qword* packet = take(nullptr);
  if (packet) m_release[m_parity].push(packet);
  return packet;
}

void Ps2PacketPool::release(Qword* packet) {
  if (packet) m_release[m_parity].push(packet);
}

// A packet released at parity 0 is untouched by the switch to 1 and reaches ready at the switch
// back to 0. Ready is emptied into free first, so free gathers what went unused.
void Ps2PacketPool::frameSwitch() {
  m_parity ^= 1;
  m_free.splice(m_ready);
  m_freeSum += m_free.count();
  if (++m_frameCount == TRIM_FRAMES) {
    // The average free count of the period is given back: a sum of 300 over 60 switches gives 5,
    // capped at what free holds now.
    u32 n = m_freeSum / TRIM_FRAMES;
    if (n > m_free.count()) n = m_free.count();
    while (n--) giveBack(m_free.pop());
    m_freeSum = 0;
    m_frameCount = 0;
  }
  m_ready.splice(m_release[m_parity]);
}

}  // namespace Draw
