// The image layer's hot paths against their peers: decoding a 2048 x 2048
// RGBA PNG through Image::PNGSource against libpng's simplified API, and a
// full mip chain of a 1024 x 1024 8888 map by exact-half convertTo against
// stb_image_resize halving the same data.
#include <benchmark/benchmark.h>
#include <png.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#define STB_IMAGE_RESIZE_IMPLEMENTATION
#define STB_IMAGE_RESIZE_STATIC
#include <stb/stb_image_resize.h>

#include "benchmain.h"
#include "image/formats.h"
#include "image/png.h"
#include "image/source.h"

namespace {

// Times PNG decoding and mip chain building on one computed picture, in the engine's image classes
// and in libpng and stb_image_resize. pngBytes encodes the picture once with the engine's own
// writer, and both decoders then read those same bytes. Both mip benchmarks fill a top level from
// pictureColour and derive each smaller level from the one before it, so an order from large to
// small is required. Engine objects are reference counted: each one is retained when made and
// released after use.
const u32 kPngSide = 2048;
const u32 kMipSide = 1024;

// Packs alpha, red, green and blue from the high byte down. The first three are plain gradients
// that wrap at 256; blue is six bits of a position hash, which adds noise to the picture. For x =
// 1, y = 0 the hash ends in 0x2a and the result is 0x0101002a.
u32 pictureColour(u32 x, u32 y) {
  u32 h = x * 73856093u ^ y * 19349663u;
  h ^= h >> 13;
  return ((x + y) & 0xff) << 24 | (x & 0xff) << 16 | (y & 0xff) << 8 | (h & 0x3f);
}

class Collector : public Image::OutputStream {
public:
  // Takes the whole buffer at once and reports it as written, so a caller has no remainder to send
  // again.
  bool write(const void* buffer, u32 size, u32* count) override {
    const u8* p = static_cast<const u8*>(buffer);
    bytes.insert(bytes.end(), p, p + size);
    *count = size;
    return true;
  }
  std::vector<u8> bytes;
};

// The PNG every decode benchmark reads.
const std::vector<u8>& pngBytes() {
  static std::vector<u8> bytes;
  // The encoded bytes double as the flag that the work is done; later calls return the same
  // vector.
  if (bytes.empty()) {
    Image::Pixmap* map = Utils::retainObject(new Image::Pixmap(kPngSide, kPngSide, Image::getFormat(5)));
    for (u32 y = 0; y < kPngSide; ++y)
      for (u32 x = 0; x < kPngSide; ++x) map->format()->setPixel((int)x, (int)y, pictureColour(x, y), map);
    Collector* out = Utils::retainObject(new Collector());
    Image::PNGDestination* dest = Utils::retainObject(new Image::PNGDestination(out, map));
    dest->write();
    bytes = out->bytes;
    Utils::releaseObject(dest);
    Utils::releaseObject(out);
    Utils::releaseObject(map);
  }
  return bytes;
}

void BM_PngSourceDecode(benchmark::State& state) {
  // Fetched before the target map is made, so the encoder has already released its own map of the
  // same size.
  const std::vector<u8>& bytes = pngBytes();
  Image::Pixmap* map = Utils::retainObject(new Image::Pixmap(kPngSide, kPngSide, Image::getFormat(5)));
  if (!map->hasPixels()) {
    state.SkipWithError("no memory for the map; raise ZY_EE_HEAP_LIMIT");
    return;
  }
  for (auto _ : state) {
    // A new stream and source are made on every pass, so the timing includes setting them up and
    // releasing them.
    Image::MemoryInputStream* in =
        Utils::retainObject(new Image::MemoryInputStream(bytes.data(), (u32)bytes.size()));
    Image::PNGSource* source = Utils::retainObject(new Image::PNGSource(in));
    source->read(map, 0);
    if (!source->isOpen()) state.SkipWithError("decode failed");
    Utils::releaseObject(source);
    Utils::releaseObject(in);
    benchmark::DoNotOptimize(map->pixels());
  }
  // Counts decoded bytes, not PNG bytes: 2048 x 2048 x 4 = 16,777,216 per pass. The libpng
  // benchmark uses the same figure, so the two rates compare directly.
  state.SetBytesProcessed(state.iterations() * (int64_t)kPngSide * kPngSide * 4);
  Utils::releaseObject(map);
}
BENCHMARK(BM_PngSourceDecode)->Unit(benchmark::kMillisecond);

void BM_LibpngSimplifiedDecode(benchmark::State& state) {
  const std::vector<u8>& bytes = pngBytes();
  std::vector<u8> pixels((size_t)kPngSide * kPngSide * 4);
  for (auto _ : state) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    // libpng checks the version, so it has to be set after the struct is cleared and before the
    // read begins.
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) state.SkipWithError("begin");
    // Beginning the read fills in the file's own format; replacing it here makes finish convert to
    // RGBA.
    image.format = PNG_FORMAT_RGBA;
    // A row stride of 0 means packed rows, here 2048 x 4 = 8,192 bytes each.
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) state.SkipWithError("finish");
    benchmark::DoNotOptimize(pixels.data());
  }
  state.SetBytesProcessed(state.iterations() * (int64_t)kPngSide * kPngSide * 4);
}
BENCHMARK(BM_LibpngSimplifiedDecode)->Unit(benchmark::kMillisecond);

