// The entity framework's hot paths, each beside a plain reference doing
// the same work:
// - the tick manager running 10,000 listeners of random periods over
//   10,000 frames, against a scheduler on std::priority_queue;
// - one typed broadcast to 1,000 subscribed peers, against calling the
//   same receivers through a std::vector of pointers;
// - a schema of 2,000 definitions written as text to a file stream (whose
//   bytes go to the host's disc server in 1 KiB requests) and into memory,
//   against the same text written with fprintf to a FILE*.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include "game/entity/tickmgr.h"
#include "game/machine/machcom.h"
#include "game/schema/schema.h"
#include "game/schema/schemaplace.h"
#include "game/script/bases.h"
#include "game/script/message.h"
#include "net/filestream.h"
#include "puppets.h"
#include "sys/ps2/sysplatform.h"

namespace {

// A frame lasts 1/30 s, so one run covers 10,000 / 30, or about 333 s of game time. The time is
// handed to the schedulers as a number, and nothing here waits for it to pass.
const int kListeners = 10000;
const int kFrames = 10000;
const double kFrame = 1.0 / 30.0;

// Both schedulers tick this same listener. Its totals run on across iterations, which is why the
// benchmarks divide the summed ticks by the iteration count.
struct Counter : Zy::TickListener {
  void onTick(float seconds) override {
    ++ticks;
    elapsed += seconds;
  }
  u64 ticks = 0;
  double elapsed = 0;
};

// The fixed seed gives both schedulers the same periods, without which their tick counts could not
// be compared. They run from 0.05 s (1.5 frames) to 2 s (60 frames).
std::vector<float> periods() {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> d(0.05f, 2.0f);
  std::vector<float> p(kListeners);
  for (float& x : p) x = d(rng);
  return p;
}

// Scheduling and cancelling are timed along with the frames. The manager is handed raw addresses
// of elements of a local vector, so each listener is cancelled before the vector goes, and the
// vector must not grow while they are scheduled.
void BM_TickManagerRunDue(benchmark::State& state) {
  const std::vector<float> p = periods();
  std::vector<Counter> listeners(kListeners);
  u64 ticks = 0;
  for (auto _ : state) {
    Zy::TickManagerImpl::resetForTests();
    Zy::TickManagerImpl& manager = Zy::TickManagerImpl::instance();
    for (int i = 0; i < kListeners; ++i) manager.schedule(&listeners[i], (s16)(i % 4), p[i]);
    const double start = Zy::GameApp::time();
    // Each frame's time is worked out from the one start, not added up frame by frame, so rounding
    // errors do not build up over 10,000 frames.
    for (int f = 1; f <= kFrames; ++f) manager.runDue(start + f * kFrame);
    for (Counter& c : listeners) manager.cancel(&c);
  }
  for (const Counter& c : listeners) ticks += c.ticks;
  state.counters["ticks"] = (double)ticks / state.iterations();
  Zy::TickManagerImpl::resetForTests();
}
BENCHMARK(BM_TickManagerRunDue)->Unit(benchmark::kMillisecond)->Iterations(1);

// The same schedule: due times in 16.16, the due ones of a frame by
// priority, each back a period later.
struct Entry {
  // Times are seconds times 65536: a period of 0.05 s is stored as 3276, the fraction cut off.
  // Keeping the last tick beside the due time lets a tick report the time that really went by.
  s64 due;
  s64 last;
  s64 period;
  s16 priority;
  Counter* listener;
};
// std::priority_queue keeps the greatest element on top, so the comparison is turned round to
// bring the earliest due time there.
struct Later {
  bool operator()(const Entry& a, const Entry& b) const { return a.due > b.due; }
};

void BM_PriorityQueueReference(benchmark::State& state) {
  const std::vector<float> p = periods();
  std::vector<Counter> listeners(kListeners);
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> jitter(0.0f, 1.0f);
  u64 ticks = 0;
  for (auto _ : state) {
    std::priority_queue<Entry, std::vector<Entry>, Later> queue;
    const s64 start = (s64)(Zy::GameApp::time() * 65536.0);
    for (int i = 0; i < kListeners; ++i) {
      const s64 period = (s64)(p[i] * 65536.0f);
      // The first due time falls at a random point within the first period, so the listeners do
      // not come due in one burst. The last tick is set to the start, so the first elapsed time
      // covers just that part of a period.
      queue.push({start + (s64)(jitter(rng) * p[i] * 65536.0f), start, period, (s16)(i % 4), &listeners[i]});
    }
    std::vector<Entry> due;
    for (int f = 1; f <= kFrames; ++f) {
      const s64 now = (s64)((start / 65536.0 + f * kFrame) * 65536.0);
      due.clear();
      // The whole of a frame's due set is taken out before any listener runs, since it still has
      // to be sorted by priority.
      while (!queue.empty() && queue.top().due <= now) {
        due.push_back(queue.top());
        queue.pop();
      }
      // Higher priorities run first. The sort is stable, so entries of equal priority keep the
      // order they left the queue in, earliest due first.
      std::stable_sort(due.begin(), due.end(), [](const Entry& a, const Entry& b) { return a.priority > b.priority; });
      for (Entry& e : due) {
        const s64 elapsed = now - e.last;
        e.last = now;
        // The next due time counts from this frame, not from the old due time, so a late listener
        // ticks once and does not catch up. With a period of 1.5 frames, a tick on frame 1 is next
        // due at 2.5 and runs on frame 3.
        e.due = now + e.period;
        e.listener->onTick((float)elapsed / 65536.0f);
        queue.push(e);
      }
    }
  }
  for (const Counter& c : listeners) ticks += c.ticks;
  state.counters["ticks"] = (double)ticks / state.iterations();
}
BENCHMARK(BM_PriorityQueueReference)->Unit(benchmark::kMillisecond)->Iterations(1);

const int kPeers = 1000;

class Receiver : public Zy::MessagePeerBase {
public:
  // Does next to nothing, so that the benchmarks measure the delivery and not the receiver's work.
  ZyResult receiveMessage(Zy::MessagePeer*, Zy::Message* m, Com::Unknown*) override {
    received += m ? 1 : 0;
    return ZY_OK;
  }
  u64 received = 0;
};

// Holds one reference to each receiver and to the sender, given back with Release and not delete.
// A copy would release the same pointers twice.
struct Peers {
  Peers() {
    for (int i = 0; i < kPeers; ++i) receivers.push_back(new Receiver);
    sender = new Receiver;
  }
  ~Peers() {
    for (Receiver* r : receivers) r->Release();
    sender->Release();
  }
  std::vector<Receiver*> receivers;
  Receiver* sender;
};

// Each receiver subscribes to this one sender and type. The message is made once, outside the
// timed loop, so only sending is measured. Subscriptions are undone before the type, the manager
// and finally the peers are released.
void BM_TypedBroadcast(benchmark::State& state) {
  Peers peers;
  Zy::MessageManager* manager = Zy::obtainMessageManager();
  Zy::MessageType* type = nullptr;
  manager->messageType("step", &type);
  for (Receiver* r : peers.receivers) manager->subscribeType(r, peers.sender, type);
  Zy::ZytMessage* message = Zy::newMessage(type);
  for (auto _ : state) manager->sendMessage(peers.sender, nullptr, message, nullptr);
  // Counts deliveries, not sends: one send is 1,000 items, the same unit as in the vector
  // benchmark.
  state.SetItemsProcessed(state.iterations() * kPeers);
  for (Receiver* r : peers.receivers) manager->unsubscribeAll(r);
  manager->unsubscribeAll(peers.sender);
  message->Release();
  type->Release();
  manager->Release();
}
BENCHMARK(BM_TypedBroadcast);

void BM_VectorOfReceivers(benchmark::State& state) {
  Peers peers;
  // The pointers are held as the base interface, so each call goes through the same receiveMessage
  // signature the broadcast ends in. The message needs no type, as the receiver only checks that
  // there is one.
  std::vector<Zy::MessagePeer*> targets(peers.receivers.begin(), peers.receivers.end());
  Zy::ZytMessage* message = Zy::newMessage(nullptr);
  for (auto _ : state)
    for (Zy::MessagePeer* t : targets) t->receiveMessage(peers.sender, message, nullptr);
  state.SetItemsProcessed(state.iterations() * kPeers);
  message->Release();
}
BENCHMARK(BM_VectorOfReceivers);

const int kDefinitions = 2000;

// Each definition extends the one before, sets every property, lists an
// object, has an instance definition and a geometry placement with a
// transform.
struct SchemaSetup {
  bool ok = false;
  std::string dir;
  Zy::ComRef<Zy::SchemaEd> schema;

