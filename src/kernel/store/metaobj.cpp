/*
 * Works out on demand what the store needs to know of a class: the descriptor string of its stored
 * values, its alignment, pointer and virtual table flags, host layout and signature id. JDParser
 * walks supply the descriptor, through a callback, and the host layout; alignment, flatness and
 * signature are then read off the descriptor. Answers are remembered in the object's flags and
 * fields. Work that may run short takes the allocator's refused count first and compares it
 * afterwards, since a string append reports no failure of its own.
 */
#include "kernel/store/metaobj.h"

#include <new>

#include <cstring>

#include "kernel/store/dstream.h"
#include "kernel/store/jcloader.h"
#include "kernel/store/jdparse.h"
#include "kernel/store/oid.h"
#include "kernel/store/oididx.h"
#include "kernel/store/oidinfo.h"
#include "kernel/store/storei.h"
#include "utils/allocator.h"
#include "utils/result.h"

namespace {

ZytStreamable* makeMetaObject() { return new (std::nothrow) ZytMetaObject(static_cast<const OID*>(nullptr)); }

// Registers the class during static initialisation. The counter lets only the first construction
// register, should another registrar ever be made.
struct MetaObjectRegistrar {
  MetaObjectRegistrar() {
    static int counter = 0;
    if (++counter == 1)
      registerStorableClass(nativeClassRefOf<ZytMetaObject>(), String("ZytMetaObject"),
                            &makeMetaObject, nullptr, 0);
  }
};
const MetaObjectRegistrar s_metaObjectRegistrar;

// The descriptor build's context: the text so far and the embedded class
// whose first value is still to come.
class DescriptorContext : public JDContext {
public:
  String text;
  ZytMetaObject* pending = nullptr;
};

// Turns the walk's reports into text, one character per value. An 'L' adds nothing: it only notes
// the embedded class, so that padding can be put before that class's first value. The context must
// be a DescriptorContext, as the cast is unchecked.
ZyResult descriptorCallback(char code, const char* text, void* address, s32 count,
                            JDContext* context) {
  DescriptorContext* c = static_cast<DescriptorContext*>(context);
  for (s32 i = 0; i < count; ++i) {
    if (code == 'L') {
      c->pending = static_cast<ZytMetaObject*>(address);
      return ZY_OK;
    }
    // A character that found no memory ends the walk: a run of a million
    // elements would otherwise ask the heap once for each.
    const u32 before = c->text.length();
    // Pointers and references go in without padding, even as the first value of an embedded class.
    if (code == '*' || code == '&') {
      c->text.appendChar(code);
      c->pending = nullptr;
      if (c->text.length() == before) return ZY_E_OUTOFMEMORY;
      continue;
    }
    u32 padding = 0;
    if (c->pending) {
      // Its alignment comes from its own descriptor, when not known.
      const ZyResult r = c->pending->instanceAlignment ? ZY_OK : c->pending->buildDescriptor();
      if (ZY_FAILED(r)) return r;
      // Pads by the difference between the first value's size and the class's alignment: a 4-byte
      // value in a class aligned to 8 gets four 'p' before its own character, and an 8-byte value
      // gets none.
      const u32 size = JDParser::storedSize(code);
      const u32 alignment = c->pending->alignment();
      for (u32 p = size; p < alignment; ++p, ++padding) c->text.appendChar('p');
    }
    c->text.appendChar(text ? text[0] : code);
    c->pending = nullptr;
    // One length check covers the padding and the value: any append that failed leaves the text
    // shorter than this sum.
    if (c->text.length() != before + padding + 1) return ZY_E_OUTOFMEMORY;
  }
  return ZY_OK;
}

bool refusedSince(u32 refused) { return Utils::refusedSince(refused); }

struct DestructionContext : public JDContext {
  bool mark = false;
};

// The mark is only ever set, never cleared, so one embedded class with a destructor decides the
// answer whatever follows it.
ZyResult destructionCallback(char code, const char*, void* address, s32, JDContext* context) {
  if (code == 'L' && address && static_cast<ZytMetaObject*>(address)->hasDestructor())
    static_cast<DestructionContext*>(context)->mark = true;
  return ZY_OK;
}

}  // namespace

ZytMetaObject::ZytMetaObject()
    : instanceSize(0), instanceAlignment(0), prototype(nullptr), prototypeSize(0),
      prototypeLooked(false), nativeFit(false), m_timeTotal(0), m_metaFlags(0), m_layout() {}

ZytMetaObject::ZytMetaObject(const OID* id)
    : JavaClass(id), instanceSize(0), instanceAlignment(0), prototype(nullptr), prototypeSize(0),
      prototypeLooked(false), nativeFit(false), m_timeTotal(0), m_metaFlags(0), m_layout() {}

