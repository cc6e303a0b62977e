// Clips through their handle and clip streams over them: the packet table
// cases, reads and writes against a byte array, the MIME tables, streams
// over packets that are not loaded (from a host folder and from an xorriso
// disc image) against the bytes written, headers fixed at opening, and
// copies from streams whose headers lie or whose reads fail.
#include <cstring>
#include <random>
#include <sys/stat.h>

#include "api_fixture.h"
#include "clip/clip.h"
#include "iop/cdvdman.h"
#include "iopmodules/discwell/discwell_harness.h"
#include "net/stream.h"
#include "world/clipstream.h"

namespace {

using namespace Zy;

// A stream of the test's own: headers as given, bytes delivered in reads
// of at most `piece`, then the end (a read of no bytes), or a failure at
// read number `failAt`.
class ScriptedStream : public Com::ComObject<Net::ReadStream, ScriptedStream> {
public:
  // A null type or length leaves that header unset, which is how a case presents a source without
  // it. The default failAt of -1 can't equal the read counter, which starts at 0, so such a stream
  // doesn't fail.
  ScriptedStream(const std::string& bytes, const char* type, const char* length, u32 piece, int failAt = -1)
      : m_bytes(bytes), m_piece(piece), m_failAt(failAt) {
    Com::createInstance(Net::CLSID_MediaObjectImpl, nullptr, Net::MediaObject::IID,
                        reinterpret_cast<void**>(&m_media), Net::kModuleName);
    if (m_media && type) m_media->setHeader("Content-Type", type);
    if (m_media && length) m_media->setHeader("Content-Length", length);
  }
  ~ScriptedStream() override {
    // The stream keeps one reference to its media object for its whole life; getMediaObject adds
    // another for the caller, who must release it.
    if (m_media) m_media->Release();
  }
  ZyResult getMediaObject(Net::MediaObject** out) override {
    *out = m_media;
    if (!m_media) return ZY_E_FAIL;
    m_media->AddRef();
    return ZY_OK;
  }
  // A return of 0 means failure; the end is a return of 1 with a count of 0. The counter goes up
  // on the failing call too, so with failAt 5 and pieces of 4000 bytes, reads 0 to 4 deliver 20000
  // bytes and the sixth call fails.
  int read(void* buffer, u32 n, u32* count) override {
    *count = 0;
    // Noted before the failure check, so a refused read also counts towards the largest buffer the
    // reader has asked to fill.
    largest = std::max(largest, n);
    if (m_reads++ == m_failAt) return 0;
    const size_t give = std::min<size_t>({n, m_piece, m_bytes.size() - m_at});
    std::memcpy(buffer, m_bytes.data() + m_at, give);
    m_at += give;
    *count = (u32)give;
    return 1;
  }
  void setReader(Net::StreamReader*) override {}
  u32 largest = 0;

private:
  std::string m_bytes;
  size_t m_at = 0;
  u32 m_piece;
  int m_failAt;
  int m_reads = 0;
  Net::MediaObject* m_media = nullptr;
};

// The seed fixes the bytes, since the standard defines the output of mt19937: a failing test fails
// again with the same data.
std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::string s(n, '\0');
  for (char& c : s) c = (char)(random() & 0xFF);
  return s;
}

std::string clipBytes(const Clip& clip) {
  std::string out(clip.size(), '\0');
  // The result of the read is dropped. The string starts as zeros, so bytes that a failed read
  // doesn't deliver show up as a mismatch in the caller's comparison.
  if (!out.empty()) clip.read(0, &out[0], (u32)out.size(), nullptr);
  return out;
}

// The packet sizes of a clip, in offset order.
std::vector<u32> packetSizes(const Clip& clip) {
  std::vector<u32> sizes;
  const ZytClip* c = implOf<ZytClip>(clip);
  // A null implementation gives an empty list, so the comparison fails in the caller instead of
  // crashing here.
  for (u32 i = 0; c && i < c->packetCount(); ++i) sizes.push_back(c->entryAt(i).size);
  return sizes;
}

// Reads the stream to its end in chunks of random sizes.
std::string readAll(Net::ReadStream* stream, std::mt19937& random) {
  std::string out;
  std::vector<char> buffer(70000);
  for (;;) {
    u32 got = 0;
    // Sizes run from 1 to 70000, so with packets of 8192 bytes some reads stay inside one packet
    // and others cross several.
    const u32 n = 1 + random() % (u32)buffer.size();
    // Both a refused read and a successful one of no bytes end the loop. A failure midway
    // therefore looks like an early end, and callers must compare the result with the full
    // contents.
    if (!stream->read(buffer.data(), n, &got) || got == 0) break;
    out.append(buffer.data(), got);
  }
  return out;
}

