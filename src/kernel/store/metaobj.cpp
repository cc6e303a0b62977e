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

namespace {

ZytStreamable* makeMetaObject() { return new (std::nothrow) ZytMetaObject(static_cast<const OID*>(nullptr)); }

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

ZyResult descriptorCallback(char code, const char* text, void* address, s32 count,
                            JDContext* context) {
  DescriptorContext* c = static_cast<DescriptorContext*>(context);
  for (s32 i = 0; i < count; ++i) {
    if (code == 'L') {
      c->pending = static_cast<ZytMetaObject*>(address);
      return ZY_OK;
    }
    if (code == '*' || code == '&') {
      c->text.appendChar(code);
      c->pending = nullptr;
      continue;
    }
    if (c->pending) {
      const u32 size = JDParser::storedSize(code);
      const u32 alignment = c->pending->alignment();
      for (u32 p = size; p < alignment; ++p) c->text.appendChar('p');
    }
    c->text.appendChar(text ? text[0] : code);
    c->pending = nullptr;
  }
  return ZY_OK;
}

struct DestructionContext : public JDContext {
  bool mark = false;
};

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

ZytMetaObject::ZytMetaObject(Media& media) : ZytMetaObject() { readClass(media); }

ZytMetaObject::~ZytMetaObject() { m_descriptor = String(); }

const ZytOIDRefBase& ZytMetaObject::nativeClass() { return nativeClassRefOf<ZytMetaObject>(); }

u32 ZytMetaObject::memorySize() {
  return JavaClass::memorySize() + (u32)(sizeof(ZytMetaObject) - sizeof(JavaClass)) +
         m_descriptor.length() + prototypeSize;
}

ZytMetaObject* ZytMetaObject::copyInto(ZytMetaObject* target) {
  if (!target) target = wholeOrNull(new (std::nothrow) ZytMetaObject());
  if (!target) return nullptr;
  JavaClass::copyInto(target);
  return target;
}

const String& ZytMetaObject::descriptor() {
  if (m_metaFlags & DESCRIPTOR_BUILT) return m_descriptor;
  // Set first: a class that embeds itself must not recurse for ever.
  m_metaFlags |= DESCRIPTOR_BUILT;
  DescriptorContext context;
  JDParser walker(this, nullptr, &descriptorCallback, &context);
  walker.reportClasses = true;
  walker.reportPointers = true;
  walker.reportReferences = true;
  OIDIndex* index = record().isNull() ? nullptr : record()->owner();
  JCLoader loader(index);
  // Classes it names land beside the description.
  if (index) loader.setVolume(index->volume());
  if (index) walker.setImportContext(&loader);
  walker.walkClass();
  m_descriptor = context.text;
  return m_descriptor;
}

u32 ZytMetaObject::alignment() {
  if (instanceAlignment) return instanceAlignment;
  u32 result = 1;
  const String& text = descriptor();
  for (u32 i = 0; i < text.length(); ++i) {
    const char c = text.cStr()[i];
    if (c == 'p') continue;
    const u32 a = JDParser::storedAlignment(c);
    if (a > result) result = a;
  }
  instanceAlignment = result;
  return result;
}

void ZytMetaObject::computePointerFlags() {
  if (m_metaFlags & (FLAT | NOT_FLAT)) return;
  if (hasVirtualMethods()) {
    m_metaFlags |= NOT_FLAT;
    return;
  }
  const String& text = descriptor();
  const bool pointers = strpbrk(text.cStr(), "*&p") != nullptr;
  m_metaFlags |= pointers ? NOT_FLAT : FLAT;
}

bool ZytMetaObject::introducesVirtualTable() {
  if (!(m_metaFlags & VTABLE_TESTED)) {
    m_metaFlags |= VTABLE_TESTED;
    if (JavaClass::introducesVirtualTable()) m_metaFlags |= INTRODUCES_VTABLE;
  }
  return (m_metaFlags & INTRODUCES_VTABLE) != 0;
}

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
  CONSTANT_Class_info* entry = thisClassEntry();
  String text = entry ? entry->text() : String();
  if (!hasSignatureAttribute()) {
    text.appendChar('_');
    text += descriptor();
  }
  return text;
}

void ZytMetaObject::signatureId(OID& out) {
  const String text = signatureText();
  OID::fromName(out, text.cStr(), 15);
}

void ZytMetaObject::applySignature() {
  OID id;
  signatureId(id);
  OIDInfo* own = record().record();
  if (!own || own->oid() == id) return;
  // The store's table of records outside volumes is ordered by id.
  ObjectStore* store = ObjectStore::instance();
  const bool listed = store && !own->owner() && store->findInMemory(own->oid()) == own;
  // Listed under the new id first: without memory for that, the old id stays.
  if (listed && !store->addInMemory(id, own)) return;
  if (listed) store->removeInMemory(own);
  own->setOid(id);
}

const JDHostLayout& ZytMetaObject::hostLayout() {
  if (m_layout.known) return m_layout;
  // Marked first so that a class embedding itself by value ends.
  m_layout.known = true;
  JDParser walker(this, nullptr, nullptr, nullptr);
  OIDIndex* index = record().isNull() ? nullptr : record()->owner();
  JCLoader loader(index);
  // Classes it names land beside the description.
  if (index) loader.setVolume(index->volume());
  if (index) walker.setImportContext(&loader);
  walker.walkClass();
  m_layout.size = walker.offset();
  m_layout.dataSize = walker.dataEnd();
  m_layout.alignment = walker.maxAlignment();
  m_layout.plain = walker.plainLayout();
  return m_layout;
}
