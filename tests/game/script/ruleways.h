// A rule script run every way the interpreter has: the plain way (one
// instruction at a time, the reference), the run on cells, the run on
// cells with a listener that hears every line, and (with LINE
// instructions) the run on cells with a listener that also reads every
// top-level variable at each line it hears; each compiled with LINE
// instructions and without (the plain run with them reads as it hears).
// What each run leaves that a script or its host could tell (the result,
// the top-level variables, the run-time reports, the log's lines, the
// lines heard, the variables read in the middle of the run, the messages
// the program sent, how often it waited) is compared with the plain run's;
// a run the step budget cut short is a failure of its own. A program that
// waits (a pause) is woken at once, a bounded number of times; messages
// named "note" are kept, those named "hit" reach the program's rules.
#pragma once

#include <chrono>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "game/script/cellrun.h"
#include "game/script/execution.h"
#include "game/script/interp.h"
#include "game/script/machstreams.h"
#include "game/script/scriptmgr.h"
#include "hw/hostmem.h"
#include "support/logcapture.h"
#include "utils/allocator.h"

namespace ruleprograms {

enum class Way { Plain, Fast, FastHeard, FastRead };

inline const char* wayName(Way way) {
  switch (way) {
    case Way::Plain: return "plain";
    case Way::Fast: return "fast";
    case Way::FastHeard: return "fast, heard";
    default: return "fast, heard and read";
  }
}

// How often a program that waits is woken, at most.
constexpr u32 kMostWakes = 64;

// Everything a run leaves that a script or its host could tell.
struct Outcome {
  bool compiled = false;
  bool ranOut = false;    // the step budget ran out
  bool finished = false;  // the execution ended
  u32 wakes = 0;          // how often it waited and was woken
  std::string result;
  std::vector<std::string> compileReports;
  std::vector<std::string> variables;  // "name = value"
  std::vector<std::string> reports;    // "code text @line"; heard by the plain and the heard runs
  std::vector<std::string> log;
  std::vector<std::string> messages;  // the notes the program sent, in order
  std::vector<s32> lines;             // heard by the plain and the heard runs
  // What the reading listener read: at a line heard, "#n: name = value"
  // with n the lines heard before it, a variable each line in turn, where
  // its text differs from its text the time before (the plain run with
  // LINE and the read run).
  std::vector<std::string> reads;
  // The engine answered out of memory: the compile or the run did, the
  // script or its execution could not be made, or a request was refused
  // while the run was set up, ran or was read (what it left may then read
  // short).
  bool outOfMemory = false;
};

// Keeps the compiled script's top-level variables and the compiler's
// reports. The listeners keep what they hear in the test's own memory (a
// run may make tens of thousands of reports): the engine heap stays the
// script's.
class CompileListener : public Com::ComObject<Zy::ScriptReaderListenerEd, CompileListener> {
public:
  std::vector<Zy::ComRef<Zy::ScriptVariableEd>> variables;
  std::vector<std::string> reports;
  ZyResult variable(Zy::ScriptVariableEd* v) override {
    hostmem::Scope own;
    variables.emplace_back(v);
    return ZY_OK;
  }
  ZyResult error(s32 code, const char* message, s32 line) override {
    hostmem::Scope own;
    reports.push_back(std::to_string(code) + " " + (message ? message : "<null>") + " @" + std::to_string(line));
    return ZY_OK;
  }
};

inline std::string textOf(const Zy::ZytVariant* v) {
  if (!v) return "<null>";
  const Utils::String text = v->toString();
  hostmem::Scope own;
  return text.cStr();
}

// "name = value" of each variable, read from the execution's slots.
inline std::vector<std::string> variableTexts(CompileListener* compiled, Zy::ZytExecution* e,
                                              std::vector<Zy::VariantRef>* held = nullptr) {
  std::vector<std::string> out;
  for (const Zy::ComRef<Zy::ScriptVariableEd>& variable : compiled->variables) {
    Zy::VariantRef value;
    variable->value(e, value.out());
    const std::string text = textOf(value.get());
    const Utils::String name = variable->name();
    hostmem::Scope own;
    out.push_back(std::string(name.cStr()) + " = " + text);
    if (held) held->push_back(std::move(value));
  }
  return out;
}

// Hears an execution's lines and reports; given the top-level variables,
// reads one of them at each line, each in turn.
class RunListener : public Com::ComObject<Zy::ScriptExecutionListenerEd2, RunListener> {
public:
  std::vector<s32> lines;
  std::vector<std::string> reports;
  std::vector<std::string> reads;
  CompileListener* readFrom = nullptr;  // not counted: the run's caller holds it

