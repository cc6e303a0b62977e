// The television of a host run, shown live: the display read-out in an X11
// window, keys held in the window standing in for the pad, and the close
// request that ends a run (the window closed, or ZY_FRAMES_LIMIT shown
// frames reached).
//
// Settings come from the environment: ZY_DISPLAY ("window" opens a window
// on the X server of DISPLAY; "none", the default, opens nothing), plus the
// PNG frame settings of run/frames.h, which apply in either mode.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "hw/gs.h"
#include "run/frames.h"

union _XEvent;  // Xlib's event

namespace run {

// Pad state as the keys hold it, laid out as the pad stand-in keeps it.
struct PadKeys {
  uint16_t buttons = 0;                        // pressed bits (1 = pressed)
  uint8_t sticks[4] = {128, 128, 128, 128};    // right x, right y, left x, left y
};

// One row of the fixed key map: an X11 keysym and what it drives. A button
// row sets bits; a stick row pushes stick byte `stick` to `value` (0 or 255).
struct PadKeyBinding {
  unsigned long keysym;
  uint16_t button;        // 0 for a stick row
  int8_t stick;           // -1 for a button row
  uint8_t value;
};
extern const PadKeyBinding kPadKeyMap[];
extern const int kPadKeyMapSize;

// Keys held down, turned into pad state through the key map. Keys outside
// the map are ignored; two opposite stick keys held together centre the
// stick.
class PadKeyState {
 public:
  void press(unsigned long keysym) { set(keysym, true); }
  void release(unsigned long keysym) { set(keysym, false); }
  void releaseAll();
  PadKeys state() const;

 private:
  void set(unsigned long keysym, bool down);
  uint64_t held_ = 0;  // one bit per key-map row
};

// An X11 window that shows pictures and collects keys and the close.
class Window {
 public:
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Connects to the X server named displayName (null: DISPLAY) and maps a
  // width x height window. Null, with the reason in error, when it cannot.
  static std::unique_ptr<Window> open(const char* displayName, uint32_t width, uint32_t height, std::string& error);

  // Shows pic (the window takes its size), then takes pending events.
  void show(const gs::Picture& pic);
  // Takes pending events without waiting: keys, exposure, the close.
  void poll();
  // The window was closed (by its close button, destroyed, or its X server
  // connection lost); it shows nothing more.
  bool closed() const { return closed_; }
  PadKeys keys() const { return keys_.state(); }
  unsigned long id() const { return window_; }

 private:
  struct X;
  Window() = default;
  void handle(const _XEvent& event);
  void redraw();
  bool makeImage(uint32_t width, uint32_t height);
  void fill(const gs::Picture& pic);
  void lost();

  X* x_ = nullptr;
  unsigned long window_ = 0;
  uint32_t width_ = 0, height_ = 0;
  bool closed_ = false;
  bool shown_ = false;
  PadKeyState keys_;
};

struct DisplaySettings {
  bool window = false;   // ZY_DISPLAY=window
  FrameSettings frames;

  static DisplaySettings fromEnvironment();
};

// Every shown frame goes through here: PNG files (run/frames.h), the window
// when asked, the progress line when there is none (run/progress.h), and
// the count of shown frames behind the close request. A stop asked for by
// the host (run/outcome.h) raises the close too, and no frame is written
// after it.
class DisplayOutput {
 public:
  explicit DisplayOutput(const DisplaySettings& settings);
  ~DisplayOutput();
  DisplayOutput(const DisplayOutput&) = delete;
  DisplayOutput& operator=(const DisplayOutput&) = delete;

  // One frame was shown: reads the display out of gs into the files and the
  // window. Answers closeRequested().
  bool present(const gs::Gs& gs);
  // At the end of the run: writes what is queued and ends the progress
  // line; false if a frame could not be written.
  bool finish();
  // Takes the window's pending events (keys, the close) without a frame.
  void poll();
  // The close was asked for: the window closed or the frame limit reached.
  // It stays raised.
  bool closeRequested();
  // True once per close request: the display device posts one close event.
  bool takeCloseRequest();
  // False without a window; else the pad state the keys hold now.
  bool padKeys(PadKeys& out);

  uint64_t shownFrames();
  bool hasWindow();
  unsigned long windowId();  // 0 without a window

 private:
  void update();  // lock held

  // Recursive: a present that finds no memory ends the run, which
  // finishes the output from within the present.
  std::recursive_mutex lock_;
  DisplaySettings settings_;
  FrameOutput frames_;
  std::unique_ptr<Window> window_;
  gs::Picture picture_;
  bool closeRaised_ = false;
  bool closeTaken_ = false;
};

// The run's display output, made from the environment on first use (which
// opens the window when ZY_DISPLAY asks for it).
DisplayOutput& displayOutput();
// Closes the window and forgets the display output; for tests.
void displayOutputReset();
// Finishes the run's display output, when made (DisplayOutput::finish).
void displayOutputFinish();

// What the pad stand-in reads for port 0: false while no window is open
// (the pad script then rules); else the keys' pad state, fresh from the
// window's events. Never opens a window itself.
bool windowPadKeys(PadKeys& out);

}  // namespace run
