// Class descriptions in class-file form: JavaClass owns the bytes of one
// class file (big-endian), indexes them on load, makes the pool entries,
// members and attributes on demand and rebuilds the bytes after an edit.
#pragma once

#include "kernel/store/oidref.h"
#include "kernel/store/storable.h"
#include "utils/object.h"
#include "utils/types.h"
#include "utils/vector.h"
#include "utils/zstring.h"

class DStream;
class JavaClass;
class Media;

// A counted pointer to a class-file record.
template <typename T>
class JCFPtr {
public:
  JCFPtr() : m_p(nullptr) {}
  explicit JCFPtr(T* p) : m_p(p) {
    if (m_p) m_p->addRef();
  }
  JCFPtr(const JCFPtr& o) : m_p(o.m_p) {
    if (m_p) m_p->addRef();
  }
  template <typename U>
  JCFPtr(const JCFPtr<U>& o) : m_p(o.get()) {
    if (m_p) m_p->addRef();
  }
  ~JCFPtr() { reset(); }
  JCFPtr& operator=(const JCFPtr& o) {
    T* p = o.m_p;
    if (p) p->addRef();
    reset();
    m_p = p;
    return *this;
  }
  void reset() {
    T* p = m_p;
    m_p = nullptr;
    if (p && p->releaseCount() == 0) delete p;
  }
  T* get() const { return m_p; }
  T* operator->() const { return m_p; }
  bool isNull() const { return m_p == nullptr; }
  bool operator==(const JCFPtr& o) const { return m_p == o.m_p; }

private:
  T* m_p;
};

// Member modifiers.
enum : u16 {
  JCF_PUBLIC = 0x0001,
  JCF_PRIVATE = 0x0002,
  JCF_PROTECTED = 0x0004,
  JCF_STATIC = 0x0008,
  JCF_FINAL = 0x0010,
  JCF_VOLATILE = 0x0040,
  JCF_TRANSIENT = 0x0080,
  JCF_CONST = 0x0200,
  JCF_VIRTUAL = 0x0800,
  JCF_PUBLISHED = 0x1000,
  JCF_TYPELINKED = 0x2000,
};

// Constant-pool tags.
enum : u8 {
  JCF_UTF8 = 1,
  JCF_INTEGER = 3,
  JCF_FLOAT = 4,
  JCF_LONG = 5,
  JCF_DOUBLE = 6,
  JCF_CLASS = 7,
  JCF_STRING = 8,
  JCF_FIELDREF = 9,
  JCF_METHODREF = 10,
  JCF_INTERFACE_METHODREF = 11,
  JCF_NAME_AND_TYPE = 12,
};

class JCFInfo : public Utils::Countable {
public:
  explicit JCFInfo(JavaClass* owner) : m_owner(owner) {}
  virtual ~JCFInfo();
  // Reads the record at a position of the owner's bytes; answers the
  // position after it, 0 when the record does not fit or is corrupt.
  virtual u32 parse(u32 position) = 0;
  virtual String toBytes() = 0;
  virtual String text() = 0;
  virtual void internReferences() {}

  JavaClass* owner() const { return m_owner; }
  void setOwner(JavaClass* owner) { m_owner = owner; }

protected:
  JavaClass* m_owner;
};

class CONSTANT_info : public JCFInfo {
public:
  CONSTANT_info(JavaClass* owner, u8 tag) : JCFInfo(owner), m_tag(tag), m_poolIndex(0) {}
  u8 tag() const { return m_tag; }
  u16 poolIndex() const { return m_poolIndex; }
  void setPoolIndex(u16 index) { m_poolIndex = index; }
  void unpool();

  // A new record of a tag; null for an unknown tag.
  static CONSTANT_info* make(JavaClass* owner, u8 tag);
  // Bytes a pool entry of the tag takes after the tag byte itself, given
  // the bytes from the tag on; 0 for an unknown tag or one that does not fit.
  static u32 entrySize(const u8* at, u32 available);

private:
  u8 m_tag;
  u16 m_poolIndex;
};

