// The check of every class declared for field-by-field storage in a test
// program: each description walks to the compiler's size, alignment and
// member offsets; each class file the build wrote reads back, through the
// program's own classes folder, to the bytes the builder makes; javap reads
// every file and shows its version, class, parents and fields in order.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "jclass_support.h"
#include "kernel/store/classdecl.h"
#include "kernel/store/jdparse.h"
#include "kernel/store/metaobj.h"
#include "kernel/store/nativefit.h"
#include "kernel/store/ramedia.h"
#include "support/classfiles.h"
#include "kernel/store/jcloader.h"
#include "sys/ps2/sysplatform.h"
#include "sys/ps2/sysstartup.h"
#include "support/scratchdir.h"

namespace classdecl_check {

inline std::string run(const std::string& command, int* status) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) {
    *status = -1;
    return out;
  }
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  *status = pclose(p);
  return out;
}

// javap's text of each file, by class name.
inline std::map<std::string, std::string> javapSections(const std::string& text) {
  std::map<std::string, std::string> sections;
  std::string current;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Classfile ", 0) == 0) {
      const size_t slash = line.find_last_of('/');
      const size_t dot = line.rfind(".class");
      current = line.substr(slash + 1, dot - slash - 1);
      continue;
    }
    if (!current.empty()) sections[current] += line + "\n";
  }
  return sections;
}

// The fields javap lists, as (name, descriptor) in order.
inline std::vector<std::pair<std::string, std::string>> javapFields(const std::string& section) {
  std::vector<std::pair<std::string, std::string>> fields;
  std::istringstream in(section.substr(section.find("\n{") == std::string::npos ? 0 : section.find("\n{")));
  std::string line, pending;
  while (std::getline(in, line)) {
    if (line.size() > 3 && line.rfind("  ", 0) == 0 && line[2] != ' ' && line.back() == ';' &&
        line.find('(') == std::string::npos) {
      const size_t space = line.find_last_of(' ');
      pending = line.substr(space + 1, line.size() - space - 2);
      continue;
    }
    const size_t at = line.find("descriptor: ");
    if (at != std::string::npos && !pending.empty()) {
      fields.emplace_back(pending, line.substr(at + 12));
      pending.clear();
    }
  }
  return fields;
}

}  // namespace classdecl_check

// Every declaration of the program by name, each description built into
// the index.
inline void buildDeclaredClasses(ClassIndex& index, std::map<std::string, const ClassDecl*>& byName) {
  ASSERT_GT(classDeclCount(), 0u);
  for (u32 i = 0; i < classDeclCount(); ++i) {
    const ClassDecl* decl = classDeclAt(i);
    const std::string name = decl->name().cStr();
    EXPECT_TRUE(byName.emplace(name, decl).second) << "two classes stored as " << name;
    ZytOIDRef<> ref = buildClassDescription(*decl);
    ZytMetaObject* meta = instanceOf(ref);
    ASSERT_NE(meta, nullptr) << name;
    index.insert(ref, meta->nativeClass());
    meta->setModified(false);
  }
}

// Each description walks to its class's size, alignment and member
// offsets, and fits its native class. An abstract class is measured
// against the given instance of one of its subclasses (the address of its
// own part), and only sized without.
inline void checkDeclaredLayouts(const std::map<std::string, const void*>& abstractInstances = {}) {
  ClassIndex index;
  std::map<std::string, const ClassDecl*> byName;
  buildDeclaredClasses(index, byName);
  if (::testing::Test::HasFatalFailure()) return;

  for (const auto& entry : byName) {
    const ClassDecl& decl = *entry.second;
    SCOPED_TRACE(entry.first);
    ZytMetaObject* meta = instanceOf(index.findByName(decl.name()));
    ASSERT_NE(meta, nullptr);
    JDParser walker(meta, nullptr, nullptr, nullptr);
    ASSERT_EQ(walker.walkClass(), ZY_OK);
    EXPECT_EQ(walker.offset(), decl.size);
    EXPECT_EQ(walker.maxAlignment(), decl.alignment);
    const void* instance = nullptr;
    void* made = nullptr;
    const auto given = abstractInstances.find(entry.first);
    if (given != abstractInstances.end())
      instance = given->second;
    else if (decl.newInstance)
      instance = made = decl.newInstance();
    if (!instance) continue;
    u32 stored = 0;
    for (u32 f = 0; f < decl.fieldCount; ++f) {
      const ClassDeclField& field = decl.fields[f];
      if (field.flags & JCF_STATIC_FLAG) continue;
      ASSERT_LT(stored, walker.fieldPositions().count()) << field.name;
      EXPECT_EQ(walker.fieldPositions()[stored], field.offset(instance)) << field.name;
      ++stored;
    }
    EXPECT_EQ(stored, walker.fieldPositions().count());
    if (made) decl.deleteInstance(made);
  }
  // The descriptions this engine writes restore into their classes: each
  // fits the native class it declares (what a restore checks it against).
  for (const auto& entry : byName) {
    SCOPED_TRACE(entry.first);
    ZytMetaObject* meta = instanceOf(index.findByName(entry.second->name()));
    ASSERT_NE(meta, nullptr);
    EXPECT_EQ(checkNativeFit(meta, entry.second->name()), ZY_OK);
  }
}

