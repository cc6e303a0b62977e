// The interfaces of the rule language's run time: code units, stacks,
// message results, executions and their listeners, rule events and
// patterns, functions and their branches, rules, compiled expressions and
// script variables, and the class ids of their components (module
// "zuvadodid").
#pragma once

#include "com/com.h"
#include "game/script/message.h"
#include "game/script/variant.h"
#include "utils/int64.h"
#include "utils/zstring.h"

namespace Zy {

class MessageResult;
class ZytExecution;
class ZytFunction;
class ZytFunctionBranch;
class ZytPattern;
class ZytRule;
class ZytRuleEvent;
class ZytScript;
class ZytStack;

// ------------------------------------------------------------ code units

class ScriptEd : public Com::Unknown {
public:
  // {414DF9C2-551A-4927-B6CD-AC966F658BBE}
  static constexpr Com::Guid IID = {0x414DF9C2, 0x551A, 0x4927, {0xB6, 0xCD, 0xAC, 0x96, 0x6F, 0x65, 0x8B, 0xBE}};

  // Two operations a code unit does not implement: each raises
  // ZY_E_NOTIMPL.
  virtual ZyResult reserved0() = 0;
  virtual ZyResult reserved1() = 0;
  virtual u32 codeSize() const = 0;
  // 0xFFFFFFFF at or beyond the size.
  virtual u32 code(u32 index) const = 0;
  // The pooled object itself with a reference; ZY_E_INVALIDARG and null
  // for an index outside the pool.
  virtual ZyResult constant(u32 index, ZytVariant** out) const = 0;
  virtual ZyResult messageType(u32 index, MessageType** out) const = 0;
  virtual ZyResult string(u32 index, Utils::String* out) const = 0;
  // ZY_E_INVALIDARG for an index at or beyond the size.
  virtual ZyResult setCode(u32 index, u32 word) = 0;
  virtual ZyResult appendCode(u32 word) = 0;
  // The index of the entry holding that very object (for texts an equal
  // text), appended when there is none; -1 when out of memory.
  virtual s32 addConstant(ZytVariant* value) = 0;
  virtual s32 addMessageType(MessageType* type) = 0;
  virtual s32 addString(const Utils::String& text) = 0;
  // The code's storage becomes exactly its word count.
  virtual ZyResult compactCode() = 0;

protected:
  ~ScriptEd() {}
};

class ZytScript : public ScriptEd {
public:
  // {BA0FA83E-6382-49CF-A151-000FE1D3A562}
  static constexpr Com::Guid IID = {0xBA0FA83E, 0x6382, 0x49CF, {0xA1, 0x51, 0x00, 0x0F, 0xE1, 0xD3, 0xA5, 0x62}};

protected:
  ~ZytScript() {}
};

// ---------------------------------------------------------------- stacks

// Variant slots with a frame base; slot indexes are absolute.
class ZytStack : public Com::Unknown {
public:
  // {3EEDC638-1E7F-46B6-92A1-49EFE44A836E}
  static constexpr Com::Guid IID = {0x3EEDC638, 0x1E7F, 0x46B6, {0x92, 0xA1, 0x49, 0xEF, 0xE4, 0x4A, 0x83, 0x6E}};

  virtual u32 base() const = 0;
  virtual u32 size() const = 0;
  // Raising only moves the base; lowering first discards the frame that
  // started at the old base.
  virtual ZyResult setBase(u32 n) = 0;
  // Extends the stack with new empty variants up to the slot; the slot's
  // variant with a reference (null only where null was set).
  virtual ZyResult get(u32 index, ZytVariant** out) = 0;
  virtual ZyResult set(u32 index, ZytVariant* value) = 0;
  // n slots (new ones null), base 0.
  virtual ZyResult reset(u32 n) = 0;

protected:
  ~ZytStack() {}
};

// ------------------------------------------------------- message results

class ZytResultListener {
public:
  virtual ~ZytResultListener() {}
  virtual void resultReady(MessageResult* result) = 0;
};

class MessageResult : public Com::Unknown {
public:
  // {48ED4546-D469-42CC-8D7C-EC918DE6C7D3}
  static constexpr Com::Guid IID = {0x48ED4546, 0xD469, 0x42CC, {0x8D, 0x7C, 0xEC, 0x91, 0x8D, 0xE6, 0xC7, 0xD3}};

