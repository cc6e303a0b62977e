// Error lines of the renderer ("render" category, level -3) and the memory
// tag bracket its operations use.
#pragma once

#include "utils/allocator.h"
#include "utils/log.h"

#define ZY_DRAW_ERROR(source, ...) \
  Utils::Log::writeNamed(nullptr, Utils::LOG_ERROR, "render", -3, source, __LINE__, __VA_ARGS__)
#define ZY_DRAW_INFO(source, ...) \
  Utils::Log::writeNamed(nullptr, Utils::LOG_INFO, "render", -1, source, __LINE__, __VA_ARGS__)

namespace Draw {

// Memory tags: renderer work 1, textures and buffers 2.
enum { TAG_RENDER = 1, TAG_TEXTURE = 2 };

class TagScope {
public:
  explicit TagScope(int tag) { Utils::Allocator::pushTag(m_saved, tag); }
  ~TagScope() { Utils::Allocator::popTag(m_saved); }
  TagScope(const TagScope&) = delete;
  TagScope& operator=(const TagScope&) = delete;

private:
  int m_saved;
};

}  // namespace Draw
