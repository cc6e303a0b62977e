// Knowledge scopes: the persistent scope of one database (label index,
// object map, standard concepts) and the in-memory context that keeps the
// same knowledge in memory only. Facts and named objects are shared scope
// work.
#pragma once

#include "kernel/kb/concept.h"
#include "kernel/store/gindex.h"
#include "utils/vector.h"
#include "utils/zstring.h"

class VolumeHeader;
class OIDIndex;
class KBFactIterator;

// "Class$name", with every '$' of the name made '_'; empty, out of memory
// raised, when it could not be made whole.
OwnedCString makeObjectLabel(const char* name, const char* className);

class ZytKBScope : public ZytStorable<ZytKBScope> {
public:
  // The factory's scope: no record (the loading record adopts it).
  ZytKBScope();
  ~ZytKBScope() override;

  ZyResult write(DStream& stream) override;
  ZyResult read(DStream& stream) override;
  const ZytOIDRefBase& nativeClass() override;
  String className() override;
  int onLoaded() override;
  // The scope's own object; its index and map are charged by their records.
  u32 memorySize() override { return (u32)sizeof(ZytKBScope); }
  bool canDisplace() override { return false; }
  u32 typeId() override { return 163; }

  // Scope operations.
  virtual const ZytOIDRef<>& nullReference();
  virtual void createConcept(const char* label, ZytOIDRef<>& out);
  virtual void addConcept(const ZytOIDRefBase& concept, ZytOIDRef<>& out);
  virtual void findConcept(const char* label, ZytOIDRef<>& out);
  virtual void conceptOfObject(const ZytOIDRefBase& object, ZytOIDRef<>& out);
  virtual void findOrCreateConcept(const char* label, ZytOIDRef<>& out);
  // Undoes the concept: its facts with their inverses, its label, the
  // concept. ZY_E_OUTOFMEMORY, the concept as it was, when what that
  // reaches cannot be loaded.
  virtual ZyResult removeConceptFacts(const ZytOIDRefBase& concept);
  // Loads what removing the concept's facts reaches, so that the removal
  // right after takes no memory; false (out of memory raised) when a
  // request was refused, nothing changed. *listed as reachForRemoval.
  bool reachConceptFacts(const ZytOIDRefBase& concept, bool* listed);
  virtual int unmapObject(const ZytOIDRefBase& object, const ZytOIDRefBase& concept);
  virtual int mapObject(const ZytOIDRefBase& concept, const ZytOIDRefBase& object);
  virtual bool createObject(const ZytOIDRefBase& object, const char* name, const char* className);
  virtual void forgetObject(const ZytOIDRefBase& object);
  virtual void objectOfConcept(const ZytOIDRefBase& concept, ZytOIDRef<>& out);
  virtual ZytOIDRef<> resolve(const OID& oid);
  virtual int releaseHeld(const OID& oid);
  virtual int holdObject(const ZytOIDRefBase& reference);
  virtual ZytOIDRef<> localConcept(const ZytOIDRefBase& concept);
  virtual ZytOIDRef<> localValue(const ZytOIDRefBase& value);
  virtual ZytOIDRef<> importConcept(const ZytOIDRefBase& concept);
  virtual ZytOIDRef<> importValue(const ZytOIDRefBase& value);
  virtual bool relabelConcept(const ZytOIDRefBase& concept, const char* label);

  // Restores a database's scope from its "KBScope" root; out stays null
  // when the database has none.
  static ZyResult restore(VolumeHeader* volume, ZytOIDRef<>& out);
  static bool createForVolume(VolumeHeader* volume, ZytOIDRef<>& out);
  void initTransients();
  // The cached reference of standard concept index (0 "isa", 1 "assets").
  const ZytOIDRef<>& standardConcepts(u32 index, bool create);
  void removeConcept(const ZytOIDRefBase& concept);

  VolumeHeader* volume() const { return m_volume; }
  void setVolume(VolumeHeader* volume) { m_volume = volume; }
  OIDIndex* volumeIndex() const;
  // Whether the reference lives in this scope's volume.
  bool ownsReference(const ZytOIDRefBase& reference) const;

