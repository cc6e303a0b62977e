// Playbacks: forward, backward and at speed; a queued entry with its blend;
// several phases crossed in one update with their packets in order; seek;
// targets shared by index; targets that stay valid while the animation they
// play grows; a stored playback.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "anim/playback.h"
#include "anim/store_fixture.h"
#include "queue/apimsg.h"
#include "support/allocsweep.h"
#include "world/services.h"

namespace {

struct Packet {
  u32 kind;
  OIDInfo* playback;
  OIDInfo* animation;
  float start, end;
};

// Animation values along a line: value(u) = u x slope on track 0, and a
// constant on track 1.
ZytAnimation* lineAnimation(float t0, float t1, Vec4f slope, float constant) {
  ZytAnimation* a = new ZytAnimation();
  a->open();
  a->addKey(0, 0, Vec4f{t0 * slope.x, t0 * slope.y, t0 * slope.z, t0 * slope.w}, t0);
  a->addKey(0, 0, Vec4f{t1 * slope.x, t1 * slope.y, t1 * slope.z, t1 * slope.w}, t1);
  a->addKey(1, 0, Vec4f{constant, constant, constant, constant}, t0);
  a->close();
  return a;
}

class PlaybackTest : public StoreFixture {
protected:
  void SetUp() override {
    StoreFixture::SetUp();
    joined().clear();
    ZytPlayback::setActivator([](ZytPlayback* p) { joined().push_back(p); });
    a = lineAnimation(0, 2, Vec4f{1, 2, 3, 4}, 5);
    b = lineAnimation(0, 1, Vec4f{-10, -10, -10, -10}, 7);
    holdA = StorablePtr(a);
    holdB = StorablePtr(b);
    p = new ZytPlayback();
    holdP = StorablePtr(p);
  }
  void TearDown() override {
    ZytPlayback::setActivator(nullptr);
    drain();
    letGo(holdP);
    letGo(holdA);
    letGo(holdB);
    StoreFixture::TearDown();
  }
  static std::vector<ZytPlayback*>& joined() {
    static std::vector<ZytPlayback*> j;
    return j;
  }
  // The packets posted since the last call, taken off the queue.
  std::vector<Packet> drain() {
    std::vector<Packet> out;
    ZytPacketQueue* q = ZytPacketQueue::instance();
    for (u32 i = 0; i < q->queuedCount(); ++i) {
      const ZytAPIMessage* m = dynamic_cast<const ZytAPIMessage*>(q->queuedAt(i));
      if (m) out.push_back({m->kind(), m->firstRecord(), m->second().record(), m->value(), m->secondValue()});
    }
    q->dispatch((u32)-1);
    return out;
  }
  // What a bound object reads: the target's track at the time basis.
  Vec4f pull(World::ZytPlaybackTarget* t) {
    if (t->track) World::ZytAnimation::sampleTrack(t->track, p->timeBasis(), t->value, t->keyIndex);
    return t->value;
  }
  void expectPacket(const Packet& got, u32 kind, ZytAnimation* animation, float start, float end) {
    EXPECT_EQ(got.kind, kind);
    EXPECT_EQ(got.playback, p->record().record());
    EXPECT_EQ(got.animation, animation->record().record());
    EXPECT_EQ(got.start, start);
    EXPECT_EQ(got.end, end);
  }

