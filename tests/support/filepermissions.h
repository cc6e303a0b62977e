// File permissions that bind a test run as root too.
#pragma once

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

// Drops the override of file permissions (reading and searching too) from
// the calling thread while it lives; threads started meanwhile (an IOP
// thread, a server started in its scope) inherit that. A thread without
// the capabilities is unaffected.
class WithoutFileOverride {
public:
  WithoutFileOverride() { set(false); }
  ~WithoutFileOverride() { set(true); }
  WithoutFileOverride(const WithoutFileOverride&) = delete;
  WithoutFileOverride& operator=(const WithoutFileOverride&) = delete;

private:
  static void set(bool on) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0) return;
    const uint32_t bits = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
    data[0].effective = on ? data[0].effective | (data[0].permitted & bits) : data[0].effective & ~bits;
    syscall(SYS_capset, &header, data);
  }
};

// For a child process about to start a program: drops the override of file
// permissions for good, so that the program, root's too, meets the
// permissions another user would (a file root owns with mode 0444 is one
// it may not write). A process without the capabilities is unaffected.
inline void dropFileOverrideForPrograms() {
  prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0);
  prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0);
  prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0) return;
  const uint32_t bits = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
  data[0].inheritable &= ~bits;
  syscall(SYS_capset, &header, data);
}
