// The VU1 stages that run without geometry: sending GS register packets,
// taking the texture state and ending a program. Their bodies stand for the
// microcode on the host; the VU model runs them where MSCAL points.
#include <cstring>

#include "draw/ps2/vucode.h"
#include "hw/vu.h"
#include "utils/types.h"

namespace Draw {

namespace {

// VU1 data memory: the output double-buffer registers and the two
// texture-state blocks.
constexpr u32 OUTPUT_A = 86;  // {base 348, 338, next pointer, kick flag}
constexpr u32 OUTPUT_B = 87;  // {base 686, 169, batch pointer, current buffer}
constexpr u32 TEXSTATE = 74;  // 74-79 context 1, 80-85 context 2
constexpr u32 TEXSTATE_QWORDS = 12;

// q0.x groups of four quadwords, q0.y single quadwords, then a GS packet:
// copied into the current output buffer and sent. Every packet is sent,
// and the two output buffers take turns.
hw::VuStep setGsRegisters(hw::Vu& vu) {
  const u32 top = vu.top();
  const u32* head = vu.word(top);
  const u32 n = head[0] * 4 + head[1];
  u32* a = vu.word(OUTPUT_A);
  u32* b = vu.word(OUTPUT_B);
  const u32 out = b[3];
  vu.check(top + 1, n, "set_gs_registers input");
  vu.check(out, n, "set_gs_registers output");
  // A long packet in the upper input buffer reaches into output buffer A.
  std::memmove(vu.word(out), vu.word(top + 1), (size_t)n * 16);
  if (n) vu.xgkick(out);
  if (a[3] == 0) {
    a[3] = 1;
    b[3] = b[0];
  } else {
    a[3] = 0;
    b[3] = a[0];
  }
  return hw::VuStep::end();
}

// The two 6-quadword texture-state blocks after the count at TOP.
hw::VuStep setupTexstate(hw::Vu& vu) {
  const u32 top = vu.top();
  vu.check(top + 1, TEXSTATE_QWORDS, "setup_texstate input");
  std::memcpy(vu.word(TEXSTATE), vu.word(top + 1), TEXSTATE_QWORDS * 16);
  return hw::VuStep::end();
}

hw::VuStep terminate(hw::Vu&) { return hw::VuStep::end(); }

struct Registrar {
  Registrar() {
    add("set_gs_registers", setGsRegisters);
    add("setup_texstate", setupTexstate);
    add("terminate_vu1", terminate);
  }
  static void add(const char* name, hw::VuBody body) {
    const Ps2VuFragment* f = ps2FindFragment(name);
    if (f) hw::vuRegisterFragment(f->id, f->name, f->length, body);
  }
} g_registrar;

}  // namespace

}  // namespace Draw
