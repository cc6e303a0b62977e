/*
 * Plays a display device for tests: the objects here draw nothing, keep what they are given and
 * write many of the calls they get as text lines into one shared log. A driver opens a device, and
 * the device makes the buffers, textures, models, lights and so on that are asked of it. Sizes,
 * limits and failures come from one shared settings object, and the results of model draws and
 * prepares from a shared queue. This state outlives a single test, so a test calls
 * registerRecordingDriver first and changes settings only after that.
 */
#include "recording_device.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>

#include "hw/hostmem.h"
#include "image/format.h"
#include "image/pixmap.h"
#include "draw/vformat.h"

namespace DrawTest {

namespace {

std::string fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* format, ...) {
  hostmem::Scope host;  // the recording is the test's
  // vsnprintf cuts a longer line to 255 characters. The returned string is built while the scope
  // is still open, because locals are destroyed only after the return value is made.
  char buffer[256];
  va_list args;
  va_start(args, format);
  vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  return buffer;
}

// Shared by all devices, unlike a device's buffer count. It is raised before use, so the first
// model after registerRecordingDriver is number 1.
u32 g_modelsMade = 0;

class RecordingBuffer : public Draw::DisplayBuffer {
public:
  RecordingBuffer(u32 w, u32 h, bool textured, u32 id, int formatId = 4)
      : m_width(w), m_height(h), m_texture(nullptr), m_id(id) {
    if (textured) m_texture = Utils::retainObject(new RecordingTexture(w, h, formatId));
  }
  ~RecordingBuffer() override { Utils::releaseObject(m_texture); }
  int isValid() override { return 1; }
  void* nativeHandle() override { return deviceConfig().nativeHandle; }
  void getPixelAspect(Vec2f& out) override { out = deviceConfig().pixelAspect; }
  void getSize(u32& w, u32& h) override {
    w = m_width;
    h = m_height;
  }
  void getTexture(Draw::DisplayTexture** out) override { *out = Utils::retainObject(m_texture); }
  void reservedA(u32 mode) override { callLog().add(fmt("buffer%u displayMode %u", m_id, mode)); }
  // Only the reported size changes; the texture keeps the size it was made with.
  void reservedB(u32 w, u32 h) override {
    callLog().add(fmt("buffer%u resize %u %u", m_id, w, h));
    m_width = w;
    m_height = h;
  }
  void setClearColour(u32 c) override { callLog().add(fmt("buffer%u clearColour %08x", m_id, c)); }
  void clear(u32 mask) override { callLog().add(fmt("clear %u", mask)); }
  void reservedC() override {}
  int displayOffsetX() override { return 0; }
  int displayOffsetY() override { return 0; }
  u32 id() const { return m_id; }

private:
  u32 m_width, m_height;
  RecordingTexture* m_texture;
  u32 m_id;
};

class RecordingShader : public Draw::SimpleShader {
public:
  void setLayer(u32 index, const Draw::DeviceShaderLayer& layer) override {
    hostmem::Scope host;  // the recording is the test's
    // A layer set past the end also creates those before it, zeroed: setting layer 2 first makes
    // the count 3.
    if (index >= m_layers.size()) m_layers.resize(index + 1, Draw::DeviceShaderLayer{0, 0, nullptr, 0, 0});
    m_layers[index] = layer;
  }
  void getLayer(u32 index, Draw::DeviceShaderLayer& out) override {
    if (index < m_layers.size()) out = m_layers[index];
  }
  u32 getLayerCount() override { return (u32)m_layers.size(); }
  void enableFlag(u32 bit) override { m_flags |= 1u << bit; }
  void disableFlag(u32 bit) override { m_flags &= ~(1u << bit); }
  void setAlphaFunction(u32 code) override { callLog().add(fmt("alphaFunction %u", code)); }
  void setAlphaReference(u32 v) override { callLog().add(fmt("alphaReference %u", v)); }

private:
  std::vector<Draw::DeviceShaderLayer> m_layers;
  u32 m_flags = 0;
};

// A light writes nothing to the log: the getters answer what the setters stored. It starts
// enabled, with all else but the kind at zero.
class RecordingLight : public Draw::SimpleLight {
public:
  explicit RecordingLight(int kind) : m_kind(kind) {}
  int getKind() override { return m_kind; }
  int isEnabled() override { return m_enabled; }
  void setEnabled(int f) override { m_enabled = f; }
  Vec3f getPosition() override { return m_position; }
  void setPosition(const Vec3f& v) override { m_position = v; }
  Vec3f getDirection() override { return m_direction; }
  void setDirection(const Vec3f& v) override { m_direction = v; }
  Vec3f getColour() override { return m_colour; }
  void setColour(const Vec3f& v) override { m_colour = v; }
  float getRange() override { return m_range; }
  void setRange(float r) override { m_range = r; }
  float getInnerAngle() override { return m_inner; }
  void setInnerAngle(float a) override { m_inner = a; }
  float getOuterAngle() override { return m_outer; }
  void setOuterAngle(float a) override { m_outer = a; }
  Vec3f getAttenuation() override { return m_attenuation; }
  void setAttenuation(const Vec3f& c) override { m_attenuation = c; }

private:
  int m_kind;
  int m_enabled = 1;
  Vec3f m_position{}, m_direction{}, m_colour{}, m_attenuation{};
  float m_range = 0, m_inner = 0, m_outer = 0;
};

}  // namespace

