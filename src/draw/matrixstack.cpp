/*
 * Keeps a stack of matrices behind maths-manager handles; the top is either the entry's own matrix
 * or a handle lent by a caller. Copies go through the manager's current matrix, so load, pushLoad,
 * getTop and a push from an own entry replace it. To change the top in place, a caller runs
 * loadTop, works on the manager's matrix and then calls storeTop.
 */
#include "draw/matrixstack.h"

#include "draw/draw.h"
#include "utils/result.h"

namespace Draw {

MatrixStack::MatrixStack() : m_maths(ZyFastMaths::MathsManager::instance()), m_depth(0) {
  for (Entry& e : m_entries) {
    e.own = 0;
    m_maths->allocMatrixHandle(e.own);
    e.external = NO_HANDLE;
  }
  Matrix4 identity;
  Matrix4::setIdentity(identity);
  m_maths->loadMatrix(identity);
  m_maths->storeMatrixHandle(m_entries[0].own);
}

MatrixStack::~MatrixStack() {
  for (Entry& e : m_entries) m_maths->freeMatrixHandle(e.own);
}

u16 MatrixStack::topHandle() const {
  const Entry& top = m_entries[m_depth];
  return top.external != NO_HANDLE ? top.external : top.own;
}

ZyResult MatrixStack::push() {
  if (m_depth >= DEPTH - 1) return Utils::raiseError(E_STACK_FULL);
  const Entry& top = m_entries[m_depth];
  // An own matrix is copied up, so changes to the new top leave the old one alone; a lent handle
  // is only repeated, and both entries then name the same matrix.
  if (top.external == NO_HANDLE) {
    m_maths->loadMatrixHandle(top.own);
    ++m_depth;
    m_maths->storeMatrixHandle(m_entries[m_depth].own);
  } else {
    const u16 external = top.external;
    ++m_depth;
    m_entries[m_depth].external = external;
  }
  return 0;
}

ZyResult MatrixStack::pushLoad(const Matrix4& m) {
  if (m_depth >= DEPTH - 1) return Utils::raiseError(E_STACK_FULL);
  ++m_depth;
  m_entries[m_depth].external = NO_HANDLE;
  m_maths->loadMatrix(m);
  m_maths->storeMatrixHandle(m_entries[m_depth].own);
  return 0;
}

ZyResult MatrixStack::pushHandle(u16 handle) {
  if (m_depth >= DEPTH - 1) return Utils::raiseError(E_STACK_FULL);
  ++m_depth;
  m_entries[m_depth].external = handle;
  return 0;
}

void MatrixStack::load(const Matrix4& m) {
  Entry& top = m_entries[m_depth];
  top.external = NO_HANDLE;
  m_maths->loadMatrix(m);
  m_maths->storeMatrixHandle(top.own);
}

void MatrixStack::loadHandle(u16 handle) { m_entries[m_depth].external = handle; }

ZyResult MatrixStack::pop() {
  if (m_depth == 0) return Utils::raiseError(E_STACK_EMPTY);
  // Entries above the top always carry NO_HANDLE, which push relies on when it fills only the own
  // matrix.
  m_entries[m_depth].external = NO_HANDLE;
  --m_depth;
  return 0;
}

void MatrixStack::getTop(Matrix4& out) {
  m_maths->loadMatrixHandle(topHandle());
  m_maths->storeMatrix(out);
}

void MatrixStack::loadTop() { m_maths->loadMatrixHandle(topHandle()); }

void MatrixStack::storeTop() { m_maths->storeMatrixHandle(topHandle()); }

}  // namespace Draw
