/*
 * Takes rule scripts from source text to a running execution. The manager parses, checks and
 * generates code; a controller for each loaded script acts as the listener of that compile, starts
 * the execution and passes variables, errors and the end of the run to the script's own listener.
 * The manager also keeps what running scripts share: global values, enabled rules, message
 * handlers and timed wake-ups, which its update fires when they are due. A controller must be
 * loaded before it is run, because loading creates the code unit and collects the variables that
 * are reported after the run.
 */
#include "game/script/scriptmgr.h"

#include <cstring>

#include "game/entity/applink.h"
#include "game/entity/gamedevlog.h"
#include "game/entity/module.h"
#include "game/script/codeunit.h"
#include "game/script/interp.h"
#include "game/script/rule.h"
#include "game/script/rulecheck.h"
#include "game/script/rulegen.h"
#include "game/script/rulelex.h"
#include "game/script/scriptenv.h"
#include "game/script/scripttree.h"
#include "utils/allocator.h"
#include "utils/int64.h"
#include "utils/result.h"

namespace Zy {

using namespace Bytecode;

namespace {

const char* const kSource = "rule";

// Kept from the registration so that resetForTests can reach the single instance.
GamedevSingletonFactory<ScriptManagerImpl>* s_factory = nullptr;

struct Registrar {
  Registrar() {
    s_factory = registerGamedevSingleton<ScriptManagerImpl>(CLSID_ScriptManagerImpl);
  }
  ~Registrar() { Com::revokeClassFactory(CLSID_ScriptManagerImpl); }
} s_registrar;

// Logs the text under the caller's line and gives back what raiseError returns, so that a caller
// can fail in one statement.
ZyResult fail(s32 line, const char* text, ZyResult code) {
  ZY_GAMEDEV_ERROR(kSource, line, "%s", text);
  return Utils::raiseError(code);
}

// A function variant whose branch for one argument is the marker branch;
// null when any part of it cannot be had.
ZytVariant* newMarkerFunction(ZytFunctionBranch* branch) {
  ComRef<ZytFunction> function;
  function.adopt(createRuntimeObject<ZytFunction>(CLSID_FunctionImpl));
  VariantRef v;
  v.adopt(newVariant());
  // Any early return lets the local references free whatever was made; only a complete variant is
  // detached and handed out with its reference.
  if (!v || !function || !branch || function->setBranch(1, branch) < 0 ||
      v->setScriptObject(function.get(), VARIANT_FUNCTION) < 0)
    return nullptr;
  return v.detach();
}

// The same conversion as in update, so that scheduled times and the update's time can be compared
// directly.
s64 engineNow() { return Utils::TimeValue::fromSecondsDouble(GameApp::time()).value; }

}  // namespace

ZytScriptManager* obtainScriptManager() {
  ZytScriptManager* manager = nullptr;
  // The caller gets a reference to the manager and has to release it.
  if (Com::createInstance(CLSID_ScriptManagerImpl, nullptr, ZytScriptManager::IID,
                          reinterpret_cast<void**>(&manager), kGameServicesModule) < 0)
    return nullptr;
  return manager;
}

// ------------------------------------------------------------- manager

ScriptManagerImpl::ScriptManagerImpl() {
  struct Global {
    const char* name;
    ZytVariant* value;
  } globals[] = {
      {"none", newVariant()},
      {"pause", newMarkerFunction(pauseBranch())},
      {"clone", newMarkerFunction(cloneBranch())},
  };
  // Cleared as soon as a global lacks its value or its entry, or the application does not take the
  // manager as a listener.
  m_whole = true;
  for (const Global& g : globals) {
    // Each value is adopted before anything can fail, so one that finds no place in the map is
    // still released.
    VariantRef value;
    value.adopt(g.value);
    const Utils::String name(g.name);
    auto* entry = value && holdsAll(name, g.name) ? m_globals.insert(name) : nullptr;
    if (entry)
      entry->value = value;
    else
      m_whole = false;
  }
  // Without the application's updates no pause would ever end.
  if (m_whole) m_whole = GameApp::addListener(this) >= 0;
}

ScriptManagerImpl::~ScriptManagerImpl() {
  // Rules are disabled first, while the handlers and the rest of the manager are still in place.
  clear();
  if (GameApp::isListening(this)) GameApp::removeListener(this);
  while (m_handlers.count()) {
    // Unsubscribing needs both the handler and this object's peer face, so it happens before the
    // list lets go of the handler.
    unlink(m_handlers[m_handlers.count() - 1].get());
    m_handlers.removeAt(m_handlers.count() - 1);
  }
  m_compileContext.reset();
  if (m_defaultHandler) unlink(m_defaultHandler.get());
  m_defaultHandler.reset();
  m_importPaths.clear();
  m_globals.clear();
  m_wakeUps.clear();
  m_rules.clear();
}

void ScriptManagerImpl::resetForTests() {
  if (s_factory) s_factory->reset();
}

ZyResult ScriptManagerImpl::QueryInterface(const Com::Guid& iid, void** out) {
  if (!out) return ZY_E_INVALIDARG;
  // Each interface id gets the pointer of its own base class. Unknown has to give the same pointer
  // on every query, because components are compared for identity by it.
  void* view = nullptr;
  if (iid == Com::Unknown::IID || iid == ScriptManager::IID || iid == ScriptManagerEd::IID)
    view = static_cast<ScriptManagerEd*>(this);
  else if (iid == ScriptManager2::IID || iid == ScriptManagerEd2::IID || iid == ZytScriptManager::IID)
    view = static_cast<ZytScriptManager*>(this);
  else if (iid == MessagePeer::IID)
    view = static_cast<MessagePeer*>(this);
  else if (iid == ScriptRuntimeHost::IID)
    view = static_cast<ScriptRuntimeHost*>(this);
  else if (iid == ScriptPeerFinder::IID)
    view = static_cast<ScriptPeerFinder*>(this);
  *out = view;
  if (!view) return ZY_E_NOINTERFACE;
  addRefCore();
  return ZY_OK;
}

ZyResult ScriptManagerImpl::loadClip(const Clip& clip, ScriptListener* listener, ScriptController** out, s32 line) {
  // The line comes from the public overload that was called, so the log tells the two apart.
  if (!clip.isValid()) return fail(line, "the script clip is invalid", ZY_E_INVALIDARG);
  ComRef<Net::ReadStream> stream;
  const ZyResult opened = clip.openStream(stream.out());
  if (opened < 0) return opened;
  const s32 octet = clip.mimeType() == "application/octet-stream" ? 1 : 0;
  return loadScript(stream.get(), octet, listener, out);
}

ZyResult ScriptManagerImpl::loadScriptClip(const Clip& clip, ScriptListener* listener, ScriptController** out) {
  return loadClip(clip, listener, out, __LINE__);
}

ZyResult ScriptManagerImpl::loadScriptClip(const Clip& clip) { return loadClip(clip, nullptr, nullptr, __LINE__); }

ZyResult ScriptManagerImpl::loadScript(Net::ReadStream* source, s32, ScriptListener* listener,
                                       ScriptController** out) {
  if (!source) return fail(__LINE__, "the script source is invalid", ZY_E_INVALIDARG);
  ScriptControllerImpl* controller = new (std::nothrow) ScriptControllerImpl(this, listener);
  if (!controller) return ZY_E_OUTOFMEMORY;
  const ZyResult loaded = controller->load(source);
  if (loaded < 0) {
    // The controller starts with one reference, owned by this function; a failed load gives it
    // back here.
    controller->Release();
    return loaded;
  }
  // With an out pointer the script is only loaded: the caller takes over the first reference and
  // has to call run itself.
  if (out) {
    *out = controller->face();
    return ZY_OK;
  }
  // Without an out pointer the script is run at once, and the result of that run is the answer.
  const ZyResult ran = controller->run();
  controller->Release();
  return ran;
}

ZyResult ScriptManagerImpl::clear() {
  // The list is moved away before the loop, so a call that comes back into addRule or removeRule
  // while a rule is disabled cannot disturb the walk.
  Utils::Vector<ComRef<ZytRule>> rules(std::move(m_rules));
  for (const ComRef<ZytRule>& rule : rules) rule->setEnabled(0);
  m_wakeUps.clear();
  return ZY_OK;
}

ZyResult ScriptManagerImpl::link(ScriptMessageHandler* handler) {
  ComRef<MessageManager> messages;
  messages.adopt(obtainMessageManager());
  return messages ? messages->subscribeEx(handler, peerFace(), 0) : ZY_E_OUTOFMEMORY;
}

void ScriptManagerImpl::unlink(ScriptMessageHandler* handler) {
  ComRef<MessageManager> messages;
  messages.adopt(obtainMessageManager());
  if (messages) messages->unsubscribe(handler, peerFace());
}

ZyResult ScriptManagerImpl::addHandler(ScriptMessageHandler* handler) {
  if (!handler) return ZY_E_FAIL;
  // Linked and listed, or neither.
  const ZyResult linked = link(handler);
  if (linked < 0) return linked;
  if (m_handlers.append(ComRef<ScriptMessageHandler>(handler)) < 0) {
    unlink(handler);
    return ZY_E_OUTOFMEMORY;
  }
  return ZY_OK;
}

ZyResult ScriptManagerImpl::removeHandler(ScriptMessageHandler* handler) {
  if (!handler) return ZY_E_FAIL;
  for (u32 i = 0; i < m_handlers.count(); ++i) {
    if (m_handlers[i].get() != handler) continue;
    // Keeps the handler alive through unlink, since the list may have held the last reference to
    // it.
    ComRef<ScriptMessageHandler> held = m_handlers[i];
    m_handlers.removeAt(i);
    unlink(handler);
    return ZY_OK;
  }
  return Utils::raiseError(ZY_E_LISTENER_NOT_REGISTERED);
}

ZyResult ScriptManagerImpl::importPath(u32 index, Utils::String* out) const {
  if (!out) return fail(__LINE__, "Invalid pointer for import path", ZY_E_INVALIDARG);
  if (index >= m_importPaths.count())
    return fail(__LINE__, "Import path index is greater than the number of paths", ZY_E_INVALIDARG);
  *out = m_importPaths[index];
  return ZY_OK;
}

ZyResult ScriptManagerImpl::setImportPath(u32 index, const char* path) {
  // Replaces a path or appends one; an index past the end would leave gaps
  // of empty paths behind.
  if (index > m_importPaths.count())
    return fail(__LINE__, "Import path index is greater than the number of paths", ZY_E_INVALIDARG);
  // A null path is stored as an empty one, which findScriptImport skips. An entry can thus be
  // blanked without moving the indices of the others.
  const Utils::String text(path ? path : "");
  // With two paths stored, index 2 appends a third, while index 3 has been refused above.
  if (index == m_importPaths.count()) return m_importPaths.append(text) >= 0 ? ZY_OK : ZY_E_OUTOFMEMORY;
  m_importPaths[index] = text;
  return ZY_OK;
}

ZyResult ScriptManagerImpl::addRule(ZytRule* rule) {
  if (!rule) return ZY_E_INVALIDARG;
  // Duplicates are not looked for: a rule added twice is listed twice, and removeRule takes out
  // one entry a call.
  return m_rules.append(ComRef<ZytRule>(rule)) >= 0 ? ZY_OK : ZY_E_OUTOFMEMORY;
}

ZyResult ScriptManagerImpl::removeRule(ZytRule* rule) {
  for (u32 i = 0; i < m_rules.count(); ++i) {
    if (m_rules[i].get() != rule) continue;
    // If the list held the last reference, the rule is destroyed only when held goes, after the
    // list has closed up.
    ComRef<ZytRule> held = m_rules[i];
    m_rules.removeAt(i);
    return ZY_OK;
  }
  return Utils::raiseError(ZY_E_LISTENER_NOT_REGISTERED);
}

ZyResult ScriptManagerImpl::compileInto(s32 mode, Net::ReadStream* source, ScriptReaderListenerEd* listener,
                                        s32 option, ZytScript* code) {
  return compile(mode, source, nullptr, listener, option, code);
}

s32 ScriptManagerImpl::findGlobal(const char* name, ZytVariant** out) {
  if (!name) return 0;
  auto* entry = findText(m_globals, name);
  if (!entry) return 0;
  // The caller gets a reference of its own; a null out merely asks whether the name exists.
  if (out) *out = entry->value.share();
  return 1;
}

ZyResult ScriptManagerImpl::schedule(Com::Unknown* object, const s64* delay) {
  if (!delay) return ZY_E_INVALIDARG;
  WakeUp entry;
  entry.time = engineNow() + *delay;
  entry.object.set(object);
  // update looks only at the first entry, so the list has to stay in ascending order of time. An
  // entry placed behind a later one would fire too late.
  const u32 at = positionAfterDue(m_wakeUps, entry.time, [](const WakeUp& w) { return w.time; });
  return m_wakeUps.insertAt(entry, at) ? ZY_OK : ZY_E_OUTOFMEMORY;
}

ZyResult ScriptManagerImpl::cancelSchedule(Com::Unknown* object) {
  // Entries are emptied, not removed, so the list keeps its length and order even if this is
  // called while update walks it. A blank entry goes when its time comes.
  for (WakeUp& w : m_wakeUps)
    if (w.object.get() == object) w.object.reset();
  return ZY_OK;
}

namespace {

// Passes a parse's reports on and counts them.
class CountingReader final : public ScriptReaderListenerEd {
public:
  explicit CountingReader(ScriptReaderListenerEd* listener) : m_listener(listener) {}
  ZyResult QueryInterface(const Com::Guid&, void** out) override {
    if (out) *out = nullptr;
    return ZY_E_NOINTERFACE;
  }
  // The object lives on the stack of parse, so references are not counted and Release deletes
  // nothing. No one may keep the pointer after the parse.
  u32 AddRef() override { return 1; }
  u32 Release() override { return 1; }
  ZyResult variable(ScriptVariableEd* variable) override { return m_listener->variable(variable); }
  ZyResult error(s32 code, const char* message, s32 line) override {
    // Counted whatever the listener answers, because parse only needs to know that something was
    // reported.
    ++errors;
    return m_listener->error(code, message, line);
  }
  u32 errors = 0;

private:
  ScriptReaderListenerEd* m_listener;
};

}  // namespace

Node* ScriptManagerImpl::parse(s32 mode, Net::ReadStream* source, ScriptReaderListenerEd* listener) {
  // Every mode other than PARSE_EXPRESSION is parsed as a whole script.
  const s32 start = mode == PARSE_EXPRESSION ? PARSE_EXPRESSION : PARSE_SCRIPT;
  if (!listener) return parseRuleScript(start, source, nullptr);
  CountingReader counting(listener);
  Node* root = parseRuleScript(start, source, &counting);
  // A parse that gave up without a word (its stack outgrown) is still heard.
  if (!root && !counting.errors) {
    const char* text = ruleErrorText();
    listener->error(PARSE_ERROR_STATEMENT, text && *text ? text : "syntax error", ruleLexLine());
  }
  return root;
}

ZyResult ScriptManagerImpl::dispatchMessage(Message* message, MessageResult* result) {
  // A copy: handlers may come and go meanwhile. Without it nothing is sent.
  Utils::Vector<ComRef<ScriptMessageHandler>> handlers;
  // The handlers are asked in the order they were added, and the first result that is not negative
  // ends the search.
  if (!handlers.copyFrom(m_handlers)) return ZY_E_OUTOFMEMORY;
  for (const ComRef<ScriptMessageHandler>& h : handlers)
    if (h->handleMessage(message, result) >= 0) return ZY_OK;
  if (!m_defaultHandler) return ZY_E_FAIL;
  // Holds the default handler through the call, during which setDefaultHandler may replace it. Its
  // own result is not passed on: once it is called, the answer is ZY_OK.
  ComRef<ScriptMessageHandler> fallback = m_defaultHandler;
  fallback->receiveMessage(nullptr, message, result);
  return ZY_OK;
}

ZyResult ScriptManagerImpl::findPeer(const char* name, Com::Unknown** out) {
  Utils::Vector<ComRef<ScriptMessageHandler>> handlers;
  if (!handlers.copyFrom(m_handlers)) return ZY_E_OUTOFMEMORY;
  for (const ComRef<ScriptMessageHandler>& h : handlers)
    if (h->findPeer(name, out) >= 0) return ZY_OK;
  return m_defaultHandler ? m_defaultHandler->findPeer(name, out) : ZY_E_FAIL;
}

ZyResult ScriptManagerImpl::findName(const char* name, ZytVariant** out) {
  Utils::Vector<ComRef<ScriptMessageHandler>> handlers;
  if (!handlers.copyFrom(m_handlers)) return ZY_E_OUTOFMEMORY;
  for (const ComRef<ScriptMessageHandler>& h : handlers)
    if (h->findName(name, out) >= 0) return ZY_OK;
  // While a compile with a context is under way the context has the last word: its failure is
  // returned, and the default handler is not asked.
  if (m_compileContext) return m_compileContext->findName(name, out);
  return m_defaultHandler ? m_defaultHandler->findName(name, out) : ZY_E_FAIL;
}

ZyResult ScriptManagerImpl::listGlobals(ZytVariant** array, u32* count) {
  // Meant for two calls: one with a null array to learn the count, then one with an array of at
  // least that size. The second does not write count.
  if (!array) {
    if (!count) return ZY_E_INVALIDARG;
    *count = m_globals.count();
    return ZY_OK;
  }
  u32 i = 0;
  // The pointers are lent without a reference, so they are good only while the map keeps the
  // values.
  for (auto* n = m_globals.first(); n; n = m_globals.next(n)) array[i++] = n->value.get();
  return ZY_OK;
}

ZyResult ScriptManagerImpl::setDefaultHandler(ScriptMessageHandler* handler) {
  if (handler) {
    // The new handler is linked before the old one is unlinked, so a failure leaves the old one in
    // service.
    const ZyResult linked = link(handler);
    if (linked < 0) return linked;
  }
  // Setting the same handler again must not cut its link; a null handler unlinks the old one and
  // leaves none.
  if (m_defaultHandler && m_defaultHandler.get() != handler) unlink(m_defaultHandler.get());
  m_defaultHandler.set(handler);
  return ZY_OK;
}

ZyResult ScriptManagerImpl::findRule(const char* name, ZytRule** out) {
  if (!out) return ZY_E_INVALIDARG;
  *out = nullptr;
  // A missing name and an unknown one are no errors: the answer is ZY_OK with null in out, so
  // callers have to test the pointer. Among rules of the same name the first added is found.
  if (!name) return ZY_OK;
  for (const ComRef<ZytRule>& rule : m_rules) {
    if (rule->name() == name) {
      *out = rule.share();
      break;
    }
  }
  return ZY_OK;
}

ZyResult ScriptManagerImpl::compileExpression(Net::ReadStream* source, ScriptCompileContext* context,
                                              ScriptReaderListenerEd* listener, ScriptExpressionEd** out) {
  if (!source) return fail(__LINE__, "the script source is invalid", ZY_E_INVALIDARG);
  ComRef<ZytScript> code;
  code.adopt(createRuntimeObject<ZytScript>(CLSID_ScriptImpl));
  if (!code) return Utils::raiseError(ZY_E_OUTOFMEMORY);
  const ZyResult r = compile(PARSE_EXPRESSION, source, context, listener, 0, code.get());
  if (r < 0) return r;
  // Without an out pointer the text has still been parsed and checked, and the listener has heard
  // its errors.
  if (!out) return ZY_OK;
  *out = new (std::nothrow) ScriptExpressionImpl(code.get());
  return *out ? ZY_OK : ZY_E_OUTOFMEMORY;
}

ZyResult ScriptManagerImpl::compileScript(Net::ReadStream* source, ScriptCompileContext* context,
                                          ScriptReaderListenerEd* listener, s32 option, ZytScript** out) {
  if (!source) return fail(__LINE__, "the script source is invalid", ZY_E_INVALIDARG);
  ComRef<ZytScript> code;
  code.adopt(createRuntimeObject<ZytScript>(CLSID_ScriptImpl));
  if (!code) return Utils::raiseError(ZY_E_OUTOFMEMORY);
  const ZyResult r = compile(PARSE_SCRIPT, source, context, listener, option, code.get());
  if (r < 0) return r;
  // Passes the only reference to the caller; without an out pointer the code unit is released on
  // return.
  if (out) *out = code.detach();
  return ZY_OK;
}

ZyResult ScriptManagerImpl::receiveMessage(MessagePeer*, Message* message, Com::Unknown* result) {
  ComRef<MessageManager> messages;
  messages.adopt(obtainMessageManager());
  if (!messages) return ZY_E_FAIL;
  // The handlers are not called directly: the message goes through the message manager, where link
  // has subscribed them with this same peer face.
  return messages->sendMessage(peerFace(), nullptr, message, result);
}

void ScriptManagerImpl::update(double seconds) {
  const s64 now = Utils::TimeValue::fromSecondsDouble(seconds).value;
  // A woken object may drop the last outside reference to the manager, which still has to finish
  // the loop.
  AddRef();
  // An entry is due only once its time has passed: one set for 15 waits at 15 and fires at the
  // first update beyond it.
  while (m_wakeUps.count() && m_wakeUps[0].time < now) {
    ComRef<MessageResult> result;
    result.adopt(queryRuntime<MessageResult>(m_wakeUps[0].object.get()));
    // Removed before the object is told, since setState may lead to a new schedule call that puts
    // another entry in front. The local reference keeps the result object alive.
    m_wakeUps.removeAt(0);
    if (result) result->setState(1);
  }
  Release();
}

ZyResult ScriptManagerImpl::compile(s32 mode, Net::ReadStream* source, ScriptCompileContext* context,
                                    ScriptReaderListenerEd* listener, s32 option, ZytScript* code) {
  if (!code) return Utils::raiseError(ZY_E_INVALIDARG);
  // A compile that could not get memory somewhere has made less than the
  // text says: it answers so, and the code unit is left as it was.
  const u32 refused = Utils::Allocator::refusedRequests();
  ScriptImpl* unit = dynamic_cast<ScriptImpl*>(code);
  // Taken before anything is added: compileInto may be given a unit that already holds code, and a
  // rollback must not lose that.
  const ScriptImpl::Marks marks = unit ? unit->marks() : ScriptImpl::Marks();
  const ZyResult result = compileTree(mode, source, context, listener, option, code);
  // With no refused request the result stands as it is; otherwise even a success is turned into
  // ZY_E_OUTOFMEMORY.
  if (!Utils::refusedSince(refused)) return result;
  if (unit) unit->rollBack(marks);
  ZY_GAMEDEV_ERROR(kSource, __LINE__, "out of memory: the script is not compiled");
  return Utils::raiseError(ZY_E_OUTOFMEMORY);
}

ZyResult ScriptManagerImpl::compileTree(s32 mode, Net::ReadStream* source, ScriptCompileContext* context,
                                        ScriptReaderListenerEd* listener, s32 option, ZytScript* code) {
  Node* tree = parse(mode, source, listener);
  if (!tree) return ZY_E_INVALIDARG;
  EnvironmentRef env;
  env.adopt(newScriptEnvironment());
  if (!env) {
    delete tree;
    return ZY_E_OUTOFMEMORY;
  }
  env->setFunction(1);
  // Set only after the parse and the last early return, and reset below on both outcomes of the
  // check, so findName sees the context just during checking and code generation.
  m_compileContext.set(context);
  CheckerContext checker;
  checker.listener = listener;
  checker.manager = this;
  ZyResult result = ZY_E_INVALIDARG;
  // The check has to succeed first: it fills the environment that the listener loop and the code
  // generator read.
  if (checkScript(&checker, tree, env.get(), nullptr, 1) >= 0) {
    if (listener) {
      for (u32 i = 0; i < env->nameCount(); ++i) {
        ComRef<ScriptVariableEd> variable;
        // The loop index is the name's slot, which the variable keeps together with the code unit
        // to find its value in an execution later.
        variable.adopt(new (std::nothrow) VariableImpl(env->nameAt(i)->name, code, i));
        if (variable) listener->variable(variable.get());
      }
    }
    GeneratorContext generator;
    generator.lineFlag = option;
    generator.manager.set(this);
    result = generateCode(&generator, tree, env.get(), code);
    // A tree with a slot gets three closing words: MOVE, the operand for result 0, and the slot.
    // For slot 0 nothing is added.
    if (result >= 0 && tree->slot) {
      code->appendCode(MOVE);
      code->appendCode(operand(RESULT, 0));
      code->appendCode((u32)tree->slot);
    }
    // Has to follow the last appendCode, and is done even when generation failed.
    code->compactCode();
  }
  m_compileContext.reset();
  // Needs both the tree and the environment, so it comes before the tree is deleted.
  if (checker.importCount) dropPendingImports(tree, env.get());
  delete tree;
  return result;
}

// ------------------------------------------------------------ controller

ScriptControllerImpl::ScriptControllerImpl(ScriptManagerImpl* manager, ScriptListener* listener)
    : m_manager(manager), m_listener(listener) {}

ScriptControllerImpl::~ScriptControllerImpl() {
  // Released in a fixed order, with the script last, after the rules and the execution that came
  // from it.
  m_variables.clear();
  m_rules.clear();
  m_main.reset();
  m_listener.reset();
  m_script.reset();
}

ZyResult ScriptControllerImpl::QueryInterface(const Com::Guid& iid, void** out) {
  if (!out) return ZY_E_INVALIDARG;
  void* view = nullptr;
  if (iid == Com::Unknown::IID || iid == ScriptReaderListenerEd::IID)
    view = static_cast<ScriptReaderListenerEd*>(this);
  else if (iid == ScriptExecutionListenerEd::IID || iid == ScriptExecutionListenerEd2::IID)
    view = static_cast<ScriptExecutionListenerEd2*>(this);
  else if (iid == ScriptController::IID || iid == ZytScriptController::IID)
    view = static_cast<ZytScriptController*>(this);
  *out = view;
  if (!view) return ZY_E_NOINTERFACE;
  addRefCore();
  return ZY_OK;
}

ZyResult ScriptControllerImpl::load(Net::ReadStream* source) {
  m_script.adopt(createRuntimeObject<ZytScript>(CLSID_ScriptImpl));
  if (!m_script) return ZY_E_OUTOFMEMORY;
  // The controller is its own reader listener, so variable and error below are called before this
  // returns.
  return m_manager->compile(PARSE_SCRIPT, source, nullptr, this, 0, m_script.get());
}

ZyResult ScriptControllerImpl::run() {
  ComRef<ZytExecution> execution;
  execution.adopt(createRuntimeObject<ZytExecution>(CLSID_ExecutionImpl));
  if (!execution) return ZY_E_OUTOFMEMORY;
  if (execution->setScriptFrom(m_script.get()) < 0) return ZY_E_FAIL;
  // A run the controller could not hear would never report its end.
  const ZyResult listening = execution->addListener(static_cast<ScriptExecutionListenerEd2*>(this));
  if (listening < 0) return listening;
  // executionTerminated may come while run is still at work, and the listener may then let go of
  // the controller; this reference keeps it alive to the end.
  AddRef();
  // Set before the run starts, because executionTerminated tells the main execution from a rule's
  // by it. Set later, a script that ended at once would never report finished.
  m_main = execution;
  const ZyResult ran = execution->run();
  if (ran < 0) {
    m_main.reset();
    Release();
    // Any failure other than lack of memory is reported as ZY_E_FAIL.
    return ran == ZY_E_OUTOFMEMORY ? ran : ZY_E_FAIL;
  }
  // Moved out, so each variable is reported once and a second run reports none.
  Utils::Vector<ComRef<ScriptVariableEd>> variables(std::move(m_variables));
  if (m_listener) {
    for (const ComRef<ScriptVariableEd>& v : variables) {
      if (!v) continue;
      VariantRef value;
      // The local reference still holds the execution even if executionTerminated has reset
      // m_main, so the values can be read.
      v->value(execution.get(), value.out());
      m_listener->variable(v->name().cStr(), value.get());
    }
  }
  Release();
  return ZY_OK;
}

ZyResult ScriptControllerImpl::stop() {
  // Only the rules are stopped; the main execution is left alone. The list is emptied first, so
  // nothing called from the loop can change it.
  Utils::Vector<ComRef<ZytRule>> rules(std::move(m_rules));
  for (const ComRef<ZytRule>& rule : rules) {
    rule->setEnabled(0);
    // The result is ignored: after the manager's clear the rule is no longer listed there, and
    // removeRule answers with an error.
    m_manager->removeRule(rule.get());
  }
  return ZY_OK;
}

ZyResult ScriptControllerImpl::variable(ScriptVariableEd* variable) {
  // Variables are kept only for a listener to hear of after the run; without one they are accepted
  // and dropped.
  if (m_listener && m_variables.append(ComRef<ScriptVariableEd>(variable)) < 0) return ZY_E_OUTOFMEMORY;
  return ZY_OK;
}

ZyResult ScriptControllerImpl::error(s32 code, const char* message, s32 line) {
  if (m_listener) m_listener->error(code, message, line);
  return ZY_OK;
}

ZyResult ScriptControllerImpl::executionTerminated(ZytExecution* execution) {
  if (!execution) return ZY_OK;
  if (execution != m_main.get()) {
    // A rule's execution that ended lets go of the controller, which holds
    // the rule: otherwise the two would keep each other alive.
    execution->removeListener(static_cast<ScriptExecutionListenerEd2*>(this));
    return ZY_OK;
  }
  AddRef();
  // Reset before the listener is told, so that a new run started from finished does not have its
  // m_main wiped here.
  m_main.reset();
  if (m_listener) m_listener->finished();
  Release();
  return ZY_OK;
}

ZyResult ScriptControllerImpl::ruleDeclared(ZytExecution*, ZytRule* rule) {
  if (!rule) return ZY_E_INVALIDARG;
  // A rule enabled is one the controller and the manager both keep.
  if (m_rules.append(ComRef<ZytRule>(rule)) < 0) return ZY_E_OUTOFMEMORY;
  const ZyResult added = m_manager->addRule(rule);
  if (added < 0) {
    // Takes back the entry appended just above, so that a refused rule is in neither list.
    m_rules.removeAt(m_rules.count() - 1);
    return added;
  }
  if (m_listener) {
    ComRef<RuleEd> ed;
    ed.adopt(queryRuntime<RuleEd>(rule));
    ComRef<ZytExecution> execution;
    if (ed) ed->execution(execution.out());
    // Lets errors of the rule's execution reach the listener through executionError, so it is done
    // only when there is one.
    if (execution) execution->addListener(static_cast<ScriptExecutionListenerEd2*>(this));
  }
  // Enabled last, so a rule that fires at once is already in both lists and its execution is
  // already heard.
  rule->setEnabled(1);
  return ZY_OK;
}

ZyResult ScriptControllerImpl::executionError(ZytExecution*, s32 code, const char* text, s32 line) {
  if (m_listener) m_listener->error(code, text, line);
  return ZY_OK;
}

}  // namespace Zy
