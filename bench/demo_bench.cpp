// The demo's hot paths, in deterministic mode:
// - the game phase's listener pass (entity ticks, messages, spawner,
//   cameras, flickers, wall hits) with 20 skrittles and 4 badtracts on a
//   small level, against the console's 16.7 ms frame (target: under 2 ms);
// - the waypoint graph's shortest-chain build for 30 waypoints, against a
//   std::priority_queue Dijkstra over the same links (target: within 3x).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <queue>
#include <random>
#include <vector>

#include "demo/cameras.h"
#include "demo/creature_fixture.h"
#include "demo/listener.h"
#include "demo/settings.h"
#include "demo/waypoints.h"
#include "app/screenapi.h"
#include "draw/recording_device.h"

namespace {

// The demo's test level, set up and torn down outside a test run.
class BenchLevel : public CreatureTest {
public:
  void TestBody() override {}
  void up() { SetUp(); }
  void down() { TearDown(); }
  using CreatureTest::db;
  using CreatureTest::frame;
  using CreatureTest::place;
  using CreatureTest::root;
  using CreatureTest::now;
  using CreatureTest::clock;
  using CreatureTest::step;
  using CreatureTest::open;

  void buildGameLevel() {
    DrawTest::registerRecordingDriver("Recorder");
    screen = Zy::Screen::create("tv", nullptr, "Recorder", Vec2f{800, 600}, Vec2f{1280, 1024}, 32, 0);
    demoworld::addFloor(root, 0, 60, db);
    badtractAssets();
    skrittleAssets();
    Zy::Camera::create("owlift01_camera01", place(Vec3f{0, 5, -30}), db);
    char name[24];
    const Vec3f corners[4] = {{-20, 0, -20}, {20, 0, -20}, {20, 0, 20}, {-20, 0, 20}};
    for (int i = 0; i < 4; ++i) {
      std::snprintf(name, sizeof name, "badtract_%02d", i + 1);
      Zy::Group::create(name, root, db).setLocalPosition(corners[i]);
      std::snprintf(name, sizeof name, "spawn_%02d", i + 1);
      Zy::Group::create(name, root, db).setLocalPosition(Vec3f{corners[i].x * 0.5f, 0, corners[i].z * 0.5f});
      const Zy::Light light = Zy::Light::create(nullptr, db);
      light.setColor(Vec3f{0.8f, 0.7f, 0.6f});
      Zy::Instance::create(nullptr, light, place(Vec3f{corners[i].x, 6, corners[i].z}), db);
    }
    open();
    for (int i = 0; i < 4; ++i) badtracts.push_back(spawn(badtractType(), place(corners[i], 0.5f * i)));
  }

