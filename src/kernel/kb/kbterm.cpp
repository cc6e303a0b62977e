// Terms: construction, code block storage and validation, value readers
// and the prefix text form.
#include "kernel/kb/kbterm.h"

#include <new>
#include <utility>

#include <string.h>

#include "kernel/kb/termlang.h"
#include "kernel/store/classreg.h"
#include "kernel/store/storelog.h"
#include "utils/allocator.h"
#include "utils/result.h"

ZY_REGISTER_STORABLE(ZytKBTerm)

namespace {

const char kSource[] = "kbterm";
// The knowledge base charges its creating work to this tag.
const int kKBTag = 4;

bool isConstantTag(u8 tag) {
  return tag == JCF_UTF8 || tag == JCF_INTEGER || tag == JCF_FLOAT || tag == JCF_LONG ||
         tag == JCF_DOUBLE || tag == JCF_STRING;
}

struct WalkFrame {
  u32 call;      // position of the call node
  u32 children;  // its argument count
  u32 next;      // the next child to walk
};

// Walks the tree at start in prefix order without recursion, calling
// visit(position, depth) for each node. Answers the position after the
// tree, 0 when the words do not form one (offsets included).
template <typename Visit>
u32 walkTree(const u16* code, u32 count, u32 start, Visit&& visit) {
  Utils::Vector<WalkFrame> stack;
  u32 position = start;
  for (;;) {
    if (position >= count) return 0;
    const u16 head = code[position];
    if (head == KBTERM_VARIABLE || head == KBTERM_CONSTANT) {
      if (count - position < 2 || !visit(position, stack.count())) return 0;
      position += 2;
    } else if (head == KBTERM_CALL) {
      if (count - position < 4) return 0;
      const u32 n = code[position + 3];
      if (count - position - 4 < n || !visit(position, stack.count())) return 0;
      const WalkFrame frame = {position, n, 0};
      if (stack.append(frame) < 0) return 0;
      position += 4 + n;
    } else {
      return 0;
    }
    // Finished calls are popped; the next pending child must start where
    // its offset says.
    while (stack.count()) {
      WalkFrame& frame = stack[stack.count() - 1];
      if (frame.next < frame.children) {
        const u32 base = frame.call + 4 + frame.children;
        if (code[frame.call + 4 + frame.next] != position - base) return 0;
        ++frame.next;
        break;
      }
      stack.removeAt(stack.count() - 1);
    }
    if (!stack.count()) return position;
  }
}

}  // namespace

ZytKBTerm::ZytKBTerm() : m_code(nullptr), m_bindings(nullptr) { initEmpty(); }

ZytKBTerm::ZytKBTerm(const OID* id) : JavaClass(id), m_code(nullptr), m_bindings(nullptr) { initEmpty(); }

ZytKBTerm::ZytKBTerm(const char* text) : m_code(nullptr), m_bindings(nullptr) {
  initEmpty();
  int saved = 0;
  Utils::Allocator::pushTag(saved, kKBTag);
  const int result = TermLang::compile(this, text);
  Utils::Allocator::popTag(saved);
  if (result == TermLang::COMPILE_OK)
    (void)rebuild();  // out of memory raised by it
  else if (result == TermLang::COMPILE_OUT_OF_MEMORY)
    Utils::raiseError(ZY_E_OUTOFMEMORY);
  else
    ZY_DB_WARNING(kSource, "Syntax Error: %s", text ? text : "");
}

ZytKBTerm::~ZytKBTerm() {
  delete m_code;
  delete m_bindings;
}

const ZytOIDRefBase& ZytKBTerm::nativeClass() { return nativeClassRefOf<ZytKBTerm>(); }

String ZytKBTerm::className() { return storedClassName<ZytKBTerm>(); }

void ZytKBTerm::initEmpty() {
  setCode(nullptr);
  m_held.clear();
  delete m_bindings;
  m_bindings = nullptr;
  makeEmpty();
}

void ZytKBTerm::setCode(Utils::Vector<u16>* code) {
  if (code != m_code) delete m_code;
  m_code = code;
}

