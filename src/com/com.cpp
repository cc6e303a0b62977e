/*
 * Keeps a process-wide tree of class factories ordered by class id and creates objects through it.
 * registerClassFactory() adds entries, createInstance() looks one up and passes the request to its
 * factory, and revokeClassFactory() takes one out. These searches go through findEntry(), whose
 * cursor also marks where a missing id belongs. An entry owns one factory reference; registration
 * adds a second that is never released, so a factory outlives both its entry and the registry.
 */
#include "com/com.h"

#include <cstddef>
#include <new>

#include "sys/ps2/sysplatform.h"
#include "utils/atree.h"
#include "utils/vector.h"

namespace Com {

constexpr Guid Unknown::IID;
constexpr Guid ClassFactory::IID;

// The first differing field decides, so ids with Data1 0 and 1 give -1 whatever follows. The tree
// depends on this order: insertion and lookup must share it, or entries can no longer be found.
int compareGuid(const Guid& a, const Guid& b) {
  if (a.Data1 != b.Data1) return a.Data1 < b.Data1 ? -1 : 1;
  if (a.Data2 != b.Data2) return a.Data2 < b.Data2 ? -1 : 1;
  if (a.Data3 != b.Data3) return a.Data3 < b.Data3 ? -1 : 1;
  for (int i = 0; i < 8; ++i)
    if (a.Data4[i] != b.Data4[i]) return a.Data4[i] < b.Data4[i] ? -1 : 1;
  return 0;
}

// ---------------------------------------------------------------- factories

ZyResult ClassFactoryBase::QueryInterface(const Guid& iid, void** out) {
  if (!out) return ZY_E_INVALIDARG;
  if (iid != ClassFactory::IID && iid != Unknown::IID) return ZY_E_NOINTERFACE;
  AddRef();
  *out = static_cast<ClassFactory*>(this);
  return ZY_OK;
}

u32 ClassFactoryBase::AddRef() { return ++m_refCount; }

u32 ClassFactoryBase::Release() {
  // The count is copied first because m_refCount is gone once the object deletes itself.
  const u32 count = --m_refCount;
  if (count == 0) delete this;
  return count;
}

// A lock is just one more reference, so each unlock must pair with an earlier lock; a surplus one
// could destroy the factory.
ZyResult ClassFactoryBase::LockServer(bool lock) {
  if (lock) {
    AddRef();
  } else {
    Release();
  }
  return ZY_OK;
}

// ---------------------------------------------------------------- the registry

namespace {

// Tree links carry the address of the whole entry and are cast straight back to it; head sits at
// offset 0, so that address is also the node's.
struct ClassEntry {
  Utils::ATreeNode head;
  Guid clsid;
  ClassFactory* factory;  // one counted reference
};

// Holds only the tree's root link.
struct ClassRegistry {
  ClassEntry* root;
};

const Utils::ATreeOps kRegistryOps = {offsetof(ClassRegistry, root)};

ClassRegistry* g_registry = nullptr;

// The references registration adds and never gives back. Kept reachable so
// that the factories they pin are not taken for leaks.
Utils::Vector<ClassFactory*>* g_pinnedFactories = nullptr;

// Created on demand, so a static constructor in another file can register before
// g_registryLifetime is built. Null when memory is short.
ClassRegistry* registry() {
  if (!g_registry) {
    g_registry = new (std::nothrow) ClassRegistry;
    if (g_registry) g_registry->root = nullptr;
  }
  return g_registry;
}

void pin(ClassFactory* factory) {
  factory->AddRef();
  if (!g_pinnedFactories) g_pinnedFactories = new (std::nothrow) Utils::Vector<ClassFactory*>;
  // The list only keeps the pinned factory reachable for leak checkers.
  if (g_pinnedFactories) (void)g_pinnedFactories->append(factory);
}

// Leaves the cursor on the entry of clsid (found), or on the parent to be
// with insertAddr_ the empty link where it belongs.
bool findEntry(Utils::ATreeCursor& cursor, const Guid& clsid) {
  cursor.toRoot();
  while (cursor.pos_) {
    const ClassEntry* entry = static_cast<const ClassEntry*>(cursor.pos_);
    const int order = compareGuid(clsid, entry->clsid);
    if (order == 0) return true;
    cursor.insertAddr_ = order > 0 ? cursor.rightLink(cursor.pos_) : cursor.leftLink(cursor.pos_);
    if (!*cursor.insertAddr_) return false;
    cursor.pos_ = *cursor.insertAddr_;
  }
  return false;
}

ClassEntry* lookup(ClassRegistry* reg, const Guid& clsid) {
  Utils::ATreeCursor cursor(&kRegistryOps, &Utils::g_aTreeNodeHeadOps, reg);
  return findEntry(cursor, clsid) ? static_cast<ClassEntry*>(cursor.pos_) : nullptr;
}

void destroyEntries(ClassEntry* entry) {
  if (!entry) return;
  // Children go first, since their links live in the entry deleted below.
  destroyEntries(static_cast<ClassEntry*>(entry->head.left));
  destroyEntries(static_cast<ClassEntry*>(entry->head.right));
  entry->factory->Release();
  delete entry;
}

// The registry exists from the module's start to its end.
struct RegistryLifetime {
  RegistryLifetime() { registry(); }
  ~RegistryLifetime() { destroyClassRegistry(); }
};
RegistryLifetime g_registryLifetime;

}  // namespace

void destroyClassRegistry() {
  if (!g_registry) return;
  destroyEntries(g_registry->root);
  delete g_registry;
  g_registry = nullptr;
}

ZyResult registerClassFactory(const Guid& clsid, ClassFactory* factory) {
  if (!factory) return ZY_E_INVALIDARG;
  ClassRegistry* reg = registry();
  if (!reg) return ZY_E_OUTOFMEMORY;
  // Pinned before the duplicate check, so a factory that loses to an earlier registration is kept
  // too. For a factory starting at count 1, this makes 2 and the new entry 3; revoking returns it
  // to 2.
  pin(factory);
  Utils::ATreeCursor cursor(&kRegistryOps, &Utils::g_aTreeNodeHeadOps, reg);
  if (findEntry(cursor, clsid)) return ZY_OK;  // the first registration wins

  ClassEntry* entry = new (std::nothrow) ClassEntry;
  if (!entry) return ZY_E_OUTOFMEMORY;
  entry->head.balance_ = 0;
  entry->head.parent = cursor.pos_;
  entry->head.left = nullptr;
  entry->head.right = nullptr;
  entry->clsid = clsid;
  entry->factory = factory;
  factory->AddRef();
  *cursor.insertAddr_ = entry;
  // A first entry has no parent and becomes the root, leaving nothing to rebalance.
  if (cursor.pos_) cursor.rebalanceAfterInsert();
  return ZY_OK;
}

ZyResult revokeClassFactory(const Guid& clsid) {
  if (!g_registry) return ZY_E_CLASSNOTAVAILABLE;
  Utils::ATreeCursor cursor(&kRegistryOps, &Utils::g_aTreeNodeHeadOps, g_registry);
  if (!findEntry(cursor, clsid)) return ZY_E_CLASSNOTAVAILABLE;
  ClassEntry* entry = static_cast<ClassEntry*>(cursor.remove());
  if (!entry) return ZY_E_CLASSNOTAVAILABLE;
  entry->factory->Release();
  delete entry;
  return ZY_OK;
}

ZyResult createInstance(const Guid& clsid, Unknown* outer, const Guid& iid, void** out,
                        const char* moduleName) {
  if (!out) return ZY_E_INVALIDARG;
  ClassRegistry* reg = registry();
  // At most two passes: the second runs only after a module load, whose result is ignored because
  // the repeated lookup decides.
  for (;;) {
    ClassEntry* entry = reg ? lookup(reg, clsid) : nullptr;
    // The factory's answer is final: its failure does not lead to a module load.
    if (entry) return entry->factory->CreateInstance(outer, iid, out);
    if (!moduleName) break;
    loadModule(moduleName);
    moduleName = nullptr;  // one retry only
  }
  *out = nullptr;
  return ZY_E_CLASSNOTAVAILABLE;
}

ZyResult loadModule(const char* moduleName) {
  if (!moduleName) return ZY_E_INVALIDARG;
  // The handle is not kept: a loaded module registers its classes itself.
  return sysLoadLibrary(moduleName) > 0 ? ZY_OK : ZY_E_INVALIDARG;
}

}  // namespace Com
