// Every family of the geometry, media, rig and particle API authored in a
// database opened for new objects, filled through setters and iterators,
// flushed, closed and opened again for reading: every value reads back as
// it was set. The level is authored twice, into two files: both read back
// alike and every object takes the same room on disk in both.
#include <map>
#include <set>
#include <tuple>

#include "image/format.h"
#include "image/pixmap.h"
#include "world_fixture.h"

namespace {

using namespace Zy;

// The objects whose disk sizes readBack() records and the test compares between the two files. A
// name added here must belong to an object that author() creates, of a type readBack() searches
// for.
const char* const kNames[] = {"stone",  "moss",  "ground", "figure", "arm",    "armed", "walls", "tone",
                              "tex2",   "chain", "glyphs", "face",   "spark",  "seq",   "box",   "spray",
                              "sight",  "eye",   "tex1",   "tex0"};

// A triangle as the iterators show it: three corners (point, normal,
// colour, texture coordinates) and a shader name.
typedef std::tuple<float, float, float, float, float, float, u32, float, float> Corner;
// Holds the shader's name rather than a handle, so that faces can be compared after the database
// they came from has closed and another is open.
typedef std::tuple<Corner, Corner, Corner, std::string> Face;

// An unnamed object may give null text, from which a std::string cannot be built; it becomes "".
std::string textOf(const Zy::String& s) { return s.text() ? s.text() : ""; }

// Moves both iterators: the wedge supplies normal, colour and texture coordinates and leads to the
// vertex that holds the point. The colour is packed with red lowest, so {1, 2, 3, 4} becomes
// 0x04030201.
Corner cornerOf(const WedgeIterator& w, const VertexIterator& v, u32 wedge) {
  w.seek(wedge);
  v.seek((u32)w.vertex());
  const Vec3f p = v.point(), n = w.normal();
  const Color4b c = w.color();
  const Vec2f uv = w.texCoord();
  return Corner(p.x, p.y, p.z, n.x, n.y, n.z, (u32)c.r | (u32)c.g << 8 | (u32)c.b << 16 | (u32)c.a << 24, uv.x, uv.y);
}

// The mesh's triangles, whatever their order (a save reorders them).
std::multiset<Face> facesOf(const MeshGeometry& mesh) {
  // A multiset, so that two identical triangles count as two. The order of the corners within a
  // triangle still matters.
  std::multiset<Face> faces;
  const WedgeIterator w = mesh.wedges();
  const VertexIterator v = mesh.vertices();
  for (const TriangleIterator t = mesh.triangles(); t.valid(); t.next()) {
    faces.insert(Face(cornerOf(w, v, t.wedge(0)), cornerOf(w, v, t.wedge(1)), cornerOf(w, v, t.wedge(2)),
                      textOf(t.shader().name())));
  }
  return faces;
}

// A pixmap of the format filled with a pattern.
Image::Pixmap* patternOf(u32 side, int format) {
  // Comes back retained: the caller has to release it once done.
  Image::Pixmap* p = Utils::retainObject(new Image::Pixmap(side, side, Image::getFormat(format)));
  // Sides go up to 4, so red reaches at most 3 * 40 = 120 and green 3 * 30 = 90. Neither spills
  // into the next channel.
  for (u32 y = 0; y < side; ++y)
    for (u32 x = 0; x < side; ++x) p->format()->setPixel((int)x, (int)y, 0xFF000000u | (x * 40) << 16 | (y * 30) << 8 | (x ^ y), p);
  return p;
}

class Authoring : public WorldApiTest {
protected:
  // Only the face sets are carried from author() to readBack(). The other expected values are
  // written out in both methods and must be changed together.
  struct Expected {
    std::multiset<Face> meshFaces, skinFaces;
  };

