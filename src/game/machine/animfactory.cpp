#include "game/machine/animfactory.h"

#include <cstring>
#include <new>

#include "game/machine/machreader.h"
#include "game/machine/machwriter.h"
#include "game/machine/puppet.h"
#include "game/entity/gamedevlog.h"
#include "utils/allocator.h"

namespace Zy {

namespace {

// Lookups are linear scans in creation order; names compare exactly.
template <class T>
T* findNamed(const Utils::Vector<T*>& list, const char* name) {
  for (T* item : list) {
    if (item->nameRef() == name) return item;
  }
  return nullptr;
}

template <class T, class I>
ZyResult findInto(const Utils::Vector<T*>& list, const char* name, I** out) {
  if (!out) return ZY_E_INVALIDARG;
  T* found = findNamed(list, name);
  *out = found;
  if (!found) return ZY_E_LISTENER_NOT_REGISTERED;
  found->AddRef();
  return ZY_OK;
}

// The live object of that name (0x80040707), else a new one whose first
// reference goes to the caller.
template <class T, class I>
ZyResult intern(const Utils::Vector<T*>& list, const char* name, I** out) {
  if (!out) return ZY_E_INVALIDARG;
  if (findInto(list, name, out) == ZY_OK) return ZY_E_NAME_EXISTS;
  T* made = new (std::nothrow) T(name);
  if (made && !made->madeWhole()) {
    // Unlisted, it would not be found again by its name.
    made->Release();
    made = nullptr;
  }
  *out = made;
  return made ? ZY_OK : ZY_E_OUTOFMEMORY;
}

template <class T>
void removeFrom(Utils::Vector<T*>& list, T* item) {
  u32 index = 0;
  if (list.find(item, &index)) list.removeAt(index);
}

struct Registration {
  Registration() {
    registerComponent<SimpleWriterContextImpl>(CLSID_SimpleWriterContextImpl);
    registerGamedevSingleton<AnimationFactoryImpl>(CLSID_AnimationFactoryImpl);
  }
  ~Registration() {
    Com::revokeClassFactory(CLSID_AnimationFactoryImpl);
    Com::revokeClassFactory(CLSID_SimpleWriterContextImpl);
  }
};
Registration s_registration;

}  // namespace

AnimationFactoryImpl::AnimationFactoryImpl() {}

// The listed objects are not touched: each leaves the list itself.
AnimationFactoryImpl::~AnimationFactoryImpl() {}

AnimationFactoryImpl* AnimationFactoryImpl::instance() {
  AnimationFactoryEd* factory = nullptr;
  Com::createInstance(CLSID_AnimationFactoryImpl, nullptr, AnimationFactoryEd::IID,
                      reinterpret_cast<void**>(&factory), kGameServicesModule);
  if (!factory) return nullptr;
  factory->Release();  // the singleton's class factory keeps it
  return static_cast<AnimationFactoryImpl*>(factory);
}

ZyResult AnimationFactoryImpl::findMode(const char* name, AnimationModeEd** out) { return findModeByName(name, out); }

ZyResult AnimationFactoryImpl::event(const char* name, AnimationEventEd** out) { return intern(m_events, name, out); }

ZyResult AnimationFactoryImpl::findEvent(const char* name, AnimationEventEd** out) {
  return findInto(m_events, name, out);
}

ZyResult AnimationFactoryImpl::mode(const char* name, AnimationModeEd** out) { return intern(m_modes, name, out); }

ZyResult AnimationFactoryImpl::findModeByName(const char* name, AnimationModeEd** out) {
  return findInto(m_modes, name, out);
}

void AnimationFactoryImpl::removeEvent(EventImpl* event) { removeFrom(m_events, event); }

void AnimationFactoryImpl::removeMode(ModeImpl* mode) { removeFrom(m_modes, mode); }

ZyResult AnimationFactoryImpl::createTransition(AnimationModeEd* mode, SequenceEd* sequence, float blendTime,
                                                u32 weight, ZytTransition** out) {
  if (!out) return ZY_E_INVALIDARG;
  *out = nullptr;
  ComRef<ZytTransition> transition;
  const ZyResult created = Com::createInstance(CLSID_TransitionImpl, nullptr, ZytTransition::IID,
                                               reinterpret_cast<void**>(transition.out()), nullptr);
  if (!transition) return ZY_FAILED(created) ? created : ZY_E_FAIL;
  transition->set(mode, sequence, blendTime, weight);
  *out = transition.detach();
  return ZY_OK;
}

ZyResult AnimationFactoryImpl::readMachine(Net::ReadStream* stream, const Object& animation,
                                           AnimationReaderContextEd* context, AnimationReaderListenerEd* listener,
                                           AnimationMachineEd** out) {
  if (!stream) return ZY_E_INVALIDARG;
  // A read that could not get memory somewhere has built less than the
  // text says: no machine, and the answer says why.
  const u32 refused = Utils::Allocator::refusedRequests();
  AnimationMachineEd* machine = nullptr;
  {
    MachineReader reader(listener, context);
    reader.read(stream, animation, &machine);
  }
  if (Utils::refusedSince(refused)) {
    if (machine) machine->Release();
    if (out) *out = nullptr;
    ZY_GAMEDEV_ERROR(__FILE__, __LINE__, "machine reader: out of memory");
    return ZY_E_OUTOFMEMORY;
  }
  if (out)
    *out = machine;
  else if (machine)
    machine->Release();
  return ZY_OK;
}

ZyResult AnimationFactoryImpl::writeMachine(Net::WriteStream* stream, AnimationWriterContextEd* context,
                                            AnimationMachine* machine) {
  if (!stream) return ZY_E_INVALIDARG;
  return writeMachineText(stream, context, machine);
}

ZyResult AnimationFactoryImpl::setupPuppet(Com::Unknown* puppet, const Object& target, const Object& animation,
                                           const Object& clip, AnimationReaderListenerEd* listener) {
  ComRef<ZytPuppet> view = queryView<ZytPuppet>(puppet);
  if (!view) return ZY_E_INVALIDARG;
  return view->setupMachine(target, animation, clip, listener);
}

// Events and modes.

namespace {

// The factory holds a reference while the object leaves its list. Without
// a factory (at exit) there is no list to leave.
template <class T>
void leaveFactory(T* item, void (AnimationFactoryImpl::*remove)(T*)) {
  AnimationFactoryImpl* factory = AnimationFactoryImpl::instance();
  if (!factory) return;
  factory->AddRef();
  (factory->*remove)(item);
  factory->Release();
}

// Whether the text holds the whole name (a copy may find no memory).
bool hasName(const String& text, const char* name) {
  return !name || (text.text() && std::strcmp(text.text(), name) == 0);
}

// Keeps the name unless a live object of the same kind has the new one.
template <class I>
ZyResult rename(String& current, const char* name,
                ZyResult (AnimationFactoryImpl::*find)(const char*, I**)) {
  if (current == name) return ZY_OK;
  if (AnimationFactoryImpl* factory = AnimationFactoryImpl::instance()) {
    I* found = nullptr;
    (factory->*find)(name, &found);
    if (found) {
      found->Release();
      return ZY_E_NAME_EXISTS;
    }
  }
  current.assign(name);
  return ZY_OK;
}

}  // namespace

EventImpl::EventImpl(const char* name) : m_name(name) {
  AnimationFactoryImpl* factory = AnimationFactoryImpl::instance();
  m_listed = factory && hasName(m_name, name) && factory->addEvent(this);
}

EventImpl::~EventImpl() { leaveFactory(this, &AnimationFactoryImpl::removeEvent); }

ZyResult EventImpl::setName(const char* name) { return rename(m_name, name, &AnimationFactoryImpl::findEvent); }

ModeImpl::ModeImpl(const char* name) : m_name(name) {
  AnimationFactoryImpl* factory = AnimationFactoryImpl::instance();
  m_listed = factory && hasName(m_name, name) && factory->addMode(this);
}

ModeImpl::~ModeImpl() { leaveFactory(this, &AnimationFactoryImpl::removeMode); }

ZyResult ModeImpl::setName(const char* name) { return rename(m_name, name, &AnimationFactoryImpl::findModeByName); }

}  // namespace Zy
