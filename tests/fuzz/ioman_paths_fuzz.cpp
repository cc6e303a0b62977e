// The IOP file manager's device paths: the input is a list of calls, one a
// line, an operation letter followed by a path ("r host0:SUB/INNER.DAT").
// The devices host0:, mc00: and mc01: are folders of a scratch tree whose
// symbolic links lead inside the device, into another device, into a
// neighbour folder whose name begins with the device's, and out of the
// tree's devices (to files, folders, nothing, loops). Every file or folder
// a call opens must lie inside the device its path names (checked on the
// descriptor the host opened), a listing reports a kind only for entries
// inside it, and nothing outside the devices may change.
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/common_interface_defs.h>
#endif
#endif

#include "fuzz.h"
#include "iop/iophost.h"
#include "iop/ioman.h"

namespace {

constexpr size_t kMaxCalls = 64;

std::string g_top;  // the scratch tree, its real path
const char* const kDevices[] = {"host0", "mc00", "mc01"};

bool insideOf(const std::string& root, const std::string& path) {
  return path == root || path.compare(0, root.size() + 1, root + "/") == 0;
}

// Removes a tree without following links.
void removeTree(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    if (DIR* d = ::opendir(path.c_str())) {
      std::vector<std::string> names;
      while (const dirent* e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
      ::closedir(d);
      for (const std::string& n : names) removeTree(path + "/" + n);
    }
    ::chmod(path.c_str(), 0700);
    ::rmdir(path.c_str());
  } else {
    ::unlink(path.c_str());
  }
}

void removeScratch() {
  if (!g_top.empty()) removeTree(g_top);
}

// A fault found: the scratch tree goes first, since the run ends here.
[[noreturn]] void fault(const char* what) {
  removeScratch();
  fuzz::fail(what);
}

void file(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || ::write(fd, text.data(), text.size()) != ssize_t(text.size())) fault("cannot make the scratch tree");
  ::close(fd);
}

void dir(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) fault("cannot make the scratch tree");
}

void link(const std::string& target, const std::string& path) {
  if (::symlink(target.c_str(), path.c_str()) != 0) fault("cannot make the scratch tree");
}

// The devices as each input finds them.
void makeDevices() {
  const std::string h = g_top + "/host0", m0 = g_top + "/mc00", m1 = g_top + "/mc01";
  for (const std::string& d : {h, m0, m1}) removeTree(d);
  dir(h);
  file(h + "/FILE.DAT", "file in host0");
  dir(h + "/SUB");
  file(h + "/SUB/INNER.DAT", "inner");
  link("SUB", h + "/in-dir");
  link("FILE.DAT", h + "/in-file");
  link("SUB/INNER.DAT", h + "/in-deep");
  link(".", h + "/self");
  link("NEW.DAT", h + "/dangling-in");
  link("../outside", h + "/out-dir");
  link("../outside/SECRET.DAT", h + "/out-file");
  link(g_top + "/outside", h + "/out-abs");
  link(g_top + "/outside/DIR/F.DAT", h + "/out-abs-file");
  link("../outside/NEW.DAT", h + "/dangling-out");
  link("../outside/NEWDIR/X", h + "/dangling-deep-out");
  link("../host0x", h + "/twin");
  link("../host0x/TWIN.DAT", h + "/twin-file");
  link("..", h + "/up");
  link("../mc00", h + "/card");
  link("loop", h + "/loop");
  link("../../outside", h + "/SUB/deep-out");
  link("../in-dir", h + "/SUB/back-in");
  dir(m0);
  file(m0 + "/SAVE.DAT", "save");
  dir(m0 + "/SLOT");
  link("../outside", m0 + "/out");
  link("../host0", m0 + "/host");
  link("../host0/out-file", m0 + "/chain-out");
  link("SLOT", m0 + "/slot-link");
  dir(m1);
  link("../mc00/SAVE.DAT", m1 + "/other-card");
  link("../mc01", m1 + "/me");
}