  // Nonzero: ready.
  virtual s32 state() const = 0;
  // A change to nonzero tells every listener, the last added first.
  virtual ZyResult setState(s32 state) = 0;
  virtual ZyResult getValue(ZytVariant** out) const = 0;
  virtual ZyResult setValue(ZytVariant* value) = 0;
  // Listed once; not counted.
  virtual ZyResult addListener(ZytResultListener* listener) = 0;
  virtual ZyResult removeListener(ZytResultListener* listener) = 0;

protected:
  ~MessageResult() {}
};

class ZytMessageResult : public MessageResult {
public:
  // {E6CE45E3-7B7D-4888-B40E-4D06CE0B4EC8}
  static constexpr Com::Guid IID = {0xE6CE45E3, 0x7B7D, 0x4888, {0xB4, 0x0E, 0x4D, 0x06, 0xCE, 0x0B, 0x4E, 0xC8}};

protected:
  ~ZytMessageResult() {}
};

// ------------------------------------------------------------ executions

// What a rule event tells the one waiting on it when it fires.
class Triggeable : public Com::Unknown {
public:
  // {02DB42AB-DDEA-48D3-90A6-6465FFCC236F}
  static constexpr Com::Guid IID = {0x02DB42AB, 0xDDEA, 0x48D3, {0x90, 0xA6, 0x64, 0x65, 0xFF, 0xCC, 0x23, 0x6F}};

  virtual ZyResult trigger(ZytRuleEvent* event) = 0;

protected:
  ~Triggeable() {}
};

class ScriptExecutionListenerEd : public Com::Unknown {
public:
  // {9DBB96BF-F451-4D7E-96E1-CF9310BC74F0}
  static constexpr Com::Guid IID = {0x9DBB96BF, 0xF451, 0x4D7E, {0x96, 0xE1, 0xCF, 0x93, 0x10, 0xBC, 0x74, 0xF0}};

  virtual ZyResult executionTerminated(ZytExecution* execution) = 0;
  virtual ZyResult executionLine(ZytExecution* execution, s32 line) = 0;
  virtual ZyResult ruleDeclared(ZytExecution* execution, ZytRule* rule) = 0;

protected:
  ~ScriptExecutionListenerEd() {}
};

class ScriptExecutionListenerEd2 : public ScriptExecutionListenerEd {
public:
  // {CCCF9311-2284-4BFD-B1DE-CA058B611225}
  static constexpr Com::Guid IID = {0xCCCF9311, 0x2284, 0x4BFD, {0xB1, 0xDE, 0xCA, 0x05, 0x8B, 0x61, 0x12, 0x25}};

  // text may be null.
  virtual ZyResult executionError(ZytExecution* execution, s32 code, const char* text, s32 line) = 0;

protected:
  ~ScriptExecutionListenerEd2() {}
};

class ScriptExecutionEd : public Com::Unknown {
public:
  // {7985557D-7545-412C-A08E-BBBD48ADE367}
  static constexpr Com::Guid IID = {0x7985557D, 0x7545, 0x412C, {0xA0, 0x8E, 0xBB, 0xBD, 0x48, 0xAD, 0xE3, 0x67}};

  // The code a new run starts with.
  virtual ZyResult script(ZytScript** out) = 0;
  virtual ZyResult setScriptFrom(Com::Unknown* object) = 0;
  virtual ZyResult result(MessageResult** out) = 0;
  virtual s32 isRunning() const = 0;
  // ZY_E_FAIL without code; 0 (doing nothing) while waiting.
  virtual ZyResult run() = 0;
  // Children first; then an active execution finishes.
  virtual ZyResult terminate() = 0;

protected:
  ~ScriptExecutionEd() {}
};

class ScriptExecutionEd2 : public ScriptExecutionEd {
public:
  // {A026BDBF-4CBD-4188-B4B7-1F263915F519}
  static constexpr Com::Guid IID = {0xA026BDBF, 0x4CBD, 0x4188, {0xB4, 0xB7, 0x1F, 0x26, 0x39, 0x15, 0xF5, 0x19}};

