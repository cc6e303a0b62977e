#include "utils/result.h"

#include <pthread.h>

#include <new>
#include <utility>

#include "sys/ps2/systhread.h"
#include "utils/atree.h"
#include "utils/format.h"
#include "utils/log.h"
#include "utils/vector.h"

namespace Utils {

namespace {

const LogSite kRaiseSite = {nullptr, 65, "result", LOG_ERROR, -3};

// Last-error map node: keyed by the thread id widened to 64 bits.
struct LastErrorNode {
  ATreeNode head;
  s64 thread;
  ZyResult code;
};

struct LastErrorTree {
  LastErrorNode* root;
};

const ATreeOps kLastErrorTreeOps = {offsetof(LastErrorTree, root)};

// Plain statics only: they are usable before this unit's dynamic
// initialisation runs, and the teardown object below frees them.
LastErrorTree s_lastErrors = {nullptr};
Vector<int>* s_ignored = nullptr;
IntKeyTree* s_texts = nullptr;
Vector<ErrorListener*>* s_listeners = nullptr;

// The ignore set and the listeners are changed by engine threads, which the
// one EE CPU runs one at a time and which read them without a lock. A host
// thread that raises reads them, and tells the listeners, under this lock,
// and a change is made under it too. Nothing asks for memory while it is
// held: a host thread may raise from inside the heap. Recursive: a listener
// may raise or remove itself.
pthread_mutex_t s_setsLock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

class SetsGuard {
public:
  SetsGuard() { pthread_mutex_lock(&s_setsLock); }
  ~SetsGuard() { pthread_mutex_unlock(&s_setsLock); }
  SetsGuard(const SetsGuard&) = delete;
  SetsGuard& operator=(const SetsGuard&) = delete;
};

// Appends value to a set that host threads read. A full array is copied
// into a larger one first, outside the lock, and swapped in under it; the
// old one is freed once the lock is released. Answers false, the set
// unchanged, when out of memory.
template <typename T>
bool appendShared(Vector<T>*& set, const T& value) {
  if (!set) {
    Vector<T>* made = new (std::nothrow) Vector<T>;
    if (!made || made->append(value) < 0) {
      delete made;
      return false;
    }
    SetsGuard guard;
    set = made;
    return true;
  }
  Vector<T> grown, old;
  if (set->count() == set->capacity()) {
    if (!grown.reserve(set->count() + 1) || !grown.appendRange(set->data(), set->count())) return false;
  }
  SetsGuard guard;
  if (grown.capacity() != 0) {
    // Moves only: nothing is freed here.
    old = std::move(*set);
    *set = std::move(grown);
  }
  (void)set->append(value);  // room made above
  return true;
}

template <typename T>
void removeShared(Vector<T>* set, const T& value) {
  SetsGuard guard;
  u32 index = 0;
  if (set && set->find(value, &index)) set->removeAt(index);
}

void deleteLastErrorNodes(LastErrorNode* node) {
  if (!node) return;
  deleteLastErrorNodes(static_cast<LastErrorNode*>(node->head.left));
  deleteLastErrorNodes(static_cast<LastErrorNode*>(node->head.right));
  delete node;
}

struct ErrorStateTeardown {
  ~ErrorStateTeardown() {
    deleteLastErrorNodes(s_lastErrors.root);
    s_lastErrors.root = nullptr;
    Vector<int>* ignored = s_ignored;
    {
      SetsGuard guard;
      s_ignored = nullptr;
    }
    delete ignored;
  }
} s_teardown;

// Keys compare as unsigned numbers.
bool findLastError(ATreeCursor& cursor, u64 key) {
  cursor.toRoot();
  while (cursor.pos_) {
    LastErrorNode* node = static_cast<LastErrorNode*>(cursor.pos_);
    const u64 nodeKey = (u64)node->thread;
    if (nodeKey == key) return true;
    void** next = nodeKey < key ? cursor.rightLink(node) : cursor.leftLink(node);
    cursor.insertAddr_ = next;
    if (!*next) return false;
    cursor.pos_ = *next;
  }
  return false;
}

// A host thread that is no engine thread (IOP, host layer) keeps its last
// error here: the map is the engine threads', which the one EE CPU runs one
// at a time, and host threads run beside them.
thread_local LastErrorNode t_hostLastError = {};

// The entry of the calling thread (thread, from sysCurrentThread), added on
// first use; null when out of memory.
LastErrorNode* lastErrorEntry(s64 thread) {
  if (thread < 0) return &t_hostLastError;
  ATreeCursor cursor(&kLastErrorTreeOps, &g_aTreeNodeHeadOps, &s_lastErrors);
  if (findLastError(cursor, (u64)thread)) return static_cast<LastErrorNode*>(cursor.pos_);
  LastErrorNode* node = new (std::nothrow) LastErrorNode;
  if (!node) return nullptr;
  node->head.balance_ = 0;
  node->head.parent = cursor.pos_;
  node->head.left = nullptr;
  node->head.right = nullptr;
  node->thread = thread;
  node->code = 0;
  *cursor.insertAddr_ = node;
  cursor.rebalanceAfterInsert();
  return node;
}

bool isIgnored(ZyResult code) { return s_ignored && s_ignored->find(code); }

void tellListeners(ZyResult code) {
  if (s_listeners) {
    // A listener may unregister itself; walk by index.
    for (u32 i = 0; i < s_listeners->count(); ++i) (*s_listeners)[i]->onError(code);
  }
}

// The registered text of code, or null. Host threads look under the lock.
const char* registeredText(ZyResult code) {
  if (!s_texts) return nullptr;
  ATreeCursor cursor(&IntKeyTree::treeOps, &IntKeyTree::nodeOps(), s_texts);
  cursor.toRoot();
  const u32 key = (u32)code;
  return IntKeyTree::find(cursor, &key) ? (const char*)*IntKeyTree::valueOf(cursor) : nullptr;
}

// The numeric form of code, written to text.
const char* numericText(ZyResult code, char (&text)[40]) {
  formatString(text, sizeof text, code < 0 ? "Failure #0x%08x" : "Success #0x%08x", (u32)code);
  return text;
}

// The registered text of code, or its numeric form written to text.
const char* textOf(ZyResult code, char (&text)[40]) {
  if (const char* registered = registeredText(code)) return registered;
  return numericText(code, text);
}

// A host thread's line keeps a copy of a registered text, taken under the
// lock: the text may be unregistered once the lock is released.
const u32 HOST_TEXT_LENGTH = 256;

int utilsCategory() {
  static int index = -1;
  if (index < 0) {
    Log* log = Log::global();
    if (log) index = log->categoryIndex("utils");
  }
  return index;
}

// The category is looked up once, at start-up.
[[maybe_unused]] const int s_utilsCategoryAtStart = utilsCategory();

}  // namespace

ZyResult raiseError(ZyResult code) {
  const s64 thread = (s64)sysCurrentThread();
  if (LastErrorNode* entry = lastErrorEntry(thread)) entry->code = code;
  // The line's own buffer: a host thread may raise meanwhile.
  char text[40];
  if (thread >= 0) {
    if (isIgnored(code)) return code;
    Log::writeAt(kRaiseSite, utilsCategory(), "Raising error: %s", textOf(code, text));
    tellListeners(code);
    return code;
  }
  char copied[HOST_TEXT_LENGTH];
  const char* line = nullptr;
  {
    SetsGuard guard;
    if (isIgnored(code)) return code;
    if (const char* registered = registeredText(code)) {
      formatString(copied, sizeof copied, "%s", registered);
      line = copied;
    }
  }
  Log::writeAt(kRaiseSite, utilsCategory(), "Raising error: %s", line ? line : numericText(code, text));
  SetsGuard guard;
  tellListeners(code);
  return code;
}

ZyResult lastError() {
  const LastErrorNode* entry = lastErrorEntry((s64)sysCurrentThread());
  return entry ? entry->code : 0;
}

void clearLastError() {
  if (LastErrorNode* entry = lastErrorEntry((s64)sysCurrentThread())) entry->code = 0;
}

void ignoreError(ZyResult code) { appendShared(s_ignored, (int)code); }

void unignoreError(ZyResult code) { removeShared(s_ignored, (int)code); }

const char* resultText(ZyResult code) {
  static char text[40];
  if (sysCurrentThread() >= 0) return textOf(code, text);
  SetsGuard guard;
  return textOf(code, text);
}

// The texts are changed as the sets are: by engine threads, which read them
// without the lock; a change is made under it, with its node made before
// and freed after.
bool registerResultText(ZyResult code, const char* text) {
  if (!text) return false;
  if (!s_texts) {
    IntKeyTree* made = new (std::nothrow) IntKeyTree;
    if (!made) return false;
    SetsGuard guard;
    s_texts = made;
  }
  if (registeredText(code)) return false;
  IntKeyTreeNode* node = new (std::nothrow) IntKeyTreeNode;
  if (!node) return false;
  node->head.balance_ = 0;
  node->head.left = nullptr;
  node->head.right = nullptr;
  node->key = (u32)code;
  node->value = (uintptr_t)text;
  {
    ATreeCursor cursor(&IntKeyTree::treeOps, &IntKeyTree::nodeOps(), s_texts);
    SetsGuard guard;
    cursor.toRoot();
    // Not found (looked for above): insertAddr_ is the empty link where it
    // belongs.
    if (!IntKeyTree::find(cursor, &node->key) && cursor.insertAddr_ && !*cursor.insertAddr_) {
      node->head.parent = cursor.pos_;
      *cursor.insertAddr_ = node;
      cursor.rebalanceAfterInsert();
      return true;
    }
  }
  delete node;
  return false;
}

void unregisterResultText(ZyResult code) {
  if (!s_texts) return;
  IntKeyTreeNode* removed = nullptr;
  {
    ATreeCursor cursor(&IntKeyTree::treeOps, &IntKeyTree::nodeOps(), s_texts);
    SetsGuard guard;
    cursor.toRoot();
    const u32 key = (u32)code;
    if (!IntKeyTree::find(cursor, &key)) return;
    removed = static_cast<IntKeyTreeNode*>(cursor.remove());
  }
  delete removed;
}

void addErrorListener(ErrorListener* listener) {
  if (listener) appendShared(s_listeners, listener);
}

void removeErrorListener(ErrorListener* listener) { removeShared(s_listeners, listener); }

}  // namespace Utils
