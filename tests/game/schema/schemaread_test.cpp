// The schema text reader: definitions built from text with their
// placements, instance definitions, asset lists and template geometry; the
// builders' reports under the check options; texts that fail.
#include "game/schema/schema_fixture.h"

#include <cstring>
#include <random>

#include "api/zyimp.h"
#include "game/schema/schemafactory.h"
#include "game/schema/schemareader.h"
#include "world/mesh.h"

namespace {

using namespace schematest;
using Zy::ComRef;
using Zy::SchemaEntityDefEd2;
using Zy::SchemaEntityImpl;

// Each test starts with an empty schema, a fresh recording context and its own database.
// Successive read() calls add to the same schema, so a test that needs a clean start replaces the
// schema and clears the context's lists itself.
class SchemaReading : public SchemaTest {
protected:
  void SetUp() override {
    SchemaTest::SetUp();
    db = Zy::Database(path("read.zy").c_str(), 3);
    ASSERT_TRUE(db.isValid());
    schema = newSchema();
    context = new RecordingContext;
  }
  void TearDown() override {
    // Definitions can hold handles to objects in the database, so the schema is dropped before the
    // database handle is.
    schema.reset();
    context->Release();
    db = Zy::Database();
    SchemaTest::TearDown();
  }

  // With the default options of 0, names of objects that do not exist are accepted without a
  // report.
  ZyResult read(const std::string& text, u32 options = 0) {
    return readText(schema.get(), text, options, context);
  }

  // Linear search by name. The result is empty when nothing matches, and most tests call through
  // it directly, so they ask for names the read must have added.
  ComRef<SchemaEntityDefEd2> definition(const char* name) {
    for (u32 i = 0; i < schema->entityCount(); ++i) {
      ComRef<SchemaEntityDefEd2> d;
      schema->entity2(i, d.out());
      if (d->name() == Utils::String(name)) return d;
    }
    return ComRef<SchemaEntityDefEd2>();
  }

  // Names in schema order, which lets a test check at once what was added and in which order.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (u32 i = 0; i < schema->entityCount(); ++i) out.push_back(nameAt(schema.get(), i));
    return out;
  }

  // Puts a real mesh under this name into the test database, so that a name in a text can resolve
  // to an object.
  Zy::Geom makeMesh(const char* name) {
    return Zy::createObject<Zy::Geom>(name, Zy::classNameOf<ZytMesh>(), db, Zy::INTERN_WITH_REFERENCES,
                                      [] { return new ZytMesh(); });
  }

  Zy::Database db;
  ComRef<Zy::SchemaEd2> schema;
  RecordingContext* context = nullptr;
};

TEST_F(SchemaReading, BuildsDefinitionsWithTheirProperties) {
  // Priorities lose their fraction toward zero: -5.9 becomes -5 and 3.7 becomes 3. 70000 does not
  // fit in 16 bits and wraps to 70000 - 65536 = 4464.
  ASSERT_EQ(read("entity \"a b\" { abstract canMove notPersistent notTicking tickDelay 0.25 tickPriority -5.9 "
                 "moveOnDisembody moveBackOnDisembody }\n"
                 "entity c extends \"a b\" { cannotMove persistent ticking tickPriority 3.7 }\n"
                 "entity d { tickPriority 70000 }"),
            ZY_OK);
  EXPECT_EQ(names(), (std::vector<std::string>{"a b", "c", "d"}));
  EXPECT_TRUE(context->reports.empty());
  EXPECT_EQ(context->read, (std::vector<std::string>{"a b", "c", "d"}));
  const ComRef<SchemaEntityDefEd2> ab = definition("a b"), c = definition("c");
  EXPECT_TRUE(ab->isAbstract());
  EXPECT_TRUE(ab->canMove());
  EXPECT_TRUE(ab->hasPersistent());
  EXPECT_FALSE(ab->isPersistent());
  EXPECT_FALSE(ab->isTicking());
  EXPECT_EQ(ab->tickDelay(), 0.25f);
  EXPECT_EQ(ab->tickPriority(), -5);
  // moveOnDisembody and moveBackOnDisembody are accepted words, but they leave no move mode set.
  EXPECT_FALSE(SchemaEntityImpl::from(ab.get())->hasMoveMode());
  EXPECT_EQ(c->parentCount(), 1u);
  EXPECT_FALSE(c->canMove());
  EXPECT_TRUE(c->isPersistent());
  EXPECT_TRUE(c->isTicking());
  // c names no delay of its own, so this is the parent's value. The flags checked just above are
  // c's own and override the parent's opposite ones.
  EXPECT_EQ(c->tickDelay(), 0.25f);
  EXPECT_EQ(c->tickPriority(), 3);
  // Unlike the six properties, abstract is not inherited: the parent has it and c does not.
  EXPECT_FALSE(c->isAbstract());
  // Kept as a signed 16-bit number.
  EXPECT_EQ(definition("d")->tickPriority(), (s16)(u16)70000);
}

