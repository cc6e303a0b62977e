// Vectors filled one element at a time while a script is compiled grow by
// doubling; the container's own step is small and would copy them often.
#pragma once

#include "utils/vector.h"

namespace Zy {

// Makes room for one more element (a failure is left to the append). Small
// vectors keep the container's own doubling from 4.
template <class T>
inline void roomForOneMore(Utils::Vector<T>& v) {
  if (v.count() >= 16 && v.count() == v.capacity()) (void)v.reserve(v.count() * 2);
}

}  // namespace Zy
