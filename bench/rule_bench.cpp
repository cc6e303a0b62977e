// The rule interpreter's loop against Lua's: ten million iterations of a
// sum over integer registers ("<=", BRANCH, "+" twice and JUMP each time)
// in hand-assembled code, the same loop compiled from script text, and the
// same loop as a Lua chunk. Then a native member call, v.length() a million
// times, against Lua calling a C function as a method of a vector userdata.
// Then fib(27) by recursion (also its words run by the idealised
// interpreter of rulefloor.h, the floor the interpreter is measured
// against), a string built by appending (against table.concat) and map
// inserts and lookups (against Lua tables).
// Also the compiler against Lua's: a generated 20,000-line script parsed,
// checked and generated, against loading the equivalent Lua chunk.
// Last, a table of small programs compiled from text, each beside its Lua
// twin: calls in a loop, tak, a parameter written in place, float loops
// and integers times floats, gcd, a closure writing what it captures,
// recursion 5000 deep, texts through calls, four arguments, fib, mutual
// recursion and a while loop; a collection built by appending and walked
// by index, a for-in walk, a map of counters, texts joined and compared, a
// native in a loop and at every level of recursion 300 deep, "and" and "or"
// on booleans, three nested closures made per turn, texts made in calls, a
// native per element of a collection, an insertion sort, a sieve, and a
// loop of natives after one native call 3000 deep beside the same loop
// alone, and functions taken from a collection in turn, called at one
// site. Lua's natives are C methods of a vector userdata. Each side must
// give the result the table gives.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "benchmain.h"
#include "rulefloor.h"

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

#include "game/script/codeunit.h"
#include "game/script/execution.h"
#include "game/script/interp.h"
#include "game/script/members.h"
#include "game/script/operators.h"
#include "game/script/scriptmgr.h"
#include "net/stream.h"

#include <string>

