// The creatures made by their factories with every request refused in
// turn: each call hands out a creature with all its parts, or answers out
// of memory with none (the entity manager asks again later); and what the
// creatures of a kind share is never left short for good: one made with
// memory afterwards has it all.
#include <string>

#include "creature_fixture.h"
#include "support/allocsweep.h"

namespace {

class CreaturesOutOfMemory : public CreatureTest {};

template <class T>
T* as(Zy::Entity* e) {
  return static_cast<T*>(static_cast<Zy::EntityBase*>(e));
}

// What a whole creature of each kind has, by the assets the test made.
void expectWholeBadtract(Zy::Entity* e) {
  BadtractImpl* b = as<BadtractImpl>(e);
  EXPECT_NE(b->puppet(), nullptr) << "a badtract without its puppet";
  EXPECT_TRUE(b->hasGun()) << "a badtract without its gun";
  EXPECT_TRUE(b->camera().isValid()) << "a badtract without its camera";
}
void expectWholeSkrittle(Zy::Entity* e) {
  SkrittleImpl* s = as<SkrittleImpl>(e);
  EXPECT_NE(s->puppet(), nullptr) << "a skrittle without its puppet";
  EXPECT_GT(s->reach(), 0.0f) << "a skrittle without its model";
  EXPECT_TRUE(s->voice().isValid()) << "a skrittle without its voice";
}
void expectWholeProjectile(Zy::Entity* e) {
  ProjectileImpl* p = as<ProjectileImpl>(e);
  EXPECT_TRUE(p->visualGroup().isValid());
  EXPECT_TRUE(p->body().isValid()) << "a projectile without its body";
}

TEST_F(CreaturesOutOfMemory, ACreatureIsMadeWholeOrNotAtAll) {
  badtractAssets();
  skrittleAssets();
  sounds();
  // The projectile's flare is there: a projectile made after one that was
  // refused its hit type or box must make them again all the same.
  ASSERT_TRUE(Zy::FxSourceCuboid::create("flareflicker", db).isValid());
  open();
  struct Kind {
    const char* name;
    ZyResult (*create)(Zy::Entity** out);
    void (*expectWhole)(Zy::Entity* e);
    void (*release)();
  };
  const Kind kinds[] = {
      {"badtract", createBadtract, expectWholeBadtract, BadtractImpl::releaseShared},
      {"skrittle", createSkrittle, expectWholeSkrittle, SkrittleImpl::releaseShared},
      {"projectile", createProjectile, expectWholeProjectile, ProjectileImpl::releaseStatics},
  };
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    const auto scenario = [&](const allocsweep::Run& run) {
      // What the kind shares is made afresh by each run's first creature.
      kind.release();
      Zy::Entity* made = nullptr;
      const ZyResult answer = kind.create(&made);
      run.recover();
      if (answer >= 0) {
        ASSERT_NE(made, nullptr);
        kind.expectWhole(made);
        made->Release();
      } else {
        EXPECT_EQ(answer, ZY_E_OUTOFMEMORY);
        EXPECT_EQ(made, nullptr);
      }
      if (!run.reached()) {
        EXPECT_EQ(answer, ZY_OK);
      }
      // The next one, with memory, has all its kind shares.
      Zy::Entity* next = nullptr;
      ASSERT_EQ(kind.create(&next), ZY_OK);
      kind.expectWhole(next);
      if (kind.create == createBadtract) {
        BadtractImpl* b = as<BadtractImpl>(next);
        tell(b, "step");
        EXPECT_EQ(b->nextStepSound(), 1) << "the step message type missing";
        b->setState(BadtractPause);
        tell(b, "endPause");
        EXPECT_EQ(b->state(), BadtractChoose) << "the end-pause message type missing";
      }
      next->Release();
    };
    scenario(allocsweep::Run{});
    if (HasFailure()) return;
    allocsweep::sweep((std::string("creature ") + kind.name).c_str(), scenario);
    if (HasFailure()) return;
  }
}

// The table of a skrittle's six death chunks, made with each request
// refused in turn: kept with every piece or not kept at all, so that the
// next death, with memory, finds all six.
TEST_F(CreaturesOutOfMemory, TheChunkTableIsKeptOnlyWithEveryPiece) {
  skrittleAssets();
  open();
  allocsweep::sweep("chunk table", [&](const allocsweep::Run& run) {
    ChunkTable::resetForTests();
    const ChunkTable* table = ChunkTable::instance();
    run.recover();
    if (table) {
      EXPECT_EQ(table->pieces.count(), 6u) << "a table short of its pieces kept";
    } else {
      EXPECT_TRUE(run.reached());
    }
    const ChunkTable* again = ChunkTable::instance();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->pieces.count(), 6u);
  });
  ChunkTable::resetForTests();
}

}  // namespace
