#include "sys/ps2/discwellclient.h"

#include <cstdio>
#include <cstdlib>

#include "sys/ps2/sysplatform.h"
#include "sys/ps2/systhread.h"

SifRpcClientData_t DiscwellClient::s_client;

namespace {

// A server that has not registered after this many attempts (seconds of
// spinning) never will: the module failed to load or to start its thread.
constexpr int kBindAttempts = 500000;
constexpr int kBindSpin = 10000;

}  // namespace

void DiscwellClient::start() {
  if (!sysLoadIopModule("discwell.irx", 0, nullptr)) std::printf("Failed to load discwell.irx CDVDIO initialisation failed\n");
  if (!sysLoadIopModule("sio2man.irx", 0, nullptr)) std::printf("failed to load sio2man.irx\n");
  if (!sysLoadIopModule("mcman.irx", 0, nullptr)) std::printf("filed to load mcman.irx\n");

  for (int attempt = 0;; ++attempt) {
    if (sceSifBindRpc(&s_client, discwell::kRpcServer, 0) < 0 || (!s_client.server && attempt >= kBindAttempts)) {
      std::printf("### Failed to bind to rpc server\n");
      std::exit(1);
    }
    for (volatile int i = 0; i < kBindSpin; ++i) {
    }
    if (s_client.server) break;
    sysYieldIfPreempted();
  }
}

bool DiscwellClient::isBound() { return s_client.server != nullptr; }
