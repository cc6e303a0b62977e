// Helpers of the fuzz targets that drive IOP modules from the EE side:
// booting the host IOP with modules, binding their RPC servers, holding
// the IOP CPU while looking at module state, and EE buffers.
#pragma once

#include <chrono>
#include <mutex>
#include <thread>

#include "ee/sif.h"
#include "fuzz.h"
#include "iop/iophost.h"
#include "utils/allocator.h"

namespace fuzz {

// Starts a linked-in module by its file name (e.g. "discwell.irx"); fails
// loudly when it does not start.
inline void loadModule(const char* name) {
  const std::string path = std::string("host0:/iop/bin/") + name;
  if (sceSifLoadModule(path.c_str(), 0, nullptr) < 0) fail("an IOP module did not start");
}

// Reboots the IOP and starts the modules named.
inline void bootIop(std::initializer_list<const char*> modules) {
  sceSifRebootIop("host0:fuzz");
  for (const char* m : modules) loadModule(m);
}

// Binds server sid once its module has registered it.
inline void bindServer(SifRpcClientData_t& cd, int sid) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    if (sceSifBindRpc(&cd, sid, 0) < 0) fail("binding an RPC server failed");
    if (cd.server) return;
    if (std::chrono::steady_clock::now() > until) fail("an RPC server never came up");
    std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
}

// Runs fn with the IOP CPU held, so module state holds still.
template <class Fn>
auto onIop(Fn fn) -> decltype(fn()) {
  std::lock_guard<std::mutex> hold(iop::host::cpuMutex());
  return fn();
}

// A buffer in EE memory (the engine heap), for transfers from the IOP;
// without memory for it (a limited heap) data() is null.
class EeBuffer {
public:
  explicit EeBuffer(size_t n) : m_data(static_cast<u8*>(Utils::Allocator::global()->alloc(n))) {}
  ~EeBuffer() {
    if (m_data) Utils::Allocator::global()->free(m_data);
  }
  EeBuffer(const EeBuffer&) = delete;
  EeBuffer& operator=(const EeBuffer&) = delete;
  u8* data() const { return m_data; }

private:
  u8* m_data;
};

}  // namespace fuzz
