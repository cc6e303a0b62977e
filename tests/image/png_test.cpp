// PNG reader and writer against files made by netpbm and ImageMagick.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "image/formats.h"
#include "image/png.h"
#include "imagetest.h"
#include "utils/result.h"

using namespace Image;
using namespace ImageTest;

namespace {

// Compares the PNG reader and writer with independent tools. For reading, a table of shell
// commands makes one file of each kind, pngcheck confirms the kind, and pngtopnm supplies the
// expected pixels. For writing, maps in nine formats are encoded, checked by pngcheck, read by
// Pillow and decoded again by the project's own reader. The commands work on fixed names such as
// out.png in the work directory, so a file has to be made, read and compared before the next case
// replaces it.
struct PngCase {
  const char* name;
  const char* make;  // run in the work directory, writes out.png
  // Id of the format the opened source must report.
  int format;
  bool alpha;        // compare with pngtopnm -alpha
  const char* check; // text pngcheck -v must show
  const char* oracle;  // pngtopnm options
};

// The stored depth picks the palette format, not the number of colours: up to 4 bits gives 13 and
// 8 bits gives 12, even for the 16-colour picture saved at 8 bits. Palette files keep their format
// when they carry transparency. Grey becomes 11 at any depth, but 5 once it has tRNS or an alpha
// channel; RGB likewise moves from 4 to 5. Samples of 16 bits use the same formats as those of 8.
const PngCase kCases[] = {
    {"palette1", "pnmtopng c2.ppm", 13, false, "1-bit palette", ""},
    {"palette2", "pnmtopng c4.ppm", 13, false, "2-bit palette", ""},
    {"palette4", "pnmtopng c16.ppm", 13, false, "4-bit palette", ""},
    {"palette8", "pnmtopng c40.ppm", 12, false, "8-bit palette", ""},
    {"palette8Small",
     "/usr/bin/convert c16.ppm -define png:bit-depth=8 -define png:color-type=3 png:-", 12, false,
     "8-bit palette", ""},
    {"paletteTRNS", "pnmtopng -transparent=rgb:ff/00/00 c4.ppm", 13, true, "tRNS", ""},
    {"palette8TRNS", "pnmtopng -transparent=rgb:ff/00/00 c40.ppm", 12, true, "tRNS", ""},
    {"grey1", "pnmtopng g1.pgm", 11, false, "1-bit grayscale", ""},
    {"grey2", "pnmtopng g3.pgm", 11, false, "2-bit grayscale", ""},
    {"grey4", "pnmtopng g15.pgm", 11, false, "4-bit grayscale", ""},
    {"grey8", "pnmtopng g255.pgm", 11, false, "8-bit grayscale", ""},
    {"grey16", "pnmtopng g65535.pgm", 11, false, "16-bit grayscale", ""},
    {"grey2TRNS", "pnmtopng -transparent=rgb:55/55/55 g3.pgm", 5, true, "tRNS", ""},
    {"greyTRNS", "pnmtopng -transparent=rgb:00/00/00 g255.pgm", 5, true, "tRNS", ""},
    {"greyAlpha", "pnmtopng -force -alpha=a.pgm g255.pgm", 5, true, "grayscale+alpha", ""},
    {"greyAlpha16", "pnmtopng -force -alpha=a16.pgm g65535.pgm", 5, true, "32-bit grayscale+alpha", ""},
    {"rgb8", "pnmtopng -force rgb.ppm", 4, false, "24-bit RGB", ""},
    {"rgb16", "pnmtopng -force rgb16.ppm", 4, false, "48-bit RGB", ""},
    {"rgbTRNS", "pnmtopng -force -transparent=rgb:ff/00/00 c4.ppm", 5, true, "tRNS", ""},
    {"rgba8", "pnmtopng -force -alpha=a.pgm rgb.ppm", 5, true, "32-bit RGB+alpha", ""},
    {"rgba16", "pnmtopng -force -alpha=a16.pgm rgb16.ppm", 5, true, "64-bit RGB+alpha", ""},
    {"interlacedRgb", "pnmtopng -force -interlace rgb.ppm", 4, false, "interlaced", ""},
    {"interlacedPalette1", "pnmtopng -interlace c2.ppm", 13, false, "interlaced", ""},
    {"interlacedGrey2", "pnmtopng -interlace g3.pgm", 11, false, "interlaced", ""},
    {"interlacedRgba", "pnmtopng -force -interlace -alpha=a.pgm rgb.ppm", 5, true, "interlaced", ""},
    {"gamma1", "pnmtopng -force -gamma=1.0 rgb.ppm", 4, false, "gAMA", "-gamma 2.2"},
    {"gamma1Palette", "pnmtopng -gamma=1.0 c40.ppm", 12, false, "gAMA", "-gamma 2.2"},
    {"srgb", "pnmtopng -force -srgbintent=perceptual rgb.ppm", 4, false, "sRGB", ""},
};

// Expects out.png in d to be the file that map was decoded from. A failed ASSERT leaves this
// function but not the test that called it.
void expectSameAsPngtopnm(const std::string& d, const Pixmap* map, bool alpha, const char* oracle) {
  ASSERT_TRUE(run("cd " + d + " && pngtopnm " + oracle + " out.png > out.pnm"));
  const Pnm pnm = readPnm(d + "/out.pnm");
  Pnm mask;
  if (alpha) {
    // PNM output carries no alpha, so it is fetched as a second picture and joined to the colour
    // when comparing.
    ASSERT_TRUE(run("cd " + d + " && pngtopnm -alpha out.png > alpha.pnm"));
    mask = readPnm(d + "/alpha.pnm");
  }
  ASSERT_EQ(map->width(), pnm.width);
  ASSERT_EQ(map->height(), pnm.height);
  int bad = 0;
  for (unsigned y = 0; y < pnm.height; ++y) {
    for (unsigned x = 0; x < pnm.width; ++x) {
      const unsigned want = pnm.colour(x, y, alpha ? &mask : nullptr);
      const unsigned got = pixelFromTop(map, x, y);
      // bad++ runs for mismatches alone: the first five are printed, the rest are just counted.
      if (want != got && bad++ < 5) ADD_FAILURE() << std::hex << "(" << x << "," << y << ") want " << want << " got " << got;
    }
  }
  EXPECT_EQ(bad, 0);
}

}  // namespace

