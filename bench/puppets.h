// Puppets as the demo's creatures drive them: 500 clones of one puppet
// whose machine tree has three levels of four owned modes each receive,
// every tick, a random mode and the end of a random machine's animation.
// The reference does the same lookups and weighted choices over
// std::unordered_map and std::vector, and makes the same playback calls.
#pragma once

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "api/apianim.h"
#include "api/apiplayback.h"
#include "api/database.h"
#include "game/machine/animfactory.h"
#include "game/machine/machine.h"
#include "game/machine/puppet.h"
#include "net/stream.h"
#include "queue/packetqueue.h"

namespace puppetbench {

// Drives 500 three-level machine trees through the same random requests twice, once in the engine
// and once in a plain data model. Plan is the single description of the machines: text writes it
// as a script for the engine's reader, and Reference runs its steps directly. Each tick gives
// every puppet a mode and then reports the end of one machine's animation, which is what moves the
// machines on. The packet queue is dispatched after each tick in both benchmarks, inside the
// timing. A change to the rules or the plan has to reach both sides to keep them comparable.
const int kPuppets = 500;
const int kTicks = 200;
const int kLevels = 3;
const int kStates = 3;
const char* const kModes[kLevels][4] = {
    {"walk", "run", "turnLeft", "turnRight"}, {"fire", "aim", "reload", "rest"}, {"blink", "look", "nod", "shake"}};
const char* const kMachines[kLevels] = {"body", "upper", "head"};
const char* const kSegments[] = {"a", "b", "c", "d", "e"};

// Per level and state: the state's sequence plays two segments (starting
// the next level between them); each owned mode has two transitions, of
// weights 1 and 3, that play a segment, raise an event and go to a state.
struct Plan {
  struct Step {
    int kind;  // 0 play segment, 1 event, 2 go to state, 3 start the next level
    int value;
  };
  struct Transition {
    u32 weight;
    float blend;  // -1: at the end of the running sequence
    std::vector<Step> steps;
  };
  std::vector<Step> sequence[kLevels][kStates];
  std::vector<Transition> transitions[kLevels][kStates][4];

  Plan() {
    for (int l = 0; l < kLevels; ++l) {
      for (int s = 0; s < kStates; ++s) {
        // State 2 of level 1 plays segment d, starts the head machine and plays e. The last level
        // has no level below it, so its sequences leave out the start step.
        sequence[l][s] = {{0, (l + s) % 5}};
        if (l + 1 < kLevels) sequence[l][s].push_back({3, 0});
        sequence[l][s].push_back({0, (l + s + 1) % 5});
        for (int m = 0; m < 4; ++m) {
          // For state 1 and mode 3 this plays e, raises the event and goes to state 2; the heavier
          // entry below plays a and goes back to state 1.
          transitions[l][s][m].push_back({1, 0.1f, {{0, (m + s) % 5}, {1, 0}, {2, (s + 1) % kStates}}});
          transitions[l][s][m].push_back({3, -1.0f, {{0, (m + 2) % 5}, {2, (s + m) % kStates}}});
        }
      }
    }
  }