  // Facts.
  bool assertFact(const ZytOIDRefBase& subject, const ZytOIDRefBase& relation, const ZytOIDRefBase& value,
                  bool inverse);
  bool assertValueFact(const ZytOIDRefBase& subject, const ZytOIDRefBase& relation,
                       const ZytOIDRefBase& value, bool inverse);
  bool addFactIfAbsent(const ZytOIDRefBase& subject, const ZytOIDRefBase& relation,
                       const ZytOIDRefBase& value, bool inverse);
  bool insertFact(const ZytOIDRefBase& subject, const ZytOIDRefBase& relation, const ZytOIDRefBase& value,
                  bool inverse);
  bool insertPair(const ZytOIDRefBase& concept, const OID& key, const OID& value);
  // Whether the last removal took a fact; false, out of memory raised and
  // nothing changed, when what the removals reach found no memory.
  bool removeFact(const ZytOIDRefBase& subject, const ZytOIDRefBase& relation, const OID& value,
                  bool inverse);
  // The same, told: ZY_E_OUTOFMEMORY (raised), nothing changed, or ZY_OK
  // with *removed the last removal's answer.
  ZyResult removeFacts(const ZytOIDRefBase& subject, const ZytOIDRefBase& relation, const OID& value,
                       bool inverse, bool* removed);
  // The subject's facts of the relation become the one fact of the value
  // (none for a null value): the new fact is asserted before the others
  // go. False, the facts as they were, when the assertion is refused, or
  // (out of memory raised) when what it all needs found no memory.
  bool replaceFacts(const ZytOIDRefBase& subject, const ZytOIDRefBase& relation, const ZytOIDRefBase& value,
                    bool inverse);
  bool removeForwardFacts(const ZytOIDRefBase& subject, const ZytOIDRefBase& relation, const OID& value);
  bool removePair(const ZytOIDRefBase& concept, const OID& key, const OID& value);
  bool addObject(const ZytOIDRefBase& object);
  bool addInstance(const ZytOIDRefBase& object);
  // Whether this scope stores the fact; complete reports a complete local
  // subject.
  bool hasFact(const ZytOIDRefBase& subject, const ZytOIDRefBase& relation, const ZytOIDRefBase& value,
               bool* complete);
  // The value ids of (concept, relation) in this scope's concept tree;
  // false when a request was refused (the list may lack some).
  static bool valuesOf(const ZytOIDRefBase& concept, const OID& relation, Utils::Vector<OID>& out);
  // Every (key, value) pair of a concept's tree; false as valuesOf.
  static bool pairsOf(const ZytOIDRefBase& concept, Utils::Vector<OID>& keys, Utils::Vector<OID>& values);
  String typeLabel(const ZytOIDRefBase& concept);
  // The instances of a class: the values under the class in the "isa" tree.
  KBFactIterator instancesOf(const char* classLabel);

  // Object map.
  bool internObjectMap(const OID& object, const OID& concept);
  void findNamedObject(const char* name, const char* className, ZytOIDRef<>& out);
  const ZytOIDRef<>& objectMap() const { return m_objectMap; }
  const ZytOIDRef<>& labelIndex() const { return m_labelIndex; }

protected:
  struct New {};
  // Records a new named object's concept in the object map.
  virtual bool mapNewObject(const ZytOIDRefBase& concept, const ZytOIDRefBase& object);
  // Takes back what mapNewObject entered (no memory needed).
  virtual void unmapNewObject(const ZytOIDRefBase& concept, const ZytOIDRefBase& object);
  // A new transient scope with a record.
  explicit ZytKBScope(New);
  bool internHere(const ZytOIDRefBase& reference, const ZytOIDRefBase& classReference);
  ZytGenericIndex* labelIndexLive(StorablePtr& hold);
  ZytKBObjectMap* objectMapLive();
  bool mapLookup(const OID& key, OID& out);
  // Takes the concept's label out of the scope's label lookup.
  virtual void dropLabel(const ZytOIDRefBase& concept);
  // Loads the nodes a removal of the pair reaches.
  static void reachPair(const ZytOIDRefBase& concept, const OID& key, const OID& value);
  // The same for the facts of (subject, relation) of the values, with their
  // inverse entries when asked.
  static void reachRemovals(const ZytOIDRefBase& subject, const ZytOIDRefBase& relation, const OID* values,
                            u32 count, bool inverse);
  // Removes them; the last removal's answer.
  bool removeValues(const ZytOIDRefBase& subject, const ZytOIDRefBase& relation, const OID* values, u32 count,
                    bool inverse);
  // Lets go of a concept's fact-tree root left empty.
  static void dropEmptyRoot(const ZytOIDRefBase& concept);
  // Loads what undoing the concept reaches and lists it in memory; false
  // when a request was refused.
  bool reachForRemoval(const ZytOIDRefBase& concept, bool* listed);

