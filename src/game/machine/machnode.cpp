/*
 * Stamps each node with the scanner's line at its construction, and deletes the children a multi
 * node owns.
 */
#include "game/machine/machnode.h"

#include "game/machine/machlex.h"

namespace MachineSyntax {

Node::Node(s32 kind_) : kind(kind_), line(machineLexLine()) {}

MultiNode::~MultiNode() {
  for (Node* node : children) delete node;
  children.clear();
}

bool MultiNode::append(Node* node) { return !node || children.append(node) >= 0; }

}  // namespace MachineSyntax
