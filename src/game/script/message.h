// Messages, interned message types and the message manager, which delivers
// a message to one target or, as a broadcast, to every peer linked to the
// sender.
#pragma once

#include "com/com.h"
#include "game/entity/comref.h"
#include "game/entity/entityif.h"
#include "game/entity/treemap.h"
#include "game/script/variant.h"
#include "utils/vector.h"
#include "utils/zstring.h"

namespace Zy {

class MessageType : public Com::Unknown {
public:
  // {5EBE3824-B7E5-4D3F-86A5-1D1B05803E75}
  static constexpr Com::Guid IID = {0x5EBE3824, 0xB7E5, 0x4D3F, {0x86, 0xA5, 0x1D, 0x1B, 0x05, 0x80, 0x3E, 0x75}};

  // The first registry name, in name order, that holds this type; "".
  virtual Zy::String name() const = 0;
  // The bits masked subscriptions test.
  virtual s32 id() const = 0;
  virtual ZyResult setId(s32 id) = 0;

protected:
  ~MessageType() {}
};

class Message : public Com::Unknown {
public:
  // {B6EE07AF-E357-418D-8F15-A4C7E0A249B8}
  static constexpr Com::Guid IID = {0xB6EE07AF, 0xE357, 0x418D, {0x8F, 0x15, 0xA4, 0xC7, 0xE0, 0xA2, 0x49, 0xB8}};

  // With a reference (may be null).
  virtual ZyResult getType(MessageType** out) const = 0;
  virtual ZyResult setType(MessageType* type) = 0;
  virtual u32 argumentCount() const = 0;
  virtual ZyResult argument(u32 index, Variant** out) const = 0;
  // Grows with null arguments up to the index; a component that is not a
  // variant is stored as null.
  virtual ZyResult setArgument(u32 index, Com::Unknown* value) = 0;
  virtual ZyResult addArgument(Com::Unknown* value) = 0;

protected:
  ~Message() {}
};

class ZytMessage : public Message {
public:
  // {CA2CA730-CCDA-4DCF-B969-0C409E93AAF6}
  static constexpr Com::Guid IID = {0xCA2CA730, 0xCCDA, 0x4DCF, {0xB9, 0x69, 0x0C, 0x40, 0x9E, 0x93, 0xAA, 0xF6}};

  // ZY_E_INVALIDARG and null for an index not below the count.
  virtual ZyResult getArgument(u32 index, ZytVariant** out) const = 0;

protected:
  ~ZytMessage() {}
};

class MessageManager : public Com::Unknown {
public:
  // {904ED15B-EC42-478A-84A1-1B43AC0D714C}
  static constexpr Com::Guid IID = {0x904ED15B, 0xEC42, 0x478A, {0x84, 0xA1, 0x1B, 0x43, 0xAC, 0x0D, 0x71, 0x4C}};

  // The interned type of the name, made on first use.
  virtual ZyResult messageType(const char* name, MessageType** out) = 0;
  // target null: a broadcast to the peers linked to the sender.
  virtual ZyResult sendMessage(MessagePeer* sender, MessagePeer* target, Message* message,
                               Com::Unknown* result) = 0;
  // Delivered by the delayed-message queue once the delay has passed.
  virtual ZyResult postMessage(MessagePeer* sender, MessagePeer* target, Message* message,
                               Com::Unknown* result, float delay) = 0;
  // The listener hears the source's broadcasts; the source hears the
  // listener's.
  virtual ZyResult subscribe(MessagePeer* listener, MessagePeer* source) = 0;
  // Only broadcasts of the type.
  virtual ZyResult subscribeType(MessagePeer* listener, MessagePeer* source, MessageType* type) = 0;
  // Only broadcasts whose type's id shares a bit with the mask.
  virtual ZyResult subscribeMasked(MessagePeer* listener, MessagePeer* source, u32 mask) = 0;
  virtual ZyResult unsubscribe(MessagePeer* listener, MessagePeer* source) = 0;
  // Drops every link of the peer, its queued messages and its script
  // references.
  virtual ZyResult unsubscribeAll(MessagePeer* peer) = 0;
  // deliver 0: only the source hears the listener's broadcasts.
  virtual ZyResult subscribeEx(MessagePeer* listener, MessagePeer* source, s32 deliver) = 0;

protected:
  ~MessageManager() {}
};

class ZytMessageManager : public MessageManager {
public:
  // {B325D28A-CF00-4642-8C61-B83D97871CDC}
  static constexpr Com::Guid IID = {0xB325D28A, 0xCF00, 0x4642, {0x8C, 0x61, 0xB8, 0x3D, 0x97, 0x87, 0x1C, 0xDC}};

protected:
  ~ZytMessageManager() {}
};

// {FB396621-7F44-4CBB-B4BE-4633D4CA7611}
constexpr Com::Guid CLSID_MessageTypeImpl = {0xFB396621, 0x7F44, 0x4CBB, {0xB4, 0xBE, 0x46, 0x33, 0xD4, 0xCA, 0x76, 0x11}};
// {9D14538D-543A-4836-AEB7-4EABFBAD5104}
constexpr Com::Guid CLSID_MessageImpl = {0x9D14538D, 0x543A, 0x4836, {0xAE, 0xB7, 0x4E, 0xAB, 0xFB, 0xAD, 0x51, 0x04}};
// {F2D80091-974F-4A2A-98EE-3F7F4BB7B5CB}
constexpr Com::Guid CLSID_MessageManagerImpl = {0xF2D80091, 0x974F, 0x4A2A, {0x98, 0xEE, 0x3F, 0x7F, 0x4B, 0xB7, 0xB5, 0xCB}};

class MessageTypeImpl : public Com::ComObject<MessageType, MessageTypeImpl> {
public:
  MessageTypeImpl() : m_id(0) {}
  ~MessageTypeImpl() override;

