// Bitmaps: images ImageMagick makes at test time, kept as clips in a
// database, report the size and depth identify reports and decode to the
// pixels ImageMagick decodes, through loaded and unloaded clips alike; the
// clip is found by name, then through the registry; content no reader
// takes, and damaged images, give nothing and never a crash.
#include <gtest/gtest.h>
#include <zlib.h>

#include <sstream>

#include "image/pixmap.h"
#include "image/source.h"
#include "image_fixture.h"
#include "support/allocsweep.h"
#include "utils/result.h"

namespace {

struct Kind {
  const char* name;
  const char* file;  // ImageMagick's output name, its format prefix included
  const char* options;
  const char* type;
  int tolerance;  // per channel
};

const Kind kKinds[] = {
    {"png8888", "PNG32:a.png", "'(' -size 64x48 gradient:white-black ')' -alpha off -compose CopyOpacity -composite",
     "image/png", 0},
    {"png888", "PNG24:b.png", "", "image/png", 0},
    {"grey", "c.png", "-colorspace gray -define png:color-type=0 -define png:bit-depth=8", "image/png", 0},
    {"palette8", "PNG8:d.png", "+dither -colors 200", "image/png", 0},
    {"palette4", "PNG8:e.png", "+dither -colors 16 -define png:bit-depth=4", "image/png", 0},
    {"jpeg", "f.jpg", "-quality 90", "image/jpeg", 2},
    // ImageMagick writes rows top first; by default it marks them bottom
    // first, which its own reader ignores and every other one honours.
    {"tga", "g.tga", "-orient TopLeft", "image/tga", 0},
    {"bmp", "BMP3:h.bmp", "", "image/bmp", 0},
};

std::string fileName(const char* file) {
  const char* colon = strchr(file, ':');
  return colon ? colon + 1 : file;
}

class BitmapTest : public WorldImageTest {
protected:
  // Width, height and bits per pixel as identify tells them: the index
  // depth of a palette PNG, else channels times bits per channel.
  void identify(const std::string& name, u32* width, u32* height, u32* depth) {
    ASSERT_TRUE(shell("identify -format '%w %h %[channels] %z %[png:IHDR.color-type-orig] "
                      "%[png:IHDR.bit-depth-orig]' '" + name + "' > '" + name + ".id'"));
    const std::vector<unsigned char> text = fileBytes(name + ".id");
    std::istringstream in(std::string(text.begin(), text.end()));
    std::string channels, colourType, indexDepth;
    u32 bits = 0;
    in >> *width >> *height >> channels >> bits >> colourType >> indexDepth;
    const u32 samples = channels == "srgba" ? 4 : channels == "srgb" ? 3 : channels == "graya" ? 2 : 1;
    *depth = colourType == "3" ? (u32)std::stoul(indexDepth) : samples * bits;
  }
};

TEST_F(BitmapTest, EachKindReportsWhatIdentifySaysAndDecodesAsImageMagickDoes) {
  ASSERT_TRUE(shell("convert -seed 1 -size 64x48 plasma: base.ppm"));
  std::vector<OID> ids;
  std::vector<std::vector<u32>> expected;
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.name);
    const std::string name = fileName(k.file);
    const std::vector<unsigned char> bytes = convert(std::string("base.ppm ") + k.options, k.file);
    ZytBitmap* bitmap = storeBitmap(bytes, k.type, k.name);
    u32 width = 0, height = 0, depth = 0;
    identify(name, &width, &height, &depth);
    EXPECT_EQ(bitmap->getWidth(), width);
    EXPECT_EQ(bitmap->getHeight(), height);
    EXPECT_EQ(bitmap->getDepth(), depth);
    expected.push_back(magickPixels(name));
    Image::Pixmap* pixels = bitmap->decodeInto();
    ASSERT_NE(pixels, nullptr);
    EXPECT_LE(channelDistance(pixelsOf(pixels), expected.back()), k.tolerance);
    Utils::releaseObject(pixels);
    ids.push_back(bitmap->oid());
  }

  // Opened afresh: every packet is on disc, read from there and left there.
  reopen();
  for (size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(kKinds[i].name);
    ZytBitmap* bitmap = live<ZytBitmap>(find(ids[i]));
    ASSERT_NE(bitmap, nullptr);
    Image::Pixmap* pixels = bitmap->decodeInto();
    ASSERT_NE(pixels, nullptr);
    EXPECT_LE(channelDistance(pixelsOf(pixels), expected[i]), kKinds[i].tolerance);
    Utils::releaseObject(pixels);
    StorablePtr hold;
    ASSERT_EQ(bitmap->getClip().deref(hold), ZY_OK);
    const ZytClip* clip = dynamic_cast<ZytClip*>(hold.get());
    ASSERT_NE(clip, nullptr);
    for (u32 p = 0; p < clip->packetCount(); ++p) EXPECT_FALSE(clip->entryAt(p).packet->isLoaded());
  }
}

