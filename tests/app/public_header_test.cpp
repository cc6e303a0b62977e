// The one public header: a game's translation unit that includes nothing
// else reaches one call of every family, and none of the API's internals
// (the handle table, the list object, the iterators' objects) comes with it.
#include "zyengine.h"

#include <gtest/gtest.h>

#include <type_traits>

// Declared here only so that their completeness can be asked.
class ZytList;
class ZytVertexIterator;
namespace Zy {
// A name must be declared in the namespace where the API defines it: ZytList and ZytVertexIterator
// are global, these six are in Zy. Declared in the wrong one, it would be a new type that nothing
// completes, and its assertion below would hold whatever the header let in.
class SidTable;
struct SidEntry;
class ZytTriangleIterator;
class ZytWedgeIterator;
class ZytFTriangleIterator;
class ZytTransformIterator;
}  // namespace Zy

namespace {

// The fallback, chosen when the specialisation below drops out; the second parameter exists only
// to give that one a place to fail.
template <class T, class = void>
struct Complete : std::false_type {};
// sizeof of an incomplete type is a substitution failure here, not an error. For int the decltype
// is void, which matches the default argument, so the answer is true; for a class only declared,
// this candidate is discarded and the answer is false.
template <class T>
struct Complete<T, decltype(void(sizeof(T)))> : std::true_type {};

// Checked while compiling, after the include: a header change that brings in one of these
// definitions stops the build. Each answer is fixed where it is first asked, so the assertions
// have to follow the include.
static_assert(!Complete<Zy::SidTable>::value, "the handle table stays inside the API");
static_assert(!Complete<Zy::SidEntry>::value, "the handle table stays inside the API");
static_assert(!Complete<ZytList>::value, "the list object stays inside the API");
static_assert(!Complete<ZytVertexIterator>::value, "the iterators' objects stay inside the API");
static_assert(!Complete<Zy::ZytTriangleIterator>::value, "the iterators' objects stay inside the API");
static_assert(!Complete<Zy::ZytWedgeIterator>::value, "the iterators' objects stay inside the API");
static_assert(!Complete<Zy::ZytFTriangleIterator>::value, "the iterators' objects stay inside the API");
static_assert(!Complete<Zy::ZytTransformIterator>::value, "the iterators' objects stay inside the API");

// F is deduced as a plain function pointer or a pointer to member, so static and non-static calls
// both fit. An overloaded name could not be deduced without a cast.
template <class F>
bool linked(F f) {
  // Nothing is called. Taking the address already makes the linker find a definition, which is the
  // real test.
  return f != nullptr;
}

TEST(PublicHeader, NamesOneCallOfEveryFamily) {
  // As no call runs, no application or fixture is needed. A new family is covered by adding one of
  // its calls here.
  const bool calls[] = {
      // The store's objects, lists, iterators and queries.
      linked(&Zy::Object::fromOid), linked(&Zy::Database::cast), linked(&Zy::Concept::cast),
      linked(&Zy::ConceptIterator::cast), linked(&Zy::ObjectIterator::cast), linked(&Zy::List::cast),
      linked(&Zy::KnowledgeSlice::nameCount), linked(&Zy::Clip::cast),
      // The world.
      linked(&Zy::Zone::cast), linked(&Zy::Region::cast), linked(&Zy::Portal::cast),
      linked(&Zy::PortalInstance::cast), linked(&Zy::Light::cast), linked(&Zy::Camera::cast),
      linked(&Zy::Group::cast), linked(&Zy::Instance::cast), linked(&Zy::Clump::cast), linked(&Zy::Scope::cast),
      linked(&Zy::Transition::cast), linked(&Zy::TransitionInstance::cast), linked(&Zy::LodHolder::cast),
      linked(&Zy::Environment::cast),
      // Animation.
      linked(&Zy::Animation::cast), linked(&Zy::AnimationBundle::cast), linked(&Zy::Playback::cast),
      linked(&Zy::PlaybackReceiver::instance),
      // Geometry.
      linked(&Zy::Geom::cast), linked(&Zy::Geom::visible), linked(&Zy::MeshGeometry::vertexCount), linked(&Zy::Mesh::cast),
      linked(&Zy::Skin::cast), linked(&Zy::TriangleIterator::next), linked(&Zy::VertexIterator::next),
      linked(&Zy::WedgeIterator::next), linked(&Zy::IntersectionMesh::cast), linked(&Zy::FTriangleIterator::next),
      linked(&Zy::Cluster::cast), linked(&Zy::TransformIterator::next), linked(&Zy::ClusterInstance::cast),
      // Media.
      linked(&Zy::Bitmap::cast), linked(&Zy::Font::cast), linked(&Zy::Shader::cast), linked(&Zy::Texture::cast),
      linked(&Zy::TextureEffect::cast), linked(&Zy::FrameTexture::cast), linked(&Zy::CameraTexture::cast),
      linked(&Zy::FxClass::cast), linked(&Zy::FxClassParticle::cast), linked(&Zy::FxClassSequence::cast),
      linked(&Zy::FxSource::cast), linked(&Zy::FxSourceCuboid::cast), linked(&Zy::FxInstance::cast),
      // Sound.
      linked(&Zy::AudioEffect::cast), linked(&Zy::Sound::cast), linked(&Zy::SimpleSound::cast),
      linked(&Zy::SoundInstance::cast), linked(&Zy::SampleIterator::next), linked(&Zy::SpeakerSet::cast),
      linked(&Zy::Microphone::cast),
      // The application and its screen.
      linked(&Zy::Application::cast), linked(&Zy::Screen::cast), linked(&Zy::Layer::destroy),
      linked(&Zy::TextLayer::cast), linked(&Zy::LogLayer::cast), linked(&Zy::ImageLayer::cast),
      linked(&Zy::CameraLayer::cast), linked(&Zy::StatsLayer::cast), linked(&Zy::ScopeReactor::cast),
      linked(&Zy::BoundsReactor::cast),
  };
  // A call without a definition fails at link time, before this loop can run.
  for (bool call : calls) EXPECT_TRUE(call);
}

}  // namespace