TEST_F(SchemaReading, ParentsComeFromAboveOrFromTheContext) {
  // The parent must already be defined when its child is built, so b fails here. Reading goes on
  // all the same, and a, which comes later, is added.
  EXPECT_EQ(read("entity b extends a { }\nentity a { }"), ZY_E_FAIL);
  EXPECT_EQ(names(), (std::vector<std::string>{"a"}));
  ASSERT_EQ(context->reports.size(), 1u);
  // A report is a code, a text and the line in the source text, counted from 1.
  EXPECT_EQ(context->reports[0], (Report{2, "entity: b, parent: a", 1}));
  // A failed definition is not handed to the context.
  EXPECT_EQ(context->read, (std::vector<std::string>{"a"}));

  const ComRef<SchemaEntityDefEd2> outside = newDefinition("far");
  context->outside["far"] = outside.get();
  context->reports.clear();
  // The two parents come from different places: far is supplied by the context, and a is in the
  // schema from the first read.
  EXPECT_EQ(read("entity near extends far, a { }"), ZY_OK);
  EXPECT_TRUE(context->reports.empty());
  ComRef<SchemaEntityDefEd2> parent;
  definition("near")->parent2(0, parent.out());
  // Pointer equality: the parent is the context's own definition, not a copy of it.
  EXPECT_EQ(parent.get(), outside.get());
}