// Each class file the build wrote reads back, through the program's own
// classes folder, to the builder's bytes, and javap shows its version,
// class, parents and fields in order. Classes a test declares for itself
// have no file from the build: they are named in testClasses.
inline void checkDeclaredClassFiles(const std::set<std::string>& testClasses = {}) {
  using namespace classdecl_check;
  ClassIndex index;
  std::map<std::string, const ClassDecl*> byName;
  buildDeclaredClasses(index, byName);
  if (::testing::Test::HasFatalFailure()) return;
  for (const std::string& name : testClasses) byName.erase(name);
  const scratch::Dir scratchDir("classdecl");
  const std::string& host = scratchDir.path;
  ASSERT_FALSE(host.empty());
  ASSERT_TRUE(installClassFiles(host));
  sysStartupReset();
  setenv("ZY_HOST0_DIR", host.c_str(), 1);
  sysStartup("");
  std::string files;
  for (const auto& entry : byName) {
    SCOPED_TRACE(entry.first);
    String path = JCLoader::defaultDirectory();
    path += String(entry.first.c_str());
    path += String(".class");
    RAMedia media(path);
    std::unique_ptr<ZytMetaObject> read(new ZytMetaObject(static_cast<const OID*>(nullptr)));
    ASSERT_EQ(read->readClass(media), ZY_OK);
    media.close();
    const ZytMetaObject* built = instanceOf(index.findByName(entry.second->name()));
    ASSERT_EQ(read->byteLength(), built->byteLength());
    EXPECT_EQ(memcmp(read->bytes(), built->bytes(), built->byteLength()), 0);
    files += " '" + host + "/classes/" + entry.first + ".class'";
  }
  sysStartupReset();

  int status = 0;
  const std::string text = run("javap -v -p" + files + " 2>&1", &status);
  ASSERT_EQ(status, 0) << text;
  const std::map<std::string, std::string> sections = javapSections(text);
  for (const auto& entry : byName) {
    const ClassDecl& decl = *entry.second;
    SCOPED_TRACE(entry.first);
    const auto s = sections.find(entry.first);
    ASSERT_NE(s, sections.end());
    const std::string& section = s->second;
    EXPECT_NE(section.find("minor version: 3\n"), std::string::npos);
    EXPECT_NE(section.find("major version: 45\n"), std::string::npos);
    std::string head = "class " + entry.first;
    if (decl.super) head += std::string(" extends ") + decl.super;
    EXPECT_NE(section.find("\n" + head + "\n"), std::string::npos) << section;
    const auto fields = javapFields(section);
    ASSERT_EQ(fields.size(), decl.fieldCount) << section;
    for (u32 f = 0; f < decl.fieldCount; ++f) {
      EXPECT_EQ(fields[f].first, decl.fields[f].name);
      EXPECT_EQ(fields[f].second, decl.fields[f].descriptor);
    }
  }
}

inline void checkDeclaredClasses(const std::map<std::string, const void*>& abstractInstances = {},
                                  const std::set<std::string>& testClasses = {}) {
  checkDeclaredLayouts(abstractInstances);
  checkDeclaredClassFiles(testClasses);
}
