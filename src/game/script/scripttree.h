// The syntax tree of rule scripts: what the parser builds, the checker
// annotates in place and the code generator reads. A node owns its
// children; deleting the root deletes the whole tree.
#pragma once

#include <new>

#include "game/entity/comref.h"
#include "game/script/scriptenvif.h"
#include "game/script/variant.h"
#include "utils/vector.h"
#include "utils/zstring.h"

namespace Zy {

// The construct a node stands for.
enum NodeKind : s32 {
  NODE_EVENT_NAME = 0,   // an event term's message name and patterns
  NODE_LITERAL = 1,      // ValueNode
  NODE_NAME = 2,         // an identifier
  NODE_EVENT = 3,        // [receiver or null, event name]
  NODE_TERMINATED = 4,   // [operand]
  NODE_AGGREGATE = 5,    // VectorNode: '#(..)', '#[..]'
  NODE_FORK = 6,         // [parameterless function]
  NODE_RANGE = 7,        // [from, to]
  NODE_BINDING = 8,      // [name or null]
  NODE_OPERATOR = 9,     // OperatorNode
  NODE_MEMBER = 10,      // text: member name; [receiver]
  NODE_RULE = 11,        // RuleNode: [event, statements]
  NODE_BLOCK = 12,       // BlockNode: [statements]
  NODE_STATEMENTS = 13,  // the statements in order
  NODE_IF = 14,          // [condition, then, else or null]
  NODE_CALL = 15,        // InvokeActionNode: [receiver or null, arguments...]
  NODE_WHILE = 16,       // [condition, body]
  NODE_DO_WHILE = 17,    // [body, condition]
  NODE_FOR = 18,         // ForActionNode: [range or collection, body]
  NODE_CAST = 19,        // text: type word; [operand]
  NODE_FUNCTION = 20,    // FunctionDeclarationNode: [statements or expression]
  NODE_RETURN = 21,      // [value, or null for "exit"]
  NODE_IMPORT = 22,      // ImportNode
  NODE_PAIR = 23,        // [key, value]
};

// Forms of an aggregate literal.
enum AggregateForm : s32 {
  FORM_COLLECTION = 0,
  FORM_MAP = 1,
  FORM_VECTOR = 2,
};

// Bit 27 of a slot marks a temporary; the low 24 bits are its index.
constexpr s32 kTemporarySlot = 0x08000000;

class Node {
public:
  Node(s32 kind, s32 line);
  // Deletes every non-null child.
  virtual ~Node();

  // Nodes of up to kCellSize bytes come from cells of large lumps: a parse
  // makes many of them. The lumps go back to the heap once the last node
  // in them is deleted.
  static constexpr size_t kCellSize = 64;
  static void* operator new(size_t size) noexcept;
  static void* operator new(size_t size, const std::nothrow_t&) noexcept { return operator new(size); }
  static void operator delete(void* node, size_t size);

  // False when out of memory (the child then stays the caller's).
  bool appendChild(Node* child);
  // Grows the children with nulls until index exists and stores the child
  // there; a child that stood there is not deleted.
  bool setChild(u32 index, Node* child);
  u32 childCount() const { return children.count(); }
  // Null beyond the last child.
  Node* child(u32 index) const { return index < children.count() ? children[index] : nullptr; }

  s32 kind;
  // The scanner's line when the node was made; -1 for nodes the checker
  // makes itself.
  s32 line;
  // The temporary slot of the node's value (0 until the checker sets it).
  s32 slot;
  Utils::Vector<Node*> children;

private:
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
};

// A plain node of the kind with one, two or three children in order; null
// when out of memory (the children are then deleted).
Node* makeNode(s32 kind, s32 line, Node* a);
Node* makeNode(s32 kind, s32 line, Node* a, Node* b);
Node* makeNode(s32 kind, s32 line, Node* a, Node* b, Node* c);

class StringNode : public Node {
public:
  StringNode(s32 kind, s32 line, const Utils::String& text = Utils::String()) : Node(kind, line), text(text) {}
  Utils::String text;
};

class ValueNode : public Node {
public:
  // Takes a reference of its own to the value (may be null).
  ValueNode(s32 line, ZytVariant* value) : Node(NODE_LITERAL, line), value(value) {}
  VariantRef value;
};

class OperatorNode : public Node {
public:
  OperatorNode(s32 line, s32 op) : Node(NODE_OPERATOR, line), op(op) {}
  // The token number of the operator.
  s32 op;
};

class VectorNode : public Node {
public:
  explicit VectorNode(s32 line) : Node(NODE_AGGREGATE, line), form(FORM_COLLECTION), staticType(0), consistent(1) {}
  s32 form;
  // Written by the checker.
  s32 staticType;
  s32 consistent;
};

class ImportNode : public Node {
public:
  ImportNode(s32 line, const Utils::String& path) : Node(NODE_IMPORT, line), path(path), load(1) {}
  Utils::String path;
  s32 load;
};

// Nodes that open a scope own its environment, made by class id; it stays
// null when the environment class is not there.
class ScopeNode : public Node {
public:
  // The environment with a reference added (null when there is none).
  ZytScriptEnvironment* environment() const;

protected:
  // The function flag is set for the scopes that own a frame.
  ScopeNode(s32 kind, s32 line, bool function);

private:
  ComRef<ZytScriptEnvironment> m_environment;
};

class BlockNode : public ScopeNode {
public:
  // The statements become child 0.
  BlockNode(s32 line, Node* statements);
};

class RuleNode : public ScopeNode {
public:
  // The event and the body become children 0 and 1.
  RuleNode(s32 line, s32 named, Node* event, Node* body);
  // 1 for a rule statement, 0 for an "on" expression.
  s32 named;
  // The integer in square brackets, -1 when none is written.
  s32 runLimit;
  Utils::String name;
};

class ForActionNode : public ScopeNode {
public:
  ForActionNode(s32 line, const Utils::String& variableName, Node* collection, Node* body);
  Utils::String variableName;
  // Written by the checker before anything reads it.
  s32 iterationSlot;
};

struct ParameterRecord {
  Utils::String name;
  // 1 for a plain name, 0 for a name written with "@".
  s32 plain = 1;
};

class FunctionDeclarationNode : public ScopeNode {
public:
  // Child 0 (the body) is set later.
  explicit FunctionDeclarationNode(s32 line);
  Utils::Vector<ParameterRecord> parameters;
};

class InvokeActionNode : public Node {
public:
  // Child 0 (the receiver) starts null.
  explicit InvokeActionNode(s32 line);
  Utils::String name;
  // Set by the checker when the name resolved to a scope's variable or a
  // global.
  s32 resolved;
};

}  // namespace Zy
