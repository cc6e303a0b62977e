// Machine text: the input is read by the machine text reader with a
// context that knows a few markup names and makes user actions. Every
// report must carry a known code, a syntax error must leave no machine,
// and a machine must come back otherwise (unless the parser ran out of
// stack, which reports nothing but an open comment).
#include <cstring>

#include "api/apianim.h"
#include "api/apiplayback.h"
#include "api/database.h"
#include "api/nsid.h"
#include "fuzz.h"
#include "game/machine/animfactory.h"
#include "net/stream.h"
#include "piece_input.h"

namespace {

class Listener : public Com::ComObject<Zy::AnimationReaderListenerEd, Listener> {
public:
  // Reports besides an open comment's, which the scanner makes before
  // the parser sees the end.
  int reports = 0;
  bool syntax = false;
  void error(s32 code, const char*, s32 line) override {
    if (code != 14) ++reports;
    fuzz::check(code >= 0 && code <= 16 && code != 5, "a report with an unknown code");
    fuzz::check(line >= 0, "a report with a negative line");
    if (code <= 3) syntax = true;
  }
  void machine(Zy::AnimationMachine* m, const char* name) override {
    fuzz::check(m && name && *name, "a machine reported without its name");
  }
  void state(Zy::AnimationStateEd* s, Zy::AnimationMachine*, const char* name) override {
    fuzz::check(s && name && *name, "a state reported without its name");
  }
  void userAction(Com::Unknown*, const char*, const char*) override { fuzz::fail("user actions are not reported"); }
  void binding(Zy::IndexNodeEd*, const char* name) override { fuzz::check(name != nullptr, "a binding without a name"); }
  void markupName(const char* name) override { fuzz::check(name && *name, "an empty markup name"); }
};

class Action : public Com::ComObject2<Zy::UserActionEd, Zy::AnimationActionEd, Action> {
public:
  ZyResult run(Zy::AnimationMachine*) override { return ZY_OK; }
};

class Context : public Com::ComObject<Zy::AnimationReaderContextEd, Context> {
public:
  u32 isMarkupName(const char* name) override {
    for (const char* known : {"arm", "leg", "head", "all"})
      if (std::strcmp(name, known) == 0) return 1;
    return 0;
  }
  ZyResult createUserAction(const char* first, const char*, Zy::AnimationActionEd** out) override {
    *out = nullptr;
    if (first[0] == 'n') return ZY_E_FAIL;
    *out = new (std::nothrow) Action;
    return *out ? ZY_OK : ZY_E_OUTOFMEMORY;
  }
};

Zy::Animation* s_animation = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLog();
  // An animation with segments, so that plays are built too.
  s_animation = new Zy::Animation(Zy::Animation::create(nullptr, Zy::Database()));
  const char* names[] = {"walk", "run", "a", "b", "jump"};
  for (int i = 0; i < 5; ++i) s_animation->addSegment(names[i], (float)i, (float)i + 1);
  fuzz::check(s_animation->segmentCount() == 5, "the animation has no segments");
  // The singletons an input uses are made before any input, so that a
  // limited heap limits the reading alone.
  fuzz::check(Zy::AnimationFactoryImpl::instance() != nullptr, "no animation factory");
  Zy::PlaybackReceiver::instance();
  Zy::SidTable::instance();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  Zy::AnimationFactoryImpl* factory = Zy::AnimationFactoryImpl::instance();
  fuzz::check(factory != nullptr, "no animation factory");
  fuzz::PieceInput stream(data, size, 97);
  Listener listener;
  Context context;
  Zy::AnimationMachineEd* machine = nullptr;
  const ZyResult read = factory->readMachine(&stream, *s_animation, &context, &listener, &machine);
  // Memory running out is an answer of its own, with nothing made.
  if (read == ZY_E_OUTOFMEMORY) {
    fuzz::check(!machine, "a read out of memory handed out a machine");
  } else if (read != ZY_OK) {
    fuzz::fail("a read with a stream failed");
  } else if (listener.syntax) {
    fuzz::check(!machine && listener.reports == 1, "a syntax error left a machine or more reports");
  } else if (!machine) {
    fuzz::check(listener.reports == 0, "no machine after reports of no syntax error");
  }
  if (machine) machine->Release();
  // The playback receiver lets go of the machines' playbacks only when it
  // next delivers a packet; no frame runs here.
  Zy::PlaybackReceiver::instance()->resetForTesting();
  Zy::SidTable::instance().purge();
  return 0;
}