void ZytKBTerm::writeExtension(String& buffer) {
  if (!m_code) return;
  jcfAppendU16(buffer, (u16)m_code->count());
  for (u32 i = 0; i < m_code->count(); ++i) jcfAppendU16(buffer, (*m_code)[i]);
}

// A code block that is cut short, has bytes left over or names members
// and pool entries the class does not have is refused; the code stays.
ZyResult ZytKBTerm::setBytes(const void* data, u32 length) {
  // The code, its bindings and held constants wait aside with the class's
  // state until the new bytes are read whole.
  Utils::Vector<u16>* code = m_code;
  Utils::Vector<u16>* bindings = m_bindings;
  m_code = nullptr;
  m_bindings = nullptr;
  Utils::Vector<JCFPtr<CONSTANT_info>> held(std::move(m_held));
  const ZyResult r = replaceBytes(data, length, true);
  if (ZY_FAILED(r)) {
    std::swap(code, m_code);
    std::swap(bindings, m_bindings);
    m_held = std::move(held);
  } else if (!m_code) {
    // A read that finds no code leaves the bindings, as readExtension does.
    std::swap(bindings, m_bindings);
  }
  delete code;
  delete bindings;
  return r;
}

ZyResult ZytKBTerm::readExtension(u32 position) {
  const u32 length = byteLength();
  if (position >= length) {
    setCode(nullptr);
    m_held.clear();
    return ZY_OK;
  }
  u16 n = 0;
  if (!readU16(position, n) || length - position - 2 != 2u * n) {
    ZY_DB_ERROR(kSource, "term code block has a bad length");
    return Utils::raiseError(ZY_E_CORRUPT);
  }
  if (n == 0) {
    setCode(nullptr);
    m_held.clear();
    return ZY_OK;
  }
  Utils::Vector<u16>* code = new (std::nothrow) Utils::Vector<u16>();
  if (!code || !code->resize(n)) {
    delete code;
    return Utils::raiseError(ZY_E_OUTOFMEMORY);
  }
  for (u32 i = 0; i < n; ++i) readU16(position + 2 + 2 * i, (*code)[i]);
  const u32 refused = Utils::Allocator::refusedRequests();
  if (!isValidCode(code->data(), n)) {
    delete code;
    // A walk that found no memory tells nothing of the bytes.
    if (Utils::refusedSince(refused)) return Utils::raiseError(ZY_E_OUTOFMEMORY);
    ZY_DB_ERROR(kSource, "term code block is corrupt");
    return Utils::raiseError(ZY_E_CORRUPT);
  }
  setCode(code);
  delete m_bindings;
  m_bindings = nullptr;
  // A constant not held would be dropped by the next rebuild.
  return holdCodeConstants() ? ZY_OK : Utils::raiseError(ZY_E_OUTOFMEMORY);
}

bool ZytKBTerm::holdConstant(CONSTANT_info* entry) {
  return !entry || m_held.append(JCFPtr<CONSTANT_info>(entry)) >= 0;
}

// The pool records are made afresh by each parse of the bytes.
bool ZytKBTerm::holdCodeConstants() {
  m_held.clear();
  if (!m_code) return true;
  const u32 refused = Utils::Allocator::refusedRequests();
  bool held = true;
  for (u32 i = 0; i < m_code->count();) {
    const u32 end = walkTree(m_code->data(), m_code->count(), i, [&](u32 p, u32) {
      if ((*m_code)[p] == KBTERM_CONSTANT && !holdConstant(JavaClass::constantAt((*m_code)[p + 1]))) held = false;
      return true;
    });
    if (end == 0) break;
    i = end;
  }
  // A walk cut short for want of memory held only some.
  return held && !Utils::refusedSince(refused);
}