  // ok stays false unless every step succeeds. The folder is made and named as host0 before
  // sysStartup, so that the stream's output lands where the other benchmarks look for it.
  SchemaSetup() {
    char templ[] = "/tmp/schema_benchXXXXXX";
    if (!mkdtemp(templ)) return;
    dir = templ;
    setenv("ZY_HOST0_DIR", dir.c_str(), 1);
    sysStartup("");
    schema = Zy::createView<Zy::SchemaEd>(Zy::CLSID_SchemaImpl, "zuvadodid");
    Zy::ComRef<Zy::SchemaEntityDefEd2> previous;
    for (int i = 0; i < kDefinitions; ++i) {
      Zy::ComRef<Zy::SchemaEntityDefEd2> d =
          Zy::createView<Zy::SchemaEntityDefEd2>(Zy::CLSID_SchemaEntityImpl, "zuvadodid");
      d->setName(("creature " + std::to_string(i)).c_str());
      // The first definition has no parent, and the text written by hand makes the same exception
      // for it.
      if (previous) d->addParent(previous.get());
      d->setCanMove(i % 2 == 0);
      d->setPersistent(i % 3 == 0);
      d->setTicking(true);
      // The delay cycles through 0.25 to 2 s and the priority through -3 to 3: definition 9 gets
      // 0.5 and -1. BM_SchemaWriteWithStdio repeats these formulas, so a change to any property
      // here must be made there too.
      d->setTickDelay(0.25f * (float)(i % 8 + 1));
      d->setTickPriority((s16)(i % 7 - 3));
      Zy::ObjRef<Zy::Object> rock;
      rock.set("Mesh", ("rock " + std::to_string(i)).c_str());
      Zy::SchemaEntityImpl::from(d.get())->addLifetimeAssetRef(rock);
      Zy::ComRef<Zy::SchemaInstanceDefEd> instance =
          Zy::createView<Zy::SchemaInstanceDefEd>(Zy::CLSID_SchemaInstanceImpl, "zuvadodid");
      instance->setDescription("guard");
      instance->setNamePrefix("g");
      d->addInstanceDef(instance.get());
      Zy::ComRef<Zy::SchemaPlacementGeomImpl> placement;
      placement.adopt(new Zy::SchemaPlacementGeomImpl);
      Zy::ObjRef<Zy::Geom> mesh;
      mesh.set("Mesh", "body");
      placement->setGeomRef(mesh);
      Zy::ComRef<Zy::SchemaTransformEd> t =
          Zy::createView<Zy::SchemaTransformEd>(Zy::CLSID_SchemaTransformImpl, "zuvadodid");
      t->setTranslation(Vec3f{(float)i, 0.5f, -2.0f});
      t->setScale(Vec3f{2.0f, 2.0f, 2.0f});
      placement->setTransform(t.get());
      d->setPlacement(placement.get());
      schema->addEntity(d.get());
      previous = d;
    }
    ok = schema->entityCount() == (u32)kDefinitions;
  }
  // The files go first, because rmdir removes only an empty folder.
  ~SchemaSetup() {
    std::remove((dir + "/engine.zygs").c_str());
    std::remove((dir + "/stdio.zygs").c_str());
    ::rmdir(dir.c_str());
  }
};

// Built on the first call and shared by the schema benchmarks, each of which calls it ahead of its
// timed loop, so building the schema is not measured.
SchemaSetup& schemaSetup() {
  static SchemaSetup s;
  return s;
}

// A file that cannot be opened gives an empty string. If the stream's benchmark was filtered out,
// its file is missing and the comparison with the stdio text gives 0.
std::string fileBytes(const std::string& path) {
  std::string bytes;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return bytes;
  char piece[65536];
  for (size_t n; (n = std::fread(piece, 1, sizeof piece, f)) > 0;) bytes.append(piece, n);
  std::fclose(f);
  return bytes;
}

// A missing file shows as -1 in the bytes counter, which sets it apart from an empty one.
long fileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? (long)st.st_size : -1;
}

