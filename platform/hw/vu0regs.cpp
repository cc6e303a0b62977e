/*
 * Zeroes the register file, sets VF00's w to one and hands out the shared instance.
 */
#include "hw/vu0regs.h"

#include <cstring>

namespace Hw {

void Vu0Registers::reset() {
  std::memset(m_vf, 0, sizeof(m_vf));
  std::memset(m_vi, 0, sizeof(m_vi));
  m_vf[0][3] = 1.0f;
}

Vu0Registers& vu0Registers() {
  static Vu0Registers s_registers;
  return s_registers;
}

}  // namespace Hw
