// Every class declared for field-by-field storage in the program (the
// animation classes among them) against the compiler's layout, its class
// file and javap's reading of it; the animation classes' rows in the class
// registry.
#include <gtest/gtest.h>

#include "anim/animation.h"
#include "anim/bundle.h"
#include "anim/playback.h"
#include "anim/store_fixture.h"
#include "kernel/store/classdecl_check.h"

namespace {

TEST(AnimDeclarations, EachDescriptionIsItsNativeClass) { checkDeclaredClasses(); }

TEST(AnimDeclarations, AnimationClassesHavePrototypes) {
  expectRegisteredWithPrototype<ZytAnimation>();
  expectRegisteredWithPrototype<ZytPlayback>();
  expectRegisteredWithPrototype<ZytAnimationBundle>();
}

}  // namespace
