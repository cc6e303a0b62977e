// The schema text writer: a walker definition byte for byte,
// its options, what it refuses to write, failing streams, and random
// schemas written and read back field by field.
#include "game/schema/schema_fixture.h"

#include <cmath>
#include <random>

#include "api/zyimp.h"
#include "game/schema/schemareader.h"
#include "game/schema/schemawriter.h"
#include "world/light.h"
#include "world/mesh.h"

namespace {

using namespace schematest;
using Zy::ComRef;
using Zy::SchemaEntityDefEd2;
using Zy::SchemaEntityImpl;

// The database gives the tests a place for real objects that definitions can refer to. Tests make
// their own schemas, usually one to write and a second to read the text back into.
class SchemaWriting : public SchemaTest {
protected:
  void SetUp() override {
    SchemaTest::SetUp();
    db = Zy::Database(path("write.zy").c_str(), 3);
    ASSERT_TRUE(db.isValid());
  }
  void TearDown() override {
    db = Zy::Database();
    SchemaTest::TearDown();
  }

  // Returns the definition itself, or an empty reference when the schema has none of that name.
  // Tests use it to pick up the counterpart of a definition after a round trip.
  static ComRef<SchemaEntityDefEd2> find(Zy::SchemaEd* schema, const std::string& name) {
    for (u32 i = 0; i < schema->entityCount(); ++i) {
      ComRef<SchemaEntityDefEd2> d;
      schema->entity2(i, d.out());
      if (std::string(d->name().cStr()) == name) return d;
    }
    return ComRef<SchemaEntityDefEd2>();
  }