TEST(PngSource, MatchesPngtopnmForEveryKind) {
  const std::string d = workDir();
  writeInputs(d);
  for (const PngCase& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(run("cd " + d + " && " + c.make + " > out.png"));
    FILE* p = popen(("pngcheck -v " + d + "/out.png").c_str(), "r");
    std::string report;
    char line[512];
    while (fgets(line, sizeof line, p)) report += line;
    pclose(p);
    // Proves that the command really made the kind of file the case is named after; otherwise the
    // case could pass without testing it.
    EXPECT_NE(report.find(c.check), std::string::npos) << report;

    const std::vector<unsigned char> bytes = readFile(d + "/out.png");
    Source* source = open(bytes, "image/png");
    ASSERT_NE(source, nullptr);
    // This source is opened to look at its format and released unread; decode starts afresh from
    // the same bytes.
    EXPECT_EQ(source->format()->id(), c.format);
    Utils::releaseObject(source);
    bool stillOpen = false;
    Pixmap* map = decode(bytes, "image/png", 0, 0, nullptr, &stillOpen);
    ASSERT_NE(map, nullptr);
    EXPECT_TRUE(stillOpen);
    expectSameAsPngtopnm(d, map, c.alpha, c.oracle);

    // In bands over a stream that trickles: the same map.
    int calls = 0;
    Pixmap* banded = decode(bytes, "image/png", 3, 7, &calls);
    ASSERT_NE(banded, nullptr);
    const bool interlaced = std::string(c.check) == "interlaced";
    // An interlaced picture spreads its rows over several passes, so it is delivered whole in one
    // call whatever the band. Otherwise 7 rows in bands of 3 take calls of 3, 3 and 1.
    EXPECT_EQ(calls, interlaced ? 1 : 3);
    for (unsigned y = 0; y < map->height(); ++y)
      for (unsigned x = 0; x < map->width(); ++x)
        ASSERT_EQ(pixelFromTop(banded, x, y), pixelFromTop(map, x, y));
    Utils::releaseObject(banded);
    Utils::releaseObject(map);
  }
}

