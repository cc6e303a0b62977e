// The hierarchy through handles: children in the order the rules give,
// copies of named and unnamed subtrees, destruction, refused re-parenting;
// instances moving between groups and copying their geom's flags; zones
// with their root groups; cameras.
#include "world/body.h"
#include "world/mover.h"
#include "world_fixture.h"
#include "api/nsid.h"

namespace {

using Zy::Camera;
using Zy::Database;
using Zy::Geom;
using Zy::Group;
using Zy::Instance;
using Zy::List;
using Zy::Object;
using Zy::Region;
using Zy::Sid;
using Zy::Zone;

std::vector<Sid> sidsOf(const List& list) {
  std::vector<Sid> out;
  for (u32 i = 0; i < list.count(); ++i) out.push_back(list.item(i).sid());
  return out;
}

std::vector<std::string> namesOf(const List& list) {
  std::vector<std::string> out;
  for (u32 i = 0; i < list.count(); ++i) out.push_back(list.item(i).name().text());
  return out;
}

const Box3f kUnit{{-1, -1, -1}, {1, 1, 1}};

class Hierarchy : public WorldApiTest {
protected:
  void SetUp() override {
    WorldApiTest::SetUp();
    db = Database(path("level.zy").c_str(), 3);
    ASSERT_TRUE(db.isValid());
  }
  void TearDown() override {
    db = Database();
    WorldApiTest::TearDown();
  }
  Database db;
};

TEST_F(Hierarchy, ChildrenByDepth) {
  const Group g = Group::create("g", Group(), db);
  const Group a = Group::create("a", g, db), b = Group::create("b", g, db), c = Group::create("c", g, db);
  const Group a1 = Group::create("a1", a, db), a2 = Group::create("a2", a, db);
  const Group c1 = Group::create("c1", c, db);
  const Group a11 = Group::create("a11", a1, db);
  // Newest first; each child's own children together, in the children's
  // order, after all of the level above.
  struct Case {
    s32 depth;
    std::vector<std::string> names;
  } cases[] = {
      {0, {"c", "b", "a"}},
      {1, {"c", "b", "a", "c1", "a2", "a1"}},
      {-1, {"c", "b", "a", "c1", "a2", "a1", "a11"}},
      {32767, {"c", "b", "a", "c1", "a2", "a1", "a11"}},
      {(s32)0x80000000, {"c", "b", "a", "c1", "a2", "a1", "a11"}},
  };
  for (const Case& k : cases) EXPECT_EQ(namesOf(g.children(k.depth)), k.names) << k.depth;
  EXPECT_EQ(a11.children(-1).count(), 0u);
  // Re-attaching to the same parent changes nothing; another parent puts
  // the group first.
  EXPECT_EQ(a.setParent(g), ZY_OK);
  EXPECT_EQ(namesOf(g.children(0)), (std::vector<std::string>{"c", "b", "a"}));
  EXPECT_EQ(a2.setParent(c), ZY_OK);
  EXPECT_EQ(namesOf(c.children(0)), (std::vector<std::string>{"a2", "c1"}));
  EXPECT_EQ(a2.parent(), c);
  EXPECT_TRUE(a11.hasAncestor(g));
  EXPECT_TRUE(a11.hasAncestor(a1));
  EXPECT_FALSE(a11.hasAncestor(a11));
  EXPECT_FALSE(a11.hasAncestor(c));
  Utils::clearLastError();
  EXPECT_FALSE(a11.hasAncestor(Group()));
  EXPECT_EQ(Utils::lastError(), ZY_E_NULL_HANDLE);
}

TEST_F(Hierarchy, ReparentingIntoItsOwnSubtreeIsRefused) {
  const Group a = Group::create("a", Group(), db);
  const Group b = Group::create("b", a, db);
  const Group c = Group::create("c", b, db);
  for (const Group& target : {a, b, c}) {
    Utils::clearLastError();
    EXPECT_EQ(a.setParent(target), ZY_E_INVALIDARG);
    EXPECT_EQ(Utils::lastError(), ZY_E_INVALIDARG);
    EXPECT_FALSE(a.parent().isValid());
  }
  EXPECT_EQ(sidsOf(a.children(-1)), (std::vector<Sid>{b.sid(), c.sid()}));
  // Moving up the chain is allowed.
  EXPECT_EQ(c.setParent(a), ZY_OK);
  EXPECT_EQ(sidsOf(a.children(0)), (std::vector<Sid>{c.sid(), b.sid()}));
}

// Restored child and sibling references may close a cycle that setParent
// refuses, or list a group in two rows: listing the whole subtree and
// copying it end there and fail as damaged data, with a logged line; the
// tree as it was lists and copies as before.
TEST_F(Hierarchy, StoredChildCyclesFailTheListingAndTheCopy) {
  const Group top = Group::create("top", Group(), db);
  const Group x = Group::create("x", top, db), b = Group::create("b", top, db), c = Group::create("c", top, db);
  ASSERT_EQ(namesOf(top.children(0)), (std::vector<std::string>{"c", "b", "x"}));
  // As a restored field would have them.
  ZytMover* mb = Zy::implOf<ZytMover>(b);
  ZytOIDRef<>& nextOfB = const_cast<ZytOIDRef<>&>(mb->nextSibling());
  ZytOIDRef<>& firstOfB = const_cast<ZytOIDRef<>&>(mb->firstChild());
  const struct {
    const char* name;
    ZytOIDRef<>& link;
    Group to;
  } cycles[] = {
      {"b's next sibling is c, before it", nextOfB, c},
      {"b's first child is top, above it", firstOfB, top},
      {"b's first child is b", firstOfB, b},
      {"b's first child is x, top's child too", firstOfB, x},
  };
  const auto failsAsDamaged = [&](const char* call, bool failed) {
    EXPECT_TRUE(failed) << call;
    EXPECT_EQ(Utils::lastError(), ZY_E_CORRUPT) << call;
    EXPECT_TRUE(errors->saw("error|api|The group's stored children are no tree")) << call;
    errors->lines.clear();
    Utils::clearLastError();
  };
  for (const auto& cycle : cycles) {
    SCOPED_TRACE(cycle.name);
    const ZytOIDRef<> kept = cycle.link;
    cycle.link = Zy::recordOf(cycle.to);
    errors->lines.clear();
    Utils::clearLastError();
    failsAsDamaged("children", !top.children(-1).isValid());
    failsAsDamaged("deep children", !top.children(200).isValid());
    failsAsDamaged("copy", !top.createCopy(Zy::String()).isValid());
    cycle.link = kept;
  }
  EXPECT_EQ(namesOf(top.children(-1)), (std::vector<std::string>{"c", "b", "x"}));
  EXPECT_EQ(top.createCopy(Zy::String()).children(-1).count(), 3u);
  // Deeper and longer than the walks' check points: listed and copied whole.
  Group bottom = c;
  for (int i = 0; i < 100; ++i) bottom = Group::create(nullptr, bottom, db);
  for (int i = 0; i < 100; ++i) Group::create(nullptr, b, db);
  EXPECT_EQ(top.children(-1).count(), 203u);
  const Group copy = top.createCopy(Zy::String());
  ASSERT_TRUE(copy.isValid());
  EXPECT_EQ(copy.children(-1).count(), 203u);
  EXPECT_EQ(copy.children(0).count(), 3u);
}

TEST_F(Hierarchy, NamedCopiesWithTheirInstancesAndCameras) {
  const Region shape = Region::create("shape", kUnit, db);
  const Group door = Group::create("door", Group(), db);
  ASSERT_EQ(door.setLocalPosition(Vec3f{1, 2, 3}), ZY_OK);
  const Instance panel = Instance::create("panel", shape, door, db);
  const Instance plain = Instance::create(nullptr, shape, door, db);
  const Camera eye = Camera::create("eye", door, db);
  ASSERT_EQ(eye.setProjection(-1, -2, 3, 4), ZY_OK);
  ASSERT_EQ(panel.setLightable(false), ZY_OK);
  const Group hinge = Group::create("hinge", door, db), lock = Group::create("lock", door, db);
  ASSERT_EQ(lock.setLocalPosition(Vec3f{0, 5, 0}), ZY_OK);

  const Group copy = door.createCopy(Zy::String("%s_copy"));
  ASSERT_TRUE(copy.isValid());
  EXPECT_EQ(copy, Group::find("door_copy"));
  EXPECT_TRUE(copy.isPersistent());
  EXPECT_EQ(Zy::Database::ofObject(copy), db);
  EXPECT_TRUE(near3(copy.localPosition(), 1, 2, 3));
  EXPECT_FALSE(copy.parent().isValid());
  // The children come out in the reverse of the source's order.
  EXPECT_EQ(namesOf(door.children(0)), (std::vector<std::string>{"lock", "hinge"}));
  EXPECT_EQ(namesOf(copy.children(0)), (std::vector<std::string>{"hinge_copy", "lock_copy"}));
  EXPECT_TRUE(near3(Group::find("lock_copy").localPosition(), 0, 5, 0));
  // Instances in attachment order; an unnamed one stays unnamed.
  const List instances = copy.instances();
  ASSERT_EQ(instances.count(), 3u);
  EXPECT_EQ(instances.item(0), Instance::find("panel_copy"));
  EXPECT_EQ(instances.item(1).name(), "");
  EXPECT_TRUE(instances.item(1).isPersistent());
  EXPECT_EQ(Instance::cast(instances.item(0)).geom(), shape);
  EXPECT_FALSE(Instance::cast(instances.item(0)).lightable());
  const Camera eyeCopy = Camera::cast(instances.item(2));
  ASSERT_TRUE(eyeCopy.isValid());
  EXPECT_EQ(eyeCopy, Camera::find("eye_copy"));
  const Vec4f p = eyeCopy.projection();
  EXPECT_EQ((std::vector<float>{p.x, p.y, p.z, p.w}), (std::vector<float>{-1, -2, 3, 4}));

  // Without a template: transient, unnamed.
  const Group loose = door.createCopy(Zy::String());
  ASSERT_TRUE(loose.isValid());
  EXPECT_FALSE(loose.isPersistent());
  EXPECT_EQ(loose.name(), "");
  EXPECT_EQ(loose.children(0).count(), 2u);
  EXPECT_EQ(loose.instances().count(), 3u);
  EXPECT_FALSE(loose.instances().item(0).isPersistent());
}

TEST_F(Hierarchy, AFailedCopyLeavesNothingBehind) {
  const Region shape = Region::create("shape", kUnit, db);
  const Group door = Group::create("door", Group(), db);
  Instance::create("panel", shape, door, db);
  Group::create("hinge", door, db);
  ASSERT_TRUE(door.createCopy(Zy::String("%s_copy")).isValid());
  // The first name the copy would take is taken now.
  Utils::clearLastError();
  EXPECT_FALSE(door.createCopy(Zy::String("%s_copy")).isValid());
  EXPECT_EQ(Utils::lastError(), ZY_E_NAME_EXISTS);
  // Only the last name is taken: everything made before it goes again.
  const Group taken = Group::create("door_v2", Group(), db);
  Utils::clearLastError();
  EXPECT_FALSE(door.createCopy(Zy::String("%s_v2")).isValid());
  EXPECT_EQ(Utils::lastError(), ZY_E_NAME_EXISTS);
  EXPECT_FALSE(Instance::find("panel_v2").isValid());
  EXPECT_FALSE(Group::find("hinge_v2").isValid());
  EXPECT_EQ(taken.children(-1).count(), 0u);
  EXPECT_EQ(door.children(-1).count(), 1u);
  EXPECT_EQ(door.instances().count(), 1u);
  // An empty expansion is no name either.
  Utils::clearLastError();
  const Group unnamedSource = Group::create(nullptr, Group(), db);
  EXPECT_TRUE(unnamedSource.createCopy(Zy::String("%s")).isValid());
}

TEST_F(Hierarchy, DestroyTakesInstancesAndSubtree) {
  const Region shape = Region::create("shape", kUnit, db);
  const Group top = Group::create("top", Group(), db);
  const Group g = Group::create("g", top, db);
  const Group child = Group::create("child", g, db);
  const Instance mine = Instance::create("mine", shape, g, db);
  const Instance below = Instance::create("below", shape, child, db);
  const Group alias = Group::find("g");
  EXPECT_EQ(g.destroy(), ZY_OK);
  EXPECT_FALSE(g.isValid());
  EXPECT_FALSE(alias.isValid());
  EXPECT_FALSE(Group::find("g").isValid());
  EXPECT_FALSE(Group::find("child").isValid());
  EXPECT_FALSE(Instance::find("mine").isValid());
  EXPECT_FALSE(Instance::find("below").isValid());
  EXPECT_EQ(top.children(-1).count(), 0u);
  EXPECT_EQ(g.destroy(), ZY_E_NULL_HANDLE);
  EXPECT_TRUE(shape.isValid());
}

TEST_F(Hierarchy, InstancesMoveAndCopyTheirGeomsFlags) {
  const Region shape = Region::create(nullptr, kUnit, db);
  const Group g = Group::create(nullptr, Group(), db), h = Group::create(nullptr, Group(), db);
  const Instance first = Instance::create(nullptr, shape, g, db);
  ASSERT_EQ(shape.setLightable(false), ZY_OK);
  ASSERT_EQ(shape.setIntersectable(true), ZY_OK);
  const Instance second = Instance::create(nullptr, shape, g, db);
  EXPECT_FALSE(first.intersectable());
  EXPECT_TRUE(second.intersectable());
  EXPECT_FALSE(second.lightable());
  EXPECT_TRUE(second.boundsEvent());
  // Moving into the own group puts the instance last.
  EXPECT_EQ(sidsOf(g.instances()), (std::vector<Sid>{first.sid(), second.sid()}));
  EXPECT_EQ(first.setGroup(g), ZY_OK);
  EXPECT_EQ(sidsOf(g.instances()), (std::vector<Sid>{second.sid(), first.sid()}));
  EXPECT_EQ(first.setGroup(h), ZY_OK);
  EXPECT_EQ(first.group(), h);
  EXPECT_EQ(sidsOf(g.instances()), (std::vector<Sid>{second.sid()}));
  Utils::clearLastError();
  EXPECT_EQ(first.setGroup(Group()), ZY_E_NULL_HANDLE);
  EXPECT_EQ(first.group(), h);
  // Creation needs both.
  for (int which = 0; which < 2; ++which) {
    Utils::clearLastError();
    EXPECT_FALSE(Instance::create("x", which ? Geom() : Geom(shape), which ? g : Group(), db).isValid());
    EXPECT_EQ(Utils::lastError(), ZY_E_NULL_HANDLE);
  }
  EXPECT_EQ(g.instances().count(), 1u);
  EXPECT_FALSE(Instance::find("x").isValid());
  // A geom's later change reaches no instance.
  ASSERT_EQ(shape.setVisible(true), ZY_OK);
  EXPECT_FALSE(first.visible());
  EXPECT_TRUE(shape.visible());
  EXPECT_FALSE(shape.collider());
}

TEST_F(Hierarchy, ZonesComeWithTheirRootGroups) {
  const Zone hall = Zone::create("hall", db);
  ASSERT_TRUE(hall.isValid());
  EXPECT_EQ(hall.root(), Group::find("hall_root"));
  EXPECT_EQ(Zone::find("hall"), hall);
  Utils::clearLastError();
  EXPECT_FALSE(Zone::create("hall", db).isValid());
  EXPECT_EQ(Utils::lastError(), ZY_E_NAME_EXISTS);
  // A root group whose name is taken takes the new zone with it.
  Group::create("yard_root", Group(), db);
  Utils::clearLastError();
  EXPECT_FALSE(Zone::create("yard", db).isValid());
  EXPECT_EQ(Utils::lastError(), ZY_E_NAME_EXISTS);
  EXPECT_FALSE(Zone::find("yard").isValid());
  // An empty zone's box is zeros.
  const Box3f box = hall.box();
  EXPECT_EQ((std::vector<float>{box.min.x, box.min.y, box.min.z, box.max.x, box.max.y, box.max.z}),
            std::vector<float>(6, 0.0f));
  EXPECT_EQ(hall.root().zone(), hall);
  const Group inside = Group::create(nullptr, hall.root(), db);
  EXPECT_EQ(Group::create(nullptr, inside, db).zone(), hall);
}

TEST_F(Hierarchy, Cameras) {
  const Group g = Group::create(nullptr, Group(), db);
  const Camera c = Camera::create("cam", g, db);
  ASSERT_TRUE(c.isValid());
  const Vec4f p = c.projection();
  EXPECT_FLOAT_EQ(p.x, -0.2f);
  EXPECT_FLOAT_EQ(p.y, -0.2f);
  EXPECT_FLOAT_EQ(p.z, 0.2f);
  EXPECT_FLOAT_EQ(p.w, 0.2f);
  EXPECT_FLOAT_EQ(c.frontClip(), 0.3f);
  EXPECT_EQ(c.farClip(), 100.0f);
  EXPECT_EQ(c.setProjection(5, -6, 7, -8), ZY_OK);
  const Vec4f q = c.projection();
  EXPECT_EQ((std::vector<float>{q.x, q.y, q.z, q.w}), (std::vector<float>{5, -6, 7, -8}));
  EXPECT_EQ(c.setFrontClip(0), ZY_OK);
  EXPECT_EQ(c.setFarClip(-1), ZY_OK);
  EXPECT_EQ(c.frontClip(), 0.0f);
  EXPECT_EQ(c.farClip(), -1.0f);
  EXPECT_EQ(Instance::cast(c), c);
  EXPECT_FALSE(c.visible());
  const Instance plain = Instance::create(nullptr, Region::create(nullptr, kUnit, db), g, db);
  EXPECT_FALSE(Camera::cast(plain).isValid());
  Utils::clearLastError();
  EXPECT_FALSE(Camera::create("cam2", Group(), db).isValid());
  EXPECT_EQ(Utils::lastError(), ZY_E_NULL_HANDLE);
}

}  // namespace

