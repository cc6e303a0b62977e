// Constant fact values and the value classifiers.
#include "kernel/kb/kbconst.h"

#include <new>

#include <string.h>

#include "kernel/kb/concept.h"
#include "kernel/kb/kb.h"
#include "kernel/kb/kbterm.h"
#include "kernel/store/classreg.h"
#include "kernel/store/oidinfo.h"

// A constant and its holder are stored field by field; the holder comes
// back as its own kind.
ZY_DECLARE_ABSTRACT(ZytKBConstValueBase, "LZytStreamable;")
ZY_DECLARE_POINTEE(ZytKBConstValueInt, "LZytKBConstValueBase;", ZY_FIELD("I", value))
ZY_DECLARE_POINTEE(ZytKBConstValueFloat, "LZytKBConstValueBase;", ZY_FIELD("F", value))
ZY_DECLARE_POINTEE(ZytKBConstValueDouble, "LZytKBConstValueBase;", ZY_FIELD("D", value))
ZY_DECLARE_POINTEE(ZytKBConstValueString, "LZytKBConstValueBase;", ZY_FIELD("LOwnedCString;", value))
ZY_DECLARE_STORED(ZytKBConstValue, "LZytStorable<LZytKBConstValue;>;", ZY_FIELD("*LZytKBConstValueBase;", m_holder))

String ZytKBConstValueInt::className() { return storedClassName<ZytKBConstValueInt>(); }
String ZytKBConstValueFloat::className() { return storedClassName<ZytKBConstValueFloat>(); }
String ZytKBConstValueDouble::className() { return storedClassName<ZytKBConstValueDouble>(); }
String ZytKBConstValueString::className() { return storedClassName<ZytKBConstValueString>(); }

// The constant takes the holder over, so the caller must not delete it or give it to a second
// constant.
ZytKBConstValue::ZytKBConstValue(ZytKBConstValueBase* holder) : m_holder(holder) {}

ZytKBConstValue::ZytKBConstValue(const OID* id, ZytKBConstValueBase* holder)
    : ZytStorable<ZytKBConstValue>(id), m_holder(holder) {}

// Each constant deletes its holder here, which is why copy clones the holder rather than sharing
// the pointer.
ZytKBConstValue::~ZytKBConstValue() { delete m_holder; }

const ZytOIDRefBase& ZytKBConstValue::nativeClass() { return nativeClassRefOf<ZytKBConstValue>(); }
String ZytKBConstValue::className() { return storedClassName<ZytKBConstValue>(); }

// Passing the holder already in place keeps it; deleting it first would leave m_holder pointing at
// freed memory. The constant is marked modified even then.
void ZytKBConstValue::setHolder(ZytKBConstValueBase* holder) {
  if (holder != m_holder) delete m_holder;
  m_holder = holder;
  setModified(true);
}

// The kind picks the cast, so a holder class must answer the kind that belongs to it. The caller
// owns the clone; null stands for a null holder, an unknown kind or a lack of memory. A new kind
// needs a case here and in equals, the number readers and text.
ZytKBConstValueBase* ZytKBConstValue::cloneHolder(const ZytKBConstValueBase* holder) {
  if (!holder) return nullptr;
  switch (holder->kind()) {
    case KBCONST_INT:
      return new (std::nothrow) ZytKBConstValueInt(static_cast<const ZytKBConstValueInt*>(holder)->value);
    case KBCONST_FLOAT:
      return new (std::nothrow) ZytKBConstValueFloat(static_cast<const ZytKBConstValueFloat*>(holder)->value);
    case KBCONST_DOUBLE:
      return new (std::nothrow) ZytKBConstValueDouble(static_cast<const ZytKBConstValueDouble*>(holder)->value);
    case KBCONST_STRING: {
      const OwnedCString& text = static_cast<const ZytKBConstValueString*>(holder)->value;
      // The lengths are compared afterwards because the holder can exist without its text: a copy
      // of "abc" that came out empty has length 0 against 3 and is thrown away.
      ZytKBConstValueString* made = new (std::nothrow) ZytKBConstValueString(text.chars());
      // A text that could not be copied is no copy.
      if (made && made->value.length() != text.length()) {
        delete made;
        made = nullptr;
      }
      return made;
    }
    default: return nullptr;
  }
}

// Makes a separate constant around a cloned holder, so that either can be destroyed without
// touching the other. A source without a holder gives null, not an empty constant.
ZytKBConstValue* ZytKBConstValue::copy(const ZytKBConstValue* source) {
  if (!source || !source->m_holder) return nullptr;
  ZytKBConstValueBase* holder = cloneHolder(source->m_holder);
  if (!holder) return nullptr;
  ZytKBConstValue* value = new (std::nothrow) ZytKBConstValue(holder);
  // The holder gets an owner only once the constant is constructed. When that allocation fails,
  // nothing else would free the clone.
  if (!value) delete holder;
  return wholeOrNull(value);
}