class ClipTest : public ApiTest {
protected:
  void SetUp() override {
    ApiTest::SetUp();
    // Mode 3 opens a database that receives new objects, which the creates in these tests depend
    // on; the tests reopen the file with mode 1 for reading.
    db = Database(path("clips.zy").c_str(), 3);
    ASSERT_TRUE(db.isValid());
  }
  void TearDown() override {
    // The fixture's handle lets go of the database before the base class tears down what it set
    // up. The disc image is cleared as well, so one set by a test doesn't stay for the next.
    db = Database();
    ApiTest::TearDown();
    iop::host::cdSetImage(nullptr, 0);
  }
  Database db;
};

// The expected sizes show that a remainder too small for two packets stays in one: 300000 - 131040
// leaves 168960, less than 2 * 131040 = 262080, so it isn't split. With 400000 bytes the first
// remainder is 268960, so another 131040 comes off and 137920 stays. The audio clip is kept in a
// single packet.
TEST_F(ClipTest, PacketsOfWrites) {
  const std::string bytes = randomBytes(400000, 1);
  const struct {
    const char* type;
    u32 size;
    std::vector<u32> packets;
  } cases[] = {
      {"application/octet-stream", 300000, {131040, 168960}},
      {"application/octet-stream", 400000, {131040, 131040, 137920}},
      {"audio/x-vag/22050/mono", 300000, {300000}},
  };
  for (const auto& c : cases) {
    const Clip clip = Clip::create(nullptr, c.type, db);
    u32 written = 0;
    ASSERT_EQ(clip.write(0, bytes.data(), c.size, &written), ZY_OK);
    EXPECT_EQ(written, c.size);
    EXPECT_EQ(packetSizes(clip), c.packets) << c.type << " " << c.size;
    EXPECT_EQ(clipBytes(clip), bytes.substr(0, c.size));
  }
  // Five bytes across the boundary of two packets change both in place.
  const Clip clip = Clip::create(nullptr, "application/octet-stream", db);
  ASSERT_EQ(clip.write(0, bytes.data(), 300000, nullptr), ZY_OK);
  // The first packet ends at offset 131040, so "ab" lands in its last two bytes and "cde" in the
  // first three of the second packet.
  ASSERT_EQ(clip.write(131038, "abcde", 5, nullptr), ZY_OK);
  EXPECT_EQ(packetSizes(clip), (std::vector<u32>{131040, 168960}));
  char back[5];
  ASSERT_EQ(clip.read(131038, back, 5, nullptr), ZY_OK);
  EXPECT_EQ(std::string(back, 5), "abcde");
}

TEST_F(ClipTest, ReadsAroundPacketsAndHoles) {
  const Clip clip = Clip::create(nullptr, "text/plain", db);
  ASSERT_EQ(clip.write(100, "0123456789", 10, nullptr), ZY_OK);
  // The size is the end of the last packet, 100 + 10, so the hole in front counts towards it
  // although no packet holds it.
  EXPECT_EQ(clip.size(), 110u);
  char buffer[20];
  std::memset(buffer, 'x', sizeof buffer);
  u32 got = 99;
  // A read that runs past the end still succeeds if it meets some bytes: 10 are counted, and the
  // other 10 places in the buffer are set to zero.
  EXPECT_EQ(clip.read(100, buffer, 20, &got), ZY_OK);
  EXPECT_EQ(got, 10u);
  EXPECT_EQ(std::string(buffer, 10), "0123456789");
  EXPECT_EQ(std::string(buffer + 10, 10), std::string(10, '\0'));
  for (u32 offset : {95u, 0u}) {
    std::memset(buffer, 'x', sizeof buffer);
    // Offsets 95 to 98 and 0 to 3 lie wholly in the hole before the packet. A read that meets no
    // held byte fails, even though it starts below the clip's size.
    EXPECT_EQ(clip.read(offset, buffer, 4, nullptr), ZY_E_FAIL) << offset;
  }
  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(clip.read(110, buffer, 16, &got), ZY_E_FAIL);
  EXPECT_EQ(got, 0u);
  // Truncating beyond the end doesn't extend the clip; the size stays 110.
  EXPECT_EQ(clip.truncate(500), ZY_OK);
  EXPECT_EQ(clip.size(), 110u);
  EXPECT_EQ(clip.truncate(0), ZY_OK);
  EXPECT_EQ(clip.size(), 0u);
  EXPECT_TRUE(packetSizes(clip).empty());
}

