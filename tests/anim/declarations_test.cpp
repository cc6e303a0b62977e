// Every class declared for field-by-field storage in the program (the
// animation classes among them) against the compiler's layout, its class
// file and javap's reading of it.
#include <gtest/gtest.h>

#include "kernel/store/classdecl_check.h"

namespace {

TEST(AnimDeclarations, EachDescriptionIsItsNativeClass) { checkDeclaredClasses(); }

}  // namespace
