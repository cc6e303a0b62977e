// Clip streams: the bytes of a stored clip read and written as a stream,
// packets that are not in memory read straight from the database file and
// left there; headers; the two views over one count; damaged maps and a
// database file cut short read as far as they can and never further.
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>

#include "image_fixture.h"
#include "net/stream.h"
#include "world/clipstream.h"

// Builds damaged maps (a friend of the clip).
struct ZytClipInspector {
  static void setEntrySize(ZytClip& clip, u32 i, u32 size) { clip.m_entries[i].size = size; }
};

namespace {

// 600,000 bytes make packets of 131,040 x 4 and 75,840.
std::vector<unsigned char> patternBytes(size_t n, unsigned seed) {
  std::vector<unsigned char> out(n);
  std::mt19937 random(seed);
  for (unsigned char& b : out) b = (unsigned char)random();
  return out;
}

std::string header(Net::StreamBase* stream, const char* name) {
  Net::MediaObject* media = nullptr;
  EXPECT_EQ(stream->getMediaObject(&media), ZY_OK);
  String value;
  const bool found = media && media->getHeader(name, value);
  if (media) media->Release();
  return found ? value.cStr() : "(none)";
}

class ClipStreamTest : public WorldImageTest {
protected:
  // A clip of the bytes written to the database and opened afresh: every
  // packet is on disc only. Answers the clip.
  ZytClip* storedClip(const std::vector<unsigned char>& bytes) {
    const OID id = storeClip(bytes, "application/octet-stream", "data").oid();
    reopen();
    ZytClip* clip = live<ZytClip>(find(id));
    EXPECT_NE(clip, nullptr);
    return clip;
  }
  static bool packetLoaded(const ZytClip& clip, u32 i) { return clip.entryAt(i).packet->isLoaded(); }
};

TEST_F(ClipStreamTest, HeadersAndTheTwoViews) {
  const ZytOIDRef<> clip = storeClip(patternBytes(70000, 1), "image/png", "picture");
  Net::ReadStream* in = ZytClipStream::open(clip);
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(header(in, "Content-Type"), "image/png");
  EXPECT_EQ(header(in, "content-length"), "70000");

  // One count behind every view; the root answers the read view.
  void* view = nullptr;
  ASSERT_EQ(in->QueryInterface(Net::WriteStream::IID, &view), ZY_OK);
  Net::WriteStream* out = static_cast<Net::WriteStream*>(view);
  EXPECT_EQ(header(out, "Content-Type"), "image/png");
  ASSERT_EQ(in->QueryInterface(Com::Unknown::IID, &view), ZY_OK);
  EXPECT_EQ(view, static_cast<void*>(in));
  ASSERT_EQ(in->QueryInterface(Net::ReadStream::IID, &view), ZY_OK);
  EXPECT_EQ(view, static_cast<void*>(in));
  for (const Com::Guid* other : {&Net::StreamBase::IID, &Net::MediaObject::IID, &Net::FileStream::IID})
    EXPECT_EQ(in->QueryInterface(*other, &view), ZY_E_NOINTERFACE);
  EXPECT_EQ(in->Release(), 3u);
  EXPECT_EQ(out->Release(), 2u);
  EXPECT_EQ(out->Release(), 1u);
  EXPECT_EQ(in->Release(), 0u);

  // No type: an empty one.
  Net::ReadStream* untyped = ZytClipStream::open(storeClip({1, 2, 3}, "", "untyped"));
  EXPECT_EQ(header(untyped, "Content-Type"), "");
  EXPECT_EQ(header(untyped, "Content-Length"), "3");
  untyped->Release();
}

TEST_F(ClipStreamTest, RandomReadsGiveTheWrittenBytesAndLeaveUnloadedPacketsOnDisc) {
  const std::vector<unsigned char> bytes = patternBytes(600000, 2);
  ZytClip* clip = storedClip(bytes);
  ASSERT_NE(clip, nullptr);
  ASSERT_EQ(clip->packetCount(), 5u);
  // Packets 1 and 3 in memory, the others on disc only.
  for (u32 i : {1u, 3u}) ASSERT_NE(live<ZytPacket>(clip->entryAt(i).packet), nullptr);
  for (u32 i = 0; i < 5; ++i) ASSERT_EQ(packetLoaded(*clip, i), i == 1 || i == 3) << i;

  Net::ReadStream* in = ZytClipStream::open(clip->record());
  ZytClipStream* stream = static_cast<ZytClipStream*>(in);
  // The first read of an unloaded packet: from the end of its element.
  std::vector<unsigned char> buffer(300000);
  u32 got = 0;
  EXPECT_TRUE(in->read(buffer.data(), 100, &got));
  EXPECT_EQ(got, 100u);
  EXPECT_EQ(stream->position(), 100u);
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 100, bytes.begin()));

  std::mt19937 random(7);
  const u32 size = (u32)bytes.size();
  // Across packet ends and the clip's end, and some right at the edges.
  std::vector<std::pair<u32, u32>> cases = {{131030, 30}, {size - 10, 30}, {size, 5}, {size + 9, 5}, {0, 0}};
  for (int i = 0; i < 400; ++i) cases.emplace_back(random() % (size + 100), random() % 300000);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "at " << c.first << " for " << c.second);
    stream->setPosition(c.first);
    got = 12345;
    const int answer = in->read(buffer.data(), c.second, &got);
    const u32 expected = c.first >= size ? 0 : std::min(c.second, size - c.first);
    ASSERT_EQ(got, expected);
    EXPECT_EQ(answer != 0, expected != 0);
    EXPECT_EQ(stream->position(), c.first + expected);
    ASSERT_TRUE(std::equal(buffer.begin(), buffer.begin() + expected, bytes.begin() + c.first));
  }
  in->Release();
  for (u32 i = 0; i < 5; ++i) EXPECT_EQ(packetLoaded(*clip, i), i == 1 || i == 3) << i;
}