class CONSTANT_Utf8_info : public CONSTANT_info {
public:
  explicit CONSTANT_Utf8_info(JavaClass* owner, const String& text = String())
      : CONSTANT_info(owner, JCF_UTF8), m_text(text) {}
  u32 parse(u32 position) override;
  String toBytes() override;
  String text() override { return m_text; }
  const String& value() const { return m_text; }

private:
  String m_text;
};

class CONSTANT_Integer_info : public CONSTANT_info {
public:
  explicit CONSTANT_Integer_info(JavaClass* owner) : CONSTANT_info(owner, JCF_INTEGER), m_value(0) {}
  u32 parse(u32 position) override;
  String toBytes() override;
  String text() override;
  s32 value() const { return m_value; }

private:
  s32 m_value;
};

class CONSTANT_Float_info : public CONSTANT_info {
public:
  explicit CONSTANT_Float_info(JavaClass* owner) : CONSTANT_info(owner, JCF_FLOAT), m_value(0) {}
  u32 parse(u32 position) override;
  String toBytes() override;
  String text() override;
  float value() const { return m_value; }

private:
  float m_value;
};

class CONSTANT_Long_info : public CONSTANT_info {
public:
  explicit CONSTANT_Long_info(JavaClass* owner)
      : CONSTANT_info(owner, JCF_LONG), m_low(0), m_high(0) {}
  u32 parse(u32 position) override;
  String toBytes() override;
  String text() override;
  s64 value() const { return (s64)(((u64)m_high << 32) | m_low); }

private:
  u32 m_low;
  u32 m_high;
};

class CONSTANT_Double_info : public CONSTANT_info {
public:
  explicit CONSTANT_Double_info(JavaClass* owner) : CONSTANT_info(owner, JCF_DOUBLE), m_value(0) {}
  u32 parse(u32 position) override;
  String toBytes() override;
  String text() override;
  double value() const { return m_value; }

private:
  double m_value;
};

// Class and String entries: one Utf8 entry.
class CONSTANT_Class_info : public CONSTANT_info {
public:
  explicit CONSTANT_Class_info(JavaClass* owner, u8 tag = JCF_CLASS) : CONSTANT_info(owner, tag) {}
  u32 parse(u32 position) override;
  String toBytes() override;
  String text() override;
  void internReferences() override;
  JCFPtr<CONSTANT_Utf8_info> name;
};

class CONSTANT_String_info : public CONSTANT_Class_info {
public:
  explicit CONSTANT_String_info(JavaClass* owner) : CONSTANT_Class_info(owner, JCF_STRING) {}
};

class CONSTANT_NameAndType_info : public CONSTANT_info {
public:
  explicit CONSTANT_NameAndType_info(JavaClass* owner) : CONSTANT_info(owner, JCF_NAME_AND_TYPE) {}
  u32 parse(u32 position) override;
  String toBytes() override;
  String text() override;
  void internReferences() override;
  JCFPtr<CONSTANT_Utf8_info> name;
  JCFPtr<CONSTANT_Utf8_info> descriptor;
};

class CONSTANT_Ref_info : public CONSTANT_info {
public:
  CONSTANT_Ref_info(JavaClass* owner, u8 tag) : CONSTANT_info(owner, tag) {}
  u32 parse(u32 position) override;
  String toBytes() override;
  String text() override;
  void internReferences() override;
  JCFPtr<CONSTANT_Class_info> classEntry;
  JCFPtr<CONSTANT_NameAndType_info> nameAndType;
};

class CONSTANT_Fieldref_info : public CONSTANT_Ref_info {
public:
  explicit CONSTANT_Fieldref_info(JavaClass* owner) : CONSTANT_Ref_info(owner, JCF_FIELDREF) {}
};
class CONSTANT_Methodref_info : public CONSTANT_Ref_info {
public:
  explicit CONSTANT_Methodref_info(JavaClass* owner) : CONSTANT_Ref_info(owner, JCF_METHODREF) {}
};
class CONSTANT_InterfaceMethodref_info : public CONSTANT_Ref_info {
public:
  explicit CONSTANT_InterfaceMethodref_info(JavaClass* owner)
      : CONSTANT_Ref_info(owner, JCF_INTERFACE_METHODREF) {}
};

