// Platform start-up on a host boot and on a disc boot, the IOP module table,
// path mapping and device kinds.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ee/sif.h"
#include "iop/cdvdman.h"
#include "iop/iopmodule.h"
#include "iopmodules/discwell/discwell_harness.h"
#include "sys/ps2/discwellclient.h"
#include "sys/ps2/sysplatform.h"
#include "sys/ps2/sysstartup.h"

namespace {

int residentStart(int, char**) { return iop::RESIDENT_END; }

// Thirty-three loadable modules for the table's limit.
const char* const kFillers[] = {"fill00.irx", "fill01.irx", "fill02.irx", "fill03.irx", "fill04.irx", "fill05.irx",
                                "fill06.irx", "fill07.irx", "fill08.irx", "fill09.irx", "fill10.irx", "fill11.irx",
                                "fill12.irx", "fill13.irx", "fill14.irx", "fill15.irx", "fill16.irx", "fill17.irx",
                                "fill18.irx", "fill19.irx", "fill20.irx", "fill21.irx", "fill22.irx", "fill23.irx",
                                "fill24.irx", "fill25.irx", "fill26.irx", "fill27.irx", "fill28.irx", "fill29.irx",
                                "fill30.irx", "fill31.irx", "fill32.irx"};

void registerFillers() {
  static bool done = false;
  if (done) return;
  done = true;
  for (const char* name : kFillers) iop::ModuleRegistration(name, residentStart);
}

class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    sysStartupReset();
    sceSifRebootIop("test");
    hostDir_ = dwtest::makeTempDir("boot");
    setenv("ZY_HOST0_DIR", hostDir_.c_str(), 1);
  }
  void TearDown() override { sysStartupReset(); }

  std::string mapped(const char* path) {
    std::unique_ptr<char[]> m(sysMapPath(path));
    return m ? std::string(m.get()) : std::string("(null)");
  }

  std::string hostDir_;
};

TEST_F(Startup, HostBootRootsAtTheDirectoryAndStartsTheDiscServer) {
  iop::host::cdSetImage(nullptr, 0);
  const int reboots = sifRebootCount();
  sysStartup("data/game");
  EXPECT_EQ(sysBootMode(), SYS_BOOT_HOST);
  EXPECT_STREQ(sysRoot(), "host0:data/game");
  EXPECT_EQ(sifRebootCount(), reboots);  // a host boot does not reboot the IOP
  EXPECT_TRUE(DiscwellClient::isBound());
  ASSERT_EQ(sysLoadedIopModuleCount(), 3);
  EXPECT_STREQ(sysLoadedIopModule(0), "discwell.irx");
  EXPECT_STREQ(sysLoadedIopModule(1), "sio2man.irx");
  EXPECT_STREQ(sysLoadedIopModule(2), "mcman.irx");
  EXPECT_TRUE(iop::host::moduleLoaded("discwell.irx"));

  struct Case {
    const char* path;
    const char* expect;
  } cases[] = {
      {"root:/levels/a.dat", "host0:data/game/levels/a.dat"},
      {"$ROOT$/x", "host0:data/game/x"},
      {"c:/tmp/x", "host0:c:/tmp/x"},
      {"cdrom0:X", "(null)"},
      {"levels/a.dat", "(null)"},
      {"root:", "host0:data/game"},
      {"", "(null)"},
  };
  for (const Case& c : cases) EXPECT_EQ(mapped(c.path), c.expect) << c.path;
}

TEST_F(Startup, NullAndEmptyDirectoriesGiveTheBareHostDevice) {
  iop::host::cdSetImage(nullptr, 0);
  sysStartup(nullptr);
  EXPECT_STREQ(sysRoot(), "host0:");
  sysStartupReset();
  sysStartup("");
  EXPECT_STREQ(sysRoot(), "host0:");
  // A directory longer than the root buffer is cut to it. No module path
  // fits beside a root that long: the start-up keeps the modules it has
  // (a fresh IOP could not load its disc server, and the program ends).
  const std::string longDir(3000, 'd');
  sysStartup(longDir.c_str());
  EXPECT_EQ(std::strlen(sysRoot()), 1023u);
}

