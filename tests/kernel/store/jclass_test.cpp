// Class descriptions in class-file form: real class files made by javac,
// checked against javap's reading of them; rebuilds after edits; corrupt
// bytes.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ee/allocfail.h"
#include "jclass_support.h"
#include "kernel/store/dstream.h"
#include "kernel/store/jclass.h"
#include "hw/hostmem.h"
#include "kernel/store/ramedia.h"
#include "support/allocsweep.h"
#include "utils/result.h"
#include "support/scratchdir.h"

namespace {

std::string dataDir() { return ZY_TEST_DATA_DIR "/jclass/"; }

std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  pclose(p);
  return out;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Compiles the Java fixtures once per test process.
const std::string& classDir() {
  static std::string dir;
  if (dir.empty()) {
    // Removed when the program ends.
    static const scratch::Dir compiled("jclass");
    const std::string& templ = compiled.path;
    if (templ.empty()) return dir;
    const std::string command = "javac --release 8 -d " + templ + " " + dataDir() + "Sample.java " +
                                dataDir() + "Pair.java 2>&1";
    const std::string log = run(command);
    if (!log.empty()) ADD_FAILURE() << log;
    dir = templ + "/";
  }
  return dir;
}

struct JavapPoolEntry {
  std::string kind;
  std::string value;
};

struct JavapMember {
  std::string declaration;
  std::string descriptor;
  unsigned flags = 0;
};

struct Javap {
  std::map<int, JavapPoolEntry> pool;
  std::vector<JavapMember> fields;
  std::vector<JavapMember> methods;
  int major = 0;
  int minor = 0;
};

Javap javap(const std::string& classFile) {
  Javap out;
  std::istringstream in(run("javap -v -p " + classFile + " 2>&1"));
  std::string line;
  const std::regex poolLine(R"(^\s*#(\d+) = (\w+)\s+(.*?)\s*(//.*)?$)");
  const std::regex versionLine(R"(^\s*(minor|major) version: (\d+))");
  bool inPool = false, inBody = false;
  JavapMember* current = nullptr;
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_search(line, m, versionLine)) {
      (m[1] == "major" ? out.major : out.minor) = std::stoi(m[2]);
      continue;
    }
    if (line == "Constant pool:") {
      inPool = true;
      continue;
    }
    if (inPool && line == "{") {
      inPool = false;
      inBody = true;
      continue;
    }
    if (inPool && std::regex_match(line, m, poolLine)) {
      out.pool[std::stoi(m[1])] = {m[2], m[3]};
      continue;
    }
    if (!inBody) continue;
    if (line.size() > 2 && line[0] == ' ' && line[1] == ' ' && line[2] != ' ' && line.back() == ';') {
      const bool method = line.find('(') != std::string::npos;
      (method ? out.methods : out.fields).push_back({line.substr(2), "", 0});
      current = method ? &out.methods.back() : &out.fields.back();
      continue;
    }
    if (!current) continue;
    const size_t d = line.find("descriptor: ");
    if (d != std::string::npos && current->descriptor.empty()) current->descriptor = line.substr(d + 12);
    const size_t f = line.find("flags: (0x");
    if (f != std::string::npos) current->flags = std::stoul(line.substr(f + 10, 4), nullptr, 16);
  }
  return out;
}

int tagOf(const std::string& kind) {
  static const std::map<std::string, int> tags = {
      {"Utf8", 1},       {"Integer", 3},   {"Float", 4},     {"Long", 5},
      {"Double", 6},     {"Class", 7},     {"String", 8},    {"Fieldref", 9},
      {"Methodref", 10}, {"InterfaceMethodref", 11},         {"NameAndType", 12}};
  auto it = tags.find(kind);
  return it == tags.end() ? -1 : it->second;
}

std::unique_ptr<JavaClass> parseFile(const std::string& path) {
  const std::string bytes = readFile(path);
  std::unique_ptr<JavaClass> cls(new JavaClass(static_cast<const OID*>(nullptr)));
  EXPECT_EQ(cls->setBytes(bytes.data(), (u32)bytes.size()), ZY_OK);
  return cls;
}

// Members as the text form shows them (flags, descriptor, name, attributes).
std::vector<std::string> memberTexts(JavaClass& cls, bool methods) {
  std::vector<std::string> out;
  const u32 n = methods ? cls.methodCount() : cls.fieldCount();
  for (u32 i = 0; i < n; ++i) {
    FieldInfo* f = methods ? cls.method(i) : cls.field(i);
    out.push_back(f ? f->text().cStr() : "<none>");
  }
  return out;
}

std::vector<std::string> classAttributes(JavaClass& cls) {
  std::vector<std::string> out;
  for (u32 i = 0; i < cls.attributeCount(); ++i) out.push_back(cls.attribute(i)->text().cStr());
  return out;
}