// Delegates first so that the flags and remembered answers have their starting values before the
// class is read.
ZytMetaObject::ZytMetaObject(Media& media) : ZytMetaObject() { readClass(media); }

ZytMetaObject::~ZytMetaObject() { m_descriptor = String(); }

const ZytOIDRefBase& ZytMetaObject::nativeClass() { return nativeClassRefOf<ZytMetaObject>(); }

// The size difference covers the fields added to JavaClass; the descriptor text and the prototype
// bytes are counted on top.
u32 ZytMetaObject::memorySize() {
  return JavaClass::memorySize() + (u32)(sizeof(ZytMetaObject) - sizeof(JavaClass)) +
         m_descriptor.length() + prototypeSize;
}

// Hands over the JavaClass part only. Descriptor, flags and layout are not copied here, so a newly
// made copy works them out on first use.
ZytMetaObject* ZytMetaObject::copyInto(ZytMetaObject* target) {
  if (!target) target = wholeOrNull(new (std::nothrow) ZytMetaObject());
  if (!target) return nullptr;
  JavaClass::copyInto(target);
  return target;
}

ZyResult ZytMetaObject::buildDescriptor() {
  // ZY_OK is also the answer while a build is still running further up the call stack, so a nested
  // caller may find the descriptor still empty.
  if (m_metaFlags & (DESCRIPTOR_BUILT | DESCRIPTOR_BUILDING)) return ZY_OK;
  // Marked first: a class that embeds itself must not recurse for ever.
  m_metaFlags |= DESCRIPTOR_BUILDING;
  const u32 refused = Utils::Allocator::refusedRequests();
  DescriptorContext context;
  JDParser walker(this, nullptr, &descriptorCallback, &context);
  walker.reportClasses = true;
  walker.reportPointers = true;
  walker.reportReferences = true;
  // A description without a record or an owner is walked with no import context.
  OIDIndex* index = record().isNull() ? nullptr : record()->owner();
  JCLoader loader(index);
  // Classes it names land beside the description.
  if (index) loader.setVolume(index->volume());
  if (index) walker.setImportContext(&loader);
  const ZyResult r = walker.walkClass();
  // Cleared before the result is looked at, or a build that ran out of memory could never be tried
  // again.
  m_metaFlags &= ~DESCRIPTOR_BUILDING;
  // A text cut short (a class or a character that found no memory) is not
  // the class's.
  if (r == ZY_E_OUTOFMEMORY || refusedSince(refused)) return Utils::raiseError(ZY_E_OUTOFMEMORY);
  m_descriptor = context.text;
  m_metaFlags |= DESCRIPTOR_BUILT;
  return ZY_OK;
}

const String& ZytMetaObject::descriptor() {
  buildDescriptor();
  return m_descriptor;
}

u32 ZytMetaObject::alignment() {
  if (instanceAlignment) return instanceAlignment;
  // The fallback of 1 is not stored in instanceAlignment, so a later call tries again.
  if (ZY_FAILED(buildDescriptor())) return 1;
  u32 result = 1;
  const String& text = descriptor();
  for (u32 i = 0; i < text.length(); ++i) {
    const char c = text.cStr()[i];
    // Padding has no alignment of its own. The result is the largest among the values: 1, 4 and 8
    // give 8, and an empty text gives 1.
    if (c == 'p') continue;
    const u32 a = JDParser::storedAlignment(c);
    if (a > result) result = a;
  }
  instanceAlignment = result;
  return result;
}

// FLAT and NOT_FLAT are two bits so that neither set can mean "not known yet". A failure sets
// neither, and the question stays open.
ZyResult ZytMetaObject::computePointerFlags() {
  if (m_metaFlags & (FLAT | NOT_FLAT)) return ZY_OK;
  bool virtuals = false;
  ZyResult r = hasVirtualMethods(virtuals);
  if (ZY_FAILED(r)) return r;
  if (virtuals) {
    m_metaFlags |= NOT_FLAT;
    return ZY_OK;
  }
  r = buildDescriptor();
  if (ZY_FAILED(r)) return r;
  // A 'p' counts as well: a class with padding in its descriptor is not flat even without
  // pointers.
  const bool pointers = strpbrk(m_descriptor.cStr(), "*&p") != nullptr;
  m_metaFlags |= pointers ? NOT_FLAT : FLAT;
  return ZY_OK;
}