  Zy::Database db;
};

// A walker with every part the writer prints (options 0x0e).
const char* const kWalker =
    "entity \"walker\" extends \"creature\" {\n"
    "\n"
    "    abstract\n"
    "    canMove\n"
    "    persistent\n"
    "    ticking\n"
    "    tickDelay 0.500000\n"
    "    tickPriority 3\n"
    "    \n"
    "    lifetimeAssets {\n"
    "        zyobject(\"Geom\", \"rock01\")\n"
    "    }\n"
    "    \n"
    "    loadAssets {\n"
    "        entity(\"bullet\")\n"
    "    }\n"
    "    \n"
    "    instanceDef {\n"
    "        description \"guard\"\n"
    "        namePrefix \"g\"\n"
    "        nameSuffix \"\"\n"
    "        templateGeom {\n"
    "            \"type\" \"Light\"\n"
    "            \"color\" vec3f(1.000000, 0.500000, 0.000000)\n"
    "            \"radius\" 10.000000\n"
    "            \"intensityR\" 1.000000\n"
    "            \"intensityO\" 0.000000\n"
    "            \"minAngle\" 0.000000\n"
    "            \"maxAngle\" 44.999996\n"
    "            \"visible\" true\n"
    "            \"intersectable\" false\n"
    "            \"collidee\" false\n"
    "            \"collider\" false\n"
    "            \"boundsEvent\" false\n"
    "            \"lightable\" false\n"
    "            \"disabled\" false\n"
    "        }\n"
    "    }\n"
    "    \n"
    "    placement {\n"
    "        markerPuppet {\n"
    "            markerModel zyobject(\"Skin\", \"walker_skin\")\n"
    "            markerAnim zyobject(\"Animation\", \"walk\")\n"
    "            markerZYAM zyobject(\"Clip\", \"walker_machine\")\n"
    "            markerAnimMode \"walk\"\n"
    "        }\n"
    "        transform {\n"
    "            rotation vec3f(0.000000, 89.999992, 0.000000)\n"
    "        }\n"
    "    }\n"
    "    \n"
    "}\n"
    "\n";

TEST_F(SchemaWriting, AWalkerByteForByte) {
  ComRef<Zy::SchemaEd2> schema = newSchema();
  // creature and bullet come first because walker refers to both, and the reader resolves such
  // names only among definitions it already has. The input is spelled loosely, with unquoted words
  // and one-line blocks, while the writer must bring it into its fixed form.
  ASSERT_EQ(readText(schema.get(),
                     "entity creature { }\nentity bullet { }\n"
                     "entity walker extends creature { abstract canMove persistent ticking tickDelay 0.5 tickPriority 3\n"
                     "  lifetimeAssets { zyobject(\"Geom\", \"rock01\") }\n"
                     "  loadAssets { entity(bullet) }\n"
                     "  instanceDef { description guard namePrefix g\n"
                     "    templateGeom { type Light color vec3f(1, 0.5, 0) radius 10 intensityR 1 maxAngle 45 visible true } }\n"
                     "  placement { markerPuppet { markerModel zyobject(Skin, walker_skin)\n"
                     "    markerAnim zyobject(Animation, walk) markerZYAM zyobject(Clip, walker_machine)\n"
                     "    markerAnimMode walk } transform { rotation vec3f(0, 90, 0) } } }",
                     0, nullptr),
            ZY_OK);
  const ComRef<SchemaEntityDefEd2> walker = find(schema.get(), "walker");
  ASSERT_TRUE(walker);
  // The example's light has no intensityO, which the API's setter refuses;
  // ours start with one.
  ComRef<Zy::SchemaInstanceDefEd> instance;
  walker->instanceDef(0, instance.out());
  ASSERT_TRUE(instance);
  Zy::implOf<ZytLight>(instance->templateGeom())->setIntensityO(0.0f);
  // Starting from a failure makes sure that the ZY_OK below was really set by the write.
  ZyResult r = ZY_E_FAIL;
  // 0x0e is 0x02 for the assets, 0x04 for the instance definitions and 0x08 for the placement.
  // Angles go from degrees to radians and back in single precision, which is why the expected text
  // has 44.999996 for 45 and 89.999992 for 90.
  EXPECT_EQ(written(walker.get(), 0x0e, &r), kWalker);
  EXPECT_EQ(r, ZY_OK);

  // Each option adds its part; without any only the properties remain.
  const std::string none = written(walker.get(), 0);
  EXPECT_EQ(none.find("lifetimeAssets"), std::string::npos);
  EXPECT_EQ(none.find("instanceDef"), std::string::npos);
  EXPECT_EQ(none.find("placement"), std::string::npos);
  EXPECT_NE(written(walker.get(), 0x02).find("lifetimeAssets {"), std::string::npos);
  EXPECT_NE(written(walker.get(), 0x04).find("instanceDef {"), std::string::npos);
  EXPECT_NE(written(walker.get(), 0x08).find("placement {"), std::string::npos);
  // The parts are independent: asking for the placement alone does not bring in the instance
  // definitions.
  EXPECT_EQ(written(walker.get(), 0x08).find("instanceDef {"), std::string::npos);
}

TEST_F(SchemaWriting, PlainDefinitionsAndTransforms) {
  const ComRef<SchemaEntityDefEd2> plain = newDefinition("plain");
  // A definition with nothing set prints no property lines, not even the defaults, so it reads
  // back as unset. The blank lines around the body stay.
  EXPECT_EQ(written(plain.get(), 0x0e), "entity \"plain\" {\n\n    \n}\n\n");

  // Items within 0.001 of the identity are left out.
  const ComRef<SchemaEntityDefEd2> d = newDefinition("d");
  const ComRef<Zy::SchemaPlacementEd2> placement = create<Zy::SchemaPlacementEd2>(Zy::CLSID_SchemaPlacementGeomImpl);
  const ComRef<Zy::SchemaTransformEd> t = create<Zy::SchemaTransformEd>(Zy::CLSID_SchemaTransformImpl);
  t->setTranslation(Vec3f{0.0005f, 0.0f, 0.0f});
  // Exactly at the limit, and still left out. The translation above is at half of it.
  t->setRotation(Vec3f{0.0f, 0.001f, 0.0f});
  // Only z differs from the identity, but the item is written with its three components.
  t->setScale(Vec3f{1.0f, 1.0f, 2.0f});
  placement->setTransform(t.get());
  d->setPlacement(placement.get());
  EXPECT_EQ(written(d.get(), 0x08),
            "entity \"d\" {\n\n    \n    placement {\n        markerGeom {\n        }\n        transform {\n"
            "            scale vec3f(1.000000, 1.000000, 2.000000)\n        }\n    }\n    \n}\n\n");
}

TEST_F(SchemaWriting, NumbersCarryTheDecimalsTheyNeed) {
  // Six decimals are the minimum. 4e-7 would print as zero with six, and 1.0000001f as 1.000000,
  // so both get a seventh. The last value is the largest finite float, with 39 digits before the
  // point, and must not be cut short.
  const struct {
    float value;
    const char* text;
  } cases[] = {
      {0.5f, "0.500000"},
      {-0.5f, "-0.500000"},
      {4e-7f, "0.0000004"},
      {1.0000001f, "1.0000001"},
      {1e20f, "100000002004087734272.000000"},
      {3.4028235e38f, "340282346638528859811704183484516925440.000000"},
  };
  for (const auto& c : cases) {
    const ComRef<SchemaEntityDefEd2> d = newDefinition("n");
    d->setTickDelay(c.value);
    const std::string text = written(d.get(), 0);
    // The newline in the searched text makes sure that no further digits follow.
    EXPECT_NE(text.find(std::string("tickDelay ") + c.text + "\n"), std::string::npos) << text;
    ComRef<Zy::SchemaEd2> back = newSchema();
    ASSERT_EQ(readText(back.get(), text, 0, nullptr), ZY_OK) << text;
    // Compared exactly, not within a tolerance: the text must carry enough digits to restore the
    // same float.
    EXPECT_EQ(find(back.get(), "n")->tickDelay(), c.value) << text;
  }
}

TEST_F(SchemaWriting, DefinitionsTheTextCannotCarryAreRefused) {
  ComRef<Zy::SchemaEd2> schema = newSchema();
  // The names with a quote or a backslash have no spelling the writer accepts, and a NaN delay has
  // none as a number.
  const ComRef<SchemaEntityDefEd2> fine = newDefinition("fine"), quote = newDefinition("say \"hi\"");
  const ComRef<SchemaEntityDefEd2> slash = newDefinition("back\\"), nan = newDefinition("nan");
  const ComRef<SchemaEntityDefEd2> child = newDefinition("child");
  nan->setTickDelay(std::nanf(""));
  // child is fine in itself, but its asset list would have to print the name of the quoted
  // definition, so it is refused as well.
  child->addLoadEntity(quote.get());
  // The schema takes all five definitions; only writing them is refused.
  for (const auto* d : {&fine, &quote, &slash, &nan, &child}) ASSERT_EQ(schema->addEntity(d->get()), ZY_OK);
  for (const auto* d : {&quote, &slash, &nan, &child}) {
    ZyResult r = ZY_OK;
    // Not even the opening line may come out, since half a definition would make the whole text
    // unreadable.
    EXPECT_EQ(written(d->get(), 0x0e, &r), "");
    EXPECT_EQ(r, ZY_E_INVALIDARG);
  }
  // The others are still written; the schema answers the failure.
  ZyResult r = ZY_OK;
  const std::string text = written(schema.get(), 0x0e, &r);
  EXPECT_EQ(r, ZY_E_INVALIDARG);
  // The output is exactly what fine gives alone, so the four refused definitions leave no trace in
  // it.
  EXPECT_EQ(text, written(fine.get(), 0x0e));
}

TEST_F(SchemaWriting, FailingStreamsFailTheWrite) {
  ComRef<Zy::SchemaEd2> schema = newSchema();
  const ComRef<SchemaEntityDefEd2> a = newDefinition("a"), b = newDefinition("b");
  schema->addEntity(a.get());
  schema->addEntity(b.get());
  // Written out, a takes 22 characters: even the limit of 20 falls inside it, after the closing
  // brace and before the last two newlines.
  for (size_t limit : {size_t(0), size_t(10), size_t(20)}) {
    machtest::TextWriteStream* stream = new machtest::TextWriteStream;
    stream->failAfter = limit;
    EXPECT_EQ(schema->write(stream, 0x0e, nullptr), ZY_E_SHORT_WRITE) << limit;
    // The same stream is used again, so a definition written directly must also pass on the
    // failure of a stream that has already reached its limit.
    EXPECT_EQ(a->write(stream, 0x0e, nullptr), ZY_E_SHORT_WRITE) << limit;
    stream->Release();
  }
  EXPECT_EQ(a->write(nullptr, 0x0e, nullptr), ZY_E_INVALIDARG);
  Zy::SchemaFileWriter writer(nullptr, 0, nullptr);
  // A writer made without a stream answers a general failure, whereas the definition's own write
  // above checks the pointer first and answers an invalid argument.
  EXPECT_EQ(writer.writeEntityDef(nullptr), ZY_E_FAIL);
  EXPECT_EQ(writer.writeSchema(nullptr), ZY_E_FAIL);
}

TEST_F(SchemaWriting, TemplatesThatAreNeitherRegionNorLightReadBackAsNone) {
  const ComRef<SchemaEntityDefEd2> d = newDefinition("d");
  const ComRef<Zy::SchemaInstanceDefEd> instance = create<Zy::SchemaInstanceDefEd>(Zy::CLSID_SchemaInstanceImpl);
  ZytMesh* mesh = new ZytMesh();
  const Zy::Geom transient = Zy::handleFor<Zy::Geom>(mesh->record());
  instance->setTemplateGeom(transient);
  d->addInstanceDef(instance.get());
  const std::string text = written(d.get(), 0x04);
  // The block is still written, but with no type or other attribute inside.
  EXPECT_NE(text.find("        templateGeom {\n        }\n"), std::string::npos) << text;
  ComRef<Zy::SchemaEd2> back = newSchema();
  ASSERT_EQ(readText(back.get(), text, 0, nullptr), ZY_OK);
  ComRef<Zy::SchemaInstanceDefEd> got;
  find(back.get(), "d")->instanceDef(0, got.out());
  ASSERT_TRUE(got);
  // Without a type the reader makes no geometry. The instance definition itself survives the round
  // trip, and just its template is lost.
  EXPECT_FALSE(got->templateGeom().isValid());
}

// ------------------------------------------------------------ round trip

bool near(float a, float b) { return std::fabs(a - b) <= 1e-5f * std::max(1.0f, std::fabs(a)); }

// Makes schemas that the writer must be able to write in full: names without quotes or
// backslashes, finite numbers, and references only to earlier definitions. Everything comes from
// one seeded generator, so a failing round can be repeated.
class RandomSchemas {
public:
  RandomSchemas(unsigned seed, const Zy::Database& db) : m_random(seed), m_db(db) {}

