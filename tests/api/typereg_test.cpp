// Type ids, the type registry, the casts on stored objects, and the check
// of object names.
#include <clocale>
#include <cctype>
#include <vector>

#include "api_fixture.h"

// Checks that type ids, the registry and the casts tell one story: an id is a product of primes,
// and one type is a kind of another when its id is divisible by the other's. The registry tests
// compare tables written out here with the registry's rows, its lookups in both directions and
// each family's own typeId(). The cast tests store small objects with chosen ids in a volume,
// close it, open it again and cast handles made from the saved object ids. There 110 = 2 * 5 * 11
// must pass as a kind of 10 and of 5, but not of 265 = 5 * 53.
ZY_REGISTER_STORABLE(TypedThing<110>)
ZY_REGISTER_STORABLE(TypedThing<265>)
ZY_REGISTER_STORABLE(TypedThing<71755>)

namespace {

// The id stands beside its factors, so a mistyped row shows as a wrong product and not as a fault
// of the registry.
struct RegistryRow {
  u32 typeId;
  // The factors of typeId; 5 is in every row.
  std::vector<u32> primes;
  const char* className;
};

// The registry as the type table gives it, in the order rows are added.
const RegistryRow kRows[] = {
    {43165, {5, 89, 97}, "ZytFxClassParticle"},   {515, {5, 103}, "ZytFxClassSequence"},
    {3230, {2, 5, 17, 19}, "ZytFxSourceCuboid"},  {2085, {3, 5, 139}, "ZytFxInstance"},
    {370, {2, 5, 37}, "ZytLodHolder"},            {355, {5, 71}, "ZytCell"},
    {15, {3, 5}, "ZytBody"},                      {290, {2, 5, 29}, "ZytSkin"},
    {1465, {5, 293}, "ZytAnimationBundle"},       {1415, {5, 283}, "ZytPlayback"},
    {1405, {5, 281}, "ZytAnimation"},             {235, {5, 47}, "ZytMover"},
    {2235, {3, 5, 149}, "ZytCameraInstance"},     {110, {2, 5, 11}, "ZytLight"},
    {410, {2, 5, 41}, "ZytPortal"},               {265, {5, 53}, "ZytSurface"},
    {71755, {5, 113, 127}, "ZytTexture"},         {305, {5, 61}, "ZytBitmap"},
    {74015, {5, 113, 131}, "ZytFrameTexture"},    {77405, {5, 113, 137}, "ZytCameraTexture"},
    {535, {5, 107}, "ZytClip"},                   {130, {2, 5, 13}, "ZytRegion"},
    {230, {2, 5, 23}, "ZytMesh"},                 {3310, {2, 5, 331}, "ZytIntersectionMesh"},
    {645, {3, 5, 43}, "ZytPortalInstance"},       {545, {5, 109}, "ZytEnvironment"},
    {310, {2, 5, 31}, "ZytTransition"},           {2265, {3, 5, 151}, "ZytTransitionInstance"},
    {2690, {2, 5, 269}, "ZytCluster"},            {4155, {3, 5, 277}, "ZytClusterInstance"},
    {590, {2, 5, 59}, "ZytSound"},                {415, {5, 83}, "ZytSampleIterator"},
    {1095, {3, 5, 73}, "ZytSoundInstance"},       {1185, {3, 5, 79}, "ZytMicrophone"},
    {905, {5, 181}, "ZytSimpleSound"},            {835, {5, 167}, "ZytAudioEffect"},
    {1535, {5, 307}, "ZytClump"},                 {1355, {5, 271}, "ZytFont"},
};

// Trial division up to the square root: for 331 the divisors 2 to 18 are tried, since 19 * 19 =
// 361 is already larger.
bool isPrime(u32 n) {
  // For 0 and 1 the loop below would not run at all, and they would pass as primes.
  if (n < 2) return false;
  for (u32 d = 2; d * d <= n; ++d)
    if (n % d == 0) return false;
  return true;
}

// Holds three things together for each row: the arithmetic of the id, the row's position in the
// table and the lookups by id and by name.
TEST(TypeRegistry, EveryRowIsTheProductOfItsPrimesInTableOrder) {
  u32 count = 0;
  const Zy::TypeRegistry::Row* rows = Zy::TypeRegistry::rows(&count);
  // Must stop the test on a mismatch: the loop runs to the registry's count and would read past
  // the end of kRows if the registry had more rows.
  ASSERT_EQ(count, sizeof kRows / sizeof kRows[0]);
  for (u32 i = 0; i < count; ++i) {
    const RegistryRow& want = kRows[i];
    u32 product = 1;
    // For the row 3230 the product grows 2, 10, 170, 3230.
    for (u32 p : want.primes) {
      EXPECT_TRUE(isPrime(p)) << p;
      product *= p;
    }
    EXPECT_EQ(product, want.typeId) << want.className;
    EXPECT_EQ(rows[i].typeId, want.typeId) << i;
    EXPECT_STREQ(rows[i].className, want.className) << i;
    // Looking up both ways also rules out a repeated id or name with a different partner, as one
    // lookup can give only one answer.
    EXPECT_STREQ(Zy::TypeRegistry::className(want.typeId).cStr(), want.className);
    EXPECT_EQ(Zy::TypeRegistry::typeIdOf(want.className), want.typeId);
  }
}

// A family's own type id: the product of its primes and, where the
// knowledge base names its class, that class's registry row.
struct Family {
  const char* name;
  // Comes from the class itself in nearly every row, so this puts the class's constant on trial
  // and not only the table.
  u32 typeId;
  std::vector<u32> primes;
  const char* className;  // null: no row
};

// Uses only non-fatal checks, so one bad family is reported by name and the rest are still
// compared.
void expectFamilies(const std::vector<Family>& families) {
  for (const Family& f : families) {
    u32 product = 1;
    for (u32 p : f.primes) {
      EXPECT_TRUE(isPrime(p)) << f.name;
      product *= p;
    }
    EXPECT_EQ(f.typeId, product) << f.name;
    // A family without a row must give the empty text, so an unexpected row for it fails too. The
    // null is turned into "" because the string comparison treats a null pointer and an empty text
    // as different.
    EXPECT_STREQ(Zy::TypeRegistry::className(f.typeId).cStr(), f.className ? f.className : "") << f.name;
  }
}

// The families of this layer, which the knowledge base does not name.
TEST(TypeRegistry, TheCoreFamiliesTypeIds) {
  expectFamilies({
      {"Concept", Zy::Concept::typeId(), {5, 191}, nullptr},
      {"ConceptIterator", Zy::ConceptIterator::typeId(), {5, 193}, nullptr},
      {"ObjectIterator", Zy::ObjectIterator::typeId(), {5, 199}, nullptr},
      {"List", Zy::List::typeId(), {5, 211}, nullptr},
      {"Database", Zy::Database::typeId(), {5, 223}, nullptr},
      {"KnowledgeSlice", Zy::KnowledgeSlice::typeId(), {5, 313}, nullptr},
      {"client query", Zy::TYPE_CLIENT_QUERY, {5, 197}, nullptr},
  });
}

// Geom's 10 and Instance's 15 are the factors that the placeable families carry on: Light is 10 *
// 11 and Camera is 15 * 149. Geom has no row although families built on it have one.
TEST(TypeRegistry, TheWorldFamiliesTypeIds) {
  expectFamilies({
      {"Geom", Zy::Geom::typeId(), {2, 5}, nullptr},
      {"Instance", Zy::Instance::typeId(), {3, 5}, "ZytBody"},
      {"Group", Zy::Group::typeId(), {5, 47}, "ZytMover"},
      {"Zone", Zy::Zone::typeId(), {5, 71}, "ZytCell"},
      {"Camera", Zy::Camera::typeId(), {3, 5, 149}, "ZytCameraInstance"},
      {"Portal", Zy::Portal::typeId(), {2, 5, 41}, "ZytPortal"},
      {"PortalInstance", Zy::PortalInstance::typeId(), {3, 5, 43}, "ZytPortalInstance"},
      {"Region", Zy::Region::typeId(), {2, 5, 13}, "ZytRegion"},
      {"Light", Zy::Light::typeId(), {2, 5, 11}, "ZytLight"},
      {"Transition", Zy::Transition::typeId(), {2, 5, 31}, "ZytTransition"},
      {"TransitionInstance", Zy::TransitionInstance::typeId(), {3, 5, 151}, "ZytTransitionInstance"},
      {"LodHolder", Zy::LodHolder::typeId(), {2, 5, 37}, "ZytLodHolder"},
      {"Scope", Zy::Scope::typeId(), {5, 157}, nullptr},
      {"Clump", Zy::Clump::typeId(), {5, 307}, "ZytClump"},
      {"Animation", Zy::Animation::typeId(), {5, 281}, "ZytAnimation"},
      {"Playback", Zy::Playback::typeId(), {5, 283}, "ZytPlayback"},
      {"AnimationBundle", Zy::AnimationBundle::typeId(), {5, 293}, "ZytAnimationBundle"},
      {"Shader", Zy::Shader::typeId(), {5, 53}, "ZytSurface"},
      {"Environment", Zy::Environment::typeId(), {5, 109}, "ZytEnvironment"},
  });
}

// Some families here only serve as a factor of others and have no row: TextureEffect is 5 * 113 =
// 565, and Texture is 565 * 127 = 71755. FxClassSequence, 5 * 103, lacks the factor 89 and so is
// no kind of FxClass.
TEST(TypeRegistry, TheGeometryAndMediaFamiliesTypeIds) {
  expectFamilies({
      {"Mesh", Zy::Mesh::typeId(), {2, 5, 23}, "ZytMesh"},
      {"Skin", Zy::Skin::typeId(), {2, 5, 29}, "ZytSkin"},
      {"IntersectionMesh", Zy::IntersectionMesh::typeId(), {2, 5, 331}, "ZytIntersectionMesh"},
      {"Cluster", Zy::Cluster::typeId(), {2, 5, 269}, "ZytCluster"},
      {"ClusterInstance", Zy::ClusterInstance::typeId(), {3, 5, 277}, "ZytClusterInstance"},
      {"TextureEffect", Zy::TextureEffect::typeId(), {5, 113}, nullptr},
      {"Texture", Zy::Texture::typeId(), {5, 113, 127}, "ZytTexture"},
      {"FrameTexture", Zy::FrameTexture::typeId(), {5, 113, 131}, "ZytFrameTexture"},
      {"CameraTexture", Zy::CameraTexture::typeId(), {5, 113, 137}, "ZytCameraTexture"},
      {"Bitmap", Zy::Bitmap::typeId(), {5, 61}, "ZytBitmap"},
      {"Font", Zy::Font::typeId(), {5, 271}, "ZytFont"},
      {"Clip", Zy::Clip::typeId(), {5, 107}, "ZytClip"},
      {"FxClass", Zy::FxClass::typeId(), {5, 89}, nullptr},
      {"FxClassParticle", Zy::FxClassParticle::typeId(), {5, 89, 97}, "ZytFxClassParticle"},
      {"FxClassSequence", Zy::FxClassSequence::typeId(), {5, 103}, "ZytFxClassSequence"},
      {"FxSource", Zy::FxSource::typeId(), {2, 5, 17}, nullptr},
      {"FxSourceCuboid", Zy::FxSourceCuboid::typeId(), {2, 5, 17, 19}, "ZytFxSourceCuboid"},
      {"FxInstance", Zy::FxInstance::typeId(), {3, 5, 139}, "ZytFxInstance"},
  });
}

// Failed lookups have fixed answers: an empty text for an id, 0 for a name. 0 itself names
// nothing, so a failed result passed on to className stays a failure.
TEST(TypeRegistry, UnknownIdsAndNames) {
  EXPECT_TRUE(Zy::TypeRegistry::className(955).isEmpty());  // concepts are not named
  EXPECT_TRUE(Zy::TypeRegistry::className(1055).isEmpty());
  EXPECT_TRUE(Zy::TypeRegistry::className(0).isEmpty());
  EXPECT_EQ(Zy::TypeRegistry::typeIdOf("ZytCell"), 355u);
  // The lookup wants the whole registered name in its exact case; a part of it or another case
  // finds nothing.
  EXPECT_EQ(Zy::TypeRegistry::typeIdOf("Cell"), 0u);
  EXPECT_EQ(Zy::TypeRegistry::typeIdOf("zytcell"), 0u);
  EXPECT_EQ(Zy::TypeRegistry::typeIdOf(""), 0u);
  EXPECT_EQ(Zy::TypeRegistry::typeIdOf(nullptr), 0u);
}

TEST(ObjectNames, FirstAndLastBytesAgainstTheCLocale) {
  // A null locale only asks for the current one. It matters because the expected values below come
  // from isspace, whose answer for bytes above 127 depends on the locale; in "C" only the space
  // and the five control characters \t \n \v \f \r count.
  ASSERT_STREQ(std::setlocale(LC_CTYPE, nullptr), "C");
  // An int from 0 to 255 is in the range isspace accepts; the same byte held as a char may be
  // negative.
  for (int b = 0; b < 256; ++b) {
    const char first[] = {(char)b, 'n', '\0'};
    const char last[] = {'n', (char)b, '\0'};
    // A first byte 0 leaves the empty text; a last byte 0 the text "n".
    EXPECT_EQ(Zy::isValidName(first), b != 0 && !std::isspace(b)) << b;
    EXPECT_EQ(Zy::isValidName(last), b == 0 || !std::isspace(b)) << b;
  }
  EXPECT_FALSE(Zy::isValidName(nullptr));
  EXPECT_FALSE(Zy::isValidName(""));
  EXPECT_TRUE(Zy::isValidName("a"));
  // Only the ends are restricted; spaces inside a name are allowed.
  EXPECT_TRUE(Zy::isValidName("door of hall"));
  EXPECT_TRUE(Zy::isValidName("\xE9t\xE9"));
}

// Casts on objects stored in a volume and read back.
class Casts : public ApiTest {
protected:
  // Leaves the tests with object ids only: the objects are written, the volume is closed and then
  // opened again without write access. A fatal failure in here keeps the test body from running.
  void SetUp() override {
    ApiTest::SetUp();
    VolumeHeader* v = nullptr;
    ASSERT_EQ(store->openVolume(String(path("casts.zy").c_str()), VolumeHeader::ACCESS_WRITE, 1, 7, &v), ZY_OK);
    const OID light = stored(new TypedThing<110>(1), v);
    const OID surface = stored(new TypedThing<265>(2), v);
    const OID texture = stored(new TypedThing<71755>(3), v);
    const OID plain = stored(new Thing(4u), v);
    store->flushAll();
    store->closeVolume(v);
    ASSERT_EQ(store->openVolume(String(path("casts.zy").c_str()), 0, 1, 1, &v), ZY_OK);
    // The tests index by this order: 0 is the 110 object, 1 the 265, 2 the 71755 and 3 the plain
    // Thing.
    ids = {light, surface, texture, plain};
  }
  // Holds the record by a reference while it is interned and reads the id only afterwards. The
  // check is non-fatal because a fatal one cannot be used in a function that returns a value.
  static OID stored(ZytStorableBase* object, VolumeHeader* v) {
    const ZytOIDRef<> ref(object->record());
    EXPECT_TRUE(ObjectStore::instance()->intern(ref, v));
    return ref.oid();
  }
  std::vector<OID> ids;
};

// An exact cast needs equal ids, an is-a cast only divisibility. The texture's 71755 is divisible
// by 565 but not by 265, which needs the factor 53.
TEST_F(Casts, ExactAndIsACastsOfStoredObjects) {
  const Zy::Object light = Zy::Object::fromOid(ids[0]);
  const Zy::Object surface = Zy::Object::fromOid(ids[1]);
  const Zy::Object texture = Zy::Object::fromOid(ids[2]);
  ASSERT_TRUE(light.isValid() && surface.isValid() && texture.isValid());
  EXPECT_EQ(light.typeId(), 110u);
  Utils::clearLastError();
  struct Case {
    // Bound by brace initialisation of an aggregate, which keeps the temporary null object of the
    // last row alive as long as the table.
    const Zy::Object& object;
    u32 typeId;
    bool exact;
    bool isA;
  } cases[] = {
      {texture, 265, false, false},   {light, 10, false, true},   {light, 110, true, true},
      {light, 5, false, true},        {surface, 265, true, true}, {texture, 71755, true, true},
      {texture, 113 * 5, false, true}, {Zy::Object(), 5, false, false},
  };
  for (const Case& c : cases) {
    // A cast answers the object's own sid, or 0 when it refuses.
    EXPECT_EQ(Zy::exactCast(c.object, c.typeId), c.exact ? c.object.sid() : 0u) << c.typeId;
    EXPECT_EQ(Zy::isACast(c.object, c.typeId), c.isA ? c.object.sid() : 0u) << c.typeId;
  }
  EXPECT_EQ(Utils::lastError(), 0) << "the casts raise nothing";
}

// These casts return a code and fill an output. The plain forms accept a null handle and give an
// empty output with ZY_OK; the required forms refuse it.
TEST_F(Casts, ReferenceAndImplementationCasts) {
  const Zy::Object light = Zy::Object::fromOid(ids[0]);
  const Zy::Object null;
  ZytOIDRef<> ref;
  ZytStorableBase* impl = nullptr;

  EXPECT_EQ(Zy::refCast(10, light, ref), ZY_OK);
  EXPECT_EQ(ref.oid(), ids[0]);
  // ref still holds the light from the call before, so finding it null shows that a refused cast
  // clears its output.
  EXPECT_EQ(Zy::refCast(265, light, ref), ZY_E_WRONG_TYPE);
  EXPECT_TRUE(ref.isNull());
  EXPECT_EQ(Zy::refCast(10, null, ref), ZY_OK);
  EXPECT_TRUE(ref.isNull());
  EXPECT_EQ(Zy::refCastRequired(10, null, ref), ZY_E_NULL_HANDLE);
  EXPECT_EQ(Zy::refCastRequired(110, light, ref), ZY_OK);

  EXPECT_EQ(Zy::implCast(10, light, impl), ZY_OK);
  // Fatal, because the next line reads through the pointer.
  ASSERT_NE(impl, nullptr);
  EXPECT_EQ(impl->oid(), ids[0]);
  EXPECT_EQ(Zy::implCast(265, light, impl), ZY_E_WRONG_TYPE);
  EXPECT_EQ(impl, nullptr);
  EXPECT_EQ(Zy::implCast(10, null, impl), ZY_OK);
  EXPECT_EQ(impl, nullptr);
  EXPECT_EQ(Zy::implCastRequired(10, null, impl), ZY_E_NULL_HANDLE);
}

// A handle whose object is gone is not the null handle: the reference and
// implementation casts refuse it; the family casts give 0 quietly.
TEST_F(Casts, AHandleThatNamesNothingLive) {
  const Zy::Object light = Zy::Object::fromOid(ids[0]);
  ASSERT_TRUE(light.isValid());
  // The handle keeps its sid, but from here the table no longer leads from that sid to an object.
  Zy::SidTable::instance().detach(light.sid());
  // Filled with another object first, so that the null check after the cast proves the cast
  // cleared it.
  ZytOIDRef<> ref(Zy::recordOf(Zy::Object::fromOid(ids[1])));
  // Any non-null address will do: it is only compared and never followed.
  ZytStorableBase* impl = reinterpret_cast<ZytStorableBase*>(&impl);
  EXPECT_EQ(Zy::refCast(10, light, ref), ZY_E_NULL_HANDLE);
  EXPECT_TRUE(ref.isNull());
  EXPECT_EQ(Zy::implCast(10, light, impl), ZY_E_NULL_HANDLE);
  EXPECT_EQ(impl, nullptr);
  Utils::clearLastError();
  EXPECT_EQ(Zy::exactCast(light, 110), 0u);
  EXPECT_EQ(Zy::isACast(light, 10), 0u);
  EXPECT_EQ(light.typeId(), 0u);
  EXPECT_EQ(Utils::lastError(), 0) << "the family casts raise nothing";
}

TEST_F(Casts, AnObjectThatCannotBeLoadedCastsToNothing) {
  const Zy::Object plain = Zy::Object::fromOid(ids[3]);
  ASSERT_TRUE(plain.isValid());
  // Its element is lost: the record no longer reaches any data.
  ZytOIDRef<> record(Zy::recordOf(plain));
  // The object must not be loaded yet, or taking its element away would not stop the casts from
  // finding it.
  ASSERT_FALSE(record->isLoaded());
  record->setElement(0, 0);
  ZytOIDRef<> ref;
  ZytStorableBase* impl = nullptr;
  // Even 5, which divides every id in the tables, is refused once the type can't be read and
  // counts as 0.
  EXPECT_EQ(Zy::isACast(plain, 5), 0u);
  EXPECT_EQ(Zy::exactCast(plain, 4985), 0u);
  EXPECT_EQ(plain.typeId(), 0u);
  // No type is a kind of the base: the wrong-type code.
  EXPECT_EQ(Zy::refCast(5, plain, ref), ZY_E_WRONG_TYPE);
  EXPECT_TRUE(ref.isNull());
  // The same object gets a different code here than from refCast above, so callers can't rely on
  // one code for an object that fails to load.
  EXPECT_EQ(Zy::implCastRequired(5, plain, impl), ZY_E_NULL_HANDLE);
  EXPECT_EQ(impl, nullptr);
  EXPECT_EQ(plain.destroy(), ZY_E_NULL_HANDLE);
}

}  // namespace