// Keeps the bare pointer without taking a reference or looking for duplicates, and answers the new
// number of lights.
int RecordingLightList::addLight(Draw::SimpleLight* l) {
  lights.push_back(l);
  return (int)lights.size();
}

// Takes out the first match only and answers 1, or 0 if there is none. A light added twice has to
// be removed twice.
int RecordingLightList::removeLight(Draw::SimpleLight* l) {
  for (size_t i = 0; i < lights.size(); ++i)
    if (lights[i] == l) {
      lights.erase(lights.begin() + (long)i);
      return 1;
    }
  return 0;
}

namespace {

class RecordingMaterial : public Draw::SimpleMaterial {
public:
  // 16 bytes are the four floats; the parameter is really a pointer, so sizeof(o) would be wrong
  // here.
  void getColour0(float o[4]) override { std::memcpy(o, m_c[0], 16); }
  void getColour1(float o[4]) override { std::memcpy(o, m_c[1], 16); }
  void getColour2(float o[4]) override { std::memcpy(o, m_c[2], 16); }
  void getColour3(float o[4]) override { std::memcpy(o, m_c[3], 16); }
  float getExponent() override { return m_e; }
  void setColour0(const float c[4]) override { std::memcpy(m_c[0], c, 16); }
  void setColour1(const float c[4]) override { std::memcpy(m_c[1], c, 16); }
  void setColour2(const float c[4]) override { std::memcpy(m_c[2], c, 16); }
  void setColour3(const float c[4]) override { std::memcpy(m_c[3], c, 16); }
  void setExponent(float e) override { m_e = e; }

private:
  float m_c[4][4] = {};
  float m_e = 0;
};

class RecordingVertexArray : public Draw::SimpleVertexArray {
public:
  RecordingVertexArray(u32 format, u32 count) : m_format(format), m_count(count) {
    const Draw::VertexFormat f(format);
    m_stride = f.stride;
    hostmem::Scope host;  // the device's memory
    // The spare byte gives lock a real address even for an array of no vertices. The cast keeps
    // the product from wrapping at 32 bits where size_t is wider.
    m_data.resize((size_t)count * m_stride + 1);
  }
  u32 getVertexCount() override { return m_count; }
  u32 getFormat() override { return m_format; }
  u32 getStride() override { return m_stride; }
  void* lock(u32 mode, u32) override {
    callLog().add(fmt("vertexArray lock %u", mode));
    return m_data.data();
  }
  void unlock() override {}
  void reserved() override {}
  u32 getBatchLimit() override { return 26; }

private:
  u32 m_format, m_count, m_stride;
  std::vector<u8> m_data;
};

class RecordingDynamicModel : public Draw::SimpleDynamicModel {
public:
  explicit RecordingDynamicModel(u32 format) : m_stride(Draw::VertexFormat(format).stride) {}
  // vertices must hold count vertices of the format given at construction. The answer is the
  // running total, so adding 3 and then 4 answers 7.
  int addVertices(const void* vertices, u32 count) override {
    const u8* bytes = static_cast<const u8*>(vertices);
    m_bytes.insert(m_bytes.end(), bytes, bytes + (size_t)count * m_stride);
    m_held += count;
    return (int)m_held;
  }
  void reset() override {
    m_held = 0;
    m_bytes.clear();
    ++m_resets;
  }
  // Records a copy of the vertices held, with the number of resets so far to tell batches apart.
  // Drawing does not empty the model: without a reset the next draw records the same vertices
  // again. Neither drawHook nor modelAnswers is used here.
  ZyResult draw(Draw::SimpleShader*, Draw::SimpleMaterial*, Draw::SimpleLightList*,
                uintptr_t userArg) override {
    callLog().add(fmt("draw u=%lu", (unsigned long)userArg));
    dynamicDraws().push_back({userArg, m_held, m_resets, m_bytes});
    return 7;
  }

private:
  u32 m_stride;
  u32 m_held = 0;
  u32 m_resets = 0;
  std::vector<u8> m_bytes;
};

// One object serves as both the device and its pipeline, so the two share a lifetime and
// getTandLPipeline adds no reference.
class RecordingDevice : public Draw::DisplayDevice, public Draw::TandLPipeline {
public:
  ~RecordingDevice() override { callLog().add("device deleted"); }
  bool isOpen() override { return !deviceConfig().deviceClosed; }
  void close() override { callLog().add("close"); }
  Draw::TandLPipeline* getTandLPipeline() override { return this; }
  ZyResult present() override {
    callLog().add("present");
    return deviceConfig().presentAnswer;
  }
  void beginDeferredDraws() override { callLog().add("beginDeferredDraws"); }
  ZyResult enableFeature(u32 f) override {
    callLog().add(fmt("enableFeature %u", f));
    return 0;
  }
  ZyResult disableFeature(u32 f) override {
    callLog().add(fmt("disableFeature %u", f));
    return 0;
  }
  ZyResult createBackBuffer(void*, u32 a, u32 w, u32 h, u32 bits, u32 c,
                            Draw::DisplayBuffer** out) override {
    callLog().add(fmt("createBackBuffer %u %u %u %u %u", a, w, h, bits, c));
    *out = new RecordingBuffer(deviceConfig().width, deviceConfig().height, false, ++m_buffers);
    // As the console's device answers a buffer it had no memory for.
    return *out ? 0 : ZY_E_OUTOFMEMORY;
  }
  ZyResult createTextureBuffer(u32 w, u32 h, const Image::Format* format,
                               Draw::DisplayBuffer** out) override {
    callLog().add(fmt("createTextureBuffer %u %u %d", w, h, format ? format->id() : -1));
    // A refusal comes after the log line and before the count is raised, so it uses up no buffer
    // number.
    if (deviceConfig().refuseTextureBuffers) {
      *out = nullptr;
      return ZY_E_FAIL;
    }
    *out = new RecordingBuffer(w, h, true, ++m_buffers, format ? format->id() : 4);
    return 0;
  }
  void createOffscreenBuffer(u32 w, u32 h, Draw::DisplayBuffer** out) override {
    callLog().add(fmt("createOffscreenBuffer %u %u", w, h));
    *out = deviceConfig().offscreenBuffers ? new RecordingBuffer(w, h, false, ++m_buffers) : nullptr;
  }
  ZyResult createTexture(u32 levels, const Image::Format*, u32, Draw::DisplayTexture** out) override {
    RecordingTexture* texture = new RecordingTexture(levels);
    // A texture lacking a level it should have is deleted whole, and its destructor releases the
    // levels that were made. The caller gets null and an out-of-memory result.
    if (texture && !texture->whole()) {
      delete texture;
      texture = nullptr;
    }
    *out = texture;
    return texture ? 0 : ZY_E_OUTOFMEMORY;
  }
  void createShader(Draw::SimpleShader** out) override { *out = new RecordingShader(); }
  ZyResult createVertexArray(u32 format, u32 count, Draw::SimpleVertexArray** out) override {
    callLog().add(fmt("createVertexArray %x %u", format, count));
    Draw::SimpleVertexArray* made = Utils::retainObject(new (std::nothrow) RecordingVertexArray(format, count));
    if (!made) return ZY_E_OUTOFMEMORY;
    // *out has to be null or a reference on entry, as it is released here. This comes after the
    // check, so a failure leaves the caller's old array in place.
    Utils::releaseObject(*out);
    *out = made;
    return 0;
  }
  ZyResult createPrimitiveArray(u32, u32, Draw::SimplePrimitiveArray** out) override {
    *out = nullptr;
    return ZY_E_NOTIMPL;
  }
  ZyResult createModel(Draw::SimpleVertexArray* va, const u16*, u32 kind, u32 count,
                       Draw::SimpleModel** out) override {
    RecordingModel* m = new (std::nothrow) RecordingModel(kind, count, va);
    if (!m) return ZY_E_OUTOFMEMORY;
    callLog().add(fmt("createModel %u kind=%u count=%u", m->id, kind, count));
    *out = m;
    return 0;
  }
  ZyResult createDynamicModel(u32 kind, u32 format, Draw::SimpleDynamicModel** out) override {
    callLog().add(fmt("createDynamicModel %u %x", kind, format));
    *out = new RecordingDynamicModel(format);
    return 0;
  }
  void setRenderTarget(Draw::DisplayBuffer* b) override {
    callLog().add(fmt("setRenderTarget buffer%u", b ? static_cast<RecordingBuffer*>(b)->id() : 0));
  }
  ZyResult attachTexture(Draw::DisplayBuffer* b, Draw::SimpleLight* l, u32 value) override {
    callLog().add(fmt("attachTexture %s %s %u", b ? "buffer" : "none", l ? "light" : "none", value));
    return 0;
  }
  void setClipping(int on) override { callLog().add(fmt("setClipping %d", on)); }
  ZyResult setTextureCacheSize(u32 bytes) override {
    // The cache can grow but not shrink: after 100, a request for 50 is refused and the size stays
    // 100.
    if (bytes < m_cache) return (ZyResult)0x80000002;
    m_cache = bytes;
    return 0;
  }
  u32 getTextureCacheSize() override { return m_cache; }

