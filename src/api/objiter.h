// Object iterators: a cursor over the objects of a class, of a concept, of
// an object's assets (fact walks over the knowledge base), or over every
// stored object of one or all databases (store walks).
#pragma once

#include "api/handle.h"
#include "api/storewalk.h"
#include "api/typereg.h"
#include "kernel/kb/kbfact.h"
#include "kernel/store/storable.h"

class VolumeHeader;

namespace Zy {

class Concept;
class Database;

class ZytObjectIterator : public ZytStorable<ZytObjectIterator>, public VolumeWatcher {
public:
  // A fact walk over the values under key in tree's fact index; with a
  // null key a store walk over the volume (null: all volumes).
  ZytObjectIterator(const ZytOIDRefBase& tree, const ZytOIDRefBase& key, VolumeHeader* volume);
  // The named objects of the type id's class: a fact walk of "isa" under
  // the class concept; empty when the class has no concept.
  ZytObjectIterator(u32 typeId, VolumeHeader* volume);
  ~ZytObjectIterator() override;

  ::String className() override;
  u32 typeId() override { return TYPE_OBJECT_ITERATOR; }

  bool valid() const;
  // The current object; null at the end, or for a fact that names no
  // object.
  ZytOIDRef<> current() const;
  void next();
  void first();

  void volumeClosing(VolumeHeader* volume) override;
  // True when its store walk could not be made, a request was refused
  // while its class walk was made, or an object it came to could not be
  // loaded to be checked (out of memory): the walk then ends there, until
  // first starts it again.
  bool failed() const { return m_failed; }

private:
  void makeClassWalk(u32 typeId, VolumeHeader* volume);
  void startFacts(const ZytOIDRefBase& tree, ZytKBScope* scope);
  // Store walks skip concepts and what is no persistent engine object; an
  // object that cannot be loaded for want of memory is not skipped: the
  // walk fails there.
  void skipUnacceptable();

  ZytOIDRef<> m_key;
  KBFactIterator m_facts;
  StoreWalk* m_store;
  bool m_failed;
};

// The codes the calls raise:
// | call                      | codes                                                      |
// | the constructors, valid,  | none (the null iterator; false)                            |
// | cast                      |                                                            |
// | current, first            | ZY_E_NULL_HANDLE the handle names nothing loadable;        |
// |                           | ZY_E_WRONG_TYPE no object iterator                         |
// | next                      | ZY_E_NULL_HANDLE; ZY_E_WRONG_TYPE (then answers            |
// |                           | ZY_E_FAIL); ZY_E_OUTOFMEMORY a store walk's next object    |
// |                           | could not be loaded to be checked (the walk ends there)    |
class ObjectIterator : public Object {
public:
  ObjectIterator() {}
  // The named objects of the type id's class in the database (null: in
  // all); the null iterator when there are none, or (ZY_E_OUTOFMEMORY
  // raised) when the walk could not be made whole.
  ObjectIterator(u32 typeId, const Database& database);
  // The objects that are a kind of the concept; with a null concept every
  // stored object of the database (null: of all).
  ObjectIterator(const Concept& concept, const Database& database);

  // False for a null or dangling handle, raising nothing.
  bool valid() const;
  Object current() const;
  // 0, also at the end; ZY_E_FAIL when the handle does not resolve.
  ZyResult next() const;
  void first() const;

  static u32 typeId() { return TYPE_OBJECT_ITERATOR; }
  static ObjectIterator cast(const Object& object);
};

}  // namespace Zy
