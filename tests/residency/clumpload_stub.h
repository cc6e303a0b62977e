// A load running a clump into a cell, as the world sees it while the
// residency's clump load runs: the world pins dependents for the cell.
#pragma once

#include "world/reslink.h"

class ClumpLoad : public World::ZytCurrentLoad {
public:
  explicit ClumpLoad(const ZytOIDRefBase& cell) : m_cell(cell) {}
  ZytOIDRef<> object() override { return ZytOIDRef<>(); }
  ZytOIDRef<> owner() override { return ZytOIDRef<>(); }
  ZytOIDRef<> clumpDestination() override { return m_cell; }

private:
  ZytOIDRef<> m_cell;
};
