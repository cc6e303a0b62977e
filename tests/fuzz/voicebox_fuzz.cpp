// The voice driver's requests: the input is a run of frames, each a 16-bit
// little-endian length and that many bytes, sent to RPC server 300 one per
// tick as the EE's audio device would. The driver runs on from one input
// to the next, as it does from frame to frame in a game (a reboot per input
// would leave the old IOP threads parked and cost most of the time).
#include <cstring>

#include "iop/timrman.h"
#include "iop_target.h"
#include "iopmodules/voicebox/voicebox.h"

namespace {

constexpr int kMaxFrames = 8;

SifRpcClientData_t g_client;

void tick() {
  iop::iop_sys_clock_t c;
  iop::USec2SysClock(16666, &c);
  iop::host::advanceClock(c.lo);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLog();
  iop::host::setManualClock(true);
  fuzz::bootIop({"libsd.irx", "voicebox.irx"});
  fuzz::bindServer(g_client, voicebox::kRpcServer);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t at = 0;
  for (int frame = 0; frame < kMaxFrames && at + 2 <= size; ++frame) {
    size_t length = size_t(data[at]) | size_t(data[at + 1]) << 8;
    at += 2;
    if (length > size - at) length = size - at;
    if (length > size_t(voicebox::kRecvSize)) length = voicebox::kRecvSize;
    tick();
    u8 reply[voicebox::kReplySize];
    sceSifCallRpc(&g_client, 0, 0, data + at, int(length), reply, int(sizeof reply), nullptr, nullptr);
    at += length;
  }
  tick();
  return 0;
}
