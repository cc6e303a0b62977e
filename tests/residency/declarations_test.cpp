// Every class declared for field-by-field storage in the program (the
// residency classes among them) against the compiler's layout, its class
// file and javap's reading of it; the residency classes' rows in the class
// registry.
#include <gtest/gtest.h>

#include "anim/store_fixture.h"
#include "kernel/store/classdecl_check.h"
#include "residency/clump.h"
#include "residency/scope.h"

namespace {

TEST(ResidencyDeclarations, EachDescriptionIsItsNativeClass) {
  checkDeclaredClasses();
  // The check's descriptions leave with the store it used.
  delete ObjectStore::instance();
}

TEST(ResidencyDeclarations, ResidencyClassesHavePrototypes) {
  expectRegisteredWithPrototype<ZytScope>();
  expectRegisteredWithPrototype<ZytClump>();
  expectRegisteredWithPrototype<ZytClumpTree>();
}

}  // namespace