  // T&L
  void setTransform(u16 handle, u32 kind) override {
    callLog().add(fmt("setTransform %u k=%u", handle, kind));
  }
  ZyResult setStateValue(u32 index, u16 value) override {
    callLog().add(fmt("setStateValue %u %u", index, value));
    return 0;
  }
  void setViewport(const float r[4]) override {
    // %g prints up to six significant digits and drops trailing zeros, so 640.0 appears as 640 and
    // expected lines must be written that way.
    callLog().add(fmt("setViewport %g %g %g %g", r[0], r[1], r[2], r[3]));
  }
  void setScissor(const float r[4]) override {
    callLog().add(fmt("setScissor %g %g %g %g", r[0], r[1], r[2], r[3]));
  }
  ZyResult createLight(u32 kind, Draw::SimpleLight** out) override {
    *out = new RecordingLight((int)kind);
    return 0;
  }
  ZyResult createLightList(Draw::SimpleLightList** out) override {
    *out = new RecordingLightList();
    return 0;
  }
  void createMaterial(Draw::SimpleMaterial** out) override { *out = new RecordingMaterial(); }
  void setFogColour(const u32* packed) override { callLog().add(fmt("setFogColour %08x", *packed)); }
  void setFogMode(u32 mode) override { callLog().add(fmt("setFogMode %u", mode)); }
  ZyResult setClearColour(const u32* packed) override {
    callLog().add(fmt("setClearColour %08x", *packed));
    return 0;
  }
  void setFogStart(float s) override { callLog().add(fmt("setFogStart %g", s)); }
  void setFogEnd(float e) override { callLog().add(fmt("setFogEnd %g", e)); }
  int getMaxLights() override { return deviceConfig().maxLights; }
  void reserved() override {}

private:
  u32 m_buffers = 0;
  u32 m_cache = 0;
};

class RecordingDriver : public Draw::DisplayDriver {
public:
  explicit RecordingDriver(const char* name) : Draw::DisplayDriver(name) {}
  Draw::DisplayDevice* open(void*, Draw::EventQueue*) override {
    callLog().add("open");
    if (deviceConfig().deviceMissing) return nullptr;
    return new RecordingDevice();
  }
};

}  // namespace

