// The class linker's template instances and native names, and the class
// loader's files and templates.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "jclass_support.h"
#include "kernel/store/jclink.h"
#include "kernel/store/jcloader.h"
#include "kernel/store/jdparse.h"
#include "kernel/store/oid.h"
#include "kernel/store/storei.h"
#include "kernel/store/vol.h"
#include "support/allocsweep.h"
#include "utils/result.h"
#include "sys/ps2/sysplatform.h"
#include "sys/ps2/sysstartup.h"

namespace {

// Pairs come out in the map's own index order, not the order of the parameter list: for "class
// T,int N" the N pair is expected before the T pair. Each pair ends in a space, so expected
// strings end in one too.
std::string mapText(const JCLinker& linker) {
  std::string out;
  for (u32 i = 0; i < linker.templateMap().count(); ++i) {
    out += linker.templateMap()[i].key.cStr();
    out += "=";
    out += linker.templateMap()[i].value.cStr();
    out += " ";
  }
  return out;
}

// Gives each test its own class index and a capture of each of three log levels. Captured lines
// pile up through a test, so a check on what one step logged has to compare counts, while saw()
// only tells that a line came at some time.
class LinkerTest : public ::testing::Test {
protected:
  void SetUp() override {
    errors = jcCapture(Utils::LOG_ERROR);
    warnings = jcCapture(Utils::LOG_WARNING);
    info = jcCapture(Utils::LOG_INFO);
  }
  void TearDown() override { index.clear(); }
  ClassIndex index;
  JCCapture* errors = nullptr;
  JCCapture* warnings = nullptr;
  JCCapture* info = nullptr;
};

TEST_F(LinkerTest, TrueClassNames) {
  // Marks in front of the type move behind it in the order written: "*&b" is the letter b for
  // unsigned char, then "*&". The mark @ wraps the name in ZytOIDRef<> instead. The word "true" is
  // turned into 1 even inside a longer name, so "foo_true" gives "foo_1"; this undoes the Ltrue;
  // that typeToDescriptor makes of a template argument 1.
  const struct {
    const char* descriptor;
    const char* name;
  } cases[] = {
      {"123", "123"},
      {"", ""},
      {"LZytGeom;", "ZytGeom"},
      {"@LZytGeom;", "ZytOIDRef<ZytGeom>"},
      {"*LZytGeom;", "ZytGeom*"},
      {"&I", "int&"},
      {"*&b", "unsigned char*&"},
      {"LP<LZytGeom;,1>;", "P<ZytGeom,1>"},
      {"LP<LR<LA;,LB;>;,LC;>;", "P<R<A,B>,C>"},
      {"LZytStorable<LGenRecord;>;", "ZytStorable<GenRecord>"},
      {"Lfoo_true;", "foo_1"},
      {"J", ""},
  };
  // The descriptor is printed on failure, since the cases share one loop and the name alone may be
  // empty.
  for (const auto& c : cases) EXPECT_STREQ(trueClassName(String(c.descriptor)).cStr(), c.name) << c.descriptor;
  // An unknown type letter answers an empty name, just as an empty descriptor does, so the error
  // line is what tells the two apart.
  EXPECT_TRUE(errors->saw("trueClassName, unknown type J"));
  // What the walker makes of a native type name, the name gives back.
  EXPECT_STREQ(JDParser::typeToDescriptor("P<ZytGeom, 1>").cStr(), "LP<LZytGeom;,Ltrue;>;");
  // The signed or unsigned kind is carried by the letter alone, and the optional "int" at the end
  // of a type name adds nothing to it.
  EXPECT_STREQ(JDParser::typeToDescriptor("unsigned long int").cStr(), "j");
  EXPECT_STREQ(JDParser::typeToDescriptor("short int").cStr(), "S");
  EXPECT_STREQ(JDParser::typeToDescriptor("bool").cStr(), "Z");
}

TEST_F(LinkerTest, TemplateArgumentMaps) {
  JCLinker linker;
  // The map column is what the linker holds after the call, even a failed one: with two parameters
  // and one argument, T is already mapped when the call fails. Surplus arguments are ignored and a
  // missing closing bracket is accepted. A default is taken over as written, so "class U=D" maps
  // to a bare D, without L and semicolon. A key is "L", the parameter's name and ";", the form in
  // which member descriptors mention it.
  const struct {
    const char* parameters;
    const char* instance;
    ZyResult result;
    const char* map;
  } cases[] = {
      {"class T,class U", "P<LZytGeom;,LZytMesh;>", ZY_OK, "LT;=LZytGeom; LU;=LZytMesh; "},
      {"class T,class U", "P<LR<LA;,LB;>;,LC;>", ZY_OK, "LT;=LR<LA;,LB;>; LU;=LC; "},
      {"class T,int N", "P<LZytGeom;,1>", ZY_OK, "LN;=1 LT;=LZytGeom; "},
      {"class T, class U", "P<LA;,LB;>", ZY_OK, "LT;=LA; Lclass U;=LB; "},
      {"class T,class U=D", "P<LA;>", ZY_OK, "LT;=LA; LU=D; "},
      {"class T,class U", "P<LA;>", ZY_E_FAIL, "LT;=LA; "},
      {"class T", "P<LA;,LB;,LC;>", ZY_OK, "LT;=LA; "},
      {"class T,class U", "P<LA;,LB;", ZY_OK, "LT;=LA; LU;=LB; "},
  };
  // One linker serves all the cases, so each expected map also shows that a call starts from an
  // empty map and keeps no pair of the case before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.instance);
    EXPECT_EQ(linker.mapTemplateArguments(String(c.parameters), String(c.instance)), c.result);
    EXPECT_EQ(mapText(linker), c.map);
  }
  // Comes from the sixth case, the one with fewer arguments than parameters.
  EXPECT_TRUE(errors->saw("createTemplateMap, P<LA;> template instance class mismatch."));

