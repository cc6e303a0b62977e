// The sample loader's requests: the input is a run of load requests (the
// 304-byte wire record; a short last one is sent short) to RPC server 200,
// over the samples make_seeds.sh puts on a disc image and in a host folder.
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "iop/cdvdman.h"
#include "iop/libsd.h"
#include "iop_target.h"
#include "iopmodules/bankfill/bankfill.h"

namespace {

constexpr int kMaxRequests = 4;

SifRpcClientData_t g_client;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLog();
  const std::string media = std::string(ZY_FUZZ_SEED_DIR) + "/bankfill-media";
  struct stat st;
  if (::stat((media + "/disc.iso").c_str(), &st) != 0) fuzz::fail("no sample media: run make_seeds.sh first");
  setenv("ZY_HOST0_DIR", (media + "/host").c_str(), 1);
  iop::host::cdSetImage((media + "/disc.iso").c_str(), iop::SCECdPS2DVD);
  fuzz::bootIop({"discwell.irx", "libsd.irx"});
  // The sound library is started as the voice driver would start it.
  if (iop::host::runOnIop([](void*) { return iop::sceSdInit(0); }, nullptr) != 0) fuzz::fail("sceSdInit failed");
  fuzz::loadModule("bankfill.irx");
  fuzz::bindServer(g_client, bankfill::kRpcServer);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const size_t record = sizeof(bankfill::LoadRequest);
  for (int n = 0; n < kMaxRequests && size_t(n) * record < size; ++n) {
    const size_t at = size_t(n) * record;
    const size_t length = size - at < record ? size - at : record;
    bankfill::LoadReturn reply{};
    sceSifCallRpc(&g_client, 0, 0, data + at, int(length), &reply, int(sizeof reply), nullptr, nullptr);
    fuzz::check(reply.status == 1, "the loader reports a fatal status");
  }
  return 0;
}
