// A 16-deep stack of maths-manager matrix handles. An entry may refer to a
// caller's handle instead of its own; that matrix is not copied.
#pragma once

#include "maths/fastmaths.h"
#include "maths/matrix.h"
#include "utils/types.h"

namespace Draw {

class MatrixStack {
public:
  enum { DEPTH = 16 };
  static const u16 NO_HANDLE = 0xFFFF;

  MatrixStack();
  ~MatrixStack();

  ZyResult push();
  ZyResult pushLoad(const Matrix4& m);
  ZyResult pushHandle(u16 handle);
  void load(const Matrix4& m);
  void loadHandle(u16 handle);
  ZyResult pop();
  void getTop(Matrix4& out);
  void loadTop();
  void storeTop();

  u16 topHandle() const;
  u32 depth() const { return m_depth; }

private:
  struct Entry {
    ZyFastMaths::MatrixHandle own;
    u16 external;
  };
  MatrixStack(const MatrixStack&) = delete;
  MatrixStack& operator=(const MatrixStack&) = delete;

  ZyFastMaths::MathsManager* m_maths;
  Entry m_entries[DEPTH];
  u8 m_depth;
};

}  // namespace Draw
