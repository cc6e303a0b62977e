// Stored entity instances and their record clip: what creation, the setters
// and the scope operations write at each offset of the layout (read by the
// test's own reader), what reading makes of written and of damaged
// records, and the move modes' movers and markers.
#include <cstdio>

#include "api/clip.h"
#include "entity_fixture.h"
#include "record_layout.h"

namespace {

using namespace Zy;

// Drives instances through the manager and the implementation class, then looks at the raw bytes
// of the clip each one is stored in. The fixture makes a zone, a start mover and an entity type;
// clipOf, bytesOf and poke reach the record behind the instance's back, and reread has the manager
// find the instance again by name. A test that wants the record read back must first let go of its
// references, or it would see the live object. The header takes 82 bytes, followed by the type
// name and then 32 bytes for each scope id.
const char kType[] = "application/x-zy-entityinstance";

// The id text of the layout: two words as eight upper-case digits, the
// third in hexadecimal without leading zeros.
std::string idText(const OID& id) {
  if (!OID::isSet(id)) return "";
  // The longest text is 8 + 8 + 8 digits and a terminator, 25 bytes, so it fits.
  char text[32];
  std::snprintf(text, sizeof text, "%08X%08X%X", id.words[0], id.words[1], id.words[2]);
  return text;
}

class InstanceRecord : public EntityTest {
protected:
  void SetUp() override {
    EntityTest::SetUp();
    zone = Zone::create("yard", db);
    mover = Group::create("post", zone.root(), db);
    // This name has 18 characters, which is where the 82 + 18 in the tests comes from: the scope
    // ids start at byte 100.
    type = Concept::create("__zygd_ET_creature", Concept(), db);
  }
  void TearDown() override {
    // The handles refer to objects made in the base fixture's db, so they are let go before the
    // base tears down.
    zone = Zone();
    mover = Group();
    type = Concept();
    EntityTest::TearDown();
  }

  static Clip clipOf(const char* name) {
    return Clip::find((std::string("__zygdk_ZytEntityInstance$") + name).c_str(), kType);
  }
  static std::vector<u8> bytesOf(const char* name) {
    const Clip clip = clipOf(name);
    std::vector<u8> out(clip.size());
    u32 got = 0;
    // Skipped for an empty clip, where there is no buffer to read into.
    if (!out.empty()) clip.read(0, out.data(), (u32)out.size(), &got);
    return out;
  }
  static void poke(const char* name, u32 offset, const std::vector<u8>& bytes) {
    u32 put = 0;
    // A failed ASSERT here returns from poke only; the calling test goes on.
    ASSERT_EQ(clipOf(name).write(offset, bytes.data(), (u32)bytes.size(), &put), ZY_OK);
  }
  // The instance read afresh from its record.
  ComRef<EntityInstance> reread(const char* name) {
    ComRef<EntityInstance> out;
    EXPECT_EQ(manager->findInstance(name, out.out()), ZY_OK);
    return out;
  }

