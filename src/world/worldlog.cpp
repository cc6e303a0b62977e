#include "world/worldlog.h"

namespace {

// The world's log category exists from start-up on.
struct WorldLogCategory {
  WorldLogCategory() { Utils::Log::global()->categoryIndex("world"); }
};
const WorldLogCategory s_worldLogCategory;

}  // namespace
