#include "kernel/store/storei.h"

namespace {
ObjectStore* g_store = nullptr;
}

ObjectStore::~ObjectStore() {
  if (g_store == this) g_store = nullptr;
}

ObjectStore* ObjectStore::instance() { return g_store; }

void ObjectStore::setInstance(ObjectStore* store) { g_store = store; }
