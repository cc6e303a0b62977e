// Clips in memory: packet sizing, gaps, rewrites, truncation, a randomized
// run against a plain byte array, overflowing ranges and damaged maps.
#include <string.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <random>
#include <string>

#include "clip_support.h"
#include "support/allocsweep.h"
#include "support/storedbytes.h"

// Builds maps a database could hold but a clip never makes.
struct ZytClipInspector {
  // Swaps the entry array in place, past the rules a write keeps: order, overlap and size are not
  // checked here. The old array is freed, so a reference got from entryAt before this call must
  // not be used after it.
  static void setEntries(ZytClip& clip, const std::vector<ZytClipEntry>& entries) {
    delete[] clip.m_entries;
    clip.m_entries = new ZytClipEntry[entries.size()];
    for (size_t i = 0; i < entries.size(); ++i) clip.m_entries[i] = entries[i];
    clip.m_entryCount = (u32)entries.size();
  }
  // A record that names a size but came without its block.
  static ZytOIDRef<> packetWithoutBlock(u32 size) {
    // Only the size field is set on an empty packet, so the record claims bytes that were never
    // given room, whereas packetHolding uses the sizing constructor and then writes the bytes.
    ZytPacket* p = new ZytPacket();
    p->m_size = size;
    return ZytOIDRef<>(p->record());
  }
};

namespace {

// The low byte of i * 131 alone would repeat every 256 bytes; adding i >> 8 makes neighbouring
// blocks differ. With seed 1, index 0 gives 7 and index 256 gives 8. The pattern repeats only
// after 65536 bytes, and 131040 is no multiple of that, so data misplaced by one default packet
// shows up in a comparison.
std::vector<u8> pattern(u32 n, u32 seed) {
  std::vector<u8> v(n);
  for (u32 i = 0; i < n; ++i) v[i] = (u8)(i * 131 + seed * 7 + (i >> 8));
  return v;
}

// The packet is made exactly as long as the bytes. Tests for damaged maps then pair it with an
// entry of another size, so map and packet disagree.
ZytOIDRef<> packetHolding(const std::vector<u8>& bytes) {
  ZytPacket* p = new ZytPacket((u32)bytes.size());
  ZytOIDRef<> ref(p->record());
  p->writeAt(0, bytes.data(), (u32)bytes.size());
  return ref;
}

using ClipTest = ClipFixture;

// Leading and doubled slashes do not stop a type from counting as audio, while "audiox" shares
// only its first letters and is cut like a picture. For audio the packet's size also becomes the
// clip's new capacity.
TEST_F(ClipTest, NewWritesAreCutIntoPacketsByType) {
  // A packet is cut at the capacity only when what lies beyond it is at least half a capacity. For
  // 300000 the excess is 168960, so 131040 is cut off; the remaining 168960 exceeds the capacity
  // by 37920, less than half, and stays whole. For 400000 two cuts leave 137920.
  const struct {
    const char* type;
    u32 total;
    std::vector<u32> sizes;
    u32 capacityAfter;
  } cases[] = {
      {"image/png", 300000, {131040, 168960}, 131040},
      {"image/png", 400000, {131040, 131040, 137920}, 131040},
      {"image/png", 131040, {131040}, 131040},
      {"image/png", 10, {10}, 131040},
      {"audio/x-vag/22050/mono", 300000, {300000}, 300000},
      {"/audio//pcm", 400000, {400000}, 400000},
      {"audiox/pcm", 300000, {131040, 168960}, 131040},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + std::to_string(c.total));
    ZytClip* clip = newClip();
    clip->setContentType(c.type);
    const std::vector<u8> data = pattern(c.total, 1);
    u32 written = 0;
    EXPECT_TRUE(clip->write(0, data.data(), c.total, &written));
    EXPECT_EQ(written, c.total);
    EXPECT_EQ(packetSizes(*clip), c.sizes);
    EXPECT_EQ(clip->packetCapacity(), c.capacityAfter);
    EXPECT_EQ(clip->size(), c.total);
    expectSoundMap(*clip);
    // The buffer starts as 0xEE so that a byte the read never touched cannot pass for data.
    std::vector<u8> back(c.total, 0xEE);
    u32 got = 0;
    EXPECT_TRUE(clip->read(0, back.data(), c.total, &got));
    EXPECT_EQ(got, c.total);
    EXPECT_EQ(back, data);
  }
}

