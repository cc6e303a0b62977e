// The schema text parser: the trees it builds, its one report per syntax
// error, and a comparison with a parser that bison generates from the same
// productions.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "game/schema/schema_fixture.h"
#include "game/schema/schemanode.h"
#include "game/schema/schemaparse.h"
#include "game/schema/schemareader.h"
#include "game/script/tokenstreams.h"

namespace {

using namespace SchemaSyntax;
using schematest::Report;

// %g keeps six significant digits and drops trailing zeros, so 2.0 prints as 2 and 0.5 as 0.5.
// Trees are compared as text, so the expected trees have to follow the same format.
std::string num(float v) {
  char text[64];
  std::snprintf(text, sizeof(text), "%g", (double)v);
  return text;
}

// Quotes inside the text are not escaped. The result serves comparison and is not meant to be
// parsed again.
std::string q(const Utils::String& s) { return "\"" + std::string(s.cStr()) + "\""; }

// Declared ahead because items() calls item() for each child, and item() calls items() for nested
// blocks.
std::string item(const ZyGSNode* node);

// skipLast leaves off children at the end, which printed() uses for the extends list. It is added
// to i and not subtracted from count(), since both are unsigned and 0 - 1 would wrap around.
std::string items(const ZyGSMultiNode* list, u32 skipLast = 0) {
  std::string out;
  for (u32 i = 0; i + skipLast < list->count(); ++i) out += item(list->child(i));
  return out;
}

// The static cast checks nothing, so callers must have made sure by the node's kind that it is a
// vector node. The same holds for object() below.
std::string vec3(const ZyGSNode* node) {
  const Vec3fNode* v = static_cast<const Vec3fNode*>(node);
  return num(v->x) + " " + num(v->y) + " " + num(v->z);
}

std::string object(const ZyGSNode* node) {
  const ZyObjectNode* o = static_cast<const ZyObjectNode*>(node);
  return q(o->typeName) + " " + q(o->objectName);
}

// The kind sits on the ValueNode and tells which class the node behind value has. Each cast relies
// on that pairing, so a new kind needs its own case here before its value can be printed.
std::string value(const ValueNode* node) {
  const ZyGSNode* v = node->value;
  switch (node->kind) {
    case KIND_VALUE_STRING: return "(string " + q(static_cast<const StringNode*>(v)->value) + ")";
    case KIND_VALUE_NUMBER: return "(number " + num(static_cast<const FloatNode*>(v)->value) + ")";
    case KIND_VALUE_BOOLEAN: return "(bool " + std::to_string(static_cast<const BoolNode*>(v)->value) + ")";
    case KIND_VALUE_VEC2F: {
      const Vec2fNode* p = static_cast<const Vec2fNode*>(v);
      return "(vec2 " + num(p->x) + " " + num(p->y) + ")";
    }
    case KIND_VALUE_VEC3F: return "(vec3 " + vec3(v) + ")";
    case KIND_VALUE_VEC4F: {
      const Vec4fNode* p = static_cast<const Vec4fNode*>(v);
      return "(vec4 " + num(p->x) + " " + num(p->y) + " " + num(p->z) + " " + num(p->w) + ")";
    }
    case KIND_VALUE_QUAT4F: {
      const Quat4fNode* p = static_cast<const Quat4fNode*>(v);
      return "(quat " + num(p->x) + " " + num(p->y) + " " + num(p->z) + " " + num(p->w) + ")";
    }
    case KIND_VALUE_COLOR4B: {
      char hex[16];
      // Eight hex digits with alpha first: color4b(1, 2, 3, 4) prints as 04010203, and a colour
      // given with three numbers starts with FF.
      std::snprintf(hex, sizeof hex, "%08X", static_cast<const Color4bNode*>(v)->colour);
      return "(color " + std::string(hex) + ")";
    }
    case KIND_VALUE_OBJECT: return "(object " + object(v) + ")";
    // An unknown kind prints as a question mark and so shows up as a mismatch in the comparison
    // instead of being passed over.
    default: return "?";
  }
}

// Each result starts with a space, so children can be strung together behind the name of their
// block without a separator.
std::string item(const ZyGSNode* node) {
  // Both casts are tried up front and may give null. A case uses list or text just where its kind
  // stands for a node of that class.
  const ZyGSMultiNode* list = dynamic_cast<const ZyGSMultiNode*>(node);
  const StringNode* text = dynamic_cast<const StringNode*>(node);
  switch (node->kind) {
    case KIND_CAN_MOVE: return " canMove";
    case KIND_CANNOT_MOVE: return " cannotMove";
    case KIND_PERSISTENT: return " persistent";
    case KIND_NOT_PERSISTENT: return " notPersistent";
    case KIND_TICKING: return " ticking";
    case KIND_NOT_TICKING: return " notTicking";
    case KIND_ABSTRACT: return " abstract";
    case KIND_TICK_DELAY: return " (tickDelay " + num(static_cast<const FloatNode*>(node)->value) + ")";
    case KIND_TICK_PRIORITY: return " (tickPriority " + num(static_cast<const FloatNode*>(node)->value) + ")";
    case KIND_PLACEMENT: return " (placement" + items(list) + ")";
    case KIND_INSTANCE_DEF: return " (instance" + items(list) + ")";
    case KIND_LIFETIME_ASSETS: return " (lifetime" + items(list) + ")";
    case KIND_LOAD_ASSETS: return " (load" + items(list) + ")";
    case KIND_NORMAL_MESH: return " (normalMesh " + q(text->value) + ")";
    case KIND_ACTIVE_MESH: return " (activeMesh " + q(text->value) + ")";
    case KIND_NORMAL_SKIN: return " (normalSkin " + q(text->value) + ")";
    case KIND_ACTIVE_SKIN: return " (activeSkin " + q(text->value) + ")";
    case KIND_NORMAL_MESH_ROT: return " (normalMeshRot " + vec3(node) + ")";
    case KIND_NORMAL_MESH_TRANS: return " (normalMeshTrans " + vec3(node) + ")";
    case KIND_NORMAL_MESH_SCALE: return " (normalMeshScale " + vec3(node) + ")";
    case KIND_ACTIVE_MESH_ROT: return " (activeMeshRot " + vec3(node) + ")";
    case KIND_ACTIVE_MESH_TRANS: return " (activeMeshTrans " + vec3(node) + ")";
    case KIND_ACTIVE_MESH_SCALE: return " (activeMeshScale " + vec3(node) + ")";
    case KIND_MARKER_GEOM: return " (markerGeom" + items(list) + ")";
    case KIND_MARKER_PUPPET: return " (markerPuppet" + items(list) + ")";
    case KIND_TRANSFORM: return " (transform" + items(list) + ")";
    case KIND_MARKER_MODEL: return " (markerModel " + object(node) + ")";
    case KIND_MARKER_ANIM: return " (markerAnim " + object(node) + ")";
    case KIND_MARKER_ZYAM: return " (markerZYAM " + object(node) + ")";
    case KIND_MARKER_ANIM_MODE: return " (markerAnimMode " + q(text->value) + ")";
    case KIND_NAME_PREFIX: return " (namePrefix " + q(text->value) + ")";
    case KIND_NAME_SUFFIX: return " (nameSuffix " + q(text->value) + ")";
    case KIND_DESCRIPTION: return " (description " + q(text->value) + ")";
    case KIND_USE_GEOM: return " (useGeom " + object(node) + ")";
    case KIND_TEMPLATE_GEOM: return " (templateGeom" + items(list) + ")";
    case KIND_ATTRIBUTE: {
      const AttributeNode* a = static_cast<const AttributeNode*>(node);
      return " (attr " + q(a->name) + " " + value(a->value) + ")";
    }
    case KIND_TRANSLATION: return " (translation " + vec3(node) + ")";
    case KIND_ROTATION: return " (rotation " + vec3(node) + ")";
    case KIND_SCALE: return " (scale " + vec3(node) + ")";
    // Lifetime and load entries print alike. The enclosing "(lifetime" or "(load" tells them
    // apart.
    case KIND_LIFETIME_OBJECT:
    case KIND_LOAD_OBJECT: return " (object " + object(node) + ")";
    case KIND_LIFETIME_ENTITY:
    case KIND_LOAD_ENTITY: return " (entity " + q(text->value) + ")";
    default: return " ?";
  }
}

// Relies on the parser putting the extends list last among a definition's children, even when it
// is empty. The other children are printed first, then the parents. A definition without children
// would make count() - 1 wrap around.
std::string printed(const ZyGSMultiNode* root) {
  std::string out = "(schema";
  for (const ZyGSNode* child : root->children) {
    const ZyGSDefNode* def = static_cast<const ZyGSDefNode*>(child);
    const ZyGSMultiNode* extends = static_cast<const ZyGSMultiNode*>(def->child(def->count() - 1));
    std::string parents;
    for (const ZyGSNode* p : extends->children) parents += " " + q(static_cast<const ExtendNode*>(p)->name);
    out += " (entity " + q(def->name) + items(def, 1) + " (extends" + parents + "))";
  }
  return out + ")";
}

struct Parsed {
  std::string tree;  // "ERROR" when the parse failed
  std::vector<Report> reports;
};

// Parses with the reader's error sink on, and hands the tree to a check.
template <class Check>
Parsed parseWith(const std::string& text, Check check) {
  // The context keeps this function's own reference until the reports are copied out, which
  // happens after the reader is gone.
  schematest::RecordingContext* context = new schematest::RecordingContext;
  machtest::TextReadStream* stream = new machtest::TextReadStream(text);
  Parsed result;
  {
    // No method of the reader is called. It has to exist during the parse so that errors reach the
    // context, which is why it is made before parseSchemaText and lives until the end of the
    // scope.
    Zy::SchemaTextReader reader(stream, 0, context);
    ZyGSMultiNode* root = parseSchemaText(stream);
    result.tree = root ? printed(root) : "ERROR";
    // The check runs while the tree is alive and must keep no pointer into it, since the tree is
    // deleted next. It isn't called for a failed parse, which shows as "ERROR" in the tree.
    if (root) check(root);
    delete root;
  }
  result.reports = context->reports;
  stream->Release();
  context->Release();
  return result;
}

Parsed parse(const std::string& text) {
  return parseWith(text, [](const ZyGSMultiNode*) {});
}

struct TreeCase {
  std::string text;
  std::string tree;
};

// Plain colour numbers lose their fraction: 128.9 becomes 80 in hex and 0.5 becomes 00. Inside a
// vector 1 stands for full strength, so 0.5 gives 80, 0.25 gives 40, and 2 is held at FF. The two
// disembody flags are accepted but leave no node, and a single scale number fills all three axes.
TEST(SchemaParser, BuildsTheTrees) {
  const TreeCase cases[] = {
      {"", "(schema)"},
      {"// nothing\n/* at all */", "(schema)"},
      {"entity A { }", "(schema (entity \"A\" (extends)))"},
      {"entity \"B b\" extends A, \"a b\" { canMove moveOnDisembody moveBackOnDisembody }",
       "(schema (entity \"B b\" canMove (extends \"A\" \"a b\")))"},
      {"ENTITY x { abstract cannotMove persistent notPersistent ticking notTicking tickDelay 0.5 tickPriority -5 }",
       "(schema (entity \"x\" abstract cannotMove persistent notPersistent ticking notTicking (tickDelay 0.5) "
       "(tickPriority -5) (extends)))"},
      {"entity x { placement { normalMesh m activeMesh \"n\" normalSkin s activeSkin t canMove } }",
       "(schema (entity \"x\" (placement (normalMesh \"m\") (activeMesh \"n\") (normalSkin \"s\") (activeSkin \"t\") "
       "canMove) (extends)))"},
      {"entity x { placement { normalMeshRot 1, 2, 3 normalMeshTrans 4,5,6 normalMeshScale 2 normalMeshScale 1, 2, 3 "
       "activeMeshRot 1,1,1 activeMeshTrans 2,2,2 activeMeshScale 3 activeMeshScale 1,2,3 } }",
       "(schema (entity \"x\" (placement (normalMeshRot 1 2 3) (normalMeshTrans 4 5 6) (normalMeshScale 2 2 2) "
       "(normalMeshScale 1 2 3) (activeMeshRot 1 1 1) (activeMeshTrans 2 2 2) (activeMeshScale 3 3 3) "
       "(activeMeshScale 1 2 3)) (extends)))"},
      {"entity x { placement { markerGeom { markerModel zyobject(Mesh, m) } transform { scale 2 "
       "translation vec3f(1, 2, 3) rotation vec3f(0, 90, 0) scale vec3f(1, 2, 3) } } }",
       "(schema (entity \"x\" (placement (markerGeom (markerModel \"Mesh\" \"m\")) (transform (scale 2 2 2) "
       "(translation 1 2 3) (rotation 0 90 0) (scale 1 2 3))) (extends)))"},
      {"entity x { placement { markerPuppet { markerModel zyobject(Skin, s) markerAnim zyobject(Animation, a) "
       "markerZYAM zyobject(Clip, c) markerAnimMode walk } } }",
       "(schema (entity \"x\" (placement (markerPuppet (markerModel \"Skin\" \"s\") (markerAnim \"Animation\" \"a\") "
       "(markerZYAM \"Clip\" \"c\") (markerAnimMode \"walk\"))) (extends)))"},
      {"entity x { instanceDef { namePrefix p nameSuffix \"\" description \"d e\" useGeom zyobject(Light, l) "
       "templateGeom { type Light n 2 b true c false v vec2f(1, 2) w vec3f(1, 2, 3) y vec4f(1, 2, 3, 4) "
       "z quat4f(0, 0, 0, 1) o zyobject(Mesh, m) } } }",
       "(schema (entity \"x\" (instance (namePrefix \"p\") (nameSuffix \"\") (description \"d e\") "
       "(useGeom \"Light\" \"l\") (templateGeom (attr \"type\" (string \"Light\")) (attr \"n\" (number 2)) "
       "(attr \"b\" (bool 1)) (attr \"c\" (bool 0)) (attr \"v\" (vec2 1 2)) (attr \"w\" (vec3 1 2 3)) "
       "(attr \"y\" (vec4 1 2 3 4)) (attr \"z\" (quat 0 0 0 1)) (attr \"o\" (object \"Mesh\" \"m\")))) (extends)))"},
      // The colour rule.
      {"entity x { instanceDef { templateGeom { a color4b(255, 0, 0) b color4b(vec3f(1, 0.5, 0)) "
       "c color4b(1, 2, 3, 4) d color4b(vec4f(0.25, 2, 0, 0.5)) e color4b(128.9, 0.5, 255) } } }",
       "(schema (entity \"x\" (instance (templateGeom (attr \"a\" (color FFFF0000)) (attr \"b\" (color FFFF8000)) "
       "(attr \"c\" (color 04010203)) (attr \"d\" (color 8040FF00)) (attr \"e\" (color FF8000FF)))) (extends)))"},
      {"entity x { lifetimeAssets { zyobject(Geom, rock) entity(y) } preloadAssets { } loadAssets { entity(\"z z\") "
       "zyobject(\"Clip\", c) } }",
       "(schema (entity \"x\" (lifetime (object \"Geom\" \"rock\") (entity \"y\")) (lifetime) (load (entity \"z z\") "
       "(object \"Clip\" \"c\")) (extends)))"},
      {"entity a { } entity b extends a { }", "(schema (entity \"a\" (extends)) (entity \"b\" (extends \"a\")))"},
  };
  for (const TreeCase& c : cases) {
    const Parsed p = parse(c.text);
    EXPECT_EQ(p.tree, c.tree) << c.text;
    // Valid text has to be parsed silently, so a report beside a correct tree is a failure too.
    EXPECT_TRUE(p.reports.empty()) << c.text;
  }
}

TEST(SchemaParser, NodesCarryTheirKindsAndLines) {
  const std::string text = "entity A\n{\n}\nentity \"B b\" extends A,\n  \"a b\" {\n canMove\n transform\n {\n scale 2 }\n}";
  parseWith(text, [](const ZyGSMultiNode* root) {
    ASSERT_EQ(root->count(), 2u);
    const ZyGSDefNode* a = static_cast<const ZyGSDefNode*>(root->child(0));
    EXPECT_EQ(a->kind, KIND_DEFINITION);
    EXPECT_STREQ(a->name.cStr(), "A");
    ASSERT_EQ(a->count(), 1u);
    EXPECT_EQ(a->child(0)->kind, KIND_EXTENDS);
    EXPECT_EQ(static_cast<const ZyGSMultiNode*>(a->child(0))->count(), 0u);
    // The body's list is made once its brace is read.
    EXPECT_EQ(a->line, 2);
    const ZyGSDefNode* b = static_cast<const ZyGSDefNode*>(root->child(1));
    ASSERT_EQ(b->count(), 2u);
    EXPECT_EQ(b->child(0)->kind, KIND_CAN_MOVE);
    EXPECT_EQ(b->child(0)->line, 6);
    const ZyGSMultiNode* extends = static_cast<const ZyGSMultiNode*>(b->child(1));
    EXPECT_EQ(extends->kind, KIND_EXTENDS);
    ASSERT_EQ(extends->count(), 2u);
    EXPECT_EQ(extends->child(0)->kind, KIND_EXTEND);
    EXPECT_EQ(extends->child(0)->line, 4);
    EXPECT_EQ(extends->child(1)->line, 5);
  });
  // A transform item's node is made after the brace of its line.
  parseWith("entity x {\n placement {\n transform\n {\n scale 2 }\n }\n}", [](const ZyGSMultiNode* root) {
    const ZyGSDefNode* x = static_cast<const ZyGSDefNode*>(root->child(0));
    const ZyGSMultiNode* placement = static_cast<const ZyGSMultiNode*>(x->child(0));
    EXPECT_EQ(placement->line, 2);
    const ZyGSMultiNode* transform = static_cast<const ZyGSMultiNode*>(placement->child(0));
    EXPECT_EQ(transform->kind, KIND_TRANSFORM);
    EXPECT_EQ(transform->line, 4);
    const Vec3fNode* scale = static_cast<const Vec3fNode*>(transform->child(0));
    EXPECT_EQ(scale->kind, KIND_SCALE);
    EXPECT_EQ(scale->x, 2.0f);
    // The text gives the single number 2, which has to reach the last axis as well as the first.
    EXPECT_EQ(scale->z, 2.0f);
  });
}

struct ErrorCase {
  std::string text;
  Report report;
};

// The code tells which block caught the error: 1 a definition, 3 a placement, 7 an instance, 8 a
// template, 9 a transform, 10 an asset list, 11 and 12 the geometry and puppet markers. The last
// number is the line of the failure: two newlines before the plus sign give 3.
TEST(SchemaParser, ReportsOneErrorWithTheInnermostBlocksCode) {
  const ErrorCase cases[] = {
      {"entity", {1, "syntax error", 1}},
      {"entity x {\n tickDelay vec3f(1, 2, 3) }", {1, "syntax error", 2}},
      {"entity a { } entity b {\n\n + }", {1, "syntax error", 3}},
      {"entity x { placement { normalMeshRot 1, 2 } }", {3, "syntax error", 1}},
      {"entity x { instanceDef { useGeom entity(a) } }", {7, "syntax error", 1}},
      {"entity x { instanceDef { templateGeom { a b c } } }", {8, "syntax error", 1}},
      {"entity x { instanceDef { templateGeom { a vec3f(1, 2) } } }", {8, "syntax error", 1}},
      {"entity x { placement { transform { scale true } } }", {9, "syntax error", 1}},
      {"entity x { lifetimeAssets { rock } }", {10, "syntax error", 1}},
      {"entity x { loadAssets { zyobject(a) } }", {10, "syntax error", 1}},
      {"entity x { placement { markerGeom { markerAnim zyobject(a, b) } } }", {11, "syntax error", 1}},
      {"entity x { placement { markerPuppet { normalMesh m } } }", {12, "syntax error", 1}},
      // An error in an extends list is caught by the definition.
      {"entity x extends { }", {1, "syntax error", 1}},
      {"entity x extends a b { }", {1, "syntax error", 1}},
      // An open literal ends the tokens in the middle of a definition.
      {"entity \"x { }", {1, "syntax error", 1}},
  };
  for (const ErrorCase& c : cases) {
    const Parsed p = parse(c.text);
    EXPECT_EQ(p.tree, "ERROR") << c.text;
    // This must be an ASSERT, because the next line reads the first report.
    ASSERT_EQ(p.reports.size(), 1u) << c.text;
    EXPECT_EQ(p.reports[0], c.report) << c.text;
  }
}

TEST(SchemaParser, OpenCommentIsReportedAndTheDefinitionsStand) {
  const Parsed p = parse("entity a { }\n/* open\n\n");
  EXPECT_EQ(p.tree, "(schema (entity \"a\" (extends)))");
  ASSERT_EQ(p.reports.size(), 1u);
  EXPECT_EQ(p.reports[0], (Report{0, "/* .. */ comment started at line 2", 4}));
}

// Random token streams, valid and damaged, rendered as text for the parser
// and as token names for the oracle.
class RandomStreams : public parsertest::TokenStreams {
public:
  // The methods below walk the productions and append tokens with put(), so what generate() builds
  // is valid by construction. Choices are drawn with pick(n), which gives 0 to n - 1 and can
  // therefore index an array of n entries.
  explicit RandomStreams(unsigned seed) : TokenStreams(seed) {}

private:
  void generate() override {
    // Zero to three definitions. An empty stream belongs to the cases, as an empty schema is
    // valid.
    const int n = pick(4);
    for (int i = 0; i < n; ++i) definition();
  }
  // The grammar takes an identifier or a string as a name. The word entity is among the strings
  // alone, because without quotes the scanner would read it as the keyword.
  void name() {
    static const char* names[] = {"a", "b", "walker", "Walk2", "x-y", "rock_1", "Light", "Region", "type"};
    static const char* strings[] = {"entity", "m", "two_words", "x-y", "Light"};
    if (pick(4) == 0)
      put("STRING", strings[pick(5)]);
    else
      put("IDENTIFIER", names[pick(9)]);
  }
  void number() {
    // These values are exact as floats, so rounding can't make two equal trees print differently.
    static const char* numbers[] = {"0", "1", "2", "0.5", "1.25", "255", "-1", "-2.5", "128", ".75"};
    put("NUMBER", numbers[pick(10)]);
  }
  void numbers(int n) {
    for (int i = 0; i < n; ++i) {
      if (i) put("COMMA");
      number();
    }
  }
  // The count isn't checked against the kind. Callers must pass 2 for VEC2F, 3 for VEC3F, and 4
  // for VEC4F and QUAT4F, or the stream is no longer valid.
  void vector(const char* kind, int n) {
    put(kind);
    put("LPAREN");
    numbers(n);
    put("RPAREN");
  }
  void objectRef() {
    put("ZYOBJECT");
    put("LPAREN");
    name();
    put("COMMA");
    name();
    put("RPAREN");
  }
  // The same ENTITY token that opens a definition is a reference when it stands in an asset list.
  // The parenthesis after it marks the difference.
  void entityRef() {
    put("ENTITY");
    put("LPAREN");
    name();
    put("RPAREN");
  }
  // most is an exclusive bound: block("PLACEMENT", 4, ...) holds zero to three items. The braces
  // are put here, so the item callback must leave its own tokens balanced.
  template <class Item>
  void block(const char* keyword, int most, Item each) {
    put(keyword);
    put("LBRACE");
    const int n = pick(most);
    for (int i = 0; i < n; ++i) each();
    put("RBRACE");
  }
  void definition() {
    put("ENTITY");
    name();
    if (pick(3) == 0) {
      put("EXTENDS");
      // One to three parents. At least one is needed, since EXTENDS with nothing behind it is a
      // syntax error.
      const int n = 1 + pick(3);
      for (int i = 0; i < n; ++i) {
        if (i) put("COMMA");
        name();
      }
    }
    put("LBRACE");
    const int n = pick(6);
    for (int i = 0; i < n; ++i) entityItem();
    put("RBRACE");
  }
  // Of eight equal draws, three give a flag, one a delay or priority, one a placement, one an
  // instance and two an asset list, so nested blocks turn up about half of the time.
  void entityItem() {
    static const char* flags[] = {"ABSTRACT", "CAN_MOVE", "CANNOT_MOVE", "MOVE_ON_DISEMBODY", "MOVE_BACK_ON_DISEMBODY",
                                  "PERSISTENT", "NOT_PERSISTENT", "TICKING", "NOT_TICKING"};
    switch (pick(8)) {
      case 0: put(flags[pick(9)]); return;
      case 1:
        // Both keywords take a number of the same form, so a priority may be negative or have a
        // fraction here.
        put(pick(2) ? "TICK_DELAY" : "TICK_PRIORITY");
        number();
        return;
      case 2: block("PLACEMENT", 4, [this] { placementItem(); }); return;
      case 3: block("INSTANCE_DEF", 4, [this] { instanceItem(); }); return;
      case 4:
      case 5:
        block(pick(2) ? "LIFETIME_ASSETS" : "LOAD_ASSETS", 4, [this] {
          if (pick(2))
            objectRef();
          else
            entityRef();
        });
        return;
      default: put(flags[pick(9)]);
    }
  }
  // Two of the eight draws fall through to a transform. The other cases cover mesh and skin names,
  // vectors, scales, the one flag allowed here and the two marker blocks.
  void placementItem() {
    static const char* names[] = {"NORMAL_MESH", "ACTIVE_MESH", "NORMAL_SKIN", "ACTIVE_SKIN"};
    static const char* vectors[] = {"NORMAL_MESH_ROT", "NORMAL_MESH_TRANS", "ACTIVE_MESH_ROT", "ACTIVE_MESH_TRANS"};
    switch (pick(8)) {
      case 0:
        put(names[pick(4)]);
        name();
        return;
      case 1:
        put(vectors[pick(4)]);
        numbers(3);
        return;
      case 2:
        put(pick(2) ? "NORMAL_MESH_SCALE" : "ACTIVE_MESH_SCALE");
        // A mesh scale takes one number or three. Two would be a syntax error.
        numbers(pick(2) ? 1 : 3);
        return;
      case 3: put("CAN_MOVE"); return;
      case 4:
        block("MARKER_GEOM", 3, [this] {
          put("MARKER_MODEL");
          objectRef();
        });
        return;
      case 5:
        block("MARKER_PUPPET", 4, [this] {
          static const char* markers[] = {"MARKER_MODEL", "MARKER_ANIM", "MARKER_ZYAM"};
          // The animation mode is followed by a name, whereas the three other puppet markers take
          // an object reference, so the two forms need separate branches.
          if (pick(4) == 0) {
            put("MARKER_ANIM_MODE");
            name();
          } else {
            put(markers[pick(3)]);
            objectRef();
          }
        });
        return;
      default: transform();
    }
  }
  // Shared by placements and instances, since both accept this block in the same form.
  void transform() {
    block("TRANSFORM", 4, [this] {
      static const char* items[] = {"TRANSLATION", "ROTATION", "SCALE"};
      const int k = pick(3);
      put(items[k]);
      // Scale is the one item that may be a bare number, and about half of the scales use that
      // form. Otherwise the value is a VEC3F in parentheses, unlike the mesh vectors, which are
      // bare lists with commas.
      if (k == 2 && pick(2))
        number();
      else
        vector("VEC3F", 3);
    });
  }
  void instanceItem() {
    static const char* names[] = {"NAME_PREFIX", "NAME_SUFFIX", "DESCRIPTION"};
    switch (pick(5)) {
      case 0:
        put(names[pick(3)]);
        name();
        return;
      case 1:
        put("USE_GEOM");
        objectRef();
        return;
      case 2:
      case 3: block("TEMPLATE_GEOM", 5, [this] { attribute(); }); return;
      default: transform();
    }
  }
  // A name followed by one value. The draws 7 and 8 both lead to a colour, which gets the larger
  // share because it has four forms of its own.
  void attribute() {
    name();
    switch (pick(9)) {
      case 0: name(); return;
      case 1: number(); return;
      case 2: put(pick(2) ? "TRUE" : "FALSE"); return;
      case 3: vector("VEC2F", 2); return;
      case 4: vector("VEC3F", 3); return;
      case 5: vector(pick(2) ? "VEC4F" : "QUAT4F", 4); return;
      case 6: objectRef(); return;
      default:
        put("COLOR4B");
        put("LPAREN");
        // numbers() may draw -2.5 or 255 here, and the vector forms may hold values above 1, so
        // colour parts outside their range are compared with the oracle as well.
        switch (pick(4)) {
          case 0: numbers(4); break;
          case 1: numbers(3); break;
          case 2: vector("VEC3F", 3); break;
          default: vector("VEC4F", 4);
        }
        put("RPAREN");
    }
  }
  // Gives a single token of any listed kind, including plus, colon and the square brackets, which
  // the productions above don't put. The bound 42 has to equal the number of entries in kinds.
  // Identifiers, numbers and strings need a text of their own.
  Tok anyToken() override {
    static const char* kinds[] = {
        "LBRACE", "RBRACE", "LPAREN", "RPAREN", "PLUS", "MINUS", "COLON", "EQUALS", "STAR", "COMMA", "ENTITY",
        "PLACEMENT", "EXTENDS", "LBRACKET", "RBRACKET", "NORMAL_MESH", "NORMAL_MESH_ROT", "NORMAL_MESH_SCALE",
        "CAN_MOVE", "TICK_DELAY", "ABSTRACT", "TRUE", "TRANSFORM", "LIFETIME_ASSETS", "LOAD_ASSETS", "ZYOBJECT",
        "TRANSLATION", "SCALE", "MARKER_GEOM", "MARKER_MODEL", "MARKER_ANIM_MODE", "INSTANCE_DEF", "MARKER_PUPPET",
        "TEMPLATE_GEOM", "USE_GEOM", "VEC3F", "VEC2F", "COLOR4B", "VEC4F", "IDENTIFIER", "NUMBER", "STRING"};
    const std::string kind = kinds[pick(42)];
    if (kind == "IDENTIFIER") return {kind, "z"};
    if (kind == "NUMBER") return {kind, "4"};
    if (kind == "STRING") return {kind, "s"};
    return {kind, ""};
  }
  // A kind missing from the table is spelled by its own name, which works since keywords match in
  // any letter case. The table therefore holds the punctuation and the names with an underscore:
  // CAN_MOVE left as it is would be scanned as an identifier. A new token of that sort needs an
  // entry.
  std::string spelling(const std::string& kind) override {
    static const std::pair<const char*, const char*> fixed[] = {
        {"LBRACE", "{"}, {"RBRACE", "}"}, {"LPAREN", "("}, {"RPAREN", ")"}, {"PLUS", "+"}, {"MINUS", "-"},
        {"COLON", ":"}, {"EQUALS", "="}, {"STAR", "*"}, {"COMMA", ","}, {"LBRACKET", "["}, {"RBRACKET", "]"},
        {"NORMAL_MESH", "normalMesh"}, {"ACTIVE_MESH", "activeMesh"}, {"NORMAL_SKIN", "normalSkin"},
        {"ACTIVE_SKIN", "activeSkin"}, {"NORMAL_MESH_TRANS", "normalMeshTrans"}, {"NORMAL_MESH_ROT", "normalMeshRot"},
        {"ACTIVE_MESH_TRANS", "activeMeshTrans"}, {"ACTIVE_MESH_ROT", "activeMeshRot"},
        {"NORMAL_MESH_SCALE", "normalMeshScale"}, {"ACTIVE_MESH_SCALE", "activeMeshScale"}, {"CAN_MOVE", "canMove"},
        {"CANNOT_MOVE", "cannotMove"}, {"MOVE_ON_DISEMBODY", "moveOnDisembody"},
        {"MOVE_BACK_ON_DISEMBODY", "moveBackOnDisembody"}, {"NOT_PERSISTENT", "notPersistent"},
        {"NOT_TICKING", "notTicking"}, {"TICK_DELAY", "tickDelay"}, {"TICK_PRIORITY", "tickPriority"},
        {"MARKER_GEOM", "markerGeom"}, {"MARKER_MODEL", "markerModel"}, {"MARKER_ANIM", "markerAnim"},
        {"MARKER_ZYAM", "markerZYAM"}, {"MARKER_ANIM_MODE", "markerAnimMode"}, {"INSTANCE_DEF", "instanceDef"},
        {"NAME_PREFIX", "namePrefix"}, {"NAME_SUFFIX", "nameSuffix"}, {"MARKER_PUPPET", "markerPuppet"},
        {"TEMPLATE_GEOM", "templateGeom"}, {"USE_GEOM", "useGeom"}, {"LOAD_ASSETS", "loadAssets"}};
    std::string word = kind;
    for (const auto& p : fixed) {
      if (kind == p.first) word = p.second;
    }
    // Two words stand for the same token, so either may be written without changing the expected
    // tree.
    if (kind == "LIFETIME_ASSETS") word = pick(2) ? "lifetimeAssets" : "preloadAssets";
    // Keywords in any letter case.
    for (char& c : word) {
      // Upper and lower case of an ASCII letter differ in the bit 0x20, so e, 65 in hex, becomes
      // E, 45. About one letter in three is switched. Punctuation is left alone, and the cast to
      // unsigned char keeps isalpha within its defined range.
      if (std::isalpha((unsigned char)c) && pick(3) == 0) c = (char)(std::isupper((unsigned char)c) ? c | 0x20 : c & ~0x20);
    }
    return word;
  }
};

// Both parsers get the same token streams, the oracle as token names and the parser under test as
// rendered text. The oracle answers with the printed tree or with "ERROR " and a code, so the
// expected lines must follow the format of printed().
TEST(SchemaParser, MatchesTheGeneratedParserOnRandomStreams) {
  RandomStreams random(20261214);
  std::vector<std::vector<RandomStreams::Tok>> streams;
  for (int i = 0; i < 1200; ++i) streams.push_back(random.valid());
  for (int i = 0; i < 1500; ++i) streams.push_back(random.damaged());
  std::vector<std::string> expected;
  std::string log;
  // The oracle takes the streams in one go before the first text is parsed. If it can't be run,
  // its log becomes the failure message.
  ASSERT_TRUE(parsertest::runOracle("game/schema/schemagram_oracle.y", streams, &expected, &log)) << log;
  // Answers and streams are matched by index below, so one missing line would shift the rest.
  ASSERT_EQ(expected.size(), streams.size());
  int accepted = 0;
  std::map<int, int> refused;
  for (size_t i = 0; i < streams.size(); ++i) {
    const std::string& line = expected[i];
    // Rendering may draw further random choices for letter case and spelling. The streams are
    // complete by now, so this can't alter what the oracle was given.
    const std::string text = random.text(streams[i]);
    const Parsed mine = parse(text);
    // A tree starts with "(schema", so this prefix of six characters can't be mistaken for one.
    // The number behind it is the code.
    if (line.compare(0, 6, "ERROR ") == 0) {
      const int code = std::atoi(line.c_str() + 6);
      EXPECT_EQ(mine.tree, "ERROR") << text;
      ASSERT_EQ(mine.reports.size(), 1u) << text;
      // The code is compared without the line, since the oracle's answer is read for its code
      // alone.
      EXPECT_EQ(mine.reports[0].code, code) << text;
      ++refused[code];
    } else {
      EXPECT_EQ(mine.tree, line) << text;
      EXPECT_TRUE(mine.reports.empty()) << text;
      ++accepted;
    }
  }
  // These floors keep the test from passing while it compares little: enough streams must be
  // accepted, and each of the eight block codes must turn up more than five times. A code that was
  // not seen reads as 0 from the map and fails.
  EXPECT_GT(accepted, 1000);
  for (int code : {1, 3, 7, 8, 9, 10, 11, 12}) EXPECT_GT(refused[code], 5) << "code " << code;
}

}  // namespace