TEST(JavaClassFile, PoolMembersAndAttributesMatchJavap) {
  const std::string path = classDir() + "Sample.class";
  const Javap expected = javap(path);
  ASSERT_FALSE(expected.pool.empty());
  std::unique_ptr<JavaClass> cls = parseFile(path);

  EXPECT_EQ(cls->majorVersion(), expected.major);
  EXPECT_EQ(cls->minorVersion(), expected.minor);
  EXPECT_EQ(cls->poolCount(), (u32)expected.pool.rbegin()->first + 1 +
                                  (expected.pool.rbegin()->second.kind == "Long" ||
                                           expected.pool.rbegin()->second.kind == "Double"
                                       ? 1
                                       : 0));
  for (const auto& e : expected.pool) {
    SCOPED_TRACE("#" + std::to_string(e.first) + " " + e.second.kind);
    CONSTANT_info* entry = cls->constantAt((u32)e.first);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->tag(), tagOf(e.second.kind));
    EXPECT_EQ(entry->poolIndex(), e.first);
    const std::string& v = e.second.value;
    switch (entry->tag()) {
      case JCF_UTF8: EXPECT_EQ(entry->text().cStr(), v); break;
      case JCF_INTEGER: EXPECT_EQ(static_cast<CONSTANT_Integer_info*>(entry)->value(), std::stol(v)); break;
      case JCF_LONG:
        EXPECT_EQ(static_cast<CONSTANT_Long_info*>(entry)->value(), std::stoll(v));
        // The slot after a Long holds no record.
        EXPECT_EQ(cls->constantAt((u32)e.first + 1), nullptr);
        break;
      case JCF_DOUBLE: EXPECT_EQ(static_cast<CONSTANT_Double_info*>(entry)->value(), std::stod(v)); break;
      case JCF_FLOAT: EXPECT_EQ(static_cast<CONSTANT_Float_info*>(entry)->value(), std::stof(v)); break;
      case JCF_CLASS:
      case JCF_STRING:
        EXPECT_EQ("#" + std::to_string(static_cast<CONSTANT_Class_info*>(entry)->name->poolIndex()), v);
        break;
      case JCF_NAME_AND_TYPE: {
        auto* nt = static_cast<CONSTANT_NameAndType_info*>(entry);
        EXPECT_EQ("#" + std::to_string(nt->name->poolIndex()) + ":#" +
                      std::to_string(nt->descriptor->poolIndex()),
                  v);
        break;
      }
      default: {
        auto* ref = static_cast<CONSTANT_Ref_info*>(entry);
        EXPECT_EQ("#" + std::to_string(ref->classEntry->poolIndex()) + ".#" +
                      std::to_string(ref->nameAndType->poolIndex()),
                  v);
      }
    }
  }

  EXPECT_STREQ(cls->className().cStr(), "Sample");
  EXPECT_STREQ(cls->superClassName().cStr(), "Base");
  ASSERT_EQ(cls->fieldCount(), expected.fields.size());
  for (u32 i = 0; i < cls->fieldCount(); ++i) {
    FieldInfo* f = cls->field(i);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->descriptor().cStr(), expected.fields[i].descriptor);
    EXPECT_EQ(f->flags(), expected.fields[i].flags);
    const std::string& decl = expected.fields[i].declaration;
    const size_t end = decl.find_first_of(" =;", decl.rfind(' ', decl.find(';') - 1) + 1);
    EXPECT_EQ(f->name(), decl.substr(decl.rfind(' ', decl.find(';') - 1) + 1, end - decl.rfind(' ', decl.find(';') - 1) - 1));
  }
  ASSERT_EQ(cls->methodCount(), expected.methods.size());
  for (u32 i = 0; i < cls->methodCount(); ++i) {
    EXPECT_EQ(cls->method(i)->descriptor().cStr(), expected.methods[i].descriptor);
    EXPECT_EQ(cls->method(i)->flags(), expected.methods[i].flags);
  }
  // A constant field carries its value's pool index in its attribute.
  FieldInfo* answer = cls->field(0);
  const String constant = answer->attributeValue("ConstantValue");
  ASSERT_EQ(constant.length(), 2u);
  const u32 index = ((u8)constant.cStr()[0] << 8) | (u8)constant.cStr()[1];
  ASSERT_NE(cls->constantAt(index), nullptr);
  EXPECT_STREQ(cls->constantAt(index)->text().cStr(), "42");
  EXPECT_EQ(cls->attributeValue("SourceFile").length(), 2u);
  EXPECT_EQ(cls->parentCount(), 1u);
}

// A class file read with every request refused in turn: the class is read
// whole (every pool entry and member javap lists) or answers out of memory
// with no member; never a class short of a member.
TEST(JavaClassFile, AClassFileIsReadWholeOrNotAtAll) {
  const std::string path = classDir() + "Sample.class";
  const Javap expected = javap(path);
  ASSERT_FALSE(expected.fields.empty());
  const std::string bytes = readFile(path);
  // Made for good on first use: the thread's last error.
  Utils::raiseError(ZY_E_OUTOFMEMORY);
  allocsweep::sweep("class file", [&](const allocsweep::Run& run) {
    allocsweep::HeapBalance balance;
    {
      JavaClass cls(static_cast<const OID*>(nullptr));
      const ZyResult r = cls.setBytes(bytes.data(), (u32)bytes.size());
      const u32 fields = cls.fieldCount(), methods = cls.methodCount();
      const bool whole = cls.constantAt((u32)expected.pool.rbegin()->first) != nullptr;
      run.recover();
      if (r == ZY_OK) {
        EXPECT_EQ(fields, (u32)expected.fields.size());
        EXPECT_EQ(methods, (u32)expected.methods.size());
        EXPECT_TRUE(whole || run.reached()) << "a pool short of its last entry";
      } else {
        EXPECT_EQ(r, ZY_E_OUTOFMEMORY);
        EXPECT_EQ(fields, 0u);
        EXPECT_EQ(methods, 0u);
      }
      if (!run.reached()) {
        EXPECT_EQ(r, ZY_OK);
      }
    }
    EXPECT_EQ(balance.kept(), 0);
  });
}