TEST_F(ClipStreamTest, LongSequentialReadsGiveTheWrittenBytesPassAfterPass) {
  // The file layer reads ahead of such reads, past the file's end at the
  // end of each pass.
  const std::vector<unsigned char> bytes = patternBytes(3u << 20, 6);
  ZytClip* clip = storedClip(bytes);
  ASSERT_NE(clip, nullptr);
  std::vector<unsigned char> out(65536);
  for (int pass = 0; pass < 24; ++pass) {
    Net::ReadStream* in = ZytClipStream::open(clip->record());
    u32 got = 0;
    size_t total = 0;
    while (in->read(out.data(), (u32)out.size(), &got)) {
      ASSERT_TRUE(std::equal(out.begin(), out.begin() + got, bytes.begin() + (long)total)) << pass << " at " << total;
      total += got;
    }
    in->Release();
    ASSERT_EQ(total, bytes.size()) << pass;
  }
  for (u32 i = 0; i < clip->packetCount(); ++i) EXPECT_FALSE(packetLoaded(*clip, i)) << i;
}

TEST_F(ClipStreamTest, WritesMakePacketsAndReadBack) {
  const ZytOIDRef<> ref = storeClip({}, "application/octet-stream", "empty");
  ZytClip* clip = live<ZytClip>(ref);
  Net::ReadStream* in = ZytClipStream::open(ref);
  void* view = nullptr;
  ASSERT_EQ(in->QueryInterface(Net::WriteStream::IID, &view), ZY_OK);
  Net::WriteStream* out = static_cast<Net::WriteStream*>(view);
  u32 written = 0;
  EXPECT_TRUE(out->write("0123456789", 10, &written));
  EXPECT_EQ(written, 10u);
  EXPECT_EQ(static_cast<ZytClipStream*>(in)->position(), 10u);
  EXPECT_EQ(clip->packetCount(), 1u);
  EXPECT_EQ(clip->size(), 10u);
  // The length is the one seen when the stream was made.
  EXPECT_EQ(header(out, "Content-Length"), "0");

  // Chunk by chunk up to 300,000 bytes, then read back after a reopen.
  const std::vector<unsigned char> bytes = patternBytes(300000, 3);
  static_cast<ZytClipStream*>(in)->setPosition(0);
  for (size_t at = 0; at < bytes.size(); at += 4096) {
    const u32 n = (u32)std::min<size_t>(4096, bytes.size() - at);
    ASSERT_TRUE(out->write(bytes.data() + at, n, &written));
    ASSERT_EQ(written, n);
  }
  out->Release();
  in->Release();
  EXPECT_EQ(clip->size(), 300000u);
  EXPECT_GE(clip->packetCount(), 2u);
  const OID id = ref.oid();
  reopen();
  Net::ReadStream* again = ZytClipStream::open(find(id));
  std::vector<unsigned char> back(bytes.size() + 10);
  u32 got = 0;
  EXPECT_TRUE(again->read(back.data(), (u32)back.size(), &got));
  EXPECT_EQ(got, bytes.size());
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), back.begin()));
  EXPECT_FALSE(again->read(back.data(), 10, &got));
  EXPECT_EQ(got, 0u);
  again->Release();
}

