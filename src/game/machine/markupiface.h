// Index selections: the indices of an animation target (the entries of an
// animation bundle, the transforms of a cluster) that a machine drives,
// chosen through markers, small expression trees over them, and the sets
// they evaluate to.
#pragma once

#include "api/apistring.h"
#include "api/handle.h"
#include "com/com.h"
#include "utils/types.h"

namespace Zy {

class Playback;

constexpr Com::Guid CLSID_IndexSetImpl = {0xE21E454B, 0x8CDF, 0x42BD, {0x8A, 0xB5, 0x48, 0xBE, 0x23, 0x9B, 0x92, 0x90}};
constexpr Com::Guid CLSID_IndexMarkupImpl = {0xDA460126, 0x7967, 0x4F49, {0x91, 0xD3, 0x90, 0x40, 0x75, 0xEB, 0xFC, 0x8A}};
constexpr Com::Guid CLSID_CompleteIndexNodeImpl = {0xEB70EC1E, 0x579E, 0x436C, {0xB8, 0xCA, 0xD9, 0xA9, 0xC1, 0xB4, 0xEF, 0x66}};
constexpr Com::Guid CLSID_MarkupIndexNodeImpl = {0x9261EA77, 0x006F, 0x400E, {0xB6, 0x60, 0x99, 0xFF, 0x2B, 0x60, 0x3F, 0x12}};
constexpr Com::Guid CLSID_OperatorIndexNodeImpl = {0x0DAE0491, 0xA1C7, 0x4EFB, {0xB7, 0x67, 0xCD, 0x75, 0xB4, 0x7D, 0x69, 0x44}};
constexpr Com::Guid CLSID_IndexMarkupHelperImpl = {0x00C2545B, 0x4D1E, 0x4F57, {0xA5, 0xF6, 0x5C, 0xE8, 0x46, 0x54, 0x25, 0xAE}};

// Target indices without duplicates, in the order added.
class IndexSetEd : public Com::Unknown {
public:
  static constexpr Com::Guid IID = {0xF9DC8650, 0xF83D, 0x4649, {0xAB, 0x78, 0xE7, 0x4C, 0xFE, 0x90, 0x9F, 0x70}};
  virtual u32 count() = 0;
  // 0xFFFFFFFF outside the set.
  virtual u32 at(u32 i) = 0;
  virtual ZyResult add(u32 index) = 0;

protected:
  ~IndexSetEd() {}
};

// What a markup leaf asks a target for: the indices of a marker.
class IndexMarkerEd : public Com::Unknown {
public:
  static constexpr Com::Guid IID = {0x6EF5AF28, 0x32C2, 0x4BD6, {0x87, 0x82, 0x1A, 0x3E, 0xC4, 0x73, 0xEA, 0x3B}};
  // The marker's index, then (flags bit 0) the indices below it in the
  // target's hierarchy; ZY_E_INVALIDARG and no set for a name without a
  // marker.
  virtual ZyResult markupSet(const char* name, s32 flags, IndexSetEd** out) = 0;

protected:
  ~IndexMarkerEd() {}
};

// The animated thing a machine tree drives, index by index.
class AnimationTargetEd : public IndexMarkerEd {
public:
  static constexpr Com::Guid IID = {0x5B0E7552, 0xDE24, 0x4C2D, {0x98, 0xFC, 0x06, 0xC0, 0xE8, 0xD0, 0xAE, 0x1C}};
  virtual u32 targetCount() = 0;
  // A null playback drives the index with none.
  virtual ZyResult setPlayback(u32 index, const Playback& playback) = 0;

protected:
  ~AnimationTargetEd() {}
};

class IndexNodeEd : public Com::Unknown {
public:
  static constexpr Com::Guid IID = {0x4E16770B, 0x23E2, 0x4788, {0xB6, 0xC0, 0x97, 0x61, 0xBA, 0x08, 0x63, 0xBB}};
  // count: the target's number of indices.
  virtual ZyResult evaluate(IndexMarkerEd* target, u32 count, IndexSetEd** out) = 0;

protected:
  ~IndexNodeEd() {}
};

// Every index of the target.
class CompleteIndexNodeEd : public IndexNodeEd {
public:
  static constexpr Com::Guid IID = {0xBDA5F2AB, 0x0448, 0x4866, {0xB7, 0x70, 0x14, 0xFD, 0xDC, 0x3F, 0x63, 0xFD}};

protected:
  ~CompleteIndexNodeEd() {}
};

// A marker; bracketed, with every index below it.
class MarkupIndexNodeEd : public IndexNodeEd {
public:
  static constexpr Com::Guid IID = {0x9C8A0782, 0x6E1F, 0x470F, {0xB9, 0xAA, 0x49, 0x0D, 0xE4, 0xF3, 0x63, 0xAD}};
  virtual String name() = 0;
  virtual ZyResult setName(const char* name) = 0;
  // Bit 0: bracketed.
  virtual s32 isBracketed() = 0;
  virtual ZyResult setBracketed(s32 flags) = 0;

protected:
  ~MarkupIndexNodeEd() {}
};

// The union (operator 0, or anything but 1) or the difference (1) of its
// two children.
class OperatorIndexNodeEd : public IndexNodeEd {
public:
  static constexpr Com::Guid IID = {0x73D2E31E, 0xCCE2, 0x482F, {0x9A, 0x05, 0x97, 0xAA, 0xA9, 0xAC, 0x2B, 0x45}};
  virtual s32 operatorCode() = 0;
  virtual ZyResult setOperator(s32 op) = 0;
  // i is 0 (left) or 1 (right); another i is refused with ZY_E_INVALIDARG.
  virtual ZyResult child(u32 i, IndexNodeEd** out) = 0;
  virtual ZyResult setChild(u32 i, IndexNodeEd* node) = 0;

protected:
  ~OperatorIndexNodeEd() {}
};

class IndexMarkupIteratorEd : public Com::Unknown {
public:
  static constexpr Com::Guid IID = {0xFEA1A0EB, 0x5B74, 0x4746, {0x91, 0x86, 0x5E, 0x04, 0xFA, 0xC7, 0xBB, 0xC4}};
  virtual String name() = 0;
  virtual u32 index() = 0;
  virtual u32 isValid() = 0;
  virtual ZyResult next() = 0;

protected:
  ~IndexMarkupIteratorEd() {}
};

// Named indices of an animated object, kept as facts in the knowledge base.
class IndexMarkup : public Com::Unknown {
public:
  static constexpr Com::Guid IID = {0x6A5EEAA6, 0x5D7F, 0x44FE, {0xA4, 0x3C, 0x7F, 0x60, 0x84, 0xEF, 0x0D, 0x3C}};
  virtual Object object() = 0;
  virtual ZyResult setObject(const Object& object) = 0;
  virtual Object database() = 0;
  // Where missing marker concepts are created; null: the knowledge base's
  // choice.
  virtual ZyResult setDatabase(const Object& database) = 0;
  // 1 with the index, 0 when there is no such marker.
  virtual u32 findMarker(const char* name, u32* index) = 0;
  virtual ZyResult setMarker(const char* name, u32 index) = 0;
  virtual ZyResult markers(IndexMarkupIteratorEd** out) = 0;

protected:
  ~IndexMarkup() {}
};

class IndexMarkupEd : public IndexMarkup {
public:
  static constexpr Com::Guid IID = {0x73B5EEF7, 0x1DA0, 0x478A, {0x80, 0xDE, 0xE0, 0x50, 0x62, 0xD3, 0x2C, 0xD3}};

protected:
  ~IndexMarkupEd() {}
};

// Finds the indices below an index in a target's hierarchy.
class IndexMarkupHelperEd : public Com::Unknown {
public:
  static constexpr Com::Guid IID = {0xBE37775E, 0x1A94, 0x492E, {0xBB, 0xBC, 0x0F, 0x1A, 0x82, 0x95, 0x96, 0x60}};
  // cluster: a Zy::Cluster.
  virtual ZyResult addTransformDescendants(const Object& cluster, u32 start, IndexSetEd* set) = 0;
  // bundle: a Zy::AnimationBundle.
  virtual ZyResult addEntryDescendants(const Object& bundle, u32 start, IndexSetEd* set) = 0;

protected:
  ~IndexMarkupHelperEd() {}
};

}  // namespace Zy
