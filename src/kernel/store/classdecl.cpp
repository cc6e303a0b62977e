#include "kernel/store/classdecl.h"

#include <new>

#include <cstring>

#include "kernel/store/generic.h"
#include "kernel/store/jclass.h"
#include "kernel/store/metaobj.h"
#include "maths/bounds.h"
#include "maths/color.h"
#include "maths/matrix.h"
#include "maths/quat.h"
#include "maths/vec.h"
#include "utils/allocator.h"
#include "utils/dlist.h"
#include "utils/vector.h"
#include "utils/kept.h"
#include "utils/result.h"

static_assert((u32)JCF_STATIC_FLAG == (u32)JCF_STATIC && (u32)JCF_TRANSIENT_FLAG == (u32)JCF_TRANSIENT,
              "declarations use the class-file model's member flags");

namespace {

struct ClassDeclTable {
  Utils::Vector<const ClassDecl*> decls;
  // Prototypes live for the whole run; kept here so they stay reachable.
  Utils::Vector<void*> prototypes;
};

ClassDeclTable& declTable() {
  static ClassDeclTable* table = Utils::keptObject<ClassDeclTable>();
  return *table;
}

// False without memory for the member or a part of it.
bool addMember(ZytMetaObject* meta, const char* descriptor, const char* name, u16 flags, bool method) {
  FieldInfo* info = new (std::nothrow) FieldInfo(meta);
  if (!info) return false;
  info->setFlags(flags ? flags : (u16)JCF_PUBLIC);
  const bool named = ZY_SUCCEEDED(info->setName(name));
  const bool described = ZY_SUCCEEDED(info->setDescriptor(descriptor));
  const u32 index = method ? meta->addMethod(info) : meta->addField(info);
  return named && described && index != JavaClass::NO_MEMBER;
}

}  // namespace

u32 classDeclCount() { return declTable().decls.count(); }

const ClassDecl* classDeclAt(u32 i) { return i < classDeclCount() ? declTable().decls[i] : nullptr; }

const ClassDecl* findClassDecl(const char* name) {
  if (!name) return nullptr;
  const ClassDeclTable& table = declTable();
  const String wanted(name);
  for (u32 i = 0; i < table.decls.count(); ++i)
    if (table.decls[i]->name() == wanted) return table.decls[i];
  return nullptr;
}

bool registerClassDecl(const ClassDecl* decl) {
  if (!decl) return true;
  ClassDeclTable& table = declTable();
  for (u32 i = 0; i < table.decls.count(); ++i)
    if (table.decls[i] == decl) return true;
  // Two classes under one stored name are kept, so the build can refuse them.
  if (table.decls.append(decl) < 0) {
    Utils::raiseError(ZY_E_OUTOFMEMORY);
    return false;
  }
  return true;
}

void enterClassDecl(const ClassDecl& decl, ZytOIDRefBase& nativeClassRef) {
  // A class not listed is entered nowhere.
  if (!registerClassDecl(&decl) || !decl.make) return;
  const String name = decl.name();
  if (!registerGenericClass(name, decl.size, decl.alignment, decl.make)) return;
  // The registry keeps a copy of the prototype's bytes; the data block also
  // tells the store to look for the class's description in its volumes.
  void* prototype = decl.newPrototype();
  if (!prototype) return;
  // The list only keeps the prototype reachable for leak checkers: the
  // run holds it either way.
  (void)declTable().prototypes.append(prototype);
  registerStorableClass(nativeClassRef, name, nullptr, prototype, decl.size);
}

ZytOIDRef<> buildClassDescription(const ClassDecl& decl) {
  ZytMetaObject* meta = wholeOrNull(new (std::nothrow) ZytMetaObject());
  if (!meta) return ZytOIDRef<>();
  ZytOIDRef<> ref(meta->record());
  if (ZY_FAILED(describeDeclaredClass(*meta, decl))) return ZytOIDRef<>();
  return ref;
}

ZyResult describeDeclaredClass(ZytMetaObject& description, const ClassDecl& decl) {
  ZytMetaObject* meta = &description;
  // Every step is taken as before; any that found no memory leaves the
  // description short, and it is refused whole.
  const u32 refused = Utils::Allocator::refusedRequests();
  bool whole = true;
  const String name = decl.name();
  whole = ZY_SUCCEEDED(meta->makeEmpty()) && whole;
  whole = ZY_SUCCEEDED(meta->setThisClass(name.cStr())) && whole;
  if (decl.super) whole = ZY_SUCCEEDED(meta->setSuperClass(decl.super)) && whole;
  for (u32 i = 0; i < decl.fieldCount; ++i) {
    const ClassDeclField& f = decl.fields[i];
    whole = addMember(meta, f.descriptor, f.name, f.flags, false) && whole;
  }
  // The walker learns of a virtual table, and of a destructor that arrays
  // of the class must run, from a destructor method.
  if (decl.polymorphic || decl.destructor) {
    String destructor("~");
    destructor += name;
    whole = addMember(meta, "()V", destructor.cStr(), decl.polymorphic ? (u16)JCF_VIRTUAL : (u16)0, true) && whole;
  }
  whole = ZY_SUCCEEDED(meta->toBytes()) && whole;
  if (whole && !Utils::refusedSince(refused)) return ZY_OK;
  return Utils::raiseError(ZY_E_OUTOFMEMORY);
}

// ---- the foundation's stored types --------------------------------------

ZY_DECLARE_EMBEDDED(Vec2f, nullptr, ZY_FIELD("F", x), ZY_FIELD("F", y))
ZY_DECLARE_EMBEDDED(Vec3f, nullptr, ZY_FIELD("F", x), ZY_FIELD("F", y), ZY_FIELD("F", z))
ZY_DECLARE_EMBEDDED(Vec4f, nullptr, ZY_FIELD("F", x), ZY_FIELD("F", y), ZY_FIELD("F", z), ZY_FIELD("F", w))
ZY_DECLARE_EMBEDDED(Quat4f, nullptr, ZY_FIELD("F", x), ZY_FIELD("F", y), ZY_FIELD("F", z), ZY_FIELD("F", w))
ZY_DECLARE_EMBEDDED(Box3f, nullptr, ZY_FIELD("LVec3f;", min), ZY_FIELD("LVec3f;", max))
ZY_DECLARE_EMBEDDED(Sphere, nullptr, ZY_FIELD("LVec3f;", centre), ZY_FIELD("F", radius))
ZY_DECLARE_EMBEDDED(Plane, nullptr, ZY_FIELD("LVec3f;", normal), ZY_FIELD("F", d))
ZY_DECLARE_EMBEDDED(Matrix4, nullptr, ZY_FIELD("i", kind), ZY_FIELD("[16F", m))
ZY_DECLARE_EMBEDDED(Color4b, nullptr, ZY_FIELD("b", r), ZY_FIELD("b", g), ZY_FIELD("b", b), ZY_FIELD("b", a))
ZY_DECLARE_EMBEDDED(OID, nullptr, ZY_FIELD("[3i", words))
ZY_DECLARE_EMBEDDED(OwnedCString, nullptr, ZY_FIELD("i", m_size), ZY_FIELD("*(size)B", m_chars))