void BM_MipChainConvertTo(benchmark::State& state) {
  std::vector<Image::Pixmap*> levels;
  // Sides run 1024, 512 and so on down to 1, which is 11 levels; halving 1 gives 0 and ends the
  // loop.
  for (u32 side = kMipSide; side >= 1; side /= 2)
    levels.push_back(Utils::retainObject(new Image::Pixmap(side, side, Image::getFormat(5))));
  Image::Pixmap* top = levels[0];
  for (u32 y = 0; y < kMipSide; ++y)
    for (u32 x = 0; x < kMipSide; ++x) top->format()->setPixel((int)x, (int)y, pictureColour(x, y), top);
  for (auto _ : state) {
    for (size_t i = 1; i < levels.size(); ++i) levels[i - 1]->convertTo(levels[i]);
    benchmark::DoNotOptimize(levels.back()->pixels());
  }
  // Only the top level's 4 MiB is counted, not the smaller levels, and stbChain counts the same
  // way.
  state.SetBytesProcessed(state.iterations() * (int64_t)kMipSide * kMipSide * 4);
  for (Image::Pixmap* m : levels) Utils::releaseObject(m);
}
BENCHMARK(BM_MipChainConvertTo)->Unit(benchmark::kMillisecond);

void stbChain(benchmark::State& state, stbir_filter filter) {
  std::vector<std::vector<u8>> levels;
  for (u32 side = kMipSide; side >= 1; side /= 2) levels.emplace_back((size_t)side * side * 4);
  for (u32 y = 0; y < kMipSide; ++y)
    for (u32 x = 0; x < kMipSide; ++x) {
      const u32 c = pictureColour(x, y);
      u8* p = &levels[0][((size_t)y * kMipSide + x) * 4];
      // Spells the packed colour out as R, G, B, A bytes, which puts alpha at channel 3 as the
      // resize call below is told.
      p[0] = (u8)(c >> 16);
      p[1] = (u8)(c >> 8);
      p[2] = (u8)c;
      p[3] = (u8)(c >> 24);
    }
  for (auto _ : state) {
    u32 side = kMipSide;
    // side is the side of the source level: 1024 when i is 1, and 2 when i is 10, which writes the
    // last 1 x 1 level.
    for (size_t i = 1; i < levels.size(); ++i, side /= 2) {
      stbir_resize_uint8_generic(levels[i - 1].data(), (int)side, (int)side, 0, levels[i].data(), (int)side / 2,
                                 (int)side / 2, 0, 4, 3, 0, STBIR_EDGE_CLAMP, filter, STBIR_COLORSPACE_LINEAR,
                                 nullptr);
    }
    benchmark::DoNotOptimize(levels.back().data());
  }
  state.SetBytesProcessed(state.iterations() * (int64_t)kMipSide * kMipSide * 4);
}

void BM_MipChainStbBox(benchmark::State& state) { stbChain(state, STBIR_FILTER_BOX); }
BENCHMARK(BM_MipChainStbBox)->Unit(benchmark::kMillisecond);

void BM_MipChainStbDefault(benchmark::State& state) { stbChain(state, STBIR_FILTER_DEFAULT); }
BENCHMARK(BM_MipChainStbDefault)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // A 2048 x 2048 8888 map is 16 MiB: more than the default EE heap holds.
  return runWithHeapLimit(argc, argv, "0x8000000");
}