  ZyResult QueryInterface(const Com::Guid& iid, void** out) override {
    if (iid == Zy::ScriptExecutionListenerEd::IID) {
      AddRef();
      *out = static_cast<Zy::ScriptExecutionListenerEd*>(this);
      return ZY_OK;
    }
    return Com::ComObject<Zy::ScriptExecutionListenerEd2, RunListener>::QueryInterface(iid, out);
  }
  ZyResult executionTerminated(Zy::ZytExecution*) override { return ZY_OK; }
  ZyResult executionLine(Zy::ZytExecution* e, s32 line) override {
    if (readFrom) read(e);
    hostmem::Scope own;
    lines.push_back(line);
    return ZY_OK;
  }
  ZyResult ruleDeclared(Zy::ZytExecution*, Zy::ZytRule*) override { return ZY_OK; }
  ZyResult executionError(Zy::ZytExecution*, s32 code, const char* text, s32 line) override {
    hostmem::Scope own;
    reports.push_back(std::to_string(code) + " " + (text ? text : "<null>") + " @" + std::to_string(line));
    return ZY_OK;
  }

private:
  // Kept when it differs from what the variable read last time.
  void read(Zy::ZytExecution* e) {
    const size_t n = readFrom->variables.size();
    if (!n) return;
    const size_t at = lines.size() % n;
    Zy::VariantRef value;
    readFrom->variables[at]->value(e, value.out());
    std::string text = textOf(value.get());
    const Utils::String name = readFrom->variables[at]->name();
    hostmem::Scope own;
    if (m_last.size() != n) m_last.assign(n, std::string(1, '\0'));
    if (text == m_last[at]) return;
    reads.push_back("#" + std::to_string(lines.size()) + ": " + name.cStr() + " = " + text);
    m_last[at] = std::move(text);
  }

  std::vector<std::string> m_last;  // each variable's text when last read
};

// Takes the messages a program sends without a receiver: a "note" is kept
// (its arguments' texts) and answers how many notes came before it; a
// "hit" goes on to the script manager's own peer, where the program's
// rules hear it; any other is refused (the run reports it).
class MessageTaker : public Com::ComObjectExtending<Zy::MessagePeer, MessageTaker, Zy::ScriptMessageHandler> {
public:
  explicit MessageTaker(Zy::MessagePeer* rules) : m_rules(rules) {}
  std::vector<std::string> notes;

