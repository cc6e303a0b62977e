// Decoding each picture format with every allocation refused in turn: a
// run either decodes the picture the tools see, or answers the failure (no
// source, no map, or the source closed), and keeps nothing once released.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hw/hostmem.h"
#include "image/formats.h"
#include "imagetest.h"
#include "ee/allocfail.h"
#include "support/allocsweep.h"
#include "support/logcapture.h"
#include "utils/log.h"
#include "utils/result.h"

using namespace Image;
using namespace ImageTest;

namespace {

struct Picture {
  const char* name;
  const char* make;  // run in the work directory; writes out.pic
  bool fromDjpeg;    // the oracle is djpeg's output, else Pillow's
};

struct Kind {
  const char* type;
  std::vector<Picture> pictures;
};

const Kind kKinds[] = {
    {"image/png",
     {{"rgb", "pnmtopng rgb.ppm", false},
      {"palette", "pnmtopng c16.ppm", false},
      {"interlacedAlpha", "pnmtopng -interlace -force -alpha=a.pgm rgb.ppm", false},
      {"grey", "pnmtopng g255.pgm", false}}},
    {"image/jpeg",
     {{"baseline", "cjpeg rgb.ppm", true},
      {"progressive", "cjpeg -progressive rgb.ppm", true},
      {"grey", "cjpeg -grayscale rgb.ppm", true}}},
    {"image/tga",
     {{"true24", "pamtotga -rgb -norle rgb.ppm", false},
      {"rleTrue24", "pamtotga -rgb rgb.ppm", false},
      {"mapped8", "pamtotga -cmap -norle c40.ppm", false},
      {"rleMapped4", "pamtotga -cmap c16.ppm", false}}},
    {"image/bmp",
     {{"bits24", "ppmtobmp -bpp=24 rgb.ppm", false},
      {"bits8", "ppmtobmp -bpp=8 c40.ppm", false},
      {"bits4", "ppmtobmp -bpp=4 c4.ppm", false}}},
};

// A fixture's bytes and the colour words of its picture, rows from the top.
struct Loaded {
  std::string name;
  std::vector<unsigned char> bytes;
  std::vector<unsigned> want;
  unsigned width = 0, height = 0;
};

std::vector<Loaded> load(const Kind& kind) {
  const std::string d = workDir();
  writeInputs(d);
  std::vector<Loaded> out;
  for (const Picture& p : kind.pictures) {
    Loaded l;
    l.name = p.name;
    EXPECT_TRUE(run("cd " + d + " && " + p.make + " > out.pic")) << p.name;
    l.bytes = readFile(d + "/out.pic");
    if (p.fromDjpeg) {
      EXPECT_TRUE(run("cd " + d + " && djpeg -pnm out.pic > out.pnm")) << p.name;
      const Pnm pnm = readPnm(d + "/out.pnm");
      l.width = pnm.width;
      l.height = pnm.height;
      for (unsigned y = 0; y < pnm.height; ++y)
        for (unsigned x = 0; x < pnm.width; ++x) l.want.push_back(pnm.colour(x, y));
    } else {
      l.want = pillowPixels(d + "/out.pic", &l.width, &l.height);
    }
    EXPECT_EQ(l.want.size(), (size_t)l.width * l.height) << p.name;
    out.push_back(l);
  }
  return out;
}

// A stream of 11 bytes a read whose nth read finds no memory (a request
// refused on the way, as a stored clip's read from its file can) and
// gives no byte; 0: none does.
class StarvedStream : public MemoryInputStream {
public:
  StarvedStream(const std::vector<unsigned char>& bytes, u32 starvedRead)
      : MemoryInputStream(bytes.data(), (u32)bytes.size(), 11), m_starvedRead(starvedRead) {}
  bool read(void* buffer, u32 size, u32* count) override {
    if (++reads != m_starvedRead) return MemoryInputStream::read(buffer, size, count);
    {
      allocsweep::Failing failing(1, false);
      Utils::Allocator::global()->free(Utils::Allocator::global()->alloc(64));
    }
    *count = 0;
    return false;
  }
  u32 reads = 0;

private:
  u32 m_starvedRead;
};

// How one decode ended.
enum Outcome { NO_STREAM, NOT_OPENED, NO_MAP, CLOSED, DECODED };

const char* outcomeName(Outcome o) {
  static const char* const names[] = {"no stream", "not opened", "no map", "closed", "decoded"};
  return names[o];
}

// Decodes into the source's own format, or into 32-bit colour (every
// fixture's colours fit it exactly), two rows a call through a stream
// that hands out 11 bytes a read (its nth read starved, when given);
// counts pixels that differ from the picture and, when asked, the reads
// made. Makes nothing the caller must release.
Outcome decode(const Loaded& l, const char* type, bool ownFormat, u32& wrong, u32 starvedRead = 0,
               u32* reads = nullptr) {
  wrong = 0;
  StarvedStream* stream = new (std::nothrow) StarvedStream(l.bytes, starvedRead);
  if (!stream) return NO_STREAM;
  Utils::retainObject(stream);
  Source* source = Utils::retainObject(openSource(stream, type));
  if (!source) {
    if (reads) *reads = stream->reads;
    Utils::releaseObject(stream);
    return NOT_OPENED;
  }
  Format* format = ownFormat ? source->format() : getFormat(FORMAT_8888);
  Pixmap* map = format ? Utils::retainObject(new (std::nothrow) Pixmap(source->width(), source->height(), format))
                       : nullptr;
  Outcome outcome = NO_MAP;
  if (map && map->hasPixels()) {
    for (int calls = 0; !source->read(map, 2) && calls < 1000; ++calls) {
    }
    outcome = source->isOpen() ? DECODED : CLOSED;
    if (outcome == DECODED && (map->width() != l.width || map->height() != l.height)) wrong = 1;
    for (unsigned y = 0; outcome == DECODED && !wrong && y < l.height; ++y)
      for (unsigned x = 0; x < l.width; ++x) wrong += pixelFromTop(map, x, y) != l.want[y * l.width + x];
  }
  if (reads) *reads = stream->reads;
  Utils::releaseObject(map);
  Utils::releaseObject(source);
  Utils::releaseObject(stream);
  return outcome;
}

class DecodeOutOfMemory : public ::testing::TestWithParam<size_t> {};

TEST_P(DecodeOutOfMemory, EachPictureDecodesWholeOrAnswersTheFailure) {
  const Kind& kind = kKinds[GetParam()];
  const std::vector<Loaded> pictures = load(kind);
  ASSERT_FALSE(HasFailure());
  struct Result {
    Outcome outcome;
    u32 wrong;
  };
  // Two decodes per picture, at most four pictures; no container grows in a run.
  Result results[8];
  const size_t count = 2 * pictures.size();
  ASSERT_LE(count, sizeof results / sizeof results[0]);
  // The image log's category is registered for good by its first line:
  // before the sweep, so that no run keeps it.
  ASSERT_GE(Utils::Log::global()->categoryIndex("image"), 0);
  allocsweep::sweep(kind.type, [&](const allocsweep::Run& run) {
    // The shared formats are made on first use in every run.
    resetFormats();
    const allocsweep::HeapBalance balance;
    for (size_t i = 0; i < count; ++i)
      results[i].outcome = decode(pictures[i / 2], kind.type, i % 2 == 0, results[i].wrong);
    const bool reached = run.reached();
    run.recover();
    resetFormats();
    // The checks' own blocks are the test's, off the heap and uncounted.
    hostmem::Scope host;
    EXPECT_EQ(balance.kept(), 0);
    bool refused = false;
    for (size_t i = 0; i < count; ++i) {
      const Result& r = results[i];
      SCOPED_TRACE(pictures[i / 2].name + (i % 2 ? " into 32-bit colour" : " into its own format"));
      if (run.n == 0) {
        EXPECT_EQ(r.outcome, DECODED) << outcomeName(r.outcome);
      }
      if (r.outcome == DECODED) {
        EXPECT_EQ(r.wrong, 0u) << "pixels differ from the picture's";
      }
      refused = refused || r.outcome != DECODED;
    }
    // Every request of a decode is needed: a refused one shows.
    if (reached && !run.persistent) {
      EXPECT_TRUE(refused);
    }
  });
}

// A read that finds no memory is no end of the input: with each read of
// every picture starved in turn, the picture is decoded whole or the
// source fails, and every line it logs says it lacked memory (never an
// end of input, a picture cut short or no picture at all).
TEST_P(DecodeOutOfMemory, AReadThatFindsNoMemoryIsNoEndOfTheInput) {
  const Kind& kind = kKinds[GetParam()];
  const std::vector<Loaded> pictures = load(kind);
  ASSERT_FALSE(HasFailure());
  ASSERT_GE(Utils::Log::global()->categoryIndex("image"), 0);
  TestLogger* errors = captureChannel(Utils::LOG_ERROR);
  TestLogger* warnings = captureChannel(Utils::LOG_WARNING);
  for (size_t i = 0; i < 2 * pictures.size(); ++i) {
    const Loaded& l = pictures[i / 2];
    SCOPED_TRACE(l.name + (i % 2 ? " into 32-bit colour" : " into its own format"));
    u32 wrong = 0, reads = 0;
    ASSERT_EQ(decode(l, kind.type, i % 2 == 0, wrong, 0, &reads), DECODED);
    ASSERT_EQ(wrong, 0u);
    for (u32 starved = 1; starved <= reads; ++starved) {
      SCOPED_TRACE("read " + std::to_string(starved) + " of " + std::to_string(reads) + " starved");
      errors->lines.clear();
      warnings->lines.clear();
      const Outcome outcome = decode(l, kind.type, i % 2 == 0, wrong, starved);
      if (outcome == DECODED) {
        EXPECT_EQ(wrong, 0u) << "a picture cut short is no picture";
      } else {
        EXPECT_TRUE(outcome == NOT_OPENED || outcome == CLOSED) << outcomeName(outcome);
      }
      for (const TestLogger* log : {errors, warnings})
        for (const std::string& line : log->lines) EXPECT_NE(line.find("emory"), std::string::npos) << line;
      if (HasFailure()) return;
    }
  }
}

// A map whose pixels were refused memory is answered out of memory, and
// said so; a whole map of another size is still one that does not fit.
TEST_P(DecodeOutOfMemory, AMapWhosePixelsWereRefusedIsAnsweredOutOfMemory) {
  const Kind& kind = kKinds[GetParam()];
  const std::vector<Loaded> pictures = load(kind);
  ASSERT_FALSE(HasFailure());
  Utils::Logger* saved = Utils::retainObject(Utils::Log::global()->channelLogger(Utils::LOG_ERROR));
  TestLogger* errors = captureChannel(Utils::LOG_ERROR);
  for (const Loaded& l : pictures) {
    for (const bool refused : {true, false}) {
      SCOPED_TRACE(l.name + (refused ? " into a map refused its pixels" : " into a map one pixel too wide"));
      MemoryInputStream* stream =
          Utils::retainObject(new (std::nothrow) MemoryInputStream(l.bytes.data(), (u32)l.bytes.size(), 0));
      ASSERT_NE(stream, nullptr);
      Source* source = Utils::retainObject(openSource(stream, kind.type));
      ASSERT_NE(source, nullptr);
      Format* format = getFormat(FORMAT_8888);
      // The map's second request is its pixels.
      if (refused) eefail::failRequest(2, false);
      Pixmap* map = Utils::retainObject(
          new (std::nothrow) Pixmap(source->width() + (refused ? 0 : 1), source->height(), format));
      eefail::stop();
      ASSERT_NE(map, nullptr);
      ASSERT_EQ(map->hasPixels(), !refused);
      errors->lines.clear();
      Utils::clearLastError();
      EXPECT_TRUE(source->read(map, 0));
      EXPECT_FALSE(source->isOpen());
      EXPECT_EQ(Utils::lastError() == ZY_E_OUTOFMEMORY, refused);
      EXPECT_EQ(errors->saw("out of memory for the pixel map"), refused);
      EXPECT_FALSE(refused && errors->saw("does not fit"));
      if (!refused && GetParam() == 0) {
        EXPECT_TRUE(errors->saw("PNG read refused: the pixel map does not fit the image"));
      }
      Utils::releaseObject(map);
      Utils::releaseObject(source);
      Utils::releaseObject(stream);
    }
  }
  Utils::Log::global()->setChannelLogger(Utils::LOG_ERROR, saved);
  Utils::releaseObject(saved);
}

std::string kindName(const ::testing::TestParamInfo<size_t>& info) {
  static const char* const names[] = {"Png", "Jpeg", "Tga", "Bmp"};
  return names[info.param];
}

INSTANTIATE_TEST_SUITE_P(EveryFormat, DecodeOutOfMemory, ::testing::Range<size_t>(0, 4), kindName);

}  // namespace
