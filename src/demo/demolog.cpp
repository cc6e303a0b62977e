#include "demo/demolog.h"

int sampleLogCategory = Utils::Log::global()->categoryIndex("sample");
