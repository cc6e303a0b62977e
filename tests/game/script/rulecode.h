// Hand-assembled rule code for the run-time tests: a code unit filled word
// by word, operand helpers, executions over it, and listeners and a
// script-manager stand-in that record what they are told.
#pragma once

#include <string>
#include <vector>

#include "game/script/codeunit.h"
#include "game/script/execution.h"
#include "game/script/interp.h"
#include "game/script/members.h"
#include "game/script/msgresult.h"
#include "game/script/operators.h"
#include "game/script/property.h"
#include "gamedev_fixture.h"

namespace rt {

using namespace Zy;
using namespace Zy::Bytecode;

// C, L, O and R pack an operand class and an index into one word. constantAt() takes the index
// back out of the low 24 bits, so an index must stay below 0x1000000.
inline u32 C(u32 n) { return operand(CONSTANT, n); }
inline u32 L(u32 n) { return operand(LOCAL, n); }
inline u32 O(u32 n) { return operand(OUTER, n); }
inline u32 R(u32 n) { return operand(REGISTER, n); }
constexpr u32 RES = 0x10000000u;
inline u32 OPW(u32 code) { return operatorWord(code); }
// A member word carries the same high bit as RES, so the member of index 0 and the result operand
// are one number; the place in the instruction decides which is meant.
inline u32 MEMBER(const char* name) {
  u32 index = 0;
  nativeIndexByName(name, &index);
  return 0x10000000u | index;
}

// adopt() takes over the reference that newVariant() hands out, so the returned VariantRef is its
// one holder.
inline VariantRef var() {
  VariantRef v;
  v.adopt(newVariant());
  return v;
}
inline VariantRef integer(s32 i) {
  VariantRef v;
  v.adopt(newIntegerVariant(i));
  return v;
}
inline VariantRef real(float f) {
  VariantRef v;
  v.adopt(newFloatVariant(f));
  return v;
}
inline VariantRef boolean(bool b) {
  VariantRef v;
  v.adopt(newBooleanVariant(b));
  return v;
}
inline VariantRef text(const char* s) {
  VariantRef v;
  v.adopt(newStringVariant(Utils::String(s)));
  return v;
}
inline VariantRef vector(float x, float y, float z) {
  VariantRef v = var();
  *v->vectorRef() = Vec3f{x, y, z};
  return v;
}
inline VariantRef quaternion(float x, float y, float z, float w) {
  VariantRef v = var();
  *v->quaternionRef() = Quat4f{x, y, z, w};
  return v;
}
inline VariantRef collection(std::initializer_list<ZytVariant*> elements) {
  ComRef<ZytVariantCollection> c;
  c.adopt(newVariantCollection());
  for (ZytVariant* e : elements) c->appendVariant(e);
  VariantRef v;
  v.adopt(newCollectionVariant(c.get()));
  return v;
}
inline VariantRef emptyMap() {
  ComRef<ZytVariantMap> m;
  m.adopt(newVariantMap());
  VariantRef v = var();
  v->setMap(m.get());
  return v;
}
// A null variant gets a text of its own, so a lookup that gave nothing shows up as a failed
// comparison and not as a crash.
inline std::string str(const ZytVariant* v) { return v ? v->toString().cStr() : "<null>"; }

// A code unit written word by word.
class Code {
public:
  Code() { unit.adopt(createRuntimeObject<ZytScript>(CLSID_ScriptImpl)); }
  Code& operator<<(u32 word) {
    unit->appendCode(word);
    return *this;
  }
  Code& words(std::initializer_list<u32> ws) {
    for (u32 w : ws) unit->appendCode(w);
    return *this;
  }
  // The index the next appended word will take. For a forward jump, note here(), append a
  // placeholder, and call patch() with the noted index once the target is known: after five words
  // here() is 5, and patch(5, target) fills in the sixth.
  u32 here() const { return unit->codeSize(); }
  void patch(u32 index, u32 word) { unit->setCode(index, word); }
  // The operand of a pooled constant.
  u32 constant(ZytVariant* v) { return C((u32)unit->addConstant(v)); }
  u32 integerConstant(s32 i) { return constant(integer(i).get()); }
  u32 floatConstant(float f) { return constant(real(f).get()); }
  u32 textConstant(const char* s) { return constant(text(s).get()); }
  // The reference-pool index of the message type of that name.
  u32 type(const char* name) {
    ComRef<MessageManager> manager;
    manager.adopt(obtainMessageManager());
    ComRef<MessageType> t;
    manager->messageType(name, t.out());
    // This is a plain index and not an operand word: INVOKE and MESSAGE_EVENT take the message
    // type untagged, so it must not go through C().
    return (u32)unit->addMessageType(t.get());
  }
  u32 string(const char* s) { return (u32)unit->addString(Utils::String(s)); }
  VariantRef constantAt(u32 operandWord) {
    VariantRef v;
    unit->constant(operandWord & 0xFFFFFF, v.out());
    return v;
  }

