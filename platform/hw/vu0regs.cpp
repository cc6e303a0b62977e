#include "hw/vu0regs.h"

#include <cstring>

namespace Hw {

void Vu0Registers::reset() {
  std::memset(m_vf, 0, sizeof(m_vf));
  std::memset(m_vi, 0, sizeof(m_vi));
  m_vf[0][3] = 1.0f;
}

void Vu0Registers::setVf(int index, const float lanes[4]) {
  setVf(index, lanes[0], lanes[1], lanes[2], lanes[3]);
}

void Vu0Registers::setVf(int index, float x, float y, float z, float w) {
  index &= VF_COUNT - 1;
  if (index == 0) return;
  m_vf[index][0] = x;
  m_vf[index][1] = y;
  m_vf[index][2] = z;
  m_vf[index][3] = w;
}

float* Vu0Registers::vfMutable(int index) {
  index &= VF_COUNT - 1;
  // VF00 is a constant; hand out a scratch copy so that it stays one.
  static float s_discard[4];
  if (index == 0) return s_discard;
  return m_vf[index];
}

void Vu0Registers::setVi(int index, uint16_t value) {
  index &= VI_COUNT - 1;
  if (index == 0) return;
  m_vi[index] = value;
}

Vu0Registers& vu0Registers() {
  static Vu0Registers s_registers;
  return s_registers;
}

}  // namespace Hw
