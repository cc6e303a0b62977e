// The code generator on small trees with their environments and code
// words set as the checker leaves them: the exact word sequences of an
// "if" statement, calls of a global and of a variable, the cast form,
// functions with and without saved registers and their returns, range and
// collection loops, aggregates, message events and imports. Opcodes and
// operand words are written as numbers from the bytecode's tables.
#include "game/script/rulegen.h"
#include "game/script/scriptenv.h"
#include "game/script/scriptfixture.h"
#include "game/script/scripttree.h"

using namespace Zy;
using namespace scripttest;

namespace {

// Opcodes.
enum : u32 { JUMP = 0, BRANCH = 1, CALL = 3, INVOKE = 4, RETURN = 5, FRAME = 6, LINE = 7, MOVE = 8, BIND = 9 };
enum : u32 { ASSIGN = 10, ASSIGN_MEMBER = 12, GET_MEMBER = 13, DETACH = 14, MESSAGE_EVENT = 15 };
enum : u32 { CAST_OBJECT = 17, NEW_VALUE = 18, MAKE_FUNCTION = 19, DETACH_LOCAL = 23 };
// Operands.
constexpr u32 L(u32 n) { return 0x02000000u | n; }
// Outer operands count back from the raised base, not up from the first name: with the base raised
// by 2, the name in slot 1 is O(1), and with it raised by 1, the name in slot 0 is O(1) as well.
constexpr u32 O(u32 n) { return 0x04000000u | n; }
constexpr u32 R(u32 n) { return 0x08000000u | n; }
constexpr u32 C(u32 n) { return 0x01000000u | n; }
constexpr u32 RESULT = 0x10000000u;
// As a branch target this means going on with the next instruction; where a branch needs no jump
// on one side, that side holds NONE.
constexpr u32 NONE = 0xFFFFFFFFu;
// A negative count in two's complement: neg(2) is 0xFFFFFFFE, so FRAME neg(2) takes back what
// FRAME 2 did.
constexpr u32 neg(s32 n) { return (u32)-n; }
// The top bit marks an operator word, so the operator 272 (0x110) appears as 0x80000110 in the
// sequences written out as plain numbers.
constexpr u32 OPW(u32 code) { return 0x80000000u | code; }
// Member words: member indices of the member table's "add" and "negate".
constexpr u32 MEMBER_ADD = 0x10000000u | 22;
constexpr u32 MEMBER_NEGATE = 0x10000000u | 27;

// The node helpers return bare pointers. A parent takes its children, and generate() deletes the
// root, so a node must not be used in two trees or after generating.
Node* name(const char* text, s32 line = 1) { return new StringNode(NODE_NAME, line, Utils::String(text)); }

Node* integer(s32 v) {
  VariantRef value;
  value.adopt(newVariant());
  *value->integerRef() = v;
  return new ValueNode(1, value.get());
}

// A slot of 0 means that no destination was assigned; otherwise it holds a whole operand word such
// as R(0), as the checker would leave it.
Node* op(s32 code, Node* a, Node* b = nullptr, s32 slot = 0) {
  OperatorNode* n = new OperatorNode(1, code);
  n->appendChild(a);
  if (b) n->appendChild(b);
  n->slot = slot;
  return n;
}

InvokeActionNode* call(const char* callee, Node* receiver, std::initializer_list<Node*> args, s32 resolved,
                       s32 slot = 0) {
  InvokeActionNode* n = new InvokeActionNode(1);
  n->name = Utils::String(callee);
  // Child 0 is the receiver and stays in place even when null, so the arguments begin at child 1.
  // It has to be set before the arguments are appended.
  n->setChild(0, receiver);
  for (Node* a : args) n->appendChild(a);
  // 1 makes the generator emit CALL to a script function; 0 leads to INVOKE of a member or
  // message, or to a cast.
  n->resolved = resolved;
  n->slot = slot;
  return n;
}

Node* list(std::initializer_list<Node*> statements) {
  Node* n = new Node(NODE_STATEMENTS, 1);
  for (Node* s : statements) n->appendChild(s);
  return n;
}

// Names take the local slots in the order given, after those already there: "a" and "b" become
// L(0) and L(1), and L(2) is the first free slot. With defined at 0 a name has its slot but does
// not resolve yet.
void addNames(ZytScriptEnvironment* env, std::initializer_list<const char*> names, s32 defined = 1) {
  for (const char* text : names) {
    NameRecord r;
    r.name = Utils::String(text);
    r.defined = defined;
    env->addName(r);
  }
}

// The node must be a scope, as the cast is unchecked. The returned reference keeps the environment
// alive after generate() has deleted the tree, so a test can still read it.
EnvironmentRef environmentOf(Node* scope) {
  EnvironmentRef env;
  env.adopt(static_cast<ScopeNode*>(scope)->environment());
  return env;
}

class CodeGenerator : public ScriptTest {
protected:
  void SetUp() override {
    ScriptTest::SetUp();
    env.adopt(newScriptEnvironment());
    env->setFunction(1);
    code.adopt(createRuntimeObject<ZytScript>(CLSID_ScriptImpl));
    context.manager = manager;
  }

