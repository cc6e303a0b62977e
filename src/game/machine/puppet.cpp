/*
 * Runs an animation machine on a bundle or a cluster instance. Setting up reads the machine text
 * from a clip, numbers the machines of the tree, binds the tree to a target and starts it; the
 * target turns marker names into indices and passes playbacks on to the object. Machines are found
 * by name in two steps, from name to number in the puppet data and from number to machine in the
 * tree, so a clone can share the data and still find its own machines. The puppet listens to its
 * machine and sends each event on as a message, whose type the puppet data remembers.
 */
#include "game/machine/puppet.h"

#include "api/apibundle.h"
#include "api/apicluster.h"
#include "api/apiplayback.h"
#include "api/clip.h"
#include "game/machine/animfactory.h"
#include "game/machine/markup.h"
#include "net/stream.h"
#include "utils/allocator.h"

namespace Zy {

namespace {

struct Registration {
  Registration() { registerComponent<PuppetImpl>(CLSID_PuppetImpl); }
  ~Registration() { Com::revokeClassFactory(CLSID_PuppetImpl); }
};
Registration s_registration;

// Asked for anew at each use and not kept; the answer can be null, which callers test for.
ComRef<MessageManager> messageManager() {
  return createView<MessageManager>(CLSID_MessageManagerImpl, kGameServicesModule);
}

// Marker sets of one animated object; the kinds differ in how they count,
// bind and find what lies below an index.
template <class Impl>
class TargetBase : public ComChain<Impl, AnimationTargetEd, Also<IndexMarkerEd>> {
public:
  // The markers are those of the object (the bundle, or the cluster).
  bool init(const Object& object, const Object& marked) {
    // The object driven and the object marked are kept apart because they can differ: a cluster
    // instance is driven, while its markers sit on the geom.
    m_object = object;
    m_markup = createView<IndexMarkup>(CLSID_IndexMarkupImpl);
    if (!m_markup) return false;
    m_markup->setObject(marked);
    // No database is named, as this class only looks markers up and creates none.
    m_markup->setDatabase(Object());
    return true;
  }

  ZyResult markupSet(const char* name, s32 flags, IndexSetEd** out) override {
    if (!out) return ZY_E_INVALIDARG;
    *out = nullptr;
    u32 index = 0;
    // An unknown name is an error with no set, which is what isMarkupName tells marker names by.
    if (!m_markup || !m_markup->findMarker(name, &index)) return ZY_E_INVALIDARG;
    ComRef<IndexSetEd> set = createView<IndexSetEd>(CLSID_IndexSetImpl);
    if (!set) return ZY_E_OUTOFMEMORY;
    set->add(index);
    // Bit 0 asks for the indices below as well. The marker's own index is already in the set, so
    // without a helper the set holds just that one.
    if (flags & 1) {
      // The cast reaches the addBelow of the derived class, which picks the hierarchy to search;
      // it is resolved at compile time and needs no virtual method.
      if (ComRef<IndexMarkupHelperEd> helper = createView<IndexMarkupHelperEd>(CLSID_IndexMarkupHelperImpl))
        static_cast<Impl*>(this)->addBelow(helper.get(), index, set.get());
    }
    *out = set.detach();
    return ZY_OK;
  }

protected:
  Object m_object;
  ComRef<IndexMarkup> m_markup;
};

class BundleTarget : public TargetBase<BundleTarget> {
public:
  u32 targetCount() override { return AnimationBundle::cast(m_object).animationCount(); }
  ZyResult setPlayback(u32 index, const Playback& playback) override {
    return AnimationBundle::cast(m_object).bindEntry(index, playback);
  }
  void addBelow(IndexMarkupHelperEd* helper, u32 index, IndexSetEd* set) {
    helper->addEntryDescendants(m_object, index, set);
  }
};

class ClusterTarget : public TargetBase<ClusterTarget> {
public:
  u32 targetCount() override { return ClusterInstance::cast(m_object).transformCount(); }
  ZyResult setPlayback(u32 index, const Playback& playback) override {
    return ClusterInstance::cast(m_object).bindPlayback(index, playback);
  }
  // The transform tree is read from the geom, while playbacks are bound on the instance; the same
  // index is used for both.
  void addBelow(IndexMarkupHelperEd* helper, u32 index, IndexSetEd* set) {
    helper->addTransformDescendants(ClusterInstance::cast(m_object).geom(), index, set);
  }
};

template <class T>
ComRef<AnimationTargetEd> makeTarget(const Object& object, const Object& marked) {
  T* target = new (std::nothrow) T;
  if (!target) return ComRef<AnimationTargetEd>();
  ComRef<AnimationTargetEd> held;
  // The reference is adopted before init runs, so a target whose init fails is freed by the reset.
  held.adopt(target);
  if (!target->init(object, marked)) held.reset();
  return held;
}

// The set-up record of one read: the reader's questions about marker
// names go to the target, and the names of the machines read are kept.
class PuppetInfo : public Com::ComObject2<AnimationReaderListenerEd, AnimationReaderContextEd, PuppetInfo> {
public:
  PuppetInfo(AnimationTargetEd* target, AnimationReaderListenerEd* listener) : m_target(target), m_listener(listener) {}