// Matches by plain prefix: "prepare 1" also counts "prepare 10", and an empty prefix counts every
// call.
size_t CallLog::count(const std::string& prefix) const {
  size_t n = 0;
  for (const std::string& c : calls)
    if (c.compare(0, prefix.size(), prefix) == 0) ++n;
  return n;
}

std::vector<std::string> CallLog::filtered(const std::vector<std::string>& prefixes) const {
  std::vector<std::string> out;
  for (const std::string& c : calls)
    for (const std::string& p : prefixes)
      if (c.compare(0, p.size(), p) == 0) {
        out.push_back(c);
        // Stops at the first match, so a call that fits two prefixes is listed once. The calls
        // keep their order.
        break;
      }
  return out;
}

CallLog& callLog() {
  static CallLog log;
  return log;
}

DeviceConfig& deviceConfig() {
  static DeviceConfig config;
  return config;
}

// One result is taken from the front by each draw or prepare of a RecordingModel; when the queue
// is empty they answer 0.
std::deque<ZyResult>& modelAnswers() {
  static std::deque<ZyResult> answers;
  return answers;
}

u32 deviceModelsMade() { return g_modelsMade; }

std::vector<DynamicDraw>& dynamicDraws() {
  static std::vector<DynamicDraw> draws;
  return draws;
}