  ZytAnimation* a = nullptr;
  ZytAnimation* b = nullptr;
  ZytPlayback* p = nullptr;
  StorablePtr holdA, holdB, holdP;
};

void expectVec(const Vec4f& v, float x, float y, float z, float w) {
  EXPECT_FLOAT_EQ(v.x, x);
  EXPECT_FLOAT_EQ(v.y, y);
  EXPECT_FLOAT_EQ(v.z, z);
  EXPECT_FLOAT_EQ(v.w, w);
}

TEST_F(PlaybackTest, NewPlaybackHasNoEntry) {
  EXPECT_EQ(p->typeId(), 1415u);
  EXPECT_EQ(p->getEntry(0, nullptr, nullptr, nullptr, nullptr, nullptr), ZY_E_INDEX_RANGE);
  EXPECT_EQ(p->getEntry(1, nullptr, nullptr, nullptr, nullptr, nullptr), ZY_E_INDEX_RANGE);
  EXPECT_EQ(p->getEntry(2, nullptr, nullptr, nullptr, nullptr, nullptr), ZY_E_INVALIDARG);
  p->update(1.0f);
  EXPECT_EQ(p->state(), 0u);
  EXPECT_EQ(p->getSpeed(), 1.0f);
  EXPECT_TRUE(drain().empty());
  // Mode 2 does nothing.
  EXPECT_EQ(p->play(2, a, 1, 0, 0, 2), ZY_OK);
  EXPECT_EQ(p->state(), 0u);
}

TEST_F(PlaybackTest, ForwardEndsWithThePoseOfTheLastUpdate) {
  World::ZytPlaybackTarget* t = p->acquireTarget(0);
  ASSERT_EQ(p->play(0, a, 1, 0, 0, 2), ZY_OK);
  ASSERT_EQ(joined().size(), 1u);
  const std::vector<Packet> began = drain();
  ASSERT_EQ(began.size(), 1u);
  expectPacket(began[0], 4, a, 0, 2);
  for (float local : {0.5f, 1.0f, 1.5f}) {
    p->update(0.5f);
    EXPECT_FLOAT_EQ(p->getLocalTime(), local);
    expectVec(pull(t), local, 2 * local, 3 * local, 4 * local);
  }
  EXPECT_TRUE(drain().empty());
  p->update(0.5f);
  EXPECT_EQ(p->state(), 0u);
  const std::vector<Packet> ended = drain();
  ASSERT_EQ(ended.size(), 1u);
  expectPacket(ended[0], 5, a, 0, 2);
  EXPECT_EQ(t->track, nullptr);
  expectVec(t->value, 1.5f, 3, 4.5f, 6);
  EXPECT_EQ(p->getEntry(0, nullptr, nullptr, nullptr, nullptr, nullptr), ZY_E_INDEX_RANGE);
}

TEST_F(PlaybackTest, BackwardAndAtSpeed) {
  World::ZytPlaybackTarget* t = p->acquireTarget(0);
  p->play(0, a, 1, 0, 2, 0);
  p->update(0.5f);
  EXPECT_FLOAT_EQ(p->getLocalTime(), 1.5f);
  expectVec(pull(t), 1.5f, 3, 4.5f, 6);
  float start = 0, end = 0, rate = 0;
  ASSERT_EQ(p->getEntry(0, nullptr, &rate, nullptr, &start, &end), ZY_OK);
  EXPECT_FLOAT_EQ(start, 1.5f);
  EXPECT_EQ(end, 0.0f);

  // Rate 2 at speed 0.5: one animation second per second.
  p->play(0, a, 2, 0, 0, 1);
  ASSERT_EQ(p->setSpeed(0.5f), ZY_OK);
  p->update(0.75f);
  EXPECT_FLOAT_EQ(p->getLocalTime(), 0.75f);
  EXPECT_EQ(p->setSpeed(-1.0f), ZY_E_INVALIDARG);
  EXPECT_TRUE(errors->saw("Can't set speed to negative value"));
  EXPECT_EQ(p->getSpeed(), 0.5f);
  // Speed 0 freezes it.
  ASSERT_EQ(p->setSpeed(0), ZY_OK);
  p->update(5.0f);
  EXPECT_FLOAT_EQ(p->getLocalTime(), 0.75f);
  // An entry of no length ends at the first update.
  p->setSpeed(1);
  drain();
  p->play(0, a, 1, 0, 1, 1);
  p->update(0);
  EXPECT_EQ(p->state(), 0u);
  const std::vector<Packet> packets = drain();
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[1].kind, 5u);
}

TEST_F(PlaybackTest, QueuedEntryBlendsFromThePoseLeft) {
  World::ZytPlaybackTarget* t = p->acquireTarget(0);
  p->play(0, a, 1, 0, 0, 1);
  ASSERT_EQ(p->play(1, b, 1, 0.5f, 0, 1), ZY_OK);
  float blend = 0, start = 0;
  ZytAnimation* queued = nullptr;
  ASSERT_EQ(p->getEntry(1, &queued, nullptr, &blend, &start, nullptr), ZY_OK);
  EXPECT_EQ(queued, b);
  EXPECT_EQ(blend, 0.5f);
  p->update(0.5f);
  expectVec(pull(t), 0.5f, 1, 1.5f, 2);
  // A ends at 1.0; B blends in from the pose the last update left.
  p->update(0.5f);
  EXPECT_EQ(p->state(), (u32)ZytPlayback::BLENDING);
  std::vector<Packet> packets = drain();
  ASSERT_EQ(packets.size(), 3u);
  expectPacket(packets[0], 4, a, 0, 1);
  expectPacket(packets[1], 5, a, 0, 1);
  expectPacket(packets[2], 4, b, 0, 1);
  expectVec(pull(t), 0.5f, 1, 1.5f, 2);
  p->update(0.25f);
  ASSERT_EQ(p->getEntry(0, nullptr, nullptr, &blend, &start, nullptr), ZY_OK);
  EXPECT_FLOAT_EQ(blend, 0.25f);
  EXPECT_EQ(start, 0.0f);
  // Halfway from the pose to B at its start (0).
  expectVec(pull(t), 0.25f, 0.5f, 0.75f, 1);
  // The blend's end posts nothing; B plays from its start.
  p->update(0.25f);
  EXPECT_EQ(p->state(), (u32)ZytPlayback::PLAYING);
  EXPECT_TRUE(drain().empty());
  expectVec(pull(t), 0, 0, 0, 0);
  p->update(0.5f);
  expectVec(pull(t), -5, -5, -5, -5);
  // A queued entry with a target acquired mid-blend: blends from zero.
  p->play(0, a, 1, 1.0f, 2, 0);
  p->update(0.5f);
  World::ZytPlaybackTarget* late = p->acquireTarget(1);
  expectVec(pull(late), 0, 0, 0, 0);
  p->update(0.25f);
  // Half of the remaining 0.5 s towards track 1's 5.
  expectVec(pull(late), 2.5f, 2.5f, 2.5f, 2.5f);
}