class AttribInfo : public JCFInfo {
public:
  explicit AttribInfo(JavaClass* owner) : JCFInfo(owner) {}
  // Attributes are read by the attribute-list reader.
  u32 parse(u32) override { return 0; }
  String toBytes() override;
  String text() override;
  void internReferences() override;

  String nameText() const { return name.isNull() ? String() : name->value(); }
  const String& value() const { return m_value; }
  void setValue(const String& value) { m_value = value; }

  JCFPtr<CONSTANT_Utf8_info> name;

private:
  String m_value;
};

struct AttribOrder {
  static bool less(const JCFPtr<AttribInfo>& a, const JCFPtr<AttribInfo>& b);
  static bool equal(const JCFPtr<AttribInfo>& a, const JCFPtr<AttribInfo>& b);
};

// The attribute list of a class or a member, in name order.
class Attributed {
public:
  String attributeValue(const char* name) const;
  // ZY_OK with the attribute set (existed, when given, tells whether it was
  // there before); out of memory with the list as it was.
  ZyResult setAttribute(const char* name, const String& value, JavaClass* owner, bool* existed = nullptr);
  // Needs no memory, so an edit that could not be finished can be taken
  // back.
  void removeAttribute(const char* name);
  // Out of memory (raised) with the list as it was.
  ZyResult addAttribute(const JCFPtr<AttribInfo>& attribute);
  // Reads count and records at the position; answers the position after
  // them, 0 when they do not fit.
  u32 readAttributes(JavaClass* owner, u32 position);
  String attributesToBytes() const;
  u32 attributeCount() const { return m_attributes.count(); }
  AttribInfo* attribute(u32 i) const { return m_attributes[i].get(); }
  void clearAttributes() { m_attributes.clear(); }

protected:
  // Needs no memory: the name is compared in place.
  s32 findAttribute(const char* name) const;
  Utils::OrderedVector<JCFPtr<AttribInfo>, AttribOrder> m_attributes;
};

class ZytMetaObject;

// A field or a method.
class FieldInfo : public JCFInfo, public Attributed {
public:
  explicit FieldInfo(JavaClass* owner);
  ~FieldInfo() override;
  u32 parse(u32 position) override;
  String toBytes() override;
  String text() override;
  void internReferences() override;

  // Null for an unnamed member.
  const char* name() const { return m_name.isNull() ? nullptr : m_name->value().cStr(); }
  String descriptor() const { return m_descriptor.isNull() ? String() : m_descriptor->value(); }
  // Out of memory, the member as it was, when the text could not be had.
  ZyResult setName(const char* text);
  ZyResult setDescriptor(const char* text);
  u16 flags() const { return m_flags; }
  void setFlags(u16 flags) { m_flags = flags; }
  bool isStatic() const { return (m_flags & JCF_STATIC) != 0; }
  bool isTransient() const { return (m_flags & JCF_TRANSIENT) != 0; }

  bool operator==(const FieldInfo& o) const;

  // The member's flags, name and descriptor, to put back an edit that
  // could not be finished (restore needs no memory).
  struct State {
    u16 flags = 0;
    JCFPtr<CONSTANT_Utf8_info> name;
    JCFPtr<CONSTANT_Utf8_info> descriptor;
    bool operator==(const State& o) const {
      return flags == o.flags && name == o.name && descriptor == o.descriptor;
    }
  };
  State state() const { return State{m_flags, m_name, m_descriptor}; }
  void restore(const State& state);

  // The class description of the embedded object or pointee, cached by
  // the walker.
  ZytMetaObject* cachedClass() const;
  void setCachedClass(ZytStorableBase* meta);

private:
  u16 m_flags;
  JCFPtr<CONSTANT_Utf8_info> m_name;
  JCFPtr<CONSTANT_Utf8_info> m_descriptor;
  StorablePtr m_class;
};

