/*
 * Builds and frees the syntax tree's nodes. Each node owns its children, so deleting the root
 * deletes the whole tree. The makeNode overloads pass their children to one helper, which takes
 * ownership of them even when it fails and returns null. Nodes that open a scope also create a
 * script environment and hold it for as long as they live. Unless ZY_SYSTEM_ALLOC is defined,
 * small nodes share one pool, whose live count has no lock.
 */
#include "game/script/scripttree.h"

#include <new>

#include "game/script/vecgrow.h"
#include "utils/lumpalloc.h"

namespace Zy {

namespace {

#ifndef ZY_SYSTEM_ALLOC
// Node cells from a lump allocator; its lumps go back to the heap when no
// node is in use, so a finished parse leaves nothing behind.
class NodeCells {
public:
  void* take() {
    void* cell = m_cells.alloc(Node::kCellSize);
    if (cell) ++m_live;
    return cell;
  }

  void give(void* cell) {
    m_cells.free(cell);
    // Restarting is allowed only at zero, as it discards every cell at once; a cell still in use
    // would be left dangling.
    if (--m_live == 0) start();
  }

private:
  static constexpr u32 kLumpBytes = 64 * 1024;
  void start() { m_cells.init((u32)Node::kCellSize, kLumpBytes, kLumpBytes, 16); }

  Utils::LumpAllocator m_cells{(u32)Node::kCellSize, kLumpBytes, kLumpBytes, 16};
  u32 m_live = 0;
};

// Made in place and never destroyed: nodes may be deleted while the
// program ends.
NodeCells& nodeCells() {
  alignas(NodeCells) static unsigned char storage[sizeof(NodeCells)];
  static NodeCells* cells = new (storage) NodeCells;
  return *cells;
}
#endif

}  // namespace

#ifndef ZY_SYSTEM_ALLOC
// Being noexcept, a null return makes the new expression yield null without running the
// constructor, which the callers test for.
void* Node::operator new(size_t size) noexcept {
  return size <= kCellSize ? nodeCells().take() : ::operator new(size, std::nothrow);
}

void Node::operator delete(void* node, size_t size) {
  if (!node) return;
  // The size must select the same branch as it did in operator new, or a heap block would end up
  // in the pool.
  if (size <= kCellSize)
    nodeCells().give(node);
  else
    ::operator delete(node);
}
#else
// The sanitizers see every node as a block of its own.
void* Node::operator new(size_t size) noexcept { return ::operator new(size, std::nothrow); }

void Node::operator delete(void* node, size_t) { ::operator delete(node); }
#endif

Node::Node(s32 kind, s32 line) : kind(kind), line(line), slot(0) {}

Node::~Node() {
  // Null children are allowed, since deleting null does nothing.
  for (Node* child : children) delete child;
}

bool Node::appendChild(Node* child) {
  // A statement list can hold thousands.
  roomForOneMore(children);
  return children.append(child) >= 0;
}

// Grows the list as needed: with 2 children, index 4 resizes it to 5. A child already at the index
// is overwritten, not deleted.
bool Node::setChild(u32 index, Node* child) {
  if (index >= children.count() && !children.resize(index + 1)) return false;
  children[index] = child;
  return true;
}

namespace {

// If the second of three appends fails, i is 1: list[1] and list[2] are deleted here, and list[0]
// by the node's destructor.
Node* made(Node* node, Node* const* list, u32 n) {
  if (node) {
    u32 i = 0;
    while (i < n && node->appendChild(list[i])) ++i;
    if (i == n) return node;
    // Out of memory: the children not taken are deleted with the node.
    for (; i < n; ++i) delete list[i];
    delete node;
    return nullptr;
  }
  for (u32 i = 0; i < n; ++i) delete list[i];
  return nullptr;
}

}  // namespace

Node* makeNode(s32 kind, s32 line, Node* a) {
  Node* const list[] = {a};
  return made(new (std::nothrow) Node(kind, line), list, 1);
}

Node* makeNode(s32 kind, s32 line, Node* a, Node* b) {
  Node* const list[] = {a, b};
  return made(new (std::nothrow) Node(kind, line), list, 2);
}

Node* makeNode(s32 kind, s32 line, Node* a, Node* b, Node* c) {
  Node* const list[] = {a, b, c};
  return made(new (std::nothrow) Node(kind, line), list, 3);
}

// When creation fails the node still exists, but without an environment.
ScopeNode::ScopeNode(s32 kind, s32 line, bool function) : Node(kind, line) {
  ZytScriptEnvironment* environment = nullptr;
  if (Com::createInstance(CLSID_ScriptEnvironmentImpl, nullptr, ZytScriptEnvironment::IID,
                          reinterpret_cast<void**>(&environment), kGameServicesModule) >= 0 &&
      environment) {
    m_environment.adopt(environment);
    if (function) environment->setFunction(1);
  }
}

// Adds a reference that the caller must release; null when there is no environment.
ZytScriptEnvironment* ScopeNode::environment() const {
  ZytScriptEnvironment* environment = m_environment.get();
  if (environment) environment->AddRef();
  return environment;
}

BlockNode::BlockNode(s32 line, Node* statements) : ScopeNode(NODE_BLOCK, line, false) { appendChild(statements); }

// The event is child 0 and the body child 1.
RuleNode::RuleNode(s32 line, s32 named, Node* event, Node* body)
    : ScopeNode(NODE_RULE, line, true), named(named), runLimit(-1) {
  appendChild(event);
  appendChild(body);
}

ForActionNode::ForActionNode(s32 line, const Utils::String& variableName, Node* collection, Node* body)
    : ScopeNode(NODE_FOR, line, false), variableName(variableName), iterationSlot(0) {
  appendChild(collection);
  appendChild(body);
}

FunctionDeclarationNode::FunctionDeclarationNode(s32 line) : ScopeNode(NODE_FUNCTION, line, true) {}

// The null child reserves index 0, so children appended later start at 1.
InvokeActionNode::InvokeActionNode(s32 line) : Node(NODE_CALL, line), resolved(0) { appendChild(nullptr); }

}  // namespace Zy
