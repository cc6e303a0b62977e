/*
 * Turns a fixed table of fragment names and lengths into the fragment descriptors and the code
 * image, and answers lookups by name or index. A fragment's id and image offset both follow from
 * its place in the table, and the marker words in the image carry the same id, which is how a body
 * registered by name is tied to the code that program builders copy. Every lookup goes through one
 * lazily built object, so the stage registrars of other source files can call in during static
 * initialisation, whatever order those files are initialised in.
 */
#include "drawps2/vucode.h"

#include <cstring>

#include "hw/vu.h"

namespace Draw {

namespace {

// One table row. The length decides how many image words the fragment takes and so shifts the
// offset of every later row; inserting or reordering rows also changes ids.
struct Entry {
  const char* name;
  u32 length;
};

// In section order: lighting, primitive, static, skinning, particles.
// "terminate_vu1" ends both the lighting and the static programs.
constexpr Entry kSection[] = {
    {"get_buffer_addresses", 10},
    {"check_visibility_lit_setup", 10},
    {"check_visibility_nonlit_setup", 6},
    {"check_visibility_bf_cull", 47},
    {"check_visibility_guardband", 72},
    {"transform_to_eyespace", 26},
    {"transform_to_eyespace_renormalize", 48},
    {"reflect_eye_infinite", 16},
    {"reflect_eye_local", 63},
    {"initialise_lighting", 4},
    {"directional_diff", 52},
    {"point_diff_loop", 102},
    {"spot_diff_loop", 77},
    {"dir_diff_spec_loop", 70},
    {"point_diff_spec_loop", 103},
    {"spot_diff_spec_loop", 79},
    {"check_for_specular", 12},
    {"color4b_to_float", 22},
    {"color4b_to_final", 22},
    {"write_white_colour_finalise", 12},
    {"finalise_vertex_colour", 24},
    {"modulate_material_1", 13},
    {"modulate_material_2", 9},
    {"modulate_material_3", 6},
    {"modulate_material_load_ldiff", 1},
    {"modulate_material_nullify_ldiff", 1},
    {"material_ambient", 1},
    {"override_ambient", 1},
    {"material_emissive", 1},
    {"override_emissive", 1},
    {"material_diffuse", 1},
    {"override_diffuse", 1},
    {"begin_fog_linear", 7},
    {"fog_linear", 25},
    {"setup_mipmap_lod_offset", 16},
    {"texture_transform", 26},
    {"load_projection_matrix", 4},
    {"projection_matrix_override", 2},
    {"setup_diffuse_render", 9},
    {"setup_indexed_diffuse_render", 9},
    {"terminate_vu1", 2},
    {"noclip_transform_vertices", 55},
    {"clipped_transform_vertices", 29},
    {"noclip_build_line", 82},
    {"clipped_build_line", 98},
    {"noclip_build_index_line", 64},
    {"clipped_build_index_line", 95},
    {"noclip_build_tri", 99},
    {"clipped_build_tri", 125},
    {"noclip_build_index_tri", 149},
    {"clipped_build_index_tri", 212},
    {"setup_clipper_index_tri", 91},
    {"noclip_build_quad", 105},
    {"clipped_build_quad", 130},
    {"noclip_build_index_quad", 97},
    {"clipped_build_index_quad", 123},
    {"setup_clipper_index_quad", 2},
    {"noclip_build_tristrip", 2},
    {"clipped_build_tristrip", 2},
    {"noclip_build_index_tristrip", 2},
    {"clipped_build_index_tristrip", 2},
    {"setup_clipper_index_tristrip", 2},
    {"noclip_build_tri_rh", 99},
    {"clipped_build_tri_rh", 125},
    {"noclip_build_quad_rh", 105},
    {"clipped_build_quad_rh", 130},
    {"noclip_build_tristrip_rh", 2},
    {"clipped_build_tristrip_rh", 2},
    {"noclip_build_index_tri_rh", 149},
    {"clipped_build_index_tri_rh", 212},
    {"noclip_build_index_quad_rh", 97},
    {"clipped_build_index_quad_rh", 122},
    {"noclip_build_index_tristrip_rh", 2},
    {"clipped_build_index_tristrip_rh", 2},
    {"clip_polygon_2pass", 202},
    {"clip_line_to_plane_2pass", 43},
    {"generate_clip_flags_2pass", 55},
    {"copy_static_data", 36},
    {"setup_vu_lights", 54},
    {"set_gs_registers", 35},
    {"set_model_matrix", 56},
    {"set_nonlit_model_matrix", 45},
    {"set_particle_matrices", 54},
    {"setup_texstate", 21},
    {"transformskin", 2},
    {"transformskin_2_initialise", 8},
    {"transformskin_2_process_vertex0", 29},
    {"transformskin_2_process_vertex1", 29},
    {"transformskin_4_initialise", 10},
    {"transformskin_4_process_vertex0", 41},
    {"transformskin_4_process_vertex1", 41},
    {"particlepipe_fullbuffer", 106},
    {"particlepipe_fog_fullbuffer", 121},
};

// 93 rows, so ids run from 100 to 192, within the limit of 1024 that Ps2VuFragment states.
constexpr u32 kCount = sizeof(kSection) / sizeof(kSection[0]);
// Fragment ids start here, leaving the low ids to tests of the VU model.
constexpr u32 kFirstId = 100;

// Evaluated at compile time, because the sum is the bound of the image array.
constexpr u32 sectionLength() {
  u32 n = 0;
  for (const Entry& e : kSection) n += e.length;
  return n;
}
constexpr u32 kLength = sectionLength();

struct Section {
  Ps2VuFragment fragments[kCount];
  u64 image[kLength];

