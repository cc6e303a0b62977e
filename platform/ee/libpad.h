// The EE's pad library on the host, over the pad stand-in that the IOP
// modules "sio2man.irx" and "padman.irx" start. One DualShock-like pad per
// port (slot 0), driven by a pad script (platform/run/padscript.h) timed in
// frames of EE time: 59.94 per second.
#pragma once

#include <cstddef>
#include <cstdint>

// Port states.
constexpr int PAD_STATE_DISCONNECTED = 0;
constexpr int PAD_STATE_SEARCHING = 1;
constexpr int PAD_STATE_FOUND = 2;
constexpr int PAD_STATE_BUSY = 4;      // executing a mode request
constexpr int PAD_STATE_STABLE = 6;
constexpr int PAD_STATE_ERROR = 7;
// States of the last request.
constexpr int PAD_REQ_COMPLETE = 0;
constexpr int PAD_REQ_FAILED = 1;
constexpr int PAD_REQ_BUSY = 2;
// Controller ids.
constexpr int PAD_ID_DIGITAL = 4;
constexpr int PAD_ID_ANALOG = 7;
// Bytes a read delivers.
constexpr int PAD_READ_BYTES = 32;

// Answers 1.
int padInit(int mode);
// Opens port 0 or 1, slot 0, with a 64-byte aligned buffer of at least 256
// bytes; 1 on success, 0 on failure (bad arguments, port already open, pad
// modules not loaded).
int padPortOpen(int port, int slot, void* buffer);
// Answers 1, or 0 when the port was not open.
int padPortClose(int port, int slot);
// Port state (0 for a port that is not open).
int padGetState(int port, int slot);
// The current controller id: 4 until analog mode is set, 0 without a pad.
int padControllerId(int port, int slot);
// Requests main mode (1 analog, 0 digital) and its lock (3 locked): 1 when
// the request was accepted, 0 when refused.
int padSetMainMode(int port, int slot, int mode, int lock);
// State of the last request.
int padGetReqState(int port, int slot);
// Reads the pad into data (at least 32 bytes): byte 0 status (0 valid),
// byte 1 type and length (0x41 digital, 0x73 analog), bytes 2-3 buttons
// active low, bytes 4-7 right x, right y, left x, left y. Answers the bytes
// read, 0 without a pad.
int padRead(int port, int slot, uint8_t* data);

// What the pad script says, one entry per line.
struct PadScriptEvent {
  enum Kind : uint8_t { PLUG, UNPLUG, BUTTONS, STICKS, MODE_ACCEPT, MODE_REFUSE, MODE_FAIL, ID, ERROR };
  uint64_t frame;  // from the first open of the port
  int port;
  Kind kind;
  uint16_t buttons;     // BUTTONS: pressed bits (1 = pressed)
  uint8_t sticks[4];    // STICKS: right x, right y, left x, left y
  int id;               // ID: controller id while digital
};

// Host side: replaces the script (events in frame order). A pad sits in
// port 0 from its opening and accepts analog mode, with a script or
// without; the script's events change that.
void padHostSetScript(const PadScriptEvent* events, size_t count);
// Back to power-on (no port open, default script); for tests.
void padHostReset();
