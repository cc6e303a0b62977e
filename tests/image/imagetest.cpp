/*
 * Builds picture files with outside command-line tools and gets reference pixels for them, either
 * by parsing PNM or by asking Pillow, so tests can compare them with what the image library
 * decodes or encodes. Both sides meet in one form: 32-bit words with alpha in the top byte, then
 * red, green and blue, counted in rows from the top. A test normally takes a work directory, fills
 * it with the inputs, runs a converter there and then reads the result back. Failures of tools and
 * files are non-fatal expectations, so a helper carries on and returns whatever it has.
 */
#include "imagetest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace ImageTest {

// The name joins suite, test and process id, so repeated calls within one test give the same
// directory. Parameterised tests have slashes in their names, which would otherwise become nested
// directories.
std::string workDir() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "none";
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  const std::string root = ZY_TEST_WORK_DIR;
  std::string dir = root + "/image/" + name + "." + std::to_string(getpid());
  std::system(("mkdir -p '" + dir + "'").c_str());
  return dir;
}

bool run(const std::string& command) {
  // The parentheses make the stderr redirect cover a whole chain such as "cd d && tool > out.pic",
  // not just its last command.
  const int status = std::system(("(" + command + ") 2>/dev/null").c_str());
  EXPECT_EQ(status, 0) << command;
  return status == 0;
}

std::vector<unsigned char> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& path, const std::vector<unsigned char>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), (std::streamsize)bytes.size());
}

namespace {

// Skips whitespace and # comments, then leaves *i on the byte just after the digits. Without a
// digit there it answers false and *out keeps its value.
bool pnmNumber(const std::vector<unsigned char>& b, size_t* i, unsigned* out) {
  for (;;) {
    while (*i < b.size() && isspace(b[*i])) ++*i;
    if (*i < b.size() && b[*i] == '#') {
      while (*i < b.size() && b[*i] != '\n') ++*i;
      continue;
    }
    break;
  }
  if (*i >= b.size() || !isdigit(b[*i])) return false;
  unsigned v = 0;
  while (*i < b.size() && isdigit(b[*i])) v = v * 10 + (b[(*i)++] - '0');
  *out = v;
  return true;
}

// Smaller ranges are scaled with rounding: with maxval 3, sample 1 gives (255 + 1) / 3 = 85 and
// sample 3 gives 255. 16-bit samples keep their high byte, so 0x12FF becomes 0x12.
unsigned to8(unsigned v, unsigned maxval) {
  if (maxval == 255) return v;
  if (maxval == 65535) return v >> 8;
  return (v * 255 + maxval / 2) / maxval;
}

}  // namespace

bool parsePnm(const std::vector<unsigned char>& b, Pnm* out) {
  if (b.size() < 2 || b[0] != 'P') return false;
  size_t i = 2;
  unsigned kind = b[1] - '0';
  if (kind == 7) {  // PAM
    std::string text(b.begin(), b.end());
    size_t end = text.find("ENDHDR\n");
    if (end == std::string::npos) return false;
    // The leading newline ties the key to the start of a header line. The 2 added to its length
    // steps over that newline and the space, on to the value; a missing key reads as 0.
    auto field = [&](const char* key) {
      size_t at = text.find(std::string("\n") + key + " ");
      return at == std::string::npos ? 0u : (unsigned)atoi(text.c_str() + at + strlen(key) + 2);
    };
    out->width = field("WIDTH");
    out->height = field("HEIGHT");
    out->channels = field("DEPTH");
    out->maxval = field("MAXVAL");
    i = end + 7;
  } else {
    out->channels = kind == 6 ? 3 : 1;
    if (kind != 4 && kind != 5 && kind != 6) return false;
    if (!pnmNumber(b, &i, &out->width) || !pnmNumber(b, &i, &out->height)) return false;
    out->maxval = 1;
    if (kind != 4 && !pnmNumber(b, &i, &out->maxval)) return false;
    // Just one whitespace byte ends the header. Skipping more could swallow a first sample whose
    // value happens to be a whitespace code, such as 10.
    ++i;
    if (kind == 4) {
      // Bitmap rows are padded to whole bytes, so 13 pixels take 2 bytes. The leftmost pixel is
      // the top bit: x = 10 is bit 5 of the row's second byte.
      const unsigned rowBytes = (out->width + 7) / 8;
      out->samples.clear();
      for (unsigned y = 0; y < out->height; ++y) {
        for (unsigned x = 0; x < out->width; ++x) {
          const unsigned char byte = b[i + y * rowBytes + x / 8];
          out->samples.push_back((byte >> (7 - x % 8)) & 1 ? 0 : 1);  // 1 is black
        }
      }
      return true;
    }
  }
  const size_t n = (size_t)out->width * out->height * out->channels;
  const unsigned bytes = out->maxval > 255 ? 2 : 1;
  if (b.size() < i + n * bytes) return false;
  out->samples.resize(n);
  for (size_t k = 0; k < n; ++k) {
    // Two-byte samples are stored high byte first.
    out->samples[k] = bytes == 2 ? (b[i + 2 * k] << 8 | b[i + 2 * k + 1]) : b[i + k];
  }
  return true;
}

