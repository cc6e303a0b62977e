/*
 * Routes every concept, named-object and fact request to one or more scopes, each of which holds
 * its own concepts and facts, either in memory or in a volume. Lookups walk m_scopes from the
 * front and mostly stop at the first hit, so list order decides precedence: memory scopes added
 * later come first, then the default context, then the scopes of volumes. Writes go to the scope
 * that owns the subject, or to a cached target scope when the caller names none. A concept may
 * have a counterpart in several scopes, so walks across scopes translate it with localConcept
 * first. Many operations compare the allocator's refusal count before and after, to tell "not
 * there" from "could not be loaded".
 */
#include "kernel/kb/kb.h"

#include <string.h>

#include <new>

#include "kernel/store/oidinfo.h"
#include "kernel/store/storei.h"
#include "kernel/store/vol.h"
#include "utils/allocator.h"
#include "utils/log.h"
#include "utils/result.h"

namespace {

const ZyResult kFail = (ZyResult)0x80000000;

KnowledgeBase* s_instance = nullptr;
// Where the knowledge base goes when the heap has no room for it: its
// list and hooks need no memory until scopes are added.
alignas(KnowledgeBase) unsigned char s_storage[sizeof(KnowledgeBase)];
// Tells reset how to dispose of the instance: destroyed in place when it sits in s_storage,
// deleted when it came from the heap.
bool s_inStorage = false;

// Charges what the knowledge base makes to its own memory tag.
class KBTag {
public:
  KBTag() { Utils::Allocator::pushTag(m_saved, 4); }
  ~KBTag() { Utils::Allocator::popTag(m_saved); }

private:
  // Holds what popTag needs to undo this push, so nested tags, as when findOrCreateConcept calls
  // createConcept, unwind in order and early returns are covered.
  int m_saved;
};

void forgetKnowable(const ZytOIDRefBase& record) { KnowledgeBase::instance()->forgetObject(record); }

String labelOfConcept(const ZytOIDRefBase& concept) {
  StorablePtr hold;
  ZytConcept* c = conceptOf(concept, hold);
  return String(c ? c->label() : "");
}

}  // namespace

KnowledgeBase::KnowledgeBase() : m_target(nullptr), m_default(nullptr) {}

KnowledgeBase::~KnowledgeBase() {
  // These are plain pointers into scopes that m_scopes keeps alive, so they are cleared before the
  // list is emptied.
  m_target = nullptr;
  m_default = nullptr;
  m_volumeScopes.clear();
  // Letting go of the last reference to a memory scope's record, after its
  // pointer, frees the scope: one at a time, from the back (no list to make).
  while (m_scopes.count()) {
    const ZytOIDRef<> record(m_scopes[m_scopes.count() - 1]->record());
    m_scopes.removeAt(m_scopes.count() - 1);
  }
}

KnowledgeBase* KnowledgeBase::instance() {
  if (!s_instance) {
    KnowledgeBase* made = new (std::nothrow) KnowledgeBase();
    if (!made) {
      made = new (s_storage) KnowledgeBase();
      s_inStorage = true;
    }
    // Set before the hooks are installed, because both of them reach the knowledge base through
    // s_instance.
    s_instance = made;
    ObjectStore::instance()->setResolverHook(&KnowledgeBase::resolveConceptOid);
    setKnowableForgetHook(&forgetKnowable);
  }
  // A default context that could not be made is tried again at each call;
  // until then transient objects have no scope.
  if (!s_instance->m_default) s_instance->makeDefaultContext();
  return s_instance;
}

bool KnowledgeBase::makeDefaultContext() {
  ZytKBContext* context = wholeOrNull(new (std::nothrow) ZytKBContext());
  // The record lets the context go when the list does not take it.
  const ZytOIDRef<> record(context ? context->record() : ZytOIDRef<>());
  const StorablePtr pin(context);
  const String name("lightKB");
  // After the slices' contexts, before the databases' scopes.
  u32 at = 0;
  while (at < m_scopes.count() && !scopeAt(at)->volume()) ++at;
  if (!context || name.isEmpty() || !m_scopes.insertAt(pin, at)) {
    Utils::raiseError(ZY_E_OUTOFMEMORY);
    return false;
  }
  context->setName(name);
  m_default = context;
  return true;
}

