// A renderer over the recording display driver, and a capture of the
// error channel.
#pragma once

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "draw/draw.h"
#include "draw/rendererimpl.h"
#include "recording_device.h"
#include "utils/log.h"
#include "support/logcapture.h"

namespace DrawTest {

using CaptureLogger = TestLogger;

// Captures the error and info channels while it lives.
class LogCapture {
public:
  LogCapture() : m_logger(new CaptureLogger) {
    Utils::Log::global()->setChannelLogger(Utils::LOG_ERROR, m_logger);
    Utils::Log::global()->setChannelLogger(Utils::LOG_INFO, m_logger);
  }
  ~LogCapture() {
    Utils::Log::global()->setChannelLogger(Utils::LOG_ERROR, nullptr);
    Utils::Log::global()->setChannelLogger(Utils::LOG_INFO, nullptr);
  }
  CaptureLogger& operator*() { return *m_logger; }
  CaptureLogger* operator->() { return m_logger; }

private:
  CaptureLogger* m_logger;
};

class RendererTest : public ::testing::Test {
protected:
  void SetUp() override {
    registerRecordingDriver("Recorder");
    renderer = Draw::createRenderer(nullptr, 0, "Recorder", 640, 448, 32, 0);
    ASSERT_NE(renderer, nullptr);
    renderer->addRef();
    impl = Draw::RendererImpl::fromFace(renderer);
    callLog().clear();
  }
  void TearDown() override {
    if (renderer) {
      renderer->close();
      Utils::releaseObject(renderer);
    }
  }
  // Count 0 objects get their first reference here.
  template <typename T>
  T* hold(T* object) {
    return Utils::retainObject(object);
  }

  Draw::Renderer* renderer = nullptr;
  Draw::RendererImpl* impl = nullptr;
};

}  // namespace DrawTest
