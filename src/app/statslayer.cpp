/*
 * Shows a panel of running figures as text. Each prepare call counts one frame, and about once a
 * second it has update rebuild the values through the Lines builders; draw only places the
 * finished text runs. Labels and values are separate columns matched purely by line order, so the
 * label table, the mask bits and the builder table have to agree. Each column exists twice, in
 * colour and as a shadow, and both runs of a pair must get the same text. Clump reports arrive
 * through the residency reactor and wait for the next rebuild. The StatsLayer handle at the end
 * forwards to this layer.
 */
#include "app/statslayer.h"

#include <cmath>
#include <new>

#include "api/apiclump.h"
#include "api/apizone.h"
#include "api/zyimp.h"
#include "app/application.h"
#include "app/clientapp.h"
#include "app/screen.h"
#include "app/screenapi.h"
#include "audio/audio.h"
#include "kernel/store/budget.h"
#include "residency/cachemgr.h"
#include "sound/soundcom.h"
#include "sound/soundmgr.h"
#include "sys/ps2/sysclock.h"
#include "utils/format.h"
#include "world/world.h"

namespace Zy {

namespace {

// The index is also the bit number in the line mask. The last two entries have no builder of their
// own: they stand beside the second and third lines of the clump report.
const char* const kLabels[ZytStatsLayer::LINE_COUNT] = {
    "Frame rate", "General", "Loading", "Memory", "Objects", "Instances",
    "Draw",       "Times",   "Sounds",  "Clump",  " - Rates", " - Times"};

// Each value line is formatted into a buffer of this size.
const int kLineBuffer = 192;
const float kMiB = 1.0f / 1048576.0f;

CacheManager* managerOf(ZytScreen* screen) { return screen ? screen->cacheManager() : nullptr; }

// Appends one formatted line and its line feed.
void appendLine(::String& text, const char* format, ...) __attribute__((format(printf, 2, 3)));
void appendLine(::String& text, const char* format, ...) {
  char line[kLineBuffer];
  va_list args;
  va_start(args, format);
  Utils::vformatString(line, kLineBuffer, format, args);
  va_end(args);
  text += line;
  // Added outside the buffer, so a line that fills the buffer still ends with its feed and the
  // next value stays beside its own label.
  text.appendChar('\n');
}

// Bytes as MiB through whole KiB.
float truncatedMiB(s64 bytes) { return (float)(bytes / 1024) / 1024.0f; }

// The statistics fetched at most once per update, when a line first needs
// them.
struct Figures {
  // A new Figures is made for each update, so these flags limit fetching within one rebuild and
  // never carry old numbers into the next.
  bool haveFrame = false, haveLoad = false;
  FrameStatistics frame = {};
  ZytLoadStatistics load = {};
  const FrameStatistics& frameStats() {
    if (!haveFrame) {
      if (ZytClientApp* app = ZytClientApp::instance()) app->frameStatistics(&frame);
      // Set even when there is no application; the zeros in frame then serve as the statistics.
      haveFrame = true;
    }
    return frame;
  }
  const ZytLoadStatistics& loadStats() {
    if (!haveLoad) {
      ZytWorld::instance()->getLoadStatistics(load);
      haveLoad = true;
    }
    return load;
  }
};

}  // namespace

const char* ZytStatsLayer::label(u32 line) { return line < LINE_COUNT ? kLabels[line] : ""; }

::String ZytStatsLayer::clumpReportText(const char* from, const char* to, float bytes, float net, float read,
                                        float restore) {
  char text[kLineBuffer];
  ::String zones;
  // A clump without a starting zone is reported by its destination alone: "B: ..." instead of "A -
  // B: ...".
  if (from && *from) {
    zones += from;
    zones += " - ";
  }
  zones += to ? to : "";
  // net, read and restore are durations in seconds, and the rates are the size divided by each.
  // 2097152 bytes are 2.00 Mb, and a read of 0.5 s shows as 4.00 Mb/s.
  const float mb = bytes * kMiB;
  Utils::formatString(text, kLineBuffer,
                      "%s: %.2fMb\nNet: %.2f Read: %.2f Restore: %.2f (Mb/s)\nNet: %.3f Read: %.3f Restore: %.3f (s)",
                      zones.cStr(), mb, mb / net, mb / read, mb / restore, net, read, restore);
  return ::String(text);
}

// The layer begins with size zero and empty texts. m_relayout starts at 1 so that the first
// prepare call gives it its labels and size, and m_maxFrameFps starts at -1 to mean that no rate
// is known yet.
ZytStatsLayer::ZytStatsLayer(ZytScreen* screen, const ZytOIDRefBase& font, u32 size, const Vec2f& position,
                             const Vec2f& origin, const Color4b& colour, const Color4b& shadow, bool topLayer,
                             float border)
    : ZytLayer(screen, position, Vec2f{0.0f, 0.0f}, origin, topLayer),
      m_values(managerOf(screen), "", font, size, TextRun::ALIGN_LEFT, colour, border),
      m_valuesShadow(managerOf(screen), "", font, size, TextRun::ALIGN_LEFT, shadow, border),
      m_labels(managerOf(screen), "", font, size, TextRun::ALIGN_LEFT, colour, border),
      m_labelsShadow(managerOf(screen), "", font, size, TextRun::ALIGN_LEFT, shadow, border),
      m_maxFrameTime(0.0f),
      m_maxFrameFps(-1.0f),
      m_newMax(0),
      m_frameCount(0),
      m_lastLoaderTime(0.0f),
      m_clumpReportSet(0),
      m_lineMask(ALL_LINES),
      m_compact(0),
      m_trackMaxFrameTime(1),
      m_relayout(1),
      m_listening(false) {
  listenToClumps(true);
}

ZytStatsLayer::~ZytStatsLayer() {
  // Skipped when the resources were released earlier. The qualified name calls this class's own
  // version, which is also what a virtual call would reach from its destructor.
  if (!(flags() & RESOURCES_RELEASED)) ZytStatsLayer::releaseResources();
  // Does nothing if listening has already been turned off. The reactor holds a plain pointer to
  // this layer, which must be gone before the layer is.
  listenToClumps(false);
}

void ZytStatsLayer::listenToClumps(bool on) {
  // Makes repeated calls harmless: the layer is added once and removed once.
  if (on == m_listening) return;
  ZytClientApp* app = ZytClientApp::instance();
  ZytResidencyReactor* reactor = app ? app->clumpReactor() : nullptr;
  // m_listening stays unchanged without a reactor, so a later call tries again.
  if (!reactor) return;
  if (on)
    reactor->addListener(this);
  else
    reactor->removeListener(this);
  m_listening = on;
}

void ZytStatsLayer::releaseResources() {
  listenToClumps(false);
  m_values.releaseResources();
  m_valuesShadow.releaseResources();
  m_labels.releaseResources();
  m_labelsShadow.releaseResources();
  ZytLayer::releaseResources();
}

void ZytStatsLayer::setLineMask(u32 mask) {
  // An unchanged mask returns early, which avoids a relayout and the rebuild of the values that a
  // relayout forces.
  if (mask == m_lineMask) return;
  m_lineMask = mask;
  m_relayout = 1;
}

void ZytStatsLayer::setCompact(bool compact) {
  if ((m_compact != 0) == compact) return;
  m_compact = compact ? 1 : 0;
  m_relayout = 1;
}

void ZytStatsLayer::setTextSize(u32 size) {
  m_values.setSize(size);
  m_valuesShadow.setSize(size);
  m_labels.setSize(size);
  m_labelsShadow.setSize(size);
}

void ZytStatsLayer::setColour(const Color4b& colour) {
  // Labels and values share one colour, and the two shadow runs share the other, so each colour
  // setter has to reach both columns.
  m_values.setColour(colour);
  m_labels.setColour(colour);
}

void ZytStatsLayer::setShadowColour(const Color4b& colour) {
  m_valuesShadow.setColour(colour);
  m_labelsShadow.setColour(colour);
}

void ZytStatsLayer::resetMaxFrameTime() {
  // 0 and -1 are the values the frame rate line tests for, so the maximum disappears from it until
  // a new one has been measured and given its rate.
  m_maxFrameTime = 0.0f;
  m_maxFrameFps = -1.0f;
  m_newMax = 0;
}

void ZytStatsLayer::relayoutNow() {
  u32 lines = 0;
  if (!m_compact) {
    ::String text;
    for (u32 i = 0; i < LINE_COUNT; ++i) {
      // A hidden line leaves no gap: its label is skipped here and its value is skipped in
      // buildAll, so the rows that remain still match.
      if (!(m_lineMask & (1u << i))) continue;
      text += kLabels[i];
      text += ":\n";
      ++lines;
    }
    m_labels.setText(text.cStr());
    m_labelsShadow.setText(text.cStr());
  }
  const float size = (float)m_values.size();
  // Width and height are multiples of the text size. With size 16, border 2 and all 12 lines the
  // panel is 512 wide and 4 + 192 = 196 high.
  setSize(Vec2f{32.0f * size, 2.0f * m_values.border() + (float)lines * size});
  setChanged();
  notifyChanged();
}

void ZytStatsLayer::prepare() {
  // Done before the base class prepares and before localRect is read below, so both work with the
  // new size.
  if (m_relayout) relayoutNow();
  ZytLayer::prepare();
  const Utils::TimeValue now = Utils::ScaledClock::realNow();
  if (m_trackMaxFrameTime) {
    // Zero means no earlier frame has been recorded, so there is no interval to measure yet.
    if (m_lastFrame.value != 0) {
      const float dt = (float)Utils::TimeValue(now.value - m_lastFrame.value).toSecondsDouble();
      if (dt > m_maxFrameTime) {
        m_maxFrameTime = dt;
        // Only flags the new maximum; the frame rate that goes with it is filled in by the next
        // update.
        m_newMax = 1;
      }
    }
    m_lastFrame = now;
  }
  const double seconds = Utils::TimeValue(now.value - m_lastUpdate.value).toSecondsDouble();
  // Updates when a relayout is due or more than one second has passed, but never with m_frameCount
  // at 0, because the builders divide by it. Only the first prepare call meets a zero: update
  // resets the count and the line below raises it to 1 at once.
  if (!((!m_relayout && !(seconds > 1.0)) || m_frameCount == 0)) update(now, seconds);
  ++m_frameCount;
  if (!m_compact) {
    m_labels.setRect(localRect());
    m_labelsShadow.setRect(localRect());
  }
  m_values.setRect(localRect());
  m_valuesShadow.setRect(localRect());
  clearChanged();
  // Cleared last, because the update condition above still has to see it.
  m_relayout = 0;
}

// Nested in the layer so that the builders can use its members directly. Each builder appends its
// text in the order of the labels, and some also reset the counters they have read.
struct ZytStatsLayer::Lines {
  // What every line reads: the update's clock and frames, the world and
  // the screen's renderer and caches.
  struct Input {
    ZytStatsLayer& layer;
    const Utils::TimeValue& now;
    float fps;
    float frames;
    ZytWorld* world;
    Draw::Renderer* renderer;
    CacheManager* caches;
    Figures figures;
  };
  typedef void (*Build)(Input& in, ::String& text);