  // Mapped anew because the last case left T and U standing for LA; and LB;.
  linker.mapTemplateArguments(String("class T,class U"), String("P<LZytGeom;,LZytMesh;>"));
  String text("LT;");
  // The text is changed in place, and the result tells whether a parameter was replaced.
  EXPECT_TRUE(linker.substituteParameters(text));
  EXPECT_STREQ(text.cStr(), "LZytGeom;");
  // Marks before the parameter stay: only "LU;" is exchanged, which gives "*LZytMesh;".
  text = "*LU;";
  EXPECT_TRUE(linker.substituteParameters(text));
  EXPECT_STREQ(text.cStr(), "*LZytMesh;");
  // No parameter occurs here, so the answer is false and the text stays as it was.
  text = "[4I";
  EXPECT_FALSE(linker.substituteParameters(text));
  EXPECT_STREQ(text.cStr(), "[4I");

  // A class without a signature is refused as no template, whatever the instance's name looks
  // like.
  ZytOIDRef<> notTemplate = addClass(index, "Plain", nullptr, {{"I", "a", 0}});
  EXPECT_EQ(linker.createTemplateMap(notTemplate, String("Plain<LA;>")), ZY_E_FAIL);
  EXPECT_TRUE(errors->saw("createTemplateMap, class Plain<LA;> is not a template."));
  // The signature needs its angle brackets: "class T" is illegal where the other tests file
  // "<class T,class U>". The bare form is what mapTemplateArguments takes.
  ZytOIDRef<> illegal = addClass(index, "Bad", nullptr, {}, {}, "class T");
  EXPECT_EQ(linker.createTemplateMap(illegal, String("Bad<LA;>")), ZY_E_FAIL);
  EXPECT_TRUE(errors->saw("JCLinker, illegal template class T"));
}