void KnowledgeBase::reset() {
  if (!s_instance) return;
  // The hooks go first and s_instance is cleared before the destructor runs. Otherwise a scope
  // freed during teardown could call forgetKnowable, and instance() would hand out the dying
  // object or build a new one.
  ObjectStore::instance()->setResolverHook(nullptr);
  setKnowableForgetHook(nullptr);
  KnowledgeBase* old = s_instance;
  s_instance = nullptr;
  if (s_inStorage) {
    old->~KnowledgeBase();
    s_inStorage = false;
  } else {
    delete old;
  }
}

// ---------------------------------------------------------------- scopes

s32 KnowledgeBase::indexOf(ZytKBScope* scope) const {
  for (u32 i = 0; i < m_scopes.count(); ++i)
    if (m_scopes[i].get() == scope) return (s32)i;
  return -1;
}

s32 KnowledgeBase::volumeEntry(VolumeHeader* volume) const {
  for (u32 i = 0; i < m_volumeScopes.count(); ++i)
    if (m_volumeScopes[i].volume == volume) return (s32)i;
  return -1;
}

// Inserts at the front, so the newest scope is searched before all others. A null scope or one
// already listed is refused with kFail.
ZyResult KnowledgeBase::addScope(ZytKBScope* scope) {
  if (!scope || indexOf(scope) >= 0) return kFail;
  if (!m_scopes.insertAt(StorablePtr(scope), 0)) return Utils::raiseError(ZY_E_OUTOFMEMORY);
  return ZY_OK;
}

ZyResult KnowledgeBase::removeScope(ZytKBScope* scope) {
  const s32 at = indexOf(scope);
  if (at < 0) return kFail;
  // The cached target must not outlive its scope.
  if (m_target == scope) m_target = nullptr;
  m_scopes.removeAt((u32)at);
  return ZY_OK;
}

ZyResult KnowledgeBase::openVolumeScope(VolumeHeader* volume) {
  ZytOIDRef<> ref;
  const ZyResult r = ZytKBScope::restore(volume, ref);
  if (ZY_FAILED(r)) return r;
  StorablePtr live;
  // A volume without a stored scope is not an error: nothing is listed and the call still
  // succeeds. The same holds for a scope that is already listed.
  if (!ref.isNull() && ref.deref(live) == ZY_OK && !live.isNull() && indexOf(live.as<ZytKBScope>()) < 0) {
    VolumeScope entry;
    entry.volume = volume;
    entry.scope = ref;
    const s32 at = volumeEntry(volume);
    // Listed in both or in neither.
    if (!m_scopes.reserve(m_scopes.count() + 1) || (at < 0 && !m_volumeScopes.reserve(m_volumeScopes.count() + 1)))
      return Utils::raiseError(ZY_E_OUTOFMEMORY);
    if (at >= 0)
      m_volumeScopes[(u32)at].scope = ref;
    else
      (void)m_volumeScopes.append(entry);  // room reserved above
    (void)m_scopes.append(live);
  }
  // The cached target is dropped because chooseTarget returns at once while one is set, and the
  // newly opened volume may now be the one to pick.
  m_target = nullptr;
  chooseTarget(nullptr);
  return ZY_OK;
}

ZyResult KnowledgeBase::closeVolumeScope(VolumeHeader* volume) {
  const s32 at = volumeEntry(volume);
  if (at < 0) return kFail;
  StorablePtr live;
  const ZytOIDRef<> ref = m_volumeScopes[(u32)at].scope;
  // The entry goes before the scope is loaded, so the volume is no longer listed even when the
  // call then fails.
  m_volumeScopes.removeAt((u32)at);
  if (ref.isNull() || ref.deref(live) != ZY_OK || live.isNull()) return kFail;
  ZytKBScope* scope = live.as<ZytKBScope>();
  // Must be read before removeScope, which clears m_target itself. The local live reference keeps
  // the scope valid across its removal from the list.
  const bool wasTarget = m_target == scope;
  removeScope(scope);
  if (wasTarget) {
    m_target = nullptr;
    // The closing volume is excluded because chooseTarget could otherwise find it among the
    // volumes and create a scope in it again through scopeOfVolume.
    chooseTarget(volume);
  }
  return ZY_OK;
}

ZytKBScope* KnowledgeBase::findScopeOfVolume(VolumeHeader* volume) {
  const s32 at = volume ? volumeEntry(volume) : -1;
  if (at < 0) return nullptr;
  StorablePtr live;
  if (m_volumeScopes[(u32)at].scope.deref(live) == ZY_OK && !live.isNull()) return live.as<ZytKBScope>();
  return nullptr;
}