ZyResult ZytMetaObject::introducesVirtualTable(bool& answer) {
  // VTABLE_TESTED tells a remembered "no" from a question not yet asked. On failure neither bit is
  // set and answer is left alone.
  if (!(m_metaFlags & VTABLE_TESTED)) {
    bool introduces = false;
    const ZyResult r = JavaClass::introducesVirtualTable(introduces);
    if (ZY_FAILED(r)) return r;
    m_metaFlags |= VTABLE_TESTED | (introduces ? (u32)INTRODUCES_VTABLE : 0u);
  }
  answer = (m_metaFlags & INTRODUCES_VTABLE) != 0;
  return ZY_OK;
}

// The class's own destructor settles it without a walk; otherwise the embedded classes are
// visited. Nothing is remembered, so each call without an own destructor walks again.
bool ZytMetaObject::needsDestruction() {
  if (hasDestructor()) return true;
  DestructionContext context;
  JDParser walker(this, nullptr, &destructionCallback, &context);
  walker.reportClasses = true;
  walker.walkClass();
  return context.mark;
}

bool ZytMetaObject::hasSignatureAttribute() const { return !attributeValue("signature").isEmpty(); }

String ZytMetaObject::signatureText() {
  const u32 refused = Utils::Allocator::refusedRequests();
  CONSTANT_Class_info* entry = thisClassEntry();
  String text = entry ? entry->text() : String();
  // Without a signature attribute the descriptor becomes part of the name: entry text Foo and
  // descriptor ab give Foo_ab. With the attribute, the entry text stands alone, so the id does not
  // change with the fields.
  if (!hasSignatureAttribute()) {
    text.appendChar('_');
    text += descriptor();
  }
  return refusedSince(refused) ? String() : text;
}

ZyResult ZytMetaObject::signatureId(OID& out) {
  const u32 refused = Utils::Allocator::refusedRequests();
  const String text = signatureText();
  // A text that found no memory would name another class.
  if (refusedSince(refused)) return Utils::raiseError(ZY_E_OUTOFMEMORY);
  OID::fromName(out, text.cStr(), 15);
  return ZY_OK;
}

ZyResult ZytMetaObject::applySignature() {
  OID id;
  const ZyResult r = signatureId(id);
  if (ZY_FAILED(r)) return r;
  OIDInfo* own = record().record();
  // Without a record there is nothing to rename, and an id that already matches needs no change in
  // the table.
  if (!own || own->oid() == id) return ZY_OK;
  // The store's table of records outside volumes is ordered by id.
  ObjectStore* store = ObjectStore::instance();
  // Only a record without an owner is looked for, and the entry found must be this very record,
  // not another one under the same id.
  const bool listed = store && !own->owner() && store->findInMemory(own->oid()) == own;
  // Listed under the new id first: without memory for that, the old id stays.
  if (listed && !store->addInMemory(id, own)) return Utils::raiseError(ZY_E_OUTOFMEMORY);
  // Taken out while the record still carries the old id, because the table's order depends on it;
  // setOid() must come after.
  if (listed) store->removeInMemory(own);
  own->setOid(id);
  return ZY_OK;
}

const JDHostLayout& ZytMetaObject::hostLayout() {
  measureHostLayout();
  return m_layout;
}

ZyResult ZytMetaObject::measureHostLayout() {
  // A nested call during measuring gets ZY_OK with known still false, so the result alone does not
  // prove that the figures are there.
  if (m_layout.known || (m_metaFlags & LAYOUT_MEASURING)) return ZY_OK;
  // Marked first so that a class embedding itself by value ends.
  m_metaFlags |= LAYOUT_MEASURING;
  const u32 refused = Utils::Allocator::refusedRequests();
  // No callback is given: this walk is run for the offsets and alignment the walker keeps itself.
  JDParser walker(this, nullptr, nullptr, nullptr);
  OIDIndex* index = record().isNull() ? nullptr : record()->owner();
  JCLoader loader(index);
  // Classes it names land beside the description.
  if (index) loader.setVolume(index->volume());
  if (index) walker.setImportContext(&loader);
  const ZyResult r = walker.walkClass();
  m_metaFlags &= ~LAYOUT_MEASURING;
  // A walk that ran short measured another class.
  if (r == ZY_E_OUTOFMEMORY || refusedSince(refused)) return Utils::raiseError(ZY_E_OUTOFMEMORY);
  // Stored only after the memory check, so a failed walk leaves the layout as it was. Where double
  // aligns to 8, a double followed by a char has a data size of 9 and a size of 16.
  m_layout.size = walker.offset();
  m_layout.dataSize = walker.dataEnd();
  m_layout.alignment = walker.maxAlignment();
  m_layout.plain = walker.plainLayout();
  m_layout.known = true;
  return ZY_OK;
}
