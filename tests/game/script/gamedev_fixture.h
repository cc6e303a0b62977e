// Shared set-up of the entity framework's tests: every singleton of the
// framework starts afresh and is dropped again after the test, and small
// peers and script objects to put into variants and messages.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "game/entity/tickmgr.h"
#include "game/entity/timer.h"
#include "game/script/bases.h"
#include "game/script/message.h"
#include "game/script/msgqueue.h"
#include "game/script/repository.h"
#include "game/script/variant.h"
#include "sys/ps2/sysclock.h"

inline void resetGamedevSingletons() {
  Zy::ZytMessageQueue::resetForTests();
  Zy::TimerImpl::resetForTests();
  Zy::TickManagerImpl::resetForTests();
  Zy::MessageManagerImpl::resetForTests();
  Zy::ScriptRepositoryImpl::resetForTests();
}

class GamedevTest : public ::testing::Test {
protected:
  void SetUp() override { resetGamedevSingletons(); }
  void TearDown() override { resetGamedevSingletons(); }
};

// A message peer that records what it receives.
class RecordingPeer : public Zy::MessagePeerBase {
public:
  struct Received {
    Zy::MessagePeer* sender;
    Zy::Message* message;
    Com::Unknown* result;
  };
  explicit RecordingPeer(std::vector<RecordingPeer*>* order = nullptr) : order(order) {}
  ZyResult receiveMessage(Zy::MessagePeer* sender, Zy::Message* message, Com::Unknown* result) override {
    received.push_back({sender, message, result});
    if (order) order->push_back(this);
    if (onReceive) onReceive(this, sender, message);
    return ZY_OK;
  }
  std::vector<Received> received;
  std::vector<RecordingPeer*>* order;
  void (*onReceive)(RecordingPeer* self, Zy::MessagePeer* sender, Zy::Message* message) = nullptr;
  void* context = nullptr;
};

// A bare component that stands for a script object (event, function, ...).
class ScriptThing : public Com::ComObject<Com::Unknown, ScriptThing> {};

// Holds the engine clock still and sets it relative to where it stood.
class FrameClock {
public:
  FrameClock() {
    Utils::ScaledClock::global() = Utils::ScaledClock();
    Utils::ScaledClock::global().pause();
    m_base = Utils::ScaledClock::global().now().value;
  }
  // Moves the engine time to base + offset seconds (forwards only).
  void set(double offset) {
    const s64 target = m_base + (s64)(offset * 65536.0);
    const s64 now = Utils::ScaledClock::global().now().value;
    if (target > now) Utils::ScaledClock::global().advance(Utils::TimeValue(target - now));
  }
  double seconds(double offset) const { return (double)(m_base + (s64)(offset * 65536.0)) / 65536.0; }
  double now() const { return Utils::ScaledClock::globalSeconds(); }

private:
  s64 m_base;
};
