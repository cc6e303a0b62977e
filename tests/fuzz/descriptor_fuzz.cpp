// Field descriptors: class descriptions are read from their text form (see
// fuzz_classes.h) and an object of the first class is restored from the
// stored values after the text. An object that restores is written out,
// restored and written again: both writes must give the same bytes. Then
// every description is measured (host layout, descriptor string,
// signature, pointer flags).
#include <optional>

#include "fuzz.h"
#include "fuzz_classes.h"
#include "kernel/store/dstream.h"
#include "kernel/store/jdparse.h"

namespace {

// Bounds that keep one run short; larger inputs show nothing new.
constexpr size_t kMaxClasses = 16;
constexpr size_t kMaxMembers = 64;

void measure(ZytMetaObject* meta) {
  (void)meta->hostLayout();
  (void)meta->descriptor();
  (void)meta->alignment();
  (void)meta->signatureText();
  OID id;
  (void)meta->signatureId(id);
  (void)meta->computePointerFlags();
  (void)meta->needsDestruction();
  (void)JDParser::typeToDescriptor(meta->className().cStr());
}

ZytStorableBase* restore(const ZytOIDRefBase& meta, const String& bytes) {
  DStream stream(0, bytes, nullptr);
  OIDInfo target;
  target.setClassReference(meta);
  u32 loadSize = 0;
  return genericRestore(target, stream, nullptr, &loadSize);
}

// The object's stored values; false when it does not write (or the stream
// found no memory for them).
bool write(ZytStorableBase* object, const ZytOIDRefBase& meta, String& out) {
  ZytOIDRef<> record(OIDInfo::OIDInfoForInstance(object));
  if (record.isNull()) return false;
  record->setClassReference(meta);
  DStream stream;
  const bool ok = genericWrite(*record.record(), stream) == ZY_OK && !stream.outOfMemory();
  record->setInstance(nullptr);
  out = stream.buffer();
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The descriptions are the target's making, as the class files' reader's
  // would be: a limited heap limits the restoring and measuring alone.
  std::optional<fuzz::OwnMemory> own(std::in_place);
  std::string streamBytes;
  const std::vector<fuzz::ClassDef> defs =
      fuzz::parseClassText(std::string(reinterpret_cast<const char*>(data), size), streamBytes);
  if (defs.empty() || defs.size() > kMaxClasses) return 0;
  for (const fuzz::ClassDef& d : defs)
    if (d.members.size() > kMaxMembers) return 0;
  ClassIndex index;
  std::vector<ZytOIDRef<>> classes;
  for (const fuzz::ClassDef& d : defs) classes.push_back(fuzz::buildClass(index, d));
  own.reset();

  const ZytOIDRef<>& first = classes.front();
  ZytStorableBase* object = restore(first, String(streamBytes.data(), u32(streamBytes.size())));
  if (object) {
    String once, twice;
    if (write(object, first, once)) {
      // Short of memory, a restore or write may fail, and only fail.
      const fuzz::Refusals refusals;
      ZytStorableBase* again = restore(first, once);
      fuzz::check(again != nullptr || refusals.seen(), "written object does not restore");
      if (again) {
        const bool rewrote = write(again, first, twice);
        fuzz::check(rewrote || refusals.seen(), "restored object does not write");
        if (rewrote) fuzz::check(once == twice, "object changes through its stored values");
        delete again;
      }
    }
    delete object;
  }
  for (const ZytOIDRef<>& c : classes)
    if (ZytMetaObject* meta = instanceOf(c)) measure(meta);
  classes.clear();
  index.clear();
  return 0;
}