TEST_F(LinkerTest, InstantiatedTemplateGetsItsNameAndDescription) {
  addClass(index, "GenInnerT", nullptr, {{"I", "a", 0}, {"D", "b", 0}});
  // The parameters appear bare, behind a pointer mark, inside a method's parentheses and nested
  // two deep in the superclass text, so that one instance covers each place where they must be
  // replaced.
  ZytOIDRef<> tmpl = addClass(index, "Holder", "LZytStorable<LHolder<LT;,LU;>;>; LT;",
                              {{"LT;", "first", 0}, {"*LU;", "second", 0}, {"I", "n", 0},
                               {"LT;", "shared", JCF_STATIC}},
                              {{"(LU;)V", "set", JCF_VIRTUAL}}, "<class T,class U>");
  JCLinker linker;
  linker.setIndex(&index);
  const String name("Holder<LGenInnerT;,LPlainU;>");
  // The map for this instance is made before the instance itself; a linker holds one map at a
  // time, so another mapping in between would replace these arguments.
  ASSERT_EQ(linker.createTemplateMap(tmpl, name), ZY_OK);
  ZytOIDRef<> made = linker.instantiateTemplate(tmpl, name);
  ASSERT_FALSE(made.isNull());
  ZytMetaObject* meta = instanceOf(made);
  ASSERT_NE(meta, nullptr);
  EXPECT_STREQ(meta->className().cStr(), name.cStr());
  // Without a signature the instance is not itself taken for a template later.
  EXPECT_FALSE(meta->hasSignatureAttribute());
  // Not stale means the bytes already match the changed members, which is why they can be parsed
  // below without calling toBytes() first.
  EXPECT_FALSE(meta->isStale());
  EXPECT_STREQ(meta->field(0)->descriptor().cStr(), "LGenInnerT;");
  EXPECT_STREQ(meta->field(1)->descriptor().cStr(), "*LPlainU;");
  EXPECT_STREQ(meta->field(2)->descriptor().cStr(), "I");
  EXPECT_STREQ(meta->field(3)->descriptor().cStr(), "LT;");  // static fields are left
  EXPECT_STREQ(meta->method(0)->descriptor().cStr(), "(LPlainU;)V");
  EXPECT_STREQ(meta->superClassName().cStr(), "LZytStorable<LHolder<LGenInnerT;,LPlainU;>;>; LGenInnerT;");
  // Filed in the index under the instance's name; the template is unchanged.
  EXPECT_EQ(index.findByName(name), made);
  // The template has to keep its parameters, since the same one is instantiated again below with
  // other arguments.
  EXPECT_STREQ(instanceOf(tmpl)->field(0)->descriptor().cStr(), "LT;");
  // Its bytes parse again to the same description.
  JavaClass again(static_cast<const OID*>(nullptr));
  ASSERT_EQ(again.setBytes(meta->bytes(), meta->byteLength()), ZY_OK);
  EXPECT_STREQ(again.className().cStr(), name.cStr());
  EXPECT_STREQ(again.field(1)->text().cStr(), "public *LPlainU; second");

  // Resolving a descriptor instantiates what the index lacks.
  bool created = false;
  // The array prefix "[2" is passed over and the class behind it is resolved. T and U are both
  // GenInnerT this time, so the name differs from the first instance and a new one must be made.
  ZytOIDRef<> viaDescriptor =
      linker.resolveDescriptorClass(String("[2LHolder<LGenInnerT;,LGenInnerT;>;"), created);
  EXPECT_TRUE(created);
  ASSERT_FALSE(viaDescriptor.isNull());
  EXPECT_STREQ(instanceOf(viaDescriptor)->className().cStr(), "Holder<LGenInnerT;,LGenInnerT;>");
  // The flag is still true from the call before, so the check after this one shows that the call
  // also writes false when the class was there already.
  EXPECT_EQ(linker.resolveDescriptorClass(String("LGenInnerT;"), created), index.findByName(String("GenInnerT")));
  EXPECT_FALSE(created);
  // Only the part before the bracket is looked up as a template, so the warning names Missing
  // without its arguments.
  EXPECT_TRUE(linker.resolveDescriptorClass(String("LMissing<LA;>;"), created).isNull());
  EXPECT_TRUE(warnings->saw("Link can't find template Missing"));
  EXPECT_TRUE(linker.resolveDescriptorClass(String("LNowhere;"), created).isNull());
  EXPECT_TRUE(warnings->saw("Link can't find class Nowhere"));
  // A method descriptor names no single class and resolves to null.
  EXPECT_TRUE(linker.resolveDescriptorClass(String("(LA;)I"), created).isNull());
}

