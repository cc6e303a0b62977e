// The demo program's body; the program's main only calls it.
#pragma once

int zydemoMain(int argc, char** argv);
