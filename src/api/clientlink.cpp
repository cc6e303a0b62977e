/*
 * Holds one link pointer, not owned; a later install simply replaces it.
 */
#include "api/clientlink.h"

namespace Zy {

namespace {
ZytClientLink* g_client = nullptr;
}

ZytClientLink* ZytClientLink::installed() { return g_client; }

void ZytClientLink::install(ZytClientLink* client) { g_client = client; }

}  // namespace Zy