TEST_F(LinkerTest, LinkingRewritesFieldsToClassIds) {
  ZytOIDRef<> innerRef = addClass(index, "GenInnerT", nullptr, {{"I", "a", 0}, {"D", "b", 0}});
  addClass(index, "Holder", nullptr, {{"LT;", "first", 0}, {"*LU;", "second", 0}}, {}, "<class T,class U>");
  // Each field meets a different rule: a count used by another field, a counted pointer to a known
  // class, a template instance still to be made, a transient field that linking passes over, and a
  // class that cannot be found.
  ZytOIDRef<> linked = addClass(index, "Linked", nullptr,
                                {{"I", "n", 0},
                                 {"*(n)LGenInnerT;", "items", 0},
                                 {"LHolder<LGenInnerT;,LGenInnerT;>;", "h", 0},
                                 {"LGenInnerT;", "keep", JCF_TRANSIENT},
                                 {"LMissingX;", "m", 0}});
  JCLinker linker;
  linker.setIndex(&index);
  bool changed = false;
  EXPECT_EQ(linker.linkOne(linked, &changed), ZY_OK);
  EXPECT_TRUE(changed);
  // GenInnerT was in the index already and is not queued, although two of the fields lead to it.
  ASSERT_EQ(linker.queue().count(), 2u);  // the class and the instance it made
  ZytMetaObject* meta = instanceOf(linked);
  // The next field's "*(n)" refers to this one by name, so dropping the name would leave the count
  // without its field.
  EXPECT_STREQ(meta->field(0)->name(), "n");  // a count keeps its name
  EXPECT_EQ(meta->field(1)->flags() & JCF_TYPELINKED, JCF_TYPELINKED);
  // The class id takes the place of the class name while the marks and the count in front stay.
  // The closing semicolon goes as well.
  const std::string expected = std::string("*(n)L") + OID::toString(innerRef.oid()).cStr();
  EXPECT_EQ(meta->field(1)->descriptor().cStr(), expected);
  EXPECT_EQ(meta->field(1)->name(), nullptr);
  EXPECT_STREQ(meta->field(3)->name(), "keep");
  EXPECT_STREQ(meta->field(3)->descriptor().cStr(), "LGenInnerT;");
  // A field whose class is missing loses its name too, but keeps its descriptor and gets no
  // typelinked flag.
  EXPECT_EQ(meta->field(4)->name(), nullptr);
  EXPECT_STREQ(meta->field(4)->descriptor().cStr(), "LMissingX;");
  EXPECT_TRUE(warnings->saw("Link can't find class MissingX"));
  EXPECT_FALSE(index.findByName(String("Holder<LGenInnerT;,LGenInnerT;>")).isNull());
  // A typelinked field finds its class by id, whatever its name.
  ZytOIDRef<> reader = addClass(index, "Reader", nullptr, {{"I", "x", 0}});
  FieldInfo* byId = new FieldInfo(instanceOf(reader));
  byId->setFlags(JCF_PUBLIC | JCF_TYPELINKED);
  byId->setDescriptor((std::string("L") + OID::toString(innerRef.oid()).cStr() + ";").c_str());
  instanceOf(reader)->addField(byId);
  JDParser walker(instanceOf(reader), nullptr, nullptr, nullptr);
  ASSERT_EQ(walker.walkClass(), ZY_OK);
  // The int x takes bytes 0 to 4. GenInnerT holds a double, so it starts at 8: its int at 8, its
  // double at 16, ending at 24.
  EXPECT_EQ(walker.offset(), 24u);
}

// Takes a description back out of the test's index.
void unfile(ClassIndex& index, const ZytOIDRef<>& ref, const char* name) {
  hostmem::Scope test;
  // Both maps must lose the entry. One left behind by name would be found by the next run of a
  // sweep, which would then not make the class again.
  index.byId.erase(ref.oid());
  index.byName.erase(name);
  ref->setOwner(nullptr);
}

// A member as the linker may leave it.
std::string memberState(FieldInfo* f) {
  // Flags, descriptor and name in one string let a whole member be compared at once. A null name
  // gets a text of its own, because a std::string cannot be built from a null pointer.
  std::string out = std::to_string(f->flags()) + " " + f->descriptor().cStr() + " ";
  return out + (f->name() ? f->name() : "<unnamed>");
}