bool ZytKBTerm::isValidCode(const u16* words, u32 count) {
  const u32 fields = fieldCount(), methods = methodCount();
  auto check = [&](u32 at, u32) -> bool {
    const u16 value = words[at + 1];
    switch (words[at]) {
      case KBTERM_VARIABLE: return value >= 1 && value <= fields;
      case KBTERM_CALL: return value >= 1 && value <= methods && words[at + 2] == 0;
      default: {
        CONSTANT_info* entry = JavaClass::constantAt(value);
        return entry && isConstantTag(entry->tag());
      }
    }
  };
  u32 position = 0;
  while (position < count) {
    const u32 end = walkTree(words, count, position, check);
    if (end == 0) return false;
    position = end;
  }
  return count > 0;
}

ZytKBTerm* ZytKBTerm::copy(ZytKBTerm* source, ZytKBTerm* destination) {
  if (!source) return destination;
  if (!destination) destination = new (std::nothrow) ZytKBTerm();
  if (!destination) return nullptr;
  if (source->isStale() && ZY_FAILED(source->rebuild())) return nullptr;
  destination->setCode(nullptr);
  source->copyInto(destination);
  return destination;
}

ZyResult ZytKBTerm::rebuild() {
  // Holding the code's entries keeps the rebuild from dropping them; their
  // new pool indices are written back into the code afterwards.
  Utils::Vector<JCFPtr<CONSTANT_info>> held;
  Utils::Vector<u32> at;
  if (m_code) {
    const u32 refused = Utils::Allocator::refusedRequests();
    bool listed = true;
    for (u32 i = 0; i < m_code->count() && listed;) {
      const u32 end = walkTree(m_code->data(), m_code->count(), i, [&](u32 p, u32) {
        if ((*m_code)[p] == KBTERM_CONSTANT && listed)
          listed = held.append(JCFPtr<CONSTANT_info>(JavaClass::constantAt((*m_code)[p + 1]))) >= 0 &&
                   at.append(p) >= 0;
        return true;
      });
      if (end == 0) break;
      i = end;
    }
    // A leaf left out (or a walk cut short) would keep an old index:
    // nothing is rebuilt.
    if (!listed || Utils::refusedSince(refused)) return Utils::raiseError(ZY_E_OUTOFMEMORY);
  }
  ZyResult result = toBytes();
  bool moved = false;
  for (u32 i = 0; i < held.count(); ++i) {
    if (held[i].isNull() || held[i]->poolIndex() == (*m_code)[at[i] + 1]) continue;
    (*m_code)[at[i] + 1] = held[i]->poolIndex();
    moved = true;
  }
  // The code went out with the old indices: write it once more.
  if (moved) {
    const ZyResult again = toBytes();
    if (ZY_FAILED(again)) result = again;
  }
  return result;
}

CONSTANT_info* ZytKBTerm::constantAt(u32 position) {
  if (!m_code || position + 1 >= m_code->count() || (*m_code)[position] != KBTERM_CONSTANT) return nullptr;
  return JavaClass::constantAt((*m_code)[position + 1]);
}

s32 ZytKBTerm::toInt(u32 position) {
  CONSTANT_info* entry = constantAt(position);
  if (!entry) return 0;
  switch (entry->tag()) {
    case JCF_INTEGER: return static_cast<CONSTANT_Integer_info*>(entry)->value();
    case JCF_FLOAT: return (s32) static_cast<CONSTANT_Float_info*>(entry)->value();
    case JCF_LONG: return (s32)(u32)(u64) static_cast<CONSTANT_Long_info*>(entry)->value();
    case JCF_DOUBLE: return (s32) static_cast<CONSTANT_Double_info*>(entry)->value();
    default: return 0;
  }
}

float ZytKBTerm::toFloat(u32 position) {
  CONSTANT_info* entry = constantAt(position);
  if (!entry) return 0.0f;
  switch (entry->tag()) {
    case JCF_INTEGER: return (float) static_cast<CONSTANT_Integer_info*>(entry)->value();
    case JCF_FLOAT: return static_cast<CONSTANT_Float_info*>(entry)->value();
    case JCF_LONG: return (float)(double) static_cast<CONSTANT_Long_info*>(entry)->value();
    case JCF_DOUBLE: return (float) static_cast<CONSTANT_Double_info*>(entry)->value();
    default: return 0.0f;
  }
}

