// The level builder made to fail: it exits non-zero with the reason, leaves
// what an earlier build left under the final names as it was, and no
// staging folder behind. Its command line takes no option but the help;
// a folder named with ".." is built where the user meant, and class files
// another user may only read are no fault.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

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
Outcome runTool(const std::string& program, const std::vector<std::string>& args, const fs::path& from,
                bool anotherUser = false) {
  const std::string out = from.string() + ".out", err = from.string() + ".err";
  Outcome o;
  o.exitCode = runChild(program, program, args, [&] {
    dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
    dup2(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
    if (chdir(from.c_str()) != 0) _exit(126);
    if (anotherUser) dropFileOverrideForPrograms();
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

// What an earlier build left stays as it was (once the databases were
// removed before the class files were even looked for): without class
// files nothing is built; without the font's class
// the build fails after the sound database is written; with a folder in
// zydemo.zy's place the new databases cannot take their names, and the
// sound database already replaced is put back.
TEST(LevelBuilderFailure, AFailedBuildLeavesTheEarlierDatabases) {
  const fs::path scratch = leveltest::keptScratch("noclasses");
  struct Case {
    const char* what;
    std::set<std::string> left;  // class files left out; all when empty
    bool classes;                // a class folder at all
    bool folderInPlace;          // zydemo.zy a folder
    std::string told;            // what follows "levelbuild: ", with out for OUT
  };
  const Case cases[] = {
      {"no class files", {}, false, false, "no class files in ROOT/classes (the build writes them)"},
      {"no font class", {"ZytFont.class"}, true, false, "cannot make the font A010015L"},
      {"a folder in zydemo.zy's place", {}, true, true, "cannot move zydemo.zy into OUT: Is a directory"},
  };
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path root = scratch / ("root" + std::to_string(k++));
    const std::string program = builderUnder(root, c.classes ? classFilesBut(c.left) : std::vector<std::string>());
    const fs::path out = root / "out";
    fs::create_directories(out);
    std::map<std::string, std::string> earlier;
    for (const char* name : kFinal) {
      if (c.folderInPlace && std::string(name) == "zydemo.zy") {
        fs::create_directory(out / name);
        earlier[name] = "";
        continue;
      }
      std::ofstream(out / name) << "an earlier build of " << name;
      earlier[name] = bytesOf(out / name);
    }
    const Outcome r = runTool(program, {out.string()}, root);
    EXPECT_EQ(r.exitCode, 1);
    std::string told = c.told;
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"ROOT", root.string()}, {"OUT", out.string()}})
      if (told.find(key) != std::string::npos) told.replace(told.find(key), key.size(), value);
    EXPECT_NE(r.errors.find("levelbuild: " + told + "\n"), std::string::npos) << r.errors;
    expectExactly(out, earlier);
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
