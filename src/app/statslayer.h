// The statistics layer: a column of labels and beside it a column of
// figures gathered from the engine at most once a second (frame rate and
// the longest frame, running time, caches, loading, memory, instances,
// renderer counters, frame-phase times, sound, the last clump loaded),
// each column drawn in a shadow colour first and then in the text colour.
#pragma once

#include "app/layer.h"
#include "app/overlay.h"
#include "utils/int64.h"
#include "utils/zstring.h"

namespace Zy {

class ZytStatsLayer : public ZytLayer, public ResidencyListener {
public:
  enum : u32 { TYPE_ID = 299405 };
  enum : u32 { LINE_COUNT = 12, ALL_LINES = 0xFFFFFFFFu };
  enum LineBits : u32 {
    LINE_FRAME_RATE = 0x1,
    LINE_GENERAL = 0x2,
    LINE_LOADING = 0x4,
    LINE_MEMORY = 0x8,
    LINE_OBJECTS = 0x10,
    LINE_INSTANCES = 0x20,
    LINE_DRAW = 0x40,
    LINE_TIMES = 0x80,
    LINE_SOUNDS = 0x100,
    LINE_CLUMP = 0x200,
  };

  // Registers with the application's clump reactor.
  ZytStatsLayer(ZytScreen* screen, const ZytOIDRefBase& font, u32 size, const Vec2f& position, const Vec2f& origin,
                const Color4b& colour, const Color4b& shadow, bool topLayer, float border);
  ~ZytStatsLayer() override;

  u32 typeId() override { return TYPE_ID; }
  void draw(const Box2f& screenBounds) override;
  void prepare() override;
  // Also leaves the clump reactor.
  void releaseResources() override;
  // A clump was loaded.
  void resident(const Object& object) override { clumpLoaded(object); }
  void clumpLoaded(const Object& clump);

  u32 lineMask() const { return m_lineMask; }
  void setLineMask(u32 mask);
  bool compact() const { return m_compact != 0; }
  void setCompact(bool compact);
  bool tracksMaxFrameTime() const { return m_trackMaxFrameTime != 0; }
  void setTrackMaxFrameTime(bool on) { m_trackMaxFrameTime = on ? 1 : 0; }
  void setTextSize(u32 size);
  void setColour(const Color4b& colour);
  void setShadowColour(const Color4b& colour);
  void resetMaxFrameTime();

  TextRun& values() { return m_values; }
  TextRun& valuesShadow() { return m_valuesShadow; }
  TextRun& labels() { return m_labels; }
  TextRun& labelsShadow() { return m_labelsShadow; }
  const ::String& clumpReport() const { return m_clumpReport; }
  u32 frameCount() const { return m_frameCount; }
  float maxFrameTime() const { return m_maxFrameTime; }

  // The label of line i (0 to 11).
  static const char* label(u32 line);
  // The three lines of a clump report: the zones (from - to, or to alone),
  // the megabytes, the rates and the times.
  static ::String clumpReportText(const char* from, const char* to, float bytes, float netSeconds,
                                  float readSeconds, float restoreSeconds);

private:
  // The builders of the value lines, one per line, in the lines' order.
  struct Lines;

  void relayoutNow();
  void update(const Utils::TimeValue& now, double seconds);
  void drawRun(TextRun& run, float x, float y);
  void listenToClumps(bool on);

  TextRun m_values;
  TextRun m_valuesShadow;
  TextRun m_labels;
  TextRun m_labelsShadow;
  Utils::TimeValue m_lastUpdate;
  Utils::TimeValue m_lastFrame;
  float m_maxFrameTime;
  float m_maxFrameFps;
  u32 m_newMax;
  u32 m_frameCount;
  float m_lastLoaderTime;
  u32 m_clumpReportSet;
  ::String m_clumpReport;
  u32 m_lineMask;
  u32 m_compact;
  u32 m_trackMaxFrameTime;
  u32 m_relayout;
  bool m_listening;
};

// The codes StatsLayer's calls raise (and those of the layer calls; "the
// handle": ZY_E_NULL_HANDLE it names nothing loadable, ZY_E_WRONG_TYPE
// another class):
// | call                        | codes                                               |
// | create                      | for the screen ZY_E_NULL_HANDLE or ZY_E_WRONG_TYPE; |
// |                             | for a non-null font ZY_E_NULL_HANDLE it names       |
// |                             | nothing (a null layer; a font of another type is    |
// |                             | taken as it is)                                     |
// | cast                        | none                                                |
// | the getters                 | the handle's (0, zeros)                             |
// | the setters,                | the handle's (no value is refused)                  |
// | resetMaxFrameTime           |                                                     |
class StatsLayer : public Layer {
public:
  StatsLayer() {}

  static StatsLayer create(const Screen& screen, const Object& font, u32 textSize, const Vec2f& position,
                           const Vec2f& origin, const Color4b& colour, const Color4b& shadow, bool topLayer,
                           float border);
  static StatsLayer cast(const Object& object);
  static u32 typeId() { return ZytStatsLayer::TYPE_ID; }

  u32 lineMask() const;
  u32 isCompact() const;
  u32 tracksMaxFrameTime() const;
  u32 textSize() const;
  Color4b color() const;
  Color4b shadowColor() const;
  ZyResult setLineMask(u32 mask) const;
  ZyResult setCompact(bool compact) const;
  ZyResult setTrackMaxFrameTime(bool on) const;
  ZyResult setTextSize(u32 size) const;
  ZyResult setColor(const Color4b& colour) const;
  ZyResult setShadowColor(const Color4b& colour) const;
  ZyResult resetMaxFrameTime() const;
};

}  // namespace Zy
