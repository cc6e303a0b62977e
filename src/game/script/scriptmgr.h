// The script manager (compiles rule scripts and expressions, runs scripts
// through controllers, keeps the import paths, the globals "none", "pause"
// and "clone", the active rules and the timed wake-ups, and hands messages
// sent by scripts to game code's handlers) and the script controller of
// one loaded script.
#pragma once

#include "game/entity/comref.h"
#include "game/entity/treemap.h"
#include "game/script/repository.h"
#include "game/script/scriptmgrif.h"
#include "queue/listeners.h"
#include "utils/vector.h"

namespace Zy {

class ScriptManagerImpl final : public ZytScriptManager,
                                public ScriptManagerEd,
                                public MessagePeer,
                                public ScriptRuntimeHost,
                                public ScriptPeerFinder,
                                public ApplicationListener,
                                public Com::ComObjectBase {
public:
  ScriptManagerImpl();
  ~ScriptManagerImpl() override;
  // Whether the globals are all there and the application updates the
  // manager (the factory hands out whole managers only).
  bool madeWhole() const { return m_whole; }

  // Drops the process's manager; the next request makes a new one.
  static void resetForTests();

  ZyResult QueryInterface(const Com::Guid& iid, void** out) override;
  u32 AddRef() override { return addRefCore(); }
  u32 Release() override { return releaseCore(); }

  // Primary face.
  ZyResult loadScriptClip(const Clip& clip, ScriptListener* listener, ScriptController** out) override;
  ZyResult loadScript(Net::ReadStream* source, s32 octetStream, ScriptListener* listener,
                      ScriptController** out) override;
  ZyResult clear() override;
  ZyResult addHandler(ScriptMessageHandler* handler) override;
  ZyResult removeHandler(ScriptMessageHandler* handler) override;
  u32 importPathCount() const override { return m_importPaths.count(); }
  ZyResult importPath(u32 index, Utils::String* out) const override;
  ZyResult setImportPath(u32 index, const char* path) override;
  ZyResult addRule(ZytRule* rule) override;
  ZyResult removeRule(ZytRule* rule) override;
  ZyResult compileInto(s32 mode, Net::ReadStream* source, ScriptReaderListenerEd* listener, s32 option,
                       ZytScript* code) override;
  s32 findGlobal(const char* name, ZytVariant** out) override;
  ZyResult schedule(Com::Unknown* object, const s64* delay) override;
  ZyResult cancelSchedule(Com::Unknown* object) override;
  Node* parse(s32 mode, Net::ReadStream* source, ScriptReaderListenerEd* listener) override;
  ZyResult dispatchMessage(Message* message, MessageResult* result) override;
  ZyResult findPeer(const char* name, Com::Unknown** out) override;
  ZyResult findName(const char* name, ZytVariant** out) override;
  ZyResult listGlobals(ZytVariant** array, u32* count) override;

  // Second face.
  ZyResult loadScriptClip(const Clip& clip) override;
  ZyResult setDefaultHandler(ScriptMessageHandler* handler) override;
  ZyResult findRule(const char* name, ZytRule** out) override;
  ZyResult compileExpression(Net::ReadStream* source, ScriptCompileContext* context,
                             ScriptReaderListenerEd* listener, ScriptExpressionEd** out) override;
  ZyResult compileScript(Net::ReadStream* source, ScriptCompileContext* context, ScriptReaderListenerEd* listener,
                         s32 option, ZytScript** out) override;

  // Message peer: passes what it receives on to the peers linked to it.
  ZyResult receiveMessage(MessagePeer* sender, Message* message, Com::Unknown* result) override;

  // Application listener: wakes the executions whose pause has run out.
  void update(double seconds) override;
  void closeRequested() override {}

  // The shared worker of every compile.
  ZyResult compile(s32 mode, Net::ReadStream* source, ScriptCompileContext* context,
                   ScriptReaderListenerEd* listener, s32 option, ZytScript* code);

  MessagePeer* peerFace() { return this; }
  // Test views.
  u32 activeRuleCount() const { return m_rules.count(); }
  u32 wakeUpCount() const { return m_wakeUps.count(); }
  u32 handlerCount() const { return m_handlers.count(); }

private:
  struct WakeUp {
    s64 time = 0;
    ComRef<Com::Unknown> object;
  };

  ZyResult loadClip(const Clip& clip, ScriptListener* listener, ScriptController** out, s32 line);
  // compile's parse, check and generation.
  ZyResult compileTree(s32 mode, Net::ReadStream* source, ScriptCompileContext* context,
                       ScriptReaderListenerEd* listener, s32 option, ZytScript* code);
  ZyResult link(ScriptMessageHandler* handler);
  void unlink(ScriptMessageHandler* handler);

  Utils::Vector<ComRef<ZytRule>> m_rules;
  Utils::Vector<WakeUp> m_wakeUps;
  TreeMap<Utils::String, VariantRef, StringOrder> m_globals;
  Utils::Vector<Utils::String> m_importPaths;
  ComRef<ScriptMessageHandler> m_defaultHandler;
  Utils::Vector<ComRef<ScriptMessageHandler>> m_handlers;
  ComRef<ScriptCompileContext> m_compileContext;
  bool m_whole = false;
};

class ScriptControllerImpl final : public ScriptReaderListenerEd,
                                   public ScriptExecutionListenerEd2,
                                   public ZytScriptController,
                                   public Com::ComObjectBase {
public:
  ScriptControllerImpl(ScriptManagerImpl* manager, ScriptListener* listener);
  ~ScriptControllerImpl() override;

  ZyResult QueryInterface(const Com::Guid& iid, void** out) override;
  u32 AddRef() override { return addRefCore(); }
  u32 Release() override { return releaseCore(); }

  ZyResult run() override;
  ZyResult stop() override;

  ZyResult variable(ScriptVariableEd* variable) override;
  ZyResult error(s32 code, const char* message, s32 line) override;

  ZyResult executionTerminated(ZytExecution* execution) override;
  ZyResult executionLine(ZytExecution*, s32) override { return ZY_OK; }
  ZyResult ruleDeclared(ZytExecution* execution, ZytRule* rule) override;
  ZyResult executionError(ZytExecution* execution, s32 code, const char* text, s32 line) override;

  // Compiles the stream into a new code unit of its own.
  ZyResult load(Net::ReadStream* source);

  ScriptController* face() { return this; }
  u32 ruleCount() const { return m_rules.count(); }
  ZytExecution* mainExecution() const { return m_main.get(); }

private:
  ScriptManagerImpl* m_manager;
  ComRef<ZytScript> m_script;
  ComRef<ScriptListener> m_listener;
  ComRef<ZytExecution> m_main;
  Utils::Vector<ComRef<ScriptVariableEd>> m_variables;
  Utils::Vector<ComRef<ZytRule>> m_rules;
};

// The process's script manager (with a reference), or null.
ZytScriptManager* obtainScriptManager();

}  // namespace Zy
