/*
 * Passes counting on to the interface itself; p must not be null.
 */
#include "game/entity/comref.h"

namespace Zy {

void comAddRef(Com::Unknown* p) { p->AddRef(); }
void comRelease(Com::Unknown* p) { p->Release(); }

}  // namespace Zy
