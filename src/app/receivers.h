// The application's three receivers: subscribed to their packet kinds,
// they find the reactors that watch a packet's object and hand them the
// packet. Each keeps its reactors in a map from the watched object's
// handle (ordered by the handle's value) to a vector of reactors, and the
// scope and residency receivers a list of reactors that watch every
// object.
#pragma once

#include "api/handle.h"
#include "app/reactors.h"
#include "kernel/store/oidref.h"
#include "queue/packetqueue.h"
#include "utils/treemap.h"
#include "utils/vector.h"

namespace Zy {

// Reactors held by counted references.
typedef Utils::Vector<ZytOIDRef<>> ReactorRefs;

// The map entry of one watched object: a copy of its handle (which keeps
// the handle's entry alive) and the reactors watching it.
template <class V>
struct WatchEntry {
  Object object;
  V reactors;
};

class ZytScopeReceiver : public ZytMsgReceiver {
public:
  ~ZytScopeReceiver() override;

  // Subscribes to kind 0 when it had no reactor. No duplicate check.
  ZyResult addReactor(const ZytOIDRefBase& reactor);
  // Nulls the reactor's first slot; ZY_E_LISTENER_NOT_REGISTERED (raised)
  // when absent.
  ZyResult removeReactor(const ZytOIDRefBase& reactor);
  void clear();
  void receive(ZytQueuePacket* packet) override;

  bool isEmpty() const { return m_map.isEmpty() && m_any.isEmpty(); }
  // Slots under the object (null: the any-object list), nulled ones
  // included.
  u32 slotCount(const Object& watched) const;

private:
  TreeMap<Sid, WatchEntry<ReactorRefs>> m_map;
  ReactorRefs m_any;
};

class ZytBoundsReceiver : public ZytMsgReceiver {
public:
  ZytBoundsReceiver() : m_busy(0) {}
  ~ZytBoundsReceiver() override;

  // ZY_E_INVALIDARG (not raised) for a reactor without a source; subscribes
  // to kinds 1 and 2 when the map was empty. With sources, also collects
  // them once the reactor is filed; a list that cannot be had whole files
  // nothing (out of memory).
  ZyResult addReactor(const ZytOIDRefBase& reactor, Utils::Vector<StorablePtr>* sources = nullptr);
  // ZY_E_INVALIDARG for a reactor without a source;
  // ZY_E_LISTENER_NOT_REGISTERED (raised) when it is not registered. While a
  // packet is delivered the slot is only nulled, so the walk is not
  // disturbed.
  ZyResult removeReactor(const ZytOIDRefBase& reactor);
  void clear();
  void receive(ZytQueuePacket* packet) override;
  // The sources that are placed instances, in map order; sources whose
  // handles no longer resolve are skipped. False when out could not take
  // them all.
  bool collectSources(Utils::Vector<StorablePtr>& out) const;

  bool isEmpty() const { return m_map.isEmpty(); }
  bool isBusy() const { return m_busy != 0; }
  u32 slotCount(const Object& source) const;

private:
  void deliverSide(const ZytAPIMessage* message, const Object& side, const Object& other);

  TreeMap<Sid, WatchEntry<ReactorRefs>> m_map;
  u32 m_busy;
};

class ZytResidencyReceiver : public ZytMsgReceiver {
public:
  ~ZytResidencyReceiver() override;

  // Subscribes to kinds 3, 6 and 7 when it had no reactor.
  ZyResult addReactor(const ZytOIDRefBase& reactor);
  // Releases and nulls the first slot; ZY_E_LISTENER_NOT_REGISTERED (raised)
  // when absent.
  ZyResult removeReactor(const ZytOIDRefBase& reactor);
  // Undoes the newest addReactor of the reactor: its slot goes, and the
  // object's entry when it is left empty. Takes no memory.
  void withdraw(const ZytOIDRefBase& reactor);
  // The newest reactor watching the object that holds the listener, or null.
  ZytOIDRef<> newestWatching(const Object& watched, const ResidencyListener* listener) const;
  void clear();
  // A reactor watching the object hears one packet for it and is dropped;
  // those of the any-object list stay.
  void receive(ZytQueuePacket* packet) override;

  bool isEmpty() const { return m_map.isEmpty() && m_any.isEmpty(); }
  u32 slotCount(const Object& watched) const;

private:
  void unsubscribeAll();

  TreeMap<Sid, WatchEntry<ReactorRefs>> m_map;
  ReactorRefs m_any;
};

}  // namespace Zy
