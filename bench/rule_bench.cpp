// The rule interpreter's loop against Lua's: ten million iterations of a
// sum over integer registers ("<=", BRANCH, "+" twice and JUMP each time)
// in hand-assembled code, and the same loop as a Lua chunk. Then a native
// member call, v.length() a million times, against Lua calling a C function
// as a method of a vector userdata.
#include <benchmark/benchmark.h>

#include <cmath>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

#include "gamedev/codeunit.h"
#include "gamedev/execution.h"
#include "gamedev/interp.h"
#include "gamedev/members.h"
#include "gamedev/operators.h"

namespace {

using namespace Zy;
using namespace Zy::Bytecode;

const s32 kIterations = 10000000;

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
    ComRef<ZytExecution> e;
    e.adopt(createRuntimeObject<ZytExecution>(CLSID_ExecutionImpl));
    e->setScript(code.get());
    e->setFrameSize(1);
    e->run();
    ComRef<MessageResult> result;
    e->result(result.out());
    VariantRef value;
    result->getValue(value.out());
    length = value ? value->asFloat() : 0;
  }
  state.counters["length"] = length;
}
BENCHMARK(BM_RuleVectorLength)->Unit(benchmark::kMillisecond)->Iterations(3);

int luaVectorLength(lua_State* lua) {
  const float* v = static_cast<const float*>(luaL_checkudata(lua, 1, "vector"));
  const float s = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
  lua_pushnumber(lua, s > 0 ? std::sqrt(s) : s);
  return 1;
}

void BM_LuaVectorLength(benchmark::State& state) {
  lua_State* lua = luaL_newstate();
  luaL_openlibs(lua);
  luaL_newmetatable(lua, "vector");
  lua_newtable(lua);
  lua_pushcfunction(lua, luaVectorLength);
  lua_setfield(lua, -2, "length");
  lua_setfield(lua, -2, "__index");
  lua_pop(lua, 1);
  float* v = static_cast<float*>(lua_newuserdata(lua, 3 * sizeof(float)));
  v[0] = 3;
  v[1] = 4;
  v[2] = 0;
  luaL_setmetatable(lua, "vector");
  lua_setglobal(lua, "v");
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

}  // namespace

BENCHMARK_MAIN();
