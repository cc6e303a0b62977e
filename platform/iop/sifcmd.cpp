/*
 * Carries RPC calls from the EE to server records owned by the IOP modules. submitRpc appends a
 * call to its server's pending list and wakes the queue's thread, which picks it up with
 * sceSifGetNextRequest and runs it with sceSifExecRequest. Each server is linked both into its
 * queue, to find work, and into a registry, to be found by sid.
 */
#include "iop/sifcmd.h"

#include <cstdint>

#include "ee/eememory.h"
#include "iop/iophost.h"

namespace iop {
namespace {

SifRpcServerData_t* gRegistry = nullptr;

void forgetServers() { gRegistry = nullptr; }

struct RebootHook {
  RebootHook() { host::addRebootHook(forgetServers); }
} gRebootHook;

}  // namespace

void sceSifInitRpc(int) {}

void sceSifSetRpcQueue(SifRpcDataQueue_t* qd, int threadId) {
  qd->threadId = threadId;
  // Empties the queue, so this must come before servers are registered on it.
  qd->link = nullptr;
}

SifRpcServerData_t* sceSifRegisterRpc(SifRpcServerData_t* sd, int sid, SifRpcFunc_t func, void* buff,
                                      SifRpcFunc_t cfunc, void* cbuff, SifRpcDataQueue_t* qd) {
  sd->sid = sid;
  sd->func = func;
  sd->buff = buff;
  sd->cfunc = cfunc;
  sd->cbuff = cbuff;
  sd->base = qd;
  sd->link = nullptr;
  sd->pendingHead = sd->pendingTail = sd->current = nullptr;
  SifRpcServerData_t** tail = &qd->link;
  while (*tail) tail = &(*tail)->link;
  *tail = sd;
  // New servers go to the front, so findRpcServer answers the latest one registered for a sid.
  sd->registryNext = gRegistry;
  gRegistry = sd;
  host::hostWake().notify_all();
  return sd;
}

SifRpcServerData_t* sceSifGetNextRequest(SifRpcDataQueue_t* qd) {
  for (SifRpcServerData_t* sd = qd->link; sd; sd = sd->link) {
    host::RpcCall* c = sd->pendingHead;
    if (!c) continue;
    sd->pendingHead = c->next;
    // A stale tail would make submitRpc append to a call that has already left the list.
    if (!sd->pendingHead) sd->pendingTail = nullptr;
    c->next = nullptr;
    sd->current = c;
    return sd;
  }
  return nullptr;
}

void sceSifExecRequest(SifRpcServerData_t* sd) {
  host::RpcCall* c = sd->current;
  if (!c) return;
  sd->current = nullptr;
  if (c->ssize > 0) memcpy(sd->buff, c->send, size_t(c->ssize));
  void* reply = sd->func(c->fno, sd->buff, c->ssize);
  // The smaller limit wins: a caller with room for 64 bytes gets 16 when replySize is 16.
  int n = c->rsize < sd->replySize ? c->rsize : sd->replySize;
  if (reply && c->recv && n > 0) memcpy(c->recv, reply, size_t(n));
  // Must come last, as the caller owns the record again afterwards.
  c->complete(c);
}

void sceSifInit() {}

namespace host {

SifRpcServerData_t* findRpcServer(int sid) {
  for (SifRpcServerData_t* sd = gRegistry; sd; sd = sd->registryNext)
    if (sd->sid == sid) return sd;
  return nullptr;
}

bool rpcServerRegistered(const SifRpcServerData_t* sd) {
  for (SifRpcServerData_t* s = gRegistry; s; s = s->registryNext)
    if (s == sd) return true;
  return false;
}

int submitRpc(SifRpcServerData_t* sd, RpcCall* call) {
  if (!rpcServerRegistered(sd)) return KE_ERROR;
  // sceSifExecRequest copies ssize bytes into buff without a check of its own and relies on this
  // one.
  if (call->ssize < 0 || call->ssize > sd->buffSize) {
    std::fprintf(stderr, "iop: RPC request of %d bytes refused: server %d receives at most %d\n",
                 call->ssize, sd->sid, sd->buffSize);
    return KE_ERROR;
  }
  call->next = nullptr;
  if (sd->pendingTail) sd->pendingTail->next = call;
  else sd->pendingHead = call;
  sd->pendingTail = call;
  if (sd->base) WakeupThread(sd->base->threadId);
  return KE_OK;
}

}  // namespace host
}  // namespace iop