// Pool entries and members are made on first use. One made while a request
// was refused (a text whose copy found no memory) is not kept: once memory
// is back every entry and member reads as javap lists it. (One kept short
// stood for the member for the class's life: an empty descriptor, and
// every later layout of the class refused as not fitting its native class.)
TEST(JavaClassFile, EntriesMadeWithoutMemoryAreNotKeptShort) {
  const std::string path = classDir() + "Sample.class";
  const Javap expected = javap(path);
  ASSERT_FALSE(expected.fields.empty());
  const std::string bytes = readFile(path);
  Utils::raiseError(ZY_E_OUTOFMEMORY);
  allocsweep::sweep("class entries", [&](const allocsweep::Run& run) {
    allocsweep::HeapBalance balance;
    {
      JavaClass cls(static_cast<const OID*>(nullptr));
      {
        allocsweep::Unrefused setUp;
        ASSERT_EQ(cls.setBytes(bytes.data(), (u32)bytes.size()), ZY_OK);
      }
      for (u32 i = 0; i < cls.fieldCount(); ++i) cls.field(i);
      for (u32 i = 0; i < cls.methodCount(); ++i) cls.method(i);
      for (const auto& e : expected.pool) cls.constantAt((u32)e.first);
      run.recover();
      for (const auto& e : expected.pool) {
        if (e.second.kind != "Utf8") continue;
        CONSTANT_info* entry = cls.constantAt((u32)e.first);
        ASSERT_NE(entry, nullptr) << "#" << e.first;
        EXPECT_EQ(entry->text().cStr(), e.second.value) << "#" << e.first;
      }
      for (bool methods : {false, true}) {
        const std::vector<JavapMember>& listed = methods ? expected.methods : expected.fields;
        ASSERT_EQ(methods ? cls.methodCount() : cls.fieldCount(), listed.size());
        for (u32 i = 0; i < listed.size(); ++i) {
          FieldInfo* f = methods ? cls.method(i) : cls.field(i);
          ASSERT_NE(f, nullptr);
          EXPECT_EQ(f->descriptor().cStr(), listed[i].descriptor) << listed[i].declaration;
          EXPECT_EQ(f->flags(), listed[i].flags) << listed[i].declaration;
        }
      }
    }
    EXPECT_EQ(balance.kept(), 0);
  });
}

// An attribute set with each request refused in turn: set (and so in the
// rebuilt bytes) or out of memory with the class's attributes as they were;
// never an attribute without its name, nor a failure answered as success.
TEST(JavaClassFile, AnAttributeIsSetWholeOrNotAtAll) {
  const std::string bytes = readFile(classDir() + "Sample.class");
  Utils::raiseError(ZY_E_OUTOFMEMORY);
  allocsweep::sweep("attribute set", [&](const allocsweep::Run& run) {
    allocsweep::HeapBalance balance;
    {
      JavaClass cls(static_cast<const OID*>(nullptr));
      std::vector<std::string> before;
      String value;
      {
        allocsweep::Unrefused setUp;
        ASSERT_EQ(cls.setBytes(bytes.data(), (u32)bytes.size()), ZY_OK);
        before = classAttributes(cls);
        value = String("8");
      }
      const ZyResult r = cls.setAttribute("alignment", value, &cls);
      run.recover();
      // The checks' own requests are not the scenario's.
      allocsweep::Unrefused checks;
      std::vector<std::string> expected = before;
      if (r == ZY_OK) {
        expected.push_back("alignment:8");
      } else {
        EXPECT_EQ(r, ZY_E_OUTOFMEMORY);
      }
      std::vector<std::string> after = classAttributes(cls);
      std::sort(after.begin(), after.end());
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(after, expected);
      ASSERT_EQ(cls.toBytes(), ZY_OK);
      JavaClass again(static_cast<const OID*>(nullptr));
      ASSERT_EQ(again.setBytes(cls.bytes(), cls.byteLength()), ZY_OK);
      std::vector<std::string> read = classAttributes(again);
      std::sort(read.begin(), read.end());
      EXPECT_EQ(read, expected);
    }
    EXPECT_EQ(balance.kept(), 0);
  });
}

