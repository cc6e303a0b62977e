// Platform start-up: the IOP link and the disc, the boot mode and root
// device, the IOP reboot of a disc boot, IOP modules by name, path mapping
// and device kinds.
#include "sys/ps2/sysstartup.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>

#include "ee/libcdvd.h"
#include "ee/sif.h"
#include "sys/ps2/discwellclient.h"
#include "sys/ps2/sysplatform.h"

namespace {

constexpr int kRootSize = 1024;
constexpr int kModuleNameSize = 64;
constexpr int kCdMedia = 1;
constexpr int kDvdMedia = 2;

bool s_iopUsable = false;
// The values equal the matching device kinds, which lets sysDeviceKind return this directly for a
// null path.
int s_bootMode = SYS_BOOT_HOST;
char s_root[kRootSize];
char s_modules[kSysMaxIopModules][kModuleNameSize];
int s_moduleCount = 0;

// Copies at most size - 1 characters and terminates.
void copyText(char* dst, int size, const char* src) {
  // A null src leaves an empty string, since the loop ends at once and the terminator is still
  // written.
  int n = 0;
  for (; src && src[n] && n < size - 1; ++n) dst[n] = src[n];
  dst[n] = 0;
}

void appendText(char* dst, int size, const char* src) {
  // Needs dst terminated already; text that does not fit is cut. With "host0:" in 1024 bytes, at
  // most 1017 more characters go in.
  const int n = int(std::strlen(dst));
  copyText(dst + n, size - n, src);
}

bool startsWith(const char* s, const char* prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

// The boot mode and media mode of a disc type.
void classifyDisc(int type) {
  switch (type) {
    case 0x10:
    case 0x11:
    case 0x12:
    case 0x13:
      s_bootMode = SYS_BOOT_CD;
      sceCdMmode(kCdMedia);
      break;
    case 0xFD:
      s_bootMode = SYS_BOOT_HOST;
      sceCdMmode(kCdMedia);
      break;
    case 0x14:
      s_bootMode = SYS_BOOT_DVD;
      sceCdMmode(kDvdMedia);
      break;
    case 0xFE:
      s_bootMode = SYS_BOOT_HOST;
      sceCdMmode(kDvdMedia);
      break;
    default:
      s_bootMode = SYS_BOOT_HOST;
      break;
  }
}

int mediaMode() { return s_bootMode == SYS_BOOT_CD ? kCdMedia : kDvdMedia; }

}  // namespace

void sysInitIop() {
  // Once the IOP heap is up, later calls do nothing. If setting it up fails, the disc is still
  // classified and the next call repeats every step.
  if (s_iopUsable) return;
  sceSifInitRpc(0);
  if (sceSifInitIopHeap() >= 0) s_iopUsable = true;
  sceCdInit(0);
  classifyDisc(sceCdGetDiskType());
}

void sysStartup(const char* directory) {
  sysInitIop();
  if (!s_iopUsable) {
    std::printf("Couldn't initialise the IOP\n");
    return;
  }
  char root[kRootSize];
  if (s_bootMode == SYS_BOOT_HOST) {
    copyText(root, kRootSize, "host0:");
    appendText(root, kRootSize, directory);
  } else {
    copyText(root, kRootSize, "cdrom0:");
  }
  // The root must be set before the reboot, which builds its image path from it, and the client
  // starts last because a reboot drops what was set up on the IOP.
  sysSetRoot(root);
  if (s_bootMode != SYS_BOOT_HOST) sysRebootIop();
  DiscwellClient::start();
}

void sysRebootIop() {
  if (!s_iopUsable) sysInitIop();
  char image[kRootSize];
  copyText(image, kRootSize, s_root);
  appendText(image, kRootSize, "\\IOP\\BIN\\IOPRP280.IMG;1");
  sceSifInitRpc(0);
  sceSifInitIopHeap();
  sceCdInit(0);
  sceCdMmode(mediaMode());
  // The request is repeated until it is accepted, and then the reboot is waited out, before
  // anything else talks to the IOP.
  while (!sceSifRebootIop(image)) {
  }
  while (!sceSifSyncIop()) {
  }
  // The reboot ends the earlier connections, so RPC, the module loader, the disc and the file
  // system are set up again; the media mode follows sceCdInit once more.
  sceSifInitRpc(0);
  sceSifLoadFileReset();
  sceCdInit(0);
  sceCdMmode(mediaMode());
  sceFsReset();
  sceCdDiskReady(0);
}

bool sysLoadIopModule(const char* name, int argLength, const char* args) {
  if (!name) return false;
  for (int i = 0; i < s_moduleCount; ++i)
    if (std::strcmp(s_modules[i], name) == 0) return true;
  if (s_moduleCount >= kSysMaxIopModules) return false;
  sysInitIop();
  if (!s_iopUsable) return false;
  char path[kRootSize];
  copyText(path, kRootSize, s_root);
  appendText(path, kRootSize - 1, "/iop/bin/");
  appendText(path, kRootSize - 1, name);
  if (s_bootMode != SYS_BOOT_HOST) {
    // Starts past the 7 characters of "cdrom0:", so the device stays lower case:
    // "cdrom0:/iop/bin/pad.irx" becomes "cdrom0:\IOP\BIN\PAD.IRX".
    for (char* p = path + 7; *p; ++p) *p = *p == '/' ? '\\' : char(std::toupper(static_cast<unsigned char>(*p)));
  }
  if (sceSifLoadModule(path, argLength, args) < 0) {
    std::printf("failed to load iop module %s, full path %s\n", name, path);
    return false;
  }
  // Recorded only after a successful load, so a module that failed can be tried again.
  copyText(s_modules[s_moduleCount++], kModuleNameSize, name);
  return true;
}

void sysSetRoot(const char* path) { copyText(s_root, kRootSize, path); }

const char* sysRoot() { return s_root; }

char* sysMapPath(const char* path) {
  if (!path) return nullptr;
  const char* rest = nullptr;
  const char* head = nullptr;
  // With root "host0:game", "$ROOT$/a.txt" becomes "host0:game/a.txt", and "c:/a.txt" becomes
  // "host0:c:/a.txt".
  if (startsWith(path, "$ROOT$")) {
    head = s_root;
    rest = path + 6;
  } else if (startsWith(path, "root:")) {
    head = s_root;
    rest = path + 5;
  } else if (path[0] && path[1] == ':') {
    head = "host0:";
    rest = path;
  } else {
    return nullptr;
  }
  const size_t n = std::strlen(head) + std::strlen(rest) + 1;
  char* out = new (std::nothrow) char[n];
  if (!out) return nullptr;
  std::snprintf(out, n, "%s%s", head, rest);
  return out;
}

// SYS_DEVICE_DVD comes back only for a null path after a DVD boot; a "cdrom0:" path answers
// SYS_DEVICE_CD on either disc.
int sysDeviceKind(const char* path) {
  if (!path) return s_bootMode;
  if (startsWith(path, "cdrom0:")) return SYS_DEVICE_CD;
  if (startsWith(path, "host0:")) return SYS_DEVICE_HOST;
  if (startsWith(path, "mc00:") || startsWith(path, "mc01:")) return SYS_DEVICE_MEMORY_CARD;
  return SYS_DEVICE_OTHER;
}

int sysBootMode() { return s_bootMode; }

int sysLoadedIopModuleCount() { return s_moduleCount; }

const char* sysLoadedIopModule(int index) {
  return index >= 0 && index < s_moduleCount ? s_modules[index] : nullptr;
}

void sysStartupReset() {
  // What the EE forgets here the IOP forgets too: a reboot unloads the
  // modules it started, with their threads and servers, so that the next
  // start-up loads them on a fresh boot rather than a second time over the
  // running ones.
  if (s_iopUsable) {
    sceSifRebootIop("");
    while (!sceSifSyncIop()) {
    }
  }
  s_iopUsable = false;
  s_bootMode = SYS_BOOT_HOST;
  s_root[0] = 0;
  // Zeroing the count is enough: lookups stop at it, and later loads overwrite the old names.
  s_moduleCount = 0;
}