TEST_F(SchemaReading, RefusedNamesAreReportedAndStillHandedToTheContext) {
  context->taken.insert("taken");
  // The second x clashes with a definition in the schema, and taken is refused by the context.
  // Both give code 5, and neither keeps y from being added.
  EXPECT_EQ(read("entity x { }\nentity x { canMove }\nentity taken { }\nentity y { }"), ZY_E_FAIL);
  EXPECT_EQ(names(), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(context->reports, (std::vector<Report>{{5, "x", 2}, {5, "taken", 3}}));
  EXPECT_EQ(context->read, (std::vector<std::string>{"x", "x", "taken", "y"}));
  // The first x stays as it was; the canMove of the refused second one is not merged into it.
  EXPECT_FALSE(definition("x")->hasCanMove());
  // Through the first view alone the name check still applies.
  context->answersSecond = false;
  context->reports.clear();
  context->read.clear();
  context->taken.insert("z");
  EXPECT_EQ(read("entity z { }"), ZY_E_FAIL);
  EXPECT_EQ(context->reports, (std::vector<Report>{{5, "z", 1}}));
  // Without the second view no definition is handed over, not even a refused one, although the
  // refusal itself was still reported.
  EXPECT_TRUE(context->read.empty());
}

// One text read into an empty schema. added fixes both the expected answer and the entity count;
// reports may be non-empty even when added is true, since a softened check reports and still lets
// the definition in.
struct ReferenceCase {
  const char* text;
  u32 options;
  bool added;
  std::vector<Report> reports;
};

TEST_F(SchemaReading, ChecksOfReferencesUnderTheirOptions) {
  // As the cases show, 0x001 checks assets, 0x002 instance geometry, and 0x004 placement geometry
  // and markers. Adding 0x100 turns a failure into a mere report, except for placement geometry.
  // 0x0FB has the low eight bits without 0x004, so its marker goes unchecked. The last case fails
  // with no option set: an entity reference is resolved in any case.
  const ReferenceCase cases[] = {
      // Placement geometry: never softened.
      {"entity e { placement { normalMesh nothing } }", 0x004, false,
       {{6, "entity:e, geomType:Mesh, geomName:nothing", 1}}},
      {"entity e { placement { normalSkin nothing } }", 0x104, false,
       {{6, "entity:e, geomType:Skin, geomName:nothing", 1}}},
      {"entity e { placement { normalMesh nothing } }", 0x003, true, {}},
      // Markers.
      {"entity e { placement { markerPuppet { markerModel zyobject(Skin, s) } } }", 0x004, false,
       {{6, "objType:Skin, objName:s", 1}}},
      {"entity e { placement {\n markerPuppet { markerAnim zyobject(Animation, w) } } }", 0x104, true,
       {{6, "objType:Animation, objName:w", 2}}},
      {"entity e { placement { markerGeom { markerModel zyobject(Mesh, m) } } }", 0x004, false,
       {{6, "objType:Mesh, objName:m", 1}}},
      {"entity e { placement { markerPuppet { markerZYAM zyobject(Clip, c) } } }", 0x0FB, true, {}},
      // Instance geometry.
      {"entity e { instanceDef { useGeom zyobject(Region, r) } }", 0x002, false, {{6, "type:Region, name:r", 1}}},
      {"entity e { instanceDef { useGeom zyobject(Region, r) } }", 0x102, true, {{6, "type:Region, name:r", 1}}},
      // Assets.
      {"entity e { lifetimeAssets { zyobject(Mesh, rock) } }", 0x001, false, {{6, "type:Mesh, name:rock", 1}}},
      {"entity e { loadAssets { zyobject(Geom, rock) } }", 0x101, true, {{6, "type:Geom, name:rock", 1}}},
      {"entity e { loadAssets { zyobject(Geom, rock) } }", 0x006, true, {}},
      // Asset definitions must be defined above.
      {"entity e { loadAssets {\n entity(later) } }", 0x000, false, {{13, "entityType: later", 2}}},
  };
  for (const ReferenceCase& c : cases) {
    // Each case defines an entity called e, which a shared schema would refuse as a duplicate
    // after the first one added.
    schema = newSchema();
    context->reports.clear();
    const ZyResult r = read(c.text, c.options);
    EXPECT_EQ(r, c.added ? ZY_OK : ZY_E_FAIL) << c.text;
    EXPECT_EQ(schema->entityCount(), c.added ? 1u : 0u) << c.text;
    EXPECT_EQ(context->reports, c.reports) << c.text;
  }
}

TEST_F(SchemaReading, ResolvedReferencesPassTheChecks) {
  const Zy::Geom rock = makeMesh("rock");
  ASSERT_TRUE(rock.isValid());
  // 0x005 turns on the asset check and the placement check together. Both pass because rock
  // exists, and the type name may be written in lower case.
  ASSERT_EQ(read("entity e { placement { normalMesh rock canMove } lifetimeAssets { zyobject(mesh, rock) } }", 0x005),
            ZY_OK);
  const ComRef<SchemaEntityDefEd2> e = definition("e");
  ComRef<Zy::SchemaPlacementEd2> placement;
  e->placement2(false, placement.out());
  ASSERT_TRUE(placement);
  EXPECT_STREQ(placement->meshName().cStr(), "rock");
  // canMove in a geometry placement sets the definition's.
  EXPECT_TRUE(e->hasCanMove());
  EXPECT_TRUE(placement->canMove());
  Zy::Object asset;
  e->lifetimeAsset(0, &asset);
  // The reference resolves to the very object made above, not just to one with the same name.
  EXPECT_EQ(asset, rock);
}

TEST_F(SchemaReading, PlacementsByTheirMarkers) {
  // In p the marker stands between normalMesh and canMove, yet it decides the kind of the whole
  // block, including the item written before it.
  ASSERT_EQ(read("entity p { placement { normalMesh rock markerPuppet { markerAnimMode walk } canMove "
                 "transform { rotation vec3f(0, 90, 0) } } }\n"
                 "entity g { placement { normalMeshRot 90, 0, 0 normalMeshTrans 1, 2, 3 normalMeshScale 2 "
                 "activeMesh x activeMeshRot 1, 1, 1 } placement { normalMeshScale 3 } }\n"
                 "entity f { placement { transform { translation vec3f(1, 2, 3) scale 2 scale vec3f(4, 5, 6) } } }"),
            ZY_OK);
  // A puppet: normalMesh and canMove have no effect there.
  const ComRef<SchemaEntityDefEd2> p = definition("p");
  EXPECT_FALSE(p->hasCanMove());
  ComRef<Zy::SchemaPlacementEd2> placement;
  p->placement2(false, placement.out());
  const ComRef<Zy::SchemaPlacementPuppetEd> puppet = Zy::queryView<Zy::SchemaPlacementPuppetEd>(placement.get());
  ASSERT_TRUE(puppet);
  ComRef<Zy::AnimationMode> mode;
  mode.adopt(puppet->animMode());
  const ComRef<Zy::AnimationModeEd> named = Zy::queryView<Zy::AnimationModeEd>(mode.get());
  ASSERT_TRUE(named);
  EXPECT_TRUE(named->name() == "walk");
  ComRef<Zy::SchemaTransformEd> t;
  puppet->transform(t.out());
  ASSERT_TRUE(t);
  // The angle is given in degrees and kept in radians: 90 becomes about 1.5708. The expected value
  // uses the same single-precision product, so exact equality holds.
  EXPECT_EQ(t->rotation().y, 90.0f * 0.0174532905f);

  // The later placement block replaces the earlier one.
  const ComRef<SchemaEntityDefEd2> g = definition("g");
  g->placement2(false, placement.out());
  ASSERT_TRUE(Zy::queryView<Zy::SchemaPlacementGeomEd>(placement.get()));
  EXPECT_EQ(placement->scale().x, 3.0f);
  // Nothing is merged from the earlier block: its translation of 1 is gone, and the identity's 0
  // is back.
  EXPECT_EQ(placement->translation().x, 0.0f);

  const ComRef<SchemaEntityDefEd2> f = definition("f");
  f->placement2(false, placement.out());
  placement->transform(t.out());
  EXPECT_EQ(t->translation().z, 3.0f);
  // The second scale item replaces the uniform 2 given before it, so within a transform the last
  // one counts.
  EXPECT_EQ(t->scale().x, 4.0f);
  EXPECT_EQ(t->scale().z, 6.0f);
}

TEST_F(SchemaReading, NormalMeshItemsMakeTheTransform) {
  ASSERT_EQ(read("entity g { placement { normalMeshRot 90, 0, 0 normalMeshTrans 1, 2, 3 normalMeshScale 2 } }"),
            ZY_OK);
  ComRef<Zy::SchemaPlacementEd2> placement;
  definition("g")->placement2(false, placement.out());
  ComRef<Zy::SchemaTransformEd> t;
  placement->transform(t.out());
  ASSERT_TRUE(t);
  // Degrees to radians with the single-precision constant of bits 0x3C8EFA34.
  float k;
  const u32 bits = 0x3C8EFA34;
  // Copying the bits fixes the exact constant, so the result does not hang on how a decimal
  // literal is rounded.
  std::memcpy(&k, &bits, sizeof k);
  EXPECT_EQ(t->rotation().x, 90.0f * k);
  EXPECT_EQ(t->translation().y, 2.0f);
  // A single number for the scale applies to the three axes.
  EXPECT_EQ(t->scale().z, 2.0f);
}

TEST_F(SchemaReading, TemplateGeometryFromAttributes) {
  // Attribute names are matched without regard to case: Type, Color and BoundsEvent work like
  // their lower-case forms. That also makes Radius 10 and the later radius 99 two entries of one
  // name.
  ASSERT_EQ(read("entity l { instanceDef { namePrefix g nameSuffix \"s s\" description \"the guard\" templateGeom { "
                 "Type LIGHT Color color4b(255, 128, 0, 255) Radius 10 IntensityR 2 intensityO 0.5 "
                 "minAngle 10 maxAngle 45 BoundsEvent true visible false radius 99 } } }\n"
                 "entity r { instanceDef { templateGeom { type region xextent vec2f(-2, 3) collidee true } } }\n"
                 "entity n { instanceDef { templateGeom { type mesh } } }"),
            ZY_OK);
  ComRef<Zy::SchemaInstanceDefEd> instance;
  definition("l")->instanceDef(0, instance.out());
  ASSERT_TRUE(instance);
  EXPECT_STREQ(instance->namePrefix().cStr(), "g");
  EXPECT_STREQ(instance->nameSuffix().cStr(), "s s");
  EXPECT_STREQ(instance->description().cStr(), "the guard");
  const Zy::Light light = Zy::Light::cast(instance->templateGeom());
  ASSERT_TRUE(light.isValid());
  // The light lives only inside the definition; reading a template puts no object into the
  // database.
  EXPECT_FALSE(light.isPersistent());
  // The colour bytes times 1/256 (alpha unused).
  const Vec3f colour = light.color();
  // The divisor is 256 and not 255, so a full byte stays just under one: 255/256 = 0.99609375,
  // while 128/256 is exactly 0.5.
  EXPECT_EQ(colour.x, 0.99609375f);
  EXPECT_EQ(colour.y, 0.5f);
  EXPECT_EQ(colour.z, 0.0f);
  // The first entry of a name stays.
  EXPECT_EQ(light.radius(), 10.0f);
  EXPECT_EQ(light.intensityR(), 2.0f);
  EXPECT_EQ(light.intensityO(), 0.5f);
  EXPECT_EQ(light.minAngle(), 10.0f * 0.0174532905f);
  EXPECT_EQ(light.maxAngle(), 45.0f * 0.0174532905f);
  EXPECT_TRUE(light.boundsEvent());
  EXPECT_FALSE(light.visible());

  definition("r")->instanceDef(0, instance.out());
  const Zy::Region region = Zy::Region::cast(instance->templateGeom());
  ASSERT_TRUE(region.isValid());
  const Box3f box = region.box();
  EXPECT_EQ(box.min.x, -2.0f);
  EXPECT_EQ(box.max.x, 3.0f);
  // Only the x extent was given, so y and z keep their range from -0.5 to 0.5.
  EXPECT_EQ(box.min.y, -0.5f);
  EXPECT_EQ(box.max.z, 0.5f);
  EXPECT_TRUE(region.collidee());

  // An unknown type makes no geometry.
  definition("n")->instanceDef(0, instance.out());
  EXPECT_FALSE(instance->templateGeom().isValid());
}

TEST_F(SchemaReading, TextsThatFailAddNothing) {
  // A syntax error anywhere: one report, nothing added, the code raised.
  Utils::clearLastError();
  // Entity a is complete and correct, but it is not added either. This differs from a definition
  // that parses and then fails to build, which leaves its neighbours in place.
  EXPECT_EQ(read("entity a { }\nentity b { tickDelay }"), Zy::ZY_E_SCHEMA_SYNTAX);
  EXPECT_EQ(Utils::lastError(), Zy::ZY_E_SCHEMA_SYNTAX);
  EXPECT_EQ(schema->entityCount(), 0u);
  EXPECT_EQ(context->reports, (std::vector<Report>{{1, "syntax error", 2}}));

  // A stream that fails in the middle: the text is not all there.
  const std::string text = "entity a { }\nentity b { }\nentity c { }\n";
  // The cut at 13 falls right after the first definition and the one at 26 after the second. What
  // has arrived by then is a valid text by itself, so only the stream's error can tell the reader
  // that it is incomplete.
  for (size_t cut : {size_t(5), size_t(13), size_t(26), text.size() - 1}) {
    schema = newSchema();
    context->reports.clear();
    machtest::TextReadStream* stream = new machtest::TextReadStream(text, 4);
    stream->failAfter = cut;
    // This is what separates the broken stream from the one further down, which stops answering at
    // its end without raising an error.
    stream->raiseOnFailure = true;
    EXPECT_EQ(schema->read(stream, 0, context), ZY_E_FAIL) << cut;
    stream->Release();
    EXPECT_EQ(schema->entityCount(), 0u) << cut;
    // The stream failed, not the text, so there is no line to report.
    EXPECT_TRUE(context->reports.empty()) << cut;
  }
  // A stream that answers failure at its end without an error has ended.
  schema = newSchema();
  machtest::TextReadStream* ending = new machtest::TextReadStream(text, 4);
  ending->failAfter = text.size();
  EXPECT_EQ(schema->read(ending, 0, context), ZY_OK);
  ending->Release();
  EXPECT_EQ(schema->entityCount(), 3u);
}

TEST_F(SchemaReading, RandomAndMutatedTextsEndInAnAnswer) {
  const std::string seed =
      "entity creature { ticking tickDelay 0.25 }\n"
      "entity walker extends creature { abstract canMove tickPriority 3\n"
      "  lifetimeAssets { zyobject(\"Geom\", \"rock01\") entity(creature) }\n"
      "  instanceDef { description guard templateGeom { type Light color color4b(255, 128, 0) maxAngle 45 } }\n"
      "  placement { markerPuppet { markerModel zyobject(Skin, s) markerAnimMode walk }\n"
      "    transform { rotation vec3f(0, 90, 0) scale 2 } } }\n"
      "entity r { instanceDef { templateGeom { type region xextent vec2f(-1, 1) visible true } } }\n";
  const char* pieces[] = {"{", "}", "(", ")", ",", "\"", "/*", "//", "entity", "-", ".5", "\n", "\\",
                          "zyobject", "vec3f", "color4b", "extends", "\0", "\xff", "placement"};
  std::mt19937 random(341);
  int accepted = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string text = seed;
    const int edits = 1 + (int)(random() % 6);
    for (int e = 0; e < edits; ++e) {
      // The position may be one past the last character. Inserting there is fine, but erasing and
      // overwriting need an existing character, hence their guards.
      const size_t at = random() % (text.size() + 1);
      switch (random() % 4) {
        case 0: text.insert(at, pieces[random() % (sizeof pieces / sizeof pieces[0])]); break;
        case 1:
          if (at < text.size()) text.erase(at, 1 + random() % 8);
          break;
        case 2:
          if (at < text.size()) text[at] = (char)(random() % 256);
          break;
        default: text.resize(at);
      }
    }
    // Every tenth round drops the mutated seed and reads up to 399 random bytes instead.
    if (round % 10 == 0) {
      text.clear();
      for (int n = (int)(random() % 400); n > 0; --n) text += (char)(random() % 256);
    }
    schema = newSchema();
    context->reports.clear();
    // Options below 0x200 cover the check bits as well as the softening bit 0x100, in random
    // combinations.
    const ZyResult r = read(text, (u32)(random() % 0x200));
    if (r == ZY_OK) ++accepted;
    // Either everything was added, or the answer says something failed.
    EXPECT_TRUE(r == ZY_OK || r == ZY_E_FAIL || r == Zy::ZY_E_SCHEMA_SYNTAX) << r;
    if (r == Zy::ZY_E_SCHEMA_SYNTAX) {
      // A syntax error must leave the schema empty and its report last. A plain failure carries no
      // such promise, because other definitions may have been added.
      EXPECT_EQ(schema->entityCount(), 0u);
      ASSERT_FALSE(context->reports.empty());
      EXPECT_NE(context->reports.back().code, 0);
    }
  }
  // Some still read whole, so the builders saw mutated definitions too.
  EXPECT_GT(accepted, 20);
}

