// The driver registry: registration by type and name, lookups and their
// failure texts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "com/driver.h"

namespace {

// Checks the driver registry through drivers that register themselves while being constructed and
// one registered by an explicit call. The file-scope drivers are built before main and serve
// several tests, which share one registry, so a driver added in one test is still there for later
// ones. Lookups are judged by the pointer returned and by the text in Zy::lastDriverError.
class TestDriver : public Zy::Driver {
public:
  TestDriver(const char* type, const char* name) : Zy::Driver(type, name) {}
};

// Registered by their constructors before main, as real drivers are.
TestDriver g_nullSound("Sound", "Null");
TestDriver g_ps2Display("Display", "PS2");
TestDriver g_firstTwin("Input", "Twin");
TestDriver g_secondTwin("Input", "Twin");
TestDriver g_blank("Input", "Pad Two");
TestDriver g_unknownType("Gizmo", "Null");

// A std::string must not be built from a null pointer, so a null text becomes "(null)".
std::string lastError() { return Zy::lastDriverError ? Zy::lastDriverError : "(null)"; }

TEST(DriverRegistry, TheEightTypesInListOrder) {
  const char* expected[] = {"ClientData", "Sound", "Clock", "Input", "OS", "TandL", "Display", "IO"};
  int i = 0;
  for (Zy::DriverType* t = Zy::DriverRegistry::types(); t; t = t->next(), ++i) {
    // Ends the test before expected[8] would be read; the check after the loop catches a shorter
    // list.
    ASSERT_LT(i, 8);
    EXPECT_STREQ(t->typeName(), expected[i]);
  }
  EXPECT_EQ(i, 8);
}

TEST(DriverRegistry, LookupsByTypeAndName) {
  struct Case {
    const char* type;
    const char* name;
    Zy::Driver* expected;
    const char* error;  // null: a success, which leaves the text alone
  };
  const std::string longName(1100, 'x');
  const Case cases[] = {
      {"Sound", "Null", &g_nullSound, nullptr},
      {"Display", "PS2", &g_ps2Display, nullptr},
      {"Sound", "PS2", nullptr, "Could not find driver"},
      {"display", "PS2", nullptr, "Unknown driver type"},
      {"Gizmo", "Null", nullptr, "Unknown driver type"},
      {"Input", "Twin", &g_secondTwin, nullptr},  // the later registration
      {"Input", "Pad Two", &g_blank, nullptr},    // whole names compare
      {"Input", "Pad", nullptr, "Could not find driver"},
      {"Input", longName.c_str(), nullptr, "Could not find driver"},
  };
  for (const Case& c : cases) {
    // Reset for each case, so a text left by the previous failure cannot pass for this one's.
    Zy::lastDriverError = "untouched";
    EXPECT_EQ(Zy::findDriver(c.type, c.name), c.expected) << c.type << "/" << c.name;
    EXPECT_EQ(lastError(), c.error ? c.error : "untouched") << c.type << "/" << c.name;
  }
}

TEST(DriverRegistry, RegistrationFieldsAndUnknownTypes) {
  EXPECT_EQ(g_nullSound.libraryHandle(), 0);
  EXPECT_STREQ(g_nullSound.name(), "Null");
  EXPECT_EQ(g_secondTwin.next(), &g_firstTwin);
  // Registers when control gets here and then hides g_secondTwin, so the lookup test expecting
  // g_secondTwin must run earlier. Static, because the registry still points to it after the test.
  static TestDriver late("Input", "Twin");
  EXPECT_EQ(Zy::findDriver("Input", "Twin"), &late);
  EXPECT_EQ(Zy::registerDriver("Gizmo", &late), 0);
  EXPECT_EQ(Zy::registerDriver("Sound", nullptr), 0);
}

TEST(DriverRegistry, ExplicitRegistrationOfAnUnregisteredDriver) {
  class Plain : public Zy::Driver {
  public:
    Plain() : Zy::Driver("Plain") {}
  };
  static Plain plain;
  EXPECT_EQ(Zy::findDriver("Clock", "Plain"), nullptr);
  EXPECT_EQ(Zy::registerDriver("Clock", &plain), 1);
  EXPECT_EQ(Zy::findDriver("Clock", "Plain"), &plain);
  // Registering it again changes nothing; under another type is refused.
  EXPECT_EQ(Zy::registerDriver("Clock", &plain), 1);
  // Linking it in at the head a second time would make it its own successor, and a walk of the
  // list would never end.
  EXPECT_EQ(plain.next(), nullptr);
  EXPECT_EQ(Zy::registerDriver("OS", &plain), 0);
  EXPECT_EQ(Zy::findDriver("OS", "Plain"), nullptr);
  EXPECT_EQ(Zy::findDriver("Clock", "Plain"), &plain);
}

}  // namespace
