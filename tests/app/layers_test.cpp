// The image, text, log and statistics layers over the recording display.
extern "C" {
#include <hersheyfont.h>
}

#include "app/imagelayer.h"
#include "app/statslayer.h"
#include "app/textlayer.h"
#include "layer_fixture.h"
#include "support/allocsweep.h"

namespace {

using namespace apptest;

// Drives layers through their public handles, then checks the outcome on the implementation
// objects that implOf finds behind those handles. Setters record a change at once, while corners,
// blending and the log's joined text are read after screen->update(), which brings them up to
// date; the statistics tests call prepare() directly instead. Refusals are checked through the
// returned code, the last error and captured warnings. Statistics depend on elapsed time, so those
// tests step the clock by hand and count prepare() calls as frames.
const Color4b kWhite = {255, 255, 255, 255};
const Color4b kBlack = {0, 0, 0, 255};

// ---- image layers --------------------------------------------------------------------

class ImageLayers : public DrawnScreenTest {};

// A layer has four corners, so index 4 is the first one out of range. A getter with a bad index
// answers zeros, raises the last error and logs one warning; a setter returns the error code. The
// exact warning counts also show that no call logs twice.
TEST_F(ImageLayers, CornerIndexChecks) {
  TestLogger* warnings = captureChannel(Utils::LOG_WARNING);
  const Zy::ImageLayer l = Zy::ImageLayer::create(handle2, Zy::Shader(), Vec2f{10, 10}, Vec2f{100, 50},
                                                  Vec2f{0, 0}, kWhite, false);
  ASSERT_TRUE(l.isValid());
  EXPECT_EQ(l, Zy::ImageLayer::cast(l));
  Utils::clearLastError();
  const Vec2f uv = l.imageCoordinate(4);
  EXPECT_EQ(0.0f, uv.x);
  EXPECT_EQ(ZY_E_INVALIDARG, Utils::lastError());
  EXPECT_EQ(1u, warnings->countOf("cannot get image coordinate for index 4: index must be less than 4"));
  // The largest u32 must be refused by the same bound; the message prints it as a signed number,
  // hence -1.
  l.imageCoordinate((u32)-1);
  EXPECT_EQ(1u, warnings->countOf("cannot get image coordinate for index -1: index must be less than 4"));
  EXPECT_EQ(0u, l.color(7).a);
  EXPECT_EQ(1u, warnings->countOf("cannot get color for index 7: index must be less than 4"));
  EXPECT_EQ(ZY_E_INVALIDARG, l.setImageCoordinate(4, Vec2f{0, 0}));
  EXPECT_EQ(1u, warnings->countOf("cannot set image coordinate for index 4: index must be less than 4"));
  EXPECT_EQ(ZY_E_INVALIDARG, l.setColor(4, kWhite));
  EXPECT_EQ(1u, warnings->countOf("cannot set color for index 4: index must be less than 4"));
  // A null handle: zeros from the getters, 0 from the setters.
  EXPECT_EQ(ZY_OK, Zy::ImageLayer().setColor(1, kWhite));
  EXPECT_EQ(0u, Zy::ImageLayer().color(1).r);
}

// Corners are kept relative to the layer's anchor. With size 200 by 100 and anchor 0.5, the left
// edge is at -0.5 * 200 = -100 and the bottom edge at 100 - 0.5 * 100 = 50.
TEST_F(ImageLayers, CornersFollowTheRectangleAndBlendFollowsTheColours) {
  const Zy::ImageLayer l = Zy::ImageLayer::create(handle2, Zy::Shader(), Vec2f{100, 100}, Vec2f{200, 100},
                                                  Vec2f{0.5f, 0.5f}, kWhite, false);
  Zy::ZytImageLayer* impl = Zy::implOf<Zy::ZytImageLayer>(l);
  ASSERT_NE(nullptr, impl);
  screen->update();
  EXPECT_EQ(-100.0f, impl->quad().corner(0).position.x);
  EXPECT_EQ(50.0f, impl->quad().corner(2).position.y);
  EXPECT_FALSE(impl->quad().blended());
  // Moving the layer moves its transform, not its corners.
  l.setPosition(Vec2f{300, 300});
  screen->update();
  EXPECT_EQ(-100.0f, impl->quad().corner(0).position.x);
  // A new size does move the corners: -0.5 * 20 = -10 for the left edge.
  l.setSize(Vec2f{20, 10});
  screen->update();
  EXPECT_EQ(-10.0f, impl->quad().corner(0).position.x);
  // One corner with alpha below 255 is enough to need blending, but the quad learns of it only in
  // the next update, so the check before that update still finds it unblended.
  l.setColor(2, Color4b{255, 255, 255, 128});
  EXPECT_FALSE(impl->quad().blended());
  screen->update();
  EXPECT_TRUE(impl->quad().blended());
  l.setColor(2, kWhite);
  screen->update();
  EXPECT_FALSE(impl->quad().blended());
  EXPECT_EQ(ZY_OK, l.setImageCoordinate(0, Vec2f{0.5f, 0.5f}));
  EXPECT_EQ(0.5f, l.imageCoordinate(0).x);
}

// ---- text layers ---------------------------------------------------------------------

class TextLayers : public DrawnScreenTest {};

// The expected size is worked out independently from the font file: the glyph widths are summed in
// font units, scaled by text size over 38, and the border is added on both sides. For size 50 and
// border 3 the height is 50 + 2 * 3 = 56.
TEST_F(TextLayers, ATextLayerIsAsLargeAsItsText) {
  hershey_font* reference = hershey_jhf_font_load("/usr/share/hershey-fonts/rowmans.jhf");
  ASSERT_NE(nullptr, reference);
  float width = 0.0f;
  // The cast keeps the glyph index from going negative where char is signed.
  for (const char* c = "Loading"; *c; ++c) width += hershey_font_glyph(reference, (unsigned char)*c)->width;
  hershey_font_free(reference);
  const float border = 3.0f;
  const Zy::TextLayer t = Zy::TextLayer::create(handle2, "Loading", Zy::Object(), 50, 0, Vec2f{640, 512},
                                                Vec2f{0.5f, 0.5f}, kWhite, false, border);
  ASSERT_TRUE(t.isValid());
  EXPECT_NEAR(width * 50.0f / 38.0f + 2 * border, t.size().x, 1e-3);
  EXPECT_NEAR(50.0f + 2 * border, t.size().y, 1e-4);
  EXPECT_FALSE(t.font().isValid()) << "the vector font has no handle";
  EXPECT_EQ(50u, t.textSize());
  // The same text changes nothing, not even the screen's layout.
  screen->update();
  // Creation and the update may have touched this flag; clearing it makes the next check depend on
  // setText alone.
  screen->setLayoutChanged(false);
  EXPECT_EQ(ZY_OK, t.setText("Loading"));
  EXPECT_FALSE(screen->layoutChanged());
  EXPECT_EQ(ZY_OK, t.setText("Lo"));
  EXPECT_TRUE(screen->layoutChanged());
  EXPECT_STREQ("Lo", t.text().text());
  // Alignment moves the lines, not the layer.
  const Vec2f before = t.size();
  EXPECT_EQ(ZY_OK, t.setAlignment(2));
  EXPECT_EQ(before.x, t.size().x);
  EXPECT_EQ(ZY_OK, t.setTextSize(25));
  EXPECT_NEAR(25.0f + 2 * border, t.size().y, 1e-4);
  // Unlike the image layer's setters, which answer ZY_OK on a null handle, this one reports it.
  EXPECT_EQ(ZY_E_NULL_HANDLE, Zy::TextLayer().setText("x"));
}

// The line count is the height over the line height, 150 / 30 = 5. New lines enter at the bottom,
// so after three of them the two unused lines stay empty at the top, and every line, empty or not,
// ends in a newline.
TEST_F(TextLayers, TheDemosLogLayerKeepsFiveLines) {
  const Zy::LogLayer log = Zy::LogLayer::create(handle2, Zy::Object(), 30, 0, Vec2f{100, 524}, Vec2f{1180, 150},
                                                Vec2f{0, 1}, Color4b{200, 255, 200, 255}, false, 0.0f);
  ASSERT_TRUE(log.isValid());
  Zy::ZytLogLayer* impl = Zy::implOf<Zy::ZytLogLayer>(log);
  EXPECT_EQ(5u, impl->lineCount());
  for (const char* line : {"one", "two", "three"}) EXPECT_EQ(ZY_OK, log.addLine(line));
  screen->update();
  EXPECT_STREQ("\n\none\ntwo\nthree\n", impl->run().text().cStr());
  // A line refused memory for its copy answers so and moves no line.
  {
    allocsweep::Failing dry(1, true);
    EXPECT_EQ(ZY_E_OUTOFMEMORY, log.addLine("four"));
  }
  screen->update();
  EXPECT_STREQ("\n\none\ntwo\nthree\n", impl->run().text().cStr());
  EXPECT_EQ(30u, log.lineHeight());
  // A layer lower than a line keeps one.
  const Zy::LogLayer small = Zy::LogLayer::create(handle2, Zy::Object(), 30, 0, Vec2f{0, 0}, Vec2f{100, 20},
                                                  Vec2f{0, 0}, kWhite, false, 0.0f);
  // 20 / 30 gives no whole line, so the count is raised to 1.
  EXPECT_EQ(1u, Zy::implOf<Zy::ZytLogLayer>(small)->lineCount());
}

TEST_F(TextLayers, ALogLayerWithoutRoomForALineIsRefused) {
  // Mended: a height below twice the border underflowed the line count, a
  // line height of 0 divided by zero.
  Utils::clearLastError();
  EXPECT_FALSE(Zy::LogLayer::create(handle2, Zy::Object(), 0, 0, Vec2f{0, 0}, Vec2f{100, 100}, Vec2f{0, 0}, kWhite,
                                    false, 0.0f)
                   .isValid());
  EXPECT_EQ(ZY_E_INVALIDARG, Utils::lastError());
  // Cleared so that the second refusal has to raise its own error and cannot pass on the first
  // one's.
  Utils::clearLastError();
  // Here the border takes 2 * 8 = 16 of a height of 15, which leaves less than nothing for lines.
  // That is refused, while a small but positive height, as in the test above, still gets one line.
  EXPECT_FALSE(Zy::LogLayer::create(handle2, Zy::Object(), 10, 0, Vec2f{0, 0}, Vec2f{100, 15}, Vec2f{0, 0}, kWhite,
                                    false, 8.0f)
                   .isValid());
  EXPECT_EQ(ZY_E_INVALIDARG, Utils::lastError());
  EXPECT_EQ(0u, screen->layerCount()) << "nothing half made stays on the screen";
}

TEST_F(TextLayers, TheLoggerWritesLinesIntoTheLayer) {
  const Zy::LogLayer log = Zy::LogLayer::create(handle2, Zy::Object(), 30, 0, Vec2f{0, 0}, Vec2f{1000, 60},
                                                Vec2f{0, 0}, kWhite, false, 0.0f);
  Zy::ZytLogLayer* impl = Zy::implOf<Zy::ZytLogLayer>(log);
  ASSERT_EQ(2u, impl->lineCount());
  Zy::LogLayerLogger* logger = new Zy::LogLayerLogger(log);
  Utils::Log::global()->setChannelLogger(Utils::LOG_INFO, logger);
  const std::string longText(600, 'x');
  Utils::Log::writeNamed(nullptr, Utils::LOG_INFO, "application", 0, "here", 1, "%s", longText.c_str());
  Utils::Log::writeNamed(nullptr, Utils::LOG_INFO, "application", 0, "here", 2, "short %d", 7);
  EXPECT_EQ(479u, impl->line(0).length()) << "a line is cut at 479 characters";
  // Searched for as a substring, so the check does not depend on what the logger writes around the
  // message.
  EXPECT_NE(nullptr, std::strstr(impl->line(1).cStr(), "short 7"));
}

// The logger keeps its handle after the layer is destroyed. Both ways in are tried, a plain log
// line and a raised error, and the test passes only if each returns instead of recursing.
TEST_F(TextLayers, TheLoggerDropsLinesOnceItsLayerIsGone) {
  // Mended: writing through a dead handle raised an error, whose log line
  // came back to the logger without end.
  Zy::LogLayer log = Zy::LogLayer::create(handle2, Zy::Object(), 30, 0, Vec2f{0, 0}, Vec2f{1000, 60}, Vec2f{0, 0},
                                          kWhite, false, 0.0f);
  Zy::LogLayerLogger* logger = new Zy::LogLayerLogger(log);
  Utils::Log* global = Utils::Log::global();
  // Every channel, errors included, goes to this logger, so an error raised while it writes would
  // be routed straight back to it.
  for (int c = 0; c < Utils::LOG_CHANNEL_COUNT; ++c) global->setChannelLogger(c, logger);
  ASSERT_EQ(ZY_OK, log.destroy());
  EXPECT_EQ(0, Utils::Log::writeNamed(nullptr, Utils::LOG_ERROR, "application", -3, "here", 3, "after"));
  Utils::raiseError(ZY_E_NULL_HANDLE);
  // The standard logger takes the channels back, so later output no longer reaches a logger whose
  // layer is gone.
  for (int c = 0; c < Utils::LOG_CHANNEL_COUNT; ++c) global->setChannelLogger(c, Utils::StdLogger::shared());
}

// ---- statistics layers ---------------------------------------------------------------

class StatsLayers : public DrawnScreenTest {
protected:
  void SetUp() override {
    DrawnScreenTest::SetUp();
    // The first refresh counts the whole clock time as elapsed: make it
    // more than a second.
    eeClockStepSeconds(2.0);
  }
  Zy::StatsLayer create(u32 size = 40, float border = 0.0f) {
    return Zy::StatsLayer::create(handle2, Zy::Object(), size, Vec2f{100, 924}, Vec2f{0, 1}, kWhite, kBlack, false,
                                  border);
  }
  // Without a newline, find answers npos and substr returns the whole text, so this also works for
  // single-line values.
  static std::string firstLine(const ::String& text) {
    const std::string s = text.cStr();
    return s.substr(0, s.find('\n'));
  }
};

// 0xE9 is 1110 1001 in binary: five bits set, five labels. The height follows from that, 5 * 40 =
// 200 with no border.
TEST_F(StatsLayers, TheDemosMaskShowsFiveLabels) {
  const Zy::StatsLayer s = create();
  ASSERT_EQ(ZY_OK, s.setLineMask(0xE9));
  Zy::ZytStatsLayer* impl = Zy::implOf<Zy::ZytStatsLayer>(s);
  impl->prepare();
  EXPECT_STREQ("Frame rate:\nMemory:\nInstances:\nDraw:\nTimes:\n", impl->labels().text().cStr());
  EXPECT_STREQ(impl->labels().text().cStr(), impl->labelsShadow().text().cStr());
  EXPECT_EQ(1280.0f, s.size().x);
  EXPECT_EQ(200.0f, s.size().y);
  // The same mask again rebuilds nothing.
  impl->labels().setText("kept");
  ASSERT_EQ(ZY_OK, s.setLineMask(0xE9));
  impl->prepare();
  EXPECT_STREQ("kept", impl->labels().text().cStr());
}

// In compact form the height is the border alone, 2 * 6 = 12, with no label lines counted in.
TEST_F(StatsLayers, CompactShowsOnlyTheFrameRate) {
  const Zy::StatsLayer s = create(40, 6.0f);
  ASSERT_EQ(ZY_OK, s.setCompact(true));
  Zy::ZytStatsLayer* impl = Zy::implOf<Zy::ZytStatsLayer>(s);
  impl->prepare();
  EXPECT_EQ(1280.0f, s.size().x);
  EXPECT_EQ(12.0f, s.size().y);
  // The first prepare() only counts its frame; the second one refreshes and fills in the values.
  impl->prepare();
  EXPECT_EQ(std::string::npos, std::string(impl->values().text().cStr()).find('\n'));
  EXPECT_NE(std::string::npos, std::string(impl->values().text().cStr()).find(" fps"));
}

// A refresh comes before the frame calling it is counted. The second prepare() therefore
// refreshes, restarts the count and counts itself as 1; 89 more make 90. After the 1.5 second step
// the next call divides 90 by 1.5 and shows 60.00, its own frame left out.
TEST_F(StatsLayers, NinetyFramesInOneAndAHalfSecondsAreSixtyPerSecond) {
  const Zy::StatsLayer s = create();
  s.setLineMask(Zy::ZytStatsLayer::LINE_FRAME_RATE);
  // Tracking would append the longest frame time to the line, and the comparison below is with the
  // whole line.
  s.setTrackMaxFrameTime(false);
  Zy::ZytStatsLayer* impl = Zy::implOf<Zy::ZytStatsLayer>(s);
  impl->prepare();  // counts its frame only
  impl->prepare();  // refreshes at once, then counts
  for (int i = 0; i < 89; ++i) impl->prepare();
  ASSERT_EQ(90u, impl->frameCount());
  eeClockStepSeconds(1.5);
  impl->prepare();
  EXPECT_EQ("60.00 fps", firstLine(impl->values().text()));
  EXPECT_STREQ(impl->values().text().cStr(), impl->valuesShadow().text().cStr());
}

// Tracking is on unless switched off. After the first refresh, 40 frames of 20 ms and one of 250
// ms add up to 1.05 seconds, enough for a refresh that includes the long frame.
TEST_F(StatsLayers, TheLongestFrameJoinsTheFrameLine) {
  const Zy::StatsLayer s = create();
  s.setLineMask(Zy::ZytStatsLayer::LINE_FRAME_RATE);
  Zy::ZytStatsLayer* impl = Zy::implOf<Zy::ZytStatsLayer>(s);
  impl->prepare();
  impl->prepare();
  for (int i = 0; i < 40; ++i) {
    eeClockStepSeconds(0.02);
    impl->prepare();
  }
  eeClockStepSeconds(0.25);
  impl->prepare();
  // These add only 0.8 seconds, less than a refresh needs, so the line read below still comes from
  // the refresh at the long frame.
  for (int i = 0; i < 40; ++i) {
    eeClockStepSeconds(0.02);
    impl->prepare();
  }
  const std::string line = firstLine(impl->values().text());
  // The period's rate: the frames since the last refresh over its time.
  const size_t at = line.find(" MaxTime: 250.0ms (");
  ASSERT_NE(std::string::npos, at) << line;
  // The searched text is 19 characters long, so at + 19 is the first character inside the bracket.
  // The five characters there must repeat the rate that opens the line.
  EXPECT_EQ(line.substr(0, 5), line.substr(at + 19, 5)) << line;
  s.resetMaxFrameTime();
  // 60 * 20 ms is 1.2 seconds, so at least one refresh falls after the reset.
  for (int i = 0; i < 60; ++i) {
    eeClockStepSeconds(0.02);
    impl->prepare();
  }
  // The 250 ms frame is forgotten; the longest since the reset shows.
  EXPECT_NE(std::string::npos, firstLine(impl->values().text()).find(" MaxTime: 20.0ms (")) << impl->values().text().cStr();
}

// The size is given in bytes and shown in units of 1048576. Each rate is that size over its time:
// 2 / 1 = 2.00, 2 / 2 = 1.00 and 2 / 4 = 0.50. With an empty first name, the name and its dash are
// both left out.
TEST_F(StatsLayers, ClumpReport) {
  EXPECT_STREQ("A - B: 2.00Mb\nNet: 2.00 Read: 1.00 Restore: 0.50 (Mb/s)\nNet: 1.000 Read: 2.000 Restore: 4.000 (s)",
               Zy::ZytStatsLayer::clumpReportText("A", "B", 2.0f * 1048576.0f, 1.0f, 2.0f, 4.0f).cStr());
  EXPECT_EQ(0, std::strncmp("B: ", Zy::ZytStatsLayer::clumpReportText("", "B", 0, 1, 1, 1).cStr(), 3));
}

// Creating the layer registers it with the application's clump reactor, and releasing its
// resources takes it out again. The release is called on the implementation while the handle is
// still held, so impl is still there to ask about afterwards.
TEST_F(StatsLayers, TheLayerHearsLoadedClumpsUntilItsResourcesGo) {
  const Zy::StatsLayer s = create();
  Zy::ZytStatsLayer* impl = Zy::implOf<Zy::ZytStatsLayer>(s);
  EXPECT_TRUE(app->clumpReactor()->hasListener(impl));
  impl->releaseResources();
  EXPECT_FALSE(app->clumpReactor()->hasListener(impl));
}

}  // namespace
