// The demo's folder and disc image as the build lays them out: data/ holds
// the two databases, classes/ exactly the build's class files, and isoinfo
// lists every file of the folder in the image under its own whole name.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>

#include "support/tools.h"

namespace {

namespace fs = std::filesystem;

const fs::path kBuild = fs::path(ZY_CLASS_DIR).parent_path();

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return (char)std::toupper(c); });
  return s;
}

// Every file below the folder, as "/DIR/NAME" in upper case (the image's
// names are upper case).
std::set<std::string> folderFiles(const fs::path& folder) {
  std::set<std::string> out;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(folder))
    if (e.is_regular_file()) out.insert(upper("/" + fs::relative(e.path(), folder).generic_string()));
  return out;
}

// isoinfo's listing: "Directory listing of /DIR/" heads each directory,
// file lines end in the name with its version (";1").
std::set<std::string> imageFiles(const fs::path& image) {
  std::set<std::string> out;
  std::istringstream listing(commandOutput("isoinfo -l -i '" + image.string() + "'"));
  std::string line, dir;
  const std::string head = "Directory listing of ";
  while (std::getline(listing, line)) {
    if (line.compare(0, head.size(), head) == 0) {
      dir = line.substr(head.size());
      continue;
    }
    if (line.size() < 10 || line[0] == 'd') continue;
    const size_t bracket = line.find(']');
    if (bracket == std::string::npos) continue;
    std::string name = line.substr(bracket + 1);
    name.erase(0, name.find_first_not_of(' '));
    name.erase(name.find_last_not_of(' ') + 1);
    const size_t version = name.rfind(";1");
    if (version != std::string::npos) name.erase(version);
    // A name without an extension is recorded with its dot ("ZYDEMO.").
    if (!name.empty() && name.back() == '.') name.pop_back();
    out.insert(dir + name);
  }
  return out;
}

TEST(DemoFolder, HoldsTheDataAndTheClassFiles) {
  const fs::path folder = kBuild / "demo";
  for (const char* data : {"data/zydemo.zy", "data/soundps2.zy"}) EXPECT_TRUE(fs::is_regular_file(folder / data)) << data;
  std::set<std::string> built, copied;
  for (const fs::directory_entry& e : fs::directory_iterator(ZY_CLASS_DIR))
    if (e.path().extension() == ".class") built.insert(e.path().filename().string());
  for (const fs::directory_entry& e : fs::directory_iterator(folder / "classes")) copied.insert(e.path().filename().string());
  EXPECT_FALSE(built.empty());
  EXPECT_EQ(copied, built);
  // The program goes with it once the build has one.
  if (fs::exists(kBuild / "src/demo/zydemo")) {
    EXPECT_TRUE(fs::is_regular_file(folder / "bin/zydemo"));
  }
}

TEST(DemoFolder, TheDiscImageListsEveryFileUnderItsOwnName) {
  const std::set<std::string> expected = folderFiles(kBuild / "demo");
  ASSERT_FALSE(expected.empty());
  const std::set<std::string> listed = imageFiles(kBuild / "zydemo.iso");
  for (const std::string& f : expected) EXPECT_TRUE(listed.count(f)) << f << " is not in the image under its name";
  EXPECT_EQ(listed.size(), expected.size());
}

}  // namespace