  ComRef<ZytScript> unit;
};

// An execution of the code from its start with the frame size given.
inline ComRef<ZytExecution> execution(Code& code, u32 frame = 0, u32 startPc = 0) {
  // The execution comes back set up but not run, so a test can add its listeners before calling
  // run().
  ComRef<ZytExecution> e;
  e.adopt(createRuntimeObject<ZytExecution>(CLSID_ExecutionImpl));
  e->setScript(code.unit.get());
  e->setStartPc(startPc);
  e->setFrameSize(frame);
  return e;
}

inline VariantRef resultOf(ZytExecution* e) {
  ComRef<MessageResult> r;
  e->result(r.out());
  VariantRef v;
  r->getValue(v.out());
  return v;
}
inline s32 resultState(ZytExecution* e) {
  ComRef<MessageResult> r;
  e->result(r.out());
  return r->state();
}
inline VariantRef slotOf(ZytExecution* e, u32 slot) {
  ComRef<ZytStack> s;
  e->stack(s.out());
  VariantRef v;
  s->get(slot, v.out());
  return v;
}
// The VariantRef is constructed from the pointer and not adopted, because the register keeps its
// own reference to the variant.
inline VariantRef registerOf(ZytExecution* e, u32 n) { return VariantRef(implOf(e)->stackImpl()->registerVariant(n)); }

// Records everything an execution tells its listeners; a tag in the shared
// log tells the order of several listeners.
class Recorder : public Com::ComObject<ScriptExecutionListenerEd2, Recorder> {
public:
  // nullText keeps a null text apart from an empty one, which the std::string alone cannot do.
  struct Error {
    s32 code;
    std::string text;
    bool nullText;
    s32 line;
  };
  Recorder(const char* tag = "", std::vector<std::string>* log = nullptr) : tag(tag), log(log) {}
  ZyResult QueryInterface(const Com::Guid& iid, void** out) override {
    // The base template is given the later interface, so a request for the earlier one is answered
    // here. AddRef() belongs to the answer: the caller releases what a successful query gives it.
    if (iid == ScriptExecutionListenerEd::IID) {
      AddRef();
      *out = static_cast<ScriptExecutionListenerEd*>(this);
      return ZY_OK;
    }
    return Com::ComObject<ScriptExecutionListenerEd2, Recorder>::QueryInterface(iid, out);
  }
  ZyResult executionTerminated(ZytExecution*) override {
    ++terminated;
    note("terminated");
    return ZY_OK;
  }
  ZyResult executionLine(ZytExecution*, s32 line) override {
    lines.push_back(line);
    note("line");
    return ZY_OK;
  }
  ZyResult ruleDeclared(ZytExecution*, ZytRule* rule) override {
    rules.push_back(rule);
    note("rule");
    return ZY_OK;
  }
  ZyResult executionError(ZytExecution*, s32 code, const char* text, s32 line) override {
    errors.push_back({code, text ? text : "", text == nullptr, line});
    note("error");
    return ZY_OK;
  }
  // Recorders that share a log are told apart by their tags: with the tags a and b, one line
  // reported to both adds "a:line" and "b:line" in the order they were called. Without a log the
  // counters and vectors still fill.
  void note(const char* what) {
    if (log) log->push_back(std::string(tag) + ":" + what);
  }