// Attributes made whole and added with each request refused in turn (more
// than the list has room for): each is listed, or its add answers out of
// memory (raised) and the list is as it was. (A refused insertion dropped
// it and said nothing.)
TEST(JavaClassFile, AnAttributeIsAddedOrTheAddFails) {
  const std::string bytes = readFile(classDir() + "Sample.class");
  const u32 kAdded = 6;
  allocsweep::sweep("attributes added", [&](const allocsweep::Run& run) {
    JavaClass cls(static_cast<const OID*>(nullptr));
    std::vector<std::string> expected;
    JCFPtr<AttribInfo> attributes[kAdded];
    {
      allocsweep::Unrefused setUp;
      ASSERT_EQ(cls.setBytes(bytes.data(), (u32)bytes.size()), ZY_OK);
      expected = classAttributes(cls);
      for (u32 i = 0; i < kAdded; ++i) {
        attributes[i] = JCFPtr<AttribInfo>(new AttribInfo(&cls));
        const std::string name = "note" + std::to_string(i);
        attributes[i]->name = JCFPtr<CONSTANT_Utf8_info>(new CONSTANT_Utf8_info(&cls, String(name.c_str())));
        attributes[i]->setValue(String("kept"));
      }
      Utils::raiseError(ZY_E_OUTOFMEMORY);  // the thread's error entry, made first
    }
    bool refused[kAdded] = {};
    for (u32 i = 0; i < kAdded; ++i) {
      Utils::clearLastError();
      const u32 count = cls.attributeCount();
      cls.addAttribute(attributes[i]);
      refused[i] = cls.attributeCount() == count;
      if (refused[i]) {
        allocsweep::Unrefused checks;
        EXPECT_EQ(Utils::lastError(), ZY_E_OUTOFMEMORY) << "attribute " << i << " dropped and nothing said";
      }
    }
    run.recover();
    allocsweep::Unrefused checks;
    for (u32 i = 0; i < kAdded; ++i)
      if (!refused[i]) expected.push_back("note" + std::to_string(i) + ":kept");
    std::vector<std::string> after = classAttributes(cls);
    std::sort(after.begin(), after.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(after, expected);
    if (!run.reached()) {
      for (u32 i = 0; i < kAdded; ++i) EXPECT_FALSE(refused[i]) << i;
    }
  });
}

TEST(JavaClassFile, EditedDescriptionRebuildsToTheSameModel) {
  std::unique_ptr<JavaClass> cls = parseFile(classDir() + "Sample.class");
  cls->setAttribute("alignment", String("8"), cls.get());
  cls->setAttribute("SourceFile", String("\x01\x02", 2), cls.get());
  FieldInfo* added = new FieldInfo(cls.get());
  added->setFlags(JCF_PUBLIC | JCF_STATIC);
  added->setName("extra");
  added->setDescriptor("*LSample;");
  EXPECT_EQ(cls->addField(added), 18u);
  cls->field(3)->setName(nullptr);
  cls->setSuperClass("LBase; LMixin;");
  EXPECT_TRUE(cls->isStale());
  const std::vector<std::string> fields = memberTexts(*cls, false);
  const std::vector<std::string> methods = memberTexts(*cls, true);
  const std::vector<std::string> attributes = classAttributes(*cls);
  cls->toBytes();
  EXPECT_FALSE(cls->isStale());

  JavaClass again(static_cast<const OID*>(nullptr));
  ASSERT_EQ(again.setBytes(cls->bytes(), cls->byteLength()), ZY_OK);
  EXPECT_EQ(memberTexts(again, false), fields);
  EXPECT_EQ(memberTexts(again, true), methods);
  EXPECT_EQ(classAttributes(again), attributes);
  EXPECT_STREQ(again.className().cStr(), "Sample");
  EXPECT_EQ(again.field(3)->name(), nullptr);
  EXPECT_STREQ(again.field(18)->text().cStr(), "public static *LSample; extra");
  ASSERT_EQ(again.parentCount(), 2u);
  u32 cursor = 0;
  String name;
  for (const char* expected : {"Base", "Mixin", ""}) {
    ASSERT_EQ(again.nextParentName(cursor, name), ZY_OK);
    EXPECT_STREQ(name.cStr(), expected);
  }
  // Interfaces are dropped, and the rebuilt bytes are a fixed point.
  EXPECT_EQ(again.bytes()[10 + 0] != 0, true);
  again.markStale();
  again.toBytes();
  EXPECT_EQ(again.byteLength(), cls->byteLength());
  EXPECT_EQ(memcmp(again.bytes(), cls->bytes(), cls->byteLength()), 0);
  // The stored form is the class file in one block.
  DStream stream;
  ASSERT_EQ(cls->write(stream), ZY_OK);
  JavaClass read(static_cast<const OID*>(nullptr));
  ASSERT_EQ(read.read(stream), ZY_OK);
  EXPECT_EQ(memberTexts(read, false), fields);
}

TEST(JavaClassFile, PoolEditsInternAndCompact) {
  std::unique_ptr<JavaClass> cls = parseFile(classDir() + "Pair.class");
  const u32 slots = cls->poolSlots();
  // A text the pool holds is found, not added.
  JCFPtr<CONSTANT_Utf8_info> same(new CONSTANT_Utf8_info(cls.get(), String("first")));
  const u16 at = cls->intern(same);
  EXPECT_EQ(cls->poolSlots(), slots);
  EXPECT_FALSE(cls->isStale());
  EXPECT_STREQ(cls->constantAt(at)->text().cStr(), "first");
  // An entry nobody refers to disappears at the rebuild.
  JCFPtr<CONSTANT_Utf8_info> lonely(new CONSTANT_Utf8_info(cls.get(), String("lonely")));
  cls->intern(lonely);
  lonely.reset();
  EXPECT_TRUE(cls->isStale());
  cls->toBytes();
  EXPECT_LT(cls->poolSlots(), slots);
  for (u32 i = 1; i < cls->poolSlots(); ++i) {
    CONSTANT_info* e = cls->constantAt(i);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->poolIndex(), i);
    EXPECT_STRNE(e->text().cStr(), "lonely");
  }
  EXPECT_STREQ(cls->field(1)->text().cStr(), "J second");
}