// An audio clip is written as one packet per write whatever memory is
// short of: a write either fails, or its bytes lie in one packet (a type
// field copy that found no memory once cut them as a picture's and
// answered success).
TEST_F(ClipTest, AnAudioWriteIsOnePacketOrAFailure) {
  // A picture of this length would be cut into 131040 and 168960, so a write that lost its audio
  // type shows in the packet count.
  const u32 total = 300000;
  const std::vector<u8> data = pattern(total, 3);
  allocsweep::sweep("audio clip write", [&](const allocsweep::Run& run) {
    ZytClip* clip = nullptr;
    {
      // The clip and its type are prepared inside this scope so that the sweep tests the write
      // alone and not the setup.
      allocsweep::Unrefused setUp;
      clip = newClip();
      ASSERT_TRUE(clip->setContentType("audio/pcm/22050/mono"));
    }
    u32 written = 0;
    const bool ok = clip->write(0, data.data(), total, &written);
    // The checks below allocate too, since packetSizes grows a vector, so recovery has to come
    // before them.
    run.recover();
    // Success needs both the return value and the full count. A write that answers true with fewer
    // bytes falls into the other branch and must have left no packet.
    if (ok && written == total) {
      EXPECT_EQ(packetSizes(*clip), std::vector<u32>{total});
      EXPECT_EQ(clip->packetCapacity(), total);
    } else {
      EXPECT_EQ(clip->packetCount(), 0u) << "a failed write of a new clip leaves no packet";
    }
  });
}

