// Shaders, textures of the three kinds, bitmaps and fonts through their
// handles, over images that ImageMagick makes: defaults and flag words, the
// alpha-mask optimisation, mip levels and their formats, the sizes and
// depths of stored images against identify, PNG export checked by pngcheck
// and decoded by Python's PIL, and font look-ups and measures against
// plain models.
#include <array>
#include <cstring>
#include <map>
#include <random>
#include <sstream>

#include "api_fixture.h"
#include "image/format.h"
#include "image/pixmap.h"
#include "support/tools.h"
#include "world/surface.h"

namespace {

using namespace Zy;

// memcpy copies the float's bytes into an integer without breaking the aliasing rules, so a test
// can compare the exact bit pattern instead of a rounded decimal.
u32 bitsOf(float f) {
  u32 b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

// Compares exactly, with no tolerance. That works because the callers pass values a float holds
// exactly, such as 0, 1, 0.125 and 0.75.
bool sameVec4(const Vec4f& v, float x, float y, float z, float w) {
  return v.x == x && v.y == y && v.z == z && v.w == w;
}

// One RGBA texel of a picture described to ImageMagick.
struct Texel {
  // Each channel runs from 0 to 255, the maximum that texelFile() declares in its header line.
  int r, g, b, a;
};

// Gives each test its own handle to a database, and turns command-line tools into sources of image
// bytes. Pictures flow from convert() into a clip, from the clip into a bitmap, and from there
// into textures and shaders.
class MediaTest : public ApiTest {
protected:
  void SetUp() override {
    ApiTest::SetUp();
    db = Database(path("media.zy").c_str(), 3);
    ASSERT_TRUE(db.isValid());
  }
  void TearDown() override {
    // The handle is emptied before the base tear-down runs, so the fixture no longer refers to the
    // database by then.
    db = Database();
    ApiTest::TearDown();
  }

  // What /usr/bin/convert writes to its standard output for the arguments.
  static std::string convert(const std::string& args) { return commandOutput("/usr/bin/convert " + args); }

  // A picture of the texels (rows top first) as a pixel enumeration file
  // that ImageMagick reads; its path.
  std::string texelFile(const std::vector<Texel>& texels, int width) const {
    // The texel count must be a multiple of the width, because the division drops a remainder.
    // Four texels at width 2 give two rows.
    const int height = (int)texels.size() / width;
    // The name is fixed, so each call overwrites the previous picture. A returned path has to be
    // used before the next call.
    const std::string file = hostDir + "/texels.txt";
    FILE* f = fopen(file.c_str(), "w");
    fprintf(f, "# ImageMagick pixel enumeration: %d,%d,255,srgba\n", width, height);
    // The index is split into column and row: at width 2, texel 3 lands at column 1, row 1.
    for (int i = 0; i < (int)texels.size(); ++i)
      fprintf(f, "%d,%d: (%d,%d,%d,%d)\n", i % width, i / width, texels[i].r, texels[i].g, texels[i].b,
              texels[i].a);
    // Closing flushes the text to disk, which has to happen before convert opens the file by its
    // path.
    fclose(f);
    return file;
  }

  // "width height" as identify reads the bytes.
  std::string identify(const std::string& bytes, const char* extension) const {
    // The extension tells identify which format to expect. This matters for TGA, which has no
    // signature at its start.
    const std::string file = hostDir + "/identify." + extension;
    // The stream is a temporary, destroyed at the end of this statement. The file is therefore
    // flushed and closed before identify reads it.
    std::ofstream(file, std::ios::binary) << bytes;
    return commandOutput("/usr/bin/identify -format '%w %h' '" + file + "'");
  }

  Clip clipOf(const char* name, const char* type, const std::string& bytes) const {
    return Clip::create(name, type, bytes.data(), (u32)bytes.size(), db);
  }

  // A bitmap named like its clip.
  Bitmap bitmapOf(const char* name, const char* type, const std::string& bytes) const {
    const Clip clip = clipOf(name, type, bytes);
    // EXPECT rather than ASSERT, because GoogleTest's fatal assertions return without a value and
    // so cannot be used in a function that returns a bitmap.
    EXPECT_TRUE(clip.isValid()) << name;
    return Bitmap::create(name, clip, db);
  }

  Database db;
};

// ------------------------------------------------------------------ shaders

TEST_F(MediaTest, ANewShaderHasTheDefaultsAndEachFlagSetterItsOwnBit) {
  const Shader shader = Shader::create("plain", TextureEffect(), db);
  ASSERT_TRUE(shader.isValid());
  EXPECT_TRUE(sameVec4(shader.diffuseColor(), 1, 1, 1, 1));
  EXPECT_TRUE(sameVec4(shader.ambientColor(), 1, 1, 1, 1));
  EXPECT_TRUE(sameVec4(shader.emissiveColor(), 0, 0, 0, 1));
  const Vec4f specular = shader.specularColor();
  // 0x3e999999 is one step below the literal 0.3f, which rounds to 0x3e99999a. Comparing with 0.3f
  // would fail, hence the check on bits.
  EXPECT_EQ(bitsOf(specular.x), 0x3e999999u);
  EXPECT_EQ(bitsOf(specular.y), 0x3e999999u);
  EXPECT_EQ(bitsOf(specular.z), 0x3e999999u);
  EXPECT_EQ(specular.w, 1.0f);
  EXPECT_EQ(shader.shininess(), 15.0f);
  EXPECT_TRUE(shader.useMaterialAmbient() && shader.useMaterialDiffuse());
  EXPECT_FALSE(shader.additiveBlend() || shader.depthWriteDisable() || shader.alphaMask());
  EXPECT_FALSE(shader.diffuseMap().isValid() || shader.specularMap().isValid());

  // The flag word is read from the native object behind the handle. The pointer is taken once and
  // reread after each setter, so the setters have to change that object in place.
  const ZytSurface* surface = implOf<ZytSurface>(shader);
  ASSERT_EQ(shader.setAdditiveBlend(true), ZY_OK);
  // The word is 0x10 for additive blending plus 0x03 already set by default. Clearing the ambient
  // flag then takes away 0x01 and leaves 0x12.
  EXPECT_EQ(surface->flags(), 0x13u);
  ASSERT_EQ(shader.setUseMaterialAmbient(false), ZY_OK);
  EXPECT_EQ(surface->flags(), 0x12u);
  ASSERT_EQ(shader.setDepthWriteDisable(true), ZY_OK);
  ASSERT_EQ(shader.setAlphaMask(true), ZY_OK);
  // The last two setters are checked together: they add 0x60, one bit each, to 0x12. This line
  // does not tell which bit belongs to which setter.
  EXPECT_EQ(surface->flags(), 0x72u);

  ASSERT_EQ(shader.setSpecularColor(Vec4f{0.25f, 0.5f, 0.75f, 0.125f}), ZY_OK);
  EXPECT_TRUE(sameVec4(shader.specularColor(), 0.25f, 0.5f, 0.75f, 0.125f));
  ASSERT_EQ(shader.setShininess(2.5f), ZY_OK);
  EXPECT_EQ(shader.shininess(), 2.5f);

  // A texture given at creation is the diffuse map; a null one clears it.
  const Texture texture = Texture::create("map", 1, db);
  const Shader mapped = Shader::create("mapped", texture, db);
  EXPECT_EQ(mapped.diffuseMap(), texture);
  ASSERT_EQ(mapped.setSpecularMap(texture), ZY_OK);
  EXPECT_EQ(mapped.specularMap(), texture);
  ASSERT_EQ(mapped.setDiffuseMap(TextureEffect()), ZY_OK);
  EXPECT_FALSE(mapped.diffuseMap().isValid());
  // Only texture kinds are maps.
  EXPECT_EQ(mapped.setDiffuseMap(TextureEffect::cast(mapped)), ZY_OK);
  Utils::clearLastError();
  // A cast would yield an empty handle for a shader, and an empty handle is accepted as clearing
  // the map. Writing the shader's sid straight into a TextureEffect handle gets past the cast, so
  // the setter has to check the object's type itself.
  TextureEffect notAMap;
  notAMap.setSid(shader.sid());
  EXPECT_EQ(mapped.setSpecularMap(notAMap), ZY_E_WRONG_TYPE);
  EXPECT_EQ(mapped.specularMap(), texture);
}

// The same all-or-nothing texels earn the mask at 16 and 32 bits, but not at 24 bits, where no
// alpha is stored. A single texel of alpha 128 is enough to prevent it.
TEST_F(MediaTest, OptimizeSetsTheAlphaMaskOnlyForAllOrNothingAlpha) {
  const std::vector<Texel> binary = {{255, 0, 0, 255}, {0, 255, 0, 0}, {0, 0, 255, 255}, {9, 9, 9, 0}};
  // Differs from the binary picture in one value: the second texel's alpha is 128 instead of 0.
  const std::vector<Texel> partial = {{255, 0, 0, 255}, {0, 255, 0, 128}, {0, 0, 255, 255}, {9, 9, 9, 0}};
  struct Case {
    const char* name;
    const std::vector<Texel>* texels;
    const char* output;  // convert's output arguments
    const char* type;
    u32 depth;  // of the format the file decodes to
    bool mask;
  };
  const Case cases[] = {
      {"opaque and clear 5551", &binary, "-depth 5 tga:-", "image/tga", 16, true},
      {"opaque and clear 8888", &binary, "tga:-", "image/tga", 32, true},
      {"one texel of alpha 128, 8888", &partial, "PNG32:-", "image/png", 32, false},
      {"no alpha, 888", &binary, "-alpha off PNG24:-", "image/png", 24, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Bitmap, texture and shader share the name within a case, which works because they are
    // different kinds of object. The number keeps names apart between cases, since a second object
    // of the same kind and name is refused.
    const std::string name = "t" + std::to_string(n++);
    const Bitmap bitmap = bitmapOf(name.c_str(), c.type, convert("txt:" + texelFile(*c.texels, 2) + " " + c.output));
    // Checked first, so that a change in what convert writes shows up here and not as a puzzling
    // mask result.
    ASSERT_EQ(bitmap.depth(), c.depth) << c.name;
    const Texture texture = Texture::create(name.c_str(), 1, db);
    ASSERT_EQ(texture.setLevel(0, bitmap), ZY_OK) << c.name;
    const Shader shader = Shader::create(name.c_str(), texture, db);
    ASSERT_EQ(shader.optimize(), ZY_OK);
    EXPECT_EQ(shader.alphaMask(), c.mask) << c.name;
    // Never cleared.
    if (!c.mask) {
      // The mask set by hand has to survive a second optimize() over a map that did not earn one,
      // so a false result from the picture must not be written back.
      ASSERT_EQ(shader.setAlphaMask(true), ZY_OK);
      ASSERT_EQ(shader.optimize(), ZY_OK);
      EXPECT_TRUE(shader.alphaMask()) << c.name;
    }
  }
  // Without a map nothing happens.
  const Shader bare = Shader::create("bare", TextureEffect(), db);
  EXPECT_EQ(bare.optimize(), ZY_OK);
  EXPECT_FALSE(bare.alphaMask());
  EXPECT_EQ(Shader().optimize(), ZY_E_NULL_HANDLE);
}

// ----------------------------------------------------------------- textures

TEST_F(MediaTest, LevelCountsFromOneToFifteen) {
  // 257 would become 1, a valid count, if it were cut to eight bits. Its refusal shows that the
  // range is checked on the full value.
  const struct {
    u32 levels;
    bool made;
  } cases[] = {{0, false}, {1, true}, {15, true}, {16, false}, {256 + 1, false}};
  for (const auto& c : cases) {
    Utils::clearLastError();
    // Without a name the textures cannot clash with one another, so the loop can create several in
    // one database.
    const Texture t = Texture::create(nullptr, c.levels, db);
    EXPECT_EQ(t.isValid(), c.made) << c.levels;
    if (c.made) {
      EXPECT_EQ(t.levels(), c.levels);
    } else {
      EXPECT_EQ(Utils::lastError(), ZY_E_INVALIDARG) << c.levels;
    }
  }
  Utils::clearLastError();
  EXPECT_EQ(Texture().levels(), 0u);
  EXPECT_EQ(Utils::lastError(), ZY_E_NULL_HANDLE);
}

TEST_F(MediaTest, TheTopLevelFixesTheFormatOfTheLevelsBelow) {
  const Bitmap rgba = bitmapOf("rgba", "image/tga", convert("-size 4x4 xc:'rgba(10,20,30,0.5)' tga:-"));
  const Bitmap rgb = bitmapOf("rgb", "image/png", convert("-size 2x2 xc:'rgb(10,20,30)' PNG24:-"));
  ASSERT_EQ(rgba.depth(), 32u);
  ASSERT_EQ(rgb.depth(), 24u);

  const Texture texture = Texture::create("chain", 3, db);
  // With three levels the indexes run from 0 to 2, and the top level is the last one, count - 1.
  ASSERT_EQ(texture.setLevel(2, rgba), ZY_OK);
  EXPECT_EQ(texture.level(2), rgba);
  // Emptied so that the first line found below comes from the refused call.
  errors->lines.clear();
  // A lower level of another format is refused and not stored.
  EXPECT_EQ(texture.setLevel(0, rgb), ZY_E_INVALIDARG);
  ASSERT_FALSE(errors->lines.empty());
  EXPECT_EQ(errors->lines[0], "error|texture|Lower mip level does not match top mip level's format");
  EXPECT_FALSE(texture.level(0).isValid());
  // The 4x4 bitmap already at level 2 is accepted here too. The check against the top level
  // therefore concerns the format and not the size.
  EXPECT_EQ(texture.setLevel(1, rgba), ZY_OK);
  EXPECT_EQ(texture.level(1), rgba);
  // Past the count, and far past it.
  EXPECT_EQ(texture.setLevel(3, rgba), ZY_E_INVALIDARG);
  // A bound written as level + 1 > count would let this value through, because the sum wraps to 0.
  EXPECT_EQ(texture.setLevel(0xFFFFFFFFu, rgba), ZY_E_INVALIDARG);
  EXPECT_FALSE(texture.level(3).isValid());
  EXPECT_FALSE(texture.level(0xFFFFFFFFu).isValid());
  EXPECT_EQ(texture.setLevel(0, Bitmap()), ZY_E_NULL_HANDLE);

  // A lower level before the top is taken without a check.
  const Texture early = Texture::create("early", 3, db);
  EXPECT_EQ(early.setLevel(0, rgb), ZY_OK);
  // The result depends on the order of calls. Setting the top level afterwards neither fails on
  // the mismatched level 0 nor removes it, so a texture can hold mixed formats.
  EXPECT_EQ(early.setLevel(2, rgba), ZY_OK);
  EXPECT_EQ(early.level(0), rgb);
}

TEST_F(MediaTest, LowestLoadLevel) {
  const Bitmap a = bitmapOf("a", "image/png", convert("-size 2x2 xc:red PNG24:-"));
  const Bitmap b = bitmapOf("b", "image/png", convert("-size 4x4 xc:red PNG24:-"));
  const Texture texture = Texture::create("lowest", 3, db);
  // -1 means that no level holds a bitmap yet. Once levels 2 and 1 are filled, the answer is the
  // lowest filled index, 1.
  EXPECT_EQ(texture.lowestLoadLevel(), -1);
  ASSERT_EQ(texture.setLevel(2, b), ZY_OK);
  ASSERT_EQ(texture.setLevel(1, a), ZY_OK);
  EXPECT_EQ(texture.lowestLoadLevel(), 1);
  // An explicit choice replaces the lowest filled level as the answer. It is accepted because
  // level 2 holds a bitmap.
  ASSERT_EQ(texture.setLowestLoadLevel(2), ZY_OK);
  EXPECT_EQ(texture.lowestLoadLevel(), 2);
  // An empty level, and levels past the count (258 would be level 2 in
  // eight bits), are refused and change nothing.
  for (u32 level : {0u, 3u, 258u}) {
    Utils::clearLastError();
    EXPECT_EQ(texture.setLowestLoadLevel(level), ZY_E_INVALIDARG) << level;
    EXPECT_EQ(Utils::lastError(), ZY_E_INVALIDARG);
    // For 258 the unchanged value proves little, as a cut to eight bits would also give 2. The
    // error code above is what shows the refusal.
    EXPECT_EQ(texture.lowestLoadLevel(), 2) << level;
  }
  Utils::clearLastError();
  // A null handle gives the same -1 as a texture without bitmaps, so the last error is needed to
  // tell the two apart.
  EXPECT_EQ(Texture().lowestLoadLevel(), -1);
  EXPECT_EQ(Utils::lastError(), ZY_E_NULL_HANDLE);
}

TEST_F(MediaTest, ALevelsBitmapIsStoredWithItsTexture) {
  const Clip clip = clipOf("pixels", "image/png", convert("-size 2x2 xc:red PNG24:-"));
  // Built straight from a clip, with neither name nor database, this bitmap is transient. It can
  // still report its width, because the pixels come from the clip.
  const Bitmap loose(clip);
  ASSERT_TRUE(loose.isValid());
  EXPECT_FALSE(loose.isPersistent());
  EXPECT_EQ(loose.width(), 2u);
  const Texture texture = Texture::create("stored", 1, db);
  // Storing the bitmap in a persistent texture makes the bitmap persistent as well, in the
  // texture's database. The caller's handle sees the change, since it refers to the same object.
  ASSERT_EQ(texture.setLevel(0, loose), ZY_OK);
  EXPECT_TRUE(loose.isPersistent());
  EXPECT_EQ(Database::ofObject(loose), db);
  // A transient texture keeps its bitmaps in memory with it.
  const Bitmap other(clip);
  // The null name is what makes this texture transient, although a database is passed.
  const Texture transient = Texture::create(nullptr, 1, db);
  ASSERT_EQ(transient.setLevel(0, other), ZY_OK);
  EXPECT_FALSE(other.isPersistent());
}

TEST_F(MediaTest, FrameTexturesKeepAFramePerInstance) {
  const Texture source = Texture::create("sheet", 1, db);
  EXPECT_FALSE(FrameTexture::create("none", Texture(), 2, 2, db).isValid());
  EXPECT_EQ(Utils::lastError(), ZY_E_NULL_HANDLE);
  const FrameTexture frames = FrameTexture::create("frames", source, 4, 2, db);
  ASSERT_TRUE(frames.isValid());
  EXPECT_EQ(frames.texture(), source);
  EXPECT_EQ(frames.rows(), 4);
  EXPECT_EQ(frames.columns(), 2);
  EXPECT_EQ(frames.setRows(0), ZY_E_INVALIDARG);
  EXPECT_EQ(frames.setColumns(0), ZY_E_INVALIDARG);
  EXPECT_EQ(frames.rows(), 4);
  ASSERT_EQ(frames.setColumns(3), ZY_OK);
  EXPECT_EQ(frames.columns(), 3);
  EXPECT_EQ(frames.setTexture(Texture()), ZY_E_NULL_HANDLE);
  EXPECT_EQ(frames.texture(), source);

  const Zone zone = Zone::create("zone", db);
  // Both instances share one region, so the different frames below must be kept by instance and
  // not by shape.
  const Region shape = Region::create("shape", Box3f{{0, 0, 0}, {1, 1, 1}}, db);
  const Instance first = Instance::create("first", shape, zone.root(), db);
  const Instance second = Instance::create("second", shape, zone.root(), db);
  // An instance that was given no frame answers 0.
  EXPECT_EQ(frames.frame(first), 0);
  ASSERT_EQ(frames.setFrame(5, first), ZY_OK);
  ASSERT_EQ(frames.setFrame(7, second), ZY_OK);
  EXPECT_EQ(frames.frame(first), 5);
  EXPECT_EQ(frames.frame(second), 7);
  EXPECT_EQ(frames.setFrame(1, Instance()), ZY_E_NULL_HANDLE);
  // The refused setFrame() above reports the same error code. Without clearing, the next check
  // could pass on that leftover value.
  Utils::clearLastError();
  EXPECT_EQ(FrameTexture().frame(first), 0);
  EXPECT_EQ(Utils::lastError(), ZY_E_NULL_HANDLE);
  // Frame 0 is also a valid answer, so a caller recognises the failure by the last error.
  Utils::clearLastError();
  EXPECT_EQ(frames.frame(Instance()), 0);
  EXPECT_EQ(Utils::lastError(), ZY_E_NULL_HANDLE);
}

TEST_F(MediaTest, TextureKindsAndTheirCasts) {
  const Zone zone = Zone::create("zone", db);
  const Camera eye = Camera::create("eye", zone.root(), db);
  const Texture texture = Texture::create("plain", 2, db);
  const FrameTexture frames = FrameTexture::create("frames", texture, 1, 1, db);
  EXPECT_FALSE(CameraTexture::create("none", Camera(), 6, db).isValid());
  const CameraTexture picture = CameraTexture::create("picture", eye, 6, db);
  ASSERT_TRUE(picture.isValid());
  EXPECT_EQ(picture.camera(), eye);
  const Camera other = Camera::create("other", zone.root(), db);
  ASSERT_EQ(picture.setCamera(other), ZY_OK);
  EXPECT_EQ(picture.camera(), other);
  EXPECT_EQ(picture.setCamera(Camera()), ZY_E_NULL_HANDLE);
  EXPECT_EQ(picture.camera(), other);

  // Storing the three as plain Object handles drops their static types, so the casts have to
  // decide by the object itself. TextureEffect accepts all three kinds, while Texture refuses the
  // other two.
  const Object kinds[] = {texture, frames, picture};
  for (const Object& k : kinds) EXPECT_EQ(TextureEffect::cast(k), k);
  EXPECT_EQ(Texture::cast(texture), texture);
  EXPECT_FALSE(Texture::cast(frames).isValid());
  EXPECT_FALSE(Texture::cast(picture).isValid());
  EXPECT_EQ(FrameTexture::cast(frames), frames);
  EXPECT_FALSE(FrameTexture::cast(texture).isValid());
  EXPECT_EQ(CameraTexture::cast(picture), picture);
  EXPECT_FALSE(TextureEffect::cast(eye).isValid());
  EXPECT_EQ(Texture("plain"), texture);
  EXPECT_EQ(FrameTexture::find("frames"), frames);
  EXPECT_EQ(CameraTexture("picture"), picture);
}

// The binding's key is an ordered pair: a binding for (a, b) is not found under (b, a). Setting an
// empty playback removes it.
TEST_F(MediaTest, PlaybackBindingsPerPairOfObjects) {
  const Texture texture = Texture::create("moving", 1, db);
  const Object a = makeThing("a", db), b = makeThing("b", db);
  const Playback playback = Playback::create();
  EXPECT_FALSE(texture.playback(a, b).isValid());
  ASSERT_EQ(texture.setPlayback(a, b, playback), ZY_OK);
  EXPECT_EQ(texture.playback(a, b), playback);
  EXPECT_FALSE(texture.playback(b, a).isValid());
  EXPECT_EQ(texture.setPlayback(Object(), b, playback), ZY_E_NULL_HANDLE);
  ASSERT_EQ(texture.setPlayback(a, b, Playback()), ZY_OK);
  EXPECT_FALSE(texture.playback(a, b).isValid());
}

// ------------------------------------------------------------------ bitmaps

TEST_F(MediaTest, StoredImagesAnswerIdentifysSizeAndTheirFormatsDepth) {
  // identify serves as an independent judge of the sizes. Width and height differ in each case, so
  // an exchange of the two would be noticed.
  const struct {
    const char* type;
    const char* extension;
    const char* args;
    u32 depth;
  } cases[] = {
      {"image/png", "png", "-size 37x23 gradient:red-blue PNG24:-", 24},
      {"image/png", "png", "-size 16x9 xc:'rgba(1,2,3,0.5)' PNG32:-", 32},
      {"image/jpeg", "jpg", "-size 41x17 gradient:yellow-green jpeg:-", 24},
      {"image/tga", "tga", "-size 13x29 xc:'rgba(200,100,0,1)' -depth 5 tga:-", 16},
      {"image/bmp", "bmp", "-size 30x40 gradient:white-black -type Palette -compress None bmp3:-", 8},
      {"image/bmp", "bmp", "-size 7x5 gradient:white-red -type TrueColor bmp3:-", 24},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string bytes = convert(c.args);
    // An empty string means that convert produced nothing. Stopping here keeps a tool failure from
    // looking like a decoding failure.
    ASSERT_FALSE(bytes.empty()) << c.args;
    const std::string name = std::string("image") + std::to_string(n++);
    const Bitmap bitmap = bitmapOf(name.c_str(), c.type, bytes);
    ASSERT_TRUE(bitmap.isValid()) << c.args;
    EXPECT_EQ(std::to_string(bitmap.width()) + " " + std::to_string(bitmap.height()), identify(bytes, c.extension))
        << c.args;
    EXPECT_EQ(bitmap.depth(), c.depth) << c.args;
    EXPECT_EQ(bitmap.clipName(), name.c_str());
  }
}

TEST_F(MediaTest, AnImageTypeWithoutAReaderIsLoggedAndReadsAsNothing) {
  const std::string gif = convert("-size 8x8 xc:red gif:-");
  const Bitmap bitmap = bitmapOf("moving", "image/gif", gif);
  ASSERT_TRUE(bitmap.isValid());
  // Creation succeeds without reading the image. Clearing the log after it shows that the message
  // comes from width(), the first call that needs the pixels.
  errors->lines.clear();
  EXPECT_EQ(bitmap.width(), 0u);
  ASSERT_FALSE(errors->lines.empty());
  EXPECT_EQ(errors->lines[0], "error|render|Could not unpack texture moving, unknown texture format gif");
  // 99 is a marker: the argument must stay untouched when the size cannot be read.
  u32 exponent = 99;
  EXPECT_FALSE(bitmap.isSquarePowerOfTwo(&exponent));
  EXPECT_EQ(exponent, 99u);
}

TEST_F(MediaTest, SquarePowersOfTwo) {
  // 96x96 is square but no power of two, so the answer is false, yet the exponent is written: 7,
  // as 128 is the next power above 96. 128x64 is not square, and nothing is written.
  const struct {
    const char* size;
    bool answer;
    u32 exponent;  // 99: left as it was
  } cases[] = {{"128x128", true, 7}, {"1x1", true, 0}, {"128x64", false, 99}, {"96x96", false, 7}, {"2x2", true, 1}};
  int n = 0;
  for (const auto& c : cases) {
    const std::string name = "square" + std::to_string(n++);
    const Bitmap bitmap = bitmapOf(name.c_str(), "image/png", convert(std::string("-size ") + c.size + " xc:red PNG24:-"));
    u32 exponent = 99;
    EXPECT_EQ(bitmap.isSquarePowerOfTwo(&exponent), c.answer) << c.size;
    EXPECT_EQ(exponent, c.exponent) << c.size;
  }
}

// The colour word (alpha, red, green, blue from the top byte down) a
// stored pixel of the format stands for: each channel field shifted up to
// eight bits with zero low bits, the set alpha bit of 5551 as 128, a
// missing alpha as 255.
u32 colourOfStored(int format, const u8* p, int x) {
  // Joins two bytes into a 16-bit pixel, low byte first, whatever the byte order of the machine.
  auto word16 = [&] { return (u32)(p[2 * x] | p[2 * x + 1] << 8); };
  auto argb = [](u32 a, u32 r, u32 g, u32 b) { return a << 24 | r << 16 | g << 8 | b; };
  switch (format) {
    case Image::FORMAT_565:
    case Image::FORMAT_565_SWAP: {
      // The fields lie at bits 0-4, 5-10 and 11-15. For the word 0xF800 the top field becomes 248,
      // so 565 yields 0xFF0000F8, with it as blue, and the swapped format 0xFFF80000, with it as
      // red.
      const u32 w = word16(), lo = (w & 31) << 3, g = (w >> 5 & 63) << 2, hi = (w >> 11 & 31) << 3;
      return format == Image::FORMAT_565 ? argb(255, lo, g, hi) : argb(255, hi, g, lo);
    }
    case Image::FORMAT_5551:
    case Image::FORMAT_5551_SWAP: {
      const u32 w = word16(), lo = (w & 31) << 3, g = (w >> 5 & 31) << 3, hi = (w >> 10 & 31) << 3;
      const u32 a = w & 0x8000 ? 128 : 0;
      return format == Image::FORMAT_5551 ? argb(a, lo, g, hi) : argb(a, hi, g, lo);
    }
    case Image::FORMAT_4444:
    case Image::FORMAT_4444_SWAP: {
      // A full four-bit field becomes 240 and not 255: the word 0xF00F in format 4444 yields
      // 0xF0F00000.
      const u32 w = word16(), lo = (w & 15) << 4, g = (w >> 4 & 15) << 4, hi = (w >> 8 & 15) << 4;
      const u32 a = (w >> 12 & 15) << 4;
      return format == Image::FORMAT_4444 ? argb(a, lo, g, hi) : argb(a, hi, g, lo);
    }
    case Image::FORMAT_888: return argb(255, p[3 * x], p[3 * x + 1], p[3 * x + 2]);
    case Image::FORMAT_888_SWAP: return argb(255, p[3 * x + 2], p[3 * x + 1], p[3 * x]);
    case Image::FORMAT_8888: return argb(p[4 * x + 3], p[4 * x], p[4 * x + 1], p[4 * x + 2]);
    case Image::FORMAT_8888_SWAP: return argb(p[4 * x + 3], p[4 * x + 2], p[4 * x + 1], p[4 * x]);
    case Image::FORMAT_GREY: return argb(255, p[x], p[x], p[x]);
    // The palette formats end up here. The export test takes their expected colours from its
    // palette and does not call this function for them.
    default: return 0;
  }
}

TEST_F(MediaTest, ExportedMapsOfEveryFormatPassPngcheckAndDecodeToTheirPixels) {
  const int width = 5, height = 3;
  const u32 palette[4] = {0xFF102030u, 0x80FF0000u, 0x00000000u, 0xFF00FF7Fu};
  // The fixed seed makes each run produce the same pixels, so a failure can be repeated.
  std::mt19937 random(28);
  // The loop steps through the ids as plain integers, so it relies on the format constants from
  // 565 to PAL4 being consecutive.
  for (int id = Image::FORMAT_565; id <= Image::FORMAT_PAL4; ++id) {
    SCOPED_TRACE(id);
    Image::Format* format = Image::getFormat(id);
    // This reference keeps the pixmap alive until the release after Bitmap::create(). The expected
    // colours are collected before then.
    Image::Pixmap* pixmap = Utils::retainObject(new Image::Pixmap(width, height, format));
    ASSERT_TRUE(pixmap->hasPixels());
    std::vector<u32> expected;
    if (Image::isPaletteFormatId(id)) {
      Image::IndexedColorFormat* indexed = static_cast<Image::IndexedColorFormat*>(format);
      for (int i = 0; i < 4; ++i) indexed->setPaletteEntry(i, palette[i]);
      for (int y = 0; y < height; ++y) {
        // Rows start a stride apart, which may be more than the bytes their pixels need.
        u8* row = pixmap->pixels() + y * pixmap->stride();
        for (int x = 0; x < width; ++x) {
          // Indexes stay within 0-3, the four palette entries set above.
          const u32 index = random() % 4;
          // PAL8 uses a byte per pixel, the other format packs two: even columns go in the low
          // half and odd ones in the high half, each write keeping the other half. Column 3 with
          // index 2 sets the high half of byte 1 to 2.
          if (id == Image::FORMAT_PAL8)
            row[x] = (u8)index;
          else
            row[x / 2] = (u8)(x % 2 ? (row[x / 2] & 0x0F) | index << 4 : (row[x / 2] & 0xF0) | index);
          expected.push_back(palette[index]);
        }
      }
    } else {
      for (int y = 0; y < height; ++y) {
        u8* row = pixmap->pixels() + y * pixmap->stride();
        // Fills just the bytes that hold pixels: at 16 bits, five pixels take 10 bytes. The
        // expected colours are then derived from these raw bytes.
        for (u32 i = 0; i < (u32)width * format->bitsPerPixel() / 8; ++i) row[i] = (u8)random();
        for (int x = 0; x < width; ++x) expected.push_back(colourOfStored(id, row, x));
      }
    }
    // Maps hold their rows bottom up; a PNG file top down.
    std::vector<u32> topDown;
    // Starts at the last stored row, so with height 3 the rows are appended in the order 2, 1, 0.
    for (int y = height - 1; y >= 0; --y)
      topDown.insert(topDown.end(), expected.begin() + y * width, expected.begin() + (y + 1) * width);
    const std::string name = "export" + std::to_string(id);
    const Bitmap bitmap = Bitmap::create(name.c_str(), pixmap, db);
    Utils::releaseObject(pixmap);
    ASSERT_TRUE(bitmap.isValid());
    EXPECT_EQ(bitmap.width(), (u32)width);
    EXPECT_EQ(bitmap.height(), (u32)height);
    EXPECT_EQ(bitmap.clipName(), name.c_str());
    // Creating a bitmap from a pixmap also creates a PNG clip of the same name, and this finds it.
    const Clip clip = Clip::find(name.c_str(), "image/png");
    ASSERT_TRUE(clip.isValid());
    std::string bytes(clip.size(), '\0');
    ASSERT_EQ(clip.read(0, &bytes[0], clip.size(), nullptr), ZY_OK);
    const std::string file = hostDir + "/" + name + ".png";
    std::ofstream(file, std::ios::binary) << bytes;
    EXPECT_EQ(std::system(("pngcheck -q '" + file + "' >/dev/null").c_str()), 0);
    // PIL is an independent decoder. The script packs each pixel with alpha in the top byte, then
    // red, green and blue, the same layout as the expected words, and prints them in decimal.
    const std::string decoded = commandOutput(
        "/usr/bin/python3 -c \"import sys; from PIL import Image; im=Image.open(sys.argv[1]).convert('RGBA'); "
        "print(' '.join('%d' % (a<<24|r<<16|g<<8|b) for (r,g,b,a) in im.getdata()))\" '" +
        file + "'");
    std::vector<u32> pixels;
    std::istringstream in(decoded);
    // If the script prints nothing, the list stays empty and the comparison below fails.
    for (u32 v; in >> v;) pixels.push_back(v);
    EXPECT_EQ(pixels, topDown);
  }
}

TEST_F(MediaTest, AFailedExportLeavesNothingBehind) {
  // One pixmap serves all the attempts below, so the test holds its own reference until the end.
  Image::Pixmap* pixmap = Utils::retainObject(new Image::Pixmap(4, 4, Image::getFormat(Image::FORMAT_888)));
  ASSERT_TRUE(Bitmap::create("once", pixmap, db).isValid());
  // The name is taken: no second clip.
  Utils::clearLastError();
  EXPECT_FALSE(Bitmap::create("once", pixmap, db).isValid());
  EXPECT_EQ(Utils::lastError(), ZY_E_NAME_EXISTS);
  // A bitmap of the name but no clip of it: the clip is not made.
  const Clip elsewhere = Clip::create("elsewhere", "image/png", db);
  ASSERT_TRUE(Bitmap::create("taken", elsewhere, db).isValid());
  EXPECT_FALSE(Bitmap::create("taken", pixmap, db).isValid());
  EXPECT_FALSE(Clip::find("taken", nullptr).isValid());
  // Nothing to encode: the clip made for it goes again.
  EXPECT_FALSE(Bitmap::create("empty", nullptr, db).isValid());
  EXPECT_FALSE(Clip::find("empty", nullptr).isValid());
  Utils::releaseObject(pixmap);
}

TEST_F(MediaTest, ANullPixmapIsRefusedAsABadArgument) {
  // The cast gives both list entries the type const char*. A bare nullptr would have a type of its
  // own, and the loop's list type could not be deduced.
  for (const char* name : {"nothing", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(name ? name : "(unnamed)");
    Utils::clearLastError();
    EXPECT_FALSE(Bitmap::create(name, nullptr, db).isValid());
    EXPECT_EQ(Utils::lastError(), ZY_E_INVALIDARG);
  }
  EXPECT_FALSE(Clip::find("nothing", nullptr).isValid());
}

// -------------------------------------------------------------------- fonts

TEST_F(MediaTest, MeasuringStrings) {
  const Font font = Font::create("measure", db);
  ASSERT_TRUE(font.isValid());
  EXPECT_EQ(font.ascender(), 0.0f);
  EXPECT_EQ(font.descender(), 0.0f);
  EXPECT_EQ(font.height(), 0.0f);
  // The first four numbers are the glyph's box, the fifth is how far the pen moves on. For "AA"
  // the second box starts at 11 and ends at 11 + 10 = 21, and the pen stops at 22.
  ASSERT_EQ(font.addGlyph('A', {0, 0, 10, 12, 11, 12}, {0, 0, 0.5f, 0.5f}), ZY_OK);
  // The height is the step between lines. In "A\nA" the second line starts at -14, and the total
  // height becomes 12 + 14 = 26.
  ASSERT_EQ(font.setHeight(14), ZY_OK);
  struct Case {
    const char* text;
    float rect[6];
  };
  const Case plain[] = {
      {"", {0, 0, 0, 0, 0, 0}},
      {"AA", {0, 0, 21, 12, 22, 12}},
      {"A\nA", {0, -14, 10, 12, 11, 26}},
      // A character without a glyph measures as nothing at the pen.
      {"AzA", {0, 0, 21, 12, 22, 12}},
  };
  for (const Case& c : plain) {
    // Filled with 9 so that the zeros for the empty string must really have been written.
    float out[6] = {9, 9, 9, 9, 9, 9};
    font.measureString(c.text, out);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(out[i], c.rect[i]) << c.text << " " << i;
  }
  // The offset of -2 moves the second glyph left, so the right edge goes from 21 to 19 and the pen
  // from 22 to 20.
  ASSERT_EQ(font.setKerning('A', 'A', {-2, 0}), ZY_OK);
  float out[6];
  font.measureString("AA", out);
  const float kerned[6] = {0, 0, 19, 12, 20, 12};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(out[i], kerned[i]) << i;
  // Unresolved: nothing written.
  float untouched[6] = {5, 5, 5, 5, 5, 5};
  Font().measureString("AA", untouched);
  EXPECT_EQ(untouched[2], 5.0f);
}

TEST_F(MediaTest, GlyphAndKerningLookUpsFollowAModelThroughRandomEdits) {
  const Font font = Font::create("model", db);
  std::map<u32, std::array<float, 10>> glyphs;
  std::map<std::pair<u32, u32>, std::array<float, 2>> kerning;
  std::mt19937 random(2028);
  for (int step = 0; step < 600; ++step) {
    // Codes fall in 30-69. With 600 steps over 40 codes, glyphs are bound to be replaced or
    // kerning pairs added many times, while most of the 1600 possible pairs stay absent.
    const u32 a = random() % 40 + 30, b = random() % 40 + 30;
    // Multiples of one eighth up to 124.875 are exact in a float. The divided texture coordinates
    // may round, but the font and the model receive the same rounded value.
    const float v = (float)(random() % 1000) / 8;
    if (random() % 2) {
      const float glyph[6] = {v, v + 1, v + 2, v + 3, v + 4, v + 5};
      const float uv[4] = {v / 2, v / 3, v / 4, v / 5};
      ASSERT_EQ(font.addGlyph(a, glyph, uv), ZY_OK);
      glyphs[a] = {glyph[0], glyph[1], glyph[2], glyph[3], glyph[4], glyph[5], uv[0], uv[1], uv[2], uv[3]};
    } else {
      ASSERT_EQ(font.setKerning(a, b, {v, -v}), ZY_OK);
      kerning[{a, b}] = {v, -v};
    }
  }
  // The look-ups reach beyond the codes used, below 30 and above 69, so misses on both sides are
  // tested.
  for (u32 a = 0; a < 80; ++a) {
    float glyph[6] = {7, 7, 7, 7, 7, 7}, uv[4] = {7, 7, 7, 7};
    const auto g = glyphs.find(a);
    ASSERT_EQ(font.glyph(a, glyph, uv), g != glyphs.end()) << a;
    float rect[6] = {7, 7, 7, 7, 7, 7};
    // The two look-ups treat a missing glyph differently: glyph() leaves its arguments as they
    // were, here 7, while glyphRect() overwrites its argument with zeros.
    font.glyphRect(a, rect);
    for (int i = 0; i < 6; ++i) {
      EXPECT_EQ(glyph[i], g != glyphs.end() ? g->second[i] : 7.0f) << a;
      EXPECT_EQ(rect[i], g != glyphs.end() ? g->second[i] : 0.0f) << a;
    }
    for (int i = 0; i < 4; ++i) EXPECT_EQ(uv[i], g != glyphs.end() ? g->second[6 + i] : 7.0f) << a;
    for (u32 b = 28; b < 72; ++b) {
      float offset[2] = {7, 7};
      const auto k = kerning.find({a, b});
      // The pair is looked up in the order it was set, so (a, b) and (b, a) are separate entries.
      // A miss leaves the offset untouched.
      ASSERT_EQ(font.kerning(a, b, offset), k != kerning.end()) << a << " " << b;
      if (k != kerning.end()) {
        EXPECT_TRUE(offset[0] == k->second[0] && offset[1] == k->second[1]);
      } else {
        EXPECT_TRUE(offset[0] == 7 && offset[1] == 7);
      }
    }
  }
}

TEST_F(MediaTest, FontNamesMetricsAndShader) {
  const Font font = Font::create("names", db);
  const Shader shader = Shader::create("glyphs", TextureEffect(), db);
  EXPECT_STREQ(font.familyName(), "");
  ASSERT_EQ(font.setFamilyName("Sans"), ZY_OK);
  ASSERT_EQ(font.setStyleName("Bold"), ZY_OK);
  ASSERT_EQ(font.setAscender(9.5f), ZY_OK);
  ASSERT_EQ(font.setDescender(-2.5f), ZY_OK);
  ASSERT_EQ(font.setShader(shader), ZY_OK);
  EXPECT_STREQ(font.familyName(), "Sans");
  EXPECT_STREQ(font.styleName(), "Bold");
  EXPECT_EQ(font.ascender(), 9.5f);
  EXPECT_EQ(font.descender(), -2.5f);
  EXPECT_EQ(font.shader(), shader);
  ASSERT_EQ(font.setShader(Shader()), ZY_OK);
  EXPECT_FALSE(font.shader().isValid());
  EXPECT_FALSE(Font::create("names", db).isValid());
  EXPECT_EQ(Utils::lastError(), ZY_E_NAME_EXISTS);
  EXPECT_EQ(Font("names"), font);
  // A null handle yields an empty string and not a null pointer, so the result can be compared
  // directly.
  EXPECT_STREQ(Font().familyName(), "");
}

}  // namespace