TEST(JavaClassFile, EmptyClassAndTextForms) {
  JavaClass cls(static_cast<const OID*>(nullptr));
  cls.makeEmpty();
  EXPECT_EQ(cls.byteLength(), 24u);
  EXPECT_EQ(cls.poolSlots(), 1u);
  EXPECT_EQ(cls.fieldCount(), 0u);
  EXPECT_STREQ(cls.superClassName().cStr(), "Object");
  EXPECT_EQ(cls.superClassEntry(), JavaClass::objectEntry());
  EXPECT_EQ(cls.parentCount(), 0u);

  FieldInfo* f = new FieldInfo(&cls);
  f->setFlags(JCF_PUBLIC | JCF_STATIC);
  f->setName("count");
  f->setDescriptor("I");
  f->setAttribute("note", String("a\n\xff", 3), &cls);
  cls.addField(f);
  EXPECT_STREQ(f->text().cStr(), "public static I count note:a\\0:\\??");
  // Whether each attribute was there before.
  for (const auto& set : std::vector<std::tuple<const char*, const char*, bool>>{
           {"b", "2", false}, {"a", "1", false}, {"b", "3", true}}) {
    bool existed = !std::get<2>(set);
    EXPECT_EQ(cls.setAttribute(std::get<0>(set), String(std::get<1>(set)), &cls, &existed), ZY_OK);
    EXPECT_EQ(existed, std::get<2>(set)) << std::get<0>(set);
  }
  EXPECT_STREQ(cls.attribute(0)->nameText().cStr(), "a");
  EXPECT_STREQ(cls.attributeValue("b").cStr(), "3");
  cls.toBytes();
  JavaClass back(static_cast<const OID*>(nullptr));
  ASSERT_EQ(back.setBytes(cls.bytes(), cls.byteLength()), ZY_OK);
  EXPECT_STREQ(back.field(0)->text().cStr(), "public static I count note:a\\0:\\??");
  EXPECT_EQ(back.bytes()[cls.byteLength() - 1 - 0], (u8)'3');
}

// A hand-made class file: one Utf8 "I" (#1), one Utf8 "n" (#2), one field.
std::string smallClass(u16 nameIndex, u32 attributeLength = 0, bool attribute = false) {
  std::string b = {'\xCA', '\xFE', '\xBA', '\xBE', 0, 3, 0, 45, 0, 3};
  b += std::string("\x01\x00\x01I", 4);
  b += std::string("\x01\x00\x01n", 4);
  b += std::string("\x00\x00\x00\x00\x00\x00\x00\x00", 8);  // flags, this, super, interfaces
  b += std::string("\x00\x01", 2);
  b += std::string("\x00\x01", 2);
  b += (char)(nameIndex >> 8);
  b += (char)nameIndex;
  b += std::string("\x00\x01", 2);
  b += std::string(attribute ? "\x00\x01" : "\x00\x00", 2);
  if (attribute) {
    b += std::string("\x00\x02", 2);
    b += (char)(attributeLength >> 24);
    b += (char)(attributeLength >> 16);
    b += (char)(attributeLength >> 8);
    b += (char)attributeLength;
    b += "xy";
  }
  b += std::string("\x00\x00\x00\x00", 4);  // methods, attributes
  return b;
}

// Attributes that share a name (a damaged file's, or one with no name)
// come in the order of the file, and a rebuild reads back to itself.
TEST(JavaClassFile, AttributesOfOneNameKeepTheirOrderThroughRebuilds) {
  const struct {
    const char* what;
    char nameIndex;  // of each class attribute: #2 is "n", 0 names nothing
  } cases[] = {{"named alike", 2}, {"unnamed", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = smallClass(2);
    bytes.resize(bytes.size() - 2);
    bytes += std::string("\x00\x03", 2);
    for (char value : {'a', 'b', 'c'}) {
      bytes += std::string("\x00", 1) + c.nameIndex;
      bytes += std::string("\x00\x00\x00\x01", 4) + value;
    }
    JavaClass first(static_cast<const OID*>(nullptr));
    ASSERT_EQ(first.setBytes(bytes.data(), (u32)bytes.size()), ZY_OK);
    std::string values;
    for (u32 i = 0; i < first.attributeCount(); ++i) values += first.attribute(i)->value().cStr();
    EXPECT_EQ(values, "abc");
    ASSERT_EQ(first.toBytes(), ZY_OK);
    const std::string rebuilt(reinterpret_cast<const char*>(first.bytes()), first.byteLength());
    JavaClass second(static_cast<const OID*>(nullptr));
    ASSERT_EQ(second.setBytes(rebuilt.data(), (u32)rebuilt.size()), ZY_OK);
    ASSERT_EQ(second.toBytes(), ZY_OK);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(second.bytes()), second.byteLength()), rebuilt);
  }
}

