#include "kernel/store/generic.h"

#include <cstring>
#include <new>

#include "kernel/store/dstream.h"
#include "kernel/store/jclink.h"
#include "kernel/store/jdparse.h"
#include "kernel/store/metaobj.h"
#include "kernel/store/nativefit.h"
#include "kernel/store/oididx.h"
#include "kernel/store/storelog.h"
#include "kernel/store/wnminfo.h"
#include "utils/allocator.h"
#include "utils/result.h"
#include "utils/vector.h"
#include "utils/kept.h"

namespace {

const char kSource[] = "oidinfo";

struct GenericTable {
  Utils::Vector<GenericClassInfo*> classes;
};

GenericTable& genericTable() {
  // Kept for the program's life: registrations are never undone.
  static GenericTable* table = Utils::keptObject<GenericTable>();
  return *table;
}

// Objects of a class that has no native counterpart: a storable base with
// the stored fields in the raw bytes after it. No native destructor knows
// those fields, so what the restore made in them is kept in front of the
// object and given back with it.
class ZytGenericObject : public ZytStorable<ZytGenericObject> {
public:
  ZytGenericObject() : ZytStorable<ZytGenericObject>(static_cast<const OID*>(nullptr)) {}
  ~ZytGenericObject() override {
    delete partsOf(this);
    partsOf(this) = nullptr;
  }
  static void* operator new(size_t, u32 total) noexcept {
    u8* block = static_cast<u8*>(::operator new((size_t)total + kPrefix, std::nothrow));
    if (!block) return nullptr;
    *reinterpret_cast<JDRestoredParts**>(block) = nullptr;
    return block + kPrefix;
  }
  static void operator delete(void* p) { release(p); }
  static void operator delete(void* p, u32) { release(p); }

  static JDRestoredParts*& partsOf(ZytGenericObject* object) {
    return *reinterpret_cast<JDRestoredParts**>(reinterpret_cast<u8*>(object) - kPrefix);
  }

private:
  // Keeps the object at the allocator's 16-byte alignment.
  static const size_t kPrefix = 16;
  static void release(void* p) {
    if (p) ::operator delete(static_cast<u8*>(p) - kPrefix);
  }
};

const GenericStorage s_storage = {&genericWrite, &genericRestore};

struct GenericStorageInstaller {
  GenericStorageInstaller() { OIDInfo::setGenericStorage(&s_storage); }
};
const GenericStorageInstaller s_installer;

ZytMetaObject* classOf(OIDInfo& record, StorablePtr& hold) {
  const ZytOIDRefBase& classRef = record.classMeta();
  if (classRef.isNull()) return nullptr;
  classRef.deref(hold);
  return dynamic_cast<ZytMetaObject*>(hold.get());
}

// One value, or a run of them from the walker.
template <typename T>
ZyResult writeValues(DStream& stream, const void* address, s32 count, void (DStream::*one)(T),
                     void (DStream::*run)(const T*, u32)) {
  const T* values = static_cast<const T*>(address);
  if (count > 1)
    (stream.*run)(values, (u32)count);
  else
    (stream.*one)(*values);
  return ZY_OK;
}

template <typename T>
ZyResult readValues(DStream& stream, void* address, s32 count, ZyResult (DStream::*one)(T&),
                    ZyResult (DStream::*run)(T*, u32)) {
  T* values = static_cast<T*>(address);
  return count > 1 ? (stream.*run)(values, (u32)count) : (stream.*one)(*values);
}

}  // namespace

bool registerGenericClass(const String& name, u32 size, u32 alignment, ZytStreamable* (*make)()) {
  if (findGenericClass(name.cStr())) return true;
  auto& classes = genericTable().classes;
  GenericClassInfo* info = new (std::nothrow) GenericClassInfo{name, size, alignment, make};
  if (!info || classes.append(info) < 0) {
    delete info;
    Utils::raiseError(ZY_E_OUTOFMEMORY);
    return false;
  }
  return true;
}

const GenericClassInfo* findGenericClass(const char* name) {
  const GenericTable& table = genericTable();
  for (u32 i = 0; i < table.classes.count(); ++i)
    if (strcmp(table.classes[i]->name.cStr(), name) == 0) return table.classes[i];
  return nullptr;
}

u32 genericClassCount() { return genericTable().classes.count(); }
const GenericClassInfo* genericClassAt(u32 i) {
  return i < genericClassCount() ? genericTable().classes[i] : nullptr;
}

// ---- callbacks ----------------------------------------------------------

