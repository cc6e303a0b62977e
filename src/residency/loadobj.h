// Load objects: small counted work items, each with a priority and a
// sequence number, that the load task takes one by one in that order. A
// load object serves a want (its owner seed); when the want is withdrawn
// before the task reaches it, the task unloads it instead of loading it.
#pragma once

#include "kernel/store/oidref.h"
#include "utils/object.h"
#include "utils/types.h"

class ZytActivePathSeed;
class ZytBody;
class ZytGeom;
class ZytLoadObject;

// A node of the load task's heap.
struct ZytLoadHeapNode {
  ZytLoadObject* object;  // counted; null while the node is free
  ZytLoadHeapNode* left;
  ZytLoadHeapNode* right;
  u32 rank;  // null-path length; a missing child has 0
};

class ZytLoadObject : public Utils::Object {
public:
  // Takes a count on the owner (null: none).
  ZytLoadObject(u32 sequence, s32 priority, ZytActivePathSeed* owner);
  ~ZytLoadObject() override;

  // Whether the object has anything to load.
  virtual bool isValid() { return true; }
  // True when real work was done (an object was read from its volume).
  virtual bool load() = 0;
  // Instead of load, once the owner was cancelled.
  virtual void unload() {}
  // What the trace shows for the load; 0 for nothing.
  virtual char traceLetter() { return 0; }

  // 1 when a comes first, -1 when b does, 0 when equal: smaller priority
  // first, then smaller sequence (both compared as their own types).
  static int compare(const ZytLoadObject* a, const ZytLoadObject* b);
  // The owner exists and was cancelled.
  bool isCancelled() const;

  u32 sequence() const { return m_sequence; }
  void setSequence(u32 sequence) { m_sequence = sequence; }
  s32 priority() const { return m_priority; }
  void setPriority(s32 priority) { m_priority = priority; }
  ZytActivePathSeed* owner() const { return m_owner; }

  // The process-wide load sequence, pre-incremented: every caller gets the
  // next number.
  static u32 nextSequence();
  // Back to 0 (tests).
  static void resetSequence();

  // The object's own heap node, so that queueing it takes no memory; null
  // while it is in a heap (a second queueing meanwhile takes a node from
  // the engine heap).
  ZytLoadHeapNode* takeOwnNode() { return m_ownNode.object ? nullptr : &m_ownNode; }
  bool isOwnNode(const ZytLoadHeapNode* node) const { return node == &m_ownNode; }

protected:
  u32 m_sequence;
  s32 m_priority;
  u32 m_reportTries;  // a report's posts that found no memory
  ZytActivePathSeed* m_owner;

private:
  ZytLoadHeapNode m_ownNode;
};

// Reports, once the object is resident, that it is: a residency message
// for the object (or, for a cell that a clump holds, after every more
// urgent load queued meanwhile). Without memory for the message it tries
// again on later turns of the load task, a bounded number of times.
class ZytEventLoadObject : public ZytLoadObject {
public:
  // A new one with one count for the caller; null (out of memory raised)
  // without memory.
  static ZytEventLoadObject* create(u32 sequence, s32 priority, ZytActivePathSeed* owner,
                                    const ZytOIDRefBase& object);

  bool load() override;
  char traceLetter() override { return 'E'; }

  const ZytOIDRef<>& object() const { return m_object; }

private:
  ZytEventLoadObject(u32 sequence, s32 priority, ZytActivePathSeed* owner, const ZytOIDRefBase& object)
      : ZytLoadObject(sequence, priority, owner), m_object(object) {}

  ZytOIDRef<> m_object;
};

// Makes a loaded geom's render cache in the owner's cache manager.
class ZytCallbackInternGeom : public ZytLoadObject {
public:
  ZytCallbackInternGeom(u32 sequence, s32 priority, ZytActivePathSeed* owner, ZytGeom* geom);

  bool load() override;
  char traceLetter() override { return 'g'; }

private:
  StorablePtr m_geom;
};

// Makes a loaded body's render cache once its geom has been loaded.
class ZytCallbackInternBody : public ZytLoadObject {
public:
  ZytCallbackInternBody(u32 sequence, s32 priority, ZytActivePathSeed* owner, ZytBody* body);

  bool load() override;
  char traceLetter() override { return 'g'; }

private:
  StorablePtr m_body;
};

// Runs a function with itself; its unload releases the state the function
// works on (a clump load's).
class ZytCallbackLoadObject : public ZytLoadObject {
public:
  typedef void (*Function)(ZytCallbackLoadObject* self);
  typedef void (*Release)(void* argument);

  // The argument is counted through retain and release (null: not
  // counted): the object takes one count and drops it when it dies.
  ZytCallbackLoadObject(u32 sequence, s32 priority, ZytActivePathSeed* owner, Function function, void* argument,
                        ZytStorableBase* instance, void (*retain)(void*), Release release);
  ~ZytCallbackLoadObject() override;

  bool load() override;
  void unload() override;
  char traceLetter() override { return 'b'; }

  void* argument() const { return m_argument; }
  ZytStorableBase* instance() const { return m_instance.get(); }
  Function function() const { return m_function; }
  // What the unload does besides (the clump continuation's and loader's).
  void setUnload(Function unload) { m_unload = unload; }

private:
  Function m_function;
  Function m_unload;
  void* m_argument;
  Release m_release;
  StorablePtr m_instance;
};

// The trace letter of a loaded object by its class id.
char traceLetterForClass(u32 classId);
