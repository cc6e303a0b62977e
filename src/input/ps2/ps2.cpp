/*
 * Registers two input drivers during static initialisation and turns the polled state of one game
 * pad into queue events. Opening a pad device loads the IOP modules, opens the port and starts a
 * thread. Each round of that thread hands the port state to step, which follows connection and
 * mode setting and lets readPad compare a new reading with the previous one. Events leave through
 * post into the shared EventQueue. The destructor has to stop the thread before the port and the
 * queue go, which m_stop and m_running arrange.
 */
#include "input/ps2/ps2.h"

#include <cstdint>
#include <cstring>
#include <new>

#include "ee/libpad.h"
#include "sys/ps2/sysplatform.h"
#include "sys/ps2/systhread.h"
#include "utils/allocator.h"
#include "utils/log.h"

namespace Draw {

namespace {

const char kSource[] = "ps2";
const char kCategory[] = "input_ps2";
constexpr double POLL_SECONDS = 0.02;
constexpr int POLL_PRIORITY = 3;
constexpr int KIND_PAD = 8;

// Key rows in the order their events are posted.
const struct {
  u32 bit;
  u32 key;
} kKeys[13] = {
    {0x0010, 0xFF55}, {0x0020, 0xFFB6}, {0x0040, 0xFF56}, {0x0080, 0xFFB4}, {0x0800, 0x65},
    {0x0100, 0xFFB9}, {0x1000, 0xFF52}, {0x4000, 0xFF54}, {0x2000, 0xFF53}, {0x8000, 0xFF51},
    {0x0004, 0x77},   {0x0008, 0xFFB1}, {0x0002, 0xFFB3},
};
constexpr u32 POINTER_BIT = 0x0001;  // L2
// The L2 bit passes this mask but has no row in kKeys, so it changes m_keys without posting a key
// event.
constexpr u32 KEY_MASK = 0xF9FF;      // L3 and R3 make no keys

const char* const kButtonNames[8] = {"Right 1", "Right 2", "Left 1", "Left 2",
                                     "Triangle/green", "Circle/red", "Cross/blue", "Square/pink"};
const char* const kAxisNames[4] = {"Left analogue X", "Left analague Y", "Right analogue X", "Right analague Y"};

// A stick byte to -108..107 with a dead zone around the centre.
s32 axis(u32 v) {
  // Moving both outer ranges 20 steps inward avoids a jump at the dead zone: 107 gives -1, 108 to
  // 148 give 0 and 149 gives 1, while the ends 0 and 255 give -108 and 107.
  if (v < 108)
    v += 20;
  else if (v <= 148)
    v = 128;
  else
    v -= 20;
  return (s32)v - 128;
}

// The driver members are constructed before the constructor body runs, so the registered addresses
// point at finished objects.
struct Registrar {
  Registrar() {
    Zy::registerDriver("Input", &null);
    Zy::registerDriver("Input", &ps2);
  }
  NullInputDriver null;
  PS2InputDriver ps2;
} g_drivers;

}  // namespace

// ---------------------------------------------------------------- null

NullInputDevice::NullInputDevice(EventQueue* queue)
    : m_queue(Utils::retainObject(queue)), m_deviceId(queue ? queue->newDeviceId() : 0) {}

NullInputDevice::~NullInputDevice() { Utils::releaseObject(m_queue); }

DriverInputDevice* NullInputDriver::openDevice(void*, int, EventQueue* queue) {
  return Utils::retainObject(new (std::nothrow) NullInputDevice(queue));
}

// ---------------------------------------------------------------- pad

DriverInputDevice* PS2InputDriver::openDevice(void*, int kind, EventQueue* queue) {
  const bool sio2 = sysLoadIopModule("sio2man.irx", 0, nullptr);
  const bool pad = sysLoadIopModule("padman.irx", 0, nullptr);
  if (!sio2 || !pad || kind != KIND_PAD) return nullptr;
  // A pad whose poll thread found no memory would never report: none.
  const u32 refused = Utils::Allocator::refusedRequests();
  PS2DualShock* device = new (std::nothrow) PS2DualShock(queue);
  // The constructor cannot return a failure, so a memory refusal inside it is found by comparing
  // the allocator's count with the one taken before. A port that does not open is no reason for
  // null: that device is returned with isOpen() 0.
  if (device && Utils::refusedSince(refused)) {
    delete device;
    device = nullptr;
  }
  return Utils::retainObject(device);
}

PS2DualShock::PS2DualShock(EventQueue* queue)
    : m_thread(0),
      m_queue(Utils::retainObject(queue)),
      m_deviceId(0),
      m_port(0),
      m_slot(0),
      m_position{0, 0, 0},
      m_pointerButtons(0),
      m_keys(0),
      m_mode(1),
      m_state(0),
      m_running(0),
      m_stop(0),
      m_padMemory{} {
  // Rounds up to a 64-byte boundary, which libpad needs for its buffer. At most 63 bytes are
  // skipped, so 256 of the 320 remain: an address ending in 0x10 moves up 48 bytes to 0x40.
  m_padBuffer = reinterpret_cast<u8*>((reinterpret_cast<uintptr_t>(m_padMemory) + 63) & ~(uintptr_t)63);
  padInit(0);
  padInit(0);
  if (!padPortOpen(m_port, m_slot, m_padBuffer)) return;
  // The id is taken before the thread starts, so its events carry it from the first one on.
  m_deviceId = queue ? queue->newDeviceId() : 0;
  s64 id = 0;
  if (sysCreateThread(pollEntry, this, &id, 0, POLL_PRIORITY) == 0 && id != 0) {
    m_thread = id;
    m_running = 1;
  }
}

PS2DualShock::~PS2DualShock() {
  if (m_running) {
    // The thread uses the port and the queue until it clears m_running, so both are given up after
    // this wait, which can last about one poll interval.
    m_stop = 1;
    // The poll thread sleeps between rounds: wait in short sleeps, which
    // also let a deterministic clock move on.
    while (m_running) sysSleepSeconds(0.001);
  }
  if (m_thread) sysDestroyThread((int)m_thread);
  padPortClose(m_port, m_slot);
  Utils::releaseObject(m_queue);
}

const char* PS2DualShock::getButtonName(int i) { return i >= 0 && i < 8 ? kButtonNames[i] : nullptr; }
const char* PS2DualShock::getAxisName(int i) { return i >= 0 && i < 4 ? kAxisNames[i] : nullptr; }
int PS2DualShock::getAxisMinimum(int) { return m_mode == 1 || m_mode == 2 ? -1000000000 : 1; }
int PS2DualShock::getAxisMaximum(int) { return m_mode == 1 || m_mode == 2 ? 1000000000 : 1; }

int PS2DualShock::setMode(int mode) {
  if (mode < 1 || mode > 2) return 0;
  m_mode = mode;
  return 1;
}

// Copies at most four words and leaves the others zero. A null payload is valid with words 0, as
// for EVENT_CONNECTED.
void PS2DualShock::post(u32 deviceClass, u32 kind, const s32* payload, u32 words) {
  if (!m_queue) return;
  InputEvent e{};
  e.deviceClass = deviceClass;
  e.kind = kind;
  e.deviceId = m_deviceId;
  for (u32 i = 0; i < words && i < 4; ++i) e.payload[i] = (u32)payload[i];
  m_queue->post(e);
}

void PS2DualShock::postPointer(u32 kind, u32 buttons) {
  const s32 payload[4] = {m_position[0], m_position[1], m_position[2], (s32)buttons};
  post(CLASS_POINTER, kind, payload, 4);
}

void PS2DualShock::pollEntry(void* device) { static_cast<PS2DualShock*>(device)->pollLoop(); }

void PS2DualShock::pollLoop() {
  while (!m_stop) {
    sysSleepSeconds(POLL_SECONDS);
    if (m_stop) break;
    step(padGetState(m_port, m_slot));
  }
  // The payload tells the two losses apart: 1 when polling ends, 0 when the pad is unplugged.
  // m_running is cleared last because the destructor may then free the device.
  const s32 stopped = 1;
  post(CLASS_CONNECTION, EVENT_LOST, &stopped, 1);
  m_running = 0;
}

// Makes at most one state change per round: a pad found in state 0 moves to 1, a finished mode
// request moves it to 2, and the round after that reads it.
void PS2DualShock::step(int p) {
  const bool present = p == PAD_STATE_FOUND || p == PAD_STATE_STABLE;
  switch (m_state) {
    case 0:
      if (!present) break;
      if (padControllerId(m_port, m_slot) != PAD_ID_DIGITAL)
        m_state = 4;
      else
        m_state = padSetMainMode(m_port, m_slot, 1, 3) ? 1 : 3;
      break;
    case 1:
      if (p == PAD_STATE_DISCONNECTED) {
        m_state = 0;
        break;
      }
      if (!present) break;
      switch (padGetReqState(m_port, m_slot)) {
        case PAD_REQ_FAILED:
          Utils::Log::writeNamed(nullptr, Utils::LOG_ERROR, kCategory, -3, kSource, __LINE__,
                                 "Setting analog mode failed for port %d slot %d", m_port, m_slot);
          [[fallthrough]];  // the pad is used anyway
        case PAD_REQ_COMPLETE:
          m_state = 2;
          post(CLASS_CONNECTION, EVENT_CONNECTED, nullptr, 0);
          break;
        default:
          break;
      }
      break;
    case 2:
      if (p == PAD_STATE_DISCONNECTED || p == PAD_STATE_SEARCHING) {
        m_state = 0;
        const s32 unplugged = 0;
        post(CLASS_CONNECTION, EVENT_LOST, &unplugged, 1);
      } else if (present) {
        readPad();
      }
      break;
    default:
      break;  // refused or not a digital pad when found: left unused
  }
}

void PS2DualShock::readPad() {
  u8 data[PAD_READ_BYTES] = {};
  const int n = padRead(m_port, m_slot, data);
  // The low half of data[1] counts 16-bit words after the two header bytes: with 0x73, n must be
  // above 6. A read of 0 bytes is dropped too.
  if (n <= 2 * (data[1] & 0x0F) || data[0] != 0) return;
  const s32 x = axis(data[4]), y = axis(255u - data[5]), z = axis(data[4]);
  if (x || y || z) {
    m_position[0] += x;
    m_position[1] += y;
    m_position[2] += z;
    if (m_mode == 1) {
      post(CLASS_POINTER, EVENT_POSITION, m_position, 3);
    } else if (m_mode == 2) {
      const s32 delta[3] = {x, y, z};
      post(CLASS_POINTER, EVENT_MOVEMENT, delta, 3);
    }
  }
  // The pad reports a pressed button as a 0 bit, so the word is inverted: bytes 0xFF and 0xFE give
  // 0x0001.
  const u32 buttons = ~((u32)data[2] << 8 | data[3]) & 0xFFFF;
  const u32 pointer = buttons & POINTER_BIT;
  const u32 released = m_pointerButtons & ~pointer, pressed = pointer & ~m_pointerButtons;
  if (released) postPointer(EVENT_BUTTON_UP, released);
  if (pressed) postPointer(EVENT_BUTTON_DOWN, pressed);
  m_pointerButtons = pointer;
  const u32 keys = buttons & KEY_MASK;
  if (keys == m_keys) return;
  // Only changed bits post events. Going from 0x0010 to 0x0040 gives up 0x0010 and down 0x0040, so
  // key 0xFF55 goes up and then 0xFF56 goes down, in kKeys order.
  const u32 down = keys & ~m_keys, up = ~keys & m_keys;
  for (const auto& row : kKeys) {
    const s32 code = (s32)row.key;
    if (up & row.bit) post(CLASS_KEYS, EVENT_KEY_UP, &code, 1);
    if (down & row.bit) post(CLASS_KEYS, EVENT_KEY_DOWN, &code, 1);
  }
  m_keys = keys;
}

}  // namespace Draw
