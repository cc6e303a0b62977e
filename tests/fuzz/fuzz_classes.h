// Classes stored field by field, shared by the seed writer and the fuzz
// targets that restore them: declared native classes (restored over an
// instance their declaration makes, and held to their declared layout) and
// their class descriptions, plus one description without a native
// counterpart. Include this header in one unit of a program only (it
// defines the declarations). Descriptions also have a text form, the input
// of the descriptor target:
//   class NAME [SUPER]
//   field NAME DESCRIPTOR [FLAGS]
//   method NAME DESCRIPTOR [FLAGS]
//   stream
//   <stored values of an object of the first class, to the end>
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "kernel/store/classdecl.h"
#include "kernel/store/generic.h"
#include "kernel/store/jclass_support.h"

struct FzInner {
  int a;
  double b;
};

struct FzScalars : public ZytStorable<FzScalars> {
  FzScalars() {}
  explicit FzScalars(const OID* id) : ZytStorable<FzScalars>(id) {}
  char b = 0;
  unsigned char ub = 0;
  short s = 0;
  unsigned short us = 0;
  int i = 0;
  unsigned int ui = 0;
  long l = 0;
  unsigned long ul = 0;
  float f = 0;
  double d = 0;
  bool z = false;
};

struct FzRecord : public ZytStorable<FzRecord> {
  FzRecord() {}
  explicit FzRecord(const OID* id) : ZytStorable<FzRecord>(id) {}
  ~FzRecord() override {
    delete[] values;
    if (alias != owned) delete alias;
    delete owned;
  }
  int n = 0;
  FzInner inner = {0, 0};
  FzInner pair[2] = {};
  char name[16] = {};
  ZytOIDRef<> ref;
  int count = 0;
  int* values = nullptr;
  FzInner* owned = nullptr;
  FzInner* alias = nullptr;
  FzRecord* self = nullptr;
  float ratio = 0;
  bool done = false;
};

struct FzShape : public ZytStorable<FzShape> {
  FzShape() {}
  explicit FzShape(const OID* id) : ZytStorable<FzShape>(id) {}
  virtual float area() { return 0; }
  int sides = 0;
};

struct FzSquare : public FzShape {
  FzSquare() {}
  explicit FzSquare(const OID* id) : FzShape(id) {}
  float area() override { return side * side; }
  float side = 0;
};

struct FzOwner : public ZytStorable<FzOwner> {
  FzOwner() {}
  explicit FzOwner(const OID* id) : ZytStorable<FzOwner>(id) {}
  ~FzOwner() override {
    delete shape;
    delete child;
  }
  FzShape* shape = nullptr;
  FzScalars* child = nullptr;
  short tag = 0;
};

ZY_DECLARE_EMBEDDED(FzInner, nullptr, ZY_FIELD("I", a), ZY_FIELD("D", b))
ZY_DECLARE_STORED(FzScalars, "LZytStorable<LFzScalars;>;",
                  ZY_FIELD("B", b), ZY_FIELD("b", ub), ZY_FIELD("S", s), ZY_FIELD("s", us),
                  ZY_FIELD("I", i), ZY_FIELD("i", ui), ZY_FIELD("J", l), ZY_FIELD("j", ul),
                  ZY_FIELD("F", f), ZY_FIELD("D", d), ZY_FIELD("Z", z), ZY_STATIC_FIELD("I", "K"))
ZY_DECLARE_STORED(FzRecord, "LZytStorable<LFzRecord;>;",
                  ZY_FIELD("I", n), ZY_FIELD("LFzInner;", inner), ZY_FIELD("[2LFzInner;", pair),
                  ZY_FIELD("[16B", name), ZY_FIELD("@", ref), ZY_FIELD("I", count),
                  ZY_FIELD("*(count)I", values), ZY_FIELD("*LFzInner;", owned), ZY_FIELD("*LFzInner;", alias),
                  ZY_FIELD("*LFzRecord;", self), ZY_TRANSIENT("F", ratio), ZY_FIELD("Z", done))
ZY_DECLARE_STORED(FzShape, "LZytStorable<LFzShape;>;", ZY_FIELD("I", sides))
ZY_DECLARE_STORED(FzSquare, "LFzShape;", ZY_FIELD("F", side))
ZY_DECLARE_STORED(FzOwner, "LZytStorable<LFzOwner;>;",
                  ZY_FIELD("*LFzShape;", shape), ZY_FIELD("*LFzScalars;", child), ZY_FIELD("S", tag))

