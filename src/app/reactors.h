// Reactors: small in-memory objects that hold the game's listeners for one
// watched object and call them when a receiver hands them a packet. The
// game makes scope and bounds reactors through their handles; residency
// reactors are made by the engine.
#pragma once

#include "api/handle.h"
#include "app/listenerlist.h"
#include "kernel/store/storable.h"
#include "queue/listeners.h"

class ZytAPIMessage;

namespace Zy {

class ZytScopeReactor : public ZytStorable<ZytScopeReactor> {
public:
  enum : u32 { TYPE_ID = 865 };

  // watched null: every object.
  explicit ZytScopeReactor(const Object& watched);
  ~ZytScopeReactor() override;

  ::String className() override;
  u32 typeId() override { return TYPE_ID; }

  ZyResult addListener(ScopeListener* listener) { return m_listeners.add(listener); }
  ZyResult removeListener(ScopeListener* listener) { return m_listeners.remove(listener); }
  // Value 0.0 closes the object's scope, any other value opens it.
  void notify(const ZytAPIMessage* message, const Object& object);

  const Object& watched() const { return m_watched; }

private:
  ZytScopeReactor(const ZytScopeReactor&) = delete;
  ZytScopeReactor& operator=(const ZytScopeReactor&) = delete;

  Object m_watched;
  ListenerList<ScopeListener> m_listeners;
};

class ZytBoundsReactor : public ZytStorable<ZytBoundsReactor> {
public:
  enum : u32 { TYPE_ID = 895 };

  // A null target hears every body that meets the source.
  ZytBoundsReactor();
  explicit ZytBoundsReactor(const Object& source);
  ZytBoundsReactor(const Object& source, const Object& target);
  ~ZytBoundsReactor() override;

  ::String className() override;
  u32 typeId() override { return TYPE_ID; }

  ZyResult addListener(BoundsListener* listener) { return m_listeners.add(listener); }
  ZyResult removeListener(BoundsListener* listener) { return m_listeners.remove(listener); }
  // Kind 1 enters, kind 2 exits; other kinds call nothing.
  void notify(const ZytAPIMessage* message, const Object& sourceSide, const Object& otherSide);

  const Object& source() const { return m_source; }
  const Object& target() const { return m_target; }

private:
  ZytBoundsReactor(const ZytBoundsReactor&) = delete;
  ZytBoundsReactor& operator=(const ZytBoundsReactor&) = delete;

  Object m_source;
  Object m_target;
  ListenerList<BoundsListener> m_listeners;
};

class ZytResidencyReactor : public ZytStorable<ZytResidencyReactor> {
public:
  enum : u32 { TYPE_ID = 1685 };
  // The kind that takes every residency packet (3, 6 and 7).
  enum : s32 { ANY_KIND = -1 };

  // watched null: every object.
  ZytResidencyReactor(const Object& watched, s32 kind);
  ~ZytResidencyReactor() override;

  ::String className() override;
  u32 typeId() override { return TYPE_ID; }

  ZyResult addListener(ResidencyListener* listener) { return m_listeners.add(listener); }
  ZyResult removeListener(ResidencyListener* listener) { return m_listeners.remove(listener); }
  // Calls the listeners when the packet's kind is the reactor's (any of
  // the three for ANY_KIND).
  void notify(const ZytAPIMessage* message, const Object& object);

  s32 kind() const { return m_kind; }
  const Object& watched() const { return m_watched; }
  bool hasListener(const ResidencyListener* listener) const { return m_listeners.contains(listener); }

private:
  ZytResidencyReactor(const ZytResidencyReactor&) = delete;
  ZytResidencyReactor& operator=(const ZytResidencyReactor&) = delete;

  s32 m_kind;
  Object m_watched;
  ListenerList<ResidencyListener> m_listeners;
};

// The codes ScopeReactor's and BoundsReactor's calls answer (raised unless
// marked "not raised"):
// | call           | codes                                                          |
// | create         | ZY_E_OUTOFMEMORY no memory (a null reactor; the watched        |
// |                | object, source and target are not checked)                     |
// | cast           | none                                                           |
// | addListener    | ZY_E_NULL_HANDLE the handle names nothing loadable;            |
// |                | ZY_E_WRONG_TYPE no such reactor; ZY_E_OUTOFMEMORY (not raised) |
// |                | no memory                                                      |
// | removeListener | ZY_E_NULL_HANDLE; ZY_E_WRONG_TYPE;                             |
// |                | ZY_E_LISTENER_NOT_REGISTERED not registered                    |
class ScopeReactor : public Object {
public:
  ScopeReactor() {}

  // A reactor watching the object (null: every object).
  static ScopeReactor create(const Object& watched);
  static ScopeReactor cast(const Object& object);
  static u32 typeId() { return ZytScopeReactor::TYPE_ID; }

  ZyResult addListener(ScopeListener* listener) const;
  // ZY_E_LISTENER_NOT_REGISTERED (raised) when the listener is not
  // registered.
  ZyResult removeListener(ScopeListener* listener) const;
};

class BoundsReactor : public Object {
public:
  BoundsReactor() {}

  static BoundsReactor create();
  static BoundsReactor create(const Object& source);
  static BoundsReactor create(const Object& source, const Object& target);
  static BoundsReactor cast(const Object& object);
  static u32 typeId() { return ZytBoundsReactor::TYPE_ID; }

  ZyResult addListener(BoundsListener* listener) const;
  ZyResult removeListener(BoundsListener* listener) const;
};

}  // namespace Zy
