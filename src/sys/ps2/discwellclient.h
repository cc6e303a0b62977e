// The EE side of the disc server (RPC server 100 of the IOP module
// discwell): loads the server and the platform's serial and memory-card
// modules and binds the server. One call is in progress at a time.
#pragma once

#include "ee/sif.h"
#include "sys/ps2/iop/iopdiscwell.h"
#include "utils/types.h"

class DiscwellClient {
 public:
  static constexpr int sectorSize() { return int(discwell::kSectorSize); }

  // Loads "discwell.irx", "sio2man.irx" and "mcman.irx" and binds server
  // 100; a server that cannot be bound ends the program.
  static void start();

  // True once server 100 is bound.
  static bool isBound();

 private:
  static SifRpcClientData_t s_client;
};
