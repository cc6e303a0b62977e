// Input drivers of type "Input": "Null", whose device never posts anything,
// and "PS2", whose device is the first game pad used as a pointer and a
// handful of keys, polled by a thread of its own.
#pragma once

#include "input/input.h"
#include "utils/types.h"

namespace Draw {

// Holds a counted reference to its queue and takes a device id from it, so it uses up a number
// although it posts nothing; without a queue the id is 0.
class NullInputDevice : public DriverInputDevice {
public:
  explicit NullInputDevice(EventQueue* queue);
  ~NullInputDevice() override;
  u32 getDeviceId() override { return m_deviceId; }
  const char* getName() override { return nullptr; }
  int queryA() override { return 2; }
  int queryB() override { return 1; }
  int queryC() override { return 1; }
  int getButtonCount() override { return 0; }
  const char* getButtonName(int) override { return nullptr; }
  int queryD() override { return 0; }
  int queryE() override { return 0; }
  int queryF() override { return 0; }
  int getAxisCount() override { return 0; }
  int getAxisMinimum(int) override { return 0; }
  int getAxisMaximum(int) override { return 1; }
  int queryG() override { return 1; }
  const char* getAxisName(int) override { return nullptr; }
  int setMode(int) override { return 0; }
  int getMode() override { return 0; }
  int queryH() override { return 0; }
  int queryI() override { return 0; }
  int queryJ() override { return 0; }
  int isOpen() override { return 1; }

private:
  EventQueue* m_queue;
  u32 m_deviceId;
};

// The poll thread works on the members of this object, so the object has to outlive the thread;
// the destructor waits for that.
class PS2DualShock : public DriverInputDevice {
public:
  // Pointer events (class 1), key events (class 2), connection events.
  enum : u32 {
    // Payload words 0 to 2 hold the summed position.
    EVENT_POSITION = 1,
    // Payload words 0 to 2 hold the change from this reading alone.
    EVENT_MOVEMENT = 2,
    // Button events carry the position in words 0 to 2 and the changed button bits in word 3, in
    // either mode.
    EVENT_BUTTON_DOWN = 4,
    EVENT_BUTTON_UP = 5,
    // Key events carry the key code in payload word 0.
    EVENT_KEY_DOWN = 7,
    EVENT_KEY_UP = 8,
    EVENT_CONNECTED = 11,
    EVENT_LOST = 12,
  };
  // The device class of the connection events: neither pointer nor keys.
  enum : u32 { CLASS_POINTER = 1, CLASS_KEYS = 2, CLASS_CONNECTION = 3 };

  explicit PS2DualShock(EventQueue* queue);
  ~PS2DualShock() override;

  u32 getDeviceId() override { return m_deviceId; }
  const char* getName() override { return "Dual Shock 2 (mouse)"; }
  int queryA() override { return 2; }
  int queryB() override { return 2; }
  int queryC() override { return 2; }
  int getButtonCount() override { return 8; }
  const char* getButtonName(int i) override;
  int queryD() override { return 0; }
  int queryE() override { return 0; }
  int queryF() override { return 0; }
  int getAxisCount() override { return 4; }
  int getAxisMinimum(int i) override;
  int getAxisMaximum(int i) override;
  int queryG() override { return 1; }
  const char* getAxisName(int i) override;
  int setMode(int mode) override;
  int getMode() override { return m_mode; }
  int queryH() override { return 0; }
  int queryI() override { return 0; }
  int queryJ() override { return 0; }
  // Tells that the port opened and the thread was created, not that a pad is plugged in;
  // connectionState() is 2 while one is in use.
  int isOpen() override { return m_thread != 0 ? 1 : 0; }

  int connectionState() const { return m_state; }

private:
  static void pollEntry(void* device);
  void pollLoop();
  void step(int portState);
  void readPad();
  void post(u32 deviceClass, u32 kind, const s32* payload, u32 words);
  void postPointer(u32 kind, u32 buttons);

  s64 m_thread;
  EventQueue* m_queue;
  // Stays 0 when the port does not open or there is no queue.
  u32 m_deviceId;
  int m_port, m_slot;
  // Summed in both modes, so a switch from mode 2 back to 1 reports the movement made meanwhile.
  s32 m_position[3];
  u32 m_pointerButtons;
  // Key bits of the last reading, against which readPad finds presses and releases.
  u32 m_keys;
  int m_mode;
  int m_state;
  // The destructor sets m_stop and the poll thread clears m_running; volatile makes each wait loop
  // read the flag again.
  volatile int m_running, m_stop;
  u8 m_padMemory[256 + 64];
  // Points into m_padMemory of this same object, so a copied or moved object would hold a pointer
  // to the old one.
  u8* m_padBuffer;
};

class NullInputDriver : public InputDriver {
public:
  NullInputDriver() : InputDriver("Null") {}
  int open() override { return 1; }
  DriverInputDevice* openDevice(void* nativeHandle, int kind, EventQueue* queue) override;
  void attach(void*, int, EventQueue*, int) override {}
};

class PS2InputDriver : public InputDriver {
public:
  PS2InputDriver() : InputDriver("PS2") {}
  int open() override { return 1; }
  // Null when a module does not load, kind is not 8 or memory is refused.
  DriverInputDevice* openDevice(void* nativeHandle, int kind, EventQueue* queue) override;
  void attach(void*, int, EventQueue*, int) override {}
};

}  // namespace Draw
