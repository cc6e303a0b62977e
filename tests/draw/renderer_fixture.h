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

namespace DrawTest {

class CaptureLogger : public Utils::Logger {
public:
  int write(int channel, const char* line, va_list args) override {
    char buffer[512];
    vsnprintf(buffer, sizeof(buffer), line, args);
    lines.push_back(std::to_string(channel) + ":" + buffer);
    return 1;
  }
  bool saw(const std::string& text) const {
    for (const std::string& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  size_t countOf(const std::string& text) const {
    size_t n = 0;
    for (const std::string& l : lines)
      if (l.find(text) != std::string::npos) ++n;
    return n;
  }
  std::vector<std::string> lines;
};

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