  virtual ZyResult addListener(ScriptExecutionListenerEd* listener) = 0;
  virtual ZyResult removeListener(ScriptExecutionListenerEd* listener) = 0;

protected:
  ~ScriptExecutionEd2() {}
};

class ZytExecution : public ScriptExecutionEd2 {
public:
  // {5F9C5F9F-B1A2-46A9-B336-151BFFDB914E}
  static constexpr Com::Guid IID = {0x5F9C5F9F, 0xB1A2, 0x46A9, {0xB3, 0x36, 0x15, 0x1B, 0xFF, 0xDB, 0x91, 0x4E}};

  // ZY_E_FAIL while active.
  virtual ZyResult resetStack() = 0;
  virtual ZyResult stack(ZytStack** out) = 0;
  virtual ZyResult messageResult(MessageResult** out) = 0;
  virtual ZyResult setParent(ZytExecution* parent) = 0;
  virtual ZyResult setScript(ZytScript* script) = 0;
  virtual ZyResult setStartPc(u32 pc) = 0;
  virtual ZyResult setFrameSize(u32 size) = 0;
  // Every error listener, the last added first, with the current line.
  virtual ZyResult report(s32 code, const char* text) = 0;

protected:
  ~ZytExecution() {}
};

class ScriptFunctionCallEd : public Com::Unknown {
public:
  // {634AA46E-C8EB-48CF-BC3B-87FD8D03B5D6}
  static constexpr Com::Guid IID = {0x634AA46E, 0xC8EB, 0x48CF, {0xBC, 0x3B, 0x87, 0xFD, 0x8D, 0x03, 0xB5, 0xD6}};

  virtual ZyResult function(ZytVariant** out) = 0;
  virtual u32 argumentCount() const = 0;
  // ZY_E_INVALIDARG and null beyond the count.
  virtual ZyResult argument(u32 index, ZytVariant** out) = 0;
  virtual ZyResult setFunction(Com::Unknown* function) = 0;
  virtual ZyResult addArgument(Com::Unknown* argument) = 0;
  virtual ZyResult createExecution(ZytExecution** out) = 0;

protected:
  ~ScriptFunctionCallEd() {}
};

// ----------------------------------------------------- events, patterns

class ZytRuleEvent : public Com::Unknown {
public:
  // {F8DA67D0-0880-469D-ABC5-47DC89E854F7}
  static constexpr Com::Guid IID = {0xF8DA67D0, 0x0880, 0x469D, {0xAB, 0xC5, 0x47, 0xDC, 0x89, 0xE8, 0x54, 0xF7}};

  virtual s32 isEnabled() const = 0;
  // Engine times of the earliest and latest firing (0: none).
  virtual Utils::TimeValue firstTime() const = 0;
  virtual Utils::TimeValue lastTime() const = 0;
  // Starts or stops listening on behalf of the execution.
  virtual ZyResult setEnabled(s32 on, ZytExecution* execution) = 0;
  // Told when the event fires; not counted.
  virtual ZyResult setOwner(Triggeable* owner) = 0;
  virtual ZyResult fire() = 0;
  virtual s32 hasOccurred() = 0;
  // Forgets what has fired.
  virtual ZyResult reset() = 0;
  virtual Triggeable* owner() const = 0;

protected:
  ~ZytRuleEvent() {}
};

// And-events and or-events.
class ZytEventOperator : public Com::Unknown {
public:
  // {4EAB5A7E-DE8F-4FD3-AC5E-DA39EC7707BD}
  static constexpr Com::Guid IID = {0x4EAB5A7E, 0xDE8F, 0x4FD3, {0xAC, 0x5E, 0xDA, 0x39, 0xEC, 0x77, 0x07, 0xBD}};