void BM_SchemaWriteToFileStream(benchmark::State& state) {
  SchemaSetup& s = schemaSetup();
  if (!s.ok) {
    state.SkipWithError("no schema");
    return;
  }
  for (auto _ : state) {
    // Opening and closing the stream are part of the timing, as fopen and fclose are in the stdio
    // version. The close also comes before the file's size is read below.
    Zy::ComRef<Net::FileStream> file = Zy::createView<Net::FileStream>(Net::CLSID_FileStreamImpl, Net::kModuleName);
    if (!file || file->open("host0:engine.zygs", true) < 0) {
      state.SkipWithError("no file stream");
      return;
    }
    const Zy::ComRef<Net::WriteStream> out = Zy::queryView<Net::WriteStream>(file.get());
    if (s.schema->write(out.get(), 0x0e, nullptr) < 0) state.SkipWithError("write failed");
    file->close();
  }
  state.counters["bytes"] = (double)fileSize(s.dir + "/engine.zygs");
}
// Registered ahead of the stdio benchmark, which compares its own output with the file this one
// leaves behind. Benchmarks run in the order they are registered.
BENCHMARK(BM_SchemaWriteToFileStream)->Unit(benchmark::kMillisecond)->Iterations(1);

// The writer alone, into memory.
class Sink : public Com::ComObject<Net::WriteStream, Sink> {
public:
  ZyResult getMediaObject(Net::MediaObject** out) override {
    *out = nullptr;
    return ZY_E_NOTIMPL;
  }
  // Drops the data but reports all of it as taken, so the writer carries on as it would with a
  // real stream.
  int write(const void*, u32 n, u32* count) override {
    bytes += n;
    *count = n;
    return 1;
  }
  void setWriter(Com::Unknown*) override {}
  u64 bytes = 0;
};

