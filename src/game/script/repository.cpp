#include "game/script/repository.h"

#include "game/entity/module.h"
#include "game/script/variant.h"

namespace Zy {

namespace {

// The repository while it lives; references that go ask it to forget their
// peer, and nothing is made for that when there is none (at exit).
ScriptRepositoryImpl* s_live = nullptr;

GamedevSingletonFactory<ScriptRepositoryImpl>* s_factory = nullptr;

struct RepositoryRegistration {
  RepositoryRegistration() {
    s_factory = registerGamedevSingleton<ScriptRepositoryImpl>(CLSID_ScriptRepositoryImpl);
  }
  ~RepositoryRegistration() { Com::revokeClassFactory(CLSID_ScriptRepositoryImpl); }
};
const RepositoryRegistration s_registration;

}  // namespace

PeerPointerRef::~PeerPointerRef() {
  if (s_live) {
    if (MessagePeer* peer = get()) s_live->forgetPeer(peer, false);
  }
  dropHandle();
}

void ScriptRepositoryImpl::resetForTests() {
  if (s_factory) s_factory->reset();
}

ZytScriptRepository* obtainScriptRepository() {
  ZytScriptRepository* repository = nullptr;
  if (Com::createInstance(CLSID_ScriptRepositoryImpl, nullptr, ZytScriptRepository::IID,
                          reinterpret_cast<void**>(&repository), kGameServicesModule) < 0)
    return nullptr;
  return repository;
}

ScriptRepositoryImpl::ScriptRepositoryImpl() { s_live = this; }

ScriptRepositoryImpl::~ScriptRepositoryImpl() {
  if (s_live == this) s_live = nullptr;
  m_listeners.clear();
  m_named.clear();
  m_handles.clear();
}

ZyResult ScriptRepositoryImpl::registerPeer(const char* name, MessagePeer* peer) {
  if (!peer || !name) return ZY_E_INVALIDARG;
  const Utils::String key(name);
  if (!holdsAll(key, name)) return ZY_E_OUTOFMEMORY;
  PeerPointerRef* ref = peerRef(peer);
  if (!ref) return ZY_E_OUTOFMEMORY;
  auto* node = m_named.insert(key);
  if (!node) {
    releasePeerRef(ref);
    return ZY_E_OUTOFMEMORY;
  }
  node->value.adopt(ref);
  tellListeners(key, peer, 1);
  return ZY_OK;
}

ZyResult ScriptRepositoryImpl::unregisterPeer(const char* name) {
  if (!name) return ZY_E_INVALIDARG;
  // Found without memory: a peer can always leave its name.
  auto* node = findText(m_named, name);
  if (!node) return ZY_E_INVALIDARG;
  const Utils::String key = node->key;
  if (m_listeners.find(key)) {
    // The peer stays alive while its listeners hear of the change.
    ComRef<MessagePeer> peer(node->value.p ? node->value.p->get() : nullptr);
    tellListeners(key, peer.get(), 0);
    node = m_named.find(key);  // listeners may have changed the map
  }
  if (node) m_named.erase(node);
  return ZY_OK;
}

void ScriptRepositoryImpl::tellListeners(const Utils::String& name, MessagePeer* peer, s32 registered) {
  auto* node = m_listeners.find(name);
  if (!node) return;
  // A copy: listeners may add or remove listeners of the name meanwhile.
  Utils::Vector<PeerNameListener*> listeners;
  if (listeners.copyFrom(node->value)) {
    for (u32 i = listeners.count(); i-- > 0;)
      listeners[i]->ruleRegistrationChanged(name.cStr(), peer, registered);
    return;
  }
  // No memory for a copy: the list itself, looked up again after each
  // call, so that none is missed for want of memory.
  for (u32 i = node->value.count(); i-- > 0;) {
    node = m_listeners.find(name);
    if (!node) return;
    if (i >= node->value.count()) continue;
    node->value[i]->ruleRegistrationChanged(name.cStr(), peer, registered);
  }
}

Utils::String ScriptRepositoryImpl::nameOfPeer(MessagePeer* peer) const {
  if (!peer) return Utils::String("");
  for (auto* node = m_named.first(); node; node = m_named.next(node)) {
    if (node->value.p && node->value.p->get() == peer) return node->key;
  }
  return Utils::String("");
}

PeerPointerRef* ScriptRepositoryImpl::peerByName(const char* name) const {
  if (!name) return nullptr;
  auto* node = findText(m_named, name);
  return node ? Utils::retainObject(node->value.p) : nullptr;
}

PeerPointerRef* ScriptRepositoryImpl::peerRef(MessagePeer* peer) {
  Handle<MessagePeer>* handle = nullptr;
  if (peer) {
    bool inserted = false;
    auto* node = m_handles.insert(peer, &inserted);
    if (!node) return nullptr;
    if (inserted) {
      Handle<MessagePeer>* made = new (std::nothrow) Handle<MessagePeer>(peer);
      if (!made) {
        m_handles.erase(node);
        return nullptr;
      }
      node->value.adopt(Utils::retainObject(made));
    }
    handle = node->value.p;
  }
  return Utils::retainObject(new (std::nothrow) PeerPointerRef(handle));
}

s32 ScriptRepositoryImpl::forgetPeer(MessagePeer* peer, bool release) {
  if (!peer) return 0;
  auto* node = m_handles.find(peer);
  if (!node) return 0;
  // Held while the entry goes: letting the peer go may run its destructor,
  // which may come back here.
  Handle<MessagePeer>* handle = Utils::retainObject(node->value.p);
  m_handles.erase(node);
  if (release && handle) handle->release();
  Utils::releaseObject(handle);
  return 1;
}

ZyResult ScriptRepositoryImpl::addNameListener(PeerNameListener* listener, const char* name) {
  if (!listener || !name) return ZY_E_INVALIDARG;
  const Utils::String key(name);
  auto* node = holdsAll(key, name) ? m_listeners.insert(key) : nullptr;
  if (!node) return ZY_E_OUTOFMEMORY;
  if (node->value.find(listener)) return ZY_OK;
  if (node->value.append(listener) >= 0) return ZY_OK;
  if (node->value.isEmpty()) m_listeners.erase(node);
  return ZY_E_OUTOFMEMORY;
}

void ScriptRepositoryImpl::removeNameListener(PeerNameListener* listener, const char* name) {
  if (!listener || !name) return;
  // Found without memory: a listener that goes always leaves the list.
  auto* node = findText(m_listeners, name);
  if (!node) return;
  u32 index = 0;
  if (node->value.find(listener, &index)) node->value.removeAt(index);
  if (node->value.isEmpty()) m_listeners.erase(node);
}

u32 ScriptRepositoryImpl::listenerCount(const char* name) const {
  auto* node = findText(m_listeners, name);
  return node ? node->value.count() : 0;
}

}  // namespace Zy