  Zy::Screen screen;
  std::vector<Zy::ComRef<Zy::EntityInstance>> badtracts;
};

void BM_GamePhaseListenerPass(benchmark::State& state) {
  BenchLevel level;
  level.up();
  level.buildGameLevel();
  minimumSkrittleCount = 20;
  maximumSkrittleCount = 20;
  double frames = 0;
  {
    MyListener listener;
    Zy::Application::instance().addListener(&listener);
    // Through the start-up into the game, and until 20 skrittles live.
    for (int i = 0; i < 400 && (listener.phase() != MyListener::kGame || GameState::instance()->liveSkrittles < 20);
         ++i)
      level.frame(1.0f / 60);
    state.counters["skrittles"] = GameState::instance()->liveSkrittles;
    state.counters["game_phase"] = listener.phase() == MyListener::kGame;
    const float dt = 1.0f / 60;
    for (auto _ : state) {
      // Only the listeners' pass is timed: the queued packets and the
      // world's step are the frame task's other parts.
      state.PauseTiming();
      ZytPacketQueue::instance()->dispatch((u32)-1);
      level.now += dt;
      level.clock->set(level.now);
      state.ResumeTiming();
      Zy::GameApp::notifyUpdate(level.clock->now());
      state.PauseTiming();
      level.step(dt);
      state.ResumeTiming();
      ++frames;
    }
    state.counters["frame_budget_ms"] = 16.7;
    Zy::Application::instance().removeListener(&listener);
  }
  level.badtracts.clear();
  level.screen = Zy::Screen();
  Utils::Log* log = Utils::Log::global();
  for (int c = 0; c < Utils::LOG_CHANNEL_COUNT; ++c) log->setChannelLogger(c, Utils::StdLogger::shared());
  level.down();
  state.SetItemsProcessed((int64_t)frames);
}

// 30 waypoints among box occluders, with their links measured once.
struct WaypointLevel {
  explicit WaypointLevel(BenchLevel& level) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> at(-40, 40), size(1, 5);
    for (int i = 0; i < 10; ++i) {
      const Vec3f c{at(rng), 0, at(rng)};
      const float e = size(rng);
      const Zy::Region r = Zy::Region::create(nullptr, Box3f{{c.x - e, -3, c.z - e}, {c.x + e, 3, c.z + e}}, level.db);
      r.setIntersectable(true);
      Zy::Instance::create(nullptr, r, level.root, level.db);
    }
    level.open();
    WaypointGraph* graph = WaypointGraph::instance();
    for (int i = 0; i < 30; ++i) graph->addWaypoint(level.place(Vec3f{at(rng), 0.5f, at(rng)}));
    graph->buildLinks();
    const u32 n = graph->nodeCount();
    links.assign((size_t)n * n, -1.0f);
    for (u32 i = 0; i < n; ++i)
      for (u32 j = 0; j < n; ++j)
        if (i != j) links[i * n + j] = graph->linkLength(graph->node(i), graph->node(j));
  }
  std::vector<float> links;
};

void BM_WaypointChainsBuild(benchmark::State& state) {
  BenchLevel level;
  level.up();
  {
    WaypointLevel w(level);
    WaypointGraph* graph = WaypointGraph::instance();
    for (auto _ : state) graph->buildNextHops();
    state.counters["waypoints"] = graph->nodeCount();
  }
  level.down();
}

// The peer: Dijkstra from every node with a binary heap, over the same
// link table, keeping each node's neighbour toward the source.
void BM_WaypointChainsPriorityQueue(benchmark::State& state) {
  BenchLevel level;
  level.up();
  {
    WaypointLevel w(level);
    const int n = (int)WaypointGraph::instance()->nodeCount();
    std::vector<int> next((size_t)n * n);
    std::vector<float> distance(n);
    for (auto _ : state) {
      for (int s = 0; s < n; ++s) {
        std::fill(distance.begin(), distance.end(), INFINITY);
        std::vector<int> previous(n, -1);
        using Item = std::pair<float, int>;
        std::priority_queue<Item, std::vector<Item>, std::greater<Item>> open;
        distance[s] = 0;
        open.push({0.0f, s});
        while (!open.empty()) {
          const Item top = open.top();
          open.pop();
          if (top.first > distance[top.second]) continue;
          const int m = top.second;
          for (int u = 0; u < n; ++u) {
            const float length = w.links[(size_t)m * n + u];
            if (length < 0) continue;
            const float alt = distance[m] + length;
            if (alt < distance[u]) {
              distance[u] = alt;
              previous[u] = m;
              open.push({alt, u});
            }
          }
        }
        for (int v = 0; v < n; ++v) next[(size_t)v * n + s] = previous[v];
      }
      benchmark::DoNotOptimize(next.data());
    }
    state.counters["waypoints"] = n;
  }
  level.down();
}

}  // namespace

BENCHMARK(BM_GamePhaseListenerPass)->Unit(benchmark::kMillisecond)->Iterations(600);
BENCHMARK(BM_WaypointChainsBuild)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WaypointChainsPriorityQueue)->Unit(benchmark::kMicrosecond);

// The game runs inside an initialised application, as the program does;
// made first, so that it outlives the stores the levels open and close.
int main(int argc, char** argv) {
  int none = 0;
  if (Zy::ZytClientApp* app = Zy::ZytClientApp::instance()) app->init(none, nullptr);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
