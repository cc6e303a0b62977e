// The intersection manager: watches the bodies that entity instances
// registered under tags of their own and tells the instances' entities when
// the first body pair of two instances and tags starts to intersect and when
// the last one stops.
#pragma once

#include "api/handle.h"
#include "app/reactors.h"
#include "com/com.h"
#include "game/entity/applink.h"
#include "game/entity/comref.h"
#include "game/entity/entitymanager.h"
#include "game/entity/treemap.h"
#include "utils/vector.h"

namespace Zy {

class IntersectionManager : public Com::Unknown {
public:
  // {8F4C5A22-3B12-42CF-87B0-FFE5E1F17568}
  static constexpr Com::Guid IID = {0x8F4C5A22, 0x3B12, 0x42CF, {0x87, 0xB0, 0xFF, 0xE5, 0xE1, 0xF1, 0x75, 0x68}};

  // Queued; takes effect at the next frame update. ZY_E_NAME_EXISTS when
  // the body is registered or queued already.
  virtual ZyResult registerInstance(EntityInstance* instance, const Object& body, u32 tag) = 0;
  // Drops the instance's registrations under the tag, queued or in effect;
  // ZY_E_LISTENER_NOT_REGISTERED when there were none.
  virtual ZyResult unregisterTag(EntityInstance* instance, u32 tag) = 0;
  virtual ZyResult unregisterInstance(EntityInstance* instance) = 0;

protected:
  ~IntersectionManager() {}
};

// {3B5FF451-AF44-494A-B313-E22033B4A042}
constexpr Com::Guid CLSID_IntersectionManagerImpl = {0x3B5FF451, 0xAF44, 0x494A, {0xB3, 0x13, 0xE2, 0x20, 0x33, 0xB4, 0xA0, 0x42}};

class IntersectionManagerImpl : public Com::ComObject<IntersectionManager, IntersectionManagerImpl>,
                                public BoundsListener,
                                public ApplicationListener {
public:
  IntersectionManagerImpl();
  ~IntersectionManagerImpl() override;

  // Drops the manager and makes the next update the first one after
  // program start again (tests).
  static void resetForTests();

  ZyResult registerInstance(EntityInstance* instance, const Object& body, u32 tag) override;
  ZyResult unregisterTag(EntityInstance* instance, u32 tag) override;
  ZyResult unregisterInstance(EntityInstance* instance) override;

  // A report of a body's bounds starting (begin) or ending an overlap with
  // another body's, handled for the first body's side.
  void notifyPair(const Object& body, const Object& other, bool begin);
  void boundsEntered(const BoundsReactor&, const Object& body, const Object& other) override {
    notifyPair(body, other, true);
  }
  void boundsExited(const BoundsReactor&, const Object& body, const Object& other) override {
    notifyPair(body, other, false);
  }

  // Takes the queued registrations into effect.
  void update(double seconds) override;
  void closeRequested() override {}

  // Test views.
  u32 pendingCount() const { return m_pending.count() - m_nextPending; }
  bool isRegistered(const Object& body) const { return m_boundsMap.find(body) != nullptr; }
  u32 registeredInstanceCount() const { return m_instanceMap.count(); }

private:
  struct BodyRegistration {
    BoundsReactor reactor;
    ComRef<EntityInstance> instance;
    u32 tag = 0;
    // Its overlaps found no memory to be told: a later update tells them.
    bool overlapsOwed = false;
  };
  struct InstanceBody {
    Object body;
    u32 tag;
    bool operator==(const InstanceBody& o) const { return body == o.body && tag == o.tag; }
  };
  struct Pending {
    ComRef<EntityInstance> instance;
    Object body;
    u32 tag;
    bool operator==(const Pending& o) const { return instance == o.instance && body == o.body && tag == o.tag; }
  };
  // A body pair counted on the first body's instance.
  struct BodyPair {
    Sid body;
    Sid other;
  };
  struct BodyPairOrder {
    static int compare(const BodyPair& a, const BodyPair& b) {
      if (a.body != b.body) return a.body < b.body ? -1 : 1;
      if (a.other != b.other) return a.other < b.other ? -1 : 1;
      return 0;
    }
  };
  typedef TreeMap<Object, BodyRegistration, HandleOrder> BoundsMap;
  typedef TreeMap<ComRef<EntityInstance>, Utils::Vector<InstanceBody>, InstanceRefOrder> InstanceMap;
  typedef TreeMap<BodyPair, bool, BodyPairOrder> CountedPairs;

  InstanceMap::Node* instanceNode(EntityInstance* instance) const;
  bool pendingHas(const Object& body) const;
  void unregisterBody(const Object& body);
  // Counts the pair on the body's instance unless it is counted already
  // (begin), or uncounts it (end); 1 for the instance's first begin or last
  // end of the pair of tags.
  u32 trackPair(const Object& body, const Object& other, bool begin);
  // Counts and tells the registered body's overlaps not counted yet (both
  // sides, or each side that counts its first begin); false when one (or
  // the list) found no memory.
  bool tellOverlaps(const Object& body, bool eachSide);
  void oweOverlaps(const Object& body);
  // A bounds reactor on the body, heard by this manager and added to the
  // application (none, with nothing kept, when a request was refused); and
  // its removal.
  BoundsReactor attachReactor(const Object& body);
  void detachReactor(const BoundsReactor& reactor);

  BoundsMap m_boundsMap;
  InstanceMap m_instanceMap;
  Utils::Vector<Pending> m_pending;
  u32 m_nextPending;
  // Some registration owes its overlaps.
  bool m_overlapsOwed = false;
  CountedPairs m_counted;
};

}  // namespace Zy