TEST_F(ClipTest, RangesPastFourGigabytesAreRefusedUntouched) {
  const Clip clip = Clip::create(nullptr, "application/octet-stream", db);
  ASSERT_EQ(clip.write(0, "abc", 3, nullptr), ZY_OK);
  char buffer[32];
  std::memset(buffer, 'x', sizeof buffer);
  u32 got = 7;
  // 0xFFFFFFF0 + 32 would wrap to 0x10 in 32 bits. The range is refused before anything is
  // written, so the count keeps its 7 and the buffer its 'x'.
  EXPECT_EQ(clip.read(0xFFFFFFF0u, buffer, 32, &got), ZY_E_INVALIDARG);
  EXPECT_EQ(got, 7u);
  EXPECT_EQ(buffer[0], 'x');
  EXPECT_EQ(clip.write(0xFFFFFFFFu, "ab", 2, &got), ZY_E_INVALIDARG);
  EXPECT_EQ(got, 7u);
  EXPECT_EQ(clip.size(), 3u);
  // Up to the last offset is fine.
  EXPECT_EQ(clip.write(0xFFFFFFFEu, "z", 1, nullptr), ZY_OK);
  // One byte at 0xFFFFFFFE ends at 0xFFFFFFFF, the largest size a u32 can express.
  EXPECT_EQ(clip.size(), 0xFFFFFFFFu);
  EXPECT_EQ(clip.read(0xFFFFFFFEu, buffer, 1, nullptr), ZY_OK);
  EXPECT_EQ(buffer[0], 'z');
}

