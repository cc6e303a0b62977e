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
  }, /*stride=*/1);  // every request: the whole sweep takes a few tens of milliseconds
}

}  // namespace

namespace {

using namespace schematest;
using Zy::ComRef;
using Zy::SchemaEntityDefEd2;

// c extends b extends a: making a extend c would close a circle, which the
// walks would follow for ever. Refused memory in the walk that looks for
// it, the link is still refused, never made.
TEST_F(SchemaOutOfMemory, ALinkThatWouldCloseACircleIsRefusedAtEveryFailedAllocation) {
  const ComRef<SchemaEntityDefEd2> a = newDefinition("a"), b = newDefinition("b"), c = newDefinition("c");
  ASSERT_EQ(b->addParent(a.get()), ZY_OK);
  ASSERT_EQ(c->addParent(b.get()), ZY_OK);
  allocsweep::sweep("schema circle", [&](const allocsweep::Run& run) {
    allocsweep::HeapBalance balance;
    const ZyResult asParent = a->addParent(c.get());
    const ZyResult asAsset = a->addLoadEntity(c.get());
    run.recover();
    EXPECT_TRUE(asParent == ZY_E_INVALIDARG || asParent == ZY_E_OUTOFMEMORY) << std::hex << asParent;
    EXPECT_TRUE(asAsset == ZY_E_INVALIDARG || asAsset == ZY_E_OUTOFMEMORY) << std::hex << asAsset;
    EXPECT_EQ(a->parentCount(), 0u);
    EXPECT_EQ(a->loadEntityCount(), 0u);
    EXPECT_EQ(balance.kept(), 0);
  });
}

// The dependencies of d (extends c, loads b; c extends a; b extends a):
// each once, after what it depends on; short of memory, none.
TEST_F(SchemaOutOfMemory, DependenciesAreCollectedWholeOrNotAtAll) {
  const ComRef<SchemaEntityDefEd2> a = newDefinition("a"), b = newDefinition("b"), c = newDefinition("c"),
                                   d = newDefinition("d");
  ASSERT_EQ(b->addParent(a.get()), ZY_OK);
  ASSERT_EQ(c->addParent(a.get()), ZY_OK);
  ASSERT_EQ(d->addParent(c.get()), ZY_OK);
  ASSERT_EQ(d->addLoadEntity(b.get()), ZY_OK);
  Zy::SchemaEntityImpl* impl = Zy::SchemaEntityImpl::from(d.get());
  ASSERT_NE(impl, nullptr);
  const SchemaEntityDefEd2* expected[] = {a.get(), c.get(), b.get()};
  allocsweep::sweep("schema dependencies", [&](const allocsweep::Run& run) {
    allocsweep::HeapBalance balance;
    {
      Zy::EntityList out;
      const ZyResult r = impl->collectDependencies(out, false);
      run.recover();
      if (r == ZY_OK) {
        ASSERT_EQ(out.count(), std::size(expected));
        for (u32 i = 0; i < out.count(); ++i) EXPECT_EQ(static_cast<SchemaEntityDefEd2*>(out[i].get()), expected[i]) << i;
      } else {
        EXPECT_TRUE(run.reached());
        EXPECT_EQ(r, ZY_E_OUTOFMEMORY);
        EXPECT_EQ(out.count(), 0u) << "a short list";
      }
    }
    EXPECT_EQ(balance.kept(), 0);
  });
}

// A schema listing "guard" (extends "base") before "base" writes base first
// and each definition once; a write short of memory says so.
TEST_F(SchemaOutOfMemory, EachDefinitionIsWrittenOnceOrTheWriteFails) {
  const ComRef<Zy::SchemaEd2> schema = newSchema();
  ASSERT_TRUE(schema);
  const ComRef<SchemaEntityDefEd2> base = newDefinition("base"), guard = newDefinition("guard");
  ASSERT_EQ(guard->addParent(base.get()), ZY_OK);
  ASSERT_EQ(schema->addEntity(guard.get()), ZY_OK);
  ASSERT_EQ(schema->addEntity(base.get()), ZY_OK);
  const auto count = [](const oomtest::Text& text, const char* what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != oomtest::Text::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  allocsweep::sweep("schema write", [&](const allocsweep::Run& run) {
    allocsweep::HeapBalance balance;
    oomtest::TextSink sink;
    const ZyResult r = schema->write(&sink, 0, nullptr);
    run.recover();
    if (r == ZY_OK) {
      EXPECT_EQ(count(sink.text, "entity \"base\""), 1u) << sink.text.c_str();
      EXPECT_EQ(count(sink.text, "entity \"guard\" extends \"base\""), 1u) << sink.text.c_str();
      EXPECT_LT(sink.text.find("entity \"base\""), sink.text.find("entity \"guard\""));
    } else {
      EXPECT_TRUE(run.reached());
      EXPECT_EQ(r, ZY_E_OUTOFMEMORY);
    }
    sink.clear();
    EXPECT_EQ(balance.kept(), 0);
  });
}

}  // namespace
