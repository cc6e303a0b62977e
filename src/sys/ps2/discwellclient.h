// The EE side of the disc server (RPC server 100 of the IOP module
// discwell): loads the server and the platform's serial and memory-card
// modules and binds the server. One call is in progress at a time.
#pragma once

#include "ee/sif.h"
#include "iopmodules/discwell/iopdiscwell.h"
#include "utils/types.h"

class Ps2FileHandle;
struct SysFindRecord;

class DiscwellClient {
 public:
  static constexpr int sectorSize() { return int(discwell::kSectorSize); }

  // Loads "discwell.irx", "sio2man.irx" and "mcman.irx" and binds server
  // 100; a server that cannot be bound ends the program.
  static void start();

  // True once server 100 is bound.
  static bool isBound();

  // The one client (its state is static).
  static DiscwellClient* instance();

  // Every call first waits for the previous one to finish. Paths longer
  // than the server's name field are refused without a call, and logged
  // with the field's limit.
  static bool open(const char* path, int mode, Ps2FileHandle* handle);
  static bool close(Ps2FileHandle* handle);
  // Loads `bytes` (whole sectors) from the handle's sector start into
  // destination (EE memory); completes through the handle's completeRead.
  static bool readAsync(void* destination, u32 bytes, Ps2FileHandle* handle);
  // Writes at the handle's position in chunks of 1,024 bytes; answers the
  // bytes of the chunks written in full. A chunk the server failed with an
  // error leaves that error in the handle (Ps2FileHandle::writeError).
  static s32 write(const void* source, s32 n, Ps2FileHandle* handle);
  static bool remove(const char* path);
  static bool findFirst(const char* path, SysFindRecord* record);
  static bool findNext(SysFindRecord* record);
  static bool findClose(SysFindRecord* record);
  static bool makeDirectory(const char* path);
  static bool removeDirectory(const char* path);
  // With wait, yields until the previous call is over. True when idle.
  static bool waitIdle(bool wait);

 private:
  static void readDone(void* param);
  // A waiting call of `command`; false when it could not be made.
  static bool callServer(int command, const void* request, int requestSize, int replySize);

  static SifRpcClientData_t s_client;
};