  // Generates the tree (then deletes it) and answers the words.
  std::vector<u32> generate(Node* tree, s32 lineFlag = 0, ZyResult* answer = nullptr) {
    // Code is appended to the script of the test, and jump targets count from its start. A test
    // that generates a second sequence therefore makes a new script first, which also starts the
    // constant pool at C(0) again.
    context.lineFlag = lineFlag;
    const ZyResult r = generateCode(&context, tree, env.get(), code.get());
    if (answer) *answer = r;
    delete tree;
    std::vector<u32> words;
    for (u32 i = 0; i < code->codeSize(); ++i) words.push_back(code->code(i));
    return words;
  }

  EnvironmentRef env;
  ComRef<ZytScript> code;
  GeneratorContext context;
};

TEST_F(CodeGenerator, IfStatementBranchesOverItsThenPart) {
  addNames(env.get(), {"c", "x"});
  Node* tree = makeNode(NODE_IF, 7, name("c"), op(288, name("x"), integer(1)), nullptr);
  // When c is true the branch goes to word 8, the assignment; otherwise it falls through to the
  // JUMP at word 6, which goes to 12, the end. The assignment has a line of its own but adds no
  // LINE.
  EXPECT_EQ((std::vector<u32>{LINE, 7, BRANCH, L(0), 8, NONE, JUMP, 12, ASSIGN, 288, L(1), C(0)}),
            generate(tree, 1));
}

TEST_F(CodeGenerator, LineInstructionsFollowTheFlagAndSkipSynthesizedNodes) {
  addNames(env.get(), {"c", "x"});
  // Without the two words of LINE the whole sequence moves down, so the targets 8 and 12 become 6
  // and 10.
  EXPECT_EQ((std::vector<u32>{BRANCH, L(0), 6, NONE, JUMP, 10, ASSIGN, 288, L(1), C(0)}),
            generate(makeNode(NODE_IF, 7, name("c"), op(288, name("x"), integer(1)), nullptr), 0));
  code.adopt(createRuntimeObject<ZytScript>(CLSID_ScriptImpl));
  // A line of -1 marks a node with no source line, and the flag alone does not bring LINE back.
  EXPECT_EQ((std::vector<u32>{BRANCH, L(0), 6, NONE, JUMP, 10, ASSIGN, 288, L(1), C(0)}),
            generate(makeNode(NODE_IF, -1, name("c"), op(288, name("x"), integer(1)), nullptr), 1));
}

TEST_F(CodeGenerator, CallOfAGlobalBindsItsArgumentsAboveTheNames) {
  addNames(env.get(), {"a", "b"});
  std::vector<u32> words = generate(call("clone", nullptr, {name("a"), name("b")}, 1, (s32)R(3)));
  // a and b take slots 0 and 1, so the arguments are bound at 2 and 3. FRAME 2 makes these the
  // callee's L(0) and L(1), and FRAME neg(2) returns to the caller before the result is moved,
  // since R(3) is the caller's destination.
  EXPECT_EQ((std::vector<u32>{BIND, L(2), L(0), BIND, L(3), L(1), FRAME, 2, CALL, 2, C(0), FRAME, neg(2), MOVE,
                              R(3), RESULT}),
            words);
  VariantRef callee;
  code->constant(0, callee.out());
  EXPECT_STREQ("[function, 1 =>(clone)]", callee->toString().cStr());
}

TEST_F(CodeGenerator, CallOfAVariableReadsItFromTheRaisedBase) {
  addNames(env.get(), {"a", "f"});
  // f is L(1) while the argument is bound, but CALL reads it after FRAME 2, when it lies one below
  // the base and is O(1). No slot was assigned, so the result is not moved anywhere.
  EXPECT_EQ((std::vector<u32>{BIND, L(2), L(0), FRAME, 2, CALL, 1, O(1), FRAME, neg(2)}),
            generate(call("f", nullptr, {name("a")}, 1)));
}

TEST_F(CodeGenerator, CallWithoutNamesLeavesTheBaseAndCopiesALiteralArgument) {
  // A literal bound into the callee's frame is detached there, so that a
  // parameter written by reference cannot change the pooled constant.
  EXPECT_EQ((std::vector<u32>{BIND, L(0), C(0), DETACH_LOCAL, L(0), CALL, 1, C(1), FRAME, 0}),
            generate(call("clone", nullptr, {integer(5)}, 1)));
}

TEST_F(CodeGenerator, TypeWordCallsBecomeCastsOnlyWithOneArgumentAndNoReceiver) {
  addNames(env.get(), {"x", "y", "o"});
  EXPECT_EQ((std::vector<u32>{CAST_OBJECT, 230, R(0), L(0)}),
            generate(call("Mesh", nullptr, {name("x")}, 0, (s32)R(0))));
  code.adopt(createRuntimeObject<ZytScript>(CLSID_ScriptImpl));
  std::vector<u32> two = generate(call("Mesh", nullptr, {name("x"), name("y")}, 0, (s32)R(0)));
  // The length is asserted first, because the comparison builds a vector from ten words and then
  // reads word 11.
  ASSERT_GE(two.size(), 14u);
  EXPECT_EQ((std::vector<u32>{MOVE, L(3), L(0), MOVE, L(4), L(1), FRAME, 3, INVOKE, 2}),
            std::vector<u32>(two.begin(), two.begin() + 10));
  EXPECT_EQ(0u, two[11]);  // no receiver
  code.adopt(createRuntimeObject<ZytScript>(CLSID_ScriptImpl));
  std::vector<u32> method = generate(call("Mesh", name("o"), {name("x")}, 0, (s32)R(0)));
  ASSERT_GE(method.size(), 12u);
  // The receiver o follows the arguments in the frame and is not counted: INVOKE says 1, and the
  // flag in word 11 tells that one more slot holds the receiver.
  EXPECT_EQ((std::vector<u32>{MOVE, L(3), L(0), BIND, L(4), L(2), FRAME, 3, INVOKE, 1}),
            std::vector<u32>(method.begin(), method.begin() + 10));
  EXPECT_EQ(1u, method[11]);  // with a receiver
}

// A receiver that is a variable or an indexed element is bound into the
// callee's frame (the member may change it); a literal or any other
// computed value is copied there. Arguments are copied in every case.
TEST_F(CodeGenerator, AVariableReceiverIsBoundAndATemporaryOneCopied) {
  addNames(env.get(), {"v", "c"});
  // The argument c is moved into L(2) and the receiver v is bound at L(3), so a member that
  // changes its receiver changes v, while c keeps its value.
  EXPECT_EQ((std::vector<u32>{MOVE, L(2), L(1), BIND, L(3), L(0), FRAME, 2, INVOKE, 1, MEMBER_ADD, 1, FRAME,
                              neg(2)}),
            generate(call("add", name("v"), {name("c")}, 0)));
  code.adopt(createRuntimeObject<ZytScript>(CLSID_ScriptImpl));
  // The indexing operator leaves the element in R(0), and binding that register carries a change
  // through to the element.
  EXPECT_EQ((std::vector<u32>{OPW(272), R(0), L(1), C(0), BIND, L(2), R(0), FRAME, 2, INVOKE, 0, MEMBER_NEGATE, 1,
                              FRAME, neg(2)}),
            generate(call("negate", op(272, name("c"), integer(1), (s32)R(0)), {}, 0)));
  code.adopt(createRuntimeObject<ZytScript>(CLSID_ScriptImpl));
  // The sum in R(0) belongs to nobody, so it is moved like the literal in the last case.
  EXPECT_EQ((std::vector<u32>{OPW(310), R(0), L(0), L(1), MOVE, L(2), R(0), FRAME, 2, INVOKE, 0, MEMBER_NEGATE, 1,
                              FRAME, neg(2)}),
            generate(call("negate", op(310, name("v"), name("c"), (s32)R(0)), {}, 0)));
  code.adopt(createRuntimeObject<ZytScript>(CLSID_ScriptImpl));
  EXPECT_EQ((std::vector<u32>{MOVE, L(2), C(0), FRAME, 2, INVOKE, 0, MEMBER_NEGATE, 1, FRAME, neg(2)}),
            generate(call("negate", integer(5), {}, 0)));
}

TEST_F(CodeGenerator, FunctionWithoutRegistersIsJumpedOverAndEntersAfterTheJump) {
  FunctionDeclarationNode* fn = new FunctionDeclarationNode(1);
  ParameterRecord p;
  p.name = Utils::String("a");
  p.plain = 0;
  ASSERT_GE(fn->parameters.append(p), 0);
  fn->setChild(0, name("a"));
  fn->slot = (s32)R(0);
  EnvironmentRef f = environmentOf(fn);
  addNames(f.get(), {"a"});
  // The parameter fills slot 0, so the capture start at 1 lies just past the names and the
  // function captures nothing.
  f->setCaptureStart(1);
  f->setParent(env.get());
  // The JUMP passes over the body to word 6, where MAKE_FUNCTION stands; its operand 2 is the
  // entry, the first word after the JUMP. The body's value goes to RESULT before RETURN.
  EXPECT_EQ((std::vector<u32>{JUMP, 6, MOVE, RESULT, L(0), RETURN, MAKE_FUNCTION, 1, 2, R(0)}), generate(fn));
  EXPECT_EQ(2, f->restoreEntry());
}

TEST_F(CodeGenerator, PlainParametersAreDetachedOnEntry) {
  FunctionDeclarationNode* fn = new FunctionDeclarationNode(1);
  for (const char* n : {"a", "b"}) {
    ParameterRecord p;
    p.name = Utils::String(n);
    p.plain = 1;
    ASSERT_GE(fn->parameters.append(p), 0);
  }
  fn->setChild(0, name("b"));
  EnvironmentRef f = environmentOf(fn);
  addNames(f.get(), {"a", "b"});
  f->setCaptureStart(2);
  // Both parameters are detached before the body reads them. There is no MAKE_FUNCTION, because
  // the function was given no slot to be stored in.
  EXPECT_EQ((std::vector<u32>{JUMP, 10, DETACH, L(0), DETACH, L(1), MOVE, RESULT, L(1), RETURN}), generate(fn));
}

// A function of five names, the last two its register saves.
FunctionDeclarationNode* savingFunction(Node* body) {
  FunctionDeclarationNode* fn = new FunctionDeclarationNode(1);
  fn->setChild(0, body);
  EnvironmentRef f = environmentOf(fn);
  addNames(f.get(), {"p", "q", "r"});
  // Five slots with three of them named leave L(3) and L(4) for saving R(0) and R(1).
  f->setNameCount(5);
  f->setRegisterCount(2);
  return fn;
}

// The restore exit comes first, at word 2, followed by the saves at word 9, where a call enters.
// As the exit lies before the body, its address is known to each return. Word 1 is a placeholder
// for the end of the function, filled in by each test.
const std::vector<u32> kSaveAndRestore = {JUMP,  0,     MOVE, R(1), L(4), MOVE, R(0), L(3), RETURN,
                                          MOVE,  L(4),  R(1), MOVE, L(3), R(0)};

TEST_F(CodeGenerator, ReturnInAFunctionWithRegistersJumpsToItsRestoreExit) {
  std::vector<u32> words = generate(savingFunction(list({makeNode(NODE_RETURN, 1, nullptr)})));
  std::vector<u32> expected = kSaveAndRestore;
  // The prologue has 15 words and the body below 7, so the opening JUMP goes to 22.
  expected[1] = 22;
  for (u32 w : std::vector<u32>{JUMP, 2, MOVE, RESULT, 0, JUMP, 2}) expected.push_back(w);
  EXPECT_EQ(expected, words);
}

TEST_F(CodeGenerator, ReturnInABlockOfSuchAFunctionLowersTheBaseFirst) {
  BlockNode* block = new BlockNode(1, list({makeNode(NODE_RETURN, 1, nullptr)}));
  FunctionDeclarationNode* fn = savingFunction(list({block}));
  EnvironmentRef f = environmentOf(fn);
  // The block's environment has to hang below the function's, or a return inside it could not find
  // the function it leaves.
  environmentOf(block)->setParent(f.get());
  std::vector<u32> words = generate(fn);
  std::vector<u32> expected = kSaveAndRestore;
  expected[1] = 28;
  // The block raises the base by the function's 5 slots. Its return jumps past the block's own
  // closing FRAME and so lowers the base itself; otherwise the exit would restore the registers
  // from the wrong slots. The body has 13 words, which puts the end at 15 + 13 = 28.
  for (u32 w : std::vector<u32>{FRAME, 5, FRAME, neg(5), JUMP, 2, FRAME, neg(5), MOVE, RESULT, 0, JUMP, 2})
    expected.push_back(w);
  EXPECT_EQ(expected, words);
}

TEST_F(CodeGenerator, RangeLoopCountsItsVariableUpToTheEnd) {
  addNames(env.get(), {"s"});
  Node* body = op(288, name("s"), op(310, name("s"), name("i"), (s32)R(0)));
  ForActionNode* loop =
      new ForActionNode(1, Utils::String("i"), makeNode(NODE_RANGE, 1, integer(1), integer(3)), body);
  loop->iterationSlot = (s32)R(0);
  EnvironmentRef inner = environmentOf(loop);
  addNames(inner.get(), {"i"});
  // The second slot has no name: it holds the end of the range, evaluated once before the loop.
  inner->setNameCount(2);
  inner->setParent(env.get());
  // The test at word 8 compares L(0) with the end in L(1). From 1 to 3 the body runs for 1, 2 and
  // 3, and at 4 the branch leaves for word 32, which lowers the base. The variable is detached
  // before the step C(2) is added, so the addition does not write into a variant shared with the
  // body.
  EXPECT_EQ((std::vector<u32>{FRAME,      1,    MOVE,       L(0),      C(0),       MOVE,  L(1),  C(1),  0x8000011C,
                              R(0),       L(0), L(1),       BRANCH,    R(0),       NONE,  32,    0x80000136, R(0),
                              O(1),       L(0), ASSIGN,     288,       O(1),       R(0),  DETACH_LOCAL, L(0),
                              0x80000136, L(0), L(0),       C(2),      JUMP,       8,     FRAME, neg(1)}),
            generate(loop));
}

TEST_F(CodeGenerator, CollectionLoopIndexesFromOneWhileTheIndexIsWithinTheCount) {
  addNames(env.get(), {"c"});
  ForActionNode* loop = new ForActionNode(1, Utils::String("e"), name("c"), list({}));
  loop->iterationSlot = (s32)R(1);
  EnvironmentRef inner = environmentOf(loop);
  addNames(inner.get(), {"e"});
  // The slots are the element, the collection and the index, in this order; only the first has a
  // name.
  inner->setNameCount(3);
  inner->setParent(env.get());
  // The JUMP goes back to word 8, where the count is fetched again, so a body that changes the
  // collection's size changes the number of rounds. With an empty collection the first index, 1,
  // is already past the count and the body never runs.
  EXPECT_EQ((std::vector<u32>{FRAME,      1,          MOVE,       L(1),       O(1),   MOVE,         L(2), C(0),
                              GET_MEMBER, 0x10000000, R(1),       L(1),       0x8000011C, R(1),   L(2), R(1),
                              BRANCH,     R(1),       NONE,       32,         0x80000110, L(0), L(1), L(2),
                              DETACH_LOCAL, L(0),     0x80000136, L(2),       L(2),   C(1),         JUMP, 8,
                              FRAME,      neg(1)}),
            generate(loop));
}

TEST_F(CodeGenerator, VectorLiteralSetsItsComponentsByMember) {
  VectorNode* v = new VectorNode(1);
  v->form = FORM_VECTOR;
  v->staticType = 6;
  for (s32 i = 1; i <= 3; ++i) v->appendChild(integer(i));
  v->slot = (s32)R(0);
  // The value is made first and then filled in place, component by component, through the member
  // indices 1 to 3; each number is pooled as it is reached, giving C(0) to C(2).
  EXPECT_EQ((std::vector<u32>{NEW_VALUE, 6, R(0), ASSIGN_MEMBER, 288, 0x10000001, R(0), C(0), ASSIGN_MEMBER, 288,
                              0x10000002, R(0), C(1), ASSIGN_MEMBER, 288, 0x10000003, R(0), C(2)}),
            generate(v));
  VectorNode* bad = new VectorNode(1);
  // This static type is not one a vector literal can make, so the generator has to answer with a
  // failure.
  bad->staticType = 3;
  bad->slot = (s32)R(0);
  ZyResult answer = 0;
  generate(bad, 0, &answer);
  EXPECT_EQ(ZY_E_FAIL, answer);
}

TEST_F(CodeGenerator, MessageEventAddsItsPatternsAndMakesItsBindingVisible) {
  addNames(env.get(), {"x"}, 0);
  StringNode* names = new StringNode(NODE_EVENT_NAME, 1, Utils::String("hit"));
  names->appendChild(makeNode(NODE_BINDING, 1, name("x")));
  names->appendChild(integer(3));
  names->appendChild(makeNode(NODE_BINDING, 1, nullptr));
  Node* event = makeNode(NODE_EVENT, 1, nullptr, names);
  event->slot = (s32)R(0);
  u32 before = 0;
  // The name has its slot but is not declared yet; generating the event is what makes it resolve.
  EXPECT_EQ(ZY_E_LISTENER_NOT_REGISTERED, resolveName(env.get(), "x", &before));
  // The missing target is written as operand 0. The patterns are then added to R(0) in the order
  // written: x binds to L(0), 3 is tested as C(0), and the binding without a name passes 0 for its
  // variable.
  EXPECT_EQ((std::vector<u32>{MESSAGE_EVENT, 0, R(0), 0, 0x90000002, R(0), L(0), 0x90000003, R(0), C(0), 0x90000002,
                              R(0), 0}),
            generate(event));
  u32 after = 0;
  EXPECT_EQ(ZY_OK, resolveName(env.get(), "x", &after));
  ComRef<MessageType> type;
  code->messageType(0, type.out());
  EXPECT_STREQ("hit", type->name().text());
}

TEST_F(CodeGenerator, DeclarationWithoutAValueEmitsNothingButMakesTheNameVisible) {
  addNames(env.get(), {"x"}, 0);
  // The declaration still has to be generated: no word comes out, but code after it can now
  // resolve x to L(0), which failed before.
  EXPECT_EQ(std::vector<u32>{}, generate(op(298, name("x"))));
  u32 word = 0;
  EXPECT_EQ(ZY_OK, resolveName(env.get(), "x", &word));
  EXPECT_EQ(L(0), word);
}

TEST_F(CodeGenerator, AnImportIsGeneratedInlineOnceAndItsTreeLetGo) {
  addNames(env.get(), {"x"});
  // The environment holds the parsed tree until an import of that name is generated, and it owns
  // the tree until then.
  env->setPending(Utils::String("lib"), list({op(288, name("x"), integer(4))}));
  ImportNode* second = new ImportNode(1, Utils::String("lib"));
  // With load at 0 this import adds nothing, so the assignment appears once although the name is
  // imported twice.
  second->load = 0;
  Node* tree = list({new ImportNode(1, Utils::String("lib")), second});
  EXPECT_EQ((std::vector<u32>{ASSIGN, 288, L(0), C(0)}), generate(tree));
  // The pointer starts as a non-null value that is never followed, so a null afterwards proves
  // that getPending() wrote it. The entry itself is still found; just its tree is gone.
  Node* pending = reinterpret_cast<Node*>(1);
  EXPECT_TRUE(env->getPending(Utils::String("lib"), &pending));
  EXPECT_EQ(nullptr, pending);
}

TEST_F(CodeGenerator, FailuresAnswerForTheirNodeOnly) {
  ZyResult answer = 0;
  generate(name("nowhere"), 0, &answer);
  EXPECT_EQ(ZY_E_INVALIDARG, answer);
  // A range has code only as part of a loop; by itself it is refused, as is an assignment to a
  // literal below.
  generate(makeNode(NODE_RANGE, 1, integer(1), integer(2)), 0, &answer);
  EXPECT_EQ(ZY_E_INVALIDARG, answer);
  generate(op(288, integer(1), integer(2)), 0, &answer);
  EXPECT_EQ(ZY_E_INVALIDARG, answer);
  // A list goes on past a failing statement.
  addNames(env.get(), {"x"});
  // The script was not renewed since the start of the test, so this also shows that the failed
  // attempts left neither words nor constants behind: the sequence starts at word 0, and 9 is
  // C(0).
  EXPECT_EQ((std::vector<u32>{ASSIGN, 288, L(0), C(0)}),
            generate(list({op(288, integer(1), integer(2)), op(288, name("x"), integer(9))}), 0, &answer));
  // The list answers ZY_OK although its first statement failed, so a caller cannot learn of that
  // failure from the list's answer.
  EXPECT_EQ(ZY_OK, answer);
}

}  // namespace
