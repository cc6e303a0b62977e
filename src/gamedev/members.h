// Assignment, indexed assignment and member access of the rule language,
// and the member table that names every member and native function.
#pragma once

#include "gamedev/ruleif.h"

namespace Zy {

// The member table: its position is a member's index; a null follows the
// last name.
constexpr u32 kMemberCount = 365;
extern const char* const memberTable[kMemberCount + 1];

// Member indexes with a meaning of their own.
enum MemberIndex : u32 {
  MEMBER_COUNT = 0,
  MEMBER_X = 1,
  MEMBER_Y = 2,
  MEMBER_Z = 3,
  MEMBER_W = 4,
  MEMBER_TIME = 5,
  MEMBER_END_TIME = 6,
  MEMBER_START_TIME = 7,
  MEMBER_DURATION = 8,
  MEMBER_TERMINATED = 9,
  MEMBER_KEYS = 42,
  MEMBER_VALUES = 43,
  MEMBER_ITEMS = 44,
  MEMBER_ENABLED = 45,
  MEMBER_EXECUTION = 46,
  MEMBER_EXECUTION_MAXIMUM = 47,
};

// Changes the target in place; the value may be null.
ZyResult assignVariant(u32 code, ZytVariant* target, ZytVariant* value);
ZyResult indexSet(u32 code, ZytVariant* container, ZytVariant* index, ZytVariant* value, s32* outIndex,
                  s32* outCount);
ZyResult memberGet(ZytVariant* receiver, u32 memberWord, ZytScript* code, ZytVariant** out);
ZyResult memberSet(ZytVariant* receiver, u32 memberWord, ZytScript* code, u32 opCode, ZytVariant* value);
ZyResult applyAssignmentToFloat(u32 code, float* component, float value);
ZyResult setStringChar(Utils::String* string, char c, ZytVariant* index, s32* outIndex);
ZyResult setVectorComponent(float* components, u32 count, u32 code, ZytVariant* index, s32* outIndex, float value);
ZyResult assignPeerMember(PeerProperties* properties, MessageType* key, u32 code, ZytVariant* value);
// 0 and the index, or ZY_E_INVALIDARG when the name is not a member.
ZyResult nativeIndexByName(const char* name, u32* out);
ZyResult messageTypeOfMember(u32 index, MessageType** out);
// The message type a member word stands for (with a reference):
// ZY_E_FAIL for a word that names no member.
ZyResult memberKeyOf(u32 memberWord, ZytScript* code, MessageType** out);

}  // namespace Zy