namespace {

using namespace Zy;
using namespace Zy::Bytecode;

const s32 kIterations = 10000000;

// A new execution of the code run to its end; its result.
VariantRef runToEnd(ZytScript* code, u32 frame) {
  ComRef<ZytExecution> e;
  e.adopt(createRuntimeObject<ZytExecution>(CLSID_ExecutionImpl));
  e->setScript(code);
  e->setFrameSize(frame);
  e->run();
  ComRef<MessageResult> result;
  e->result(result.out());
  VariantRef value;
  result->getValue(value.out());
  return value;
}

ComRef<ZytScript> countingLoop() {
  ComRef<ZytScript> code;
  code.adopt(createRuntimeObject<ZytScript>(CLSID_ScriptImpl));
  auto constant = [&](s32 i) {
    VariantRef v;
    v.adopt(newIntegerVariant(i));
    return operand(CONSTANT, (u32)code->addConstant(v.get()));
  };
  const u32 zero = constant(0), one = constant(1), limit = constant(kIterations);
  const u32 s = operand(REGISTER, 0), i = operand(REGISTER, 1), test = operand(REGISTER, 2);
  for (u32 w : {(u32)MOVE, s, zero, (u32)MOVE, i, one}) code->appendCode(w);
  const u32 loop = code->codeSize();
  const u32 body = loop + 8, end = body + 10;
  for (u32 w : {operatorWord(OP_LESS_EQUAL), test, i, limit, (u32)BRANCH, test, body, end, operatorWord(OP_ADD), s, s,
                i, operatorWord(OP_ADD), i, i, one, (u32)JUMP, loop, (u32)MOVE, operand(RESULT, 0), s})
    code->appendCode(w);
  return code;
}

void BM_RuleCountingLoop(benchmark::State& state) {
  ComRef<ZytScript> code = countingLoop();
  s32 sum = 0;
  for (auto _ : state) {
    VariantRef value = runToEnd(code.get(), 0);
    sum = value ? value->asInteger() : 0;
  }
  // The sum wraps in 32 bits; Lua's does not, so compare the low words.
  state.counters["sum_low32"] = (double)(u32)sum;
}
BENCHMARK(BM_RuleCountingLoop)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_LuaCountingLoop(benchmark::State& state) {
  lua_State* lua = luaL_newstate();
  luaL_openlibs(lua);
  luaL_loadstring(lua, "local s = 0 for i = 1, 1e7 do s = s + i end return s");
  lua_Number sum = 0;
  for (auto _ : state) {
    lua_pushvalue(lua, -1);
    lua_call(lua, 0, 1);
    sum = lua_tonumber(lua, -1);
    lua_pop(lua, 1);
  }
  state.counters["sum_low32"] = (double)(u32)(u64)(long long)sum;
  lua_close(lua);
}
BENCHMARK(BM_LuaCountingLoop)->Unit(benchmark::kMillisecond)->Iterations(3);

const s32 kCalls = 1000000;

// v = (3, 4, 0); for i = 1 to a million: s = v.length(); the result is s.
ComRef<ZytScript> lengthLoop() {
  ComRef<ZytScript> code;
  code.adopt(createRuntimeObject<ZytScript>(CLSID_ScriptImpl));
  auto constant = [&](ZytVariant* v) { return operand(CONSTANT, (u32)code->addConstant(v)); };
  VariantRef one, limit, v;
  one.adopt(newIntegerVariant(1));
  limit.adopt(newIntegerVariant(kCalls));
  v.adopt(newVariant());
  *v->vectorRef() = Vec3f{3, 4, 0};
  const u32 c1 = constant(one.get()), cLimit = constant(limit.get()), cV = constant(v.get());
  const u32 s = operand(REGISTER, 0), i = operand(REGISTER, 1), test = operand(REGISTER, 2);
  const u32 receiver = operand(LOCAL, 0), length = MEMBER_WORD | memberIndex("length");
  for (u32 w : {(u32)MOVE, receiver, cV, (u32)MOVE, i, c1}) code->appendCode(w);
  const u32 loop = code->codeSize();
  const u32 body = loop + 8, end = body + 13;
  for (u32 w : {operatorWord(OP_LESS_EQUAL), test, i, cLimit, (u32)BRANCH, test, body, end, (u32)INVOKE, 0u, length, 1u,
                (u32)MOVE, s, operand(RESULT, 0), operatorWord(OP_ADD), i, i, c1, (u32)JUMP, loop, (u32)MOVE,
                operand(RESULT, 0), s})
    code->appendCode(w);
  return code;
}

void BM_RuleVectorLength(benchmark::State& state) {
  ComRef<ZytScript> code = lengthLoop();
  float length = 0;
  for (auto _ : state) {
    VariantRef value = runToEnd(code.get(), 1);
    length = value ? value->asFloat() : 0;
  }
  state.counters["length"] = length;
}
BENCHMARK(BM_RuleVectorLength)->Unit(benchmark::kMillisecond)->Iterations(3);

ComRef<ZytScript> compileText(const std::string& text);

// The same loop as a script compiled from text.
void BM_CompiledVectorLength(benchmark::State& state) {
  ComRef<ZytScript> code = compileText("v := #[3, 4, 0] s := 0 for i in 1 .. 1000000 do s := v.length() r := s");
  float length = 0;
  for (auto _ : state) {
    VariantRef value = code ? runToEnd(code.get(), 0) : VariantRef();
    length = value ? value->asFloat() : 0;
  }
  state.counters["length"] = length;
}
BENCHMARK(BM_CompiledVectorLength)->Unit(benchmark::kMillisecond)->Iterations(3);

// Lua's peer of the engine's vectors: a userdata of three floats made by
// vec(x, y, z), with length() and dot(w) as C methods working in single
// precision.
const float* luaVector(lua_State* lua, int at) {
  return static_cast<const float*>(luaL_checkudata(lua, at, "vector"));
}

int luaVectorLength(lua_State* lua) {
  const float* v = luaVector(lua, 1);
  const float s = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
  lua_pushnumber(lua, s > 0 ? std::sqrt(s) : s);
  return 1;
}

int luaVectorDot(lua_State* lua) {
  const float *v = luaVector(lua, 1), *w = luaVector(lua, 2);
  lua_pushnumber(lua, v[0] * w[0] + v[1] * w[1] + v[2] * w[2]);
  return 1;
}

int luaVectorNew(lua_State* lua) {
  float* v = static_cast<float*>(lua_newuserdata(lua, 3 * sizeof(float)));
  for (int i = 0; i < 3; ++i) v[i] = (float)luaL_checknumber(lua, i + 1);
  luaL_setmetatable(lua, "vector");
  return 1;
}

// A new Lua state with the standard libraries and vectors.
lua_State* newLua() {
  lua_State* lua = luaL_newstate();
  luaL_openlibs(lua);
  luaL_newmetatable(lua, "vector");
  lua_newtable(lua);
  lua_pushcfunction(lua, luaVectorLength);
  lua_setfield(lua, -2, "length");
  lua_pushcfunction(lua, luaVectorDot);
  lua_setfield(lua, -2, "dot");
  lua_setfield(lua, -2, "__index");
  lua_pop(lua, 1);
  lua_register(lua, "vec", luaVectorNew);
  return lua;
}

void BM_LuaVectorLength(benchmark::State& state) {
  lua_State* lua = newLua();
  luaL_dostring(lua, "v = vec(3, 4, 0)");
  luaL_loadstring(lua, "local v = v local s = 0 for i = 1, 1e6 do s = v:length() end return s");
  lua_Number length = 0;
  for (auto _ : state) {
    lua_pushvalue(lua, -1);
    lua_call(lua, 0, 1);
    length = lua_tonumber(lua, -1);
    lua_pop(lua, 1);
  }
  state.counters["length"] = length;
  lua_close(lua);
}
BENCHMARK(BM_LuaVectorLength)->Unit(benchmark::kMillisecond)->Iterations(3);

// Script text read from memory.
class TextStream : public Com::ComObject<Net::ReadStream, TextStream> {
public:
  explicit TextStream(const std::string& text) : m_text(text) {}
  ZyResult getMediaObject(Net::MediaObject** out) override {
    *out = nullptr;
    return ZY_E_NOTIMPL;
  }
  int read(void* buffer, u32 n, u32* count) override {
    const size_t take = std::min((size_t)n, m_text.size() - m_at);
    std::memcpy(buffer, m_text.data() + m_at, take);
    m_at += take;
    *count = (u32)take;
    return 1;
  }
  void setReader(Net::StreamReader*) override {}

private:
  const std::string& m_text;
  size_t m_at = 0;
};

ComRef<ZytScript> compileText(const std::string& text) {
  ComRef<ZytScriptManager> manager;
  manager.adopt(obtainScriptManager());
  ComRef<ZytScript> code;
  code.adopt(createRuntimeObject<ZytScript>(CLSID_ScriptImpl));
  ComRef<Net::ReadStream> stream;
  stream.adopt(new TextStream(text));
  if (manager->compileInto(0, stream.get(), nullptr, 0, code.get()) < 0) code.reset();
  return code;
}

const std::string kCountingLoop = "s := 0 for i in 1 .. 10000000 do s := s + i r := s";

void BM_RuleCountingLoopFromText(benchmark::State& state) {
  ComRef<ZytScript> code = compileText(kCountingLoop);
  if (!code) {
    state.SkipWithError("the loop does not compile");
    return;
  }
  s32 sum = 0;
  for (auto _ : state) {
    ComRef<ZytExecution> e;
    e.adopt(createRuntimeObject<ZytExecution>(CLSID_ExecutionImpl));
    e->setScript(code.get());
    e->run();
    ComRef<MessageResult> result;
    e->result(result.out());
    VariantRef value;
    result->getValue(value.out());
    sum = value ? value->asInteger() : 0;
  }
  state.counters["sum_low32"] = (double)(u32)sum;
}
BENCHMARK(BM_RuleCountingLoopFromText)->Unit(benchmark::kMillisecond)->Iterations(3);

// A script compiled from text run to its end, its result.
VariantRef runText(benchmark::State& state, const std::string& text) {
  ComRef<ZytScript> code = compileText(text);
  if (!code) {
    state.SkipWithError("the script does not compile");
    return VariantRef();
  }
  VariantRef value;
  for (auto _ : state) value = runToEnd(code.get(), 0);
  return value;
}

// A Lua chunk run to its end; the last run's result stays on top of the
// stack.
void runLua(benchmark::State& state, lua_State* lua, const std::string& text) {
  if (luaL_loadstring(lua, text.c_str()) != LUA_OK) {
    state.SkipWithError("the chunk does not load");
    return;
  }
  for (auto _ : state) {
    lua_settop(lua, 1);
    lua_pushvalue(lua, 1);
    lua_call(lua, 0, 1);
  }
}

// A result as both sides write it: an integer in decimal, a float with a
// point, a text in quotes, anything else as its kind in brackets.
std::string floatText(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.17g", v);
  std::string out = text;
  if (out.find_first_not_of("-0123456789") == std::string::npos) out += ".0";
  return out;
}

std::string resultText(const VariantRef& value) {
  if (!value) return "(nothing)";
  switch (value->kind()) {
    case VARIANT_INTEGER: return std::to_string(value->asInteger());
    case VARIANT_FLOAT: return floatText(value->asFloat());
    case VARIANT_STRING: return "\"" + std::string(value->toString().cStr()) + "\"";
    default: return std::string("(") + variantKindWord(value->kind()) + ")";
  }
}

std::string luaResultText(lua_State* lua) {
  switch (lua_type(lua, -1)) {
    case LUA_TNUMBER:
      return lua_isinteger(lua, -1) ? std::to_string(lua_tointeger(lua, -1)) : floatText(lua_tonumber(lua, -1));
    case LUA_TSTRING: return "\"" + std::string(lua_tostring(lua, -1)) + "\"";
    default: return std::string("(") + luaL_typename(lua, -1) + ")";
  }
}

// The result shows as the label; a wrong one fails the benchmark.
void checkResult(benchmark::State& state, const std::string& result, const char* expected) {
  state.SetLabel(result);
  if (!state.error_occurred() && result != expected)
    state.SkipWithError(("wrong result " + result + ", expected " + expected).c_str());
}

// Small programs, each in both languages, each a pair of benchmarks. Floats
// are single precision here and double in Lua, so the float programs keep
// every value exact in both.
struct Program {
  const char* name;
  const char* rule;
  const char* lua;
  const char* result;
};

const Program kPrograms[] = {
    {"callloop", "f := function(x) : x % 7 * 2 + 1  s := 0 for i in 1 .. 1000000 do s := s + f(i) r := s",
     "local function f(x) return x % 7 * 2 + 1 end local s = 0 for i = 1, 1000000 do s = s + f(i) end return s",
     "6999996"},
    {"tak",
     "tak := function(x, y, z) { if y < x then return tak(tak(x - 1, y, z), tak(y - 1, z, x), tak(z - 1, x, y)) "
     "return z } r := tak(18, 12, 6)",
     "local function tak(x, y, z) if y < x then return tak(tak(x - 1, y, z), tak(y - 1, z, x), tak(z - 1, x, y)) "
     "end return z end return tak(18, 12, 6)",
     "7"},
    // The parameter is written in place.
    {"paramloop",
     "count := function(n) { s := 0 while n > 0 do { s := s + n % 3 n := n - 1 } return s } "
     "t := 0 for k in 1 .. 100 do t := t + count(10000) r := t",
     "local function count(n) local s = 0 while n > 0 do s = s + n % 3 n = n - 1 end return s end "
     "local t = 0 for k = 1, 100 do t = t + count(10000) end return t",
     "1000000"},
    {"floatloop", "x := 0.0 y := 1.0 for i in 1 .. 1000000 do { x := x * 0.5 + y y := y + 0.25 } r := x",
     "local x = 0.0 local y = 1.0 for i = 1, 1000000 do x = x * 0.5 + y y = y + 0.25 end return x", "500001.0"},
    // Integers times floats; each row starts again so that the sum stays
    // exact in single precision.
    {"grid", "s := 0.0 for i in 1 .. 1000 do { s := 0.0 for j in 1 .. 1000 do s := s + i * 0.5 - j * 0.25 } r := s",
     "local s = 0.0 for i = 1, 1000 do s = 0.0 for j = 1, 1000 do s = s + i * 0.5 - j * 0.25 end end return s",
     "374875.0"},
    {"gcd",
     "gcd := function(a, b) { while b != 0 do { t := b b := a % b a := t } return a } "
     "s := 0 for i in 1 .. 200000 do s := s + gcd(i, 360360) r := s",
     "local function gcd(a, b) while b ~= 0 do local t = b b = a % b a = t end return a end "
     "local s = 0 for i = 1, 200000 do s = s + gcd(i, 360360) end return s",
     "14135098"},
    // A closure writing what it captures.
    {"closure",
     "make := function() { n := 0 return function() { n := n + 1 return n } } "
     "c := make() s := 0 for i in 1 .. 1000000 do s := c() r := s",
     "local function make() local n = 0 return function() n = n + 1 return n end end "
     "local c = make() local s = 0 for i = 1, 1000000 do s = c() end return s",
     "1000000"},
    // Recursion 5000 calls deep.
    {"deeprec",
     "sum := function(n) { if n = 0 then return 0 return n + sum(n - 1) } "
     "s := 0 for k in 1 .. 100 do s := s + sum(5000) r := s",
     "local function sum(n) if n == 0 then return 0 end return n + sum(n - 1) end "
     "local s = 0 for k = 1, 100 do s = s + sum(5000) end return s",
     "1250250000"},
    // Texts passed through calls.
    {"texts",
     "greet := function(name, n) { if n = 0 then return name return greet(name, n - 1) } "
     "s := \"\" for i in 1 .. 100000 do s := greet(\"ab\", 5) r := s",
     "local function greet(name, n) if n == 0 then return name end return greet(name, n - 1) end "
     "local s = \"\" for i = 1, 100000 do s = greet(\"ab\", 5) end return s",
     "\"ab\""},
    {"fourargs",
     "mix := function(a, b, c, d) : (a * b + c - d) % 1000003  "
     "s := 0 for i in 1 .. 1000000 do s := mix(i, 3, s, i) r := s",
     "local function mix(a, b, c, d) return (a * b + c - d) % 1000003 end "
     "local s = 0 for i = 1, 1000000 do s = mix(i, 3, s, i) end return s",
     "6"},
    {"fibbrace", "fib := function(n) { if n < 2 then { return n } return fib(n - 1) + fib(n - 2) } r := fib(27)",
     "local function fib(n) if n < 2 then return n end return fib(n - 1) + fib(n - 2) end return fib(27)", "196418"},
    {"mutual",
     "odd := 0 even := function(n) { if n = 0 then return true return odd(n - 1) } "
     "odd := function(n) { if n = 0 then return false return even(n - 1) } "
     "c := 0 for i in 1 .. 3000 do if even(i % 300) then c := c + 1 r := c",
     "local odd local function even(n) if n == 0 then return true end return odd(n - 1) end "
     "odd = function(n) if n == 0 then return false end return even(n - 1) end "
     "local c = 0 for i = 1, 3000 do if even(i % 300) then c = c + 1 end end return c",
     "1500"},
    {"whileloop", "i := 0 s := 0 while i < 3000000 do { s := s + i % 7 i := i + 1 } r := s",
     "local i = 0 local s = 0 while i < 3000000 do s = s + i % 7 i = i + 1 end return s", "8999994"},
    // A collection of 30 built by appending, then walked by index.
    {"collbuild",
     "s := 0 for k in 1 .. 5000 do { c := #() for i in 1 .. 30 do c := c + #(i * k) "
     "for i in 1 .. c.count do s := s + c[i] % 7 } r := s",
     "local s = 0 for k = 1, 5000 do local c = {} for i = 1, 30 do c[#c + 1] = i * k end "
     "for i = 1, #c do s = s + c[i] % 7 end end return s",
     "390021"},
    {"forin",
     "c := #() for i in 1 .. 100 do c := c + #(i) s := 0 for k in 1 .. 10000 do for x in c do s := s + x r := s",
     "local c = {} for i = 1, 100 do c[#c + 1] = i end "
     "local s = 0 for k = 1, 10000 do for _, x in ipairs(c) do s = s + x end end return s",
     "50500000"},
    // A map of counters. "%" binds tighter than "*" in rule scripts, hence
    // the brackets there.
    {"counters",
     "m := #(:) for k in 0 .. 12 do m[k] := 0 for i in 1 .. 500000 do { k := (i * 7) % 13 m[k] := m[k] + 1 } "
     "s := 0 for k in 0 .. 12 do s := s + m[k] * k r := s",
     "local m = {} for k = 0, 12 do m[k] = 0 end for i = 1, 500000 do local k = i * 7 % 13 m[k] = m[k] + 1 end "
     "local s = 0 for k = 0, 12 do s = s + m[k] * k end return s",
     "2999998"},
    // Texts joined and compared.
    {"textcmp",
     "names := #(\"pear\", \"apple\", \"fig\", \"plum\", \"kiwi\", \"lime\", \"date\", \"quince\") n := 0 e := 0 "
     "for i in 1 .. 100000 do { a := names[i % 8 + 1] b := names[(i * 3) % 8 + 1] "
     "if a + b < b + a then n := n + 1 if a = b then e := e + 1 } r := n + \"/\" + e",
     "local names = {\"pear\", \"apple\", \"fig\", \"plum\", \"kiwi\", \"lime\", \"date\", \"quince\"} "
     "local n, e = 0, 0 for i = 1, 100000 do local a = names[i % 8 + 1] local b = names[i * 3 % 8 + 1] "
     "if a .. b < b .. a then n = n + 1 end if a == b then e = e + 1 end end return n .. \"/\" .. e",
     "\"37500/25000\""},
    // A native in the loop's body.
    {"nativeloop",
     "v := #[3, 4, 0] w := #[1, 2, 2] s := 0.0 for i in 1 .. 300000 do s := s + v.dot(w) r := s",
     "local v, w = vec(3, 4, 0), vec(1, 2, 2) local s = 0.0 for i = 1, 300000 do s = s + v:dot(w) end return s",
     "3300000.0"},
    // A native at every level of recursion 300 deep.
    {"nativedeep",
     "v := #[3, 4, 0] down := function(n) { if n = 0 then return 0.0 return v.length() + down(n - 1) } "
     "s := 0.0 for k in 1 .. 1000 do s := s + down(300) r := s",
     "local v = vec(3, 4, 0) local function down(n) if n == 0 then return 0.0 end return v:length() + down(n - 1) "
     "end local s = 0.0 for k = 1, 1000 do s = s + down(300) end return s",
     "1500000.0"},
    // Three booleans shifted through an exclusive or.
    {"andor",
     "a := true b := false c := true t := 0 for i in 1 .. 500000 do { x := (a or b) and not (a and b) "
     "a := b b := c c := x if c and (a or not b) then t := t + 1 } r := t",
     "local a, b, c = true, false, true local t = 0 for i = 1, 500000 do local x = (a or b) and not (a and b) "
     "a = b b = c c = x if c and (a or not b) then t = t + 1 end end return t",
     "214285"},
    // Three nested closures made each turn.
    {"closures",
     "s := 0 for i in 1 .. 100000 do { add := function(a) : function(b) : function(c) : a * b + c  "
     "g := add(i % 100) h := g(3) s := s + h(i % 5) } r := s",
     "local s = 0 for i = 1, 100000 do local add = function(a) return function(b) return function(c) "
     "return a * b + c end end end local g = add(i % 100) local h = g(3) s = s + h(i % 5) end return s",
     "15050000"},
    // Texts made in calls.
    {"tag",
     "tag := function(s, i) { return s + \"-\" + i } n := 0 "
     "for i in 1 .. 100000 do { t := tag(\"item\", i % 1000) n := n + t.count } r := n",
     "local function tag(s, i) return s .. \"-\" .. i end local n = 0 "
     "for i = 1, 100000 do local t = tag(\"item\", i % 1000) n = n + #t end return n",
     "789000"},
    // A native on each element; (i, 2i, 2i) is 3i long.
    {"vecelems",
     "vs := #() for i in 1 .. 50 do vs := vs + #(#[i, 2 * i, 2 * i]) "
     "s := 0.0 for k in 1 .. 4000 do for v in vs do s := s + v.length() r := s",
     "local vs = {} for i = 1, 50 do vs[#vs + 1] = vec(i, 2 * i, 2 * i) end "
     "local s = 0.0 for k = 1, 4000 do for _, v in ipairs(vs) do s = s + v:length() end end return s",
     "15300000.0"},
    // An insertion sort of 200 numbers from a congruential sequence, 50 times.
    {"isort",
     "n := 200 c := #() for i in 1 .. n do c := c + #(0) x := 1 s := 0 for round in 1 .. 50 do { "
     "for i in 1 .. n do { x := (x * 75 + 74) % 65537 c[i] := x } "
     "for i in 2 .. n do { y := c[i] j := i - 1 while j >= 1 and c[j] > y do { c[j + 1] := c[j] j := j - 1 } "
     "c[j + 1] := y } s := s + c[1] + c[n / 2] + c[n] } r := s",
     "local n = 200 local c = {} for i = 1, n do c[#c + 1] = 0 end local x = 1 local s = 0 for round = 1, 50 do "
     "for i = 1, n do x = (x * 75 + 74) % 65537 c[i] = x end "
     "for i = 2, n do local y = c[i] local j = i - 1 while j >= 1 and c[j] > y do c[j + 1] = c[j] j = j - 1 end "
     "c[j + 1] = y end s = s + c[1] + c[n // 2] + c[n] end return s",
     "4905547"},
    // The primes to 8192, 30 times. The flags are made by doubling: "c + c"
    // alone would share its elements, "c * 1" makes new ones.
    {"sieve",
     "n := 8192 f := #(0) while f.count < n do f := f + f * 1 count := 0 for round in 1 .. 30 do { "
     "for i in 1 .. n do f[i] := true count := 0 for i in 2 .. n do if f[i] then { count := count + 1 "
     "j := i * i while j <= n do { f[j] := false j := j + i } } } r := count",
     "local n = 8192 local f = {} local count = 0 for round = 1, 30 do for i = 1, n do f[i] = true end "
     "count = 0 for i = 2, n do if f[i] then count = count + 1 local j = i * i while j <= n do f[j] = false "
     "j = j + i end end end end return count",
     "1028"},
    // A loop of natives after one native call 3000 calls deep, and the same
    // loop alone: the two should take the same time.
    {"afterdeep",
     "v := #[3, 4, 0] deep := function(n) { if n = 0 then return v.length() return deep(n - 1) } d := deep(3000) "
     "s := 0.0 for i in 1 .. 200000 do s := s + v.length() r := s + d",
     "local v = vec(3, 4, 0) local function deep(n) if n == 0 then return v:length() end return deep(n - 1) end "
     "local d = deep(3000) local s = 0.0 for i = 1, 200000 do s = s + v:length() end return s + d",
     "1000005.0"},
    {"loopalone", "v := #[3, 4, 0] s := 0.0 for i in 1 .. 200000 do s := s + v.length() r := s",
     "local v = vec(3, 4, 0) local s = 0.0 for i = 1, 200000 do s = s + v:length() end return s", "1000000.0"},
    // Functions taken from a collection in turn, called at one site.
    {"dispatch",
     "ops := #(function(x) : x + 1, function(x) : x * 2, function(x) : x + 7) s := 1 "
     "for i in 1 .. 300000 do { f := ops[i % 3 + 1] s := f(s) % 100003 } r := s",
     "local ops = {function(x) return x + 1 end, function(x) return x * 2 end, function(x) return x + 7 end} "
     "local s = 1 for i = 1, 300000 do local f = ops[i % 3 + 1] s = f(s) % 100003 end return s",
     "24995"},
};

void BM_RuleProgram(benchmark::State& state, const Program& program) {
  const VariantRef value = runText(state, program.rule);
  checkResult(state, resultText(value), program.result);
}

// The same program the plain way, the reference the fast way must not fall behind.
void BM_PlainProgram(benchmark::State& state, const Program& program) {
  setPlainRunForTests(true);
  const VariantRef value = runText(state, program.rule);
  setPlainRunForTests(false);
  checkResult(state, resultText(value), program.result);
}

void BM_LuaProgram(benchmark::State& state, const Program& program) {
  lua_State* lua = newLua();
  runLua(state, lua, program.lua);
  checkResult(state, luaResultText(lua), program.result);
  lua_close(lua);
}

// Each program's pair, side by side in the report.
void registerPrograms() {
  for (const Program& program : kPrograms) {
    const std::string name = program.name;
    benchmark::RegisterBenchmark(("BM_RuleProgram/" + name).c_str(), BM_RuleProgram, program)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3);
    benchmark::RegisterBenchmark(("BM_LuaProgram/" + name).c_str(), BM_LuaProgram, program)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3);
    benchmark::RegisterBenchmark(("BM_PlainProgram/" + name).c_str(), BM_PlainProgram, program)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
  }
}