ZytKBScope* KnowledgeBase::scopeOfVolume(VolumeHeader* volume) {
  if (!volume) return nullptr;
  // An entry settles the matter: if its scope cannot be loaded the answer is null, and no second
  // scope is created for the volume.
  if (volumeEntry(volume) >= 0) return findScopeOfVolume(volume);
  if (!(volume->storeMode() & ObjectStore::MODE_TARGET)) return nullptr;
  VolumeHeader* where = volume;
  if (ObjectStore::instance()->findNamed(String("ZytKB"), &where).isNull()) return nullptr;
  // Room in both lists first: a scope made in the volume is listed.
  if (!m_scopes.reserve(m_scopes.count() + 1) || !m_volumeScopes.reserve(m_volumeScopes.count() + 1)) {
    Utils::raiseError(ZY_E_OUTOFMEMORY);
    return nullptr;
  }
  ZytOIDRef<> ref;
  if (!ZytKBScope::createForVolume(volume, ref)) return nullptr;
  StorablePtr live;
  if (ref.deref(live) != ZY_OK || live.isNull()) return nullptr;
  VolumeScope entry;
  entry.volume = volume;
  entry.scope = ref;
  (void)m_volumeScopes.append(entry);  // room reserved above
  (void)m_scopes.append(live);
  return live.as<ZytKBScope>();
}

bool KnowledgeBase::isPersistent(const ZytOIDRefBase& reference) const {
  // Anything without an owner counts as transient, and so does a null reference; both end up in
  // the default context.
  return !reference.isNull() && reference->owner() != nullptr;
}

ZytKBScope* KnowledgeBase::transientScope() const { return m_default; }

// Can create a scope in the reference's volume as a side effect, and can return null when the
// volume may not receive one or when the default context could not be made. Callers have to check.
ZytKBScope* KnowledgeBase::scopeFor(const ZytOIDRefBase& reference) {
  if (!isPersistent(reference)) return transientScope();
  return scopeOfVolume(ObjectStore::instance()->volumeOf(reference));
}

void KnowledgeBase::chooseTarget(VolumeHeader* excluded) {
  if (m_target) return;
  // Runs from the back without stopping, so the match nearest the front wins. With the default
  // context at 0 and target volumes at 1 and 2, the scope at 2 is set first and then replaced by
  // the one at 1.
  for (s32 i = (s32)m_scopes.count() - 1; i >= 0; --i) {
    ZytKBScope* scope = scopeAt((u32)i);
    VolumeHeader* v = scope->volume();
    if (v && v != excluded && (v->storeMode() & ObjectStore::MODE_TARGET)) m_target = scope;
  }
  if (m_target) return;
  // No listed scope qualified, so mounted volumes are tried next. Here scopeOfVolume may create a
  // scope, which is why this pass comes second.
  for (VolumeIterator it; it.current(); it.next()) {
    VolumeHeader* v = it.current();
    if (v == excluded || !(v->storeMode() & ObjectStore::MODE_TARGET)) continue;
    ZytKBScope* scope = scopeOfVolume(v);
    if (scope) {
      m_target = scope;
      return;
    }
  }
}

ZytKBScope* KnowledgeBase::targetScope() {
  if (!m_target) chooseTarget(nullptr);
  // The fallback to the first scope is cached like a real target. It stays until that scope is
  // removed or a volume scope is opened, even if a suitable volume turns up in between.
  if (!m_target && m_scopes.count()) m_target = scopeAt(0);
  return m_target;
}

// -------------------------------------------------------------- concepts

void KnowledgeBase::findConcept(const char* label, ZytOIDRef<>& out, ZytKBScope** scopeInOut) {
  out.release();
  // The parameter works both ways. A scope passed in limits the search to it, while a null one
  // asks for all scopes and receives the one that matched, so the caller must initialise it.
  if (scopeInOut && *scopeInOut) {
    (*scopeInOut)->findConcept(label, out);
    return;
  }
  for (u32 i = 0; i < m_scopes.count(); ++i) {
    scopeAt(i)->findConcept(label, out);
    if (!out.isNull()) {
      if (scopeInOut) *scopeInOut = scopeAt(i);
      return;
    }
  }
}