TEST_F(PlaybackTest, OneLongUpdateCrossesEveryPhaseInOrder) {
  World::ZytPlaybackTarget* t = p->acquireTarget(0);
  // Mode 1 on a stopped playback plays at once.
  p->play(1, a, 1, 0, 0, 1);
  EXPECT_EQ(p->state(), (u32)ZytPlayback::PLAYING);
  p->play(1, b, 1, 0.25f, 0, 0.5f);
  p->update(10.0f);
  EXPECT_EQ(p->state(), 0u);
  const std::vector<Packet> packets = drain();
  ASSERT_EQ(packets.size(), 4u);
  expectPacket(packets[0], 4, a, 0, 1);
  expectPacket(packets[1], 5, a, 0, 1);
  expectPacket(packets[2], 4, b, 0, 0.5f);
  expectPacket(packets[3], 5, b, 0, 0.5f);
  EXPECT_EQ(t->track, nullptr);
  // The world joined it once, when it began from stopped.
  EXPECT_EQ(joined().size(), 1u);
}

// Entries begun and ended while requests are refused (each in turn, once
// and from then on): a play without memory for its message answers out of
// memory and changes nothing; an entry whose end finds none waits at its
// end, and the updates after memory is back post what is owed. Either way
// the game hears every begin and end, in order, once.
TEST_F(PlaybackTest, OutOfMemoryLosesNoBeginOrEnd) {
  p->acquireTarget(0);
  // The activator's list grows without the heap's refusals.
  joined().reserve(4096);
  allocsweep::sweep("playback messages", [&](const allocsweep::Run& run) {
    const ZyResult played = p->play(0, a, 1, 0, 0, 1);
    if (played == ZY_OK) p->play(1, b, 1, 0.25f, 0, 0.5f);
    const bool playing = p->state() != ZytPlayback::STOPPED;
    for (int i = 0; i < 4; ++i) p->update(0.4f);
    run.recover();
    for (int i = 0; i < 10 && p->state() != ZytPlayback::STOPPED; ++i) p->update(0.4f);
    EXPECT_EQ(p->state(), (u32)ZytPlayback::STOPPED);
    const std::vector<Packet> packets = drain();
    if (played != ZY_OK) {
      EXPECT_EQ(played, ZY_E_OUTOFMEMORY);
      EXPECT_FALSE(playing);
      EXPECT_TRUE(packets.empty());
      return;
    }
    ASSERT_EQ(packets.size(), 4u);
    expectPacket(packets[0], 4, a, 0, 1);
    expectPacket(packets[1], 5, a, 0, 1);
    expectPacket(packets[2], 4, b, 0, 0.5f);
    expectPacket(packets[3], 5, b, 0, 0.5f);
  });
}

// A play refused memory while an entry plays leaves that entry playing:
// it goes on to its end, which the game hears, and nothing of the refused
// play is heard.
TEST_F(PlaybackTest, APlayRefusedMemoryLeavesThePlayingEntryAsItWas) {
  p->acquireTarget(0);
  ASSERT_EQ(p->play(0, b, 1, 0, 0, 0.5f), ZY_OK);
  p->update(0.1f);
  {
    const allocsweep::Failing failing(1, true);
    EXPECT_EQ(p->play(0, a, 1, 0, 0, 1), ZY_E_OUTOFMEMORY);
  }
  EXPECT_EQ(p->state(), (u32)ZytPlayback::PLAYING);
  for (int i = 0; i < 10 && p->state() != ZytPlayback::STOPPED; ++i) p->update(0.2f);
  const std::vector<Packet> packets = drain();
  ASSERT_EQ(packets.size(), 2u);
  expectPacket(packets[0], 4, b, 0, 0.5f);
  expectPacket(packets[1], 5, b, 0, 0.5f);
}

