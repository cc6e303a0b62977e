#include "game/script/repository.h"

#include "game/entity/module.h"
#include "game/script/variant.h"

namespace Zy {

namespace {

// The repository while it lives; references that go ask it to forget their
// peer, and nothing is made for that when there is none (at exit).
ScriptRepositoryImpl* s_live = nullptr;

Com::SingletonClassFactory<ScriptRepositoryImpl>* s_factory = nullptr;

struct RepositoryRegistration {
  RepositoryRegistration() {
    s_factory = new Com::SingletonClassFactory<ScriptRepositoryImpl>;
    registerGamedevFactory(CLSID_ScriptRepositoryImpl, s_factory);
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
  PeerPointerRef* ref = peerRef(peer);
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
  const Utils::String key(name);
  auto* node = m_named.find(key);
  if (!node) return ZY_E_INVALIDARG;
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
  const Utils::Vector<PeerNameListener*> listeners(node->value);
  for (u32 i = listeners.count(); i-- > 0;)
    listeners[i]->ruleRegistrationChanged(name.cStr(), peer, registered);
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
  auto* node = m_named.find(Utils::String(name));
  return node ? Utils::retainObject(node->value.p) : nullptr;
}

PeerPointerRef* ScriptRepositoryImpl::peerRef(MessagePeer* peer) {
  Handle<MessagePeer>* handle = nullptr;
  if (peer) {
    bool inserted = false;
    auto* node = m_handles.insert(peer, &inserted);
    if (!node) return nullptr;
    if (inserted) {
      Handle<MessagePeer>* made = new Handle<MessagePeer>(peer);
      if (!made) {
        m_handles.erase(node);
        return nullptr;
      }
      node->value.adopt(Utils::retainObject(made));
    }
    handle = node->value.p;
  }
  PeerPointerRef* ref = new PeerPointerRef(handle);
  return Utils::retainObject(ref);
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

void ScriptRepositoryImpl::addNameListener(PeerNameListener* listener, const char* name) {
  if (!listener || !name) return;
  auto* node = m_listeners.insert(Utils::String(name));
  if (!node || node->value.find(listener)) return;
  node->value.append(listener);
}

void ScriptRepositoryImpl::removeNameListener(PeerNameListener* listener, const char* name) {
  if (!listener || !name) return;
  auto* node = m_listeners.find(Utils::String(name));
  if (!node) return;
  u32 index = 0;
  if (node->value.find(listener, &index)) node->value.removeAt(index);
  if (node->value.isEmpty()) m_listeners.erase(node);
}

u32 ScriptRepositoryImpl::listenerCount(const char* name) const {
  auto* node = m_listeners.find(Utils::String(name));
  return node ? node->value.count() : 0;
}

}  // namespace Zy