void KnowledgeBase::findOrCreateConcept(const char* label, ZytOIDRef<>& out, ZytKBScope* scope) {
  KBTag tag;
  // The search covers every scope whatever scope was passed; that argument only says where a
  // missing concept is created.
  findConcept(label, out, nullptr);
  if (out.isNull()) createConcept(label, out, scope);
}

void KnowledgeBase::createConcept(const char* label, ZytOIDRef<>& out, ZytKBScope* scope) {
  KBTag tag;
  out.release();
  if (!scope) scope = targetScope();
  if (scope) scope->createConcept(label, out);
}

ZyResult KnowledgeBase::destroyConcept(const ZytOIDRefBase& concept) {
  ZytKBScope* scope = scopeFor(concept);
  // Having no scope for the concept is reported as success, since there are no facts to remove.
  return scope ? scope->removeConceptFacts(concept) : ZY_OK;
}

bool KnowledgeBase::relabelConcept(const ZytOIDRefBase& concept, const char* label) {
  if (concept.isNull() || !label || !*label) return false;
  ZytOIDRef<> found;
  findConcept(label, found, nullptr);
  // A label already in use makes this succeed only when it belongs to the same concept, in which
  // case nothing has to change.
  if (!found.isNull()) return found == concept;
  ZytKBScope* scope = scopeFor(concept);
  return scope && scope->relabelConcept(concept, label);
}

String KnowledgeBase::conceptLabel(const ZytOIDRefBase& reference) { return labelOfConcept(reference); }

ZytOIDRef<> KnowledgeBase::standardConcept(u32 index) {
  const u32 refused = Utils::Allocator::refusedRequests();
  for (u32 i = 0; i < m_scopes.count(); ++i) {
    // The first pass only looks, in all scopes. The second asks again with the flag set, and only
    // in scopes that have a volume, so a memory scope never serves as the place to make a standard
    // concept.
    const ZytOIDRef<>& found = scopeAt(i)->standardConcepts(index, false);
    if (!found.isNull()) return found;
  }
  {
    KBTag tag;
    for (u32 i = 0; i < m_scopes.count(); ++i) {
      if (!scopeAt(i)->volume()) continue;
      const ZytOIDRef<>& made = scopeAt(i)->standardConcepts(index, true);
      if (!made.isNull()) return made;
    }
  }
  // Refusals since the start mean the concept may exist but could not be loaded or made, so the
  // caller also gets an out of memory error and not just a null reference.
  if (Utils::refusedSince(refused)) {
    Utils::Log::writeNamed(nullptr, Utils::LOG_WARNING, "database", -2, "kb", 548, "stdCon failed, out of memory");
    Utils::raiseError(ZY_E_OUTOFMEMORY);
    return ZytOIDRef<>::nullRef();
  }
  Utils::Log::writeNamed(nullptr, Utils::LOG_WARNING, "database", -2, "kb", 548, "stdCon failed");
  return ZytOIDRef<>::nullRef();
}

void KnowledgeBase::findConceptByOid(const OID& oid, ZytOIDRef<>& out) {
  out.release();
  for (u32 i = 0; i < m_scopes.count(); ++i) {
    ZytKBScope* scope = scopeAt(i);
    // Volume scopes are passed over, and a concept not flagged complete does not end the search: a
    // later memory scope may still hold a complete one under the same id.
    if (scope->volume()) continue;
    const ZytOIDRef<> found = scope->resolve(oid);
    StorablePtr hold;
    ZytConcept* c = conceptOf(found, hold);
    if (c && c->isComplete()) {
      out = found;
      return;
    }
  }
}

ZytOIDRef<> KnowledgeBase::resolveConceptOid(const OID& oid) {
  ZytOIDRef<> out;
  // Uses s_instance directly and not instance(), so resolving an id inside the object store never
  // brings a knowledge base into being.
  if (isConceptOid(oid) && s_instance) s_instance->findConceptByOid(oid, out);
  return out;
}

// --------------------------------------------------------- named objects

void KnowledgeBase::findNamedObject(const char* name, const char* className, ZytOIDRef<>& out) {
  if (!name || !*name || !className || !*className) return;
  out.release();
  const OwnedCString label = makeObjectLabel(name, className);
  ZytOIDRef<> concept;
  ZytKBScope* scope = nullptr;
  findConcept(label.cStr(), concept, &scope);
  if (concept.isNull()) return;
  // The scope that knew the label is asked first. Only if it has no object for the concept are all
  // scopes searched, each through its own local counterpart.
  scope->objectOfConcept(concept, out);
  if (out.isNull()) objectOfConcept(concept, out);
}

