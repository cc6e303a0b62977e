#include "game/entity/gamedevlog.h"

namespace {

// The category exists from start-up on.
struct GamedevLogCategory {
  GamedevLogCategory() { Utils::Log::global()->categoryIndex("gamedev"); }
};
const GamedevLogCategory s_gamedevLogCategory;

}  // namespace