  // Creates the whole level in one file. The handles are locals, so they are let go of on return
  // and the caller's endFrame() can then close the volume.
  void author(const char* file, Expected& expected) {
    const Database db(path(file).c_str(), 3);
    ASSERT_TRUE(db.isValid());
    // A three-level texture of exported bitmaps, 4, 2 and 1 pixels on a side.
    const Texture texture = Texture::create("chain", 3, db);
    // Level 0 is the 1-pixel bitmap "tex0" and level 2 the 4-pixel "tex2"; readBack() relies on
    // both the names and the sizes.
    for (u32 level = 0; level < 3; ++level) {
      Image::Pixmap* p = patternOf(1u << level, Image::FORMAT_888);
      const std::string name = "tex" + std::to_string(level);
      const Bitmap bitmap = Bitmap::create(name.c_str(), p, db);
      // The test's own reference is dropped before the assertion, so a failed create does not leak
      // the pixmap.
      Utils::releaseObject(p);
      ASSERT_TRUE(bitmap.isValid());
      ASSERT_EQ(texture.setLevel(level, bitmap), ZY_OK);
    }
    ASSERT_EQ(texture.setLowestLoadLevel(1), ZY_OK);
    const Shader stone = Shader::create("stone", texture, db);
    // An empty effect: moss is made without the texture stone gets, and has it set as a specular
    // map instead.
    const Shader moss = Shader::create("moss", TextureEffect(), db);
    ASSERT_EQ(stone.setDiffuseColor(Vec4f{0.5f, 0.25f, 0.125f, 1}), ZY_OK);
    ASSERT_EQ(stone.setShininess(3.5f), ZY_OK);
    ASSERT_EQ(stone.setAdditiveBlend(true), ZY_OK);
    ASSERT_EQ(moss.setSpecularMap(texture), ZY_OK);
    ASSERT_EQ(moss.setEmissiveColor(Vec4f{0, 0.5f, 0, 1}), ZY_OK);
    ASSERT_EQ(moss.setUseMaterialAmbient(false), ZY_OK);

    // A textured mesh with two shaders: a box and hand-made triangles.
    const Mesh ground = Mesh::create("ground", db);
    // The box accounts for 12 of the 16 triangles counted on reading back; the loop below adds the
    // other 4.
    ASSERT_EQ(ground.addBox(Box3f{{0, 0, 0}, {2, 1, 3}}, stone), ZY_OK);
    const VertexIterator v = ground.vertices();
    const WedgeIterator w = ground.wedges();
    const TriangleIterator t = ground.triangles();
    for (int i = 0; i < 4; ++i) {
      s32 c[3];
      for (int k = 0; k < 3; ++k) {
        // Coordinates are multiples of a quarter, which a float holds exactly, so the faces can be
        // compared for equality.
        const u32 p = v.add(Vec3f{5.0f + i + k * 0.5f, (float)k, 0.25f * i});
        c[k] = w.add((s32)p, Color4b{(u8)(10 * i), (u8)(20 * k), 7, 255}, Vec3f{0, 0, 1}, Vec2f{0.25f * k, 0.5f});
      }
      // Odd triangles take moss and even ones stone, so the hand-made four split evenly between
      // the two shaders.
      ASSERT_NE(t.add((u32)c[0], (u32)c[1], (u32)c[2], i % 2 ? moss : stone), 63000u);
    }
    ASSERT_EQ(ground.setCollideable(false), ZY_OK);
    // Taken once the mesh is complete; triangles added after this would be missing from the
    // expected set.
    expected.meshFaces = facesOf(ground);

    const Skin figure = Skin::create("figure", db);
    const VertexIterator sv = figure.vertices();
    const WedgeIterator sw = figure.wedges();
    s32 c[3];
    for (int k = 0; k < 3; ++k)
      c[k] = sw.add((s32)sv.add(Vec3f{(float)k, 1, 2}), Color4b{1, 2, 3, 4}, Vec3f{1, 0, 0}, Vec2f{0, 1});
    ASSERT_NE(figure.triangles().add((u32)c[0], (u32)c[1], (u32)c[2], moss), 63000u);
    // Both weights go to the middle corner, for joints 3 and 1, and sum to 1. Joint 3 being the
    // highest makes the joint count 4 although only two joints are used.
    ASSERT_EQ(figure.setWeight((u32)c[1], 3, 0.75f), ZY_OK);
    ASSERT_EQ(figure.setWeight((u32)c[1], 1, 0.25f), ZY_OK);
    expected.skinFaces = facesOf(figure);

    // A cluster with an instance under a group.
    const Zone zone = Zone::create("zone", db);
    const Group holder = Group::create("holder", zone.root(), db);
    const Cluster arm = Cluster::create("arm", db);
    const TransformIterator ti = arm.transforms();
    ti.addRoot(Vec3f{1, 2, 3}, Vec3f{1, 1, 2}, Quat4f{0, 0, 0.7071f, 0.7071f});
    // The last argument is the parent's index, so this becomes transform 1, a child of the root.
    ti.add(Vec3f{0, 4, 0}, Vec3f{1, 1, 1}, Quat4f{0, 0, 0, 1}, 0);
    // addGeom works on the current transform, so the iterator has to stand on the child first.
    ti.seek(1);
    ASSERT_EQ(ti.addGeom(ground), ZY_OK);
    const ClusterInstance armed = ClusterInstance::create("armed", arm, holder, db);
    // Overrides transform 1 in this instance only. Transform 0 is left alone so that reading back
    // can tell the two cases apart.
    ASSERT_EQ(armed.setTransformRelative(Group(), 1, Vec3f{0, 5, 1}, Vec3f{2, 2, 2}, Quat4f{0.6f, 0, 0, 0.8f}), ZY_OK);
    // Attached to the instance's transform 0, not to the cluster, whose own geometry sits on
    // transform 1.
    ASSERT_EQ(armed.addGeom(0, figure), ZY_OK);

    const IntersectionMesh walls = IntersectionMesh::create("walls", db);
    const FTriangleIterator ft = walls.triangles();
    ft.add(Vec3f{0, 0, 0}, Vec3f{1, 0, 0}, Vec3f{0, 1, 0}, stone);
    // An empty material is accepted, and reads back as one without a name.
    ft.add(Vec3f{0, 0, 1}, Vec3f{1, 0, 1}, Vec3f{0, 1, 1}, Object());

    // A sound clip.
    const std::string samples(5000, '\x11');
    ASSERT_TRUE(Clip::create("tone", "audio/x-vag/22050/mono", samples.data(), (u32)samples.size(), db).isValid());

    // A font.
    const Font face = Font::create("face", db);
    ASSERT_EQ(face.setFamilyName("Plain"), ZY_OK);
    ASSERT_EQ(face.setStyleName("Bold"), ZY_OK);
    ASSERT_EQ(face.setAscender(9), ZY_OK);
    ASSERT_EQ(face.setDescender(-3), ZY_OK);
    ASSERT_EQ(face.setHeight(14), ZY_OK);
    ASSERT_EQ(face.setShader(Shader::create("glyphs", texture, db)), ZY_OK);
    ASSERT_EQ(face.addGlyph('A', {0, 0, 10, 12, 11, 12}, {0, 0, 0.25f, 0.25f}), ZY_OK);
    // The negative second value checks that signs survive the save.
    ASSERT_EQ(face.addGlyph('B', {0, -1, 9, 12, 10, 13}, {0.25f, 0, 0.5f, 0.25f}), ZY_OK);
    ASSERT_EQ(face.setKerning('A', 'B', {-1.5f, 0.25f}), ZY_OK);

    // Particles.
    const FxClassParticle spark = FxClassParticle::create("spark", db);
    ASSERT_EQ(spark.setStartColor(Vec4f{1, 0.5f, 0, 1}), ZY_OK);
    ASSERT_EQ(spark.setRows(4), ZY_OK);
    ASSERT_EQ(spark.setColumns(2), ZY_OK);
    ASSERT_EQ(spark.setEndFrame(6), ZY_OK);
    ASSERT_EQ(spark.setMass(2), ZY_OK);
    ASSERT_EQ(spark.setTexture(texture), ZY_OK);
    ASSERT_EQ(spark.setRadius({{2, 0.5f, 1}, {-0.25f, 0, 2}}), ZY_OK);
    ASSERT_EQ(spark.setAspectRatio(1.5f), ZY_OK);
    // The sequence is created with its first entry, so the one added next makes two.
    const FxClassSequence seq = FxClassSequence::create("seq", FxSequenceEntry(spark, 2.5f, 0.5f, 1), db);
    ASSERT_EQ(seq.addEntry(FxSequenceEntry(spark, 1)), ZY_OK);
    const FxSourceCuboid box = FxSourceCuboid::create("box", seq, db);
    ASSERT_EQ(box.setGenerationRate(30), ZY_OK);
    ASSERT_EQ(box.setGravity(Vec3f{0, -9.75f, 0}), ZY_OK);
    ASSERT_EQ(box.setLocationRange(Vec3f{1, 2, 3}), ZY_OK);
    ASSERT_EQ(box.setVelocity(Vec3f{0, 4, 0}), ZY_OK);
    ASSERT_EQ(box.setVelocityDist(1, 1), ZY_OK);
    ASSERT_EQ(box.setAddEmitterVelocity(true), ZY_OK);
    const FxInstance spray = FxInstance::create("spray", box, holder, db);
    // Differs from the source's rate of 30, so a mix-up of the two on reading back would show.
    ASSERT_EQ(spray.setGenerationRate(12), ZY_OK);
    ASSERT_EQ(spray.setOverrideGenRate(true), ZY_OK);

    // A camera texture.
    const Camera eye = Camera::create("eye", holder, db);
    ASSERT_TRUE(CameraTexture::create("sight", eye, 6, db).isValid());
    // Written out while the handles above still hold the objects.
    ASSERT_EQ(db.flush(), ZY_OK);
  }

