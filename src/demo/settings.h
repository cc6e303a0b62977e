// What the command line sets and the spawner reads every frame.
#pragma once

#include <cstdio>

#include "utils/types.h"

extern u32 minimumSkrittleCount;  // -m, default 10
extern u32 maximumSkrittleCount;  // -M, default 20
extern float skrittleSpawnRate;   // -r, default 1.5

struct DemoOptions {
  u32 minimumCount;
  u32 maximumCount;
  float spawnRate;
  bool showStatistics;
};

// Scans the command line. Answers -1 to go on, or the exit code the program
// ends with (the usage text and any message already logged). The maximum is
// raised to the minimum when below it.
int parseDemoOptions(int argc, char** argv, DemoOptions* out);

// The nine lines of the usage text on the error channel.
void demoUsage();

// The same text, plainly (what -h prints on standard output).
void printDemoUsage(FILE* out);