TEST(PngSource, ConvertsIntoAnotherFormatRowByRow) {
  const std::string d = workDir();
  writeInputs(d);
  ASSERT_TRUE(run("cd " + d + " && pnmtopng c2.ppm > out.png"));
  const std::vector<unsigned char> bytes = readFile(d + "/out.png");
  Source* source = open(bytes, "image/png");
  ASSERT_NE(source, nullptr);
  // The file is a 1-bit palette picture whose own format would be 13, so each band has to be
  // converted on its way into the map.
  Pixmap* map = Utils::retainObject(new Pixmap(source->width(), source->height(), getFormat(10)));
  int calls = 0;
  while (!source->read(map, 2)) ++calls;
  // Counts the calls that returned false, two rows each; the fourth call delivers the rest and
  // returns true.
  EXPECT_EQ(calls, 3);
  EXPECT_TRUE(source->isOpen());
  expectSameAsPngtopnm(d, map, false, "");
  Utils::releaseObject(map);
  Utils::releaseObject(source);
}

TEST(PngSource, RefusesWrongMapsAndBadStreams) {
  const std::string d = workDir();
  writeInputs(d);
  ASSERT_TRUE(run("cd " + d + " && pnmtopng -force rgb.ppm > out.png"));
  std::vector<unsigned char> bytes = readFile(d + "/out.png");
  // Wrong size and a map without pixels are refused without writing.
  Source* source = open(bytes, "image/png");
  ASSERT_NE(source, nullptr);
  std::vector<u8> guard(64, 0x77);
  // The map covers 4 rows of 12 bytes, 48 of the 64; the check below watches the map and the bytes
  // after it.
  Pixmap* small = Utils::retainObject(Pixmap::wrapMemory(4, 4, 12, guard.data(), getFormat(4)));
  // As with JPEG, true means that there is nothing more to read; the refusal is told by the source
  // being closed.
  EXPECT_TRUE(source->read(small, 0));
  EXPECT_FALSE(source->isOpen());
  for (u8 b : guard) EXPECT_EQ(b, 0x77);
  Utils::releaseObject(small);
  Utils::releaseObject(source);

  source = open(bytes, "image/png");
  // A width of 70000 is refused by the map itself, which leaves it without pixels.
  Pixmap* none = Utils::retainObject(new Pixmap(70000, 7, getFormat(4)));
  EXPECT_TRUE(source->read(none, 0));
  EXPECT_FALSE(source->isOpen());
  Utils::releaseObject(none);
  Utils::releaseObject(source);

  // A wrong signature does not open; a stream that stops inside the data
  // finishes with the source closed.
  std::vector<unsigned char> bad = bytes;
  // Byte 1 of the signature is the letter P.
  bad[1] = 'Q';
  EXPECT_EQ(open(bad, "image/png"), nullptr);
  // The closing chunk takes 12 bytes, so dropping 40 reaches back beyond it.
  std::vector<unsigned char> cut(bytes.begin(), bytes.begin() + (long)bytes.size() - 40);
  bool stillOpen = true;
  // The map is still returned for a damaged stream; stillOpen is what reports the damage.
  Pixmap* m = decode(cut, "image/png", 0, 0, nullptr, &stillOpen);
  ASSERT_NE(m, nullptr);
  EXPECT_FALSE(stillOpen);
  Utils::releaseObject(m);
  // The bytes are a valid PNG, so the type alone causes these refusals: it must match exactly,
  // including case.
  EXPECT_EQ(open(bytes, "image/gif"), nullptr);
  EXPECT_EQ(open(bytes, "image/PNG"), nullptr);
}

