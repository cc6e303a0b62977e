// A random-access media over in-memory files, for volume tests. Files live
// in a shared table by name, so a volume can be closed and opened again.
// Writes can be made to fail from a chosen write on (a crash), optionally
// leaving a torn prefix of the failing write behind. The table is the
// test's, not the engine's: it takes no engine memory, so that a test or
// fuzz run that limits the engine heap limits the engine alone.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>

#include "hw/hostmem.h"
#include "kernel/store/ramedia.h"
#include "utils/result.h"

// File bytes live outside the engine heap, so large volumes fit a test.
template <typename T>
struct SystemAllocator {
  typedef T value_type;
  SystemAllocator() {}
  template <typename U>
  SystemAllocator(const SystemAllocator<U>&) {}
  T* allocate(size_t n) { return static_cast<T*>(::malloc(n * sizeof(T))); }
  void deallocate(T* p, size_t) { ::free(p); }
  bool operator==(const SystemAllocator&) const { return true; }
  bool operator!=(const SystemAllocator&) const { return false; }
};
typedef std::basic_string<char, std::char_traits<char>, SystemAllocator<char>> MemBytes;

struct MemFiles {
  static std::map<std::string, MemBytes>& files() {
    static std::map<std::string, MemBytes> table;
    return table;
  }
  static std::string get(const std::string& name) {
    const MemBytes& b = files()[name];
    return std::string(b.data(), b.size());
  }
  static void put(const std::string& name, const std::string& bytes) {
    files()[name] = MemBytes(bytes.data(), bytes.size());
  }
  // Writes allowed before every further write fails; -1: no limit.
  static long& writesLeft() {
    static long n = -1;
    return n;
  }
  // Bytes of the first failing write that still reach the file.
  static unsigned& tornBytes() {
    static unsigned n = 0;
    return n;
  }
  static long& writeCount() {
    static long n = 0;
    return n;
  }
  // Names that refuse a writable open.
  static std::map<std::string, bool>& readOnly() {
    static std::map<std::string, bool> table;
    return table;
  }
  static void reset() {
    files().clear();
    readOnly().clear();
    writesLeft() = -1;
    tornBytes() = 0;
    writeCount() = 0;
  }
};

class MemMedia : public RAMedia {
public:
  explicit MemMedia(const char* name) : RAMedia(String(name)), m_open(false), m_pos(0) {}
  ~MemMedia() override { close(); }

  bool isOpen() const override { return m_open; }
  ZyResult open(u32 mode, u32) override {
    hostmem::Scope test;
    m_open = false;
    auto& files = MemFiles::files();
    const bool present = files.count(key()) != 0;
    if (mode != 1 && MemFiles::readOnly().count(key())) return Utils::raiseError(ZY_E_FILE_NOT_FOUND);
    if (!present && mode == 1) return Utils::raiseError(ZY_E_FILE_NOT_FOUND);
    if (!present) files[key()] = MemBytes();
    m_open = true;
    m_pos = 0;
    return ZY_OK;
  }
  ZyResult close() override {
    m_open = false;
    return ZY_OK;
  }
  ZyResult read(void* buffer, u32 count, u32& transferred) override {
    hostmem::Scope test;
    const MemBytes& f = MemFiles::files()[key()];
    if (!m_open || m_pos > f.size() || f.size() - m_pos < count) return Utils::raiseError(ZY_E_DATA_NOT_READ);
    std::memcpy(buffer, f.data() + m_pos, count);
    m_pos += count;
    transferred = count;
    return ZY_OK;
  }
  ZyResult write(const void* buffer, u32 count, u32& transferred) override {
    hostmem::Scope test;
    if (!m_open) return Utils::raiseError(ZY_E_SHORT_WRITE);
    ++MemFiles::writeCount();
    long& left = MemFiles::writesLeft();
    u32 n = count;
    bool fail = false;
    if (left == 0) {
      n = std::min(count, MemFiles::tornBytes());
      MemFiles::tornBytes() = 0;
      fail = true;
    } else if (left > 0) {
      --left;
    }
    MemBytes& f = MemFiles::files()[key()];
    if (n) {
      if (f.size() < m_pos + n) f.resize(m_pos + n, '\0');
      std::memcpy(&f[m_pos], buffer, n);
    }
    if (fail) return Utils::raiseError(ZY_E_SHORT_WRITE);
    m_pos += count;
    transferred = count;
    return ZY_OK;
  }
  s64 size() override {
    hostmem::Scope test;
    if (!m_open) return 0;
    m_pos = 0;
    return (s64)MemFiles::files()[key()].size();
  }
  s64 seek(u32 position) override {
    if (!m_open) return -1;
    m_pos = position;
    return position;
  }
  bool exists() override {
    hostmem::Scope test;
    return MemFiles::files().count(key()) != 0;
  }

private:
  std::string key() const { return std::string(name().cStr()); }

  bool m_open;
  size_t m_pos;
};
