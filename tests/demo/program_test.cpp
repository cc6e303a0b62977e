// The built program on small levels written by the test: the required
// databases, a whole run to the close notification, and the start button
// from a pad script.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "demo_fixture.h"
#include "support/tools.h"

namespace {

struct ProgramRun {
  int exitCode;
  std::string errors;
};

class ProgramTest : public DemoTest {
protected:
  void SetUp() override {
    DemoTest::SetUp();
    std::filesystem::create_directories(hostDir + "/data");
    std::filesystem::create_directories(hostDir + "/bin");
    std::filesystem::create_symlink(ZY_DEMO_PROGRAM, hostDir + "/bin/zydemo");
  }

  // The game's database: a floor, one fixed camera, a badtract of the
  // level walking between two waypoints, skrittles' spawn points and a
  // light, and the creatures' template assets; built in the test's level
  // database (which holds the entity types) and copied into the program's
  // data folder.
  void writeLevel() {
    const Zy::Group root = demoworld::makeZone("zone_owlift01", db).root();
    demoworld::addFloor(root, 0, 40, db);
    const auto at = [&](const char* name, const Vec3f& p) {
      const Zy::Group g = Zy::Group::create(name, root, db);
      g.setLocalPosition(p);
      return g;
    };
    Zy::Camera::create("owlift01_camera01", at(nullptr, Vec3f{0, 6, -25}), db);
    at("badtract_01", Vec3f{-10, 0, 0});
    at("badtract_02", Vec3f{10, 0, 0});
    at("spawn_01", Vec3f{0, 0, 10});
    at("spawn_02", Vec3f{5, 0, 12});
    const Zy::Light light = Zy::Light::create(nullptr, db);
    light.setColor(Vec3f{0.9f, 0.8f, 0.7f});
    Zy::Instance::create(nullptr, light, at(nullptr, Vec3f{0, 8, 0}), db);
    const Vec3f gun{0, 2, 1.5f};
    demoworld::templateInstance(
        "ptheart", demoworld::creatureModel("ptheart_model", Box3f{{-1, 0, -1}, {1, 3, 1}}, &gun, db), db);
    demoworld::segmentAnimation("ptheart", db);
    demoworld::machineClip("psychotract_zyam", demoworld::kBadtractMachine, db);
    demoworld::templateInstance(
        "skheart", demoworld::creatureModel("skheart_model", Box3f{{-0.5f, 0, -0.5f}, {0.5f, 0.4f, 0.5f}}, nullptr, db),
        db);
    demoworld::segmentAnimation("skheart", db);
    demoworld::machineClip("skrittle_zyam", demoworld::kSkrittleMachine, db);
    Zy::ComRef<Zy::EntityInstance> badtract;
    ASSERT_EQ(manager->createInstance("badtract_one", at(nullptr, Vec3f{0, 0, 0}), badtractType(),
                                      Zy::EntityInstance2::MOVE_WITH_MARKER, db, badtract.out()),
              ZY_OK);
    badtract.reset();
    ASSERT_EQ(db.flush(), ZY_OK);
    std::filesystem::copy_file(hostDir + "/level.zy", hostDir + "/data/zydemo.zy");
  }

  // Bright pixels of the last frame written in the folder, in the band of
  // the statistics layer's lines below its first (PIL reads the picture).
  int statisticsBand(const std::string& frames) {
    const std::string out = commandOutput("/usr/bin/python3 " ZY_SOURCE_DIR "/tests/demo/bright_pixels.py " + frames +
                                          " 40 60 640 130");
    return out.empty() ? -1 : std::stoi(out);
  }

  // An empty database in the program's data folder.
  void emptyDatabase(const char* file) {
    Zy::Database d(path(std::string("data/") + file).c_str(), 3);
    ASSERT_TRUE(d.isValid());
    d.flush();
  }

  // Runs the program from the test's folder, whose data folder it opens.
  ProgramRun run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    const std::string errPath = hostDir + "/stderr.txt";
    const std::string program = hostDir + "/bin/zydemo";
    // The root device is the folder above the program's, named from
    // argv[0] within the host folder.
    const int exitCode = runChild(program, "bin/zydemo", args, [&] {
      const int fd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 2);
      setenv("ZY_HOST0_DIR", hostDir.c_str(), 1);
      setenv("ZY_CLOCK", "deterministic", 1);
      for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
      if (chdir(hostDir.c_str()) != 0) _exit(126);
    });
    std::ifstream in(errPath);
    std::string errors((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return ProgramRun{exitCode, errors};
  }

};

}  // namespace