  ZytOIDRef<> m_labelIndex;
  ZytOIDRef<> m_objectMap;
  VolumeHeader* m_volume;
  ZytOIDRef<> m_standard[2];
  u32 m_standardCreated;
  StorablePtr m_objectMapLive;
};

// Scope knowledge kept in memory only: the default "lightKB" and the
// contexts of installed knowledge slices.
class ZytKBContext : public ZytKBScope {
public:
  ZytKBContext();
  ~ZytKBContext() override;

  void addConcept(const ZytOIDRefBase& concept, ZytOIDRef<>& out) override;
  void findConcept(const char* label, ZytOIDRef<>& out) override;
  void conceptOfObject(const ZytOIDRefBase& object, ZytOIDRef<>& out) override;
  void findOrCreateConcept(const char* label, ZytOIDRef<>& out) override;
  ZyResult removeConceptFacts(const ZytOIDRefBase& concept) override;
  int unmapObject(const ZytOIDRefBase& object, const ZytOIDRefBase& concept) override;
  int mapObject(const ZytOIDRefBase& concept, const ZytOIDRefBase& object) override;
  bool mapNewObject(const ZytOIDRefBase& concept, const ZytOIDRefBase& object) override;
  void unmapNewObject(const ZytOIDRefBase& concept, const ZytOIDRefBase& object) override;
  void forgetObject(const ZytOIDRefBase& object) override;
  void objectOfConcept(const ZytOIDRefBase& concept, ZytOIDRef<>& out) override;
  ZytOIDRef<> resolve(const OID& oid) override;
  int releaseHeld(const OID& oid) override;
  int holdObject(const ZytOIDRefBase& reference) override;
  ZytOIDRef<> localConcept(const ZytOIDRefBase& concept) override;
  ZytOIDRef<> localValue(const ZytOIDRefBase& value) override;
  ZytOIDRef<> importConcept(const ZytOIDRefBase& concept) override;
  ZytOIDRef<> importValue(const ZytOIDRefBase& value) override;
  bool relabelConcept(const ZytOIDRefBase& concept, const char* label) override;

  void trimStorage();
  const String& name() const { return m_name; }
  void setName(const String& name) { m_name = name; }
  OIDIndex* homeIndex() const { return m_homeIndex; }
  void setHomeIndex(OIDIndex* index) { m_homeIndex = index; }
  u32 heldCount() const { return m_held.count(); }
  u32 conceptCount() const { return m_byLabel.count(); }

private:
  struct RefPair {
    ZytOIDRef<> key;
    ZytOIDRef<> value;
  };
  // Position of the first held reference whose id is not below oid.
  u32 heldLowerBound(const OID& oid) const;
  u32 labelLowerBound(const char* label);
  static bool findPair(const Utils::Vector<RefPair>& map, const ZytOIDRefBase& key, u32& at);
  void dropLabel(const ZytOIDRefBase& concept) override;

  Utils::Vector<ZytOIDRef<>> m_held;
  Utils::Vector<StorablePtr> m_byLabel;
  String m_name;
  Utils::Vector<RefPair> m_conceptToObject;
  Utils::Vector<RefPair> m_objectToConcept;
  OIDIndex* m_homeIndex;
};