// fib(27) by the naive recursion: 392,835 calls.
const std::string kFib27 = "fib := function(n) { if n <= 2 then return 1 return fib(n - 1) + fib(n - 2) } r := fib(27)";

void BM_RuleFib27(benchmark::State& state) {
  VariantRef value = runText(state, kFib27);
  state.counters["fib"] = value ? value->asInteger() : 0;
}
BENCHMARK(BM_RuleFib27)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same words run by the idealised interpreter.
void BM_FloorFib27(benchmark::State& state) {
  ComRef<ZytScript> code = compileText(kFib27);
  std::unique_ptr<RuleFloor::Machine> machine(new (std::nothrow) RuleFloor::Machine);
  if (!code || !machine || !machine->load(code.get())) {
    state.SkipWithError("the model does not take the words");
    return;
  }
  s32 fib = 0;
  for (auto _ : state) {
    if (!machine->run(&fib)) {
      state.SkipWithError("the model met a value it does not take");
      return;
    }
  }
  state.counters["fib"] = fib;
}
BENCHMARK(BM_FloorFib27)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_LuaFib27(benchmark::State& state) {
  lua_State* lua = newLua();
  runLua(state, lua,
         "local function fib(n) if n <= 2 then return 1 end return fib(n - 1) + fib(n - 2) end return fib(27)");
  state.counters["fib"] = (double)lua_tointeger(lua, -1);
  lua_close(lua);
}
BENCHMARK(BM_LuaFib27)->Unit(benchmark::kMillisecond)->Iterations(3);

