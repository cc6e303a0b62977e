// The game runs inside an initialised application, as the program does:
// made before any test, so that the application outlives the stores the
// tests open and close.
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
