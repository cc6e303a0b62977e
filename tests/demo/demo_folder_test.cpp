// The demo's folder and disc image as the build lays them out: data/ holds
// the two databases, classes/ exactly the build's class files, and isoinfo
// lists every file of the folder in the image under its own whole name.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "support/scratchdir.h"
#include "support/tools.h"

namespace {

namespace fs = std::filesystem;

const fs::path kBuild = fs::path(ZY_CLASS_DIR).parent_path();

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return (char)std::toupper(c); });
  return s;
}

// Every file below the folder, as "/DIR/NAME" in upper case (the image's
// names are upper case); a level builder's staging folder is no part of
// the disc.
std::set<std::string> folderFiles(const fs::path& folder) {
  std::set<std::string> out;
  for (fs::recursive_directory_iterator it(folder), end; it != end; ++it) {
    if (it->is_directory() && it->path().filename().string().rfind(".levelbuild.", 0) == 0) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) out.insert(upper("/" + fs::relative(it->path(), folder).generic_string()));
  }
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

// The build's layout made over a folder whose data/ holds a level
// builder's staging folder (a build under way, or one a killed build left):
// the image holds the databases, and nothing of the staging folder.
TEST(DemoFolder, TheDiscImageLeavesOutStagingFolders) {
  const std::string folder = scratch::makeDir("layout");
  ASSERT_FALSE(folder.empty());
  const fs::path data = fs::path(folder) / "data";
  fs::create_directories(data / ".levelbuild.4242");
  for (const char* name : {"zydemo.zy", "soundps2.zy"}) {
    std::ofstream(data / name) << name;
    std::ofstream(data / ".levelbuild.4242" / name) << "half written";
  }
  const std::string image = folder + ".iso";
  const std::string command = std::string("'") + ZY_CMAKE + "' -DFOLDER='" + folder + "' -DCLASSES='" + ZY_CLASS_DIR +
                              "' -DIMAGE='" + image + "' -DXORRISO=xorriso -P '" + ZY_SOURCE_DIR +
                              "/tools/level/layout.cmake' >/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const std::set<std::string> listed = imageFiles(image);
  EXPECT_TRUE(listed.count("/DATA/ZYDEMO.ZY"));
  EXPECT_TRUE(listed.count("/DATA/SOUNDPS2.ZY"));
  for (const std::string& f : listed) EXPECT_EQ(f.find("LEVELBUILD"), std::string::npos) << f;
  scratch::removeDir(folder);
  std::remove(image.c_str());
}

}  // namespace
