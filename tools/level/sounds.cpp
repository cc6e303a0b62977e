// The demo's sounds: noise and tone bursts under envelopes, synthesised
// here, encoded as mono VAG files and stored as clips named by the
// sounds' sample lists.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "build.h"
#include "demoworld/demoworld.h"
#include "vagcode.h"

namespace levelbuild {
namespace {

constexpr u32 kRate = 22050;
constexpr double kPi = 3.14159265358979323846;
// Every sound's level. The sound device sums its voices at unity gain, so
// the shots of a run, which sound over the steps, the cries and the
// splats, must leave room: at this level the demo's run mixes below full
// scale and no sample clips in itself.
constexpr double kLevel = 0.42;

// A deterministic noise source: two builds make the same sounds.
class Noise {
public:
  explicit Noise(u32 seed) : m_state(seed) {}
  double next() {
    m_state = m_state * 1664525u + 1013904223u;
    return (double)(m_state >> 8) / 8388608.0 - 1.0;
  }

private:
  u32 m_state;
};

// A recipe (samples of one sound in order): a noise part through a one-pole low-pass, tones that slide
// from one frequency to another, an attack and an exponential decay.
struct Tone {
  double from, to, level;
};
struct Recipe {
  const char* sound;
  u32 sample;
  double seconds;
  double attack;
  double decay;     // time constant of the fall, seconds
  double noise;     // level of the noise part
  double lowPass;   // 0..1, 1 passes everything
  Tone tones[2];
  double vibrato;   // depth of a 30 Hz wobble of the tones' frequency
  u32 seed;
};

const Recipe kRecipes[] = {
    {"fire", 0, 0.30, 0.002, 0.06, 0.9, 0.55, {{140, 60, 0.6}, {0, 0, 0}}, 0, 11},
    {"fire", 1, 0.32, 0.002, 0.08, 0.8, 0.45, {{110, 50, 0.7}, {0, 0, 0}}, 0, 12},
    {"fire", 2, 0.45, 0.010, 0.15, 0.2, 0.30, {{420, 160, 0.5}, {630, 240, 0.2}}, 0, 13},
    {"steps", 0, 0.16, 0.003, 0.035, 0.7, 0.12, {{70, 50, 0.6}, {0, 0, 0}}, 0, 21},
    {"steps", 1, 0.16, 0.003, 0.040, 0.7, 0.10, {{62, 45, 0.6}, {0, 0, 0}}, 0, 22},
    {"skrittle", 0, 0.07, 0.001, 0.012, 0.6, 0.70, {{2400, 1800, 0.2}, {0, 0, 0}}, 0, 31},
    {"skrittle", 1, 0.50, 0.020, 0.20, 0.15, 0.50, {{900, 1500, 0.5}, {1800, 3000, 0.15}}, 0.08, 32},
    {"skrittle", 2, 0.55, 0.030, 0.22, 0.15, 0.50, {{1300, 700, 0.5}, {2600, 1400, 0.15}}, 0.10, 33},
    {"chunk_splat", 0, 0.25, 0.002, 0.06, 0.9, 0.20, {{90, 40, 0.3}, {0, 0, 0}}, 0, 41},
    {"chunk_splat", 1, 0.28, 0.002, 0.07, 0.9, 0.15, {{75, 35, 0.3}, {0, 0, 0}}, 0, 42},
    {"wall_hit", 0, 0.35, 0.001, 0.05, 0.8, 0.80, {{1800, 1700, 0.25}, {2650, 2500, 0.15}}, 0, 51},
    {"wall_hit", 1, 0.38, 0.001, 0.06, 0.8, 0.70, {{1500, 1400, 0.25}, {2300, 2200, 0.15}}, 0, 52},
};

const char* const kSounds[] = {"fire", "steps", "skrittle", "chunk_splat", "wall_hit"};

std::vector<int16_t> synthesise(const Recipe& r) {
  // Whole ADPCM blocks, so that the stored frame count is the length made.
  size_t count = (size_t)(r.seconds * kRate);
  count -= count % vagcode::kBlockSamples;
  std::vector<int16_t> out(count);
  Noise noise(r.seed);
  double filtered = 0, phase[2] = {0, 0};
  for (size_t i = 0; i < count; ++i) {
    const double t = (double)i / kRate, f = t / r.seconds;
    const double envelope = (t < r.attack ? t / r.attack : 1.0) * std::exp(-(t - r.attack > 0 ? t - r.attack : 0) / r.decay);
    filtered += r.lowPass * (noise.next() - filtered);
    double v = r.noise * filtered;
    for (int k = 0; k < 2; ++k) {
      const Tone& tone = r.tones[k];
      if (tone.level == 0) continue;
      const double hz = (tone.from + (tone.to - tone.from) * f) * (1.0 + r.vibrato * std::sin(2 * kPi * 30 * t));
      phase[k] += 2 * kPi * hz / kRate;
      v += tone.level * std::sin(phase[k]);
    }
    // Fade the last few milliseconds so that no sample ends in a click.
    const double tail = (double)(count - i) / (0.004 * kRate);
    const double s = v * envelope * (tail < 1 ? tail : 1) * kLevel;
    const double clipped = s > 1 ? 1 : (s < -1 ? -1 : s);
    out[i] = (int16_t)std::lround(clipped * 32767);
  }
  return out;
}

}  // namespace

void buildSounds(const Zy::Database& db) {
  for (const char* name : kSounds) {
    std::vector<std::vector<uint8_t>> vags;
    for (const Recipe& r : kRecipes) {
      if (std::string(r.sound) != name) continue;
      const std::string clip = std::string(name) + "_" + std::to_string(r.sample);
      vags.push_back(vagcode::monoFile(synthesise(r), kRate, clip));
    }
    const Zy::Sound sound = made(demoworld::soundOfVags(name, vags, kRate, db), std::string("the sound ") + name);
    need(sound.sampleIterator().count() == vags.size(), "cannot give " + std::string(name) + " its samples");
    need(sound.setMinDistance(8.0f), "cannot set the near distance of " + std::string(name));
    need(sound.setMaxDistance(160.0f), "cannot set the far distance of " + std::string(name));
  }
}

}  // namespace levelbuild