TEST_F(ClipStreamTest, DamagedMapsReadOnlyWhatThePacketsHold) {
  const std::vector<unsigned char> bytes = patternBytes(600000, 4);
  ZytClip* clip = storedClip(bytes);
  ASSERT_NE(clip, nullptr);
  Net::ReadStream* in = ZytClipStream::open(clip->record());
  ZytClipStream* stream = static_cast<ZytClipStream*>(in);
  std::vector<unsigned char> buffer(400000);
  u32 got = 0;

  // A packet recorded larger than its whole element reads as nothing.
  ZytClipInspector::setEntrySize(*clip, 2, 0x200000);
  stream->setPosition(262080 + 5);
  EXPECT_FALSE(in->read(buffer.data(), 100, &got));
  EXPECT_EQ(got, 0u);
  EXPECT_FALSE(packetLoaded(*clip, 2));

  // A packet recorded smaller than the bytes it holds: its element does
  // not end as the map says, so the packet is read through the store,
  // only as far as the map goes; the gap after it ends the read.
  ZytClipInspector::setEntrySize(*clip, 0, 1000);
  stream->setPosition(0);
  EXPECT_TRUE(in->read(buffer.data(), 5000, &got));
  EXPECT_EQ(got, 1000u);
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + 1000, buffer.begin()));
  in->Release();
}

TEST_F(ClipStreamTest, ADatabaseCutInsideAPacketReadsUpToTheCut) {
  const std::vector<unsigned char> bytes = patternBytes(600000, 5);
  const OID id = storeClip(bytes, "application/octet-stream", "cut").oid();
  reopen(false);
  ZytClip* clip = live<ZytClip>(find(id));
  ASSERT_NE(clip, nullptr);
  const OIDInfo* third = clip->entryAt(2).packet.record();
  ASSERT_GT(third->dataPosition(), 0u);
  // The file ends half-way through the third packet's bytes.
  const u32 cut = third->dataPosition() + third->dataSize() - 50000;
  ASSERT_EQ(truncate(databasePath().c_str(), cut), 0);

  Net::ReadStream* in = ZytClipStream::open(clip->record());
  ZytClipStream* stream = static_cast<ZytClipStream*>(in);
  std::vector<unsigned char> buffer(400000);
  u32 got = 0;
  stream->setPosition(131040);
  EXPECT_TRUE(in->read(buffer.data(), 300000, &got));
  EXPECT_EQ(got, 131040u);
  EXPECT_TRUE(std::equal(bytes.begin() + 131040, bytes.begin() + 262080, buffer.begin()));
  EXPECT_EQ(stream->position(), 262080u);
  // Before the cut the packet still reads; past it nothing does.
  EXPECT_TRUE(in->read(buffer.data(), 100, &got));
  EXPECT_EQ(got, 100u);
  EXPECT_TRUE(std::equal(bytes.begin() + 262080, bytes.begin() + 262180, buffer.begin()));
  stream->setPosition(393120 - 40000);
  EXPECT_FALSE(in->read(buffer.data(), 100, &got));
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(stream->position(), 393120u - 40000);
  in->Release();
}

}  // namespace
