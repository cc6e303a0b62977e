// The concept iterator: walks, depth first, the leaves of the is-a tree
// below a concept (children in fact order, scopes in the knowledge base's
// order), or every stored concept of every open volume.
#pragma once

#include "api/apiconcept.h"
#include "api/storewalk.h"
#include "api/typereg.h"
#include "kernel/kb/kbfact.h"
#include "kernel/store/storable.h"
#include "utils/vector.h"

namespace Zy {

class ZytConceptIterator : public ZytStorable<ZytConceptIterator>, public VolumeWatcher {
public:
  // Below the root (null: every stored concept); a limit of 0 sets no
  // depth limit.
  ZytConceptIterator(const ZytOIDRefBase& root, u32 depthLimit);
  ~ZytConceptIterator() override;

  ::String className() override;
  u32 typeId() override { return TYPE_CONCEPT_ITERATOR; }

  // A new reference to the current concept; null at the end.
  ZytOIDRef<> value() const { return m_current; }
  void clearValue() { m_current.release(); }
  bool valid() const { return !m_current.isNull(); }
  void next();
  // The number of open levels; 0 for the walk over stored concepts.
  u32 depth() const { return m_cursors.count(); }
  // True once a level could not be opened or walked for want of memory:
  // the walk ended there.
  bool failed() const { return m_failed; }

  void volumeClosing(VolumeHeader* volume) override;

private:
  // Opens levels below the current concept until a leaf or the limit.
  void descend();
  // The current concept from the top cursor: its value when a concept.
  void takeTop();
  // Whether the concept is one whose children a level already walks.
  bool onStack(const ZytOIDRefBase& concept) const;
  // False (nothing pushed, out of memory raised) without memory.
  bool push(const ZytOIDRefBase& parent);
  void pop();
  void endWalk();
  void fail();

  // One cursor per open level over the children of the level's parent.
  Utils::Vector<KBFactIterator*> m_cursors;
  Utils::Vector<ZytOIDRef<>> m_parents;
  u32 m_depthLimit;
  ZytOIDRef<> m_current;
  ZytOIDRef<> m_isa;
  StoreWalk* m_store;
  bool m_failed = false;
};

// The codes the calls raise:
// | call                        | codes                                           |
// | ConceptIterator(root,limit) | ZY_E_OUTOFMEMORY no memory for the iterator or  |
// |                             | its first levels (a null iterator)              |
// | cast                        | none                                            |
// | valid, current, next, depth | ZY_E_NULL_HANDLE the handle names nothing       |
// |                             | loadable; ZY_E_WRONG_TYPE no concept iterator   |
// |                             | (false, a null concept or 0; next answers the   |
// |                             | code); next: ZY_E_OUTOFMEMORY a level could not |
// |                             | be opened or walked (the walk ends there)       |
class ConceptIterator : public Object {
public:
  ConceptIterator() {}
  // A live iterator, also when the walk is empty; null (out of memory
  // raised) without memory for it or its first levels.
  ConceptIterator(const Concept& root, u32 depthLimit);

  bool valid() const;
  Concept current() const;
  ZyResult next() const;
  u32 depth() const;

  static u32 typeId() { return TYPE_CONCEPT_ITERATOR; }
  static ConceptIterator cast(const Object& object);
};

}  // namespace Zy
