#include "hw/gs.h"

#include <cstdlib>
#include <cstring>

#include "hw/gsdraw.h"

namespace gs {

namespace {

using ull = unsigned long long;

float asFloat(uint32_t w) {
  float f;
  std::memcpy(&f, &w, 4);
  return f;
}

uint32_t transferBits(uint32_t psm) { return psmGeometry(psm).transferBits; }

// Index of CLUT entry i inside a 16 x 16 table: bits 3 and 4 exchanged.
uint32_t clutPosition(uint32_t i) { return (i & 0xE7) | ((i & 8) << 1) | ((i & 16) >> 1); }

void checkInside(const AddressTable& t, const char* what, uint64_t value, uint32_t x0, uint32_t w, uint32_t y0,
                 uint32_t h) {
  if (x0 + w > kMaxCoord || y0 + h > kMaxCoord)
    fail("GS: %s=0x%016llx: rectangle %ux%u at (%u,%u) past the 2048-pixel space", what, (ull)value, w, h, x0, y0);
  const uint64_t end = t.endByte(x0, w, y0, h);
  if (end > kMemBytes)
    fail("GS: %s=0x%016llx: %ux%u at (%u,%u) in %s reaches byte 0x%llx, past local memory", what, (ull)value, w, h,
         x0, y0, psmName(t.psm()), (ull)end);
}

}  // namespace

Picture::~Picture() { std::free(rgb_); }

void Picture::resize(uint32_t width, uint32_t height) {
  std::free(rgb_);
  width_ = width;
  height_ = height;
  rgb_ = static_cast<uint8_t*>(std::calloc(size_t(width) * height * 3 + 1, 1));
  if (!rgb_) fail("GS: out of host memory for a %ux%u picture", width, height);
}

Gs::Gs() : ds_(new DrawState) { mem_.clear(); }

Gs::~Gs() {
  std::free(readData_);
  delete ds_;
}

void Gs::writeRegister(uint32_t address, uint64_t v) {
  switch (address) {
    case PRIM:
      prim_ = v;
      queued_ = 0;
      ds_->valid = false;
      return;
    case RGBAQ: rgbaq_ = v; return;
    case ST: st_ = v; return;
    case FOG: fog_ = v; return;
    case XYZ2: kick(v, false); return;
    case XYZF2: kick(v, true); return;
    case NOP: return;
    case TEXFLUSH: return;  // the model has no texture cache
    case FINISH: csr_ |= kCsrFinish; return;  // drawing is already complete
    default: break;
  }
  ds_->valid = false;
  switch (address) {
    case TEX0_1:
    case TEX0_2:
      ctx_[address - TEX0_1].tex0 = v;
      loadClut(v);
      return;
    case CLAMP_1:
    case CLAMP_2: ctx_[address - CLAMP_1].clamp = v; return;
    case TEX1_1:
    case TEX1_2: ctx_[address - TEX1_1].tex1 = v; return;
    case XYOFFSET_1:
    case XYOFFSET_2: ctx_[address - XYOFFSET_1].xyoffset = v; return;
    case PRMODECONT: prmodecont_ = v; return;
    case PRMODE: prmode_ = v; return;
    case MIPTBP1_1:
    case MIPTBP1_2: ctx_[address - MIPTBP1_1].miptbp1 = v; return;
    case MIPTBP2_1:
    case MIPTBP2_2: ctx_[address - MIPTBP2_1].miptbp2 = v; return;
    case TEXA: texa_ = v; return;
    case FOGCOL: fogcol_ = v; return;
    case SCISSOR_1:
    case SCISSOR_2: ctx_[address - SCISSOR_1].scissor = v; return;
    case ALPHA_1:
    case ALPHA_2: ctx_[address - ALPHA_1].alpha = v; return;
    case DIMX: dimx_ = v; return;
    case DTHE: dthe_ = v; return;
    case COLCLAMP: colclamp_ = v; return;
    case TEST_1:
    case TEST_2: ctx_[address - TEST_1].test = v; return;
    case PABE: pabe_ = v; return;
    case FRAME_1:
    case FRAME_2: ctx_[address - FRAME_1].frame = v; return;
    case ZBUF_1:
    case ZBUF_2: ctx_[address - ZBUF_1].zbuf = v; return;
    case BITBLTBUF: bitbltbuf_ = v; return;
    case TRXPOS: trxpos_ = v; return;
    case TRXREG: trxreg_ = v; return;
    case TRXDIR: startTransfer(v); return;
    case SCANMSK:
    case FBA_1:
    case FBA_2:
      // Zero is the behaviour the model has; anything else is not modelled.
      if (v == 0) return;
      break;
    default: break;
  }
  fail("GS: unsupported register write: address 0x%02x value 0x%016llx", address, (ull)v);
}

void Gs::kick(uint64_t xyz, bool withFog) {
  const uint64_t attr = primAttributes();
  const Context& c = ctx_[bits(attr, 9, 1)];
  Vertex v;
  v.x = int32_t(bits(xyz, 0, 16)) - int32_t(bits(c.xyoffset, 0, 16));
  v.y = int32_t(bits(xyz, 16, 16)) - int32_t(bits(c.xyoffset, 32, 16));
  v.z = withFog ? uint32_t(bits(xyz, 32, 24)) : uint32_t(xyz >> 32);
  v.f = withFog ? int32_t(xyz >> 56) : int32_t(fog_ >> 56);
  v.r = int32_t(bits(rgbaq_, 0, 8));
  v.g = int32_t(bits(rgbaq_, 8, 8));
  v.b = int32_t(bits(rgbaq_, 16, 8));
  v.a = int32_t(bits(rgbaq_, 24, 8));
  v.q = asFloat(uint32_t(rgbaq_ >> 32));
  v.s = asFloat(uint32_t(st_));
  v.t = asFloat(uint32_t(st_ >> 32));

  const uint32_t type = uint32_t(prim_ & 7);
  if (type == 0 || type == 7) fail("GS: unsupported primitive PRIM=0x%016llx", (ull)prim_);
  if (!ds_->valid || ds_->attr != attr) prepare(*ds_, attr);
  switch (type) {
    case 1:  // line
    case 6:  // sprite
      queue_[queued_++] = v;
      if (queued_ == 2) {
        if (type == 1)
          drawLine(*ds_, queue_[0], queue_[1]);
        else
          drawSprite(*ds_, queue_[0], queue_[1]);
        queued_ = 0;
      }
      break;
    case 2:  // line strip
      if (queued_ == 1) drawLine(*ds_, queue_[0], v);
      queue_[0] = v;
      queued_ = 1;
      break;
    case 3:  // triangle
      queue_[queued_++] = v;
      if (queued_ == 3) {
        drawTriangle(*ds_, queue_[0], queue_[1], queue_[2]);
        queued_ = 0;
      }
      break;
    case 4:  // triangle strip
      if (queued_ < 2) {
        queue_[queued_++] = v;
      } else {
        drawTriangle(*ds_, queue_[0], queue_[1], v);
        queue_[0] = queue_[1];
        queue_[1] = v;
      }
      break;
    case 5:  // triangle fan
      if (queued_ < 2) {
        queue_[queued_++] = v;
      } else {
        drawTriangle(*ds_, queue_[0], queue_[1], v);
        queue_[1] = v;
      }
      break;
    default: break;
  }
}

uint64_t Gs::primAttributes() const {
  // Bits 3-10 of PRIM, or of PRMODE when PRMODECONT selects it.
  const uint64_t src = (prmodecont_ & 1) ? prim_ : prmode_;
  return src & 0x7F8;
}

void Gs::loadClut(uint64_t tex0) {
  const uint32_t psm = uint32_t(bits(tex0, 20, 6));
  const uint32_t cbp = uint32_t(bits(tex0, 37, 14));
  const uint32_t cld = uint32_t(bits(tex0, 61, 3));
  bool load = false;
  switch (cld) {
    case 0: break;
    case 1: load = true; break;
    case 2: load = true; cbp0_ = cbp; break;
    case 3: load = true; cbp1_ = cbp; break;
    case 4: load = cbp != cbp0_; cbp0_ = cbp; break;
    case 5: load = cbp != cbp1_; cbp1_ = cbp; break;
    default: fail("GS: unsupported CLUT load control in TEX0=0x%016llx", (ull)tex0);
  }
  if (!load || (psm != PSMT8 && psm != PSMT4)) return;
  if (bits(tex0, 51, 4) != PSMCT32 || bits(tex0, 55, 1) != 0)
    fail("GS: unsupported CLUT storage (CPSM %u, CSM %u) in TEX0=0x%016llx", unsigned(bits(tex0, 51, 4)),
         unsigned(bits(tex0, 55, 1)), (ull)tex0);
  AddressTable t;
  t.set(PSMCT32, cbp, 1);
  if (psm == PSMT8) {
    checkInside(t, "TEX0", tex0, 0, 16, 0, 16);
    for (uint32_t i = 0; i < 256; ++i) {
      const uint32_t p = clutPosition(i);
      clut_[i] = mem_.read(PSMCT32, t.unit(p % 16, p / 16));
    }
  } else {
    checkInside(t, "TEX0", tex0, 0, 8, 0, 2);
    const uint32_t csa = uint32_t(bits(tex0, 56, 5));
    for (uint32_t i = 0; i < 16; ++i) clut_[(csa * 16 + i) & 255] = mem_.read(PSMCT32, t.unit(i % 8, i / 8));
  }
}

void Gs::startTransfer(uint64_t trxdir) {
  const uint32_t xdir = uint32_t(trxdir & 3);
  if (xdir == 3) {
    xfer_.active = false;
    return;
  }
  if (xfer_.active)
    fail("GS: TRXDIR=0x%016llx while a host-to-local transfer still expects %llu pixels", (ull)trxdir,
         (ull)(xfer_.total - xfer_.next));
  if (xdir == 2) fail("GS: unsupported local-to-local transfer, TRXDIR=0x%016llx", (ull)trxdir);
  const uint32_t w = uint32_t(bits(trxreg_, 0, 12)), h = uint32_t(bits(trxreg_, 32, 12));
  if (bits(trxpos_, 59, 2) != 0)
    fail("GS: unsupported transfer direction in TRXPOS=0x%016llx", (ull)trxpos_);
  if (w == 0 || h == 0) fail("GS: empty transfer, TRXREG=0x%016llx", (ull)trxreg_);
  const bool toLocal = xdir == 0;
  const uint32_t bp = uint32_t(bits(bitbltbuf_, toLocal ? 32 : 0, 14));
  const uint32_t bw = uint32_t(bits(bitbltbuf_, toLocal ? 48 : 16, 6));
  const uint32_t psm = uint32_t(bits(bitbltbuf_, toLocal ? 56 : 24, 6));
  const uint32_t x0 = uint32_t(bits(trxpos_, toLocal ? 32 : 0, 11));
  const uint32_t y0 = uint32_t(bits(trxpos_, toLocal ? 48 : 16, 11));
  if (!psmSupported(psm)) fail("GS: unsupported storage mode in BITBLTBUF=0x%016llx", (ull)bitbltbuf_);
  if (bw == 0) fail("GS: zero buffer width in BITBLTBUF=0x%016llx", (ull)bitbltbuf_);
  xferTable_.set(psm, bp, bw);
  checkInside(xferTable_, "BITBLTBUF", bitbltbuf_, x0, w, y0, h);

  if (toLocal) {
    xfer_.active = true;
    xfer_.psm = psm;
    xfer_.x0 = x0;
    xfer_.y0 = y0;
    xfer_.w = w;
    xfer_.h = h;
    xfer_.next = 0;
    xfer_.total = uint64_t(w) * h;
    xfer_.carryLen = 0;
    return;
  }
  // Local to host: the whole rectangle is packed now and handed out by readBack.
  const uint64_t bytes = (uint64_t(w) * h * transferBits(psm) + 7) / 8;
  const uint64_t qwords = (bytes + 15) / 16;
  std::free(readData_);
  readData_ = static_cast<uint8_t*>(std::calloc(qwords * 16, 1));
  if (!readData_) fail("GS: out of host memory for a read-back of %llu bytes", (ull)bytes);
  readCount_ = qwords;
  readPos_ = 0;
  const uint32_t tb = transferBits(psm);
  uint64_t n = 0;
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x, ++n) {
      const uint32_t v = mem_.read(psm, xferTable_.unit(x0 + x, y0 + y));
      if (tb == 4) {
        readData_[n >> 1] |= uint8_t(v << ((n & 1) * 4));
      } else {
        const uint32_t nb = tb / 8;
        for (uint32_t i = 0; i < nb; ++i) readData_[n * nb + i] = uint8_t(v >> (8 * i));
      }
    }
  }
}

