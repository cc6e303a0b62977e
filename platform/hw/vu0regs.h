// Host model of the VU0 register file: 32 vector float registers of four
// lanes (x, y, z, w) and 16 integer registers. As on the unit, VF00 reads
// (0, 0, 0, 1) and VI00 reads 0 whatever is written to them.
#pragma once

#include <cstdint>

namespace Hw {

class Vu0Registers {
public:
  static const int VF_COUNT = 32;
  static const int VI_COUNT = 16;

  Vu0Registers() { reset(); }

  // Every register zero except the constants of VF00.
  void reset();

  // Lanes of a vector float register; writes to VF00 are dropped.
  const float* vf(int index) const { return m_vf[index & (VF_COUNT - 1)]; }
  void setVf(int index, const float lanes[4]) { setVf(index, lanes[0], lanes[1], lanes[2], lanes[3]); }
  void setVf(int index, float x, float y, float z, float w) {
    index &= VF_COUNT - 1;
    if (index == 0) return;
    m_vf[index][0] = x;
    m_vf[index][1] = y;
    m_vf[index][2] = z;
    m_vf[index][3] = w;
  }
  // Direct access for the register-resident values of the macro-mode code;
  // VF00 hands out a scratch copy, so that it stays a constant.
  float* vfMutable(int index) {
    index &= VF_COUNT - 1;
    return index ? m_vf[index] : m_discard;
  }

  uint16_t vi(int index) const { return m_vi[index & (VI_COUNT - 1)]; }
  void setVi(int index, uint16_t value) {
    index &= VI_COUNT - 1;
    if (index) m_vi[index] = value;
  }

private:
  alignas(16) float m_vf[VF_COUNT][4];
  alignas(16) float m_discard[4];
  uint16_t m_vi[VI_COUNT];
};

// The one VU0 of the machine.
Vu0Registers& vu0Registers();

}  // namespace Hw