// A lazily made record of the class bytes (a pool slot or a member).
class JCFInfoRef : public ZytStreamable {
public:
  JCFInfoRef() : m_position(0), m_owner(nullptr) {}
  JCFInfoRef(u32 position, JavaClass* owner) : m_position(position), m_owner(owner) {}
  JCFInfoRef(const JCFInfoRef& o)
      : ZytStreamable(), m_position(o.m_position), m_owner(o.m_owner), m_record(o.m_record) {}
  JCFInfoRef& operator=(const JCFInfoRef& o) {
    m_position = o.m_position;
    m_owner = o.m_owner;
    m_record = o.m_record;
    return *this;
  }
  ~JCFInfoRef() override;

  bool operator==(const JCFInfoRef& o) const { return m_record == o.m_record && m_position == o.m_position; }
  u32 position() const { return m_position; }
  void setPosition(u32 position) { m_position = position; }
  const JCFPtr<JCFInfo>& record() const { return m_record; }
  void setRecord(const JCFPtr<JCFInfo>& record) { m_record = record; }
  bool isEmpty() const { return m_position == 0 && m_record.isNull(); }

protected:
  u32 m_position;
  JavaClass* m_owner;
  JCFPtr<JCFInfo> m_record;
};

class JCFConstInfoRef : public JCFInfoRef {
public:
  JCFConstInfoRef() {}
  JCFConstInfoRef(u32 position, JavaClass* owner) : JCFInfoRef(position, owner) {}
  // Makes the record on first use; null for an empty or unknown slot.
  CONSTANT_info* fetch(u16 poolIndex);
};

class JCFFieldInfoRef : public JCFInfoRef {
public:
  JCFFieldInfoRef() {}
  JCFFieldInfoRef(u32 position, JavaClass* owner) : JCFInfoRef(position, owner) {}
  FieldInfo* fetch();
};

class JavaClass : public ZytStorable<JavaClass>, public Attributed {
public:
  JavaClass();
  explicit JavaClass(const OID* id);
  explicit JavaClass(Media& media);
  ~JavaClass() override;

  // Streamable and storable operations.
  ZyResult write(DStream& stream) override;
  ZyResult read(DStream& stream) override;
  const ZytOIDRefBase& nativeClass() override;
  String className() override;
  u32 memorySize() override;
  bool canDisplace() override { return false; }

  virtual void writeExtension(String& buffer);
  virtual ZyResult readExtension(u32 position);

  ZyResult readClass(Media& media);
  ZyResult writeClass(Media& media);
  // Takes a copy of class-file bytes and parses them.
  ZyResult setBytes(const void* data, u32 length);
  // Null when memory ran out for the copy.
  JavaClass* copyInto(JavaClass* target);
  ZyResult makeEmpty();
  // Rebuilds the bytes after an edit; out of memory when they could not be
  // made (the old ones kept, stale) or the parents not listed.
  ZyResult toBytes();

  // Out of memory (the class as it was) when the entry or its name could
  // not be made, or the parents not listed.
  ZyResult setThisClass(const char* name);
  ZyResult setSuperClass(const char* name);
  // The member's index (an equal one's when there is one); NO_MEMBER, the
  // member not added, without memory.
  u32 addField(FieldInfo* field);
  u32 addMethod(FieldInfo* method);

  CONSTANT_Class_info* thisClassEntry();
  CONSTANT_Class_info* superClassEntry();
  String superClassName();
  u32 fieldCount() const { return m_fields.count(); }
  u32 methodCount() const { return m_methods.count(); }
  FieldInfo* field(u32 i);
  FieldInfo* method(u32 i);
  // Lets go of the classes the fields read so far have cached, so that
  // classes naming each other do not keep each other loaded. Needs no
  // memory.
  void forgetCachedClasses();
  u32 poolCount() const;
  u16 accessFlags() const;
  u16 majorVersion() const;
  u16 minorVersion() const;
  u32 poolSlots() const { return m_pool.count(); }

