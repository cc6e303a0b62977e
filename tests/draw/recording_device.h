// A display driver for tests: every device call is written to a call log,
// and the answers the renderer gets can be set per test.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "draw/device.h"
#include "draw/draw.h"
#include "hw/hostmem.h"

namespace DrawTest {

// Calls in order, one short line each ("present", "setTransform 3 k=3").
struct CallLog {
  std::vector<std::string> calls;
  // The lines are the test's, neither counted nor refused.
  void add(const std::string& line) {
    hostmem::Scope host;
    calls.push_back(line);
  }
  void add(const char* line) {
    hostmem::Scope host;
    calls.push_back(line);
  }
  void clear() { calls.clear(); }
  size_t count(const std::string& prefix) const;
  // Lines that start with any of the prefixes, in order.
  std::vector<std::string> filtered(const std::vector<std::string>& prefixes) const;
};

struct DeviceConfig {
  bool deviceMissing = false;   // open answers null
  bool deviceClosed = false;    // isOpen answers 0
  bool offscreenBuffers = false;
  ZyResult presentAnswer = 0;
  u32 width = 640, height = 448;
  Vec2f pixelAspect{1.0f, 1.0f};
  int maxLights = 8;
  // Texture levels the device holds: level n has side 2^n; a level outside
  // [bottomLevel, topLevel) answers null from lockLevel.
  u32 bottomLevel = 0, topLevel = 3;
  int missingLevel = -1;  // a level inside that range the device does not hold either
  u32 levelSideShift = 0;
  int levelFormat = 5;
  bool refuseTextureBuffers = false;  // createTextureBuffer makes none
  void* nativeHandle = nullptr;  // what the display buffers hand to attached clients
};

CallLog& callLog();
DeviceConfig& deviceConfig();

// Registers the recording driver under the type "Display" with this name
// (once per name) and starts the recording afresh: an empty call log, the
// default configuration, no queued answers or draw hook, models counted
// from 1.
void registerRecordingDriver(const char* name);

class RecordingTexture : public Draw::DisplayTexture {
public:
  explicit RecordingTexture(u32 levels);
  // Every level the configuration makes was made with its pixels (the
  // console's device hands out a texture whole or not at all).
  bool whole() const;
  // One level of the given size and format: a texture buffer's picture.
  RecordingTexture(u32 width, u32 height, int formatId);
  ~RecordingTexture() override;
  u32 getLevelCount() override { return m_top; }
  u32 getLoadedLevelCount() override { return m_top; }
  void setPriority(u32 p) override;
  Image::Pixmap* lockLevel(u32 n) override;
  ZyResult commitLevel(u32 n) override;
  // Grants up to n more levels below the configured top (made as the
  // constructor makes them); answers 0.
  int requestLevels(u32 n) override;
  Image::Pixmap* lockTopLevel() override;
  Image::Pixmap* level(u32 n) const { return n < m_levels.size() ? m_levels[n] : nullptr; }
  // The mip chain changes: levels from n up go, or new ones below the
  // configured top come (made as the constructor makes them).
  void setLevelCount(u32 n);
  ZyResult commitAnswer = 0;

private:
  // Level n as the configuration makes it; null where the device holds none.
  Image::Pixmap* makeLevel(u32 n) const;

  std::vector<Image::Pixmap*> m_levels;
  u32 m_bottom, m_top;
};

class RecordingLightList : public Draw::SimpleLightList {
public:
  int addLight(Draw::SimpleLight* l) override;
  int removeLight(Draw::SimpleLight* l) override;
  void clear() override { lights.clear(); }
  std::vector<Draw::SimpleLight*> lights;
};

class RecordingModel : public Draw::SimpleModel {
public:
  RecordingModel(u32 kind, u32 count, Draw::SimpleVertexArray* vertices);
  u32 primitiveCount() override { return m_count; }
  void finalise() override;
  ZyResult draw(Draw::SimpleShader*, Draw::SimpleMaterial*, Draw::SimpleLightList* lights,
                uintptr_t userArg) override;
  ZyResult prepare() override;
  u32 id;

private:
  u32 m_count;
};

// Answers queued for the next model draws and prepares (0 when empty).
std::deque<ZyResult>& modelAnswers();
// Called by every device model draw with its user argument.
std::function<void(uintptr_t)>& drawHook();
// Number of device models made so far.
u32 deviceModelsMade();

// Each draw of a dynamic model: its user argument, the vertices it held
// (their bytes, in the model's format) and how often it had been emptied.
struct DynamicDraw {
  uintptr_t userArg;
  u32 vertexCount;
  u32 resets;
  std::vector<u8> bytes;
};
std::vector<DynamicDraw>& dynamicDraws();

}  // namespace DrawTest
