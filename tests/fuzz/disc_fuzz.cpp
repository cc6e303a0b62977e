// The disc server's ISO 9660 directory parse: the input is a disc image
// from sector 16 on (the 16 sectors before it, the system area, are
// zeros). The image goes into the drive, a lookup through RPC server 100
// makes the server read its directory tree, every file of the tree is
// looked up by its own name and its first sectors are loaded into EE
// memory (a file the image is too short for makes the drive read the
// image's catalogue to name it). Then the drive is emptied, which must
// give back every byte of IOP memory the tree took.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ee/eememory.h"
#include "iop/cdvdman.h"
#include "iop_target.h"
#include "iopmodules/discwell/iopcdvdio.h"
#include "iopmodules/discwell/iopdiscwell.h"
#include "run/outcome.h"

namespace {

constexpr size_t kSystemArea = 16 * discwell::kSectorSize;
constexpr size_t kMaxFiles = 32;
constexpr u32 kLoadSectors = 2;

SifRpcClientData_t g_client;
int g_imageFd = -1;
std::string g_image;
u32 g_baseline = 0;

// By a C string: a std::string made for it would take the engine heap,
// whose room is the engine's.
discwell::FileInfoReturn lookUp(const char* name) {
  discwell::FileInfoParam p{};
  std::snprintf(p.filename, sizeof p.filename, "%s", name);
  p.mediaType = discwell::MEDIA_DISC;
  discwell::FileInfoReturn r{};
  sceSifCallRpc(&g_client, discwell::CMD_FILE_INFO, 0, &p, int(sizeof p), &r, int(sizeof r), nullptr, nullptr);
  return r;
}

void load(u32 lsn, u32 sectors, fuzz::EeBuffer& into) {
  discwell::DataLoadParam p{};
  p.lsn = lsn;
  p.sCount = sectors;
  p.eeDestAddr = eeAddress(into.data());
  p.mediaType = discwell::MEDIA_DISC;
  discwell::DataLoadReturn r{};
  sceSifCallRpc(&g_client, discwell::CMD_LOAD, 0, &p, int(sizeof p), &r, int(sizeof r), nullptr, nullptr);
}

// The names of the tree's files, as the EE would ask for them.
void collect(const discwell::dirEntry* node, int depth, std::vector<std::string>& names) {
  for (; node && names.size() < kMaxFiles; node = node->next) {
    if (node->isdir) {
      if (depth < 8) collect(node->son, depth + 1, names);
    } else {
      names.push_back(std::string("cdrom0:\\") + (node->filename[0] == '/' ? node->filename + 1 : node->filename));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLog();
  // The image file is unlinked at once and reached through this process's
  // descriptor, so that no run, however it ends, leaves one behind.
  std::string path = std::string(::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + "/zy-fuzz-discXXXXXX";
  g_imageFd = ::mkstemp(&path[0]);
  if (g_imageFd < 0) fuzz::fail("cannot make the disc image file");
  ::unlink(path.c_str());
  g_image = "/proc/self/fd/" + std::to_string(g_imageFd);
  fuzz::bootIop({"discwell.irx"});
  fuzz::bindServer(g_client, discwell::kRpcServer);
  // With no disc in the drive, the server holds no tree.
  iop::host::cdSetImage(nullptr, iop::SCECdPS2DVD);
  lookUp("cdrom0:\\NONE");
  g_baseline = fuzz::onIop([] { return iop::QueryAllocatedMemory(); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const hostmem::Vector<u8> systemArea(kSystemArea, 0);
  if (::ftruncate(g_imageFd, 0) != 0 ||
      ::pwrite(g_imageFd, systemArea.data(), systemArea.size(), 0) != ssize_t(systemArea.size()) ||
      ::pwrite(g_imageFd, data, size, off_t(kSystemArea)) != ssize_t(size))
    fuzz::fail("cannot write the disc image");

  iop::host::cdSetImage(g_image.c_str(), iop::SCECdPS2DVD);
  lookUp("cdrom0:\\SYSTEM.CNF;1");
  std::vector<std::string> names;
  {
    fuzz::OwnMemory own;
    fuzz::onIop([&] { collect(discwell::global_directory ? discwell::global_directory->son : nullptr, 0, names); });
  }
  // Short of EE memory the files are looked up and not loaded.
  fuzz::EeBuffer buffer(kLoadSectors * discwell::kSectorSize);
  for (const std::string& name : names) {
    const discwell::FileInfoReturn r = lookUp(name.c_str());
    if (!r.ok || !buffer.data()) continue;
    const u32 sectors = (r.size + discwell::kSectorSize - 1) / discwell::kSectorSize;
    load(r.lsn, sectors < kLoadSectors ? sectors : kLoadSectors, buffer);
  }

  iop::host::cdSetImage(nullptr, iop::SCECdPS2DVD);
  lookUp("cdrom0:\\NONE");
  // A short image is told as a failure of the host; each input starts
  // without the last one's.
  run::outcomeReset();
  fuzz::check(fuzz::onIop([] { return iop::QueryAllocatedMemory(); }) == g_baseline,
              "the directory tree kept IOP memory after the disc went");
  return 0;
}