Pnm readPnm(const std::string& path) {
  Pnm p;
  EXPECT_TRUE(parsePnm(readFile(path), &p)) << path;
  return p;
}

// With fewer than three channels the first sample serves as red, green and blue. A separate mask
// overrides the picture's own alpha and is indexed at one sample per pixel, so it must be a
// single-channel picture covering (x, y).
unsigned Pnm::colour(unsigned x, unsigned y, const Pnm* alpha) const {
  const size_t at = ((size_t)y * width + x) * channels;
  unsigned r, g, b, a = 255;
  if (channels >= 3) {
    r = to8(samples[at], maxval);
    g = to8(samples[at + 1], maxval);
    b = to8(samples[at + 2], maxval);
    if (channels == 4) a = to8(samples[at + 3], maxval);
  } else {
    r = g = b = to8(samples[at], maxval);
    if (channels == 2) a = to8(samples[at + 1], maxval);
  }
  if (alpha) a = to8(alpha->samples[(size_t)y * alpha->width + x], alpha->maxval);
  return a << 24 | r << 16 | g << 8 | b;
}

std::vector<unsigned> pillowPixels(const std::string& path, unsigned* width, unsigned* height) {
  const std::string out = path + ".pillow";
  run("/usr/bin/python3 -c \"import sys; from PIL import Image; im=Image.open(sys.argv[1]); "
      "im=im.convert('RGBA'); f=open(sys.argv[2],'w'); f.write('%d %d\\n' % im.size); "
      "f.write(' '.join('%d' % (a<<24|r<<16|g<<8|b) for (r,g,b,a) in im.getdata()))\" '" +
      path + "' '" + out + "'");
  std::vector<unsigned char> text = readFile(out);
  // strtoul needs a terminated string, and the file's bytes carry no terminator.
  text.push_back(0);
  const char* p = reinterpret_cast<const char*>(text.data());
  char* end = nullptr;
  *width = (unsigned)strtoul(p, &end, 10);
  *height = (unsigned)strtoul(end, &end, 10);
  std::vector<unsigned> colours;
  for (;;) {
    char* next = nullptr;
    const unsigned long v = strtoul(end, &next, 10);
    // No progress means no number was left to parse, which ends the list.
    if (next == end) break;
    colours.push_back((unsigned)v);
    end = next;
  }
  return colours;
}

void writePpm(const std::string& path, unsigned width, unsigned height,
              const std::vector<unsigned>& colours, bool grey) {
  std::string head = std::string(grey ? "P5\n" : "P6\n") + std::to_string(width) + " " +
                     std::to_string(height) + "\n255\n";
  std::vector<unsigned char> bytes(head.begin(), head.end());
  for (unsigned c : colours) {
    bytes.push_back((c >> 16) & 255);
    // A grey file takes only the red byte of each word.
    if (grey) continue;
    bytes.push_back((c >> 8) & 255);
    bytes.push_back(c & 255);
  }
  writeFile(path, bytes);
}

std::vector<unsigned> testPicture(unsigned width, unsigned height, unsigned seed) {
  std::vector<unsigned> out;
  unsigned state = seed * 2654435761u + 1;
  for (unsigned y = 0; y < height; ++y) {
    for (unsigned x = 0; x < width; ++x) {
      // Unsigned wraparound keeps this sequence well defined, so a given seed repeats the same
      // blue values on each run. Red and green are plain ramps across and down.
      state = state * 1103515245u + 12345u;
      const unsigned r = (x * 255) / (width > 1 ? width - 1 : 1);
      const unsigned g = (y * 255) / (height > 1 ? height - 1 : 1);
      const unsigned b = (state >> 16) & 255;
      out.push_back(0xff000000u | r << 16 | g << 8 | b);
    }
  }
  return out;
}

// The local reference is dropped whether or not a source was made, so a failed open does not keep
// the stream. The caller must release the returned source.
Image::Source* open(const std::vector<unsigned char>& bytes, const char* type, unsigned chunk) {
  Image::MemoryInputStream* stream =
      new Image::MemoryInputStream(bytes.data(), (u32)bytes.size(), chunk);
  Utils::retainObject(stream);
  Image::Source* source = Image::openSource(stream, type);
  Utils::releaseObject(stream);
  return Utils::retainObject(source);
}

