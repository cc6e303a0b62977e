// The level builder made to fail: it exits non-zero with the reason, leaves
// what an earlier build left under the final names as it was, and no
// staging folder behind. Its command line takes no option but the help;
// a folder named with ".." is built where the user meant, and class files
// another user may only read are no fault.
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "level_fixture.h"
#include "support/filepermissions.h"

namespace {

namespace fs = std::filesystem;

const char* const kFinal[] = {"soundps2.zy", "zydemo.zy"};

// The builder copied into <root>/tools, so that <root>/classes is its
// class folder; every class file but the ones left out.
std::string builderUnder(const fs::path& root, const std::vector<std::string>& classes) {
  fs::create_directories(root / "tools");
  fs::copy_file(builtTool("levelbuild"), root / "tools" / "levelbuild");
  if (!classes.empty() || fs::exists(root / "classes")) fs::create_directories(root / "classes");
  for (const std::string& c : classes) fs::copy_file(fs::path(ZY_CLASS_DIR) / c, root / "classes" / c);
  return (root / "tools" / "levelbuild").string();
}

std::vector<std::string> classFilesBut(const std::set<std::string>& left) {
  std::vector<std::string> out;
  for (const fs::directory_entry& e : fs::directory_iterator(ZY_CLASS_DIR))
    if (e.path().extension() == ".class" && !left.count(e.path().filename().string()))
      out.push_back(e.path().filename().string());
  return out;
}

std::string bytesOf(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The folder holds exactly these files with these contents, a folder's
// "contents" empty (nothing else, no staging folder).
void expectExactly(const fs::path& out, const std::map<std::string, std::string>& files) {
  std::set<std::string> seen;
  for (const fs::directory_entry& e : fs::directory_iterator(out)) {
    const std::string name = e.path().filename().string();
    seen.insert(name);
    const auto it = files.find(name);
    if (it == files.end()) ADD_FAILURE() << "left behind: " << e.path();
    else EXPECT_TRUE((e.is_directory() ? std::string() : bytesOf(e.path())) == it->second) << "changed: " << name;
  }
  for (const auto& f : files) EXPECT_EQ(seen.count(f.first), 1u) << "lost: " << f.first;
}

struct Outcome {
  int exitCode = -1;
  std::string output, errors;
};

// Runs program with the arguments from the folder `from`; with anotherUser,
// file permissions bind it as they bind a user other than root.
// With fileSizeLimit, files may grow to that many bytes (ulimit -f).
Outcome runTool(const std::string& program, const std::vector<std::string>& args, const fs::path& from,
                bool anotherUser = false, rlim_t fileSizeLimit = 0) {
  const std::string out = from.string() + ".out", err = from.string() + ".err";
  Outcome o;
  o.exitCode = runChild(program, program, args, [&] {
    dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
    dup2(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
    if (chdir(from.c_str()) != 0) _exit(126);
    if (anotherUser) {
      dropFileOverrideForPrograms();
      // Nor may it act as the owner of another user's file (link it, for one).
      prctl(PR_CAPBSET_DROP, CAP_FOWNER, 0, 0, 0);
    }
    if (fileSizeLimit != 0) {
      const rlimit limit{fileSizeLimit, fileSizeLimit};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
  });
  o.output = bytesOf(out);
  o.errors = bytesOf(err);
  fs::remove(out);
  fs::remove(err);
  return o;
}

// A folder in a plain file's place: the builder says so with the reason,
// before it builds anything.
TEST(LevelBuilderFailure, AnOutputFolderItCannotWrite) {
  const fs::path scratch = leveltest::keptScratch("nowrite");
  std::ofstream(scratch / "plainfile") << "not a folder";
  const Outcome r = runTool(builtTool("levelbuild"), {"plainfile/out"}, scratch);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.errors, "levelbuild: cannot make " + (scratch / "plainfile" / "out").string() + ": Not a directory\n");
  EXPECT_FALSE(fs::exists(scratch / "plainfile" / "out"));
  for (const char* name : kFinal) EXPECT_FALSE(fs::exists(scratch / name));
}

// A process id that no process has: a child's, once it has ended.
pid_t goneProcess() {
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  int status = 0;
  waitpid(pid, &status, 0);
  return pid;
}

// What an earlier build left stays as it was (once the databases were
// removed before the class files were even looked for): without class
// files nothing is built; without the font's class the build fails after
// the sound database is written; with a folder in zydemo.zy's place the new
// databases cannot take their names, and the sound database already
// replaced is put back (another user's too, which may not be linked), or
// removed where there was none; a staging folder a killed build left goes,
// the earlier database it had renamed aside put back first. A file size
// limit, an output folder whose path the disc server cannot take, and one
// with a "\" in a part the engine would name are refused with the reason.
// Each failure is one line (the engine's errors, thousands on a full disk,
// are not printed), matched with '*' for what changes from run to run.
TEST(LevelBuilderFailure, AFailedBuildLeavesTheEarlierDatabases) {
  const fs::path scratch = leveltest::keptScratch("noclasses");
  struct Case {
    const char* what;
    std::string told;                 // what follows "levelbuild: ", with ROOT, OUT and SCRATCH
    std::set<std::string> left = {};  // class files left out; all when empty
    bool classes = true;              // a class folder at all
    bool folderInPlace = false;       // zydemo.zy a folder
    bool earlierSound = true;         // an earlier soundps2.zy
    bool anotherUsersSound = false;   // it belongs to another user, whose build this is not
    bool staleAside = false;          // a killed build's staging folder holds it, renamed aside
    rlim_t fileSizeLimit = 0;         // ulimit -f, in bytes
    std::string outside = "";         // the output folder under SCRATCH, not ROOT/out
  };
  const std::string tooLong = std::string(130, 'x') + "/" + std::string(130, 'y');
  const Case cases[] = {
      {"no class files", "no class files in ROOT/classes (the build writes them)", {}, false},
      {"no font class", "cannot make the font A010015L: Intern, can't locate meta object for ZytFont",
       {"ZytFont.class"}},
      {"a folder in zydemo.zy's place", "cannot move zydemo.zy into OUT: Is a directory", {}, true, true},
      {"no earlier soundps2.zy", "cannot move zydemo.zy into OUT: Is a directory", {}, true, true, false},
      {"another user's soundps2.zy", "cannot move zydemo.zy into OUT: Is a directory", {}, true, true, true, true},
      {"a killed build's staging folder", "cannot move zydemo.zy into OUT: Is a directory", {}, true, true, true, false,
       true},
      {"a file size limit",
       "cannot write *.zy: Write to host0:out/.levelbuild.*.zy, of * bytes failed: File too large. (host0: is the "
       "folder ROOT)",
       {}, true, false, true, false, false, 100 * 1024},
      {"a path too long for the disc server",
       "cannot create OUT/.levelbuild.*/soundps2.zy: cannot send host0:" + tooLong +
           "/.levelbuild.*/soundps2.zy to the disc server: the path is * bytes long, its request holds at most 254 "
           "(host0: is the folder SCRATCH)",
       {}, true, false, true, false, false, 0, tooLong},
      {"a backslash in the output folder", "cannot build in OUT: the engine's file paths take \"\\\" for a separator",
       {}, true, false, true, false, false, 0, "out\\put"},
  };
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path root = scratch / ("root" + std::to_string(k++));
    const std::string program = builderUnder(root, c.classes ? classFilesBut(c.left) : std::vector<std::string>());
    const fs::path out = c.outside.empty() ? root / "out" : scratch / c.outside;
    fs::create_directories(out);
    std::map<std::string, std::string> earlier;
    for (const char* name : kFinal) {
      const std::string file = name;
      if (c.folderInPlace && file == "zydemo.zy") {
        fs::create_directory(out / name);
        earlier[name] = "";
        continue;
      }
      if (!c.earlierSound && file == "soundps2.zy") continue;
      std::ofstream(out / name) << "an earlier build of " << name;
      earlier[name] = bytesOf(out / name);
      if (c.anotherUsersSound && file == "soundps2.zy") chown((out / name).c_str(), 65534, 65534);
      if (c.staleAside && file == "soundps2.zy") {
        const fs::path stale = out / (".levelbuild." + std::to_string(goneProcess()));
        fs::create_directory(stale);
        fs::rename(out / name, stale / ("old." + file));
        std::ofstream(stale / name) << "a killed build's " << name;
      }
    }
    const Outcome r = runTool(program, {out.string()}, root, c.anotherUsersSound, c.fileSizeLimit);
    EXPECT_EQ(r.exitCode, 1);
    std::string told = "levelbuild: " + c.told + "\n";
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"ROOT", root.string()},
                                     {"OUT", out.string()},
                                     {"SCRATCH", scratch.string()}})
      for (size_t at; (at = told.find(key)) != std::string::npos;) told.replace(at, key.size(), value);
    std::istringstream lines(r.errors);
    int failures = 0;
    for (std::string line; std::getline(lines, line);) {
      if (line.compare(0, 11, "levelbuild:") != 0) continue;
      ++failures;
      EXPECT_EQ(fnmatch(told.c_str(), (line + "\n").c_str(), FNM_NOESCAPE), 0) << line << "\nis not\n" << told;
    }
    EXPECT_EQ(failures, 1) << r.errors;
    EXPECT_EQ(r.errors.find("error|"), std::string::npos) << r.errors;
    expectExactly(out, earlier);
  }
}

