// Schema text read with every allocation failed in turn: definitions with
// properties, a parent, placements (a mesh's and a puppet's), an instance
// definition with a transform and template geometry, into a new schema
// that is let go after. Each run must end without a crash, either whole or
// answering out of memory with nothing added, and keep nothing once the
// schema is let go.
#include "game/schema/schema_fixture.h"

#include <iterator>

#include "api/apilight.h"
#include "api/nsid.h"
#include "game/script/oomwatch.h"
#include "support/allocsweep.h"

namespace {

using namespace schematest;
using Zy::ComRef;
using Zy::SchemaEntityDefEd2;

const char kText[] =
    "entity base { abstract canMove tickDelay 0.5 }\n"
    "entity guard extends base { persistent ticking tickPriority 3 "
    "instanceDef { namePrefix g description \"the guard\" transform { translation vec3f(1, 2, 3) } } }\n"
    "entity rock { placement { normalMeshRot 90, 0, 0 normalMeshTrans 1, 2, 3 normalMeshScale 2 } }\n"
    "entity walker { placement { normalMesh body markerPuppet { markerAnimMode walk } } }\n"
    "entity lamp { instanceDef { templateGeom { type light radius 10 visible false } } }\n"
    "entity zone { instanceDef { templateGeom { type region xextent vec2f(-2, 3) collidee true } } }\n";

const char* const kNames[] = {"base", "guard", "rock", "walker", "lamp", "zone"};

// Records the reader's reports in host memory.
class Reports : public Com::ComObject<Zy::SchemaReadContext2, Reports> {
public:
  void reportError(s32 code, const char* text, s32 line) override {
    oomtest::TestsOwn own;
    texts.push_back(oomtest::Text(std::to_string(code).c_str()) + " " + (text ? text : "(null)") + " line " +
                    std::to_string(line).c_str());
  }
  void resolveEntity(const char*, Zy::SchemaEntityDefEd** out) override { *out = nullptr; }
  s32 isNameTaken(const char*) override { return 0; }
  void entityRead(Zy::SchemaEntityDefEd*) override {}
  oomtest::Texts texts;
};

// What a whole read gives, checked by what the text says.
void expectWhole(Zy::SchemaEd2* schema) {
  ASSERT_EQ(schema->entityCount(), std::size(kNames));
  for (u32 i = 0; i < std::size(kNames); ++i) EXPECT_EQ(nameAt(schema, i), kNames[i]);
  ComRef<SchemaEntityDefEd2> guard, lamp;
  schema->entity2(1, guard.out());
  schema->entity2(4, lamp.out());
  EXPECT_EQ(guard->parentCount(), 1u);
  EXPECT_EQ(guard->tickPriority(), 3);
  EXPECT_EQ(guard->tickDelay(), 0.5f);
  ComRef<Zy::SchemaInstanceDefEd> instance;
  guard->instanceDef(0, instance.out());
  ASSERT_TRUE(instance);
  EXPECT_STREQ(instance->description().cStr(), "the guard");
  lamp->instanceDef(0, instance.out());
  ASSERT_TRUE(instance);
  const Zy::Light light = Zy::Light::cast(instance->templateGeom());
  ASSERT_TRUE(light.isValid());
  EXPECT_EQ(light.radius(), 10.0f);
}

class SchemaOutOfMemory : public SchemaTest {};

TEST_F(SchemaOutOfMemory, ReadingSchemaTextEndsWholeOrWithNothingAddedAtEveryFailedAllocation) {
  oomtest::ErrorChannelWatch watch;
  // Once whole, so that what the process makes once is there before the
  // sweep counts.
  {
    const ComRef<Zy::SchemaEd2> schema = newSchema();
    ASSERT_TRUE(schema);
    Reports reports;
    oomtest::TextSource source(kText);
    ASSERT_EQ(schema->read(&source, 0, &reports), ZY_OK) << oomtest::joined(reports.texts);
    expectWhole(schema.get());
    EXPECT_TRUE(reports.texts.empty()) << oomtest::joined(reports.texts);
  }
  Zy::SidTable::instance().purge();
  allocsweep::sweep("schema text", [&](const allocsweep::Run& run) {
    allocsweep::HeapBalance balance;
    Reports reports;
    ZyResult read = ZY_OK;
    {
      ComRef<Zy::SchemaEd2> schema = newSchema();
      if (schema) {
        oomtest::TextSource source(kText);
        read = schema->read(&source, 0, &reports);
      }
      run.recover();
      if (!schema) {
        EXPECT_TRUE(run.reached());
      } else if (read == ZY_OK) {
        expectWhole(schema.get());
        EXPECT_TRUE(reports.texts.empty()) << oomtest::joined(reports.texts);
      } else {
        EXPECT_TRUE(run.reached());
        EXPECT_EQ(read, ZY_E_OUTOFMEMORY) << oomtest::joined(reports.texts);
        EXPECT_EQ(schema->entityCount(), 0u) << "a read short of memory added definitions";
      }
    }
    Zy::SidTable::instance().purge();
    EXPECT_EQ(balance.kept(), 0) << "bytes kept once the schema was let go";
    EXPECT_EQ(reports.refCount(), 1u) << "the reader's context is still held";
  });
}

}  // namespace