void BM_SchemaWriteToMemory(benchmark::State& state) {
  SchemaSetup& s = schemaSetup();
  for (auto _ : state) {
    // A new sink for each pass keeps the counter at the size of one schema instead of a running
    // sum.
    Sink* sink = new Sink;
    s.schema->write(sink, 0x0e, nullptr);
    state.counters["bytes"] = (double)sink->bytes;
    sink->Release();
  }
}
BENCHMARK(BM_SchemaWriteToMemory)->Unit(benchmark::kMillisecond)->Iterations(100);

// The same text by hand with fprintf.
void BM_SchemaWriteWithStdio(benchmark::State& state) {
  SchemaSetup& s = schemaSetup();
  if (!s.ok) {
    state.SkipWithError("no schema");
    return;
  }
  for (auto _ : state) {
    FILE* f = std::fopen((s.dir + "/stdio.zygs").c_str(), "wb");
    if (!f) {
      state.SkipWithError("no file");
      return;
    }
    for (int i = 0; i < kDefinitions; ++i) {
      if (i == 0)
        std::fprintf(f, "entity \"creature %d\" {\n\n", i);
      else
        std::fprintf(f, "entity \"creature %d\" extends \"creature %d\" {\n\n", i, i - 1);
      std::fprintf(f, "    %s\n    %s\n    ticking\n", i % 2 == 0 ? "canMove" : "cannotMove",
                   i % 3 == 0 ? "persistent" : "notPersistent");
      // Multiples of 0.25 are exact in both float and double, so %f prints the same digits as for
      // the schema's float: definition 9 gives 0.500000. The line of four blanks is part of the
      // text and counts in the comparison.
      std::fprintf(f, "    tickDelay %f\n    tickPriority %ld\n    \n", 0.25 * (i % 8 + 1), (long)(i % 7 - 3));
      std::fprintf(f, "    lifetimeAssets {\n        zyobject(\"Mesh\", \"rock %d\")\n    }\n    \n", i);
      // The name suffix is written although the set-up never sets one, because the text has to
      // match byte for byte.
      std::fprintf(f, "    instanceDef {\n        description \"guard\"\n        namePrefix \"g\"\n"
                      "        nameSuffix \"\"\n    }\n    \n");
      std::fprintf(f, "    placement {\n        markerGeom {\n            markerModel zyobject(\"Mesh\", \"body\")\n"
                      "        }\n        transform {\n            translation vec3f(%f, %f, %f)\n"
                      "            scale vec3f(%f, %f, %f)\n        }\n    }\n    \n}\n\n",
                   (double)(float)i, 0.5, -2.0, 2.0, 2.0, 2.0);
    }
    std::fclose(f);
  }
  state.counters["bytes"] = (double)fileSize(s.dir + "/stdio.zygs");
  // 1 when the file stream's run left the same bytes.
  state.counters["same"] = fileBytes(s.dir + "/stdio.zygs") == fileBytes(s.dir + "/engine.zygs") ? 1 : 0;
}
BENCHMARK(BM_SchemaWriteWithStdio)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

// Stands outside the unnamed namespace because it defines main, which must be a global function.
BENCHMARK_MAIN();
