// Class declarations: the one way a native class says how it is stored
// field by field. Beside each such class one declaration names its stored
// name, its parents and its stored fields in stored order, each with its
// descriptor and where the member lies in this host's object. The build
// writes a class file from every declaration; a volume that lacks a class
// description imports it from that file when an object of the class is
// first stored there. The declaration is also what a stored description of
// the class is held to before an object is restored or written by it
// (nativefit.h): it must be complete and exact, which the declaration check
// of each declaring area's tests proves.
//
// Declaring a class, in its .cpp:
//
//   ZY_DECLARE_STORED(ZytPacket, "LZytStorable<LZytPacket;>;",
//                     ZY_FIELD("I", m_size),
//                     ZY_FIELD("J", m_timeStamp),
//                     ZY_FIELD("*(size)B", m_data))
//
// and, in the class, when stored members are private:
//
//   ZY_STORED_CLASS;
//
// ZY_DECLARE_STORED is a top-level stored class (made on restore by its
// constructor taking an OID*, given null, which must leave owned pointers
// null: the restore fills them; ZY_DECLARE_STORED_DEFAULT when its
// registry prototype is made by its default constructor); ZY_DECLARE_POINTEE a polymorphic class
// restored behind a pointer (made by its default constructor);
// ZY_DECLARE_EMBEDDED a struct stored by value or a non-polymorphic pointee;
// ZY_DECLARE_ABSTRACT an abstract base. A stored field is ZY_FIELD (its
// stored name is the member's name without "m_"), ZY_TRANSIENT (room only:
// runtime state; a runtime pointer is "*B"), ZY_STATIC_FIELD (no room) or
// ZY_NAMED_FIELD (a stored name of its own). Declarations go at global
// scope, every field of the class in stored order; parents are "LZytStorable
// <LC;>;" (over ZytStorable<C> or ZytKnowable<C>), "LZytStreamable;" or
// "LBase;" of another declared class. A vector is stored as a count field
// and an owned block ("*(count)X"), grown with StoredArray
// (kernel/store/storedarray.h). The class's className() answers its stored
// name (ZytKnowable does; else the run-time type name is used).
#pragma once

#include <cstddef>
#include <type_traits>

#include "kernel/store/classreg.h"
#include "kernel/store/oidref.h"
#include "kernel/store/storable.h"
#include "utils/types.h"
#include "utils/zstring.h"

class ZytMetaObject;
class ZytStreamable;

struct ClassDeclField {
  const char* descriptor;
  const char* name;
  u16 flags;  // 0, JCF_TRANSIENT or JCF_STATIC
  // Where the member lies in an instance of the declared class; null for a
  // static field.
  u32 (*offset)(const void* instance);
};

enum ClassDeclKind : u8 {
  CLASSDECL_STORED,    // a stored object of its own
  // The same, with a registry prototype made by the default constructor
  // (itself a transient stored object of the running store).
  CLASSDECL_STORED_DEFAULT,
  CLASSDECL_POINTEE,   // polymorphic, owned through a pointer
  CLASSDECL_EMBEDDED,  // by value, or a plain owned record
  CLASSDECL_ABSTRACT,  // a base that is never made itself
};

struct ClassDecl {
  String (*name)();
  const char* super;  // parent descriptors separated by blanks; null: none
  u32 size;
  u32 alignment;
  ClassDeclKind kind;
  bool polymorphic;
  bool destructor;  // a destructor that does work: arrays of it carry a count
  // A new instance and its deletion (null for an abstract class). The
  // pointer is the declared class's own address.
  void* (*newInstance)();
  // The registry's prototype of a class the store makes.
  void* (*newPrototype)();
  void (*deleteInstance)(void* instance);
  // The object a restore fills: the instance above as a streamable.
  ZytStreamable* (*make)();
  const ClassDeclField* fields;
  u32 fieldCount;
};