TEST_F(SchemaReading, FactoryMakesSchemasFromText) {
  const ComRef<Zy::SchemaFactoryEd> factory = create<Zy::SchemaFactoryEd>(Zy::CLSID_SchemaFactoryEdImpl);
  ASSERT_TRUE(factory);
  ComRef<Zy::SchemaEd> made;
  EXPECT_EQ(factory->createSchema(nullptr, nullptr, made.out()), ZY_E_INVALIDARG);
  EXPECT_FALSE(made);
  machtest::TextReadStream* stream = new machtest::TextReadStream("entity a { }\nentity b extends z { }");
  // b fails for want of its parent z, but the factory still hands the schema out next to the
  // error, so callers must look at both.
  EXPECT_EQ(factory->createSchema(stream, context, made.out()), ZY_E_FAIL);
  stream->Release();
  // The schema is handed out with what was added.
  ASSERT_TRUE(made);
  EXPECT_EQ(made->entityCount(), 1u);
  EXPECT_EQ(context->reports, (std::vector<Report>{{2, "entity: b, parent: z", 2}}));
  // The check options are 0: nothing is checked.
  stream = new machtest::TextReadStream("entity c { placement { normalMesh none } }");
  // A null context is allowed. The missing mesh would fail under option 0x004, so success shows
  // that the factory does not check it.
  EXPECT_EQ(factory->createSchema(stream, nullptr, made.out()), ZY_OK);
  stream->Release();
  // The one entity is c in a new schema; adding to the earlier schema would have given 2.
  EXPECT_EQ(made->entityCount(), 1u);
}

}  // namespace
