/*
 * Shows the GS picture in an X11 window, turns key events into pad state and keeps the process's
 * display output. DisplayOutput::present gives a frame to the frame writer, then to the window or,
 * in a headless run, to a progress line, and last checks whether the run should close.
 * Window::poll drains the X events on the calling thread; key and close queries go through it
 * first, so their answers are current. A DisplayOutput guards its window and frames with a
 * recursive lock, while the global pointer and the list of progress lines have locks of their own.
 */
#include "run/window.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hw/hostmem.h"
#include "run/outcome.h"
#include "run/progress.h"
#include "run/sound.h"

namespace run {

// Keysyms (X11's published values) of the keys the map uses.
const PadKeyBinding kPadKeyMap[] = {
    {0xFF52, 0x1000, -1, 0}, {0xFF54, 0x4000, -1, 0},  // Up, Down
    {0xFF51, 0x8000, -1, 0}, {0xFF53, 0x2000, -1, 0},  // Left, Right
    {'z', 0x0040, -1, 0},    {'x', 0x0020, -1, 0},     // cross, circle
    {'a', 0x0080, -1, 0},    {'s', 0x0010, -1, 0},     // square, triangle
    {0xFF0D, 0x0800, -1, 0}, {0xFF8D, 0x0800, -1, 0},  // Return, keypad Enter: start
    {' ', 0x0100, -1, 0},                              // select
    {'q', 0x0004, -1, 0},    {'w', 0x0008, -1, 0},     // L1, R1
    {'e', 0x0001, -1, 0},    {'r', 0x0002, -1, 0},     // L2, R2
    {'j', 0, 2, 0},          {'l', 0, 2, 255},         // left stick x
    {'i', 0, 3, 0},          {'k', 0, 3, 255},         // left stick y
    {'f', 0, 0, 0},          {'h', 0, 0, 255},         // right stick x
    {'t', 0, 1, 0},          {'g', 0, 1, 255},         // right stick y
};
const int kPadKeyMapSize = int(sizeof kPadKeyMap / sizeof kPadKeyMap[0]);
static_assert(sizeof kPadKeyMap / sizeof kPadKeyMap[0] <= 64, "one bit per key-map row");

// held_ has a bit for each row of the map, not for each button. With Return and keypad Enter both
// held, releasing one leaves the other's bit, and start stays down. The loop does not stop at a
// match, so a key may appear in several rows.
void PadKeyState::set(unsigned long keysym, bool down) {
  if (keysym >= 'A' && keysym <= 'Z') keysym += 'a' - 'A';  // shifted letters
  for (int i = 0; i < kPadKeyMapSize; ++i) {
    if (kPadKeyMap[i].keysym != keysym) continue;
    if (down) held_ |= uint64_t(1) << i;
    else held_ &= ~(uint64_t(1) << i);
  }
}

void PadKeyState::releaseAll() { held_ = 0; }

PadKeys PadKeyState::state() const {
  PadKeys k;
  bool low[4] = {}, high[4] = {};
  for (int i = 0; i < kPadKeyMapSize; ++i) {
    if (!(held_ >> i & 1)) continue;
    const PadKeyBinding& b = kPadKeyMap[i];
    if (b.stick < 0) k.buttons |= b.button;
    else if (b.value == 0) low[b.stick] = true;
    else high[b.stick] = true;
  }
  // Opposite keys cancel out: 'j' alone gives 0, 'l' alone 255, and both or neither the centre,
  // 128.
  for (int s = 0; s < 4; ++s) k.sticks[s] = low[s] == high[s] ? 128 : low[s] ? 0 : 255;
  return k;
}

// ---------------------------------------------------------------------------

namespace {

// Replaces Xlib's default handler, which would exit the process. Xlib ignores the value returned.
int onXError(Display* dpy, XErrorEvent* e) {
  // A window destroyed by another client can still be drawn to once before
  // its DestroyNotify arrives.
  if (e->error_code == BadWindow || e->error_code == BadDrawable) return 0;
  char text[128];
  XGetErrorText(dpy, e->error_code, text, sizeof text);
  std::fprintf(stderr, "window: X error: %s (request %d)\n", text, e->request_code);
  return 0;
}

// When this returns, Xlib calls the exit handler set for the display, here onIoExit. Without that
// one it would exit the process.
int onIoError(Display*) {
  std::fprintf(stderr, "window: connection to the X server lost\n");
  return 0;
}

// A lost server connection ends the window, not the program.
void onIoExit(Display*, void* lost) { static_cast<std::atomic<bool>*>(lost)->store(true); }

// The test for zero ends the loop for an empty mask, which gives 0. A mask of 0xF800 gives 11.
int lowestBit(unsigned long mask) {
  int n = 0;
  while (mask && !(mask & 1)) mask >>= 1, ++n;
  return n;
}

int bitCount(unsigned long mask) {
  int n = 0;
  // mask & (mask - 1) clears the lowest set bit, so the loop runs once for each set bit: 5 times
  // for 0xF800.
  for (; mask; mask &= mask - 1) ++n;
  return n;
}

// One channel byte placed into a visual's mask.
struct Channel {
  int shift = 0, bits = 8;
  explicit Channel(unsigned long mask) : shift(lowestBit(mask)), bits(bitCount(mask)) {}
  unsigned long place(uint8_t c) const {
    // A narrow channel keeps the high bits of c, a wide one gets zeros below them. With mask
    // 0xF800 (shift 11, 5 bits), 200 becomes 200 >> 3 = 25, placed as 0xC800.
    const unsigned long v = bits <= 8 ? c >> (8 - bits) : (unsigned long)c << (bits - 8);
    return v << shift;
  }
};

}  // namespace

struct Window::X {
  Display* dpy = nullptr;
  Visual* visual = nullptr;
  int depth = 0;
  GC gc = nullptr;
  XImage* image = nullptr;
  Atom wmProtocols = 0, wmDelete = 0;
  // False once the window is destroyed, by this program or another client, so that the destructor
  // does not destroy it a second time.
  bool windowAlive = false;
  // Set by onIoExit through a raw pointer given to Xlib, so this object must outlive the
  // connection.
  std::atomic<bool> lost{false};
};

std::unique_ptr<Window> Window::open(const char* displayName, uint32_t width, uint32_t height, std::string& error) {
  if (width == 0 || height == 0) {
    error = "a window needs a size";
    return nullptr;
  }
  Display* dpy = XOpenDisplay(displayName);
  if (!dpy) {
    error = std::string("cannot open X display \"") + XDisplayName(displayName) + "\"";
    return nullptr;
  }
  const int screen = DefaultScreen(dpy);
  Visual* visual = DefaultVisual(dpy, screen);
  const int depth = DefaultDepth(dpy, screen);
  // fill() builds pixels from the red, green and blue masks, which only a visual with fixed masks
  // can take.
  if (visual->c_class != TrueColor || depth < 15) {
    XCloseDisplay(dpy);
    error = "the X display has no true-colour default visual";
    return nullptr;
  }
  // These two handlers serve the whole process, whereas the exit handler set below belongs to this
  // display and needs the address of x.lost.
  XSetErrorHandler(onXError);
  XSetIOErrorHandler(onIoError);

  std::unique_ptr<Window> w(new (std::nothrow) Window);
  X* made = w ? new (std::nothrow) X : nullptr;
  if (!made) {
    XCloseDisplay(dpy);
    error = "out of memory";
    return nullptr;
  }
  // From here on w owns the connection through x_: a failing return destroys w, whose destructor
  // closes the display. The returns above have to close it themselves.
  w->x_ = made;
  X& x = *made;
  x.dpy = dpy;
  x.visual = visual;
  x.depth = depth;
  XSetIOErrorExitHandler(dpy, onIoExit, &x.lost);
  Bool detectable = False;
  XkbSetDetectableAutoRepeat(dpy, True, &detectable);  // held keys give no release-press pairs

  const unsigned long black = BlackPixel(dpy, screen);
  w->window_ = XCreateSimpleWindow(dpy, RootWindow(dpy, screen), 0, 0, width, height, 0, black, black);
  x.windowAlive = true;
  XSelectInput(dpy, w->window_,
               KeyPressMask | KeyReleaseMask | ExposureMask | StructureNotifyMask | FocusChangeMask);
  XStoreName(dpy, w->window_, "zyengine");
  x.wmProtocols = XInternAtom(dpy, "WM_PROTOCOLS", False);
  x.wmDelete = XInternAtom(dpy, "WM_DELETE_WINDOW", False);
  // Asks the window manager to send a ClientMessage when the user closes the window, instead of
  // cutting the connection; handle() answers it.
  XSetWMProtocols(dpy, w->window_, &x.wmDelete, 1);
  x.gc = XCreateGC(dpy, w->window_, 0, nullptr);
  if (!w->makeImage(width, height)) {
    error = "cannot make an image of the window's size";
    return nullptr;
  }
  XMapWindow(dpy, w->window_);
  // Waits until the server has processed the requests so far, so that a connection lost during the
  // set-up shows in x.lost before the window is handed out.
  XSync(dpy, False);
  if (x.lost) {
    error = "the X server went away";
    return nullptr;
  }
  return w;
}

// The connection closes after the image, context and window are released, and x_ goes last because
// Xlib holds a pointer to its lost flag.
Window::~Window() {
  if (!x_) return;
  if (x_->image) XDestroyImage(x_->image);  // frees the pixels too
  if (x_->gc) XFreeGC(x_->dpy, x_->gc);  // frees the client side even when the server is gone
  if (!x_->lost && x_->windowAlive) XDestroyWindow(x_->dpy, window_);
  XCloseDisplay(x_->dpy);
  delete x_;
}

// The new image is complete before the old one goes, and width_ and height_ change together with
// it. After a failure all three still match.
bool Window::makeImage(uint32_t width, uint32_t height) {
  XImage* im = XCreateImage(x_->dpy, x_->visual, unsigned(x_->depth), ZPixmap, 0, nullptr, width, height, 32, 0);
  if (!im) return false;
  // Xlib worked out bytes_per_line with rows padded to 32 bits: 641 pixels of 16 bits take 1282
  // bytes, padded to 1284. The pixels come from calloc because XDestroyImage releases them with
  // free.
  im->data = static_cast<char*>(std::calloc(size_t(im->bytes_per_line) * height, 1));
  if (!im->data) {
    XDestroyImage(im);
    return false;  // the old image stays
  }
  if (x_->image) XDestroyImage(x_->image);
  x_->image = im;
  width_ = width;
  height_ = height;
  return true;
}

// Reads width_ by height_ pixels of three bytes each, so pic must have the image's size; show()
// sees to that before the call.
void Window::fill(const gs::Picture& pic) {
  XImage* im = x_->image;
  const Channel r(im->red_mask), g(im->green_mask), b(im->blue_mask);
  // Only this layout can be stored as whole host words. For other depths and byte orders XPutPixel
  // does the packing, more slowly.
  const bool direct = im->bits_per_pixel == 32 && im->byte_order == LSBFirst;  // the host is little-endian
  for (uint32_t y = 0; y < height_; ++y) {
    const uint8_t* src = pic.pixel(0, y);
    uint32_t* row = reinterpret_cast<uint32_t*>(im->data + size_t(y) * im->bytes_per_line);
    for (uint32_t px = 0; px < width_; ++px, src += 3) {
      const unsigned long v = r.place(src[0]) | g.place(src[1]) | b.place(src[2]);
      if (direct) row[px] = uint32_t(v);
      else XPutPixel(im, int(px), int(y), v);
    }
  }
}

void Window::redraw() {
  // Until the first picture an Expose draws nothing, and the window keeps its black background.
  if (closed_ || !shown_) return;
  XPutImage(x_->dpy, window_, x_->gc, x_->image, 0, 0, 0, 0, width_, height_);
  XFlush(x_->dpy);
}

// Each way out polls, so keys and a close request are handled even when there is no picture to
// draw or no image could be made.
void Window::show(const gs::Picture& pic) {
  if (closed_ || pic.width() == 0 || pic.height() == 0) return poll();
  if (pic.width() != width_ || pic.height() != height_) {
    if (!makeImage(pic.width(), pic.height())) {
      std::fprintf(stderr, "window: cannot make a %ux%u image\n", pic.width(), pic.height());
      return poll();
    }
    // makeImage has already stored the new size, so the window follows the picture: 640x448
    // becomes 640x512 when such a picture comes.
    XResizeWindow(x_->dpy, window_, width_, height_);
  }
  fill(pic);
  shown_ = true;
  redraw();
  poll();
}

// Serves a closed window as well as a lost server. No key release will arrive afterwards, so held
// keys are let go here. Calling it again changes nothing.
void Window::lost() {
  closed_ = true;
  keys_.releaseAll();
}

void Window::poll() {
  // XNextEvent blocks on an empty queue, so XPending has to come first. closed_ is tested again on
  // each turn because handle() may have closed the window.
  while (!closed_ && !x_->lost && XPending(x_->dpy) > 0) {
    XEvent e;
    XNextEvent(x_->dpy, &e);
    handle(e);
  }
  if (x_->lost) lost();
}

void Window::handle(const XEvent& e) {
  switch (e.type) {
    // Index 0 is the key's unshifted symbol, so a press and its release match even when Shift
    // changes between them.
    case KeyPress: keys_.press(XLookupKeysym(const_cast<XKeyEvent*>(&e.xkey), 0)); break;
    case KeyRelease: keys_.release(XLookupKeysym(const_cast<XKeyEvent*>(&e.xkey), 0)); break;
    case FocusOut: keys_.releaseAll(); break;  // releases would go elsewhere
    case Expose:
      // count is the number of Expose events still to follow; one full redraw at the last of them
      // is enough.
      if (e.xexpose.count == 0) redraw();
      break;
    case ClientMessage:
      if (e.xclient.message_type == x_->wmProtocols && Atom(e.xclient.data.l[0]) == x_->wmDelete) {
        // lost() sets closed_, which ends the loop in poll(), so the DestroyNotify caused by the
        // next call is not handled.
        lost();
        XDestroyWindow(x_->dpy, window_);
        x_->windowAlive = false;
        XFlush(x_->dpy);
      }
      break;
    case DestroyNotify:
      if (e.xdestroywindow.window == window_) {
        x_->windowAlive = false;
        lost();
      }
      break;
    default: break;
  }
}

// ---------------------------------------------------------------------------

namespace {

// The progress lines of headless display outputs, kept apart from them: a
// display output is made on the engine heap, whose figures the statistics
// layer shows, so its size must not change with what the host adds.
struct Progress {
  // Only compared as a key, not followed.
  const DisplayOutput* display;
  // Owned by the list; setProgress deletes it.
  ProgressLine* line;
};
// Guards the list alone. present() and finish() use the line they found under the display's own
// lock_.
std::mutex gProgressLock;
hostmem::Vector<Progress>& progressLines() { return hostmem::kept<hostmem::Vector<Progress>>(); }

ProgressLine* progressOf(const DisplayOutput* d) {
  const std::lock_guard<std::mutex> hold(gProgressLock);
  for (const Progress& p : progressLines())
    if (p.display == d) return p.line;
  return nullptr;
}

// Gives d the line (null: none), deleting the one it had.
void setProgress(const DisplayOutput* d, ProgressLine* line) {
  const std::lock_guard<std::mutex> hold(gProgressLock);
  hostmem::Vector<Progress>& lines = progressLines();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].display != d) continue;
    delete lines[i].line;
    lines.erase(lines.begin() + long(i));
    break;
  }
  if (line) lines.push_back(Progress{d, line});
}