// A string built by appending state.range(0) pieces of two characters.
void BM_RuleAppend(benchmark::State& state) {
  const std::string n = std::to_string(state.range(0));
  VariantRef value = runText(state, "s := \"\" for i in 1 .. " + n + " do s := s + \"ab\" r := s");
  state.counters["length"] = value ? value->toString().length() : 0;
}
BENCHMARK(BM_RuleAppend)->Unit(benchmark::kMillisecond)->Arg(10000)->Arg(100000)->Iterations(3);

void BM_LuaTableConcat(benchmark::State& state) {
  lua_State* lua = newLua();
  const std::string n = std::to_string(state.range(0));
  runLua(state, lua, "local t = {} for i = 1, " + n + " do t[#t + 1] = \"ab\" end return table.concat(t)");
  state.counters["length"] = (double)lua_rawlen(lua, -1);
  lua_close(lua);
}
BENCHMARK(BM_LuaTableConcat)->Unit(benchmark::kMillisecond)->Arg(10000)->Arg(100000)->Iterations(3);

// state.range(0) keys put into a map, then each read back; key is the
// key as an expression in i.
void ruleMap(benchmark::State& state, const std::string& key) {
  const std::string n = std::to_string(state.range(0));
  VariantRef value = runText(state, "m := #(:) for i in 1 .. " + n + " do m[" + key + "] := i s := 0 for i in 1 .. " +
                                        n + " do s := s + m[" + key + "] r := s");
  state.counters["sum_low32"] = value ? (double)(u32)value->asInteger() : 0;
}

