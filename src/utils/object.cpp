/*
 * Counted objects get memory from the global non-throwing operators, null on failure.
 */
#include "utils/object.h"

#include <new>

namespace Utils {

void* Object::operatorNew(size_t bytes) { return ::operator new(bytes, std::nothrow); }

void Object::operatorDelete(void* p) { ::operator delete(p); }

}  // namespace Utils