TEST_F(ClipTest, NullBuffersForACountOfBytesAreRefusedUntouched) {
  const Clip clip = Clip::create(nullptr, "application/octet-stream", db);
  ASSERT_EQ(clip.write(0, "abc", 3, nullptr), ZY_OK);
  const struct {
    const char* what;
    std::function<ZyResult(u32*)> call;
  } cases[] = {
      {"read", [&](u32* got) { return clip.read(0, nullptr, 3, got); }},
      {"read past the end", [&](u32* got) { return clip.read(100, nullptr, 1, got); }},
      {"write", [&](u32* got) { return clip.write(0, nullptr, 3, got); }},
      {"write past the end", [&](u32* got) { return clip.write(100, nullptr, 1, got); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Utils::clearLastError();
    u32 got = 7;
    // The rows past the end pin the order of the checks: a read at 100 of a 3-byte clip would
    // otherwise answer ZY_E_FAIL, and a write there must not make the clip longer before it is
    // refused.
    EXPECT_EQ(c.call(&got), ZY_E_INVALIDARG);
    EXPECT_EQ(Utils::lastError(), ZY_E_INVALIDARG);
    EXPECT_EQ(got, 7u);
    EXPECT_EQ(clip.size(), 3u);
    EXPECT_EQ(clipBytes(clip), "abc");
  }
}

// The model: the bytes, and which of them packets hold (the rest are
// holes); the size is the end of the last byte held.
TEST_F(ClipTest, RandomReadsWritesAndCutsAgainstAByteArray) {
  const Clip clip = Clip::create("random", "application/octet-stream", db);
  // A small capacity makes the draws below, with offsets up to 5999 and counts up to 2500, cross
  // packet boundaries often.
  implOf<ZytClip>(clip)->setPacketCapacity(1000);
  std::string model;
  std::vector<bool> held;
  auto size = [&] {
    // A cut inside a hole moves the end back to the last held byte. With bytes 0-99 and 3000-3099
    // held, a cut at 2000 leaves 2000 flags but a size of 100.
    size_t n = held.size();
    while (n && !held[n - 1]) --n;
    return n;
  };
  std::mt19937 random(144);
  int reads = 0;
  for (int step = 0; step < 600; ++step) {
    // Kinds 0 and 1 write, 2 cuts, 3 and 4 read. The generator's seed is fixed, so the step number
    // in a failure message leads back to the same sequence.
    const u32 kind = random() % 5;
    const u32 offset = random() % 6000, count = 1 + random() % 2500;
    if (kind < 2) {
      const std::string data = randomBytes(count, (unsigned)step);
      u32 written = 0;
      ASSERT_EQ(clip.write(offset, data.data(), count, &written), ZY_OK) << step;
      ASSERT_EQ(written, count);
      if (model.size() < offset + count) {
        model.resize(offset + count, '\0');
        held.resize(offset + count, false);
      }
      model.replace(offset, count, data);
      std::fill(held.begin() + offset, held.begin() + offset + count, true);
    } else if (kind == 2) {
      ASSERT_EQ(clip.truncate(offset), ZY_OK);
      // A cut at or past the model's end changes nothing; resizing without this check would
      // lengthen the model instead.
      if (offset < held.size()) {
        held.resize(offset);
        model.resize(offset);
      }
    } else {
      ++reads;
      std::string buffer(count, 'x');
      u32 got = 77;
      const ZyResult r = clip.read(offset, &buffer[0], count, &got);
      // Holes read as zeros, also before the first packet (the clip's own
      // read starts its walk with the first packet then).
      u32 fromPackets = 0;
      std::string want(count, '\0');
      // Bytes in holes stay zero in the expected buffer and aren't counted. With 0-9 and 20-29
      // held, a read of 30 bytes from 0 expects a count of 20, not 30.
      for (u32 i = 0; i < count && offset + i < size(); ++i) {
        if (held[offset + i]) {
          want[i] = model[offset + i];
          ++fromPackets;
        }
      }
      EXPECT_EQ(r, fromPackets ? ZY_OK : ZY_E_FAIL) << step;
      EXPECT_EQ(got, fromPackets) << step;
      // For an empty clip the result and the count are still checked above, but nothing is
      // expected of the buffer's contents.
      if (size() == 0) continue;
      EXPECT_TRUE(buffer == want) << step;
    }
    ASSERT_EQ(clip.size(), size()) << step;
  }
  // Guards against a sequence with hardly any reads, which would pass without proving much; two
  // kinds in five give about 240 of the 600 steps.
  EXPECT_GT(reads, 50);
}

TEST_F(ClipTest, MimeTypesDefaultsAndFields) {
  const struct {
    const char* type;
    const char* pattern;
    bool match;
  } matches[] = {
      {"audio/x-vag/22050/mono", "audio", true}, {"audio/x-vag/22050/mono", "audio/x-vag", true},
      {"audio/x-vag", "audi", false},            {"audio", "audio", true},
      {"audio", nullptr, true},                  {"", "", true},
      {"/png", "", true},                        {"image/png", "", false},
      {"image/png", "image/pn", false},          {"image/png/x", "image/png", true},
  };
  // A pattern matches when it is the whole type or is followed there by a slash: "audi" fails on
  // "audio/x-vag", and the empty pattern matches "/png" but not "image/png". A null pattern
  // matches.
  for (const auto& m : matches) EXPECT_EQ(Clip::matchesMimeType(m.type, m.pattern), m.match) << m.type;

  const struct {
    const char* type;
    const char* major;
    const char* minor;
  } fields[] = {
      {"image/png", "image", "png"}, {"png", "png", "png"},     {"a//b", "a", "b"},
      {"/x/y", "x", "y"},            {"", "", ""},             {"audio/x-vag/22050/mono", "audio", "x-vag"},
  };
  // Leading and repeated slashes are skipped, so "/x/y" gives x and y and "a//b" gives a and b. A
  // lone "png" serves as both fields, a third part is ignored, and mimeType returns the string as
  // it was given.
  for (const auto& f : fields) {
    const Clip clip = Clip::create(nullptr, f.type, db);
    EXPECT_EQ(clip.majorType(), f.major) << f.type;
    EXPECT_EQ(clip.minorType(), f.minor) << f.type;
    EXPECT_EQ(clip.mimeType(), f.type);
  }

  const Clip picture = Clip::create("picture", "image/png", db);
  const struct {
    const char* name;
    const char* type;
    bool withDefault;
    const char* found;  // null: none
    ZyResult raised;
  } lookups[] = {
      {"picture", "image", false, "picture", ZY_OK},      {"picture", "audio", false, nullptr, ZY_E_LISTENER_NOT_REGISTERED},
      {"nothing", nullptr, false, nullptr, ZY_OK},        {"nothing", "image", false, nullptr, ZY_E_LISTENER_NOT_REGISTERED},
      {"nothing", "image", true, "default_image", ZY_OK}, {"picture", "audio", true, nullptr, ZY_E_LISTENER_NOT_REGISTERED},
  };
  for (const auto& l : lookups) {
    // The default clip is made when the first row asks for it, so the rows before run without one;
    // row order matters because it stays for those after. It serves "image" requests, so the last
    // row, asking for "audio", still finds nothing.
    if (l.withDefault && !Clip::find("default_image", nullptr).isValid()) {
      ASSERT_TRUE(Clip::create("default_image", "image/bmp", db).isValid());
    }
    Utils::clearLastError();
    const Clip found(l.name, l.type);
    EXPECT_EQ(found.isValid(), l.found != nullptr) << l.name << " " << (l.type ? l.type : "null");
    if (l.found) {
      EXPECT_EQ(found.name(), l.found);
    }
    EXPECT_EQ(Utils::lastError(), l.raised) << l.name;
    Utils::clearLastError();
    // Unlike the constructor, find neither falls back to the default clip nor raises an error when
    // nothing fits.
    EXPECT_EQ(Clip::find(l.name, l.type).isValid(), l.found && std::strcmp(l.found, l.name) == 0);
    EXPECT_EQ(Utils::lastError(), ZY_OK);
  }
  EXPECT_FALSE(Clip::create("picture", "image/png", db).isValid());
  EXPECT_EQ(Utils::lastError(), ZY_E_NAME_EXISTS);
  EXPECT_EQ(picture.createTime(), 0.0);
}

TEST_F(ClipTest, StreamHeadersAreFixedWhenTheStreamOpens) {
  const std::string bytes = randomBytes(1000, 2);
  const Clip clip = Clip::create("fixed", "text/plain", bytes.data(), 1000, db);
  Net::ReadStream* in = nullptr;
  ASSERT_EQ(clip.openStream(&in), ZY_OK);
  Net::MediaObject* media = nullptr;
  ASSERT_EQ(in->getMediaObject(&media), ZY_OK);
  ::String type;
  s32 length = 0;
  ASSERT_TRUE(media->getHeader("Content-Type", type) && media->getHeaderInt("Content-Length", length));
  EXPECT_STREQ(type.cStr(), "text/plain");
  EXPECT_EQ(length, 1000);
  Net::WriteStream* out = nullptr;
  ASSERT_EQ(in->QueryInterface(Net::WriteStream::IID, reinterpret_cast<void**>(&out)), ZY_OK);
  u32 got = 0;
  char buffer[600];
  ASSERT_TRUE(in->read(buffer, 600, &got));
  ASSERT_EQ(got, 600u);
  // Reading and writing share one position: after 600 bytes read, the 500 written cover offsets
  // 600 to 1099, so the clip grows to 1100 while the header keeps the length from the opening.
  ASSERT_TRUE(out->write(bytes.data(), 500, &got));
  EXPECT_EQ(clip.size(), 1100u);
  ASSERT_TRUE(media->getHeaderInt("Content-Length", length));
  EXPECT_EQ(length, 1000);
  void* other = nullptr;
  // The media object is reached through getMediaObject alone, not by asking the stream for that
  // interface; the refusal also sets the out pointer to null.
  EXPECT_EQ(in->QueryInterface(Net::MediaObject::IID, &other), (ZyResult)0x80000004);
  EXPECT_EQ(other, nullptr);
  media->Release();
  out->Release();
  in->Release();
  EXPECT_EQ(Clip().openStream(&in), ZY_E_NULL_HANDLE);
}

// A clip written packet by packet and flushed, then read through a stream
// from a database opened for reading: no packet is loaded, every byte comes
// from the volume file.
class ClipStreamTest : public ClipTest {
protected:
  static constexpr u32 kPacket = 8192;

  // Writes the clip in steps, saving and letting go of its packets as it
  // goes, and closes the database.
  void writeClip(const char* name, const std::string& bytes) {
    {
      // The inner scope drops the clip's handle before the database is closed; a handle still held
      // could keep the volume open, and the count of volumes below must reach zero.
      const Clip clip = Clip::create(name, "application/octet-stream", db);
      implOf<ZytClip>(clip)->setPacketCapacity(kPacket);
      const u32 step = 1u << 20;
      for (u32 at = 0; at < bytes.size(); at += step) {
        const u32 n = std::min<u32>(step, (u32)bytes.size() - at);
        ASSERT_EQ(clip.write(at, bytes.data() + at, n, nullptr), ZY_OK);
        // The flush comes before endFrame, so a packet's bytes are in the file by the time the
        // packet is let go.
        ASSERT_EQ(db.flush(), ZY_OK);
        endFrame();
      }
    }
    db = Database();
    endFrame();
    ASSERT_EQ(store->volumeCount(), 0u);
  }

  void expectStreamReads(const Database& from, const char* name, const std::string& bytes) {
    ASSERT_TRUE(from.isValid());
    const Clip clip = Clip::find(name, nullptr);
    ASSERT_TRUE(clip.isValid());
    ASSERT_EQ(clip.size(), bytes.size());
    Net::ReadStream* in = nullptr;
    ASSERT_EQ(clip.openStream(&in), ZY_OK);
    const ZytClip* c = implOf<ZytClip>(clip);
    // Checked after the stream is opened and before the first read: if finding the clip or opening
    // the stream had loaded packets, the reads below wouldn't exercise the path from the file.
    for (u32 i = 0; i < c->packetCount(); ++i) ASSERT_FALSE(c->entryAt(i).packet->isLoaded());
    std::mt19937 random(7);
    EXPECT_TRUE(readAll(in, random) == bytes);
    for (u32 i = 0; i < c->packetCount(); ++i) EXPECT_FALSE(c->entryAt(i).packet->isLoaded()) << i;
    in->Release();
  }
};

TEST_F(ClipStreamTest, UnloadedPacketsReadFromAHostVolume) {
  // 30 packets' worth plus 777 bytes, so the contents don't end on a multiple of the packet size.
  const std::string bytes = randomBytes(3 * kPacket * 10 + 777, 3);
  writeClip("host", bytes);
  const Database reading(path("clips.zy").c_str(), 1);
  expectStreamReads(reading, "host", bytes);
}

TEST_F(ClipStreamTest, UnloadedPacketsReadFromADiscImage) {
  const std::string bytes = randomBytes(2 * kPacket * 10 + 123, 4);
  writeClip("disc", bytes);
  const std::string disc = hostDir + "/disc";
  ::mkdir(disc.c_str(), 0777);
  // The copy is taken after writeClip has closed the database, when the file is complete. Its
  // upper-case name is the one the disc path below asks for, with the version suffix ";1" that ISO
  // 9660 adds.
  dwtest::writeFile(disc + "/CLIPS.ZY", dwtest::readFile(hostDir + "/clips.zy"));
  sysStartupReset();
  // The image is put in place between the reset and the new startup, so the system starts with the
  // disc already present.
  iop::host::cdSetImage(dwtest::makeIso(disc, hostDir + "/clips.iso").c_str(), iop::SCECdPS2DVD);
  sysStartup("");
  const Database reading("cdrom0:\\CLIPS.ZY;1", 1);
  expectStreamReads(reading, "disc", bytes);
}

TEST_F(ClipStreamTest, ALongReadCrossesManyUnloadedPacketsInOneCall) {
  // 256 packets of 8 KiB; the read asks for all of them and more at once.
  const std::string bytes = randomBytes(256 * kPacket, 5);
  writeClip("long", bytes);
  const Database reading(path("clips.zy").c_str(), 1);
  const Clip clip = Clip::find("long", nullptr);
  // 2 MiB written in two steps of 1 MiB, each a whole 128 packets of 8192 bytes, so no remainder
  // alters the count.
  ASSERT_EQ(implOf<ZytClip>(clip)->packetCount(), 256u);
  Net::ReadStream* in = nullptr;
  ASSERT_EQ(clip.openStream(&in), ZY_OK);
  std::string buffer(bytes.size() + 100, '\0');
  u32 got = 0;
  ASSERT_TRUE(in->read(&buffer[0], (u32)buffer.size(), &got));
  // Asking for 100 bytes more than are left is no failure: the count just comes back short. The
  // next read, starting at the end, is the one refused.
  EXPECT_EQ(got, bytes.size());
  EXPECT_TRUE(buffer.compare(0, bytes.size(), bytes) == 0);
  EXPECT_FALSE(in->read(&buffer[0], 10, &got)) << "at the end";
  in->Release();
}

TEST_F(ClipTest, CopiesFromStreams) {
  const std::string bytes = randomBytes(50000, 6);
  // Longer than the 50000 bytes of the source, so a copy that didn't cut the clip afterwards would
  // leave 20000 old bytes behind.
  const std::string old = randomBytes(70000, 8);
  struct Case {
    const char* what;
    const char* type;
    const char* length;
    u32 piece;
    int failAt;
    bool ok;
  };
  const Case cases[] = {
      {"ends normally", "text/plain", "50000", 4000, -1, true},
      {"a huge length", "text/plain", "2147483647", 9000, -1, true},
      {"a negative length", nullptr, "-5", 3000, -1, true},
      {"no length", "image/png", nullptr, 50000, -1, true},
      {"the first read fails", "text/plain", "50000", 4000, 0, false},
      {"a later read fails", "text/plain", "50000", 4000, 5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Clip clip = Clip::create(nullptr, "old/type", old.data(), (u32)old.size(), db);
    ScriptedStream* stream = new ScriptedStream(bytes, c.type, c.length, c.piece, c.failAt);
    const ZyResult r = clip.readFromStream(stream);
    // The buffer is bounded whatever the headers say.
    EXPECT_LE(stream->largest, ZytClip::DEFAULT_PACKET_CAPACITY);
    // The test gives up its reference after it has read largest; the stream may be gone from here
    // on.
    stream->Release();
    if (c.ok) {
      EXPECT_EQ(r, ZY_OK);
      EXPECT_TRUE(clipBytes(clip) == bytes) << "replaced, the old tail cut";
      EXPECT_EQ(clip.mimeType(), c.type ? c.type : "application/octet-stream");
    } else {
      EXPECT_EQ(r, ZY_E_FAIL);
      // The size alone is checked, so this makes no promise that the old bytes are unchanged after
      // a copy that failed partway.
      EXPECT_EQ(clip.size(), old.size()) << "nothing cut";
    }
  }
  // A clip stream as the source: it refuses a read at its end.
  const Clip source = Clip::create("source", "image/tga", bytes.data(), (u32)bytes.size(), db);
  const Clip target = Clip::create(nullptr, "x", old.data(), (u32)old.size(), db);
  Net::ReadStream* in = nullptr;
  ASSERT_EQ(source.openStream(&in), ZY_OK);
  // This stream answers 0 at its end, the same answer ScriptedStream gives for a failure, yet here
  // the copy must succeed: readFromStream has to tell the two apart.
  EXPECT_EQ(target.readFromStream(in), ZY_OK);
  in->Release();
  EXPECT_TRUE(clipBytes(target) == bytes);
  EXPECT_EQ(target.mimeType(), "image/tga");
  // The null handle is reported before the null stream is looked at.
  EXPECT_EQ(Clip().readFromStream(nullptr), ZY_E_NULL_HANDLE);
}

TEST_F(ClipTest, CreatesThatFailLeaveNoClip) {
  const std::string bytes = randomBytes(20000, 9);
  ScriptedStream* good = new ScriptedStream(bytes, "text/plain", nullptr, 3000);
  const Clip made = Clip::create("made", good, db);
  good->Release();
  ASSERT_TRUE(made.isValid());
  EXPECT_TRUE(clipBytes(made) == bytes);
  EXPECT_EQ(made.mimeType(), "text/plain");
  // Two reads of 3000 bytes succeed and the third fails, so the create breaks off with part of the
  // data delivered; the name must not be left behind.
  ScriptedStream* bad = new ScriptedStream(bytes, "text/plain", nullptr, 3000, 2);
  Utils::clearLastError();
  EXPECT_FALSE(Clip::create("broken", bad, db).isValid());
  bad->Release();
  EXPECT_EQ(Utils::lastError(), ZY_E_CREATE_FAILED);
  EXPECT_FALSE(Clip::find("broken", nullptr).isValid());
  // Without a database that takes new objects, a named clip is refused.
  db = Database();
  endFrame();
  {
    // The fixture's database has to be let go first: the store puts a named object into whichever
    // open database receives new ones, so passing a read-only database wouldn't by itself make the
    // create fail.
    const Database reading(path("clips.zy").c_str(), 1);
    Utils::clearLastError();
    EXPECT_FALSE(Clip::create("nowhere", "text/plain", "abc", 3, reading).isValid());
    EXPECT_EQ(Utils::lastError(), ZY_E_CREATE_FAILED);
    EXPECT_FALSE(Clip::find("nowhere", nullptr).isValid());
  }
}

}  // namespace
