/*
 * Models two pad ports whose behaviour follows a script timed in frames of EE time. Nothing runs
 * in the background: the calls that query an open port go through withPort, which first brings the
 * port up to the current frame with advance and then runs the query under the pad lock. Each port
 * keeps its own position in the shared script, counted from its opening. stateOf derives the port
 * state from the plug time and the pending request.
 */
#include "ee/libpad.h"

#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "ee/eeclock.h"
#include "ee/libgraph.h"
#include "hw/hostmem.h"
#include "iop/iopmodule.h"
#include "run/window.h"

namespace {

constexpr int kPorts = 2;

struct Port {
  bool open = false;
  uint64_t openFrame = 0;
  size_t next = 0;            // next script event
  bool plugged = false;
  uint64_t plugFrame = 0;
  bool error = false;
  bool analog = false;
  int digitalId = PAD_ID_DIGITAL;
  // How the next mode request will be answered; it holds until a script event changes it or the
  // port is opened anew.
  int modeAnswer = PadScriptEvent::MODE_ACCEPT;
  int request = PAD_REQ_COMPLETE;
  bool requestFails = false;
  uint64_t requestFrame = 0;
  uint16_t buttons = 0;
  uint8_t sticks[4] = {128, 128, 128, 128};
};

struct Pads {
  std::mutex lock;
  std::vector<PadScriptEvent> script;
  bool scripted = false;
  Port port[kPorts];
};

Pads& pads() {
  static Pads* p = hostmem::make<Pads>();
  return *p;
}

// Frames of EE time, 59.94 per second.
uint64_t nowFrame() {
  // Rounds down to whole frames; the product is taken in 128 bits because cycles times 60000 can
  // overflow 64.
  return uint64_t((unsigned __int128)eeClockCycles() * 60000 / (uint64_t(EE_BUS_HZ) * 1001));
}

bool validPort(int port, int slot) { return port >= 0 && port < kPorts && slot == 0; }

// Applies the script up to now.
void advance(Pads& p, int index, Port& port) {
  const uint64_t frame = nowFrame() - port.openFrame;
  if (p.scripted) {
    while (port.next < p.script.size() && p.script[port.next].frame <= frame) {
      const PadScriptEvent& e = p.script[port.next++];
      // The other port's events are passed over here; that port finds them with its own position.
      if (e.port != index) continue;
      switch (e.kind) {
        case PadScriptEvent::PLUG:
          port.plugged = true;
          port.error = false;
          port.analog = false;
          port.request = PAD_REQ_COMPLETE;
          // Uses the event's frame, not the current one, so a late call sees the right age: opened
          // at 100, plugged at 30 and first queried at 135, the pad is 5 frames old and stable.
          port.plugFrame = port.openFrame + e.frame;
          break;
        case PadScriptEvent::UNPLUG:
          port.plugged = false;
          port.analog = false;
          break;
        case PadScriptEvent::BUTTONS: port.buttons = e.buttons; break;
        case PadScriptEvent::STICKS: std::memcpy(port.sticks, e.sticks, 4); break;
        case PadScriptEvent::ID: port.digitalId = e.id; break;
        case PadScriptEvent::ERROR: port.error = true; break;
        // The remaining kinds are the three MODE_ answers, stored as they are.
        default: port.modeAnswer = e.kind; break;
      }
    }
  }
  // A request stays busy for the rest of the frame it was made in and settles at the first query
  // in a later one. Only analog requests become busy, so success means analog.
  if (port.request == PAD_REQ_BUSY && nowFrame() > port.requestFrame) {
    port.request = port.requestFails ? PAD_REQ_FAILED : PAD_REQ_COMPLETE;
    if (!port.requestFails) port.analog = true;
  }
}

// Locks the pads, applies the script and answers the port, or null.
template <typename F>
int withPort(int index, int slot, int otherwise, F f) {
  // Polled before the pad lock is taken, so the interrupt is not raised with it held. f runs under
  // the lock and must not call a pad function that takes it again.
  eeVblankPoll();
  if (!validPort(index, slot)) return otherwise;
  Pads& p = pads();
  std::lock_guard<std::mutex> guard(p.lock);
  Port& port = p.port[index];
  if (!port.open) return otherwise;
  advance(p, index, port);
  return f(port);
}

// The order of the tests decides: age 0 is searching, 1 is found, and only from 2 on does a busy
// request show.
int stateOf(const Port& port) {
  if (!port.plugged) return PAD_STATE_DISCONNECTED;
  if (port.error) return PAD_STATE_ERROR;
  const uint64_t age = nowFrame() - port.plugFrame;
  if (age < 1) return PAD_STATE_SEARCHING;
  if (age < 2) return PAD_STATE_FOUND;
  if (port.request == PAD_REQ_BUSY) return PAD_STATE_BUSY;
  return PAD_STATE_STABLE;
}

}  // namespace