bool KnowledgeBase::createNamedObject(const ZytOIDRefBase& object, const char* name, const char* className) {
  KBTag tag;
  if (!name || !*name || !className || !*className) return false;
  ZytKBScope* scope = scopeFor(object);
  return scope && scope->createObject(object, name, className);
}

void KnowledgeBase::forgetObject(const ZytOIDRefBase& object) {
  ZytKBScope* scope = scopeFor(object);
  if (scope) scope->forgetObject(object);
}

void KnowledgeBase::objectOfConcept(const ZytOIDRefBase& concept, ZytOIDRef<>& out) {
  out.release();
  if (concept.isNull()) return;
  for (u32 i = 0; i < m_scopes.count() && out.isNull(); ++i) {
    const ZytOIDRef<> local = scopeAt(i)->localConcept(concept);
    if (!local.isNull()) scopeAt(i)->objectOfConcept(local, out);
  }
}

void KnowledgeBase::conceptOfObject(const ZytOIDRefBase& object, ZytOIDRef<>& out) {
  scopeOfObject(object, out, nullptr);
}

void KnowledgeBase::scopeOfObject(const ZytOIDRefBase& object, ZytOIDRef<>& concept, ZytKBScope** scope) {
  concept.release();
  for (u32 i = 0; i < m_scopes.count(); ++i) {
    scopeAt(i)->conceptOfObject(object, concept);
    if (!concept.isNull()) {
      // Written only on a match, so a caller that passes a scope pointer should set it to null
      // beforehand.
      if (scope) *scope = scopeAt(i);
      return;
    }
  }
}

String KnowledgeBase::objectName(const ZytOIDRefBase& concept) {
  const String label = labelOfConcept(concept);
  // Cuts at the first dollar sign: "Door$front" gives "front", "a$b$c" gives "b$c", and a label
  // without one comes back whole.
  const char* dollar = strchr(label.cStr(), '$');
  return dollar ? String(dollar + 1) : label;
}

// ----------------------------------------------------------------- facts

bool KnowledgeBase::assertFact(const ZytOIDRefBase& subject, const ZytOIDRefBase& relation,
                               const ZytOIDRefBase& value, bool inverse) {
  KBTag tag;
  ZytKBScope* scope = isPersistent(subject) ? scopeFor(subject) : transientScope();
  return scope && scope->assertFact(subject, relation, value, inverse);
}

bool KnowledgeBase::assertValueFact(const ZytOIDRefBase& subject, const ZytOIDRefBase& relation,
                                    const ZytOIDRefBase& value, bool inverse) {
  KBTag tag;
  // A volume's scope is used only when subject and relation are both persistent. A persistent
  // subject with a transient relation goes to the default context, and refuteFact picks its scope
  // by the same rule so that it searches where the fact was put.
  ZytKBScope* scope =
      isPersistent(subject) && isPersistent(relation) ? scopeFor(subject) : transientScope();
  return scope && scope->assertValueFact(subject, relation, value, inverse);
}

bool KnowledgeBase::refuteFact(const ZytOIDRefBase& subject, const ZytOIDRefBase& relation,
                               const ZytOIDRefBase& value, bool inverse) {
  const u32 refused = Utils::Allocator::refusedRequests();
  ZytKBScope* scope =
      isPersistent(subject) && isPersistent(relation) ? scopeFor(subject) : transientScope();
  if (!scope) return false;
  const ZytOIDRef<> s = scope->localConcept(subject);
  const ZytOIDRef<> r = scope->localConcept(relation);
  const ZytOIDRef<> v = scope->localValue(value);
  if (s.isNull() || r.isNull() || v.isNull()) {
    // Not found for want of memory: the fact may be there.
    if (Utils::refusedSince(refused)) Utils::raiseError(ZY_E_OUTOFMEMORY);
    return false;
  }
  bool removed = false;
  return ZY_SUCCEEDED(scope->removeFacts(s, r, v.oid(), inverse, &removed));
}

