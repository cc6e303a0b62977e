/*
 * Checks the event queue, the warehouse that destroys leftover assets, and input devices that post
 * into the renderer's queue. The queue tests overfill the ring, then block a reader until a thread
 * of the sys layer posts, at three relative priorities. The warehouse tests look mainly at
 * teardown: in which order leftovers are destroyed, and whether a renderer can go while shaders,
 * arrays, buffers or unflushed draws are still held. Fake drivers and devices take the place of
 * hardware in the last test, where key presses travel from device to queue to getEvent.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "draw/buffer.h"
#include "draw/warehouse.h"
#include "ee/eeclock.h"
#include "input/input.h"
#include "renderer_fixture.h"
#include "sys/ps2/systhread.h"

using namespace DrawTest;

namespace {

// The first payload word equals n, which lets a reader tell which post it received.
Draw::InputEvent eventNumber(u32 n) { return Draw::InputEvent{2, 1, 1, {n, n + 1, n + 2, n + 3}}; }

// The newest event is the one lost: after posts 0 to 256 the reads give 0 to 255, not 1 to 256.
TEST(EventQueue, The257thUnreadPostIsDroppedAndGetsKeepOrder) {
  Draw::EventQueue* q = Utils::retainObject(new Draw::EventQueue());
  for (u32 i = 0; i < 257; ++i) q->post(eventNumber(i));
  EXPECT_EQ(256u, q->queuedCount());
  for (u32 i = 0; i < 256; ++i) {
    Draw::InputEvent e{};
    q->get(e, 1);  // never blocks while events are queued
    ASSERT_EQ(i, e.payload[0]);
  }
  // Empty: a non-waiting get zeroes the first three words only.
  Draw::InputEvent e{9, 9, 9, {9, 9, 9, 9}};
  q->get(e, 0);
  EXPECT_EQ(0u, e.deviceClass);
  EXPECT_EQ(0u, e.kind);
  EXPECT_EQ(0u, e.deviceId);
  EXPECT_EQ(9u, e.payload[0]);
  // The ring wraps.
  for (u32 i = 0; i < 300; ++i) {
    // Posting and reading in turn keeps at most one event queued, while 300 rounds carry the
    // positions past the 256 slots.
    q->post(eventNumber(i));
    q->get(e, 0);
    ASSERT_EQ(i, e.payload[0]);
  }
  Utils::releaseObject(q);
}

// Both pointers are borrowed from the test, which keeps the queue and the trace alive until it has
// destroyed the thread.
struct PosterArgs {
  Draw::EventQueue* queue;
  std::vector<std::string>* trace;
};

// The entries on either side of post() show whether the woken reader ran before post() returned to
// this thread.
void poster(void* argument) {
  PosterArgs* a = static_cast<PosterArgs*>(argument);
  a->trace->push_back("post");
  a->queue->post(eventNumber(42));
  a->trace->push_back("posted");
}

// Ends the program when a wait does not come back, so that a hang fails
// the test instead of stalling the run.
class Watchdog {
public:
  explicit Watchdog(const char* what) : m_thread([this, what] {
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate covers a wait that ends without a notification, and also a destructor that
    // sets the flag before this thread starts waiting.
    if (!m_done.wait_for(lock, std::chrono::seconds(20), [this] { return m_finished; })) {
      std::fprintf(stderr, "%s did not return\n", what);
      // A failed expectation could not help here, as the thread that would report it is the one
      // stuck in the wait.
      std::abort();
    }
  }) {}
  ~Watchdog() {
    {
      // The flag changes under the mutex so that the waiting thread cannot miss it between its
      // check and its sleep. The join then keeps the other members alive until that thread is done
      // with them.
      std::lock_guard<std::mutex> lock(m_mutex);
      m_finished = true;
    }
    m_done.notify_one();
    m_thread.join();
  }

private:
  std::mutex m_mutex;
  std::condition_variable m_done;
  bool m_finished = false;
  // Declared last because members are built in order of declaration: the thread uses the mutex,
  // the condition and the flag as soon as it starts.
  std::thread m_thread;
};

// The waiter (this thread) above, level with and below the poster at 3.
class WaitingGet : public ::testing::TestWithParam<int> {};

// A higher number means a higher priority. At 4 the waiter runs as soon as the post wakes it, so
// "got" comes before "posted"; at 3 and 2 the poster finishes first. In all three cases the poster
// runs only after the waiter has gone to sleep in get.
TEST_P(WaitingGet, SleepsUntilAnotherThreadPostsWhateverTheirPriorities) {
  const int waiterPriority = GetParam();
  eeClockSetDeterministic(true);
  Draw::EventQueue* q = Utils::retainObject(new Draw::EventQueue());
  std::vector<std::string> trace;
  PosterArgs args{q, &trace};
  s64 id = 0;
  ASSERT_EQ(0, sysSetThreadPriority(sysCurrentThread(), waiterPriority));
  ASSERT_EQ(0, sysCreateThread(poster, &args, &id, 0, 3));
  Draw::InputEvent e{};
  trace.push_back("wait");
  {
    // The inner block ends the watchdog as soon as get returns, so its time limit covers the wait
    // alone.
    Watchdog watchdog("a waiting get");
    q->get(e, 1);
  }
  trace.push_back("got");
  sysDestroyThread((int)id);
  // A woken waiter that outranks the poster runs before the poster goes on.
  const std::vector<std::string> expected =
      waiterPriority > 3 ? std::vector<std::string>{"wait", "post", "got", "posted"}
                         : std::vector<std::string>{"wait", "post", "posted", "got"};
  EXPECT_EQ(expected, trace);
  EXPECT_EQ(42u, e.payload[0]);
  EXPECT_EQ(0u, q->queuedCount());
  // The thread's priority and the clock mode outlast this test, so both are put back for the tests
  // that follow.
  sysSetThreadPriority(sysCurrentThread(), 3);
  eeClockSetDeterministic(false);
  Utils::releaseObject(q);
}

INSTANTIATE_TEST_SUITE_P(WaiterAgainstPoster, WaitingGet, ::testing::Values(4, 3, 2));

// The queues share one counter, so devices on different queues do not get the same identifier.
TEST(EventQueue, DeviceIdsCountFromOne) {
  Draw::EventQueue* q = Utils::retainObject(new Draw::EventQueue());
  Draw::EventQueue* other = Utils::retainObject(new Draw::EventQueue());
  EXPECT_EQ(1u, q->newDeviceId());
  EXPECT_EQ(2u, other->newDeviceId());
  EXPECT_EQ(3u, q->newDeviceId());
  Utils::releaseObject(q);
  Utils::releaseObject(other);
}

// ---------------------------------------------------------------- warehouse

std::vector<int>* g_destroyed;

// Passing the warehouse to Asset registers the object there; its destructor then writes the id to
// g_destroyed, which must point to a live vector at that time.
class Tracked : public Draw::Asset {
public:
  Tracked(Draw::Warehouse* w, int id) : Draw::Asset(w), m_id(id) {}
  ~Tracked() override { g_destroyed->push_back(m_id); }

private:
  int m_id;
};

TEST(Warehouse, DestroysWhatIsLeftInCreationOrder) {
  std::vector<int> destroyed;
  g_destroyed = &destroyed;
  {
    Draw::Warehouse w;
    // The plain new is no leak: the warehouse owns the object and destroys it with the rest.
    new Tracked(&w, 1);
    Tracked* two = new Tracked(&w, 2);
    new Tracked(&w, 3);
    Tracked* four = new Tracked(&w, 4);
    delete two;   // leaves the list
    delete four;  // the last one: the tail link moves back
    // Added right after the tail was deleted, which proves that the list can still be extended
    // from its new last element.
    new Tracked(&w, 5);
    EXPECT_EQ(3u, w.assetCount());
    w.remove(nullptr);  // unknown: ignored
  }
  // The explicit deletes come first, 2 and 4; the end of the block then destroys 1, 3 and 5 in the
  // order of their creation.
  EXPECT_EQ((std::vector<int>{2, 4, 1, 3, 5}), destroyed);
}

TEST(Warehouse, DestroyingTheRendererDestroysItsShadersArraysAndBuffers) {
  registerRecordingDriver("Recorder");
  Draw::Renderer* r = Draw::createRenderer(nullptr, 0, "Recorder", 640, 448, 32, 0);
  ASSERT_NE(r, nullptr);
  r->addRef();
  Draw::RendererImpl* impl = Draw::RendererImpl::fromFace(r);
  // Held references are left on purpose: the warehouse destroys them anyway.
  Utils::retainObject(r->createShader());
  Utils::retainObject(r->createVertexArray(0x4C1, 10));
  Draw::Texture* texture = nullptr;
  Utils::retainObject(r->createBuffer(32, 32, 0, &texture));
  Draw::Texture* standalone = Utils::retainObject(r->createTexture(3, nullptr, 0));
  // The three are the shader, the vertex array and the buffer. The standalone texture has to be
  // released by hand for that reason.
  EXPECT_EQ(3u, impl->assetCount());  // textures are not registered
  Utils::releaseObject(standalone);
  r->close();
  Utils::releaseObject(r);  // clean under the address sanitizer
}

}  // namespace

namespace {

// A texture target keeps its own buckets, so its records can still be there when the renderer
// goes. They must let go of their shader before the warehouse destroys it, or they would release
// freed memory.
TEST(Warehouse, UnflushedDrawsOfATextureTargetDoNotOutliveTheirShader) {
  registerRecordingDriver("Recorder");
  deviceConfig().offscreenBuffers = true;
  Draw::Renderer* r = Draw::createRenderer(nullptr, 0, "Recorder", 640, 448, 32, 0);
  ASSERT_NE(r, nullptr);
  r->addRef();
  Draw::Texture* texture = nullptr;
  Draw::Buffer* target = Utils::retainObject(r->createBuffer(64, 64, 0, &texture));
  r->setRenderTarget(target);
  // Only the recorded draw holds the shader; nothing is flushed.
  Draw::Shader* shader = r->createShader();
  shader->setLayer(0, Draw::ShaderLayer{0, 1 | 8, nullptr, 2, 0});
  Draw::Model* m = Utils::retainObject(r->createModel(r->createVertexArray(1, 3), 2, 1));
  r->drawModel(m, shader, nullptr, nullptr, 1);
  // The record must sit in the buckets of the texture target, otherwise the teardown below would
  // not test that case.
  EXPECT_EQ(1u, static_cast<Draw::BufferImpl*>(target)->buckets().recordCount());
  Utils::releaseObject(m);
  // Released without close: the renderer closes itself first.
  Utils::releaseObject(r);
}

}  // namespace

namespace {

// Holds a reference to its queue, so press() stays valid for as long as the device lives. The
// identifier is taken from the queue on construction, even if the device then reports itself as
// closed.
class FakeInputDevice : public Draw::DriverInputDevice {
public:
  FakeInputDevice(Draw::EventQueue* queue, int open)
      : m_queue(Utils::retainObject(queue)), m_id(queue->newDeviceId()), m_open(open) {}
  ~FakeInputDevice() override { Utils::releaseObject(m_queue); }
  void press(u32 key) { m_queue->post(Draw::InputEvent{8, 3, m_id, {key, 0, 0, 0}}); }
  u32 getDeviceId() override { return m_id; }
  const char* getName() override { return nullptr; }
  int queryA() override { return 0; }
  int queryB() override { return 0; }
  int queryC() override { return 0; }
  int getButtonCount() override { return 0; }
  const char* getButtonName(int) override { return nullptr; }
  int queryD() override { return 0; }
  int queryE() override { return 0; }
  int queryF() override { return 0; }
  int getAxisCount() override { return 0; }
  int getAxisMinimum(int) override { return 0; }
  int getAxisMaximum(int) override { return 0; }
  int queryG() override { return 0; }
  const char* getAxisName(int) override { return nullptr; }
  int setMode(int) override { return 0; }
  int getMode() override { return 0; }
  int queryH() override { return 0; }
  int queryI() override { return 0; }
  int queryJ() override { return 0; }
  int isOpen() override { return m_open; }

private:
  Draw::EventQueue* m_queue;
  u32 m_id;
  int m_open;
};

// The two switches fail at different stages: opens = 0 refuses the driver itself, while
// devicesOpen = 0 lets the driver open but hands out a device that reports itself as closed.
class FakeInputDriver : public Draw::InputDriver {
public:
  FakeInputDriver(const char* name, int opens, int devicesOpen)
      : Draw::InputDriver(name), m_opens(opens), m_devicesOpen(devicesOpen) {}
  int open() override { return m_opens; }
  Draw::DriverInputDevice* openDevice(void*, int, Draw::EventQueue* queue) override {
    // The device is returned with one reference already taken, which becomes the receiver's to
    // release.
    return Utils::retainObject(new FakeInputDevice(queue, m_devicesOpen));
  }
  void attach(void*, int, Draw::EventQueue*, int) override {}

private:
  int m_opens, m_devicesOpen;
};

using InputDevices = RendererTest;

TEST_F(InputDevices, OpenedDevicesPostIntoTheRenderersQueue) {
  // Static, because the registry is given pointers to the drivers and these must stay valid after
  // the test body ends.
  static FakeInputDriver good("Pad", 1, 1), refusing("Refusing", 0, 1), closed("Closed", 1, 0);
  Zy::registerDriver("Input", &good);
  Zy::registerDriver("Input", &refusing);
  Zy::registerDriver("Input", &closed);
  {
    LogCapture log;
    EXPECT_EQ(nullptr, renderer->openInputDevice("Refusing", 8));
    EXPECT_TRUE(log->saw("Draw::Renderer: can't open input driver: Refusing"));
  }
  // Here the driver opens, but its device answers 0 to isOpen, so the caller gets null and the
  // device is released.
  EXPECT_EQ(nullptr, renderer->openInputDevice("Closed", 8));
  Draw::DriverInputDevice* a = renderer->openInputDevice("Pad", 8);
  Draw::DriverInputDevice* b = renderer->openInputDevice("Pad", 8);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // The closed device took identifier 1 before it was released.
  EXPECT_EQ(a->getDeviceId() + 1, b->getDeviceId());
  static_cast<FakeInputDevice*>(b)->press(65);
  Draw::InputEvent e{};
  // The result tells whether devices are open, not whether an event was found: the second call
  // finds an empty queue, returns 1 and gives kind 0. Once both devices are released the result is
  // 0.
  EXPECT_EQ(1, renderer->getEvent(e, 0));
  EXPECT_EQ(65u, e.payload[0]);
  EXPECT_EQ(b->getDeviceId(), e.deviceId);
  EXPECT_EQ(1, renderer->getEvent(e, 0));
  EXPECT_EQ(0u, e.kind);
  Utils::releaseObject(a);
  Utils::releaseObject(b);
  EXPECT_EQ(0, renderer->getEvent(e, 0));
}

}  // namespace
