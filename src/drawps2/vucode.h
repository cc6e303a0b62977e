// The VU code section: every microcode fragment of the display device, by
// name, with its length in 64-bit instructions and the id under which its
// body runs in the VU (host-layer rule 9). The section's image holds each
// fragment's marker words, one fragment after another; program builders copy
// fragments out of it. The bodies of fragments that read geometry are
// registered by the geometry code under these ids.
#pragma once

#include "hw/vu.h"
#include "utils/types.h"

namespace Draw {

struct Ps2VuFragment {
  const char* name;
  u32 length;  // instructions
  u32 id;      // below 1024
  u32 offset;  // first instruction in the code image
};

// The fragment of that exact name, or null.
const Ps2VuFragment* ps2FindFragment(const char* name);
u32 ps2FragmentCount();
const Ps2VuFragment& ps2FragmentAt(u32 index);
// The code image, ps2CodeImageLength() instructions.
const u64* ps2CodeImage();
u32 ps2CodeImageLength();
// Registers the body of the fragment of that name under its id.
void ps2RegisterStage(const char* name, hw::VuBody body);
// Macro-mode calls of the VU0 skinning program at `dispatch`, one for each
// of count source records (48 bytes, into VF1-VF3), each result (VF6) to
// out: what a vu0CallMicro for each record leaves, with the per-vertex
// stages run straight from the stage in VI12.
void ps2SkinRecords(u32 dispatch, const u8* source, u8* out, u32 count);
// A fragment's instructions inside the image.
inline const u64* ps2FragmentCode(const Ps2VuFragment& f) { return ps2CodeImage() + f.offset; }

}  // namespace Draw
