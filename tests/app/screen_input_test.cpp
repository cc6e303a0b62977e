// The screen's input routing: event sequences against the four pointer
// focus modes, the keyboard focus with its focus events, the top layer
// hearing every event, and the game-pad cursor.
#include "layer_fixture.h"

namespace {

using namespace apptest;

// One listener for every layer: notes "<layer> <event>" in one log.
class Log : public Zy::PointerListener, public Zy::KeyboardListener {
public:
  void watch(TestLayer* layer, const char* name) {
    layer->addPointerListener(this);
    layer->addKeyboardListener(this);
    names.push_back(std::make_pair(Zy::handleFor<Zy::Layer>(layer->record()), std::string(name)));
  }
  void buttonPressed(const Zy::Layer& l, const Vec2f& local, const Vec2f&, u32) override { note(l, "press", &local); }
  void buttonReleased(const Zy::Layer& l, const Vec2f& local, const Vec2f&, u32) override {
    note(l, "release", &local);
  }
  void pointerMoved(const Zy::Layer& l, const Vec2f& local, const Vec2f&) override { note(l, "move", &local); }
  void pointerMovedBy(const Zy::Layer& l, const Vec2f&) override { note(l, "by"); }
  void pointerFocusChanged(const Zy::Layer& l, int gained) override { note(l, gained ? "focus+" : "focus-"); }
  void keyPressed(const Zy::Layer& l, int key) override { note(l, "key" + std::to_string(key)); }
  void keyReleased(const Zy::Layer& l, int key) override { note(l, "up" + std::to_string(key)); }
  void keyboardFocusChanged(const Zy::Layer& l, int gained) override { note(l, gained ? "keys+" : "keys-"); }
  void keyCharacter(const Zy::Layer& l, signed char c) override { note(l, std::string("char") + (char)c); }

  void note(const Zy::Layer& l, const std::string& what, const Vec2f* local = nullptr) {
    std::string name = "?";
    for (const auto& n : names)
      if (n.first == l) name = n.second;
    lines.push_back(name + " " + what);
    if (local) locals.push_back(*local);
  }
  std::string text() const {
    std::string s;
    for (const std::string& l : lines) s += (s.empty() ? "" : ", ") + l;
    return s;
  }

