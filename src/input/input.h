// Input events, the bounded event queue shared with the input devices, and
// the input driver and device interfaces.
#pragma once

#include "com/driver.h"
#include "utils/object.h"
#include "utils/types.h"

namespace Draw {

struct InputEvent {
  u32 deviceClass;
  u32 kind;  // 0: no event
  u32 deviceId;
  u32 payload[4];
};
static_assert(sizeof(InputEvent) == 28, "seven words");

// A ring of 256 events: devices post from their poll thread, the screen
// task takes them. A mutex guards the ring; a counting semaphore lets a
// reader sleep until a post.
class EventQueue : public Utils::Object {
public:
  enum { CAPACITY = 256 };

  EventQueue();
  ~EventQueue() override;

  // Without wait and with nothing queued, zeroes the event's first three
  // words and returns at once.
  virtual void get(InputEvent& out, int wait);
  // A full ring drops the event.
  virtual void post(const InputEvent& event);
  // 1 for the first device of the process, then 2, 3, ...
  virtual u32 newDeviceId();

  u32 queuedCount() const { return m_count; }

private:
  int m_mutex;
  int m_available;
  int m_posted;  // cooperative event set by every post; waiting gets sleep on it
  u32 m_writeIndex;
  u32 m_readIndex;
  u32 m_count;
  InputEvent m_ring[CAPACITY];
};

class InputDevice : public Utils::Object {
public:
  virtual u32 getDeviceId() = 0;
  virtual const char* getName() = 0;
  virtual int queryA() = 0;
  virtual int queryB() = 0;
  virtual int queryC() = 0;
  virtual int getButtonCount() = 0;
  virtual const char* getButtonName(int i) = 0;
  virtual int queryD() = 0;
  virtual int queryE() = 0;
  virtual int queryF() = 0;
  virtual int getAxisCount() = 0;
  virtual int getAxisMinimum(int i) = 0;
  virtual int getAxisMaximum(int i) = 0;
  virtual int queryG() = 0;
  virtual const char* getAxisName(int i) = 0;
  virtual int setMode(int mode) = 0;
  virtual int getMode() = 0;
  virtual int queryH() = 0;
  virtual int queryI() = 0;
  virtual int queryJ() = 0;
};

class DriverInputDevice : public InputDevice {
public:
  virtual int isOpen() = 0;
};

class InputDriver : public Zy::Driver {
public:
  explicit InputDriver(const char* name) : Zy::Driver(name) {}
  virtual int open() = 0;
  // A device with one reference for the caller, or null.
  virtual DriverInputDevice* openDevice(void* nativeHandle, int kind, EventQueue* queue) = 0;
  virtual void attach(void* nativeHandle, int a, EventQueue* queue, int b) = 0;
};

}  // namespace Draw
