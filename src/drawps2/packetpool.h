// A recycling pool of same-sized DMA packets. A packet given back returns to
// use only after two frame switches, when the DMA that may still read it has
// been waited for; packets idle for a while go back to the DMA manager.
#pragma once

#include "drawps2/gspacket.h"
#include "drawps2/ps2list.h"
#include "utils/types.h"

namespace Draw {

class Ps2DmaManager;

class Ps2PacketPool {
public:
  // Writes the fixed content of a new packet, once.
  typedef void (*Fill)(Qword* packet);
  typedef void (*FillWithContext)(Qword* packet, void* context);

  Ps2PacketPool(const char* name, Ps2DmaManager* manager, u32 kind, u32 entryBytes, Fill fill);
  Ps2PacketPool(const char* name, Ps2DmaManager* manager, u32 kind, u32 entryBytes, void* context,
                FillWithContext fill);
  // Every packet of every list goes back to the manager.
  ~Ps2PacketPool();

  // releaseFirst (when given) is released before the take. Null only when
  // the manager has no memory.
  Qword* take(Qword* releaseFirst);
  // A packet that comes back by itself two frame switches later.
  Qword* takeForFrame();
  // Null is ignored.
  void release(Qword* packet);
  void frameSwitch();

  const char* name() const { return m_name; }
  u32 entryBytes() const { return m_entryBytes; }
  u32 freeCount() const { return m_free.count(); }
  u32 readyCount() const { return m_ready.count(); }
  // Packets obtained from the manager and not given back.
  u32 liveCount() const { return m_live; }

private:
  enum { TRIM_FRAMES = 60 };
  Qword* makePacket();
  void giveBack(Qword* packet);

  const char* m_name;
  Ps2DmaManager* m_manager;
  u32 m_kind;
  u32 m_entryBytes;
  Fill m_fill;
  FillWithContext m_fillWithContext;
  void* m_context;
  u32 m_parity;
  u32 m_freeSum, m_frameCount;
  Ps2List<Qword> m_free, m_ready;
  Ps2List<Qword> m_release[2];
  u32 m_live;
};

}  // namespace Draw
