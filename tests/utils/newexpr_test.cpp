// A new expression whose allocation answers null, as the engine's operators
// do when memory runs out, yields null and runs no constructor: every
// build compiles with -fcheck-new, which g++ and clang from 19 on honour.
#include <gtest/gtest.h>

#include <cstddef>
#include <new>

#include "ee/allocfail.h"
#include "utils/allocator.h"

namespace {

int g_constructed = 0;

struct Probe {
  int value;
  Probe() : value(7) { ++g_constructed; }
  // Not trivial: an array keeps its count in front of the elements.
  ~Probe() { --g_constructed; }
};

// A class with an allocator of its own that runs dry, as a pool does.
struct Pooled {
  static bool s_dry;
  static void* take(size_t size) { return s_dry ? nullptr : ::operator new(size); }
  static void* operator new(size_t size) { return take(size); }
  static void operator delete(void* p) { ::operator delete(p); }
  int value;
  Pooled() : value(3) { ++g_constructed; }
};
bool Pooled::s_dry = false;

TEST(NewExpressionTest, RefusedAllocationYieldsNullAndConstructsNothing) {
  Utils::Allocator::global();  // makes this an engine thread, whose requests can be refused
  g_constructed = 0;
  eefail::reset();

  eefail::failRequest(1, false);
  Probe* one = new Probe;
  EXPECT_EQ(one, nullptr);
  EXPECT_EQ(g_constructed, 0);

  eefail::failRequest(1, false);
  Probe* many = new Probe[5];
  EXPECT_EQ(many, nullptr);
  EXPECT_EQ(g_constructed, 0);

  Pooled::s_dry = true;
  Pooled* pooled = new Pooled;
  EXPECT_EQ(pooled, nullptr);
  EXPECT_EQ(g_constructed, 0);
  Pooled::s_dry = false;

  // With memory the same expressions construct, so the checks above did
  // not pass by constructing nothing at all.
  eefail::reset();
  one = new Probe;
  many = new Probe[5];
  pooled = new Pooled;
  ASSERT_NE(one, nullptr);
  ASSERT_NE(many, nullptr);
  ASSERT_NE(pooled, nullptr);
  EXPECT_EQ(g_constructed, 7);
  EXPECT_EQ(one->value + many[4].value + pooled->value, 17);
  delete one;
  delete[] many;
  delete pooled;
}

}  // namespace
