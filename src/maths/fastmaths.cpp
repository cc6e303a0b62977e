/*
 * Runs box tests and matrix transforms against one current operand held in four VU0 registers. A
 * box uses the first two rows and a matrix all four, so loading one overwrites the other and the
 * operand must be loaded before the calls that use it. The matrix kind is kept beside the
 * registers in m_currentKind. Matrix handles are a separate store: heap pages of 64-byte slots,
 * whose free slots form a linked list inside the slots themselves. The two meet where a handle's
 * matrix is loaded into or stored from the registers.
 */
#include "maths/fastmaths.h"

#include <cmath>
#include <cstring>
#include <new>

#include "hw/vu0regs.h"
#include "utils/kept.h"

namespace ZyFastMaths {

namespace {

const u32 kSlotFloats = 16;
const u32 kSlotBytes = kSlotFloats * sizeof(float);
// 256 slots and the free-list head, plus room to align to 64 bytes.
const u32 kPageBytes = PS2MathsManager::SLOTS_PER_PAGE * kSlotBytes + sizeof(s32);
const u32 kPageBlockBytes = kPageBytes + 63;

// Rounds up to the next multiple of 64: 0x1001 becomes 0x1040, skipping the full 63 spare bytes,
// and 0x1040 stays as it is.
u8* alignedPage(u8* block) {
  return reinterpret_cast<u8*>((reinterpret_cast<uintptr_t>(block) + 63) & ~(uintptr_t)63);
}

}  // namespace

MathsManager* MathsManager::instance() {
  // Never null: without heap room it takes a static place of its own.
  static PS2MathsManager* s_instance = Utils::keptObject<PS2MathsManager>();
  return s_instance;
}

// The registers are not touched here, so they hold no defined box or matrix until the first load.
PS2MathsManager::PS2MathsManager() : m_currentKind(0) {}

PS2MathsManager::~PS2MathsManager() {
  // m_pages keeps the pointers that new[] returned, not the aligned ones, because delete[] needs
  // the former.
  for (u8* block : m_pages) delete[] block;
  m_pages.clear();
}

// The pointer goes straight into the register, so a write through it changes the current box or
// matrix.
float* PS2MathsManager::row(int i) {
  return Hw::vu0Registers().vfMutable(FIRST_ROW_REGISTER + i);
}

void PS2MathsManager::loadRows(const float* f) {
  Hw::Vu0Registers& vu = Hw::vu0Registers();
  for (int i = 0; i < 4; ++i) vu.setVf(FIRST_ROW_REGISTER + i, f + 4 * i);
}

void PS2MathsManager::storeRows(float* f) {
  const Hw::Vu0Registers& vu = Hw::vu0Registers();
  for (int i = 0; i < 4; ++i) std::memcpy(f + 4 * i, vu.vf(FIRST_ROW_REGISTER + i), 16);
}

void PS2MathsManager::transform(const float in[4], float out[4]) {
  const float* r0 = row(0);
  const float* r1 = row(1);
  const float* r2 = row(2);
  const float* r3 = row(3);
  // The sum is finished in t before out is written, so out may be the same array as in.
  float t[4];
  for (int j = 0; j < 4; ++j) t[j] = in[0] * r0[j] + in[1] * r1[j] + in[2] * r2[j] + in[3] * r3[j];
  std::memcpy(out, t, sizeof(t));
}

// ---------------------------------------------------------------- the current box

void PS2MathsManager::loadBox(const Box3f& box) {
  float* lo = row(0);
  float* hi = row(1);
  lo[0] = box.min.x, lo[1] = box.min.y, lo[2] = box.min.z;
  hi[0] = box.max.x, hi[1] = box.max.y, hi[2] = box.max.z;
}

void PS2MathsManager::storeBox(Box3f& box) {
  const float* lo = row(0);
  const float* hi = row(1);
  box.min = Vec3f{lo[0], lo[1], lo[2]};
  box.max = Vec3f{hi[0], hi[1], hi[2]};
}

void PS2MathsManager::extendBox(const Box3f& box) {
  float* lo = row(0);
  float* hi = row(1);
  const float bmin[3] = {box.min.x, box.min.y, box.min.z};
  const float bmax[3] = {box.max.x, box.max.y, box.max.z};
  // A box loaded from Box3f::setEmpty has its bounds reversed at the float limits, so the first
  // extension replaces both.
  for (int i = 0; i < 3; ++i) {
    if (bmin[i] < lo[i]) lo[i] = bmin[i];
    if (bmax[i] > hi[i]) hi[i] = bmax[i];
  }
}

void PS2MathsManager::extendBoxByPoint(const Vec3f& p) {
  const Box3f box{p, p};
  extendBox(box);
}

bool PS2MathsManager::boxContains(const Box3f& box) {
  const float* lo = row(0);
  const float* hi = row(1);
  const float bmin[3] = {box.min.x, box.min.y, box.min.z};
  const float bmax[3] = {box.max.x, box.max.y, box.max.z};
  for (int i = 0; i < 3; ++i) {
    // The sign bit of a difference marks a bound that lies outside. Equal bounds such as 5 and 5
    // differ by +0, whose sign bit is clear, so shared faces count as contained.
    if (std::signbit(bmin[i] - lo[i]) || std::signbit(hi[i] - bmax[i])) return false;
  }
  return true;
}

bool PS2MathsManager::boxOverlaps(const Box3f& box) {
  const float* lo = row(0);
  const float* hi = row(1);
  const float bmin[3] = {box.min.x, box.min.y, box.min.z};
  const float bmax[3] = {box.max.x, box.max.y, box.max.z};
  for (int i = 0; i < 3; ++i) {
    // Disjoint on one axis is enough to be disjoint. Boxes that end and start at 5 differ by +0
    // and so overlap.
    if (std::signbit(bmax[i] - lo[i]) || std::signbit(hi[i] - bmin[i])) return false;
  }
  return true;
}

bool PS2MathsManager::intersectRayBox(const Ray& ray, float& tNear, float& tFar) {
  const float* lo = row(0);
  const float* hi = row(1);
  const float o[3] = {ray.origin.x, ray.origin.y, ray.origin.z};
  const float r[3] = {ray.reciprocal.x, ray.reciprocal.y, ray.reciprocal.z};
  float tn = tNear, tf = tFar;
  for (int i = 0; i < 3; ++i) {
    // Entry and exit distances for one pair of faces. With lo 2, hi 4, origin 0 and reciprocal 0.5
    // they are 1 and 2, so a range of [0, 10] shrinks to [1, 2]. A negative direction swaps them,
    // hence the ordering below.
    const float a = (lo[i] - o[i]) * r[i];
    const float b = (hi[i] - o[i]) * r[i];
    const float nearV = a < b ? a : b;
    const float farV = a < b ? b : a;
    if (farV < tf) tf = farV;
    if (nearV > tn) tn = nearV;
  }
  // A negative tf puts the whole box behind the origin; tf below tn means that the three slabs
  // share no stretch of the ray. The caller's values are written only after both tests pass.
  if (std::signbit(tf) || std::signbit(tf - tn)) return false;
  tNear = tn;
  tFar = tf;
  return true;
}

// ---------------------------------------------------------------- the current matrix

void PS2MathsManager::loadMatrix(const Matrix4& m) {
  loadRows(&m.m[0][0]);
  m_currentKind = m.kind;
}

void PS2MathsManager::storeMatrix(Matrix4& m) {
  storeRows(&m.m[0][0]);
  m.kind = m_currentKind;
}

void PS2MathsManager::loadMatrixAligned(const float* f) {
  loadRows(f);
  // Bare floats carry no kind, so the one that rules out the affine shortcuts is assumed.
  m_currentKind = Matrix4::PROJECTIVE;
}

void PS2MathsManager::multiplyMatrix(const Matrix4& m) {
  // Each new entry needs all four old values of its row, so the product is completed here before
  // loadRows replaces the registers.
  float out[4][4];
  for (int i = 0; i < 4; ++i) {
    const float* a = row(i);
    for (int j = 0; j < 4; ++j)
      out[i][j] = a[0] * m.m[0][j] + a[1] * m.m[1][j] + a[2] * m.m[2][j] + a[3] * m.m[3][j];
  }
  loadRows(&out[0][0]);
  m_currentKind |= m.kind;
}

void PS2MathsManager::transformVec4(const Vec4f& v, Vec4f& out) {
  const float in[4] = {v.x, v.y, v.z, v.w};
  float r[4];
  transform(in, r);
  out = Vec4f{r[0], r[1], r[2], r[3]};
}

void PS2MathsManager::transformPoint(const Vec3f& p, Vec3f& out) {
  // The w of 1 brings in row 3, the translation; the resulting w is dropped.
  const float in[4] = {p.x, p.y, p.z, 1.0f};
  float r[4];
  transform(in, r);
  out = Vec3f{r[0], r[1], r[2]};
}

void PS2MathsManager::rotateVector(const Vec3f& v, Vec3f& out) {
  const float in[4] = {v.x, v.y, v.z, 0.0f};
  const float* r0 = row(0);
  const float* r1 = row(1);
  const float* r2 = row(2);
  float r[3];
  // Row 3 is left out, so the translation has no effect on a direction.
  for (int j = 0; j < 3; ++j) r[j] = in[0] * r0[j] + in[1] * r1[j] + in[2] * r2[j];
  out = Vec3f{r[0], r[1], r[2]};
}

void PS2MathsManager::transformVec4Aligned(const Vec4f* v, Vec4f* out) { transformVec4(*v, *out); }

void PS2MathsManager::transformPointScaled(const Vec3f& p, Vec3f& out, float s) {
  Vec3f t;
  transformPoint(p, t);
  // The scale comes after the translation: x = 1 moved by 2 and scaled by 10 gives 30, not 12.
  out = Vec3f{t.x * s, t.y * s, t.z * s};
}

void PS2MathsManager::rotateVectorScaled(const Vec3f& v, Vec3f& out, float s) {
  Vec3f t;
  rotateVector(v, t);
  out = Vec3f{t.x * s, t.y * s, t.z * s};
}

void PS2MathsManager::transformBox(const Box3f& box, Box3f& out) {
  Box3f r;
  Box3f::setEmpty(r);
  for (int i = 0; i < 8; ++i) {
    // The bits of i pick max or min for x, y and z: i = 5 is max x, min y, max z. Results gather
    // in r, so box is still whole for each corner even when out is the same object.
    const Vec3f corner{(i & 1) ? box.max.x : box.min.x, (i & 2) ? box.max.y : box.min.y,
                       (i & 4) ? box.max.z : box.min.z};
    Vec3f p;
    transformPoint(corner, p);
    Box3f::extendByPoint(r, p);
  }
  out = r;
}

int PS2MathsManager::classifyBox(const Box3f& box, const float* limits) {
  const float a = limits[0], b = limits[1], c = limits[2], d = limits[3];
  u32 orCode = 0, andCode = ~0u;
  for (int i = 0; i < 8; ++i) {
    const float in[4] = {(i & 1) ? box.max.x : box.min.x, (i & 2) ? box.max.y : box.min.y,
                         (i & 4) ? box.max.z : box.min.z, 1.0f};
    float p[4];
    transform(in, p);
    // The x and y limits are multiplied by w instead of dividing the corner by it; z is tested
    // against 0 and w.
    const float w = p[3];
    u32 code = 0;
    if (p[0] < a * w) code |= 1;
    if (p[1] < b * w) code |= 2;
    if (p[2] < 0.0f) code |= 4;
    if (p[0] > c * w) code |= 8;
    if (p[1] > d * w) code |= 16;
    if (p[2] > w) code |= 32;
    orCode |= code;
    andCode &= code;
  }
  // A bit left in andCode means that all eight corners lie beyond the same bound. Corners beyond
  // different bounds, say codes 1 and 8, give andCode 0 and orCode 9, so the box counts as
  // crossing even if it misses the view.
  if (andCode != 0) return 0;
  return orCode != 0 ? 1 : 2;
}

// ---------------------------------------------------------------- matrix handles

float* PS2MathsManager::slotAddress(u8* block, u32 slot) {
  return reinterpret_cast<float*>(alignedPage(block) + slot * kSlotBytes);
}

s32* PS2MathsManager::freeHead(u8* block) {
  // The head sits just behind slot 255, at byte 16384 of the aligned page; -1 there means that the
  // page is full.
  return reinterpret_cast<s32*>(alignedPage(block) + SLOTS_PER_PAGE * kSlotBytes);
}

u8* PS2MathsManager::pageOf(MatrixHandle h) const {
  // Handle 0x0305 is page 3, slot 5.
  const u32 page = h >> 8;
  return page < m_pages.count() ? m_pages[page] : nullptr;
}

ZyResult PS2MathsManager::allocMatrixHandle(MatrixHandle& handle) {
  for (u32 page = 0; page < m_pages.count(); ++page) {
    u8* block = m_pages[page];
    s32* head = freeHead(block);
    if (*head < 0) continue;
    const s32 slot = *head;
    s32 next;
    // A free slot's first four bytes hold the index of the next free one. It must be read now, as
    // the caller will overwrite the slot with a matrix.
    std::memcpy(&next, slotAddress(block, (u32)slot), sizeof(next));
    *head = next;
    handle = (MatrixHandle)(page << 8 | (u32)slot);
    return ZY_OK;
  }
  // A handle has eight bits for the page.
  if (m_pages.count() >= MAX_PAGES) return ZY_E_OUTOFMEMORY;
  u8* block = new (std::nothrow) u8[kPageBlockBytes];
  if (!block) return ZY_E_OUTOFMEMORY;
  for (u32 slot = 0; slot < SLOTS_PER_PAGE; ++slot) {
    // Links slot 0 to 1, 1 to 2 and so on, with -1 ending the list at slot 255.
    const s32 next = slot + 1 < SLOTS_PER_PAGE ? (s32)(slot + 1) : -1;
    std::memcpy(slotAddress(block, slot), &next, sizeof(next));
  }
  const u32 page = m_pages.count();
  if (!m_pages.resize(page + 1)) {
    // The block is not in m_pages yet, so nothing else would free it.
    delete[] block;
    return ZY_E_OUTOFMEMORY;
  }
  m_pages[page] = block;
  // Slot 0 is taken at once.
  *freeHead(block) = 1;
  handle = (MatrixHandle)(page << 8);
  return ZY_OK;
}

// Puts the slot at the front of its page's list, so it is the next one that page hands out. The
// handle must be in use: freeing it twice in a row would make the slot its own successor. The page
// itself stays allocated until the destructor.
void PS2MathsManager::freeMatrixHandle(MatrixHandle h) {
  u8* block = pageOf(h);
  if (!block) return;
  const u32 slot = h & 0xFF;
  s32* head = freeHead(block);
  // The old head must go into the slot before it is overwritten, or the rest of the list is lost.
  std::memcpy(slotAddress(block, slot), head, sizeof(s32));
  *head = (s32)slot;
}

float* PS2MathsManager::matrixHandleAddress(MatrixHandle h) {
  u8* block = pageOf(h);
  // Only the page is checked; a freed slot still yields an address.
  return block ? slotAddress(block, h & 0xFF) : nullptr;
}

void PS2MathsManager::loadMatrixHandle(MatrixHandle h) {
  const float* f = matrixHandleAddress(h);
  if (!f) return;
  loadRows(f);
  m_currentKind = Matrix4::PROJECTIVE;
}

void PS2MathsManager::storeMatrixHandle(MatrixHandle h) {
  float* f = matrixHandleAddress(h);
  // The kind is not saved with the floats, which is why loadMatrixHandle sets PROJECTIVE.
  if (f) storeRows(f);
}

void PS2MathsManager::multiplyMatrixHandles(MatrixHandle a, MatrixHandle b, MatrixHandle c) {
  const float* fa = matrixHandleAddress(a);
  const float* fb = matrixHandleAddress(b);
  float* fc = matrixHandleAddress(c);
  // Set even when a handle turns out to have no page; the registers keep their rows either way.
  m_currentKind = Matrix4::PROJECTIVE;
  if (!fa || !fb || !fc) return;
  float out[16];
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      out[i * 4 + j] = fa[i * 4 + 0] * fb[0 * 4 + j] + fa[i * 4 + 1] * fb[1 * 4 + j] +
                       fa[i * 4 + 2] * fb[2 * 4 + j] + fa[i * 4 + 3] * fb[3 * 4 + j];
  // Written only after the whole product is done, since c may share its slot with a or b.
  std::memcpy(fc, out, sizeof(out));
}

void PS2MathsManager::composeMatrixHandles(MatrixHandle a, MatrixHandle b, MatrixHandle c) {
  multiplyMatrixHandles(a, b, c);
}

float PS2MathsManager::invSqrt(float x) { return 1.0f / std::sqrt(x); }

}  // namespace ZyFastMaths
