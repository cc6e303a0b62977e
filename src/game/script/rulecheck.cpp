/*
 * Walks a parsed script tree recursively: checkScript guards against null and excess depth,
 * analyseNode picks the routine for the node's kind, and that routine sends the children back
 * through checkScript. The answer is the predicted static kind, 0 when unknown, or a negative
 * number that callers pass upwards to end the walk. On the way, slots, types and flags are written
 * into the nodes and names into the scopes' environments. Temporaries form a stack counted in
 * CheckerContext, so the order of allocating and releasing decides which values may share a slot.
 * Imported trees wait in environments until dropPendingImports deletes them.
 */
#include "game/script/rulecheck.h"

#include "game/script/operators.h"
#include "game/script/optyping.h"
#include "game/script/rule.h"
#include "game/script/scriptenv.h"
#include "game/script/scriptimport.h"
#include "game/script/scripttree.h"

namespace Zy {

namespace {

// Predicted kinds are 0 or above, so callers test for a result below 0.
constexpr s32 kRejected = -1;
// The low 24 bits of a slot are the temporary's index, without the kTemporarySlot mark.
constexpr u32 kIndexMask = 0xFFFFFF;

// The frame of a rule or function body: its own temporaries from 0.
class FrameScope {
public:
  // Puts the enclosing frame's counters aside. If that frame stands at count 3 and maximum 5, the
  // body counts from 0 and the destructor brings 3 and 5 back, on a rejected return as well.
  explicit FrameScope(CheckerContext* context)
      : m_context(context), m_count(context->temporaryCount), m_maximum(context->temporaryMaximum) {
    context->temporaryCount = 0;
    context->temporaryMaximum = 0;
  }
  // The maximum goes back too, so a body's need does not enlarge the enclosing frame. Whoever
  // wants the body's maximum has to read it before this runs.
  ~FrameScope() {
    m_context->temporaryCount = m_count;
    m_context->temporaryMaximum = m_maximum;
  }

private:
  CheckerContext* m_context;
  u32 m_count;
  u32 m_maximum;
};

// The cast holds just for nodes that carry a scope: callers pass blocks, rules, for loops and
// functions. The analysing callers reject the node when the result is null.
EnvironmentRef scopeEnvironment(Node* node) {
  EnvironmentRef env;
  env.adopt(static_cast<ScopeNode*>(node)->environment());
  return env;
}

// word carries the static kind, 0 while it is unknown. defined is 0 for a name entered by
// declareHidden and 1 for the other names entered here.
NameRecord makeRecord(const Utils::String& name, s32 type, s32 defined) {
  NameRecord r;
  r.name = name;
  r.word = type;
  r.defined = defined;
  return r;
}

// Where this is called decides what the node's temporary may overlap: called after the operands
// are released, it can take over the first one's index; called before the children, it stays
// reserved while they are worked out.
void keep(CheckerContext* context, Node* node, s32 valueNeeded) {
  if (valueNeeded) node->slot = allocateTemporary(context);
}

// The value child analysed and its temporary given back at once.
s32 analyseReleased(CheckerContext* context, Node* child, ZytScriptEnvironment* env, const char* scriptName,
                    s32 valueNeeded) {
  // Just the counter goes back; the slot number stays on the child. The next sibling can therefore
  // be given the same index, which suits callers that need one value at a time.
  const s32 type = checkScript(context, child, env, scriptName, valueNeeded);
  if (child) releaseTemporary(context, child->slot);
  return type;
}

// The name's static kind through the scopes; -1 (reported) when it
// resolves to nothing.
s32 analyseName(CheckerContext* context, Node* node, ZytScriptEnvironment* env, const char* scriptName) {
  const Utils::String& name = static_cast<StringNode*>(node)->text;
  EnvironmentRef holder;
  u32 index = 0;
  if (!findVariableInScope(context, name, env, holder.out(), &index)) {
    reportScriptError(context, SCRIPT_ERROR_UNKNOWN_NAME, scriptName, name.cStr(), node->line);
    return kRejected;
  }
  // An empty holder means the script manager resolved the name, not a scope, so there is no record
  // to read and the kind is unknown.
  return holder ? holder->nameAt(index)->word : 0;
}

// Children in order, the last one's value needed; used for lists, ranges
// and pairs.
s32 analyseSequence(CheckerContext* context, Node* node, ZytScriptEnvironment* env, const char* scriptName,
                    bool allNeeded) {
  const u32 n = node->childCount();
  for (u32 i = 0; i < n; ++i) {
    Node* child = node->child(i);
    if (!child) continue;
    // The condition groups as (allNeeded or last) ? 1 : 0. Three statements get 0, 0, 1, and a
    // range's two ends get 1, 1. Null children are skipped but still counted in n.
    if (analyseReleased(context, child, env, scriptName, allNeeded || i + 1 == n ? 1 : 0) < 0) return kRejected;
  }
  return 0;
}

s32 analyseAggregate(CheckerContext* context, VectorNode* node, ZytScriptEnvironment* env, const char* scriptName,
                     s32 valueNeeded) {
  if (!node->consistent) {
    reportScriptError(context, SCRIPT_ERROR_MIXED_AGGREGATE, scriptName, nullptr, node->line);
    return kRejected;
  }
  // A form other than map or vector is a collection. A vector form takes its kind from its size: 3
  // items make a vector, 4 a quaternion, and 2 or 5 are reported and rejected.
  s32 type = VARIANT_COLLECTION;
  if (node->form == FORM_MAP) {
    type = VARIANT_MAP;
  } else if (node->form == FORM_VECTOR) {
    const u32 n = node->childCount();
    if (n != 3 && n != 4) {
      reportScriptError(context, SCRIPT_ERROR_VECTOR_SIZE, scriptName, nullptr, node->line);
      return kRejected;
    }
    type = n == 3 ? VARIANT_VECTOR : VARIANT_QUATERNION;
  }
  node->staticType = type;
  // Taken before the items so that the aggregate stays reserved while they are built. With 2
  // temporaries in use it gets index 2, and the items work from 3 upwards.
  keep(context, node, valueNeeded);
  for (u32 i = 0; i < node->childCount(); ++i) {
    Node* item = node->child(i);
    if (!item) continue;
    if (item->kind == NODE_PAIR) {
      Node* key = item->child(0);
      Node* value = item->child(1);
      // Key and value are both analysed before either is released, so their temporaries differ.
      // From a count of 3 the key may get 3 and the value 4; releasing the key sets the count back
      // to 3, and releasing 4 then changes nothing.
      if (checkScript(context, key, env, scriptName, 1) < 0) return kRejected;
      if (checkScript(context, value, env, scriptName, 1) < 0) return kRejected;
      if (key) releaseTemporary(context, key->slot);
      if (value) releaseTemporary(context, value->slot);
    } else if (analyseReleased(context, item, env, scriptName, 1) < 0) {
      return kRejected;
    }
  }
  return type;
}

s32 analyseEvent(CheckerContext* context, Node* node, ZytScriptEnvironment* env, const char* scriptName,
                 s32 valueNeeded) {
  if (analyseReleased(context, node->child(0), env, scriptName, 1) < 0) return kRejected;
  // Child 0 has been released, so the event may reuse its index. The arguments under child 1 come
  // afterwards and are worked out above the event's own temporary.
  keep(context, node, valueNeeded);
  Node* list = node->child(1);
  if (!list) return 0;
  for (u32 i = 0; i < list->childCount(); ++i)
    if (analyseReleased(context, list->child(i), env, scriptName, 1) < 0) return kRejected;
  return 0;
}

// A name a "declare" or a binder introduces into the current scope,
// invisible until the generator reaches the declaration.
bool declareHidden(CheckerContext* context, Node* nameNode, ZytScriptEnvironment* env, const char* scriptName) {
  const Utils::String& name = static_cast<StringNode*>(nameNode)->text;
  u32 index = 0;
  // This looks in the current scope alone, so a declaration may hide a name of an enclosing scope
  // but not repeat one of its own.
  if (env->findName(name, &index)) {
    reportScriptError(context, SCRIPT_ERROR_NAME_EXISTS, scriptName, name.cStr(), nameNode->line);
    return false;
  }
  env->addName(makeRecord(name, 0, 0));
  return true;
}

s32 analyseBinding(CheckerContext* context, Node* node, ZytScriptEnvironment* env, const char* scriptName) {
  Node* name = node->child(0);
  // A binder without a name is accepted and declares nothing.
  if (!name) return 0;
  return declareHidden(context, name, env, scriptName) ? 0 : kRejected;
}

// Handles plain, declaring and compound assignment to an indexed element, a member or a name. An
// element or member target is not analysed as a node itself, just its parts, because it is written
// to; a name target is looked up or added to the scope.
s32 analyseAssignment(CheckerContext* context, OperatorNode* node, ZytScriptEnvironment* env,
                      const char* scriptName) {
  Node* target = node->child(0);
  Node* value = node->child(1);
  if (!target) return kRejected;
  if (target->kind == NODE_OPERATOR && static_cast<OperatorNode*>(target)->op == OP_INDEX) {
    // A declaration introduces a name, so an element cannot be its target.
    if (node->op == OP_DECLARE) return kRejected;
    // Container and index keep their temporaries while the value is worked out, because the store
    // needs the three together.
    if (checkScript(context, target->child(0), env, scriptName, 1) < 0) return kRejected;
    if (checkScript(context, target->child(1), env, scriptName, 1) < 0) return kRejected;
    const s32 type = checkScript(context, value, env, scriptName, 1);
    if (type < 0) return kRejected;
    if (target->child(0)) releaseTemporary(context, target->child(0)->slot);
    if (target->child(1)) releaseTemporary(context, target->child(1)->slot);
    // The assignment takes over its value's slot instead of allocating one of its own.
    node->slot = value ? value->slot : 0;
    // A plain assignment has the kind of its value. A compound one works on an element whose kind
    // is unknown here, so it gives 0.
    return node->op == OP_ASSIGN ? type : 0;
  }
  // As for an indexed element, except that the receiver is the one part to be evaluated.
  if (target->kind == NODE_MEMBER) {
    if (node->op == OP_DECLARE) return kRejected;
    if (checkScript(context, target->child(0), env, scriptName, 1) < 0) return kRejected;
    const s32 type = checkScript(context, value, env, scriptName, 1);
    if (type < 0) return kRejected;
    if (target->child(0)) releaseTemporary(context, target->child(0)->slot);
    node->slot = value ? value->slot : 0;
    return node->op == OP_ASSIGN ? type : 0;
  }
  if (target->kind != NODE_NAME) {
    // A compile must not fail unheard.
    reportScriptError(context, SCRIPT_ERROR_BAD_TARGET, scriptName, "invalid assignment target", node->line);
    return kRejected;
  }

  const Utils::String& name = static_cast<StringNode*>(target)->text;
  bool declared = false;
  s32 targetType = 0;
  if (node->op == OP_DECLARE) {
    if (!declareHidden(context, target, env, scriptName)) return kRejected;
    declared = true;
  } else if (node->op == OP_ASSIGN) {
    EnvironmentRef holder;
    u32 index = 0;
    // The first assignment to an unknown name declares it in the current scope. A name found
    // further out, or known to the manager, is used as it is, and the lookup also captures it into
    // the function frames it passes.
    if (!findVariableInScope(context, name, env, holder.out(), &index)) {
      // Entered before the value is analysed, so a function assigned to the name can refer to
      // itself by that name.
      env->addName(makeRecord(name, 0, 1));
      declared = true;
    }
  } else {
    // A compound assignment reads its target first, so the name must already resolve; analyseName
    // reports it otherwise.
    targetType = analyseName(context, target, env, scriptName);
    if (targetType < 0) return kRejected;
  }
  const s32 valueType = analyseReleased(context, value, env, scriptName, 1);
  if (valueType < 0) return kRejected;
  u32 index = 0;
  // Until now the record said 0, so a use of the name inside its own value has an unknown kind.
  // Names that existed before keep the kind they had.
  if (declared && env->findName(name, &index)) env->nameAt(index)->word = valueType;
  return node->op == OP_ASSIGN || node->op == OP_DECLARE ? valueType : targetType;
}

s32 analyseOperator(CheckerContext* context, OperatorNode* node, ZytScriptEnvironment* env, const char* scriptName,
                    s32 valueNeeded) {
  const s32 op = node->op;
  if (isBinaryOperator((u32)op)) {
    Node* left = node->child(0);
    Node* right = node->child(1);
    // Both operands are analysed before either is released, so two temporaries never coincide.
    // With 2 in use, left may get 2 and right 3; after the releases the result takes 2 again and
    // the maximum stands at 4.
    const s32 l = checkScript(context, left, env, scriptName, 1);
    if (l < 0) return kRejected;
    const s32 r = checkScript(context, right, env, scriptName, 1);
    if (r < 0) return kRejected;
    if (left) releaseTemporary(context, left->slot);
    // Has an effect when the left operand held no temporary, as with a literal or a name;
    // otherwise releasing the left one has already lowered the count past this.
    if (right) releaseTemporary(context, right->slot);
    keep(context, node, valueNeeded);
    return binaryOperatorKind(op, l, r);
  }
  switch (op) {
    case OP_NOT:
    case OP_NEGATE:
    case OP_PLUS: {
      const s32 t = analyseReleased(context, node->child(0), env, scriptName, 1);
      if (t < 0) return kRejected;
      keep(context, node, valueNeeded);
      return unaryOperatorKind(op, t);
    }
    case OP_ASSIGN:
    case OP_DECLARE:
      return analyseAssignment(context, node, env, scriptName);
    default:
      // The compound assignments are recognised by range, so their operator numbers must stay
      // contiguous between these two ends.
      if (op >= (s32)OP_ADD_ASSIGN && op <= (s32)OP_MODULO_ASSIGN) return analyseAssignment(context, node, env, scriptName);
      return kRejected;
  }
}

s32 analyseIf(CheckerContext* context, Node* node, ZytScriptEnvironment* env, const char* scriptName,
              s32 valueNeeded) {
  if (analyseReleased(context, node->child(0), env, scriptName, 1) < 0) return kRejected;
  // Notes the next free index without taking it, so both branches start from the index that will
  // hold the result. At a count of 4 the node is given 4, and a temporary the branches need first
  // is 4 as well.
  if (valueNeeded) node->slot = (s32)(context->temporaryCount | kTemporarySlot);
  // Child 2 is the else branch and goes before the then branch. Names that both put into this
  // scope are entered in that order.
  if (analyseReleased(context, node->child(2), env, scriptName, 1) < 0) return kRejected;
  if (analyseReleased(context, node->child(1), env, scriptName, 1) < 0) return kRejected;
  // Now the noted index is really taken. This relies on both branches having given back what they
  // took, so that the count is again what it was when the slot was written.
  if (valueNeeded) allocateTemporary(context);
  return 0;
}

s32 analyseCall(CheckerContext* context, InvokeActionNode* node, ZytScriptEnvironment* env, const char* scriptName,
                s32 valueNeeded) {
  if (Node* receiver = node->child(0)) {
    if (analyseReleased(context, receiver, env, scriptName, 1) < 0) return kRejected;
  } else {
    EnvironmentRef holder;
    u32 index = 0;
    // An unresolved name is no error here; the node just records 0 and the analysis goes on.
    node->resolved = findVariableInScope(context, node->name, env, holder.out(), &index) ? 1 : 0;
    if (holder) {
      const s32 type = holder->nameAt(index)->word;
      // Kind 0 passes because the variable may still hold a function at run time. A known other
      // kind is reported, but the call is not rejected, so its arguments are still analysed.
      if (type != 0 && type != VARIANT_FUNCTION)
        reportScriptError(context, SCRIPT_ERROR_NOT_CALLABLE, scriptName, node->name.cStr(), node->line);
    }
  }
  // Child 0 is the receiver, so arguments begin at 1.
  for (u32 i = 1; i < node->childCount(); ++i)
    if (analyseReleased(context, node->child(i), env, scriptName, 1) < 0) return kRejected;
  keep(context, node, valueNeeded);
  return 0;
}

s32 analyseFor(CheckerContext* context, ForActionNode* node, ZytScriptEnvironment* env, const char* scriptName,
               s32 valueNeeded) {
  EnvironmentRef loop = scopeEnvironment(node);
  if (!loop) return kRejected;
  loop->setParent(env);
  Node* source = node->child(0);
  const bool range = source && source->kind == NODE_RANGE;
  loop->addName(makeRecord(node->variableName, range ? VARIANT_INTEGER : 0, 1));
  // The loop variable is the one named entry. A count of 2 leaves one unnamed place after it for a
  // range, and 3 leaves two for another kind of source.
  loop->setNameCount(range ? 2 : 3);
  if (range) {
    // Both ends are read: each needs its value.
    if (analyseSequence(context, source, loop.get(), scriptName, true) < 0) return kRejected;
  } else if (analyseReleased(context, source, loop.get(), scriptName, 1) < 0) {
    return kRejected;
  }
  // Taking the slot and giving it back leaves its number on the node and makes the frame's maximum
  // cover it. At a count of 2 the slot is 2, the maximum is at least 3, and the body starts from 2
  // again.
  node->iterationSlot = allocateTemporary(context);
  releaseTemporary(context, node->iterationSlot);
  if (analyseReleased(context, node->child(1), loop.get(), scriptName, valueNeeded) < 0) return kRejected;
  keep(context, node, valueNeeded);
  return 0;
}

s32 analyseCast(CheckerContext* context, StringNode* node, ZytScriptEnvironment* env, const char* scriptName,
                s32 valueNeeded) {
  const s32 target = variantKindByName(node->text.cStr());
  // 0 stands for an unknown kind, so it is refused as a target along with words that name no kind.
  if (target <= 0) {
    reportScriptError(context, SCRIPT_ERROR_BAD_TYPE_WORD, scriptName, node->text.cStr(), node->line);
    return kRejected;
  }
  const s32 type = analyseReleased(context, node->child(0), env, scriptName, 1);
  if (type < 0) return kRejected;
  keep(context, node, valueNeeded);
  // A cast to the kind already predicted is reported but kept. An operand of unknown kind is not
  // reported, since the cast may matter at run time.
  if (type != 0 && type == target)
    reportScriptError(context, SCRIPT_ERROR_NEEDLESS_CAST, scriptName, node->text.cStr(), node->line);
  return target;
}

s32 analyseFunction(CheckerContext* context, FunctionDeclarationNode* node, ZytScriptEnvironment* env,
                    const char* scriptName, s32 valueNeeded) {
  EnvironmentRef fn = scopeEnvironment(node);
  if (!fn) return kRejected;
  fn->setParent(env);
  // Captured names start after the parameters: with two parameters at 0 and 1, captures begin at
  // 2.
  fn->setCaptureStart((s32)node->parameters.count());
  for (const ParameterRecord& p : node->parameters) {
    u32 index = 0;
    if (fn->findName(p.name, &index)) {
      reportScriptError(context, SCRIPT_ERROR_NAME_EXISTS, scriptName, p.name.cStr(), node->line);
      return kRejected;
    }
    fn->addName(makeRecord(p.name, 0, 1));
  }
  {
    // The body counts its temporaries from 0, because it runs in a frame of its own and not in the
    // one that creates the function.
    FrameScope frame(context);
    if (checkScript(context, node->child(0), fn.get(), scriptName, 1) < 0) return kRejected;
    // Has to be read before the frame scope ends, which puts the enclosing frame's maximum back.
    fn->setRegisterCount((s32)context->temporaryMaximum);
    // The temporaries get places after the names: 5 names and a maximum of 4 give a count of 9.
    fn->setNameCount(fn->nameCount() + context->temporaryMaximum);
  }
  // Outside the frame scope again, so the function value's own temporary belongs to the enclosing
  // frame.
  keep(context, node, valueNeeded);
  return VARIANT_FUNCTION;
}

// The nodes made here are whole or null; the nodes handed to one are its
// own even when it fails.
Node* nameNode(const char* name) { return new (std::nothrow) StringNode(NODE_NAME, -1, Utils::String(name)); }

// Null when the variant or its node cannot be made; binary treats that as a missing operand.
Node* integerOne() {
  VariantRef one;
  one.adopt(newIntegerVariant(1));
  return one ? new (std::nothrow) ValueNode(-1, one.get()) : nullptr;
}

// Takes over both operands in every case. If one is null or the node cannot be built, the rest is
// deleted and null returned, so nested calls can pass a failure up without leaking.
Node* binary(s32 op, Node* left, Node* right) {
  OperatorNode* node = left && right ? new (std::nothrow) OperatorNode(-1, op) : nullptr;
  if (node && node->appendChild(left)) {
    if (node->appendChild(right)) return node;
    left = nullptr;  // the node's now
  }
  delete node;
  delete left;
  delete right;
  return nullptr;
}

// while executionMaximum < 1 or execution < executionMaximum do
//   { execution := execution + 1; if <* eventEnabled> then pause(<event>); <body> }
Node* ruleLoop(Node* event, Node* body) {
  // A maximum below 1 sets no limit. With a maximum of 3 the loop is entered at execution 0, 1 and
  // 2 and stops at 3.
  Node* condition = binary(OP_OR, binary(OP_LESS, nameNode("executionMaximum"), integerOne()),
                           binary(OP_LESS, nameNode("execution"), nameNode("executionMaximum")));
  // Counted before the wait and the body, so a body that starts from execution 0 sees 1 in its
  // first round.
  Node* count = binary(OP_ASSIGN, nameNode("execution"), binary(OP_ADD, nameNode("execution"), integerOne()));
  InvokeActionNode* wait = new (std::nothrow) InvokeActionNode(-1);
  if (wait) wait->name = Utils::String("pause");
  // Unless the call node has taken the event, nothing owns it, so it is deleted here together with
  // the call node.
  if (!wait || !wait->appendChild(event)) {
    delete wait;
    delete event;
    wait = nullptr;
  }
  Node* guard = makeNode(NODE_IF, -1, nameNode("* eventEnabled"), wait, nullptr);
  Node* statements = makeNode(NODE_STATEMENTS, -1, count, guard, body);
  return makeNode(NODE_WHILE, -1, condition, statements);
}

s32 analyseRule(CheckerContext* context, RuleNode* node, ZytScriptEnvironment* env, const char* scriptName) {
  EnvironmentRef rule = scopeEnvironment(node);
  if (!rule) return kRejected;
  rule->setParent(env);
  // The three variables from ruleVariable fill indexes 0 to 2, so captured names start at 3.
  rule->setCaptureStart(3);
  for (u32 i = 0; i < 3; ++i) {
    const char* name = nullptr;
    s32 kind = 0;
    ruleVariable(i, &name, &kind);
    rule->addName(makeRecord(Utils::String(name), kind, 1));
  }
  Node* event = node->child(0);
  Node* body = node->child(1);
  // The rule lets go of event and body first, because ruleLoop takes ownership of both, even when
  // it fails.
  node->setChild(0, nullptr);
  node->setChild(1, nullptr);
  Node* loop = ruleLoop(event, body);
  if (!loop) return kRejected;
  // Child 0 now holds the loop, where the event used to be, and child 1 stays empty. The pass must
  // therefore run once per rule: a second run would take the loop for the event.
  node->setChild(0, loop);
  {
    FrameScope frame(context);
    if (analyseReleased(context, loop, rule.get(), scriptName, 0) < 0) return kRejected;
  }
  // Allocated after the rule's frame has closed, so it counts in the enclosing frame, and
  // regardless of whether a value is wanted.
  node->slot = allocateTemporary(context);
  return 0;
}

// Searches this scope and the enclosing ones. An import made in a sibling scope is not found, so
// the same path is loaded again there.
bool importedAlready(ZytScriptEnvironment* env, const Utils::String& path) {
  EnvironmentRef at(env);
  while (at) {
    if (at->getPending(path, nullptr)) return true;
    EnvironmentRef up;
    at->parent(up.out());
    at = std::move(up);
  }
  return false;
}

s32 analyseImport(CheckerContext* context, ImportNode* node, ZytScriptEnvironment* env, const char* scriptName,
                  s32 valueNeeded) {
  if (importedAlready(env, node->path)) {
    node->load = 0;
    return 0;
  }
  ComRef<Net::ReadStream> stream;
  if (findScriptImport(context->manager, node->path.cStr(), stream.out()) < 0 || !stream) {
    reportScriptError(context, SCRIPT_ERROR_IMPORT_NOT_FOUND, scriptName, node->path.cStr(), node->line);
    return kRejected;
  }
  // The parser is handed the listener, so a null tree is not reported again here.
  Node* tree = context->manager ? context->manager->parse(0, stream.get(), context->listener) : nullptr;
  if (!tree) return kRejected;
  // Entered before the tree is analysed: a script that imports itself, directly or through
  // another, then finds its path pending and stops instead of recursing.
  env->setPending(node->path, tree);
  ++context->importCount;
  // The imported script shares the importing scope, so its top-level names land there. Its errors
  // carry the import path as script name.
  return checkScript(context, tree, env, node->path.cStr(), valueNeeded);
}

void dropImportsOf(ZytScriptEnvironment* env);

// Every scope of the tree lets go of its pending imports.
void dropTreeImports(Node* node) {
  if (!node) return;
  // These are the kinds whose nodes have an environment. A new kind of scope node has to be added
  // here, or its pending imports stay behind.
  switch (node->kind) {
    case NODE_BLOCK:
    case NODE_RULE:
    case NODE_FOR:
    case NODE_FUNCTION: {
      EnvironmentRef env = scopeEnvironment(node);
      dropImportsOf(env.get());
      break;
    }
    default:
      break;
  }
  for (u32 i = 0; i < node->childCount(); ++i) dropTreeImports(node->child(i));
}

void dropImportsOf(ZytScriptEnvironment* env) {
  if (!env) return;
  ScriptEnvironmentImpl* impl = static_cast<ScriptEnvironmentImpl*>(env);
  // takePending hands over one tree at a time, already out of the environment, so the walk cannot
  // meet it there again. The tree's own scopes are emptied before it is deleted, since imports can
  // hold further imports.
  while (Node* tree = impl->takePending()) {
    dropTreeImports(tree);
    delete tree;
  }
}

}  // namespace

// The index is the old count: at count 2 and maximum 2 the result is index 2 with the mark, and
// both become 3.
s32 allocateTemporary(CheckerContext* context) {
  const u32 slot = context->temporaryCount++;
  if (context->temporaryCount > context->temporaryMaximum) context->temporaryMaximum = context->temporaryCount;
  return (s32)(slot | (u32)kTemporarySlot);
}

// Lowers the count to the slot's index, which also frees whatever was allocated above it. Slots
// without the mark and indexes already free are ignored, so from a count of 5, releasing 3 gives 3
// and releasing 4 after that changes nothing.
void releaseTemporary(CheckerContext* context, s32 slot) {
  if (!((u32)slot & (u32)kTemporarySlot)) return;
  const u32 index = (u32)slot & kIndexMask;
  if (index < context->temporaryCount) context->temporaryCount = index;
}

void reportScriptError(CheckerContext* context, s32 code, const char* scriptName, const char* detail, s32 line) {
  // Without a listener the error goes unheard, but callers still act on their own result.
  if (!context || !context->listener) return;
  Utils::String message(scriptName ? scriptName : "");
  if (detail) {
    message += " (";
    message += detail;
    message += ")";
  }
  context->listener->error(code, message.cStr(), line);
}

bool findVariableInScope(CheckerContext* context, const Utils::String& name, ZytScriptEnvironment* environment,
                         ZytScriptEnvironment** out, u32* index) {
  if (out) *out = nullptr;
  // Function frames passed on the way out. They capture the name just when an outer scope turns
  // out to hold it; a name the manager resolves is not captured.
  Utils::Vector<ZytScriptEnvironment*> frames;
  EnvironmentRef at(environment);
  while (at) {
    u32 i = 0;
    if (at->findName(name, &i)) {
      // The frame that holds the name is not in the list. If g lies inside f and uses a name from
      // outside both, both capture it, so f has it to hand on to g.
      for (ZytScriptEnvironment* frame : frames) frame->addCapture(makeRecord(name, 0, 1));
      if (index) *index = i;
      if (out) *out = at.share();
      return true;
    }
    // A refusal is counted: the compile answers out of memory.
    if (at->isFunction()) (void)frames.append(at.get());
    EnvironmentRef up;
    at->parent(up.out());
    at = std::move(up);
  }
  // From here on a hit leaves out null and index untouched, so a caller must check the environment
  // before using the index.
  if (!context || !context->manager) return false;
  VariantRef found;
  if (context->manager->findName(name.cStr(), found.out()) >= 0) return true;
  found.reset();
  return context->manager->findGlobal(name.cStr(), found.out()) != 0;
}

namespace {

s32 analyseNode(CheckerContext* context, Node* node, ZytScriptEnvironment* env, const char* scriptName,
                s32 valueNeeded);

// Counts the nesting while a node is analysed.
class NestingScope {
public:
  // Tied to an object so that depth also comes back when a node is rejected halfway.
  explicit NestingScope(CheckerContext* context) : m_context(context) { ++context->depth; }
  ~NestingScope() { --m_context->depth; }

private:
  CheckerContext* m_context;
};

}  // namespace

s32 checkScript(CheckerContext* context, Node* node, ZytScriptEnvironment* env, const char* scriptName,
                s32 valueNeeded) {
  if (!node) return 0;
  if (!context || !env) return kRejected;
  // Starting from depth 0, 3000 nested nodes pass and the next one is refused. An imported tree
  // goes on counting from the depth of its import node.
  if (context->depth >= kMaxScriptNesting) {
    // Deeper trees would exhaust the stack of this pass or the generator's.
    reportScriptError(context, SCRIPT_ERROR_TOO_DEEP, scriptName, "nested too deeply", node->line);
    return kRejected;
  }
  NestingScope nesting(context);
  return analyseNode(context, node, env, scriptName, valueNeeded);
}

namespace {

s32 analyseNode(CheckerContext* context, Node* node, ZytScriptEnvironment* env, const char* scriptName,
                s32 valueNeeded) {
  switch (node->kind) {
    case NODE_LITERAL: {
      ZytVariant* value = static_cast<ValueNode*>(node)->value.get();
      // A literal gets no temporary of its own; the kind is all this pass takes from it.
      return value ? value->kind() : 0;
    }
    case NODE_NAME:
      return analyseName(context, node, env, scriptName);
    case NODE_EVENT:
      return analyseEvent(context, node, env, scriptName, valueNeeded);
    case NODE_TERMINATED:
    case NODE_FORK:
    case NODE_MEMBER: {
      if (analyseReleased(context, node->child(0), env, scriptName, 1) < 0) return kRejected;
      keep(context, node, valueNeeded);
      return 0;
    }
    case NODE_AGGREGATE:
      return analyseAggregate(context, static_cast<VectorNode*>(node), env, scriptName, valueNeeded);
    case NODE_BINDING:
      return analyseBinding(context, node, env, scriptName);
    case NODE_OPERATOR:
      return analyseOperator(context, static_cast<OperatorNode*>(node), env, scriptName, valueNeeded);
    case NODE_RULE:
      return analyseRule(context, static_cast<RuleNode*>(node), env, scriptName);
    case NODE_BLOCK: {
      EnvironmentRef block = scopeEnvironment(node);
      if (!block) return kRejected;
      block->setParent(env);
      if (analyseReleased(context, node->child(0), block.get(), scriptName, valueNeeded) < 0) return kRejected;
      keep(context, node, valueNeeded);
      return 0;
    }
    case NODE_IF:
      return analyseIf(context, node, env, scriptName, valueNeeded);
    case NODE_CALL:
      return analyseCall(context, static_cast<InvokeActionNode*>(node), env, scriptName, valueNeeded);
    case NODE_WHILE:
    // The parts are analysed in the order they run. A do-while has its body as child 0, and names
    // the body adds to this scope are known when its condition is analysed.
    case NODE_DO_WHILE: {
      const bool isWhile = node->kind == NODE_WHILE;
      Node* condition = node->child(isWhile ? 0 : 1);
      Node* body = node->child(isWhile ? 1 : 0);
      if (isWhile && analyseReleased(context, condition, env, scriptName, 1) < 0) return kRejected;
      if (analyseReleased(context, body, env, scriptName, valueNeeded) < 0) return kRejected;
      if (!isWhile && analyseReleased(context, condition, env, scriptName, 1) < 0) return kRejected;
      keep(context, node, valueNeeded);
      return 0;
    }
    case NODE_FOR:
      return analyseFor(context, static_cast<ForActionNode*>(node), env, scriptName, valueNeeded);
    case NODE_CAST:
      return analyseCast(context, static_cast<StringNode*>(node), env, scriptName, valueNeeded);
    case NODE_FUNCTION:
      return analyseFunction(context, static_cast<FunctionDeclarationNode*>(node), env, scriptName, valueNeeded);
    case NODE_RETURN:
      return analyseReleased(context, node->child(0), env, scriptName, 1) < 0 ? kRejected : 0;
    case NODE_IMPORT:
      return analyseImport(context, static_cast<ImportNode*>(node), env, scriptName, valueNeeded);
    case NODE_RANGE:
      return analyseSequence(context, node, env, scriptName, true);
    default:
      // Remaining kinds, such as statement lists, are walked as sequences in which the last
      // child's value counts.
      return analyseSequence(context, node, env, scriptName, false);
  }
}

}  // namespace

void dropPendingImports(Node* tree, ZytScriptEnvironment* root) {
  // Reaches just the environments that nodes hold, which is why the root environment is emptied
  // separately. Either argument may be null.
  dropTreeImports(tree);
  dropImportsOf(root);
}

}  // namespace Zy
