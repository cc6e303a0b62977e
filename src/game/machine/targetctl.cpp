/*
 * Keeps a sorted list of which machine of the tree selects which index of the target, and hands
 * out playbacks from it. collectAll walks the tree through the machines' bindings and insert keeps
 * the order, so that arbitrate needs one forward pass. A new list is built aside and swapped in
 * only when complete. Root and records are uncounted pointers, so rebuild must follow a change of
 * the tree, and forgetRoot the end of the root.
 */
#include "game/machine/targetctl.h"

#include "game/machine/machine.h"
#include "utils/allocator.h"

namespace Zy {

ZytTargetController::~ZytTargetController() {
  m_target.reset();
  m_records.clear();
}

ZyResult ZytTargetController::setTarget(AnimationTargetEd* target) {
  if (target == m_target.get()) return ZY_OK;
  Utils::Vector<Record> records;
  if (!collectAll(target, records)) return ZY_E_OUTOFMEMORY;
  m_target.set(target);
  m_records = std::move(records);
  return ZY_OK;
}

void ZytTargetController::rebuild() {
  Utils::Vector<Record> records;
  if (collectAll(m_target.get(), records)) {
    m_records = std::move(records);
    return;
  }
  // Without memory the records of the machines still in the tree stay as
  // they are; those of the others go.
  for (u32 i = m_records.count(); i-- > 0;) {
    // A machine is in the tree when its chain of parents reaches the root. The chain is read here,
    // so recorded machines must still exist.
    const MachineImpl* m = m_records[i].machine;
    while (m && m != m_root) m = m->parentImpl();
    if (!m) m_records.removeAt(i);
  }
}

bool ZytTargetController::collectAll(AnimationTargetEd* target, Utils::Vector<Record>& records) const {
  if (!target || !m_root) return true;
  // A binding refused memory selects nothing: any refusal counts.
  const u32 refused = Utils::Allocator::refusedRequests();
  return collect(target, records, m_root, 0, target->targetCount()) && !Utils::refusedSince(refused);
}

void ZytTargetController::forgetRoot() {
  m_root = nullptr;
  m_records.clear();
}

bool ZytTargetController::collect(AnimationTargetEd* target, Utils::Vector<Record>& records, MachineImpl* machine,
                                  u32 depth, u32 count) const {
  IndexNodeEd* binding = machine->graph()->binding.get();
  // Without a binding neither the machine nor its sub-machines drive.
  if (!binding) return true;
  ComRef<IndexSetEd> set;
  // A failed evaluation selects nothing and leaves out the sub-machines too; collectAll notices
  // afterwards if memory was the cause.
  if (ZY_FAILED(binding->evaluate(target, count, set.out())) || !set) return true;
  const u32 n = set->count();
  for (u32 i = 0; i < n; ++i)
    if (!insert(records, Record{set->at(i), depth, machine})) return false;
  for (u32 c = 0; c < machine->childCount(); ++c)
    if (!collect(target, records, machine->childImpl(c), depth + 1, count)) return false;
  return true;
}

bool ZytTargetController::insert(Utils::Vector<Record>& records, const Record& record) {
  // After every record that sorts before or beside it.
  u32 lo = 0, hi = records.count();
  while (lo < hi) {
    const u32 mid = lo + (hi - lo) / 2;
    const Record& r = records[mid];
    // With (index 2, depth 1), (2, 0), (5, 0) in the list, a new (2, 1) goes to position 1: after
    // its equal, before the shallower one.
    const bool before = r.index < record.index || (r.index == record.index && r.depth >= record.depth);
    if (before)
      lo = mid + 1;
    else
      hi = mid;
  }
  return records.insertAt(record, lo);
}

void ZytTargetController::arbitrate() {
  if (!m_target) return;
  const u32 n = m_records.count();
  // Moves forward only, which relies on the sort order. With (3, depth 1, idle) and (3, depth 0,
  // active), index 3 skips the first and takes the second.
  u32 at = 0;
  for (u32 i = 0; i < m_target->targetCount(); ++i) {
    if (at >= n) return;
    while (at < n && m_records[at].index < i) ++at;
    while (at < n && m_records[at].index == i && !m_records[at].machine->isActive()) ++at;
    if (at < n && m_records[at].index == i)
      m_target->setPlayback(i, m_records[at].machine->playback());
    else
      m_target->setPlayback(i, Playback());
  }
}

}  // namespace Zy
