#include "utils/result.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sys/ps2/systhread.h"
#include "utils/allocator.h"
#include "utils/log.h"
#include "utils/object.h"
#include "support/logcapture.h"

namespace {

using CaptureLogger = TestLogger;

// Routes the global log into a capture logger for one test.
class ResultTest : public ::testing::Test {
protected:
  ResultTest() : capture(new CaptureLogger) {
    capture->addRef();
    Utils::Log::global()->setLogger(capture);
  }
  ~ResultTest() override {
    Utils::Log::global()->setVerbosity(0);
    Utils::Log::global()->setLogger(Utils::StdLogger::shared());
    Utils::releaseObject(capture);
    Utils::clearLastError();
  }

  CaptureLogger* capture;
};

TEST(ResultTextTest, NumericForms) {
  const struct {
    ZyResult code;
    const char* text;
  } cases[] = {
      {(ZyResult)0x80000002, "Failure #0x80000002"}, {0, "Success #0x00000000"},
      {1, "Success #0x00000001"},                    {0x40705, "Success #0x00040705"},
      {0x7fffffff, "Success #0x7fffffff"},           {(ZyResult)0xabcdef01, "Failure #0xabcdef01"},
      {-1, "Failure #0xffffffff"},
  };
  for (const auto& c : cases) EXPECT_STREQ(c.text, Utils::resultText(c.code));
}

TEST_F(ResultTest, RaiseRecordsLogsAndAnswersTheCode) {
  EXPECT_EQ(0, Utils::lastError());
  const ZyResult codes[] = {ZY_E_INVALIDARG, ZY_S_READ_ONLY, 0};
  for (ZyResult code : codes) {
    EXPECT_EQ(code, Utils::raiseError(code));
    EXPECT_EQ(code, Utils::lastError());
  }
  const std::vector<std::string> expected = {
      "error|utils|Raising error: Failure #0x80000003",
      "error|utils|Raising error: Success #0x00040705",
      "error|utils|Raising error: Success #0x00000000",
  };
  EXPECT_EQ(expected, capture->lines);
  EXPECT_EQ(std::vector<int>(3, 0), capture->channels);

  Utils::Log::global()->setVerbosity(1);
  Utils::raiseError(ZY_E_FILE_NOT_FOUND);
  EXPECT_EQ("error|utils|result:65|Raising error: Failure #0x8004070b", capture->lines.back());

  Utils::clearLastError();
  EXPECT_EQ(0, Utils::lastError());
}

TEST_F(ResultTest, IgnoredCodesAreRecordedButNotLoggedAndCallsNest) {
  const ZyResult a = (ZyResult)0x80040309, b = (ZyResult)0x80040308;
  Utils::ignoreError(a);
  Utils::ignoreError(b);
  Utils::ignoreError(a);
  EXPECT_EQ(a, Utils::raiseError(a));
  EXPECT_EQ(a, Utils::lastError());
  EXPECT_TRUE(capture->lines.empty());

  Utils::unignoreError(a);
  Utils::raiseError(a);
  EXPECT_TRUE(capture->lines.empty()) << "still ignored once more";
  Utils::unignoreError(a);
  Utils::unignoreError(a);  // nothing left to remove
  Utils::raiseError(a);
  Utils::raiseError(b);
  ASSERT_EQ(1u, capture->lines.size());
  EXPECT_EQ("error|utils|Raising error: Failure #0x80040309", capture->lines[0]);
  EXPECT_EQ(b, Utils::lastError());
  Utils::unignoreError(b);
}

struct OrderListener : Utils::ErrorListener {
  OrderListener(int id, std::vector<std::pair<int, ZyResult>>* calls) : id(id), calls(calls) {}
  void onError(ZyResult code) override { calls->push_back({id, code}); }
  int id;
  std::vector<std::pair<int, ZyResult>>* calls;
};

// A logger that raises before it formats its line (as the screen log does
// when its memory request fails inside the heap): the raise's line keeps
// the code raised, not the code raised meanwhile.
TEST_F(ResultTest, ARaiseInsideALoggerLeavesTheOuterLineItsCode) {
  struct RaisingLogger : CaptureLogger {
    int write(int channel, const char* line, va_list args) override {
      if (!inside) {
        inside = true;
        Utils::raiseError(ZY_E_OUTOFMEMORY);
        inside = false;
      }
      return CaptureLogger::write(channel, line, args);
    }
    bool inside = false;
  };
  RaisingLogger* logger = new RaisingLogger;
  logger->addRef();
  Utils::Log::global()->setLogger(logger);
  Utils::raiseError(ZY_E_NULL_HANDLE);
  Utils::Log::global()->setLogger(capture);
  ASSERT_EQ(logger->lines.size(), 2u);
  EXPECT_NE(logger->lines[0].find("Failure #0x80000002"), std::string::npos) << logger->lines[0];
  EXPECT_NE(logger->lines[1].find("Failure #0x80040703"), std::string::npos) << logger->lines[1];
  Utils::releaseObject(logger);
}

TEST_F(ResultTest, ListenersHearCodesInRegistrationOrder) {
  std::vector<std::pair<int, ZyResult>> calls;
  OrderListener first(1, &calls), second(2, &calls), third(3, &calls);
  Utils::addErrorListener(&first);
  Utils::addErrorListener(&second);
  Utils::addErrorListener(&third);
  Utils::raiseError(ZY_E_CORRUPT);
  Utils::removeErrorListener(&second);
  Utils::ignoreError(ZY_E_NOTIMPL);
  Utils::raiseError(ZY_E_NOTIMPL);  // ignored codes reach no listener
  Utils::unignoreError(ZY_E_NOTIMPL);
  Utils::raiseError(ZY_E_OUTOFMEMORY);
  Utils::removeErrorListener(&first);
  Utils::removeErrorListener(&third);
  Utils::raiseError(ZY_E_CORRUPT);
  const std::vector<std::pair<int, ZyResult>> expected = {
      {1, ZY_E_CORRUPT}, {2, ZY_E_CORRUPT}, {3, ZY_E_CORRUPT},
      {1, ZY_E_OUTOFMEMORY}, {3, ZY_E_OUTOFMEMORY}};
  EXPECT_EQ(expected, calls);
}

TEST_F(ResultTest, RegisteredTextsReplaceTheNumericForm) {
  const ZyResult code = (ZyResult)0x80040777;
  EXPECT_TRUE(Utils::registerResultText(code, "widget missing"));
  EXPECT_FALSE(Utils::registerResultText(code, "second text"));  // the first one stays
  EXPECT_STREQ("widget missing", Utils::resultText(code));
  Utils::raiseError(code);
  ASSERT_EQ(1u, capture->lines.size());
  EXPECT_EQ("error|utils|Raising error: widget missing", capture->lines[0]);
  Utils::unregisterResultText(code);
  EXPECT_STREQ("Failure #0x80040777", Utils::resultText(code));
  Utils::unregisterResultText(code);  // no text: no change

  // Many texts: each code keeps its own.
  for (int i = 0; i < 64; ++i) Utils::registerResultText(i * 7919, i % 2 ? "odd" : "even");
  for (int i = 0; i < 64; ++i) EXPECT_STREQ(i % 2 ? "odd" : "even", Utils::resultText(i * 7919));
  for (int i = 0; i < 64; i += 2) Utils::unregisterResultText(i * 7919);
  for (int i = 0; i < 64; ++i) {
    if (i % 2) {
      EXPECT_STREQ("odd", Utils::resultText(i * 7919));
    } else {
      EXPECT_STRNE("even", Utils::resultText(i * 7919));
    }
  }
  {
    Utils::ResultTextRegistrar registrar(ZY_E_WRONG_TYPE, "wrong type");
    EXPECT_STREQ("wrong type", Utils::resultText(ZY_E_WRONG_TYPE));
    {
      // A refused registrar does not take the first one's text away.
      Utils::ResultTextRegistrar late(ZY_E_WRONG_TYPE, "late");
    }
    EXPECT_STREQ("wrong type", Utils::resultText(ZY_E_WRONG_TYPE));
  }
  EXPECT_STREQ("Failure #0x80040704", Utils::resultText(ZY_E_WRONG_TYPE));
}

TEST_F(ResultTest, NoLoggerOnTheErrorChannelStillRecords) {
  Utils::Log::global()->setChannelLogger(0, nullptr);
  EXPECT_EQ(ZY_E_CORRUPT, Utils::raiseError(ZY_E_CORRUPT));
  EXPECT_EQ(ZY_E_CORRUPT, Utils::lastError());
  EXPECT_TRUE(capture->lines.empty());
}

struct ThreadResult {
  ZyResult raise;
  ZyResult before;
  ZyResult after;
};

void raiseOnThread(void* argument) {
  ThreadResult* r = static_cast<ThreadResult*>(argument);
  r->before = Utils::lastError();
  Utils::raiseError(r->raise);
  sysYield();
  r->after = Utils::lastError();
  // A thread's entry stays with its id, which a later thread may get.
  Utils::clearLastError();
}

TEST_F(ResultTest, EachThreadReadsItsOwnLastError) {
  // With the system allocator no allocation brings the thread manager up.
  sysThreadInit(nullptr);
  Utils::raiseError(ZY_E_NOTIMPL);
  ThreadResult one = {ZY_E_CORRUPT, 1, 1}, two = {ZY_E_OUTOFMEMORY, 1, 1};
  s64 idOne = -1, idTwo = -1;
  ASSERT_EQ(0, sysCreateThreadRaw(raiseOnThread, &one, &idOne));
  ASSERT_EQ(0, sysCreateThreadRaw(raiseOnThread, &two, &idTwo));
  ASSERT_EQ(0, sysDestroyThread((int)idOne));
  ASSERT_EQ(0, sysDestroyThread((int)idTwo));
  EXPECT_EQ(0, one.before);
  EXPECT_EQ(0, two.before);
  EXPECT_EQ(ZY_E_CORRUPT, one.after);
  EXPECT_EQ(ZY_E_OUTOFMEMORY, two.after);
  EXPECT_EQ(ZY_E_NOTIMPL, Utils::lastError());
}

// Host threads (no engine threads: the IOP's, the host layer's) each keep
// their own last error, beside an engine thread that raises meanwhile.
TEST_F(ResultTest, EachHostThreadReadsItsOwnLastError) {
  sysThreadInit(nullptr);
  Utils::raiseError(ZY_E_NOTIMPL);
  Utils::ignoreError(ZY_E_CORRUPT);
  Utils::ignoreError(ZY_E_OUTOFMEMORY);
  std::atomic<int> step{0};
  const auto waitFor = [&step](int n) {
    while (step.load() < n) std::this_thread::yield();
  };
  ZyResult first = 0, second = 0;
  std::thread one([&] {
    Utils::raiseError(ZY_E_CORRUPT);
    step = 1;
    waitFor(2);
    first = Utils::lastError();
    step = 3;
  });
  std::thread two([&] {
    waitFor(1);
    Utils::raiseError(ZY_E_OUTOFMEMORY);
    step = 2;
    waitFor(3);
    second = Utils::lastError();
  });
  // Raised on the engine thread while the host threads raise and read.
  for (int i = 0; i < 1000; ++i) Utils::raiseError(ZY_E_CORRUPT);
  Utils::raiseError(ZY_E_NOTIMPL);
  one.join();
  two.join();
  Utils::unignoreError(ZY_E_CORRUPT);
  Utils::unignoreError(ZY_E_OUTOFMEMORY);
  EXPECT_EQ(ZY_E_CORRUPT, first);
  EXPECT_EQ(ZY_E_OUTOFMEMORY, second);
  EXPECT_EQ(ZY_E_NOTIMPL, Utils::lastError());
  // A host thread that never raised reads none.
  ZyResult fresh = 1;
  std::thread([&fresh] { fresh = Utils::lastError(); }).join();
  EXPECT_EQ(0, fresh);
}

// Stays in its first call until its removal has returned or for 2 ms; a
// call that ends after the removal returned is counted as late.
struct SlowListener : Utils::ErrorListener {
  void onError(ZyResult code) override {
    const bool first = calls.fetch_add(1) == 0;
    if (code == ZY_E_OUTOFMEMORY) outOfMemory.fetch_add(1);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
    while (first && !removed.load() && std::chrono::steady_clock::now() < until) {
    }
    if (removed.load()) late.fetch_add(1);
  }
  std::atomic<int> calls{0};
  std::atomic<int> late{0};
  std::atomic<int> outOfMemory{0};
  std::atomic<bool> removed{false};
};

struct QuietListener : Utils::ErrorListener {
  void onError(ZyResult) override {}
};

// Host threads raise (one directly, one from inside the heap, asking it for
// more than it can grow) while the engine thread changes the ignore set and
// the listeners, growing their arrays. No listener is told once its removal
// has returned; ThreadSanitizer sees no race.
TEST_F(ResultTest, HostThreadsRaiseWhileTheEngineThreadChangesTheSets) {
  sysThreadInit(nullptr);
  Utils::Log::global()->setChannelLogger(Utils::LOG_ERROR, nullptr);
  const int kRounds = 100;
  std::unique_ptr<SlowListener[]> slow(new SlowListener[kRounds]);
  std::unique_ptr<QuietListener[]> quiet(new QuietListener[kRounds]);
  const ZyResult toggled = (ZyResult)0x80040900;
  std::atomic<bool> done{false};
  std::thread direct([&] {
    while (!done.load()) {
      Utils::raiseError(ZY_E_CORRUPT);
      Utils::raiseError(toggled);
      std::this_thread::yield();
    }
  });
  std::thread inHeap([&] {
    while (!done.load()) {
      EXPECT_EQ(nullptr, Utils::Allocator::global()->alloc(48u << 20));
      std::this_thread::yield();
    }
  });
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i <= round % 20; ++i) Utils::ignoreError(toggled + i);
    Utils::addErrorListener(&slow[round]);
    Utils::addErrorListener(&quiet[round]);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (slow[round].calls.load() == 0 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    Utils::removeErrorListener(&slow[round]);
    slow[round].removed = true;
    for (int i = 0; i <= round % 20; ++i) Utils::unignoreError(toggled + i);
  }
  done = true;
  direct.join();
  inHeap.join();
  for (int round = 0; round < kRounds; ++round) Utils::removeErrorListener(&quiet[round]);
  int heard = 0, late = 0, outOfMemory = 0;
  for (int round = 0; round < kRounds; ++round) {
    heard += slow[round].calls.load() != 0;
    late += slow[round].late.load();
    outOfMemory += slow[round].outOfMemory.load();
  }
  EXPECT_EQ(kRounds, heard);
  EXPECT_NE(0, outOfMemory) << "the raise from inside the heap was heard";
  EXPECT_EQ(0, late) << "calls still going on after their listener's removal returned";
}

