#include "ee/sif.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <mutex>

#include "ee/eeclock.h"
#include "ee/intc.h"
#include "ee/libgraph.h"
#include "iop/iophost.h"
#include "iop/iopmodule.h"
#include "iop/sifcmd.h"
#include "iop/timrman.h"

// The host record of one call: the IOP's call record, the copy of the
// request, and the waiting caller's completion flag.
struct SifRpcHostCall {
  iop::host::RpcCall call;
  SifRpcClientData_t* client;
  void* sendCopy;
  bool wait;
  bool done;  // written under the CPU lock, read by a spinning caller too
  EeDeferredNode ended;  // the end's delivery, posted by the server's thread
};

namespace {

// How long a waiting call spins for its answer, then spins giving way to
// other host threads, before it sleeps.
constexpr int kCallSpinMicros = 50;
constexpr int kCallYieldMicros = 2000;

char gRebootImage[1024];
int gRebootCount = 0;
// Calls that do not wait, sent and whose end has not yet been delivered.
std::atomic<int> gCallsPending{0};

void deliverEnd(void* p) {
  SifRpcClientData_t* cd = static_cast<SifRpcClientData_t*>(p);
  SifRpcHostCall* hc = cd->hostCall;
  const SifRpcEndFunc_t fn = cd->endFunction;
  void* const param = cd->endParam;
  cd->hostCall = nullptr;
  std::free(hc);
  // The client is free again once its end function has seen the answer.
  if (fn) fn(param);
  cd->busy = 0;
  --gCallsPending;
}

// Deterministic clock: waits for a waiting call's answer. Whenever the IOP
// has run all it can without it, time moves to the IOP's next event.
void waitOnModelClock(SifRpcHostCall* hc) {
  for (;;) {
    if (__atomic_load_n(&hc->done, __ATOMIC_ACQUIRE)) break;
    iop::host::waitSettled();
    if (__atomic_load_n(&hc->done, __ATOMIC_ACQUIRE)) break;
    const uint64_t next = iop::host::nextEventEeCycles();
    if (next == UINT64_MAX) break;  // nothing will come: wait on the host
    eeClockStepTo(next);
    eeVblankPoll();
  }
  iop::host::waitSettled();
}

// Runs on the server's IOP thread with the CPU lock held.
void completeCall(iop::host::RpcCall* call) {
  SifRpcHostCall* hc = static_cast<SifRpcHostCall*>(call->user);
  std::free(hc->sendCopy);
  hc->sendCopy = nullptr;
  if (hc->wait) {
    __atomic_store_n(&hc->done, true, __ATOMIC_RELEASE);
    iop::host::hostWake().notify_all();
    return;
  }
  eePostDeferredNode(&hc->ended, deliverEnd, hc->client);
}

}  // namespace

void sceSifInitRpc(int) {}

int sceSifBindRpc(SifRpcClientData_t* cd, int sid, int) {
  if (!cd) return -1;
  std::lock_guard<std::mutex> lk(iop::host::cpuMutex());
  iop::SifRpcServerData_t* sd = iop::host::findRpcServer(sid);
  cd->server = sd;
  cd->sid = sid;
  cd->generation = iop::host::generation();
  cd->busy = 0;
  cd->hostCall = nullptr;
  return 0;
}

