// Class and interface ids as bytes equal those Python's uuid module makes
// from the registry forms.
#include <gtest/gtest.h>

#include <cstring>

#include "game/entity/entitymanager.h"
#include "game/entity/guid_oracle.h"
#include "game/entity/instanceif.h"
#include "game/entity/intersection.h"
#include "game/script/bases.h"
#include "game/script/message.h"
#include "game/script/variant.h"

namespace {

// Walks one table that pairs the id constants the framework declares with byte arrays from the
// oracle header, and compares the two in memory. Nothing is created or registered, so the test
// needs no fixture and no set-up order. Adding a class or interface id means adding one row, with
// its array in the oracle.
TEST(FrameworkIds, BytesMatchTheRegistryForms) {
  const struct {
    const char* name;
    // A reference, so the comparison reads the declared constant itself and not a copy made for
    // the table.
    const Com::Guid& id;
    // The array's length is lost in the pointer, so each array must hold at least the 16 bytes
    // compared below.
    const unsigned char* bytes;
  } rows[] = {
      {"variant class", Zy::CLSID_VariantImpl, kVariantClass},
      {"collection class", Zy::CLSID_VariantCollectionImpl, kCollectionClass},
      {"map class", Zy::CLSID_VariantMapImpl, kMapClass},
      {"Variant", Zy::Variant::IID, kVariantIid},
      {"ZytVariant", Zy::ZytVariant::IID, kZytVariantIid},
      {"VariantCollection", Zy::VariantCollection::IID, kCollectionIid},
      {"ZytVariantCollection", Zy::ZytVariantCollection::IID, kZytCollectionIid},
      {"VariantMap", Zy::VariantMap::IID, kMapIid},
      {"ZytVariantMap", Zy::ZytVariantMap::IID, kZytMapIid},
      {"message type class", Zy::CLSID_MessageTypeImpl, kMessageTypeClass},
      {"message class", Zy::CLSID_MessageImpl, kMessageClass},
      {"message manager class", Zy::CLSID_MessageManagerImpl, kMessageManagerClass},
      {"MessageType", Zy::MessageType::IID, kMessageTypeIid},
      {"Message", Zy::Message::IID, kMessageIid},
      {"ZytMessage", Zy::ZytMessage::IID, kZytMessageIid},
      {"MessageManager", Zy::MessageManager::IID, kMessageManagerIid},
      {"ZytMessageManager", Zy::ZytMessageManager::IID, kZytMessageManagerIid},
      {"Entity", Zy::Entity::IID, kEntityIid},
      {"EntityFactory", Zy::EntityFactory::IID, kEntityFactoryIid},
      {"MessagePeer", Zy::MessagePeer::IID, kMessagePeerIid},
      {"EntityInstance", Zy::EntityInstance::IID, kEntityInstanceIid},
      {"EntityInstance2", Zy::EntityInstance2::IID, kEntityInstance2Iid},
      {"entity manager class", Zy::CLSID_EntityManagerImpl, kEntityManagerClass},
      {"EntityManager", Zy::EntityManager::IID, kEntityManagerIid},
      {"EntityManager2", Zy::EntityManager2::IID, kEntityManager2Iid},
      {"ZytEntityManager", Zy::ZytEntityManager::IID, kZytEntityManagerIid},
      {"EntityIterator", Zy::EntityIterator::IID, kEntityIteratorIid},
      {"intersection manager class", Zy::CLSID_IntersectionManagerImpl, kIntersectionManagerClass},
      {"IntersectionManager", Zy::IntersectionManager::IID, kIntersectionManagerIid},
  };
  // Comparing raw memory also checks the order of the fields and the byte order inside them, which
  // a comparison of printed ids could miss. EXPECT lets the loop go on after a mismatch, and the
  // row's name tells which id differs.
  for (const auto& r : rows) EXPECT_EQ(0, std::memcmp(&r.id, r.bytes, 16)) << r.name;
}

}  // namespace
