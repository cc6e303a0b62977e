// Text layers (a fixed text that sizes its layer) and log layers (the last
// few lines of a running log, the newest at the bottom), and the logger
// that writes every log line into a log layer.
#pragma once

#include "api/apistring.h"
#include "app/layer.h"
#include "app/overlay.h"
#include "utils/log.h"
#include "utils/vector.h"

namespace Zy {

class ZytTextLayer : public ZytLayer {
public:
  enum : u32 { TYPE_ID = 280765 };

  // The layer is as large as the measured text plus the border all round.
  ZytTextLayer(ZytScreen* screen, const char* text, const ZytOIDRefBase& font, u32 size, u32 alignment,
               const Vec2f& position, const Vec2f& origin, const Color4b& colour, bool topLayer, float border);
  ~ZytTextLayer() override;

  u32 typeId() override { return TYPE_ID; }
  void draw(const Box2f& screenBounds) override;
  void prepare() override;
  void releaseResources() override;

  // The same text changes nothing.
  ZyResult setText(const char* text);
  ZyResult setTextSize(u32 size);
  TextRun& run() { return m_run; }
  bool isWhole() const override { return m_whole; }

private:
  void fitText();

  TextRun m_run;
  bool m_whole;
};

class ZytLogLayer : public ZytLayer {
public:
  enum : u32 { TYPE_ID = 306395 };

  // Keeps (height - 2 x border) / line height lines, at least one; the
  // caller has checked that the line height is not 0 and the height holds
  // the border twice.
  ZytLogLayer(ZytScreen* screen, const ZytOIDRefBase& font, u32 lineHeight, u32 alignment, const Vec2f& position,
              const Vec2f& size, const Vec2f& origin, const Color4b& colour, bool topLayer, float border);
  ~ZytLogLayer() override;

  u32 typeId() override { return TYPE_ID; }
  void draw(const Box2f& screenBounds) override;
  void prepare() override;
  void releaseResources() override;

  // The oldest line goes, the new one comes last.
  ZyResult addLine(const char* text);
  TextRun& run() { return m_run; }
  u32 lineCount() const { return m_lines.count(); }
  const ::String& line(u32 i) const { return m_lines[i]; }

  static u32 keptLines(float height, float border, u32 lineHeight);
  bool isWhole() const override { return m_lines.count() == m_kept; }

private:
  void rebuildText();

  TextRun m_run;
  Utils::Vector<::String> m_lines;
  u32 m_kept;
  u32 m_linesChanged;
};

// The codes the text and log layers' calls raise (and those of the layer
// calls; "the handle": ZY_E_NULL_HANDLE it names nothing loadable,
// ZY_E_WRONG_TYPE another class):
// | call                          | codes                                             |
// | TextLayer::create             | for the screen ZY_E_NULL_HANDLE or                |
// |                               | ZY_E_WRONG_TYPE; for a non-null font              |
// |                               | ZY_E_NULL_HANDLE it names nothing (a null layer;  |
// |                               | a font of another type is taken as it is)         |
// | LogLayer::create              | as TextLayer::create; ZY_E_INVALIDARG a line      |
// |                               | height of 0 or a height below twice the border    |
// | cast                          | none                                              |
// | the getters (text ... color,  | the handle's ("", null, 0, zeros)                 |
// | lineHeight)                   |                                                   |
// | the setters, addLine          | the handle's (no value is refused)                |
class TextLayer : public Layer {
public:
  TextLayer() {}

  static TextLayer create(const Screen& screen, const char* text, const Object& font, u32 size, u32 alignment,
                          const Vec2f& position, const Vec2f& origin, const Color4b& colour, bool topLayer,
                          float border);
  static TextLayer cast(const Object& object);
  static u32 typeId() { return ZytTextLayer::TYPE_ID; }

  String text() const;
  // Null with the vector font.
  Object font() const;
  u32 textSize() const;
  u32 alignment() const;
  Color4b color() const;
  ZyResult setText(const char* text) const;
  ZyResult setTextSize(u32 size) const;
  // The lines move inside the rectangle; the layer keeps its size.
  ZyResult setAlignment(u32 alignment) const;
  ZyResult setColor(const Color4b& colour) const;
};

class LogLayer : public Layer {
public:
  LogLayer() {}

  // A null handle, with ZY_E_INVALIDARG raised, for a line height of 0 or a
  // height below twice the border.
  static LogLayer create(const Screen& screen, const Object& font, u32 lineHeight, u32 alignment,
                         const Vec2f& position, const Vec2f& size, const Vec2f& origin, const Color4b& colour,
                         bool topLayer, float border);
  static LogLayer cast(const Object& object);
  static u32 typeId() { return ZytLogLayer::TYPE_ID; }

  u32 lineHeight() const;
  Color4b color() const;
  ZyResult setColor(const Color4b& colour) const;
  ZyResult setAlignment(u32 alignment) const;
  ZyResult addLine(const char* text) const;
};

// Writes every log line, of every channel, into a log layer. Lines logged
// once the layer is gone are dropped, and a line logged while a line is
// being written (an error raised on the way) is not written again.
class LogLayerLogger : public Utils::Logger {
public:
  explicit LogLayerLogger(const LogLayer& layer) : m_layer(layer), m_writing(0) {}
  ~LogLayerLogger() override {}

  int write(int channel, const char* line, va_list args) override;

private:
  LogLayer m_layer;
  u32 m_writing;
};

}  // namespace Zy