// Stopped by SIGINT or SIGTERM while it builds, the builder leaves no
// staging folder (the disc image was once made with one) and the earlier
// databases as they were, and ends by the signal. It is held stopped while
// the signal is sent, so that the signal comes while it works.
TEST(LevelBuilderFailure, AStoppedBuildLeavesNoStagingFolder) {
  const fs::path scratch = leveltest::keptScratch("stopped");
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    const fs::path out = scratch / ("out" + std::to_string(signal));
    fs::create_directories(out);
    std::map<std::string, std::string> earlier;
    for (const char* name : kFinal) {
      std::ofstream(out / name) << "an earlier build of " << name;
      earlier[name] = bytesOf(out / name);
    }
    const std::string program = builtTool("levelbuild");
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(::open("/dev/null", O_WRONLY), 1);
      execl(program.c_str(), program.c_str(), out.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    const fs::path stage = out / (".levelbuild." + std::to_string(pid));
    bool caught = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!caught && std::chrono::steady_clock::now() < until) {
      if (fs::exists(stage)) {
        kill(pid, SIGSTOP);
        caught = fs::exists(stage);
        if (!caught) kill(pid, SIGCONT);
      }
      if (!caught) usleep(100);
    }
    if (caught) {
      kill(pid, signal);
      kill(pid, SIGCONT);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(caught) << "the build ended before it could be stopped";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
    expectExactly(out, earlier);
  }
}

