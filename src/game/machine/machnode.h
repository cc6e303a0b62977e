// The syntax tree of machine text: what the parser builds while it reduces
// and the reader walks to build machines. Every node knows its kind (where
// the reader needs it) and the scanner's line when it was built.
#pragma once

#include "utils/types.h"
#include "utils/vector.h"
#include "utils/zstring.h"

namespace MachineSyntax {

// One number can mean different things in different places: 6 is a modes
// list among machine items and a transitions list among state items; 7 is a
// failures list among machine items and the fail target of a transition.
enum NodeKind : s32 {
  KIND_NONE = -1,
  KIND_PLAY = 0,
  KIND_EVENT = 2,
  KIND_MODE = 3,
  KIND_SEQUENCE = 5,
  KIND_MODES = 6,
  KIND_TRANSITIONS = 6,
  KIND_FAILURES = 7,
  KIND_FAIL = 7,
  KIND_STATE = 8,
  KIND_MACHINE = 9,
  KIND_BINDING = 10,
  KIND_START = 11,
  KIND_SPEED = 12,
  KIND_LEAF = 13,
  KIND_OPERATOR = 14,
  KIND_BRANCH = 15,
  KIND_MERGE = 16,
  KIND_USER_ACTION = 17,
};

class Node {
public:
  explicit Node(s32 kind_ = KIND_NONE);
  virtual ~Node() {}

  s32 kind;
  s32 line;

private:
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
};

class NumberNode : public Node {
public:
  NumberNode(s32 kind_, float value_) : Node(kind_), value(value_) {}
  float value;
};

class StringNode : public Node {
public:
  StringNode(s32 kind_, const Utils::String& text_) : Node(kind_), text(text_) {}
  Utils::String text;
};

// One key of a transition: a mode name and its weight.
class WeightStringNode : public StringNode {
public:
  WeightStringNode(const Utils::String& text_, s32 weight_) : StringNode(KIND_NONE, text_), weight(weight_) {}
  s32 weight;
};

class MultiStringNode : public Node {
public:
  explicit MultiStringNode(s32 kind_ = KIND_NONE) : Node(kind_) {}
  Utils::Vector<Utils::String> texts;
};

// A play (speed meaningful), an event or a mode change.
class EditNode : public Node {
public:
  EditNode(s32 kind_, float speed_, const Utils::String& name_) : Node(kind_), speed(speed_), name(name_) {}
  float speed;
  Utils::String name;
};

// A leaf of an index expression.
class BindingDefNode : public Node {
public:
  BindingDefNode(const Utils::String& name_, s32 bracketed_) : Node(KIND_LEAF), name(name_), bracketed(bracketed_) {}
  Utils::String name;
  s32 bracketed;
};

class BranchNode : public Node {
public:
  BranchNode(const Utils::String& machine_, float blend_, const Utils::String& state_)
      : Node(KIND_BRANCH), machine(machine_), blend(blend_), state(state_) {}
  Utils::String machine;
  float blend;
  Utils::String state;
};

// Owns its children.
class MultiNode : public Node {
public:
  explicit MultiNode(s32 kind_ = KIND_NONE) : Node(kind_) {}
  ~MultiNode() override;

  u32 count() const { return children.count(); }
  Node* child(u32 i) const { return children[i]; }
  // Null is not added; false when out of memory.
  bool append(Node* node);
  // Forgets the children without deleting them.
  void disown() { children.clear(); }

  Utils::Vector<Node*> children;
};

// The tokens an operator node records.
enum OperatorToken : s32 { OP_PLUS = 269, OP_MINUS = 270 };

class OpNode : public MultiNode {
public:
  explicit OpNode(s32 op_) : MultiNode(KIND_OPERATOR), op(op_) {}
  s32 op;  // the token of the operator: PLUS or MINUS
};

class SequenceNode : public MultiNode {
public:
  SequenceNode() : MultiNode(KIND_SEQUENCE), blend(0.0f) {}
  float blend;
};

// A machine (children: its items) or a binding definition (one child: its
// expression).
class DefNode : public MultiNode {
public:
  explicit DefNode(s32 kind_ = KIND_NONE) : MultiNode(kind_) {}
  Utils::String name;
};

class StateDefNode : public DefNode {
public:
  StateDefNode() : DefNode(KIND_NONE) {}
  Utils::String base;
};

}  // namespace MachineSyntax