  ComRef<Zy::SchemaEd2> make() {
    ComRef<Zy::SchemaEd2> schema = newSchema();
    std::vector<ComRef<SchemaEntityDefEd2>> defs;
    const int n = 2 + pick(6);
    for (int i = 0; i < n; ++i) {
      ComRef<SchemaEntityDefEd2> d = newDefinition(name("def").c_str());
      // The first definition has no parents. Using pick(i) as an index relies on defs holding i
      // entries, that is, on each earlier addEntity having succeeded, which the serial numbers in
      // the names provide for.
      for (int k = pick(3); k > 0 && i > 0; --k) d->addParent(defs[pick(i)].get());
      properties(d.get());
      // defs does not contain d yet, so a definition cannot name itself as an asset. The reader
      // resolves entity references only upward in the text.
      for (int k = pick(3); k > 0; --k) assets(d.get(), defs);
      for (int k = pick(3); k > 0; --k) d->addInstanceDef(instance().get());
      if (pick(3)) d->setPlacement(placement().get());
      if (schema->addEntity(d.get()) == ZY_OK) defs.push_back(d);
    }
    return schema;
  }

private:
  // A number from 0 to n - 1. n must not be 0, so callers with a list check first that it is not
  // empty.
  int pick(int n) { return (int)(m_random() % (unsigned)n); }
  float number() {
    std::uniform_real_distribution<float> d(-100.0f, 100.0f);
    // One in five is a whole number from 0 to 9, which brings up exact identity values such as 0
    // and 1; the rest lie between -100 and 100.
    return pick(5) == 0 ? (float)pick(10) : d(m_random);
  }
  std::string name(const char* stem) {
    static const char* words[] = {"a", "b c", "walker", "Rock 1", "x-y", "_u", "tab\there"};
    // The serial keeps names distinct even when the same word is drawn again, as in "def 0 walker"
    // and "def 7 walker". The words contain spaces, a dash and a tab, which the writer must carry
    // inside its quotes.
    return std::string(stem) + " " + std::to_string(m_serial++) + " " + words[pick(7)];
  }
  void properties(SchemaEntityDefEd2* d) {
    // Each first draw decides whether the property is set at all and the second one its value, so
    // unset, set and set to the default all occur.
    if (pick(2)) d->setAbstract(true);
    if (pick(2)) d->setCanMove(pick(2) != 0);
    if (pick(2)) d->setPersistent(pick(2) != 0);
    if (pick(2)) d->setTicking(pick(2) != 0);
    if (pick(2)) d->setTickDelay(std::fabs(number()));
    // From -1000 to 999, well inside 16 bits, so nothing wraps.
    if (pick(2)) d->setTickPriority((s16)(pick(2000) - 1000));
  }
  Zy::ObjRef<Zy::Object> reference() {
    static const char* types[] = {"Mesh", "Light", "Clip", "Animation", "Geom"};
    Zy::ObjRef<Zy::Object> r;
    // One in three references points to a real light in the database. The others name an object
    // that does not exist and have to survive as type and name alone.
    if (pick(3) == 0) {
      r.setObject(Zy::Light::create(name("light").c_str(), m_db));
    } else {
      r.set(types[pick(5)], name("object").c_str());
    }
    return r;
  }
  void assets(SchemaEntityDefEd2* d, const std::vector<ComRef<SchemaEntityDefEd2>>& defs) {
    SchemaEntityImpl* impl = SchemaEntityImpl::from(d);
    switch (pick(4)) {
      case 0: impl->addLifetimeAssetRef(reference()); break;
      case 1: impl->addLoadAssetRef(reference()); break;
      case 2:
        // For the first definition of a schema the list is empty, and this draw then adds nothing.
        if (!defs.empty()) d->addLifetimeEntity(defs[pick((int)defs.size())].get());
        break;
      default:
        if (!defs.empty()) d->addLoadEntity(defs[pick((int)defs.size())].get());
    }
  }
  ComRef<Zy::SchemaTransformEd> transform() {
    ComRef<Zy::SchemaTransformEd> t = create<Zy::SchemaTransformEd>(Zy::CLSID_SchemaTransformImpl);
    // When no item is drawn the transform stays the identity but is still there, and the
    // comparison expects it to be present after reading too.
    if (pick(2)) t->setTranslation(Vec3f{number(), number(), number()});
    // The division keeps angles within about 3.3 radians either way.
    if (pick(2)) t->setRotation(Vec3f{number() / 30, number() / 30, number() / 30});
    if (pick(2)) t->setScale(Vec3f{number(), number(), number()});
    return t;
  }
  void flags(const Zy::Geom& g) {
    g.setVisible(pick(2) != 0);
    g.setIntersectable(pick(2) != 0);
    g.setCollidee(pick(2) != 0);
    g.setCollider(pick(2) != 0);
    g.setBoundsEvent(pick(2) != 0);
    g.setLightable(pick(2) != 0);
    g.setDisabled(pick(4) == 0);
  }
  ComRef<Zy::SchemaInstanceDefEd> instance() {
    ComRef<Zy::SchemaInstanceDefEd> i = create<Zy::SchemaInstanceDefEd>(Zy::CLSID_SchemaInstanceImpl);
    i->setDescription(name("about").c_str());
    if (pick(2)) i->setNamePrefix(name("pre").c_str());
    if (pick(2)) i->setNameSuffix(name("post").c_str());
    switch (pick(4)) {
      case 0: {
        const float x = number(), y = number(), z = number();
        // Created with an empty database handle, so the region is not persistent and its
        // attributes must go into the text. The offsets 1, 2 and 3 keep the box's maximum above
        // its minimum.
        const Zy::Region region = Zy::Region::create(nullptr, Box3f{{x, y, z}, {x + 1, y + 2, z + 3}}, Zy::Database());
        flags(region);
        i->setTemplateGeom(region);
        break;
      }
      case 1: {
        const Zy::Light light = Zy::Light::create(nullptr, Zy::Database());
        light.setColor(Vec3f{std::fabs(number()) / 100, 0.25f, std::fabs(number()) / 100});
        light.setRadius(1 + std::fabs(number()));
        // The added 1 keeps the radius and both intensities above zero; the setter for intensityO
        // refuses 0.
        light.setIntensityR(1 + std::fabs(number()));
        light.setIntensityO(1 + std::fabs(number()));
        // The smaller angle lies between 0 and 1 and the larger one between 1 and 2, so they
        // cannot cross.
        light.setMinAngle(std::fabs(number()) / 100);
        light.setMaxAngle(1 + std::fabs(number()) / 100);
        flags(light);
        i->setTemplateGeom(light);
        break;
      }
      case 2: {
        Zy::ObjRef<Zy::Geom> r;
        // The name belongs to no object, so this template can be written only as a reference, not
        // as attributes.
        r.set("Light", name("missing").c_str());
        Zy::SchemaInstanceImpl::from(i.get())->setTemplateRef(r);
        break;
      }
      default: break;
    }
    if (pick(2)) i->setTransform(transform().get());
    return i;
  }
  ComRef<Zy::SchemaPlacementEd2> placement() {
    ComRef<Zy::SchemaPlacementEd2> p;
    if (pick(2)) {
      ComRef<Zy::SchemaPlacementGeomImpl> g;
      g.adopt(new Zy::SchemaPlacementGeomImpl);
      Zy::ObjRef<Zy::Geom> r;
      r.set(pick(2) ? "Mesh" : "Skin", name("geom").c_str());
      // One geometry placement in three stays without a geometry, which must read back as an empty
      // reference.
      if (pick(3)) g->setGeomRef(r);
      p.set(g.get());
    } else {
      ComRef<Zy::SchemaPlacementPuppetImpl> u;
      u.adopt(new Zy::SchemaPlacementPuppetImpl);
      Zy::ObjRef<Zy::Object> model;
      model.set("Skin", name("skin").c_str());
      Zy::ObjRef<Zy::Animation> animation;
      animation.set("Animation", name("anim").c_str());
      Zy::ObjRef<Zy::Clip> machine;
      machine.set("Clip", name("machine").c_str());
      // Model, animation and machine are drawn independently, so a puppet may have none of them,
      // some or all three.
      if (pick(2)) u->setModelRef(model);
      if (pick(2)) u->setAnimationRef(animation);
      if (pick(2)) u->setMachineRef(machine);
      if (pick(2)) {
        // The mode is a named object that comes from the factory; the comparison later goes by the
        // stored mode reference.
        const ComRef<Zy::AnimationFactoryEd> f = create<Zy::AnimationFactoryEd>(Zy::CLSID_AnimationFactoryImpl);
        ComRef<Zy::AnimationModeEd> mode;
        f->mode(name("mode").c_str(), mode.out());
        u->setAnimMode(mode.get());
      }
      p.set(u.get());
    }
    if (pick(2)) p->setTransform(transform().get());
    return p;
  }

