// The interfaces of the script manager (compiling and running rule
// scripts, import paths, globals, timed wake-ups, message handlers), its
// script controllers, and what callers hand it: script listeners, reader
// listeners, message handlers and compile contexts.
#pragma once

#include "api/clip.h"
#include "game/entity/entityif.h"
#include "game/script/ruleif.h"
#include "game/script/scriptparse.h"
#include "net/stream.h"

namespace Zy {

class Node;

// What a caller of loadScript hears of its script.
class ScriptListener : public Com::Unknown {
public:
  // {042EBA55-61F9-40B3-868F-EE4786879547}
  static constexpr Com::Guid IID = {0x042EBA55, 0x61F9, 0x40B3, {0x86, 0x8F, 0xEE, 0x47, 0x86, 0x87, 0x95, 0x47}};

  virtual ZyResult error(s32 code, const char* message, s32 line) = 0;
  virtual ZyResult finished() = 0;
  virtual ZyResult variable(const char* name, ZytVariant* value) = 0;

protected:
  ~ScriptListener() {}
};

// A message handler registered by game code: a message peer that also
// answers names, peers and messages sent by scripts without a receiver.
// Each answer is negative when the handler does not take the request.
class ScriptMessageHandler : public MessagePeer {
public:
  // {EFA125F1-5C98-4E4E-B022-4DFA68C690C5}
  static constexpr Com::Guid IID = {0xEFA125F1, 0x5C98, 0x4E4E, {0xB0, 0x22, 0x4D, 0xFA, 0x68, 0xC6, 0x90, 0xC5}};

  virtual ZyResult findName(const char* name, ZytVariant** out) = 0;
  virtual ZyResult findPeer(const char* name, Com::Unknown** out) = 0;
  virtual ZyResult handleMessage(Message* message, MessageResult* result) = 0;

protected:
  ~ScriptMessageHandler() {}
};

// Names a compile of an expression or script may use besides the script's
// own.
class ScriptCompileContext : public Com::Unknown {
public:
  // {D0502453-7585-4EB8-B112-ED2AAB494160}
  static constexpr Com::Guid IID = {0xD0502453, 0x7585, 0x4EB8, {0xB1, 0x12, 0xED, 0x2A, 0xAB, 0x49, 0x41, 0x60}};

  virtual ZyResult findName(const char* name, ZytVariant** out) = 0;

protected:
  ~ScriptCompileContext() {}
};

class ScriptController : public Com::Unknown {
public:
  // {86171DE0-554A-4791-9BBC-8A1E0A5BF598}
  static constexpr Com::Guid IID = {0x86171DE0, 0x554A, 0x4791, {0x9B, 0xBC, 0x8A, 0x1E, 0x0A, 0x5B, 0xF5, 0x98}};

  virtual ZyResult run() = 0;
  virtual ZyResult stop() = 0;

protected:
  ~ScriptController() {}
};

class ZytScriptController : public ScriptController {
public:
  // {CACEF882-7501-471F-B8DC-8C5FD67A4C7E}
  static constexpr Com::Guid IID = {0xCACEF882, 0x7501, 0x471F, {0xB8, 0xDC, 0x8C, 0x5F, 0xD6, 0x7A, 0x4C, 0x7E}};

protected:
  ~ZytScriptController() {}
};

// The manager's second face.
class ScriptManager : public Com::Unknown {
public:
  // {F1E9D6A4-3C2B-4E57-9A80-61D2B7C4E315}
  static constexpr Com::Guid IID = {0xF1E9D6A4, 0x3C2B, 0x4E57, {0x9A, 0x80, 0x61, 0xD2, 0xB7, 0xC4, 0xE3, 0x15}};

