#include "game/machine/targetctl.h"

#include "game/machine/machine.h"

namespace Zy {

ZytTargetController::~ZytTargetController() {
  m_target.reset();
  m_records.clear();
}

ZyResult ZytTargetController::setTarget(AnimationTargetEd* target) {
  if (target == m_target.get()) return ZY_OK;
  m_target.set(target);
  rebuild();
  return ZY_OK;
}

void ZytTargetController::rebuild() {
  m_records.clear();
  if (m_target && m_root) collect(m_root, 0, m_target->targetCount());
}

void ZytTargetController::forgetRoot() {
  m_root = nullptr;
  m_records.clear();
}

void ZytTargetController::collect(MachineImpl* machine, u32 depth, u32 count) {
  IndexNodeEd* binding = machine->graph()->binding.get();
  // Without a binding neither the machine nor its sub-machines drive.
  if (!binding) return;
  ComRef<IndexSetEd> set;
  if (ZY_FAILED(binding->evaluate(m_target.get(), count, set.out())) || !set) return;
  const u32 n = set->count();
  for (u32 i = 0; i < n; ++i) insert(Record{set->at(i), depth, machine});
  for (u32 c = 0; c < machine->childCount(); ++c) collect(machine->childImpl(c), depth + 1, count);
}

void ZytTargetController::insert(const Record& record) {
  // After every record that sorts before or beside it.
  u32 lo = 0, hi = m_records.count();
  while (lo < hi) {
    const u32 mid = lo + (hi - lo) / 2;
    const Record& r = m_records[mid];
    const bool before = r.index < record.index || (r.index == record.index && r.depth >= record.depth);
    if (before)
      lo = mid + 1;
    else
      hi = mid;
  }
  m_records.insertAt(record, lo);
}

void ZytTargetController::arbitrate() {
  if (!m_target) return;
  const u32 n = m_records.count();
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