void Gs::writeImage(const void* qwords, size_t count) {
  const uint8_t* src = static_cast<const uint8_t*>(qwords);
  const uint32_t tb = transferBits(xfer_.active ? xfer_.psm : PSMCT32);
  for (size_t q = 0; q < count; ++q, src += 16) {
    if (!xfer_.active)
      fail("GS: IMAGE data without a host-to-local transfer (BITBLTBUF=0x%016llx TRXREG=0x%016llx)",
           (ull)bitbltbuf_, (ull)trxreg_);
    uint8_t buf[36];
    std::memcpy(buf, xfer_.carry, xfer_.carryLen);
    std::memcpy(buf + xfer_.carryLen, src, 16);
    const uint32_t len = xfer_.carryLen + 16;
    uint32_t pos = 0;
    if (tb == 4) {
      while (pos < len && xfer_.next < xfer_.total) {
        for (uint32_t half = 0; half < 2 && xfer_.next < xfer_.total; ++half, ++xfer_.next) {
          const uint32_t x = xfer_.x0 + uint32_t(xfer_.next % xfer_.w), y = xfer_.y0 + uint32_t(xfer_.next / xfer_.w);
          mem_.write(xfer_.psm, xferTable_.unit(x, y), (buf[pos] >> (half * 4)) & 0xF);
        }
        ++pos;
      }
    } else {
      const uint32_t nb = tb / 8;
      while (pos + nb <= len && xfer_.next < xfer_.total) {
        uint32_t v = 0;
        for (uint32_t i = 0; i < nb; ++i) v |= uint32_t(buf[pos + i]) << (8 * i);
        const uint32_t x = xfer_.x0 + uint32_t(xfer_.next % xfer_.w), y = xfer_.y0 + uint32_t(xfer_.next / xfer_.w);
        mem_.write(xfer_.psm, xferTable_.unit(x, y), v);
        pos += nb;
        ++xfer_.next;
      }
    }
    if (xfer_.next == xfer_.total) {
      xfer_.active = false;  // the rest of this quadword is padding
      xfer_.carryLen = 0;
    } else {
      xfer_.carryLen = len - pos;
      std::memcpy(xfer_.carry, buf + pos, xfer_.carryLen);
    }
  }
}