TEST_F(BitmapTest, SquarePowersOfTwo) {
  const struct {
    u32 width, height;
    bool square;
    u32 n;  // 99: left alone
  } cases[] = {{256, 256, true, 8}, {1, 1, true, 0}, {2, 2, true, 1}, {256, 128, false, 99},
               {100, 100, false, 7}, {3, 3, false, 2}, {129, 129, false, 8}};
  for (const auto& c : cases) {
    const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
    SCOPED_TRACE(size);
    ZytBitmap* bitmap = storeBitmap(convert("-size " + size + " xc:red", "PNG24:s" + size + ".png"), "image/png",
                                    "s" + size);
    u32 n = 99;
    EXPECT_EQ(bitmap->isSquarePowerOfTwo(&n), c.square);
    EXPECT_EQ(n, c.n);
  }
}

TEST_F(BitmapTest, ARestoredBitmapFindsItsClipByNameThenThroughTheRegistry) {
  ZytBitmap* bitmap = storeBitmap(convert("-size 8x8 xc:blue", "PNG24:k.png"), "image/png", "kept");
  const OID bitmapId = bitmap->oid(), clipId = bitmap->getClip().oid();
  EXPECT_EQ(bitmap->clipName(), String("kept"));
  reopen();
  bitmap = live<ZytBitmap>(find(bitmapId));
  ASSERT_NE(bitmap, nullptr);
  EXPECT_EQ(bitmap->clipName(), String("kept"));
  const ZytOIDRef<> clip = bitmap->getClip();
  EXPECT_EQ(clip.oid(), clipId);
  // The name gone, the registry still answers; forgetting the registry
  // too leaves nothing.
  kb->forgetObject(clip);
  EXPECT_EQ(bitmap->getClip().oid(), clipId);
  EXPECT_EQ(bitmap->getWidth(), 8u);
  ZytBitmap::resetRegistry();
  EXPECT_TRUE(bitmap->getClip().isNull());
}

TEST_F(BitmapTest, ContentNoReaderTakesIsLoggedAndGivesNothing) {
  ASSERT_TRUE(shell("sox -n -r 8000 -c 1 tone.wav synth 0.05 sine 440"));
  ZytBitmap* bitmap = storeBitmap(fileBytes("tone.wav"), "audio/x-wav", "tone");
  TestLogger* errors = captureChannel(Utils::LOG_ERROR);
  EXPECT_EQ(bitmap->openDecoder(), nullptr);
  EXPECT_EQ(bitmap->decodeInto(), nullptr);
  EXPECT_EQ(bitmap->getWidth(), 0u);
  EXPECT_EQ(bitmap->getHeight(), 0u);
  EXPECT_EQ(bitmap->getDepth(), 0u);
  u32 n = 99;
  EXPECT_FALSE(bitmap->isSquarePowerOfTwo(&n));
  EXPECT_EQ(n, 99u);
  EXPECT_EQ(errors->countOf("Could not unpack texture tone, unknown texture format x-wav"), 6u);
  ASSERT_FALSE(errors->channels.empty());
  EXPECT_EQ(errors->channels[0], Utils::LOG_ERROR);

  // A bitmap whose clip is nowhere: the same, with an empty type.
  ZytClip* clip = pin(new ZytClip());
  ZytBitmap* lost = pin(ZytBitmap::make(clip->record()));
  ZytBitmap::resetRegistry();
  EXPECT_EQ(lost->decodeInto(), nullptr);
  EXPECT_TRUE(errors->saw("Could not unpack texture , unknown texture format "));
}

