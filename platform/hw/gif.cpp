#include "hw/gif.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "hw/gs.h"
#include "hw/hostmem.h"
#include "hw/hwfatal.h"

namespace hw {
namespace {

class GsModelSink : public GifSink {
 public:
  void gsWrite(uint32_t reg, uint64_t value) override { gsModel().writeRegister(reg, value); }
  void gsImage(const void* qwords, size_t count) override { gsModel().writeImage(qwords, count); }
};

// Parser state of one path.
struct PathState {
  bool inTag = false;      // a tag's data is being read
  bool inPacket = false;   // between a tag and its packet's end
  bool eop = false;
  uint32_t flg = 0;
  uint32_t nloop = 0;      // loops left
  uint32_t nreg = 0;
  uint32_t regIndex = 0;
  uint64_t regs = 0;
};

struct Gif {
  GsModelSink modelSink;
  GifSink* sink = nullptr;
  PathState path[4];
  uint64_t q = 0x3F800000;  // Q from the last packed ST, float 1.0
  bool vifMask = false;     // MSKPATH3
  uint32_t mode = 0;        // GIF_MODE: bit 0 M3R, bit 2 IMT
};

Gif& gif() {
  static Gif g;
  return g;
}

GifSink& sink() {
  Gif& g = gif();
  return g.sink ? *g.sink : static_cast<GifSink&>(g.modelSink);
}

const char* pathName(int path) {
  return path == 1 ? "PATH1" : path == 2 ? "PATH2" : "PATH3";
}

void writePacked(uint32_t reg, const uint64_t lo, const uint64_t hi) {
  GifSink& s = sink();
  Gif& g = gif();
  switch (reg) {
    case 0x0:  // PRIM
      s.gsWrite(gs::PRIM, lo & 0x7FF);
      break;
    case 0x1: {  // RGBAQ
      const uint64_t r = lo & 0xFF, gr = (lo >> 32) & 0xFF, b = hi & 0xFF, a = (hi >> 32) & 0xFF;
      s.gsWrite(gs::RGBAQ, r | gr << 8 | b << 16 | a << 24 | (g.q & 0xFFFFFFFFu) << 32);
      break;
    }
    case 0x2:  // ST, keeping Q for the next RGBAQ
      g.q = hi & 0xFFFFFFFFu;
      s.gsWrite(gs::ST, lo);
      break;
    case 0x3:  // UV
      s.gsWrite(gs::UV, (lo & 0x3FFF) | ((lo >> 32) & 0x3FFF) << 16);
      break;
    case 0x4: {  // XYZF2 / XYZF3
      const uint64_t x = lo & 0xFFFF, y = (lo >> 32) & 0xFFFF;
      const uint64_t z = (hi >> 4) & 0xFFFFFF, f = (hi >> 36) & 0xFF;
      const bool adc = (hi >> 47) & 1;
      s.gsWrite(adc ? gs::XYZF3 : gs::XYZF2, x | y << 16 | z << 32 | f << 56);
      break;
    }
    case 0x5: {  // XYZ2 / XYZ3
      const uint64_t x = lo & 0xFFFF, y = (lo >> 32) & 0xFFFF, z = hi & 0xFFFFFFFFu;
      const bool adc = (hi >> 47) & 1;
      s.gsWrite(adc ? gs::XYZ3 : gs::XYZ2, x | y << 16 | z << 32);
      break;
    }
    case 0x6: case 0x7: case 0x8: case 0x9: case 0xC: case 0xD:
      s.gsWrite(reg, lo);
      break;
    case 0xA:  // FOG
      s.gsWrite(gs::FOG, ((hi >> 36) & 0xFF) << 56);
      break;
    case 0xE:  // A+D
      s.gsWrite(uint32_t(hi & 0xFF), lo);
      break;
    case 0xF:  // NOP
      break;
    default:
      hwFatal("GIF: register descriptor 0x%X is not supported", reg);
  }
}

void readTag(int path, PathState& p, uint64_t lo, uint64_t hi) {
  const uint32_t nloop = uint32_t(lo & 0x7FFF);
  const bool eop = (lo >> 15) & 1;
  const bool pre = (lo >> 46) & 1;
  const uint32_t prim = uint32_t((lo >> 47) & 0x7FF);
  const uint32_t flg = uint32_t((lo >> 58) & 3);
  const uint32_t nreg = uint32_t(lo >> 60);
  // Bits 16-45 are unused by every tag; data read as a tag shows there.
  if ((lo & 0x00003FFFFFFF0000ull) != 0 || (lo == 0 && hi == 0))
    hwFatal("GIF %s: malformed tag %016llx %016llx", pathName(path), (unsigned long long)hi,
            (unsigned long long)lo);
  if (flg == 1) hwFatal("GIF %s: REGLIST tags are not supported", pathName(path));
  p.nloop = nloop;
  p.eop = eop;
  p.flg = flg;
  p.nreg = nreg ? nreg : 16;
  p.regs = hi;
  p.regIndex = 0;
  p.inPacket = true;
  if (flg == 0 && pre) sink().gsWrite(gs::PRIM, prim);
  p.inTag = nloop != 0;
  if (!p.inTag && eop) p.inPacket = false;
}

// Feeds one quadword to a path; answers true when it completed a packet.
bool feed(int path, const void* qword) {
  PathState& p = gif().path[path];
  uint64_t lo, hi;
  std::memcpy(&lo, qword, 8);
  std::memcpy(&hi, static_cast<const uint8_t*>(qword) + 8, 8);
  if (!p.inTag) {
    readTag(path, p, lo, hi);
    return !p.inPacket;
  }
  if (p.flg == 0) {
    writePacked(uint32_t((p.regs >> (4 * p.regIndex)) & 0xF), lo, hi);
    if (++p.regIndex == p.nreg) {
      p.regIndex = 0;
      --p.nloop;
    }
  } else {
    sink().gsImage(qword, 1);
    --p.nloop;
  }
  if (p.nloop == 0) {
    p.inTag = false;
    if (p.eop) {
      p.inPacket = false;
      return true;
    }
  }
  return false;
}

// Feeds quadwords to a path until one completes a packet (ended) or all
// are taken; answers how many it took. The quadwords of an IMAGE run go to
// the sink in one piece.
size_t feedRun(int path, const uint8_t* qwords, size_t count, bool& ended) {
  PathState& p = gif().path[path];
  ended = false;
  size_t i = 0;
  while (i < count) {
    if (!p.inTag || p.flg == 0) {
      ended = feed(path, qwords + 16 * i);
      ++i;
      if (ended) return i;
      continue;
    }
    const size_t n = std::min<size_t>(count - i, p.nloop);
    sink().gsImage(qwords + 16 * i, n);
    i += n;
    p.nloop -= uint32_t(n);
    if (p.nloop == 0) {
      p.inTag = false;
      if (p.eop) {
        p.inPacket = false;
        ended = true;
        return i;
      }
    }
  }
  return i;
}

}  // namespace

gs::Gs& gsModel() {
  static gs::Gs* model = hostmem::make<gs::Gs>();
  return *model;
}

void gifSetSink(GifSink* s) { gif().sink = s; }

void gifKickPath1(const uint32_t (*memory)[4], uint32_t memQwords, uint32_t address) {
  PathState& p = gif().path[1];
  p = PathState();
  uint32_t a = address;
  for (;;) {
    if (a >= memQwords)
      hwFatal("VU1 XGKICK at %u: the GIF packet runs past the end of data memory (quadword %u)",
              address, a);
    const bool ended = feed(1, memory[a]);
    ++a;
    if (ended) return;
  }
}

void gifFeedPath2(const void* qword) { feed(2, qword); }

size_t gifFeedPath3(const void* qwords, size_t count, bool& ended) {
  return feedRun(3, static_cast<const uint8_t*>(qwords), count, ended);
}

bool gifPath3InPacket() { return gif().path[3].inPacket; }

bool gifPath3Open() {
  const Gif& g = gif();
  return !g.vifMask && !(g.mode & 1);
}

void gifSetVifMask(bool masked) { gif().vifMask = masked; }

uint32_t gifReadStat() {
  const Gif& g = gif();
  uint32_t s = 0;
  if (g.mode & 1) s |= 1u << 0;   // M3R
  if (g.vifMask) s |= 1u << 1;    // M3P
  if (g.mode & 4) s |= 1u << 2;   // IMT
  if (g.path[3].inPacket) {
    s |= 1u << 5;                 // IP3: PATH3 interrupted inside a packet
    s |= 3u << 10;                // APATH: PATH3 holds the bus
  }
  return s;
}

void gifWriteCtrl(uint32_t value) {
  if (value & 1) {  // RST
    Gif& g = gif();
    for (PathState& p : g.path) p = PathState();
    g.vifMask = false;
    g.mode = 0;
    g.q = 0x3F800000;
  }
}

void gifWriteMode(uint32_t value) { gif().mode = value & 5; }

uint32_t gifReadMode() { return gif().mode; }

void gifResetModel() {
  Gif& g = gif();
  GifSink* s = g.sink;
  g.~Gif();
  new (&g) Gif;
  g.sink = s;
}

}  // namespace hw
