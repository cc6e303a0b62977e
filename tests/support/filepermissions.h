// File permissions that bind a test run as root too.
#pragma once

#include <linux/capability.h>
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
