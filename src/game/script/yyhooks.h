// Memory hooks of the text scanners (machine text, rule scripts, schema):
// their input buffers come from the engine's allocator. The signatures are
// those a generated scanner expects when it is told not to define its own.
#pragma once

#include <cstddef>

void* yyalloc(size_t size);
// A new block of size bytes holding the old block's first bytes (as many as
// both have); the old block is freed. Null, with the old block untouched,
// when the new block cannot be had.
void* yyrealloc(void* block, size_t size);
void yyfree(void* block);