ZyResult displaceGenericOp(char code, const char* text, void* address, s32 count, JDContext* context) {
  DStream& stream = context->stream();
  switch (code) {
    case '@':
      stream.writeReference(*static_cast<ZytOIDRefBase*>(address));
      return ZY_OK;
    case 'B':
    case 'b':
      if (count == 1)
        stream.writeUInt8(*static_cast<u8*>(address));
      else
        stream.writeBytes(address, (u32)count);
      return ZY_OK;
    case 'D': return writeValues(stream, address, count, &DStream::writeDouble, &DStream::writeDoubles);
    case 'F': return writeValues(stream, address, count, &DStream::writeFloat, &DStream::writeFloats);
    case 'I':
    case 'i': return writeValues(stream, address, count, &DStream::writeUInt32, &DStream::writeUInt32s);
    case 'J':
    case 'j': stream.writeUInt64(*static_cast<u64*>(address)); return ZY_OK;
    case 'K':
    case 'k': stream.writeWordPair(static_cast<u32*>(address)); return ZY_OK;
    case 'S':
    case 's': return writeValues(stream, address, count, &DStream::writeUInt16, &DStream::writeUInt16s);
    case 'T': {
      const char* s = static_cast<const char*>(address);
      stream.writeBytes(s, (u32)strlen(s) + 1);
      return ZY_OK;
    }
    case 'Z': stream.writeUInt8(*static_cast<bool*>(address) ? 1 : 0); return ZY_OK;
    default:
      ZY_DB_ERROR(kSource, "displaceGenericOp, expect base type code %c", text && *text ? *text : code);
      return Utils::raiseError(ZY_E_FAIL);
  }
}

ZyResult restoreGenericOp(char code, const char* text, void* address, s32 count, JDContext* context) {
  DStream& stream = context->stream();
  switch (code) {
    case '@': {
      ZytOIDRef<> temporary;
      const ZyResult r = stream.readReference(temporary);
      if (ZY_FAILED(r)) return r;
      // The slot holds no counted reference yet.
      ZytOIDRefBase* slot = new (address) ZytOIDRefBase();
      if (context->restored() && !context->restored()->add(JDRestoredParts::REFERENCE, slot))
        return Utils::raiseError(ZY_E_OUTOFMEMORY);
      slot->assign(temporary);
      return ZY_OK;
    }
    case 'B':
    case 'b': {
      // A single value may be stored as one 'B' value.
      if (count == 1 && stream.remaining() && stream.data()[stream.position()] == DStream::TYPE_UINT8)
        return stream.readBytes(address, 1);
      // A stored run must be exactly as long as the field.
      String block;
      const ZyResult r = stream.readString(block);
      if (ZY_FAILED(r)) return r;
      // Without memory (sizing one element) the run is only skipped.
      if (!address) return ZY_OK;
      if (block.length() != (u32)count) {
        ZY_DB_ERROR(kSource, "restoreGenericOp, block of %u bytes for %d", block.length(), (int)count);
        return Utils::raiseError(ZY_E_FAIL);
      }
      memcpy(address, block.cStr(), (size_t)count);
      return ZY_OK;
    }
    case 'D': return readValues(stream, address, count, &DStream::readDouble, &DStream::readDoubles);
    case 'F': return readValues(stream, address, count, &DStream::readFloat, &DStream::readFloats);
    case 'I':
    case 'i': return readValues(stream, address, count, &DStream::readUInt32, &DStream::readUInt32s);
    case 'J':
    case 'j': return stream.readUInt64(*static_cast<u64*>(address));
    case 'K':
    case 'k': return stream.readWordPair(static_cast<u32*>(address));
    case 'S':
    case 's': return readValues(stream, address, count, &DStream::readUInt16, &DStream::readUInt16s);
    case 'T': {
      // count is the room at the address, terminator included.
      String block;
      const ZyResult r = stream.readString(block);
      if (ZY_FAILED(r)) return r;
      const u32 length = (u32)strnlen(block.cStr(), block.length());
      if (count <= 0 || length >= (u32)count) {
        ZY_DB_ERROR(kSource, "restoreGenericOp, type name of %u bytes does not fit", block.length());
        return Utils::raiseError(ZY_E_FAIL);
      }
      memcpy(address, block.cStr(), length);
      static_cast<char*>(address)[length] = '\0';
      return ZY_OK;
    }
    case 'Z': {
      u8 v = 0;
      const ZyResult r = stream.readUInt8(v);
      if (ZY_FAILED(r)) return r;
      *static_cast<bool*>(address) = v != 0;
      return ZY_OK;
    }
    default:
      ZY_DB_ERROR(kSource, "restoreGenericOp, expect base type code %c", text && *text ? *text : code);
      return Utils::raiseError(ZY_E_FAIL);
  }
}

// ---- write and restore --------------------------------------------------

namespace {

// The native class name of a description; false when a request was
// refused since `refused` (a descriptor cut short is not read as a name).
// Made and let go in the order of one expression.
bool nativeClassName(ZytMetaObject* meta, u32 refused, String& out) {
  const String name = meta->className();
  const String descriptor = classDescriptor(name);
  if (Utils::refusedSince(refused)) return false;
  out = trueClassName(descriptor);
  return !Utils::refusedSince(refused);
}

}  // namespace

