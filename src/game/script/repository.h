// The script repository: message peers registered under names, one handle
// per peer through which every reference of it reaches the peer, and the
// listeners waiting for a name to be registered or unregistered.
#pragma once

#include "com/com.h"
#include "game/entity/comref.h"
#include "game/entity/treemap.h"
#include "game/script/peerref.h"
#include "utils/vector.h"
#include "utils/zstring.h"

namespace Zy {

// What the repository tells a listener of a name (the message events of
// scripts implement it).
class PeerNameListener {
public:
  virtual ~PeerNameListener() {}
  // registered 1: the peer now answers to the name; 0: it no longer does.
  virtual ZyResult ruleRegistrationChanged(const char* name, MessagePeer* peer, s32 registered) = 0;
};

class ScriptRepository : public Com::Unknown {
public:
  // {78DC9527-5818-4F14-AE69-0CEC0486E94D}
  static constexpr Com::Guid IID = {0x78DC9527, 0x5818, 0x4F14, {0xAE, 0x69, 0x0C, 0xEC, 0x04, 0x86, 0xE9, 0x4D}};

  // ZY_E_INVALIDARG for a null peer; the name's listeners hear of it.
  virtual ZyResult registerPeer(const char* name, MessagePeer* peer) = 0;
  // ZY_E_INVALIDARG when nothing is registered under the name.
  virtual ZyResult unregisterPeer(const char* name) = 0;
  // The first name in name order whose reference reaches the peer; "".
  virtual Utils::String nameOfPeer(MessagePeer* peer) const = 0;
  // A new count of the name's reference, or null.
  virtual PeerPointerRef* peerByName(const char* name) const = 0;

protected:
  ~ScriptRepository() {}
};

class ZytScriptRepository : public ScriptRepository {
public:
  // {B43EBE7B-208A-4909-9667-41038CCCBC0E}
  static constexpr Com::Guid IID = {0xB43EBE7B, 0x208A, 0x4909, {0x96, 0x67, 0x41, 0x03, 0x8C, 0xCC, 0xBC, 0x0E}};

  // A new reference (the caller holds its one count) on the peer's handle,
  // made when the peer has none.
  virtual PeerPointerRef* peerRef(MessagePeer* peer) = 0;
  // Drops the peer's handle entry; with release the handle lets the peer
  // go first. 1 when there was an entry.
  virtual s32 forgetPeer(MessagePeer* peer, bool release) = 0;
  // ZY_E_OUTOFMEMORY when the listener cannot be listed.
  virtual ZyResult addNameListener(PeerNameListener* listener, const char* name) = 0;
  virtual void removeNameListener(PeerNameListener* listener, const char* name) = 0;

protected:
  ~ZytScriptRepository() {}
};

// {379B3230-EB36-497A-9D43-4DDDCF72505D}
constexpr Com::Guid CLSID_ScriptRepositoryImpl = {0x379B3230, 0xEB36, 0x497A, {0x9D, 0x43, 0x4D, 0xDD, 0xCF, 0x72, 0x50, 0x5D}};

class ScriptRepositoryImpl : public Com::ComObjectExtending<ScriptRepository, ScriptRepositoryImpl, ZytScriptRepository> {
public:
  ScriptRepositoryImpl();
  ~ScriptRepositoryImpl() override;

  // Drops the process's repository; the next request makes a new one.
  static void resetForTests();

  ZyResult registerPeer(const char* name, MessagePeer* peer) override;
  ZyResult unregisterPeer(const char* name) override;
  Utils::String nameOfPeer(MessagePeer* peer) const override;
  PeerPointerRef* peerByName(const char* name) const override;
  PeerPointerRef* peerRef(MessagePeer* peer) override;
  s32 forgetPeer(MessagePeer* peer, bool release) override;
  ZyResult addNameListener(PeerNameListener* listener, const char* name) override;
  void removeNameListener(PeerNameListener* listener, const char* name) override;

  // Test views.
  u32 handleCount() const { return m_handles.count(); }
  u32 listenerCount(const char* name) const;

private:
  void tellListeners(const Utils::String& name, MessagePeer* peer, s32 registered);

  TreeMap<MessagePeer*, ObjectRef<Handle<MessagePeer>>> m_handles;
  TreeMap<Utils::String, ObjectRef<PeerPointerRef>, StringOrder> m_named;
  TreeMap<Utils::String, Utils::Vector<PeerNameListener*>, StringOrder> m_listeners;
};

// The repository of the process (made on first use through the component
// model, with a reference for the caller), or null.
ZytScriptRepository* obtainScriptRepository();

// The script manager answers this to find a peer by name when no peer is
// registered under it.
class ScriptPeerFinder : public Com::Unknown {
public:
  // {D0DF5C77-A519-4E33-AB15-6BF47B2DD6E5}
  static constexpr Com::Guid IID = {0xD0DF5C77, 0xA519, 0x4E33, {0xAB, 0x15, 0x6B, 0xF4, 0x7B, 0x2D, 0xD6, 0xE5}};

  // 0 and an interface with a reference, or a failure.
  virtual ZyResult findPeer(const char* name, Com::Unknown** out) = 0;

protected:
  ~ScriptPeerFinder() {}
};

// The script manager's class id; until a script manager registers under it
// a lookup through it finds nothing.
// {26F78A98-2774-4C44-98C2-E134F7A7FFBC}
constexpr Com::Guid CLSID_ScriptManagerImpl = {0x26F78A98, 0x2774, 0x4C44, {0x98, 0xC2, 0xE1, 0x34, 0xF7, 0xA7, 0xFF, 0xBC}};

}  // namespace Zy
