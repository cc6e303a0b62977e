// The audio-data manager: container kinds, code types and the codec
// registry, kept in ascending priority (registration order among equals).
#pragma once

#include "audiodata/audiodata.h"
#include "utils/vector.h"

namespace AudioData {

class CManager {};

class ManagerImpl : public CManager, public Com::ComObjectExtending<Manager, ManagerImpl, ZytManager> {
public:
  ManagerImpl();
  ~ManagerImpl() override;

  u32 findContainerBySubtype(const char* subtype) override;
  u32 findContainerByShortName(const char* shortName) override;
  ZyResult containerSubtype(u32 id, String& out) override;
  ZyResult containerShortName(u32 id, String& out) override;
  ZyResult addContainer(const char* subtype, const char* shortName, u32* id) override;
  u32 containerCount() override { return m_containers.count(); }
  ZyResult containerFormat(u32 index, Format** out) override;
  ZyResult removeContainer(u32 id) override;
  ZyResult addCodeType(const char* name, u32* id) override;
  u32 codeTypeCount() override { return m_codeTypes.count(); }
  u32 codeTypeName(u32 index, String& out) override;
  ZyResult removeCodeType(u32 id) override;
  ZyResult registerCodec(const Com::Guid& clsid, const char* moduleName) override;
  u32 codecCount() override { return m_codecs.count(); }
  ZyResult codecClassId(u32 index, Com::Guid* out) override;
  s32 codecPriority(const Com::Guid& clsid) override;
  ZyResult refileCodec(const Com::Guid& clsid) override;
  ZyResult unregisterCodec(const Com::Guid& clsid) override;
  ZyResult canConvert(Format* source, Format* target) override;
  ZyResult readHeader(AudioDataLocation* location, Format* format, u32* dataSize) override;
  ZyResult findCodec(Format* source, Format* target, Codec** out) override;

  static void registerFactory();
  // False when a request was refused while it was made: the factory gives
  // it up (such a manager keeps no container counter).
  bool isWhole() const { return m_nextContainer != 0; }

private:
  struct ContainerEntry {
    u32 id = 0;
    String subtype;
    String shortName;
  };
  struct CodeTypeEntry {
    u32 id = 0;
    String name;
  };
  struct CodecEntry {
    Codec* codec;
    s32 priority;
    Com::Guid clsid;
  };

  const ContainerEntry* container(u32 id) const;
  // Inserts after every entry of equal or lower priority; false when the
  // codec is already there (nothing inserted).
  bool insertCodec(const CodecEntry& entry);
  s32 findCodecEntry(const Com::Guid& clsid) const;

  u32 m_nextContainer;
  Utils::Vector<ContainerEntry> m_containers;  // ascending id
  Utils::Vector<CodeTypeEntry> m_codeTypes;    // registration order
  Utils::Vector<CodecEntry> m_codecs;          // ascending priority; one reference each
};

// The manager's ZytManager view for the length of a scope (null when the
// manager's class is not registered).
class ManagerRef : public Com::ScopedInstance<ZytManager> {
public:
  ManagerRef() : Com::ScopedInstance<ZytManager>(CLSID_ManagerImpl) {}
};

}  // namespace AudioData
