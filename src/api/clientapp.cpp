/*
 * Holds one client pointer, not owned; a later install simply replaces it.
 */
#include "api/clientapp.h"

namespace Zy {

namespace {
ZytClientApp* g_client = nullptr;
}

ZytClientApp* ZytClientApp::installed() { return g_client; }

void ZytClientApp::install(ZytClientApp* client) { g_client = client; }

}  // namespace Zy