// Every declaration linked into the program, in registration order; the
// first under a name is the one found.
u32 classDeclCount();
const ClassDecl* classDeclAt(u32 i);
const ClassDecl* findClassDecl(const char* name);
// False, with ZY_E_OUTOFMEMORY raised, without memory to list it.
bool registerClassDecl(const ClassDecl* decl);

// A new transient class description built from a declaration; null
// without memory for it whole.
ZytOIDRef<> buildClassDescription(const ClassDecl& decl);
// The same into an empty description; out of memory when it is not whole.
ZyResult describeDeclaredClass(ZytMetaObject& description, const ClassDecl& decl);

// A field name as stored: the member's name without its "m_".
constexpr const char* storedFieldName(const char* member) {
  return member[0] == 'm' && member[1] == '_' ? member + 2 : member;
}

// The declaration of C, defined by ZY_DECLARE_* beside the class.
template <typename C>
struct StoredClass {
  static const ClassDecl& declaration();
};

template <typename C>
void* newStoredInstance() {
  return static_cast<void*>(new (std::nothrow) C(static_cast<const OID*>(nullptr)));
}
template <typename C>
void* newDefaultInstance() {
  return static_cast<void*>(new (std::nothrow) C());
}
template <typename C>
void deleteDeclaredInstance(void* instance) {
  delete static_cast<C*>(instance);
}
template <typename C>
ZytStreamable* makeStoredInstance() {
  return new (std::nothrow) C(static_cast<const OID*>(nullptr));
}
template <typename C>
ZytStreamable* makeDefaultInstance() {
  return new (std::nothrow) C();
}

template <ClassDeclKind K, typename C>
ClassDecl makeClassDecl(const char* super, const ClassDeclField* fields, u32 count) {
  constexpr bool stored = K == CLASSDECL_STORED || K == CLASSDECL_STORED_DEFAULT;
  static_assert(!stored || (std::is_base_of<ZytStorableBase, C>::value && std::is_constructible<C, const OID*>::value),
                "a stored class is a storable with a constructor taking an OID*");
  static_assert(K != CLASSDECL_POINTEE || (std::is_base_of<ZytStreamable, C>::value &&
                                           std::is_polymorphic<C>::value && std::is_default_constructible<C>::value),
                "a pointee class is a polymorphic streamable with a default constructor");
  static_assert(K != CLASSDECL_ABSTRACT || std::is_abstract<C>::value, "an abstract base is abstract");
  ClassDecl d;
  d.name = &storedClassName<C>;
  d.super = super;
  d.size = (u32)sizeof(C);
  d.alignment = (u32)alignof(C);
  d.kind = K;
  d.polymorphic = std::is_polymorphic<C>::value;
  d.destructor = !std::is_trivially_destructible<C>::value;
  d.newInstance = nullptr;
  d.newPrototype = nullptr;
  d.deleteInstance = nullptr;
  d.make = nullptr;
  d.fields = fields;
  d.fieldCount = count;
  if constexpr (stored) {
    d.newInstance = &newStoredInstance<C>;
    d.deleteInstance = &deleteDeclaredInstance<C>;
    d.make = &makeStoredInstance<C>;
    if constexpr (K == CLASSDECL_STORED_DEFAULT)
      d.newPrototype = &newDefaultInstance<C>;
    else
      d.newPrototype = &newStoredInstance<C>;
  } else if constexpr (K == CLASSDECL_POINTEE) {
    d.newInstance = &newDefaultInstance<C>;
    d.newPrototype = &newDefaultInstance<C>;
    d.deleteInstance = &deleteDeclaredInstance<C>;
    d.make = &makeDefaultInstance<C>;
  } else if constexpr (!std::is_abstract<C>::value && std::is_default_constructible<C>::value) {
    d.newInstance = &newDefaultInstance<C>;
    d.deleteInstance = &deleteDeclaredInstance<C>;
  }
  return d;
}

