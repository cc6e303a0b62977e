// SIF RPC between the EE and the host IOP, SIF DMA bounds, the module
// registry and the reboot.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "clock_model.h"
#include "ee/eeclock.h"
#include "ee/eememory.h"
#include "ee/intc.h"
#include "ee/sif.h"
#include "iop/iophost.h"
#include "iop/iopmodule.h"
#include "iop/sifcmd.h"
#include "iop/timrman.h"
#include "support/nomemory.h"
#include "utils/allocator.h"

namespace {

constexpr int kEchoServer = 0x7E57;
constexpr int kRecv = 64;
constexpr int kReply = 32;

// A small module: server kEchoServer answers the request reversed, padded
// with the function number, in a reply of kReply bytes.
alignas(64) unsigned char gRecv[kRecv];
unsigned char gReply[kReply];
iop::SifRpcDataQueue_t gQueue;
iop::SifRpcServerData_t gServer;
int gStarts = 0;
int gCalls = 0;
// Function kHeld waits on gHold before it answers; gHeld tells it waits.
constexpr int kHeld = 0x77;
int gHold = -1;
std::atomic<bool> gHeld{false};

void* echo(int fno, void* data, int size) {
  ++gCalls;
  if (fno == kHeld) {
    gHeld = true;
    iop::WaitSema(gHold);
  }
  std::memset(gReply, fno, sizeof gReply);
  const unsigned char* in = static_cast<const unsigned char*>(data);
  for (int i = 0; i < size && i < kReply; ++i) gReply[i] = in[size - 1 - i];
  return gReply;
}

void echoThread(void*) {
  const iop::iop_sema_t hold{0, 0, 0, 1};
  gHold = iop::CreateSema(&hold);
  iop::sceSifSetRpcQueue(&gQueue, iop::GetThreadId());
  gServer = iop::SifRpcServerData_t{};
  gServer.buffSize = kRecv;
  gServer.replySize = kReply;
  iop::sceSifRegisterRpc(&gServer, kEchoServer, echo, gRecv, nullptr, nullptr, &gQueue);
  for (;;) {
    while (iop::SifRpcServerData_t* sd = iop::sceSifGetNextRequest(&gQueue)) iop::sceSifExecRequest(sd);
    iop::SleepThread();
  }
}

int echoStart(int argc, char** argv) {
  ++gStarts;
  if (argc > 1 && std::strcmp(argv[1], "fail") == 0) return iop::NO_RESIDENT_END;
  const iop::iop_thread_t t{0x2000000, 0, echoThread, 0x1000, 100};
  iop::StartThread(iop::CreateThread(&t), nullptr);
  return iop::RESIDENT_END;
}

const iop::ModuleRegistration gEchoModule("echotest.irx", echoStart);

bool bindEcho(SifRpcClientData_t& cd) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < until) {
    if (sceSifBindRpc(&cd, kEchoServer, 0) < 0) return false;
    if (cd.server) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

class Sif : public ::testing::Test {
 protected:
  void SetUp() override {
    sceSifRebootIop("test");
    ASSERT_GT(sceSifLoadModule("host0:iop/bin/ECHOTEST.IRX", 0, nullptr), 0);
    ASSERT_TRUE(bindEcho(cd_));
  }
  SifRpcClientData_t cd_{};
};

TEST_F(Sif, WaitingCallCopiesRequestInAndAtMostTheReplySizeBack) {
  const unsigned char req[4] = {1, 2, 3, 4};
  struct Case {
    int rsize;
    int copied;
  } cases[] = {{8, 8}, {kReply, kReply}, {kReply + 16, kReply}, {0, 0}};
  for (const Case& c : cases) {
    std::vector<unsigned char> rep(size_t(kReply + 16), 0xAA);
    ASSERT_EQ(sceSifCallRpc(&cd_, 9, 0, req, 4, rep.data(), c.rsize, nullptr, nullptr), 0);
    const unsigned char expect[8] = {4, 3, 2, 1, 9, 9, 9, 9};
    for (int i = 0; i < int(rep.size()); ++i) {
      const unsigned char want = i < c.copied ? (i < 8 ? expect[i] : 9) : 0xAA;
      EXPECT_EQ(rep[size_t(i)], want) << "rsize " << c.rsize << " byte " << i;
    }
  }
  EXPECT_EQ(sceSifCheckStatRpc(&cd_), 0);
}

TEST_F(Sif, RequestLongerThanTheReceiveBufferIsRefused) {
  std::vector<unsigned char> big(kRecv + 1, 7);
  unsigned char rep[kReply];
  const int before = gCalls;
  EXPECT_LT(sceSifCallRpc(&cd_, 1, 0, big.data(), kRecv + 1, rep, kReply, nullptr, nullptr), 0);
  EXPECT_EQ(gCalls, before);
  EXPECT_EQ(sceSifCallRpc(&cd_, 1, 0, big.data(), kRecv, rep, kReply, nullptr, nullptr), 0);
  EXPECT_EQ(gCalls, before + 1);
}

struct Completion {
  int calls = 0;
  bool returned = false;
  bool calledBeforeReturn = false;
};

void onDone(void* p) {
  Completion* c = static_cast<Completion*>(p);
  if (!c->returned) c->calledBeforeReturn = true;
  ++c->calls;
}

TEST_F(Sif, NoWaitCallCompletesAtACooperativePointAfterReturning) {
  Completion done;
  unsigned char req[2] = {5, 6};
  unsigned char rep[kReply] = {};
  ASSERT_EQ(sceSifCallRpc(&cd_, 3, SIF_RPC_M_NOWAIT, req, 2, rep, kReply, onDone, &done), 0);
  done.returned = true;
  // Busy until the completion function has run; a second call is refused.
  EXPECT_EQ(sceSifCheckStatRpc(&cd_), 1);
  EXPECT_LT(sceSifCallRpc(&cd_, 3, 0, req, 2, rep, kReply, nullptr, nullptr), 0);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (sceSifCheckStatRpc(&cd_) && std::chrono::steady_clock::now() < until) {
    EXPECT_EQ(done.calls, 0);  // nothing arrives between cooperative points
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    eeCooperativePoint();
  }
  EXPECT_EQ(done.calls, 1);
  EXPECT_FALSE(done.calledBeforeReturn);
  EXPECT_EQ(rep[0], 6);
  EXPECT_EQ(rep[1], 5);
  EXPECT_EQ(rep[2], 3);
  EXPECT_EQ(sceSifCheckStatRpc(&cd_), 0);
}

// A no-wait call answered while the process has no memory: the server's
// IOP thread hands the end to the EE asking for none, and the end function
// runs at the next cooperative point. (The end's node was allocated: the
// thread aborted.)
TEST_F(Sif, ANoWaitCallAnsweredWithoutMemoryEndsOnTheEe) {
#if !ZY_NO_MEMORY_TESTS
  GTEST_SKIP() << "the sanitizers' allocator reports a refused block itself";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // One malloc arena from the child's start: the IOP's threads take their
  // blocks where the memory is taken.
  setenv("MALLOC_ARENA_MAX", "1", 1);
  EXPECT_EXIT(
      {
        alarm(30);
        static Completion done;
        static unsigned char rep[kReply];
        if (sceSifCallRpc(&cd_, kHeld, SIF_RPC_M_NOWAIT, nullptr, 0, rep, kReply, onDone, &done) != 0) std::_Exit(3);
        done.returned = true;
        while (!gHeld) std::this_thread::yield();
        takeAllMemory();
        {
          std::lock_guard<std::mutex> cpu(iop::host::cpuMutex());
          iop::SignalSema(gHold);
        }
        while (sceSifCheckStatRpc(&cd_)) {
          std::this_thread::yield();
          eeCooperativePoint();
        }
        std::_Exit(done.calls == 1 && rep[0] == kHeld ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
  unsetenv("MALLOC_ARENA_MAX");
#endif
}

TEST_F(Sif, WaitingCallRunsItsEndFunctionAtTheNextCooperativePoint) {
  Completion done;
  unsigned char req[1] = {1};
  unsigned char rep[kReply] = {};
  ASSERT_EQ(sceSifCallRpc(&cd_, 3, 0, req, 1, rep, kReply, onDone, &done), 0);
  done.returned = true;
  EXPECT_EQ(rep[0], 1);  // the answer is there at once
  EXPECT_EQ(done.calls, 0);
  eeCooperativePoint();
  EXPECT_EQ(done.calls, 1);
  EXPECT_FALSE(done.calledBeforeReturn);
}

TEST_F(Sif, RebootForgetsServersAndModules) {
  EXPECT_TRUE(iop::host::moduleLoaded("echotest.irx"));
  const int starts = gStarts;
  ASSERT_EQ(sceSifRebootIop("cdrom0:\\IOP\\BIN\\IOPRP280.IMG;1"), 1);
  EXPECT_STREQ(sifLastRebootImage(), "cdrom0:\\IOP\\BIN\\IOPRP280.IMG;1");
  EXPECT_EQ(sceSifSyncIop(), 1);
  EXPECT_FALSE(iop::host::moduleLoaded("echotest.irx"));
  EXPECT_EQ(iop::host::loadedModuleCount(), 0);
  unsigned char rep[kReply];
  EXPECT_LT(sceSifCallRpc(&cd_, 1, 0, rep, 1, rep, kReply, nullptr, nullptr), 0);  // old binding
  SifRpcClientData_t fresh{};
  ASSERT_EQ(sceSifBindRpc(&fresh, kEchoServer, 0), 0);
  EXPECT_EQ(fresh.server, nullptr);
  EXPECT_EQ(iop::QueryAllocatedMemory(), 0u);
  // Loading it again starts it afresh.
  ASSERT_GT(sceSifLoadModule("echotest.irx", 0, nullptr), 0);
  EXPECT_EQ(gStarts, starts + 1);
  ASSERT_TRUE(bindEcho(fresh));
  EXPECT_EQ(sceSifCallRpc(&fresh, 1, 0, rep, 1, rep, kReply, nullptr, nullptr), 0);
}

TEST(SifModules, LoadingByPathName) {
  sceSifRebootIop("test");
  struct Case {
    const char* path;
    bool loads;
  } cases[] = {
      {"cdrom0:\\IOP\\BIN\\SIO2MAN.IRX;1", true},  // the console's own: accepted
      {"host0:iop/bin/mcman.irx", true},
      {"PADMAN.IRX", true},
      {"rom0:libsd.irx", true},
      {"host0:iop/bin/unknown.irx", false},         // as a missing file
      {"host0:iop/bin/", false},
      {"host0:iop/bin/sio2man.irx.bak", false},
  };
  for (const Case& c : cases) {
    const int id = sceSifLoadModule(c.path, 0, nullptr);
    EXPECT_EQ(id > 0, c.loads) << c.path;
    if (!c.loads) {
      EXPECT_EQ(id, -2) << c.path;
    }
  }
  EXPECT_TRUE(iop::host::moduleLoaded("sio2man.irx"));
  // A start routine that declines to stay resident fails the load.
  const char args[] = "fail";
  EXPECT_LT(sceSifLoadModule("echotest.irx", int(sizeof args), args), 0);
  EXPECT_FALSE(iop::host::moduleLoaded("echotest.irx"));
}

// A boot holds 64 loaded modules; a module whose start failed holds no
// place. A load refused for want of room starts nothing: no thread, no
// server, nothing held; after a reboot it loads.
TEST(SifModules, ALoadRefusedForRoomStartsNothing) {
  sceSifRebootIop("test");
  const char fail[] = "fail";
  EXPECT_LT(sceSifLoadModule("echotest.irx", int(sizeof fail), fail), 0);
  for (int i = 1; i <= 64; ++i) ASSERT_EQ(sceSifLoadModule("sio2man.irx", 0, nullptr), i);
  const int starts = gStarts;
  EXPECT_EQ(sceSifLoadModule("echotest.irx", 0, nullptr), iop::KE_NO_MEMORY);
  EXPECT_EQ(gStarts, starts);
  EXPECT_FALSE(iop::host::moduleLoaded("echotest.irx"));
  EXPECT_EQ(iop::host::loadedModuleCount(), 64);
  SifRpcClientData_t cd{};
  ASSERT_EQ(sceSifBindRpc(&cd, kEchoServer, 0), 0);
  EXPECT_EQ(cd.server, nullptr);
  sceSifRebootIop("test");
  ASSERT_EQ(sceSifLoadModule("echotest.irx", 0, nullptr), 1);
  EXPECT_EQ(gStarts, starts + 1);
  EXPECT_TRUE(bindEcho(cd));
}

// Queues the transfer and waits until it is done.
int dmaOnIop(void* p) {
  const iop::SifDmaTransfer_t* t = static_cast<const iop::SifDmaTransfer_t*>(p);
  const uint32_t id = iop::sceSifSetDma(t, 1);
  while (id && iop::sceSifDmaStat(id) >= 0) {
  }
  return int(id);
}

TEST(SifDma, WritesOnlyInsideEeMemory) {
  unsigned char* ee = static_cast<unsigned char*>(Utils::Allocator::global()->alloc(256));
  ASSERT_NE(ee, nullptr);
  ASSERT_TRUE(eeMemoryContainsPtr(ee, 256));
  std::memset(ee, 0, 256);
  static unsigned char src[64];
  std::memset(src, 0x42, sizeof src);
  const uint32_t brk = eeMemoryBreak();
  struct Case {
    uint32_t dest;
    int size;
    bool accepted;
  } cases[] = {
      {eeAddress(ee), 64, true},
      {0x10, 16, false},                 // below EE memory
      {brk - 16, 32, false},             // runs past its end
      {0xFFFFFFF0u, 32, false},          // wraps
      {eeAddress(ee), -1, false},
  };
  for (const Case& c : cases) {
    iop::SifDmaTransfer_t t{src, c.dest, c.size, 0};
    const int id = iop::host::runOnIop(dmaOnIop, &t);
    EXPECT_EQ(id != 0, c.accepted) << std::hex << c.dest;
  }
  EXPECT_EQ(ee[0], 0x42);
  EXPECT_EQ(ee[63], 0x42);
  EXPECT_EQ(ee[64], 0);
  Utils::Allocator::global()->free(ee);
}

}  // namespace

namespace {

// Calls queued one after another without waiting, more than the channel
// holds at once. Call i copies piece i; every seventh call copies nothing;
// every tenth also copies its piece into the extra piece i / 10 and passes
// a transfer of no bytes; call 50 writes over piece 49 afterwards.
constexpr int kQueuedCalls = 100;
constexpr int kPieceBytes = 1000;
constexpr int kPieces = kQueuedCalls + kQueuedCalls / 10;

struct QueuedCalls {
  unsigned char* ee = nullptr;
  std::vector<std::vector<unsigned char>> sources;
  std::vector<uint32_t> ids;
  std::vector<int> wrongPiece;    // per call: a piece not as expected once it read as done, or -1
  std::vector<bool> earlierDone;  // per call: every call before it read as done then
};

bool copiesNothing(int call) { return call % 7 == 3; }

// What piece k holds once every call has been copied, from the rules
// above.
unsigned char expectedPiece(const QueuedCalls& q, int k) {
  const int writer = k == 49 ? 50 : k < kQueuedCalls ? k : (k - kQueuedCalls) * 10;
  return copiesNothing(writer) ? 0 : q.sources[writer][0];
}

// A piece that no call after `call` writes, once `call` is done, holds its
// final bytes (later calls may have landed too: other pieces may differ).
bool settledAfter(int k, int call) {
  if (k < kQueuedCalls) return k <= call && !(k == 49 && call < 50);
  return (k - kQueuedCalls) * 10 <= call;
}

int firstWrongPiece(const QueuedCalls& q, int call) {
  for (int k = 0; k < kPieces; ++k) {
    if (!settledAfter(k, call)) continue;
    const unsigned char want = expectedPiece(q, k);
    if (q.ee[k * kPieceBytes] != want || q.ee[k * kPieceBytes + kPieceBytes - 1] != want) return k;
  }
  return -1;
}

int queueOnIop(void* p) {
  QueuedCalls& q = *static_cast<QueuedCalls*>(p);
  for (int i = 0; i < kQueuedCalls; ++i) {
    const void* src = q.sources[i].data();
    iop::SifDmaTransfer_t t[4] = {};
    int n = 0;
    if (copiesNothing(i)) {
      t[n++] = {src, eeAddress(q.ee + i * kPieceBytes), 0, 0};
    } else {
      t[n++] = {src, eeAddress(q.ee + i * kPieceBytes), kPieceBytes, 0};
      if (i % 10 == 0) {
        t[n++] = {src, eeAddress(q.ee), 0, 0};
        t[n++] = {src, eeAddress(q.ee + (kQueuedCalls + i / 10) * kPieceBytes), kPieceBytes, 0};
      }
      if (i == 50) t[n++] = {src, eeAddress(q.ee + 49 * kPieceBytes), kPieceBytes, 0};
    }
    const uint32_t id = iop::sceSifSetDma(t, n);
    if (!id) return 0;
    q.ids.push_back(id);
  }
  for (int i = 0; i < kQueuedCalls; ++i) {
    while (iop::sceSifDmaStat(q.ids[i]) >= 0) {
    }
    q.wrongPiece.push_back(firstWrongPiece(q, i));
    bool before = true;
    for (int j = 0; j < i; ++j) before = before && iop::sceSifDmaStat(q.ids[j]) < 0;
    q.earlierDone.push_back(before);
  }
  return 1;
}

TEST(SifDma, QueuedTransfersLandInOrderAndReadAsDoneOnlyOnceCopied) {
  QueuedCalls q;
  q.ee = static_cast<unsigned char*>(Utils::Allocator::global()->alloc(kPieces * kPieceBytes));
  ASSERT_NE(q.ee, nullptr);
  std::memset(q.ee, 0, kPieces * kPieceBytes);
  for (int i = 0; i < kQueuedCalls; ++i) q.sources.emplace_back(kPieceBytes, (unsigned char)(i * 37 + 1));
  ASSERT_EQ(iop::host::runOnIop(queueOnIop, &q), 1);
  ASSERT_EQ(q.wrongPiece.size(), size_t(kQueuedCalls));
  std::vector<uint32_t> sorted = q.ids;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end()) << "ids repeat";
  EXPECT_NE(sorted.front(), 0u);
  // A call read as done has its bytes in place, and so has every call
  // before it.
  for (int i = 0; i < kQueuedCalls; ++i) {
    EXPECT_TRUE(q.earlierDone[i]) << "call " << i;
    EXPECT_EQ(q.wrongPiece[i], -1) << "call " << i;
  }
  for (int k = 0; k < kPieces; ++k) EXPECT_EQ(q.ee[k * kPieceBytes + 500], expectedPiece(q, k)) << "piece " << k;
  Utils::Allocator::global()->free(q.ee);
}

// Large transfers copied by several host threads at once (two helpers
// beside the waiting IOP thread): each round queues, one call each, a
// transfer, a second one over the first one's last bytes, and a third over
// both; the memory must read as the three written one after another, and a
// call read as done must have all its bytes in place.
struct SharedCopies {
  struct Piece {
    uint32_t offset;
    uint32_t size;
  };
  static constexpr uint32_t kBytes = 1u << 20;
  static constexpr Piece kPieces[3] = {{0, 600000}, {560000, 40000}, {300000, 400000}};
  unsigned char* ee = nullptr;
  std::vector<unsigned char> sources[3];
  std::vector<unsigned char> model;
  int rounds = 0;
  int wrongAtDone = -1;  // first round where a call read as done lacked bytes
};
constexpr SharedCopies::Piece SharedCopies::kPieces[3];

int copySharedOnIop(void* p) {
  SharedCopies& c = *static_cast<SharedCopies*>(p);
  for (int round = 0; round < c.rounds; ++round) {
    for (int i = 0; i < 3; ++i) std::fill(c.sources[i].begin(), c.sources[i].end(), (unsigned char)(round * 3 + i + 1));
    std::memset(c.ee, 0, SharedCopies::kBytes);
    uint32_t ids[3];
    for (int i = 0; i < 3; ++i) {
      const SharedCopies::Piece& piece = SharedCopies::kPieces[i];
      const iop::SifDmaTransfer_t t{c.sources[i].data(), eeAddress(c.ee + piece.offset), int(piece.size), 0};
      ids[i] = iop::sceSifSetDma(&t, 1);
      if (!ids[i]) return 0;
    }
    for (int i = 0; i < 3; ++i) {
      while (iop::sceSifDmaStat(ids[i]) >= 0) {
      }
      // Bytes of call i that no later call writes.
      const SharedCopies::Piece& piece = SharedCopies::kPieces[i];
      for (uint32_t k = piece.offset; k < piece.offset + piece.size && c.wrongAtDone < 0; ++k) {
        bool later = false;
        for (int j = i + 1; j < 3; ++j)
          later = later || (k >= SharedCopies::kPieces[j].offset &&
                            k < SharedCopies::kPieces[j].offset + SharedCopies::kPieces[j].size);
        if (!later && c.ee[k] != c.sources[i][0]) c.wrongAtDone = round;
      }
    }
    // The model: the three written one after another.
    std::fill(c.model.begin(), c.model.end(), 0);
    for (int i = 0; i < 3; ++i)
      std::fill_n(c.model.begin() + SharedCopies::kPieces[i].offset, SharedCopies::kPieces[i].size, c.sources[i][0]);
    if (std::memcmp(c.ee, c.model.data(), SharedCopies::kBytes) != 0) return -(round + 1);
  }
  return 1;
}

TEST(SifDma, TransfersCopiedByManyThreadsLandWholeAndInOrder) {
  SharedCopies c;
  c.ee = static_cast<unsigned char*>(Utils::Allocator::global()->alloc(SharedCopies::kBytes));
  ASSERT_NE(c.ee, nullptr);
  for (int i = 0; i < 3; ++i) c.sources[i].resize(SharedCopies::kPieces[i].size);
  c.model.resize(SharedCopies::kBytes);
  c.rounds = 200;
  std::atomic<bool> stop{false};
  std::vector<std::thread> helpers;
  for (int i = 0; i < 2; ++i)
    helpers.emplace_back([&stop] {
      while (!stop.load()) iop::host::sifDmaHelp();
    });
  const int result = iop::host::runOnIop(copySharedOnIop, &c);
  stop = true;
  for (std::thread& t : helpers) t.join();
  EXPECT_EQ(result, 1) << "memory differs from the transfers made in order in round " << -result - 1;
  EXPECT_EQ(c.wrongAtDone, -1) << "a call read as done before its bytes landed";
  Utils::Allocator::global()->free(c.ee);
}

// A test driver's server thread: registers func as server sid on the
// calling thread's queue and serves its calls.
void serve(iop::SifRpcDataQueue_t* queue, iop::SifRpcServerData_t* server, int sid, iop::SifRpcFunc_t func,
           void* recv, int recvSize, int replySize) {
  iop::sceSifSetRpcQueue(queue, iop::GetThreadId());
  *server = iop::SifRpcServerData_t{};
  server->buffSize = recvSize;
  server->replySize = replySize;
  iop::sceSifRegisterRpc(server, sid, func, recv, nullptr, nullptr, queue);
  for (;;) {
    while (iop::SifRpcServerData_t* sd = iop::sceSifGetNextRequest(queue)) iop::sceSifExecRequest(sd);
    iop::SleepThread();
  }
}

// A server that answers each call at the next tick of its own timer, as a
// driver paced by a 60 Hz interrupt does.
namespace tickdriver {

constexpr int kServer = 0x7E58;
constexpr unsigned kPeriod = 614400;  // IOP clocks: 1/60 s at 36.864 MHz

alignas(64) unsigned char gRecv[16];
unsigned char gReply[16];
iop::SifRpcDataQueue_t gQueue;
iop::SifRpcServerData_t gServer;
int gTickSema = -1;
uint64_t gFirstDue = 0;

unsigned int onTick(void*) {
  iop::iSignalSema(gTickSema);
  return kPeriod;
}

void* answerAtTick(int, void*, int) {
  iop::WaitSema(gTickSema);
  gReply[0] = 1;
  return gReply;
}

void serverThread(void*) { serve(&gQueue, &gServer, kServer, answerAtTick, gRecv, sizeof gRecv, sizeof gReply); }

int start(int, char**) {
  const iop::iop_sema_t sema{0, 0, 0, 1};
  gTickSema = iop::CreateSema(&sema);
  const int timer = iop::AllocHardTimer(iop::TC_SYSCLOCK, 32, 1);
  iop::SetTimerHandler(timer, kPeriod, onTick, nullptr);
  iop::StartHardTimer(timer);
  gFirstDue = iop::host::clockNow() + kPeriod;
  const iop::iop_thread_t t{0x2000000, 0, serverThread, 0x1000, 100};
  iop::StartThread(iop::CreateThread(&t), nullptr);
  return iop::RESIDENT_END;
}

const iop::ModuleRegistration gModule("ticktest.irx", start);

}  // namespace tickdriver

// Each test boots the IOP afresh on the deterministic clock, and leaves
// it rebooted and on the host clock whatever the test's end.
class SifDeterministicClock : public ::testing::Test {
 protected:
  void SetUp() override {
    eeClockSetDeterministic(true);
    iop::host::setManualClock(false);
    sceSifRebootIop("test");
  }
  void TearDown() override {
    sceSifRebootIop("test");
    iop::host::setManualClock(false);
    eeClockSetDeterministic(false);
  }
};

// Polling for an answer that waits on an IOP timer: with the deterministic
// clock, a yield with nothing else to run lets time reach the tick, and no
// further; each call then answers at its own tick.
TEST_F(SifDeterministicClock, PollingForAnAnswerPacedByAnIopTimerEnds) {
  ASSERT_GT(sceSifLoadModule("host0:iop/bin/TICKTEST.IRX", 0, nullptr), 0);
  SifRpcClientData_t cd{};
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!cd.server && std::chrono::steady_clock::now() < until) {
    ASSERT_EQ(sceSifBindRpc(&cd, tickdriver::kServer, 0), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(cd.server);
  for (int call = 0; call < 2; ++call) {
    const uint64_t before = eeClockCycles();
    unsigned char rep[16] = {};
    ASSERT_EQ(sceSifCallRpc(&cd, 1, SIF_RPC_M_NOWAIT, nullptr, 0, rep, 16, nullptr, nullptr), 0);
    for (int i = 0; i < 100000 && sceSifCheckStatRpc(&cd); ++i) eeYieldIdle(UINT64_MAX);
    ASSERT_EQ(sceSifCheckStatRpc(&cd), 0) << "call " << call;
    EXPECT_EQ(rep[0], 1);
    const uint64_t due = tickdriver::gFirstDue + uint64_t(call) * tickdriver::kPeriod;
    EXPECT_EQ(eeClockCycles(), clockmodel::eeCyclesReaching(due, before)) << "call " << call;
  }
}

// A server that takes a while on the host, then waits 0.5 ms of IOP time
// before it answers.
namespace slowdriver {

constexpr int kServer = 0x7E59;
constexpr int kDelayMicros = 500;
constexpr uint64_t kDelayClocks = 18432;  // 0.5 ms at 36.864 MHz

alignas(64) unsigned char gRecv[16];
unsigned char gReply[16];
iop::SifRpcDataQueue_t gQueue;
iop::SifRpcServerData_t gServer;
std::atomic<bool> gReached{false};
std::atomic<uint64_t> gDelayFrom{0};

void* answerAfterDelay(int, void*, int) {
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  gDelayFrom = iop::host::clockNow();
  gReached = true;
  iop::DelayThread(kDelayMicros);
  gReply[0] = 2;
  return gReply;
}

void serverThread(void*) { serve(&gQueue, &gServer, kServer, answerAfterDelay, gRecv, sizeof gRecv, sizeof gReply); }

int start(int, char**) {
  const iop::iop_thread_t t{0x2000000, 0, serverThread, 0x1000, 100};
  iop::StartThread(iop::CreateThread(&t), nullptr);
  return iop::RESIDENT_END;
}

const iop::ModuleRegistration gModule("slowtest.irx", start);

}  // namespace slowdriver

// With the deterministic clock the IOP takes no model time: a call that
// does not wait returns once the server has done all it can (however long
// the host takes), and the answer that waits on IOP time lands when the
// clock reaches that time; a waiting call returns with the clock there.
TEST_F(SifDeterministicClock, TheIopRunsInNoModelTime) {
  ASSERT_GT(sceSifLoadModule("host0:iop/bin/SLOWTEST.IRX", 0, nullptr), 0);
  SifRpcClientData_t cd{};
  ASSERT_EQ(sceSifBindRpc(&cd, slowdriver::kServer, 0), 0);
  ASSERT_TRUE(cd.server) << "the module's server registers before the load returns";
  for (const int mode : {int(SIF_RPC_M_NOWAIT), 0}) {
    slowdriver::gReached = false;
    const uint64_t before = eeClockCycles();
    unsigned char rep[16] = {};
    ASSERT_EQ(sceSifCallRpc(&cd, 1, mode, nullptr, 0, rep, 16, nullptr, nullptr), 0);
    EXPECT_TRUE(slowdriver::gReached) << "mode " << mode;
    if (mode == SIF_RPC_M_NOWAIT) {
      EXPECT_EQ(eeClockCycles(), before);
      eeCooperativePoint();
      EXPECT_EQ(sceSifCheckStatRpc(&cd), 1) << "answered before its time";
      for (int i = 0; i < 1000 && sceSifCheckStatRpc(&cd); ++i) eeYieldIdle(UINT64_MAX);
      ASSERT_EQ(sceSifCheckStatRpc(&cd), 0);
    }
    EXPECT_EQ(rep[0], 2) << "mode " << mode;
    EXPECT_EQ(slowdriver::gDelayFrom.load(), clockmodel::iopClockAt(before));
    EXPECT_EQ(eeClockCycles(), clockmodel::eeCyclesReaching(slowdriver::gDelayFrom + slowdriver::kDelayClocks, before))
        << "mode " << mode;
  }
}

}  // namespace