void luaTable(benchmark::State& state, const std::string& key) {
  lua_State* lua = newLua();
  const std::string n = std::to_string(state.range(0));
  runLua(state, lua, "local m = {} for i = 1, " + n + " do m[" + key + "] = i end local s = 0 for i = 1, " + n +
                         " do s = s + m[" + key + "] end return s");
  state.counters["sum_low32"] = (double)(u32)lua_tointeger(lua, -1);
  lua_close(lua);
}

// Integer keys, and string keys ("k1", "k2", ...) made in the loop.
void BM_RuleMapIntegers(benchmark::State& state) { ruleMap(state, "i"); }
void BM_LuaTableIntegers(benchmark::State& state) { luaTable(state, "i"); }
void BM_RuleMapStrings(benchmark::State& state) { ruleMap(state, "\"k\" + i"); }
void BM_LuaTableStrings(benchmark::State& state) { luaTable(state, "\"k\" .. i"); }
BENCHMARK(BM_RuleMapIntegers)->Unit(benchmark::kMillisecond)->Arg(10000)->Arg(100000)->Iterations(3);
BENCHMARK(BM_LuaTableIntegers)->Unit(benchmark::kMillisecond)->Arg(10000)->Arg(100000)->Iterations(3);
BENCHMARK(BM_RuleMapStrings)->Unit(benchmark::kMillisecond)->Arg(10000)->Arg(100000)->Iterations(3);
BENCHMARK(BM_LuaTableStrings)->Unit(benchmark::kMillisecond)->Arg(10000)->Arg(100000)->Iterations(3);

