// Utils::makeWhole: the object whole, or null with nothing left when the
// object or any request its constructor made was refused, let go of the way
// it is held.
#include <gtest/gtest.h>

#include <new>

#include "ee/allocfail.h"
#include "support/allocsweep.h"
#include "utils/allocator.h"

namespace {

struct Part {
  int words[16];
};

// Takes what it can: a refused part leaves it without that part.
struct Tolerant {
  Part* first;
  Part* second;
  Tolerant() : first(new (std::nothrow) Part), second(new (std::nothrow) Part) {}
  ~Tolerant() {
    delete first;
    delete second;
  }
};

// Counts its own references, one for its maker; only Release lets it go
// (a delete would not compile).
class Counted {
public:
  static int released;
  Counted() : m_count(1), m_part(new (std::nothrow) Part) {}
  void Release() {
    ++released;
    if (--m_count == 0) delete this;
  }

private:
  ~Counted() { delete m_part; }
  int m_count;
  Part* m_part;
};
int Counted::released = 0;

// Tells itself whether its making went as it should.
struct Judged {
  bool whole;
  Part* part;
  explicit Judged(bool w) : whole(w), part(new (std::nothrow) Part) {}
  ~Judged() { delete part; }
  bool madeWhole() const { return whole; }
};

TEST(MakeWhole, NeverAnswersAnObjectShortOfAPart) {
  allocsweep::sweep("make whole", [&](const allocsweep::Run& run) {
    allocsweep::HeapBalance balance;
    Tolerant* made = Utils::makeWhole<Tolerant>();
    run.recover();
    if (made) {
      EXPECT_TRUE(made->first && made->second) << "an object answered without the part refused it";
      delete made;
    } else {
      EXPECT_TRUE(run.reached()) << "null with nothing refused";
    }
    EXPECT_EQ(balance.kept(), 0);
  });
}

TEST(MakeWhole, LetsACountedObjectGoThroughItsRelease) {
  // Request 1 is the object, 2 its part.
  for (uint64_t n : {1u, 2u}) {
    SCOPED_TRACE(n);
    Counted::released = 0;
    allocsweep::HeapBalance balance;
    eefail::reset();
    eefail::failRequest(n, false);
    Counted* made = Utils::makeWhole<Counted>();
    eefail::reset();
    EXPECT_EQ(made, nullptr);
    EXPECT_EQ(Counted::released, n == 2 ? 1 : 0);
    EXPECT_EQ(balance.kept(), 0);
  }
}

TEST(MakeWhole, AnObjectThatSaysItIsShortIsNotAnswered) {
  allocsweep::HeapBalance balance;
  Judged* whole = Utils::makeWhole<Judged>(true);
  ASSERT_NE(whole, nullptr);
  delete whole;
  EXPECT_EQ(Utils::makeWhole<Judged>(false), nullptr);
  EXPECT_EQ(balance.kept(), 0);
}

}  // namespace
