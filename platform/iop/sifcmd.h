// The IOP side of the SIF: RPC servers (sifcmd) and DMA to the EE (sifman).
//
// A server's receive buffer size and reply size are host additions to the
// server record: the module sets `buffSize` and `replySize` before it
// registers. A request longer than the receive buffer is refused at the call;
// at most `replySize` bytes of the answer go back to the caller.
#pragma once

#include "iop/iopkernel.h"

namespace iop {

typedef void* (*SifRpcFunc_t)(int fno, void* buffer, int length);

namespace host {
struct RpcCall;
}

struct SifRpcDataQueue_t;

struct SifRpcServerData_t {
  int sid;
  SifRpcFunc_t func;
  void* buff;
  int buffSize;   // host: bytes the receive buffer holds
  int replySize;  // host: bytes of the answer a caller may receive
  SifRpcFunc_t cfunc;
  void* cbuff;
  SifRpcDataQueue_t* base;
  SifRpcServerData_t* link;  // next server of the same queue
  // Host bookkeeping.
  SifRpcServerData_t* registryNext;
  host::RpcCall* pendingHead;
  host::RpcCall* pendingTail;
  host::RpcCall* current;
};

struct SifRpcDataQueue_t {
  int threadId;
  SifRpcServerData_t* link;  // first server served by this queue
};

void sceSifInitRpc(int mode);
void sceSifSetRpcQueue(SifRpcDataQueue_t* qd, int threadId);
SifRpcServerData_t* sceSifRegisterRpc(SifRpcServerData_t* sd, int sid, SifRpcFunc_t func, void* buff,
                                      SifRpcFunc_t cfunc, void* cbuff, SifRpcDataQueue_t* qd);
// The next server of the queue with a request waiting, or null (the server
// thread then sleeps until a request wakes it).
SifRpcServerData_t* sceSifGetNextRequest(SifRpcDataQueue_t* qd);
void sceSifExecRequest(SifRpcServerData_t* sd);

// ---- sifman ---------------------------------------------------------------
struct SifDmaTransfer_t {
  const void* src;
  u32 dest;  // EE address
  int size;
  int attr;
};

void sceSifInit();
// Queues a copy of each transfer into EE main memory, made beside the IOP
// CPU. Answers the transfer id, or 0 when a destination is not wholly
// inside EE memory (nothing is written and the refusal is reported on
// standard error). The source must stay as it is until the id is done.
u32 sceSifSetDma(const SifDmaTransfer_t* trans, int count);
// Above 0 queued, 0 running, below 0 done.
int sceSifDmaStat(u32 id);

namespace host {

// Makes the SIF DMA copies queued so far, unless another thread is making
// them: for a host thread that would otherwise only wait. False when it
// copied nothing.
bool sifDmaHelp();
// True when no SIF DMA copy is queued or being made.
bool sifDmaIdle();

// One call from the EE, queued on a server.
struct RpcCall {
  RpcCall* next;
  int fno;
  const void* send;
  int ssize;
  void* recv;
  int rsize;
  // Runs on the server's IOP thread (CPU lock held) once the answer has been
  // copied back; the caller then owns the record again.
  void (*complete)(RpcCall* call);
  void* user;
};

// Both run with the CPU lock held.
SifRpcServerData_t* findRpcServer(int sid);
bool rpcServerRegistered(const SifRpcServerData_t* sd);
// Queues a call and wakes the server's thread. Negative when the server is
// gone or the request does not fit its receive buffer.
int submitRpc(SifRpcServerData_t* sd, RpcCall* call);

}  // namespace host
}  // namespace iop
