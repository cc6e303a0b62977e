#include "game/script/message.h"

#include "game/entity/module.h"

#include "game/script/msgqueue.h"
#include "game/script/repository.h"

namespace Zy {

namespace {

// Interned types by name; the registry does not count them, and a type
// takes itself out when it goes.
typedef TreeMap<Utils::String, MessageTypeImpl*, StringOrder> TypeRegistry;

// Made in place, never destroyed: types may go after static destruction
// has begun, and an empty registry takes no memory of its own.
TypeRegistry& typeRegistry() {
  alignas(TypeRegistry) static unsigned char storage[sizeof(TypeRegistry)];
  static TypeRegistry* registry = new (storage) TypeRegistry;
  return *registry;
}


int comparePeer(MessagePeer* const& a, const ComRef<MessagePeer>& b) {
  return a < b.get() ? -1 : (b.get() < a ? 1 : 0);
}

GamedevSingletonFactory<MessageManagerImpl>* s_managerFactory = nullptr;

struct MessageRegistration {
  MessageRegistration() {
    typeRegistry().clear();
    registerGamedevClass<MessageTypeImpl>(CLSID_MessageTypeImpl);
    registerGamedevClass<MessageImpl>(CLSID_MessageImpl);
    s_managerFactory = registerGamedevSingleton<MessageManagerImpl>(CLSID_MessageManagerImpl);
  }
  ~MessageRegistration() {
    Com::revokeClassFactory(CLSID_MessageManagerImpl);
    Com::revokeClassFactory(CLSID_MessageImpl);
    Com::revokeClassFactory(CLSID_MessageTypeImpl);
  }
};
const MessageRegistration s_registration;

}  // namespace

MessageManager* obtainMessageManager() {
  MessageManager* manager = nullptr;
  if (Com::createInstance(CLSID_MessageManagerImpl, nullptr, MessageManager::IID,
                          reinterpret_cast<void**>(&manager), kGameServicesModule) < 0)
    return nullptr;
  return manager;
}

ZytMessage* newMessage(MessageType* type) {
  MessageImpl* message = new (std::nothrow) MessageImpl;
  if (message) message->setType(type);
  return message;
}

// ---------------------------------------------------------------- types

MessageTypeImpl::~MessageTypeImpl() {
  TypeRegistry& registry = typeRegistry();
  for (TypeRegistry::Node* node = registry.first(); node; node = TypeRegistry::next(node)) {
    if (node->value == this) {
      registry.erase(node);
      break;
    }
  }
}

Zy::String MessageTypeImpl::name() const {
  const TypeRegistry& registry = typeRegistry();
  for (TypeRegistry::Node* node = registry.first(); node; node = TypeRegistry::next(node))
    if (node->value == this) return Zy::String(node->key.cStr());
  return Zy::String("");
}

// ------------------------------------------------------------- messages

ZyResult MessageImpl::getType(MessageType** out) const {
  if (!out) return ZY_E_INVALIDARG;
  *out = nullptr;
  shareOut(m_type.get(), out);
  return ZY_OK;
}

ZyResult MessageImpl::setType(MessageType* type) {
  m_type.set(type);
  return ZY_OK;
}

ZyResult MessageImpl::getArgument(u32 index, ZytVariant** out) const {
  if (!out) return ZY_E_INVALIDARG;
  *out = nullptr;
  if (index >= m_arguments.count()) return ZY_E_INVALIDARG;
  shareOut(m_arguments[index].get(), out);
  return ZY_OK;
}

ZyResult MessageImpl::argument(u32 index, Variant** out) const {
  if (!out) return ZY_E_INVALIDARG;
  ZytVariant* v = nullptr;
  const ZyResult r = getArgument(index, &v);
  *out = v;
  return r;
}

ZyResult MessageImpl::setArgument(u32 index, Com::Unknown* value) {
  if (index == 0xFFFFFFFFu) return ZY_E_INVALIDARG;
  VariantRef v;
  v.adopt(queryVariant(value));
  if (index >= m_arguments.count() && !m_arguments.resize(index + 1)) return ZY_E_OUTOFMEMORY;
  m_arguments[index] = v;
  return ZY_OK;
}

ZyResult MessageImpl::addArgument(Com::Unknown* value) {
  VariantRef v;
  v.adopt(queryVariant(value));
  return m_arguments.append(v) < 0 ? ZY_E_OUTOFMEMORY : ZY_OK;
}

// -------------------------------------------------------------- manager

void MessageManagerImpl::resetForTests() {
  if (s_managerFactory) s_managerFactory->reset();
}

MessageManagerImpl::~MessageManagerImpl() { m_links.clear(); }

ZyResult MessageManagerImpl::messageType(const char* name, MessageType** out) {
  if (!name || !out) return ZY_E_INVALIDARG;
  *out = nullptr;
  TypeRegistry& registry = typeRegistry();
  if (TypeRegistry::Node* node = findText(registry, name)) {
    shareOut<MessageType>(node->value, out);
    return ZY_OK;
  }
  const Utils::String key(name);
  if (!holdsAll(key, name)) return ZY_E_OUTOFMEMORY;
  MessageTypeImpl* type = new (std::nothrow) MessageTypeImpl;
  if (!type) return ZY_E_OUTOFMEMORY;
  TypeRegistry::Node* node = registry.insert(key);
  if (!node) {
    type->Release();
    return ZY_E_OUTOFMEMORY;
  }
  node->value = type;
  *out = type;  // the caller holds its only reference
  return ZY_OK;
}

namespace {

// A filter naming a type takes only that type; then mask 0 takes every
// type, another mask the types whose id shares a bit with it.
bool accepts(const MessageType* filterType, u32 mask, MessageType* t) {
  if (filterType && filterType != t) return false;
  return mask == 0 || (t && ((u32)t->id() & mask) != 0);
}

}  // namespace

MessageManagerImpl::Receivers::~Receivers() {
  for (const Item& item : items) {
    if (item.type) comRelease(item.type);
    comRelease(item.peer);
  }
}

MessageManagerImpl::Receivers* MessageManagerImpl::receiversOf(Entry& entry) {
  if (!entry.receivers.p) {
    // Made whole or not at all: a list short of a receiver would be kept.
    Receivers* list = Utils::retainObject(new (std::nothrow) Receivers);
    if (!list) return nullptr;
    for (Inner::Node* node = entry.inner.first(); node; node = Inner::next(node)) {
      const Receivers::Item item = {node->key.get(), node->value.type.get(), node->value.mask};
      if (list->items.append(item) < 0) {
        Utils::releaseObject(list);
        return nullptr;
      }
      comAddRef(item.peer);
      if (item.type) comAddRef(item.type);
    }
    entry.receivers.adopt(list);
  }
  return entry.receivers.p;
}

MessageManagerImpl::Links::Node* MessageManagerImpl::entryOf(MessagePeer* peer) const {
  return m_links.findWith(peer, &comparePeer);
}

MessageManagerImpl::Inner::Node* MessageManagerImpl::innerOf(const Inner& inner, MessagePeer* peer) {
  return inner.findWith(peer, &comparePeer);
}

bool MessageManagerImpl::hasLink(MessagePeer* source, MessagePeer* listener) const {
  Links::Node* entry = entryOf(source);
  return entry && innerOf(entry->value.inner, listener);
}

ZyResult MessageManagerImpl::sendMessage(MessagePeer* sender, MessagePeer* target, Message* message,
                                         Com::Unknown* result) {
  if (!message) return ZY_E_INVALIDARG;
  if (target) {
    // What the target answers is its own affair, but a delivery it could
    // not pass on for want of memory is no success.
    const ZyResult received = target->receiveMessage(sender, message, result);
    return received == ZY_E_OUTOFMEMORY ? received : ZY_OK;
  }
  ComRef<MessageType> type;
  message->getType(type.out());
  if (!type) return ZY_OK;
  Links::Node* entry = entryOf(sender);
  if (!entry) return ZY_OK;
  // Held for the whole delivery: receivers may change the links.
  Receivers* list = Utils::retainObject(receiversOf(entry->value));
  if (!list) return ZY_E_OUTOFMEMORY;
  for (const Receivers::Item& item : list->items)
    if (accepts(item.type, item.mask, type.get())) item.peer->receiveMessage(sender, message, result);
  Utils::releaseObject(list);
  return ZY_OK;
}

ZyResult MessageManagerImpl::postMessage(MessagePeer* sender, MessagePeer* target, Message* message,
                                         Com::Unknown* result, float delay) {
  if (!message) return ZY_E_INVALIDARG;
  return ZytMessageQueue::instance().post(sender, target, message, result, delay);
}

ZyResult MessageManagerImpl::link(MessagePeer* listener, MessagePeer* source, MessageType* type, u32 mask,
                                  bool deliver) {
  if (!listener || !source) return ZY_E_INVALIDARG;
  // The listener's own record of the source, through which its departure
  // finds the source; an existing one keeps its filter.
  Links::Node* own = m_links.insert(ComRef<MessagePeer>(listener));
  bool added = false;
  if (!own || !own->value.inner.insert(ComRef<MessagePeer>(source), &added)) {
    if (own && own->value.inner.isEmpty()) m_links.erase(own);
    return ZY_E_OUTOFMEMORY;
  }
  if (added) own->value.receivers.adopt(nullptr);
  if (deliver) {
    Links::Node* entry = m_links.insert(ComRef<MessagePeer>(source));
    Inner::Node* inner = entry ? entry->value.inner.insert(ComRef<MessagePeer>(listener)) : nullptr;
    if (!inner) {
      // No link half-made: the listener's record made above goes again.
      if (entry && entry->value.inner.isEmpty()) m_links.erase(entry);
      if (added) removeLink(listener, source);
      return ZY_E_OUTOFMEMORY;
    }
    inner->value.type.set(type);
    inner->value.mask = mask;
    entry->value.receivers.adopt(nullptr);
  }
  return ZY_OK;
}

ZyResult MessageManagerImpl::subscribe(MessagePeer* listener, MessagePeer* source) {
  return link(listener, source, nullptr, 0, true);
}

ZyResult MessageManagerImpl::subscribeType(MessagePeer* listener, MessagePeer* source, MessageType* type) {
  return link(listener, source, type, 0, true);
}

ZyResult MessageManagerImpl::subscribeMasked(MessagePeer* listener, MessagePeer* source, u32 mask) {
  return link(listener, source, nullptr, mask, true);
}

ZyResult MessageManagerImpl::subscribeEx(MessagePeer* listener, MessagePeer* source, s32 deliver) {
  return link(listener, source, nullptr, 0, deliver != 0);
}

void MessageManagerImpl::removeLink(MessagePeer* owner, MessagePeer* other) {
  Links::Node* entry = entryOf(owner);
  if (!entry) return;
  if (Inner::Node* inner = innerOf(entry->value.inner, other)) {
    entry->value.inner.erase(inner);
    entry->value.receivers.adopt(nullptr);
  }
  if (entry->value.inner.isEmpty()) m_links.erase(entry);
}

ZyResult MessageManagerImpl::unsubscribe(MessagePeer* listener, MessagePeer* source) {
  if (!listener || !source) return ZY_E_INVALIDARG;
  // Neither may go away before both links are checked.
  const ComRef<MessagePeer> holdListener(listener), holdSource(source);
  removeLink(listener, source);
  removeLink(source, listener);
  return ZY_OK;
}

ZyResult MessageManagerImpl::unsubscribeAll(MessagePeer* peer) {
  if (!peer) return ZY_OK;
  const ComRef<MessagePeer> hold(peer);
  if (Links::Node* entry = entryOf(peer)) {
    // Each other peer's record of this one goes first (this entry still
    // holds those peers), then this entry; nothing is copied, so that a
    // peer leaves all its links even when memory has run out.
    for (Inner::Node* node = entry->value.inner.first(); node; node = Inner::next(node))
      if (node->key.get() != peer) removeLink(node->key.get(), peer);
    if (Links::Node* own = entryOf(peer)) m_links.erase(own);
  }
  ZytMessageQueue::instance().dropMessagesOf(peer);
  if (ZytScriptRepository* repository = obtainScriptRepository()) {
    repository->forgetPeer(peer, true);
    repository->Release();
  }
  return ZY_OK;
}

}  // namespace Zy