  static void frameRate(Input& in, ::String& text) {
    const ZytStatsLayer& l = in.layer;
    char line[kLineBuffer];
    // n is where the second part continues in the same buffer, so the maximum follows the rate on
    // one line.
    int n = Utils::formatString(line, kLineBuffer, "%-5.2f fps", in.fps);
    // A maximum can exist before its frame rate has been worked out, so both must be set for it to
    // be shown.
    if (l.m_maxFrameTime != 0.0f && l.m_maxFrameFps != -1.0f)
      Utils::formatString(line + n, kLineBuffer - n, " MaxTime: %3.1fms (%-5.2ffps)", l.m_maxFrameTime * 1000.0f,
                          l.m_maxFrameFps);
    appendLine(text, "%s", line);
  }
  static void general(Input& in, ::String& text) {
    // Minutes are not split into hours: 125 seconds print as " 2:05" and 3725 seconds as "62:05".
    const s32 whole = (s32)in.now.toSecondsDouble();
    const u32 cached = in.caches ? in.caches->getAllocatedMemory() : 0;
    // Adding 512 rounds the cache size to the nearest KiB: 1535 bytes show as 1k and 1536 bytes as
    // 2k.
    appendLine(text, "Running:%2d:%02d Render cache:%4.0fk Zones:%d Paths:%d", whole / 60, whole % 60,
               (float)((cached + 512) / 1024), (int)in.world->activeCells().count(),
               (int)in.figures.loadStats().seedCount);
  }
  static void loading(Input& in, ::String& text) {
    appendLine(text, "Queue:%d Info:%s", (int)in.figures.loadStats().queueLength,
               in.figures.loadStats().trace.cStr());
  }
  static void memory(Input& in, ::String& text) {
    // Five byte counts, stored in another order than they are printed: total, free, strings, OIDs,
    // pool.
    u32 m[5];
    in.world->getMemoryStatistics(m);
    appendLine(text, "Total:%-5.2f Pool:%-5.2f Free:%-5.2f OIDs:%-5.2f Strings:%-5.2f", m[0] * kMiB, m[4] * kMiB,
               m[1] * kMiB, m[3] * kMiB, m[2] * kMiB);
  }
  static void objects(Input&, ::String& text) {
    const MemoryBudget& b = MemoryBudget::instance();
    appendLine(text, "Cache:%-5.2f Overflow:%-5.2f Free:%-5.2f", truncatedMiB(b.purgeMark()),
               truncatedMiB(b.extraAllowance()), truncatedMiB(b.freeRoom()));
  }
  static void instances(Input& in, ::String& text) {
    const FrameStatistics& f = in.figures.frameStats();
    // Nothing drawn: no time per instance.
    const float perInstance = f.worldCounters[2] ? f.renderMilliseconds * 1000.0f / (float)f.worldCounters[2] : 0.0f;
    appendLine(text, "Updated:%d Moved:%d Drawn:%d Time/inst drawn:%3.fus", (int)f.worldCounters[0],
               (int)f.worldCounters[1], (int)f.worldCounters[2], perInstance);
  }
  static void draw(Input& in, ::String& text) {
    Draw::Renderer* renderer = in.renderer;
    const u32 textures = in.caches ? in.caches->texturesTouched() : 0;
    // Each counter is read first and then reset, so that the next reading covers only the frames
    // since this one.
    if (in.caches) in.caches->resetTexturesTouched();
    const float a = renderer ? (float)renderer->getCounterA() : 0.0f;
    const float b = renderer ? (float)renderer->getCounterB() : 0.0f;
    const float changes = renderer ? (float)renderer->getStateChangeCount() : 0.0f;
    if (renderer) {
      renderer->resetCounterA();
      renderer->resetCounterB();
      renderer->resetStateChangeCount();
    }
    // The counters are sums over many frames and are shown per frame: a count of 600000 over 30
    // frames is 20000, printed as 20.0k.
    const float frames = in.frames;
    appendLine(text, "Shaders:%d Textures:%d Triangles:%3.1fk Matrices:%3.f", (int)(b / frames),
               (int)((float)textures / frames), a / frames * 0.001f, changes / frames);
  }
  static void times(Input& in, ::String& text) {
    const FrameStatistics& f = in.figures.frameStats();
    // A running total, so the loader's share is the growth since the last time this line was
    // built: 0.06 s more over 30 frames is 2 ms per frame. The total is then kept for the next
    // difference.
    const float loadTime = in.figures.loadStats().loadSeconds;
    appendLine(text, "Render:%3.1fms App:%3.1fms Update:%3.1fms Loader:%3.3fms", f.renderMilliseconds,
               f.applicationMilliseconds, f.worldMilliseconds,
               (loadTime - in.layer.m_lastLoaderTime) / in.frames * 1000.0f);
    in.layer.m_lastLoaderTime = loadTime;
  }
  static void sounds(Input&, ::String& text) {
    ZytSoundManager* sound = ZytSoundManager::existing();
    if (!sound || !sound->available()) {
      // A line is written even without audio, because leaving it out would move the clump report
      // up beside the wrong label.
      appendLine(text, "No audio (no driver available)");
      return;
    }
    WorldSound::ComRef<Audio::Manager2> manager = WorldSound::createAudio<Audio::Manager2>(Audio::CLSID_ManagerImpl);
    int voices = 0, failed = 0;
    u32 used = 0;
    if (manager) {
      voices = manager->statistic(0);
      // Statistic 0 starts again after each reading, while statistic 1, the failed count, is read
      // without being reset here.
      manager->resetStatistic(0);
      failed = manager->statistic(1);
      // The buffer factory is asked only once the manager is initialised; until then the used size
      // stays 0.
      if (manager->isInitialised()) {
        WorldSound::ComRef<Audio::BufferFactory2> factory =
            WorldSound::createAudio<Audio::BufferFactory2>(Audio::CLSID_BufferFactoryImpl);
        if (factory) used = factory->cacheSize() - factory->freeSize();
      }
    }
    appendLine(text, "Total:%3.1fk Voices:%d (failed: %d)", (float)used * 0.001f, voices, failed);
  }
  static void clump(Input& in, ::String& text) {
    // The report holds two line feeds and so fills three rows. With no report yet nothing is
    // appended, which shifts no other line because this builder comes last.
    if (in.layer.m_clumpReportSet) appendLine(text, "%s", in.layer.m_clumpReport.cStr());
  }

