// The GIF on the host: three paths into the GS. PATH1 takes whole packets
// from VU1 data memory (XGKICK), PATH2 the DIRECT data of VIF1, PATH3 the
// GIF DMA channel. Tags in PACKED (register descriptors and A+D) and IMAGE
// format become an ordered stream of GS register writes and image data in a
// sink, by default the machine's GS model.
//
// PATH3 runs packet by packet: a mask (VIF1 MSKPATH3 or GIF_MODE) takes
// effect at its next packet end.
#pragma once

#include <cstddef>
#include <cstdint>

namespace gs {
class Gs;
}

namespace hw {

class GifSink {
 public:
  virtual ~GifSink() = default;
  virtual void gsWrite(uint32_t reg, uint64_t value) = 0;
  virtual void gsImage(const void* qwords, size_t count) = 0;
};

// The GS of the machine.
gs::Gs& gsModel();
// Routes GIF output to sink (null: back to the GS model).
void gifSetSink(GifSink* sink);

enum GifPath { GIF_PATH1 = 1, GIF_PATH2 = 2, GIF_PATH3 = 3 };

// XGKICK: the packet that starts at data-memory quadword `address` of a
// memory of `memQwords` quadwords; fails loudly when it runs past the end.
void gifKickPath1(const uint32_t (*memory)[4], uint32_t memQwords, uint32_t address);
// One quadword of VIF1 DIRECT data.
void gifFeedPath2(const void* qword);
// PATH3: quadwords from the GIF channel, taken until one ends a packet
// (EOP done: ended) or all are taken; answers how many were taken.
size_t gifFeedPath3(const void* qwords, size_t count, bool& ended);
// PATH3 is inside a packet (between a tag and its packet's end).
bool gifPath3InPacket();
// PATH3 may start a packet (not masked).
bool gifPath3Open();
// VIF1 MSKPATH3.
void gifSetVifMask(bool masked);

uint32_t gifReadStat();
void gifWriteCtrl(uint32_t value);
void gifWriteMode(uint32_t value);
uint32_t gifReadMode();
// Back to the state after power-on; the sink is kept.
void gifResetModel();

}  // namespace hw