// Kinds must match before values are looked at: int 1 and double 1.0 are not equal. A constant
// without a holder equals nothing, not even itself. Floating values follow the language's ==, so
// NaN differs from itself while 0.0 equals -0.0.
bool ZytKBConstValue::equals(const ZytKBConstValue* a, const ZytKBConstValue* b) {
  if (!a || !b || !a->m_holder || !b->m_holder) return false;
  const ZytKBConstValueBase* x = a->m_holder;
  const ZytKBConstValueBase* y = b->m_holder;
  if (x->kind() != y->kind()) return false;
  switch (x->kind()) {
    case KBCONST_INT:
      return static_cast<const ZytKBConstValueInt*>(x)->value == static_cast<const ZytKBConstValueInt*>(y)->value;
    case KBCONST_FLOAT:
      return static_cast<const ZytKBConstValueFloat*>(x)->value ==
             static_cast<const ZytKBConstValueFloat*>(y)->value;
    case KBCONST_DOUBLE:
      return static_cast<const ZytKBConstValueDouble*>(x)->value ==
             static_cast<const ZytKBConstValueDouble*>(y)->value;
    case KBCONST_STRING:
      // Compared as texts: a null and an empty text are both empty.
      return strcmp(static_cast<const ZytKBConstValueString*>(x)->value.cStr(),
                    static_cast<const ZytKBConstValueString*>(y)->value.cStr()) == 0;
    default: return false;
  }
}

// Fractions are cut towards zero: 2.9 gives 2 and -2.9 gives -2. A text is not parsed but reads as
// 0, as does a missing holder, so 0 alone does not tell a number from no number.
s32 ZytKBConstValue::intValue() const {
  if (!m_holder) return 0;
  switch (m_holder->kind()) {
    case KBCONST_INT: return static_cast<const ZytKBConstValueInt*>(m_holder)->value;
    case KBCONST_FLOAT: return (s32) static_cast<const ZytKBConstValueFloat*>(m_holder)->value;
    case KBCONST_DOUBLE: return (s32) static_cast<const ZytKBConstValueDouble*>(m_holder)->value;
    default: return 0;
  }
}

// Large integers and doubles can lose digits here: int 16777217 has no float of its own and reads
// as 16777216.
float ZytKBConstValue::floatValue() const {
  if (!m_holder) return 0.0f;
  switch (m_holder->kind()) {
    case KBCONST_INT: return (float) static_cast<const ZytKBConstValueInt*>(m_holder)->value;
    case KBCONST_FLOAT: return static_cast<const ZytKBConstValueFloat*>(m_holder)->value;
    case KBCONST_DOUBLE: return (float) static_cast<const ZytKBConstValueDouble*>(m_holder)->value;
    default: return 0.0f;
  }
}

// Widening an s32 or a float to double is exact, so of the three number readers this one loses
// nothing.
double ZytKBConstValue::doubleValue() const {
  if (!m_holder) return 0.0;
  switch (m_holder->kind()) {
    case KBCONST_INT: return (double) static_cast<const ZytKBConstValueInt*>(m_holder)->value;
    case KBCONST_FLOAT: return (double) static_cast<const ZytKBConstValueFloat*>(m_holder)->value;
    case KBCONST_DOUBLE: return static_cast<const ZytKBConstValueDouble*>(m_holder)->value;
    default: return 0.0;
  }
}

// An empty result can mean a missing holder, an unknown kind or a text that is itself empty.
String ZytKBConstValue::text() const {
  String out;
  if (!m_holder) return out;
  switch (m_holder->kind()) {
    case KBCONST_INT: out.appendLong(static_cast<const ZytKBConstValueInt*>(m_holder)->value); break;
    case KBCONST_FLOAT: out.appendDouble(static_cast<const ZytKBConstValueFloat*>(m_holder)->value); break;
    case KBCONST_DOUBLE: out.appendDouble(static_cast<const ZytKBConstValueDouble*>(m_holder)->value); break;
    case KBCONST_STRING: out.appendCString(static_cast<const ZytKBConstValueString*>(m_holder)->value.cStr()); break;
    default: break;
  }
  return out;
}

// The argument itself is handed back by reference, so the result lives no longer than the
// argument; do not keep it when a temporary was passed. The same holds for asTerm and asObject.
const ZytOIDRefBase& asConcept(const ZytOIDRefBase& reference) {
  return isConcept(reference) ? reference : ZytOIDRef<>::nullRef();
}

// A term is told by comparing class ids. While the term class has no reference of its own, no
// value counts as a term.
const ZytOIDRefBase& asTerm(const ZytOIDRefBase& reference) {
  if (reference.isNull()) return ZytOIDRef<>::nullRef();
  const ZytOIDRefBase& termClass = nativeClassRefOf<ZytKBTerm>();
  if (termClass.isNull() || !(reference.classOid() == termClass.oid())) return ZytOIDRef<>::nullRef();
  return reference;
}

// Decided by exclusion: whatever is neither null, a concept nor a term is an object, and that
// includes constant values.
const ZytOIDRefBase& asObject(const ZytOIDRefBase& reference) {
  if (reference.isNull() || isConcept(reference) || !asTerm(reference).isNull()) return ZytOIDRef<>::nullRef();
  return reference;
}

String valueText(const ZytOIDRefBase& reference) {
  if (isConcept(reference)) return KnowledgeBase::conceptLabel(reference);
  if (!asObject(reference).isNull()) {
    // The StorablePtr holds the loaded object while its text is read, and must outlive the raw
    // pointer taken from it.
    StorablePtr p;
    reference.deref(p);
    // Only a constant value has a text; any other object reads as empty.
    ZytKBConstValue* value = dynamic_cast<ZytKBConstValue*>(p.get());
    return value ? value->text() : String();
  }
  if (!asTerm(reference).isNull()) {
    StorablePtr p;
    reference.deref(p);
    ZytKBTerm* term = dynamic_cast<ZytKBTerm*>(p.get());
    // A term with the text "a b" gives "(a b)"; one that could not be loaded still gives "()".
    String out("(");
    if (term) out += term->text();
    out.appendChar(')');
    return out;
  }
  // Just a null reference gets this far, since asObject accepts every other value that is no
  // concept and no term.
  return String("NULL reference");
}