int padInit(int) { return 1; }

int padPortOpen(int port, int slot, void* buffer) {
  // The buffer must be 64-byte aligned, so its low six address bits must be zero; it is only
  // checked, not kept.
  if (!validPort(port, slot) || !buffer || (reinterpret_cast<uintptr_t>(buffer) & 63)) return 0;
  if (!iop::host::moduleLoaded("sio2man.irx") || !iop::host::moduleLoaded("padman.irx")) return 0;
  Pads& p = pads();
  std::lock_guard<std::mutex> guard(p.lock);
  Port& s = p.port[port];
  if (s.open) return 0;
  // Forgets everything from an earlier opening, including the script position, so the script plays
  // again from its start.
  s = Port();
  s.open = true;
  s.openFrame = nowFrame();
  // The first pad is in from the start; a script's unplug takes it out.
  s.plugged = port == 0;
  s.plugFrame = s.openFrame;
  return 1;
}

int padPortClose(int port, int slot) {
  if (!validPort(port, slot)) return 0;
  Pads& p = pads();
  std::lock_guard<std::mutex> guard(p.lock);
  if (!p.port[port].open) return 0;
  p.port[port].open = false;
  return 1;
}

int padGetState(int port, int slot) {
  return withPort(port, slot, PAD_STATE_DISCONNECTED, [](Port& s) { return stateOf(s); });
}

int padControllerId(int port, int slot) {
  return withPort(port, slot, 0, [](Port& s) {
    if (!s.plugged) return 0;
    return s.analog ? PAD_ID_ANALOG : s.digitalId;
  });
}

int padSetMainMode(int port, int slot, int mode, int) {
  return withPort(port, slot, 0, [mode](Port& s) {
    const int state = stateOf(s);
    // The request is tested separately because a pad in its found frame reports FOUND even while
    // one is busy.
    if ((state != PAD_STATE_FOUND && state != PAD_STATE_STABLE) || s.request == PAD_REQ_BUSY) return 0;
    if (s.modeAnswer == PadScriptEvent::MODE_REFUSE) return 0;
    // Leaving analog mode takes effect at once, without a busy phase.
    if (mode != 1) {
      s.analog = false;
      s.request = PAD_REQ_COMPLETE;
      return 1;
    }
    s.request = PAD_REQ_BUSY;
    // The outcome is fixed when the request is made; later script events affect only later
    // requests.
    s.requestFails = s.modeAnswer == PadScriptEvent::MODE_FAIL;
    s.requestFrame = nowFrame();
    return 1;
  });
}

int padGetReqState(int port, int slot) {
  return withPort(port, slot, PAD_REQ_FAILED, [](Port& s) { return s.request; });
}

int padRead(int port, int slot, uint8_t* data) {
  if (!data) return 0;
  // While a display window is open its keys hold the first pad.
  run::PadKeys keys;
  const bool fromWindow = port == 0 && run::windowPadKeys(keys);
  return withPort(port, slot, 0, [data, fromWindow, &keys](Port& s) {
    // Clears all 32 bytes, so a digital pad's stick bytes read 0. A port that is not open leaves
    // data untouched.
    std::memset(data, 0, PAD_READ_BYTES);
    const int state = stateOf(s);
    if (state != PAD_STATE_STABLE && state != PAD_STATE_FOUND) {
      data[0] = 0xFF;
      return 0;
    }
    const uint16_t buttons = fromWindow ? keys.buttons : s.buttons;
    const uint8_t* sticks = fromWindow ? keys.sticks : s.sticks;
    // Active low: buttons 0x0008 become 0xFFF7, stored as 0xFF then 0xF7.
    const uint16_t released = uint16_t(~buttons);
    data[0] = 0;
    data[1] = s.analog ? 0x73 : 0x41;
    data[2] = uint8_t(released >> 8);
    data[3] = uint8_t(released);
    if (s.analog) std::memcpy(data + 4, sticks, 4);
    return PAD_READ_BYTES;
  });
}

void padHostSetScript(const PadScriptEvent* events, size_t count) {
  Pads& p = pads();
  std::lock_guard<std::mutex> guard(p.lock);
  p.script.assign(events, events + count);
  p.scripted = true;
  // Ports stay open and keep their opening frame, so the next query applies every new event
  // already due. Events must be in frame order, since advance stops at the first later one.
  for (Port& s : p.port) s.next = 0;
}

void padHostReset() {
  Pads& p = pads();
  std::lock_guard<std::mutex> guard(p.lock);
  p.script.clear();
  p.scripted = false;
  for (Port& s : p.port) s = Port();
}