// Writes the progress text, when there is any.
void tell(const hostmem::String& text) {
  if (text.empty()) return;
  std::fputs(text.c_str(), stderr);
  // Text without a final newline leaves the cursor on the progress line; the flag records that.
  setProgressLineOpen(text.back() != '\n');
}

}  // namespace

DisplaySettings DisplaySettings::fromEnvironment() {
  DisplaySettings s;
  s.frames = FrameSettings::fromEnvironment();
  // Unset, empty and "none" quietly mean no window. Another unknown value means the same but is
  // told on stderr.
  const char* m = std::getenv("ZY_DISPLAY");
  if (m && std::strcmp(m, "window") == 0) s.window = true;
  else if (m && *m && std::strcmp(m, "none") != 0)
    std::fprintf(stderr, "ZY_DISPLAY=%s: expected window or none; no window\n", m);
  return s;
}

DisplayOutput::DisplayOutput(const DisplaySettings& settings) : settings_(settings), frames_(settings.frames) {
  if (settings.window) {
    std::string error;
    window_ = Window::open(nullptr, 640, 448, error);
    // The run was asked to show itself: without the window it would run
    // headless with no end.
    if (!window_) hostFailure("ZY_DISPLAY=window: no window: %s", error.c_str());
  }
  // Also reached after a failed open: window_ is then null, and the output gets a progress line
  // like a headless one. Descriptor 2 is tested because tell() writes to stderr.
  if (!window_) {
    setProgress(this, makeOrEnd<ProgressLine>("the progress line", isatty(2) == 1, settings.frames.dir.c_str(),
                                              settings.frames.limit, soundDestination()));
  }
}

