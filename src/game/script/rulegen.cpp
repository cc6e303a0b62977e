/*
 * Turns a parsed script tree into the code words of a ZytScript. generateCode picks a generator by
 * node kind; the generators have their children generated, read from the children's slots where
 * the values lie, and emit the words that bring the result into the node's own slot. An operand
 * holds its kind in the top byte and an index below it, and slot 0 means that no result is wanted.
 * Locals count from a frame base that FRAME words move, so what is raised has to be lowered again
 * on the way out, returns included. Jump targets are absolute word indexes; forward ones start as
 * placeholders and are patched later.
 */
#include "game/script/rulegen.h"

#include "game/script/interp.h"
#include "game/script/members.h"
#include "game/script/operators.h"
#include "game/script/repository.h"
#include "game/script/scriptenv.h"
#include "game/script/scripttree.h"

namespace Zy {

using namespace Bytecode;

namespace {

// As a branch target this stands for going on with the next word: the if puts its else part there,
// the while its body.
const u32 kNoTarget = UNPATCHED;
// Functions and return statements leave their value here, and generateCall moves it on from here
// after the call.
const u32 kResult = operand(RESULT, 0);

// The index the next appended word will get, which makes it the address of whatever is emitted
// next.
u32 here(ZytScript* code) { return code->codeSize(); }

void emit(ZytScript* code, std::initializer_list<u32> words) {
  for (u32 w : words) code->appendCode(w);
}

// Emits the word as a placeholder and answers its index.
u32 placeholder(ZytScript* code) {
  const u32 at = here(code);
  code->appendCode(0);
  return at;
}

// Points the jump or branch word at index at to the next word to be emitted. It has to be called
// exactly when the target is reached, before any word of the target is appended.
void patch(ZytScript* code, u32 at) { code->setCode(at, here(code)); }

u32 local(u32 index) { return operand(LOCAL, index); }
u32 registerOperand(u32 index) { return operand(REGISTER, index); }

// Each use puts the value in the script's constant pool and refers to it by the index that
// addConstant answers.
u32 constantOperand(ZytScript* code, ZytVariant* value) { return operand(CONSTANT, (u32)code->addConstant(value)); }

u32 newIntegerConstant(ZytScript* code, s32 value) {
  VariantRef v;
  v.adopt(newIntegerVariant(value));
  return constantOperand(code, v.get());
}

// The cast is unchecked, so the node must be of a kind built as a ScopeNode. The reference that
// environment() answers is taken over by adopt, and the result may be empty, which callers have to
// test.
EnvironmentRef scopeEnvironment(Node* node) {
  EnvironmentRef env;
  env.adopt(static_cast<ScopeNode*>(node)->environment());
  return env;
}

// Without a message manager, type stays null and is still added, so the caller gets an index in
// any case.
u32 messageTypeIndex(const Utils::String& name, ZytScript* code) {
  ComRef<MessageManager> manager;
  manager.adopt(obtainMessageManager());
  ComRef<MessageType> type;
  if (manager) manager->messageType(name.cStr(), type.out());
  return (u32)code->addMessageType(type.get());
}

// A native member's word, else the message type of that name.
u32 memberWord(const Utils::String& name, ZytScript* code) {
  // Native members win over message types of the same name. The MEMBER_WORD mark tells the two
  // kinds of index apart in the one word that member access and invocation carry.
  u32 index = 0;
  if (nativeIndexByName(name.cStr(), &index) >= 0) return MEMBER_WORD | index;
  return messageTypeIndex(name, code);
}

// The operand of a name through the scopes, else the global as a constant;
// 0 when it is neither.
bool nameOperand(GeneratorContext* context, ZytScriptEnvironment* env, const Utils::String& name, ZytScript* code,
                 u32* out) {
  // Script names hide globals. A global is looked up here, while code is generated, and not again
  // when the script runs.
  if (resolveName(env, name, out) >= 0) return true;
  VariantRef global;
  if (lookupGlobal(context, name.cStr(), global.out()) < 0) return false;
  *out = constantOperand(code, global.get());
  return true;
}

// A captured name has one place inside the function or rule and another outside. Its name is read
// from the inner scope but resolved in the enclosing one, where the closure is made.
u32 capturedOperand(ZytScriptEnvironment* scope, ZytScriptEnvironment* enclosing, u32 index) {
  u32 word = 0;
  resolveName(enclosing, scope->nameAt(index)->name, &word);
  return word;
}

// The captured names lie one after the other in the inner scope. With a capture start of 2 and a
// count of 2, names 2 and 3 are added to d in that order. d must not be 0, which both callers
// check first.
void emitClosures(ZytScriptEnvironment* scope, ZytScriptEnvironment* enclosing, u32 d, ZytScript* code) {
  const s32 start = scope->captureStart();
  for (s32 i = 0; i < scope->captureCount(); ++i)
    emit(code, {operatorWord(ADDCLOSURE), d, capturedOperand(scope, enclosing, (u32)(start + i))});
}

// The base is raised by the name count of the enclosing scope, so the block's own locals start
// again at 0 above the outer ones. generateReturn relies on this same amount when it unwinds.
ZyResult generateBlock(GeneratorContext* context, Node* node, ZytScriptEnvironment* env, ZytScript* code) {
  EnvironmentRef block = scopeEnvironment(node);
  emitLine(context, code, node->line);
  const u32 n = env->nameCount();
  emitFrameEnter(context, code, n);
  Node* body = node->child(0);
  generateCode(context, body, block ? block.get() : env, code);
  // The body's slot can name a local of the block, so its value is moved while the base is still
  // raised.
  emitMove((u32)node->slot, body ? (u32)body->slot : 0, code);
  emitFrameLeave(context, code, n);
  return ZY_OK;
}

// The else part comes first, directly behind the branch, and the then part after it. If BRANCH is
// word 10, its then target is word 12 and the else part starts at 14; if that takes three words,
// JUMP is at 17, its target at 18, and word 12 is patched to 19. Both parts move their value to
// the same slot, and a missing else part moves operand 0.
ZyResult generateIf(GeneratorContext* context, Node* node, ZytScriptEnvironment* env, ZytScript* code) {
  const u32 d = (u32)node->slot;
  emitLine(context, code, node->line);
  Node* condition = node->child(0);
  generateCode(context, condition, env, code);
  emit(code, {BRANCH, condition ? (u32)condition->slot : 0});
  const u32 thenTarget = placeholder(code);
  emit(code, {kNoTarget});
  if (Node* otherwise = node->child(2)) {
    generateCode(context, otherwise, env, code);
    emitMove(d, (u32)otherwise->slot, code);
  } else {
    emitMove(d, 0, code);
  }
  emit(code, {JUMP});
  const u32 end = placeholder(code);
  patch(code, thenTarget);
  Node* then = node->child(1);
  generateCode(context, then, env, code);
  emitMove(d, then ? (u32)then->slot : 0, code);
  patch(code, end);
  return ZY_OK;
}

// start lies before the condition, so the jump at the end of the body evaluates it anew for each
// pass. A true condition falls through into the body; a false one goes to the exit, which is
// patched behind that jump.
ZyResult generateWhile(GeneratorContext* context, Node* node, ZytScriptEnvironment* env, ZytScript* code) {
  emitLine(context, code, node->line);
  const u32 start = here(code);
  Node* condition = node->child(0);
  generateCode(context, condition, env, code);
  emit(code, {BRANCH, condition ? (u32)condition->slot : 0, kNoTarget});
  const u32 exit = placeholder(code);
  Node* body = node->child(1);
  generateCode(context, body, env, code);
  emit(code, {JUMP, start});
  patch(code, exit);
  emitMove((u32)node->slot, body ? (u32)body->slot : 0, code);
  return ZY_OK;
}

// The body runs once before the first test. A true condition branches back to start, which is
// already known, so nothing needs patching here.
ZyResult generateDoWhile(GeneratorContext* context, Node* node, ZytScriptEnvironment* env, ZytScript* code) {
  emitLine(context, code, node->line);
  const u32 start = here(code);
  Node* body = node->child(0);
  Node* condition = node->child(1);
  generateCode(context, body, env, code);
  generateCode(context, condition, env, code);
  emit(code, {BRANCH, condition ? (u32)condition->slot : 0, start, kNoTarget});
  emitMove((u32)node->slot, body ? (u32)body->slot : 0, code);
  return ZY_OK;
}

// The body is emitted in place, with a jump around it for the code that makes the function. Its
// layout is the restore part, then the entry, then the body. The scope loses its parent first, so
// outer names reach the body as captures, which emitClosures adds from the enclosing scope.
ZyResult generateFunction(GeneratorContext* context, FunctionDeclarationNode* node, ZytScriptEnvironment* env,
                          ZytScript* code) {
  EnvironmentRef fn = scopeEnvironment(node);
  if (!fn) return ZY_E_INVALIDARG;
  const u32 p = node->parameters.count();
  const u32 n = (u32)fn->registerCount();
  const u32 names = fn->nameCount();
  fn->setParent(nullptr);
  emit(code, {JUMP});
  const u32 skip = placeholder(code);
  const u32 restore = here(code);
  // Set before the body is generated, because return statements inside it read this address for
  // their jump.
  fn->setRestoreEntry((s32)restore);
  // The last n names of the scope keep the caller's registers, so the scope must hold at least n
  // names. With n = 2 and 5 names, the entry saves register 1 in local 4 and register 0 in local
  // 3, and the restore part moves them back. Both loops have to use the same pairing.
  if (n) {
    for (u32 k = 0; k < n; ++k) emitMove(registerOperand(n - 1 - k), local(names - 1 - k), code);
    emit(code, {RETURN});
  }
  const u32 entry = here(code);
  for (u32 k = 0; k < n; ++k) emitMove(local(names - 1 - k), registerOperand(n - 1 - k), code);
  for (u32 i = 0; i < p; ++i)
    if (node->parameters[i].plain) emit(code, {DETACH, local(i)});
  Node* body = node->child(0);
  generateCode(context, body, fn.get(), code);
  emitMove(kResult, body ? (u32)body->slot : 0, code);
  if (n)
    emit(code, {JUMP, restore});
  else
    emit(code, {RETURN});
  // The jump lands behind the body, where the function value is made. When d is 0 the body is
  // still emitted, but no function value is created.
  patch(code, skip);
  const u32 d = (u32)node->slot;
  if (d) {
    emit(code, {MAKE_FUNCTION, p, entry, d});
    emitClosures(fn.get(), env, d, code);
  }
  return ZY_OK;
}

// Laid out like a function, with a jump around the code, but it saves no registers and ends in
// STOP instead of RETURN.
ZyResult generateRule(GeneratorContext* context, RuleNode* node, ZytScriptEnvironment* env, ZytScript* code) {
  Node* loop = node->child(0);
  EnvironmentRef rule = scopeEnvironment(node);
  if (!loop || !rule) return ZY_E_INVALIDARG;
  rule->setParent(nullptr);
  emit(code, {JUMP});
  const u32 skip = placeholder(code);
  const u32 entry = here(code);
  generateCode(context, loop, rule.get(), code);
  emit(code, {STOP});
  patch(code, skip);
  const u32 d = (u32)node->slot;
  if (!d) return ZY_OK;
  // The all-ones word marks a rule without a name, as any other value is an index into the
  // script's strings.
  const u32 name = node->name.isEmpty() ? 0xFFFFFFFFu : (u32)code->addString(node->name);
  emit(code, {MAKE_RULE, name, (u32)node->runLimit, entry, d});
  // The captures are added before DECLARE_RULE, so a rule is complete by the time it is declared.
  emitClosures(rule.get(), env, d, code);
  if (node->named) emit(code, {DECLARE_RULE, d});
  return ZY_OK;
}

ZyResult generateReturn(GeneratorContext* context, Node* node, ZytScriptEnvironment* env, ZytScript* code) {
  emitLine(context, code, node->line);
  if (Node* value = node->child(0)) {
    generateCode(context, value, env, code);
    emitMove(kResult, (u32)value->slot, code);
  }
  // Directly in the function's scope no block has raised the base. With saved registers the way
  // out leads through the restore part, which ends in its own RETURN.
  if (env->isFunction()) {
    if (env->registerCount() != 0) {
      emit(code, {JUMP, (u32)env->restoreEntry()});
    } else {
      emitFrameLeave(context, code, 0);
      emit(code, {RETURN});
    }
    return ZY_OK;
  }
  // Inside nested scopes each enter raised the base by the name count of the scope around it, so
  // the counts of all parents up to the function are added. A return in a block whose parent block
  // has 2 names, in a function with 3, lowers the base by 5. The restore part needs this done
  // before the jump, since its save slots are counted from the function's own base.
  u32 s = 0;
  s32 target = -1;
  EnvironmentRef at;
  env->parent(at.out());
  while (at) {
    s += at->nameCount();
    if (at->isFunction()) {
      if (at->registerCount() != 0) target = at->restoreEntry();
      break;
    }
    EnvironmentRef up;
    at->parent(up.out());
    at = std::move(up);
  }
  emitFrameLeave(context, code, s);
  if (target >= 0)
    emit(code, {JUMP, (u32)target});
  else
    emit(code, {RETURN});
  return ZY_OK;
}

// The pending tree is generated into the importing script and scope, as if it stood there.
// Clearing the entry afterwards makes a later import of the same path add no code.
ZyResult generateImport(GeneratorContext* context, ImportNode* node, ZytScriptEnvironment* env, ZytScript* code) {
  Node* tree = nullptr;
  if (!node->load || !env->getPending(node->path, &tree) || !tree) return ZY_OK;
  generateCode(context, tree, env, code);
  env->setPending(node->path, nullptr);
  return ZY_OK;
}

// There are three kinds of target: an element, a member and a plain name. For the first two the
// container or receiver is generated before the value, and the node's slot becomes the operand of
// the right side. For a name it becomes the variable's operand.
ZyResult generateAssignment(GeneratorContext* context, OperatorNode* node, ZytScriptEnvironment* env,
                            ZytScript* code) {
  const u32 op = (u32)node->op;
  Node* target = node->child(0);
  Node* value = node->child(1);
  if (!target) return ZY_E_INVALIDARG;
  if (target->kind == NODE_OPERATOR && static_cast<OperatorNode*>(target)->op == OP_INDEX) {
    Node* container = target->child(0);
    Node* index = target->child(1);
    generateCode(context, container, env, code);
    generateCode(context, index, env, code);
    generateCode(context, value, env, code);
    const u32 v = value ? (u32)value->slot : 0;
    emit(code, {ASSIGN_INDEXED, op, index ? (u32)index->slot : 0, container ? (u32)container->slot : 0, v});
    node->slot = (s32)v;
    return ZY_OK;
  }
  if (target->kind == NODE_MEMBER) {
    Node* receiver = target->child(0);
    generateCode(context, receiver, env, code);
    generateCode(context, value, env, code);
    const u32 v = value ? (u32)value->slot : 0;
    emit(code, {ASSIGN_MEMBER, op, memberWord(static_cast<StringNode*>(target)->text, code),
                receiver ? (u32)receiver->slot : 0, v});
    node->slot = (s32)v;
    return ZY_OK;
  }
  if (target->kind != NODE_NAME) return ZY_E_INVALIDARG;
  const Utils::String& name = static_cast<StringNode*>(target)->text;
  u32 t = 0;
  // A declaration looks only in its own scope, so it can hide an outer name. The name is marked as
  // defined before the value is generated, so the value's code already sees it that way.
  if (op == OP_DECLARE) {
    u32 index = 0;
    if (!env->findName(name, &index)) return ZY_E_INVALIDARG;
    env->nameAt(index)->defined = 1;
    t = encodeStackOperand((s32)index);
  } else if (resolveName(env, name, &t) < 0) {
    VariantRef global;
    lookupGlobal(context, name.cStr(), global.out());
    t = constantOperand(code, global.get());
  }
  // A declaration without a value emits no code; it only marks the name and sets the slots.
  if (value) {
    generateCode(context, value, env, code);
    emit(code, {ASSIGN, op, t, (u32)value->slot});
  }
  target->slot = (s32)t;
  node->slot = (s32)t;
  return ZY_OK;
}

}  // namespace

// Destination 0 means the value is not wanted, and a move onto itself would do nothing, so callers
// can pass their slots unchecked. Source 0 is still emitted as a move.
void emitMove(u32 destination, u32 source, ZytScript* code) {
  if (destination == 0 || destination == source) return;
  emit(code, {MOVE, destination, source});
}

// Line words are written only when the context asks for them, and -1 marks a node without a line.
void emitLine(GeneratorContext* context, ZytScript* code, s32 line) {
  if (context->lineFlag && line != -1) emit(code, {LINE, (u32)line});
}

void emitFrameEnter(GeneratorContext*, ZytScript* code, u32 n) {
  if (n) emit(code, {FRAME, n});
}

// The amount is the two's complement of n: leaving 3 names emits 0xFFFFFFFD. Unlike the enter, it
// is emitted for 0 too.
void emitFrameLeave(GeneratorContext*, ZytScript* code, u32 n) { emit(code, {FRAME, (u32)-(s32)n}); }

// The context's manager is asked first, then an instance of the script manager class. On success
// the caller owns the reference in out.
ZyResult lookupGlobal(GeneratorContext* context, const char* name, ZytVariant** out) {
  if (!name || !out) return ZY_E_INVALIDARG;
  *out = nullptr;
  if (context && context->manager && context->manager->findName(name, out) >= 0 && *out) return ZY_OK;
  // A lookup that failed but still left a variant has its reference dropped here, before out is
  // used for the second lookup.
  if (*out) (*out)->Release();
  *out = nullptr;
  ComRef<ZytScriptManager> manager;
  if (Com::createInstance(CLSID_ScriptManagerImpl, nullptr, ZytScriptManager::IID, manager.outVoid(),
                          kGameServicesModule) < 0 ||
      !manager)
    return ZY_E_INVALIDARG;
  return manager->findGlobal(name, out) ? ZY_OK : ZY_E_INVALIDARG;
}

// Operands are generated even when d is 0, so that their side effects stay; only the operator word
// is left out. Both sides of a binary operator are emitted with no branch between them, so the
// right side is evaluated whatever the left one gives.
ZyResult generateOperator(GeneratorContext* context, Node* node, ZytScriptEnvironment* env, ZytScript* code) {
  OperatorNode* opNode = static_cast<OperatorNode*>(node);
  const u32 op = (u32)opNode->op;
  const u32 d = (u32)node->slot;
  if (isBinaryOperator(op)) {
    Node* left = node->child(0);
    Node* right = node->child(1);
    generateCode(context, left, env, code);
    generateCode(context, right, env, code);
    if (d) emit(code, {operatorWord(op), d, left ? (u32)left->slot : 0, right ? (u32)right->slot : 0});
    return ZY_OK;
  }
  switch (op) {
    case OP_NOT:
    case OP_NEGATE:
    case OP_PLUS: {
      Node* operandNode = node->child(0);
      generateCode(context, operandNode, env, code);
      if (d) emit(code, {operatorWord(op), d, operandNode ? (u32)operandNode->slot : 0});
      return ZY_OK;
    }
    default:
      if (op == OP_ASSIGN || op == OP_DECLARE || (op >= OP_ADD_ASSIGN && op <= OP_MODULO_ASSIGN))
        return generateAssignment(context, opNode, env, code);
      return ZY_E_INVALIDARG;
  }
}

// The empty value is made in d first and then filled in source order, one entry at a time. With d
// at 0 the entries are still generated for their effects.
ZyResult generateAggregate(GeneratorContext* context, Node* node, ZytScriptEnvironment* env, ZytScript* code) {
  const u32 k = (u32) static_cast<VectorNode*>(node)->staticType;
  const u32 d = (u32)node->slot;
  if (d) emit(code, {NEW_VALUE, k, d});
  static const char* const kComponents[] = {"x", "y", "z", "w"};
  switch (k) {
    case VARIANT_COLLECTION:
      for (u32 i = 0; i < node->childCount(); ++i) {
        Node* entry = node->child(i);
        generateCode(context, entry, env, code);
        if (d) emit(code, {operatorWord(APPEND), d, entry ? (u32)entry->slot : 0});
      }
      return ZY_OK;
    case VARIANT_VECTOR:
    case VARIANT_QUATERNION:
      // Entry i goes to the component named at index i, so the third entry is assigned to z.
      // Entries past the fourth are not generated at all.
      for (u32 i = 0; i < node->childCount() && i < 4; ++i) {
        Node* entry = node->child(i);
        generateCode(context, entry, env, code);
        if (d)
          emit(code, {ASSIGN_MEMBER, (u32)OP_ASSIGN, memberWord(Utils::String(kComponents[i]), code), d,
                      entry ? (u32)entry->slot : 0});
      }
      return ZY_OK;
    case VARIANT_MAP:
      for (u32 i = 0; i < node->childCount(); ++i) {
        Node* pair = node->child(i);
        Node* key = pair ? pair->child(0) : nullptr;
        Node* value = pair ? pair->child(1) : nullptr;
        generateCode(context, key, env, code);
        generateCode(context, value, env, code);
        if (d) emit(code, {operatorWord(MAP_APPEND), d, key ? (u32)key->slot : 0, value ? (u32)value->slot : 0});
      }
      return ZY_OK;
    default:
      return ZY_E_FAIL;
  }
}

// The second child carries the type name as its text and the patterns as its children. The event
// is created before the patterns are evaluated, and each is then added to it in order. Without
// that child, the event gets a null type and no patterns.
ZyResult generateMessageEvent(GeneratorContext* context, Node* node, ZytScriptEnvironment* env, ZytScript* code) {
  const u32 d = (u32)node->slot;
  Node* source = node->child(0);
  StringNode* list = static_cast<StringNode*>(node->child(1));
  generateCode(context, source, env, code);
  if (d) {
    const u32 type = list ? messageTypeIndex(list->text, code) : (u32)code->addMessageType(nullptr);
    emit(code, {MESSAGE_EVENT, type, d, source ? (u32)source->slot : 0});
  }
  if (!list) return ZY_OK;
  for (u32 i = 0; i < list->childCount(); ++i) {
    Node* pattern = list->child(i);
    if (!pattern) continue;
    u32 op = operatorWord(ADD_VALUE_PATTERN);
    if (pattern->kind == NODE_BINDING) {
      op = operatorWord(ADD_ASSIGNMENT_PATTERN);
      if (Node* name = pattern->child(0)) {
        u32 index = 0;
        // A binding evaluates nothing: its operand is the variable itself, found in this scope
        // only. Marking it as defined here lets code generated later use the name.
        if (env->findName(static_cast<StringNode*>(name)->text, &index)) {
          env->nameAt(index)->defined = 1;
          pattern->slot = (s32)encodeStackOperand((s32)index);
        }
      }
    } else {
      generateCode(context, pattern, env, code);
    }
    if (d) emit(code, {op, d, (u32)pattern->slot});
  }
  return ZY_OK;
}

// A name or an indexing: an expression that stands for a variant held
// elsewhere rather than for a new value.
static bool isPlace(const Node* node) {
  return node->kind == NODE_NAME ||
         (node->kind == NODE_OPERATOR && static_cast<const OperatorNode*>(node)->op == OP_INDEX);
}

// Arguments go to the locals just above the scope's names, with the receiver behind them. Raising
// the base by b then makes them the callee's locals 0 to n - 1 and the receiver local n.
ZyResult generateCall(GeneratorContext* context, Node* node, ZytScriptEnvironment* env, ZytScript* code) {
  InvokeActionNode* call = static_cast<InvokeActionNode*>(node);
  const u32 d = (u32)node->slot;
  Node* receiver = node->child(0);
  const u32 n = node->childCount() > 0 ? node->childCount() - 1 : 0;
  emitLine(context, code, node->line);
  // A call with one argument and no receiver whose name is a type is a cast, so a type name wins
  // over a function of the same name.
  if (!receiver && n == 1) {
    if (const u32 typeId = typeWordToTypeId(call->name.cStr())) {
      Node* argument = node->child(1);
      generateCode(context, argument, env, code);
      if (d) emit(code, {CAST_OBJECT, typeId, d, argument ? (u32)argument->slot : 0});
      return ZY_OK;
    }
  }
  const u32 b = env->nameCount();
  // Reserves the slots while the arguments are generated, so that a nested call places its own
  // above them. For f(a, g(c)) in a scope with 3 names, f takes locals 3 and 4 and g puts c in
  // local 5. Without this, g would overwrite f's arguments.
  env->setNameCount(b + n + (receiver ? 1 : 0));
  for (u32 i = 1; i <= n; ++i) {
    Node* argument = node->child(i);
    generateCode(context, argument, env, code);
    const u32 value = argument ? (u32)argument->slot : 0;
    const u32 slot = local(b + i - 1);
    if (call->resolved) {
      emit(code, {BIND, slot, value});
      // A pooled constant must not be shared with the callee's frame, or a
      // parameter written by reference would change the literal.
      if ((value >> 24) == CONSTANT) emit(code, {DETACH_LOCAL, slot});
    } else {
      emitMove(slot, value, code);
    }
  }
  if (receiver) {
    generateCode(context, receiver, env, code);
    const u32 value = (u32)receiver->slot;
    // A variable or a collection element is handed over itself, so that a
    // member changing its receiver changes that variable or element; any
    // other receiver is a temporary and is copied.
    if (value && isPlace(receiver))
      emit(code, {BIND, local(b + n), value});
    else
      emitMove(local(b + n), value, code);
  }
  env->setNameCount(b);
  emitFrameEnter(context, code, b);
  if (call->resolved) {
    u32 function = 0;
    if (resolveName(env, call->name, &function) >= 0) {
      // Seen from the base raised by b.
      const s32 index = (function >> 24) == LOCAL ? (s32)(function & 0xFFFFFF) : -(s32)(function & 0xFFFFFF);
      // With b = 3, local 1 has index 1 and becomes -2, while an operand 2 below the base has
      // index -2 and becomes -5.
      function = encodeStackOperand(index - (s32)b);
    } else {
      VariantRef global;
      if (lookupGlobal(context, call->name.cStr(), global.out()) >= 0) function = constantOperand(code, global.get());
    }
    emit(code, {CALL, n, function});
  } else {
    emit(code, {INVOKE, n, memberWord(call->name, code), receiver ? 1u : 0u});
  }
  emitFrameLeave(context, code, b);
  // Done after the base is lowered, so that d is counted from the caller's frame again.
  emitMove(d, kResult, code);
  return ZY_OK;
}

// Local 0 is the loop variable. For a range, local 1 holds the upper bound and local 0 counts
// itself; otherwise local 1 holds the source and local 2 an index that starts at 1. Source and
// bounds are evaluated once, before top.
ZyResult generateFor(GeneratorContext* context, Node* node, ZytScriptEnvironment* env, ZytScript* code) {
  ForActionNode* loop = static_cast<ForActionNode*>(node);
  EnvironmentRef inner = scopeEnvironment(node);
  if (!inner) return ZY_E_INVALIDARG;
  ZytScriptEnvironment* I = inner.get();
  const u32 t = (u32)loop->iterationSlot;
  Node* source = node->child(0);
  const bool range = source && source->kind == NODE_RANGE;
  emitLine(context, code, node->line);
  const u32 n = env->nameCount();
  emitFrameEnter(context, code, n);
  if (range) {
    Node* from = source->child(0);
    Node* to = source->child(1);
    generateCode(context, from, I, code);
    emitMove(local(0), from ? (u32)from->slot : 0, code);
    generateCode(context, to, I, code);
    emitMove(local(1), to ? (u32)to->slot : 0, code);
  } else {
    generateCode(context, source, I, code);
    emitMove(local(1), source ? (u32)source->slot : 0, code);
    emitMove(local(2), newIntegerConstant(code, 1), code);
  }
  const u32 top = here(code);
  if (range) {
    // The bound is included: from 1 to 3 the body runs with 1, 2 and 3 and the loop ends at 4.
    // From 3 to 2 it does not run at all.
    emit(code, {operatorWord(OP_LESS_EQUAL), t, local(0), local(1)});
  } else {
    // The slot t serves twice, first for the member that limits the index and then for the
    // comparison. The member is read again on each pass, so a change made by the body counts.
    emit(code, {GET_MEMBER, MEMBER_WORD | 0u, t, local(1)});
    emit(code, {operatorWord(OP_LESS_EQUAL), t, local(2), t});
  }
  emit(code, {BRANCH, t, kNoTarget});
  const u32 exit = placeholder(code);
  if (!range) emit(code, {operatorWord(OP_INDEX), local(0), local(1), local(2)});
  Node* body = node->child(1);
  generateCode(context, body, I, code);
  // The body may have handed the loop variable on. Detaching it before the step keeps the next
  // pass from changing a variant that is still shared.
  emit(code, {DETACH_LOCAL, local(0)});
  const u32 counter = range ? local(0) : local(2);
  emit(code, {operatorWord(OP_ADD), counter, counter, newIntegerConstant(code, 1)});
  emit(code, {JUMP, top});
  patch(code, exit);
  emitMove((u32)node->slot, body ? (u32)body->slot : 0, code);
  emitFrameLeave(context, code, n);
  return ZY_OK;
}

// Parents must read a child's slot after this call, not before, because literals, names,
// assignments and statement lists replace it. A null child adds no code, and callers use 0 as its
// operand.
ZyResult generateCode(GeneratorContext* context, Node* node, ZytScriptEnvironment* env, ZytScript* code) {
  if (!node || !code || !context || !env) return ZY_E_INVALIDARG;
  const u32 d = (u32)node->slot;
  switch (node->kind) {
    case NODE_LITERAL:
      node->slot = (s32)constantOperand(code, static_cast<ValueNode*>(node)->value.get());
      return ZY_OK;
    case NODE_NAME: {
      u32 word = 0;
      if (!nameOperand(context, env, static_cast<StringNode*>(node)->text, code, &word)) return ZY_E_INVALIDARG;
      node->slot = (s32)word;
      return ZY_OK;
    }
    case NODE_EVENT:
      return generateMessageEvent(context, node, env, code);
    case NODE_TERMINATED: {
      Node* operandNode = node->child(0);
      generateCode(context, operandNode, env, code);
      if (d) emit(code, {operatorWord(OP_TERMINATED), d, operandNode ? (u32)operandNode->slot : 0});
      return ZY_OK;
    }
    case NODE_AGGREGATE:
      return generateAggregate(context, node, env, code);
    case NODE_FORK: {
      Node* function = node->child(0);
      generateCode(context, function, env, code);
      // Emitted even when d is 0, since starting the function matters without its result.
      emit(code, {START, d, function ? (u32)function->slot : 0});
      return ZY_OK;
    }
    case NODE_OPERATOR:
      return generateOperator(context, node, env, code);
    case NODE_MEMBER: {
      Node* receiver = node->child(0);
      generateCode(context, receiver, env, code);
      if (d)
        emit(code, {GET_MEMBER, memberWord(static_cast<StringNode*>(node)->text, code), d,
                    receiver ? (u32)receiver->slot : 0});
      return ZY_OK;
    }
    case NODE_RULE:
      return generateRule(context, static_cast<RuleNode*>(node), env, code);
    case NODE_BLOCK:
      return generateBlock(context, node, env, code);
    case NODE_STATEMENTS: {
      const u32 n = node->childCount();
      for (u32 i = 0; i < n; ++i) generateCode(context, node->child(i), env, code);
      // A list has the value of its last statement, so it takes over that slot and needs no move.
      if (n && node->child(n - 1)) node->slot = node->child(n - 1)->slot;
      return ZY_OK;
    }
    case NODE_IF:
      return generateIf(context, node, env, code);
    case NODE_CALL:
      return generateCall(context, node, env, code);
    case NODE_WHILE:
      return generateWhile(context, node, env, code);
    case NODE_DO_WHILE:
      return generateDoWhile(context, node, env, code);
    case NODE_FOR:
      return generateFor(context, node, env, code);
    case NODE_CAST: {
      const s32 kind = variantKindByName(static_cast<StringNode*>(node)->text.cStr());
      Node* operandNode = node->child(0);
      generateCode(context, operandNode, env, code);
      if (d) emit(code, {CONVERT, (u32)kind, d, operandNode ? (u32)operandNode->slot : 0});
      return ZY_OK;
    }
    case NODE_FUNCTION:
      return generateFunction(context, static_cast<FunctionDeclarationNode*>(node), env, code);
    case NODE_RETURN:
      return generateReturn(context, node, env, code);
    case NODE_IMPORT:
      return generateImport(context, static_cast<ImportNode*>(node), env, code);
    default:
      return ZY_E_INVALIDARG;
  }
}

}  // namespace Zy
