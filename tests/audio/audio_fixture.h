// A fresh audio manager (and audio-data manager) per test.
#pragma once

#include <gtest/gtest.h>

#include "audio/audio.h"
#include "audiodata/audiodata_fixture.h"
#include "sound_recorder.h"

namespace autest {

using adtest::Held;
using namespace Audio;

template <class I>
I* makeAudio(const Com::Guid& clsid) {
  I* p = nullptr;
  EXPECT_EQ(Audio::create(clsid, &p), ZY_OK);
  return p;
}

class AudioTest : public ::testing::Test {
protected:
  void SetUp() override {
    resetSingletons();
    AudioData::resetManager();
    useRecordingDriver();
    recorder().clear();
    manager.ptr = makeAudio<Manager2>(CLSID_ManagerImpl);
    ASSERT_EQ(manager->QueryInterface(Manager::IID, reinterpret_cast<void**>(&samples.ptr)), ZY_OK);
  }
  void TearDown() override {
    AudioData::release(samples.ptr);
    AudioData::release(manager.ptr);
    resetSingletons();
    AudioData::resetManager();
  }

  // Selects a driver and initialises the manager without a renderer.
  void start(const char* driver) {
    ASSERT_EQ(manager->selectDriver(driver), ZY_OK);
    ASSERT_EQ(manager->initialise(nullptr, nullptr), ZY_OK);
  }

  Held<Manager2> manager;   // the primary view
  Held<Manager> samples;    // the second view
};

}  // namespace autest