  // Opens all three machines first, then writes states from the deepest level up and closes each
  // machine after its own, so every child ends up nested inside its parent. The first two entries
  // for body's state 0 read "walk[1] : 0.1 + a + event(step) + s1" and "walk[3] : $ + c + s0". The
  // 0.1 is written as text here, so it has to be kept equal to the blend in the constructor.
  std::string text() const {
    std::string t;
    for (int l = 0; l < kLevels; ++l) {
      t += std::string("machine \"") + kMachines[l] + "\" {\n modes {";
      for (const char* m : kModes[l]) t += std::string(" ") + m;
      t += " }\n start = s0\n";
    }
    for (int l = kLevels - 1; l >= 0; --l) {
      for (int s = 0; s < kStates; ++s) {
        t += " state s" + std::to_string(s) + " {\n  sequence = " + steps(l, sequence[l][s]) + "\n  transitions {\n";
        for (int m = 0; m < 4; ++m) {
          for (const Transition& tr : transitions[l][s][m])
            t += std::string("   ") + kModes[l][m] + "[" + std::to_string(tr.weight) + "] : " +
                 (tr.blend < 0 ? "$" : "0.1") + " + " + steps(l, tr.steps) + "\n";
        }
        t += "  }\n }\n";
      }
      t += "}\n";
    }
    return t;
  }

private:
  static std::string steps(int level, const std::vector<Step>& list) {
    std::string out;
    for (const Step& s : list) {
      if (!out.empty()) out += " + ";
      if (s.kind == 0) out += kSegments[s.value];
      if (s.kind == 1) out += "event(step)";
      if (s.kind == 2) out += "s" + std::to_string(s.value);
      // Indexing the next level is valid because the constructor gives this step only to levels
      // that have one below.
      if (s.kind == 3) out += std::string("branch(") + kMachines[level + 1] + ")";
    }
    return out;
  }
};

// What every tick asks of every puppet: a mode (level, index) and the
// machine whose animation ends.
struct Request {
  int level, mode, ends;
};

inline std::vector<Request> requests() {
  std::mt19937 random(33);
  std::vector<Request> out(kPuppets * kTicks);
  // Braced values are evaluated from left to right, so level, mode and end are drawn in a fixed
  // order and both benchmarks get the same list.
  for (Request& r : out) r = {(int)(random() % kLevels), (int)(random() % 4), (int)(random() % kLevels)};
  return out;
}

inline Zy::Animation animation() {
  static Zy::Animation a = [] {
    Zy::Animation made = Zy::Animation::create(nullptr, Zy::Database());
    made.open();
    made.addKey(0, 0, Vec4f{0, 0, 0, 0}, 0);
    made.addKey(0, 0, Vec4f{1, 0, 0, 0}, 5);
    made.close();
    // Segment i covers time i to i + 1. Reference plays the same ranges by number, so the names
    // and the times have to stay in step.
    for (int i = 0; i < 5; ++i) made.addSegment(kSegments[i], (float)i, (float)i + 1);
    return made;
  }();
  return a;
}

class TextStream : public Com::ComObject<Net::ReadStream, TextStream> {
public:
  explicit TextStream(std::string text) : m_text(std::move(text)) {}
  ZyResult getMediaObject(Net::MediaObject** out) override {
    *out = nullptr;
    return ZY_E_NOTIMPL;
  }
  // Hands out at most what is left of the text. At the end it still returns 1 but sets the count
  // to 0, so the count is what shows the end.
  int read(void* buffer, u32 n, u32* count) override {
    const size_t take = std::min((size_t)n, m_text.size() - m_at);
    std::copy(m_text.data() + m_at, m_text.data() + m_at + take, static_cast<char*>(buffer));
    m_at += take;
    *count = (u32)take;
    return 1;
  }
  void setReader(Net::StreamReader*) override {}

private:
  std::string m_text;
  size_t m_at = 0;
};

inline void report(benchmark::State& state, u64 applied, u32 active) {
  state.counters["applied"] = (double)applied;
  state.counters["active"] = active;
  // The inverted rate is time divided by the 100,000 puppet ticks of a pass: 50 ms would show as
  // 500 ns.
  state.counters["ns_per_puppet_tick"] =
      benchmark::Counter((double)kPuppets * kTicks, benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
}

inline void BM_PuppetModesAndEnds(benchmark::State& state) {
  Zy::AnimationFactoryImpl* factory = Zy::AnimationFactoryImpl::instance();
  const std::vector<Request> asked = requests();
  const Plan plan;
  TextStream stream(plan.text());
  Zy::ComRef<Zy::AnimationMachineEd> read;
  factory->readMachine(&stream, animation(), nullptr, nullptr, read.out());
  Zy::ComRef<Zy::ZytPuppet> original = Zy::createView<Zy::ZytPuppet>(Zy::CLSID_PuppetImpl);
  original->setAnimation(animation());
  original->setMachine(read.get());
  original->setPuppetData(new Zy::PuppetDataImpl);
  std::vector<Zy::ComRef<Zy::Puppet>> puppets(kPuppets);
  std::vector<Zy::MachineImpl*> machines;  // kLevels a puppet, root first
  for (auto& p : puppets) {
    original->clone(Zy::Object(), p.out());
    Zy::ComRef<Zy::AnimationMachine> m;
    p->machine(m.out());
    // Follows the first child down from the root. The index p * kLevels + r.ends used below
    // depends on each puppet adding exactly three entries: puppet 2, level 1 is entry 7.
    for (Zy::MachineImpl* level = Zy::MachineImpl::of(m.get()); level; level = level->childImpl(0))
      machines.push_back(level);
  }
  std::vector<Zy::ComRef<Zy::AnimationModeEd>> modes;
  // Flattens the names to level * 4 + index, so "reload" is mode 6. Reference numbers its modes in
  // the same way.
  for (const auto& level : kModes)
    for (const char* name : level) {
      Zy::ComRef<Zy::AnimationModeEd> mode;
      factory->findModeByName(name, mode.out());
      modes.push_back(mode);
    }
  u64 applied = 0;
  for (auto _ : state) {
    size_t at = 0;
    for (int t = 0; t < kTicks; ++t) {
      for (int p = 0; p < kPuppets; ++p, ++at) {
        const Request& r = asked[at];
        applied += puppets[p]->setMode(modes[r.level * 4 + r.mode].get());
        Zy::MachineImpl* ending = machines[p * kLevels + r.ends];
        // The end is reported by a direct call, so no animation has to run for its real length.
        ending->animationEnded(ending->playback(), Zy::Object(), 0, 0);
      }
      ZytPacketQueue::instance()->dispatch((u32)-1);
    }
  }
  u32 active = 0;
  for (Zy::MachineImpl* m : machines) active += m->isActive();
  report(state, applied, active);
}

// The same trees as plain data, run by the same rules: modes applied over
// the tree, transitions at once or at the end of the sequence, states
// entered, sequences stepped until a play.
class Reference {
public:
  // One level of a tree. In state, mode and pending, -1 means none. transition is chosen but not
  // yet begun, while steps is the list being played, with position at the next step. Both pointers
  // lead into the Plan, which therefore has to outlive the machine.
  struct Machine {
    int level = 0;
    bool active = false;
    int state = -1;
    int mode = -1;  // level * 4 + index
    int pending = -1;
    const Plan::Transition* transition = nullptr;
    const std::vector<Plan::Step>* steps = nullptr;
    size_t position = 0;
    Zy::Playback playback;
  };
  struct Entries {
    std::vector<std::pair<const Plan::Transition*, u32>> list;
    u32 total = 0;
  };

  explicit Reference(const Plan& plan) : m_plan(plan) {
    for (int l = 0; l < kLevels; ++l)
      for (int s = 0; s < kStates; ++s)
        for (int m = 0; m < 4; ++m) {
          // The table index is level and state, and the key is the global mode number: level 1,
          // state 2 is table 5 with keys 4 to 7. A mode is thus found only at the level that owns
          // it.
          Entries& e = m_table[l * kStates + s][l * 4 + m];
          for (const Plan::Transition& t : plan.transitions[l][s][m]) {
            e.list.push_back({&t, t.weight});
            e.total += t.weight;
          }
        }
  }

  // Only the root is set going. The lower levels stay inactive until a sequence above them reaches
  // its start step.
  void start(Machine* tree) {
    for (int l = 0; l < kLevels; ++l) {
      tree[l].level = l;
      tree[l].playback = Zy::Playback::create();
    }
    tree[0].pending = 0;
    advance(tree, 0);
  }

  // Works in three passes over the tree: choose, store, then advance. Everything is chosen before
  // anything is stored, so a refusal with 0 leaves modes and transitions as they were.
  u32 applyMode(Machine* tree, int mode) {
    const Plan::Transition* chosen[kLevels] = {};
    bool owns[kLevels] = {};
    for (int l = 0; l < kLevels; ++l) {
      Machine& m = tree[l];
      if (m.mode == mode) continue;
      owns[l] = mode / 4 == l;
      // An inactive owner still takes the mode below, and finds it when it is started later.
      if (!m.active) continue;
      chosen[l] = find(m, mode);
      if (!chosen[l] && owns[l]) return 0;
    }
    for (int l = kLevels - 1; l >= 0; --l) {
      if (owns[l]) tree[l].mode = mode;
      // An owned mode's transition at the end waits for the sequence.
      if (chosen[l] && tree[l].steps && chosen[l]->blend == -1.0f) chosen[l] = nullptr;
      if (chosen[l]) tree[l].transition = chosen[l];
    }
    for (int l = kLevels - 1; l >= 0; --l)
      if (chosen[l]) advance(tree, l);
    return 1;
  }

  void ended(Machine* tree, int level) {
    Zy::Animation queued;
    float rate, blend, time, end;
    // Moves on only when the playback has nothing at index 1, that is, no further animation
    // queued. For a machine that was never started, advance finds no steps and returns.
    if (tree[level].playback.animation(1, queued, rate, blend, time, end) == ZY_E_INDEX_RANGE) advance(tree, level);
  }

  u64 events = 0;

private:
  const Plan::Transition* find(const Machine& m, int mode) {
    if (m.state < 0 || mode < 0) return nullptr;
    const auto& table = m_table[m.level * kStates + m.state];
    auto found = table.find(mode);
    if (found == table.end()) return nullptr;
    const Entries& e = found->second;
    // A single candidate is returned without a draw, so the random state does not move on.
    if (e.list.size() == 1) return e.list[0].first;
    m_random = m_random * 1664525u + 1013904223u;
    // Puts 23 random bits under the exponent of 2.0, which gives a float from 2 up to but not
    // including 4. Halving and subtracting 1 brings it to 0..1, and the total scales it. With
    // weights 1 and 3, a float of 3 gives r = 2, which passes the first sum of 1 and picks the
    // second entry; only r = 0 picks the first.
    const u32 bits = (m_random & 0x7FFFFFu) | 0x40000000u;
    float u;
    std::memcpy(&u, &bits, sizeof u);
    const u32 r = (u32)((u * 0.5f - 1.0f) * (float)e.total);
    u32 sum = 0;
    for (const auto& entry : e.list) {
      if (entry.second == 0) continue;
      sum += entry.second;
      if (r < sum) return entry.first;
    }
    return nullptr;
  }

  // Runs one machine until a play succeeds or nothing is left to do. Each pass takes the first
  // that applies: enter a pending state, begin a chosen transition, or do the next step. The limit
  // of 1,024 passes stops a machine whose states lead to one another without ever playing.
  void advance(Machine* tree, int level) {
    Machine& m = tree[level];
    int taken = 0;
    for (int actions = 0; actions < 1024; ++actions) {
      if (m.pending >= 0) {
        m.active = true;
        m.state = m.pending;
        m.pending = -1;
        const Plan::Transition* t = find(m, m.mode);
        // On entering a state, a transition with a blend replaces the state's sequence at once.
        // One marked for the end lets the sequence run, and a new draw is made when it is over.
        if (!t || t->blend == -1.0f) {
          m.steps = &m_plan.sequence[level][m.state];
          m.position = 0;
          m.transition = nullptr;
        } else {
          m.transition = t;
        }
        continue;
      }
      if (m.transition) {
        // At most four transitions begin in one call. The fifth is dropped along with the steps,
        // so the next pass returns.
        if (++taken >= 5) {
          m.transition = nullptr;
          m.steps = nullptr;
          continue;
        }
        m.steps = &m.transition->steps;
        m.position = 0;
        m.transition = nullptr;
        continue;
      }
      if (!m.steps) return;
      if (m.position >= m.steps->size()) {
        m.steps = nullptr;
        // With no transition found, the next pass sees neither steps nor a transition and the
        // machine stays idle in its state.
        m.transition = find(m, m.mode);
        continue;
      }
      const Plan::Step& s = (*m.steps)[m.position++];
      switch (s.kind) {
        case 0:
          // A successful play ends the call, and position already points to the step that follows
          // when the end is reported. If the play fails, the loop goes straight on to that step.
          if (m.playback.play(0, animation(), 1.0f, 0.0f, (float)s.value, (float)s.value + 1) == ZY_OK) return;
          break;
        case 1:
          ++events;
          break;
        case 2:
          m.pending = s.value;
          m.steps = nullptr;
          break;
        default:
          // A child that is already running is left alone, so repeating the parent's sequence does
          // not restart it.
          if (!tree[level + 1].active) {
            tree[level + 1].pending = 0;
            advance(tree, level + 1);
          }
          break;
      }
    }
  }

  const Plan& m_plan;
  std::unordered_map<int, Entries> m_table[kLevels * kStates];
  u32 m_random = 1234567;
};

inline void BM_PlainMachinesReference(benchmark::State& state) {
  const std::vector<Request> asked = requests();
  const Plan plan;
  Reference reference(plan);
  std::vector<Reference::Machine> trees(kPuppets * kLevels);
  // Trees lie one after another in a single vector, three machines each, and are passed on as a
  // pointer to the root.
  for (int p = 0; p < kPuppets; ++p) reference.start(&trees[p * kLevels]);
  u64 applied = 0;
  for (auto _ : state) {
    size_t at = 0;
    for (int t = 0; t < kTicks; ++t) {
      for (int p = 0; p < kPuppets; ++p, ++at) {
        const Request& r = asked[at];
        applied += reference.applyMode(&trees[p * kLevels], r.level * 4 + r.mode);
        reference.ended(&trees[p * kLevels], r.ends);
      }
      ZytPacketQueue::instance()->dispatch((u32)-1);
    }
  }
  u32 active = 0;
  for (const Reference::Machine& m : trees) active += m.active;
  report(state, applied, active);
}

}  // namespace puppetbench

// One pass is already 100,000 puppet ticks. Machines are not reset between passes, so a second
// pass would start from the states the first one left.
BENCHMARK(puppetbench::BM_PuppetModesAndEnds)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(puppetbench::BM_PlainMachinesReference)->Unit(benchmark::kMillisecond)->Iterations(1);