// Enters a declaration from the declaring unit's static initialiser: into
// the table, and for a class the store makes, into the table of classes
// restored field by field and the native class registry (no factory; the
// prototype's bytes as data).
void enterClassDecl(const ClassDecl& decl, ZytOIDRefBase& nativeClassRef);

template <typename C>
struct ClassDeclRegistrar {
  ClassDeclRegistrar() {
    static int counter = 0;
    if (++counter == 1) enterClassDecl(StoredClass<C>::declaration(), nativeClassRefOf<C>());
  }
};

// Inside a class whose stored members are not public.
#define ZY_STORED_CLASS \
  template <typename>   \
  friend struct StoredClass

#define ZY_DECLARE_CLASS_AS(KIND, C, SUPER, ...)                                                    \
  template <>                                                                                        \
  const ClassDecl& StoredClass<C>::declaration() {                                                   \
    using Self = C;                                                                                  \
    static const ClassDeclField fields[] = {{nullptr, nullptr, 0, nullptr}, __VA_ARGS__};           \
    static const ClassDecl decl =                                                                    \
        makeClassDecl<KIND, C>(SUPER, fields + 1, (u32)(sizeof fields / sizeof fields[0]) - 1);      \
    (void)sizeof(Self);                                                                              \
    return decl;                                                                                     \
  }                                                                                                  \
  namespace {                                                                                        \
  const ClassDeclRegistrar<C> ZY_STORE_CONCAT(s_classDeclRegistrar, __LINE__);                      \
  }

#define ZY_DECLARE_STORED(C, SUPER, ...) ZY_DECLARE_CLASS_AS(CLASSDECL_STORED, C, SUPER, __VA_ARGS__)
#define ZY_DECLARE_STORED_DEFAULT(C, SUPER, ...) \
  ZY_DECLARE_CLASS_AS(CLASSDECL_STORED_DEFAULT, C, SUPER, __VA_ARGS__)
#define ZY_DECLARE_POINTEE(C, SUPER, ...) ZY_DECLARE_CLASS_AS(CLASSDECL_POINTEE, C, SUPER, __VA_ARGS__)
#define ZY_DECLARE_EMBEDDED(C, SUPER, ...) ZY_DECLARE_CLASS_AS(CLASSDECL_EMBEDDED, C, SUPER, __VA_ARGS__)
#define ZY_DECLARE_ABSTRACT(C, SUPER, ...) ZY_DECLARE_CLASS_AS(CLASSDECL_ABSTRACT, C, SUPER, __VA_ARGS__)

#define ZY_MEMBER_OFFSET(MEMBER)                                                            \
  [](const void* o) -> u32 {                                                                \
    const Self* s = static_cast<const Self*>(o);                                            \
    return (u32)(reinterpret_cast<const char*>(&s->MEMBER) - reinterpret_cast<const char*>(s)); \
  }

#define ZY_NAMED_FIELD(DESCRIPTOR, NAME, MEMBER) ClassDeclField{DESCRIPTOR, NAME, 0, ZY_MEMBER_OFFSET(MEMBER)}
#define ZY_FIELD(DESCRIPTOR, MEMBER) ZY_NAMED_FIELD(DESCRIPTOR, storedFieldName(#MEMBER), MEMBER)
#define ZY_TRANSIENT(DESCRIPTOR, MEMBER) \
  ClassDeclField{DESCRIPTOR, storedFieldName(#MEMBER), JCF_TRANSIENT_FLAG, ZY_MEMBER_OFFSET(MEMBER)}
#define ZY_STATIC_FIELD(DESCRIPTOR, NAME) ClassDeclField{DESCRIPTOR, NAME, JCF_STATIC_FLAG, nullptr}

// The member flags of the class-file model (jclass.h), repeated so that a
// declaring unit needs only this header.
enum : u16 { JCF_STATIC_FLAG = 0x0008, JCF_TRANSIENT_FLAG = 0x0080 };