  virtual ZyResult addOperand(ZytRuleEvent* event) = 0;

protected:
  ~ZytEventOperator() {}
};

class ZytMessageEvent : public ZytRuleEvent {
public:
  // {DEB92DCC-6399-490B-A2C7-75A427A85C58}
  static constexpr Com::Guid IID = {0xDEB92DCC, 0x6399, 0x490B, {0xA2, 0xC7, 0x75, 0xA4, 0x27, 0xA8, 0x5C, 0x58}};

  // The peer expression whose messages the event watches (null: those the
  // script manager passes on).
  virtual ZyResult setTarget(ZytVariant* target) = 0;
  virtual ZyResult setMessageType(MessageType* type) = 0;
  virtual ZyResult addPattern(ZytPattern* pattern) = 0;
  // added 1: the peer now answers to the watched name; 0: it no longer does.
  virtual ZyResult ruleRegistrationChanged(const char* name, MessagePeer* peer, s32 added) = 0;

protected:
  ~ZytMessageEvent() {}
};

class ZytPattern : public Com::Unknown {
public:
  // {B90867B8-236A-4BA9-8842-F24CAABBD297}
  static constexpr Com::Guid IID = {0xB90867B8, 0x236A, 0x4BA9, {0x88, 0x42, 0xF2, 0x4C, 0xAA, 0xBB, 0xD2, 0x97}};

  virtual bool matches(ZytVariant* argument) = 0;
  virtual void bind(ZytVariant* argument) = 0;

protected:
  ~ZytPattern() {}
};

// -------------------------------------------------- functions and rules

class ZytFunctionBranch : public Com::Unknown {
public:
  // {254B57AC-8EC8-4999-B720-C34D61DBD1BA}
  static constexpr Com::Guid IID = {0x254B57AC, 0x8EC8, 0x4999, {0xB7, 0x20, 0xC3, 0x4D, 0x61, 0xDB, 0xD1, 0xBA}};

  virtual ZyResult codeUnit(ZytScript** out) = 0;
  virtual u32 entry() const = 0;
  // The captured values in capture order, or null.
  virtual ZyResult closure(ZytStack** out) = 0;
  virtual ZyResult setCodeUnit(ZytScript* code) = 0;
  virtual ZyResult setEntry(u32 entry) = 0;
  virtual ZyResult setClosure(ZytStack* closure) = 0;
  virtual Utils::String describe() const = 0;

protected:
  ~ZytFunctionBranch() {}
};

// Branches by arity, in ascending (signed) order.
class ZytFunction : public Com::Unknown {
public:
  // {0E4120AA-760B-4152-976F-8E5326B0212F}
  static constexpr Com::Guid IID = {0x0E4120AA, 0x760B, 0x4152, {0x97, 0x6F, 0x8E, 0x53, 0x26, 0xB0, 0x21, 0x2F}};

  // ZY_E_INVALIDARG when there is no branch for the arity.
  virtual ZyResult branch(s32 arity, ZytFunctionBranch** out) = 0;
  virtual ZyResult setBranch(s32 arity, ZytFunctionBranch* branch) = 0;
  // Appends the value to every branch's closure.
  virtual ZyResult addClosureValue(ZytVariant* value) = 0;
  // The visitor's setBranch with every branch, in ascending arity.
  virtual ZyResult forEachBranch(ZytFunction* visitor) = 0;
  virtual Utils::String toString() const = 0;

protected:
  ~ZytFunction() {}
};

class Rule : public Com::Unknown {
public:
  // {5B4B8578-02C1-4874-8A30-40D2E324F0F1}
  static constexpr Com::Guid IID = {0x5B4B8578, 0x02C1, 0x4874, {0x8A, 0x30, 0x40, 0xD2, 0xE3, 0x24, 0xF0, 0xF1}};