  std::mt19937 m_random;
  Zy::Database m_db;
  // Runs on from one make() to the next. The lights of the rounds share one database, so their
  // names must differ across schemas too.
  int m_serial = 0;
};

void expectSameTransform(Zy::SchemaTransformEd* a, Zy::SchemaTransformEd* b) {
  // Either both are missing or neither is. A failed ASSERT leaves only this helper, and the
  // calling test carries on with its next check.
  ASSERT_EQ(a == nullptr, b == nullptr);
  if (!a) return;
  const Vec3f ta = a->translation(), tb = b->translation();
  EXPECT_TRUE(near(ta.x, tb.x) && near(ta.y, tb.y) && near(ta.z, tb.z));
  const Vec3f ra = a->rotation(), rb = b->rotation();
  EXPECT_TRUE(near(ra.x, rb.x) && near(ra.y, rb.y) && near(ra.z, rb.z)) << ra.x << " " << rb.x;
  const Vec3f sa = a->scale(), sb = b->scale();
  EXPECT_TRUE(near(sa.x, sb.x) && near(sa.y, sb.y) && near(sa.z, sb.z));
}

void expectSameRef(const Zy::ObjRefBase& a, const Zy::ObjRefBase& b) {
  EXPECT_STREQ(a.typeName().cStr(), b.typeName().cStr());
  EXPECT_STREQ(a.objectName().cStr(), b.objectName().cStr());
  // For a reference that found no object both handles are empty and compare equal. A resolved one
  // must find the same database object again.
  EXPECT_EQ(a.handle(), b.handle());
}

void expectSameGeom(const Zy::Geom& a, const Zy::Geom& b) {
  // Two missing geometries count as equal; one missing is a failure, and the getters below are
  // then not reached.
  ASSERT_EQ(a.isValid(), b.isValid());
  if (!a.isValid()) return;
  EXPECT_EQ(a.visible(), b.visible());
  EXPECT_EQ(a.intersectable(), b.intersectable());
  EXPECT_EQ(a.collidee(), b.collidee());
  EXPECT_EQ(a.collider(), b.collider());
  EXPECT_EQ(a.boundsEvent(), b.boundsEvent());
  EXPECT_EQ(a.lightable(), b.lightable());
  EXPECT_EQ(a.disabled(), b.disabled());
  // The casts yield an invalid handle for the other kind, so this pair and the region pair below
  // also check that the type survived.
  const Zy::Light la = Zy::Light::cast(a), lb = Zy::Light::cast(b);
  ASSERT_EQ(la.isValid(), lb.isValid());
  if (la.isValid()) {
    // Colour, radius and intensities are written with enough digits to be restored exactly. The
    // two angles pass through degrees and are compared within a tolerance.
    EXPECT_EQ(la.color().x, lb.color().x);
    EXPECT_EQ(la.radius(), lb.radius());
    EXPECT_EQ(la.intensityR(), lb.intensityR());
    EXPECT_EQ(la.intensityO(), lb.intensityO());
    EXPECT_TRUE(near(la.minAngle(), lb.minAngle()));
    EXPECT_TRUE(near(la.maxAngle(), lb.maxAngle()));
  }
  const Zy::Region ra = Zy::Region::cast(a), rb = Zy::Region::cast(b);
  ASSERT_EQ(ra.isValid(), rb.isValid());
  if (ra.isValid()) {
    const Box3f ba = ra.box(), bb = rb.box();
    EXPECT_EQ(ba.min.x, bb.min.x);
    EXPECT_EQ(ba.max.y, bb.max.y);
    EXPECT_EQ(ba.max.z, bb.max.z);
  }
}

void expectSameDefinition(SchemaEntityDefEd2* a, SchemaEntityDefEd2* b) {
  SCOPED_TRACE(a->name().cStr());
  EXPECT_EQ(a->isAbstract(), b->isAbstract());
  EXPECT_EQ(a->hasCanMove(), b->hasCanMove());
  // The effective values are compared next to the has... flags, so a parent that was lost or put
  // in a different order can show up here as well.
  EXPECT_EQ(a->canMove(), b->canMove());
  EXPECT_EQ(a->hasPersistent(), b->hasPersistent());
  EXPECT_EQ(a->isPersistent(), b->isPersistent());
  EXPECT_EQ(a->hasTicking(), b->hasTicking());
  EXPECT_EQ(a->isTicking(), b->isTicking());
  EXPECT_EQ(a->hasTickDelay(), b->hasTickDelay());
  EXPECT_EQ(a->tickDelay(), b->tickDelay());
  EXPECT_EQ(a->hasTickPriority(), b->hasTickPriority());
  EXPECT_EQ(a->tickPriority(), b->tickPriority());
  ASSERT_EQ(a->parentCount(), b->parentCount());
  for (u32 i = 0; i < a->parentCount(); ++i) {
    ComRef<SchemaEntityDefEd2> pa, pb;
    a->parent2(i, pa.out());
    b->parent2(i, pb.out());
    // The parents belong to two different schemas, so they are separate objects and can be matched
    // only by name.
    EXPECT_STREQ(pa->name().cStr(), pb->name().cStr());
  }
  const SchemaEntityImpl* ia = SchemaEntityImpl::from(a);
  const SchemaEntityImpl* ib = SchemaEntityImpl::from(b);
  for (Zy::SchemaAssetList list : {Zy::ASSETS_LIFETIME, Zy::ASSETS_LOAD}) {
    ASSERT_EQ(ia->assetRefs(list).count(), ib->assetRefs(list).count());
    // Position by position: the order within a list has to survive as well.
    for (u32 i = 0; i < ia->assetRefs(list).count(); ++i) expectSameRef(ia->assetRefs(list)[i], ib->assetRefs(list)[i]);
    ASSERT_EQ(ia->assetEntities(list).count(), ib->assetEntities(list).count());
    for (u32 i = 0; i < ia->assetEntities(list).count(); ++i)
      EXPECT_STREQ(ia->assetEntities(list)[i]->nameRef().cStr(), ib->assetEntities(list)[i]->nameRef().cStr());
  }
  ASSERT_EQ(a->instanceDefCount(), b->instanceDefCount());
  for (u32 i = 0; i < a->instanceDefCount(); ++i) {
    ComRef<Zy::SchemaInstanceDefEd> xa, xb;
    a->instanceDef(i, xa.out());
    b->instanceDef(i, xb.out());
    EXPECT_STREQ(xa->description().cStr(), xb->description().cStr());
    EXPECT_STREQ(xa->namePrefix().cStr(), xb->namePrefix().cStr());
    EXPECT_STREQ(xa->nameSuffix().cStr(), xb->nameSuffix().cStr());
    const Zy::ObjRef<Zy::Geom>& ta = Zy::SchemaInstanceImpl::from(xa.get())->templateRef();
    const Zy::ObjRef<Zy::Geom>& tb = Zy::SchemaInstanceImpl::from(xb.get())->templateRef();
    // A template that is not persistent was written as attributes and comes back as a new object,
    // so its attributes are compared. A persistent or missing one was written as a reference and
    // is compared by type, name and handle.
    if (ta.handle().isValid() && !ta.handle().isPersistent()) {
      expectSameGeom(xa->templateGeom(), xb->templateGeom());
    } else {
      expectSameRef(ta, tb);
    }
    ComRef<Zy::SchemaTransformEd> fa, fb;
    xa->transform(fa.out());
    xb->transform(fb.out());
    expectSameTransform(fa.get(), fb.get());
  }
  ComRef<Zy::SchemaPlacementEd2> pa, pb;
  a->placement2(false, pa.out());
  b->placement2(false, pb.out());
  // The negation turns each reference into a bool, so this asks whether both have a placement or
  // neither does.
  ASSERT_EQ(!pa, !pb);
  if (!pa) return;
  // The cast tells the two kinds of placement apart: null on both sides means that both must be
  // puppets, which is asserted below.
  const Zy::SchemaPlacementGeomImpl* ga = dynamic_cast<Zy::SchemaPlacementGeomImpl*>(pa.get());
  const Zy::SchemaPlacementGeomImpl* gb = dynamic_cast<Zy::SchemaPlacementGeomImpl*>(pb.get());
  ASSERT_EQ(ga == nullptr, gb == nullptr);
  if (ga) {
    expectSameRef(ga->geomRef(), gb->geomRef());
  } else {
    const Zy::SchemaPlacementPuppetImpl* ua = dynamic_cast<Zy::SchemaPlacementPuppetImpl*>(pa.get());
    const Zy::SchemaPlacementPuppetImpl* ub = dynamic_cast<Zy::SchemaPlacementPuppetImpl*>(pb.get());
    ASSERT_TRUE(ua && ub);
    expectSameRef(ua->modelRef(), ub->modelRef());
    expectSameRef(ua->animationRef(), ub->animationRef());
    expectSameRef(ua->machineRef(), ub->machineRef());
    EXPECT_EQ(ua->modeRef(), ub->modeRef());
  }
  ComRef<Zy::SchemaTransformEd> fa, fb;
  pa->transform(fa.out());
  pb->transform(fb.out());
  expectSameTransform(fa.get(), fb.get());
}

TEST_F(SchemaWriting, RandomSchemasReadBackTheSame) {
  // One generator serves the 30 rounds, so a later round depends on the draws of the earlier ones
  // and cannot be run alone with the same result.
  RandomSchemas random(3434, db);
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const ComRef<Zy::SchemaEd2> schema = random.make();
    ZyResult r = ZY_E_FAIL;
    const std::string text = written(schema.get(), 0x0e, &r);
    // The generator avoids everything the writer refuses, so any failure here is a real one and
    // the text is not worth reading back.
    ASSERT_EQ(r, ZY_OK);
    ComRef<Zy::SchemaEd2> back = newSchema();
    ASSERT_EQ(readText(back.get(), text, 0, nullptr), ZY_OK) << text;
    ASSERT_EQ(back->entityCount(), schema->entityCount());
    for (u32 i = 0; i < schema->entityCount(); ++i) {
      ComRef<SchemaEntityDefEd2> a;
      schema->entity2(i, a.out());
      // Paired by name, which the generator keeps unique. Together with the equal counts this
      // shows that no definition was lost or added, but not that their order was kept.
      const ComRef<SchemaEntityDefEd2> b = find(back.get(), a->name().cStr());
      ASSERT_TRUE(b) << a->name().cStr();
      expectSameDefinition(a.get(), b.get());
    }
  }
}

}  // namespace