std::function<void(uintptr_t)>& drawHook() {
  static std::function<void(uintptr_t)> hook;
  return hook;
}

void registerRecordingDriver(const char* name) {
  // Drivers are never unregistered: one per name serves every test of the
  // program.
  static std::set<std::string> registered;
  // The second member is true only for a new name. The resets below run in either case, so
  // settings made before this call are lost.
  if (registered.insert(name).second) Zy::registerDriver("Display", new RecordingDriver(name));
  callLog().clear();
  deviceConfig() = DeviceConfig();
  modelAnswers().clear();
  dynamicDraws().clear();
  drawHook() = nullptr;
  g_modelsMade = 0;
}

// Makes levels from the bottom level up to the smaller of levels and the settings' top. With
// levels 8, bottom 2 and top 6 the list has 6 entries, of which 0 and 1 stay null.
RecordingTexture::RecordingTexture(u32 levels)
    : m_bottom(deviceConfig().bottomLevel), m_top(levels < deviceConfig().topLevel ? levels : deviceConfig().topLevel) {
  {
    hostmem::Scope host;  // the levels' list is the test's
    m_levels.resize(m_top, nullptr);
  }
  // The pixmaps are made after the scope has closed, so unlike the list they do not count as the
  // test's.
  for (u32 n = m_bottom; n < m_top; ++n) m_levels[n] = makeLevel(n);
}

bool RecordingTexture::whole() const {
  for (u32 n = m_bottom; n < m_top; ++n) {
    const bool made = m_levels[n] && m_levels[n]->hasPixels();
    // The level named as missing in the settings may be absent, and so may levels past the top;
    // any other gap makes the texture incomplete.
    if (!made && n < deviceConfig().topLevel && (int)n != deviceConfig().missingLevel) return false;
  }
  return true;
}

