// World sound's entries in the world's service table (filled at start-up;
// tests that put fakes there put these back with it).
#pragma once

void installWorldSoundServices();
