// The syntax tree of schema text: what the parser builds while it reduces
// and the builders walk to make schema items. Every node carries its kind
// (what it means to the builders) and the scanner's line when it was made.
#pragma once

#include "utils/types.h"
#include "utils/vector.h"
#include "utils/zstring.h"

namespace SchemaSyntax {

// The numbers matter, not just the names: the reader takes the run from KIND_MARKER_MODEL to
// KIND_MARKER_ZYAM (10 to 12) as object references and casts those nodes to ZyObjectNode, so a
// value put inside that run would be cast too.
enum NodeKind : s32 {
  KIND_NONE = -1,
  KIND_EXTEND = 0,
  KIND_EXTENDS = 1,
  KIND_PLACEMENT = 2,
  KIND_DEFINITION = 3,
  KIND_MARKER_GEOM = 4,
  KIND_MARKER_PUPPET = 5,
  KIND_TRANSFORM = 6,
  KIND_ROTATION = 7,
  KIND_TRANSLATION = 8,
  KIND_SCALE = 9,
  KIND_MARKER_MODEL = 10,
  KIND_MARKER_ANIM = 11,
  KIND_MARKER_ZYAM = 12,
  KIND_MARKER_ANIM_MODE = 13,
  KIND_CAN_MOVE = 14,
  KIND_CANNOT_MOVE = 15,
  KIND_PERSISTENT = 16,
  KIND_NOT_PERSISTENT = 17,
  KIND_TICKING = 18,
  KIND_NOT_TICKING = 19,
  KIND_TICK_DELAY = 20,
  KIND_TICK_PRIORITY = 21,
  KIND_ABSTRACT = 22,
  KIND_INSTANCE_DEF = 23,
  KIND_DESCRIPTION = 24,
  KIND_LIFETIME_ASSETS = 25,
  KIND_LIFETIME_OBJECT = 26,
  KIND_LOAD_OBJECT = 27,
  KIND_LIFETIME_ENTITY = 28,
  KIND_LOAD_ENTITY = 29,
  KIND_LOAD_ASSETS = 30,
  KIND_NAME_PREFIX = 31,
  KIND_NAME_SUFFIX = 32,
  KIND_USE_GEOM = 33,
  KIND_TEMPLATE_GEOM = 34,
  KIND_ATTRIBUTE = 35,
  KIND_VALUE_STRING = 36,
  KIND_VALUE_NUMBER = 37,
  KIND_VALUE_BOOLEAN = 38,
  KIND_VALUE_VEC2F = 39,
  KIND_VALUE_VEC3F = 40,
  KIND_VALUE_VEC4F = 41,
  KIND_VALUE_QUAT4F = 42,
  KIND_VALUE_COLOR4B = 43,
  KIND_VALUE_OBJECT = 44,
  KIND_NORMAL_MESH = 45,
  KIND_ACTIVE_MESH = 46,
  KIND_NORMAL_SKIN = 47,
  KIND_ACTIVE_SKIN = 48,
  KIND_NORMAL_MESH_ROT = 49,
  KIND_NORMAL_MESH_TRANS = 50,
  KIND_NORMAL_MESH_SCALE = 51,
  KIND_ACTIVE_MESH_ROT = 52,
  KIND_ACTIVE_MESH_TRANS = 53,
  KIND_ACTIVE_MESH_SCALE = 54,
};

// The builders pick the class to cast to from kind alone, with no check at run time, so a node's
// kind and its class must agree: a KIND_TICK_DELAY item, for instance, is read as a FloatNode.
class ZyGSNode {
public:
  explicit ZyGSNode(s32 kind_ = KIND_NONE);
  virtual ~ZyGSNode() {}

  s32 kind;
  s32 line;

private:
  // Derived nodes own raw pointers, so a copy would have two owners deleting the same children.
  ZyGSNode(const ZyGSNode&) = delete;
  ZyGSNode& operator=(const ZyGSNode&) = delete;
};

class ZyGSMultiNode : public ZyGSNode {
public:
  explicit ZyGSMultiNode(s32 kind_ = KIND_NONE) : ZyGSNode(kind_) {}
  ~ZyGSMultiNode() override;