namespace {

// Stand-ins for shaders: stored objects of the shader's type id.
Zy::Shader shaderStandIn() {
  TypedThing<265>* s = new TypedThing<265>(0u);
  Zy::Shader out;
  out.adoptSid(Zy::SidTable::instance().countedSid(ZytOIDRef<>(s->record())));
  return out;
}

TEST_F(Hierarchy, ShaderOverrides) {
  const Zy::Group g = Zy::Group::create(nullptr, Zy::Group(), db);
  const Zy::Instance i = Zy::Instance::create(nullptr, Zy::Region::create(nullptr, kUnit, db), g, db);
  ZytBody* body = Zy::implOf<ZytBody>(i);
  const Zy::Shader s = shaderStandIn(), t = shaderStandIn(), a = shaderStandIn(), b = shaderStandIn();
  // Removing from an instance that never had overrides changes nothing.
  EXPECT_EQ(i.removeOverride(s), ZY_OK);
  EXPECT_EQ(body->overrideCount(), 0u);
  body->setModified(false);
  // The same shader twice keeps one pair, with the second replacement.
  EXPECT_EQ(i.setOverride(s, a), ZY_OK);
  EXPECT_EQ(i.setOverride(s, b), ZY_OK);
  EXPECT_EQ(body->overrideCount(), 1u);
  EXPECT_TRUE(body->isModified());
  EXPECT_EQ(body->findOverride(Zy::recordOf(s)), Zy::recordOf(b));
  // (null, A) and (S, null): S keeps itself, any other shader takes A.
  EXPECT_EQ(i.setOverride(Zy::Shader(), a), ZY_OK);
  EXPECT_EQ(i.setOverride(s, Zy::Shader()), ZY_OK);
  EXPECT_TRUE(body->findOverride(Zy::recordOf(s)).isNull());
  EXPECT_EQ(body->findOverride(Zy::recordOf(t)), Zy::recordOf(a));
  EXPECT_EQ(i.removeOverride(Zy::Shader()), ZY_OK);
  EXPECT_TRUE(body->findOverride(Zy::recordOf(t)).isNull());
  EXPECT_EQ(body->overrideCount(), 1u);
  // Only shaders: another kind of object is refused.
  EXPECT_EQ(i.setOverride(Zy::Shader::cast(g), a), ZY_OK);  // a cast gives null: the null shader
  Zy::Shader wrong;
  wrong.setSid(g.sid());
  EXPECT_EQ(i.setOverride(wrong, a), ZY_E_WRONG_TYPE);
  EXPECT_EQ(i.clearOverrides(), ZY_OK);
  EXPECT_EQ(body->overrideCount(), 0u);
}

}  // namespace

namespace {

// A group that leaves memory takes its instances out of scope; the
// question loads nothing.
TEST_F(Hierarchy, InScopeLoadsNothing) {
  const Zy::Zone zone = Zy::Zone::create("zone", db);
  const Zy::Group g = Zy::Group::create("g", zone.root(), db);
  const Zy::Instance i = Zy::Instance::create("i", Zy::Region::create("r", kUnit, db), g, db);
  EXPECT_FALSE(i.inScope());
  activate(zone.root());
  EXPECT_TRUE(i.inScope());
  ASSERT_EQ(db.flush(), ZY_OK);
  endFrame();
  ZytOIDRef<> group(Zy::recordOf(g));
  group->unload();
  endFrame();
  ASSERT_FALSE(group->isLoaded());
  EXPECT_FALSE(i.inScope());
  EXPECT_FALSE(group->isLoaded());
}

}  // namespace