Image::Pixmap* RecordingTexture::makeLevel(u32 n) const {
  if (n < m_bottom || n >= deviceConfig().topLevel || (int)n == deviceConfig().missingLevel) return nullptr;
  // Each level is twice as wide as the one below: with a shift of 2, level 3 is 1 << 5 = 32 pixels
  // wide. The sum must stay below 32.
  const u32 side = 1u << (n + deviceConfig().levelSideShift);
  return Utils::retainObject(new (std::nothrow)
                                 Image::Pixmap(side, side, Image::getFormat(deviceConfig().levelFormat)));
}

RecordingTexture::RecordingTexture(u32 width, u32 height, int formatId) : m_bottom(0), m_top(1) {
  m_levels.push_back(Utils::retainObject(new Image::Pixmap(width, height, Image::getFormat(formatId))));
}

void RecordingTexture::setLevelCount(u32 n) {
  // Levels past the new count are released first, as resize would drop their pointers. Growing
  // from 3 to 5 makes levels 3 and 4 and leaves the others alone.
  for (u32 i = n; i < m_levels.size(); ++i) Utils::releaseObject(m_levels[i]);
  const u32 old = (u32)m_levels.size();
  {
    hostmem::Scope host;
    m_levels.resize(n, nullptr);
  }
  for (u32 i = old; i < n; ++i) m_levels[i] = makeLevel(i);
  m_top = n;
}

RecordingTexture::~RecordingTexture() {
  for (Image::Pixmap* p : m_levels) Utils::releaseObject(p);
}

void RecordingTexture::setPriority(u32 p) { callLog().add(fmt("setPriority %u", p)); }

Image::Pixmap* RecordingTexture::lockLevel(u32 n) {
  callLog().add(fmt("lockLevel %u", n));
  return n < m_levels.size() ? m_levels[n] : nullptr;
}

ZyResult RecordingTexture::commitLevel(u32 n) {
  callLog().add(fmt("commitLevel %u", n));
  return commitAnswer;
}

int RecordingTexture::requestLevels(u32 n) {
  callLog().add(fmt("requestLevels %u", n));
  const u32 top = deviceConfig().topLevel;
  if (m_top >= top) return 0;
  // Granted whole or not at all.
  const u32 old = m_top;
  // Compares before adding, so a huge n cannot overflow. With 4 levels and a top of 7, asking for
  // 2 gives 6 and asking for 5 gives 7.
  setLevelCount(n < top - m_top ? m_top + n : top);
  if (whole()) return 0;
  // Shrinking back releases the levels just made, so a failed request leaves the texture with the
  // levels it had.
  setLevelCount(old);
  return (int)ZY_E_OUTOFMEMORY;
}

Image::Pixmap* RecordingTexture::lockTopLevel() {
  return m_top ? m_levels[m_top - 1] : nullptr;
}

RecordingModel::RecordingModel(u32, u32 count, Draw::SimpleVertexArray*)
    : id(++g_modelsMade), m_count(count) {}

void RecordingModel::finalise() { callLog().add(fmt("finalise %u", id)); }

ZyResult RecordingModel::draw(Draw::SimpleShader*, Draw::SimpleMaterial*,
                              Draw::SimpleLightList* lights, uintptr_t userArg) {
  callLog().add(fmt("draw u=%lu m=%u lights=%zu", (unsigned long)userArg, id,
                    lights ? static_cast<RecordingLightList*>(lights)->lights.size() : (size_t)0));
  // The hook runs before the queue is read, so it can push the result for this very draw.
  if (drawHook()) drawHook()(userArg);
  if (modelAnswers().empty()) return 0;
  const ZyResult r = modelAnswers().front();
  modelAnswers().pop_front();
  return r;
}

ZyResult RecordingModel::prepare() {
  callLog().add(fmt("prepare %u", id));
  // Shares its queue with draw: with 5 and then 0 queued, a prepare followed by a draw answers 5
  // and then 0. No hook runs here.
  if (modelAnswers().empty()) return 0;
  const ZyResult r = modelAnswers().front();
  modelAnswers().pop_front();
  return r;
}

}  // namespace DrawTest
