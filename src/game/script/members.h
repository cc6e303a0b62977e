// Assignment, indexed assignment and member access of the rule language,
// and the member table that names every member and native function.
#pragma once

#include "game/script/ruleif.h"

namespace Zy {

// The member table: its position is a member's index; a null follows the
// last name.
constexpr u32 kMemberCount = 365;
// The order is a contract: member words carry these positions and MemberIndex repeats some of them
// as numbers, so a name put in the middle shifts the ones after it. kMemberCount must grow with
// the table. If it is larger than the number of names, the spare entries become null and the name
// searches would read through them; if too small, the initialiser does not fit and compilation
// fails.
inline constexpr const char* memberTable[kMemberCount + 1] = {
    "count", "x", "y", "z", "w", "time", "endTime", "startTime", "duration", "terminated", "isZero", "modulus",
    "length", "lengthSquared", "setNormalTo", "distanceTo", "distanceToSquared", "scaleTo", "equals", "clamp",
    "normalize", "zero", "add", "sub", "cross", "product", "dot", "negate", "isIdentity", "up", "direction",
    "invert", "axis", "angle", "addRotation", "setRotation", "setIdentity", "mult", "imult", "equal", "rotate",
    "inverseRotate", "keys", "values", "items", "enabled", "execution", "executionMaximum", "locate",
    "destroy", "type", "name", "position", "orientation", "setPosition", "setOrientation", "zone", "root",
    "parent", "setParent", "group", "setGroup", "geom", "setGeom", "visible", "setVisible", "intersectable",
    "setIntersectable", "collidee", "setCollidee", "collider", "setCollider", "boundsEvent", "setBoundsEvent",
    "lightable", "setLightable", "disabled", "setDisabled", "resetBox", "inScope", "color", "radius",
    "intensityR", "intensityO", "minAngle", "maxAngle", "setColor", "setRadius", "setIntensityR",
    "setIntensityO", "setMinAngle", "setMaxAngle", "setOverride", "removeOverride", "clearOverrides", "fogEnd",
    "fogStart", "fogColor", "fogging", "skyBox", "skyBoxLighting", "sceneAmbient", "lightCount",
    "lightDirection", "lightColor", "ambientSound", "audioEffect", "setFogEnd", "setFogStart", "setFogColor",
    "setFogging", "setSkyBox", "setSkyBoxLighting", "setSceneAmbient", "setLightCount", "setLight",
    "setAmbientSound", "setAudioEffect", "environment", "setEnvironment", "volume", "fadeIn", "fadeOut",
    "playing", "setVolume", "setFade", "play", "stop", "falloff", "range", "effectOverride", "setFalloff",
    "setRange", "setEffectOverride", "sound", "multiChannel", "setMultiChannel", "children", "instances",
    "scale", "scaleVec", "setScale", "velocity", "setVelocity", "diskSize", "memorySize", "generation",
    "isPersistent", "resident", "adviseResidency", "assets", "addAsset", "removeAsset", "rename", "isValue",
    "object", "valueAsInt", "valueAsFloat", "valueAsDouble", "valueAsText", "addParent", "let", "refute",
    "isa", "box", "startColor", "endColor", "colorInterpType", "colorCountType", "colorLoop", "texture",
    "rows", "columns", "startFrame", "endFrame", "frameInterpType", "frameCountType", "frameLoop",
    "restitution", "mass", "resist1", "resist2", "springStiffness", "collide", "blend", "setStartColor",
    "setEndColor", "setColorInterpType", "setColorCountType", "setColorLoop", "setTexture", "setRows",
    "setColumns", "setStartFrame", "setEndFrame", "setFrameInterpType", "setFrameCountType", "setFrameLoop",
    "setRestitution", "setMass", "setResist1", "setResist2", "setSpringStiffness", "setCollide", "setBlend",
    "size", "clear", "aspectRatio", "setAspectRatio", "createTime", "modifyTime", "mimeType", "majorType",
    "minorType", "truncate", "width", "height", "depth", "clipName", "lodCount", "lodRange",
    "lodTransitionTime", "setLodRange", "setLodTransitionTime", "lod", "addLod", "vertexCount",
    "triangleCount", "wedgeCount", "collideable", "setCollideable", "addRod", "jointCount", "weight",
    "setWeight", "levels", "setLevel", "level", "setFrame", "frame", "camera", "diffuseColor", "ambientColor",
    "specularColor", "emissiveColor", "shininess", "diffuseMap", "specularMap", "useMaterialAmbient",
    "useMaterialDiffuse", "additiveBlend", "depthWriteDisable", "alphaMask", "setDiffuseMap", "setSpecularMap",
    "setDiffuseColor", "setAmbientColor", "setSpecularColor", "setEmissiveColor", "setShininess",
    "setUseMaterialAmbient", "setUseMaterialDiffuse", "setAdditiveBlend", "setDepthWriteDisable",
    "setAlphaMask", "optimize", "transformCount", "setTransform", "removeTransform", "geoms", "remove",
    "fxSource", "generationRate", "overrideGenRate", "setGenerationRate", "setOverrideGenRate", "gravity",
    "fxClassSequence", "setGravity", "setFxClassSequence", "locationRange", "velocityRange", "worldVelocity",
    "addEmitterVelocity", "setLocationRange", "setVelocityRange", "setWorldVelocity", "setAddEmitterVelocity",
    "locationDist", "setLocationDist", "velocityDist", "setVelocityDist", "frontClip", "farClip",
    "setFrontClip", "setFarClip", "normal", "getVertices", "setPolygon", "neighbour", "neighbourName",
    "active", "loadThrough", "setNeighbour", "setNeighbourName", "setActive", "setLoadThrough", "effect",
    "setEffect", "floatEffectParameter", "setFloatEffectParameter", "intEffectParameter",
    "setIntEffectParameter", "rotation", "rotationAxis", "setRotationAxis", "playbackTrackOffset",
    "createCopy", "ancestor", "shader", "familyName", "styleName", "ascender", "descender", "setFamilyName",
    "setStyleName", "setAscender", "setDescender", "setHeight", "setShader", "geomCount", "transitionTime",
    "setTransitionTime", "addGeom", "trackCount", "segmentCount", "open", "close", "addKey", "trackSize",
    "quaternionTrack", "setQuaternionTrack", "removeKey", "value", "addSegment", "knowledge", "fromZone",
    "toZone", "nameCount", "factCount", "entryCount", "copy", "addEntry", "loadAssets", "addLoadAsset",
    "removeLoadAsset", "relocatable", "setRelocatable", "descendants", "setLowestLoadLevel", "lowestLoadLevel",
    "inputType", "valueType", "speakerType", "setInputType", nullptr,
};

namespace detail {
// Written out as a loop because std::strcmp cannot be used in a constant expression here. It stops
// at the first difference or at the end of a, so neither string is read past its terminator.
constexpr bool sameName(const char* a, const char* b) {
  while (*a && *a == *b) ++a, ++b;
  // Equal characters at the stop mean that both strings ended together: "set" against "setLod"
  // stops at the terminator and 'L' and is false.
  return *a == *b;
}
}  // namespace detail

// The index of a member name at compile time; a name that is not in the
// table does not compile.
constexpr u32 memberIndex(const char* name) {
  // The first match wins: "x" gives 1 and "keys" gives 42.
  for (u32 i = 0; i < kMemberCount; ++i)
    if (detail::sameName(memberTable[i], name)) return i;
  // Reaching a throw stops the evaluation from being constant, which is what rejects an unknown
  // name. In a call evaluated at run time it is an ordinary exception carrying a const char
  // pointer.
  throw "not a member name";
}

// Member indexes with a meaning of their own.
enum MemberIndex : u32 {
  // memberGet and memberSet also compare whole words with 0x10000000, which is this index under
  // the table tag, so the two must stay in step.
  MEMBER_COUNT = 0,
  // x, y, z and w must stay consecutive and in this order, because the component functions use the
  // distance from MEMBER_X as the array position.
  MEMBER_X = 1,
  MEMBER_Y = 2,
  MEMBER_Z = 3,
  // Reaches the fourth component of a quaternion; a vector has three and refuses it.
  MEMBER_W = 4,
  MEMBER_TIME = 5,
  MEMBER_END_TIME = 6,
  MEMBER_START_TIME = 7,
  MEMBER_DURATION = 8,
  // Read from an execution, where it is true once the execution no longer runs.
  MEMBER_TERMINATED = 9,
  // keys, values and items are read from maps, and each read fills a newly made collection.
  MEMBER_KEYS = 42,
  MEMBER_VALUES = 43,
  MEMBER_ITEMS = 44,
  // The three rule members from here on can be both read and assigned, though not with a compound
  // code.
  MEMBER_ENABLED = 45,
  MEMBER_EXECUTION = 46,
  MEMBER_EXECUTION_MAXIMUM = 47,
};

// Changes the target in place; the value may be null.
ZyResult assignVariant(u32 code, ZytVariant* target, ZytVariant* value);
// Container and index must not be null. An index that is itself a collection applies the value at
// each of its positions, skips those that do not fit and leaves outIndex unset. For strings,
// vectors and quaternions both out pointers may be null.
ZyResult indexSet(u32 code, ZytVariant* container, ZytVariant* index, ZytVariant* value, s32* outIndex,
                  s32* outCount);
// Sets out to null before looking at the receiver, and a reference left there belongs to the
// caller. The script may be null as long as the word comes from the member table.
ZyResult memberGet(ZytVariant* receiver, u32 memberWord, ZytScript* code, ZytVariant** out);
// A collection receiver passes the write to its elements and reports ZY_OK even if some of them
// refuse it.
ZyResult memberSet(ZytVariant* receiver, u32 memberWord, ZytScript* code, u32 opCode, ZytVariant* value);
// The component must not be null. The result is ZY_OK for any code, since an unlisted one just
// stores the value.
ZyResult applyAssignmentToFloat(u32 code, float* component, float value);
// A null index is refused; a null outIndex is allowed. The string keeps its length, as one
// existing character is replaced.
ZyResult setStringChar(Utils::String* string, char c, ZytVariant* index, s32* outIndex);
// Finds the position as setStringChar does, then applies the operator to that one float.
ZyResult setVectorComponent(float* components, u32 count, u32 code, ZytVariant* index, s32* outIndex, float value);
// Null properties give ZY_E_INVALIDARG. A plain assignment hands the value to the properties
// unchanged, even when it is null.
ZyResult assignPeerMember(PeerProperties* properties, MessageType* key, u32 code, ZytVariant* value);
// 0 and the index, or ZY_E_INVALIDARG when the name is not a member.
ZyResult nativeIndexByName(const char* name, u32* out);
// Clears out first, refuses an index of 365 or more, and otherwise gives the type interned under
// that member's name, with a reference for the caller.
ZyResult messageTypeOfMember(u32 index, MessageType** out);
// The message type a member word stands for (with a reference):
// ZY_E_FAIL for a word that names no member.
ZyResult memberKeyOf(u32 memberWord, ZytScript* code, MessageType** out);

}  // namespace Zy
