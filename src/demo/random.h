// The demo's one random sequence, shared by every random choice of the game.
#pragma once

#include "utils/types.h"

u32 randomWord();
// A value in [-1, 1) from the next word's low 23 bits.
float randomSigned();

// The generator's state; never reseeded by the game (tests start it over).
u32 randomState();
void setRandomState(u32 state);
