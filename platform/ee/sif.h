// The EE side of the SIF: RPC client calls and IOP boot and module loading.
// Calls go to the host IOP model (platform/iop): a call's request is handed
// to the server's IOP thread and its answer copied back into the caller's
// receive buffer. A call without waiting completes through its end function
// at the EE's next cooperative point, never before sceSifCallRpc returned.
#pragma once

#include <cstdint>

enum { SIF_RPC_M_NOWAIT = 0x01 };

typedef void (*SifRpcEndFunc_t)(void* param);

struct SifRpcHostCall;

struct SifRpcClientData_t {
  void* server;  // the bound server; null until bound
  int sid;
  uint32_t generation;        // the IOP boot the binding belongs to
  volatile int busy;          // a call is in progress
  SifRpcEndFunc_t endFunction;
  void* endParam;
  SifRpcHostCall* hostCall;   // host record of the call in progress
};

void sceSifInitRpc(int mode);
// Binds server `sid`: answers 0 and sets cd->server once the server is
// registered (null while it is not yet), negative on bad arguments.
int sceSifBindRpc(SifRpcClientData_t* cd, int sid, int mode);
// Answers 0 when the call was made (and, waiting, completed), negative when
// it was refused: unbound or gone server, a call already in progress, or a
// request longer than the server's receive buffer.
int sceSifCallRpc(SifRpcClientData_t* cd, int fno, int mode, const void* send, int ssize, void* receive,
                  int rsize, SifRpcEndFunc_t endFunction, void* endParam);
// 1 while the client's last call is in progress, else 0.
int sceSifCheckStatRpc(SifRpcClientData_t* cd);

// IOP boot.
int sceSifInitIopHeap();
// Reboots the IOP with the given image; every module and server is gone.
int sceSifRebootIop(const char* imagePath);
int sceSifSyncIop();
void sceSifLoadFileReset();
void sceFsReset();
// Loads an IOP module by path: its id, or negative (as for a missing file).
int sceSifLoadModule(const char* path, int argLength, const char* args);

// Host: the image path of the last reboot ("" before any).
const char* sifLastRebootImage();
// Host: number of IOP reboots so far.
int sifRebootCount();
// Host: calls made without waiting whose end has not been delivered yet.
int sifCallsPending();