TEST(JavaClassFile, CorruptBytesAreRefused) {
  JCCapture* errors = jcCapture(Utils::LOG_ERROR);
  struct Case {
    const char* what;
    std::string bytes;
    ZyResult result;
  };
  std::string badTag = smallClass(2);
  badTag[10] = 2;
  std::string longUtf8 = smallClass(2);
  longUtf8[12] = 100;
  const std::string truncated = smallClass(2).substr(0, 30);
  const Case cases[] = {
      {"sound", smallClass(2), ZY_OK},
      {"unknown tag", badTag, (ZyResult)0x80040004},
      {"utf8 past the end", longUtf8, (ZyResult)0x80040004},
      {"truncated members", truncated, (ZyResult)0x80040004},
      {"attribute past the end", smallClass(2, 0x7FFFFFF0, true), (ZyResult)0x80040004},
      {"header only", std::string("\xCA\xFE\xBA\xBE", 4), (ZyResult)0x80040004},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    JavaClass cls(static_cast<const OID*>(nullptr));
    EXPECT_EQ(cls.setBytes(c.bytes.data(), (u32)c.bytes.size()), c.result);
    if (c.result == ZY_OK) {
      EXPECT_STREQ(cls.field(0)->name(), "n");
    } else {
      EXPECT_EQ(cls.fieldCount(), 0u);
    }
  }
  EXPECT_TRUE(errors->saw("buildPool; corrupt tag"));

  // Indexes outside the pool or of another kind give no record.
  for (u16 index : {0, 3, 999, 0xFFFF}) {
    const std::string bytes = smallClass(index);
    JavaClass cls(static_cast<const OID*>(nullptr));
    ASSERT_EQ(cls.setBytes(bytes.data(), (u32)bytes.size()), ZY_OK);
    ASSERT_NE(cls.field(0), nullptr);
    EXPECT_EQ(cls.field(0)->name(), nullptr);
    EXPECT_STREQ(cls.field(0)->descriptor().cStr(), "I");
    EXPECT_EQ(cls.constantAt(index), nullptr);
  }
  // Through the store's read: the failure is logged, the read succeeds.
  DStream stream;
  stream.writeBytes(badTag.data(), (u32)badTag.size());
  JavaClass cls(static_cast<const OID*>(nullptr));
  EXPECT_EQ(cls.read(stream), ZY_OK);
  EXPECT_EQ(cls.fieldCount(), 0u);
}

// A class file is read whole, so one far larger than any class file could
// be is refused before its bytes are taken, naming the file and the limit;
// the description stays as it was.
TEST(JavaClassFile, OversizedClassFileIsRefusedBeforeItIsRead) {
  class HugeMedia : public Media {
  public:
    explicit HugeMedia(s64 bytes) : Media(String("root:/classes/Huge.class")), m_bytes(bytes) {}
    bool isOpen() const override { return true; }
    ZyResult open(u32, u32) override { return ZY_OK; }
    ZyResult close() override { return ZY_OK; }
    ZyResult read(void*, u32, u32& transferred) override {
      ++reads;
      transferred = 0;
      return (ZyResult)0x80000000;
    }
    ZyResult write(const void*, u32, u32&) override { return (ZyResult)0x80000000; }
    s64 size() override { return m_bytes; }
    int reads = 0;

  private:
    s64 m_bytes;
  };
  JCCapture* errors = jcCapture(Utils::LOG_ERROR);
  const std::string bytes = smallClass(2);
  JavaClass cls(static_cast<const OID*>(nullptr));
  ASSERT_EQ(cls.setBytes(bytes.data(), (u32)bytes.size()), ZY_OK);
  for (s64 size : {s64(0x100001), s64(64) << 20, s64(0x7FFFFFFF)}) {
    SCOPED_TRACE(size);
    HugeMedia media(size);
    EXPECT_EQ(cls.readClass(media), (ZyResult)0x80040004);
    EXPECT_EQ(media.reads, 0);
    EXPECT_TRUE(errors->saw("Huge.class")) << "the message names the file";
    EXPECT_TRUE(errors->saw("1048576")) << "the message names the limit";
    ASSERT_EQ(cls.fieldCount(), 1u);
    EXPECT_STREQ(cls.field(0)->name(), "n");
  }
}

// The answer of a parent walk made with request N refused: out of memory,
// or the answer a walk with memory gives (never a guess).
#define EXPECT_ANSWER_OR_OUT_OF_MEMORY(result, answer, expected)  \
  do {                                                            \
    const ZyResult r_ = (result);                                 \
    if (r_ != ZY_E_OUTOFMEMORY) {                                 \
      EXPECT_EQ(r_, ZY_OK);                                       \
      EXPECT_EQ(answer, expected);                                \
    }                                                             \
  } while (0)

// The root "Object" is no parent however short memory is; nor is a parent
// name cut short: each name comes whole, or the walk answers out of
// memory (a failed copy of "Object" once read "Object" as a parent "bjec").
TEST(JavaClassOutOfMemory, ParentNamesComeWholeOrOutOfMemory) {
  JavaClass root(static_cast<const OID*>(nullptr));
  ASSERT_EQ(root.makeEmpty(), ZY_OK);
  ASSERT_STREQ(root.superClassName().cStr(), "Object");
  JavaClass two(static_cast<const OID*>(nullptr));
  ASSERT_EQ(two.makeEmpty(), ZY_OK);
  ASSERT_EQ(two.setSuperClass("LBase; LMixin;"), ZY_OK);
  const std::vector<std::pair<JavaClass*, std::vector<std::string>>> cases = {
      {&root, {""}}, {&two, {"Base", "Mixin", ""}}};
  for (const auto& c : cases) {
    allocsweep::sweep("parent names", [&](const allocsweep::Run& run) {
      u32 cursor = 0;
      for (const std::string& expected : c.second) {
        String name;
        const ZyResult r = c.first->nextParentName(cursor, name);
        if (r == ZY_E_OUTOFMEMORY) break;
        ASSERT_EQ(r, ZY_OK);
        EXPECT_EQ(std::string(name.cStr()), expected);
      }
      run.recover();
    });
  }
  // The same classes read from their bytes: a read that succeeds lists
  // exactly their parents.
  two.toBytes();
  for (JavaClass* cls : {&root, &two}) {
    const String bytes = cls->bytesAsString();
    const u32 parents = cls == &two ? 2u : 0u;
    allocsweep::sweep("class parents read", [&](const allocsweep::Run& run) {
      JavaClass again(static_cast<const OID*>(nullptr));
      const ZyResult r = again.setBytes(bytes.cStr(), bytes.length());
      run.recover();
      if (r != ZY_E_OUTOFMEMORY) {
        ASSERT_EQ(r, ZY_OK);
        EXPECT_EQ(again.parentCount(), parents);
      }
    });
  }
}