// A decoder that finds no memory (its state, the header's buffers) is no
// unknown format: with each request refused in turn the bitmap opens, or
// its line says out of memory (never "unknown texture format") and the
// answer is out of memory; once memory is back it opens, nothing kept.
TEST_F(BitmapTest, ADecoderWithoutMemoryIsNoUnknownFormat) {
  for (const Kind& k : {kKinds[0], kKinds[5], kKinds[6], kKinds[7]}) {
    SCOPED_TRACE(k.name);
    ZytBitmap* bitmap = storeBitmap(convert("-size 16x8 gradient:red-blue", k.file), k.type, k.name);
    TestLogger* errors = captureChannel(Utils::LOG_ERROR);
    // Made for good on first use: the clip's registry entry, the thread's
    // last error, the log's record of its line and the decoders' category.
    for (const char* category : {"image", "render"}) Utils::Log::global()->categoryIndex(category);
    Utils::releaseObject(bitmap->openDecoder());
    {
      allocsweep::Failing failing(1, false);
      Utils::releaseObject(bitmap->openDecoder());
    }
    // The line names the texture though its name's copy too may find no
    // memory (mended: it named none).
    const std::string lacked = std::string("Could not unpack texture ") + k.name + ", out of memory";
    const std::string sweepName = std::string("bitmap decoder ") + k.name;
    allocsweep::sweep(sweepName.c_str(), [&](const allocsweep::Run& run) {
      allocsweep::HeapBalance balance;
      const size_t lines = errors->lines.size();
      Utils::clearLastError();
      Image::Source* reader = bitmap->openDecoder();
      const u32 width = reader ? reader->width() : 0;
      Utils::releaseObject(reader);
      const ZyResult raised = Utils::lastError();
      run.recover();
      for (size_t i = lines; i < errors->lines.size(); ++i) {
        const std::string& line = errors->lines[i];
        EXPECT_EQ(line.find("unknown texture format"), std::string::npos) << line;
        // Said when the decoder was asked (not for a stream not made).
        if (line.find("Could not unpack") != std::string::npos) {
          EXPECT_NE(line.find(lacked), std::string::npos) << line;
        }
      }
      if (reader) {
        EXPECT_EQ(width, 16u);
      } else {
        EXPECT_EQ(raised, ZY_E_OUTOFMEMORY);
      }
      Image::Source* again = bitmap->openDecoder();
      ASSERT_NE(again, nullptr);
      EXPECT_EQ(again->width(), 16u);
      Utils::releaseObject(again);
      EXPECT_EQ(balance.kept(), 0);
    });
  }
}

// The PNG's IHDR claims the size; its CRC made right again.
std::vector<unsigned char> withClaimedSize(std::vector<unsigned char> png, u32 width, u32 height) {
  for (int i = 0; i < 4; ++i) {
    png[16 + i] = (unsigned char)(width >> (24 - 8 * i));
    png[20 + i] = (unsigned char)(height >> (24 - 8 * i));
  }
  const uLong crc = crc32(0, png.data() + 12, 17);
  for (int i = 0; i < 4; ++i) png[29 + i] = (unsigned char)(crc >> (24 - 8 * i));
  return png;
}

TEST_F(BitmapTest, DamagedImagesGiveNothing) {
  const std::vector<unsigned char> png =
      convert("-seed 3 -size 64x64 plasma:", "PNG32:whole.png");
  const std::vector<unsigned char> half(png.begin(), png.begin() + png.size() / 2);
  ZytBitmap* truncated = storeBitmap(half, "image/png", "half");
  EXPECT_EQ(truncated->decodeInto(), nullptr);
  ZytBitmap* huge = storeBitmap(withClaimedSize(png, 65535, 65535), "image/png", "huge");
  EXPECT_EQ(huge->decodeInto(), nullptr);
  EXPECT_EQ(storeBitmap(std::vector<unsigned char>(png.begin(), png.begin() + 20), "image/png", "stub")->decodeInto(),
            nullptr);
  // The whole file still decodes.
  Image::Pixmap* whole = storeBitmap(png, "image/png", "whole")->decodeInto();
  ASSERT_NE(whole, nullptr);
  EXPECT_EQ(pixelsOf(whole), magickPixels("whole.png"));
  Utils::releaseObject(whole);
}

}  // namespace