namespace fuzz {

struct MemberDef {
  bool method;
  std::string name;
  std::string descriptor;
  u16 flags;
};

struct ClassDef {
  std::string name;
  std::string super;
  std::vector<MemberDef> members;
};

// The descriptions of the classes above, and of "FzLoose", which has no
// native class.
inline std::vector<ClassDef> classDefs() {
  const u16 v = JCF_VIRTUAL, t = JCF_TRANSIENT;
  return {
      {"FzInner", "", {{false, "a", "I", 0}, {false, "b", "D", 0}}},
      {"FzScalars",
       "LZytStorable<LFzScalars;>;",
       {{false, "b", "B", 0},
        {false, "ub", "b", 0},
        {false, "s", "S", 0},
        {false, "us", "s", 0},
        {false, "i", "I", 0},
        {false, "ui", "i", 0},
        {false, "l", "J", 0},
        {false, "ul", "j", 0},
        {false, "f", "F", 0},
        {false, "d", "D", 0},
        {false, "z", "Z", 0},
        {false, "K", "I", JCF_STATIC}}},
      {"FzRecord",
       "LZytStorable<LFzRecord;>;",
       {{false, "n", "I", 0},
        {false, "inner", "LFzInner;", 0},
        {false, "pair", "[2LFzInner;", 0},
        {false, "name", "[16B", 0},
        {false, "ref", "@", 0},
        {false, "count", "I", 0},
        {false, "values", "*(count)I", 0},
        {false, "owned", "*LFzInner;", 0},
        {false, "alias", "*LFzInner;", 0},
        {false, "self", "*LFzRecord;", 0},
        {false, "ratio", "F", t},
        {false, "done", "Z", 0}}},
      {"FzShape", "LZytStorable<LFzShape;>;", {{false, "sides", "I", 0}, {true, "area", "()F", v}}},
      {"FzSquare", "LFzShape;", {{false, "side", "F", 0}, {true, "area", "()F", v}}},
      {"FzOwner",
       "LZytStorable<LFzOwner;>;",
       {{false, "shape", "*LFzShape;", 0}, {false, "child", "*LFzScalars;", 0}, {false, "tag", "S", 0}}},
      {"FzLoose",
       "LZytStorable<LFzLoose;>;",
       {{false, "count", "I", 0}, {false, "data", "[(count)I", 0}, {false, "tail", "S", 0}}},
  };
}

inline const ClassDef* findDef(const std::vector<ClassDef>& defs, const std::string& name) {
  for (const ClassDef& d : defs)
    if (d.name == name) return &d;
  return nullptr;
}

// A description made in memory and filed in the index under its name.
inline ZytOIDRef<> buildClass(ClassIndex& index, const ClassDef& def) {
  std::vector<FieldDef> fields, methods;
  for (const MemberDef& m : def.members)
    (m.method ? methods : fields).push_back(FieldDef{m.descriptor.c_str(), m.name.c_str(), m.flags});
  return addClass(index, def.name.c_str(), def.super.empty() ? nullptr : def.super.c_str(), fields, methods);
}

inline std::string classText(const ClassDef& def) {
  std::string out = "class " + def.name + (def.super.empty() ? "" : " " + def.super) + "\n";
  for (const MemberDef& m : def.members)
    out += std::string(m.method ? "method " : "field ") + m.name + " " + m.descriptor + " " +
           std::to_string(m.flags) + "\n";
  return out;
}

// Reads the text form; stream gets the bytes after the "stream" line.
inline std::vector<ClassDef> parseClassText(const std::string& input, std::string& stream) {
  std::vector<ClassDef> defs;
  size_t at = 0;
  while (at < input.size()) {
    size_t end = input.find('\n', at);
    if (end == std::string::npos) end = input.size();
    const std::string line = input.substr(at, end - at);
    at = end + 1;
    if (line == "stream") {
      stream = at < input.size() ? input.substr(at) : std::string();
      break;
    }
    std::istringstream words(line);
    std::string kind, name, third, flags;
    words >> kind >> name >> third >> flags;
    if (kind == "class" && !name.empty()) {
      defs.push_back(ClassDef{name, third, {}});
    } else if ((kind == "field" || kind == "method") && !defs.empty()) {
      defs.back().members.push_back(
          MemberDef{kind == "method", name, third, u16(std::strtoul(flags.c_str(), nullptr, 10))});
    }
  }
  return defs;
}

}  // namespace fuzz
