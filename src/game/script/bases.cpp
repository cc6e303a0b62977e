/*
 * Implements the reference counting, interface lookup and forwarding shared by the script base
 * classes. AddRef and Release land on the one count in Com::ComObjectBase, whichever interface
 * view they came through. Messaging calls go through withManager, which obtains the manager for a
 * single call and releases it afterwards. An entity holds one reference on its EntityInstance
 * until detach, another attach or the destructor drops it; with none attached, the forwarding
 * methods answer fallbacks.
 */
#include "game/script/bases.h"

namespace Zy {

namespace {

// Runs op on the message manager; ZY_E_FAIL without one.
template <class Op>
ZyResult withManager(Op op) {
  MessageManager* manager = obtainMessageManager();
  if (!manager) return ZY_E_FAIL;
  // The answer is kept in r so that the manager can be released before returning. The lambdas may
  // capture by reference because op runs to its end here.
  const ZyResult r = op(manager);
  manager->Release();
  return r;
}

// Out of line: inlined into the views' thunks the compiler misreads the
// deletion of the object as one of an inner pointer.
__attribute__((noinline)) u32 releaseShared(Com::ComObjectBase* object) { return object->releaseCore(); }

// Answers the one view of a single-interface base.
template <class I>
ZyResult queryOne(I* view, Com::ComObjectBase* count, const Com::Guid& iid, void** out) {
  if (!out) return ZY_E_INVALIDARG;
  *out = nullptr;
  // The out pointer is already null, so a refused iid never leaves a stale pointer with the
  // caller.
  if (iid != I::IID && iid != Com::Unknown::IID) return ZY_E_NOINTERFACE;
  count->addRefCore();
  *out = view;
  return ZY_OK;
}

}  // namespace

ZyResult MessagePeerBase::QueryInterface(const Com::Guid& iid, void** out) {
  // The same object is passed twice because it converts to two different bases: the view handed
  // out and the holder of the count.
  return queryOne<MessagePeer>(this, this, iid, out);
}
u32 MessagePeerBase::AddRef() { return addRefCore(); }
u32 MessagePeerBase::Release() { return releaseShared(this); }

ZyResult EntityFactoryBase::QueryInterface(const Com::Guid& iid, void** out) {
  return queryOne<EntityFactory>(this, this, iid, out);
}
u32 EntityFactoryBase::AddRef() { return addRefCore(); }
u32 EntityFactoryBase::Release() { return releaseShared(this); }


ZyResult MessagePeerBase::sendMessage(MessagePeer* target, Message* message, Com::Unknown* result) {
  return withManager([&](MessageManager* m) { return m->sendMessage(this, target, message, result); });
}

ZyResult MessagePeerBase::postMessage(MessagePeer* target, Message* message, Com::Unknown* result, float delay) {
  return withManager([&](MessageManager* m) { return m->postMessage(this, target, message, result, delay); });
}

ZyResult MessagePeerBase::subscribe(MessagePeer* source) {
  return withManager([&](MessageManager* m) { return m->subscribe(this, source); });
}

ZyResult MessagePeerBase::subscribeType(MessagePeer* source, MessageType* type) {
  return withManager([&](MessageManager* m) { return m->subscribeType(this, source, type); });
}

ZyResult MessagePeerBase::subscribeMasked(MessagePeer* source, u32 mask) {
  return withManager([&](MessageManager* m) { return m->subscribeMasked(this, source, mask); });
}

ZyResult MessagePeerBase::unsubscribe(MessagePeer* source) {
  return withManager([&](MessageManager* m) { return m->unsubscribe(this, source); });
}

ZyResult MessagePeerBase::unsubscribeAll() {
  return withManager([&](MessageManager* m) { return m->unsubscribeAll(this); });
}

// ------------------------------------------------------------- entities

EntityBase::~EntityBase() {
  // Covers an entity destroyed while still attached; after detach the pointer is null, so nothing
  // is released twice.
  if (m_instance) m_instance->Release();
}

ZyResult EntityBase::QueryInterface(const Com::Guid& iid, void** out) {
  if (!out) return ZY_E_INVALIDARG;
  *out = nullptr;
  // Unknown gets the Entity view whichever view was asked, so identity comparisons agree. The
  // casts matter because out is untyped: each base has its own address within the object.
  if (iid == Entity::IID || iid == Com::Unknown::IID)
    *out = static_cast<Entity*>(this);
  else if (iid == MessagePeer::IID)
    *out = static_cast<MessagePeer*>(this);
  else
    return ZY_E_NOINTERFACE;
  addRefCore();
  return ZY_OK;
}


u32 EntityBase::AddRef() { return addRefCore(); }
u32 EntityBase::Release() { return releaseShared(this); }

bool EntityBase::attach(EntityInstance* instance) {
  // The new reference is taken before the old one is dropped. Attaching the same instance again at
  // count 1 goes 1, 2, 1 and never touches 0.
  if (instance) instance->AddRef();
  EntityInstance* old = m_instance;
  m_instance = instance;
  if (old) old->Release();
  return true;
}

void EntityBase::detach(bool) {
  // The answer is ignored, so the instance is let go even when no message manager exists.
  unsubscribeAll();
  EntityInstance* old = m_instance;
  // Cleared before the release, so code that the release runs finds no instance here.
  m_instance = nullptr;
  if (old) old->Release();
}

Zy::String EntityBase::instanceName() const { return m_instance ? m_instance->name() : Zy::String(); }
Object EntityBase::mover() const { return m_instance ? m_instance->mover() : Object(); }
Object EntityBase::entityType() const { return m_instance ? m_instance->entityType() : Object(); }

EntityInstance* EntityBase::instance() const {
  if (m_instance) m_instance->AddRef();
  return m_instance;
}

bool EntityBase::isPersistent() const { return m_instance && m_instance->isPersistent(); }
ZyResult EntityBase::setPersistent(bool persistent) {
  return m_instance ? m_instance->setPersistent(persistent) : ZY_E_FAIL;
}
bool EntityBase::isTicking() const { return m_instance && m_instance->isTicking(); }
ZyResult EntityBase::setTicking(bool ticking) { return m_instance ? m_instance->setTicking(ticking) : ZY_E_FAIL; }
float EntityBase::tickDelay() const { return m_instance ? m_instance->tickDelay() : 0.0f; }
ZyResult EntityBase::setTickDelay(float seconds) {
  return m_instance ? m_instance->setTickDelay(seconds) : ZY_E_FAIL;
}
// Does not clear m_instance itself; the entity's reference stays until one of the paths that drop
// it runs.
ZyResult EntityBase::destroyInstance() { return m_instance ? m_instance->destroy() : ZY_E_FAIL; }

}  // namespace Zy
