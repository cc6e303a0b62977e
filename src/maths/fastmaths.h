// The VU0 maths manager: one current box or matrix kept in VU0's last four
// vector registers between calls, and 64-byte-aligned matrix pages behind
// 16-bit handles.
#pragma once

#include "maths/bounds.h"
#include "maths/matrix.h"
#include "maths/vec.h"
#include "utils/types.h"
#include "utils/vector.h"

namespace ZyFastMaths {

// page index << 8 | slot index.
typedef u16 MatrixHandle;

class MathsManager {
public:
  // The PS2MathsManager singleton, created on first use, never destroyed.
  static MathsManager* instance();

  virtual ~MathsManager() {}

  virtual void loadBox(const Box3f& box) = 0;
  virtual void storeBox(Box3f& box) = 0;
  virtual void extendBox(const Box3f& box) = 0;
  virtual void extendBoxByPoint(const Vec3f& p) = 0;
  virtual bool boxContains(const Box3f& box) = 0;
  // Touching counts.
  virtual bool boxOverlaps(const Box3f& box) = 0;
  // Slab test against the current box; tNear and tFar are narrowed on a hit.
  virtual bool intersectRayBox(const Ray& ray, float& tNear, float& tFar) = 0;

  virtual void loadMatrix(const Matrix4& m) = 0;
  virtual void storeMatrix(Matrix4& m) = 0;
  // 16 floats on a 16-byte boundary; the current kind becomes general.
  virtual void loadMatrixAligned(const float* f) = 0;
  // current = current x m.
  virtual void multiplyMatrix(const Matrix4& m) = 0;
  virtual void transformVec4(const Vec4f& v, Vec4f& out) = 0;
  // No divide by w.
  virtual void transformPoint(const Vec3f& p, Vec3f& out) = 0;
  virtual void rotateVector(const Vec3f& v, Vec3f& out) = 0;
  virtual void transformVec4Aligned(const Vec4f* v, Vec4f* out) = 0;
  virtual void transformPointScaled(const Vec3f& p, Vec3f& out, float s) = 0;
  virtual void rotateVectorScaled(const Vec3f& v, Vec3f& out, float s) = 0;
  virtual void transformBox(const Box3f& box, Box3f& out) = 0;
  // limits (a, b, c, d): 0 invisible, 1 crossing a bound, 2 inside.
  virtual int classifyBox(const Box3f& box, const float* limits) = 0;

  // ZY_E_OUTOFMEMORY when every addressable page is full or no page can be
  // made; the slot's contents are undefined.
  virtual ZyResult allocMatrixHandle(MatrixHandle& handle) = 0;
  virtual void freeMatrixHandle(MatrixHandle h) = 0;
  virtual void loadMatrixHandle(MatrixHandle h) = 0;
  virtual void storeMatrixHandle(MatrixHandle h) = 0;
  // 64-byte aligned; null for a handle whose page does not exist.
  virtual float* matrixHandleAddress(MatrixHandle h) = 0;
  // matrix(c) = matrix(a) x matrix(b); c may be a or b.
  virtual void multiplyMatrixHandles(MatrixHandle a, MatrixHandle b, MatrixHandle c) = 0;
  virtual void composeMatrixHandles(MatrixHandle a, MatrixHandle b, MatrixHandle c) = 0;
  // No test for 0.
  virtual float invSqrt(float x) = 0;
};

class PS2MathsManager : public MathsManager {
public:
  static const u32 SLOTS_PER_PAGE = 256;
  static const u32 MAX_PAGES = 256;
  // VF28..VF31 hold the current rows.
  static const int FIRST_ROW_REGISTER = 28;

  PS2MathsManager();
  // Frees the pages too: only the singleton keeps them for the whole run.
  ~PS2MathsManager() override;

  void loadBox(const Box3f& box) override;
  void storeBox(Box3f& box) override;
  void extendBox(const Box3f& box) override;
  void extendBoxByPoint(const Vec3f& p) override;
  bool boxContains(const Box3f& box) override;
  bool boxOverlaps(const Box3f& box) override;
  bool intersectRayBox(const Ray& ray, float& tNear, float& tFar) override;

  void loadMatrix(const Matrix4& m) override;
  void storeMatrix(Matrix4& m) override;
  void loadMatrixAligned(const float* f) override;
  void multiplyMatrix(const Matrix4& m) override;
  void transformVec4(const Vec4f& v, Vec4f& out) override;
  void transformPoint(const Vec3f& p, Vec3f& out) override;
  void rotateVector(const Vec3f& v, Vec3f& out) override;
  void transformVec4Aligned(const Vec4f* v, Vec4f* out) override;
  void transformPointScaled(const Vec3f& p, Vec3f& out, float s) override;
  void rotateVectorScaled(const Vec3f& v, Vec3f& out, float s) override;
  void transformBox(const Box3f& box, Box3f& out) override;
  int classifyBox(const Box3f& box, const float* limits) override;

  ZyResult allocMatrixHandle(MatrixHandle& handle) override;
  void freeMatrixHandle(MatrixHandle h) override;
  void loadMatrixHandle(MatrixHandle h) override;
  void storeMatrixHandle(MatrixHandle h) override;
  float* matrixHandleAddress(MatrixHandle h) override;
  void multiplyMatrixHandles(MatrixHandle a, MatrixHandle b, MatrixHandle c) override;
  void composeMatrixHandles(MatrixHandle a, MatrixHandle b, MatrixHandle c) override;
  float invSqrt(float x) override;

  u32 currentKind() const { return m_currentKind; }
  u32 pageCount() const { return m_pages.count(); }

private:
  // Pages are kept as allocated; each starts at its block's first 64-byte
  // boundary.
  static float* slotAddress(u8* block, u32 slot);
  static s32* freeHead(u8* block);
  u8* pageOf(MatrixHandle h) const;
  // rows of the current matrix (VF28..VF31).
  float* row(int i);
  void loadRows(const float* f);
  void storeRows(float* f);
  void transform(const float in[4], float out[4]);

  u32 m_currentKind;
  Utils::Vector<u8*> m_pages;
};

}  // namespace ZyFastMaths
