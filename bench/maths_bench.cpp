// Matrix products, point and box transforms and slerp, each beside Eigen.
#include <benchmark/benchmark.h>

#include <Eigen/Dense>
#include <Eigen/Geometry>
#include <cmath>
#include <random>
#include <vector>

#include "maths/matrix.h"
#include "maths/quat.h"

namespace {

// Times the engine's matrix, box and quaternion operations and their Eigen counterparts on the
// same random inputs. Data builds both forms of each input from one generator with a fixed seed,
// so the numbers repeat from run to run. Each benchmark makes its own Data, then applies one
// operation to kCount elements per iteration and writes to separate output arrays. finish turns
// the iteration count into items, so rates are per single operation. The row-major Eigen type has
// the memory layout of Matrix4, which lets its elements be copied across directly.
typedef Eigen::Matrix<float, 4, 4, Eigen::RowMajor> EMat4;
const int kCount = 256;

struct Data {
  std::vector<Matrix4> a, b, out;
  // Eigen's fixed-size 4 x 4 types can need stricter alignment than the element type suggests to
  // older allocators, hence its own allocator here.
  std::vector<EMat4, Eigen::aligned_allocator<EMat4>> ea, eb, eout;
  std::vector<Eigen::Affine3f, Eigen::aligned_allocator<Eigen::Affine3f>> eaffine;
  std::vector<Vec3f> points, pointsOut;
  std::vector<Eigen::Vector3f> epoints, epointsOut;
  std::vector<Box3f> boxes, boxesOut;
  std::vector<Eigen::AlignedBox3f> eboxes, eboxesOut;
  std::vector<Quat4f> qa, qb, qout;
  std::vector<Eigen::Quaternionf> eqa, eqb, eqout;
  std::vector<float> t;

  // Of kind, only the PROJECTIVE bit is looked at; the other bits do not change the data.
  explicit Data(u32 kind) {
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> u(-1, 1);
    auto quat = [&]() {
      Quat4f q{u(rng), u(rng), u(rng), u(rng)};
      // Scales by one over the length to get a unit quaternion: four components of 0.25 have
      // length 0.5 and become 0.5 each.
      Quat4f::scale(q, 1.0f / std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w));
      return q;
    };
    auto matrix = [&]() {
      Matrix4 m;
      // The identity comes first so that elements the later steps leave alone have a defined
      // value.
      Matrix4::setIdentity(m);
      Matrix4::setRotationFromQuat(m, quat());
      Matrix4::setTranslation(m, Vec3f{u(rng), u(rng), u(rng)});
      if (kind & Matrix4::PROJECTIVE) {
        // These elements are written directly, past the setters, so the kind bit has to be added
        // by hand to agree with them.
        m.m[0][3] = u(rng);
        m.m[2][3] = u(rng);
        m.kind |= Matrix4::PROJECTIVE;
      }
      return m;
    };
    for (int i = 0; i < kCount; ++i) {
      a.push_back(matrix());
      b.push_back(matrix());
      ea.push_back(Eigen::Map<const EMat4>(&a.back().m[0][0]));
      eb.push_back(Eigen::Map<const EMat4>(&b.back().m[0][0]));
      // Eigen's column-vector affine transform of the same map.
      Eigen::Affine3f e;
      // Eigen multiplies a matrix by a column vector, so the row-vector matrix is transposed and
      // its translation moves to the last column.
      e.matrix() = ea.back().transpose();
      eaffine.push_back(e);
      points.push_back(Vec3f{u(rng), u(rng), u(rng)});
      epoints.push_back(Eigen::Vector3f(points.back().x, points.back().y, points.back().z));
      // The low corner lies between -2 and 0 on each axis and the high corner is 1 above it, so
      // low never exceeds high. A draw of 0.5 gives -0.5 to 0.5.
      const Vec3f lo{u(rng) - 1, u(rng) - 1, u(rng) - 1};
      boxes.push_back(Box3f{lo, Vec3f{lo.x + 1, lo.y + 1, lo.z + 1}});
      eboxes.push_back(Eigen::AlignedBox3f(Eigen::Vector3f(lo.x, lo.y, lo.z),
                                           Eigen::Vector3f(lo.x + 1, lo.y + 1, lo.z + 1)));
      qa.push_back(quat());
      qb.push_back(quat());
      // Eigen's constructor takes w first, while Quat4f keeps it last.
      eqa.push_back(Eigen::Quaternionf(qa.back().w, qa.back().x, qa.back().y, qa.back().z));
      eqb.push_back(Eigen::Quaternionf(qb.back().w, qb.back().x, qb.back().y, qb.back().z));
      // Maps a draw from -1..1 to 0.05..0.95, so 0 becomes 0.5. This keeps slerp away from its two
      // end points.
      t.push_back(0.05f + 0.9f * (u(rng) + 1) / 2);
    }
    // Outputs get their full size here, so the timed loops do not grow a vector.
    out.resize(kCount);
    eout.resize(kCount);
    pointsOut.resize(kCount);
    epointsOut.resize(kCount);
    boxesOut.resize(kCount);
    eboxesOut.resize(kCount);
    qout.resize(kCount);
    eqout.resize(kCount);
  }
};

