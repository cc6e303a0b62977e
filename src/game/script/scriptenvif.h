// The compile-time scope of a rule script (Zy::ZytScriptEnvironment): the
// names that live in the scope's frame, the link to the enclosing scope,
// the frame's layout figures and the syntax trees of the scripts imported
// into it. Scoping syntax nodes own one each; the checker fills them and
// the code generator reads them.
#pragma once

#include "com/com.h"
#include "utils/zstring.h"

namespace Zy {

class Node;

// One name of a scope: the name, a word the checker keeps with it (its
// static type) and whether name lookups may see it yet.
struct NameRecord {
  Utils::String name;
  s32 word = 0;
  s32 defined = 0;

  bool operator==(const NameRecord& other) const { return name == other.name; }
};

class ZytScriptEnvironment : public Com::Unknown {
public:
  // {93E4417E-E6A4-4AE0-B77D-CAB8AEBE0CDA}
  static constexpr Com::Guid IID = {0x93E4417E, 0xE6A4, 0x4AE0, {0xB7, 0x7D, 0xCA, 0xB8, 0xAE, 0xBE, 0x0C, 0xDA}};

  // The parent with a reference (null when none); 0.
  virtual ZyResult parent(ZytScriptEnvironment** out) const = 0;
  virtual s32 isFunction() const = 0;
  virtual u32 nameCount() const = 0;
  // No range check: callers stay below nameCount.
  virtual NameRecord* nameAt(u32 index) = 0;
  virtual s32 captureStart() const = 0;
  virtual s32 captureCount() const = 0;
  virtual s32 registerCount() const = 0;
  virtual s32 restoreEntry() const = 0;
  virtual ZyResult setParent(ZytScriptEnvironment* parent) = 0;
  virtual ZyResult setFunction(s32 flag) = 0;
  virtual ZyResult setRegisterCount(s32 n) = 0;
  virtual ZyResult setCaptureStart(s32 n) = 0;
  // New records are reset records; dropped ones are released.
  virtual ZyResult setNameCount(u32 n) = 0;
  virtual ZyResult setRestoreEntry(s32 n) = 0;
  // ZY_E_NAME_EXISTS (raised) when a record of that name is there.
  virtual ZyResult addName(const NameRecord& record) = 0;
  // Inserted at capture start + capture count.
  virtual ZyResult addCapture(const NameRecord& record) = 0;
  // Case-sensitive, first match.
  virtual bool findName(const Utils::String& name, u32* index) const = 0;
  // The environment owns the imported trees: a tree replaced or cleared
  // (null) is deleted, and so are all of them with the environment.
  virtual ZyResult setPending(const Utils::String& name, Node* tree) = 0;
  // out may be null; the tree is not handed over.
  virtual bool getPending(const Utils::String& name, Node** out) const = 0;

protected:
  ~ZytScriptEnvironment() {}
};

// Class id of the environment component (module "zuvadodid").
// {235F4685-7ABC-4271-8739-136EECD3DC6C}
constexpr Com::Guid CLSID_ScriptEnvironmentImpl = {
    0x235F4685, 0x7ABC, 0x4271, {0x87, 0x39, 0x13, 0x6E, 0xEC, 0xD3, 0xDC, 0x6C}};

}  // namespace Zy
