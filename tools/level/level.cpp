// The level: a hall ("zone_owlift01") with floor, ceiling, walls, a pillar
// and ledges, a storeroom zone behind a doorway portal, eight lights, the
// fixed cameras and two camera flights, the Badtracts' waypoints, the
// Skrittles' spawn points and the particle sources of the effects.
#include <cmath>
#include <cstdio>
#include <string>

#include "build.h"

namespace levelbuild {

// Builds the level's geometry, lights, cameras and markers as named objects in the database that
// the caller has opened. buildLevel creates two zones and hands the hall's root group to the
// builders that place things under it; the storeroom builder gets both roots, and the effects
// builder only the database. The builders share no variables, but they do share names: the
// storeroom looks up shaders that the hall created, so the hall has to come first. Results of the
// engine's calls pass through made or need with a message that names the object concerned. The y
// axis points up, and the top of the floor is y = 0.
const char* const kZoneName = "zone_owlift01";
const char* const kStoreZoneName = "zone_owlift02";

namespace {

constexpr float kTwoPi = 6.2831853f;

Vec3f v3(float x, float y, float z) { return Vec3f{x, y, z}; }
// Takes the lowest corner first and the highest second, as the tables below do; the corners are
// not sorted here.
Box3f box(float x0, float y0, float z0, float x1, float y1, float z1) { return Box3f{{x0, y0, z0}, {x1, y1, z1}}; }

// Surfaces differ only in texture and diffuse colour; the highlight colour and shininess are the
// same for each shader made here.
Zy::Shader surfaceShader(const char* name, const Zy::Texture& texture, const Vec4f& colour, const Zy::Database& db) {
  const Zy::Shader s = made(Zy::Shader::create(name, texture, db), std::string("the shader ") + name);
  need(s.setDiffuseColor(colour), std::string("cannot colour ") + name);
  need(s.setSpecularColor(Vec4f{0.3f, 0.3f, 0.3f, 1}), std::string("cannot colour ") + name);
  need(s.setShininess(12.0f), std::string("cannot set the shininess of ") + name);
  return s;
}

// A static mesh that rays and movers meet, placed under the group.
struct Part {
  Box3f box;
  // Index into the shader array given to solid along with the parts. It is not checked against
  // that array's length, so a new row must stay within it.
  int shader;
};
// Merges the boxes into one mesh with a single instance, so the parts cannot be moved or switched
// separately later. The instance takes the mesh's name plus "_inst", which means a name may serve
// only one call per database.
void solid(const char* name, const Part* parts, u32 count, const Zy::Shader* shaders, const Zy::Group& group,
           const Zy::Database& db) {
  const Zy::Mesh mesh = made(Zy::Mesh::create(name, db), std::string("the mesh ") + name);
  for (u32 i = 0; i < count; ++i) need(mesh.addBox(parts[i].box, shaders[parts[i].shader]), std::string("cannot shape ") + name);
  need(mesh.setCollideable(true), std::string("cannot make ") + name + " collideable");
  need(mesh.setIntersectable(true), std::string("cannot make ") + name + " intersectable");
  const std::string instance = std::string(name) + "_inst";
  made(Zy::Instance::create(instance.c_str(), mesh, group, db), "the instance " + instance);
}

// The position and turn are local to the parent. Under a zone's root they read as the zone's own
// coordinates, which is how the tables in this file are written.
Zy::Group placedGroup(const std::string& name, const Zy::Group& parent, const Vec3f& at, const Quat4f& turn,
                      const Zy::Database& db) {
  const Zy::Group g = made(Zy::Group::create(name.c_str(), parent, db), "the group " + name);
  need(g.setLocalPosition(at), "cannot place " + name);
  need(g.setLocalOrientation(turn), "cannot turn " + name);
  return g;
}

// The format must hold exactly one int conversion. Text beyond 63 characters would be cut off;
// "owlift01_light%02d" with 1 gives "owlift01_light01".
std::string numbered(const char* format, int i) {
  char text[64];
  std::snprintf(text, sizeof text, format, i);
  return text;
}

void buildHall(const Zy::Database& db, const Zy::Group& root) {
  // The order matters, because the parts name their shader by position: 0 floor, 1 wall, 2
  // ceiling, 3 ledge.
  const Zy::Shader shaders[4] = {
      surfaceShader("owlift01_floor", surfaceTexture("owlift01_floor_tex", 7, 0x6F7480, 0x3A3D44, db), Vec4f{0.8f, 0.8f, 0.85f, 1}, db),
      surfaceShader("owlift01_wall", surfaceTexture("owlift01_wall_tex", 9, 0x8A6A52, 0x4A3828, db), Vec4f{0.9f, 0.8f, 0.7f, 1}, db),
      surfaceShader("owlift01_ceiling", surfaceTexture("owlift01_ceiling_tex", 5, 0x404850, 0x202428, db), Vec4f{0.6f, 0.6f, 0.7f, 1}, db),
      surfaceShader("owlift01_ledge", surfaceTexture("owlift01_ledge_tex", 3, 0x5C7A6A, 0x2E3D35, db), Vec4f{0.7f, 0.9f, 0.8f, 1}, db)};
  // The inside spans -30 to 30 in x and z and 0 to 16 in y. Three boxes make up the east wall and
  // leave an opening from z = -3 to 3, 8 high. The floor and ceiling run on to x = 31, where the
  // storeroom's own begin.
  const Part shell[] = {
      {box(-30, -1, -30, 31, 0, 30), 0},  // floor, under the doorway too
      {box(-30, 16, -30, 31, 17, 30), 2},  // ceiling
      {box(-31, 0, -30, -30, 16, 30), 1},  // west wall
      {box(-31, 0, -31, 31, 16, -30), 1},  // north wall
      {box(-31, 0, 30, 31, 16, 31), 1},    // south wall
      {box(30, 0, -30, 31, 16, -3), 1},    // east wall beside the doorway
      {box(30, 0, 3, 31, 16, 30), 1},
      {box(30, 8, -3, 31, 16, 3), 1},      // over the doorway
  };
  solid("owlift01_shell", shell, sizeof shell / sizeof shell[0], shaders, root, db);
  const Part ledges[] = {
      {box(-4, 0, -4, 4, 16, 4), 3},       // the pillar that breaks the waypoints' sight lines
      {box(-30, 5, -24, -26, 6, 24), 3},   // ledge along the west wall
      {box(-24, 0, 8, -14, 2.5f, 18), 3},  // a low platform
      {box(12, 0, 24, 24, 1.5f, 30), 3},   // a step against the south wall
  };
  solid("owlift01_ledges", ledges, sizeof ledges / sizeof ledges[0], shaders, root, db);
}

// Needs buildHall to have run on the same database, since the two shaders are found by name and
// not created. Index 1 is the wall shader here too, and it also covers the storeroom's ceiling.
void buildStoreroom(const Zy::Database& db, const Zy::Group& hallRoot, const Zy::Group& storeRoot) {
  const Zy::Shader shaders[2] = {Zy::Shader::find("owlift01_floor"), Zy::Shader::find("owlift01_wall")};
  // There is no box for the west side: the room starts at x = 31, the outer face of the hall's
  // east wall. Moving that wall means moving this room and the doorway with it.
  const Part room[] = {
      {box(31, -1, -8, 45, 0, 8), 0},  {box(31, 16, -8, 45, 17, 8), 1}, {box(45, 0, -8, 46, 16, 8), 1},
      {box(31, 0, -9, 46, 16, -8), 1}, {box(31, 0, 8, 46, 16, 9), 1},
  };
  solid("owlift02_room", room, sizeof room / sizeof room[0], shaders, storeRoot, db);
  // The doorway: one opening seen from both sides.
  const Vec3f square[4] = {v3(30.5f, 0, -3), v3(30.5f, 0, 3), v3(30.5f, 8, 3), v3(30.5f, 8, -3)};
  const Zy::Portal out = made(Zy::Portal::create("owlift01_doorway", db), "the doorway");
  need(out.setPolygon(4, square, v3(1, 0, 0)), "cannot shape the doorway");
  const Zy::Portal back = made(Zy::Portal::create("owlift02_doorway", db), "the doorway back");
  need(back.setPolygon(4, square, v3(-1, 0, 0)), "cannot shape the doorway back");
  const Zy::PortalInstance a = made(Zy::PortalInstance::create("owlift01_door", out, hallRoot, db), "the door");
  const Zy::PortalInstance b = made(Zy::PortalInstance::create("owlift02_door", back, storeRoot, db), "the door back");
  // Each side is told of the other, so the link is made in both directions.
  need(a.setNeighbour(b), "cannot link the door");
  need(b.setNeighbour(a), "cannot link the door back");
}

void buildLights(const Zy::Database& db, const Zy::Group& root) {
  const Vec3f colours[8] = {v3(1.0f, 0.85f, 0.6f), v3(0.6f, 0.75f, 1.0f), v3(1.0f, 0.6f, 0.5f), v3(0.7f, 1.0f, 0.7f),
                            v3(1.0f, 0.9f, 0.7f), v3(0.8f, 0.7f, 1.0f), v3(1.0f, 0.75f, 0.4f), v3(0.6f, 0.9f, 0.9f)};
  for (int i = 1; i <= 8; ++i) {
    // Eight steps of 45 degrees on a circle of radius 20, well between the pillar and the walls
    // and 3 below the ceiling. Light 1 stands at (20, 13, 0), and light 3, a quarter turn on, at
    // about (0, 13, 20).
    const float a = (float)(i - 1) * kTwoPi / 8;
    const std::string name = numbered("owlift01_light%02d", i);
    const Zy::Light light = made(Zy::Light::create(name.c_str(), db), "the light " + name);
    need(light.setColor(colours[i - 1]), "cannot colour " + name);
    need(light.setRadius(60.0f), "cannot size " + name);
    need(light.setIntensityO(1.2f), "cannot set the intensity of " + name);
    need(light.setIntensityR(0.1f), "cannot set the intensity of " + name);
    const Zy::Group at = placedGroup(name + "_group", root, v3(20 * std::cos(a), 13, 20 * std::sin(a)), Quat4f{0, 0, 0, 1}, db);
    const std::string lamp = name + "_lamp";
    made(Zy::Instance::create(lamp.c_str(), light, at, db), "the lamp " + lamp);
  }
}

// The camera itself gets no position; its pose comes from the group made for it. The eye and
// target must differ, or there is no direction to face. The far clip of 200 exceeds the hall's
// diagonal of about 86, so it cuts nothing off inside.
Zy::Camera camera(const std::string& name, const Zy::Group& root, const Vec3f& eye, const Vec3f& target,
                  const Zy::Database& db) {
  const Vec3f look{target.x - eye.x, target.y - eye.y, target.z - eye.z};
  const Zy::Group g = placedGroup(name + "_group", root, eye, facing(look), db);
  const Zy::Camera c = made(Zy::Camera::create(name.c_str(), g, db), "the camera " + name);
  need(c.setFrontClip(0.3f), "cannot clip " + name);
  need(c.setFarClip(200.0f), "cannot clip " + name);
  return c;
}

// A flight: the camera at its first key and the animation of the same
// name on tracks 0-2 (position, rotation, scale of the viewing camera's
// group), keyed once a second.
struct Flight {
  float seconds;
  // Both functions take the fraction of the flight that has passed, from 0 to 1, and not seconds.
  Vec3f (*eye)(float f);
  Vec3f (*target)(float f);
};
// One full turn, so the last key falls on the first and the flight can repeat without a jump.
Vec3f circleEye(float f) { return v3(24 * std::cos(f * kTwoPi), 9, 24 * std::sin(f * kTwoPi)); }
Vec3f centre(float) { return v3(0, 3, 0); }
Vec3f sweepEye(float f) { return v3(-26 + 50 * f, 3.5f + 4 * std::sin(f * 3.14159f), -20 + 38 * f); }
// The target stays at height 1.5 while the eye of this flight keeps to about 3.5 or more, so the
// direction between them never becomes zero.
Vec3f sweepTarget(float f) { return v3(-10 + 30 * f, 1.5f, 10 - 20 * f); }
// The row's position gives the number in the name: the first row becomes owlift01_camera_anim01.
// The loop in buildFlights has its own count, which must grow with this table.
const Flight kFlights[] = {{12.0f, circleEye, centre}, {10.0f, sweepEye, sweepTarget}};

void buildFlights(const Zy::Database& db, const Zy::Group& root) {
  for (int i = 1; i <= 2; ++i) {
    const Flight& flight = kFlights[i - 1];
    const std::string name = numbered("owlift01_camera_anim%02d", i);
    camera(name, root, flight.eye(0), flight.target(0), db);
    const Zy::Animation a = made(Zy::Animation::create(name.c_str(), db), "the animation " + name);
    need(a.open(), "cannot open " + name);
    // One key more than there are seconds, so that both ends get one: 12 seconds give 13 keys,
    // with f = k / 12 and t = k. A flight needs at least one second, since a single key would make
    // the divisor below zero.
    const int keys = (int)flight.seconds + 1;
    for (int k = 0; k < keys; ++k) {
      const float f = (float)k / (float)(keys - 1), t = f * flight.seconds;
      const Vec3f eye = flight.eye(f), target = flight.target(f);
      const Quat4f q = facing(v3(target.x - eye.x, target.y - eye.y, target.z - eye.z));
      need(a.addKey(0, 0, Vec4f{eye.x, eye.y, eye.z, 1}, t) >= 0, "cannot key " + name);
      need(a.addKey(1, 0, Vec4f{q.x, q.y, q.z, q.w}, t) >= 0, "cannot key " + name);
      need(a.addKey(2, 0, Vec4f{1, 1, 1, 1}, t) >= 0, "cannot key " + name);
    }
    // Track 1 holds quaternions in x, y, z, w order, unlike the position and scale beside it, so
    // it needs a mode of its own. This is set while the animation is still open.
    need(a.setTrackMode(1, 1), "cannot make track 1 of " + name + " a rotation");
    need(a.close(), "cannot close " + name);
  }
}

void buildPlaces(const Zy::Database& db, const Zy::Group& root) {
  // Waypoints at the Badtracts' height: the corners see their neighbours
  // round the pillar but not each other across it.
  const Vec3f waypoints[] = {v3(-18, 0.5f, -18), v3(18, 0.5f, -18), v3(18, 0.5f, 18), v3(-18, 0.5f, 18), v3(0, 0.5f, -25)};
  for (int i = 1; i <= 5; ++i) placedGroup(numbered("badtract_%02d", i), root, waypoints[i - 1], Quat4f{0, 0, 0, 1}, db);
  // Spawn points on the floor, the platform and the step.
  // The first three lie a few units before a stored Badtract, so that the
  // first Skrittles meet it soon.
  const Vec3f spawns[] = {v3(-9.8f, 0, -15.9f), v3(11.9f, 0, 13.8f), v3(-3, 0, 15), v3(-8, 0, 12), v3(-20, 2.5f, 13),
                          v3(18, 1.5f, 27),      v3(10, 0, -12),     v3(-24, 0, -4), v3(24, 0, 0),  v3(6, 0, -22)};
  // Steps of 2.4 radians, about 137 degrees, turn neighbouring spawn points well apart: the first
  // faces 2.4, the second 4.8, and the third 7.2, which is about 0.92 past a full turn.
  for (int i = 1; i <= 10; ++i)
    placedGroup(numbered("spawn_%02d", i), root, spawns[i - 1], yaw((float)i * 2.4f), db);
}

// A particle source: a class, a sequence of it and a cuboid source.
struct Effect {
  // Names the source itself; the class and sequence add "_class" and "_sequence" to it.
  const char* name;
  // The fourth component is alpha. It ends at 0 in each row of the table, so sprites fade out
  // instead of vanishing at once.
  Vec4f start, end;
  // Rate times lifetime tells roughly how many sprites live at once: 40 * 0.25 = 10 for wallhit,
  // 40 * 0.4 = 16 for skcblood.
  float radius, growth, lifetime, rate;
  Vec3f velocity, spread, gravity, box;
};
// Small budgets: every sprite costs the rasteriser its whole area.
const Effect kEffects[] = {
    {"flareflicker", {1, 0.75f, 0.3f, 1}, {1, 0.3f, 0.05f, 0}, 0.15f, -0.5f, 0.1f, 25, {0, 0, 0}, {0.3f, 0.3f, 0.3f}, {0, 0, 0}, {0.03f, 0.03f, 0.03f}},
    {"wallhit", {1, 0.95f, 0.6f, 1}, {1, 0.35f, 0.1f, 0}, 0.06f, -0.05f, 0.25f, 40, {0, 2, 0}, {4, 4, 4}, {0, -9.81f, 0}, {0.1f, 0.1f, 0.1f}},
    {"wallsmoke", {0.6f, 0.6f, 0.6f, 0.6f}, {0.3f, 0.3f, 0.3f, 0}, 0.15f, 0.5f, 0.8f, 6, {0, 1.2f, 0}, {0.4f, 0.3f, 0.4f}, {0, 0.5f, 0}, {0.15f, 0.15f, 0.15f}},
    {"skcblood", {0.6f, 0.02f, 0.02f, 1}, {0.3f, 0, 0, 0}, 0.08f, 0.05f, 0.4f, 40, {0, 3, 0}, {3, 3, 3}, {0, -9.81f, 0}, {0.2f, 0.2f, 0.2f}},
};

// Each object is built on the one before it: the sequence takes the class, and the source takes
// the sequence. The sources are created in the database but not placed in a zone here. One dot
// texture serves all the effects, which get their looks from colour and size.
void buildEffects(const Zy::Database& db) {
  const Zy::Texture dot = particleTexture("fx_dot", db);
  for (const Effect& e : kEffects) {
    const std::string name = e.name;
    const Zy::FxClassParticle c = made(Zy::FxClassParticle::create((name + "_class").c_str(), db), "the particle class of " + name);
    need(c.setStartColor(e.start), "cannot colour " + name);
    need(c.setEndColor(e.end), "cannot colour " + name);
    need(c.setTexture(dot), "cannot give " + name + " its sprite");
    need(c.setMass(1.0f), "cannot weigh " + name);
    // The second number is 0.3 of the first, as it is for the lifetime below, so both scale along
    // with the table's values.
    need(c.setRadius({{e.radius, e.radius * 0.3f, 0}, {e.growth, 0, 0}}), "cannot size " + name);
    const Zy::FxClassSequence s = made(
        Zy::FxClassSequence::create((name + "_sequence").c_str(), Zy::FxSequenceEntry(c, e.lifetime, e.lifetime * 0.3f, 0), db),
        "the particle sequence of " + name);
    const Zy::FxSourceCuboid source = made(Zy::FxSourceCuboid::create(e.name, s, db), "the particle source " + name);
    need(source.setGenerationRate(e.rate), "cannot set the rate of " + name);
    need(source.setGravity(e.gravity), "cannot set the gravity of " + name);
    need(source.setLocationRange(e.box), "cannot size " + name);
    need(source.setVelocity(e.velocity), "cannot set the speed of " + name);
    need(source.setVelocityRange(e.spread), "cannot set the spread of " + name);
  }
}

}  // namespace

Quat4f yaw(float radians) {
  Quat4f q;
  Quat4f::setAxisAngle(q, Vec3f{0, 1, 0}, radians);
  return q;
}

// The direction need not have unit length; the callers in this file pass plain differences of two
// points. It should not be vertical, because y is also the up reference and the roll would then be
// undefined.
Quat4f facing(const Vec3f& direction) {
  Quat4f q;
  Quat4f::setLookAt(q, direction, Vec3f{0, 1, 0});
  return q;
}

void buildLevel(const Zy::Database& db) {
  const Zy::Zone hall = made(Zy::Zone::create(kZoneName, db), "the zone");
  const Zy::Zone store = made(Zy::Zone::create(kStoreZoneName, db), "the storeroom zone");
  const Zy::Group root = made(hall.root(), "the zone's root group");
  // Goes before buildStoreroom, which finds the floor and wall shaders made here by their names.
  buildHall(db, root);
  buildStoreroom(db, root, made(store.root(), "the storeroom's root group"));
  buildLights(db, root);
  camera("owlift01_camera01", root, v3(-26, 12, 26), v3(0, 2, 0), db);
  camera("owlift01_camera02", root, v3(26, 10, -26), v3(0, 2, 0), db);
  camera("owlift01_camera03", root, v3(2, 14, 28), v3(0, 0, -10), db);
  buildFlights(db, root);
  buildPlaces(db, root);
  buildEffects(db);
}

}  // namespace levelbuild
