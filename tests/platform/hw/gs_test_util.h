// Helpers for the GS model tests: register values and transfers.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "hw/gs.h"

namespace gstest {

// Packs fields into GS register values and uses them to move pixels in and out of local memory,
// set up a draw target, fill rectangles and show a buffer. The packers shift without range checks,
// so an oversized field spills into its neighbour. Units differ: transfer and texture pointers
// count blocks, frame and depth pointers count pages, and buffer widths count 64 pixels.
inline uint64_t bitbltDst(uint32_t dbp, uint32_t dbw, uint32_t dpsm) {
  return uint64_t(dbp) << 32 | uint64_t(dbw) << 48 | uint64_t(dpsm) << 56;
}
inline uint64_t bitbltSrc(uint32_t sbp, uint32_t sbw, uint32_t spsm) {
  return uint64_t(sbp) | uint64_t(sbw) << 16 | uint64_t(spsm) << 24;
}
inline uint64_t trxpos(uint32_t sx, uint32_t sy, uint32_t dx, uint32_t dy) {
  return uint64_t(sx) | uint64_t(sy) << 16 | uint64_t(dx) << 32 | uint64_t(dy) << 48;
}
inline uint64_t trxreg(uint32_t w, uint32_t h) { return uint64_t(w) | uint64_t(h) << 32; }

// Rounds up to whole bytes: three 4-bit pixels are 12 bits, and (12 + 7) / 8 gives 2.
inline uint32_t transferBytes(uint32_t psm, uint32_t w, uint32_t h) {
  return (w * h * gs::psmGeometry(psm).transferBits + 7) / 8;
}

// Host-to-local transfer of data (padded to whole quadwords with 0xEE).
inline void upload(gs::Gs& g, uint32_t psm, uint32_t bp, uint32_t bw, uint32_t x, uint32_t y, uint32_t w, uint32_t h,
                   const std::vector<uint8_t>& data) {
  g.writeRegister(gs::BITBLTBUF, bitbltDst(bp, bw, psm));
  g.writeRegister(gs::TRXPOS, trxpos(0, 0, x, y));
  g.writeRegister(gs::TRXREG, trxreg(w, h));
  // Writing TRXDIR starts the transfer, so the buffer, position and size registers have to be set
  // before it.
  g.writeRegister(gs::TRXDIR, 0);
  std::vector<uint8_t> padded(data);
  padded.resize((data.size() + 15) / 16 * 16, 0xEE);
  g.writeImage(padded.data(), padded.size() / 16);
}

// Local-to-host transfer; answers the transfer's bytes (no padding).
inline std::vector<uint8_t> download(gs::Gs& g, uint32_t psm, uint32_t bp, uint32_t bw, uint32_t x, uint32_t y,
                                     uint32_t w, uint32_t h) {
  g.writeRegister(gs::BITBLTBUF, bitbltSrc(bp, bw, psm));
  g.writeRegister(gs::TRXPOS, trxpos(x, y, 0, 0));
  g.writeRegister(gs::TRXREG, trxreg(w, h));
  g.writeRegister(gs::TRXDIR, 1);
  // The pending count is in whole quadwords and is there only once TRXDIR has started the
  // transfer; the last resize cuts the padding off.
  std::vector<uint8_t> out(g.readBackPending() * 16);
  g.readBack(out.data(), out.size() / 16);
  out.resize(transferBytes(psm, w, h));
  return out;
}

inline uint64_t frame(uint32_t fbp, uint32_t fbw, uint32_t psm, uint32_t fbmsk = 0) {
  return uint64_t(fbp) | uint64_t(fbw) << 16 | uint64_t(psm) << 24 | uint64_t(fbmsk) << 32;
}
// The format field has four bits, so the upper bits of the PSMZ constants are dropped. zmsk true
// stops depth writes.
inline uint64_t zbuf(uint32_t zbp, uint32_t psm, bool zmsk) {
  return uint64_t(zbp) | uint64_t(psm & 0xF) << 24 | uint64_t(zmsk) << 32;
}
// Both x limits come before the y limits, and all are inclusive: a 128-pixel width ends at 127.
inline uint64_t scissor(uint32_t x0, uint32_t x1, uint32_t y0, uint32_t y1) {
  return uint64_t(x0) | uint64_t(x1) << 16 | uint64_t(y0) << 32 | uint64_t(y1) << 48;
}
// Takes sixteenths of a pixel, unlike the whole-pixel ox and oy of xyz.
inline uint64_t xyoffset(uint32_t x, uint32_t y) { return uint64_t(x) | uint64_t(y) << 32; }
inline uint64_t rgbaq(uint32_t r, uint32_t g, uint32_t b, uint32_t a, float q = 1.0f) {
  uint32_t qb;
  std::memcpy(&qb, &q, 4);
  return uint64_t(r) | uint64_t(g) << 8 | uint64_t(b) << 16 | uint64_t(a) << 24 | uint64_t(qb) << 32;
}
inline uint64_t st(float s, float t) {
  uint32_t sb, tb;
  std::memcpy(&sb, &s, 4);
  std::memcpy(&tb, &t, 4);
  return uint64_t(sb) | uint64_t(tb) << 32;
}
// Window pixel coordinates (fractions allowed) to XYZ2 with offset (ox, oy).
inline uint64_t xyz(double x, double y, uint32_t z, uint32_t ox = 0, uint32_t oy = 0) {
  // Rounds to the nearest sixteenth: x = 10.5 with ox = 1984 gives 31744 + 168 = 31912. The sum
  // must stay within 0 to 65535, as y starts at bit 16.
  const uint32_t fx = uint32_t(ox * 16 + x * 16 + 0.5), fy = uint32_t(oy * 16 + y * 16 + 0.5);
  return uint64_t(fx) | uint64_t(fy) << 16 | uint64_t(z) << 32;
}
inline uint64_t tex0(uint32_t tbp, uint32_t tbw, uint32_t psm, uint32_t tw, uint32_t th, uint32_t tcc, uint32_t tfx,
                     uint32_t cbp = 0, uint32_t cld = 0) {
  // tw and th are log2 sizes. th straddles bit 32, so it is widened before the shift: th = 6 sets
  // bits 31 and 32.
  return uint64_t(tbp) | uint64_t(tbw) << 14 | uint64_t(psm) << 20 | uint64_t(tw) << 26 | uint64_t(th) << 30 |
         uint64_t(tcc) << 34 | uint64_t(tfx) << 35 | uint64_t(cbp) << 37 | uint64_t(cld) << 61;
}

// Frame scenes: a sprite-drawn buffer and the display set-up that shows it.

// Draw state for a w x h buffer at page fbp, as the engine's buffers set it.
inline void target(gs::Gs& g, uint32_t fbp, uint32_t w, uint32_t h, uint32_t psm) {
  g.writeRegister(gs::FRAME_1, frame(fbp, w / 64, psm));
  g.writeRegister(gs::SCISSOR_1, scissor(0, w - 1, 0, h - 1));
  g.writeRegister(gs::XYOFFSET_1, xyoffset((2048 - w / 2) * 16, (2048 - h / 2) * 16));
  g.writeRegister(gs::TEST_1, 0x30000);
  // Depth writes are masked, so the depth pointer of 0 cannot damage a frame at that page.
  g.writeRegister(gs::ZBUF_1, zbuf(0, gs::PSMZ32, true));
  g.writeRegister(gs::PRMODECONT, 1);
  g.writeRegister(gs::COLCLAMP, 1);
}

// w and h must be those given to target, so that the vertex offset cancels XYOFFSET_1.
inline void rect(gs::Gs& g, uint32_t w, uint32_t h, double x0, double y0, double x1, double y1, uint32_t r, uint32_t gg,
          uint32_t b) {
  g.writeRegister(gs::PRIM, 6);
  g.writeRegister(gs::RGBAQ, rgbaq(r, gg, b, 0x80));
  g.writeRegister(gs::XYZ2, xyz(x0, y0, 0, 2048 - w / 2, 2048 - h / 2));
  g.writeRegister(gs::XYZ2, xyz(x1, y1, 0, 2048 - w / 2, 2048 - h / 2));
}

// The display set-up of a screen buffer at page fbp.
inline void display(gs::Gs& g, int mode, uint32_t fbp, uint32_t w, uint32_t h, uint32_t psm) {
  // magh is 2560 / w rounded up, less one: w = 640 gives 3, w = 512 gives 4, which is five clocks
  // a pixel.
  const uint64_t dx = 636 + 10, dy = 50 - 10, magh = (2559 + w) / w - 1, dw = 2559;
  const uint64_t fb = fbp | uint64_t(w / 64) << 9 | uint64_t(psm) << 15;
  const uint64_t disp = dx | dy << 12 | magh << 23 | dw << 32;
  if (mode == 0) {
    g.setDispfb2(fb);
    g.setDisplay2(disp | uint64_t(h - 1) << 44);
    g.setPmode(0x66);
    g.setSmode2(2);
  } else {
    // Circuit 2 starts one line further down and shows one line fewer, so it stays inside the
    // buffer; blending both circuits mixes each line with the next.
    g.setDispfb2(fb | 1ull << 43);
    g.setDispfb1(fb);
    g.setDisplay2(disp | uint64_t(h - 2) << 44);
    g.setDisplay1(disp | uint64_t(h - 1) << 44);
    g.setPmode(0x8067);
    g.setSmode2(1);
  }
}

}  // namespace gstest