// The list is keyed by address, so an entry left behind could be taken for that of a later output
// at the same address.
DisplayOutput::~DisplayOutput() { setProgress(this, nullptr); }

// Raises the close once and leaves it raised, so the queued frames are finished here a single
// time. The caller holds lock_.
void DisplayOutput::update() {
  if (closeRaised_) return;
  if (frames_.closeRequested() || (window_ && window_->closed()) || stopRequested()) {
    closeRaised_ = true;
    // The run ends: what is queued is written now.
    frames_.finishWriting();
  }
}

// Returns true once the run should close. The frame goes to frames_ first, so the count told and
// the close check in update() already take it in.
bool DisplayOutput::present(const gs::Gs& gs) {
  const std::lock_guard<std::recursive_mutex> guard(lock_);
  frames_.present(gs, !stopRequested());
  if (window_ && !window_->closed()) {
    if (gs.readOut(picture_)) window_->show(picture_);
    else window_->poll();
  }
  // The count stays where the close found it.
  ProgressLine* progress = closeRaised_ ? nullptr : progressOf(this);
  if (progress) {
    // The steady clock does not jump when the host's time of day is set, so the interval between
    // lines holds.
    const double now =
        std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    tell(progress->shown(frames_.shownFrames(), now));
  }
  update();
  return closeRaised_;
}

