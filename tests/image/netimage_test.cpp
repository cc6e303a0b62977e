// Codecs chosen by the content type of file streams.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "image/formats.h"
#include "imagetest.h"
#include "iop/cdvdman.h"
#include "sys/ps2/discwellclient.h"
#include "sys/ps2/sysplatform.h"
#include "sys/ps2/sysstartup.h"

using namespace Image;
using namespace ImageTest;

// Opens image files by name and checks that the extension picks the codec, for reading and for
// writing. The fixture restarts the system with the host0 device pointed at a work directory, so
// the code under test and the command line tools see the same files. ZY_HOST0_DIR is set before
// sysStartup, and the inputs are written once the file client is bound.
class ImageFiles : public ::testing::Test {
protected:
  void SetUp() override {
    sysStartupReset();
    dir_ = workDir();
    setenv("ZY_HOST0_DIR", dir_.c_str(), 1);
    iop::host::cdSetImage(nullptr, 0);
    sysStartup("");
    ASSERT_TRUE(DiscwellClient::isBound());
    writeInputs(dir_);
    // The .gif and the name without a dot are copies of a good PNG, so their refusal can come from
    // the name alone. bad.png is the reverse: its extension fits but it holds PPM data.
    ASSERT_TRUE(run("cd " + dir_ + " && pnmtopng -force rgb.ppm > pic.png && cp pic.png pic.gif && cp pic.png nodot && "
                    "ppmtobmp -bpp=24 rgb.ppm > pic.bmp && cp rgb.ppm bad.png"));
  }
  void TearDown() override { sysStartupReset(); }

  std::string dir_;
};

TEST_F(ImageFiles, SourcesByExtension) {
  for (const char* name : {"host0:pic.png", "host0:pic.bmp"}) {
    SCOPED_TRACE(name);
    // The object arrives without a reference; this retain makes the count 1, and the release below
    // ends it.
    Source* source = Utils::retainObject(openSourceFile(name));
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(source->refCount(), 1u);
    EXPECT_EQ(source->width(), 13u);
    Pixmap* map = Utils::retainObject(new Pixmap(source->width(), source->height(), source->format()));
    EXPECT_TRUE(source->read(map, 0));
    EXPECT_TRUE(source->isOpen());
    const Pnm pnm = readPnm(dir_ + "/rgb.ppm");
    for (unsigned y = 0; y < 7; ++y)
      for (unsigned x = 0; x < 13; ++x) EXPECT_EQ(pixelFromTop(map, x, y), pnm.colour(x, y));
    Utils::releaseObject(map);
    Utils::releaseObject(source);
  }
  EXPECT_EQ(openSourceFile("host0:nodot"), nullptr);
  EXPECT_EQ(openSourceFile("host0:pic.gif"), nullptr);
  EXPECT_EQ(openSourceFile("host0:missing.png"), nullptr);
  EXPECT_EQ(openSourceFile("host0:bad.png"), nullptr);
}

TEST_F(ImageFiles, DestinationsByExtension) {
  Pixmap* map = Utils::retainObject(new Pixmap(5, 4, getFormat(5)));
  // The largest colour is 19 * 0x0A0B0C = 0xBED1E4: no byte carries into the next, so the 20
  // pixels stay distinct and opaque.
  for (int i = 0; i < 20; ++i) map->format()->setPixel(i % 5, i / 5, 0xFF000000u | (u32)i * 0x0A0B0C, map);
  for (const char* name : {"out.png", "out.bmp"}) {
    SCOPED_TRACE(name);
    Destination* dest = Utils::retainObject(openDestinationFile((std::string("host0:") + name).c_str(), map));
    ASSERT_NE(dest, nullptr);
    // The outcome of write is read through status.
    dest->write();
    EXPECT_EQ(dest->status(), ZY_OK);
    Utils::releaseObject(dest);
    unsigned w = 0, h = 0;
    const std::vector<unsigned> back = pillowPixels(dir_ + "/" + name, &w, &h);
    ASSERT_EQ(back.size(), 20u);
    for (unsigned i = 0; i < 20; ++i) EXPECT_EQ(back[i], pixelFromTop(map, i % 5, i / 5));
  }
  ASSERT_TRUE(run("pngcheck -q " + dir_ + "/out.png"));
  EXPECT_EQ(openDestinationFile("host0:out.tga", map), nullptr);
  EXPECT_EQ(openDestinationFile("host0:out", map), nullptr);
  Utils::releaseObject(map);
}
