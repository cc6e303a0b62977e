/*
 * Steps one 32-bit state per draw, wrapping on overflow; setting the same state again replays the
 * same sequence.
 */
#include "demo/random.h"

#include <cstring>

namespace {
u32 g_state = 0;
}

u32 randomWord() {
  g_state = g_state * 1664525u + 1013904223u;
  return g_state;
}

float randomSigned() {
  // The fixed upper bits put the float in [2, 4): low bits 0x400000 give 3.0, so the result is 0.
  const u32 bits = (randomWord() & 0x007FFFFFu) | 0x40000000u;
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value - 3.0f;
}

u32 randomState() { return g_state; }
void setRandomState(u32 state) { g_state = state; }
