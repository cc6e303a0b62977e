#include "utils/result.h"

#include <new>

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
    delete s_ignored;
    s_ignored = nullptr;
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

// The calling thread's entry, added on first use; null when out of memory.
LastErrorNode* lastErrorEntry() {
  const s64 thread = (s64)sysCurrentThread();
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
  if (LastErrorNode* entry = lastErrorEntry()) entry->code = code;
  if (isIgnored(code)) return code;
  Log::writeAt(kRaiseSite, utilsCategory(), "Raising error: %s", resultText(code));
  if (s_listeners) {
    // A listener may unregister itself; walk by index.
    for (u32 i = 0; i < s_listeners->count(); ++i) (*s_listeners)[i]->onError(code);
  }
  return code;
}

ZyResult lastError() {
  const LastErrorNode* entry = lastErrorEntry();
  return entry ? entry->code : 0;
}

void clearLastError() {
  if (LastErrorNode* entry = lastErrorEntry()) entry->code = 0;
}

void ignoreError(ZyResult code) {
  if (!s_ignored) s_ignored = new (std::nothrow) Vector<int>;
  if (s_ignored) s_ignored->append(code);
}

void unignoreError(ZyResult code) {
  u32 index = 0;
  if (s_ignored && s_ignored->find(code, &index)) s_ignored->removeAt(index);
}

const char* resultText(ZyResult code) {
  if (s_texts) {
    ATreeCursor cursor(&IntKeyTree::treeOps, &IntKeyTree::nodeOps(), s_texts);
    cursor.toRoot();
    const u32 key = (u32)code;
    if (IntKeyTree::find(cursor, &key)) return (const char*)*IntKeyTree::valueOf(cursor);
  }
  static char text[40];
  formatString(text, sizeof text, code < 0 ? "Failure #0x%08x" : "Success #0x%08x", (u32)code);
  return text;
}

bool registerResultText(ZyResult code, const char* text) {
  if (!text) return false;
  if (!s_texts) s_texts = new (std::nothrow) IntKeyTree;
  if (!s_texts) return false;
  ATreeCursor cursor(&IntKeyTree::treeOps, &IntKeyTree::nodeOps(), s_texts);
  cursor.toRoot();
  const u32 key = (u32)code;
  if (IntKeyTree::find(cursor, &key)) return false;
  const uintptr_t value = (uintptr_t)text;
  if (!IntKeyTree::insert(cursor, &key, &value)) return false;
  cursor.rebalanceAfterInsert();
  return true;
}

void unregisterResultText(ZyResult code) {
  if (!s_texts) return;
  ATreeCursor cursor(&IntKeyTree::treeOps, &IntKeyTree::nodeOps(), s_texts);
  cursor.toRoot();
  const u32 key = (u32)code;
  if (!IntKeyTree::find(cursor, &key)) return;
  delete static_cast<IntKeyTreeNode*>(cursor.remove());
}

void addErrorListener(ErrorListener* listener) {
  if (!listener) return;
  if (!s_listeners) s_listeners = new (std::nothrow) Vector<ErrorListener*>;
  if (s_listeners) s_listeners->append(listener);
}

void removeErrorListener(ErrorListener* listener) {
  u32 index = 0;
  if (s_listeners && s_listeners->find(listener, &index)) s_listeners->removeAt(index);
}

}  // namespace Utils
