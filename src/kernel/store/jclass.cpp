/*
 * Holds a class description in the Java class file layout: the raw bytes plus records read from
 * them on demand. parse notes where each pool entry and member lies, and the fetch calls build a
 * record when it is first asked for. Edits work on the records, put new entries into the pool
 * through internConstant and mark the class stale; toBytes then compacts the pool, writes new
 * bytes and lets rescan set the positions to match. Until that is done the bytes still describe
 * the old class, and write, writeClass and copyInto therefore rebuild them first. Running out of
 * memory is found by comparing the allocator's count of refused requests before and after a step,
 * because a String or list may come out short without any other sign.
 */
#include "kernel/store/jclass.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "kernel/store/dstream.h"
#include "kernel/store/metaobj.h"
#include "kernel/store/oididx.h"
#include "kernel/store/oidinfo.h"
#include "kernel/store/ramedia.h"
#include "kernel/store/storelog.h"
#include "utils/allocator.h"
#include "utils/result.h"

ZY_REGISTER_STORABLE(JavaClass)

namespace {

const char kSource[] = "jclass";
const ZyResult kCorrupt = (ZyResult)0x80040004;
// Four bytes of magic, two version numbers and the pool count, two bytes each, come before the
// first pool entry: 4 + 2 + 2 + 2 = 10.
const u32 kPoolStart = 10;
// The largest class file read: a description of a few hundred members is a
// few kilobytes.
const s64 kMaxClassFileBytes = 0x100000;

String numberText(const char* format, double v) {
  char buffer[64];
  snprintf(buffer, sizeof buffer, format, v);
  return String(buffer);
}

// The shared "Object" entry, owned by no class.
struct ObjectEntryHolder {
  ObjectEntryHolder() { make(); }
  // Made before main, or again on use when memory had run out then.
  void make() {
    CONSTANT_Class_info* entry = new (std::nothrow) CONSTANT_Class_info(nullptr);
    CONSTANT_Utf8_info* name = entry ? new (std::nothrow) CONSTANT_Utf8_info(nullptr, String("Object")) : nullptr;
    // Covers both failures: without an entry no name is tried, and deleting a null entry does
    // nothing.
    if (!name) {
      delete entry;
      return;
    }
    entry->name = JCFPtr<CONSTANT_Utf8_info>(name);
    holder = JCFPtr<CONSTANT_Class_info>(entry);
  }
  JCFPtr<CONSTANT_Class_info> holder;
};

// A function-local static is built on first use, so code running before main can ask for the entry
// whatever the order of initialization. The reference below forces that first use at start-up.
ObjectEntryHolder& objectEntryHolder() {
  static ObjectEntryHolder holder;
  return holder;
}
const ObjectEntryHolder& s_objectEntryAtStart = objectEntryHolder();

// Index 0 is never a real entry in the pool, so it stands for a missing reference in the written
// bytes.
u16 indexOf(const CONSTANT_info* entry) { return entry ? entry->poolIndex() : 0; }

// Whether text is the given name. The name is compared through a copy of
// it, a request the heap's figures count; without memory for the copy the
// answer is out of memory, never "another name".
ZyResult isNamed(const String& text, const char* name, bool& same) {
  const String copy(name);
  // The names passed in are not empty, so an empty copy can only mean that its text found no
  // memory.
  if (copy.isEmpty()) return Utils::raiseError(ZY_E_OUTOFMEMORY);
  same = text == copy;
  return ZY_OK;
}

// The native bases have no description of their own to look at.
ZyResult isNativeBaseName(const String& name, bool& native) {
  // Compares the first 11 characters only, so every name beginning with "ZytStorable" counts as
  // native. This test needs no copy, and the second name is tried only when it fails.
  native = strncmp(name.cStr(), "ZytStorable", 11) == 0;
  return native ? ZY_OK : isNamed(name, "ZytStreamable", native);
}

bool refusedSince(u32 refused) { return Utils::refusedSince(refused); }

// A member's name or descriptor replaced by a new entry of text; without
// memory for the entry or its pool slot the member keeps the old one.
ZyResult replaceText(JavaClass* owner, JCFPtr<CONSTANT_Utf8_info>& field, const char* text) {
  const u32 refused = Utils::Allocator::refusedRequests();
  const JCFPtr<CONSTANT_Utf8_info> before = field;
  // intern may replace the new entry with one already in the pool that has the same text, so field
  // can end up shared with other users of that text.
  field = JCFPtr<CONSTANT_Utf8_info>(new (std::nothrow) CONSTANT_Utf8_info(owner, String(text)));
  if (owner) owner->intern(field);
  // The null test alone would miss a text that was cut short or a pool that could not grow; the
  // refusal count catches both.
  if (field.isNull() || refusedSince(refused)) {
    field = before;
    return Utils::raiseError(ZY_E_OUTOFMEMORY);
  }
  if (owner) owner->markStale();
  return ZY_OK;
}

}  // namespace

void jcfAppendU8(String& out, u8 v) { out.appendChar((char)v); }
// High byte first, as class files store numbers: 0x1234 is appended as 0x12, 0x34. The 32-bit form
// builds on this one, high half first.
void jcfAppendU16(String& out, u16 v) {
  jcfAppendU8(out, (u8)(v >> 8));
  jcfAppendU8(out, (u8)v);
}
void jcfAppendU32(String& out, u32 v) {
  jcfAppendU16(out, (u16)(v >> 16));
  jcfAppendU16(out, (u16)v);
}

// ---- records ------------------------------------------------------------

JCFInfo::~JCFInfo() {}

// Makes an empty record of the tag's kind; its contents come later from parse. Null means either
// an unknown tag or no memory, so a caller that must tell them apart has to look at the refusal
// count.
CONSTANT_info* CONSTANT_info::make(JavaClass* owner, u8 tag) {
  switch (tag) {
    case JCF_UTF8: return new (std::nothrow) CONSTANT_Utf8_info(owner);
    case JCF_INTEGER: return new (std::nothrow) CONSTANT_Integer_info(owner);
    case JCF_FLOAT: return new (std::nothrow) CONSTANT_Float_info(owner);
    case JCF_LONG: return new (std::nothrow) CONSTANT_Long_info(owner);
    case JCF_DOUBLE: return new (std::nothrow) CONSTANT_Double_info(owner);
    case JCF_CLASS: return new (std::nothrow) CONSTANT_Class_info(owner);
    case JCF_STRING: return new (std::nothrow) CONSTANT_String_info(owner);
    case JCF_FIELDREF: return new (std::nothrow) CONSTANT_Fieldref_info(owner);
    case JCF_METHODREF: return new (std::nothrow) CONSTANT_Methodref_info(owner);
    case JCF_INTERFACE_METHODREF: return new (std::nothrow) CONSTANT_InterfaceMethodref_info(owner);
    case JCF_NAME_AND_TYPE: return new (std::nothrow) CONSTANT_NameAndType_info(owner);
    default: return nullptr;
  }
}

// The whole size of the entry at a position, tag included, or 0 for an unknown tag or an entry
// that runs past the available bytes. A text of 5 bytes takes 3 + 5 = 8. Since a size never
// exceeds what is available, a walk that adds up these sizes stays within the buffer.
u32 CONSTANT_info::entrySize(const u8* at, u32 available) {
  if (available < 1) return 0;
  u32 size = 0;
  switch (at[0]) {
    case JCF_UTF8:
      if (available < 3) return 0;
      size = 3 + (((u32)at[1] << 8) | at[2]);
      break;
    case JCF_INTEGER:
    case JCF_FLOAT:
    case JCF_FIELDREF:
    case JCF_METHODREF:
    case JCF_INTERFACE_METHODREF:
    case JCF_NAME_AND_TYPE: size = 5; break;
    case JCF_LONG:
    case JCF_DOUBLE: size = 9; break;
    case JCF_CLASS:
    case JCF_STRING: size = 3; break;
    default: return 0;
  }
  return size <= available ? size : 0;
}

void CONSTANT_info::unpool() {
  // One hold left means that only the pool still keeps the entry. The index is copied and cleared
  // before the slot goes, because removing the slot may let go that last hold; nothing touches the
  // entry afterwards.
  if (m_poolIndex && refCount() == 1 && m_owner) {
    const u16 index = m_poolIndex;
    m_poolIndex = 0;
    m_owner->removeConstant(index);
  }
}

