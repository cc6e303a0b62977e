// The geometry, media, rig and particle families called with a null
// handle, a destroyed object's handle, a handle of the wrong kind and a
// handle of a closed database's object, as receivers and as the handle
// arguments they require: each answers its zero value or a failure, and
// the databases' files are left byte for byte as they were.
#include <functional>

#include "api_fixture.h"
#include "image/format.h"
#include "image/pixmap.h"
#include "net/stream.h"

namespace {

using namespace Zy;

// Each kind is one bit, so that Operation::kinds can hold a set of them and the sweep can test it
// with &. EVERY is 1 + 2 + 4 + 8 = 15; a new kind needs the next free bit, a larger EVERY and an
// entry in the sweep's names table.
enum Kind { NULL_HANDLE = 1, DESTROYED = 2, WRONG_TYPE = 4, CLOSED = 8, EVERY = 15 };

// Builds a handle of class H on the object's sid without going through H::cast. The cast rows
// expect cast to answer an invalid handle for these objects, so a cast here would turn each bad
// handle into a null one and the other kinds would never reach the calls.
template <typename H>
H as(const Object& object) {
  H handle;
  handle.setSid(object.sid());
  return handle;
}

// One row of the sweep: a call that gets the bad handle, as receiver or as argument, and judges
// the answer itself. Rows that join several calls with && stop at the first wrong answer, so a
// failure names the row, not the call within it.
struct Operation {
  const char* name;
  // True when the answer is the zero value or a failure.
  std::function<bool(const Object&)> call;
  // The bad handles it is called with.
  int kinds = EVERY;
};

// Compares exactly, with no tolerance: the answer for a bad handle has to be zero itself, not a
// small number. A NaN in a component fails too.
bool zero3(const Vec3f& v) { return v.x == 0 && v.y == 0 && v.z == 0; }
bool zero4(const Vec4f& v) { return v.x == 0 && v.y == 0 && v.z == 0 && v.w == 0; }

// Holds two databases: sweep, which stays open with one good object for each family, and
// closed.zy, whose Database handle is gone by the time the operations run.
class MediaSweep : public ApiTest {
protected:
  // Order matters here: closed.zy is written and let go first, then sweep.zy is filled, and the
  // bytes of both are read last. A failed ASSERT leaves SetUp at once, and the test body is then
  // not run.
  void SetUp() override {
    ApiTest::SetUp();
    {
      // The Database handle lives only in this block, while the member closed outlives it. That
      // leaves a handle to an object whose database has been let go, and the endFrame after the
      // block runs with the handle already gone.
      Database closing(path("closed.zy").c_str(), 3);
      closed = makeThing("inClosed", closing);
      // Flushed while the database is still open, so that the object is in the file before its
      // bytes are taken as the reference.
      ASSERT_EQ(closing.flush(), ZY_OK);
    }
    endFrame();
    sweep = Database(path("sweep.zy").c_str(), 3);
    // The handle is kept after destroy() on purpose: it still carries the sid of the object that
    // was there.
    destroyed = makeThing("doomed", sweep);
    ASSERT_EQ(destroyed.destroy(), ZY_OK);
    // A live object of the open database. Its handle resolves, so what an operation has to notice
    // is the kind of the object, not its absence.
    wrong = makeThing("wrong", sweep);
    zone = Zone::create("zone", sweep);
    mesh = Mesh::create("mesh", sweep);
    // Gives the mesh content, so that a change made to it by the Mesh::addBox or addCopy row would
    // show in the file.
    mesh.addBox(Box3f{{0, 0, 0}, {1, 1, 1}}, Shader());
    texture = Texture::create("texture", 1, sweep);
    shader = Shader::create("shader", texture, sweep);
    clip = Clip::create("clip", "image/png", "x", 1, sweep);
    cluster = Cluster::create("cluster", sweep);
    // The cluster needs a transform for the row that adds a bad Geom through cl.transforms(); with
    // a root in place, the Geom is what is wrong with that call.
    cluster.transforms().addRoot(Vec3f{0, 0, 0}, Vec3f{1, 1, 1}, Quat4f{0, 0, 0, 1});
    particle = FxClassParticle::create("particle", sweep);
    sequence = FxClassSequence::create("sequence", sweep);
    animation = Animation::create("animation", sweep);
    // The fixture's own objects must reach the file before the reference bytes are read. Otherwise
    // the flush at the end of the sweep would write them then, and the comparison would fail with
    // no operation at fault.
    ASSERT_EQ(sweep.flush(), ZY_OK);
    sweepBytes = fileBytes("sweep.zy");
    closedBytes = fileBytes("closed.zy");
  }
  // Runs even when SetUp stopped at a failed ASSERT, so some of these members may still be default
  // handles; assigning an empty handle to them works the same.
  void TearDown() override {
    closed = destroyed = wrong = Object();
    zone = Zone();
    mesh = Mesh();
    texture = Texture();
    shader = Shader();
    clip = Clip();
    cluster = Cluster();
    particle = FxClassParticle();
    sequence = FxClassSequence();
    animation = Animation();
    // Let go after the handles to its objects, and before ApiTest::TearDown.
    sweep = Database();
    ApiTest::TearDown();
  }
  // Takes a single kind, not a mask. The default branch stands for WRONG_TYPE, and a combination
  // such as EVERY would land there as well.
  Object handleOf(Kind kind) const {
    switch (kind) {
      case NULL_HANDLE: return Object();
      case DESTROYED: return destroyed;
      case CLOSED: return closed;
      default: return wrong;
    }
  }
  std::vector<Operation> operations();