TEST_F(ProgramTest, TheFirstMissingSeparateDatabaseEndsTheProgram) {
  emptyDatabase("skrittle.zy");
  emptyDatabase("psychotract.zy");
  const ProgramRun r = run({});
  EXPECT_EQ(r.exitCode, 1) << r.errors;
  EXPECT_NE(r.errors.find("cannot open chunks.zy"), std::string::npos) << r.errors;
  EXPECT_EQ(r.errors.find("cannot open skrittle.zy"), std::string::npos);
  EXPECT_EQ(r.errors.find("cannot open psychotract.zy"), std::string::npos);
}

TEST_F(ProgramTest, AWholeRunEndsWithTheCloseNotification) {
  writeLevel();
  const ProgramRun r = run({"-m", "3", "-M", "2"}, {"ZY_FRAMES_LIMIT=100"});
  EXPECT_EQ(r.exitCode, 0) << r.errors;
  EXPECT_EQ(r.errors.find("cannot open"), std::string::npos) << r.errors;
}

TEST_F(ProgramTest, ABareLevelRunsToTheEndWithoutAssetsCamerasOrCreatures) {
  // Only the zone: no cameras, waypoints, spawn points, templates, sounds,
  // particle sources, textures or font.
  demoworld::makeZone("zone_owlift01", db);
  ASSERT_EQ(db.flush(), ZY_OK);
  std::filesystem::copy_file(hostDir + "/level.zy", hostDir + "/data/zydemo.zy");
  const ProgramRun r = run({"-s"}, {"ZY_FRAMES_LIMIT=100"});
  EXPECT_EQ(r.exitCode, 0) << r.errors;
  // Without the font the texts are not seen: said, not fatal.
  EXPECT_NE(r.errors.find("warning|sample|zydemo.zy holds no font A010015L: the game's texts are not shown\n"),
            std::string::npos)
      << r.errors;
}

// Databases that open but hold no level: the program ends at once, naming
// what is missing (it once waited for the level without end).
TEST_F(ProgramTest, DatabasesWithoutTheLevelEndTheProgram) {
  const struct {
    const char* files[5];
    const char* said;
  } cases[] = {
      {{"zydemo.zy"}, "error|sample|zydemo.zy holds no zone zone_owlift01, the game's level: it is not the game's\n"},
      {{"skrittle.zy", "psychotract.zy", "chunks.zy", "level.zy", "assets.zy"},
       "error|sample|the separate databases hold no zone zone_owlift01, the game's level: they are not the game's\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.files[0]);
    std::filesystem::remove_all(hostDir + "/data");
    std::filesystem::create_directories(hostDir + "/data");
    for (const char* file : c.files)
      if (file) emptyDatabase(file);
    const ProgramRun r = run({}, {"ZY_FRAMES_LIMIT=100"});
    EXPECT_EQ(r.exitCode, 1) << r.errors;
    EXPECT_NE(r.errors.find(c.said), std::string::npos) << r.errors;
  }
}

TEST_F(ProgramTest, TheStartButtonTogglesTheStatisticsLayer) {
#ifdef ZY_SYSTEM_ALLOC
  // Five whole runs take minutes at the sanitizer build's speed.
  GTEST_SKIP() << "runs in the default build";
#endif
  writeLevel();
  // The game phase begins near frame 60; each press holds start 4 frames.
  const char* const once = "0 plug\n80 buttons start\n84 buttons none\n";
  const char* const twice = "0 plug\n80 buttons start\n84 buttons none\n90 buttons start\n94 buttons none\n";
  struct Case {
    const char* option;
    const char* script;
    bool full;
  };
  const Case cases[] = {{"", "0 plug\n", false}, {"", once, true}, {"", twice, false}, {"-s", "0 plug\n", true},
                        {"-s", once, false}};
  int i = 0;
  for (const Case& c : cases) {
    const std::string script = hostDir + "/pad" + std::to_string(i) + ".txt";
    std::ofstream(script) << c.script;
    const std::string frames = hostDir + "/frames" + std::to_string(i++);
    std::filesystem::create_directories(frames);
    std::vector<std::string> args;
    if (*c.option) args.push_back(c.option);
    const ProgramRun r = run(args, {"ZY_FRAMES_LIMIT=110", "ZY_FRAMES_DIR=" + frames, "ZY_PAD_SCRIPT=" + script});
    ASSERT_EQ(r.exitCode, 0) << r.errors;
    // Compact shows one line; the full form fills the band below it.
    const int bright = statisticsBand(frames);
    ASSERT_GE(bright, 0) << "no frame read";
    if (c.full) {
      EXPECT_GT(bright, 500) << c.option << " " << c.script;
    } else {
      EXPECT_LT(bright, 20) << c.option << " " << c.script;
    }
  }
}