void finish(benchmark::State& state) { state.SetItemsProcessed(state.iterations() * kCount); }

// ---------------------------------------------------------------- 4x4 products

void BM_Matrix4Multiply_Affine(benchmark::State& state) {
  Data d(3);
  for (auto _ : state) {
    for (int i = 0; i < kCount; ++i) Matrix4::multiply(d.out[i], d.a[i], d.b[i]);
    // Makes the compiler treat the results as observed, so it cannot drop the stores of a pass
    // that nothing reads.
    benchmark::ClobberMemory();
  }
  finish(state);
}
BENCHMARK(BM_Matrix4Multiply_Affine);

void BM_Matrix4Multiply_Full(benchmark::State& state) {
  Data d(35);
  for (auto _ : state) {
    for (int i = 0; i < kCount; ++i) Matrix4::multiply(d.out[i], d.a[i], d.b[i]);
    benchmark::ClobberMemory();
  }
  finish(state);
}
BENCHMARK(BM_Matrix4Multiply_Full);

void BM_Eigen_Matrix4Multiply(benchmark::State& state) {
  Data d(35);
  for (auto _ : state) {
    // noalias lets Eigen write the product straight into the output, with no temporary; that is
    // allowed because the output is a separate array.
    for (int i = 0; i < kCount; ++i) d.eout[i].noalias() = d.ea[i] * d.eb[i];
    benchmark::ClobberMemory();
  }
  finish(state);
}
BENCHMARK(BM_Eigen_Matrix4Multiply);

// ---------------------------------------------------------------- point transforms

void BM_Matrix4TransformPoint(benchmark::State& state) {
  Data d(3);
  // One matrix serves all the points, as when a whole mesh is moved. The Eigen benchmark uses
  // eaffine[0], which was built from this same matrix.
  const Matrix4& m = d.a[0];
  for (auto _ : state) {
    for (int i = 0; i < kCount; ++i) Matrix4::transformPoint(d.pointsOut[i], d.points[i], m);
    benchmark::ClobberMemory();
  }
  finish(state);
}
BENCHMARK(BM_Matrix4TransformPoint);

void BM_Eigen_TransformPoint(benchmark::State& state) {
  Data d(3);
  const Eigen::Affine3f& m = d.eaffine[0];
  for (auto _ : state) {
    for (int i = 0; i < kCount; ++i) d.epointsOut[i].noalias() = m * d.epoints[i];
    benchmark::ClobberMemory();
  }
  finish(state);
}
BENCHMARK(BM_Eigen_TransformPoint);

// ---------------------------------------------------------------- box transforms

void BM_Box3fTransformBy(benchmark::State& state) {
  Data d(3);
  const Matrix4& m = d.a[0];
  for (auto _ : state) {
    for (int i = 0; i < kCount; ++i) Box3f::transformBy(d.boxesOut[i], d.boxes[i], m);
    benchmark::ClobberMemory();
  }
  finish(state);
}
BENCHMARK(BM_Box3fTransformBy);

void BM_Eigen_BoxTransform(benchmark::State& state) {
  Data d(3);
  const Eigen::Affine3f& m = d.eaffine[0];
  for (auto _ : state) {
    // The bounds of the transformed box are taken again along the axes, since a rotated box is no
    // longer aligned to them.
    for (int i = 0; i < kCount; ++i) d.eboxesOut[i] = d.eboxes[i].transformed(m);
    benchmark::ClobberMemory();
  }
  finish(state);
}
BENCHMARK(BM_Eigen_BoxTransform);

// ---------------------------------------------------------------- slerp

void BM_Quat4fSlerp(benchmark::State& state) {
  Data d(3);
  for (auto _ : state) {
    for (int i = 0; i < kCount; ++i) Quat4f::slerp(d.qout[i], d.qa[i], d.qb[i], d.t[i]);
    benchmark::ClobberMemory();
  }
  finish(state);
}
BENCHMARK(BM_Quat4fSlerp);

void BM_Eigen_Slerp(benchmark::State& state) {
  Data d(3);
  for (auto _ : state) {
    // Eigen takes the fraction before the second quaternion, the reverse of Quat4f::slerp.
    for (int i = 0; i < kCount; ++i) d.eqout[i] = d.eqa[i].slerp(d.t[i], d.eqb[i]);
    benchmark::ClobberMemory();
  }
  finish(state);
}
BENCHMARK(BM_Eigen_Slerp);

}  // namespace

BENCHMARK_MAIN();
