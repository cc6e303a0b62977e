// Assignments, indexed assignments and member reads and writes, with the
// expected values taken from the assignment and member rules.
#include <map>

#include "game/script/members.h"
#include "game/script/rule.h"
#include "game/script/ruleevent.h"
#include "rulecode.h"

using namespace rt;

namespace {

// Calls the script runtime's assignment and member functions directly with operator codes and
// variants, then compares the printed value, the kind or the result code. The fixture's helpers
// build function variants and shorten the calls whose extra outputs a test may not need. Most
// tests keep working on the same variant, so an expectation often depends on the writes above it
// and the order of the statements matters. The last test adds a peer with its own property store,
// reached both through an object variant and through its registered name.
class Members : public RuntimeTest {
protected:
  // Makes a function variant with a new branch for each arity. The branches have no content of
  // their own here; tests tell them apart by address.
  VariantRef functionWith(std::initializer_list<s32> arities) {
    ComRef<ZytFunction> f;
    f.adopt(createRuntimeObject<ZytFunction>(CLSID_FunctionImpl));
    for (s32 a : arities) {
      ComRef<ZytFunctionBranch> b;
      b.adopt(createRuntimeObject<ZytFunctionBranch>(CLSID_FunctionBranchImpl));
      f->setBranch(a, b.get());
    }
    VariantRef v;
    v.adopt(newScriptObjectVariant(f.get(), VARIANT_FUNCTION));
    return v;
  }
  // Gives an empty reference when the variant's object is not a function, so callers compare the
  // pointers without a check of their own.
  static ComRef<ZytFunctionBranch> branchOf(ZytVariant* fv, s32 arity) {
    ComRef<Com::Unknown> held;
    held.adopt(fv->getScriptObject());
    ComRef<ZytFunction> f;
    f.adopt(queryRuntime<ZytFunction>(held.get()));
    ComRef<ZytFunctionBranch> b;
    if (f) f->branch(arity, b.out());
    return b;
  }
  // The locals start at 0 and are always passed on, so a caller's i or n is overwritten on each
  // call, with 0 wherever indexSet wrote nothing.
  ZyResult indexed(u32 code, ZytVariant* container, ZytVariant* index, ZytVariant* value, s32* i = nullptr,
                   s32* n = nullptr) {
    s32 a = 0, b = 0;
    const ZyResult r = indexSet(code, container, index, value, &a, &b);
    if (i) *i = a;
    if (n) *n = b;
    return r;
  }
  // A failed read shows only in the code, so a test that expects failure must pass one. No unit is
  // handed on, which suits MEMBER names; ids made by Code::type are read through memberGet with
  // their unit.
  VariantRef get(ZytVariant* receiver, const char* member, ZyResult* code = nullptr) {
    VariantRef out;
    const ZyResult r = memberGet(receiver, MEMBER(member), nullptr, out.out());
    if (code) *code = r;
    return out;
  }
};

TEST_F(Members, AssignmentsChangeTheTargetItself) {
  VariantRef x = integer(5);
  // 5 + 2.5 = 7.5: the integer target takes on the float kind of the sum.
  assignVariant(316, x.get(), real(2.5f).get());
  EXPECT_EQ(x->kind(), VARIANT_FLOAT);
  EXPECT_EQ(str(x.get()), "7.5");
  assignVariant(319, x.get(), integer(0).get());
  EXPECT_EQ(x->kind(), VARIANT_NONE) << "a failed compound operator empties the target";
  assignVariant(OP_ASSIGN, x.get(), integer(2).get());
  // 2 to the power 3 is 8, and two integer operands keep the integer kind.
  assignVariant(320, x.get(), integer(3).get());
  EXPECT_EQ(x->kind(), VARIANT_INTEGER);
  EXPECT_EQ(str(x.get()), "8");
  // Declaring needs no value; it empties a target that already holds one.
  assignVariant(OP_DECLARE, x.get(), nullptr);
  EXPECT_EQ(x->kind(), VARIANT_NONE);

  VariantRef s = text("ab");
  assignVariant(316, s.get(), integer(1).get());
  EXPECT_EQ(str(s.get()), "ab1");
  // Subtracting text removes it from the target: "ab1" without "b" is "a1".
  assignVariant(317, s.get(), text("b").get());
  EXPECT_EQ(str(s.get()), "a1");

  // A shared element changes for every holder.
  VariantRef element = integer(1);
  // Both collections hold the element variant itself, so an assignment made in place shows in each
  // of them.
  VariantRef c1 = collection({element.get()}), c2 = collection({element.get()});
  assignVariant(OP_ASSIGN, element.get(), text("z").get());
  EXPECT_EQ(str(c1.get()), "#(\"z\")");
  EXPECT_EQ(str(c2.get()), "#(\"z\")");
}

TEST_F(Members, FunctionTargetsTakeTheBranchesOfAnotherFunction) {
  VariantRef f = functionWith({1, 2}), g = functionWith({2});
  // These references keep the old branches alive through the assignment. Otherwise a freed
  // branch's address might be reused and the pointer comparisons below would prove nothing.
  ComRef<ZytFunctionBranch> own1 = branchOf(f.get(), 1), own2 = branchOf(f.get(), 2), gs2 = branchOf(g.get(), 2);
  assignVariant(OP_ASSIGN, f.get(), g.get());
  // g has no branch for arity 1, so f keeps its own: the assignment merges by arity and does not
  // replace the whole set.
  EXPECT_EQ(branchOf(f.get(), 1).get(), own1.get());
  EXPECT_EQ(branchOf(f.get(), 2).get(), gs2.get()) << "shared, not copied";
  EXPECT_NE(branchOf(f.get(), 2).get(), own2.get());
  assignVariant(316, f.get(), integer(1).get());
  EXPECT_EQ(f->kind(), VARIANT_FUNCTION) << "a compound assignment leaves a function alone";
  assignVariant(OP_ASSIGN, f.get(), nullptr);
  EXPECT_EQ(f->kind(), VARIANT_FUNCTION);
  // A value that is neither null nor a function does replace the function, unlike the two
  // assignments before it.
  assignVariant(OP_ASSIGN, f.get(), integer(5).get());
  EXPECT_EQ(str(f.get()), "5");
}

TEST_F(Members, IndexedAssignments) {
  VariantRef c = collection({integer(1).get(), integer(2).get(), integer(3).get()});
  s32 i = 0, n = 0;
  // Indices start at 1, so index 2 changes the middle element.
  EXPECT_EQ(indexed(OP_ASSIGN, c.get(), integer(2).get(), integer(9).get()), ZY_OK);
  EXPECT_EQ(str(c.get()), "#(1, 9, 3)");
  // Negative indices count from the end: -1 is the third element, and 3 + 1 = 4.
  EXPECT_EQ(indexed(316, c.get(), integer(-1).get(), integer(1).get()), ZY_OK);
  EXPECT_EQ(str(c.get()), "#(1, 9, 4)");
  // On an index error the two outputs report the index asked for and the size of the container,
  // here 4 and 3.
  EXPECT_EQ(indexed(OP_ASSIGN, c.get(), integer(4).get(), integer(0).get(), &i, &n), ZY_E_INDEX_OUTSIDE);
  EXPECT_EQ(i, 4);
  EXPECT_EQ(n, 3);
  // Index 0 is outside too, since it lies between the first element, 1, and the last, -1.
  EXPECT_EQ(indexed(OP_ASSIGN, c.get(), integer(0).get(), integer(0).get(), &i), ZY_E_INDEX_OUTSIDE);
  EXPECT_EQ(i, 0);
  // A collection used as the index writes the value to each position it lists.
  EXPECT_EQ(indexed(OP_ASSIGN, c.get(), collection({integer(1).get(), integer(3).get()}).get(), integer(0).get()),
            ZY_OK);
  EXPECT_EQ(str(c.get()), "#(0, 9, 0)");
  // Positions outside the container are skipped when they come from a list: 7 is ignored, 1 is
  // written, and the call succeeds.
  EXPECT_EQ(indexed(OP_ASSIGN, c.get(), collection({integer(1).get(), integer(7).get()}).get(), integer(5).get()),
            ZY_OK);
  EXPECT_EQ(str(c.get()), "#(5, 9, 0)");
  // Position 2 is within range but holds no variant that could take the assignment, hence a
  // different error from the one for a bad index.
  VariantRef holey = collection({integer(1).get(), nullptr});
  EXPECT_EQ(indexed(OP_ASSIGN, holey.get(), integer(2).get(), integer(1).get()), ZY_E_INVALIDARG);

  VariantRef m = emptyMap();
  VariantRef k = text("k");
  // A plain assignment adds a missing key. A compound one fails on a missing key, as "j" shows
  // below, because there is no value to start from.
  EXPECT_EQ(indexed(OP_ASSIGN, m.get(), k.get(), integer(1).get()), ZY_OK);
  EXPECT_EQ(indexed(316, m.get(), k.get(), integer(1).get()), ZY_OK);
  EXPECT_EQ(str(m.get()), "#(\"k\" : 2)");
  EXPECT_EQ(indexed(316, m.get(), text("j").get(), integer(1).get()), ZY_E_FAIL);
  // The map holds a copy of the key: changing the index variant later
  // leaves the entry where it was.
  *k->stringRef() = "a";
  EXPECT_EQ(str(m.get()), "#(\"k\" : 2)");
  VariantRef back;
  // The key list is read as well, to show that the stored key still says "k".
  memberGet(m.get(), MEMBER("keys"), nullptr, back.out());
  EXPECT_EQ(str(back.get()), "#(\"k\")");

  VariantRef s = text("abc");
  // Only the first character of the value is stored, so the text keeps its length.
  EXPECT_EQ(indexed(OP_ASSIGN, s.get(), integer(1).get(), text("xyz").get(), nullptr, &n), ZY_OK);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(str(s.get()), "xbc");
  EXPECT_EQ(indexed(OP_ASSIGN, s.get(), integer(-1).get(), text("z").get()), ZY_OK);
  EXPECT_EQ(str(s.get()), "xbz");
  // A compound operator on a character reports an error and still changes the text: the addressed
  // character becomes "?". The expectations that follow build on that.
  EXPECT_EQ(indexed(316, s.get(), integer(1).get(), text("q").get()), ZY_E_INVALIDARG);
  EXPECT_EQ(str(s.get()), "?bz");
  EXPECT_EQ(indexed(OP_ASSIGN, s.get(), integer(4).get(), text("q").get(), &i, &n), ZY_E_INDEX_OUTSIDE);
  EXPECT_EQ(i, 4);
  EXPECT_EQ(indexed(OP_ASSIGN, s.get(), collection({integer(2).get(), integer(9).get()}).get(), text("w").get()),
            ZY_OK);
  EXPECT_EQ(str(s.get()), "?wz");

  VariantRef v = vector(1, 2, 3);
  EXPECT_EQ(indexed(OP_ASSIGN, v.get(), integer(2).get(), integer(5).get()), ZY_OK);
  EXPECT_EQ(str(v.get()), "#[ 1, 5, 3 ]");
  // A component can be written by name as well as by index: 1 * 4 = 4.
  EXPECT_EQ(memberSet(v.get(), MEMBER("x"), nullptr, 318, integer(4).get()), ZY_OK);
  EXPECT_EQ(str(v.get()), "#[ 4, 5, 3 ]");
  EXPECT_EQ(indexed(319, v.get(), integer(1).get(), integer(0).get()), ZY_OK);
  EXPECT_EQ(str(v.get()), "#[ 0, 5, 3 ]") << "a component divided by zero becomes 0";
  // A vector has no w; the quaternion read in a later test does.
  EXPECT_EQ(memberSet(v.get(), MEMBER("w"), nullptr, OP_ASSIGN, integer(1).get()), ZY_E_FAIL);
  EXPECT_EQ(indexed(OP_ASSIGN, v.get(), integer(4).get(), integer(1).get(), &i, &n), ZY_E_INDEX_OUTSIDE);
  EXPECT_EQ(n, 3);
  // A null value written by index sets the component to 0, while the same null written by member
  // name is refused two checks below.
  EXPECT_EQ(indexed(OP_ASSIGN, v.get(), integer(2).get(), nullptr), ZY_OK);
  EXPECT_EQ(str(v.get()), "#[ 0, 0, 3 ]");
  EXPECT_EQ(memberSet(v.get(), MEMBER("y"), nullptr, OP_ASSIGN, nullptr), ZY_E_INVALIDARG);
  VariantRef q = quaternion(1, 2, 3, 4);
  // The index list covers the first and the last component: 1 - 0.5 = 0.5 and 4 - 0.5 = 3.5.
  EXPECT_EQ(indexed(317, q.get(), collection({integer(1).get(), integer(-1).get()}).get(), real(0.5f).get()), ZY_OK);
  EXPECT_EQ(str(q.get()), "#[ 0.5, 2, 3, 3.5 ]");
  EXPECT_EQ(indexed(OP_ASSIGN, integer(1).get(), integer(1).get(), integer(1).get()), ZY_OK) << "nothing happens";
}

TEST_F(Members, FloatAssignmentTable) {
  // The rows show what each code does: 316 adds, 317 subtracts, 318 multiplies, 319 divides, 320
  // raises to a power and 321 takes the remainder. Division by 0 gives 0, and the remainder keeps
  // the sign of the left operand, so -7.5 by 2 leaves -1.5.
  struct {
    u32 code;
    float c, v, expected;
  } cases[] = {{316, 2, 3, 5}, {317, 2, 3, -1}, {318, 2, 3, 6}, {319, 3, 2, 1.5f}, {319, 3, 0, 0},
               {320, 2, 3, 8},  {321, 7.5f, 2, 1.5f}, {321, -7.5f, 2, -1.5f}, {OP_ASSIGN, 2, 3, 3}};
  for (auto& c : cases) {
    // The function writes its result in place, so it works on a copy of the table's operand.
    float component = c.c;
    EXPECT_EQ(applyAssignmentToFloat(c.code, &component, c.v), ZY_OK);
    // Exact comparison works because every expected value can be held in a float without rounding.
    EXPECT_EQ(component, c.expected) << c.code;
  }
}

TEST_F(Members, ReadsByReceiverKind) {
  EXPECT_EQ(str(get(text("abc").get(), "count").get()), "3");
  EXPECT_EQ(str(get(vector(1, 2, 3).get(), "count").get()), "3");
  EXPECT_EQ(str(get(quaternion(1, 2, 3, 4).get(), "count").get()), "4");
  // A component read alone is a float variant and prints as 4.0, though whole components print
  // without a fraction inside a vector or quaternion.
  EXPECT_EQ(str(get(quaternion(1, 2, 3, 4).get(), "w").get()), "4.0");
  EXPECT_EQ(str(get(collection({integer(1).get(), integer(2).get(), integer(3).get()}).get(), "count").get()), "3");
  VariantRef m = emptyMap();
  ComRef<ZytVariantMap> inner;
  m->getZytMap(inner.out());
  const char* values[] = {"c", "a", "b"};
  const s32 keys[] = {3, 1, 2};
  // Entered in the order 3, 1, 2, so that the sorted results below cannot come from insertion
  // order.
  for (int i = 0; i < 3; ++i) inner->putVariant(integer(keys[i]).get(), text(values[i]).get());
  EXPECT_EQ(str(get(m.get(), "count").get()), "3");
  EXPECT_EQ(str(get(m.get(), "keys").get()), "#(1, 2, 3)");
  // Values follow the order of their keys: "a" comes first because it belongs to key 1.
  EXPECT_EQ(str(get(m.get(), "values").get()), "#(\"a\", \"b\", \"c\")");
  EXPECT_EQ(str(get(m.get(), "items").get()), "#(#(1, \"a\"), #(2, \"b\"), #(3, \"c\"))");
  // A member read on a collection is passed to its elements. The integer has no x and leaves a
  // null in its place, so results stay lined up with the elements.
  EXPECT_EQ(str(get(collection({vector(1, 2, 3).get(), vector(4, 5, 6).get(), integer(7).get()}).get(), "x").get()),
            "#(1.0, 4.0, <null>)");

  ZyResult code = 0;
  const std::vector<VariantRef> plain = {integer(1), real(1), boolean(true), var()};
  for (const VariantRef& receiver : plain) {
    get(receiver.get(), "count", &code);
    EXPECT_EQ(code, ZY_E_FAIL) << str(receiver.get());
  }
  get(vector(1, 2, 3).get(), "w", &code);
  EXPECT_EQ(code, ZY_E_FAIL);
  get(m.get(), "x", &code);
  EXPECT_EQ(code, ZY_E_FAIL);
  VariantRef hollow = var();
  // Makes a collection variant with nothing behind it, a different case from an empty collection.
  hollow->setCollection(nullptr);
  get(hollow.get(), "count", &code);
  EXPECT_EQ(code, ZY_E_FAIL) << "no collection to count";
  VariantRef out;
  EXPECT_EQ(memberGet(vector(1, 2, 3).get(), 0x30000000u, nullptr, out.out()), ZY_E_FAIL);
}

TEST_F(Members, EventExecutionAndRuleMembers) {
  FrameClock clock;
  ComRef<ZytRuleEvent> both, first, second;
  createEventOperator(OP_AND, both.out());
  first.adopt(createRuntimeObject<ZytRuleEvent>(CLSID_MessageEventImpl));
  second.adopt(createRuntimeObject<ZytRuleEvent>(CLSID_MessageEventImpl));
  // A second interface on the same event object, needed to add the operands.
  ComRef<ZytEventOperator> op;
  op.adopt(queryRuntime<ZytEventOperator>(both.get()));
  op->addOperand(first.get());
  op->addOperand(second.get());
  // The clock is set before each firing because the event takes its time from it. The operands
  // fire at 2 and 5, so the combined event starts at 2, ends at 5 and lasts 3.
  clock.set(2.0);
  first->fire();
  clock.set(5.0);
  second->fire();
  VariantRef e;
  e.adopt(newScriptObjectVariant(both.get(), VARIANT_EVENT));
  EXPECT_EQ(get(e.get(), "duration")->asFloat(), 3.0f);
  // The expected time goes through the same conversion to seconds as a float, so the two sides can
  // be compared exactly.
  EXPECT_EQ(get(e.get(), "time")->asFloat(), Utils::TimeValue::fromSecondsDouble(clock.seconds(5.0)).toSeconds());
  EXPECT_EQ(get(e.get(), "endTime")->asFloat(), get(e.get(), "time")->asFloat());
  EXPECT_EQ(get(e.get(), "startTime")->asFloat(),
            Utils::TimeValue::fromSecondsDouble(clock.seconds(2.0)).toSeconds());

  Code c;
  // The rule comes from running a small program, so the reads below see the state a new rule
  // starts in: no execution limit, 0 executions and not enabled.
  c.words({MAKE_RULE, UNPATCHED, (u32)-1, 0, RES});
  ComRef<ZytExecution> maker = execution(c);
  maker->run();
  VariantRef rule = resultOf(maker.get());
  ZyResult code = 0;
  get(rule.get(), "executionMaximum", &code);
  EXPECT_EQ(code, ZY_E_FAIL) << "no limit was written";
  EXPECT_EQ(str(get(rule.get(), "execution").get()), "0");
  EXPECT_EQ(str(get(rule.get(), "enabled").get()), "false");
  EXPECT_EQ(memberSet(rule.get(), MEMBER("executionMaximum"), nullptr, OP_ASSIGN, integer(4).get()), ZY_OK);
  EXPECT_EQ(str(get(rule.get(), "executionMaximum").get()), "4");
  // The count is kept as an integer and the fraction is cut off, not rounded: 2.9 becomes 2.
  EXPECT_EQ(memberSet(rule.get(), MEMBER("execution"), nullptr, OP_ASSIGN, real(2.9f).get()), ZY_OK);
  EXPECT_EQ(str(get(rule.get(), "execution").get()), "2");
  // The enabled flag accepts plain assignment only. An operator it does not support and a missing
  // value give different error codes.
  EXPECT_EQ(memberSet(rule.get(), MEMBER("enabled"), nullptr, 316, integer(1).get()), ZY_E_FAIL);
  EXPECT_EQ(memberSet(rule.get(), MEMBER("enabled"), nullptr, OP_ASSIGN, nullptr), ZY_E_INVALIDARG);
  EXPECT_EQ(memberSet(rule.get(), MEMBER("count"), nullptr, OP_ASSIGN, integer(1).get()), ZY_E_FAIL);

  VariantRef ex;
  // The execution that made the rule has already run to its end, so it reports itself as
  // terminated.
  ex.adopt(newScriptObjectVariant(maker.get(), VARIANT_EXECUTION));
  EXPECT_EQ(str(get(ex.get(), "terminated").get()), "true");
}

TEST_F(Members, MemberNamesAndWritesWithoutAnEngineObject) {
  // Starts at a value that no lookup here returns, so the 0 found for "count" proves that the
  // output was written.
  u32 index = 99;
  EXPECT_EQ(nativeIndexByName("count", &index), ZY_OK);
  EXPECT_EQ(index, 0u);
  EXPECT_EQ(nativeIndexByName("executionMaximum", &index), ZY_OK);
  // These positions are fixed numbers: inserting a member earlier in the table would shift them
  // and break this check.
  EXPECT_EQ(index, 47u);
  EXPECT_EQ(nativeIndexByName("setInputType", &index), ZY_OK);
  EXPECT_EQ(index, 364u);
  // Member names match by exact case.
  EXPECT_EQ(nativeIndexByName("Count", &index), ZY_E_INVALIDARG);
  // The table ends with a null entry at kMemberCount, which is also the first index that
  // messageTypeOfMember refuses.
  EXPECT_EQ(memberTable[kMemberCount], nullptr);
  ComRef<MessageType> type;
  EXPECT_EQ(messageTypeOfMember(48, type.out()), ZY_OK);
  EXPECT_STREQ(type->name().text(), "locate");
  EXPECT_EQ(messageTypeOfMember(kMemberCount, type.out()), ZY_E_INVALIDARG);

  // Values that name no engine object have no properties to write.
  Code c;
  // The id is passed along with c.unit in the calls below, since it was made by that Code object
  // and is not a MEMBER name.
  const u32 health = c.type("health");
  const std::vector<VariantRef> receivers = {integer(1), real(1), boolean(true), var(), emptyMap()};
  for (const VariantRef& receiver : receivers)
    EXPECT_EQ(memberSet(receiver.get(), health, c.unit.get(), OP_ASSIGN, integer(1).get()), ZY_E_FAIL)
        << str(receiver.get());
  VariantRef invalid = var();
  // Called for its effect on the empty variant, not for its result. The write then fails with
  // ZY_E_INVALIDARG, where the plain empty variant above gave ZY_E_FAIL.
  invalid->objectRef();
  EXPECT_EQ(memberSet(invalid.get(), health, c.unit.get(), OP_ASSIGN, integer(1).get()), ZY_E_INVALIDARG);
  // The count of a collection or a text can be read but not written.
  EXPECT_EQ(memberSet(collection({}).get(), MEMBER("count"), nullptr, OP_ASSIGN, integer(1).get()), ZY_E_FAIL);
  EXPECT_EQ(memberSet(text("abc").get(), MEMBER("count"), nullptr, OP_ASSIGN, integer(1).get()), ZY_E_FAIL);
}

// A peer whose members scripts may read and write.
class PropertyPeer : public Com::ComObject2<MessagePeer, PeerProperties, PropertyPeer> {
public:
  ZyResult receiveMessage(MessagePeer*, Message*, Com::Unknown*) override { return ZY_OK; }
  ZyResult get(MessageType* key, ZytVariant** out) override {
    // Values are stored by the text of the name, so the same name finds its value whichever
    // MessageType object carries it.
    const std::string k = key->name().text();
    // Checked before indexing because the map's operator[] would insert an empty entry for an
    // unknown name. The failure also stops a compound write to a member that was never set.
    if (!values.count(k)) return ZY_E_FAIL;
    shareOut(values[k].get(), out);
    return ZY_OK;
  }
  ZyResult set(MessageType* key, ZytVariant* value) override {
    values[key->name().text()] = VariantRef(value);
    return ZY_OK;
  }
  std::map<std::string, VariantRef> values;
};

TEST_F(Members, PeerMembersGoThroughThePeersProperties) {
  PropertyPeer* peer = new PropertyPeer;
  ComRef<MessagePeer> held;
  // The raw pointer stays usable below for as long as this reference holds the peer.
  held.adopt(peer);
  ComRef<ZytScriptRepository> repository;
  repository.adopt(obtainScriptRepository());
  // Registration lets a text variant stand for the peer: "guard" as a receiver is looked up by
  // this name.
  repository->registerPeer("guard", peer);
  Code c;
  const u32 health = c.type("health");
  VariantRef object = var();
  object->setPeer(peer);
  EXPECT_EQ(memberSet(object.get(), health, c.unit.get(), OP_ASSIGN, integer(10).get()), ZY_OK);
  // Written through the name, while the 10 was written through the object. Both reach one store,
  // so 10 - 3 = 7 is read back either way.
  EXPECT_EQ(memberSet(text("guard").get(), health, c.unit.get(), 317, integer(3).get()), ZY_OK);
  VariantRef out;
  EXPECT_EQ(memberGet(object.get(), health, c.unit.get(), out.out()), ZY_OK);
  EXPECT_EQ(str(out.get()), "7");
  EXPECT_EQ(memberGet(text("guard").get(), health, c.unit.get(), out.out()), ZY_OK);
  EXPECT_EQ(str(out.get()), "7");
  EXPECT_EQ(memberGet(object.get(), MEMBER("count"), nullptr, out.out()), ZY_E_FAIL) << "the peer has no count";
  EXPECT_EQ(memberSet(object.get(), MEMBER("count"), nullptr, 316, integer(1).get()), ZY_E_FAIL)
      << "a compound write needs a value to start from";
  // A text that names no registered peer is an invalid argument, whereas a peer without
  // properties, tried next, gives ZY_E_FAIL.
  EXPECT_EQ(memberSet(text("nobody").get(), health, c.unit.get(), OP_ASSIGN, integer(1).get()), ZY_E_INVALIDARG);
  VariantRef plain = var();
  ComRef<MessagePeer> other;
  other.adopt(new NotingPeer);
  plain->setPeer(other.get());
  EXPECT_EQ(memberSet(plain.get(), health, c.unit.get(), OP_ASSIGN, integer(1).get()), ZY_E_FAIL);
  EXPECT_EQ(memberGet(plain.get(), health, c.unit.get(), out.out()), ZY_E_FAIL);
  // Takes the name out again, so that the repository does not keep the entry after the test.
  repository->unregisterPeer("guard");
}

}  // namespace