  std::vector<std::pair<Zy::Layer, std::string>> names;
  std::vector<std::string> lines;
  std::vector<Vec2f> locals;
};

Draw::InputEvent event(u32 kind, s32 w0 = 0, s32 w1 = 0, u32 buttons = 0) {
  Draw::InputEvent e = {};
  e.deviceClass = kind == 7 || kind == 8 || kind == 10 ? 2 : 1;
  e.kind = kind;
  e.payload[0] = (u32)w0;
  e.payload[1] = (u32)w1;
  e.payload[3] = buttons;
  return e;
}

// Pixels: A is the left half of the display, B the right half.
const s32 kOnA = 100, kOnB = 400, kY = 100;

class ScreenInput : public LayerTest {
protected:
  void SetUp() override {
    LayerTest::SetUp();
    a = layer(Vec2f{0, 0}, Vec2f{640, 1024});
    b = layer(Vec2f{640, 0}, Vec2f{640, 1024});
    log.watch(a, "A");
    log.watch(b, "B");
  }
  void addTop() {
    top = layer(Vec2f{0, 0}, Vec2f{1280, 1024}, Vec2f{0, 0}, true);
    log.watch(top, "T");
  }
  TestLayer *a = nullptr, *b = nullptr, *top = nullptr;
  Log log;
};

TEST_F(ScreenInput, PointerFocusModes) {
  struct Step {
    u32 kind;
    s32 x;
    u32 buttons;
  };
  const struct Case {
    u32 mode;
    std::vector<Step> steps;
    const char* expected;
    const char* focus;
  } cases[] = {
      // Manual: the focus stays where it was put (A here).
      {0, {{1, kOnB, 0}, {4, kOnB, 1}, {5, kOnB, 1}}, "A move, A press, A release", "A"},
      // Follow: the layer under the pointer.
      {1,
       {{1, kOnA, 0}, {1, kOnB, 0}, {4, kOnB, 1}, {5, kOnB, 1}},
       "A move, A focus-, B focus+, B move, B press, B release",
       "B"},
      // Click: a press moves the focus.
      {2, {{1, kOnB, 0}, {4, kOnB, 1}, {5, kOnA, 1}}, "A move, A focus-, B focus+, B press, B release", "B"},
      // Capture: press on A, move onto B, release: A hears the move and the
      // release, B becomes the focus after it.
      {3,
       {{1, kOnA, 0}, {4, kOnA, 1}, {1, kOnB, 1}, {5, kOnB, 1}},
       "A move, A press, A move, A release, A focus-, B focus+",
       "B"},
      // Capture without a button held follows like mode 1.
      {3, {{1, kOnB, 0}}, "A focus-, B focus+, B move", "B"},
  };
  for (const Case& c : cases) {
    screen->setPointerFocus(ZytOIDRef<>());
    screen->setPointerFocus(a->record());
    log.lines.clear();
    log.locals.clear();
    screen->setPointerFocusMode(c.mode);
    for (const Step& s : c.steps) screen->handleEvent(event(s.kind, s.x, kY, s.buttons));
    EXPECT_EQ(c.expected, log.text()) << "mode " << c.mode;
    EXPECT_EQ(std::string(c.focus) == "A" ? a->record() : b->record(), screen->pointerFocus()) << "mode " << c.mode;
    EXPECT_EQ(0u, screen->heldButtons());
  }
  // In the capture case the move onto B reached A in A's coordinates:
  // pixel 400 is screen x 800, A's local x 800.
  screen->setPointerFocusMode(3);
  screen->setPointerFocus(a->record());
  log.locals.clear();
  screen->handleEvent(event(4, kOnA, kY, 1));
  screen->handleEvent(event(1, kOnB, kY, 1));
  ASSERT_EQ(2u, log.locals.size());
  EXPECT_FLOAT_EQ(800.0f, log.locals[1].x);
  screen->handleEvent(event(5, kOnB, kY, 1));
}

TEST_F(ScreenInput, TheTopLayerHearsEveryEventAndIsNeverHit) {
  addTop();
  screen->setPointerFocusMode(1);
  screen->setKeyboardFocus(b->record());
  log.lines.clear();
  screen->handleEvent(event(1, kOnA, kY));
  screen->handleEvent(event(7, 33));
  screen->handleEvent(event(10, 'q'));
  screen->handleEvent(event(2, 3, 4));
  EXPECT_EQ("A focus+, A move, T move, B key33, T key33, B charq, T charq, A by, T by", log.text());
  // Kinds the screen makes itself, or does not know, go nowhere.
  log.lines.clear();
  for (u32 kind : {3u, 6u, 9u, 11u, 12u, 13u, 15u, 0x11u}) screen->handleEvent(event(kind, kOnA, kY));
  EXPECT_EQ("", log.text());
}

TEST_F(ScreenInput, KeyboardFocusChanges) {
  screen->setKeyboardFocus(a->record());
  screen->setKeyboardFocus(a->record());
  screen->setKeyboardFocus(b->record());
  screen->handleEvent(event(8, 5));
  EXPECT_EQ("A keys+, A keys-, B keys+, B up5", log.text());
  // The keyboard follows the pointer when asked.
  log.lines.clear();
  screen->setKeyboardFollowsPointer(1);
  screen->setPointerFocus(a->record());
  EXPECT_EQ("A focus+, B keys-, A keys+", log.text());
  // Removing the focus layer leaves no focus; it hears that it lost it.
  log.lines.clear();
  screen->removeLayer(a->record());
  EXPECT_EQ("A focus-, A keys-", log.text());
  EXPECT_TRUE(screen->keyboardFocus().isNull());
  EXPECT_TRUE(screen->pointerFocus().isNull());
}

TEST_F(ScreenInput, HitTestingIsStrictAndSkipsTransparentLayers) {
  Vec2f local;
  EXPECT_EQ(a->record(), screen->layerAt(Vec2f{10, 10}, &local));
  EXPECT_TRUE(screen->layerAt(Vec2f{640, 10}, &local).isNull()) << "the shared edge belongs to neither";
  screen->setLayoutChanged(false);
  b->setPointerTransparent(true);
  EXPECT_TRUE(screen->layoutChanged());
  EXPECT_TRUE(screen->layerAt(Vec2f{700, 10}, &local).isNull());
  screen->setLayoutChanged(false);
  b->setPosition(Vec2f{600, 0});
  EXPECT_FALSE(screen->layoutChanged()) << "a transparent layer's change does not retest the pointer";
}

TEST_F(ScreenInput, GamepadCursor) {
  TestLogger* errors = captureChannel(Utils::LOG_ERROR);
  // No pad without a display: the cursor is on, the mode is refused.
  EXPECT_EQ(ZY_E_INVALIDARG, screen->enableGamepadCursor(Vec2f{1.5f, 1.0f}, 1, 0));
  EXPECT_EQ(1u, errors->countOf("No gamepad found"));
  ASSERT_TRUE(screen->gamepadCursor());
  EXPECT_FLOAT_EQ(640.0f, screen->cursorPosition().x);
  EXPECT_FLOAT_EQ(512.0f, screen->cursorPosition().y);
  screen->setPointerFocusMode(1);
  // Motion without pass-through: only an absolute move at the cursor.
  // dx 100 at speed 1.5 is 150 pixels, 300 units; dy 10 pixels down is 20
  // units down.
  screen->handleEvent(event(2, 100, 10));
  EXPECT_FLOAT_EQ(940.0f, screen->cursorPosition().x);
  EXPECT_FLOAT_EQ(492.0f, screen->cursorPosition().y);
  EXPECT_EQ("B focus+, B move", log.text());
  // Pass-through: the relative event also reaches the focus.
  log.lines.clear();
  screen->setCursorModes(1, 1);
  screen->handleEvent(event(2, 1, 0));
  EXPECT_EQ("B move, B by", log.text());
  // The cursor stays on the screen whatever the motion.
  for (const auto& d : std::vector<std::pair<s32, s32>>{{100000, 100000}, {-100000, -100000}, {5000, -7000}}) {
    screen->handleEvent(event(2, d.first, d.second));
    const Vec2f c = screen->cursorPosition();
    EXPECT_TRUE(c.x >= 0.0f && c.x <= 1280.0f && c.y >= 0.0f && c.y <= 1024.0f) << c.x << ", " << c.y;
  }
  // Button events take the cursor's position.
  screen->setCursorPosition(Vec2f{100, 100});
  log.lines.clear();
  screen->handleEvent(event(4, 9999, 9999, 1));
  EXPECT_EQ("A press", log.text());
}

TEST_F(ScreenInput, ADisplayResizeChangesTheScaleAtOnce) {
  Draw::InputEvent e = event(14, 320, 256);
  screen->handleEvent(e);
  EXPECT_FLOAT_EQ(4.0f, screen->scale().x);
  EXPECT_FLOAT_EQ(4.0f, screen->scale().y);
  EXPECT_TRUE(screen->displayResizePending());
}

}  // namespace
