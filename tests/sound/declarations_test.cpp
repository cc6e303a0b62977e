// Every class declared for field-by-field storage in the program (world
// sound's among them) against the compiler's layout, its class file and
// javap's reading of it; world sound's six rows in the class registry, each
// with a prototype of its class's size; the API's type ids of the sound
// families against the classes' own.
#include <gtest/gtest.h>

#include "anim/store_fixture.h"
#include "api/typereg.h"
#include "fx/fxclass.h"
#include "fx/fxsource.h"
#include "kernel/store/classdecl_check.h"
#include "sound/effect.h"
#include "sound/simplesound.h"
#include "sound/soundobj.h"

namespace {

template <typename C>
void expectRow(u32 typeId) {
  expectRegisteredWithPrototype<C>();
  C object(static_cast<const OID*>(nullptr));
  EXPECT_EQ(object.typeId(), typeId);
  EXPECT_EQ(Zy::TypeRegistry::className(typeId), storedClassName<C>());
}

TEST(SoundDeclarations, EachDescriptionIsItsNativeClass) {
  ZytSound sound(static_cast<const OID*>(nullptr));
  const ZytGeom& geom = sound;
  ZytFxClassParticle particle(static_cast<const OID*>(nullptr));
  const ZytFxClass& fxClass = particle;
  ZytFxSourceCuboid cuboid(static_cast<const OID*>(nullptr));
  const ZytFxSource& source = cuboid;
  checkDeclaredClasses({{"ZytGeom", &geom}, {"ZytFxClass", &fxClass}, {"ZytFxSource", &source}});
}

TEST(SoundDeclarations, WorldSoundClassesHavePrototypesAndTheirTypeIds) {
  // The API's row constants, checked here because the API's own tests do
  // not link world sound.
  expectRow<ZytSound>(Zy::TYPE_SOUND);
  expectRow<ZytSoundInstance>(Zy::TYPE_SOUND_INSTANCE);
  expectRow<ZytMicrophone>(Zy::TYPE_MICROPHONE);
  expectRow<ZytSimpleSound>(Zy::TYPE_SIMPLE_SOUND);
  expectRow<ZytAudioEffect>(Zy::TYPE_AUDIO_EFFECT);
  expectRow<ZytSampleIterator>(Zy::TYPE_SAMPLE_ITERATOR);
}

}  // namespace