  Zy::String name() const override;
  s32 id() const override { return m_id; }
  ZyResult setId(s32 id) override {
    m_id = id;
    return ZY_OK;
  }

private:
  s32 m_id;
};

class MessageImpl : public Com::ComObjectExtending<Message, MessageImpl, ZytMessage> {
public:
  ZyResult getType(MessageType** out) const override;
  ZyResult setType(MessageType* type) override;
  u32 argumentCount() const override { return m_arguments.count(); }
  ZyResult argument(u32 index, Variant** out) const override;
  ZyResult setArgument(u32 index, Com::Unknown* value) override;
  ZyResult addArgument(Com::Unknown* value) override;
  ZyResult getArgument(u32 index, ZytVariant** out) const override;

  // The type without a reference.
  MessageType* type() const { return m_type.get(); }

private:
  ComRef<MessageType> m_type;
  Utils::Vector<VariantRef> m_arguments;
};

// Peers ordered by their whole address.
struct PeerOrder {
  static int compare(const ComRef<MessagePeer>& a, const ComRef<MessagePeer>& b) {
    return a.get() < b.get() ? -1 : (b.get() < a.get() ? 1 : 0);
  }
};

class MessageManagerImpl : public Com::ComObjectExtending<MessageManager, MessageManagerImpl, ZytMessageManager> {
public:
  ~MessageManagerImpl() override;

  ZyResult messageType(const char* name, MessageType** out) override;
  ZyResult sendMessage(MessagePeer* sender, MessagePeer* target, Message* message, Com::Unknown* result) override;
  ZyResult postMessage(MessagePeer* sender, MessagePeer* target, Message* message, Com::Unknown* result,
                       float delay) override;
  ZyResult subscribe(MessagePeer* listener, MessagePeer* source) override;
  ZyResult subscribeType(MessagePeer* listener, MessagePeer* source, MessageType* type) override;
  ZyResult subscribeMasked(MessagePeer* listener, MessagePeer* source, u32 mask) override;
  ZyResult unsubscribe(MessagePeer* listener, MessagePeer* source) override;
  ZyResult unsubscribeAll(MessagePeer* peer) override;
  ZyResult subscribeEx(MessagePeer* listener, MessagePeer* source, s32 deliver) override;

  // Test views: whether a link from source to listener exists, and the
  // number of peers with links.
  bool hasLink(MessagePeer* source, MessagePeer* listener) const;
  u32 linkedPeerCount() const { return m_links.count(); }

  // Drops the manager of the process; the next request makes a new one.
  static void resetForTests();

private:
  struct Filter {
    ComRef<MessageType> type;
    u32 mask = 0;
  };
  typedef TreeMap<ComRef<MessagePeer>, Filter, PeerOrder> Inner;
  // The receivers of a source's broadcasts in key order, each with a
  // reference, made on its first broadcast after a change of its links.
  // A broadcast holds the list it walks: links changed meanwhile make a new
  // list and leave that one as it was.
  struct Receivers : Utils::Object {
    struct Item {
      MessagePeer* peer;
      MessageType* type;
      u32 mask;
    };
    ~Receivers() override;
    Utils::Vector<Item> items;
  };
  struct Entry {
    Inner inner;
    ObjectRef<Receivers> receivers;
  };
  typedef TreeMap<ComRef<MessagePeer>, Entry, PeerOrder> Links;

  ZyResult link(MessagePeer* listener, MessagePeer* source, MessageType* type, u32 mask, bool deliver);
  Links::Node* entryOf(MessagePeer* peer) const;
  static Receivers* receiversOf(Entry& entry);
  static Inner::Node* innerOf(const Inner& inner, MessagePeer* peer);
  // Removes the link from owner to other; drops owner's entry when empty.
  void removeLink(MessagePeer* owner, MessagePeer* other);

  Links m_links;
};

// The message manager with a reference, or null.
MessageManager* obtainMessageManager();
// A new message of the type with no arguments (null when out of memory).
ZytMessage* newMessage(MessageType* type);

}  // namespace Zy