// Writes out the queued frames before the last progress text. The result is that of the frame
// writing alone.
bool DisplayOutput::finish() {
  const std::lock_guard<std::recursive_mutex> guard(lock_);
  const bool written = frames_.finishWriting();
  if (ProgressLine* progress = progressOf(this)) tell(progress->finish());
  return written;
}

void DisplayOutput::poll() {
  const std::lock_guard<std::recursive_mutex> guard(lock_);
  if (window_) window_->poll();
  update();
}

// Answers true at each call once the close is raised, unlike takeCloseRequest(), which does so for
// one caller only.
bool DisplayOutput::closeRequested() {
  poll();
  const std::lock_guard<std::recursive_mutex> guard(lock_);
  return closeRaised_;
}

bool DisplayOutput::takeCloseRequest() {
  poll();
  const std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!closeRaised_ || closeTaken_) return false;
  closeTaken_ = true;
  return true;
}

// False without a window or after it closed, with out untouched. Polling first makes the keys
// those of this moment.
bool DisplayOutput::padKeys(PadKeys& out) {
  const std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!window_) return false;
  window_->poll();
  update();
  if (window_->closed()) return false;
  out = window_->keys();
  return true;
}

uint64_t DisplayOutput::shownFrames() {
  const std::lock_guard<std::recursive_mutex> guard(lock_);
  return frames_.shownFrames();
}

