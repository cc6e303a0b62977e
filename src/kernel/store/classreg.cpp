#include "kernel/store/classreg.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

// libiberty would declare its own basename otherwise.
#define HAVE_DECL_BASENAME 1
#include <libiberty/demangle.h>

#include "kernel/store/wnminfo.h"
#include "utils/allocator.h"

String normaliseTypeName(const char* typeName) {
  if (!typeName) return String();
  const u32 refused = Utils::Allocator::refusedRequests();
  // ANSI keeps const and volatile; TYPES lets a bare type name through.
  errno = 0;
  char* demangled = cplus_demangle(typeName, DMGL_ANSI | DMGL_PARAMS | DMGL_TYPES);
  if (!demangled && errno == ENOMEM) return String();
  // Text the demangler cannot read is taken as written.
  const char* source = demangled ? demangled : typeName;
  u32 length = (u32)strlen(source);
  if (length >= 2 && source[length - 2] == ':' && source[length - 1] == ':') length -= 2;
  String text(source, length);
  free(demangled);
  static const char* const kReplacements[][2] = {
      {"> ", ">"}, {", ", ","}, {"false", "0"}, {"true", "1"},
      {"struct ", ""}, {"class ", ""}, {"::", "_"},
  };
  for (const auto& r : kReplacements) text = text.replaceAll(r[0], r[1]);
  // A name cut short for want of memory is none: a replacement refused
  // leaves the text as it was.
  if (Utils::refusedSince(refused)) return String();
  return text;
}

OID classIdOfName(const String& name) { return WNMInfo::oidOfName(name.cStr()); }

ZytOIDRefBase& registerStorableClass(ZytOIDRefBase& nativeClassRef, const String& name,
                                     StorableFactory factory, const void* data, u32 length) {
  nativeClassRef.assign(NativeClassRegistry::instance().registerClass(name, factory, data, length));
  return nativeClassRef;
}