TEST_F(Startup, DiscBootRebootsTheIopAndLoadsModulesFromTheDisc) {
  const std::string src = hostDir_ + "/src";
  ::mkdir(src.c_str(), 0777);
  dwtest::writeFile(src + "/GAME.DAT", dwtest::randomBytes(3000, 1));
  const std::string image = dwtest::makeIso(src, hostDir_ + "/game.iso");
  struct Case {
    int discType;
    int bootMode;
  } cases[] = {{iop::SCECdPS2CD, SYS_BOOT_CD}, {iop::SCECdPS2DVD, SYS_BOOT_DVD}};
  for (const Case& c : cases) {
    sysStartupReset();
    iop::host::cdSetImage(image.c_str(), c.discType);
    const int reboots = sifRebootCount();
    sysStartup("ignored/on/a/disc");
    EXPECT_EQ(sysBootMode(), c.bootMode);
    EXPECT_EQ(sysDeviceKind(nullptr), c.bootMode);
    EXPECT_STREQ(sysRoot(), "cdrom0:");
    EXPECT_EQ(sifRebootCount(), reboots + 1);
    EXPECT_STREQ(sifLastRebootImage(), "cdrom0:\\IOP\\BIN\\IOPRP280.IMG;1");
    EXPECT_TRUE(DiscwellClient::isBound());
    EXPECT_TRUE(iop::host::moduleLoaded("discwell.irx"));
    // The module path: upper case after the device, backslashes.
    ASSERT_TRUE(sysLoadIopModule("padman.irx", 0, nullptr));
    EXPECT_STREQ(iop::host::lastLoadedPath(), "cdrom0:\\IOP\\BIN\\PADMAN.IRX");
    const int loaded = iop::host::loadedModuleCount();
    EXPECT_TRUE(sysLoadIopModule("padman.irx", 0, nullptr));  // already loaded: nothing loads
    EXPECT_EQ(iop::host::loadedModuleCount(), loaded);
    // The disc server reads the disc the platform booted from.
    SifRpcClientData_t cd{};
    ASSERT_TRUE(dwtest::startServer(cd, "discwell.irx"));
    EXPECT_TRUE(dwtest::open(cd, "cdrom0:\\GAME.DAT;1", discwell::MEDIA_DISC, 0).ok);
  }
}

TEST_F(Startup, ModuleTableHoldsThirtyTwoNames) {
  registerFillers();
  iop::host::cdSetImage(nullptr, 0);
  sysStartup("x");
  int loaded = sysLoadedIopModuleCount();
  EXPECT_FALSE(sysLoadIopModule("unknown.irx", 0, nullptr));  // reported, not recorded
  EXPECT_EQ(sysLoadedIopModuleCount(), loaded);
  for (const char* name : kFillers) {
    const bool ok = sysLoadIopModule(name, 0, nullptr);
    EXPECT_EQ(ok, loaded < 32) << name;
    if (ok) ++loaded;
  }
  EXPECT_EQ(sysLoadedIopModuleCount(), 32);
  EXPECT_TRUE(sysLoadIopModule("fill00.irx", 0, nullptr));  // known names still answer true
}

// Test programs reset the start-up before each test and start up again, all
// in one process: each start-up after a reset finds the IOP as a fresh boot
// has it (the last one's modules, their threads and servers gone), however
// many there are. More start-ups than the IOP has threads.
TEST_F(Startup, StartUpAfterAResetFindsAFreshIop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  iop::host::cdSetImage(nullptr, 0);
  EXPECT_EXIT(
      {
        for (int i = 0; i < 80; ++i) {
          sysStartupReset();
          sysStartup("");  // ends the program when the disc server cannot be bound
          if (!DiscwellClient::isBound()) std::_Exit(2);
          if (iop::host::loadedModuleCount() != 3) std::_Exit(3);
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(Startup, DeviceKinds) {
  iop::host::cdSetImage(nullptr, 0);
  sysStartup("x");
  struct Case {
    const char* path;
    int kind;
  } cases[] = {
      {nullptr, SYS_BOOT_HOST}, {"cdrom0:\\A.DAT", 2}, {"host0:a", 0}, {"mc00:save", 1},
      {"mc01:save", 1},         {"mc02:save", 4},      {"pfs0:x", 4},  {"HOST0:a", 4},
      {"", 4},
  };
  for (const Case& c : cases) EXPECT_EQ(sysDeviceKind(c.path), c.kind) << (c.path ? c.path : "null");
}

}  // namespace