  // The lines the mask shows, in order.
  static void buildAll(Input& in, ::String& text) {
    // The order of this table must follow kLabels, since nothing but the row position ties a value
    // to its label.
    static const struct {
      u32 line;
      Build build;
    } kBuilders[] = {
        {LINE_FRAME_RATE, &frameRate}, {LINE_GENERAL, &general}, {LINE_LOADING, &loading},
        {LINE_MEMORY, &memory},        {LINE_OBJECTS, &objects}, {LINE_INSTANCES, &instances},
        {LINE_DRAW, &draw},            {LINE_TIMES, &times},     {LINE_SOUNDS, &sounds},
        {LINE_CLUMP, &clump},
    };
    for (const auto& b : kBuilders)
      if (in.layer.m_lineMask & b.line) b.build(in, text);
  }
};

void ZytStatsLayer::update(const Utils::TimeValue& now, double seconds) {
  float fps = 0.0f;
  if (m_compact || (m_lineMask & LINE_FRAME_RATE) || m_newMax) {
    // Rounds to two decimals: 59 frames in 1.003 s are 58.823..., which becomes 5882 hundredths
    // and shows as 58.82.
    fps = (float)(std::floor((double)m_frameCount / seconds * 100.0 + 0.5) * 0.01);
    if (m_newMax) {
      // The rate stored with a maximum is the average over the interval in which that slow frame
      // occurred, not the rate of the frame itself.
      m_maxFrameFps = fps;
      m_newMax = 0;
    }
  }
  ::String text;
  if (m_compact) {
    char line[kLineBuffer];
    Utils::formatString(line, kLineBuffer, "%-5.2f fps", fps);
    text = line;
  } else {
    ZytScreen* s = screen();
    // Input refers to now and to this layer without copying them, so it must not outlive this
    // call.
    Lines::Input in = {*this, now, fps, (float)m_frameCount, ZytWorld::instance(), s ? s->renderer() : nullptr,
                       s ? s->cacheManager() : nullptr, Figures()};
    Lines::buildAll(in, text);
  }
  m_values.setText(text.cStr());
  m_valuesShadow.setText(text.cStr());
  m_lastUpdate = now;
  // Reset only after the builders have run, since they divide their counters by this count.
  m_frameCount = 0;
}

void ZytStatsLayer::drawRun(TextRun& run, float x, float y) {
  Draw::Renderer* renderer = screen() ? screen()->renderer() : nullptr;
  if (!renderer) return;
  Matrix4 m;
  Matrix4::setIdentity(m);
  // Turns the text about the z axis by the layer's rotation; the position is set afterwards in the
  // same matrix, so the text turns about its own origin.
  Matrix4::setRotationAxisAngle(m, Vec3f{0.0f, 0.0f, 1.0f}, rotation());
  Matrix4::setTranslation(m, Vec3f{x, y, 0.0f});
  // Must be matched by the pop after drawing, or later drawing would inherit this transform.
  renderer->pushLoadMatrix(0, m);
  run.draw();
  renderer->popMatrix(0);
}

void ZytStatsLayer::draw(const Box2f&) {
  const Vec2f& p = position();
  const float size = (float)m_values.size();
  if (!m_compact) {
    // The shadow goes first, shifted by 2 units on both axes, so that the coloured text drawn next
    // lies on top of it.
    drawRun(m_labelsShadow, p.x + 2.0f, p.y - 2.0f);
    drawRun(m_labels, p.x, p.y);
  }
  // The values start 5 text sizes to the right of the labels. In compact mode there are no labels
  // and the single rate starts at 22 sizes: with size 16 that is 80 against 352 units, in a panel
  // 512 wide.
  const float x = p.x + (m_compact ? 22.0f : 5.0f) * size;
  drawRun(m_valuesShadow, x + 2.0f, p.y - 2.0f);
  drawRun(m_values, x, p.y);
}

void ZytStatsLayer::clumpLoaded(const Object& object) {
  const Clump clump = Clump::cast(object);
  const Zone from = clump.fromZone(), to = clump.toZone();
  // A clump may have no starting zone; the empty name then makes the report leave out that part.
  const String fromName = from.isValid() ? from.name() : String("");
  const String toName = to.name();
  m_clumpReportSet = 1;
  // Statistic 0 is the size in bytes, and 1 to 3 are the net, read and restore times in seconds.
  // The names are kept in local strings so that the text pointers stay valid during the call.
  m_clumpReport = clumpReportText(fromName.text(), toName.text(), clump.loadStatistic(0), clump.loadStatistic(1),
                                  clump.loadStatistic(2), clump.loadStatistic(3));
}

// ---- the handle family ---------------------------------------------------------------

namespace {

template <class Op>
ZyResult withStats(const StatsLayer& handle, Op op) {
  ZytStatsLayer* l = nullptr;
  const ZyResult r = resolveAs(handle, l);
  if (ZY_FAILED(r)) return r;
  // op returns nothing, so the caller gets either the lookup's error or ZY_OK.
  op(l);
  return ZY_OK;
}

template <class T, class Op>
T statsValue(const StatsLayer& handle, T zero, Op op) {
  ZytStatsLayer* l = implOf<ZytStatsLayer>(handle);
  return l ? op(l) : zero;
}

}  // namespace

StatsLayer StatsLayer::create(const Screen& screen, const Object& font, u32 textSize, const Vec2f& position,
                              const Vec2f& origin, const Color4b& colour, const Color4b& shadow, bool topLayer,
                              float border) {
  ZytScreen* s = implOf<ZytScreen>(screen);
  if (!s) return StatsLayer();
  // Keeps the screen in place while the font is looked up and the layer is built on it.
  const StorablePtr pin(s);
  ZytOIDRef<> f;
  // A font handle with a zero sid leaves f null and the layer is still made. A font that is named
  // but cannot be resolved ends the call with a null handle.
  if (font.sid()) {
    const ZytOIDRefBase* ref = nullptr;
    if (ZY_FAILED(SidTable::instance().resolveRef(font.sid(), ref, true))) return StatsLayer();
    f = *ref;
  }
  ZytStatsLayer* l =
      new (std::nothrow) ZytStatsLayer(s, f, textSize, position, origin, colour, shadow, topLayer, border);
  StatsLayer out;
  out.adoptSid(sidOfNewLayer(l));
  return out;
}

StatsLayer StatsLayer::cast(const Object& object) { return castExact<StatsLayer>(object, typeId()); }

u32 StatsLayer::lineMask() const {
  return statsValue(*this, 0u, [](ZytStatsLayer* l) { return l->lineMask(); });
}
u32 StatsLayer::isCompact() const {
  return statsValue(*this, 0u, [](ZytStatsLayer* l) { return l->compact() ? 1u : 0u; });
}
u32 StatsLayer::tracksMaxFrameTime() const {
  return statsValue(*this, 0u, [](ZytStatsLayer* l) { return l->tracksMaxFrameTime() ? 1u : 0u; });
}
u32 StatsLayer::textSize() const {
  // Reading one run is enough, as setTextSize gives all four the same size.
  return statsValue(*this, 0u, [](ZytStatsLayer* l) { return l->values().size(); });
}
Color4b StatsLayer::color() const {
  return statsValue(*this, Color4b{0, 0, 0, 0}, [](ZytStatsLayer* l) { return l->values().colour(); });
}
Color4b StatsLayer::shadowColor() const {
  return statsValue(*this, Color4b{0, 0, 0, 0}, [](ZytStatsLayer* l) { return l->valuesShadow().colour(); });
}
ZyResult StatsLayer::setLineMask(u32 mask) const {
  return withStats(*this, [&](ZytStatsLayer* l) { l->setLineMask(mask); });
}
ZyResult StatsLayer::setCompact(bool compact) const {
  return withStats(*this, [&](ZytStatsLayer* l) { l->setCompact(compact); });
}
ZyResult StatsLayer::setTrackMaxFrameTime(bool on) const {
  return withStats(*this, [&](ZytStatsLayer* l) { l->setTrackMaxFrameTime(on); });
}
ZyResult StatsLayer::setTextSize(u32 size) const {
  return withStats(*this, [&](ZytStatsLayer* l) { l->setTextSize(size); });
}
ZyResult StatsLayer::setColor(const Color4b& colour) const {
  return withStats(*this, [&](ZytStatsLayer* l) { l->setColour(colour); });
}
ZyResult StatsLayer::setShadowColor(const Color4b& colour) const {
  return withStats(*this, [&](ZytStatsLayer* l) { l->setShadowColour(colour); });
}
ZyResult StatsLayer::resetMaxFrameTime() const {
  return withStats(*this, [](ZytStatsLayer* l) { l->resetMaxFrameTime(); });
}

}  // namespace Zy