  ZyResult receiveMessage(Zy::MessagePeer*, Zy::Message*, Com::Unknown*) override { return ZY_OK; }
  ZyResult findName(const char*, Zy::ZytVariant** out) override {
    *out = nullptr;
    return ZY_E_FAIL;
  }
  ZyResult findPeer(const char*, Com::Unknown** out) override {
    *out = nullptr;
    return ZY_E_FAIL;
  }
  ZyResult handleMessage(Zy::Message* message, Zy::MessageResult* result) override {
    using namespace Zy;
    ComRef<MessageType> type;
    message->getType(type.out());
    const Zy::String name = type ? type->name() : Zy::String();
    const char* const text = name.isNull() ? "" : name.text();
    if (std::strcmp(text, "hit") == 0) {
      ComRef<MessageManager> messages;
      messages.adopt(obtainMessageManager());
      if (!messages) return ZY_E_FAIL;
      messages->sendMessage(nullptr, m_rules, message, nullptr);
      return ZY_OK;
    }
    if (std::strcmp(text, "note") != 0) return ZY_E_FAIL;
    std::string note;
    for (u32 i = 0; i < message->argumentCount(); ++i) {
      ComRef<Variant> v;
      message->argument(i, v.out());
      VariantRef value;
      value.adopt(queryVariant(v.get()));
      const std::string argument = textOf(value.get());
      hostmem::Scope own;
      note += (i ? ", " : "") + argument;
    }
    VariantRef answer;
    answer.adopt(newIntegerVariant((s32)notes.size()));
    if (result) result->setValue(answer.get());
    hostmem::Scope own;
    notes.push_back("note(" + note + ")");
    return ZY_OK;
  }

private:
  Zy::MessagePeer* m_rules;
};

// Runs the execution the way given, bounded by the step budget, the
// listener added unless the way is the fast way alone (the caller takes it
// off); wakes it at once each time it waits (as a frame past its time
// would), at most `most` times, `before` told each wake's number first.
// Fills in the outcome's budget, end, wakes and result.
inline void runExecution(Zy::ZytExecution* e, Way way, RunListener* heard, u64 budget, u32 most, Outcome* out,
                         const std::function<void(u32)>& before = std::function<void(u32)>()) {
  using namespace Zy;
  if (way != Way::Fast) e->addListener(heard);
  setPlainRunForTests(way == Way::Plain);
  setStepBudgetForTests(budget);
  e->run();
  ComRef<MessageResult> result;
  e->result(result.out());
  while (result && e->isRunning() && !result->state() && !stepBudgetRanOutForTests() && out->wakes < most) {
    if (before) before(out->wakes);
    ++out->wakes;
    result->setState(1);
  }
  out->ranOut = stepBudgetRanOutForTests();
  setStepBudgetForTests(~(u64)0);
  setPlainRunForTests(false);
  out->finished = !e->isRunning();
  VariantRef value;
  if (result) result->getValue(value.out());
  out->result = textOf(value.get());
}

// Compiles the text (with LINE instructions or without) and runs it the
// way given, bounded by the step budget, waking it each time it waits; the
// log's error and warning channels are captured meanwhile and given back
// to their loggers. The harness's own objects (loggers, listeners, its
// copy of the text) live in host memory: the engine heap, which a test may
// limit, stays the script's.
inline Outcome runProgram(const std::string& text, Way way, bool lineInstructions, u64 budget) {
  using namespace Zy;
  Outcome out;
  Utils::Log* log = Utils::Log::global();
  Utils::Logger* const before[2] = {Utils::retainObject(log->channelLogger(Utils::LOG_ERROR)),
                                    Utils::retainObject(log->channelLogger(Utils::LOG_WARNING))};
  TestLogger* errors;
  TestLogger* warnings;
  {
    hostmem::Scope own;
    errors = captureChannel(Utils::LOG_ERROR);
    warnings = captureChannel(Utils::LOG_WARNING);
  }
  {
    ComRef<ZytScriptManager> manager;
    manager.adopt(obtainScriptManager());
    auto* managerImpl = static_cast<ScriptManagerImpl*>(manager.get());
    ComRef<MessageTaker> taker;
    if (managerImpl) {
      hostmem::Scope own;
      taker.adopt(new MessageTaker(managerImpl->peerFace()));
    }
    const bool taking = taker && managerImpl->addHandler(taker.get()) >= 0;
    ComRef<ZytScript> code;
    code.adopt(createRuntimeObject<ZytScript>(CLSID_ScriptImpl));
    ComRef<CompileListener> compiled;
    ComRef<Net::ReadStream> stream;
    {
      hostmem::Scope own;
      compiled.adopt(new CompileListener);
      stream.adopt(new machtest::TextReadStream(text));
    }
    const ZyResult compile = manager && taking && code ? manager->compileInto(0, stream.get(), compiled.get(),
                                                                              lineInstructions ? 1 : 0, code.get())
                                                       : ZY_E_OUTOFMEMORY;
    out.compiled = compile >= 0;
    out.outOfMemory = compile == ZY_E_OUTOFMEMORY;
    {
      hostmem::Scope own;
      out.compileReports = compiled->reports;
    }
    ComRef<ZytExecution> e;
    if (out.compiled) e.adopt(createRuntimeObject<ZytExecution>(CLSID_ExecutionImpl));
    if (out.compiled && !e) out.outOfMemory = true;
    ComRef<RunListener> heard;
    {
      hostmem::Scope own;
      if (e) heard.adopt(new RunListener);
    }
    // Any request refused while the run is set up, runs or is read is the
    // run's answer of out of memory (a run meeting one ends saying so).
    const u32 refusedBefore = Utils::refusedRequestsOfAllThreads();
    if (heard) {
      e->setScript(code.get());
      if (lineInstructions && (way == Way::Plain || way == Way::FastRead)) heard->readFrom = compiled.get();
      runExecution(e.get(), way, heard.get(), budget, kMostWakes, &out);
      std::vector<VariantRef> held;
      out.variables = variableTexts(compiled.get(), e.get(), &held);
      // Functions calling each other through top-level variables hold each
      // other (variable, function, closure, the other's variable) past the
      // run: emptied, the variables let the functions go. A rule the program
      // enabled hears no more hits.
      for (VariantRef& v : held) {
        if (v && v->kind() == VARIANT_RULE) {
          ComRef<Com::Unknown> object;
          object.adopt(v->getScriptObject());
          ComRef<ZytRule> rule;
          rule.adopt(queryRuntime<ZytRule>(object.get()));
          if (rule) rule->setEnabled(0);
        }
        if (v) v->convertTo(VARIANT_NONE);
      }
      // A run cut short still holds its frames: it ends here.
      if (!out.finished) e->terminate();
      if (way != Way::Fast) e->removeListener(heard.get());
      if (Utils::refusedRequestsOfAllThreads() != refusedBefore) out.outOfMemory = true;
      hostmem::Scope own;
      out.reports = std::move(heard->reports);
      out.lines = std::move(heard->lines);
      out.reads = std::move(heard->reads);
    }
    // The program's rules and wake-ups go with it.
    if (manager) manager->clear();
    if (taking) {
      managerImpl->removeHandler(taker.get());
      hostmem::Scope own;
      out.messages = std::move(taker->notes);
    }
  }
  {
    hostmem::Scope own;
    out.log = errors->lines;
    for (const std::string& line : warnings->lines) out.log.push_back("warning: " + line);
  }
  log->setChannelLogger(Utils::LOG_ERROR, before[0]);
  log->setChannelLogger(Utils::LOG_WARNING, before[1]);
  for (Utils::Logger* logger : before) Utils::releaseObject(logger);
  return out;
}

template <class T>
std::string listed(const std::vector<T>& items, size_t from = 0, size_t most = ~(size_t)0) {
  std::ostringstream s;
  for (size_t i = from; i < items.size() && i - from < most; ++i) s << "\n    " << items[i];
  if (items.size() - from > most) s << "\n    ... (" << items.size() << " in all)";
  return s.str();
}

// What differs between the plain run's outcome and another's (the reports
// and the lines heard where both heard them); empty when nothing does.
inline std::string differences(const Outcome& plain, const Outcome& other, Way way) {
  std::ostringstream out;
  auto same = [&](const char* what, const auto& a, const auto& b) {
    if (a != b) out << what << ":\n  plain: " << a << "\n  " << wayName(way) << ": " << b << "\n";
  };
  // Lists from their first difference on.
  auto sameList = [&](const char* what, const auto& a, const auto& b) {
    if (a == b) return;
    size_t at = 0;
    while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
    out << what << " (" << a.size() << " and " << b.size() << "; from entry " << at << " on):\n  plain:"
        << listed(a, at, 12) << "\n  " << wayName(way) << ":" << listed(b, at, 12) << "\n";
  };
  same("compiled", plain.compiled, other.compiled);
  same("budget ran out", plain.ranOut, other.ranOut);
  same("finished", plain.finished, other.finished);
  same("wakes", plain.wakes, other.wakes);
  same("result", plain.result, other.result);
  sameList("variables", plain.variables, other.variables);
  sameList("log", plain.log, other.log);
  sameList("notes sent", plain.messages, other.messages);
  if (way == Way::FastHeard || way == Way::FastRead) {
    sameList("reports", plain.reports, other.reports);
    sameList("lines heard", plain.lines, other.lines);
  }
  if (way == Way::FastRead) sameList("variables read at lines", plain.reads, other.reads);
  return out.str();
}

// The first thing wrong with the program's runs: a plain run that does not
// compile or runs out of budget (the generator's fault), or a way whose
// outcome differs from the plain run's. Empty when every way agrees. On a
// limited engine heap (shortOfMemory) a way that answered out of memory is
// compared with nothing, and no way is where the plain one did. What it
// says is kept in host memory.
inline std::string checkProgram(const std::string& text, u64 budget, bool shortOfMemory = false) {
  for (const bool lines : {false, true}) {
    const Outcome plain = runProgram(text, Way::Plain, lines, budget);
    if (shortOfMemory && plain.outOfMemory) continue;
    const std::string form = lines ? " (with LINE)" : " (without LINE)";
    {
      hostmem::Scope own;
      if (!plain.compiled) return "the program does not compile" + form + ":" + listed(plain.compileReports);
      if (plain.ranOut) return "the plain run used up its budget" + form;
      if (!plain.finished) return "the plain run did not end" + form;
      for (const std::string& line : plain.log)
        if (line.find("out of memory") != std::string::npos) return "the plain run ran out of memory" + form;
    }
    for (const Way way : {Way::Fast, Way::FastHeard, Way::FastRead}) {
      if (way == Way::FastRead && !lines) continue;
      const Outcome other = runProgram(text, way, lines, budget);
      if (shortOfMemory && other.outOfMemory) continue;
      hostmem::Scope own;
      const std::string d = differences(plain, other, way);
      if (!d.empty()) return std::string(wayName(way)) + form + " differs from plain:\n" + d;
    }
  }
  return "";
}

// Fewer top-level statements whose program still fails as the whole did
// (a plain run that compiles and ends, another way differing): each
// dropped in turn while the program fails without it, for at most the
// seconds given.
inline std::vector<std::string> minimise(std::vector<std::string> statements, u64 budget, double seconds = 60) {
  const auto start = std::chrono::steady_clock::now();
  auto fails = [&](const std::vector<std::string>& s) {
    std::string text;
    for (const std::string& statement : s) text += statement + "\n";
    return checkProgram(text, budget).find(" differs from plain:") != std::string::npos;
  };
  auto late = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() > seconds; };
  for (bool dropped = true; dropped && !late();) {
    dropped = false;
    for (size_t i = statements.size(); i-- > 0 && !late();) {
      std::vector<std::string> fewer = statements;
      fewer.erase(fewer.begin() + (long)i);
      if (fails(fewer)) {
        statements = fewer;
        dropped = true;
      }
    }
  }
  return statements;
}

}  // namespace ruleprograms
