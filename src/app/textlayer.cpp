/*
 * Puts text on a screen through layers that each own a TextRun: one kind sizes itself to its text,
 * the other keeps a fixed number of scrolling lines. Creation resolves the screen and font
 * handles, builds the layer and returns a handle that adopts its sid. Later calls resolve that
 * handle afresh; getters fall back to an empty or zero value, setters return the error code. New
 * log lines are only stored at first, and prepare joins them into the run's text and passes on the
 * layer's rectangle, so it has to come before draw. A logger feeds formatted lines into a log
 * layer.
 */
#include "app/textlayer.h"

#include <cstring>
#include <new>

#include "api/zyimp.h"
#include "app/screen.h"
#include "app/screenapi.h"
#include "utils/format.h"
#include "world/font.h"

namespace Zy {

namespace {

// Accepts a null screen so that the constructors can call it inside their initialiser lists.
CacheManager* managerOf(ZytScreen* screen) { return screen ? screen->cacheManager() : nullptr; }

// The font behind an optional handle: the null reference for a null
// handle; false when a non-null handle does not resolve.
bool fontRef(const Object& font, ZytOIDRef<>& out) {
  // Leaves out untouched, so the caller must pass in a fresh, null reference.
  if (!font.sid()) return true;
  const ZytOIDRefBase* ref = nullptr;
  if (ZY_FAILED(SidTable::instance().resolveRef(font.sid(), ref, true))) return false;
  out = *ref;
  return true;
}

// The operation runs only once the handle has resolved to a T, so the lambdas below use their
// pointer unchecked.
template <class T, class Op>
ZyResult withLayer(const Layer& handle, Op op) {
  T* l = nullptr;
  const ZyResult r = resolveAs(handle, l);
  return ZY_FAILED(r) ? r : op(l);
}

}  // namespace

// ---- text layers ---------------------------------------------------------------------

ZytTextLayer::ZytTextLayer(ZytScreen* screen, const char* text, const ZytOIDRefBase& font, u32 size, u32 alignment,
                           const Vec2f& position, const Vec2f& origin, const Color4b& colour, bool topLayer,
                           float border)
    : ZytLayer(screen, position, Vec2f{0.0f, 0.0f}, origin, topLayer),
      m_run(managerOf(screen), text, font, size, alignment, colour, border),
      m_whole(!text || m_run.text().length() == std::strlen(text)) {
  // The base was given a zero size because the extent can be measured only once m_run holds the
  // text, font and size.
  fitText();
}

ZytTextLayer::~ZytTextLayer() {
  // The flag keeps the resources from being released twice when releaseResources ran before
  // destruction.
  if (!(flags() & RESOURCES_RELEASED)) ZytTextLayer::releaseResources();
}

// Must follow each change of text or text size. The border counts on both sides: an extent of 100
// by 20 with a border of 3 makes a layer of 106 by 26.
void ZytTextLayer::fitText() {
  TextExtent extent;
  m_run.measure(m_run.text().cStr(), m_run.text().length(), extent);
  const float b = 2.0f * m_run.border();
  setSize(Vec2f{extent.width + b, extent.height + b});
}

void ZytTextLayer::draw(const Box2f&) {
  beginDraw();
  m_run.draw();
  endDraw();
}

void ZytTextLayer::prepare() {
  if (!(flags() & CHANGED)) return;
  ZytLayer::prepare();
  m_run.setRect(localRect());
}

void ZytTextLayer::releaseResources() {
  m_run.releaseResources();
  ZytLayer::releaseResources();
}

ZyResult ZytTextLayer::setText(const char* text) {
  // Null counts as the empty text, and an unchanged text skips both the copy and the measuring.
  if (m_run.text().equalsCString(text ? text : "")) return ZY_OK;
  if (!m_run.setText(text)) return Utils::raiseError(ZY_E_OUTOFMEMORY);
  fitText();
  return ZY_OK;
}

ZyResult ZytTextLayer::setTextSize(u32 size) {
  m_run.setSize(size);
  fitText();
  return ZY_OK;
}

// ---- log layers ----------------------------------------------------------------------

u32 ZytLogLayer::keptLines(float height, float border, u32 lineHeight) {
  // Height and borders are cut to whole numbers before dividing: height 100, border 2 and line
  // height 16 give (100 - 4) / 16 = 6 lines. The subtraction is unsigned, so the height must not
  // be below the borders. A result of 0 becomes 1.
  const u32 n = lineHeight ? ((u32)(s32)height - (u32)(s32)(2.0f * border)) / lineHeight : 0;
  return n ? n : 1;
}

ZytLogLayer::ZytLogLayer(ZytScreen* screen, const ZytOIDRefBase& font, u32 lineHeight, u32 alignment,
                         const Vec2f& position, const Vec2f& size, const Vec2f& origin, const Color4b& colour,
                         bool topLayer, float border)
    : ZytLayer(screen, position, size, origin, topLayer),
      m_run(managerOf(screen), "", font, lineHeight, alignment, colour, border),
      m_kept(keptLines(size.y, border, lineHeight)),
      m_linesChanged(0) {
  // Fills the layer with empty lines, so the count stays fixed from here on and the newest text
  // sits at the bottom from the start. If an append fails the layer has fewer than m_kept lines,
  // which is why the other methods go by m_lines.count().
  for (u32 i = 0; i < m_kept; ++i)
    if (m_lines.append(::String()) < 0) break;
}

ZytLogLayer::~ZytLogLayer() {
  if (!(flags() & RESOURCES_RELEASED)) ZytLogLayer::releaseResources();
  m_lines.clear();
}

void ZytLogLayer::draw(const Box2f&) {
  beginDraw();
  m_run.draw();
  endDraw();
}

// The last line ends in a newline too: the lines "", "a" and "b" become "\na\nb\n".
void ZytLogLayer::rebuildText() {
  ::String text;
  for (u32 i = 0; i < m_lines.count(); ++i) {
    text += m_lines[i];
    text.appendChar('\n');
  }
  m_run.setText(text.cStr());
}

void ZytLogLayer::prepare() {
  // Comes before the CHANGED test because addLine sets only m_linesChanged; behind that test, new
  // lines would wait for some other change to the layer.
  if (m_linesChanged) {
    rebuildText();
    m_linesChanged = 0;
  }
  if (!(flags() & CHANGED)) return;
  ZytLayer::prepare();
  m_run.setRect(localRect());
}

void ZytLogLayer::releaseResources() {
  m_run.releaseResources();
  ZytLayer::releaseResources();
}

ZyResult ZytLogLayer::addLine(const char* text) {
  const ::String line(text ? text : "");
  // A copy shorter than its source means memory ran out. Checking before the shift leaves the old
  // lines as they were.
  if (text && line.length() != std::strlen(text)) return Utils::raiseError(ZY_E_OUTOFMEMORY);
  // The lines move up in place: nothing to allocate once the copy is had.
  m_linesChanged = 1;
  const u32 n = m_lines.count();
  // Drops the oldest line: "a", "b", "c" with "d" added become "b", "c", "d". The test of n below
  // keeps n - 1 from wrapping when there are no lines.
  for (u32 i = 1; i < n; ++i) m_lines[i - 1] = m_lines[i];
  if (n) m_lines[n - 1] = line;
  return ZY_OK;
}

// ---- handles -------------------------------------------------------------------------

TextLayer TextLayer::create(const Screen& screen, const char* text, const Object& font, u32 size, u32 alignment,
                            const Vec2f& position, const Vec2f& origin, const Color4b& colour, bool topLayer,
                            float border) {
  ZytScreen* s = implOf<ZytScreen>(screen);
  if (!s) return TextLayer();
  // Holds on to the screen while the font is looked up and the layer is built.
  const StorablePtr pin(s);
  ZytOIDRef<> f;
  if (!fontRef(font, f)) return TextLayer();
  ZytTextLayer* l =
      new (std::nothrow) ZytTextLayer(s, text, f, size, alignment, position, origin, colour, topLayer, border);
  TextLayer out;
  out.adoptSid(sidOfNewLayer(l));
  return out;
}

TextLayer TextLayer::cast(const Object& object) { return castExact<TextLayer>(object, typeId()); }

String TextLayer::text() const {
  ZytTextLayer* l = implOf<ZytTextLayer>(*this);
  return l ? String(l->run().text().cStr()) : String("");
}

Object TextLayer::font() const {
  ZytTextLayer* l = implOf<ZytTextLayer>(*this);
  return l ? handleFor<Object>(l->run().font()) : Object();
}

u32 TextLayer::textSize() const {
  ZytTextLayer* l = implOf<ZytTextLayer>(*this);
  return l ? l->run().size() : 0;
}

u32 TextLayer::alignment() const {
  ZytTextLayer* l = implOf<ZytTextLayer>(*this);
  return l ? l->run().alignment() : 0;
}

Color4b TextLayer::color() const {
  ZytTextLayer* l = implOf<ZytTextLayer>(*this);
  return l ? l->run().colour() : Color4b{0, 0, 0, 0};
}

ZyResult TextLayer::setText(const char* text) const {
  return withLayer<ZytTextLayer>(*this, [&](ZytTextLayer* l) -> ZyResult { return l->setText(text); });
}

ZyResult TextLayer::setTextSize(u32 size) const {
  return withLayer<ZytTextLayer>(*this, [&](ZytTextLayer* l) -> ZyResult { return l->setTextSize(size); });
}

ZyResult TextLayer::setAlignment(u32 alignment) const {
  return withLayer<ZytTextLayer>(*this, [&](ZytTextLayer* l) -> ZyResult {
    // Goes straight to the run without fitText, so the layer keeps its size.
    l->run().setAlignment(alignment);
    return ZY_OK;
  });
}

ZyResult TextLayer::setColor(const Color4b& colour) const {
  return withLayer<ZytTextLayer>(*this, [&](ZytTextLayer* l) -> ZyResult {
    l->run().setColour(colour);
    return ZY_OK;
  });
}

LogLayer LogLayer::create(const Screen& screen, const Object& font, u32 lineHeight, u32 alignment,
                          const Vec2f& position, const Vec2f& size, const Vec2f& origin, const Color4b& colour,
                          bool topLayer, float border) {
  ZytScreen* s = implOf<ZytScreen>(screen);
  if (!s) return LogLayer();
  const StorablePtr pin(s);
  ZytOIDRef<> f;
  if (!fontRef(font, f)) return LogLayer();
  // Without a line height, or with less height than the borders take, the
  // number of lines would be undefined or enormous.
  if (lineHeight == 0 || (s32)size.y < (s32)(2.0f * border)) {
    argumentError("A log layer needs a line height and room for its border");
    return LogLayer();
  }
  ZytLogLayer* l =
      new (std::nothrow) ZytLogLayer(s, f, lineHeight, alignment, position, size, origin, colour, topLayer, border);
  LogLayer out;
  out.adoptSid(sidOfNewLayer(l));
  return out;
}

LogLayer LogLayer::cast(const Object& object) { return castExact<LogLayer>(object, typeId()); }

u32 LogLayer::lineHeight() const {
  ZytLogLayer* l = implOf<ZytLogLayer>(*this);
  return l ? l->run().size() : 0;
}

Color4b LogLayer::color() const {
  ZytLogLayer* l = implOf<ZytLogLayer>(*this);
  return l ? l->run().colour() : Color4b{0, 0, 0, 0};
}

ZyResult LogLayer::setColor(const Color4b& colour) const {
  return withLayer<ZytLogLayer>(*this, [&](ZytLogLayer* l) -> ZyResult {
    l->run().setColour(colour);
    return ZY_OK;
  });
}

ZyResult LogLayer::setAlignment(u32 alignment) const {
  return withLayer<ZytLogLayer>(*this, [&](ZytLogLayer* l) -> ZyResult {
    l->run().setAlignment(alignment);
    return ZY_OK;
  });
}

ZyResult LogLayer::addLine(const char* text) const {
  return withLayer<ZytLogLayer>(*this, [&](ZytLogLayer* l) -> ZyResult { return l->addLine(text); });
}

// ---- the logger ----------------------------------------------------------------------

int LogLayerLogger::write(int, const char* line, va_list args) {
  // addLine can itself raise an error; should that be logged, the nested call ends here instead of
  // recursing.
  if (m_writing) return 0;
  // Asked without raising: a gone layer must not log an error, which
  // would come back here.
  ZytLogLayer* layer = peekImpl<ZytLogLayer>(m_layer);
  if (!layer) return 0;
  m_writing = 1;
  char* buffer = new (std::nothrow) char[481];
  if (buffer) {
    va_list copy;
    // Formatting uses up a va_list, so it works on a copy and the caller's args stay usable.
    va_copy(copy, args);
    Utils::vformatString(buffer, 480, line, copy);
    va_end(copy);
    layer->addLine(buffer);
    delete[] buffer;
  }
  // Also reached when the buffer could not be allocated; if the flag stayed set, every later line
  // would be turned away.
  m_writing = 0;
  return 1;
}

}  // namespace Zy