// A staging folder of a build no longer running goes with the next build;
// one of a process still running (this test's) is left to its build.
TEST(LevelBuilderArguments, ABuildRemovesOnlyTheStagingFoldersOfBuildsGone) {
  const fs::path scratch = leveltest::keptScratch("stale");
  const fs::path out = scratch / "out";
  const fs::path gone = out / (".levelbuild." + std::to_string(goneProcess()));
  const fs::path running = out / (".levelbuild." + std::to_string(getpid()));
  for (const fs::path& stage : {gone, running}) {
    fs::create_directories(stage);
    std::ofstream(stage / "zydemo.zy") << "half written";
  }
  const Outcome r = runTool(builtTool("levelbuild"), {out.string()}, scratch);
  EXPECT_EQ(r.exitCode, 0) << r.errors;
  EXPECT_FALSE(fs::exists(gone));
  EXPECT_EQ(bytesOf(running / "zydemo.zy"), "half written");
  for (const char* name : kFinal) EXPECT_GT(fs::file_size(out / name), 1024u) << name;
}

// The builder works from any checkout: one whose path is longer than the
// disc server's requests hold, one with a "\" in its path (a separator to
// the engine's file paths), each built into its own demo/data as the
// build does.
TEST(LevelBuilderArguments, ACheckoutAnywhere) {
  const fs::path scratch = leveltest::keptScratch("checkouts");
  const std::string placement[] = {std::string(120, 'l') + "/" + std::string(120, 'm') + "/root", "a\\b/root"};
  for (const std::string& place : placement) {
    SCOPED_TRACE(place);
    const fs::path root = scratch / place;
    const std::string program = builderUnder(root, classFilesBut({}));
    const Outcome r = runTool(program, {(root / "demo" / "data").string()}, root);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.errors, "");
    std::set<std::string> made;
    for (const fs::directory_entry& e : fs::directory_iterator(root / "demo" / "data"))
      made.insert(e.path().filename().string());
    EXPECT_EQ(made, std::set<std::string>(std::begin(kFinal), std::end(kFinal)));
  }
}