  std::string tag;
  std::vector<std::string>* log;
  int terminated = 0;
  std::vector<s32> lines;
  std::vector<ZytRule*> rules;
  std::vector<Error> errors;
};

// A peer that notes each message as "type(arguments)" with its sender and
// reply object.
class NotingPeer : public MessagePeerBase {
public:
  struct Note {
    std::string text;
    MessagePeer* sender;
    Com::Unknown* result;
  };
  // A null message is noted as "()", and a null argument keeps its place in the list, so the
  // integers 5 and 4 sent as "hit" read "hit(5, 4)". Sender and reply object are kept as bare
  // pointers, for comparing.
  ZyResult receiveMessage(MessagePeer* sender, Message* message, Com::Unknown* result) override {
    std::string t;
    ComRef<MessageType> type;
    if (message) message->getType(type.out());
    if (type) t = type->name().text() ? type->name().text() : "";
    t += "(";
    for (u32 i = 0; message && i < message->argumentCount(); ++i) {
      ComRef<Variant> a;
      message->argument(i, a.out());
      if (i) t += ", ";
      t += a ? a->toString().cStr() : "<null>";
    }
    t += ")";
    notes.push_back({t, sender, result});
    return ZY_OK;
  }
  std::vector<Note> notes;
};

// A listener of the first generation only.
class PlainListener : public Com::ComObject<ScriptExecutionListenerEd, PlainListener> {
public:
  ZyResult executionTerminated(ZytExecution*) override {
    ++terminated;
    return ZY_OK;
  }
  ZyResult executionLine(ZytExecution*, s32) override { return ZY_OK; }
  ZyResult ruleDeclared(ZytExecution*, ZytRule*) override { return ZY_OK; }
  int terminated = 0;
};

// Stands in for the script manager: records wake-ups, dispatches and
// removed rules; as a peer it passes what it receives on to the peers
// linked to it.
class FakeHost : public Com::ComObject2<ScriptRuntimeHost, MessagePeer, FakeHost> {
public:
  ZyResult schedule(Com::Unknown* object, const s64* delay) override {
    // A preset failure is answered before anything is recorded, so scheduled holds accepted
    // wake-ups only. The delay is read through the pointer at once and must not be null.
    if (scheduleAnswer < 0) return scheduleAnswer;
    scheduled.push_back({ComRef<Com::Unknown>(object), *delay});
    return ZY_OK;
  }
  ZyResult dispatchMessage(Message* message, MessageResult* result) override {
    // The message is recorded before the answer is chosen, so refused dispatches are listed too. A
    // set onDispatch wins over dispatchAnswer; it is a plain function pointer, so a lambda given
    // to it cannot capture and reaches the host through self.
    dispatched.push_back(ComRef<Message>(message));
    if (onDispatch) return onDispatch(this, message, result);
    return dispatchAnswer;
  }
  ZyResult removeRule(ZytRule* rule) override {
    removed.push_back(rule);
    return ZY_OK;
  }
  ZyResult receiveMessage(MessagePeer*, Message* message, Com::Unknown*) override {
    ComRef<MessageManager> manager;
    manager.adopt(obtainMessageManager());
    // The host names itself as the sender, whoever sent the message, because the links to be
    // served are those made to the host. The reply object is not passed on.
    return manager->sendMessage(this, nullptr, message, nullptr);
  }
  struct Wake {
    ComRef<Com::Unknown> object;
    s64 delay;
  };
  std::vector<Wake> scheduled;
  std::vector<ComRef<Message>> dispatched;
  std::vector<ZytRule*> removed;
  ZyResult dispatchAnswer = ZY_E_FAIL;
  ZyResult scheduleAnswer = ZY_OK;
  ZyResult (*onDispatch)(FakeHost* self, Message* message, MessageResult* result) = nullptr;
};

class RuntimeTest : public GamedevTest {
protected:
  void SetUp() override {
    GamedevTest::SetUp();
    host = new FakeHost;
    hostRef.adopt(host);
    // The runtime is given the host after hostRef owns it; the bare pointer stays for tests that
    // read its records.
    setRuntimeHostForTests(host);
  }
  void TearDown() override {
    // The runtime must let go of the host before hostRef drops it, or it would be left with a
    // pointer to a deleted object.
    setRuntimeHostForTests(nullptr);
    hostRef.reset();
    host = nullptr;
    GamedevTest::TearDown();
  }
  ComRef<Recorder> recorder(ZytExecution* e) {
    ComRef<Recorder> r;
    r.adopt(new Recorder);
    e->addListener(r.get());
    return r;
  }
  FakeHost* host = nullptr;
  ComRef<ScriptRuntimeHost> hostRef;
};

}  // namespace rt