  Database sweep;
  // The three bad handles that need an object behind them; the null one is made on demand in
  // handleOf.
  Object closed, destroyed, wrong;
  // From here to animation: the good objects that operations() hands to its rows, so that the
  // handle under trial is the bad one.
  Zone zone;
  Mesh mesh;
  Texture texture;
  Shader shader;
  Clip clip;
  Cluster cluster;
  FxClassParticle particle;
  FxClassSequence sequence;
  Animation animation;
  // What the two files held at the end of SetUp, compared again after the sweep.
  std::string sweepBytes, closedBytes;
};

// Builds the table. The good handles are copied into locals first, because the lambdas capture
// with [=]: they then own copies of the handles instead of holding the fixture through this. The
// returned rows keep those handles alive, so the table has to be gone before TearDown lets the
// database go; as a local of the test body it is.
std::vector<Operation> MediaSweep::operations() {
  const Group root = zone.root();
  const Mesh m = mesh;
  const Texture tex = texture;
  const Cluster cl = cluster;
  const FxClassParticle fx = particle;
  const FxClassSequence seq = sequence;
  const Animation anim = animation;
  const Vec3f v{1, 2, 3};
  return {
      // Shaders.
      {"Shader::diffuseColor", [](const Object& h) { return zero4(as<Shader>(h).diffuseColor()); }},
      {"Shader::shininess", [](const Object& h) { return as<Shader>(h).shininess() == 0; }},
      {"Shader::diffuseMap", [](const Object& h) { return !as<Shader>(h).diffuseMap().isValid(); }},
      {"Shader::alphaMask", [](const Object& h) { return !as<Shader>(h).alphaMask(); }},
      {"Shader::setDiffuseColor", [](const Object& h) { return ZY_FAILED(as<Shader>(h).setDiffuseColor(Vec4f{1, 1, 1, 1})); }},
      {"Shader::setShininess", [](const Object& h) { return ZY_FAILED(as<Shader>(h).setShininess(2)); }},
      {"Shader::setAdditiveBlend", [](const Object& h) { return ZY_FAILED(as<Shader>(h).setAdditiveBlend(true)); }},
      {"Shader::setDiffuseMap", [=](const Object& h) { return ZY_FAILED(as<Shader>(h).setDiffuseMap(tex)); }},
      {"Shader::optimize", [](const Object& h) { return ZY_FAILED(as<Shader>(h).optimize()); }},
      {"Shader::cast", [](const Object& h) { return !Shader::cast(h).isValid(); }},
      // Textures.
      {"Texture::levels", [](const Object& h) { return as<Texture>(h).levels() == 0; }},
      {"Texture::level", [](const Object& h) { return !as<Texture>(h).level(0).isValid(); }},
      {"Texture::setLevel", [](const Object& h) { return ZY_FAILED(as<Texture>(h).setLevel(0, Bitmap())); }},
      {"Texture::setLevel of", [=](const Object& h) { return ZY_FAILED(tex.setLevel(0, as<Bitmap>(h))); }},
      {"Texture::lowestLoadLevel", [](const Object& h) { return as<Texture>(h).lowestLoadLevel() == -1; }},
      {"Texture::setLowestLoadLevel", [](const Object& h) { return ZY_FAILED(as<Texture>(h).setLowestLoadLevel(0)); }},
      {"Texture::setLevelImage", [](const Object& h) { return ZY_FAILED(as<Texture>(h).setLevelImage(0, nullptr)); }},
      {"Texture::setPlayback", [=](const Object& h) {
         // Both keys are a valid group, which leaves the texture as the bad handle in the call.
         return ZY_FAILED(as<Texture>(h).setPlayback(root, root, Playback()));
       }},
      // Any object is a key; a key must resolve.
      {"Texture::setPlayback keyed", [=](const Object& h) { return ZY_FAILED(tex.setPlayback(h, root, Playback())); },
       EVERY & ~WRONG_TYPE},
      {"Texture::playback", [=](const Object& h) { return !as<Texture>(h).playback(root, root).isValid(); }},
      {"Texture::image", [=](const Object& h) {
         // Starts as a non-null marker that is never dereferenced. The row passes only if image()
         // writes null over it; a call that returned early and left the pointer alone would fail.
         Image::Pixmap* p = reinterpret_cast<Image::Pixmap*>(1);
         as<Texture>(h).image(&p, root);
         return p == nullptr;
       }},
      {"Texture::cast", [](const Object& h) { return !Texture::cast(h).isValid() && !TextureEffect::cast(h).isValid(); }},
      {"FrameTexture::create", [](const Object& h) {
         return !FrameTexture::create(nullptr, as<Texture>(h), 1, 1, Database()).isValid();
       }},
      {"FrameTexture::getters", [](const Object& h) {
         const FrameTexture f = as<FrameTexture>(h);
         return !f.texture().isValid() && f.rows() == 0 && f.columns() == 0 && f.frame(Instance()) == 0;
       }},
      {"FrameTexture::setters", [=](const Object& h) {
         // Each of the three setters has to fail, and tex is a good texture, so setTexture cannot
         // be refused on account of its argument.
         const FrameTexture f = as<FrameTexture>(h);
         return ZY_FAILED(f.setRows(2)) && ZY_FAILED(f.setTexture(tex)) && ZY_FAILED(f.setFrame(1, Instance()));
       }},
      {"CameraTexture::create", [](const Object& h) {
         return !CameraTexture::create(nullptr, as<Camera>(h), 4, Database()).isValid();
       }},
      {"CameraTexture::camera", [](const Object& h) {
         return !as<CameraTexture>(h).camera().isValid() && ZY_FAILED(as<CameraTexture>(h).setCamera(Camera()));
       }},
      // Bitmaps.
      {"Bitmap::of", [](const Object& h) { return !Bitmap(as<Clip>(h)).isValid(); }},
      {"Bitmap::create", [](const Object& h) { return !Bitmap::create(nullptr, as<Clip>(h), Database()).isValid(); }},
      {"Bitmap::getters", [](const Object& h) {
         const Bitmap b = as<Bitmap>(h);
         // A marker for the out-parameter. The call must answer false and leave e at 5; && runs
         // from left to right, so e is compared after the call.
         u32 e = 5;
         return b.width() == 0 && b.height() == 0 && b.depth() == 0 && !b.isSquarePowerOfTwo(&e) && e == 5 &&
                b.clipName() == "";
       }},
      // Fonts.
      {"Font::getters", [](const Object& h) {
         const Font f = as<Font>(h);
         // Left unset because the row never reads them: glyph and kerning have to answer false,
         // and nothing is said about the buffers.
         float rect[6], uv[4], two[2];
         return !f.shader().isValid() && std::string(f.familyName()).empty() && f.height() == 0 &&
                !f.glyph('A', rect, uv) && !f.kerning('A', 'B', two);
       }},
      {"Font::setters", [](const Object& h) {
         const Font f = as<Font>(h);
         return ZY_FAILED(f.setHeight(2)) && ZY_FAILED(f.setFamilyName("x")) &&
                ZY_FAILED(f.addGlyph('A', {0, 0, 1, 1, 1, 1}, {0, 0, 1, 1})) && ZY_FAILED(f.setKerning('A', 'B', {1, 1}));
       }},
      {"Font::measureString", [](const Object& h) {
         // Filled with a value that is neither zero nor a likely default, so that a write to
         // out[0] shows. The row looks at that first element alone.
         float out[6] = {5, 5, 5, 5, 5, 5};
         as<Font>(h).measureString("AB", out);
         return out[0] == 5;
       }},
      // Clips.
      {"Clip::read", [](const Object& h) {
         char b[4];
         return ZY_FAILED(as<Clip>(h).read(0, b, 4, nullptr)) && ZY_FAILED(as<Clip>(h).write(0, b, 4, nullptr));
       }},
      {"Clip::getters", [](const Object& h) {
         const Clip c = as<Clip>(h);
         // The size is already 0 here, yet truncate(0) still has to fail: having nothing to cut
         // does not count as success on a bad handle.
         return c.size() == 0 && c.mimeType() == "" && c.minorType() == "" && ZY_FAILED(c.truncate(0));
       }},
      {"Clip::streams", [](const Object& h) {
         Net::ReadStream* s = nullptr;
         // Opening must both fail and leave the stream pointer null, so a caller is never handed a
         // stream from a failed call.
         return ZY_FAILED(as<Clip>(h).openStream(&s)) && s == nullptr && ZY_FAILED(as<Clip>(h).readFromStream(nullptr));
       }},
      // Meshes, skins and their iterators.
      {"Mesh::counts", [](const Object& h) {
         const Mesh x = as<Mesh>(h);
         return x.vertexCount() == 0 && x.triangleCount() == 0 && x.wedgeCount() == 0 && !x.collideable();
       }},
      {"Mesh::edits", [](const Object& h) {
         const Mesh x = as<Mesh>(h);
         return ZY_FAILED(x.setCollideable(true)) && ZY_FAILED(x.addBox(Box3f{{0, 0, 0}, {1, 1, 1}}, Shader())) &&
                ZY_FAILED(x.addRod(Vec3f{0, 0, 0}, Vec3f{1, 0, 0}, 1, Shader()));
       }},
      {"Mesh::iterators", [](const Object& h) {
         const Mesh x = as<Mesh>(h);
         // isValid() asks whether the handle is set, unlike valid(), which asks whether an
         // iterator stands on an entry. A bad mesh gives null iterators, not iterators at their
         // end.
         return !x.triangles().isValid() && !x.vertices().isValid() && !x.wedges().isValid();
       }},
      // A shader that does not resolve is no shader; one of another kind is
      // refused.
      {"Mesh::addBox with", [=](const Object& h) { return ZY_FAILED(m.addBox(Box3f{{0, 0, 0}, {1, 1, 1}}, as<Shader>(h))); },
       WRONG_TYPE},
      {"Skin", [](const Object& h) {
         const Skin x = as<Skin>(h);
         // The joint count is 0 for a bad handle, while mesh_test.cpp finds 1 on a new skin, so
         // the two cases can be told apart.
         return x.jointCount() == 0 && x.weight(0, 0) == 0 && ZY_FAILED(x.setWeight(0, 1, 0.5f));
       }},
      {"TriangleIterator", [](const Object& h) {
         TriangleIterator t;
         // Sets the sid directly, as the template as does. The iterator thus names an object that
         // is null, gone or no iterator.
         t.setSid(h.sid());
         // add answers 0 here because there is no iterator to work with. A live iterator that
         // refuses a triangle answers 63000 instead, as mesh_test.cpp checks, so the two values
         // must not be mixed up.
         return !t.valid() && ZY_FAILED(t.next()) && t.index() == 0 && t.wedge(0) == 0 && !t.shader().isValid() &&
                ZY_FAILED(t.setShader(Shader())) && t.add(1, 2, 3, Shader()) == 0 && ZY_FAILED(t.remove());
       }},
      {"TriangleIterator::addCopy of", [=](const Object& h) {
         TriangleIterator other;
         other.setSid(h.sid());
         // The receiver is a good iterator on the fixture's mesh; what fails to resolve is the
         // source of the copy.
         return m.triangles().addCopy(other) == 0;
       }},
      {"VertexIterator", [](const Object& h) {
         VertexIterator t;
         t.setSid(h.sid());
         // Called before the checks, so that the zero point read afterwards also shows that
         // nothing was stored. next() is left out of this row and the wedge row because those two
         // iterators answer ZY_OK for it even on a null handle.
         t.setPoint(Vec3f{1, 1, 1});
         return !t.valid() && t.index() == 0 && zero3(t.point()) && t.add(Vec3f{1, 1, 1}) == 0;
       }},
      {"WedgeIterator", [](const Object& h) {
         WedgeIterator t;
         t.setSid(h.sid());
         t.setColor(Color4b{1, 1, 1, 1});
         // Wedge iterators answer -1 where the vertex and triangle iterators answer 0, for the
         // index, the vertex and a failed add alike.
         return !t.valid() && t.index() == -1 && t.vertex() == -1 && zero3(t.normal()) &&
                t.add(1, Color4b{0, 0, 0, 0}, Vec3f{0, 0, 1}, Vec2f{0, 0}) == -1;
       }},
      // Intersection meshes.
      {"IntersectionMesh", [](const Object& h) {
         const IntersectionMesh x = as<IntersectionMesh>(h);
         return x.triangleCount() == 0 && !x.triangles().isValid();
       }},
      {"FTriangleIterator", [=](const Object& h) {
         FTriangleIterator t;
         t.setSid(h.sid());
         return !t.valid() && ZY_FAILED(t.next()) && t.add(v, v, v, Object()) == 0 && !t.material().isValid() &&
                ZY_FAILED(t.setMaterial(Object())) && t.addAll(FTriangleIterator()) == 0;
       }},
      // Clusters.
      {"Cluster", [](const Object& h) { return as<Cluster>(h).transformCount() == 0 && !as<Cluster>(h).transforms().valid(); }},
      {"TransformIterator", [=](const Object& h) {
         TransformIterator t;
         t.setSid(h.sid());
         // Another marker: parent() has to answer false and leave the 4 in place.
         u32 parent = 4;
         return !t.valid() && zero3(t.translation()) && !t.parent(parent) && parent == 4 && !t.geoms().isValid() &&
                t.addRoot(v, v, Quat4f{0, 0, 0, 1}) == 0 && ZY_FAILED(t.addGeom(Geom())) && ZY_FAILED(t.removeGeom(Geom()));
       }},
      {"TransformIterator::addGeom of", [=](const Object& h) {
         const TransformIterator t = cl.transforms();
         return ZY_FAILED(t.addGeom(as<Geom>(h)));
       }},
      {"ClusterInstance::create", [=](const Object& h) {
         // Two creates, each with one bad handle: first the cluster under a good group, then a
         // good cluster under the bad group.
         return !ClusterInstance::create(nullptr, as<Cluster>(h), root, Database()).isValid() &&
                !ClusterInstance::create(nullptr, cl, as<Group>(h), Database()).isValid();
       }},
      {"ClusterInstance", [=](const Object& h) {
         const ClusterInstance c = as<ClusterInstance>(h);
         // Outputs for the two transform getters. They are never read, since both calls have to
         // fail.
         Vec3f p, s;
         Quat4f r;
         Matrix4 mx;
         bool o;
         return c.transformCount() == 0 && ZY_FAILED(c.getTransform(Group(), 0, p, s, r, o)) &&
                ZY_FAILED(c.getTransformMatrix(Group(), 0, mx, o)) &&
                ZY_FAILED(c.setTransformRelative(Group(), 0, v, v, Quat4f{0, 0, 0, 1})) &&
                ZY_FAILED(c.setTransformAt(0)) && !c.geoms(0).isValid() && ZY_FAILED(c.addGeom(0, Geom())) &&
                ZY_FAILED(c.removeGeom(0, Geom())) && !c.playback(0).isValid() && ZY_FAILED(c.setPlayback(Playback())) &&
                ZY_FAILED(c.bindPlayback(0, Playback())) && ZY_FAILED(c.play(anim, 0)) && ZY_FAILED(c.play(0, anim, 0));
       }},
      // Particles.
      {"FxClass getters", [](const Object& h) {
         const FxClassParticle c = as<FxClassParticle>(h);
         return zero4(c.startColor()) && c.mass() == 0 && c.rows() == 0 && c.aspectRatio() == 0 &&
                c.radius().initial.mean == 0 && !c.texture().isValid() && c.blend() == 0;
       }},
      {"FxClass setters", [=](const Object& h) {
         const FxClassParticle c = as<FxClassParticle>(h);
         return ZY_FAILED(c.setMass(2)) && ZY_FAILED(c.setBlend(1)) && ZY_FAILED(c.setTexture(tex)) &&
                ZY_FAILED(c.setRadius({{1, 0, 0}, {0, 0, 0}})) && ZY_FAILED(c.setStartFrame(0)) && ZY_FAILED(c.setRows(1));
       }},
      {"FxClassSequence", [=](const Object& h) {
         const FxClassSequence s = as<FxClassSequence>(h);
         // entry(0) is asked of a sequence that answers size 0, so it is also a read past the end;
         // it must give an entry with a null class.
         return s.size() == 0 && !s.entry(0).fxClass.isValid() && ZY_FAILED(s.addEntry(FxSequenceEntry(fx, 1))) &&
                ZY_FAILED(s.setEntry(0, FxSequenceEntry(fx, 1))) && ZY_FAILED(s.clear());
       }},
      {"FxClassSequence::addEntry of", [=](const Object& h) {
         return ZY_FAILED(seq.addEntry(FxSequenceEntry(as<FxClass>(h), 1)));
       }},
      {"FxSourceCuboid", [=](const Object& h) {
         const FxSourceCuboid s = as<FxSourceCuboid>(h);
         return s.generationRate() == 0 && zero3(s.gravity()) && !s.fxClassSequence().isValid() &&
                s.locationDist(0) == 0 && ZY_FAILED(s.setLocationDist(0, 1)) && ZY_FAILED(s.setVelocity(v)) &&
                ZY_FAILED(s.setFxClassSequence(seq)) && ZY_FAILED(s.setWorldVelocity(true));
       }},
      {"FxInstance", [](const Object& h) {
         const FxInstance i = as<FxInstance>(h);
         return !i.fxSource().isValid() && i.generationRate() == 0 && !i.overrideGenRate() &&
                ZY_FAILED(i.setGenerationRate(3)) && ZY_FAILED(i.setOverrideGenRate(true));
       }},
      {"FxInstance::create under", [](const Object& h) {
         return !FxInstance::create(nullptr, FxSource(), as<Group>(h), Database()).isValid();
       }},
      // Transfer.
      {"copyToDatabase", [](const Object& h) { return ZY_FAILED(h.copyToDatabase(Database())); }},
      {"moveToDatabase into", [=](const Object& h) { return ZY_FAILED(fx.moveToDatabase(as<Database>(h))); }},
  };
}

// Runs each row with each kind its mask allows. The checks are EXPECT, so one wrong answer does
// not hide the rows after it.
TEST_F(MediaSweep, EveryOperationWithEveryBadHandle) {
  const std::vector<Operation> ops = operations();
  const Kind kinds[] = {NULL_HANDLE, DESTROYED, WRONG_TYPE, CLOSED};
  // Indexed by the value of the Kind, hence the empty strings at 0, 3, 5, 6 and 7: CLOSED is 8 and
  // finds "closed" at position 8.
  const char* const names[] = {"", "null", "destroyed", "", "wrong type", "", "", "", "closed"};
  for (const Operation& op : ops)
    for (Kind kind : kinds)
      if (op.kinds & kind) {
        EXPECT_TRUE(op.call(handleOf(kind))) << op.name << " with a " << names[kind] << " handle";
      }
  // Pushes to the file whatever the operations may have changed in memory. Without it a wrong edit
  // could stay in memory and the comparison below would miss it.
  ASSERT_EQ(sweep.flush(), ZY_OK);
  // Compared with == inside EXPECT_TRUE, so that a failure prints the short message and not the
  // bytes of both files.
  EXPECT_TRUE(fileBytes("sweep.zy") == sweepBytes) << "the sweep changed the database";
  EXPECT_TRUE(fileBytes("closed.zy") == closedBytes);
}

}  // namespace