// The command line: the help is the output; any other word beginning with
// "-" is refused (both were once taken as the output folder, and built).
TEST(LevelBuilderArguments, OnlyTheHelpIsAnOption) {
  const fs::path scratch = leveltest::keptScratch("arguments");
  const std::string usage = "usage: levelbuild OUTDIR\n";
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string output, errors;
  };
  const Case cases[] = {
      {{"-h"}, 0, usage, ""},
      {{"--help"}, 0, usage, ""},
      {{"-x"}, 2, "", "levelbuild: unknown option -x\n" + usage},
      {{"--out=x"}, 2, "", "levelbuild: unknown option --out=x\n" + usage},
      {{"-"}, 2, "", "levelbuild: unknown option -\n" + usage},
      {{}, 2, "", usage},
      {{""}, 2, "", usage},
      {{"a", "b"}, 2, "", usage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    const Outcome r = runTool(builtTool("levelbuild"), c.args, scratch);
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(r.errors, c.errors);
    EXPECT_TRUE(fs::is_empty(scratch)) << "the builder made something";
  }
}

// Run as another user would run a build root made, with class files it may
// only read, from a folder of its own into "../out": the databases are
// built there, as large as the build's own, and nothing is refused (the
// output folder was once refused for its "..", and every class file told
// as one that could not be opened).
TEST(LevelBuilderArguments, AFolderThroughItsParentAsAnotherUser) {
  const fs::path scratch = leveltest::keptScratch("parent");
  const std::string program = builderUnder(scratch / "root", classFilesBut({}));
  for (const fs::directory_entry& e : fs::directory_iterator(scratch / "root" / "classes"))
    fs::permissions(e.path(), fs::perms(0444));
  fs::permissions(scratch / "root" / "classes", fs::perms(0555));
  fs::create_directories(scratch / "work");
  const Outcome r = runTool(program, {"../out"}, scratch / "work", true);
  fs::permissions(scratch / "root" / "classes", fs::perms(0755));
  EXPECT_EQ(r.exitCode, 0) << r.errors;
  EXPECT_EQ(r.errors.find("cannot"), std::string::npos) << r.errors;
  EXPECT_EQ(r.errors.find("error|"), std::string::npos) << r.errors;
  ASSERT_FALSE(leveltest::builtLevel().empty());
  std::set<std::string> made;
  for (const fs::directory_entry& e : fs::directory_iterator(scratch / "out"))
    made.insert(e.path().filename().string());
  EXPECT_EQ(made, std::set<std::string>(std::begin(kFinal), std::end(kFinal)));
  for (const char* name : kFinal) {
    std::error_code ignored;
    EXPECT_EQ(fs::file_size(scratch / "out" / name, ignored), fs::file_size(fs::path(leveltest::builtLevel()) / name))
        << name;
  }
  EXPECT_TRUE(fs::is_empty(scratch / "work"));
}

}  // namespace
