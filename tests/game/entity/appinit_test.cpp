// The game framework runs inside an initialised application, as a program
// does: tests that reach the application (listeners, engine time) would
// otherwise leave one behind that complains about every later database
// opened in the same process.
#include <gtest/gtest.h>

#include "app/clientapp.h"

namespace {

class InitialisedApplication : public ::testing::Environment {
  void SetUp() override {
    int argc = 0;
    if (Zy::ZytClientApp* app = Zy::ZytClientApp::instance()) app->init(argc, nullptr);
  }
};

const bool kInstalled = (::testing::AddGlobalTestEnvironment(new InitialisedApplication), true);

}  // namespace
