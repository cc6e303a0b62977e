/*
 * Files reactors by the object they watch and hands a queue packet to the reactors filed for its
 * objects. Adding the first reactor subscribes the receiver to its packet kinds; receive() walks
 * the matching lists and, once nothing is filed, drops the subscription. Listeners run inside that
 * walk and may call back into the receiver, so the list is looked up again before each call, and
 * removeReactor() then empties a slot instead of shifting the list. Scope and residency keep a
 * second list for reactors that watch every object, while a bounds reactor must have a source.
 */
#include "app/receivers.h"

#include <initializer_list>

#include "api/zyimp.h"
#include "kernel/store/oidinfo.h"
#include "queue/apimsg.h"

namespace Zy {

namespace {

// Keyed by the watched object's Sid. Reactors that watch every object have no Sid to file under
// and are kept in a separate list.
typedef TreeMap<Sid, WatchEntry<ReactorRefs>> ReactorMap;

// The reactor behind a reference, pinned for the caller.
template <class T>
T* reactorOf(const ZytOIDRefBase& ref, StorablePtr& hold) {
  hold = StorablePtr::fromRef(ref);
  // Null when the object is not a T; otherwise the pointer is good only as long as the caller's
  // hold lives.
  return dynamic_cast<T*>(hold.get());
}

// A handle on the message's first or second object.
Object handleOf(const ZytOIDRefBase& ref) { return handleFor<Object>(ref); }

// Declared early because fileUnder() undoes a failed filing with it.
void eraseIfEmpty(ReactorMap& map, Sid key);

// Appends to any for a null watched object, else to the object's map entry. Duplicates are not
// looked for, so a reactor filed twice takes two slots.
ZyResult fileUnder(ReactorMap& map, ReactorRefs& any, const Object& watched, const ZytOIDRefBase& reactor) {
  ReactorRefs* list = &any;
  if (watched.sid()) {
    ReactorMap::Node* node = map.insert(watched.sid());
    if (!node) return Utils::raiseError(ZY_E_OUTOFMEMORY);
    node->value.object = watched;
    list = &node->value.reactors;
  }
  if (list->append(ZytOIDRef<>(reactor)) >= 0) return ZY_OK;
  // A new entry that could not take its reactor goes again.
  if (watched.sid()) eraseIfEmpty(map, watched.sid());
  return Utils::raiseError(ZY_E_OUTOFMEMORY);
}

// Files a reactor with file(); a receiver that had none (wasEmpty) is
// first subscribed to its kinds. A kind the queue had no memory to file
// would never be heard: then nothing is filed, out of memory. On failure
// the kinds this call subscribed are taken back, those held before kept.
template <class File>
ZyResult fileSubscribed(ZytMsgReceiver* receiver, bool wasEmpty, std::initializer_list<u32> kinds, File file) {
  // A receiver that already has reactors was subscribed when the first was filed.
  if (!wasEmpty) return file();
  ZytPacketQueue* queue = ZytPacketQueue::instance();
  // An empty receiver can still be subscribed, since removeReactor() leaves that to receive().
  // Example with the two bounds kinds: if only the exit kind was held before, held becomes 2 (bit
  // 1), and a failure takes back just the enter kind.
  u32 held = 0;  // bit i: kind i was the receiver's before the call
  bool heard = true;
  u32 i = 0;
  for (const u32 kind : kinds) {
    if (queue->receiver(kind) == receiver) held |= 1u << i;
    queue->subscribe(kind, receiver);
    // Subscribing is judged by its effect: the queue must name this receiver for the kind
    // afterwards.
    heard = heard && queue->receiver(kind) == receiver;
    ++i;
  }
  ZyResult result = ZY_E_OUTOFMEMORY;
  // file() raises its own errors, so only the failed subscription is raised here.
  if (heard)
    result = file();
  else
    Utils::raiseError(result);
  if (ZY_FAILED(result)) {
    i = 0;
    for (const u32 kind : kinds) {
      // The queue is asked again so that a kind which never became this receiver's is left alone.
      if (!(held & (1u << i)) && queue->receiver(kind) == receiver) queue->unsubscribe(kind);
      ++i;
    }
  }
  return result;
}

// Releases and nulls the first slot holding the reactor.
bool nullFirst(ReactorRefs& list, const ZytOIDRefBase& reactor) {
  for (u32 i = 0; i < list.count(); ++i) {
    if (!list[i].isNull() && list[i] == reactor) {
      // The slot itself stays, so a walk in progress keeps its index; walkReactors() removes it
      // when it gets there. Of duplicates only the first is emptied.
      list[i].release();
      return true;
    }
  }
  return false;
}

// Null means that the object has no entry, so callers must test for it; the list for every object
// is there even when empty.
ReactorRefs* listUnder(ReactorMap& map, ReactorRefs& any, const Object& watched) {
  if (!watched.sid()) return &any;
  ReactorMap::Node* node = map.find(watched.sid());
  return node ? &node->value.reactors : nullptr;
}

// Walks the list found by find() anew before every call, so that a
// listener may add or remove reactors, or clear the receiver, meanwhile.
// Null slots are removed in place.
template <class Find, class Call>
void walkReactors(Find find, Call call) {
  // The index moves on only after a call. With slots A, null, C: A is called at 0, the null at 1
  // is removed, C moves down to 1 and is called there, and the walk ends at 2. A reactor appended
  // during a call is reached in the same walk.
  for (u32 i = 0;;) {
    ReactorRefs* list = find();
    if (!list || i >= list->count()) return;
    if ((*list)[i].isNull()) {
      list->removeAt(i);
      continue;
    }
    // A copy, because the call may empty the slot or free the whole list it came from.
    const ZytOIDRef<> reactor((*list)[i]);
    call(reactor);
    ++i;
  }
}

// Counts slots, emptied ones included, so a removed reactor can still count until a walk passes
// its slot.
u32 slotsUnder(const ReactorMap& map, const ReactorRefs& any, const Object& watched) {
  if (!watched.sid()) return any.count();
  const ReactorMap::Node* node = map.find(watched.sid());
  return node ? node->value.reactors.count() : 0;
}

void eraseIfEmpty(ReactorMap& map, Sid key) {
  // Looked up by key, as a listener may have erased the node since the caller last used it.
  ReactorMap::Node* node = map.find(key);
  if (node && node->value.reactors.isEmpty()) map.erase(node);
}

// Null for a packet of another class, which the receive() methods then ignore.
const ZytAPIMessage* messageOf(ZytQueuePacket* packet) { return dynamic_cast<const ZytAPIMessage*>(packet); }

}  // namespace

// ---- scope ---------------------------------------------------------------------------

ZytScopeReceiver::~ZytScopeReceiver() { clear(); }

ZyResult ZytScopeReceiver::addReactor(const ZytOIDRefBase& reactor) {
  StorablePtr hold;
  ZytScopeReactor* r = reactorOf<ZytScopeReactor>(reactor, hold);
  if (!r) return Utils::raiseError(ZY_E_INVALIDARG);
  // isEmpty() is evaluated before the call and so describes the receiver as it was without this
  // reactor.
  return fileSubscribed(this, isEmpty(), {PACKET_SCOPE},
                        [&]() { return fileUnder(m_map, m_any, r->watched(), reactor); });
}

// A wrong type, an object without an entry and a reactor that is not filed all raise the same
// code. After a removal the emptied slot and the subscription remain until receive() tidies them
// up.
ZyResult ZytScopeReceiver::removeReactor(const ZytOIDRefBase& reactor) {
  StorablePtr hold;
  ZytScopeReactor* r = reactorOf<ZytScopeReactor>(reactor, hold);
  ReactorRefs* list = r ? listUnder(m_map, m_any, r->watched()) : nullptr;
  if (list && nullFirst(*list, reactor)) return ZY_OK;
  return Utils::raiseError(ZY_E_LISTENER_NOT_REGISTERED);
}

void ZytScopeReceiver::clear() {
  m_any.clear();
  m_map.clear();
}

u32 ZytScopeReceiver::slotCount(const Object& watched) const { return slotsUnder(m_map, m_any, watched); }

void ZytScopeReceiver::receive(ZytQueuePacket* packet) {
  const ZytAPIMessage* message = messageOf(packet);
  if (!message) return;
  const Object object = handleOf(message->first());
  if (!object.isValid()) return;
  const Sid key = object.sid();
  auto notify = [&](const ZytOIDRefBase& ref) {
    StorablePtr hold;
    if (ZytScopeReactor* r = reactorOf<ZytScopeReactor>(ref, hold)) r->notify(message, object);
  };
  walkReactors([&]() { return listUnder(m_map, m_any, object); }, notify);
  // Waits for the end of the entry's own walk, which may just have removed the last emptied slots.
  eraseIfEmpty(m_map, key);
  walkReactors([&]() { return &m_any; }, notify);
  // Tested last, since listeners may have added or removed reactors during both walks.
  if (isEmpty()) ZytPacketQueue::instance()->unsubscribe(PACKET_SCOPE);
}

// ---- bounds --------------------------------------------------------------------------

ZytBoundsReceiver::~ZytBoundsReceiver() { clear(); }

// A wrong reactor or a null source returns its code without raising it, unlike in the scope
// receiver. When sources is given it receives the sources of the whole map, not just the new
// reactor's.
ZyResult ZytBoundsReceiver::addReactor(const ZytOIDRefBase& reactor, Utils::Vector<StorablePtr>* sources) {
  StorablePtr hold;
  ZytBoundsReactor* r = reactorOf<ZytBoundsReactor>(reactor, hold);
  if (!r || !r->source().sid()) return ZY_E_INVALIDARG;
  // Stays empty: the source is known not to be null, so fileUnder() files in the map.
  ReactorRefs unused;
  return fileSubscribed(this, m_map.isEmpty(), {PACKET_ENTER_BOUNDS, PACKET_EXIT_BOUNDS}, [&]() {
    const ZyResult filed = fileUnder(m_map, unused, r->source(), reactor);
    if (ZY_FAILED(filed) || !sources || collectSources(*sources)) return filed;
    // A short list would leave a source unheard: the reactor goes again.
    sources->clear();
    const Sid key = r->source().sid();
    ReactorMap::Node* node = m_map.find(key);
    // fileUnder() has just appended the reactor, so the node exists and the last slot is the one
    // to take back. An older duplicate keeps its place.
    node->value.reactors.removeAt(node->value.reactors.count() - 1);
    eraseIfEmpty(m_map, key);
    // The failure code also makes fileSubscribed() take back the kinds it subscribed for this
    // call.
    return Utils::raiseError(ZY_E_OUTOFMEMORY);
  });
}

ZyResult ZytBoundsReceiver::removeReactor(const ZytOIDRefBase& reactor) {
  StorablePtr hold;
  ZytBoundsReactor* r = reactorOf<ZytBoundsReactor>(reactor, hold);
  if (!r || !r->source().sid()) return ZY_E_INVALIDARG;
  ReactorMap::Node* node = m_map.find(r->source().sid());
  ReactorRefs* list = node ? &node->value.reactors : nullptr;
  for (u32 i = 0; list && i < list->count(); ++i) {
    if ((*list)[i].isNull() || (*list)[i] != reactor) continue;
    // While a packet is delivered the slot is only emptied, because removing it would move later
    // reactors below the walk's index. Otherwise the slot goes at once, and the entry with its
    // last reactor.
    if (m_busy) {
      (*list)[i].release();
    } else {
      list->removeAt(i);
      if (list->isEmpty()) m_map.erase(node);
    }
    return ZY_OK;
  }
  return Utils::raiseError(ZY_E_LISTENER_NOT_REGISTERED);
}

void ZytBoundsReceiver::clear() { m_map.clear(); }

u32 ZytBoundsReceiver::slotCount(const Object& source) const {
  ReactorRefs none;
  return slotsUnder(m_map, none, source);
}

// Calls the reactors whose source is side. The list is found by key before each call, so a
// listener that clears the receiver ends the walk.
void ZytBoundsReceiver::deliverSide(const ZytAPIMessage* message, const Object& side, const Object& other) {
  const Sid key = side.sid();
  walkReactors(
      [&]() {
        ReactorMap::Node* node = m_map.find(key);
        return node ? &node->value.reactors : nullptr;
      },
      [&](const ZytOIDRefBase& ref) {
        StorablePtr hold;
        ZytBoundsReactor* r = reactorOf<ZytBoundsReactor>(ref, hold);
        // A null target accepts any other object; a set target must be the other object of the
        // packet.
        if (r && (!r->target().sid() || r->target() == other)) r->notify(message, side, other);
      });
  eraseIfEmpty(m_map, key);
}

void ZytBoundsReceiver::receive(ZytQueuePacket* packet) {
  const ZytAPIMessage* message = messageOf(packet);
  if (!message) return;
  const Object first = handleOf(message->first());
  const Object second = handleOf(message->second());
  if (!first.isValid() || !second.isValid()) return;
  // Covers both sides, so that removeReactor() does not shift a list while listeners run.
  m_busy = 1;
  deliverSide(message, first, second);
  // The packet's order does not matter to a reactor: with source A and target B it hears both (A,
  // B) and (B, A), each time with A as the source side.
  deliverSide(message, second, first);
  m_busy = 0;
  if (m_map.isEmpty()) {
    ZytPacketQueue::instance()->unsubscribe(PACKET_ENTER_BOUNDS);
    ZytPacketQueue::instance()->unsubscribe(PACKET_EXIT_BOUNDS);
  }
}

// Appends to out without clearing it, in the map's order. False means only that out could not
// grow.
bool ZytBoundsReceiver::collectSources(Utils::Vector<StorablePtr>& out) const {
  for (ReactorMap::Node* node = m_map.first(); node; node = ReactorMap::next(node)) {
    ZytStorableBase* object = nullptr;
    // A source that no longer resolves loses nothing for the others.
    if (SidTable::instance().liveRecord(node->key).isNull()) continue;
    SidTable::instance().resolveImpl(node->key, object, false);
    // Objects whose type id is not a multiple of TYPE_INSTANCE are passed over without failing the
    // call.
    if (object && object->typeId() % TYPE_INSTANCE == 0 && out.append(StorablePtr(object)) < 0) return false;
  }
  return true;
}

// ---- residency -----------------------------------------------------------------------

ZytResidencyReceiver::~ZytResidencyReceiver() { clear(); }

// Has to name the same kinds as addReactor() subscribes, or an empty receiver would stay
// subscribed to the one left out.
void ZytResidencyReceiver::unsubscribeAll() {
  ZytPacketQueue::instance()->unsubscribe(PACKET_OBJECT_RESIDENT);
  ZytPacketQueue::instance()->unsubscribe(PACKET_NEW_PERSISTENT_OBJECT);
  ZytPacketQueue::instance()->unsubscribe(PACKET_CLUMP_LOADED);
}

ZyResult ZytResidencyReceiver::addReactor(const ZytOIDRefBase& reactor) {
  StorablePtr hold;
  ZytResidencyReactor* r = reactorOf<ZytResidencyReactor>(reactor, hold);
  if (!r) return Utils::raiseError(ZY_E_INVALIDARG);
  return fileSubscribed(this, isEmpty(), {PACKET_OBJECT_RESIDENT, PACKET_NEW_PERSISTENT_OBJECT, PACKET_CLUMP_LOADED},
                        [&]() { return fileUnder(m_map, m_any, r->watched(), reactor); });
}

// Leaves the emptied slot in place and the subscription as it is; withdraw() is the call that
// gives up both.
ZyResult ZytResidencyReceiver::removeReactor(const ZytOIDRefBase& reactor) {
  StorablePtr hold;
  ZytResidencyReactor* r = reactorOf<ZytResidencyReactor>(reactor, hold);
  ReactorRefs* list = r ? listUnder(m_map, m_any, r->watched()) : nullptr;
  if (list && nullFirst(*list, reactor)) return ZY_OK;
  return Utils::raiseError(ZY_E_LISTENER_NOT_REGISTERED);
}

// Removes the slot itself and ends the subscription when nothing is left. A reactor that is not
// filed is no error here.
void ZytResidencyReceiver::withdraw(const ZytOIDRefBase& reactor) {
  StorablePtr hold;
  ZytResidencyReactor* r = reactorOf<ZytResidencyReactor>(reactor, hold);
  ReactorRefs* list = r ? listUnder(m_map, m_any, r->watched()) : nullptr;
  if (!list) return;
  // From the back, so that of duplicates the one filed last goes.
  for (u32 i = list->count(); i-- > 0;) {
    if ((*list)[i].isNull() || (*list)[i] != reactor) continue;
    list->removeAt(i);
    // r can still be read after its slot is gone, because hold pins the reactor.
    if (r->watched().sid()) eraseIfEmpty(m_map, r->watched().sid());
    break;
  }
  if (isEmpty()) unsubscribeAll();
}

// Filing appends, so searching from the back finds the latest reactor first. A null watched object
// searches only the reactors that watch every object, not the map. The result is a null reference
// when no reactor there has the listener.
ZytOIDRef<> ZytResidencyReceiver::newestWatching(const Object& watched, const ResidencyListener* listener) const {
  const ReactorRefs* list = &m_any;
  if (watched.sid()) {
    const ReactorMap::Node* node = m_map.find(watched.sid());
    if (!node) return ZytOIDRef<>();
    list = &node->value.reactors;
  }
  for (u32 i = list->count(); i-- > 0;) {
    if ((*list)[i].isNull()) continue;
    StorablePtr hold;
    ZytResidencyReactor* r = reactorOf<ZytResidencyReactor>((*list)[i], hold);
    if (r && r->hasListener(listener)) return (*list)[i];
  }
  return ZytOIDRef<>();
}

void ZytResidencyReceiver::clear() {
  m_any.clear();
  m_map.clear();
}

u32 ZytResidencyReceiver::slotCount(const Object& watched) const { return slotsUnder(m_map, m_any, watched); }

void ZytResidencyReceiver::receive(ZytQueuePacket* packet) {
  const ZytAPIMessage* message = messageOf(packet);
  if (!message) return;
  const Object object = handleOf(message->first());
  if (!object.isValid()) return;
  auto notify = [&](const ZytOIDRefBase& ref) {
    StorablePtr hold;
    if (ZytResidencyReactor* r = reactorOf<ZytResidencyReactor>(ref, hold)) r->notify(message, object);
  };
  // The list is found through the object's entry, so the entry may be erased only after this walk.
  walkReactors([&]() { return listUnder(m_map, m_any, object); }, notify);
  // Reactors watching the object hear one packet for it.
  m_map.erase(object.sid());
  // These reactors stay filed and hear later packets too.
  walkReactors([&]() { return &m_any; }, notify);
  // With the object's entry gone, this may have been the last thing filed.
  if (isEmpty()) unsubscribeAll();
}

}  // namespace Zy
