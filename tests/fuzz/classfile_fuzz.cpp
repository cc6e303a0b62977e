// Class files: the input is read as a class description; every pool entry,
// member and attribute is made and printed, and the description is rebuilt.
// Rebuilt bytes must parse, and rebuild to themselves. The same input is
// then read as a meta object (descriptor string, layout, signature) and as
// a knowledge-base term (its code and printed form).
#include "fuzz.h"
#include "kernel/kb/kbterm.h"
#include "kernel/store/jclass.h"
#include "kernel/store/metaobj.h"

namespace {

const OID* const kNoRecord = nullptr;

void visitMembers(JavaClass& c, bool methods) {
  const u32 n = methods ? c.methodCount() : c.fieldCount();
  for (u32 i = 0; i < n; ++i) {
    FieldInfo* f = methods ? c.method(i) : c.field(i);
    if (!f) continue;
    (void)f->text();
    (void)f->descriptor();
    for (u32 a = 0; a < f->attributeCount(); ++a) (void)f->attribute(a)->text();
  }
}

void visit(JavaClass& c) {
  for (u32 i = 0; i < c.poolSlots(); ++i)
    if (CONSTANT_info* entry = c.constantAt(i)) (void)entry->text();
  visitMembers(c, false);
  visitMembers(c, true);
  for (u32 a = 0; a < c.attributeCount(); ++a) (void)c.attribute(a)->text();
  (void)c.superClassName();
  u32 cursor = 0;
  String parent;
  for (u32 i = 0; i < 64 && ZY_SUCCEEDED(c.nextParentName(cursor, parent)) && !parent.isEmpty(); ++i) {
  }
  (void)c.templateName();
  bool virtuals = false;
  (void)c.hasVirtualMethods(virtuals);
  (void)c.hasDestructor();
}

void readAsClass(const uint8_t* data, size_t size) {
  JavaClass c(kNoRecord);
  if (c.setBytes(data, u32(size)) != ZY_OK) return;
  visit(c);
  if (c.toBytes() != ZY_OK) return;
  const std::string rebuilt = fuzz::bytes(c.bytes(), c.byteLength());
  JavaClass again(kNoRecord);
  // Short of memory the rebuilt bytes may not be read again: out of memory
  // is then the only answer.
  const fuzz::Refusals refusals;
  const ZyResult read = again.setBytes(rebuilt.data(), u32(rebuilt.size()));
  if (read != ZY_OK) {
    fuzz::check(read == ZY_E_OUTOFMEMORY && refusals.seen(), "rebuilt class does not parse");
    return;
  }
  visit(again);
  if (again.toBytes() != ZY_OK) return;
  fuzz::check(fuzz::bytes(again.bytes(), again.byteLength()) == rebuilt, "rebuilt class rebuilds differently");
}

void readAsMeta(const uint8_t* data, size_t size) {
  ZytMetaObject meta(kNoRecord);
  if (meta.setBytes(data, u32(size)) != ZY_OK) return;
  (void)meta.descriptor();
  (void)meta.hostLayout();
  (void)meta.alignment();
  (void)meta.signatureText();
  OID id;
  (void)meta.signatureId(id);
  (void)meta.computePointerFlags();
  (void)meta.needsDestruction();
}

void readAsTerm(const uint8_t* data, size_t size) {
  ZytKBTerm term(kNoRecord);
  if (term.setBytes(data, u32(size)) != ZY_OK) return;
  (void)term.text();
  (void)term.valueOf("x");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  readAsClass(data, size);
  readAsMeta(data, size);
  readAsTerm(data, size);
  return 0;
}