// The link of one class with each request refused in turn: the class
// linked whole, or out of memory with every field as it was (no field
// dropped from the link, no name dropped, no class said missing that is
// there). The field pass once dropped a failure: a field left unlinked and
// nameless, or a count field stripped of its name.
TEST_F(LinkerTest, AClassIsLinkedWholeOrLeftAsItWas) {
  const ZytOIDRef<> innerRef = addClass(index, "GenInnerT", nullptr, {{"I", "a", 0}, {"D", "b", 0}});
  addClass(index, "Holder", nullptr, {{"LT;", "first", 0}, {"*LU;", "second", 0}}, {}, "<class T,class U>");
  const std::vector<FieldDef> fields = {{"I", "n", 0},
                                        {"*(n)LGenInnerT;", "items", 0},
                                        {"LHolder<LGenInnerT;,LGenInnerT;>;", "h", 0},
                                        {"LGenInnerT;", "keep", JCF_TRANSIENT},
                                        {"LMissingX;", "m", 0}};
  const char* instanceName = "Holder<LGenInnerT;,LGenInnerT;>";
  const std::string inner = OID::toString(innerRef.oid()).cStr();
  Utils::raiseError(ZY_E_OUTOFMEMORY);
  allocsweep::sweep("class link", [&](const allocsweep::Run& run) {
    // Counted before the link, since lines of earlier runs are still in the capture. The warning
    // about MissingX is left out of the count because that class really is missing.
    const size_t missing = linesSeen(warnings, {"Link can't find class GenInnerT", "Link can't find template"});
    ZytOIDRef<> linked;
    std::vector<std::string> before;
    {
      // Each run links a fresh class, and the making of it is exempt from refusal so that the
      // refused request falls within the link.
      allocsweep::Unrefused setUp;
      linked = addClass(index, "Linked", nullptr, fields);
      for (u32 i = 0; i < instanceOf(linked)->fieldCount(); ++i) before.push_back(memberState(instanceOf(linked)->field(i)));
    }
    ZyResult r;
    bool changed = false;
    {
      // The linker lives only in this block, so it is gone, with its queue, before the class is
      // checked.
      JCLinker linker;
      linker.setIndex(&index);
      r = linker.linkOne(linked, &changed);
      run.recover();
    }
    ZytMetaObject* meta = instanceOf(linked);
    ASSERT_EQ(meta->fieldCount(), fields.size());
    EXPECT_EQ(linesSeen(warnings, {"Link can't find class GenInnerT", "Link can't find template"}), missing);
    // The class itself linked whole, or not at all; a failure may come
    // from the instance it made, linked after it.
    const bool whole = memberState(meta->field(1)) != before[1];
    // The flag has to agree with the class even when the call failed, so a caller can rely on it
    // after an error.
    EXPECT_EQ(changed, whole);
    if (r != ZY_OK) {
      EXPECT_EQ(r, ZY_E_OUTOFMEMORY);
    } else {
      EXPECT_TRUE(whole);
    }
    if (!whole) {
      for (u32 i = 0; i < fields.size(); ++i) EXPECT_EQ(memberState(meta->field(i)), before[i]) << i;
    } else {
      // Compared as the exact flags, so a stray extra flag would show as well.
      const std::string typelinked = std::to_string(JCF_PUBLIC | JCF_TYPELINKED);
      EXPECT_EQ(memberState(meta->field(0)), before[0]) << "a count keeps its name";
      EXPECT_EQ(memberState(meta->field(1)), typelinked + " *(n)L" + inner + " <unnamed>");
      const ZytOIDRef<> instance = index.findByName(String(instanceName));
      ASSERT_FALSE(instance.isNull());
      EXPECT_EQ(memberState(meta->field(2)), typelinked + " L" + OID::toString(instance.oid()).cStr() + " <unnamed>");
      EXPECT_EQ(memberState(meta->field(3)), before[3]);
      EXPECT_EQ(memberState(meta->field(4)), std::to_string(JCF_PUBLIC) + " LMissingX; <unnamed>");
    }
    // The bytes say what the fields do.
    if (meta->isStale()) {
      EXPECT_EQ(meta->toBytes(), ZY_OK);
    }
    JavaClass again(static_cast<const OID*>(nullptr));
    ASSERT_EQ(again.setBytes(meta->bytes(), meta->byteLength()), ZY_OK);
    for (u32 i = 0; i < fields.size(); ++i) EXPECT_EQ(memberState(again.field(i)), memberState(meta->field(i))) << i;
    const ZytOIDRef<> instance = index.findByName(String(instanceName));
    // The instance may exist even when the link failed. It is taken out so that each run starts
    // with only GenInnerT and Holder in the index and has to instantiate again.
    if (!instance.isNull()) unfile(index, instance, instanceName);
    unfile(index, linked, "Linked");
  });
}

// Adds a temporary directory that stands as host0, with a "classes" folder inside for the loader
// to read from.
class LoaderTest : public LinkerTest {
protected:
  void SetUp() override {
    LinkerTest::SetUp();
    sysStartupReset();
    // mkdtemp replaces the six X characters in place, so it needs a writable string, and the name
    // is copied to dir only after it succeeded.
    std::string templ = ::testing::TempDir() + "jcloaderXXXXXX";
    ASSERT_NE(mkdtemp(&templ[0]), nullptr);
    dir = templ;
    ASSERT_EQ(mkdir((dir + "/classes").c_str(), 0755), 0);
    // Set before sysStartup(), so that the device is brought up with this test's directory. The
    // last argument replaces the value an earlier test left in the environment.
    setenv("ZY_HOST0_DIR", dir.c_str(), 1);
    sysStartup("");
  }
  void TearDown() override {
    // The index is emptied first, then the system is reset, and the directory goes last, once
    // nothing should be using its files.
    LinkerTest::TearDown();
    sysStartupReset();
    std::error_code ignored;
    // The overload with an error code does not throw, so a directory that cannot be removed does
    // not fail the test.
    std::filesystem::remove_all(dir, ignored);
  }
  void writeClass(const std::string& path, ZytMetaObject* meta) {
    // Opened as binary so that no byte of the class is translated on the way out.
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(meta->bytes()), meta->byteLength());
  }
  bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
  }
  std::string dir;
};