  virtual Zy::String name() const = 0;
  virtual s32 enabled() const = 0;
  virtual s32 executionCount() const = 0;
  virtual s32 executionMaximum() const = 0;
  // Enabling runs the rule's execution, disabling terminates it.
  virtual ZyResult setEnabled(s32 flag) = 0;
  virtual ZyResult setExecutionCount(s32 count) = 0;
  virtual ZyResult setExecutionMaximum(s32 maximum) = 0;
  // Disables the rule and drops it from the script manager's active rules.
  virtual ZyResult remove() = 0;

protected:
  ~Rule() {}
};

class RuleEd : public Rule {
public:
  // {87175326-40AE-4020-9797-9D9790BD0119}
  static constexpr Com::Guid IID = {0x87175326, 0x40AE, 0x4020, {0x97, 0x97, 0x9D, 0x97, 0x90, 0xBD, 0x01, 0x19}};

  virtual ZyResult execution(ZytExecution** out) = 0;

protected:
  ~RuleEd() {}
};

class ZytRule : public RuleEd {
public:
  // {3A906140-C1AF-4F9D-A5BA-9D24C03B0495}
  static constexpr Com::Guid IID = {0x3A906140, 0xC1AF, 0x4F9D, {0xA5, 0xBA, 0x9D, 0x24, 0xC0, 0x3B, 0x04, 0x95}};

  virtual ZyResult setName(const char* name) = 0;
  virtual ZyResult setExecution(ZytExecution* execution) = 0;
  // The value follows the rule's variables and earlier captured values.
  virtual ZyResult addClosureValue(ZytVariant* value) = 0;

protected:
  ~ZytRule() {}
};

class ScriptExpressionEd : public Com::Unknown {
public:
  // {A1235D54-4A69-466C-9E6E-C1A1F9169C10}
  static constexpr Com::Guid IID = {0xA1235D54, 0x4A69, 0x466C, {0x9E, 0x6E, 0xC1, 0xA1, 0xF9, 0x16, 0x9C, 0x10}};

  virtual ZyResult evaluate(ZytVariant** out) = 0;

protected:
  ~ScriptExpressionEd() {}
};

class ScriptVariableEd : public Com::Unknown {
public:
  // {9E95AD8E-EFBD-439C-AF90-F52694BBB949}
  static constexpr Com::Guid IID = {0x9E95AD8E, 0xEFBD, 0x439C, {0xAF, 0x90, 0xF5, 0x26, 0x94, 0xBB, 0xB9, 0x49}};

  virtual Utils::String name() const = 0;
  // The execution's stack slot of the variable; ZY_E_INVALIDARG for an
  // execution of another code unit.
  virtual ZyResult value(Com::Unknown* execution, ZytVariant** out) = 0;

protected:
  ~ScriptVariableEd() {}
};

// What a message peer may answer for scripts to read and write its members;
// the key is the message type named after the member.
class PeerProperties : public Com::Unknown {
public:
  // {7402CAA4-31F5-4BFA-B08F-9926FD4673BC}
  static constexpr Com::Guid IID = {0x7402CAA4, 0x31F5, 0x4BFA, {0xB0, 0x8F, 0x99, 0x26, 0xFD, 0x46, 0x73, 0xBC}};

  virtual ZyResult get(MessageType* key, ZytVariant** out) = 0;
  virtual ZyResult set(MessageType* key, ZytVariant* value) = 0;

protected:
  ~PeerProperties() {}
};

// What the run time asks of the script manager (reached by its class id):
// timed wake-ups, messages sent without a receiver and the active rules.
class ScriptRuntimeHost : public Com::Unknown {
public:
  // {8CE8A731-9FDA-4565-BA4B-BDA27DD87B5C}
  static constexpr Com::Guid IID = {0x8CE8A731, 0x9FDA, 0x4565, {0xBA, 0x4B, 0xBD, 0xA2, 0x7D, 0xD8, 0x7B, 0x5C}};