TEST(PngDestination, WrittenFilesPassPngcheckAndPillow) {
  const std::string d = workDir();
  const unsigned w = 11, h = 6;
  const std::vector<unsigned> pic = testPicture(w, h, 9);
  struct {
    int id;
    // Image mode that Pillow must report: L is greyscale and P is palette.
    const char* kind;
  } cases[] = {{1, "RGB"}, {3, "RGBA"}, {4, "RGB"}, {5, "RGBA"}, {10, "RGBA"}, {11, "L"}, {12, "P"}, {13, "P"}, {2, "RGBA"}};
  for (auto c : cases) {
    SCOPED_TRACE(c.id);
    Format* f = getFormat(c.id);
    if (isPaletteFormatId(c.id)) {
      IndexedColorFormat* p = static_cast<IndexedColorFormat*>(f);
      // The palette can be longer than the 66 colours of the picture, so they repeat. Taking 0, 1
      // or 2 from the top byte varies the alpha, which makes the writer store transparency for
      // palettes too.
      for (int i = 0; i < p->paletteSize(); ++i) p->setPaletteEntry(i, pic[(unsigned)i % pic.size()] - ((u32)(i % 3) << 24));
    }
    Pixmap* map = Utils::retainObject(new Pixmap(w, h, f));
    // Alpha drops in steps of 2, from 0 to 8, across each group of five pixels.
    for (unsigned i = 0; i < w * h; ++i) f->setPixel((int)(i % w), (int)(i / w), pic[i] - ((i % 5) << 25), map);
    std::vector<unsigned char> bytes;
    ASSERT_EQ(encode(map, "image/png", &bytes), ZY_OK);
    writeFile(d + "/w.png", bytes);
    ASSERT_TRUE(run("pngcheck -q " + d + "/w.png"));
    FILE* p = popen(("pngcheck -v " + d + "/w.png | grep gAMA").c_str(), "r");
    char line[256] = {};
    ASSERT_NE(fgets(line, sizeof line, p), nullptr);
    pclose(p);
    // 0.4545 is 1 / 2.2, the gamma the writer has to record.
    EXPECT_NE(std::string(line).find("0.4545"), std::string::npos) << line;
    // Prints the mode and writes each pixel as eight hex digits, alpha first, the same order as
    // the map's colours.
    ASSERT_TRUE(run("/usr/bin/python3 -c \"from PIL import Image; im=Image.open('" + d + "/w.png'); print(im.mode); "
                    "im=im.convert('RGBA'); open('" + d + "/w.txt','w').write(' '.join('%02x%02x%02x%02x' % (a,r,g,b) "
                    "for (r,g,b,a) in im.getdata()))\" > " + d + "/mode.txt"));
    const std::vector<unsigned char> mode = readFile(d + "/mode.txt");
    EXPECT_EQ(std::string(mode.begin(), mode.end()), std::string(c.kind) + "\n");
    const std::vector<unsigned char> text = readFile(d + "/w.txt");
    const std::string all(text.begin(), text.end());
    for (unsigned y = 0; y < h; ++y) {
      for (unsigned x = 0; x < w; ++x) {
        // The expected value comes from the map, not from pic, so what the format lost when
        // storing the colour is not held against the writer.
        unsigned want = pixelFromTop(map, x, y);
        // Without alpha in the format the file has none either, and Pillow fills in 255.
        if (!f->hasAlpha() && !isPaletteFormatId(c.id)) want |= 0xFF000000u;
        // Eight digits and a space make 9 characters a pixel: (2, 1) starts at (11 + 2) * 9 = 117.
        EXPECT_EQ(std::stoul(all.substr((y * w + x) * 9, 8), nullptr, 16), want) << x << "," << y;
      }
    }
    // And our own reader gives the same pixels back: no gamma shift.
    Pixmap* back = decode(bytes, "image/png");
    ASSERT_NE(back, nullptr);
    for (unsigned y = 0; y < h; ++y)
      for (unsigned x = 0; x < w; ++x) {
        unsigned want = pixelFromTop(map, x, y);
        if (!f->hasAlpha() && !isPaletteFormatId(c.id)) want |= 0xFF000000u;
        EXPECT_EQ(pixelFromTop(back, x, y), want);
      }
    Utils::releaseObject(back);
    Utils::releaseObject(map);
  }
}

TEST(PngDestination, ShortWriteIsReported) {
  Pixmap* map = Utils::retainObject(new Pixmap(64, 64, getFormat(5)));
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) map->format()->setPixel(x, y, (u32)(x * 7919 + y * 104729), map);
  std::vector<unsigned char> whole;
  ASSERT_EQ(encode(map, "image/png", &whole), ZY_OK);
  // The limits stop the stream before the first byte, early in the file and one byte short of the
  // end, so a failure in the very last write counts as well.
  for (size_t limit : {(size_t)0, (size_t)10, (size_t)100, whole.size() - 1}) {
    // Cleared for each limit, so the error found afterwards belongs to this encode.
    Utils::clearLastError();
    std::vector<unsigned char> bytes;
    EXPECT_EQ(encode(map, "image/png", &bytes, limit), ZY_E_SHORT_WRITE) << limit;
    EXPECT_EQ(Utils::lastError(), ZY_E_SHORT_WRITE);
    EXPECT_LE(bytes.size(), limit);
  }
  Pixmap* none = Utils::retainObject(new Pixmap(70000, 1, getFormat(5)));
  std::vector<unsigned char> bytes;
  // A map without pixels is an invalid argument, which is told apart from a type that has no
  // writer.
  EXPECT_EQ(encode(none, "image/png", &bytes), ZY_E_INVALIDARG);
  EXPECT_EQ(encode(map, "image/tga", &bytes), ZY_E_FAIL);  // no TGA writer
  Utils::releaseObject(none);
  Utils::releaseObject(map);
}
