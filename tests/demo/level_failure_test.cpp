// The level builder made to fail: it exits non-zero, leaves nothing under
// the final names (also where an earlier build had left its databases) and
// no staging folder behind.
#include <filesystem>
#include <fstream>
#include <set>

#include "level_fixture.h"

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

void expectNothingLeft(const fs::path& out) {
  if (!fs::exists(out)) return;
  for (const char* name : kFinal) EXPECT_FALSE(fs::exists(out / name)) << name;
  for (const fs::directory_entry& e : fs::directory_iterator(out))
    ADD_FAILURE() << "left behind: " << e.path();
}

TEST(LevelBuilderFailure, AnOutputFolderItCannotWrite) {
  const fs::path scratch = leveltest::keptScratch("nowrite");
  std::ofstream(scratch / "plainfile") << "not a folder";
  EXPECT_NE(leveltest::runBuilder((scratch / "plainfile" / "out").string()), 0);
  EXPECT_FALSE(fs::exists(scratch / "plainfile" / "out"));
  for (const char* name : kFinal) EXPECT_FALSE(fs::exists(scratch / name));
}

TEST(LevelBuilderFailure, MissingClassFiles) {
  const fs::path scratch = leveltest::keptScratch("noclasses");
  struct Case {
    const char* what;
    std::set<std::string> left;  // class files left out; all when empty
  };
  // No class folder at all; and one without the font's class, which the
  // build needs only after the sound database is written.
  const Case cases[] = {{"no class files", {}}, {"no font class", {"ZytFont.class"}}};
  int k = 0;
  for (const Case& c : cases) {
    const fs::path root = scratch / ("root" + std::to_string(k++));
    const std::string program = builderUnder(root, c.left.empty() ? std::vector<std::string>() : classFilesBut(c.left));
    const fs::path out = root / "out";
    fs::create_directories(out);
    // What an earlier build left under the final names goes too.
    for (const char* name : kFinal) std::ofstream(out / name) << "an earlier build";
    EXPECT_NE(leveltest::runBuilder(out.string(), program), 0) << c.what;
    expectNothingLeft(out);
  }
}

}  // namespace
