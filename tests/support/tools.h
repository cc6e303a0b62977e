// Paths of the programs the build makes under tools/, for tests that run them.
#pragma once

#include <unistd.h>

#include <string>

// The test programs live in <build>/tests, the tools in <build>/tools.
inline std::string builtTool(const char* name) {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string dir = n > 0 ? std::string(self, size_t(n)) : std::string();
  dir = dir.substr(0, dir.find_last_of('/'));
  return dir.substr(0, dir.find_last_of('/')) + "/tools/" + name;
}

#include <cstdint>
#include <cstdio>

// What a shell command writes to its standard output.
inline std::string commandOutput(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return output;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, n);
  pclose(pipe);
  return output;
}

#include <cstdlib>

// The first sector of a directory's records in an ISO 9660 image, as
// isoinfo lists it ("[ LBA 02]" on the line of its "." entry); dir as
// isoinfo names it ("/", "/DATA/"). 0 when not found.
inline unsigned isoDirectorySector(const std::string& iso, const std::string& dir) {
  const std::string listing = commandOutput("isoinfo -l -i '" + iso + "'");
  const size_t at = listing.find("Directory listing of " + dir + "\n");
  const size_t open = at == std::string::npos ? at : listing.find('[', at);
  return open == std::string::npos ? 0 : unsigned(std::strtoul(listing.c_str() + open + 1, nullptr, 10));
}

#include <fstream>
#include <iterator>
#include <vector>

// A mono VAG file decoded by ffmpeg into 16-bit samples; empty when ffmpeg
// fails.
inline std::vector<int16_t> ffmpegDecodeVag(const std::string& vag) {
  const std::string raw = vag + ".raw";
  std::remove(raw.c_str());
  const std::string cmd = "ffmpeg -nostdin -v error -y -f vag -i '" + vag + "' -f s16le -acodec pcm_s16le '" + raw + "'";
  if (std::system(cmd.c_str()) != 0) return {};
  std::ifstream f(raw, std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<int16_t> samples(bytes.size() / 2);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = int16_t(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  return samples;
}

#include <sys/wait.h>

#include <functional>

// Runs program in a child process, its argv[0] then the arguments, once
// prepare() (the child's redirections, environment, folder) has run in the
// child; answers the exit code, -1 when a signal ended it.
inline int runChild(const std::string& program, const std::string& argv0, const std::vector<std::string>& args,
                    const std::function<void()>& prepare) {
  const pid_t pid = fork();
  if (pid == 0) {
    prepare();
    std::vector<char*> argv{const_cast<char*>(argv0.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
