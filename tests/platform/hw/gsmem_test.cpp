/*
 * Checks the GS local memory model in two ways: the address arithmetic of AddressTable is compared
 * with counts over single pixels, and image transfers are driven through a Gs object's registers.
 * A transfer is described by BITBLTBUF, TRXPOS and TRXREG, begins with the write to TRXDIR, and
 * then takes its data through writeImage in 16-byte quadwords. Results are read back with download
 * or compared byte for byte with a second memory filled by modelUpload. The death tests at the end
 * expect the process to stop with a given message when a transfer or its data is not acceptable.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "gs_test_util.h"
#include "hw/gs.h"
#include "hw/gsmem.h"

namespace {

using namespace gs;
using namespace gstest;

// The random upload test picks from this list with a literal modulus of 10, so a mode added here
// must be counted there too.
const uint32_t kAllModes[] = {PSMCT32, PSMCT24, PSMCT16, PSMCT16S, PSMT8, PSMT4, PSMZ32, PSMZ24, PSMZ16, PSMZ16S};

// Bytes a mode really occupies per pixel in local memory, in eighths of a byte.
uint32_t storedBits(uint32_t psm) { return psmGeometry(psm).bitsPerPixel; }

// Marks each nibble a pixel occupies and then requires every count to be exactly 1: a 0 would be a
// hole in the page, a 2 would be two pixels sharing storage.
TEST(GsMemoryLayout, EveryPageMapsOneToOneOntoItsEightKilobytes) {
  for (uint32_t psm : kAllModes) {
    const PsmGeometry& g = psmGeometry(psm);
    // Buffer widths are given in units of 64 pixels, so a page 128 pixels wide gives 2 here, and
    // twice that covers two pages side by side.
    const uint32_t bw = g.pageWidth / 64;
    // Two pages side by side, from page 5, to see the second page too.
    AddressTable t;
    t.set(psm, 5 * kBlocksPerPage, bw * 2);
    std::vector<uint8_t> hits(2 * kPageBytes * 2, 0);  // in nibbles
    const uint64_t base = uint64_t(5) * kPageBytes * 2;
    for (uint32_t y = 0; y < g.pageHeight; ++y)
      for (uint32_t x = 0; x < 2 * g.pageWidth; ++x) {
        const uint64_t u = t.unit(x, y);
        // A unit is a nibble address in PSMT4 and a byte address in the other modes; doubling the
        // latter brings both to nibbles.
        const uint64_t nib = psm == PSMT4 ? u : u * 2;
        for (uint32_t k = 0; k < storedBits(psm) / 4; ++k) {
          ASSERT_GE(nib + k, base) << psmName(psm);
          ASSERT_LT(nib + k - base, hits.size()) << psmName(psm);
          ++hits[nib + k - base];
        }
        // The first page's pixels stay inside the first page.
        if (x < g.pageWidth) {
          ASSERT_LT(nib - base, kPageBytes * 2u) << psmName(psm) << " " << x << "," << y;
        }
      }
    for (size_t i = 0; i < hits.size(); ++i) ASSERT_EQ(hits[i], 1) << psmName(psm) << " nibble " << i;
  }
}

// Squares must fill a gapless run of 256-byte blocks from their start. A 64 x 64 PSMCT32 square is
// 16384 bytes, so blocks start to start + 63 are touched and no others; a 2 x 2 one is 16 bytes
// and still takes a whole block.
TEST(GsMemoryLayout, PowerOfTwoSquaresOccupyExactlyTheirBlockCount) {
  for (uint32_t psm : kAllModes) {
    for (uint32_t side = 2; side <= 1024; side *= 2) {
      const uint64_t bytes = uint64_t(side) * side * storedBits(psm) / 8;
      const uint32_t blocks = uint32_t((bytes + 255) / 256);
      for (uint32_t start : {0u, 3u, 37u, 1000u}) {
        // Large squares fit only from low starts: 1024 x 1024 at 32 bits is 16384 blocks, all of
        // the GS's 4 MB, which leaves just start 0.
        if (start + blocks > kBlockCount) continue;
        AddressTable t;
        t.set(psm, start, (side + 63) / 64);
        std::vector<uint8_t> used(kBlockCount, 0);
        for (uint32_t y = 0; y < side; ++y)
          for (uint32_t x = 0; x < side; ++x) {
            const uint64_t u = t.unit(x, y);
            // PSMT4 units are halved to bytes first, then 256 bytes make a block.
            used[(psm == PSMT4 ? u / 2 : u) / 256] = 1;
          }
        for (uint32_t b = 0; b < kBlockCount; ++b)
          ASSERT_EQ(used[b], (b >= start && b < start + blocks) ? 1 : 0)
              << psmName(psm) << " side " << side << " from block " << start << ": block " << b;
      }
    }
  }
}

TEST(GsMemoryLayout, MipLevelsPackedByBlockCountDoNotOverlap) {
  // A 256 x 256 PSMCT32 chain placed level after level by block counts, as
  // the texture uploads place them: every level reads back intact.
  Gs g;
  // The fixed seed makes a failure repeat with the same data.
  std::mt19937 rng(7);
  uint32_t block = 100;
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> levels;
  for (uint32_t side = 256; side >= 2; side /= 2) {
    std::vector<uint8_t> data(side * side * 4);
    for (auto& b : data) b = uint8_t(rng());
    upload(g, PSMCT32, block, (side + 63) / 64, 0, 0, side, side, data);
    levels.push_back({block, data});
    // Rounded up, so that small levels still advance: 256 x 256 takes 1024 blocks, 8 x 8 exactly
    // one, and 2 x 2, with its 16 bytes, also one.
    block += (side * side * 4 + 255) / 256;
  }
  // Reading starts only after all levels are uploaded; checking each one straight after its upload
  // would miss damage done by a later level.
  uint32_t side = 256;
  for (auto& l : levels) {
    EXPECT_EQ(download(g, PSMCT32, l.first, (side + 63) / 64, 0, 0, side, side), l.second) << "side " << side;
    side /= 2;
  }
}

TEST(GsMemoryLayout, OverlappingPlacementCorruptsAsOnTheConsole) {
  // A 64 x 64 texture placed one block too low overwrites the last block of
  // the previous one.
  Gs g;
  std::vector<uint8_t> a(64 * 64 * 4, 0x11), b(64 * 64 * 4, 0x22);
  upload(g, PSMCT32, 0, 1, 0, 0, 64, 64, a);
  // The first texture fills blocks 0 to 63, so starting at 63 shares exactly one block with it,
  // the 256 bytes counted below.
  upload(g, PSMCT32, 63, 1, 0, 0, 64, 64, b);
  const std::vector<uint8_t> back = download(g, PSMCT32, 0, 1, 0, 0, 64, 64);
  size_t changed = 0;
  for (uint8_t v : back) changed += v == 0x22;
  EXPECT_EQ(changed, 256u);
}

// Size first, then position within the buffer.
struct TransferCase {
  uint32_t w, h, x, y;
};

// The smallest and largest unit of a rectangle, against every pixel's
// unit: rectangles across pages, inside one, and past the buffer's width.
TEST(GsMemoryLayout, SmallestAndLargestUnitOfARectangleAreThoseOfItsPixels) {
  std::mt19937 rng(7);
  for (uint32_t psm : kAllModes) {
    for (uint32_t bw : {1u, 2u, 4u, 10u, 11u}) {
      AddressTable t;
      t.set(psm, 64, bw);
      for (int k = 0; k < 60; ++k) {
        const uint32_t x0 = rng() % 1200, y0 = rng() % 1200;
        // The first 20 rectangles are at most 8 x 8, so many stay inside one page; the other 40
        // reach up to 700 x 300 and cross several.
        const uint32_t w = k < 20 ? 1 + rng() % 8 : 1 + rng() % 700, h = k < 20 ? 1 + rng() % 8 : 1 + rng() % 300;
        uint64_t lo = ~uint64_t(0), hi = 0;
        for (uint32_t y = y0; y < y0 + h && y < kMaxCoord; ++y)
          for (uint32_t x = x0; x < x0 + w && x < kMaxCoord; ++x) {
            lo = std::min(lo, t.unit(x, y));
            hi = std::max(hi, t.unit(x, y));
          }
        EXPECT_EQ(lo, t.minUnit(x0, w, y0, h)) << psmName(psm) << " bw " << bw << " " << w << "x" << h << " at " << x0 << "," << y0;
        EXPECT_EQ(hi, t.maxUnit(x0, w, y0, h)) << psmName(psm) << " bw " << bw << " " << w << "x" << h << " at " << x0 << "," << y0;
      }
    }
  }
}

TEST(GsTransfer, HostToLocalAndBackRoundTripsForEveryMode) {
  const TransferCase cases[] = {{2, 2, 0, 0},   {8, 2, 0, 0},    {16, 16, 0, 0}, {33, 7, 5, 3},
                                {64, 64, 0, 0}, {100, 37, 9, 1}, {256, 128, 0, 0}, {3, 5, 1, 2}};
  std::mt19937 rng(1);
  for (uint32_t psm : kAllModes) {
    Gs g;
    for (const TransferCase& c : cases) {
      for (uint32_t bp : {0u, 1u, 77u, 1000u}) {
        // Wide enough for the rectangle's right edge: 100 pixels from x = 9 end at 109, which
        // gives 2, and 3 for PSMT8 and PSMT4.
        const uint32_t bw = (c.x + c.w + 63) / 64 + (psm == PSMT4 || psm == PSMT8 ? 1 : 0);
        std::vector<uint8_t> data(transferBytes(psm, c.w, c.h));
        for (auto& b : data) b = uint8_t(rng());
        if (psm == PSMT4 && (c.w * c.h) % 2) data.back() &= 0x0F;  // the last byte holds one pixel
        upload(g, psm, bp, bw, c.x, c.y, c.w, c.h, data);
        EXPECT_EQ(download(g, psm, bp, bw, c.x, c.y, c.w, c.h), data)
            << psmName(psm) << " " << c.w << "x" << c.h << " at block " << bp;
      }
    }
  }
}

TEST(GsTransfer, PartialLastQuadwordAndQuadwordsSentOneByOne) {
  Gs g;
  // 3 x 3 PSMCT24: 27 bytes, two quadwords, pixels straddling the boundary.
  std::vector<uint8_t> data(27);
  // The values run from 1 to 183 without a repeat, and none equals the 0xAB padding, so a
  // misplaced byte shows in the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + 1);
  g.writeRegister(BITBLTBUF, bitbltDst(10, 1, PSMCT24));
  g.writeRegister(TRXPOS, 0);
  g.writeRegister(TRXREG, trxreg(3, 3));
  g.writeRegister(TRXDIR, 0);
  std::vector<uint8_t> padded(data);
  padded.resize(32, 0xAB);
  // The first quadword ends after five pixels and one byte of the sixth, whose bytes are 15, 16
  // and 17. That odd byte has to be kept until the second call brings the rest.
  g.writeImage(padded.data(), 1);
  g.writeImage(padded.data() + 16, 1);
  EXPECT_EQ(download(g, PSMCT24, 10, 1, 0, 0, 3, 3), data);
  // The padding did not reach the pixel after the rectangle.
  EXPECT_EQ(download(g, PSMCT24, 10, 1, 3, 0, 1, 1), std::vector<uint8_t>(3, 0));
}

// A host-to-local transfer as a model: pixel by pixel in raster order, each
// address from pixelUnit, the data as one stream of transfer-sized values.
void modelUpload(LocalMemory& mem, uint32_t psm, uint32_t bp, uint32_t bw, uint32_t x0, uint32_t y0, uint32_t w,
                 uint32_t h, const std::vector<uint8_t>& data) {
  // The size in the data stream, which can differ from the size in memory: a PSMCT24 pixel is sent
  // as 3 bytes.
  const uint32_t tb = psmGeometry(psm).transferBits;
  for (uint64_t k = 0; k < uint64_t(w) * h; ++k) {
    uint32_t v = 0;
    if (tb == 4) {
      // The low nibble comes first: pixel 0 is bits 0-3 of byte 0, pixel 1 bits 4-7, pixel 2 bits
      // 0-3 of byte 1.
      v = (data[k / 2] >> (k % 2 * 4)) & 0xF;
    } else {
      // Little-endian assembly: at 24 bits, pixel 1 takes bytes 3, 4 and 5, with byte 3 lowest.
      for (uint32_t i = 0; i < tb / 8; ++i) v |= uint32_t(data[k * (tb / 8) + i]) << (8 * i);
    }
    mem.write(psm, pixelUnit(psm, bp, bw, x0 + uint32_t(k % w), y0 + uint32_t(k / w)), v);
  }
}

TEST(GsTransfer, RandomUploadsSentInRandomPiecesMatchAPixelByPixelModel) {
  // Every mode, odd sizes and positions, rows that end inside a quadword or
  // inside a pixel's bytes, the data handed over in pieces of 1-5 quadwords,
  // over random memory (24-bit modes keep the top byte).
  std::mt19937 rng(51);
  Gs g;
  LocalMemory model;
  for (uint32_t i = 0; i < kMemBytes; ++i) model.bytes()[i] = uint8_t(rng());
  // Both memories must start equal, since whole memories are compared after each upload and
  // neither is reset between rounds.
  std::memcpy(g.memory().bytes(), model.bytes(), kMemBytes);
  int uploads = 0;
  for (int round = 0; round < 600; ++round) {
    const uint32_t psm = kAllModes[rng() % 10];
    const uint32_t bw = 1 + rng() % 12, bp = rng() % kBlockCount;
    const uint32_t big = rng() % 4 == 0;
    const uint32_t w = 1 + rng() % (big ? 300 : 37), h = 1 + rng() % (big ? 90 : 23);
    // The first modulus keeps the rectangle within kMaxCoord; the second can only lower the
    // position, yet lets x0 start up to 49 pixels past the buffer's width.
    const uint32_t x0 = rng() % (kMaxCoord - w + 1) % (bw * 64 + 50), y0 = rng() % (kMaxCoord - h + 1) % 700;
    AddressTable t;
    t.set(psm, bp, bw);
    // Random starts near the end of memory can run past it, which is a fatal error in a Gs, so
    // those rounds are skipped before either memory is touched.
    if (t.endByte(x0, w, y0, h) > kMemBytes) continue;
    ++uploads;
    std::vector<uint8_t> data(transferBytes(psm, w, h));
    for (auto& b : data) b = uint8_t(rng());
    modelUpload(model, psm, bp, bw, x0, y0, w, h, data);
    g.writeRegister(BITBLTBUF, bitbltDst(bp, bw, psm));
    g.writeRegister(TRXPOS, trxpos(0, 0, x0, y0));
    g.writeRegister(TRXREG, trxreg(w, h));
    g.writeRegister(TRXDIR, 0);
    std::vector<uint8_t> padded(data);
    padded.resize((data.size() + 15) / 16 * 16);
    // Random padding rather than zeros, so that any of it written as pixels would very likely
    // differ from the model.
    for (size_t k = data.size(); k < padded.size(); ++k) padded[k] = uint8_t(rng());
    for (size_t q = 0; q < padded.size() / 16;) {
      const size_t n = std::min<size_t>(1 + rng() % 5, padded.size() / 16 - q);
      g.writeImage(padded.data() + q * 16, n);
      q += n;
    }
    // Comparing all of memory also catches writes outside the rectangle.
    ASSERT_EQ(std::memcmp(g.memory().bytes(), model.bytes(), kMemBytes), 0)
        << "round " << round << ": " << psmName(psm) << " " << w << "x" << h << " at (" << x0 << "," << y0
        << ") block " << bp << " width " << bw;
  }
  // Guards against a test that passes because nearly all its rounds were skipped.
  EXPECT_GT(uploads, 300);
}

TEST(GsTransfer, CsrFinishIsSetByFinishAndClearedByWritingIt) {
  Gs g;
  EXPECT_EQ(g.csr() & kCsrFinish, 0u);
  g.writeRegister(FINISH, 0);
  EXPECT_NE(g.csr() & kCsrFinish, 0u);
  // The flag is cleared by writing a one to its bit, here bit 1, not by writing zero.
  g.writeCsr(2);
  EXPECT_EQ(g.csr() & kCsrFinish, 0u);
}

using GsTransferDeathTest = ::testing::Test;

// Only 4 of the 16384 blocks remain from 16380, while 64 x 64 PSMCT32 needs 64. No image data is
// sent, so the check has to happen by the TRXDIR write. In the message, 0x3ffc is the start block
// and the 1 above it the buffer width.
TEST_F(GsTransferDeathTest, TransferPastLocalMemoryIsALoudFailure) {
  EXPECT_DEATH(
      {
        Gs g;
        g.writeRegister(BITBLTBUF, bitbltDst(16380, 1, PSMCT32));
        g.writeRegister(TRXPOS, 0);
        g.writeRegister(TRXREG, trxreg(64, 64));
        g.writeRegister(TRXDIR, 0);
      },
      "BITBLTBUF=0x00013ffc00000000.*past local memory");
}

// The mode sits in the top byte of BITBLTBUF, hence the 1b that opens the expected value, followed
// by the width of 1.
TEST_F(GsTransferDeathTest, UnsupportedStorageModeIsALoudFailure) {
  EXPECT_DEATH(
      {
        Gs g;
        g.writeRegister(BITBLTBUF, bitbltDst(0, 1, 0x1B));
        g.writeRegister(TRXREG, trxreg(8, 8));
        g.writeRegister(TRXDIR, 0);
      },
      "unsupported storage mode in BITBLTBUF=0x1b01000000000000");
}

TEST_F(GsTransferDeathTest, ImageDataWithoutATransferIsALoudFailure) {
  EXPECT_DEATH(
      {
        Gs g;
        const uint8_t q[16] = {};
        g.writeImage(q, 1);
      },
      "IMAGE data without a host-to-local transfer");
}

// The transfer ends once its second quadword is taken, so the third one in the same call meets the
// same error as data sent with no transfer at all.
TEST_F(GsTransferDeathTest, QuadwordsPastTheTransfersLastAreALoudFailure) {
  EXPECT_DEATH(
      {
        Gs g;
        g.writeRegister(BITBLTBUF, bitbltDst(0, 1, PSMCT24));
        g.writeRegister(TRXPOS, 0);
        g.writeRegister(TRXREG, trxreg(3, 2));  // 18 bytes: the second quadword is the last
        g.writeRegister(TRXDIR, 0);
        const uint8_t q[48] = {};
        g.writeImage(q, 3);
      },
      "IMAGE data without a host-to-local transfer");
}

}  // namespace