  // A null node is not appended; false when the list cannot grow.
  bool append(ZyGSNode* node);
  u32 count() const { return children.count(); }
  ZyGSNode* child(u32 i) const { return children[i]; }
  // Lets go of the children without deleting them.
  void disown() { children.clear(); }

  // Owned pointers: the destructor deletes what is still listed here. After disown the caller must
  // delete the nodes.
  Utils::Vector<ZyGSNode*> children;
};

class ZyGSDefNode : public ZyGSMultiNode {
public:
  // No constructor sets the kind, so a new node is KIND_NONE. The reader skips root children that
  // are not KIND_DEFINITION, so the kind must be set after construction.
  Utils::String name;
};

class ExtendNode : public ZyGSNode {
public:
  explicit ExtendNode(const char* name_) : ZyGSNode(KIND_EXTEND), name(name_) {}
  Utils::String name;
};

// Serves several kinds, among them descriptions, name prefixes and suffixes, mesh and skin names
// and the names of asset entities.
class StringNode : public ZyGSNode {
public:
  StringNode(s32 kind_, const char* value_) : ZyGSNode(kind_), value(value_) {}
  Utils::String value;
};

class FloatNode : public ZyGSNode {
public:
  FloatNode(s32 kind_, float value_) : ZyGSNode(kind_), value(value_) {}
  float value;
};

class Vec2fNode : public ZyGSNode {
public:
  // Leaves the kind at KIND_NONE: the kind of the ValueNode around it tells the reader how to
  // cast.
  Vec2fNode(float x_, float y_) : x(x_), y(y_) {}
  float x, y;
};

class Vec3fNode : public ZyGSNode {
public:
  // Takes a kind because rotation, translation and scale items share this class and differ in
  // nothing else. Rotations hold degrees here; the reader turns them into radians.
  Vec3fNode(s32 kind_, float x_, float y_, float z_) : ZyGSNode(kind_), x(x_), y(y_), z(z_) {}
  float x, y, z;
};

class Vec4fNode : public ZyGSNode {
public:
  Vec4fNode(float x_, float y_, float z_, float w_) : x(x_), y(y_), z(z_), w(w_) {}
  float x, y, z, w;
};

class Quat4fNode : public ZyGSNode {
public:
  Quat4fNode(float x_, float y_, float z_, float w_) : x(x_), y(y_), z(z_), w(w_) {}
  float x, y, z, w;
};

// Alpha in bits 24-31, red 16-23, green 8-15, blue 0-7.
class Color4bNode : public ZyGSNode {
public:
  explicit Color4bNode(u32 colour_) : colour(colour_) {}
  // For example 0x80FF4020 is alpha 128, red 255, green 64, blue 32.
  u32 colour;
};

class BoolNode : public ZyGSNode {
public:
  explicit BoolNode(u32 value_) : value(value_) {}
  u32 value;
};

class ZyObjectNode : public ZyGSNode {
public:
  // The kind stays KIND_NONE here, so a node used as a marker, an asset or a use-geometry item
  // needs its kind set afterwards.
  ZyObjectNode(const char* typeName_, const char* objectName_) : typeName(typeName_), objectName(objectName_) {}
  Utils::String typeName;
  Utils::String objectName;
};

// Owns its value node.
class ValueNode : public ZyGSNode {
public:
  ValueNode(s32 kind_, ZyGSNode* value_);
  ~ValueNode() override { delete value; }
  ZyGSNode* value;
};

// Owns its value.
class AttributeNode : public ZyGSNode {
public:
  AttributeNode(const char* name_, ValueNode* value_) : ZyGSNode(KIND_ATTRIBUTE), name(name_), value(value_) {}
  ~AttributeNode() override { delete value; }
  Utils::String name;
  ValueNode* value;
};

}  // namespace SchemaSyntax
