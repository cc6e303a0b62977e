// The VU1 primitive program: transforms a batch's vertices to clip space,
// assembles lines, triangles or quads into GIF packets (first pass in GS
// context 1, a second pass in context 2 for a second texture layer) and
// kicks them. The clipped variants send primitives that reach past the
// guard band or the near or far plane through the clipper of the static
// program, which cuts them to the guard volume and draws them as fans.
// Lit geometry is culled by its winding on screen: the plain stages keep
// clockwise primitives, their _rh twins counter-clockwise ones.
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "drawps2/vu1stage.h"

namespace Draw {
namespace vu1 {

namespace {

using hw::Vu;
using hw::VuStep;
using namespace hw;

// Outcodes: the guard volume (x, y within the guard band, z within the near
// and far planes), and x and y against the view volume.
enum : u32 {
  G_X_HI = 1, G_X_LO = 2, G_Y_HI = 4, G_Y_LO = 8, Z_FAR = 16, Z_NEAR = 32,
  V_X_HI = 64, V_X_LO = 128, V_Y_HI = 256, V_Y_LO = 512,
  GUARD_BITS = 63,
  VIEW_BITS = V_X_HI | V_X_LO | V_Y_HI | V_Y_LO | Z_FAR | Z_NEAR,
};

// Lines, triangles, quads: indices a primitive.
enum Shape { LINE = 2, TRIANGLE = 3, QUAD = 4 };

u32 outcode(Vf4 c, Vf4 guard) {
  const float w = c[3], gx = vuMul1(guard[2], w), gy = vuMul1(guard[3], w);
  u32 code = 0;
  if (c[0] > gx) code |= G_X_HI;
  if (c[0] < -gx) code |= G_X_LO;
  if (c[1] > gy) code |= G_Y_HI;
  if (c[1] < -gy) code |= G_Y_LO;
  if (c[2] > w) code |= Z_FAR;
  if (c[2] < -w) code |= Z_NEAR;
  if (c[0] > w) code |= V_X_HI;
  if (c[0] < -w) code |= V_X_LO;
  if (c[1] > w) code |= V_Y_HI;
  if (c[1] < -w) code |= V_Y_LO;
  return code;
}

// Clip-space position to 6.xyz and 5.z, the outcode to 5.x.
void transformVertices(Vu& vu, bool codes) {
  const u32 n = batchVertices(vu);
  checkVertices(vu, n, "transform_vertices");
  Vf4 clip[4];
  loadMatrix(vu, MODEL_CLIP, clip);
  const Vf4 guard = load(vu, GUARD);
  u32(*const in)[4] = vu.data() + vertexAddress(vu, 0, 0);
  for (u32 i = 0; i < n; ++i) {
    u32(*const v)[4] = in + 4 * i;
    const Vf4 c = vuClean4(vuTransform4(xyz(vuLoadRaw4(v[V_POSITION]), 1.0f), clip));
    u32* normal = v[V_NORMAL];
    u32* colour = v[V_COLOUR];
    const float w = c[3];
    std::memcpy(normal, &c, 12);
    std::memcpy(&colour[2], &w, 4);
    if (codes) colour[0] = outcode(c, guard);
  }
}

// What a build stage works from.
struct Batch {
  u32 n, primitives;
  Shape shape;
  bool indexed;
  float biasU, biasV;
  Vf4 viewport[4];
  // 0 no culling, 1 keep clockwise, -1 keep counter-clockwise.
  s32 winding;
};

Batch batchOf(Vu& vu, Shape shape, bool indexed, s32 winding) {
  Batch b;
  b.n = batchVertices(vu);
  b.primitives = batchPrimitives(vu);
  b.shape = shape;
  b.indexed = indexed;
  const Vf4 bias = load(vu, vu.top() + 1);
  b.biasU = bias[0];
  b.biasV = bias[1];
  loadMatrix(vu, VIEWPORT, b.viewport);
  b.winding = vu.regs().vi(VI_CULL) ? winding : 0;
  checkVertices(vu, b.n, "build");
  if (indexed) vu.check(vu.top() + IN_INDICES, b.primitives, "build indices");
  return b;
}

// The batch-local vertex numbers of primitive p; false when one is out of
// the batch.
bool primitiveVertices(Vu& vu, const Batch& b, u32 p, u32 out[4]) {
  for (u32 j = 0; j < (u32)b.shape; ++j) {
    out[j] = b.indexed ? vu.word(vu.top() + IN_INDICES + p)[j] >> 2 : p * (u32)b.shape + j;
    if (out[j] >= b.n || out[j] >= (u32)MAX_VERTICES) return false;
  }
  return true;
}

// A vertex between the stages: clip position, texture coordinates, colour, fog.
struct ClipVertex {
  Vf4 position;
  float u, v;
  Vf4 colour;
  float fog;
};

// The clip position and the final colour were stored by this program's
// stages; texture coordinates and fog are cleaned on their way out.
// The batch's vertices are checked (batchOf), i is one of them.
ClipVertex vertexOf(Vu& vu, const Batch& b, u32 i) {
  u32(*const q)[4] = vu.data() + vertexAddress(vu, i, 0);
  const Vf4 colourIn = vuLoadRaw4(q[V_COLOUR]);
  const Vf4 normal = vuLoadRaw4(q[V_NORMAL]);
  const Vf4 position = vuLoadRaw4(q[V_POSITION]);
  ClipVertex v;
  v.position = Vf4{normal[0], normal[1], normal[2], colourIn[2]};
  v.u = vuAdd1(position[3], b.biasU);
  v.v = vuAdd1(normal[3], b.biasV);
  v.colour = vuLoadRaw4(q[V_FINAL]);
  v.fog = colourIn[3];
  return v;
}

GsVertex gsVertex(const ClipVertex& c, const Batch& b) {
  const Screen s = project(c.position, b.viewport);
  GsVertex v;
  // u, v and q are clean (results of the scalar operations): vuMul1 of
  // each by q is one cleaning of the product.
  const Vf4 stq = vuClean4(Vf4{c.u, c.v, s.q, 0} * Vf4{s.q, s.q, 1, 1});
  v.s = stq[0];
  v.t = stq[1];
  v.q = stq[2];
  gsColour(c.colour, c.fog, v);
  v.x = s.x;
  v.y = s.y;
  v.z = s.z;
  return v;
}

// Twice the signed area on screen (y down): positive when clockwise.
s64 screenArea(const GsVertex* v, u32 n) {
  s64 area = 0;
  for (u32 i = 0; i < n; ++i) {
    const GsVertex& a = v[i];
    const GsVertex& c = v[(i + 1) % n];
    area += (s64)a.x * (s64)c.y - (s64)c.x * (s64)a.y;
  }
  return area;
}

bool keeps(const Batch& b, const GsVertex* v, u32 n) {
  if (!b.winding || n < 3) return true;
  const s64 area = screenArea(v, n);
  return b.winding > 0 ? area > 0 : area < 0;
}

// Writes GIF packets into the output buffers, kicking one when it is full
// and at the end.
class PacketWriter {
public:
  explicit PacketWriter(Vu& vu) : m_vu(vu) { restart(); }
  // Room for a tag and count vertex quadwords; kicks what is there first
  // when they do not fit.
  u32* tag(const u32* tmpl, u32 nloop, u32 vertexQwords) {
    if (m_at + 1 + vertexQwords > m_start + OUTPUT_QWORDS) flush();
    u32* t = m_vu.word(m_at);
    writeTag(t, tmpl, nloop, false);
    m_lastTag = m_at;
    ++m_at;
    return t;
  }
  void vertex(const GsVertex& v) {
    m_vu.check(m_at, 3, "GIF packet");
    writeVertex(m_vu.word(m_at), v);
    m_at += 3;
  }
  void flush() {
    if (m_lastTag != NONE) {
      m_vu.word(m_lastTag)[0] |= 0x8000u;
      m_vu.xgkick(m_start);
      switchOutput(m_vu);
    }
    restart();
  }

private:
  enum : u32 { NONE = 0xFFFFFFFFu };
  void restart() {
    m_start = m_at = outputBuffer(m_vu);
    m_vu.check(m_start, OUTPUT_QWORDS, "output buffer");
    m_lastTag = NONE;
  }
  Vu& m_vu;
  u32 m_start, m_at, m_lastTag;
};

bool hasTexState(Vu& vu, u32 address) {
  const u32* q = vu.word(address);
  return q[0] | q[1] | q[2] | q[3];
}

// The packets of a list of primitives (each given by its GS vertices, in
// the order the shape draws them), in both passes.
struct Emitted {
  GsVertex v[4];
};

void writePass(PacketWriter& out, const u32* tmpl, Shape shape, const Emitted* prims, u32 count) {
  if (!count) return;
  if (shape == QUAD) {
    // One strip of four each: 0, 1, 3, 2.
    for (u32 p = 0; p < count; ++p) {
      out.tag(tmpl, 4, 12);
      static const u32 kOrder[4] = {0, 1, 3, 2};
      for (u32 k : kOrder) out.vertex(prims[p].v[k]);
    }
    return;
  }
  const u32 per = (u32)shape;
  for (u32 done = 0; done < count;) {
    const u32 room = ((u32)OUTPUT_QWORDS - 1) / (3 * per);
    const u32 chunk = count - done < room ? count - done : room;
    out.tag(tmpl, chunk, 3 * per * chunk);
    for (u32 p = done; p < done + chunk; ++p)
      for (u32 k = 0; k < per; ++k) out.vertex(prims[p].v[k]);
    done += chunk;
  }
}

// Both passes: the first in context 1 after its texture state, the second
// (a second texture layer) in context 2 after its own. write(out, tag)
// writes one pass.
template <class Write>
void emitPasses(Vu& vu, const u32* firstTag, const u32* secondTag, Write write) {
  PacketWriter out(vu);
  if (tagTextured(firstTag) && hasTexState(vu, TEXSTATE_FIRST)) vu.xgkick(TEXSTATE_FIRST);
  write(out, firstTag);
  out.flush();
  if (!tagTextured(secondTag)) return;
  if (hasTexState(vu, TEXSTATE_SECOND)) vu.xgkick(TEXSTATE_SECOND);
  write(out, secondTag);
  out.flush();
}

void emitPrimitives(Vu& vu, Shape shape, const Emitted* prims, u32 count, const u32* firstTag, const u32* secondTag) {
  if (!count) return;
  emitPasses(vu, firstTag, secondTag,
             [&](PacketWriter& out, const u32* tag) { writePass(out, tag, shape, prims, count); });
}

enum { MAX_PRIMITIVES = 31 };

// Builds the batch's primitives: those inside the guard volume are drawn,
// those that reach past it (clipped builds) are left to the clipper, marked
// in CLIP_STATE. Answers whether any were.
bool build(Vu& vu, Shape shape, bool indexed, bool clipped, s32 winding) {
  const Batch b = batchOf(vu, shape, indexed, winding);
  Emitted prims[MAX_PRIMITIVES];
  // Each vertex projected once, when a primitive first needs it.
  GsVertex projected[MAX_VERTICES];
  bool done[MAX_VERTICES] = {};
  u32 count = 0, crossing = 0;
  const u32 total = b.primitives < (u32)MAX_PRIMITIVES ? b.primitives : (u32)MAX_PRIMITIVES;
  for (u32 p = 0; p < total; ++p) {
    u32 idx[4];
    if (!primitiveVertices(vu, b, p, idx)) continue;
    if (clipped) {
      u32 all = ~0u, any = 0;
      for (u32 j = 0; j < (u32)shape; ++j) {
        const u32 code = vu.word(vertexAddress(vu, idx[j], V_COLOUR))[0];
        all &= code;
        any |= code;
      }
      if (all & VIEW_BITS) continue;
      if (any & GUARD_BITS) {
        crossing |= 1u << p;
        continue;
      }
    }
    Emitted& e = prims[count];
    for (u32 j = 0; j < (u32)shape; ++j) {
      const u32 i = idx[j];
      if (!done[i]) {
        projected[i] = gsVertex(vertexOf(vu, b, i), b);
        done[i] = true;
      }
      e.v[j] = projected[i];
    }
    if (keeps(b, e.v, (u32)shape)) ++count;
  }
  emitPrimitives(vu, shape, prims, count, vu.word(TAG_FIRST), vu.word(TAG_SECOND));
  u32* state = vu.word(CLIP_STATE);
  state[0] = crossing;
  state[1] = (u32)shape;
  state[2] = indexed ? 1 : 0;
  state[3] = (u32)b.winding;
  return crossing != 0;
}

VuStep toClipper(Vu& vu) { return VuStep::jump(vu.word(CLIPPER)[0]); }

// ---------------------------------------------------------------- stages

VuStep noclipTransform(Vu& vu) {
  transformVertices(vu, false);
  return VuStep::next();
}

VuStep clippedTransform(Vu& vu) {
  transformVertices(vu, true);
  return VuStep::next();
}

template <Shape S, s32 W>
VuStep noclipIndexed(Vu& vu) {
  build(vu, S, true, false, W);
  return VuStep::end();
}

// Triangles and quads fall through into their clipper set-up; lines go to
// the clipper themselves.
template <Shape S, s32 W>
VuStep clippedIndexed(Vu& vu) {
  const bool crossing = build(vu, S, true, true, W);
  if (S != LINE) return VuStep::next();
  return crossing ? toClipper(vu) : VuStep::end();
}

template <Shape S, s32 W>
VuStep noclipPlain(Vu& vu) {
  transformVertices(vu, false);
  build(vu, S, false, false, W);
  return VuStep::end();
}

template <Shape S, s32 W>
VuStep clippedPlain(Vu& vu) {
  transformVertices(vu, true);
  return build(vu, S, false, true, W) ? toClipper(vu) : VuStep::end();
}

VuStep setupClipper(Vu& vu) { return vu.word(CLIP_STATE)[0] ? toClipper(vu) : VuStep::end(); }

// Triangle strips are not drawn by these programs.
VuStep stripEnd(Vu&) { return VuStep::end(); }

// ---------------------------------------------------------------- clipper

// The vertices of the crossing primitives get their outcodes again; then
// on to the polygon or the line clipper.
VuStep generateClipFlags(Vu& vu) {
  const u32* state = vu.word(CLIP_STATE);
  const Batch b = batchOf(vu, (Shape)(state[1] >= 2 && state[1] <= 4 ? state[1] : 3), state[2] != 0, 0);
  const Vf4 guard = load(vu, GUARD);
  for (u32 p = 0; p < b.primitives && p < MAX_PRIMITIVES; ++p) {
    if (!(state[0] >> p & 1)) continue;
    u32 idx[4];
    if (!primitiveVertices(vu, b, p, idx)) continue;
    for (u32 j = 0; j < (u32)b.shape; ++j) {
      const ClipVertex v = vertexOf(vu, b, idx[j]);
      vu.word(vertexAddress(vu, idx[j], V_COLOUR))[0] = outcode(v.position, guard);
    }
  }
  return VuStep::jump(vu.word(CLIPPER)[b.shape == LINE ? 2 : 1]);
}

ClipVertex lerp(const ClipVertex& a, const ClipVertex& b, float t) {
  const Vf4 tt = vuSplat(t);
  ClipVertex r;
  r.position = vuMadd4(a.position, vuSub4(b.position, a.position), tt);
  r.colour = vuMadd4(a.colour, vuSub4(b.colour, a.colour), tt);
  r.u = vuMadd1(a.u, vuSub1(b.u, a.u), t);
  r.v = vuMadd1(a.v, vuSub1(b.v, a.v), t);
  r.fog = vuMadd1(a.fog, vuSub1(b.fog, a.fog), t);
  return r;
}

// Signed distance to guard-volume plane k (inside when not negative).
float planeDistance(const ClipVertex& v, Vf4 guard, u32 k) {
  const Vf4 p = v.position;
  switch (k) {
    case 0: return vuSub1(vuMul1(guard[2], p[3]), p[0]);
    case 1: return vuAdd1(vuMul1(guard[2], p[3]), p[0]);
    case 2: return vuSub1(vuMul1(guard[3], p[3]), p[1]);
    case 3: return vuAdd1(vuMul1(guard[3], p[3]), p[1]);
    case 4: return vuSub1(p[3], p[2]);
    default: return vuAdd1(p[3], p[2]);
  }
}

enum { MAX_CLIPPED = 12 };

// Cuts a polygon to the guard volume, plane by plane.
u32 clipPolygon(ClipVertex* poly, u32 n, Vf4 guard) {
  ClipVertex work[MAX_CLIPPED];
  for (u32 k = 0; k < 6 && n; ++k) {
    u32 m = 0;
    for (u32 i = 0; i < n; ++i) {
      const ClipVertex& a = poly[i];
      const ClipVertex& b = poly[(i + 1) % n];
      const float da = planeDistance(a, guard, k), db = planeDistance(b, guard, k);
      if (da >= 0.0f && m < MAX_CLIPPED) work[m++] = a;
      if ((da >= 0.0f) != (db >= 0.0f) && m < MAX_CLIPPED) work[m++] = lerp(a, b, vuDiv1(da, vuSub1(da, db)));
    }
    for (u32 i = 0; i < m; ++i) poly[i] = work[i];
    n = m;
  }
  return n;
}

struct Polygon {
  GsVertex v[MAX_CLIPPED];
  u32 n;
};

void writeFans(PacketWriter& out, const u32* tmpl, const Polygon* polys, u32 count) {
  for (u32 p = 0; p < count; ++p) {
    out.tag(tmpl, polys[p].n, 3 * polys[p].n);
    for (u32 k = 0; k < polys[p].n; ++k) out.vertex(polys[p].v[k]);
  }
}

VuStep clipPolygons(Vu& vu) {
  const u32* state = vu.word(CLIP_STATE);
  const u32 mask = state[0];
  const Batch b = batchOf(vu, state[1] == QUAD ? QUAD : TRIANGLE, state[2] != 0, (s32)state[3]);
  const Vf4 guard = load(vu, GUARD);
  Polygon polys[MAX_PRIMITIVES];
  u32 count = 0;
  for (u32 p = 0; p < b.primitives && p < MAX_PRIMITIVES; ++p) {
    if (!(mask >> p & 1)) continue;
    u32 idx[4];
    if (!primitiveVertices(vu, b, p, idx)) continue;
    ClipVertex poly[MAX_CLIPPED];
    for (u32 j = 0; j < (u32)b.shape; ++j) poly[j] = vertexOf(vu, b, idx[j]);
    const u32 n = clipPolygon(poly, (u32)b.shape, guard);
    if (n < 3) continue;
    Polygon& out = polys[count];
    out.n = n;
    for (u32 k = 0; k < n; ++k) out.v[k] = gsVertex(poly[k], b);
    if (keeps(b, out.v, n)) ++count;
  }
  if (count)
    emitPasses(vu, vu.word(TAG_FAN_FIRST), vu.word(TAG_FAN_SECOND),
               [&](PacketWriter& out, const u32* tag) { writeFans(out, tag, polys, count); });
  return VuStep::end();
}

VuStep clipLines(Vu& vu) {
  const u32* state = vu.word(CLIP_STATE);
  const u32 mask = state[0];
  const Batch b = batchOf(vu, LINE, state[2] != 0, 0);
  const Vf4 guard = load(vu, GUARD);
  Emitted lines[MAX_PRIMITIVES];
  u32 count = 0;
  for (u32 p = 0; p < b.primitives && p < MAX_PRIMITIVES; ++p) {
    if (!(mask >> p & 1)) continue;
    u32 idx[4];
    if (!primitiveVertices(vu, b, p, idx)) continue;
    ClipVertex a = vertexOf(vu, b, idx[0]), c = vertexOf(vu, b, idx[1]);
    bool visible = true;
    for (u32 k = 0; k < 6 && visible; ++k) {
      const float da = planeDistance(a, guard, k), dc = planeDistance(c, guard, k);
      if (da < 0.0f && dc < 0.0f) visible = false;
      else if (da < 0.0f) a = lerp(a, c, vuDiv1(da, vuSub1(da, dc)));
      else if (dc < 0.0f) c = lerp(c, a, vuDiv1(dc, vuSub1(dc, da)));
    }
    if (!visible) continue;
    lines[count].v[0] = gsVertex(a, b);
    lines[count].v[1] = gsVertex(c, b);
    ++count;
  }
  emitPrimitives(vu, LINE, lines, count, vu.word(TAG_FAN_FIRST), vu.word(TAG_FAN_SECOND));
  return VuStep::end();
}

// The indexed and plain builders of one shape and winding, unclipped and
// clipped. Before main: the names are made without the heap.
template <Shape S, int W>
void registerBuilders(const char* shape) {
  const struct {
    const char* prefix;
    hw::VuBody body;
  } builders[] = {{"noclip_build_index_", noclipIndexed<S, W>},
                  {"clipped_build_index_", clippedIndexed<S, W>},
                  {"noclip_build_", noclipPlain<S, W>},
                  {"clipped_build_", clippedPlain<S, W>}};
  for (const auto& b : builders) {
    char name[64];
    std::snprintf(name, sizeof name, "%s%s%s", b.prefix, shape, W < 0 ? "_rh" : "");
    ps2RegisterStage(name, b.body);
  }
}

struct Registrar {
  Registrar() {
    ps2RegisterStage("noclip_transform_vertices", noclipTransform);
    ps2RegisterStage("clipped_transform_vertices", clippedTransform);
    registerBuilders<LINE, 1>("line");
    registerBuilders<TRIANGLE, 1>("tri");
    registerBuilders<QUAD, 1>("quad");
    registerBuilders<TRIANGLE, -1>("tri");
    registerBuilders<QUAD, -1>("quad");
    ps2RegisterStage("setup_clipper_index_tri", setupClipper);
    ps2RegisterStage("setup_clipper_index_quad", setupClipper);
    for (const char* name : {"noclip_build_tristrip", "clipped_build_tristrip", "noclip_build_index_tristrip",
                             "clipped_build_index_tristrip", "setup_clipper_index_tristrip", "noclip_build_tristrip_rh",
                             "clipped_build_tristrip_rh", "noclip_build_index_tristrip_rh",
                             "clipped_build_index_tristrip_rh"})
      ps2RegisterStage(name, stripEnd);
    ps2RegisterStage("generate_clip_flags_2pass", generateClipFlags);
    ps2RegisterStage("clip_polygon_2pass", clipPolygons);
    ps2RegisterStage("clip_line_to_plane_2pass", clipLines);
  }
} g_registrar;

}  // namespace
}  // namespace vu1
}  // namespace Draw