  // Makes the message result (object) ready once the delay, in engine time
  // units, has passed.
  virtual ZyResult schedule(Com::Unknown* object, const s64* delay) = 0;
  // The handlers' answer, or a failure when none takes the message.
  virtual ZyResult dispatchMessage(Message* message, MessageResult* result) = 0;
  virtual ZyResult removeRule(ZytRule* rule) = 0;

protected:
  ~ScriptRuntimeHost() {}
};

// ------------------------------------------------------------- class ids

// {BA87D71F-67F2-4C24-AF14-273D187EA9FC}
constexpr Com::Guid CLSID_ExecutionImpl = {0xBA87D71F, 0x67F2, 0x4C24, {0xAF, 0x14, 0x27, 0x3D, 0x18, 0x7E, 0xA9, 0xFC}};
// {C701EDDD-0039-4555-A10D-29DC08F315C4}
constexpr Com::Guid CLSID_StackImpl = {0xC701EDDD, 0x0039, 0x4555, {0xA1, 0x0D, 0x29, 0xDC, 0x08, 0xF3, 0x15, 0xC4}};
// {4C76EE3F-ED3F-41F7-B96E-1E06C605F88F}
constexpr Com::Guid CLSID_ScriptFunctionCallImpl = {0x4C76EE3F, 0xED3F, 0x41F7, {0xB9, 0x6E, 0x1E, 0x06, 0xC6, 0x05, 0xF8, 0x8F}};
// {80C7C26C-8166-4C4F-BAF7-DDC70DD8F6BB}
constexpr Com::Guid CLSID_MessageResultImpl = {0x80C7C26C, 0x8166, 0x4C4F, {0xBA, 0xF7, 0xDD, 0xC7, 0x0D, 0xD8, 0xF6, 0xBB}};
// {DAA4DF24-D70F-45D9-961D-A9542BA32B21}
constexpr Com::Guid CLSID_ScriptImpl = {0xDAA4DF24, 0xD70F, 0x45D9, {0x96, 0x1D, 0xA9, 0x54, 0x2B, 0xA3, 0x2B, 0x21}};
// {84C64CF2-FF5D-4C29-9314-8D5ECFFD508A}
constexpr Com::Guid CLSID_MessageEventImpl = {0x84C64CF2, 0xFF5D, 0x4C29, {0x93, 0x14, 0x8D, 0x5E, 0xCF, 0xFD, 0x50, 0x8A}};
// {DF8FC0D3-BF26-4E2E-BB33-043E89867E49}
constexpr Com::Guid CLSID_RuleImpl = {0xDF8FC0D3, 0xBF26, 0x4E2E, {0xBB, 0x33, 0x04, 0x3E, 0x89, 0x86, 0x7E, 0x49}};
// {12E00F55-75D2-4FF2-89DC-2F86DD10BFFA}
constexpr Com::Guid CLSID_FunctionImpl = {0x12E00F55, 0x75D2, 0x4FF2, {0x89, 0xDC, 0x2F, 0x86, 0xDD, 0x10, 0xBF, 0xFA}};
// {4D4234ED-D779-4C08-A381-310F49C1EA6E}
constexpr Com::Guid CLSID_FunctionBranchImpl = {0x4D4234ED, 0xD779, 0x4C08, {0xA3, 0x81, 0x31, 0x0F, 0x49, 0xC1, 0xEA, 0x6E}};

// A new component of the module by class id, viewed as I (null when the
// class is not registered or does not answer I).
template <class I>
I* createRuntimeObject(const Com::Guid& clsid) {
  void* out = nullptr;
  if (Com::createInstance(clsid, nullptr, I::IID, &out, kGameServicesModule) < 0) return nullptr;
  return static_cast<I*>(out);
}

// The object queried for I (with a reference), or null.
template <class I>
I* queryRuntime(Com::Unknown* object) {
  void* out = nullptr;
  if (!object || object->QueryInterface(I::IID, &out) < 0) return nullptr;
  return static_cast<I*>(out);
}

// The script manager's run-time services (with a reference), or null.
ScriptRuntimeHost* obtainRuntimeHost();

}  // namespace Zy
