// Platform start-up state that tests inspect and reset (the calls
// themselves are declared in sysplatform.h).
#pragma once

// Boot modes: also the device kind of a null path.
enum : int { SYS_BOOT_HOST = 0, SYS_BOOT_CD = 2, SYS_BOOT_DVD = 3 };

constexpr int kSysMaxIopModules = 32;

int sysBootMode();
int sysLoadedIopModuleCount();
const char* sysLoadedIopModule(int index);
// Forgets the IOP link (rebooting the IOP it had set up), boot mode, root
// and module table.
void sysStartupReset();