double ZytKBTerm::toDouble(u32 position) {
  CONSTANT_info* entry = constantAt(position);
  if (!entry) return 0.0;
  switch (entry->tag()) {
    case JCF_INTEGER: return (double) static_cast<CONSTANT_Integer_info*>(entry)->value();
    case JCF_FLOAT: return (double) static_cast<CONSTANT_Float_info*>(entry)->value();
    case JCF_LONG: return (double) static_cast<CONSTANT_Long_info*>(entry)->value();
    case JCF_DOUBLE: return static_cast<CONSTANT_Double_info*>(entry)->value();
    default: return 0.0;
  }
}

u32 ZytKBTerm::valueOf(const char* name) {
  if (!name || !m_bindings) return 0;
  for (u32 i = 0; i < fieldCount(); ++i) {
    FieldInfo* f = field(i);
    if (f && f->name() && strcmp(f->name(), name) == 0)
      return i < m_bindings->count() ? (*m_bindings)[i] : 0;
  }
  return 0;
}

String ZytKBTerm::text() {
  String out;
  if (!m_code || m_code->count() == 0) return out;
  u32 previous = 0;
  walkTree(m_code->data(), m_code->count(), 0, [&](u32 p, u32 depth) {
    if (depth == previous && depth != 0) {
      out.appendCString(", ");
    } else if (depth < previous) {
      for (u32 i = depth; i < previous; ++i) out.appendChar(')');
      out.appendCString(", ");
    } else {
      for (u32 i = previous; i < depth; ++i) out.appendChar('(');
    }
    previous = depth;
    const u16 word = (*m_code)[p], value = (*m_code)[p + 1];
    if (word == KBTERM_CONSTANT) {
      CONSTANT_info* entry = JavaClass::constantAt(value);
      if (entry) out += entry->text();
    } else {
      FieldInfo* member = word == KBTERM_VARIABLE ? field(value - 1u) : method(value - 1u);
      if (member && member->name()) out.appendCString(member->name());
    }
    return true;
  });
  for (u32 i = 0; i < previous; ++i) out.appendChar(')');
  return out;
}

bool ZytKBTerm::equalConstants(ZytKBTerm* a, u32 positionA, ZytKBTerm* b, u32 positionB) {
  CONSTANT_info* x = a ? a->constantAt(positionA) : nullptr;
  CONSTANT_info* y = b ? b->constantAt(positionB) : nullptr;
  if (!x || !y) return false;
  if (x == y) return true;
  if (x->tag() != y->tag()) return false;
  switch (x->tag()) {
    case JCF_UTF8:
    case JCF_STRING: return x->text() == y->text();
    case JCF_INTEGER:
      return static_cast<CONSTANT_Integer_info*>(x)->value() == static_cast<CONSTANT_Integer_info*>(y)->value();
    case JCF_FLOAT:
      return static_cast<CONSTANT_Float_info*>(x)->value() == static_cast<CONSTANT_Float_info*>(y)->value();
    case JCF_LONG:
      return static_cast<CONSTANT_Long_info*>(x)->value() == static_cast<CONSTANT_Long_info*>(y)->value();
    case JCF_DOUBLE:
      return static_cast<CONSTANT_Double_info*>(x)->value() == static_cast<CONSTANT_Double_info*>(y)->value();
    default: return false;
  }
}

u32 ZytKBTerm::appendLeaf(u16 poolIndex) {
  if (!m_code) m_code = new (std::nothrow) Utils::Vector<u16>();
  if (!m_code) return 0;
  const u32 position = m_code->count();
  // Both words or neither.
  if (!m_code->reserve(position + 2)) return position;
  (void)m_code->append(KBTERM_CONSTANT);  // room reserved above
  (void)m_code->append(poolIndex);
  return position;
}