TEST_F(LoaderTest, ImportsClassFilesAndTemplates) {
  // The class is built in an index of its own, so the index under test does not know it and the
  // loader has to read the file.
  ClassIndex scratch;
  ZytOIDRef<> geom = addClass(scratch, "ZytGeomX", nullptr, {{"I", "a", 0}, {"F", "b", 0}});
  writeClass(dir + "/classes/ZytGeomX.class", instanceOf(geom));
  addClass(index, "P", nullptr, {{"LT;", "t", 0}, {"I", "n", 0}}, {}, "<class T,int N>");

  // Imported classes go to the store's target volume.
  ObjectStore* store = ObjectStore::instance();
  VolumeHeader* target = nullptr;
  ASSERT_EQ(store->openVolume(String("host0:target.zy"), 4, 1, 7, &target), ZY_OK);
  JCLoader loader(&index, String("host0:classes"));
  ZytOIDRef<> loaded = loader.find(String("ZytGeomX"));
  ASSERT_FALSE(loaded.isNull());
  EXPECT_STREQ(instanceOf(loaded)->className().cStr(), "ZytGeomX");
  EXPECT_STREQ(instanceOf(loaded)->field(1)->descriptor().cStr(), "F");
  EXPECT_EQ(info->countOf("Imported ZytGeomX"), 1u);
  EXPECT_EQ(store->volumeOf(loaded), target);
  VolumeHeader* in = nullptr;
  EXPECT_EQ(store->findNamed(String("ZytGeomX"), &in), loaded);
  EXPECT_EQ(in, target);
  // The import is filed with the store and its target volume, not in the index that was given to
  // the loader.
  EXPECT_TRUE(index.findByName(String("ZytGeomX")).isNull());

  ZytOIDRef<> instance = loader.find(String("P<LZytGeomX;,1>"));
  ASSERT_FALSE(instance.isNull());
  EXPECT_STREQ(instanceOf(instance)->field(0)->descriptor().cStr(), "LZytGeomX;");
  // The class argument was loaded; the value argument loads nothing.
  EXPECT_EQ(info->countOf("Imported ZytGeomX"), 2u);
  EXPECT_FALSE(warnings->saw("Can't find 1"));

  EXPECT_TRUE(loader.find(String("Q<LZytGeomX;>")).isNull());
  EXPECT_TRUE(warnings->saw("Can't find Q"));
  EXPECT_TRUE(warnings->saw("JCLoader, Cannot locate class Q"));
  // As with the argument map, an instance name without its closing bracket still loads.
  EXPECT_FALSE(loader.find(String("P<LZytGeomX;,1")).isNull());
  EXPECT_FALSE(warnings->saw("Failed to import"));

  // Without a target volume the description is answered, not stored.
  store->closeVolume(target);
  ZytOIDRef<> loose = loader.find(String("ZytGeomX"));
  ASSERT_FALSE(loose.isNull());
  EXPECT_TRUE(warnings->saw("Failed to import ZytGeomX"));
  // No owner means that neither an index nor a volume holds the description; this reference does.
  EXPECT_EQ(loose->owner(), nullptr);
  // The fixture's TearDown() empties only its own index.
  scratch.clear();
}