// As in the other records, position is that of the tag byte, and the result is the position just
// past the entry, or 0 when the bytes end too soon. The text is copied, so it outlives the class's
// buffer.
u32 CONSTANT_Utf8_info::parse(u32 position) {
  u16 length = 0;
  if (!m_owner->readU16(position + 1, length) || position + 3 + length > m_owner->byteLength())
    return 0;
  m_text = String(reinterpret_cast<const char*>(m_owner->bytes() + position + 3), length);
  return position + 3 + length;
}

String CONSTANT_Utf8_info::toBytes() {
  String out;
  jcfAppendU8(out, JCF_UTF8);
  jcfAppendU16(out, (u16)m_text.length());
  out.appendChars(m_text.cStr(), m_text.length());
  return out;
}

u32 CONSTANT_Integer_info::parse(u32 position) {
  u32 v = 0;
  if (!m_owner->readU32(position + 1, v)) return 0;
  m_value = (s32)v;
  return position + 5;
}
String CONSTANT_Integer_info::toBytes() {
  String out;
  jcfAppendU8(out, JCF_INTEGER);
  jcfAppendU32(out, (u32)m_value);
  return out;
}
String CONSTANT_Integer_info::text() {
  String out;
  out.appendLong(m_value);
  return out;
}

u32 CONSTANT_Float_info::parse(u32 position) {
  u32 v = 0;
  if (!m_owner->readU32(position + 1, v)) return 0;
  // The bits are copied, not converted, so a NaN or a negative zero is written back just as it was
  // read.
  memcpy(&m_value, &v, 4);
  return position + 5;
}
String CONSTANT_Float_info::toBytes() {
  String out;
  u32 v;
  memcpy(&v, &m_value, 4);
  jcfAppendU8(out, JCF_FLOAT);
  jcfAppendU32(out, v);
  return out;
}
String CONSTANT_Float_info::text() { return numberText("%f", m_value); }

u32 CONSTANT_Long_info::parse(u32 position) {
  if (!m_owner->readU32(position + 1, m_high) || !m_owner->readU32(position + 5, m_low)) return 0;
  return position + 9;
}
String CONSTANT_Long_info::toBytes() {
  String out;
  jcfAppendU8(out, JCF_LONG);
  jcfAppendU32(out, m_high);
  jcfAppendU32(out, m_low);
  return out;
}
String CONSTANT_Long_info::text() {
  char buffer[32];
  snprintf(buffer, sizeof buffer, "%lld", (long long)value());
  return String(buffer);
}

u32 CONSTANT_Double_info::parse(u32 position) {
  u32 high = 0, low = 0;
  if (!m_owner->readU32(position + 1, high) || !m_owner->readU32(position + 5, low)) return 0;
  // The high word comes first in the file; the two halves are joined before the bits are copied
  // into the double.
  const u64 bits = ((u64)high << 32) | low;
  memcpy(&m_value, &bits, 8);
  return position + 9;
}
String CONSTANT_Double_info::toBytes() {
  String out;
  u64 bits;
  memcpy(&bits, &m_value, 8);
  jcfAppendU8(out, JCF_DOUBLE);
  jcfAppendU32(out, (u32)(bits >> 32));
  jcfAppendU32(out, (u32)bits);
  return out;
}
String CONSTANT_Double_info::text() { return numberText("%f", m_value); }

u32 CONSTANT_Class_info::parse(u32 position) {
  u16 index = 0;
  if (!m_owner->readU16(position + 1, index)) return 0;
  // Looking up the name may build that entry in turn. An index of 0, out of range or of another
  // kind leaves the name null, and the parse still succeeds: text then answers with an empty
  // string.
  name = m_owner->constantAs<CONSTANT_Utf8_info>(index, JCF_UTF8);
  return position + 3;
}
String CONSTANT_Class_info::toBytes() {
  String out;
  // The tag is asked of the record, so this body also serves a kind derived from it that has the
  // same layout.
  jcfAppendU8(out, tag());
  jcfAppendU16(out, indexOf(name.get()));
  return out;
}
String CONSTANT_Class_info::text() { return name.isNull() ? String() : name->value(); }
// Must run before the entry is written, since toBytes writes the name's pool index and a name
// outside the pool would go out as 0. The name pointer may change to an equal entry already
// pooled.
void CONSTANT_Class_info::internReferences() {
  if (m_owner && !name.isNull()) m_owner->intern(name);
}

u32 CONSTANT_NameAndType_info::parse(u32 position) {
  u16 n = 0, d = 0;
  if (!m_owner->readU16(position + 1, n) || !m_owner->readU16(position + 3, d)) return 0;
  name = m_owner->constantAs<CONSTANT_Utf8_info>(n, JCF_UTF8);
  descriptor = m_owner->constantAs<CONSTANT_Utf8_info>(d, JCF_UTF8);
  return position + 5;
}
String CONSTANT_NameAndType_info::toBytes() {
  String out;
  jcfAppendU8(out, JCF_NAME_AND_TYPE);
  jcfAppendU16(out, indexOf(name.get()));
  jcfAppendU16(out, indexOf(descriptor.get()));
  return out;
}
// The descriptor comes first, then a space, then the name. The space is there even when one of the
// two is missing.
String CONSTANT_NameAndType_info::text() {
  String out = descriptor.isNull() ? String() : descriptor->value();
  out.appendChar(' ');
  if (!name.isNull()) out += name->value();
  return out;
}
void CONSTANT_NameAndType_info::internReferences() {
  if (!m_owner) return;
  if (!name.isNull()) m_owner->intern(name);
  if (!descriptor.isNull()) m_owner->intern(descriptor);
}

u32 CONSTANT_Ref_info::parse(u32 position) {
  u16 c = 0, nt = 0;
  if (!m_owner->readU16(position + 1, c) || !m_owner->readU16(position + 3, nt)) return 0;
  // Both entries are checked for kind, so a reference pointing at the wrong sort of entry gets
  // null there rather than a record cast to the wrong type.
  classEntry = m_owner->constantAs<CONSTANT_Class_info>(c, JCF_CLASS);
  nameAndType = m_owner->constantAs<CONSTANT_NameAndType_info>(nt, JCF_NAME_AND_TYPE);
  return position + 5;
}
String CONSTANT_Ref_info::toBytes() {
  String out;
  jcfAppendU8(out, tag());
  jcfAppendU16(out, indexOf(classEntry.get()));
  jcfAppendU16(out, indexOf(nameAndType.get()));
  return out;
}
String CONSTANT_Ref_info::text() {
  String out = classEntry.isNull() ? String() : classEntry->text();
  out.appendChar(' ');
  if (!nameAndType.isNull()) out += nameAndType->text();
  return out;
}
// Each referenced entry interns its own references when it is pooled, so interning these two
// brings in the class name, member name and descriptor as well.
void CONSTANT_Ref_info::internReferences() {
  if (!m_owner) return;
  if (!classEntry.isNull()) m_owner->intern(classEntry);
  if (!nameAndType.isNull()) m_owner->intern(nameAndType);
}

// ---- attributes ---------------------------------------------------------

String AttribInfo::toBytes() {
  String out;
  // Written as two bytes of name index, four bytes of value length, then the value. readAttributes
  // reads the same order back.
  jcfAppendU16(out, indexOf(name.get()));
  jcfAppendU32(out, m_value.length());
  out.appendChars(m_value.cStr(), m_value.length());
  return out;
}

String AttribInfo::text() {
  String out = nameText();
  if (m_value.isEmpty()) return out;
  out.appendChar(':');
  for (u32 i = 0; i < m_value.length(); ++i) {
    const u8 c = (u8)m_value.cStr()[i];
    // Other bytes become a backslash and two characters, one for each half of the byte, counted up
    // from '0'. Halves above 9 run on into the characters after '9': byte 10 is shown as "\0:" and
    // byte 31 as "\1?".
    if (c >= 32 && c <= 127) {
      out.appendChar((char)c);
    } else {
      out.appendChar('\\');
      out.appendChar((char)('0' + (c >> 4)));
      out.appendChar((char)('0' + (c & 15)));
    }
  }
  return out;
}

void AttribInfo::internReferences() {
  if (m_owner && !name.isNull()) m_owner->intern(name);
}

namespace {
// Orders by unsigned bytes, and a name that is the beginning of another comes first: "ab" before
// "abc". Lengths are passed in, so a zero byte within a name does not end the comparison.
int compareNames(const char* a, u32 aLength, const char* b, u32 bLength) {
  const u32 n = aLength < bLength ? aLength : bLength;
  const int c = memcmp(a, b, n);
  if (c) return c;
  return aLength < bLength ? -1 : (aLength > bLength ? 1 : 0);
}
int compareNames(const String& a, const String& b) {
  return compareNames(a.cStr(), a.length(), b.cStr(), b.length());
}
}  // namespace

