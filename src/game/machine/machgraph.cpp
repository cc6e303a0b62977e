/*
 * Answers questions about a machine's shared definition: whether a mode is in its owned or its
 * refused list, and which transition a mode leads to in a given state. Modes are matched by
 * pointer identity. The search starts at the state and climbs through its parents.
 */
#include "game/machine/machgraph.h"

namespace Zy {

namespace {

bool lists(const Utils::Vector<ComRef<AnimationModeEd>>& modes, AnimationModeEd* mode) {
  for (const ComRef<AnimationModeEd>& m : modes) {
    if (m.get() == mode) return true;
  }
  return false;
}

}  // namespace

ZytState* parentStateOf(ZytState* state) {
  ComRef<AnimationStateEd> parent;
  if (state) state->parent(parent.out());
  return queryView<ZytState>(parent.get()).get();
}

bool ZytGraph::ownsMode(AnimationModeEd* mode) const { return lists(modes, mode); }

bool ZytGraph::refusesMode(AnimationModeEd* mode) const { return lists(failures, mode); }

ZyResult ZytGraph::findTransition(ZytGraph* definition, ZytState* state, AnimationModeEd* mode, ZytTransition** out) {
  if (!out) return ZY_E_INVALIDARG;
  *out = nullptr;
  if (!state) return ZY_E_INVALIDARG;
  if (state->findTransition(mode, out) == ZY_OK) return ZY_OK;
  // A default list answers only modes the machine owns.
  if (mode && definition && definition->ownsMode(mode) && state->findTransition(nullptr, out) == ZY_OK) return ZY_OK;
  const bool found = visitStateChain(parentStateOf(state), [&](ZytState* up) {
    // A cycle of parents can lead back to state, whose own list was already asked, so it is
    // skipped.
    return up != state && up->findTransition(mode, out) == ZY_OK;
  });
  return found ? ZY_OK : ZY_E_FAIL;
}

}  // namespace Zy