namespace {
// Makes the term the compiler's current class for one constant action.
struct CurrentClass {
  explicit CurrentClass(ZytKBTerm* term) : saved(TermLang::currentClass()) { TermLang::setCurrentClass(term); }
  ~CurrentClass() { TermLang::setCurrentClass(saved); }
  ZytKBTerm* saved;
};
}  // namespace

u32 ZytKBTerm::appendConstantLeaf(s32 value) {
  CurrentClass current(this);
  return appendLeaf(TermLang::integerConstant(value));
}
u32 ZytKBTerm::appendConstantLeaf(const char* value) {
  CurrentClass current(this);
  return appendLeaf(TermLang::textConstant(value));
}
u32 ZytKBTerm::appendConstantLeaf(float value) {
  CurrentClass current(this);
  return appendLeaf(TermLang::floatConstant(value));
}
u32 ZytKBTerm::appendConstantLeaf(double value) { return appendConstantLeaf((float)value); }

u32 ZytKBTerm::fieldIndex(const char* name) {
  for (u32 i = 0; i < fieldCount(); ++i) {
    FieldInfo* f = field(i);
    if (f && f->name() && name && strcmp(f->name(), name) == 0) return i + 1;
  }
  CurrentClass current(this);
  return TermLang::fieldNumber(name);
}

ZyResult ZytKBTerm::setBinding(u32 field, u32 position) {
  if (field == 0) return ZY_E_INVALIDARG;
  if (!m_bindings) m_bindings = new (std::nothrow) Utils::Vector<u16>();
  if (!m_bindings || !m_bindings->reserve(field)) return ZY_E_OUTOFMEMORY;
  while (m_bindings->count() < field) (void)m_bindings->append(0);  // room reserved above
  (*m_bindings)[field - 1] = (u16)position;
  return ZY_OK;
}

template <typename T>
ZyResult ZytKBTerm::bindConstant(u32 field, T value) {
  const u32 before = m_code ? m_code->count() : 0;
  const u32 bound = m_bindings ? m_bindings->count() : 0;
  const u16 old = field >= 1 && field <= bound ? (*m_bindings)[field - 1] : 0;
  const u32 position = appendConstantLeaf(value);
  if (!m_code || m_code->count() == before) return ZY_E_OUTOFMEMORY;
  const ZyResult result = setBinding(field, position);
  if (ZY_FAILED(result)) {
    // The leaf goes with the binding that could not be stored.
    (void)m_code->resize(before);  // a shrink
    return result;
  }
  const ZyResult rebuilt = rebuild();
  if (ZY_FAILED(rebuilt)) {
    // Bytes not made: the leaf and the binding go, the code as it was.
    (void)m_code->resize(before);  // a shrink
    if (field <= bound)
      (*m_bindings)[field - 1] = old;
    else
      (void)m_bindings->resize(bound);  // a shrink
    return rebuilt;
  }
  return ZY_OK;
}

ZyResult ZytKBTerm::bind(u32 field, s32 value) { return bindConstant(field, value); }
ZyResult ZytKBTerm::bind(u32 field, const char* value) { return bindConstant(field, value); }
ZyResult ZytKBTerm::bind(u32 field, double value) { return bindConstant(field, value); }

ZytKBTermValue::ZytKBTermValue(s32 value) : ZytKBTerm() {
  appendConstantLeaf(value);
  (void)rebuild();  // out of memory raised by it
}
ZytKBTermValue::ZytKBTermValue(u32 value) : ZytKBTerm() {
  appendConstantLeaf((s32)value);
  rebuild();
}
ZytKBTermValue::ZytKBTermValue(float value) : ZytKBTerm() {
  appendConstantLeaf(value);
  (void)rebuild();  // out of memory raised by it
}
ZytKBTermValue::ZytKBTermValue(double value) : ZytKBTerm() {
  appendConstantLeaf(value);
  (void)rebuild();  // out of memory raised by it
}
ZytKBTermValue::ZytKBTermValue(const char* value) : ZytKBTerm() {
  appendConstantLeaf(value);
  (void)rebuild();  // out of memory raised by it
}