// The list is sorted with this order and findAttribute searches it with the same compareNames.
// Changing one without the other would make the binary search miss attributes that are there.
bool AttribOrder::less(const JCFPtr<AttribInfo>& a, const JCFPtr<AttribInfo>& b) {
  return compareNames(a->nameText(), b->nameText()) < 0;
}
bool AttribOrder::equal(const JCFPtr<AttribInfo>& a, const JCFPtr<AttribInfo>& b) {
  return compareNames(a->nameText(), b->nameText()) == 0;
}

s32 Attributed::findAttribute(const char* name) const {
  // Binary search by name over the ordered list, against the name as given:
  // a look-up needs no memory.
  const u32 length = (u32)strlen(name);
  const auto compare = [&](u32 i) {
    const String text = m_attributes[i]->nameText();
    return compareNames(text.cStr(), text.length(), name, length);
  };
  u32 lo = 0, hi = m_attributes.count();
  while (lo < hi) {
    const u32 mid = (lo + hi) / 2;
    const int c = compare(mid);
    if (c == 0) {
      // Several attributes may share a name, and the search can land on any of them. Walking back
      // makes the first one the answer, so reading, setting and removing by name all act on the
      // same attribute.
      u32 first = mid;
      while (first > 0 && compare(first - 1) == 0) --first;
      return (s32)first;
    }
    if (c < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return -1;
}

String Attributed::attributeValue(const char* name) const {
  const s32 i = findAttribute(name);
  return i < 0 ? String() : m_attributes[(u32)i]->value();
}

// Replaces the value of the first attribute of the name, or adds a new one. existed is filled in
// before anything can fail, so it is valid after an error too. The owner may be null; then nothing
// is pooled or marked stale.
ZyResult Attributed::setAttribute(const char* name, const String& value, JavaClass* owner, bool* existed) {
  const s32 i = findAttribute(name);
  if (existed) *existed = i >= 0;
  if (i >= 0) {
    m_attributes[(u32)i]->setValue(value);
    if (owner) owner->markStale();
    return ZY_OK;
  }
  // Counted from before the record is made, so that a name or value cut short is noticed before
  // the attribute goes into the list.
  const u32 refused = Utils::Allocator::refusedRequests();
  JCFPtr<AttribInfo> attribute(new (std::nothrow) AttribInfo(owner));
  if (attribute.isNull()) return Utils::raiseError(ZY_E_OUTOFMEMORY);
  attribute->name = JCFPtr<CONSTANT_Utf8_info>(new (std::nothrow) CONSTANT_Utf8_info(owner, String(name)));
  if (attribute->name.isNull()) return Utils::raiseError(ZY_E_OUTOFMEMORY);
  attribute->setValue(value);
  attribute->internReferences();
  // A name cut short or left out of the pool would be written as another
  // attribute's.
  if (refusedSince(refused) || (owner && attribute->name->poolIndex() == 0) || m_attributes.insert(attribute) < 0)
    return Utils::raiseError(ZY_E_OUTOFMEMORY);
  if (owner) owner->markStale();
  return ZY_OK;
}

// Takes out the first attribute of the name, if there is one. No owner is at hand here, so marking
// the class stale is left to the caller.
void Attributed::removeAttribute(const char* name) {
  const s32 i = findAttribute(name);
  if (i >= 0) m_attributes.removeAt((u32)i);
}

ZyResult Attributed::addAttribute(const JCFPtr<AttribInfo>& attribute) {
  if (attribute.isNull()) return ZY_OK;
  // Pooled before it is listed. Interning can swap the name entry only for one with equal text, so
  // the place in the sorted list is not affected.
  attribute->internReferences();
  if (m_attributes.insert(attribute) < 0) return Utils::raiseError(ZY_E_OUTOFMEMORY);
  return ZY_OK;
}

// Reads the count and then the attributes, returning the position just past the last one, or 0
// when the bytes end too soon or memory runs out. Unlike members, attributes are turned into
// records at once.
u32 Attributed::readAttributes(JavaClass* owner, u32 position) {
  u16 count = 0;
  if (!owner->readU16(position, count)) return 0;
  position += 2;
  for (u16 i = 0; i < count; ++i) {
    u16 nameIndex = 0;
    u32 length = 0;
    if (!owner->readU16(position, nameIndex) || !owner->readU32(position + 2, length)) return 0;
    position += 6;
    // The length was just read from the four bytes before position, so position cannot lie past
    // the end and the subtraction cannot wrap. Comparing this way also avoids adding a huge length
    // to position.
    if (length > owner->byteLength() - position) return 0;
    JCFPtr<AttribInfo> attribute(new (std::nothrow) AttribInfo(owner));
    if (attribute.isNull()) return 0;
    attribute->name = owner->constantAs<CONSTANT_Utf8_info>(nameIndex, JCF_UTF8);
    attribute->setValue(String(reinterpret_cast<const char*>(owner->bytes() + position), length));
    // Attributes of one name stay in the order read, so that the bytes
    // written back read back the same. The caller sees a refusal: a list
    // read short is no list.
    u32 at = 0;
    m_attributes.findPosition(attribute, &at);
    while (at < m_attributes.count() && AttribOrder::equal(m_attributes[at], attribute)) ++at;
    if (!m_attributes.insertAt(attribute, at)) return 0;
    position += length;
  }
  return position;
}

String Attributed::attributesToBytes() const {
  String out;
  jcfAppendU16(out, (u16)m_attributes.count());
  for (u32 i = 0; i < m_attributes.count(); ++i) out += m_attributes[i]->toBytes();
  return out;
}

// ---- members ------------------------------------------------------------

FieldInfo::FieldInfo(JavaClass* owner) : JCFInfo(owner), m_flags(JCF_PUBLIC) {}
FieldInfo::~FieldInfo() {}

// A member is flags, name index, descriptor index and attributes, with the attribute count at
// offset 6. A name index of 0 means a member without a name, and name() is then null; the result
// is that of readAttributes.
u32 FieldInfo::parse(u32 position) {
  u16 n = 0, d = 0;
  if (!m_owner->readU16(position, m_flags) || !m_owner->readU16(position + 2, n) ||
      !m_owner->readU16(position + 4, d))
    return 0;
  m_name = n ? m_owner->constantAs<CONSTANT_Utf8_info>(n, JCF_UTF8) : JCFPtr<CONSTANT_Utf8_info>();
  m_descriptor = m_owner->constantAs<CONSTANT_Utf8_info>(d, JCF_UTF8);
  return readAttributes(m_owner, position + 6);
}

String FieldInfo::toBytes() {
  String out;
  jcfAppendU16(out, m_flags);
  jcfAppendU16(out, indexOf(m_name.get()));
  jcfAppendU16(out, indexOf(m_descriptor.get()));
  out += attributesToBytes();
  return out;
}

String FieldInfo::text() {
  static const struct {
    u16 bit;
    const char* word;
  } kWords[] = {
      {JCF_PUBLIC, "public "},       {JCF_PRIVATE, "private "},   {JCF_PROTECTED, "protected "},
      {JCF_PUBLISHED, "published "}, {JCF_STATIC, "static "},     {JCF_VIRTUAL, "virtual "},
      {JCF_CONST, "const "},         {JCF_FINAL, "final "},       {JCF_VOLATILE, "volatile "},
      {JCF_TRANSIENT, "transient "}, {JCF_TYPELINKED, "typelinked "},
  };
  String out;
  // Words appear in the order of the table, not of the flag bits, followed by descriptor, name and
  // attributes.
  for (const auto& w : kWords)
    if (m_flags & w.bit) out += w.word;
  out += descriptor();
  if (name()) {
    out.appendChar(' ');
    out += name();
  }
  for (u32 i = 0; i < attributeCount(); ++i) {
    out.appendChar(' ');
    out += attribute(i)->text();
  }
  return out;
}

// Covers the member's own two entries only; addMember interns the entries of its attributes
// separately.
void FieldInfo::internReferences() {
  if (!m_owner) return;
  if (!m_name.isNull()) m_owner->intern(m_name);
  if (!m_descriptor.isNull()) m_owner->intern(m_descriptor);
}

ZyResult FieldInfo::setName(const char* text) {
  // Null makes the member nameless, which is not the same as an empty name: it is written as index
  // 0 and compares unequal to any name.
  if (!text) {
    m_name.reset();
    if (m_owner) m_owner->markStale();
    return ZY_OK;
  }
  return replaceText(m_owner, m_name, text);
}

ZyResult FieldInfo::setDescriptor(const char* text) { return replaceText(m_owner, m_descriptor, text ? text : ""); }

void FieldInfo::restore(const State& state) {
  // Puts back saved entries by pointer and makes no new ones, so undoing a change does not fail
  // for want of memory.
  m_flags = state.flags;
  m_name = state.name;
  m_descriptor = state.descriptor;
  if (m_owner) m_owner->markStale();
}

// Names must both be missing or both be equal; the first test makes the strcmp below it safe from
// a null. Attributes are left out, so addMember treats two members that differ only in attributes
// as the same one.
bool FieldInfo::operator==(const FieldInfo& o) const {
  if ((name() == nullptr) != (o.name() == nullptr)) return false;
  if (name() && strcmp(name(), o.name()) != 0) return false;
  return m_flags == o.m_flags && descriptor() == o.descriptor();
}

ZytMetaObject* FieldInfo::cachedClass() const { return m_class.as<ZytMetaObject>(); }

void FieldInfo::setCachedClass(ZytStorableBase* meta) {
  // A class caching itself would never be freed.
  if (meta == m_owner) return;
  m_class = StorablePtr(meta);
}

// ---- lazy references ----------------------------------------------------

JCFInfoRef::~JCFInfoRef() {}

CONSTANT_info* JCFConstInfoRef::fetch(u16 poolIndex) {
  // A record already made is returned as it is. A position of 0 marks a slot with no bytes to
  // read: slot 0, the second slot of a long or double, or an entry added since the bytes were
  // written.
  if (!m_record.isNull()) return static_cast<CONSTANT_info*>(m_record.get());
  if (m_position == 0 || !m_owner) return nullptr;
  u8 tag = 0;
  if (!m_owner->readU8(m_position, tag)) return nullptr;
  // Taken before the record is made, because parse can succeed and still leave a text empty when
  // memory was refused.
  const u32 refused = Utils::Allocator::refusedRequests();
  JCFPtr<CONSTANT_info> record(CONSTANT_info::make(m_owner, tag));
  if (record.isNull()) return nullptr;
  // Set first: a record referring back to its own slot finds it made.
  record->setPoolIndex(poolIndex);
  m_record = JCFPtr<JCFInfo>(record.get());
  // One read short for want of memory (an empty text, a missing entry) is
  // not kept: it is read again on the next use.
  if (record->parse(m_position) == 0 || refusedSince(refused)) {
    m_record.reset();
    return nullptr;
  }
  return record.get();
}

FieldInfo* JCFFieldInfoRef::fetch() {
  if (!m_record.isNull()) return static_cast<FieldInfo*>(m_record.get());
  if (m_position == 0 || !m_owner) return nullptr;
  const u32 refused = Utils::Allocator::refusedRequests();
  JCFPtr<FieldInfo> record(new (std::nothrow) FieldInfo(m_owner));
  // The record is stored only once it has been read whole. Pool entries are stored earlier because
  // others refer to them by slot; nothing refers to a member that way.
  if (record.isNull() || record->parse(m_position) == 0 || refusedSince(refused)) return nullptr;
  m_record = JCFPtr<JCFInfo>(record.get());
  return record.get();
}

// ---- the class ----------------------------------------------------------

JavaClass::JavaClass()
    : m_bytes(nullptr), m_length(0), m_poolLength(0), m_parentBuffer(nullptr), m_flags(0),
      m_fieldsEnd(0), m_methodsEnd(0), m_attributesEnd(0) {}

JavaClass::JavaClass(const OID* id)
    : ZytStorable<JavaClass>(id), m_bytes(nullptr), m_length(0), m_poolLength(0),
      m_parentBuffer(nullptr), m_flags(0), m_fieldsEnd(0), m_methodsEnd(0), m_attributesEnd(0) {}

JavaClass::JavaClass(Media& media) : JavaClass() { readClass(media); }

JavaClass::~JavaClass() {
  releaseParsed();
  m_parents.clear();
  m_methods.clear();
  m_fields.clear();
  m_pool.clear();
  clearAttributes();
}

const ZytOIDRefBase& JavaClass::nativeClass() { return nativeClassRefOf<JavaClass>(); }

String JavaClass::className() {
  CONSTANT_Class_info* entry = thisClassEntry();
  // The entry is null when the index points at something other than a class; the name is then
  // empty.
  return entry ? entry->text() : String();
}

CONSTANT_Class_info* JavaClass::objectEntry() {
  ObjectEntryHolder& h = objectEntryHolder();
  // Tries again when the entry could not be made at start-up. The result can still be null if
  // memory is short now.
  if (!h.holder.get()) h.make();
  return h.holder.get();
}

bool JavaClass::readU8(u32 position, u8& out) const {
  if (position >= m_length) return false;
  out = m_bytes[position];
  return true;
}
// The first test keeps m_length - position from wrapping, and the second needs no sum that could
// overflow. On failure out is left alone, which is why the callers set it to 0 beforehand.
bool JavaClass::readU16(u32 position, u16& out) const {
  if (position > m_length || m_length - position < 2) return false;
  out = (u16)((m_bytes[position] << 8) | m_bytes[position + 1]);
  return true;
}
bool JavaClass::readU32(u32 position, u32& out) const {
  if (position > m_length || m_length - position < 4) return false;
  out = ((u32)m_bytes[position] << 24) | ((u32)m_bytes[position + 1] << 16) |
        ((u32)m_bytes[position + 2] << 8) | m_bytes[position + 3];
  return true;
}

u32 JavaClass::poolCount() const {
  u16 v = 0;
  // Offset 8 holds the pool count. The count includes the unused slot 0 and both slots of each
  // long or double.
  readU16(8, v);
  return v;
}
u16 JavaClass::accessFlags() const {
  u16 v = 0;
  // The flags directly follow the pool; this class, super class and interface count come 2, 4 and
  // 6 bytes after them. These offsets depend on m_poolLength matching the bytes held, not the pool
  // as edited.
  readU16(kPoolStart + m_poolLength, v);
  return v;
}
u16 JavaClass::minorVersion() const {
  u16 v = 0;
  readU16(4, v);
  return v;
}
u16 JavaClass::majorVersion() const {
  u16 v = 0;
  readU16(6, v);
  return v;
}

// Drops the bytes and what is found from them, but leaves the pool, members and attributes alone:
// toBytes relies on that when it swaps in new bytes under existing records.
void JavaClass::releaseParsed() {
  m_thisClass.reset();
  m_superClass.reset();
  // The list holds pointers into m_parentBuffer, so it is emptied before the buffer goes.
  m_parents.clear();
  delete[] m_parentBuffer;
  m_parentBuffer = nullptr;
  delete[] m_bytes;
  m_bytes = nullptr;
  m_length = 0;
}

// Takes over an array made with new[]; the caller must not free it or keep using it as its own.
void JavaClass::takeBytes(u8* bytes, u32 length) {
  delete[] m_bytes;
  m_bytes = bytes;
  m_length = length;
}

ZyResult JavaClass::setBytes(const void* data, u32 length) {
  // The old bytes go before the copy is made, so data must not point into this class's own buffer.
  releaseParsed();
  // An empty input still gets one byte, so that null means only a failed allocation.
  u8* copy = new (std::nothrow) u8[length ? length : 1];
  if (!copy) return Utils::raiseError(ZY_E_OUTOFMEMORY);
  if (length) memcpy(copy, data, length);
  takeBytes(copy, length);
  return parse();
}

ZyResult JavaClass::buildPool() {
  m_pool.clear();
  m_poolLength = 0;
  // Slot 0 is filled with an empty reference so that list positions equal the file's own indexes,
  // which start at 1.
  if (m_pool.append(JCFConstInfoRef()) < 0) return Utils::raiseError(ZY_E_OUTOFMEMORY);
  const u32 count = poolCount();
  if (m_length < kPoolStart) {
    ZY_DB_ERROR(kSource, "buildPool; corrupt tag");
    return Utils::raiseError(kCorrupt);
  }
  u32 position = kPoolStart;
  // Notes where each entry starts and builds no record yet. With a count of 4 and a long at
  // position 10, the long takes slots 1 and 2, and the entry at 10 + 9 = 19 is slot 3.
  for (u32 slot = 1; slot < count; ++slot) {
    const u32 size = CONSTANT_info::entrySize(m_bytes + position, m_length - position);
    if (size == 0) {
      ZY_DB_ERROR(kSource, "buildPool; corrupt tag");
      return Utils::raiseError(kCorrupt);
    }
    // A pool short of an entry would shift every later index.
    if (m_pool.append(JCFConstInfoRef(position, this)) < 0) return Utils::raiseError(ZY_E_OUTOFMEMORY);
    const u8 tag = m_bytes[position];
    if (tag == JCF_LONG || tag == JCF_DOUBLE) {
      // A long or double uses up two indexes. The empty reference holds the second one, so later
      // entries keep the numbers the file refers to them by.
      if (m_pool.append(JCFConstInfoRef()) < 0) return Utils::raiseError(ZY_E_OUTOFMEMORY);
      ++slot;
    }
    position += size;
  }
  m_poolLength = position - kPoolStart;
  return ZY_OK;
}

// Walks over the members, noting only where each starts; fetch reads them later. On success
// position and end both stand just past the last one. Errors are returned without being raised,
// since parse raises them once at its end.
ZyResult JavaClass::scanMembers(u32& position, Utils::Vector<JCFFieldInfoRef>& members, u32& end) {
  u16 count = 0;
  if (!readU16(position, count)) return kCorrupt;
  position += 2;
  for (u16 i = 0; i < count; ++i) {
    // A class short of a member would lay its objects out wrong.
    if (members.append(JCFFieldInfoRef(position, this)) < 0) return ZY_E_OUTOFMEMORY;
    u16 attributes = 0;
    if (!readU16(position + 6, attributes)) return kCorrupt;
    // Flags, name, descriptor and attribute count take 8 bytes; each attribute then adds 6 and its
    // length. A member at 30 with one attribute of 2 bytes puts the next at 30 + 8 + 6 + 2 = 46.
    position += 8;
    for (u16 a = 0; a < attributes; ++a) {
      u32 length = 0;
      // Reading the four length bytes first proves that position + 6 is within the buffer, so the
      // subtraction cannot wrap.
      if (!readU32(position + 2, length) || length > m_length - position - 6) return kCorrupt;
      position += 6 + length;
    }
  }
  end = position;
  return ZY_OK;
}

ZyResult JavaClass::parse() {
  // Whatever finds no memory on the way (a pool entry, a member, an
  // attribute, a parent's name) leaves the class unread rather than short.
  const u32 refused = Utils::Allocator::refusedRequests();
  // Members and attributes hold entries of the old pool, so they are dropped before buildPool
  // empties it.
  m_fields.clear();
  m_methods.clear();
  clearAttributes();
  m_thisClass.reset();
  m_superClass.reset();
  ZyResult r = buildPool();
  if (ZY_FAILED(r)) return Utils::refusedSince(refused) ? ZY_E_OUTOFMEMORY : r;
  // Skips the flags, this class and super class, two bytes each.
  u32 position = kPoolStart + m_poolLength + 6;
  u16 interfaces = 0;
  if (!readU16(position, interfaces)) r = kCorrupt;
  // Interfaces are stepped over and not kept; toBytes writes a count of 0. If the count could not
  // be read it is still 0, and r stops the steps that follow.
  position += 2 + 2u * interfaces;
  if (ZY_SUCCEEDED(r)) r = scanMembers(position, m_fields, m_fieldsEnd);
  if (ZY_SUCCEEDED(r)) r = scanMembers(position, m_methods, m_methodsEnd);
  if (ZY_SUCCEEDED(r)) {
    m_attributesEnd = readAttributes(this, position);
    if (m_attributesEnd == 0) r = kCorrupt;
  }
  if (ZY_SUCCEEDED(r) && !splitParents()) r = ZY_E_OUTOFMEMORY;
  // Kept apart from r: a failure in the extension is reported, but the class read so far stays.
  // Only a refusal of memory there empties the class, through the test that follows.
  const ZyResult e = ZY_SUCCEEDED(r) ? readExtension(m_attributesEnd) : ZY_OK;
  if (Utils::refusedSince(refused)) r = ZY_E_OUTOFMEMORY;
  if (ZY_FAILED(r)) {
    if (r != ZY_E_OUTOFMEMORY) ZY_DB_ERROR(kSource, "class file truncated");
    // No half-read class is left behind: members, parents and attributes are all emptied before
    // the error is raised.
    m_fields.clear();
    m_methods.clear();
    m_parents.clear();
    clearAttributes();
    return Utils::raiseError(r);
  }
  return ZY_FAILED(e) ? e : ZY_OK;
}

bool JavaClass::splitParents() {
  m_parents.clear();
  delete[] m_parentBuffer;
  m_parentBuffer = nullptr;
  // superClassName cannot report an error itself; a count that has moved tells a name lost to lack
  // of memory from one that is empty.
  const u32 refused = Utils::Allocator::refusedRequests();
  const String text = superClassName();
  // An entry that could not be made is no class without parents.
  if (refusedSince(refused)) return false;
  if (text.isEmpty()) return true;
  bool root = false;
  if (ZY_FAILED(isNamed(text, "Object", root))) return false;
  // "Object" is the root and counts as having no parents.
  if (root) return true;
  m_parentBuffer = new (std::nothrow) char[text.length() + 1];
  if (!m_parentBuffer) return false;
  memcpy(m_parentBuffer, text.cStr(), text.length() + 1);
  char* p = m_parentBuffer;
  // Cuts the copied text at its spaces by writing zero bytes over them, and lists a pointer to
  // each piece. "LA; LB;" gives two pieces, "LA;" and "LB;", which keep their first and last
  // characters; nextParentName strips those.
  while (*p) {
    while (*p == ' ') *p++ = '\0';
    if (!*p) break;
    if (m_parents.append(p) < 0) {
      m_parents.clear();
      return false;
    }
    while (*p && *p != ' ') ++p;
  }
  return true;
}

// Builds the record if this is its first use. Null stands for slot 0, an index past the pool, the
// second slot of a long or double, an entry that cannot be read, or no memory.
CONSTANT_info* JavaClass::constantAt(u32 index) {
  if (index == 0 || index >= m_pool.count()) return nullptr;
  return m_pool[index].fetch((u16)index);
}

CONSTANT_info* JavaClass::constantOfKind(u32 index, u8 tag) {
  CONSTANT_info* entry = constantAt(index);
  if (!entry) return nullptr;
  return entry->tag() == tag ? entry : nullptr;
}

CONSTANT_Class_info* JavaClass::thisClassEntry() {
  if (!m_thisClass.isNull()) return m_thisClass.get();
  u16 index = 0;
  // Bytes too short to hold the index, or an index of 0, give the shared "Object" entry. It is not
  // stored in m_thisClass, since it belongs to no pool and toBytes must be able to tell it apart.
  if (!readU16(kPoolStart + m_poolLength + 2, index)) return objectEntry();
  if (index == 0) return objectEntry();
  m_thisClass = constantAs<CONSTANT_Class_info>(index, JCF_CLASS);
  return m_thisClass.get();
}

CONSTANT_Class_info* JavaClass::superClassEntry() {
  if (!m_superClass.isNull()) return m_superClass.get();
  u16 index = 0;
  if (!readU16(kPoolStart + m_poolLength + 4, index) || index == 0) return objectEntry();
  // Keeping the entry here also gives it a second hold, so compactPool does not take it for
  // unused.
  m_superClass = constantAs<CONSTANT_Class_info>(index, JCF_CLASS);
  return m_superClass.get();
}

String JavaClass::superClassName() {
  CONSTANT_Class_info* entry = superClassEntry();
  return entry ? entry->text() : String();
}

FieldInfo* JavaClass::field(u32 i) { return i < m_fields.count() ? m_fields[i].fetch() : nullptr; }
FieldInfo* JavaClass::method(u32 i) { return i < m_methods.count() ? m_methods[i].fetch() : nullptr; }

void JavaClass::forgetCachedClasses() {
  for (u32 i = 0; i < m_fields.count(); ++i) {
    // Looks at the record without fetching it: a field never read has no class cached, and reading
    // it just to clear that would cost memory.
    JCFInfo* read = m_fields[i].record().get();
    if (read) static_cast<FieldInfo*>(read)->setCachedClass(nullptr);
  }
}

// Finds or gives an entry its pool slot and returns the index, or 0 for a null entry or when the
// pool cannot grow. slot is passed by reference because the caller may get another entry back in
// it.
u16 JavaClass::internConstant(JCFPtr<CONSTANT_info>& slot) {
  CONSTANT_info* entry = slot.get();
  if (!entry) return 0;
  // Only texts are shared by content. Two class entries of one name stay separate entries, though
  // both then point to the same text.
  if (entry->tag() == JCF_UTF8) {
    const String& text = static_cast<CONSTANT_Utf8_info*>(entry)->value();
    for (u32 i = 1; i < m_pool.count(); ++i) {
      CONSTANT_info* other = constantAt(i);
      if (other && other != entry && other->tag() == JCF_UTF8 &&
          static_cast<CONSTANT_Utf8_info*>(other)->value() == text) {
        slot = JCFPtr<CONSTANT_info>(other);
        return (u16)i;
      }
    }
  }
  // The index alone proves nothing, as the entry may have come from another class's pool; the slot
  // must hold this very entry.
  if (entry->poolIndex() && entry->poolIndex() < m_pool.count() &&
      m_pool[entry->poolIndex()].record().get() == entry)
    return entry->poolIndex();
  entry->setOwner(this);
  // References are pooled first, so that the entry points at its final, possibly shared, entries.
  // The owner must be set before this, since internReferences does its work through it.
  entry->internReferences();
  // Position 0 says there are no bytes for this entry yet; the record is its only source until
  // rescan fills in a position.
  JCFConstInfoRef ref(0, this);
  ref.setRecord(JCFPtr<JCFInfo>(entry));
  // Without room in the pool the entry stays out of it (index 0).
  if (m_pool.append(ref) < 0) return 0;
  entry->setPoolIndex((u16)(m_pool.count() - 1));
  if ((entry->tag() == JCF_LONG || entry->tag() == JCF_DOUBLE) && m_pool.append(JCFConstInfoRef()) < 0) {
    // Undoes the first slot when the second one finds no room, so that a long or double never
    // stands in the pool with one slot.
    entry->setPoolIndex(0);
    m_pool.removeAt(m_pool.count() - 1);
    return 0;
  }
  setModified(true);
  markStale();
  return entry->poolIndex();
}

void JavaClass::removeConstant(u32 index) {
  if (index == 0 || index >= m_pool.count()) return;
  CONSTANT_info* entry = static_cast<CONSTANT_info*>(m_pool[index].record().get());
  const bool wide = entry && (entry->tag() == JCF_LONG || entry->tag() == JCF_DOUBLE);
  // The empty second slot goes first, while index still names the entry itself.
  if (wide && index + 1 < m_pool.count() && m_pool[index + 1].isEmpty())
    m_pool.removeAt(index + 1);
  m_pool.removeAt(index);
  // Entries after the gap move down and learn their new index: with slot 3 removed, the entry that
  // was in slot 4 answers 3.
  for (u32 i = index; i < m_pool.count(); ++i) {
    CONSTANT_info* later = static_cast<CONSTANT_info*>(m_pool[i].record().get());
    if (later) later->setPoolIndex((u16)i);
  }
}

bool JavaClass::compactPool() {
  const u32 refused = Utils::Allocator::refusedRequests();
  for (u32 i = 0; i < m_fields.count(); ++i) field(i);
  for (u32 i = 0; i < m_methods.count(); ++i) method(i);
  // These two calls also store the entries in m_thisClass and m_superClass, which keeps them from
  // looking unused below.
  thisClassEntry();
  superClassEntry();
  // Every record is made before any slot moves: records still to be made
  // read their references by the old slot numbers. A record that could not
  // be made leaves the pool as it is.
  for (u32 i = 1; i < m_pool.count(); ++i) constantAt(i);
  if (refusedSince(refused)) return false;
  bool removed = true;
  // Dropping an entry can free others it referred to, so passes go on until one removes nothing.
  // If slot 2 is the name of an unused class entry in slot 5, the first pass keeps 2 and drops 5,
  // and the second drops 2.
  while (removed) {
    removed = false;
    for (u32 i = 1; i < m_pool.count();) {
      JCFConstInfoRef& ref = m_pool[i];
      CONSTANT_info* entry = static_cast<CONSTANT_info*>(ref.record().get());
      // Slot 0 and the second slots of longs and doubles have nothing to count and stay;
      // removeConstant takes a second slot along with its entry.
      if (ref.isEmpty()) {
        ++i;
        continue;
      }
      // A count of one is the pool's own hold. An entry that cannot be read has no record and goes
      // too.
      if (!entry || entry->refCount() == 1) {
        // Clearing the index first keeps unpool from removing a slot a second time, when another
        // entry may already have moved into it. i is not advanced, because the next entry has
        // moved into this place.
        if (entry) entry->setPoolIndex(0);
        removeConstant(i);
        setModified(true);
        removed = true;
        continue;
      }
      ++i;
    }
  }
  return true;
}

ZyResult JavaClass::toBytes() {
  // Without memory for a record or for the new bytes the class keeps its
  // old bytes, stale.
  if (!compactPool()) return Utils::raiseError(ZY_E_OUTOFMEMORY);
  const u32 refused = Utils::Allocator::refusedRequests();
  String out;
  // Magic and versions carry over from the old bytes; a class that had none gets the same defaults
  // as makeEmpty.
  if (m_length >= 8)
    out.appendChars(reinterpret_cast<const char*>(m_bytes), 8);
  else {
    jcfAppendU32(out, 0xCAFEBABE);
    jcfAppendU16(out, 3);
    jcfAppendU16(out, 45);
  }
  jcfAppendU16(out, (u16)m_pool.count());
  // All indexes are set before any entry is written, because an entry may refer to one in a later
  // slot.
  for (u32 i = 1; i < m_pool.count(); ++i) {
    CONSTANT_info* entry = static_cast<CONSTANT_info*>(m_pool[i].record().get());
    if (entry) entry->setPoolIndex((u16)i);
  }
  for (u32 i = 1; i < m_pool.count(); ++i) {
    CONSTANT_info* entry = static_cast<CONSTANT_info*>(m_pool[i].record().get());
    if (entry) out += entry->toBytes();
  }
  // Read from the old bytes at the old pool length, so m_bytes and m_poolLength must stay
  // untouched until the new bytes are complete.
  jcfAppendU16(out, accessFlags());
  CONSTANT_Class_info* thisEntry = thisClassEntry();
  CONSTANT_Class_info* superEntry = superClassEntry();
  // The shared "Object" entry has no slot in this pool; 0 is written for it, and thisClassEntry
  // turns 0 back into it.
  jcfAppendU16(out, thisEntry == objectEntry() ? 0 : indexOf(thisEntry));
  jcfAppendU16(out, superEntry == objectEntry() ? 0 : indexOf(superEntry));
  jcfAppendU16(out, 0);
  jcfAppendU16(out, (u16)m_fields.count());
  for (u32 i = 0; i < m_fields.count(); ++i) out += field(i)->toBytes();
  jcfAppendU16(out, (u16)m_methods.count());
  for (u32 i = 0; i < m_methods.count(); ++i) out += method(i)->toBytes();
  out += attributesToBytes();
  writeExtension(out);

  u8* bytes = new (std::nothrow) u8[out.length() ? out.length() : 1];
  // The refusal count covers every append above: text that failed to grow would give short bytes,
  // and the old ones are kept instead.
  if (!bytes || refusedSince(refused)) {
    delete[] bytes;
    return Utils::raiseError(ZY_E_OUTOFMEMORY);
  }
  // releaseParsed lets go of both entries. These holds keep them alive until they are put back,
  // and without them the pool would be their only holder.
  const JCFPtr<CONSTANT_Class_info> keepThis(thisEntry), keepSuper(superEntry);
  releaseParsed();
  memcpy(bytes, out.cStr(), out.length());
  takeBytes(bytes, out.length());
  rescan();
  if (keepThis.get() != objectEntry()) m_thisClass = keepThis;
  if (keepSuper.get() != objectEntry()) m_superClass = keepSuper;
  // The parent list went with the old buffers, so it is made again from the super class entry.
  const bool listed = splitParents();
  m_flags &= ~STALE;
  setModified(true);
  // The bytes are whole; a class whose parents could not be listed is not
  // to be laid out.
  return listed && !refusedSince(refused) ? ZY_OK : Utils::raiseError(ZY_E_OUTOFMEMORY);
}

void JavaClass::rescan() {
  // Positions only: every record is already made.
  u32 position = kPoolStart;
  for (u32 slot = 1; slot < m_pool.count(); ++slot) {
    // Empty slots take up no bytes and keep position 0, so fetch goes on answering null for them.
    if (m_pool[slot].isEmpty()) continue;
    const u32 size = position < m_length ? CONSTANT_info::entrySize(m_bytes + position, m_length - position) : 0;
    m_pool[slot].setPosition(position);
    position += size;
  }
  m_poolLength = position - kPoolStart;
  // Flags, this class, super class and the interface count, which toBytes writes as 0 with no
  // interfaces after it.
  position += 8;
  Utils::Vector<JCFFieldInfoRef>* lists[2] = {&m_fields, &m_methods};
  u32* ends[2] = {&m_fieldsEnd, &m_methodsEnd};
  for (int l = 0; l < 2; ++l) {
    // Steps over the two-byte count before each list.
    position += 2;
    for (u32 i = 0; i < lists[l]->count(); ++i) {
      (*lists[l])[i].setPosition(position);
      FieldInfo* member = (*lists[l])[i].fetch();
      // The size of a member is found by writing it again, so toBytes of a member must give the
      // same length here as when the class was written.
      position += member ? member->toBytes().length() : 0;
    }
    *ends[l] = position;
  }
  m_attributesEnd = position + attributesToBytes().length();
}

// Nothing follows the attributes in a plain class. toBytes calls this last and parse calls
// readExtension with the position just past the attributes, so whatever one appends the other
// finds there.
void JavaClass::writeExtension(String&) {}
ZyResult JavaClass::readExtension(u32) { return ZY_OK; }

ZyResult JavaClass::write(DStream& stream) {
  // Old bytes would not be the class.
  if (isStale()) {
    const ZyResult r = toBytes();
    if (ZY_FAILED(r)) return r;
  }
  stream.writeBytes(m_bytes, m_length);
  return ZY_OK;
}

ZyResult JavaClass::read(DStream& stream) {
  releaseParsed();
  String block;
  const ZyResult r = stream.readString(block);
  if (ZY_FAILED(r)) return r;
  u8* bytes = new (std::nothrow) u8[block.length() ? block.length() : 1];
  if (!bytes) return Utils::raiseError(ZY_E_OUTOFMEMORY);
  memcpy(bytes, block.cStr(), block.length());
  takeBytes(bytes, block.length());
  // A class read short for want of memory is not handed out.
  if (parse() == ZY_E_OUTOFMEMORY) return ZY_E_OUTOFMEMORY;
  // Other parse errors are not passed on: the object is handed out with its members emptied.
  return ZY_OK;
}

ZyResult JavaClass::readClass(Media& media) {
  if (!media.isOpen()) {
    const ZyResult r = media.open(1, 1);
    if (ZY_FAILED(r)) return r;
  }
  const s64 size = media.size();
  // Checked before the size is narrowed to 32 bits further down.
  if (size < 0 || size > 0x7FFFFFFF) {
    ZY_DB_ERROR(kSource, "readClass; media size not supported");
    return Utils::raiseError(kCorrupt);
  }
  // Read whole, so its size is checked first: no class file comes near it.
  if (size > kMaxClassFileBytes) {
    ZY_DB_ERROR(kSource, "readClass; class file %s is %lld bytes, more than the %u a class file may have",
                media.name().cStr(), (long long)size, (unsigned)kMaxClassFileBytes);
    return Utils::raiseError(kCorrupt);
  }
  // A file of size 0 still gets a buffer; parse then turns it down as too short for a header.
  u8* bytes = new (std::nothrow) u8[size ? (u32)size : 1];
  if (!bytes) return Utils::raiseError(ZY_E_OUTOFMEMORY);
  u32 transferred = 0;
  const ZyResult r = size ? media.read(bytes, (u32)size, transferred) : ZY_OK;
  if (ZY_FAILED(r)) {
    delete[] bytes;
    return r;
  }
  // The class keeps its old contents until the new bytes have been read, so a failed read changes
  // nothing.
  releaseParsed();
  takeBytes(bytes, (u32)size);
  return parse();
}

ZyResult JavaClass::writeClass(Media& media) {
  if (isStale()) {
    const ZyResult r = toBytes();
    if (ZY_FAILED(r)) return r;
  }
  if (!media.isOpen()) {
    const ZyResult r = media.open(2, 1);
    if (ZY_FAILED(r)) return r;
  }
  u32 transferred = 0;
  const ZyResult w = media.write(m_bytes, m_length, transferred);
  // The media is closed even after a failed write, and the write's error is the one reported.
  const ZyResult c = media.close();
  return ZY_FAILED(w) ? w : c;
}

JavaClass* JavaClass::copyInto(JavaClass* target) {
  // Without a target a new class is made. The copy goes through the bytes, so stale ones are
  // rebuilt first, and the target parses a buffer of its own and shares no records with this
  // class.
  if (!target) target = wholeOrNull(new (std::nothrow) JavaClass());
  if (!target) return nullptr;
  // Null when memory ran out for the copy.
  if (isStale() && ZY_FAILED(toBytes())) return nullptr;
  if (target->setBytes(m_bytes, m_length) == ZY_E_OUTOFMEMORY) return nullptr;
  target->setModified(true);
  return target;
}

ZyResult JavaClass::makeEmpty() {
  releaseParsed();
  m_fields.clear();
  m_methods.clear();
  clearAttributes();
  // The smallest class: 8 bytes of magic and versions, a pool count, then flags, this class, super
  // class and interface count, then counts of fields, methods and attributes. That is 8 + 2 + 8 +
  // 6 = 24, with everything after the first 8 left at zero.
  u8* bytes = new (std::nothrow) u8[24];
  if (!bytes) return Utils::raiseError(ZY_E_OUTOFMEMORY);
  memset(bytes, 0, 24);
  const u8 head[8] = {0xCA, 0xFE, 0xBA, 0xBE, 0, 3, 0, 45};
  memcpy(bytes, head, 8);
  takeBytes(bytes, 24);
  m_pool.clear();
  // The pool has its slot 0 even when empty, so the first entry interned gets index 1.
  const bool pooled = m_pool.append(JCFConstInfoRef()) >= 0;
  m_poolLength = 0;
  m_fieldsEnd = m_methodsEnd = 20;
  m_attributesEnd = 24;
  return pooled ? ZY_OK : Utils::raiseError(ZY_E_OUTOFMEMORY);
}

namespace {
// A class entry of the name, in the class's pool; null without memory for
// any part of it.
JCFPtr<CONSTANT_Class_info> namedClassEntry(JavaClass* owner, const char* name) {
  const u32 refused = Utils::Allocator::refusedRequests();
  JCFPtr<CONSTANT_Class_info> entry(new (std::nothrow) CONSTANT_Class_info(owner));
  if (entry.isNull()) return entry;
  entry->name = JCFPtr<CONSTANT_Utf8_info>(new (std::nothrow) CONSTANT_Utf8_info(owner, String(name)));
  // Pools the name along with the entry. If either fails, the caller gets null, and a leftover
  // entry held by no one is dropped by compactPool.
  const u16 index = owner->intern(entry);
  if (entry->name.isNull() || index == 0 || refusedSince(refused)) return JCFPtr<CONSTANT_Class_info>();
  return entry;
}
}  // namespace

ZyResult JavaClass::setThisClass(const char* name) {
  const JCFPtr<CONSTANT_Class_info> entry = namedClassEntry(this, name);
  if (entry.isNull()) return Utils::raiseError(ZY_E_OUTOFMEMORY);
  // No need to mark the class stale here: a class entry is never shared by name, so intern has
  // just added a slot and done it.
  m_thisClass = entry;
  return ZY_OK;
}

// One name can list several parents, separated by spaces, as in "LA; LB;". splitParents and
// nextParentName both read it that way.
ZyResult JavaClass::setSuperClass(const char* name) {
  const JCFPtr<CONSTANT_Class_info> entry = namedClassEntry(this, name);
  if (entry.isNull()) return Utils::raiseError(ZY_E_OUTOFMEMORY);
  // Null if the old entry had not been looked up; putting null back is enough, since
  // superClassEntry then finds it from the bytes again.
  const JCFPtr<CONSTANT_Class_info> before = m_superClass;
  m_superClass = entry;
  if (splitParents()) return ZY_OK;
  // The old parents again (listed anew: their list is gone).
  m_superClass = before;
  splitParents();
  return Utils::raiseError(ZY_E_OUTOFMEMORY);
}

namespace {
u32 addMember(JavaClass* owner, Utils::Vector<JCFFieldInfoRef>& members, FieldInfo* member) {
  // Holds the member for the length of the call. When it is not added, this may be its last hold,
  // so callers should go on with the returned index and not with their pointer.
  JCFPtr<FieldInfo> hold(member);
  const u32 refused = Utils::Allocator::refusedRequests();
  for (u32 i = 0; i < members.count(); ++i) {
    FieldInfo* existing = members[i].fetch();
    // An equal member wins over the new one, and the new one's attributes are not carried over to
    // it.
    if (existing && *existing == *member) return i;
  }
  // A member not read may be the same one.
  if (refusedSince(refused)) return JavaClass::NO_MEMBER;
  // The owner comes first, because internReferences does nothing without one.
  member->setOwner(owner);
  member->internReferences();
  for (u32 a = 0; a < member->attributeCount(); ++a) {
    member->attribute(a)->setOwner(owner);
    member->attribute(a)->internReferences();
  }
  JCFFieldInfoRef ref(0, owner);
  ref.setRecord(JCFPtr<JCFInfo>(member));
  if (refusedSince(refused) || members.append(ref) < 0) return JavaClass::NO_MEMBER;
  owner->setModified(true);
  owner->markStale();
  return members.count() - 1;
}
}  // namespace

u32 JavaClass::addField(FieldInfo* field) { return addMember(this, m_fields, field); }
u32 JavaClass::addMethod(FieldInfo* method) { return addMember(this, m_methods, method); }

ZyResult JavaClass::stripToLayout() {
  // Every member read first: one that could not be read is no member to
  // drop.
  const u32 refused = Utils::Allocator::refusedRequests();
  for (u32 i = 0; i < m_methods.count(); ++i) method(i);
  for (u32 i = 0; i < m_fields.count(); ++i) field(i);
  if (refusedSince(refused)) return Utils::raiseError(ZY_E_OUTOFMEMORY);
  // Keeps destructors and the first virtual method. That one is enough for hasVirtualMethods and
  // introducesVirtualTable to answer as before, and hasDestructor still finds its '~'.
  bool keptVirtual = false;
  for (u32 i = 0; i < m_methods.count();) {
    FieldInfo* m = method(i);
    const bool destructor = m && m->name() && m->name()[0] == '~';
    const bool firstVirtual = m && (m->flags() & JCF_VIRTUAL) && !keptVirtual;
    // A virtual destructor counts as the first virtual too: of virtual ~A and then virtual f, only
    // ~A stays, while in the opposite order both do.
    if (firstVirtual) keptVirtual = true;
    if (destructor || firstVirtual) {
      ++i;
      continue;
    }
    m_methods.removeAt(i);
    setModified(true);
    markStale();
  }
  for (u32 i = 0; i < m_fields.count();) {
    FieldInfo* f = field(i);
    // Static fields take no room in an object. The others keep their order, which a layout depends
    // on.
    if (f && f->isStatic()) {
      m_fields.removeAt(i);
      setModified(true);
      markStale();
    } else {
      ++i;
    }
  }
  return ZY_OK;
}

// hold keeps the parent alive, so the returned pointer is good only as long as hold is. Null
// covers a class without a record or owning index, an unknown name, and an object that is not a
// JavaClass.
JavaClass* JavaClass::findParent(const String& name, StorablePtr& hold) {
  OIDIndex* index = record().isNull() ? nullptr : record()->owner();
  if (!index) return nullptr;
  const ZytOIDRef<> ref = index->findByName(name);
  if (ref.isNull()) return nullptr;
  ref.deref(hold);
  return dynamic_cast<JavaClass*>(hold.get());
}

// Looks at the class's own methods first, then goes through the parents in order, each asking its
// own parents in turn. answer is meaningful only when the result is a success.
ZyResult JavaClass::hasVirtualMethods(bool& answer) {
  answer = false;
  const u32 refused = Utils::Allocator::refusedRequests();
  for (u32 i = 0; i < m_methods.count(); ++i) {
    FieldInfo* m = method(i);
    if (m && (m->flags() & JCF_VIRTUAL)) {
      answer = true;
      return ZY_OK;
    }
  }
  // A method that could not be read may be the virtual one.
  if (refusedSince(refused)) return Utils::raiseError(ZY_E_OUTOFMEMORY);
  u32 cursor = 0;
  String name;
  for (;;) {
    ZyResult r = nextParentName(cursor, name);
    // An empty name marks the end of the parents, and answer is still false at that point.
    if (ZY_FAILED(r) || name.isEmpty()) return r;
    bool native = false;
    r = isNativeBaseName(name, native);
    if (ZY_FAILED(r)) return r;
    if (native) continue;
    StorablePtr hold;
    JavaClass* parent = findParent(name, hold);
    if (!parent) {
      // A look-up that failed for want of memory must not pass for an unknown parent; a parent
      // that really is unknown is logged and counts as having no virtual methods.
      if (refusedSince(refused)) return Utils::raiseError(ZY_E_OUTOFMEMORY);
      ZY_DB_WARNING(kSource, "Can't locate meta class for parent: %s", name.cStr());
      continue;
    }
    // A class naming itself as parent would otherwise recurse without end.
    if (parent == this) continue;
    r = parent->hasVirtualMethods(answer);
    if (ZY_FAILED(r) || answer) return r;
  }
}

// True only when the class has a virtual method of its own and none of its parents brings a table
// already.
ZyResult JavaClass::introducesVirtualTable(bool& answer) {
  answer = false;
  const u32 refused = Utils::Allocator::refusedRequests();
  bool virtualMethod = false;
  for (u32 i = 0; i < m_methods.count() && !virtualMethod; ++i) {
    FieldInfo* m = method(i);
    virtualMethod = m && (m->flags() & JCF_VIRTUAL);
  }
  if (refusedSince(refused)) return Utils::raiseError(ZY_E_OUTOFMEMORY);
  if (!virtualMethod) return ZY_OK;
  u32 cursor = 0;
  String name;
  for (;;) {
    ZyResult r = nextParentName(cursor, name);
    if (ZY_FAILED(r)) return r;
    if (name.isEmpty()) break;
    bool native = false;
    r = isNativeBaseName(name, native);
    // A native base counts as having a table, so the answer stays false.
    if (ZY_FAILED(r) || native) return r;
    StorablePtr hold;
    JavaClass* parent = findParent(name, hold);
    if (!parent) {
      if (refusedSince(refused)) return Utils::raiseError(ZY_E_OUTOFMEMORY);
      ZY_DB_WARNING(kSource, "Can't locate meta class for parent: %s", name.cStr());
      continue;
    }
    if (parent == this) continue;
    bool inherited = false;
    r = parent->hasVirtualMethods(inherited);
    if (ZY_FAILED(r) || inherited) return r;
  }
  answer = true;
  return ZY_OK;
}

bool JavaClass::hasDestructor() {
  for (u32 i = 0; i < m_methods.count(); ++i) {
    FieldInfo* m = method(i);
    if (m && m->name() && m->name()[0] == '~') return true;
  }
  return false;
}

// Gives the parents one at a time. cursor starts at 0 and is moved past each name; an empty name
// with a success result means there are no more.
ZyResult JavaClass::nextParentName(u32& cursor, String& name) {
  // The name before is let go only once the next is made (the heap's
  // figures count the order).
  const u32 refused = Utils::Allocator::refusedRequests();
  const String text = superClassName();
  bool root = false;
  const ZyResult r = refusedSince(refused) ? Utils::raiseError(ZY_E_OUTOFMEMORY) : isNamed(text, "Object", root);
  if (ZY_FAILED(r) || root) {
    name = String();
    return r;
  }
  const char* s = text.cStr();
  const u32 n = text.length();
  while (cursor < n && s[cursor] == ' ') ++cursor;
  const u32 start = cursor;
  while (cursor < n && s[cursor] != ' ') ++cursor;
  // Fewer than two characters cannot hold the leading letter and the closing ';', and the end of
  // the text lands here as well.
  if (cursor - start < 2) {
    name = String();
    return ZY_OK;
  }
  // "L;" names nothing: the walk ends there.
  const u32 length = cursor - start - 2;
  // Strips the first and last characters. In "LFoo; LBar;" the first call stops at cursor 5 and
  // gives 5 - 0 - 2 = 3 characters, "Foo"; the next starts at 6, stops at 11 and gives "Bar".
  name = String(s + start + 1, length);
  // A length that falls short shows that the text found no memory. It must not pass for an empty
  // name, which would end the walk early.
  return name.isNull() || name.length() != length ? Utils::raiseError(ZY_E_OUTOFMEMORY) : ZY_OK;
}

String JavaClass::templateName() {
  for (u32 i = 0; i < attributeCount(); ++i) {
    const String name = attribute(i)->nameText();
    // The first attribute with a '<' in its name supplies the template name; a class without one
    // answers with its plain name.
    if (strchr(name.cStr(), '<')) return name;
  }
  return className();
}

u32 JavaClass::memorySize() {
  // An estimate: the bytes, the object itself and a flat charge for each slot the lists have room
  // for. Records already made are not counted.
  return m_length + (u32)sizeof(JavaClass) +
         16 * (m_pool.capacity() + m_fields.capacity() + m_methods.capacity());
}