size_t Gs::readBack(void* out, size_t maxQwords) {
  const size_t n = readBackPending() < maxQwords ? readBackPending() : maxQwords;
  if (n) std::memcpy(out, readData_ + readPos_ * 16, n * 16);
  readPos_ += n;
  return n;
}

namespace {

struct Circuit {
  bool on = false;
  AddressTable table;
  uint32_t psm = 0, dbx = 0, dby = 0, w = 0, h = 0, dx = 0, dy = 0, magh = 0;
  int32_t ox = 0, oy = 0;
};

void setupCircuit(Circuit& c, bool on, uint64_t dispfb, uint64_t display) {
  c.on = on;
  if (!on) return;
  c.psm = uint32_t(bits(dispfb, 15, 5));
  if (c.psm != PSMCT32 && c.psm != PSMCT24 && c.psm != PSMCT16 && c.psm != PSMCT16S)
    fail("GS: unsupported display storage mode in DISPFB=0x%016llx", (ull)dispfb);
  const uint32_t fbw = uint32_t(bits(dispfb, 9, 6));
  c.dbx = uint32_t(bits(dispfb, 32, 11));
  c.dby = uint32_t(bits(dispfb, 43, 11));
  c.dx = uint32_t(bits(display, 0, 12));
  c.dy = uint32_t(bits(display, 12, 11));
  c.magh = uint32_t(bits(display, 23, 4));
  const uint32_t magv = uint32_t(bits(display, 27, 2));
  c.w = (uint32_t(bits(display, 32, 12)) + 1) / (c.magh + 1);
  c.h = (uint32_t(bits(display, 44, 11)) + 1) / (magv + 1);
  if (fbw == 0 || c.w == 0 || c.h == 0)
    fail("GS: empty display, DISPFB=0x%016llx DISPLAY=0x%016llx", (ull)dispfb, (ull)display);
  c.table.set(c.psm, uint32_t(bits(dispfb, 0, 9)) * kBlocksPerPage, fbw);
  checkInside(c.table, "DISPFB", dispfb, c.dbx, c.w, c.dby, c.h);
}

void circuitPixel(const LocalMemory& mem, const Circuit& c, int32_t x, int32_t y, const uint8_t* bg, uint8_t out[3]) {
  const int32_t cx = x - c.ox, cy = y - c.oy;
  if (!c.on || cx < 0 || cy < 0 || uint32_t(cx) >= c.w || uint32_t(cy) >= c.h) {
    std::memcpy(out, bg, 3);
    return;
  }
  const uint32_t v = mem.read(c.psm, c.table.unit(c.dbx + uint32_t(cx), c.dby + uint32_t(cy)));
  if (c.psm == PSMCT16 || c.psm == PSMCT16S) {
    out[0] = uint8_t((v & 31) << 3);
    out[1] = uint8_t(((v >> 5) & 31) << 3);
    out[2] = uint8_t(((v >> 10) & 31) << 3);
  } else {
    out[0] = uint8_t(v);
    out[1] = uint8_t(v >> 8);
    out[2] = uint8_t(v >> 16);
  }
}

}  // namespace

