// The knowledge base: the ordered list of scopes that every question about
// concepts, facts and named objects goes through.
#pragma once

#include "kernel/kb/kbfact.h"
#include "kernel/kb/kbscope.h"
#include "utils/vector.h"
#include "utils/zstring.h"

class VolumeHeader;

class KnowledgeBase {
public:
  enum : u32 { STD_ISA = 0, STD_ASSETS = 1 };

  static KnowledgeBase* instance();
  // Drops the knowledge base (tests); the next instance() starts afresh.
  static void reset();

  ZyResult addScope(ZytKBScope* scope);
  ZyResult removeScope(ZytKBScope* scope);
  ZyResult openVolumeScope(VolumeHeader* volume);
  ZyResult closeVolumeScope(VolumeHeader* volume);
  ZytKBScope* scopeOfVolume(VolumeHeader* volume);
  // The volume's scope when the list holds one; never creates it.
  ZytKBScope* findScopeOfVolume(VolumeHeader* volume);
  ZytKBScope* scopeFor(const ZytOIDRefBase& reference);
  ZytKBScope* targetScope();
  // The default in-memory context "lightKB".
  ZytKBContext* defaultContext() const { return m_default; }
  u32 scopeCount() const { return m_scopes.count(); }
  // The scope's position in the list, -1 when it is not there.
  s32 indexOf(ZytKBScope* scope) const;
  ZytKBScope* scopeAt(u32 i) const { return m_scopes[i].as<ZytKBScope>(); }

  void findConcept(const char* label, ZytOIDRef<>& out, ZytKBScope** scopeInOut);
  void findOrCreateConcept(const char* label, ZytOIDRef<>& out, ZytKBScope* scope);
  void createConcept(const char* label, ZytOIDRef<>& out, ZytKBScope* scope);
  // ZY_E_OUTOFMEMORY, the concept as it was, when undoing it found no
  // memory.
  ZyResult destroyConcept(const ZytOIDRefBase& concept);
  bool relabelConcept(const ZytOIDRefBase& concept, const char* label);
  static String conceptLabel(const ZytOIDRefBase& reference);
  // Found in a scope, else made in a database's; null and logged when
  // neither, with out of memory raised when a request was refused.
  ZytOIDRef<> standardConcept(u32 index);
  void findConceptByOid(const OID& oid, ZytOIDRef<>& out);
  static ZytOIDRef<> resolveConceptOid(const OID& oid);

  void findNamedObject(const char* name, const char* className, ZytOIDRef<>& out);
  bool createNamedObject(const ZytOIDRefBase& object, const char* name, const char* className);
  void forgetObject(const ZytOIDRefBase& object);
  void objectOfConcept(const ZytOIDRefBase& concept, ZytOIDRef<>& out);
  void conceptOfObject(const ZytOIDRefBase& object, ZytOIDRef<>& out);
  void scopeOfObject(const ZytOIDRefBase& object, ZytOIDRef<>& concept, ZytKBScope** scope);
  static String objectName(const ZytOIDRefBase& concept);

  bool assertFact(const ZytOIDRefBase& subject, const ZytOIDRefBase& relation, const ZytOIDRefBase& value,
                  bool inverse);
  bool assertValueFact(const ZytOIDRefBase& subject, const ZytOIDRefBase& relation,
                       const ZytOIDRefBase& value, bool inverse);
  // False, nothing changed, when the scope does not know the subject, the
  // relation or the value, or (out of memory raised) when what the removal
  // needs found no memory.
  bool refuteFact(const ZytOIDRefBase& subject, const ZytOIDRefBase& relation, const ZytOIDRefBase& value,
                  bool inverse);
  bool hasFact(const ZytOIDRefBase& subject, const ZytOIDRefBase& relation, const ZytOIDRefBase& value);
  bool isA(const ZytOIDRefBase& concept, const ZytOIDRefBase& ancestor);
  String typeLabel(const ZytOIDRefBase& concept);
  KBFactIterator instancesOf(const char* label);
  // The concept and every concept below it by "isa"; false, out of memory
  // raised, when a request was refused (the list may lack some).
  bool collectDescendants(const ZytOIDRefBase& concept, Utils::Vector<ZytOIDRef<>>& out);
  bool addInstance(const ZytOIDRefBase& object, ZytKBScope* scope);
  bool addObject(const ZytOIDRefBase& object, ZytKBScope* scope);

  static bool isRelocatable(const ZytOIDRefBase& concept);
  void setRelocatable(const ZytOIDRefBase& concept, bool on);
  ZytOIDRef<> copyFacts(const ZytOIDRefBase& concept, VolumeHeader* target, bool move);

private:
  KnowledgeBase();
  ~KnowledgeBase();
  KnowledgeBase(const KnowledgeBase&) = delete;
  KnowledgeBase& operator=(const KnowledgeBase&) = delete;

  // Makes the default context and puts it in the list; false without memory.
  bool makeDefaultContext();
  void chooseTarget(VolumeHeader* excluded);
  // The scope for transient knowledge: the default context, never a
  // slice's, which goes away with its slice.
  ZytKBScope* transientScope() const;
  bool isPersistent(const ZytOIDRefBase& reference) const;

  struct VolumeScope {
    VolumeHeader* volume;
    ZytOIDRef<> scope;
  };
  s32 volumeEntry(VolumeHeader* volume) const;

  Utils::Vector<StorablePtr> m_scopes;
  ZytKBScope* m_target;
  ZytKBContext* m_default;
  Utils::Vector<VolumeScope> m_volumeScopes;
};
