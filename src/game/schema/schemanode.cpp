/*
 * Stamps each new node with the scanner's current line, and makes list nodes delete their children
 * when they go.
 */
#include "game/schema/schemanode.h"

#include "game/schema/schemalex.h"

namespace SchemaSyntax {

ZyGSNode::ZyGSNode(s32 kind_) : kind(kind_), line(schemaLexLine()) {}

ZyGSMultiNode::~ZyGSMultiNode() {
  for (ZyGSNode* node : children) delete node;
  children.clear();
}

// Null counts as success, so false means just that the list could not grow.
bool ZyGSMultiNode::append(ZyGSNode* node) { return !node || children.append(node) >= 0; }

// A value node carries its value's line.
ValueNode::ValueNode(s32 kind_, ZyGSNode* value_) : ZyGSNode(kind_), value(value_) {
  if (value) line = value->line;
}

}  // namespace SchemaSyntax
