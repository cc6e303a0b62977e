// The built-in members scripts call on values: the object natives (by the
// exact API family of the receiver), the vector, quaternion and collection
// natives, the argument readers they share and the making of results.
#pragma once

#include "api/zy.h"
#include "game/script/variant.h"
#include "maths/color.h"

namespace Zy {

class AudioEffect;
class SimpleSound;

// A member this family does not answer, or an argument count none of its
// forms takes.
constexpr ZyResult ZY_NOT_HANDLED = (ZyResult)0x80000000;

// Argument readers: a null argument reads as the default shown.
bool argBoolean(const Variant* a);             // false
s32 argInteger(const Variant* a);              // 0
float argFloat(const Variant* a);              // 0.0
void argString(const Variant* a, Utils::String& out);  // ""
void argVector(const Variant* a, Vec3f& out);          // (0, 0, 0)
void argQuaternion(const Variant* a, Quat4f& out);     // (0, 0, 0, 0)
// The quaternion reading scaled by 256, each channel held to 0-255:
// channel 0 from z, 1 from y, 2 from x, 3 from w.
Color4b argColor(const Variant* a);  // all channels 0
void argObject(const Variant* a, Object& out);
void argGroup(const Variant* a, Group& out);
void argShader(const Variant* a, Shader& out);
void argSimpleSound(const Variant* a, SimpleSound& out);
void argAudioEffect(const Variant* a, AudioEffect& out);
void argEnvironment(const Variant* a, Environment& out);
void argTexture(const Variant* a, Texture& out);

// Results: a new variant of the kind in *out; ZY_E_OUTOFMEMORY when none
// can be made.
ZyResult putBoolean(Variant** out, bool value);
ZyResult putInteger(Variant** out, s32 value);
ZyResult putFloat(Variant** out, float value);
ZyResult putString(Variant** out, const char* text);
ZyResult putObject(Variant** out, const Object& value);
ZyResult putVector(Variant** out, const Vec3f& value);
ZyResult putQuaternion(Variant** out, const Quat4f& value);
ZyResult putCollection(Variant** out, ZytVariantCollection* collection);

// A collection of object variants, in the list's or the iterator's order
// (the iterator is used up).
ZyResult listToCollection(const List& list, Variant** out);
ZyResult iteratorToCollection(const ObjectIterator& iterator, Variant** out);

// The four families. args holds count borrowed variants (any may be null);
// *out is null on entry and receives the answer when there is one.
ZyResult nativeLibrary(const Object& receiver, u32 member, u32 count, Variant* const* args, Variant** out);
ZyResult vectorNatives(Vec3f* receiver, u32 member, u32 count, Variant* const* args, Variant** out);
ZyResult quaternionNatives(Quat4f* receiver, u32 member, u32 count, Variant* const* args, Variant** out);
ZyResult collectionNatives(ZytVariantCollection* receiver, u32 member, u32 count, Variant* const* args,
                           Variant** out);

}  // namespace Zy