bool Gs::readOut(Picture& pic) const {
  const uint64_t pmode = priv_.pmode;
  Circuit c[2];
  setupCircuit(c[0], pmode & 1, priv_.dispfb1, priv_.display1);
  setupCircuit(c[1], pmode & 2, priv_.dispfb2, priv_.display2);
  if (!c[0].on && !c[1].on) {
    pic.resize(0, 0);
    return false;
  }
  const bool both = c[0].on && c[1].on;
  if (both && !(pmode & 0x20)) fail("GS: unsupported merge (alpha from circuit 1), PMODE=0x%016llx", (ull)pmode);
  // Circuits are placed relative to each other by their display positions.
  uint32_t minDx = 0xFFFFFFFF, minDy = 0xFFFFFFFF;
  for (const Circuit& k : c) {
    if (!k.on) continue;
    minDx = k.dx < minDx ? k.dx : minDx;
    minDy = k.dy < minDy ? k.dy : minDy;
  }
  uint32_t width = 0, height = 0;
  for (Circuit& k : c) {
    if (!k.on) continue;
    k.ox = int32_t((k.dx - minDx) / (k.magh + 1));
    k.oy = int32_t(k.dy - minDy);
    width = uint32_t(k.ox) + k.w > width ? uint32_t(k.ox) + k.w : width;
    height = uint32_t(k.oy) + k.h > height ? uint32_t(k.oy) + k.h : height;
  }
  pic.resize(width, height);
  const uint8_t bg[3] = {uint8_t(priv_.bgcolor), uint8_t(priv_.bgcolor >> 8), uint8_t(priv_.bgcolor >> 16)};
  const uint32_t alp = uint32_t(bits(pmode, 8, 8));
  const bool slbg = pmode & 0x80;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* o = pic.rgb() + (size_t(y) * width + x) * 3;
      uint8_t p1[3], p2[3];
      if (!both) {
        circuitPixel(mem_, c[0].on ? c[0] : c[1], int32_t(x), int32_t(y), bg, o);
        continue;
      }
      circuitPixel(mem_, c[0], int32_t(x), int32_t(y), bg, p1);
      if (slbg)
        std::memcpy(p2, bg, 3);
      else
        circuitPixel(mem_, c[1], int32_t(x), int32_t(y), bg, p2);
      for (int i = 0; i < 3; ++i) o[i] = uint8_t((p1[i] * alp + p2[i] * (256 - alp)) >> 8);
    }
  }
  return true;
}

}  // namespace gs