// read answers true both when the picture is finished and when it failed, so stillOpen is what
// tells the two apart. The call count includes that last call, and the cap stops a source that
// never finishes. The caller releases the map.
Image::Pixmap* decode(const std::vector<unsigned char>& bytes, const char* type, unsigned rowCount,
                      unsigned chunk, int* calls, bool* stillOpen) {
  Image::Source* source = open(bytes, type, chunk);
  if (!source) return nullptr;
  Image::Pixmap* map =
      Utils::retainObject(new Image::Pixmap(source->width(), source->height(), source->format()));
  int n = 0;
  do {
    ++n;
  } while (!source->read(map, rowCount) && n < 100000);
  if (calls) *calls = n;
  if (stillOpen) *stillOpen = source->isOpen();
  Utils::releaseObject(source);
  return map;
}

unsigned pixelFromTop(const Image::Pixmap* map, unsigned x, unsigned y) {
  // Map row 0 is the bottom of the picture: in a map 7 high, y = 0 from the top is row 6.
  return map->format()->getPixel((int)x, (int)(map->height() - 1 - y), map);
}

bool MemoryOutput::write(const void* buffer, u32 size, u32* count) {
  size_t n = size;
  // A write crossing the limit is stored in part: with limit 10 and 8 bytes held, writing 4 keeps
  // 2, reports 2 and answers false.
  if (bytes.size() + n > m_limit) n = m_limit > bytes.size() ? m_limit - bytes.size() : 0;
  const unsigned char* p = static_cast<const unsigned char*>(buffer);
  bytes.insert(bytes.end(), p, p + n);
  *count = (u32)n;
  return n == size;
}

// ZY_E_FAIL stands when no destination opens. The bytes are copied out even after a failure, so a
// caller can inspect partial output.
ZyResult encode(Image::Pixmap* map, const char* type, std::vector<unsigned char>* bytes,
                size_t limit) {
  MemoryOutput* out = Utils::retainObject(new MemoryOutput(limit));
  Image::Destination* dest = Utils::retainObject(Image::openDestination(out, type, map));
  ZyResult status = ZY_E_FAIL;
  if (dest) {
    dest->write();
    status = dest->status();
  }
  *bytes = out->bytes;
  Utils::releaseObject(dest);
  Utils::releaseObject(out);
  return status;
}

// Palette-limited pictures and grey ramps written once per test.
void writeInputs(const std::string& d) {
  const unsigned w = 13, h = 7;
  std::vector<unsigned> pic = testPicture(w, h, 3);
  auto limited = [&](unsigned n, const char* name) {
    std::vector<unsigned> c;
    // Exactly n colours; colour 0 is red, the one tRNS cases make clear.
    for (unsigned i = 0; i < w * h; ++i) {
      // 7 shares no factor with 2, 4, 16 or 40, so any n pixels in a row hit all n colours, and
      // the 91 pixels are enough for 40.
      const unsigned k = (i * 7) % n;
      c.push_back(k == 0 ? 0xFFFF0000u : 0xFF000000u | k * 0x050301u);
    }
    writePpm(d + "/" + name, w, h, c);
  };
  limited(2, "c2.ppm");
  limited(4, "c4.ppm");
  limited(16, "c16.ppm");
  limited(40, "c40.ppm");
  writePpm(d + "/rgb.ppm", w, h, pic);
  // Grey at several maxvals, 16-bit colour and alpha with real low bytes.
  for (unsigned maxval : {1u, 3u, 15u, 255u, 65535u}) {
    std::string head = "P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n" + std::to_string(maxval) + "\n";
    std::vector<unsigned char> b(head.begin(), head.end());
    for (unsigned i = 0; i < w * h; ++i) {
      // The modulo keeps samples within 0..maxval, as the header written above promises.
      const unsigned v = (pic[i] * 40503u + i * 7) % (maxval + 1);
      if (maxval > 255) b.push_back(v >> 8);
      b.push_back(v & 255);
    }
    writeFile(d + "/g" + std::to_string(maxval) + ".pgm", b);
  }
  std::string head = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n65535\n";
  std::vector<unsigned char> b(head.begin(), head.end());
  for (unsigned i = 0; i < w * h * 3; ++i) {
    const unsigned v = (i * 2971u + 13) % 65536;
    b.push_back(v >> 8);
    b.push_back(v & 255);
  }
  writeFile(d + "/rgb16.ppm", b);
  std::vector<unsigned> alpha;
  // The value sits in the red byte because that is what writePpm stores for grey.
  for (unsigned i = 0; i < w * h; ++i) alpha.push_back((i * 37u) % 256u << 16);
  writePpm(d + "/a.pgm", w, h, alpha, true);
  // Reads a.pgm, so it must come after that file is written.
  run("pnmdepth 65535 " + d + "/a.pgm > " + d + "/a16.pgm");
}

}  // namespace ImageTest
