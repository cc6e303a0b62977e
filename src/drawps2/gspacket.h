// Words of the console's display path as the PS2 device writes them: DMA
// source-chain tags, VIF codes, GIF tags and GS register numbers.
#pragma once

#include <cstring>

#include "utils/types.h"

namespace Draw {

// One 128-bit quadword.
struct alignas(16) Qword {
  u32 w[4];
};
static_assert(sizeof(Qword) == 16, "a quadword is 16 bytes");

inline u64 qwordLow(const Qword& q) { return (u64)q.w[0] | (u64)q.w[1] << 32; }
inline u64 qwordHigh(const Qword& q) { return (u64)q.w[2] | (u64)q.w[3] << 32; }
inline void setQword(Qword& q, u64 low, u64 high) {
  q.w[0] = (u32)low;
  q.w[1] = (u32)(low >> 32);
  q.w[2] = (u32)high;
  q.w[3] = (u32)(high >> 32);
}
inline void setWords(Qword& q, u32 a, u32 b, u32 c, u32 d) {
  q.w[0] = a;
  q.w[1] = b;
  q.w[2] = c;
  q.w[3] = d;
}
inline u32 floatBits(float f) {
  u32 w;
  std::memcpy(&w, &f, 4);
  return w;
}
inline float bitsFloat(u32 w) {
  float f;
  std::memcpy(&f, &w, 4);
  return f;
}

// DMA source-chain tag ids (bits 28-30 of the tag).
enum DmaTagId : u32 { DMA_NEXT = 2, DMA_REF = 3, DMA_CALL = 5, DMA_RET = 6, DMA_END = 7 };
// Addresses in tags and channel registers carry no segment bits.
constexpr u32 DMA_ADDRESS_MASK = 0x0FFFFFFF;

inline u64 dmaTag(u32 id, u32 qwc, u32 address) {
  return (u64)(qwc & 0xFFFF) | (u64)id << 28 | (u64)(address & DMA_ADDRESS_MASK) << 32;
}
// A ref tag in the form frame code copies: tag in the low half, zero above.
inline void writeRefTag(Qword& q, u32 address, u32 qwc) { setQword(q, dmaTag(DMA_REF, qwc, address), 0); }

// VIF codes.
enum VifCmd : u32 {
  VIF_NOP = 0x00,
  VIF_STCYCL = 0x01,
  VIF_OFFSET = 0x02,
  VIF_BASE = 0x03,
  VIF_STMOD = 0x05,
  VIF_MSKPATH3 = 0x06,
  VIF_FLUSH = 0x11,
  VIF_FLUSHA = 0x13,
  VIF_MSCAL = 0x14,
  VIF_STMASK = 0x20,
  VIF_STROW = 0x30,
  VIF_MPG = 0x4A,
  VIF_DIRECT = 0x50,
  VIF_UNPACK_S32 = 0x60,
  VIF_UNPACK_V2_32 = 0x64,
  VIF_UNPACK_V4_32 = 0x6C,
  VIF_UNPACK_V4_16 = 0x6D,
  VIF_UNPACK_V4_8 = 0x6E,
};
constexpr u32 vifCode(u32 cmd, u32 num, u32 immediate) {
  return cmd << 24 | (num & 0xFF) << 16 | (immediate & 0xFFFF);
}
// UNPACK immediates: relative to TOPS (FLG) and unsigned (USN).
constexpr u32 UNPACK_TOPS = 0x8000;
constexpr u32 UNPACK_UNSIGNED = 0x4000;
constexpr u32 vifStcycl(u32 cl, u32 wl) { return vifCode(VIF_STCYCL, 0, cl | wl << 8); }
constexpr u32 vifMscal(u32 address) { return vifCode(VIF_MSCAL, 0, address); }

// GIF tags: low 64 bits.
enum GifFlg : u32 { GIF_PACKED = 0, GIF_REGLIST = 1, GIF_IMAGE = 2 };
constexpr u64 gifTag(u32 nloop, u32 eop, u32 pre, u32 prim, u32 flg, u32 nreg) {
  return (u64)(nloop & 0x7FFF) | (u64)(eop & 1) << 15 | (u64)(pre & 1) << 46 |
         (u64)(prim & 0x7FF) << 47 | (u64)(flg & 3) << 58 | (u64)(nreg & 0xF) << 60;
}
// The register descriptor of A+D writes.
constexpr u64 GIF_REG_AD = 0xE;

// GS general registers.
enum GsReg : u32 {
  GS_PRIM = 0x00,
  GS_RGBAQ = 0x01,
  GS_ST = 0x02,
  GS_XYZF2 = 0x04,
  GS_XYZ2 = 0x05,
  GS_TEX0_1 = 0x06,
  GS_TEX0_2 = 0x07,
  GS_CLAMP_1 = 0x08,
  GS_CLAMP_2 = 0x09,
  GS_NOP = 0x0F,
  GS_TEX1_1 = 0x14,
  GS_TEX1_2 = 0x15,
  GS_XYOFFSET_1 = 0x18,
  GS_XYOFFSET_2 = 0x19,
  GS_PRMODECONT = 0x1A,
  GS_MIPTBP1_1 = 0x34,
  GS_MIPTBP1_2 = 0x35,
  GS_MIPTBP2_1 = 0x36,
  GS_MIPTBP2_2 = 0x37,
  GS_FOGCOL = 0x3D,
  GS_TEXFLUSH = 0x3F,
  GS_SCISSOR_1 = 0x40,
  GS_SCISSOR_2 = 0x41,
  GS_ALPHA_1 = 0x42,
  GS_ALPHA_2 = 0x43,
  GS_DIMX = 0x44,
  GS_DTHE = 0x45,
  GS_COLCLAMP = 0x46,
  GS_TEST_1 = 0x47,
  GS_TEST_2 = 0x48,
  GS_PABE = 0x49,
  GS_FRAME_1 = 0x4C,
  GS_FRAME_2 = 0x4D,
  GS_ZBUF_1 = 0x4E,
  GS_ZBUF_2 = 0x4F,
  GS_BITBLTBUF = 0x50,
  GS_TRXPOS = 0x51,
  GS_TRXREG = 0x52,
  GS_FINISH = 0x61,
  GS_TRXDIR = 0x53,
};

// One A+D write.
inline void setAd(Qword& q, u32 reg, u64 data) { setQword(q, data, reg); }

// GS pixel storage modes.
enum GsPsm : u32 {
  PSM_CT32 = 0x00,
  PSM_CT24 = 0x01,
  PSM_CT16 = 0x02,
  PSM_CT16S = 0x0A,
  PSM_T8 = 0x13,
  PSM_T4 = 0x14,
  PSM_Z32 = 0x30,
  PSM_Z24 = 0x31,
  PSM_Z16 = 0x32,
  PSM_Z16S = 0x3A,
};

// GS memory: 16384 blocks of 256 bytes, pages of 8192 bytes.
constexpr u32 GS_BLOCKS = 16384;
constexpr u32 GS_BLOCK_BYTES = 256;
constexpr u32 GS_PAGE_BYTES = 8192;

}  // namespace Draw