  // Walks the table once with a running offset: row 0 gets id 100 and offset 0, row 1 id 101 and
  // offset 10, row 2 id 102 and offset 20, row 3 offset 26. The offset ends at kLength, as both
  // add up the same lengths, so the image is filled exactly.
  Section() {
    u32 offset = 0;
    for (u32 i = 0; i < kCount; ++i) {
      const Entry& e = kSection[i];
      fragments[i] = Ps2VuFragment{e.name, e.length, kFirstId + i, offset};
      // Each word is made from the fragment's id, the instruction's index within the fragment and
      // the fragment's length; for row 1 that fills image words 10 to 19 with indices 0 to 9.
      for (u32 k = 0; k < e.length; ++k) image[offset + k] = hw::vuMarkerWord(kFirstId + i, k, e.length);
      offset += e.length;
    }
  }
};

// The local static is built on the first call and lives until the program ends, so the pointers
// and references handed out below stay valid.
const Section& section() {
  static const Section s;
  return s;
}

}  // namespace

// A linear, case-sensitive search that returns the first match; a null name answers null.
const Ps2VuFragment* ps2FindFragment(const char* name) {
  if (!name) return nullptr;
  for (const Ps2VuFragment& f : section().fragments)
    if (std::strcmp(f.name, name) == 0) return &f;
  return nullptr;
}

// A name that is not in the table is ignored without a report, so a misspelt stage name leaves its
// body unregistered.
void ps2RegisterStage(const char* name, hw::VuBody body) {
  const Ps2VuFragment* f = ps2FindFragment(name);
  if (f) hw::vuRegisterFragment(f->id, f->name, f->length, body);
}

u32 ps2FragmentCount() { return kCount; }
// An index past the end answers the first fragment, so callers must bound their loops by
// ps2FragmentCount().
const Ps2VuFragment& ps2FragmentAt(u32 index) { return section().fragments[index < kCount ? index : 0]; }
const u64* ps2CodeImage() { return section().image; }
u32 ps2CodeImageLength() { return kLength; }

}  // namespace Draw