  void error(s32 code, const char* text, s32 line) override {
    if (m_listener) m_listener->error(code, text, line);
  }
  void machine(AnimationMachine* machine, const char* name) override {
    if (machine && name) {
      // Keeps the name for numberMachines, which runs after the read. A machine read without a
      // name is not entered, but the listener still hears of it.
      if (auto* node = m_names.insert(identityOf(machine))) node->value = name;
    }
    if (m_listener) m_listener->machine(machine, name);
  }
  void state(AnimationStateEd* state, AnimationMachine* machine, const char* name) override {
    if (m_listener) m_listener->state(state, machine, name);
  }
  void userAction(Com::Unknown* action, const char* first, const char* second) override {
    if (m_listener) m_listener->userAction(action, first, second);
  }
  void binding(IndexNodeEd* binding, const char* name) override {
    if (m_listener) m_listener->binding(binding, name);
  }
  void markupName(const char* name) override {
    if (m_listener) m_listener->markupName(name);
  }
  u32 isMarkupName(const char* name) override {
    if (!m_target) return 0;
    ComRef<IndexSetEd> set;
    // Tries the look-up with flags 0, so the indices below the marker are not gathered just to
    // answer yes or no. Without a target no name is a marker.
    return ZY_SUCCEEDED(m_target->markupSet(name, 0, set.out())) && set ? 1 : 0;
  }
  // Puppets offer no user actions, so each request is refused.
  ZyResult createUserAction(const char*, const char*, AnimationActionEd** out) override {
    if (out) *out = nullptr;
    return ZY_E_INVALIDARG;
  }

  // The name read for the machine, or an empty one.
  Utils::String nameOf(AnimationMachine* machine) const {
    auto* node = m_names.find(identityOf(machine));
    return node ? node->value : Utils::String();
  }

private:
  // COM promises the same pointer for each query of an object's Unknown interface, whereas
  // pointers to its other interfaces may differ. Names entered through one interface are therefore
  // found through another.
  static ComRef<Com::Unknown> identityOf(Com::Unknown* object) {
    ComRef<Com::Unknown> id;
    if (object) object->QueryInterface(Com::Unknown::IID, id.outVoid());
    return id;
  }