  CONSTANT_info* constantAt(u32 index);
  // As constantAt, but answers null when the slot holds another kind.
  CONSTANT_info* constantOfKind(u32 index, u8 tag);
  template <typename T>
  JCFPtr<T> constantAs(u32 index, u8 tag) {
    return JCFPtr<T>(static_cast<T*>(constantOfKind(index, tag)));
  }
  u16 internConstant(JCFPtr<CONSTANT_info>& slot);
  template <typename T>
  u16 intern(JCFPtr<T>& slot) {
    JCFPtr<CONSTANT_info> s(slot.get());
    const u16 index = internConstant(s);
    slot = JCFPtr<T>(static_cast<T*>(s.get()));
    return index;
  }
  void removeConstant(u32 index);
  // Drops the static fields and the methods a layout does not need; out of
  // memory, nothing dropped, when a member could not be read.
  ZyResult stripToLayout();

  // The parent walks answer out of memory rather than a guess: a class
  // taken to have (or lack) a vtable is laid out one pointer off.
  ZyResult hasVirtualMethods(bool& answer);
  ZyResult introducesVirtualTable(bool& answer);
  bool hasDestructor();
  // The name of the parent at cursor, cursor moved past it; empty after
  // the last. Out of memory when the name could not be read whole.
  ZyResult nextParentName(u32& cursor, String& name);
  String templateName();
  u32 parentCount() const { return m_parents.count(); }
  const char* parent(u32 i) const { return m_parents[i]; }

  bool isStale() const { return (m_flags & STALE) != 0; }
  void markStale() { m_flags |= STALE; }
  const u8* bytes() const { return m_bytes; }
  u32 byteLength() const { return m_length; }
  // The bytes copied into out; out of memory (out as it was) when the copy
  // could not be made whole.
  ZyResult bytesAsString(String& out) const;

  // Bounds-checked big-endian reads of the class bytes.
  bool readU8(u32 position, u8& out) const;
  bool readU16(u32 position, u16& out) const;
  bool readU32(u32 position, u32& out) const;

  // The shared "Object" entry.
  static CONSTANT_Class_info* objectEntry();

  // Finds a parent description through the index that holds this one.
  JavaClass* findParent(const String& name, StorablePtr& hold);

  enum : u32 { STALE = 1 };
  enum : u32 { NO_MEMBER = 0xFFFFFFFFu };

protected:
  ZyResult parse();
  void releaseParsed();
  // As setBytes; with keepOnFailure any failure, not only out of memory,
  // leaves the class as it was.
  ZyResult replaceBytes(const void* data, u32 length, bool keepOnFailure);

private:
  JavaClass(const JavaClass&) = delete;
  JavaClass& operator=(const JavaClass&) = delete;

  ZyResult buildPool();
  ZyResult scanMembers(u32& position, Utils::Vector<JCFFieldInfoRef>& members, u32& end);
  // False without memory (no parent listed).
  bool splitParents();
  // False (nothing removed) when a record could not be made.
  bool compactPool();
  void takeBytes(u8* bytes, u32 length);
  void rescan();
  // What a read of the bytes makes, kept aside while new bytes are read.
  struct Parsed;
  void swapParsed(Parsed& other);

  u8* m_bytes;
  u32 m_length;
  Utils::Vector<JCFConstInfoRef> m_pool;
  u32 m_poolLength;
  Utils::Vector<JCFFieldInfoRef> m_fields;
  Utils::Vector<JCFFieldInfoRef> m_methods;
  Utils::Vector<const char*> m_parents;
  char* m_parentBuffer;
  u32 m_flags;
  JCFPtr<CONSTANT_Class_info> m_thisClass;
  JCFPtr<CONSTANT_Class_info> m_superClass;
  u32 m_fieldsEnd;
  u32 m_methodsEnd;
  u32 m_attributesEnd;
};

// Big-endian appends for the rebuild.
void jcfAppendU8(String& out, u8 v);
void jcfAppendU16(String& out, u16 v);
void jcfAppendU32(String& out, u32 v);