// An attribute is found by its name as given (the list's names are in the
// constant pool): a look-up needs no memory, so none answers "absent" for
// an attribute that is there, and one is taken out without memory too.
// (A look-up through a copy of the name found nothing once memory ran out.)
TEST(JavaClassOutOfMemory, AttributesAreFoundWithoutMemory) {
  std::unique_ptr<JavaClass> cls = parseFile(classDir() + "Sample.class");
  struct Seen {
    Attributed* owner;
    std::string name, value;
  };
  std::vector<Seen> seen;
  std::vector<Attributed*> owners = {cls.get()};
  for (u32 i = 0; i < cls->fieldCount(); ++i) owners.push_back(cls->field(i));
  for (u32 i = 0; i < cls->methodCount(); ++i) owners.push_back(cls->method(i));
  for (Attributed* owner : owners)
    for (u32 i = 0; i < owner->attributeCount(); ++i) {
      const String name = owner->attribute(i)->nameText(), value = owner->attribute(i)->value();
      seen.push_back({owner, std::string(name.cStr(), name.length()), std::string(value.cStr(), value.length())});
    }
  // javap lists them: SourceFile of the class, a ConstantValue for each
  // constant, the Code of each method.
  ASSERT_FALSE(seen.empty());
  const u32 classAttributes = cls->attributeCount();
  std::vector<String> found(seen.size());
  String absent;
  {
    allocsweep::Failing failing(1, true);
    for (size_t i = 0; i < seen.size(); ++i) found[i] = seen[i].owner->attributeValue(seen[i].name.c_str());
    absent = cls->attributeValue("alignment");
    cls->removeAttribute("SourceFile");
  }
  for (size_t i = 0; i < seen.size(); ++i)
    EXPECT_EQ(std::string(found[i].cStr(), found[i].length()), seen[i].value) << seen[i].name;
  EXPECT_TRUE(absent.isEmpty());
  EXPECT_EQ(cls->attributeCount(), classAttributes - 1);
  EXPECT_TRUE(cls->attributeValue("SourceFile").isEmpty());
}

// The refused-request count a step compares is its own thread's: requests
// refused meanwhile on another thread (a host thread asking, without a
// pause, for more than any request may have) are no lack of memory for the
// step. (With one count for every thread nearly each read of the class
// below answered out of memory.)
TEST(JavaClassOutOfMemory, AnotherThreadsRefusalsAreNoLackOfMemoryHere) {
  const std::string path = classDir() + "Sample.class";
  const Javap expected = javap(path);
  const std::string bytes = readFile(path);
  std::atomic<bool> stop{false};
  std::atomic<u32> refusals{0};
  std::thread refuser;
  {
    hostmem::Scope host;  // the thread's own state is the host's
    refuser = std::thread([&] {
      while (!stop.load()) {
        void* p = ::operator new(size_t(1) << 30, std::nothrow);
        ::operator delete(p);
        if (!p) refusals.fetch_add(1);
      }
    });
  }
  while (refusals.load() == 0) std::this_thread::yield();
  const u32 before = refusals.load();
  int answers[2] = {};  // [read whole]
  // Reads go on until the other thread has refused many requests meanwhile
  // (a loaded machine may leave it waiting for a while).
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int i = 0; i < 40 || (refusals.load() - before < 10000 && std::chrono::steady_clock::now() < until); ++i) {
    JavaClass cls(static_cast<const OID*>(nullptr));
    bool whole = cls.setBytes(bytes.data(), (u32)bytes.size()) == ZY_OK &&
                 cls.fieldCount() == expected.fields.size();
    for (u32 f = 0; whole && f < cls.fieldCount(); ++f) whole = cls.field(f) != nullptr;
    ++answers[whole ? 1 : 0];
  }
  const u32 during = refusals.load() - before;
  stop.store(true);
  refuser.join();
  ASSERT_GE(during, 10000u) << "the other thread refused requests meanwhile";
  EXPECT_EQ(answers[0], 0) << answers[0] << " of " << answers[0] + answers[1]
                           << " reads answered out of memory (" << during << " refusals on the other thread)";
}

