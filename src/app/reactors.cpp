/*
 * Turns queue packets into listener calls and links the game's reactor handles to the objects
 * behind them. A handle call resolves its handle to the reactor object and adds or removes a
 * listener in that object's list; a later notify() reads the packet's kind or value and calls the
 * listeners in the list. The watched object, source and target are stored but not compared in
 * notify(), so the caller has to match them first.
 */
#include "app/reactors.h"

#include <new>

#include "api/zyimp.h"
#include "queue/apimsg.h"

namespace Zy {

namespace {

// Takes the member function as a parameter so that adding and removing share one failure path:
// when the handle does not resolve to a T, resolveAs()'s code is returned and op never runs.
template <class T, class L>
ZyResult forward(const SidHandle& handle, ZyResult (T::*op)(L*), L* listener) {
  T* reactor = nullptr;
  const ZyResult r = resolveAs(handle, reactor);
  return ZY_FAILED(r) ? r : (reactor->*op)(listener);
}

}  // namespace

// ---- scope reactors ------------------------------------------------------------------

ZytScopeReactor::ZytScopeReactor(const Object& watched) : m_watched(watched) {}
ZytScopeReactor::~ZytScopeReactor() {}
::String ZytScopeReactor::className() { return storedClassName<ZytScopeReactor>(); }

void ZytScopeReactor::notify(const ZytAPIMessage* message, const Object& object) {
  if (m_listeners.isEmpty()) return;
  // Made after the empty check, so a reactor without listeners costs no handle; the listeners of
  // one packet share this one.
  const ScopeReactor self = handleFor<ScopeReactor>(record());
  // An exact comparison: 0.0f and -0.0f close, while even 0.001f opens.
  const bool closed = message->value() == 0.0f;
  m_listeners.call([&](ScopeListener* l) {
    if (closed)
      l->scopeClosed(self, object);
    else
      l->scopeOpened(self, object);
  });
}

// ---- bounds reactors -----------------------------------------------------------------

ZytBoundsReactor::ZytBoundsReactor() {}
ZytBoundsReactor::ZytBoundsReactor(const Object& source) : m_source(source) {}
ZytBoundsReactor::ZytBoundsReactor(const Object& source, const Object& target) : m_source(source), m_target(target) {}
ZytBoundsReactor::~ZytBoundsReactor() {}
::String ZytBoundsReactor::className() { return storedClassName<ZytBoundsReactor>(); }

void ZytBoundsReactor::notify(const ZytAPIMessage* message, const Object& sourceSide, const Object& otherSide) {
  const u32 kind = message->kind();
  // Other kinds must stop here, because the else branch below takes whatever is not an enter for
  // an exit.
  if (m_listeners.isEmpty() || (kind != PACKET_ENTER_BOUNDS && kind != PACKET_EXIT_BOUNDS)) return;
  const BoundsReactor self = handleFor<BoundsReactor>(record());
  m_listeners.call([&](BoundsListener* l) {
    if (kind == PACKET_ENTER_BOUNDS)
      l->boundsEntered(self, sourceSide, otherSide);
    else
      l->boundsExited(self, sourceSide, otherSide);
  });
}

// ---- residency reactors --------------------------------------------------------------

ZytResidencyReactor::ZytResidencyReactor(const Object& watched, s32 kind) : m_kind(kind), m_watched(watched) {}
ZytResidencyReactor::~ZytResidencyReactor() {}
::String ZytResidencyReactor::className() { return storedClassName<ZytResidencyReactor>(); }

void ZytResidencyReactor::notify(const ZytAPIMessage* message, const Object& object) {
  const s32 kind = (s32)message->kind();
  const bool residency =
      kind == PACKET_OBJECT_RESIDENT || kind == PACKET_NEW_PERSISTENT_OBJECT || kind == PACKET_CLUMP_LOADED;
  // The packet must be of a residency kind and then match m_kind. A reactor made with a kind
  // outside the three, other than ANY_KIND, is therefore never called.
  if (!residency || (m_kind != ANY_KIND && m_kind != kind)) return;
  m_listeners.call([&](ResidencyListener* l) { l->resident(object); });
}

// ---- handles -------------------------------------------------------------------------

ScopeReactor ScopeReactor::create(const Object& watched) {
  // Without memory the nothrow new gives null instead of throwing, and handleOfNew() turns that
  // into a null reactor.
  return handleOfNew<ScopeReactor>(new (std::nothrow) ZytScopeReactor(watched));
}

ScopeReactor ScopeReactor::cast(const Object& object) { return castExact<ScopeReactor>(object, typeId()); }

ZyResult ScopeReactor::addListener(ScopeListener* listener) const {
  return forward(*this, &ZytScopeReactor::addListener, listener);
}

ZyResult ScopeReactor::removeListener(ScopeListener* listener) const {
  return forward(*this, &ZytScopeReactor::removeListener, listener);
}

BoundsReactor BoundsReactor::create() { return handleOfNew<BoundsReactor>(new (std::nothrow) ZytBoundsReactor()); }

BoundsReactor BoundsReactor::create(const Object& source) {
  return handleOfNew<BoundsReactor>(new (std::nothrow) ZytBoundsReactor(source));
}

BoundsReactor BoundsReactor::create(const Object& source, const Object& target) {
  return handleOfNew<BoundsReactor>(new (std::nothrow) ZytBoundsReactor(source, target));
}

BoundsReactor BoundsReactor::cast(const Object& object) { return castExact<BoundsReactor>(object, typeId()); }

ZyResult BoundsReactor::addListener(BoundsListener* listener) const {
  return forward(*this, &ZytBoundsReactor::addListener, listener);
}

ZyResult BoundsReactor::removeListener(BoundsListener* listener) const {
  return forward(*this, &ZytBoundsReactor::removeListener, listener);
}

}  // namespace Zy