ZyResult genericWrite(OIDInfo& record, DStream& stream) {
  if (!record.isPersistentClass()) return Utils::raiseError(ZY_E_FAIL);
  StorablePtr instance;
  ZyResult r = record.getInstance(instance);
  if (ZY_FAILED(r)) return r;
  if (instance.isNull()) return Utils::raiseError(ZY_E_FAIL);
  StorablePtr classHold;
  ZytMetaObject* meta = classOf(record, classHold);
  if (!meta) return Utils::raiseError(ZY_E_FAIL);
  // Never read past the object the native class made, nor a pointer where
  // it keeps something else (a name cut short for want of memory would
  // find no native class).
  const u32 refused = Utils::Allocator::refusedRequests();
  String nativeName;
  if (!nativeClassName(meta, refused, nativeName)) return Utils::raiseError(ZY_E_OUTOFMEMORY);
  const GenericClassInfo* info = findGenericClass(nativeName.cStr());
  if (info) {
    r = checkNativeFit(meta, nativeName);
    if (ZY_FAILED(r)) return r;
  }
  JDContext context(stream);
  JDParser walker(meta, instance.get(), &displaceGenericOp, &context);
  if (info) walker.setObjectLimit(info->size);
  return walker.run(true, nullptr);
}

ZytStorableBase* genericRestore(OIDInfo& record, DStream& stream, StoreStartHook startHook,
                                u32* loadSize) {
  StorablePtr classHold;
  ZytMetaObject* meta = classOf(record, classHold);
  if (!meta) return nullptr;
  JDContext context(stream);
  context.setMemoryMode(0);
  context.setStartHook(startHook);
  const u32 start = stream.position();
  // A name cut short for want of memory would find no native class: the
  // object would be restored as a loose one.
  const u32 refused = Utils::Allocator::refusedRequests();
  String nativeName;
  if (!nativeClassName(meta, refused, nativeName)) {
    Utils::raiseError(ZY_E_OUTOFMEMORY);
    return nullptr;
  }
  const GenericClassInfo* info = findGenericClass(nativeName.cStr());
  // Stored values go only where the native class keeps such fields.
  if (info && ZY_FAILED(checkNativeFit(meta, nativeName))) return nullptr;

  u32 size = meta->instanceSize;
  if (size == 0) {
    JDParser measure(meta, nullptr, nullptr, nullptr);
    if (ZY_FAILED(measure.walkClass())) return nullptr;
    // The object starts with the storable base (vtable pointer, count,
    // record): a description without it would lay values over those.
    if (!measure.persistentBase) {
      ZY_DB_ERROR("jdparse", "%s is not a storable class", meta->className().cStr());
      return nullptr;
    }
    if (!measure.fieldSizedArray) meta->instanceSize = measure.offset();
    if (measure.maxAlignment() > meta->instanceAlignment) meta->instanceAlignment = measure.maxAlignment();
    size = meta->instanceSize;
  }
  if (size == 0) {
    // Arrays sized by fields: this object's size comes from its values.
    JDParser measure(meta, nullptr, &restoreGenericOp, &context);
    const ZyResult r = measure.walkClass();
    stream.setPosition(start);
    if (ZY_FAILED(r)) return nullptr;
    size = measure.offset();
  }

  ZytStorableBase* object = nullptr;
  u32 limit = size;
  if (info) {
    if (size > info->size) {
      ZY_DB_WARNING("jdparse", "Object overrun.");
      return nullptr;
    }
    ZytStreamable* made = info->make();
    object = dynamic_cast<ZytStorableBase*>(made);
    if (!object) delete made;
    limit = info->size;
  } else {
    const void* data = nullptr;
    u32 length = 0;
    if (!NativeClassRegistry::instance().findByName(nativeName.cStr(), &data, &length).isNull()) {
      // A native class this layer cannot make (a prototype only, or no
      // known size): restoring over it would be guesswork.
      ZY_DB_ERROR("jdparse", "Unable to locate vTable for %s", nativeName.cStr());
      return nullptr;
    }
    const u32 base = (u32)sizeof(ZytGenericObject);
    const u32 total = size > base ? size : base;
    ZytGenericObject* loose = new (total) ZytGenericObject();
    if (loose) {
      memset(reinterpret_cast<u8*>(loose) + jdStorableBaseDataSize(), 0, total - jdStorableBaseDataSize());
      ZytGenericObject::partsOf(loose) = new (std::nothrow) JDRestoredParts();
      context.setRestored(ZytGenericObject::partsOf(loose));
      // Without the record of its parts nothing could give them back.
      if (!ZytGenericObject::partsOf(loose)) {
        delete loose;
        loose = nullptr;
      }
    }
    object = loose;
    limit = total;
  }
  if (!object) {
    if (Utils::refusedSince(refused)) Utils::raiseError(ZY_E_OUTOFMEMORY);
    return nullptr;
  }

  JDParser walker(meta, object, &restoreGenericOp, &context);
  walker.setObjectLimit(limit);
  walker.setStartHook(startHook);
  u32 pointeeBytes = 0;
  const ZyResult r = walker.run(true, &pointeeBytes);
  if (ZY_FAILED(r)) {
    delete object;
    return nullptr;
  }
  if (loadSize) *loadSize = limit + pointeeBytes;
  return object;
}
