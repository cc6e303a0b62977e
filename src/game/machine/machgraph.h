// The definition of a machine, shared by every machine cloned from it: the
// animation it plays, its states, the modes it owns, the modes it refuses
// while active, its start state and its binding.
#pragma once

#include "api/handle.h"
#include "game/machine/animiface.h"
#include "game/machine/machcom.h"
#include "game/machine/markupiface.h"
#include "utils/object.h"
#include "utils/vector.h"

namespace Zy {

class ZytGraph : public Utils::Object {
public:
  ZytGraph() {}

  // The transition that answers mode in state: the state's own list for
  // the mode; for a mode the definition owns, the state's default list;
  // then each ancestor for the mode itself. ZY_E_INVALIDARG for a null state,
  // ZY_E_FAIL when nothing answers.
  static ZyResult findTransition(ZytGraph* definition, ZytState* state, AnimationModeEd* mode, ZytTransition** out);

  bool ownsMode(AnimationModeEd* mode) const;
  bool refusesMode(AnimationModeEd* mode) const;

  Zy::Object animation;
  Utils::Vector<ComRef<ZytState>> states;
  Utils::Vector<ComRef<AnimationModeEd>> modes;
  Utils::Vector<ComRef<AnimationModeEd>> failures;
  ComRef<ZytState> startState;
  ComRef<IndexNodeEd> binding;
};

// The parent state of a state (not counted), or null.
ZytState* parentStateOf(ZytState* state);

// Calls visit on first and then on each ancestor until visit answers true
// (then true); the walk stops where the chain of parents runs into a cycle.
template <class Visit>
bool visitStateChain(ZytState* first, Visit visit) {
  ZytState* slow = first;
  u32 steps = 0;
  for (ZytState* state = first; state; state = parentStateOf(state)) {
    if (visit(state)) return true;
    // The slow walker moves at half speed: the fast one meets it only
    // inside a cycle.
    if (++steps % 2 == 0) slow = parentStateOf(slow);
    if (parentStateOf(state) == slow) return false;
  }
  return false;
}

// The random source of the choice among transitions, shared by every
// machine: x = x * 1664525 + 1013904223, from 1234567.
u32 machineRandomNext();
// Tests start it again.
void machineRandomReset(u32 seed = 1234567);

}  // namespace Zy