  ComRef<AnimationTargetEd> m_target;
  // The keys hold references, so a machine's address cannot be reused by another object while its
  // name is kept.
  TreeMap<ComRef<Com::Unknown>, Utils::String, AddressOrder> m_names;
  ComRef<AnimationReaderListenerEd> m_listener;
};

ComRef<AnimationMachine> childOf(AnimationMachine* machine, u32 index) {
  ComRef<AnimationMachine> child;
  machine->childAt(index, child.out());
  return child;
}

// Numbers the machines of the tree in pre-order from *next on.
void numberMachines(AnimationMachine* machine, s32* next, const PuppetInfo& info, ZytPuppetData* data) {
  // The number is taken before the children are visited: the root gets 0, its first child 1, that
  // child's own child 2, and the root's second child 3. Machines without a name use up a number
  // too, since machineNumbered counts them.
  const s32 mine = (*next)++;
  const Utils::String name = info.nameOf(machine);
  if (!name.isEmpty()) data->setMachineNumber(name.cStr(), mine);
  for (u32 i = 0; i < machine->childCount(); ++i) {
    if (ComRef<AnimationMachine> child = childOf(machine, i)) numberMachines(child.get(), next, info, data);
  }
}

// The machine with the number, counting down in pre-order; null when the
// tree has fewer.
AnimationMachine* machineNumbered(AnimationMachine* machine, s32* left) {
  // Must visit machines in the same order as numberMachines and skip missing children alike, or
  // names lead to the wrong machine. Looking for 3 in a root with children A and B, where A has
  // one child, the count falls to 2 at A, 1 at A's child and 0 at B. The pointer returned carries
  // no reference of its own.
  if (*left == 0) return machine;
  for (u32 i = 0; i < machine->childCount(); ++i) {
    ComRef<AnimationMachine> child = childOf(machine, i);
    if (!child) continue;
    --*left;
    if (AnimationMachine* found = machineNumbered(child.get(), left)) return found;
  }
  return nullptr;
}

void startAtStart(AnimationMachine* machine) {
  ComRef<AnimationStateEd> start;
  // Without a start state the machine is started with null, the same call that stop() makes.
  machine->startState(start.out());
  machine->start(start.get());
}

}  // namespace

ComRef<AnimationTargetEd> makeAnimationTarget(const Object& object) {
  if (!object.isValid()) return ComRef<AnimationTargetEd>();
  // The type must match exactly. A bundle carries its own markers; those of a cluster instance
  // belong to its geom, so instances of one geom share them.
  if (object.typeId() == AnimationBundle::typeId()) return makeTarget<BundleTarget>(object, object);
  if (object.typeId() == ClusterInstance::typeId())
    return makeTarget<ClusterTarget>(object, ClusterInstance::cast(object).geom());
  return ComRef<AnimationTargetEd>();
}

// Puppet data.

ComRef<MessageType> PuppetDataImpl::messageType(AnimationEventEd* event) {
  ComRef<MessageType> type;
  if (!event) return type;
  // Searches with the bare pointer, so no reference to the event is taken just to look it up.
  auto* node = m_types.findWith(event, [](AnimationEventEd* e, const ComRef<AnimationEventEd>& key) {
    return AddressOrder::compare(e, key);
  });
  if (node) return node->value;
  ComRef<MessageManager> manager = messageManager();
  if (!manager) return type;
  // Counts the questions put to the manager; events answered from the map do not add to it.
  ++m_lookups;
  const String name = event->name();
  manager->messageType(name.text() ? name.text() : "", type.out());
  // Only a type that was found is kept. After a failure the next event of this kind asks the
  // manager again.
  if (type) {
    if (auto* made = m_types.insert(ComRef<AnimationEventEd>(event))) made->value = type;
  }
  return type;
}

u32 PuppetDataImpl::findMachineNumber(const char* name, s32* number) {
  // A null name is treated as the empty one, as in setMachineNumber. On a miss the caller's number
  // is left alone.
  auto* node = m_numbers.find(Utils::String(name ? name : ""));
  if (!node) return 0;
  if (number) *number = node->value;
  return 1;
}

void PuppetDataImpl::setMachineNumber(const char* name, s32 number) {
  // When two machines share a name, the one numbered later takes it.
  if (auto* node = m_numbers.insert(Utils::String(name ? name : ""))) node->value = number;
}

// Puppets.

PuppetImpl::~PuppetImpl() {
  // Takes this puppet off the machine's listeners. A machine that outlived the puppet would
  // otherwise send events to a destroyed object.
  setMachine(nullptr);
  Utils::releaseObject(m_data);
  m_data = nullptr;
}

ZyResult PuppetImpl::machine(AnimationMachine** out) { return handOut(m_machine.get(), out); }

ZyResult PuppetImpl::findMachine(const char* name, AnimationMachine** out) {
  s32 number = 0;
  if (!m_data || !m_data->findMachineNumber(name, &number)) return ZY_E_FAIL;
  // The search counts this local number down to 0, so the number kept in the data is not touched.
  AnimationMachine* found = m_machine && number >= 0 ? machineNumbered(m_machine.get(), &number) : nullptr;
  return handOut(found, out);
}

s32 PuppetImpl::setMode(AnimationMode* mode) {
  if (!m_machine) return 0;
  ComRef<AnimationModeEd> view = queryView<AnimationModeEd>(mode);
  return (s32)m_machine->applyMode(view.get());
}

ZyResult PuppetImpl::setup(const Object& target, const Object& animation, const Object& clip) {
  return setupMachine(target, animation, clip, nullptr);
}

ZyResult PuppetImpl::clone(const Object& target, Puppet** out) {
  if (!out) return ZY_E_INVALIDARG;
  *out = nullptr;
  ComRef<ZytPuppet> copy = createView<ZytPuppet>(CLSID_PuppetImpl);
  if (!copy) return ZY_E_OUTOFMEMORY;
  copy->setTarget(target);
  copy->setAnimation(m_animation);
  // The data is shared, not copied. That works because it holds numbers and not machines, and the
  // cloned tree is expected to have the same order.
  copy->setPuppetData(m_data);
  if (m_machine) {
    ComRef<AnimationTargetEd> animated = makeAnimationTarget(target);
    ComRef<AnimationMachine> machine;
    ComRef<AnimationMachineEd> editable = queryView<AnimationMachineEd>(m_machine.get());
    if (editable && ZY_SUCCEEDED(editable->clone(machine.out())) && machine) {
      // The target is set before the start, so that the start state has something to drive. The
      // copy becomes a listener only afterwards, in setMachine, and so hears no events raised
      // during this start.
      machine->setTarget(animated.get());
      startAtStart(machine.get());
      copy->setMachine(machine.get());
    }
  }
  *out = copy.detach();
  return ZY_OK;
}

ZyResult PuppetImpl::restart() {
  if (!m_machine) return ZY_OK;
  startAtStart(m_machine.get());
  m_machine->applyMode(nullptr);
  return ZY_OK;
}

ZyResult PuppetImpl::stop() {
  if (!m_machine) return ZY_OK;
  // A null state leaves the machine in place, so restart() can start it again.
  m_machine->start(nullptr);
  m_machine->applyMode(nullptr);
  return ZY_OK;
}

ZyResult PuppetImpl::setTarget(const Object& target) {
  // Only remembers the object; a machine already running keeps the target it was given.
  m_target = target;
  return ZY_OK;
}

ZyResult PuppetImpl::setAnimation(const Object& animation) {
  m_animation = animation;
  return ZY_OK;
}

ZyResult PuppetImpl::setMachine(AnimationMachine* machine) {
  // One pointer of the listener type serves both calls below, so what is removed is exactly what
  // was added. Setting the same machine again takes the listener off and puts it back, leaving one
  // registration.
  AnimationEventListenerEd* listener = this;
  ComRef<AnimationMachineEd> old = queryView<AnimationMachineEd>(m_machine.get());
  if (old) old->removeEventListener(listener);
  m_machine.set(machine);
  if (ComRef<AnimationMachineEd> now = queryView<AnimationMachineEd>(machine)) now->addEventListener(listener);
  return ZY_OK;
}

ZyResult PuppetImpl::setPuppetData(ZytPuppetData* data) {
  // Retains before releasing: if the same data is set again, its last reference is not dropped in
  // between.
  Utils::retainObject(data);
  Utils::releaseObject(m_data);
  m_data = data;
  return ZY_OK;
}

ZyResult PuppetImpl::setupMachine(const Object& target, const Object& animation, const Object& clip,
                                  AnimationReaderListenerEd* listener) {
  // A step refused memory (the clip's stream, the target, the read) is no
  // bad clip or text: the answer says why there is no machine.
  const u32 refused = Utils::Allocator::refusedRequests();
  // Only a failure is turned into out of memory. A refusal that the set-up got over leaves the
  // success as it is.
  const ZyResult r = readAndStart(target, animation, clip, listener);
  return ZY_FAILED(r) && Utils::refusedSince(refused) ? ZY_E_OUTOFMEMORY : r;
}

ZyResult PuppetImpl::readAndStart(const Object& target, const Object& animation, const Object& clip,
                                  AnimationReaderListenerEd* listener) {
  m_target = target;
  m_animation = animation;
  const Clip text = Clip::cast(clip);
  // On these early returns the new target and animation are already stored, but the machine and
  // data of an earlier set-up stay. Later failures replace the data and clear the machine.
  if (!text.isValid() || !target.isValid()) return ZY_E_INVALIDARG;
  Net::ReadStream* stream = nullptr;
  if (ZY_FAILED(text.openStream(&stream)) || !stream) return ZY_E_INVALIDARG;
  ComRef<AnimationTargetEd> animated = makeAnimationTarget(target);
  PuppetInfo* info = new (std::nothrow) PuppetInfo(animated.get(), listener);
  ComRef<AnimationReaderListenerEd> held;
  held.adopt(info);
  ComRef<AnimationMachineEd> machine;
  // Stands as the answer when there is no factory to do the read.
  ZyResult read = info ? ZY_E_FAIL : ZY_E_OUTOFMEMORY;
  if (info) {
    if (AnimationFactoryImpl* factory = AnimationFactoryImpl::instance())
      read = factory->readMachine(stream, animation, info, info, machine.out());
  }
  stream->Release();
  PuppetDataImpl* data = new (std::nothrow) PuppetDataImpl;
  if (!data) {
    read = ZY_E_OUTOFMEMORY;
    // Without data there is nowhere to keep the numbers, so the machine just read is given up.
    machine.reset();
  }
  setPuppetData(data);
  if (machine && m_data && info) {
    // Machines the data could not number would not be found by their
    // names: no machine rather than one named in part.
    const u32 refused = Utils::Allocator::refusedRequests();
    // The root gets number 0, which is where machineNumbered starts to count.
    s32 next = 0;
    numberMachines(machine.get(), &next, *info, m_data);
    if (Utils::refusedSince(refused)) {
      machine.reset();
      read = ZY_E_OUTOFMEMORY;
    }
  }
  if (machine) {
    machine->setTarget(animated.get());
    startAtStart(machine.get());
  }
  held.reset();
  // Runs on failure as well: a null machine replaces the old one and takes this puppet off its
  // listeners.
  setMachine(machine.get());
  if (machine) return ZY_OK;
  return read == ZY_E_OUTOFMEMORY ? read : ZY_E_FAIL;
}

void PuppetImpl::onAnimationEvent(AnimationMachine*, AnimationEventEd* event) {
  // Events reach a puppet without data only when it was put together by
  // hand: there is no type to send them under.
  if (!m_data) return;
  ComRef<MessageType> type = m_data->messageType(event);
  ComRef<MessageManager> manager = messageManager();
  ComRef<Message> message = createView<Message>(CLSID_MessageImpl, kGameServicesModule);
  // The event is dropped silently if its type, the manager or the message cannot be had.
  if (!type || !manager || !message) return;
  message->setType(type.get());
  manager->sendMessage(this, nullptr, message.get(), nullptr);
}

}  // namespace Zy
