// numpy's linear interpolation of keyframe tracks (tests/anim/
// interp_oracle.py): the reference for sampled animation tracks.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "maths/vec.h"

namespace interp {

// One keyframe track and the times to sample it at. times[i] is the key of values[i], so the two
// run in parallel; a quaternion's four parts use the same x, y, z, w slots as a plain vector.
struct Case {
  std::vector<float> times;
  std::vector<Vec4f> values;
  bool quaternion;
  std::vector<float> queries;
};

inline std::string toJson(const std::vector<Case>& cases) {
  std::ostringstream out;
  // Nine significant digits bring a float back exactly; the stream's default of six would shift
  // keys and values.
  out.precision(9);
  out << "[";
  for (size_t c = 0; c < cases.size(); ++c) {
    const Case& k = cases[c];
    out << (c ? "," : "") << "{\"quaternion\":" << (k.quaternion ? "true" : "false") << ",\"times\":[";
    for (size_t i = 0; i < k.times.size(); ++i) out << (i ? "," : "") << (double)k.times[i];
    out << "],\"values\":[";
    for (size_t i = 0; i < k.values.size(); ++i) {
      const Vec4f& v = k.values[i];
      out << (i ? "," : "") << "[" << (double)v.x << "," << (double)v.y << "," << (double)v.z << "," << (double)v.w
          << "]";
    }
    out << "],\"queries\":[";
    for (size_t i = 0; i < k.queries.size(); ++i) out << (i ? "," : "") << (double)k.queries[i];
    out << "]}";
  }
  out << "]";
  return out.str();
}

// Every number of numpy's answer, four per query, in order; empty when the
// oracle could not run.
inline std::vector<double> numpyExpected(const std::vector<Case>& cases, const std::string& workDir,
                                         const std::string& sourceDir) {
  // Named by process: test runs share the temporary directory.
  const std::string stem = workDir + "interp_" + std::to_string(getpid());
  // workDir is joined without a separator, so it must end in a slash.
  const std::string in = stem + "_in.json", out = stem + "_out.json";
  // The unnamed stream closes at the end of this statement, so the whole input is on disk before
  // the command reads it.
  std::ofstream(in) << toJson(cases);
  const std::string cmd =
      "/usr/bin/python3 " + sourceDir + "/tests/anim/interp_oracle.py < '" + in + "' > '" + out + "'";
  const bool ran = std::system(cmd.c_str()) == 0;
  std::ifstream f(out);
  const std::string text = ran ? std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>()) : "";
  std::remove(in.c_str());
  std::remove(out.c_str());
  // Cases follow one another without a mark: with 2 and 3 queries there are 20 numbers, the second
  // case's starting at index 8.
  std::vector<double> numbers;
  for (const char* p = text.c_str(); *p;) {
    if (*p == '-' || (*p >= '0' && *p <= '9')) {
      // strtod takes sign, fraction and exponent together, so "[-1.5e-3,2]" gives -0.0015 and 2,
      // and the exponent's 3 is not read again.
      char* end = nullptr;
      numbers.push_back(std::strtod(p, &end));
      p = end;
    } else {
      ++p;
    }
  }
  return numbers;
}

}  // namespace interp