// A class loaded with each request refused in turn, from its file and as
// a template's instance: the description whole, or out of memory; a load
// that found no memory says no class is missing and files nothing short.
// (It said "Can't find" the class, and filed a description whose read had
// failed.)
TEST_F(LoaderTest, AClassLoadedWithoutMemoryIsNoMissingClass) {
  ClassIndex scratch;
  ZytOIDRef<> geom = addClass(scratch, "ZytGeomX", nullptr, {{"I", "a", 0}, {"F", "b", 0}});
  writeClass(dir + "/classes/ZytGeomX.class", instanceOf(geom));
  addClass(index, "P", nullptr, {{"LT;", "t", 0}, {"I", "n", 0}}, {}, "<class T,int N>");
  JCLoader loader(&index, String("host0:classes"));
  const struct {
    const char* name;
    std::vector<std::string> descriptors;
  } cases[] = {{"ZytGeomX", {"I", "F"}}, {"P<LZytGeomX;,1>", {"LZytGeomX;", "I"}}};
  Utils::raiseError(ZY_E_OUTOFMEMORY);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const String name(c.name);
    // Kept for good from a first load on (the file layer's own tables).
    {
      const ZytOIDRef<> first = loader.find(name);
      ASSERT_FALSE(first.isNull());
      // A class read from its file has no owner here, since no target volume is open. Only the
      // template's instance is filed in the index and must be taken out, or the sweep would find
      // it instead of loading it.
      if (first->owner() == &index) unfile(index, first, c.name);
    }
    allocsweep::sweep("class load", [&](const allocsweep::Run& run) {
      const size_t missing = linesSeen(warnings, {"Can't find", "Cannot locate"});
      // Opened outside the inner block and read after it, when the found reference has been let
      // go, so whatever is still counted was kept by the load.
      allocsweep::HeapBalance balance;
      {
        // Cleared so that the code read below comes from this load and not from an earlier one.
        Utils::clearLastError();
        const ZytOIDRef<> found = loader.find(name);
        run.recover();
        EXPECT_EQ(linesSeen(warnings, {"Can't find", "Cannot locate"}), missing)
            << (warnings->lines.empty() ? "" : warnings->lines.back());
        if (found.isNull()) {
          // A null answer is accepted only in a run that got as far as its refused request;
          // otherwise the load had no reason to fail.
          EXPECT_TRUE(run.reached());
          EXPECT_EQ(Utils::lastError(), ZY_E_OUTOFMEMORY);
        } else {
          ZytMetaObject* meta = instanceOf(found);
          EXPECT_STREQ(meta->className().cStr(), c.name);
          ASSERT_EQ(meta->fieldCount(), c.descriptors.size());
          for (u32 i = 0; i < meta->fieldCount(); ++i) {
            // Guards the next line, as a description cut short could have an empty place among its
            // fields.
            ASSERT_NE(meta->field(i), nullptr);
            EXPECT_EQ(meta->field(i)->descriptor().cStr(), c.descriptors[i]);
          }
          if (found->owner() == &index) unfile(index, found, c.name);
        }
      }
      EXPECT_EQ(balance.kept(), 0);
    });
  }
  scratch.clear();
}