TEST_F(ClipTest, GapsReadAsZerosAndDoNotCount) {
  ZytClip* clip = newClip();
  const std::vector<u8> ten = pattern(10, 2);
  u32 written = 0;
  // The 500 bytes in front get no packet of their own: the map holds one entry starting at 500,
  // and the size is that entry's end, 510.
  EXPECT_TRUE(clip->write(500, ten.data(), 10, &written));
  EXPECT_EQ(written, 10u);
  ASSERT_EQ(clip->packetCount(), 1u);
  EXPECT_EQ(clip->entryAt(0).start, 500u);
  EXPECT_EQ(clip->size(), 510u);

  std::vector<u8> buf(20, 0xEE);
  u32 got = 99;
  // The range 495 to 515 has five bytes of gap, ten held bytes and five past the end. The read
  // succeeds because some bytes are held, and the count covers only those ten.
  EXPECT_TRUE(clip->read(495, buf.data(), 20, &got));
  EXPECT_EQ(got, 10u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(buf[i], 0) << i;
  EXPECT_EQ(0, memcmp(buf.data() + 5, ten.data(), 10));
  for (int i = 15; i < 20; ++i) EXPECT_EQ(buf[i], 0) << i;

  // Before the first packet and past the end: nothing read, all zero.
  for (u32 at : {0u, 600u}) {
    std::fill(buf.begin(), buf.end(), 0xEE);
    got = 99;
    // The result is false when no held byte lies in the range, yet the buffer is still cleared and
    // the count is still set, which the 99 put in beforehand proves.
    EXPECT_FALSE(clip->read(at, buf.data(), 20, &got));
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(buf, std::vector<u8>(20, 0));
  }
  // A zero-length write before any packet is the one refused write.
  EXPECT_FALSE(clip->write(100, ten.data(), 0, nullptr));
  // Offset 505 lies inside the packet from 500 to 510, so even an empty write has a packet to land
  // in and succeeds. The count pointer may be null.
  EXPECT_TRUE(clip->write(505, ten.data(), 0, nullptr));
}

TEST_F(ClipTest, RewritesKeepCoveredPacketsOnlyWhenPartlyCovered) {
  ZytClip* clip = newClip();
  // With a capacity of 100 the 300 bytes are cut twice; the last 100 have no excess and end the
  // cutting.
  clip->setPacketCapacity(100);
  const std::vector<u8> first = pattern(300, 3);
  clip->write(0, first.data(), 300, nullptr);
  ASSERT_EQ(packetSizes(*clip), (std::vector<u32>{100, 100, 100}));
  // Kept to tell later whether the middle entry still names the same packet or a new one.
  const ZytOIDRef<> middle = clip->entryAt(1).packet;

  // Inside one packet: the same packet, new bytes.
  const std::vector<u8> small = pattern(20, 4);
  u32 written = 0;
  EXPECT_TRUE(clip->write(130, small.data(), 20, &written));
  EXPECT_EQ(written, 20u);
  EXPECT_EQ(clip->entryAt(1).packet, middle);

  // Covering the middle packet wholly: it is replaced.
  const std::vector<u8> wide = pattern(160, 5);
  // The range 50 to 210 fills the end of the first packet and the first ten bytes of the third,
  // and those two stay. The middle packet, 100 to 200, is covered whole and gets a new one. The
  // written count adds up all three parts.
  EXPECT_TRUE(clip->write(50, wide.data(), 160, &written));
  EXPECT_EQ(written, 160u);
  EXPECT_NE(clip->entryAt(1).packet, middle);
  expectSoundMap(*clip);
  std::vector<u8> expect = first;
  // The copies follow the order of the writes, because the wide range covers the small one at 130
  // to 150 and must win.
  memcpy(expect.data() + 130, small.data(), 20);
  memcpy(expect.data() + 50, wide.data(), 160);
  std::vector<u8> back(300);
  u32 got = 0;
  clip->read(0, back.data(), 300, &got);
  EXPECT_EQ(got, 300u);
  EXPECT_EQ(back, expect);
}

TEST_F(ClipTest, TruncateAndFindPacket) {
  ZytClip* clip = newClip();
  const std::vector<u8> data = pattern(250, 6);
  clip->write(0, data.data(), 200, nullptr);
  // A write that starts just where the last packet ends makes a new packet; it does not lengthen
  // the old one.
  clip->write(200, data.data() + 200, 50, nullptr);
  ASSERT_EQ(packetSizes(*clip), (std::vector<u32>{200, 50}));

  // The offset goes in as a position and comes back as the start of the packet holding it: 150
  // becomes 0. On a miss, such as 260 in a clip of 250 bytes, offset and size keep the values they
  // came with.
  u32 offset = 150, size = 0;
  EXPECT_EQ(clip->findPacket(offset, &size), clip->entryAt(0).packet);
  EXPECT_EQ(offset, 0u);
  EXPECT_EQ(size, 200u);
  offset = 260;
  size = 7;
  EXPECT_TRUE(clip->findPacket(offset, &size).isNull());
  EXPECT_EQ(offset, 260u);
  EXPECT_EQ(size, 7u);

  // Truncating past the end must not lengthen the clip. Truncating to 100 then drops the packet at
  // 200 and shortens the first from 200 to 100.
  clip->truncate(300);
  EXPECT_EQ(clip->size(), 250u);
  clip->truncate(100);
  EXPECT_EQ(packetSizes(*clip), (std::vector<u32>{100}));
  EXPECT_EQ(clip->size(), 100u);
  expectSoundMap(*clip);
  std::vector<u8> back(150, 0xEE);
  u32 got = 0;
  clip->read(0, back.data(), 150, &got);
  EXPECT_EQ(got, 100u);
  EXPECT_EQ(0, memcmp(back.data(), data.data(), 100));
  // This byte was once written, but it lies past the new end, so the read must give zero for it.
  EXPECT_EQ(back[120], 0);
  clip->truncate(0);
  EXPECT_EQ(clip->packetCount(), 0u);
  EXPECT_EQ(clip->size(), 0u);
}

TEST_F(ClipTest, RangesPastFourGigabytesAreRefused) {
  ZytClip* clip = newClip();
  std::vector<u8> buf(0x200, 0xEE);
  u32 n = 5;
  // The end would be 0x100000100, which wraps to 0x100 in 32 bits. The range is refused whole: the
  // count is set to 0 and no packet is left behind.
  EXPECT_FALSE(clip->write(0xFFFFFF00u, buf.data(), 0x200, &n));
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(clip->packetCount(), 0u);
  // The last byte of the range is still addressable.
  EXPECT_TRUE(clip->write(0xFFFFFF00u, buf.data(), 0xFF, &n));
  EXPECT_EQ(n, 0xFFu);
  // Bytes are held from 0xFFFFFF80 on, but the end of this range passes 32 bits, so the read is
  // refused as a whole and not shortened to what is there.
  EXPECT_FALSE(clip->read(0xFFFFFF80u, buf.data(), 0x100, &n));
  EXPECT_EQ(n, 0u);
}

// Writes, reads and truncations against a byte array with a hole map.
// The packet layout writes and truncations must leave, start -> size, kept
// apart from the clip: a write fills the packet it starts inside, fills a
// packet it ends inside from its start, replaces the packets it covers
// (also one that starts at the offset) and cuts what is left into new
// packets of the capacity (an audio clip: one packet, whose size becomes
// the capacity).
struct LayoutModel {
  std::map<u32, u32> packets;
  u32 capacity;
  bool audio;

  // First the kept packets at both edges are taken off the range; what remains between position
  // and end is then cut into new packets.
  void write(u32 offset, u32 count) {
    u32 end = offset + count;
    u32 position = offset;
    // The packet that starts before the offset and reaches past it is kept and filled. The
    // comparison is strict so that a packet starting exactly at the offset goes to the loop below,
    // which may replace it. With a packet 0 to 300, writing 500 bytes at 100 moves position to
    // 300.
    auto next = packets.upper_bound(offset);
    if (next != packets.begin()) {
      const auto floor = std::prev(next);
      if (floor->first < offset && offset < floor->first + floor->second)
        position = std::min(end, floor->first + floor->second);
    }
    for (auto w = packets.lower_bound(offset); w != packets.end() && position < end;) {
      if (end <= w->first) break;
      // A packet the write ends inside is kept, also when both ends are equal. Writing 300 bytes
      // at 0 over a packet 0 to 300 sets end to 0, so nothing is left to cut.
      if (end <= w->first + w->second) {
        end = w->first;
        break;
      }
      w = packets.erase(w);
    }
    // The test capacity <= size comes first because the subtraction is unsigned. With a capacity
    // of 256, a rest of 400 is cut into 256 and 144, while 383 stays whole since twice its excess
    // is 254. The audio branch takes the whole rest, so the loop runs once.
    for (u32 done = 0; position + done < end;) {
      u32 size = end - position - done;
      if (audio)
        capacity = size;
      else if (capacity <= size && (size - capacity) * 2 >= capacity)
        size = capacity;
      packets[position + done] = size;
      done += size;
    }
  }
  void truncate(u32 n) {
    for (auto w = packets.begin(); w != packets.end();) {
      // A packet starting at or past the cut goes entirely; one that crosses it only loses its
      // tail. The erase already yields the next packet, so the loop must not step again.
      if (w->first >= n) {
        w = packets.erase(w);
        continue;
      }
      if (w->first + w->second > n) w->second = n - w->first;
      ++w;
    }
  }
};

// Entries with equal starts would collapse into one key here, so the random test also calls
// expectSoundMap, which looks at every entry.
std::map<u32, u32> layoutOf(const ZytClip& clip) {
  std::map<u32, u32> layout;
  for (u32 i = 0; i < clip.packetCount(); ++i) layout[clip.entryAt(i).start] = clip.entryAt(i).size;
  return layout;
}

class ClipRandom : public ClipFixture, public ::testing::WithParamInterface<const char*> {};

TEST_P(ClipRandom, BytesAndPacketLayoutFollowTheModels) {
  const u32 kSpace = 6000;
  ZytClip* clip = newClip();
  clip->setContentType(GetParam());
  clip->setPacketCapacity(256);
  LayoutModel model{{}, 256, std::string(GetParam()).compare(0, 6, "audio/") == 0};
  std::vector<u8> bytes(kSpace, 0);
  // Tells a written zero from a gap. Both read as zero, but only held bytes count towards what a
  // read reports.
  std::vector<bool> held(kSpace, false);
  std::mt19937 rng(20261212);
  // The argument must not be zero. The generator and the plain remainder give the same steps on
  // each run, so a failing step number can be reproduced.
  auto pick = [&](u32 n) { return (u32)(rng() % n); };
  for (int step = 0; step < 600; ++step) {
    SCOPED_TRACE(step);
    const u32 op = pick(10);
    if (op < 5) {
      // Writes often start or end on a packet's edge.
      u32 offset = pick(kSpace - 1);
      if (!model.packets.empty() && pick(2)) {
        auto edge = model.packets.begin();
        std::advance(edge, pick((u32)model.packets.size()));
        // An edge can lie at the very end of the space. Holding the offset to kSpace - 1 keeps at
        // least one byte of room, which the pick of the count below needs.
        offset = pick(2) ? edge->first : std::min(kSpace - 1, edge->first + edge->second);
      }
      // One write in five may be up to 1499 bytes long and cover several packets; the others stay
      // below 120 and mostly touch edges. A count of 0 is possible.
      const u32 count = pick(std::min<u32>(kSpace - offset, op == 0 ? 1500 : 120));
      const std::vector<u8> data = pattern(count, (u32)step);
      u32 written = 0;
      // The return value is not checked here, since an empty write before the first packet rightly
      // answers false; the written count holds in either case.
      clip->write(offset, data.data(), count, &written);
      model.write(offset, count);
      ASSERT_EQ(written, count);
      for (u32 i = 0; i < count; ++i) {
        bytes[offset + i] = data[i];
        held[offset + i] = true;
      }
    } else if (op < 9) {
      const u32 offset = pick(kSpace);
      const u32 count = pick(kSpace - offset + 1);
      std::vector<u8> out(count, 0xEE);
      u32 got = 0;
      const bool any = clip->read(offset, out.data(), count, &got);
      u32 expectGot = 0;
      for (u32 i = 0; i < count; ++i) {
        ASSERT_EQ(out[i], held[offset + i] ? bytes[offset + i] : 0) << "at " << offset + i;
        expectGot += held[offset + i] ? 1 : 0;
      }
      ASSERT_EQ(got, expectGot);
      ASSERT_EQ(any, expectGot != 0);
    } else {
      const u32 n = pick(kSpace);
      clip->truncate(n);
      model.truncate(n);
      for (u32 i = n; i < kSpace; ++i) {
        held[i] = false;
        bytes[i] = 0;
      }
    }
    // The expected size is one past the last held byte, so a gap inside the clip counts and an
    // empty clip gives 0.
    u32 size = 0;
    for (u32 i = 0; i < kSpace; ++i)
      if (held[i]) size = i + 1;
    ASSERT_EQ(clip->size(), size);
    ASSERT_EQ(layoutOf(*clip), model.packets);
    ASSERT_EQ(clip->packetCapacity(), model.capacity);
    expectSoundMap(*clip);
    // A fatal failure inside expectSoundMap only leaves that helper, so the loop has to stop
    // itself here.
    if (HasFatalFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Types, ClipRandom, ::testing::Values("image/png", "audio/pcm/8000/mono"));

TEST_F(ClipTest, AWriteCoveringThePacketAtItsOffsetReplacesIt) {
  // 500 bytes over 300 cover the packet, so it is replaced by one of 500. With 300 or 200 bytes
  // the write ends within the packet, which is kept and filled; after 200 the old bytes 200 to 300
  // remain. Starting at 100 fills the old packet up to 300 and puts the rest in a new one.
  const struct {
    const char* type;
    u32 first, offset, count;
    std::map<u32, u32> layout;
    bool sameFirstPacket;
  } cases[] = {
      // The sample loader needs a sound in one packet.
      {"audio/x-vag/22050/mono", 300, 0, 500, {{0, 500}}, false},
      {"audio/x-vag/22050/mono", 300, 0, 300, {{0, 300}}, true},
      {"audio/x-vag/22050/mono", 300, 0, 200, {{0, 300}}, true},
      {"image/png", 300, 0, 500, {{0, 500}}, false},
      {"image/png", 300, 100, 500, {{0, 300}, {300, 300}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + std::to_string(c.count) + " at " + std::to_string(c.offset));
    ZytClip* clip = newClip();
    clip->setContentType(c.type);
    const std::vector<u8> first = pattern(c.first, 13), second = pattern(c.count, 14);
    clip->write(0, first.data(), c.first, nullptr);
    const ZytOIDRef<> original = clip->entryAt(0).packet;
    u32 written = 0;
    EXPECT_TRUE(clip->write(c.offset, second.data(), c.count, &written));
    EXPECT_EQ(written, c.count);
    EXPECT_EQ(layoutOf(*clip), c.layout);
    EXPECT_EQ(clip->entryAt(0).packet == original, c.sameFirstPacket);
    expectSoundMap(*clip);
    std::vector<u8> expect = first;
    // The clip never shrinks by a write, so the expected bytes are as long as the longer of the
    // old end and the new one.
    expect.resize(std::max(c.first, c.offset + c.count));
    memcpy(expect.data() + c.offset, second.data(), c.count);
    std::vector<u8> back(expect.size());
    clip->read(0, back.data(), (u32)back.size(), nullptr);
    EXPECT_EQ(back, expect);
  }
}

TEST_F(ClipTest, RestoreFromPacketsCutsRunsAtTheCapacity) {
  ZytClip* clip = newClip();
  clip->setContentType("audio/pcm/8000/mono");
  const std::vector<u8> data = pattern(300000, 7);
  clip->write(0, data.data(), 300000, nullptr);
  clip->write(400000, data.data(), 1000, nullptr);
  ASSERT_EQ(packetSizes(*clip), (std::vector<u32>{300000, 1000}));

  clip->setContentType("image/png");
  // The last audio write left the capacity at its own size, 1000, so it has to be set again before
  // the rebuild.
  clip->setPacketCapacity(131040);
  clip->restoreFromPackets();
  // The rebuild cuts strictly at the capacity, so 37920 bytes get a packet of their own, where a
  // write would have left 168960 whole. The gap before 400000 ends the run, and the last packet
  // keeps its start.
  EXPECT_EQ(packetSizes(*clip), (std::vector<u32>{131040, 131040, 37920, 1000}));
  EXPECT_EQ(clip->entryAt(3).start, 400000u);
  expectSoundMap(*clip);
  std::vector<u8> back(300000);
  u32 got = 0;
  clip->read(0, back.data(), 300000, &got);
  EXPECT_EQ(back, data);

  // A capacity of 0 from a damaged record falls back to the default.
  clip->setPacketCapacity(0);
  clip->restoreFromPackets();
  EXPECT_EQ(packetSizes(*clip), (std::vector<u32>{131040, 131040, 37920, 1000}));
  const std::vector<u8> more = pattern(300000, 8);
  u32 written = 0;
  clip->write(500000, more.data(), 300000, &written);
  EXPECT_EQ(written, 300000u);
  // Four packets were there, and the new run is cut at the default capacity into 131040 and
  // 168960.
  EXPECT_EQ(clip->packetCount(), 6u);
}

TEST_F(ClipTest, DamagedMapsGiveZerosNotForeignBytes) {
  // A packet holding fewer bytes than the map records.
  {
    ZytClip* clip = newClip();
    const std::vector<u8> data = pattern(100, 9);
    ZytClipInspector::setEntries(*clip, {{0, packetHolding(std::vector<u8>(data.begin(), data.begin() + 40)), 100}});
    std::vector<u8> buf(120, 0xEE);
    u32 got = 0;
    EXPECT_TRUE(clip->read(0, buf.data(), 120, &got));
    EXPECT_EQ(got, 40u);
    EXPECT_EQ(0, memcmp(buf.data(), data.data(), 40));
    EXPECT_EQ(std::vector<u8>(buf.begin() + 40, buf.end()), std::vector<u8>(80, 0));
    // Starting inside the missing part.
    std::fill(buf.begin(), buf.end(), 0xEE);
    // The map covers 50 to 70, but the packet ends at 40, so not one byte is held there.
    EXPECT_FALSE(clip->read(50, buf.data(), 20, &got));
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(std::vector<u8>(buf.begin(), buf.begin() + 20), std::vector<u8>(20, 0));
    // The rebuild goes by the bytes the packet really has, so the entry's size falls from 100 to
    // 40.
    clip->restoreFromPackets();
    EXPECT_EQ(packetSizes(*clip), (std::vector<u32>{40}));
    expectSoundMap(*clip);
  }
  // A packet holding more bytes than the map records: the extra stays unseen.
  {
    ZytClip* clip = newClip();
    // The entry covers 10 to 60, so only the packet's first 50 bytes may appear, whatever else it
    // holds.
    ZytClipInspector::setEntries(*clip, {{10, packetHolding(pattern(200, 10)), 50}});
    std::vector<u8> buf(100, 0xEE);
    u32 got = 0;
    clip->read(0, buf.data(), 100, &got);
    EXPECT_EQ(got, 50u);
    EXPECT_EQ(std::vector<u8>(buf.begin() + 60, buf.end()), std::vector<u8>(40, 0));
  }
  // A packet record without its block holds nothing.
  {
    ZytClip* clip = newClip();
    ZytClipInspector::setEntries(*clip, {{0, ZytClipInspector::packetWithoutBlock(64), 64}});
    std::vector<u8> buf(64, 0xEE);
    u32 got = 7;
    EXPECT_FALSE(clip->read(0, buf.data(), 64, &got));
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(buf, std::vector<u8>(64, 0));
    u32 written = 7;
    // The write lands in an existing entry and answers true, yet there is nowhere to store bytes.
    // Only the written count shows that, so a caller must look at it.
    EXPECT_TRUE(clip->write(10, buf.data(), 10, &written));
    EXPECT_EQ(written, 0u);
    clip->truncate(32);
    EXPECT_EQ(clip->size(), 32u);
    clip->read(0, buf.data(), 64, &got);
    EXPECT_EQ(buf, std::vector<u8>(64, 0));
  }
  // Overlapping entries: each byte comes from one packet at most and a
  // rebuild leaves no overlap.
  {
    ZytClip* clip = newClip();
    const std::vector<u8> a = pattern(100, 11), b = pattern(100, 12);
    ZytClipInspector::setEntries(*clip, {{0, packetHolding(a), 100}, {50, packetHolding(b), 100}});
    std::vector<u8> buf(200, 0xEE);
    u32 got = 0;
    EXPECT_TRUE(clip->read(0, buf.data(), 200, &got));
    // The ranges 0 to 100 and 50 to 150 share 50 bytes. The earlier entry gives those, and the
    // second one joins at its own byte 50, so the count is 150 and not 200.
    EXPECT_EQ(got, 150u);
    EXPECT_EQ(0, memcmp(buf.data(), a.data(), 100));
    EXPECT_EQ(0, memcmp(buf.data() + 100, b.data() + 50, 50));
    EXPECT_EQ(std::vector<u8>(buf.begin() + 150, buf.end()), std::vector<u8>(50, 0));
    clip->restoreFromPackets();
    expectSoundMap(*clip);
    EXPECT_EQ(clip->size(), 150u);
    std::fill(buf.begin(), buf.end(), 0xEE);
    clip->read(0, buf.data(), 150, &got);
    EXPECT_EQ(got, 150u);
    EXPECT_EQ(0, memcmp(buf.data() + 100, b.data() + 50, 50));
  }
}

// A clip as a damaged database holds it: stored counts whose blocks never
// came (a null block id). Loaded, it counts nothing: an empty clip.
TEST_F(ClipTest, StoredCountsWithoutTheirBlocksCountNothing) {
  const struct {
    u32 typeLength, typeBlock, entryCount, entryBlock;
  } cases[] = {{0, 0, 3, 0}, {5, 0, 0, 0}, {9, 0, 7, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entryCount);
    // The values go in the order in which the record is read back: two doubles, then the type's
    // length and block, the entry count and block, the capacity and a last zero.
    DStream s;
    s.writeDouble(1.0);
    s.writeDouble(2.0);
    for (u32 v : {c.typeLength, c.typeBlock, c.entryCount, c.entryBlock, (u32)ZytClip::DEFAULT_PACKET_CAPACITY, 0u})
      s.writeUInt32(v);
    ZytClip* clip = dynamic_cast<ZytClip*>(storedbytes::restore(storedClassName<ZytClip>(), s));
    ASSERT_NE(clip, nullptr);
    EXPECT_EQ(clip->size(), 0u);
    EXPECT_EQ(clip->packetCount(), 0u);
    EXPECT_STREQ(clip->contentType().cStr(), "");
    EXPECT_EQ(clip->channels(), 0u);
    std::vector<u8> buf(16, 0xEE);
    u32 got = 7;
    EXPECT_FALSE(clip->read(0, buf.data(), 16, &got));
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(buf, std::vector<u8>(16, 0));
    // This clip did not come from newClip, so the fixture holds no pin on it and the test must
    // free it.
    delete clip;
  }
}

}  // namespace