bool KnowledgeBase::hasFact(const ZytOIDRefBase& subject, const ZytOIDRefBase& relation,
                            const ZytOIDRefBase& value) {
  for (u32 i = 0; i < m_scopes.count(); ++i) {
    bool complete = false;
    if (scopeAt(i)->hasFact(subject, relation, value, &complete)) return true;
    // A scope that reports its knowledge as complete has the last word: its missing fact is not
    // looked for in later scopes, even if one of them holds it.
    if (complete) return false;
  }
  return false;
}

bool KnowledgeBase::isA(const ZytOIDRefBase& concept, const ZytOIDRefBase& ancestor) {
  if (ancestor.isNull() || concept.isNull()) return false;
  const u32 refused = Utils::Allocator::refusedRequests();
  Utils::Vector<ZytOIDRef<>> list;
  // A refused append is told below, as a refusal during the walk.
  (void)list.append(ZytOIDRef<>(concept));
  // Breadth-first walk over a list that grows as it is read. If A is a B and B is a C, asking for
  // A and C reads A, appends B, then finds C among B's values. The starting concept itself is not
  // compared, so isA(A, A) is false unless a chain leads back to A.
  for (u32 n = 0; n < list.count(); ++n) {
    // Copied rather than referenced, since the appends below may move the list's storage.
    const ZytOIDRef<> element = list[n];
    for (u32 i = 0; i < m_scopes.count(); ++i) {
      ZytKBScope* scope = scopeAt(i);
      const ZytOIDRef<> local = scope->localConcept(element);
      if (local.isNull()) continue;
      const ZytOIDRef<> isa = scope->standardConcepts(STD_ISA, false);
      if (isa.isNull()) continue;
      Utils::Vector<OID> values;
      ZytKBScope::valuesOf(local, isa.oid(), values);
      const ZytOIDRef<> localAncestor = scope->localConcept(ancestor);
      for (u32 k = 0; k < values.count(); ++k) {
        if (!isConceptOid(values[k])) continue;
        if (!localAncestor.isNull() && localAncestor.oid() == values[k]) return true;
        const ZytOIDRef<> value = scope->resolve(values[k]);
        if (value.isNull()) continue;
        bool seen = false;
        // Skipping ids already listed keeps the walk finite when isa facts form a cycle, and
        // visits shared ancestors once.
        for (u32 j = 0; j < list.count() && !seen; ++j) seen = list[j].oid() == values[k];
        if (!seen) (void)list.append(value);  // refused: told below
      }
      // A memory scope that has isa values for this element overrides the scopes after it; a
      // volume scope does not, and the walk goes on to the next.
      if (values.count() && !scope->volume()) break;
    }
  }
  // Not found on a walk that could not load or list everything (a refused
  // append is counted too): not known.
  if (Utils::refusedSince(refused)) Utils::raiseError(ZY_E_OUTOFMEMORY);
  return false;
}

String KnowledgeBase::typeLabel(const ZytOIDRefBase& concept) {
  for (u32 i = 0; i < m_scopes.count(); ++i) {
    const String label = scopeAt(i)->typeLabel(concept);
    if (!label.isEmpty()) return label;
  }
  return String();
}

KBFactIterator KnowledgeBase::instancesOf(const char* label) {
  ZytOIDRef<> klass;
  findConcept(label, klass, nullptr);
  const ZytOIDRef<> isa = standardConcept(STD_ISA);
  // An unknown label and a missing isa concept both give an empty iteration, so callers need no
  // separate check.
  if (klass.isNull() || isa.isNull()) return KBFactIterator::empty();
  return KBFactIterator(this, isa, klass);
}

// The result starts with the concept itself, followed by its descendants level by level, each
// once. Pass out empty: the walk begins at index 0 and would expand entries already there. After a
// false return the list may be incomplete and should not be used.
bool KnowledgeBase::collectDescendants(const ZytOIDRefBase& concept, Utils::Vector<ZytOIDRef<>>& out) {
  if (concept.isNull()) return true;
  const u32 refused = Utils::Allocator::refusedRequests();
  const ZytOIDRef<> isa = standardConcept(STD_ISA);
  bool whole = out.append(ZytOIDRef<>(concept)) >= 0;
  for (u32 n = 0; whole && n < out.count() && !isa.isNull(); ++n) {
    // A copy, because appending children to out may move its storage while the iterator is still
    // running on this parent.
    const ZytOIDRef<> parent = out[n];
    for (KBFactIterator it(this, isa, parent); whole && !it.atEnd(); it.next()) {
      const ZytOIDRef<> child = it.value();
      if (!isConcept(child)) continue;
      bool seen = false;
      for (u32 k = 0; k < out.count() && !seen; ++k) seen = out[k].oid() == child.oid();
      if (!seen) whole = out.append(child) >= 0;
    }
  }
  // A walk that could not load a tree, or list a concept, is short.
  if (whole && !Utils::refusedSince(refused)) return true;
  Utils::raiseError(ZY_E_OUTOFMEMORY);
  return false;
}

