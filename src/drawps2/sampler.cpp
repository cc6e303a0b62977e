/*
 * Records hardware status words from a timer 1 interrupt and shows them as coloured strips over
 * the picture. The constructor builds GS packets with fixed geometry; sample() and the mark
 * methods then fill arrays indexed by the shared sample count, and draw() rewrites colours and
 * marks in the packets and sends them on VIF1. The interrupt is masked while draw() or reset()
 * works on that shared state. Samples accumulate until reset() or until the capacity is reached.
 */
#include "drawps2/sampler.h"

#include <new>

#include "drawps2/device.h"
#include "drawps2/display.h"
#include "drawps2/dma.h"
#include "drawps2/packets.h"
#include "ee/kernel.h"
#include "ee/libgraph.h"
#include "hw/regbus.h"

namespace Draw {

namespace {

constexpr u32 kVblankMarkQwords = 2 + 2 + 3 * Ps2GpuSampler::VBLANK_MARKS;  // 19
constexpr u32 kVifMarkQwords = 2 + 2 + 3 * Ps2GpuSampler::VIF_MARKS;        // 304
// RGBAQ of the five segment colours (red in the low byte, Q = 1.0).
const u32 kColours[5] = {0x40808080, 0x4040FF10, 0x40FF4040, 0x4040FFFF, 0x404040FF};
constexpr u32 T1_MODE_VALUE = 0x1C1;  // bus / 16, clear on compare, count, compare interrupt
constexpr u32 T1_EQUF = 0x400;

u64 xyz(u32 x16, u32 y16) { return (u64)(x16 & 0xFFFF) | (u64)(y16 & 0xFFFF) << 16; }

}  // namespace

// Q sits in the upper word, so draw() can recolour a segment by replacing only the low word.
u64 Ps2GpuSampler::colourWord(Colour c) { return (u64)kColours[c] | (u64)0x3F800000 << 32; }

Ps2GpuSampler::Ps2GpuSampler(Ps2DisplayDevice* device, u32 period, u32 capacity)
    : m_device(device),
      m_period(period),
      m_capacity(capacity),
      m_timerHandler(-1),
      m_sampleCount(0),
      m_width(0),
      m_height(0),
      m_step(1),
      m_vifSamples(nullptr),
      m_vuSamples(nullptr),
      m_gifSamples(nullptr),
      m_bars{},
      m_vblankMarks{},
      m_vblankMarkCount(0),
      m_vblankPacket(nullptr),
      m_vifMarks{},
      m_vifMarkCount(0),
      m_vifPacket(nullptr) {
  // Masked until reset() at the end enables it, so that no sample arrives before the arrays and
  // the handler are in place.
  DisableIntc(INTC_TIMER1);
  m_width = device->displayState()->width();
  m_height = device->displayState()->height();
  m_vifSamples = new (std::nothrow) u32[capacity];
  m_vuSamples = new (std::nothrow) u32[capacity];
  m_gifSamples = new (std::nothrow) u32[capacity];
  // Capacity 0 makes sample() store nothing, so a partly failed allocation is never written
  // through.
  if (!m_vifSamples || !m_vuSamples || !m_gifSamples) m_capacity = 0;
  buildPackets();
  m_timerHandler = AddIntcHandler2(INTC_TIMER1, Ps2DisplayDevice::onTimerSample, 0, this);
  hw::regWrite32(hw::T1_COMP, period);
  hw::regWrite32(hw::T1_COUNT, 0);
  hw::regWrite32(hw::T1_MODE, T1_MODE_VALUE);
  reset();
}

Ps2GpuSampler::~Ps2GpuSampler() {
  // The interrupt goes off and its handler is removed before the arrays that sample() writes are
  // deleted.
  DisableIntc(INTC_TIMER1);
  if (m_timerHandler >= 0) RemoveIntcHandler(INTC_TIMER1, m_timerHandler);
  hw::regWrite32(hw::T1_MODE, 0);
  delete[] m_vifSamples;
  delete[] m_vuSamples;
  delete[] m_gifSamples;
  freePackets();
}

void Ps2GpuSampler::freePackets() {
  Ps2DmaManager* manager = m_device->dmaManager();
  for (Qword*& bar : m_bars) {
    if (bar) manager->free(dmaAddress(bar));
    bar = nullptr;
  }
  for (Qword** p : {&m_vblankPacket, &m_vifPacket}) {
    if (*p) manager->free(dmaAddress(*p));
    *p = nullptr;
  }
}

u32 Ps2GpuSampler::segmentX(u32 segment) const {
  const u32 span = m_width > 60 ? m_width - 60 : 0;
  // Answers sixteenths of a pixel. At width 640 the span is 580, the left edge (2068 - 290) * 16 =
  // 28448, and each segment 9280 / 1000 = 9 sixteenths wide, rounded down.
  return (2068 - span / 2) * 16 + segment * (span * 16 / SEGMENTS);
}

void Ps2GpuSampler::buildPackets() {
  freePackets();
  Ps2DmaManager* manager = m_device->dmaManager();
  const auto make = [manager](u32 qwords) -> Qword* {
    const u32 address = manager->allocate(qwords * 16, DMA_UNCACHED_ACCELERATED);
    return address ? dmaView<Qword>(address, qwords * 16) : nullptr;
  };
  static const u32 kBarY[3] = {2070, 2080, 2090};
  for (u32 b = 0; b < 3; ++b) {
    Qword* p = m_bars[b] = make(BAR_QWORDS);
    if (!p) continue;
    Ps2PacketPools::writeDirectHeader(p, 2);
    setAd(p[2], GS_TEST_1, 0);
    setAd(p[3], GS_PRIM, 6);
    // This header fills quadwords 4 and 5, so the colour of segment i is at 6 + 3 * i, which
    // draw() and segmentColour() rely on; 6 + 3 * 1000 makes BAR_QWORDS.
    Ps2PacketPools::writeDirectHeader(p + 4, 3 * SEGMENTS);
    const u32 y0 = (kBarY[b] - m_height / 2) * 16, y1 = (kBarY[b] + 8 - m_height / 2) * 16;
    for (u32 i = 0; i < SEGMENTS; ++i) {
      setAd(p[6 + 3 * i], GS_RGBAQ, colourWord(IDLE));
      setAd(p[7 + 3 * i], GS_XYZ2, xyz(segmentX(i), y0));
      setAd(p[8 + 3 * i], GS_XYZ2, xyz(segmentX(i + 1), y1));
    }
  }
  m_vblankPacket = make(kVblankMarkQwords);
  m_vifPacket = make(kVifMarkQwords);
}

void Ps2GpuSampler::placeMarks(Qword* packet, const u32* marks, u32 count, u32 capacity, u32 rgba, u32 y0,
                               u32 y1) {
  if (!packet) return;
  Ps2PacketPools::writeDirectHeader(packet, 2 + 3 * capacity);
  setAd(packet[2], GS_TEST_1, 0);
  setAd(packet[3], GS_PRIM, 1);
  for (u32 i = 0; i < capacity; ++i) {
    Qword* q = packet + 4 + 3 * i;
    if (i >= count) {
      // Unused slots write nothing that draws.
      for (u32 k = 0; k < 3; ++k) setAd(q[k], GS_NOP, 0);
      continue;
    }
    // Undoes the sampling step of draw(): with step 4 a mark at sample 100 lands on segment 25.
    // Marks beyond the last segment are held at the bar's right end.
    const u32 segment = m_step ? marks[i] / m_step : 0;
    const u32 x = segmentX(segment < SEGMENTS ? segment : (u32)SEGMENTS);
    setAd(q[0], GS_RGBAQ, (u64)rgba | (u64)0x3F800000 << 32);
    setAd(q[1], GS_XYZ2, xyz(x, y0));
    setAd(q[2], GS_XYZ2, xyz(x, y1));
  }
}

// Bar 0 is VIF1, bar 1 is VU1 and the last the GIF. Wait bits are tested before busy bits, so a
// unit that is both shows as WAITING. For the GIF the two bits give the active path, with PATH1
// shown as BUSY.
Ps2GpuSampler::Colour Ps2GpuSampler::colourOf(u32 bar, u32 sample) const {
  if (bar == 0) {
    const u32 s = m_vifSamples[sample];
    if ((s >> 2) & 3) return WAITING;
    return (s & 3) ? BUSY : IDLE;
  }
  if (bar == 1) {
    const u32 v = m_vuSamples[sample];
    if (v & (1u << 12)) return WAITING;
    return (v & (1u << 8)) ? BUSY : IDLE;
  }
  switch ((m_gifSamples[sample] >> 10) & 3) {
    case 1: return BUSY;
    case 2: return PATH2;
    case 3: return PATH3;
    default: return IDLE;
  }
}

u64 Ps2GpuSampler::segmentColour(u32 bar, u32 segment) const {
  const Qword* p = m_bars[bar % 3];
  return p ? qwordLow(p[6 + 3 * (segment % SEGMENTS)]) : 0;
}

void Ps2GpuSampler::draw() {
  DisableIntc(INTC_TIMER1);
  Ps2DisplayState* state = m_device->displayState();
  // Coordinates are baked into the packets, so a change of display size needs new ones.
  if (state->width() != m_width || state->height() != m_height) {
    m_width = state->width();
    m_height = state->height();
    buildPackets();
  }
  for (u32 b = 0; b < 3; ++b) {
    Qword* p = m_bars[b];
    if (!p) continue;
    for (u32 i = 0; i < SEGMENTS; ++i) {
      // One sample in m_step is shown: with step 4 segment 10 takes sample 40 and 41 to 43 are
      // passed over. Segments past the last sample are IDLE.
      const u32 sample = i * m_step;
      const Colour c = sample < m_sampleCount ? colourOf(b, sample) : IDLE;
      p[6 + 3 * i].w[0] = kColours[c];
    }
  }
  // Vertical blank marks reach 8 lines above the first bar and 8 below the last; VIF1 marks are 4
  // lines shorter at each end.
  const u32 top = 2062 - m_height / 2, bottom = 2106 - m_height / 2;
  placeMarks(m_vblankPacket, m_vblankMarks, m_vblankMarkCount, VBLANK_MARKS, 0x40FF10FF, top * 16, bottom * 16);
  placeMarks(m_vifPacket, m_vifMarks, m_vifMarkCount, VIF_MARKS, 0x40FFFFFF, (top + 4) * 16, (bottom - 4) * 16);
  DmaChain* chain = m_device->dmaManager()->newChain(DMA_UNCACHED_ACCELERATED, DMA_CH_VIF1);
  if (chain) {
    if (m_vblankPacket) chain->addRef(dmaAddress(m_vblankPacket), kVblankMarkQwords);
    if (m_vifPacket) chain->addRef(dmaAddress(m_vifPacket), kVifMarkQwords);
    for (Qword* bar : m_bars)
      if (bar) chain->addRef(dmaAddress(bar), BAR_QWORDS);
    chain->terminate();
    armDmaChannel(DMA_CH_VIF1);
    chain->kick();
    // The packets are reused by the next draw(), so the transfer must be over before anything
    // rewrites them.
    dmaWaitChannelPolling(DMA_CH_VIF1);
  }
  EnableIntc(INTC_TIMER1);
}

void Ps2GpuSampler::reset() {
  DisableIntc(INTC_TIMER1);
  m_sampleCount = 0;
  m_vblankMarkCount = 0;
  m_vifMarkCount = 0;
  EnableIntc(INTC_TIMER1);
}

void Ps2GpuSampler::markVerticalBlank() {
  // A mark's position is the number of samples taken so far; marks beyond the table are dropped.
  if (m_vblankMarkCount < VBLANK_MARKS) m_vblankMarks[m_vblankMarkCount++] = m_sampleCount;
}

void Ps2GpuSampler::markVif1Interrupt() {
  if (m_vifMarkCount < VIF_MARKS) m_vifMarks[m_vifMarkCount++] = m_sampleCount;
}

void Ps2GpuSampler::sample() {
  const u32 vif = hw::regRead32(hw::VIF1_STAT);
  const u32 vu = eeVuStatusWord();
  const u32 gif = hw::regRead32(hw::GIF_STAT);
  if (m_sampleCount < m_capacity) {
    m_vifSamples[m_sampleCount] = vif;
    m_vuSamples[m_sampleCount] = vu;
    m_gifSamples[m_sampleCount] = gif;
    ++m_sampleCount;
  }
  // Writing 1 to the compare flag clears it. This is done even when the arrays are full, so the
  // interrupt is still acknowledged.
  hw::regWrite32(hw::T1_MODE, hw::regRead32(hw::T1_MODE) | T1_EQUF);
}

}  // namespace Draw