int sceSifCallRpc(SifRpcClientData_t* cd, int fno, int mode, const void* send, int ssize, void* receive,
                  int rsize, SifRpcEndFunc_t endFunction, void* endParam) {
  if (!cd || !cd->server || ssize < 0 || rsize < 0 || (ssize > 0 && !send)) return -1;
  if (cd->busy) {
    std::fprintf(stderr, "sif: RPC call to server %d while its previous call is in progress\n", cd->sid);
    return -1;
  }
  SifRpcHostCall* hc = static_cast<SifRpcHostCall*>(std::calloc(1, sizeof(SifRpcHostCall)));
  if (!hc) return -1;
  hc->wait = (mode & SIF_RPC_M_NOWAIT) == 0;
  // A waiting caller keeps its send buffer until the call returns, so the
  // server copies the request straight from it; a call that does not wait
  // lets go of it at once and needs a copy of its own.
  if (ssize > 0 && !hc->wait) {
    hc->sendCopy = std::malloc(size_t(ssize));
    if (!hc->sendCopy) {
      std::free(hc);
      return -1;
    }
    std::memcpy(hc->sendCopy, send, size_t(ssize));
  }
  hc->client = cd;
  hc->call.fno = fno;
  hc->call.send = hc->wait ? send : hc->sendCopy;
  hc->call.ssize = ssize;
  hc->call.recv = receive;
  hc->call.rsize = receive ? rsize : 0;
  hc->call.complete = completeCall;
  hc->call.user = hc;

  std::unique_lock<std::mutex> lk(iop::host::cpuMutex(), std::defer_lock);
  iop::host::lockCpu(lk);
  iop::SifRpcServerData_t* sd = static_cast<iop::SifRpcServerData_t*>(cd->server);
  if (cd->generation != iop::host::generation() || iop::host::submitRpc(sd, &hc->call) < 0) {
    std::free(hc->sendCopy);
    std::free(hc);
    return -1;
  }
  cd->busy = 1;
  cd->endFunction = endFunction;
  cd->endParam = endParam;
  cd->hostCall = hc;
  if (!hc->wait) {
    ++gCallsPending;
    if (eeClockDeterministic()) {
      // The IOP takes no model time: what the call brings about is done
      // before the caller goes on, so where its answer lands is fixed.
      lk.unlock();
      iop::host::waitSettled();
    }
    return 0;
  }

  const uint32_t gen = cd->generation;
  if (eeClockDeterministic()) {
    lk.unlock();
    waitOnModelClock(hc);
    iop::host::lockCpu(lk);
  }
  // Answers come within microseconds (a megabyte load within a tenth of a
  // millisecond): spin with the IOP CPU released rather than sleep. A caller
  // that sleeps is slow to come back with its next call, by which time the
  // server has gone to sleep too, and each call then pays two host wake-ups;
  // sleeping also takes the CPU lock, which holds up the server each time it
  // takes the lock back.
  lk.unlock();
  // While it waits, the caller makes the SIF DMA copies the server queues
  // (the data it asked for, often), beside the server's next reads.
  const auto answered = [hc] {
    if (__atomic_load_n(&hc->done, __ATOMIC_ACQUIRE)) return true;
    iop::host::sifDmaHelp();
    return __atomic_load_n(&hc->done, __ATOMIC_ACQUIRE) != 0;
  };
  if (!iop::host::spinUntil(answered, kCallSpinMicros)) iop::host::yieldUntil(answered, kCallYieldMicros);
  iop::host::lockCpu(lk);
  iop::host::hostWake().wait(lk, [&] { return hc->done || iop::host::generation() != gen; });
  const bool done = hc->done;
  cd->hostCall = nullptr;
  cd->busy = 0;
  std::free(hc->sendCopy);  // still held when a reboot dropped the call
  std::free(hc);
  // A waiting call's end function, too, runs only after the call returned.
  if (done && endFunction) eePostDeferred(endFunction, endParam);
  return done ? 0 : -1;
}

int sceSifCheckStatRpc(SifRpcClientData_t* cd) { return cd && cd->busy ? 1 : 0; }

int sceSifInitIopHeap() { return 0; }

int sceSifRebootIop(const char* imagePath) {
  std::snprintf(gRebootImage, sizeof gRebootImage, "%s", imagePath ? imagePath : "");
  ++gRebootCount;
  iop::host::reboot();
  gCallsPending = 0;  // calls in flight are dropped
  return 1;
}

int sceSifSyncIop() { return 1; }
void sceSifLoadFileReset() {}
void sceFsReset() {}

int sceSifLoadModule(const char* path, int argLength, const char* args) {
  const int id = iop::host::loadModule(path, argLength, args);
  // The module's threads start (and register their servers) in no model time.
  if (eeClockDeterministic()) iop::host::waitSettled();
  return id;
}

const char* sifLastRebootImage() { return gRebootImage; }
int sifRebootCount() { return gRebootCount; }
int sifCallsPending() { return gCallsPending.load(); }