// Everything under a path, links not followed: kinds, sizes, contents and
// link targets.
void snapshot(const std::string& path, const std::string& name, std::string& out) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return;
  out += name + " " + std::to_string(st.st_mode) + "\n";
  if (S_ISLNK(st.st_mode)) {
    char target[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
    out += std::string(target, n > 0 ? size_t(n) : 0) + "\n";
  } else if (S_ISREG(st.st_mode)) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    char buf[4096];
    for (ssize_t n; fd >= 0 && (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
    if (fd >= 0) ::close(fd);
    out += "\n";
  } else if (S_ISDIR(st.st_mode)) {
    std::set<std::string> names;
    if (DIR* d = ::opendir(path.c_str())) {
      while (const dirent* e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.insert(e->d_name);
      ::closedir(d);
    }
    for (const std::string& n : names) {
      // The devices are the calls' to change.
      if (path == g_top && (n == "host0" || n == "mc00" || n == "mc01")) {
        out += n + "\n";
        continue;
      }
      snapshot(path + "/" + n, name + "/" + n, out);
    }
  }
}

std::string g_outside;  // the snapshot of everything outside the devices

std::set<int> openFds() {
  std::set<int> fds;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(d);
    while (const dirent* e = ::readdir(d))
      if (e->d_name[0] != '.' && std::atoi(e->d_name) != own) fds.insert(std::atoi(e->d_name));
    ::closedir(d);
  }
  return fds;
}

std::string realOf(int fd) {
  char target[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  return n > 0 ? std::string(target, size_t(n)) : std::string();
}

// The device folder a path names; empty for no device.
std::string rootOf(const std::string& path) {
  const size_t colon = path.find(':');
  if (colon == std::string::npos) return std::string();
  for (const char* d : kDevices)
    if (path.compare(0, colon, d) == 0 && std::strlen(d) == colon) return g_top + "/" + d;
  return std::string();
}

// Every host descriptor opened since `before` lies inside `root`.
void checkOpened(const std::set<int>& before, const std::string& root, const char* what) {
  for (const int fd : openFds()) {
    if (before.count(fd)) continue;
    const std::string real = realOf(fd);
    if (root.empty() || !insideOf(root, real)) {
      std::fprintf(stderr, "fuzz: %s opened %s outside %s\n", what, real.c_str(), root.c_str());
      fault("a call opened something outside its device");
    }
  }
}

struct Call {
  char op;
  std::string path;
};

std::vector<Call> g_calls;

void listing(const std::string& path, const std::string& root) {
  const std::set<int> before = openFds();
  const int d = iop::dopen(path.c_str());
  checkOpened(before, root, "a listing");
  if (d < 0) return;
  iop::io_dirent_t entry;
  // The folder listed, by its descriptor.
  std::string folder;
  for (const int fd : openFds())
    if (!before.count(fd)) folder = realOf(fd);
  for (int n = 0; n < 64 && iop::dread(d, &entry) > 0; ++n) {
    if (entry.stat.mode == 0) continue;
    char real[PATH_MAX];
    const std::string full = folder + "/" + entry.name;
    if (!::realpath(full.c_str(), real) || !insideOf(root, real)) {
      std::fprintf(stderr, "fuzz: listing %s describes %s\n", path.c_str(), full.c_str());
      fault("a listing described an entry outside its device");
    }
  }
  iop::dclose(d);
}

void openFile(const std::string& path, const std::string& root, int flags) {
  const std::set<int> before = openFds();
  const int fd = iop::open(path.c_str(), flags, 0644);
  checkOpened(before, root, "an open");
  if (fd < 0) return;
  char buf[64];
  if (flags & iop::IO_WRONLY) iop::write(fd, "written", 7);
  else iop::read(fd, buf, sizeof buf);
  iop::close(fd);
}

int runCalls(void*) {
  for (const Call& c : g_calls) {
    const std::string root = rootOf(c.path);
    switch (c.op) {
      case 'r': openFile(c.path, root, iop::IO_RDONLY); break;
      case 'w': openFile(c.path, root, iop::IO_WRONLY | iop::IO_CREAT); break;
      case 'a': openFile(c.path, root, iop::IO_RDWR | iop::IO_APPEND | iop::IO_CREAT); break;
      case 't': openFile(c.path, root, iop::IO_WRONLY | iop::IO_CREAT | iop::IO_TRUNC); break;
      case 'e': openFile(c.path, root, iop::IO_WRONLY | iop::IO_CREAT | iop::IO_EXCL); break;
      case 'm': iop::mkdir(c.path.c_str()); break;
      case 'd': iop::rmdir(c.path.c_str()); break;
      case 'x': iop::remove(c.path.c_str()); break;
      case 'l': listing(c.path, root); break;
      default: break;
    }
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLog();
  std::string path = std::string(::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + "/zy-fuzz-iomanXXXXXX";
  if (!::mkdtemp(&path[0])) fault("cannot make the scratch tree");
  char real[PATH_MAX];
  if (!::realpath(path.c_str(), real)) fault("cannot make the scratch tree");
  g_top = real;
  dir(g_top + "/outside");
  file(g_top + "/outside/SECRET.DAT", "secret");
  dir(g_top + "/outside/DIR");
  file(g_top + "/outside/DIR/F.DAT", "outside");
  dir(g_top + "/host0x");
  file(g_top + "/host0x/TWIN.DAT", "twin");
  makeDevices();
  snapshot(g_top, "", g_outside);
  setenv("ZY_HOST0_DIR", (g_top + "/host0").c_str(), 1);
  setenv("ZY_MC00_DIR", (g_top + "/mc00").c_str(), 1);
  setenv("ZY_MC01_DIR", (g_top + "/mc01").c_str(), 1);
  // The tree goes when the run ends, also when a sanitizer stops it.
  std::atexit(removeScratch);
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
  __sanitizer_set_death_callback(removeScratch);
#endif
#endif
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The file manager works on the IOP; what runs here is the target's.
  fuzz::OwnMemory own;
  const std::string text(reinterpret_cast<const char*>(data), size);
  g_calls.clear();
  for (size_t start = 0; start < text.size() && g_calls.size() < kMaxCalls;) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    // The path as the calls see it: up to its first NUL.
    if (end - start >= 2) g_calls.push_back({text[start], text.substr(start + 2, end - start - 2).c_str()});
    start = end + 1;
  }
  makeDevices();
  iop::host::runOnIop(runCalls, nullptr);
  std::string now;
  snapshot(g_top, "", now);
  if (now != g_outside) fault("something outside the devices changed");
  return 0;
}