bool KnowledgeBase::addInstance(const ZytOIDRefBase& object, ZytKBScope* scope) {
  KBTag tag;
  if (!scope) scope = targetScope();
  return scope && scope->addInstance(object);
}

bool KnowledgeBase::addObject(const ZytOIDRefBase& object, ZytKBScope* scope) {
  KBTag tag;
  if (!scope) scope = targetScope();
  return scope && scope->addObject(object);
}

// ------------------------------------------------------------ relocation

bool KnowledgeBase::isRelocatable(const ZytOIDRefBase& concept) {
  StorablePtr hold;
  ZytConcept* c = conceptOf(concept, hold);
  // A reference that is no concept, or whose concept cannot be loaded, also answers false. That is
  // why copyFacts checks for refusals before trusting a skipped relation.
  return c && !c->isFixed();
}

void KnowledgeBase::setRelocatable(const ZytOIDRefBase& concept, bool on) {
  // Each scope may hold its own counterpart of the concept, and the flag is changed on all of them
  // so that they agree.
  for (u32 i = 0; i < m_scopes.count(); ++i) {
    const ZytOIDRef<> local = scopeAt(i)->localConcept(concept);
    StorablePtr hold;
    ZytConcept* c = conceptOf(local, hold);
    if (c) c->setFixed(!on);
  }
}

ZytOIDRef<> KnowledgeBase::copyFacts(const ZytOIDRefBase& concept, VolumeHeader* target, bool move) {
  StorablePtr hold;
  ZytConcept* c = conceptOf(concept, hold);
  if (!c || c->isFixed()) return ZytOIDRef<>();
  VolumeHeader* source = ObjectStore::instance()->volumeOf(concept);
  // Nothing to copy within one volume: the concept itself is returned, and with move set its facts
  // stay.
  if (source == target) return ZytOIDRef<>(concept);
  ZytKBScope* from = source ? scopeOfVolume(source) : nullptr;
  ZytKBScope* to = scopeOfVolume(target);
  if (!from || !to) return ZytOIDRef<>();
  KBTag tag;
  // Every fact is copied (and, moved, let go in the source), or none: a
  // copy refused memory goes again and the source keeps its facts.
  const u32 refused = Utils::Allocator::refusedRequests();
  Utils::Vector<OID> keys, values;
  const bool listed = ZytKBScope::pairsOf(concept, keys, values);
  // Noted before importConcept runs, so that a failed copy removes only a concept this call
  // brought in and does not wipe one the target already had.
  const bool existed = !to->localConcept(concept).isNull();
  ZytOIDRef<> imported;
  if (listed && !Utils::refusedSince(refused)) imported = to->importConcept(concept);
  // Any refusal on the way (a relation not loaded is no "fixed" one, a
  // fact not asserted) leaves the copy short.
  for (u32 i = 0; !imported.isNull() && !Utils::refusedSince(refused) && i < keys.count(); ++i) {
    const ZytOIDRef<> relation = from->resolve(keys[i]);
    // Keys and values run in parallel, one pair for each fact. A fact is left out when its
    // relation is fixed or no concept, or when its value is a fixed concept; values that are no
    // concepts are copied.
    if (!isConcept(relation) || !isRelocatable(relation)) continue;
    const ZytOIDRef<> value = from->resolve(values[i]);
    if (isConcept(value) && !isRelocatable(value)) continue;
    to->assertValueFact(imported, relation, value, true);
  }
  const bool whole = !imported.isNull() && !Utils::refusedSince(refused);
  // The source is emptied only after the copy is known to be whole, so a refusal during copying
  // leaves the original facts in place.
  if (whole && (!move || ZY_SUCCEEDED(from->removeConceptFacts(concept)))) return imported;
  if (!imported.isNull() && !existed) to->removeConceptFacts(imported);
  Utils::raiseError(ZY_E_OUTOFMEMORY);
  return ZytOIDRef<>();
}