  Zone zone;
  Group mover;
  Concept type;
};

TEST_F(InstanceRecord, CreationAndSettersWriteTheLayout) {
  const Group s = Group::create("s", zone.root(), db);
  {
    ComRef<EntityInstance> door = create("door", mover, type, EntityInstance2::MOVE_OWN_GROUP);
    EntityInstanceImpl* d = implOf(door.get());
    std::vector<u8> b = bytesOf("door");
    // Built once but used again after b is refilled, so the later checks rely on it reading the
    // vector and not a copy.
    RecordLayout l(b);
    // ASSERT, because the checks below index into b.
    ASSERT_EQ(b.size(), 82u + 18);
    EXPECT_EQ(l.text(0, 32), idText(mover.oid()));
    EXPECT_EQ(l.text(32, 32), idText(Concept::find("ZytEntityInstance$door").oid()));
    EXPECT_EQ(b[64], 0);
    EXPECT_EQ(b[65], 1);
    // The tick delay is stored in 1/256 s, so 256 is a delay of 1 second.
    EXPECT_EQ(l.s32At(66), 256);
    EXPECT_EQ(l.u16At(70), 2);
    EXPECT_EQ(l.u16At(72), 0);
    EXPECT_EQ(l.u32At(74), 18u);
    EXPECT_EQ(l.u32At(78), 0u);
    EXPECT_EQ(std::string(b.begin() + 82, b.end()), "__zygd_ET_creature");

    door->setPersistent(true);
    door->setTicking(false);
    door->setTickDelay(0.1f);
    d->setTickPriority(-3);
    d->setMoveMode(EntityInstance2::MOVE_WITH_MARKER);
    door->addScope(0, s);
    b = bytesOf("door");
    ASSERT_EQ(b.size(), 82u + 18 + 32);
    EXPECT_EQ(b[64], 1);
    EXPECT_EQ(b[65], 0);
    // 0.1 x 256 is 25.6, stored as 25.
    EXPECT_EQ(l.s32At(66), 25) << "0.1 s x 256, truncated";
    EXPECT_EQ(l.u16At(70), 1);
    // -3 as a 16-bit two's complement number, 65536 - 3.
    EXPECT_EQ(l.u16At(72), 0xFFFD);
    EXPECT_EQ(l.u32At(78), 1u);
    EXPECT_EQ(l.text(100, 32), idText(s.oid()));
    door->setTickDelay(-0.1f);
    b = bytesOf("door");
    // Rounding down would have given -26 for -25.6.
    EXPECT_EQ(l.s32At(66), -25) << "truncated toward zero";
    // Puts back the positive delay that the reread below expects.
    door->setTickDelay(0.1f);
  }
  manager->releaseAll();  // the persistent list lets it go
  ComRef<EntityInstance> door = reread("door");
  EntityInstanceImpl* d = implOf(door.get());
  // 25 / 256 exactly, not the 0.1 that was set: the value came from the record. The fraction has
  // an exact float, so no tolerance is needed.
  EXPECT_EQ(door->tickDelay(), 0.09765625f);
  EXPECT_TRUE(door->isPersistent());
  EXPECT_FALSE(door->isTicking());
  EXPECT_EQ(d->tickPriority(), -3);
  EXPECT_EQ(d->moveMode(), EntityInstance2::MOVE_WITH_MARKER);
  EXPECT_EQ(d->startMover(), mover);
  EXPECT_EQ(door->mover(), mover);
  EXPECT_EQ(d->startPosition(), Instance::find("__zygdk_EI_startpos_door"));
  EXPECT_EQ(door->entityType(), type);
  ASSERT_EQ(door->scopeCount(), 1u);
  EXPECT_EQ(door->scope(0), s);
}

TEST_F(InstanceRecord, AStoredMoveModeOfThreeReadsAsTwo) {
  create("walker", mover, type, EntityInstance2::MOVE_WITH_MARKER);
  // The two bytes are the low and the high half of the 16-bit move mode. The reference create
  // returned is already gone, so the next lookup reads the changed record.
  poke("walker", 70, {3, 0});
  ComRef<EntityInstance> walker = reread("walker");
  EntityInstanceImpl* w = implOf(walker.get());
  EXPECT_EQ(w->moveMode(), EntityInstance2::MOVE_OWN_GROUP);
  EXPECT_TRUE(walker->mover().isValid());
  EXPECT_NE(walker->mover(), mover) << "a group of its own";
  EXPECT_TRUE(w->region().isValid());
  EXPECT_EQ(w->startPosition(), Instance::find("__zygdk_EI_startpos_walker"));
}

// addScope beyond the list writes the new count and zeros for the empty
// entries; removeScope of the first of three moves two ids down and leaves
// the clip's length.
TEST_F(InstanceRecord, ScopeChangesRewriteTheCountAndTheShiftedIds) {
  const Group s1 = Group::create("s1", zone.root(), db), s2 = Group::create("s2", zone.root(), db),
              s3 = Group::create("s3", zone.root(), db);
  ComRef<EntityInstance> gate = create("gate", mover, type);
  const u32 ids = 82 + 18;
  // Index 2 on an empty list makes three entries, of which 0 and 1 stay empty: 64 zero bytes, then
  // the id of s3.
  ASSERT_EQ(gate->addScope(2, s3), ZY_OK);
  std::vector<u8> b = bytesOf("gate");
  RecordLayout l(b);
  ASSERT_EQ(b.size(), ids + 96u);
  EXPECT_EQ(l.u32At(78), 3u);
  EXPECT_TRUE(l.zeros(ids, 64));
  EXPECT_EQ(l.text(ids + 64, 32), idText(s3.oid()));
  EXPECT_EQ(gate->scopeCount(), 3u);

  // These fill the two empty entries, so the count stays 3 and the clip does not grow.
  gate->addScope(0, s1);
  gate->addScope(1, s2);
  // The entries go from s1, s2, s3 to s2, s3 with a count of 2; the third slot is not cleared.
  ASSERT_EQ(gate->removeScope(0), ZY_OK);
  b = bytesOf("gate");
  ASSERT_EQ(b.size(), ids + 96u) << "the clip keeps its length";
  EXPECT_EQ(l.u32At(78), 2u);
  EXPECT_EQ(l.text(ids, 32), idText(s2.oid()));
  EXPECT_EQ(l.text(ids + 32, 32), idText(s3.oid()));
  EXPECT_EQ(l.text(ids + 64, 32), idText(s3.oid())) << "the last old id stays behind the count";
  EXPECT_EQ(impl()->scopeEntryCount(s1), 0u);
  // Removing past the end is accepted and changes nothing.
  EXPECT_EQ(gate->removeScope(5), ZY_OK);
  // The highest index has no valid count, since index + 1 would wrap to 0 in 32 bits.
  EXPECT_EQ(gate->addScope(0xFFFFFFFFu, s1), ZY_E_INVALIDARG);
  EXPECT_EQ(gate->scopeCount(), 2u);
}

// A record that does not fit its clip leaves the instance with its concept
// and name only, and nothing is written into it or beyond it.
TEST_F(InstanceRecord, DamagedRecordsLeaveTheConceptAndTheNameOnly) {
  const Group s = Group::create("s", zone.root(), db);
  struct Case {
    const char* what;
    u32 offset;
    std::vector<u8> bytes;
    u32 truncateTo;  // 0: not cut
  };
  // Each case breaks one bound. The header is cut one byte short of 82; the name length becomes
  // 0x0FFFFF00; a count of 2 needs 164 bytes where the clip has 132; the highest count times 32
  // would wrap in 32 bits; and an id filling all 32 bytes leaves no room for its terminator.
  const std::vector<Case> cases = {
      {"short header", 0, {}, 81},
      {"name past the clip", 74, {0x00, 0xFF, 0xFF, 0x0F}, 0},
      {"scope count past the clip", 78, {0x02, 0x00, 0x00, 0x00}, 0},
      {"huge scope count", 78, {0xFF, 0xFF, 0xFF, 0xFF}, 0},
      {"start mover id without terminator", 0, std::vector<u8>(32, 'A'), 0},
      {"unique id without terminator", 32, std::vector<u8>(32, '1'), 0},
      {"scope id without terminator", 82 + 18, std::vector<u8>(32, 'B'), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      ComRef<EntityInstance> made = create("broken", mover, type);
      // Values other than the defaults, so that the defaults found below show the record was not
      // used.
      made->setTicking(false);
      made->setTickDelay(3.0f);
      made->addScope(0, s);
    }
    if (c.truncateTo)
      ASSERT_EQ(clipOf("broken").truncate(c.truncateTo), ZY_OK);
    else
      poke("broken", c.offset, c.bytes);
    const std::vector<u8> before = bytesOf("broken");
    {
      ComRef<EntityInstance> broken = reread("broken");
      EntityInstanceImpl* b = implOf(broken.get());
      EXPECT_EQ(broken->concept(), Concept::find("ZytEntityInstance$broken"));
      EXPECT_EQ(std::string(broken->name().text()), "broken");
      // The start mover stays unset even when only the last field, a scope id, is damaged: a
      // record is taken whole or not at all.
      EXPECT_FALSE(b->startMover().isValid());
      EXPECT_FALSE(broken->mover().isValid());
      EXPECT_FALSE(broken->entityType().isValid());
      EXPECT_EQ(broken->scopeCount(), 0u);
      EXPECT_TRUE(broken->isTicking()) << "nothing of the record was believed";
      EXPECT_EQ(broken->tickDelay(), 1.0f);
      EXPECT_FALSE(OID::isSet(broken->uniqueId()));
      broken->setPersistent(true);
      broken->setTickDelay(7.0f);
      // On an intact record this would lengthen the clip to five ids, so an unchanged clip shows
      // that growing is blocked as well as overwriting.
      broken->addScope(4, s);
      EXPECT_EQ(bytesOf("broken"), before) << "not written into";
      // Destroying must also remove the damaged clip, and it frees the name for the next case.
      EXPECT_EQ(broken->destroy(), ZY_OK);
    }
    EXPECT_FALSE(clipOf("broken").isValid());
  }
}

// A well-formed start mover id that names no group: no mover and no
// markers, the rest of the record stands.
TEST_F(InstanceRecord, AnUnknownStartMoverLeavesTheInstanceWithoutMover) {
  {
    ComRef<EntityInstance> lost = create("lost", mover, type);
    // Differs from the default, so finding it again below shows that the rest of the record was
    // read.
    lost->setTicking(false);
  }
  std::vector<u8> id(32, 0);
  const char text[] = "0000000100000002FF";
  // Copies the 18 characters without their terminator; the zeros already in the 32 bytes end the
  // text.
  std::copy(text, text + sizeof text - 1, id.begin());
  poke("lost", 0, id);
  ComRef<EntityInstance> lost = reread("lost");
  EXPECT_FALSE(implOf(lost.get())->startMover().isValid());
  EXPECT_FALSE(lost->mover().isValid());
  EXPECT_FALSE(lost->isTicking());
  EXPECT_EQ(lost->entityType(), type);
}

// Without a record clip the setters change the instance in memory only.
TEST_F(InstanceRecord, SettersWithoutAClipChangeTheInstanceOnly) {
  ComRef<EntityInstance> bare = create("bare", mover, type);
  Clip clip = clipOf("bare");
  ASSERT_TRUE(clip.isValid());
  // The instance stays alive while its clip is taken away, so the setters find no record to write
  // to.
  clip.destroy();
  EXPECT_EQ(bare->setTickDelay(2.0f), ZY_OK);
  EXPECT_EQ(bare->setPersistent(true), ZY_OK);
  EXPECT_EQ(bare->tickDelay(), 2.0f);
  EXPECT_TRUE(bare->isPersistent());
  // The setters do not make the clip again.
  EXPECT_FALSE(clipOf("bare").isValid());
  EXPECT_EQ(EntityInstanceImpl::of(bare.get())->writeRecord(db), ZY_OK);
  ComRef<EntityInstance> transient;
  ASSERT_EQ(manager->createTransientInstance("t", mover, type, db, transient.out()), ZY_OK);
  // A transient instance has no record to write, so the call is refused.
  EXPECT_EQ(EntityInstanceImpl::of(transient.get())->writeRecord(db), ZY_E_INVALIDARG);
}

// Changing the move mode sets up and takes down the movers and markers.
TEST_F(InstanceRecord, MoveModesMakeAndDropTheirMarkers) {
  ComRef<EntityInstance> runner = create("runner", mover, type, EntityInstance2::MOVE_OWN_GROUP);
  EntityInstanceImpl* r = implOf(runner.get());
  // Handles taken before the changes: their validity later tells whether those very objects were
  // destroyed.
  const Object own = runner->mover(), region = r->region(), start = r->startPosition();
  ASSERT_TRUE(own.isValid() && region.isValid() && start.isValid());
  EXPECT_NE(own, mover);
  // The start marker hangs under the start mover and the region under the instance's own group,
  // which is why the first outlives the change of mode below and the second does not.
  EXPECT_EQ(Instance::cast(start).group(), mover);
  EXPECT_EQ(Instance::cast(region).group(), Group::cast(own));

  r->setMoveMode(EntityInstance2::MOVE_WITH_MARKER);
  EXPECT_FALSE(own.isValid()) << "its own group went";
  EXPECT_FALSE(region.isValid());
  EXPECT_EQ(runner->mover(), mover);
  EXPECT_TRUE(start.isValid());

  r->setMoveMode(EntityInstance2::MOVE_WITH_START_MOVER);
  EXPECT_FALSE(start.isValid());
  EXPECT_FALSE(Region::find("__zygdk_EI_startpos_runner").isValid()) << "with its region";
  r->setMoveMode(EntityInstance2::MOVE_WITH_MARKER);
  EXPECT_TRUE(r->startPosition().isValid()) << "made again under the same name";
  // The start mover was handed in by the caller, so no change of mode may destroy it.
  EXPECT_TRUE(mover.isValid());
}

// A mode-2 instance embodied: its group stands where the start mover does,
// under the zone's root; released, it leaves the zone.
TEST_F(InstanceRecord, EmbodyingAnOwnGroupPlacesItAtTheStartMover) {
  mover.setLocalPosition(Vec3f{3, 4, 5});
  // A unit quaternion, 0.36 + 0.64 = 1, so it can be compared with what is read back without
  // scaling.
  const Quat4f turn{0, 0.6f, 0, 0.8f};
  mover.setLocalOrientation(turn);
  ComRef<EntityInstance> runner = create("runner", mover, type, EntityInstance2::MOVE_OWN_GROUP);
  const Group own = Group::cast(runner->mover());
  ASSERT_EQ(runner->embody(), ZY_OK);
  // The start mover hangs under the same root, so both local positions are in the same space and
  // can be compared directly.
  EXPECT_EQ(own.parent(), zone.root());
  EXPECT_TRUE(near3(own.localPosition(), 3, 4, 5));
  const Quat4f q = own.localOrientation();
  EXPECT_NEAR(q.y, 0.6f, 1e-6);
  EXPECT_NEAR(q.w, 0.8f, 1e-6);
  implOf(runner.get())->releaseEntityObject(false);
  EXPECT_FALSE(own.parent().isValid());
  EXPECT_EQ(entityOf(runner.get()), nullptr);
}

}  // namespace