// A class whose parent is a native base (which brings the vtable) and one
// that inherits virtual methods from a stored parent: without memory the
// walks answer out of memory, never "a vtable of its own" or "no virtual
// methods", which would lay their objects out one pointer off.
TEST(JavaClassOutOfMemory, NoVtableIsInventedWithoutMemory) {
  JavaClass cls(static_cast<const OID*>(nullptr));
  ASSERT_EQ(cls.makeEmpty(), ZY_OK);
  ASSERT_EQ(cls.setSuperClass("LZytStorable;"), ZY_OK);
  FieldInfo* m = new FieldInfo(&cls);
  m->setFlags(JCF_PUBLIC | JCF_VIRTUAL);
  ASSERT_EQ(m->setName("tick"), ZY_OK);
  ASSERT_EQ(m->setDescriptor("()V"), ZY_OK);
  cls.addMethod(m);
  bool answer = true;
  ASSERT_EQ(cls.introducesVirtualTable(answer), ZY_OK);
  ASSERT_FALSE(answer);
  for (bool persistent : {false, true}) {
    SCOPED_TRACE(persistent ? "every request refused" : "the next request refused");
    ZyResult r;
    {
      allocsweep::Failing failing(1, persistent);
      r = cls.introducesVirtualTable(answer);
    }
    EXPECT_ANSWER_OR_OUT_OF_MEMORY(r, answer, false);
  }

  ClassIndex index;
  addClass(index, "Base", nullptr, {{"I", "x", 0}}, {{"()V", "~Base", JCF_VIRTUAL}});
  const ZytOIDRef<> derived = addClass(index, "Derived", "LBase;", {{"I", "y", 0}});
  const ZytOIDRef<> again = addClass(index, "Again", "LBase;", {{"I", "z", 0}}, {{"()V", "~Again", JCF_VIRTUAL}});
  allocsweep::sweep("inherited virtual methods", [&](const allocsweep::Run& run) {
    bool inherits = false, introduces = true;
    const ZyResult a = instanceOf<JavaClass>(derived)->hasVirtualMethods(inherits);
    const ZyResult b = instanceOf<JavaClass>(again)->JavaClass::introducesVirtualTable(introduces);
    run.recover();
    EXPECT_ANSWER_OR_OUT_OF_MEMORY(a, inherits, true);
    EXPECT_ANSWER_OR_OUT_OF_MEMORY(b, introduces, false);
  });
  index.clear();
}

// The compiler's layout of the two classes described below.
struct HostBase {
  virtual ~HostBase() {}
  int x;
};
struct HostDerived : HostBase {
  virtual void tick() {}
  int y;
  float z;
};

// A meta object remembers its descriptor, layout and vtable answer for its
// life: one worked out while a request was refused must not be kept, or
// every later load of the class lays its objects out wrong.
TEST(MetaObjectOutOfMemory, AnswersWorkedOutWithoutMemoryAreNotKept) {
  allocsweep::sweep("meta object answers", [&](const allocsweep::Run& run) {
    ClassIndex index;
    ZytOIDRef<> derived;
    {
      allocsweep::Unrefused setUp;
      addClass(index, "Base", nullptr, {{"I", "x", 0}}, {{"()V", "~Base", JCF_VIRTUAL}});
      derived = addClass(index, "Derived", "LBase;", {{"I", "y", 0}, {"F", "z", 0}}, {{"()V", "tick", JCF_VIRTUAL}});
    }
    ZytMetaObject* meta = instanceOf(derived);
    ASSERT_NE(meta, nullptr);
    bool introduces = false;
    const ZyResult vtable = meta->introducesVirtualTable(introduces);
    const ZyResult layout = meta->measureHostLayout();
    const ZyResult text = meta->buildDescriptor();
    const ZyResult flat = meta->computePointerFlags();
    run.recover();
    EXPECT_ANSWER_OR_OUT_OF_MEMORY(vtable, introduces, false);
    for (ZyResult r : {layout, text, flat}) {
      if (r != ZY_E_OUTOFMEMORY) {
        EXPECT_EQ(r, ZY_OK);
      }
    }
    // With memory back, the answers are the class's.
    ASSERT_EQ(meta->introducesVirtualTable(introduces), ZY_OK);
    EXPECT_FALSE(introduces);
    EXPECT_EQ(meta->hostLayout().size, sizeof(HostDerived));
    EXPECT_EQ(meta->hostLayout().alignment, alignof(HostDerived));
    EXPECT_STREQ(meta->descriptor().cStr(), "IIF");
    EXPECT_EQ(meta->computePointerFlags(), ZY_OK);
    EXPECT_TRUE(meta->metaFlags() & ZytMetaObject::NOT_FLAT) << "a class with virtual methods";
    derived.release();
    index.clear();
  });
}

// A descriptor text that finds no memory is given up at the refusal: a
// field of a million bytes must not ask the full heap once for each (a
// stored class's size then decided how long a load stalled).
TEST(MetaObjectOutOfMemory, ADescriptorIsGivenUpAtTheFirstRefusal) {
  ClassIndex index;
  ZytOIDRef<> huge = addClass(index, "HugeBytes", nullptr, {{"I", "n", 0}, {"[1000000b", "bytes", 0}});
  ZytMetaObject* meta = instanceOf(huge);
  ASSERT_NE(meta, nullptr);
  for (uint64_t n : {1, 2, 3, 5, 8, 12, 16, 20, 24}) {
    SCOPED_TRACE(n);
    eefail::reset();
    eefail::failRequest(n, true);
    const ZyResult r = meta->buildDescriptor();
    const uint64_t asked = eefail::requests();
    eefail::reset();
    if (r == ZY_OK) break;  // built before the refusal
    EXPECT_EQ(r, ZY_E_OUTOFMEMORY);
    EXPECT_LT(asked, n + 64) << "requests after the refusal";
  }
  ASSERT_EQ(meta->buildDescriptor(), ZY_OK);
  EXPECT_EQ(meta->descriptor().length(), 1000001u);
  huge.release();
  index.clear();
}

}  // namespace
