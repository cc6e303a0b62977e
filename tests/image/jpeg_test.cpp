// JPEG reader against libjpeg-turbo's own cjpeg and djpeg.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "image/formats.h"
#include "imagetest.h"

using namespace Image;
using namespace ImageTest;

namespace {

// Makes JPEG files with cjpeg, decodes them through the reader and demands the exact bytes that
// djpeg produces. The helper that makes a file leaves its input, the JPEG and djpeg's output in
// the work directory under fixed names, so a result must be read before the next call overwrites
// it. Maps hold the bottom row first while PNM starts at the top, so rows are turned round before
// comparing. A source's read returns true once it has no more to do, after success and failure
// alike; isOpen tells the two apart.
struct JpegCase {
  const char* name;
  const char* options;  // cjpeg options
  bool grey;
};

const JpegCase kCases[] = {
    {"baseline420", "", false},
    {"baseline444", "-sample 1x1", false},
    {"baseline422", "-sample 2x1", false},
    {"baseline440", "-sample 1x2", false},
    {"progressive", "-progressive", false},
    {"greyscale", "-grayscale", true},
    {"greyProgressive", "-grayscale -progressive", true},
    {"restartEveryRow", "-restart 1", false},
    {"restartEveryBlock", "-restart 1B -sample 1x1", false},
    {"optimised", "-optimize -quality 95", false},
};

// Neither size is a multiple of 8, so blocks at the right and bottom edges lie partly outside the
// picture.
const unsigned kWidth = 37, kHeight = 23;

// Map rows, top first, as the bytes djpeg writes.
std::vector<unsigned char> rowsFromTop(const Pixmap* map, unsigned bytesPerPixel) {
  std::vector<unsigned char> out;
  for (unsigned y = 0; y < map->height(); ++y) {
    // Picture row 0 is map row 22. Copying by width rather than by stride leaves out any padding.
    const u8* row = map->format()->rowAddress((int)(map->height() - 1 - y), map);
    out.insert(out.end(), row, row + map->width() * bytesPerPixel);
  }
  return out;
}

std::vector<unsigned char> pnmData(const std::vector<unsigned char>& file, size_t size) {
  // Counts back from the end, so the length of the PNM header does not matter; size must not
  // exceed the file's length.
  return std::vector<unsigned char>(file.end() - (long)size, file.end());
}

std::vector<unsigned char> makeJpeg(const std::string& d, const char* options) {
  writePpm(d + "/in.ppm", kWidth, kHeight, testPicture(kWidth, kHeight, 5));
  // The ASSERT macros need a function that returns void, so a failed command is recorded here and
  // the function carries on.
  EXPECT_TRUE(run("cd " + d + " && cjpeg " + options + " in.ppm > out.jpg && djpeg -ppm out.jpg > out.pnm"));
  return readFile(d + "/out.jpg");
}

}  // namespace

TEST(JpegSource, EqualsDjpegByteForByte) {
  const std::string d = workDir();
  for (const JpegCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::vector<unsigned char> bytes = makeJpeg(d, c.options);
    const std::vector<unsigned char> reference = readFile(d + "/out.pnm");
    Source* source = open(bytes, "image/jpeg");
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(source->width(), kWidth);
    EXPECT_EQ(source->height(), kHeight);
    EXPECT_EQ(source->format()->id(), c.grey ? 11 : 4);
    Utils::releaseObject(source);
    const unsigned bpp = c.grey ? 1 : 3;
    // For a greyscale file djpeg writes one byte per pixel even with -ppm: 37 x 23 = 851 bytes,
    // against 2,553 in colour.
    const std::vector<unsigned char> want = pnmData(reference, (size_t)kWidth * kHeight * bpp);
    int calls = 0;
    bool stillOpen = false;
    Pixmap* map = decode(bytes, "image/jpeg", 0, 0, &calls, &stillOpen);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(stillOpen);
    EXPECT_TRUE(rowsFromTop(map, bpp) == want);
    // Bands of 5 rows over a stream that trickles: five calls, same bytes.
    Pixmap* banded = decode(bytes, "image/jpeg", 5, 13, &calls, &stillOpen);
    ASSERT_NE(banded, nullptr);
    // Four bands of 5 rows make 20; the fifth call delivers the remaining 3 and finishes.
    EXPECT_EQ(calls, 5);
    EXPECT_TRUE(stillOpen);
    EXPECT_TRUE(rowsFromTop(banded, bpp) == want);
    Utils::releaseObject(banded);
    Utils::releaseObject(map);
  }
}