TEST_F(PlaybackTest, SeekPosesOnlyWhenStopped) {
  World::ZytPlaybackTarget* t0 = p->acquireTarget(0);
  World::ZytPlaybackTarget* t1 = p->acquireTarget(1);
  World::ZytPlaybackTarget* t9 = p->acquireTarget(9);
  t9->value = Vec4f{9, 9, 9, 9};
  ASSERT_EQ(p->seek(a, 1.5f), ZY_OK);
  EXPECT_EQ(p->state(), 0u);
  expectVec(t0->value, 1.5f, 3, 4.5f, 6);
  expectVec(t1->value, 5, 5, 5, 5);
  expectVec(t9->value, 9, 9, 9, 9);
  EXPECT_EQ(t9->track, nullptr);
  // The posed animation stays loaded for its targets.
  letGo(holdA);
  expectVec(pull(t0), 1.5f, 3, 4.5f, 6);
  p->play(0, b, 1, 0, 0, 1);
  EXPECT_EQ(p->seek(b, 0.5f), ZY_E_FAIL);
  EXPECT_TRUE(errors->saw("a playback cannot seek while playing animations"));
  EXPECT_EQ(p->state(), (u32)ZytPlayback::PLAYING);
}

TEST_F(PlaybackTest, TargetsAreSharedByIndex) {
  World::ZytPlaybackTarget* first = p->acquireTarget(3);
  World::ZytPlaybackTarget* again = p->acquireTarget(3);
  EXPECT_EQ(first, again);
  EXPECT_EQ(p->targetCount(), 1u);
  EXPECT_EQ(p->targetAt(0)->useCount, 2u);
  p->releaseTarget(first);
  EXPECT_EQ(p->targetCount(), 1u);
  p->releaseTarget(first);
  EXPECT_EQ(p->targetCount(), 0u);
  // A 16-bit target index: nothing beyond it aliases a lower one.
  EXPECT_NE(p->acquireTarget(0xFFFF), nullptr);
  EXPECT_EQ(p->acquireTarget(0x10000), nullptr);
  EXPECT_EQ(p->targetCount(), 1u);
  // Releasing a target that is not the playback's does nothing.
  World::ZytPlaybackTarget stranger{};
  p->releaseTarget(&stranger);
  EXPECT_EQ(p->targetCount(), 1u);
}

// Keys on new tracks grow the animation while it plays: the targets' track
// pointers stay valid (the sanitizer build checks every read).
TEST_F(PlaybackTest, TargetsSurviveTheAnimationGrowing) {
  World::ZytPlaybackTarget* t0 = p->acquireTarget(0);
  World::ZytPlaybackTarget* t1 = p->acquireTarget(1);
  p->play(0, a, 1, 0, 0, 2);
  p->update(0.5f);
  const ZytAnimationTrack* before = t0->track;
  ASSERT_EQ(a->open(), ZY_OK);
  for (u32 track = 2; track < 400; track += 7) ASSERT_EQ(a->addKey(track, 0, Vec4f{1, 1, 1, 1}, 0.0f), 0);
  a->close();
  EXPECT_EQ(t0->track, before);
  p->update(0.5f);
  expectVec(pull(t0), 1, 2, 3, 4);
  expectVec(pull(t1), 5, 5, 5, 5);
}

TEST_F(PlaybackTest, StoredPlaybackComesBackStoppedWithItsSpeed) {
  p->setSpeed(0.25f);
  p->acquireTarget(0);
  p->play(0, a, 1, 0, 0, 2);
  p->update(0.5f);
  const OID id = keep(p);
  letGo(holdP);
  p = nullptr;
  letGo(holdA);
  letGo(holdB);
  drain();
  reopen();
  StorablePtr hold;
  ZytPlayback* back = load<ZytPlayback>(id, hold);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->getSpeed(), 0.25f);
  EXPECT_EQ(back->state(), 0u);
  EXPECT_EQ(back->targetCount(), 0u);
  // The world's face works on the restored object.
  World::ZytPlayback* face = dynamic_cast<World::ZytPlayback*>(hold.get());
  ASSERT_NE(face, nullptr);
  EXPECT_FALSE(face->isPlaying());
  World::ZytPlaybackTarget* t = face->acquireTarget(4);
  ASSERT_NE(t, nullptr);
  face->releaseTarget(t);
  EXPECT_EQ(back->targetCount(), 0u);
}

}  // namespace
