// The target controller of a machine tree: decides, index by index of the
// animation target, which machine's playback drives it (the deepest active
// machine whose binding selects the index).
#pragma once

#include "game/machine/machcom.h"
#include "game/machine/markupiface.h"
#include "utils/object.h"
#include "utils/vector.h"

namespace Zy {

class MachineImpl;

class ZytTargetController : public Utils::Object {
public:
  // root: not counted.
  explicit ZytTargetController(MachineImpl* root) : m_root(root) {}
  ~ZytTargetController() override;

  MachineImpl* root() const { return m_root; }
  AnimationTargetEd* target() const { return m_target.get(); }
  // The same target again keeps the records; another replaces them.
  // Without memory for them ZY_E_OUTOFMEMORY, target and records as they
  // were.
  ZyResult setTarget(AnimationTargetEd* target);
  // Hands each index the playback of its machine.
  void arbitrate();
  // The tree changed under the records: they are collected again, so that
  // none names a machine that left the tree (without memory, only those
  // records go).
  void rebuild();
  // The root is going away: the controller forgets it and its records.
  void forgetRoot();

  struct Record {
    u32 index;
    u32 depth;
    MachineImpl* machine;  // not counted
  };
  u32 recordCount() const { return m_records.count(); }
  const Record& record(u32 i) const { return m_records[i]; }

private:
  // The records of the target, into records; false without memory.
  bool collectAll(AnimationTargetEd* target, Utils::Vector<Record>& records) const;
  bool collect(AnimationTargetEd* target, Utils::Vector<Record>& records, MachineImpl* machine, u32 depth,
               u32 count) const;
  // Ascending index; deeper first; then in the order inserted.
  static bool insert(Utils::Vector<Record>& records, const Record& record);

  MachineImpl* m_root;
  ComRef<AnimationTargetEd> m_target;
  Utils::Vector<Record> m_records;
};

}  // namespace Zy