TEST(JpegSource, BandReadsExactlyTheRowsAsked) {
  const std::string d = workDir();
  const std::vector<unsigned char> bytes = makeJpeg(d, "");
  Source* source = open(bytes, "image/jpeg");
  ASSERT_NE(source, nullptr);
  Pixmap* map = Utils::retainObject(new Pixmap(kWidth, kHeight, getFormat(4)));
  std::memset(map->pixels(), 0x5A, map->stride() * kHeight);
  EXPECT_FALSE(source->read(map, 4));
  for (unsigned y = 0; y < kHeight; ++y) {
    const u8* row = map->format()->rowAddress((int)y, map);
    // The first band is the top of the picture, so its 4 rows land in map rows 19 to 22.
    const bool written = y >= kHeight - 4;
    bool untouched = true;
    for (unsigned i = 0; i < kWidth * 3; ++i) untouched = untouched && row[i] == 0x5A;
    EXPECT_EQ(untouched, !written) << "map row " << y;
  }
  EXPECT_FALSE(source->read(map, 18));  // 22 rows done
  EXPECT_TRUE(source->read(map, 18));   // the last row, then finished
  EXPECT_TRUE(source->isOpen());
  EXPECT_TRUE(source->read(map, 1));    // nothing left
  // Into an 8888 map the caller chose: same colours, opaque.
  Pixmap* ref = decode(bytes, "image/jpeg");
  Source* again = open(bytes, "image/jpeg");
  Pixmap* rgba = Utils::retainObject(new Pixmap(kWidth, kHeight, getFormat(5)));
  EXPECT_TRUE(again->read(rgba, 0));
  for (unsigned y = 0; y < kHeight; ++y)
    for (unsigned x = 0; x < kWidth; ++x) EXPECT_EQ(pixelFromTop(rgba, x, y), pixelFromTop(ref, x, y));
  Utils::releaseObject(rgba);
  Utils::releaseObject(again);
  Utils::releaseObject(ref);
  Utils::releaseObject(map);
  Utils::releaseObject(source);
}

TEST(JpegSource, BrokenFilesCloseWithoutHanging) {
  const std::string d = workDir();
  const std::vector<unsigned char> bytes = makeJpeg(d, "-progressive");
  EXPECT_EQ(open(std::vector<unsigned char>{'n', 'o', 't', ' ', 'j', 'p', 'e', 'g'}, "image/jpeg"), nullptr);
  // Two bytes end right after the start-of-image marker, before a size or format can be known.
  EXPECT_EQ(open(std::vector<unsigned char>(bytes.begin(), bytes.begin() + 2), "image/jpeg"), nullptr);
  EXPECT_EQ(open(std::vector<unsigned char>(bytes.begin(), bytes.begin() + 100), "image/jpeg"), nullptr);
  // Cut inside the scans: read finishes, the source closes.
  const std::vector<unsigned char> cut(bytes.begin(), bytes.begin() + (long)bytes.size() * 2 / 3);
  // Starts as true, so the false expected below has to come from decode.
  bool stillOpen = true;
  Pixmap* map = decode(cut, "image/jpeg", 0, 0, nullptr, &stillOpen);
  ASSERT_NE(map, nullptr);
  EXPECT_FALSE(stillOpen);
  Utils::releaseObject(map);
  // A map of the wrong size is refused.
  Source* source = open(bytes, "image/jpeg");
  Pixmap* small = Utils::retainObject(new Pixmap(kWidth - 1, kHeight, getFormat(4)));
  // True means finished, not decoded. The refusal shows in the closed source, which then reports
  // width 0 and no format.
  EXPECT_TRUE(source->read(small, 0));
  EXPECT_FALSE(source->isOpen());
  EXPECT_EQ(source->width(), 0u);
  EXPECT_EQ(source->format(), nullptr);
  Utils::releaseObject(small);
  Utils::releaseObject(source);
}