// The lines of the error channel, from any thread; those naming `named`
// counted.
struct LockedLines : Utils::Logger {
  int write(int, const char* line, va_list args) override {
    char text[512];
    va_list copy;
    va_copy(copy, args);
    vsnprintf(text, sizeof text, line, copy);
    va_end(copy);
    if (named == text) ++namedLines;
    const std::lock_guard<std::mutex> hold(lock);
    lines.push_back(text);
    return 1;
  }
  std::string named;
  std::atomic<int> namedLines{0};
  std::mutex lock;
  std::vector<std::string> lines;
};

// A host thread raises a code whose text the engine thread registers and
// takes back, among others that reshape the tree of texts: each line has
// the registered text or the numeric form whole; ThreadSanitizer sees no
// race.
TEST_F(ResultTest, HostThreadsRaiseWhileTheEngineThreadRegistersTexts) {
  sysThreadInit(nullptr);
  LockedLines* logger = new LockedLines;
  logger->addRef();
  logger->named = "error|utils|Raising error: widget out of reach";
  Utils::Log::global()->setChannelLogger(Utils::LOG_ERROR, logger);
  const ZyResult code = (ZyResult)0x80040778;
  std::atomic<bool> done{false};
  std::atomic<int> raised{0};
  std::thread host([&] {
    while (!done.load()) {
      Utils::raiseError(code);
      ++raised;
      std::this_thread::yield();
    }
  });
  // Until the host thread has raised often, the text named at least once.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int round = 0; round < 200 || raised.load() < 100 || logger->namedLines.load() == 0; ++round) {
    if (std::chrono::steady_clock::now() > limit) break;
    for (int i = 1; i <= 16; ++i) Utils::registerResultText(code + i * 64, "other");
    Utils::registerResultText(code, "widget out of reach");
    std::this_thread::yield();
    for (int i = 16; i >= 1; --i) Utils::unregisterResultText(code + i * 64);
    Utils::unregisterResultText(code);
  }
  done = true;
  host.join();
  Utils::Log::global()->setChannelLogger(Utils::LOG_ERROR, nullptr);
  for (const std::string& line : logger->lines) {
    if (line != logger->named) {
      EXPECT_EQ("error|utils|Raising error: Failure #0x80040778", line);
    }
  }
  EXPECT_EQ(logger->lines.size(), size_t(raised.load()));
  EXPECT_NE(0, logger->namedLines.load());
  Utils::releaseObject(logger);
}

struct Counted : Utils::Object {
  explicit Counted(bool* flag) : deleted(flag) {}
  ~Counted() override { *deleted = true; }
  bool* deleted;
};

TEST(ObjectTest, LastReleaseDeletes) {
  bool deleted = false;
  Counted* object = new Counted(&deleted);
  EXPECT_EQ(0u, object->refCount());
  Utils::retainObject(object);
  Utils::retainObject(object);
  EXPECT_EQ(2u, object->refCount());
  Utils::releaseObject(object);
  EXPECT_FALSE(deleted);
  Utils::releaseObject(object);
  EXPECT_TRUE(deleted);
  Utils::releaseObject(nullptr);

  Utils::Countable count;
  count.addRef();
  count.addRef();
  EXPECT_EQ(1, count.releaseCount());
  count.resetCount();
  EXPECT_EQ(0u, count.refCount());
}

}  // namespace