  // Finds everything again by name alone, so the database handle has to stay alive to the end, and
  // no other file with the same names should be open.
  void readBack(const char* file, const Expected& expected, std::map<std::string, u32>& sizes) {
    const Database db(path(file).c_str(), 1);
    ASSERT_TRUE(db.isValid());
    const Texture texture("chain");
    ASSERT_EQ(texture.levels(), 3u);
    EXPECT_EQ(texture.lowestLoadLevel(), 1);
    for (u32 level = 0; level < 3; ++level) {
      const Bitmap bitmap = texture.level(level);
      EXPECT_EQ(bitmap.width(), 1u << level) << level;
      EXPECT_EQ(bitmap.clipName(), ("tex" + std::to_string(level)).c_str());
      // Every bitmap can also be found as a clip of the same name and type image/png.
      EXPECT_EQ(Clip::find(textOf(bitmap.clipName()).c_str(), "image/png").minorType(), "png");
    }
    const Shader stone("stone"), moss("moss");
    EXPECT_EQ(stone.diffuseMap(), texture);
    const Vec4f d = stone.diffuseColor();
    EXPECT_TRUE(d.x == 0.5f && d.y == 0.25f && d.z == 0.125f && d.w == 1);
    EXPECT_EQ(stone.shininess(), 3.5f);
    // Stone's material ambient was not set when authoring: true is what a new shader has. Moss
    // covers the value turned off.
    EXPECT_TRUE(stone.additiveBlend() && stone.useMaterialAmbient());
    EXPECT_EQ(moss.specularMap(), texture);
    EXPECT_EQ(moss.emissiveColor().y, 0.5f);
    EXPECT_FALSE(moss.useMaterialAmbient());

    const Mesh ground("ground");
    EXPECT_TRUE(facesOf(ground) == expected.meshFaces);
    EXPECT_EQ(ground.triangleCount(), 16u);
    // The single setCollideable(false) turned off both roles.
    EXPECT_FALSE(ground.collider() || ground.collidee());
    const Skin figure("figure");
    EXPECT_TRUE(facesOf(figure) == expected.skinFaces);
    const TriangleIterator st = figure.triangles();
    // The wedge number is looked up afresh because a save may renumber. The skin has one triangle,
    // so its second corner is the one that was given weights.
    const u32 middle = st.wedge(1);
    EXPECT_EQ(figure.weight(middle, 3), 0.75f);
    EXPECT_EQ(figure.weight(middle, 1), 0.25f);
    EXPECT_EQ(figure.jointCount(), 4u);

    const Cluster arm("arm");
    ASSERT_EQ(arm.transformCount(), 2u);
    const TransformIterator ti = arm.transforms();
    EXPECT_TRUE(same3(ti.translation(), Vec3f{1, 2, 3}));
    EXPECT_TRUE(same3(ti.scale(), Vec3f{1, 1, 2}));
    // Rotations are kept in steps of 1/16384: 0.7071 * 16384 is 11585.1, cut to 11585, and 11585 /
    // 16384 is 0.70709228515625.
    EXPECT_EQ(ti.rotation().z, 0.70709228515625f);
    ti.seek(1);
    // Starts at 9 so that a parent of 0 must have been written by the call.
    u32 parent = 9;
    EXPECT_TRUE(ti.parent(parent) && parent == 0);
    ASSERT_EQ(ti.geoms().count(), 1u);
    EXPECT_EQ(ti.geoms().item(0), ground);
    const ClusterInstance armed("armed");
    EXPECT_EQ(armed.group(), Group("holder"));
    EXPECT_EQ(armed.geom(), arm);
    Vec3f p, s;
    Quat4f r;
    bool overridden = false;
    ASSERT_EQ(armed.getTransform(Group(), 1, p, s, r, overridden), ZY_OK);
    EXPECT_TRUE(overridden);
    EXPECT_TRUE(same3(p, Vec3f{0, 5, 1}));
    EXPECT_TRUE(same3(s, Vec3f{2, 2, 2}));
    // The same steps apply to an instance's rotation: 0.6 * 16384 = 9830.4 is cut to 9830, which
    // reads back as about 0.599976.
    EXPECT_EQ(r.x, (float)(s16)(0.6f * 16384) / 16384);
    ASSERT_EQ(armed.getTransform(Group(), 0, p, s, r, overridden), ZY_OK);
    EXPECT_FALSE(overridden);
    ASSERT_EQ(armed.geoms(0).count(), 1u);
    EXPECT_EQ(armed.geoms(0).item(0), figure);

    const IntersectionMesh walls("walls");
    ASSERT_EQ(walls.triangleCount(), 2u);
    std::multiset<std::string> materials;
    for (const FTriangleIterator ft = walls.triangles(); ft.valid(); ft.next())
      materials.insert(textOf(ft.material().name()));
    EXPECT_EQ(materials, (std::multiset<std::string>{"", "stone"}));

    const Clip tone = Clip::find("tone", "audio");
    EXPECT_EQ(tone.size(), 5000u);
    EXPECT_EQ(tone.mimeType(), "audio/x-vag/22050/mono");

    const Font face("face");
    EXPECT_STREQ(face.familyName(), "Plain");
    EXPECT_STREQ(face.styleName(), "Bold");
    EXPECT_TRUE(face.ascender() == 9 && face.descender() == -3 && face.height() == 14);
    EXPECT_EQ(face.shader(), Shader("glyphs"));
    float glyph[6], uv[4], kern[2];
    ASSERT_TRUE(face.glyph('B', glyph, uv));
    EXPECT_TRUE(glyph[1] == -1 && glyph[5] == 13 && uv[2] == 0.5f);
    ASSERT_TRUE(face.kerning('A', 'B', kern));
    EXPECT_TRUE(kern[0] == -1.5f && kern[1] == 0.25f);

    const FxClassParticle spark("spark");
    EXPECT_EQ(spark.startColor().y, 0.5f);
    EXPECT_TRUE(spark.rows() == 4 && spark.columns() == 2 && spark.endFrame() == 6);
    EXPECT_EQ(spark.mass(), 2.0f);
    EXPECT_EQ(spark.texture(), texture);
    const FxInitialAndDelta radius = spark.radius();
    EXPECT_TRUE(radius.initial.mean == 2 && radius.initial.range == 0.5f && radius.initial.distribution == 1);
    EXPECT_TRUE(radius.delta.mean == -0.25f && radius.delta.distribution == 2);
    EXPECT_EQ(spark.aspectRatio(), 1.5f);
    const FxClassSequence seq("seq");
    ASSERT_EQ(seq.size(), 2);
    // Entries are compared whole against ones built with the same arguments, so the second also
    // covers the constructor's default values.
    EXPECT_TRUE(seq.entry(0) == FxSequenceEntry(spark, 2.5f, 0.5f, 1));
    EXPECT_TRUE(seq.entry(1) == FxSequenceEntry(spark, 1));
    const FxSourceCuboid box("box");
    EXPECT_EQ(box.generationRate(), 30.0f);
    EXPECT_EQ(box.gravity().y, -9.75f);
    EXPECT_TRUE(same3(box.locationRange(), Vec3f{1, 2, 3}));
    EXPECT_EQ(box.velocity().y, 4.0f);
    EXPECT_EQ(box.velocityDist(1), 1);
    EXPECT_TRUE(box.addEmitterVelocity() && !box.worldVelocity());
    EXPECT_EQ(box.fxClassSequence(), seq);
    const FxInstance spray("spray");
    EXPECT_EQ(spray.fxSource(), box);
    EXPECT_TRUE(spray.overrideGenRate());
    EXPECT_EQ(spray.generationRate(), 12.0f);

    const CameraTexture sight("sight");
    EXPECT_EQ(sight.camera(), Camera("eye"));

    for (const char* name : kNames) {
      // The list of names carries no types, so the types are tried in turn until one fits. The
      // first hit wins: if two objects share a name, the order of the types decides whose size is
      // recorded.
      Object o;
      for (u32 type : {TYPE_SURFACE, TYPE_MESH, TYPE_SKIN, TYPE_CLUSTER, TYPE_CLUSTER_INSTANCE, TYPE_INTERSECTION_MESH,
                       TYPE_CLIP, TYPE_TEXTURE, TYPE_FONT, TYPE_FX_CLASS_PARTICLE, TYPE_FX_CLASS_SEQUENCE,
                       TYPE_FX_SOURCE_CUBOID, TYPE_FX_INSTANCE, TYPE_CAMERA_TEXTURE, TYPE_CAMERA_INSTANCE, TYPE_BITMAP})
        if (!o.isValid()) o = Object::find(name, type);
      ASSERT_TRUE(o.isValid()) << name;
      sizes[name] = o.diskSize();
    }
  }
};

// Runs author, close and read back twice in turn. Because lookups go by name and both files use
// the same names, the first volume has to be closed before the second file is authored.
TEST_F(Authoring, EveryFamilyReadsBackAsAuthored) {
  std::map<std::string, u32> first, second;
  Expected a, b;
  author("first.zy", a);
  endFrame();
  // No volume may remain open here, or the values read next could come from memory instead of the
  // file.
  ASSERT_EQ(store->volumeCount(), 0u);
  readBack("first.zy", a, first);
  endFrame();
  author("second.zy", b);
  endFrame();
  readBack("second.zy", b, second);
  EXPECT_TRUE(a.meshFaces == b.meshFaces);
  // Compares the names and sizes of all entries at once, so one object that takes more or less
  // room in the second file fails the test.
  EXPECT_EQ(first, second) << "the two runs store the same";
}

}  // namespace
