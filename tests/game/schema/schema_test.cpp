// Schemas and entity-type definitions: the list of a schema, parents and
// asset-list definitions with their refusals, dependencies, inherited
// placements, the resolved flag, the writing order, and the owner links.
#include "game/schema/schema_fixture.h"

#include "api/zyimp.h"
#include "world/mesh.h"

namespace {

using namespace schematest;
using Zy::ComRef;
using Zy::SchemaEntityDefEd;
using Zy::SchemaEntityDefEd2;
using Zy::SchemaEntityImpl;

// The names after "entity" at the start of each header line, in order.
std::vector<std::string> headers(const std::string& text) {
  std::vector<std::string> names;
  size_t at = 0;
  while ((at = text.find("entity \"", at)) != std::string::npos) {
    // The searched text is eight characters long, six letters, a space and the opening quote, so
    // at + 8 is where the name begins.
    const size_t from = at + 8;
    const size_t to = text.find('"', from);
    // A match counts only at the start of a line. An indented entity word inside a definition is
    // passed over, so the result lists definitions and not references to them.
    if (at == 0 || text[at - 1] == '\n') names.push_back(text.substr(from, to - from));
    // Resuming at the closing quote moves the search past this name. Without a closing quote, at
    // becomes npos, and the next find ends the loop.
    at = to;
  }
  return names;
}

// Refusal goes by name as well as by object: otherA is a second object called "a", while b is
// offered twice itself. Neither changes the list, so the count stays at 2.
TEST_F(SchemaTest, SchemaKeepsItsDefinitionsInOrderAndRefusesDuplicates) {
  ComRef<Zy::SchemaEd2> schema = newSchema();
  ASSERT_TRUE(schema);
  const ComRef<SchemaEntityDefEd2> a = newDefinition("a"), b = newDefinition("b"), otherA = newDefinition("a");
  EXPECT_EQ(schema->addEntity(nullptr), ZY_E_INVALIDARG);
  EXPECT_EQ(schema->addEntity(a.get()), ZY_OK);
  EXPECT_EQ(schema->addEntity(b.get()), ZY_OK);
  EXPECT_EQ(schema->addEntity(otherA.get()), Zy::ZY_E_SCHEMA_DUPLICATE);
  EXPECT_EQ(schema->addEntity(b.get()), Zy::ZY_E_SCHEMA_DUPLICATE);
  EXPECT_EQ(schema->entityCount(), 2u);

  ComRef<SchemaEntityDefEd> got;
  // Two definitions are held, at 0 and 1, so 2 is the first index past the end, and the out
  // pointer has to stay empty.
  EXPECT_EQ(schema->entity(2, got.out()), ZY_E_INVALIDARG);
  EXPECT_FALSE(got);
  EXPECT_EQ(schema->entity(1, got.out()), ZY_OK);
  EXPECT_EQ(got.get(), static_cast<SchemaEntityDefEd*>(b.get()));

  // One object behind every view; nothing else answered.
  ComRef<Zy::SchemaEd> first = Zy::queryView<Zy::SchemaEd>(schema.get());
  ComRef<Com::Unknown> root = Zy::queryView<Com::Unknown>(schema.get());
  EXPECT_EQ(static_cast<void*>(first.get()), static_cast<void*>(schema.get()));
  EXPECT_TRUE(root);
  // A non-null start value shows whether the refused query really writes null or merely leaves the
  // pointer untouched.
  void* none = reinterpret_cast<void*>(1);
  EXPECT_EQ(schema->QueryInterface(Zy::SchemaEntityDefEd::IID, &none), ZY_E_NOINTERFACE);
  EXPECT_EQ(none, nullptr);

  // A definition in a schema may be renamed to a taken name.
  EXPECT_EQ(b->setName("a"), ZY_OK);
  // The duplicate check is made on adding and not on renaming. From here the schema holds two
  // definitions called "a", so code that looks up by name can't count on a single match.
  EXPECT_EQ(nameAt(schema.get(), 1), "a");

  EXPECT_EQ(schema->removeEntity(2), ZY_E_INVALIDARG);
  EXPECT_EQ(schema->removeEntity(0), ZY_OK);
  EXPECT_EQ(schema->entityCount(), 1u);
  // The test still holds a reference to the removed definition, so it lives on, but its owner link
  // has to be cleared by the removal.
  EXPECT_EQ(SchemaEntityImpl::from(a.get())->owner(), nullptr);
}

// A definition has one owner link but may be listed by two schemas at once. The link names the
// schema that took it last, and a schema letting go of the definition clears the link just when it
// still names that schema.
TEST_F(SchemaTest, OwnerLinksFollowTheSchemaThatHoldsTheDefinition) {
  const ComRef<SchemaEntityDefEd2> d = newDefinition("d");
  SchemaEntityImpl* impl = SchemaEntityImpl::from(d.get());
  ComRef<Zy::SchemaEd2> first = newSchema(), second = newSchema();
  ASSERT_EQ(first->addEntity(d.get()), ZY_OK);
  ASSERT_EQ(second->addEntity(d.get()), ZY_OK);
  EXPECT_EQ(static_cast<void*>(impl->owner()), static_cast<void*>(second.get()));
  // The first schema lets go of it without touching the second's link.
  first->removeEntity(0);
  EXPECT_EQ(static_cast<void*>(impl->owner()), static_cast<void*>(second.get()));
  ASSERT_EQ(first->addEntity(d.get()), ZY_OK);
  // Another definition joining second must not make second claim d again, although second still
  // lists d from before.
  ASSERT_EQ(second->addEntity(newDefinition("e").get()), ZY_OK);
  EXPECT_EQ(static_cast<void*>(impl->owner()), static_cast<void*>(first.get()));
  // second is let go while it still lists d. The link names first by now, so it has to survive.
  second.reset();
  EXPECT_EQ(static_cast<void*>(impl->owner()), static_cast<void*>(first.get()));
  // This time the link names the schema being let go. It must become null, or owner() would hand
  // out a pointer to a destroyed schema.
  first.reset();
  EXPECT_EQ(impl->owner(), nullptr);
}

// Parents and asset lists form one graph: b to a, c to b, and later a to d. An edge that would
// close a loop gets ZY_E_INVALIDARG, while a repeated one gets the duplicate code. Without loops,
// a recursive walk over the graph is sure to end.
TEST_F(SchemaTest, ParentsAndAssetDefinitionsRefuseDuplicatesAndCircles) {
  const ComRef<SchemaEntityDefEd2> a = newDefinition("a"), b = newDefinition("b"), c = newDefinition("c");
  const ComRef<SchemaEntityDefEd2> anotherA = newDefinition("a");
  EXPECT_EQ(b->addParent(a.get()), ZY_OK);
  EXPECT_EQ(b->addParent(a.get()), Zy::ZY_E_SCHEMA_DUPLICATE);
  EXPECT_EQ(b->addParent(anotherA.get()), Zy::ZY_E_SCHEMA_DUPLICATE);
  EXPECT_EQ(c->addParent(b.get()), ZY_OK);
  // Neither directly nor through others may a definition extend itself.
  EXPECT_EQ(a->addParent(a.get()), ZY_E_INVALIDARG);
  // c extends b and b extends a, so c as a parent of a would close the loop a, c, b, a.
  EXPECT_EQ(a->addParent(c.get()), ZY_E_INVALIDARG);
  EXPECT_EQ(a->parentCount(), 0u);
  EXPECT_TRUE(c->inheritsFrom(a.get(), false));
  // With true as the second argument just the direct parents count, and a is two steps away from
  // c.
  EXPECT_FALSE(c->inheritsFrom(a.get(), true));
  EXPECT_FALSE(a->inheritsFrom(c.get(), false));
  // A definition doesn't inherit from itself. dependsOn differs here: it answers true for the
  // definition itself.
  EXPECT_FALSE(c->inheritsFrom(c.get(), false));
  EXPECT_FALSE(c->inheritsFrom(nullptr, false));

  // Nor may the asset lists name a definition that depends on this one.
  const ComRef<SchemaEntityDefEd2> d = newDefinition("d");
  EXPECT_EQ(a->addLifetimeEntity(b.get()), ZY_E_INVALIDARG);
  EXPECT_EQ(a->addLoadEntity(a.get()), ZY_E_INVALIDARG);
  EXPECT_EQ(a->addLifetimeEntity(d.get()), ZY_OK);
  EXPECT_EQ(a->addLifetimeEntity(d.get()), Zy::ZY_E_SCHEMA_DUPLICATE);
  // Duplicates are judged within one list: d is a lifetime entity of a already and may still join
  // its load list.
  EXPECT_EQ(a->addLoadEntity(d.get()), ZY_OK);
  EXPECT_EQ(a->addLoadEntity(nullptr), ZY_E_INVALIDARG);
  // a now needs d, and c reaches a through b. An edge from d to c or to b would therefore lead
  // back to d.
  EXPECT_EQ(d->addParent(c.get()), ZY_E_INVALIDARG);
  EXPECT_EQ(d->addLoadEntity(b.get()), ZY_E_INVALIDARG);
  EXPECT_EQ(a->lifetimeEntityCount(), 1u);
  EXPECT_EQ(a->loadEntityCount(), 1u);

  ComRef<SchemaEntityDefEd2> got;
  EXPECT_EQ(c->parent2(1, got.out()), ZY_E_INVALIDARG);
  EXPECT_EQ(c->removeParent(1), ZY_E_INVALIDARG);
  EXPECT_EQ(a->removeLifetimeEntity(1), ZY_E_INVALIDARG);
  EXPECT_EQ(a->removeLoadEntity(0), ZY_OK);
  EXPECT_EQ(a->loadEntityCount(), 0u);
}

// dependsOn follows parents and both asset lists. The second argument true stops at the
// definition's own entries, and false goes on through theirs.
TEST_F(SchemaTest, DependenciesDirectAndThrough) {
  const ComRef<SchemaEntityDefEd2> a = newDefinition("a"), b = newDefinition("b"), c = newDefinition("c");
  const ComRef<SchemaEntityDefEd2> d = newDefinition("d");
  b->addParent(a.get());
  c->addParent(b.get());
  EXPECT_TRUE(c->dependsOn(c.get(), true));
  EXPECT_TRUE(c->dependsOn(b.get(), true));
  EXPECT_FALSE(c->dependsOn(a.get(), true));
  EXPECT_TRUE(c->dependsOn(a.get(), false));
  EXPECT_FALSE(c->dependsOn(d.get(), false));
  EXPECT_FALSE(c->dependsOn(nullptr, false));
  // Asset-list definitions count too.
  b->addLoadEntity(d.get());
  // The path mixes two kinds of edge: c to b as a parent, then b to d through the load list.
  EXPECT_TRUE(c->dependsOn(d.get(), false));
  // Until now c reached a through b alone. Its own lifetime entry turns the answer to the direct
  // question from false to true.
  c->addLifetimeEntity(a.get());
  EXPECT_TRUE(c->dependsOn(a.get(), true));
  // No circle can be made through the asset lists either.
  EXPECT_EQ(d->addLifetimeEntity(c.get()), ZY_E_INVALIDARG);
  EXPECT_FALSE(d->dependsOn(c.get(), false));
  EXPECT_FALSE(a->dependsOn(d.get(), false));
}

TEST_F(SchemaTest, PlacementsAreInheritedFromTheFirstParentThatHasOne) {
  const ComRef<SchemaEntityDefEd2> child = newDefinition("child"), first = newDefinition("first");
  const ComRef<SchemaEntityDefEd2> second = newDefinition("second");
  child->addParent(first.get());
  child->addParent(second.get());
  const ComRef<Zy::SchemaPlacementEd2> placement = create<Zy::SchemaPlacementEd2>(Zy::CLSID_SchemaPlacementGeomImpl);
  ASSERT_TRUE(placement);
  second->setPlacement(placement.get());
  ComRef<Zy::SchemaPlacementEd2> got;
  EXPECT_EQ(child->placement2(true, got.out()), ZY_OK);
  EXPECT_EQ(got.get(), placement.get());
  // got still holds the inherited placement. The child has none of its own, which counts as
  // success with an empty result, not as an error.
  EXPECT_EQ(child->placement2(false, got.out()), ZY_OK);
  EXPECT_FALSE(got);
  ComRef<Zy::SchemaPlacementEd> firstView;
  EXPECT_EQ(child->placement(true, firstView.out()), ZY_OK);
  EXPECT_EQ(static_cast<void*>(firstView.get()), static_cast<void*>(placement.get()));
}

TEST_F(SchemaTest, UnresolvedItemsHoldTheFlagUntilResolveSucceeds) {
  const Zy::Database db(path("resolve.zy").c_str(), 3);
  ASSERT_TRUE(db.isValid());
  const ComRef<SchemaEntityDefEd2> parent = newDefinition("parent"), child = newDefinition("child");
  Zy::ObjRef<Zy::Object> missing;
  // A reference by type and name can be set before its object exists. It stays invalid until a
  // light called "lamp" can be found.
  missing.set("Light", "lamp");
  EXPECT_FALSE(missing.isValid());
  SchemaEntityImpl::from(parent.get())->addLoadAssetRef(missing);
  EXPECT_FALSE(parent->isResolved());
  EXPECT_EQ(child->addParent(parent.get()), ZY_OK);
  EXPECT_FALSE(child->isResolved());

  // While unresolved, objects are not taken.
  const Zy::Light torch = Zy::Light::create("torch", db);
  ASSERT_TRUE(torch.isValid());
  EXPECT_EQ(child->addLifetimeAsset(torch), ZY_OK);
  // The add answered ZY_OK although nothing was stored, so the result code alone doesn't tell a
  // caller that the object was taken.
  EXPECT_EQ(child->lifetimeAssetCount(), 0u);
  EXPECT_FALSE(child->resolve());

  const Zy::Light lamp = Zy::Light::create("lamp", db);
  ASSERT_TRUE(lamp.isValid());
  // Creating the lamp is what lets this call succeed after the earlier failure. It is made on the
  // child, yet it resolves the parent and the parent's asset reference too.
  EXPECT_TRUE(child->resolve());
  EXPECT_TRUE(parent->isResolved());
  Zy::Object asset;
  EXPECT_EQ(parent->loadAsset(0, &asset), ZY_OK);
  EXPECT_EQ(asset, lamp);

  // Resolved: objects are taken once, invalid ones ignored.
  EXPECT_EQ(child->addLifetimeAsset(torch), ZY_OK);
  EXPECT_EQ(child->addLifetimeAsset(torch), ZY_OK);
  EXPECT_EQ(child->addLifetimeAsset(Zy::Object()), ZY_OK);
  EXPECT_EQ(child->lifetimeAssetCount(), 1u);
  EXPECT_EQ(child->lifetimeAsset(1, &asset), ZY_E_INVALIDARG);
  EXPECT_EQ(child->removeLifetimeAsset(0), ZY_OK);
  EXPECT_EQ(child->lifetimeAssetCount(), 0u);

  // Instance definitions: the same object once; an unresolved one clears
  // the flag.
  const ComRef<Zy::SchemaInstanceDefEd> instance = create<Zy::SchemaInstanceDefEd>(Zy::CLSID_SchemaInstanceImpl);
  EXPECT_EQ(child->addInstanceDef(nullptr), ZY_E_INVALIDARG);
  EXPECT_EQ(child->addInstanceDef(instance.get()), ZY_OK);
  EXPECT_EQ(child->addInstanceDef(instance.get()), Zy::ZY_E_SCHEMA_DUPLICATE);
  EXPECT_TRUE(child->isResolved());
  Zy::ObjRef<Zy::Geom> gone;
  gone.set("Region", "nowhere");
  Zy::SchemaInstanceImpl::from(instance.get())->setTemplateRef(gone);
  // A second instance is needed because the first is in the list already. This one gets its broken
  // template reference before it joins, and adding it clears the flag.
  const ComRef<Zy::SchemaInstanceDefEd> other = create<Zy::SchemaInstanceDefEd>(Zy::CLSID_SchemaInstanceImpl);
  Zy::SchemaInstanceImpl::from(other.get())->setTemplateRef(gone);
  EXPECT_EQ(child->addInstanceDef(other.get()), ZY_OK);
  EXPECT_FALSE(child->isResolved());
  EXPECT_EQ(child->removeInstanceDef(2), ZY_E_INVALIDARG);
}

// List order is b, c, a, e, d. Writing b first brings out a, then b. Next c needs a, already
// written, and d, which needs e, so e, d, c follow. When a, e and d have their turn they are
// written already and are skipped.
TEST_F(SchemaTest, SchemaIsWrittenEachDefinitionOnceAfterWhatItDependsOn) {
  ComRef<Zy::SchemaEd2> schema = newSchema();
  const ComRef<SchemaEntityDefEd2> a = newDefinition("a"), b = newDefinition("b"), c = newDefinition("c");
  const ComRef<SchemaEntityDefEd2> d = newDefinition("d"), e = newDefinition("e");
  b->addParent(a.get());
  c->addParent(a.get());
  c->addLoadEntity(d.get());
  d->addLifetimeEntity(e.get());
  EXPECT_EQ(e->addLoadEntity(d.get()), ZY_E_INVALIDARG);
  for (const auto* x : {&b, &c, &a, &e, &d}) ASSERT_EQ(schema->addEntity(x->get()), ZY_OK);
  // Starting from a failure code keeps an unwritten result from passing as success.
  ZyResult r = ZY_E_FAIL;
  const std::string text = written(schema.get(), 0, &r);
  EXPECT_EQ(r, ZY_OK);
  EXPECT_EQ(headers(text), (std::vector<std::string>{"a", "b", "e", "d", "c"})) << text;
}

TEST_F(SchemaTest, PlacementForgetsADefinitionThatDroppedIt) {
  ComRef<SchemaEntityDefEd2> owner = newDefinition("owner");
  // This has to be true because a placement without an owner answers false. The difference shows
  // whether the placement still finds its definition.
  owner->setCanMove(true);
  const ComRef<Zy::SchemaPlacementEd2> placement = create<Zy::SchemaPlacementEd2>(Zy::CLSID_SchemaPlacementGeomImpl);
  const ComRef<Zy::SchemaPlacementEd2> puppet = create<Zy::SchemaPlacementEd2>(Zy::CLSID_SchemaPlacementPuppetImpl);
  EXPECT_FALSE(placement->canMove());
  owner->setPlacement(placement.get());
  EXPECT_TRUE(placement->canMove());
  // Replaced: the old placement no longer names the definition.
  owner->setPlacement(puppet.get());
  EXPECT_FALSE(placement->canMove());
  EXPECT_TRUE(puppet->canMove());
  // Released: the placement outlives it and answers without an owner.
  owner.reset();
  EXPECT_FALSE(puppet->canMove());
}

}  // namespace