bool DisplayOutput::hasWindow() {
  const std::lock_guard<std::recursive_mutex> guard(lock_);
  return window_ != nullptr;
}

unsigned long DisplayOutput::windowId() {
  const std::lock_guard<std::recursive_mutex> guard(lock_);
  return window_ ? window_->id() : 0;
}

namespace {

std::mutex gDisplayLock;
std::atomic<DisplayOutput*> gDisplay{nullptr};

}  // namespace

// The first load spares later callers the lock. The second, under the lock, finds an output that
// another thread made in the meantime, so that only one is made. The pointer is stored after
// construction, so no thread sees a half-made object.
DisplayOutput& displayOutput() {
  if (DisplayOutput* d = gDisplay.load()) return *d;
  std::lock_guard<std::mutex> guard(gDisplayLock);
  if (!gDisplay.load()) {
    hostmem::Scope host;
    DisplayOutput* made = new (std::nothrow) DisplayOutput(DisplaySettings::fromEnvironment());
    if (!made) hostOutOfMemory("the display output");
    gDisplay.store(made);
  }
  return *gDisplay.load();
}

// The pointer is cleared before the object is deleted, and the next displayOutput() makes a new
// one from the environment. References obtained earlier must not be used after this.
void displayOutputReset() {
  std::lock_guard<std::mutex> guard(gDisplayLock);
  delete gDisplay.exchange(nullptr);
}

// Uses the pointer directly, because displayOutput() would make an output, perhaps with a window,
// just to finish it.
void displayOutputFinish() {
  if (DisplayOutput* d = gDisplay.load()) d->finish();
}

// Likewise makes no output: before the first displayOutput() there are no window keys, and the
// answer is false.
bool windowPadKeys(PadKeys& out) {
  DisplayOutput* d = gDisplay.load();
  return d && d->padKeys(out);
}

}  // namespace run