const int kLines = 20000;

// Line i of the generated script in both languages: assignments over a
// hundred variables, with an "if" every tenth line.
std::string generated(bool lua) {
  std::string out;
  const char* assign = lua ? " = " : " := ";
  for (int i = 0; i < kLines; ++i) {
    const std::string x = "x" + std::to_string(i % 100), y = "x" + std::to_string((i + 7) % 100);
    if (i < 100) {
      out += x + assign + std::to_string(i);
    } else if (i % 10 == 0) {
      out += "if " + y + " < " + std::to_string(i) + " then " + x + assign + y + " + 1 else " + x + assign + "2";
      if (lua) out += " end";
    } else {
      out += x + assign + y + " * 2 + " + std::to_string(i) + " - " + x;
    }
    out += "\n";
  }
  return out;
}

void BM_RuleCompile20000Lines(benchmark::State& state) {
  const std::string text = generated(false);
  u32 words = 0;
  for (auto _ : state) {
    ComRef<ZytScript> code = compileText(text);
    words = code ? code->codeSize() : 0;
  }
  if (!words) state.SkipWithError("the script does not compile");
  state.counters["code_words"] = words;
}
BENCHMARK(BM_RuleCompile20000Lines)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_LuaLoad20000Lines(benchmark::State& state) {
  const std::string text = generated(true);
  lua_State* lua = luaL_newstate();
  int status = 0;
  for (auto _ : state) {
    status = luaL_loadbuffer(lua, text.data(), text.size(), "generated");
    lua_pop(lua, 1);
  }
  if (status != LUA_OK) state.SkipWithError("the chunk does not load");
  lua_close(lua);
}
BENCHMARK(BM_LuaLoad20000Lines)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

// A 20,000-line tree outgrows the default heap.
int main(int argc, char** argv) {
  registerPrograms();
  return runWithHeapLimit(argc, argv, "0x10000000");
}
