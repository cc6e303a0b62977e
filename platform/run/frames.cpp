#include "run/frames.h"

#include <png.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace run {

namespace {

uint64_t envNumber(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  errno = 0;
  const unsigned long long n = std::strtoull(v, &end, 0);
  if (errno || *end) {
    std::fprintf(stderr, "%s: not a number: \"%s\"\n", name, v);
    return fallback;
  }
  return n;
}

// The PNG stream of pic into f. libpng reports errors by longjmp.
bool encode(FILE* f, const gs::Picture& pic) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, pic.width(), pic.height(), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (uint32_t y = 0; y < pic.height(); ++y) png_write_row(png, const_cast<png_bytep>(pic.pixel(0, y)));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

FrameSettings FrameSettings::fromEnvironment() {
  FrameSettings s;
  if (const char* d = std::getenv("ZY_FRAMES_DIR")) s.dir = d;
  s.first = envNumber("ZY_FRAMES_FIRST", 0);
  s.last = envNumber("ZY_FRAMES_LAST", UINT64_MAX);
  s.limit = envNumber("ZY_FRAMES_LIMIT", 0);
  return s;
}

bool writePng(const std::string& path, const gs::Picture& pic) {
  if (pic.width() == 0 || pic.height() == 0) {
    std::fprintf(stderr, "frames: nothing to write to %s (no display set up)\n", path.c_str());
    return false;
  }
  const std::string tmp = path + ".part";
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) {
    std::fprintf(stderr, "frames: cannot create %s: %s\n", tmp.c_str(), std::strerror(errno));
    return false;
  }
  bool ok = encode(f, pic);
  if (std::fclose(f) != 0) ok = false;
  if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::fprintf(stderr, "frames: cannot write %s\n", path.c_str());
    std::remove(tmp.c_str());
    return false;
  }
  return true;
}

FrameOutput::FrameOutput(const FrameSettings& settings) : settings_(settings) {}

std::string FrameOutput::pathOf(uint64_t n) const {
  char name[32];
  std::snprintf(name, sizeof name, "frame%06llu.png", static_cast<unsigned long long>(n));
  return settings_.dir + "/" + name;
}

bool FrameOutput::present(const gs::Gs& gs) {
  const uint64_t n = shown_++;
  if (!settings_.dir.empty() && n >= settings_.first && n <= settings_.last) {
    gs.readOut(picture_);
    writePng(pathOf(n), picture_);
  }
  return closeRequested();
}

}  // namespace run