  // Loads and runs the clip's script with no listener.
  virtual ZyResult loadScriptClip(const Clip& clip) = 0;
  virtual ZyResult setDefaultHandler(ScriptMessageHandler* handler) = 0;
  // The first active rule of that name with a reference, or null; 0.
  virtual ZyResult findRule(const char* name, ZytRule** out) = 0;
  virtual ZyResult compileExpression(Net::ReadStream* source, ScriptCompileContext* context,
                                     ScriptReaderListenerEd* listener, ScriptExpressionEd** out) = 0;
  virtual ZyResult compileScript(Net::ReadStream* source, ScriptCompileContext* context,
                                 ScriptReaderListenerEd* listener, s32 option, ZytScript** out) = 0;
  virtual ZyResult addRule(ZytRule* rule) = 0;
  virtual ZyResult removeRule(ZytRule* rule) = 0;
  virtual ZyResult clear() = 0;

protected:
  ~ScriptManager() {}
};

class ScriptManagerEd : public ScriptManager {
public:
  // {6B0D2E91-8F47-4C3A-B5D6-2A9E71C08F44}
  static constexpr Com::Guid IID = {0x6B0D2E91, 0x8F47, 0x4C3A, {0xB5, 0xD6, 0x2A, 0x9E, 0x71, 0xC0, 0x8F, 0x44}};

protected:
  ~ScriptManagerEd() {}
};

// The manager's primary face.
class ScriptManager2 : public Com::Unknown {
public:
  // {3D8A5C17-E2B4-4F09-8C61-9B47D0E2A6F3}
  static constexpr Com::Guid IID = {0x3D8A5C17, 0xE2B4, 0x4F09, {0x8C, 0x61, 0x9B, 0x47, 0xD0, 0xE2, 0xA6, 0xF3}};

  // out null: the script runs at once and the controller is let go.
  virtual ZyResult loadScriptClip(const Clip& clip, ScriptListener* listener, ScriptController** out) = 0;
  virtual ZyResult loadScript(Net::ReadStream* source, s32 octetStream, ScriptListener* listener,
                              ScriptController** out) = 0;
  virtual ZyResult clear() = 0;
  virtual ZyResult addHandler(ScriptMessageHandler* handler) = 0;
  virtual ZyResult removeHandler(ScriptMessageHandler* handler) = 0;
  virtual u32 importPathCount() const = 0;
  virtual ZyResult importPath(u32 index, Utils::String* out) const = 0;
  virtual ZyResult setImportPath(u32 index, const char* path) = 0;
  virtual ZyResult addRule(ZytRule* rule) = 0;
  virtual ZyResult removeRule(ZytRule* rule) = 0;
  // mode 0 a whole script, 1 an expression.
  virtual ZyResult compileInto(s32 mode, Net::ReadStream* source, ScriptReaderListenerEd* listener, s32 option,
                               ZytScript* code) = 0;
  // 1 and a new count of the global, or 0 (out untouched).
  virtual s32 findGlobal(const char* name, ZytVariant** out) = 0;
  virtual ZyResult schedule(Com::Unknown* object, const s64* delay) = 0;
  virtual ZyResult cancelSchedule(Com::Unknown* object) = 0;
  // The root of the stream's syntax tree (the caller's to delete), or null.
  virtual Node* parse(s32 mode, Net::ReadStream* source, ScriptReaderListenerEd* listener) = 0;
  virtual ZyResult dispatchMessage(Message* message, MessageResult* result) = 0;
  virtual ZyResult findPeer(const char* name, Com::Unknown** out) = 0;
  virtual ZyResult findName(const char* name, ZytVariant** out) = 0;
  // With an array: the globals' variants (not counted) in name order;
  // without: their number in count.
  virtual ZyResult listGlobals(ZytVariant** array, u32* count) = 0;

protected:
  ~ScriptManager2() {}
};

class ScriptManagerEd2 : public ScriptManager2 {
public:
  // {B7E3049A-15C6-4D28-A9F2-C48E6D3071B5}
  static constexpr Com::Guid IID = {0xB7E3049A, 0x15C6, 0x4D28, {0xA9, 0xF2, 0xC4, 0x8E, 0x6D, 0x30, 0x71, 0xB5}};

protected:
  ~ScriptManagerEd2() {}
};

class ZytScriptManager : public ScriptManagerEd2 {
public:
  // {9C4F1B62-7D03-4A8E-B615-E03F2A9D47C8}
  static constexpr Com::Guid IID = {0x9C4F1B62, 0x7D03, 0x4A8E, {0xB6, 0x15, 0xE0, 0x3F, 0x2A, 0x9D, 0x47, 0xC8}};

protected:
  ~ZytScriptManager() {}
};

}  // namespace Zy