// A volume's classes linked with each request refused in turn (members
// stripped to the layout, fields linked, the alignment noted): each class
// as it was imported, or linked whole; its alignment noted whole or not at
// all; the bytes say the same. The pass once went on past a failure and
// answered success.
TEST_F(LoaderTest, AVolumesClassesAreLinkedWholeOrLeftAsTheyWere) {
  ClassIndex scratch;
  writeClass(dir + "/classes/LinkInner.class",
             instanceOf(addClass(scratch, "LinkInner", nullptr, {{"I", "a", 0}, {"D", "b", 0}})));
  // The static field and "step" are there to be stripped from the layout, while the method
  // "~LinkOuter" must stay.
  writeClass(dir + "/classes/LinkOuter.class",
             instanceOf(addClass(scratch, "LinkOuter", nullptr,
                                 {{"I", "n", 0}, {"*(n)LLinkInner;", "items", 0}, {"I", "shared", JCF_STATIC}},
                                 {{"()V", "step", 0}, {"()V", "~LinkOuter", 0}})));
  scratch.clear();
  ObjectStore* store = ObjectStore::instance();
  // One class's members and attributes, as the test reads them.
  const auto members = [](ZytMetaObject* meta) {
    std::vector<std::string> out;
    for (u32 i = 0; i < meta->fieldCount(); ++i) out.push_back(memberState(meta->field(i)));
    for (u32 i = 0; i < meta->methodCount(); ++i) out.push_back("method " + memberState(meta->method(i)));
    out.push_back("alignment " + std::string(meta->attributeValue("alignment").cStr()));
    return out;
  };
  int volumeNumber = 0;
  Utils::raiseError(ZY_E_OUTOFMEMORY);
  allocsweep::sweep("volume link", [&](const allocsweep::Run& run) {
    VolumeHeader* volume = nullptr;
    ZytOIDRef<> inner, outer;
    std::vector<std::string> outerBefore;
    // A new file name for each run, so no run opens a volume that an earlier one has linked.
    const std::string file = "link" + std::to_string(volumeNumber++) + ".zy";
    {
      allocsweep::Unrefused setUp;
      ASSERT_EQ(store->openVolume(String(("host0:" + file).c_str()), 4, 1, 7, &volume), ZY_OK);
      // The loader works on the volume's own index, the same one the linker is given below, so
      // linkAll() meets both imported classes.
      JCLoader loader(volume->index(), String("host0:classes"));
      loader.setVolume(volume);
      inner = loader.find(String("LinkInner"));
      outer = loader.find(String("LinkOuter"));
      ASSERT_FALSE(inner.isNull());
      ASSERT_FALSE(outer.isNull());
      outerBefore = members(instanceOf(outer));
    }
    ZyResult r;
    {
      JCLinker linker;
      linker.setIndex(volume->index());
      r = linker.linkAll();
      run.recover();
    }
    // Holds to the end of the run, so the checks, the rewriting of the bytes and the closing of
    // the volume are not refused memory.
    allocsweep::Unrefused checks;
    if (r != ZY_OK) {
      EXPECT_EQ(r, ZY_E_OUTOFMEMORY);
    }
    ZytMetaObject* meta = instanceOf(outer);
    const std::vector<std::string> after = members(meta);
    const std::string typelinked = std::to_string(JCF_PUBLIC | JCF_TYPELINKED);
    const std::string linkedItems = typelinked + " *(n)L" + OID::toString(inner.oid()).cStr() + " <unnamed>";
    // Stripped (the static field and the plain method gone) and linked, or
    // stripped only, or untouched; the alignment only on a linked class.
    const std::vector<std::string> stripped = {outerBefore[0], outerBefore[1], outerBefore[4], "alignment "};
    const std::vector<std::string> linked = {outerBefore[0], linkedItems, outerBefore[4], "alignment "};
    std::vector<std::string> aligned = linked;
    aligned.back() = "alignment 8";
    // Success allows only the final state. After a failure each step may have been reached or not,
    // but a mixture, such as a linked field beside an unstripped member, matches none of the four.
    if (r == ZY_OK) {
      EXPECT_EQ(after, aligned);
    } else {
      EXPECT_TRUE(after == outerBefore || after == stripped || after == linked || after == aligned)
          << ::testing::PrintToString(after);
    }
    if (meta->isStale()) {
      EXPECT_EQ(meta->toBytes(), ZY_OK);
    }
    ZytMetaObject again;
    ASSERT_EQ(again.setBytes(meta->bytes(), meta->byteLength()), ZY_OK);
    EXPECT_EQ(members(&again), after);
    // Both references are given up before the volume that holds their classes is closed.
    inner.release();
    outer.release();
    store->closeVolume(volume);
    std::remove((dir + "/" + file).c_str());
  });
}

TEST_F(LoaderTest, NamesStayInsideTheDirectoryAndCreateNothing) {
  // A class file outside the loader's directory, and a device path.
  ClassIndex scratch;
  // The file really exists one level above "classes", so a null answer for "../Outside" shows that
  // the name was refused, not that the file was missing.
  ZytOIDRef<> outside = addClass(scratch, "Outside", nullptr, {{"I", "a", 0}});
  writeClass(dir + "/Outside.class", instanceOf(outside));
  JCLoader loader(&index, String("host0:classes"));
  for (const char* name : {"../Outside", "host0:Outside", "/tmp/Outside", "..\\Outside", "..", ""}) {
    SCOPED_TRACE(name);
    // An empty path is the refusal. It covers parent steps with either slash, a device prefix, an
    // absolute path, a bare ".." and an empty name.
    EXPECT_TRUE(loader.classFilePath(String(name)).isEmpty());
    EXPECT_TRUE(loader.find(String(name)).isNull());
  }
  EXPECT_STREQ(loader.classFilePath(String("Inside")).cStr(), "host0:classes/Inside.class");
  // A missing class is reported and leaves no file behind.
  EXPECT_TRUE(loader.find(String("ZytGeom")).isNull());
  EXPECT_TRUE(warnings->saw("Can't find ZytGeom"));
  EXPECT_FALSE(exists(dir + "/classes/ZytGeom.class"));
  // Failed lookups must leave nothing interned in the index either.
  EXPECT_EQ(index.interned, 0);
  scratch.clear();
}

}  // namespace
