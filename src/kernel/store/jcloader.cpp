#include "kernel/store/jcloader.h"

#include <new>

#include <cstring>

#include "kernel/store/jclink.h"
#include "kernel/store/metaobj.h"
#include "kernel/store/oididx.h"
#include "kernel/store/oidinfo.h"
#include "kernel/store/ramedia.h"
#include "kernel/store/storei.h"
#include "kernel/store/storelog.h"
#include "utils/allocator.h"
#include "utils/result.h"

namespace {
const char kSource[] = "jcloader";

bool refusedSince(u32 refused) { return Utils::refusedSince(refused); }

ZytOIDRef<> outOfMemory() {
  Utils::raiseError(ZY_E_OUTOFMEMORY);
  return ZytOIDRef<>();
}
}  // namespace

ZytOIDRef<> JCLoader::find(const String& name) {
  const u32 refused = Utils::Allocator::refusedRequests();
  ZytOIDRef<> found;
  if (m_index) found = m_index->findByName(name);
  // A lookup that found no memory may have missed a class the index holds:
  // loading it again would file a second description.
  if (found.isNull() && refusedSince(refused)) return outOfMemory();
  if (found.isNull()) found = load(name);
  return found;
}

String JCLoader::classFilePath(const String& name) const {
  // A class name is one file name: no device, no directory, no parent.
  if (name.isEmpty() || name == String(".") || name == String("..")) return String();
  for (u32 i = 0; i < name.length(); ++i) {
    const unsigned char c = (unsigned char)name.cStr()[i];
    if (c == '/' || c == '\\' || c == ':' || c < 32) return String();
  }
  String path = m_directory;
  if (!path.isEmpty()) {
    const char last = path.cStr()[path.length() - 1];
    if (last != '/' && last != ':' && last != '\\') path.appendChar('/');
  }
  path += name;
  path += ".class";
  return path;
}

ZytOIDRef<> JCLoader::load(const String& name) {
  // A class not found for want of memory is no missing class: the answer
  // is out of memory, and no verdict on the class is logged.
  const u32 refused = Utils::Allocator::refusedRequests();
  const char* open = strchr(name.cStr(), '<');
  if (open) {
    const String templateName(name.cStr(), (u32)(open - name.cStr()));
    if (refusedSince(refused)) return outOfMemory();
    const ZytOIDRef<> tmpl = find(templateName);
    if (tmpl.isNull()) {
      if (refusedSince(refused)) return outOfMemory();
      ZY_DB_WARNING(kSource, "JCLoader, Cannot locate class %s", templateName.cStr());
      return ZytOIDRef<>();
    }
    JCLinker linker;
    linker.reset();
    linker.setIndex(m_index);
    // An instance made from a map short of an argument would name the
    // wrong classes.
    if (linker.createTemplateMap(tmpl, name) == ZY_E_OUTOFMEMORY) return outOfMemory();
    const ZytOIDRef<> instance = linker.instantiateTemplate(tmpl, name);
    if (instance.isNull() && refusedSince(refused)) return outOfMemory();
    // Load the classes named by the instance's arguments (while there is
    // memory: a name cut short would be looked for as another class).
    int depth = 1;
    const char* p = open + 1;
    const char* start = p;
    for (; *p && depth > 0; ++p) {
      if (*p == '<') ++depth;
      if (*p == '>') --depth;
      if ((*p == ',' && depth == 1) || depth == 0) {
        const u32 length = (u32)(p - start);
        if (length >= 2 && start[0] == 'L') {
          const String argument(start + 1, length - 2);
          if (refusedSince(refused)) break;
          find(argument);
        }
        start = p + 1;
      }
    }
    linker.clear();
    return instance;
  }

  const String path = classFilePath(name);
  if (path.isEmpty()) {
    if (refusedSince(refused)) return outOfMemory();
    ZY_DB_WARNING(kSource, "Can't find %s", name.cStr());
    return ZytOIDRef<>();
  }
  RAMedia media(path);
  if (!media.exists()) {
    // The file layer answers no handle without memory too.
    if (refusedSince(refused)) return outOfMemory();
    ZY_DB_WARNING(kSource, "Can't find %s", name.cStr());
    return ZytOIDRef<>();
  }
  ZytMetaObject* meta = wholeOrNull(new (std::nothrow) ZytMetaObject());
  if (!meta) return outOfMemory();
  ZytOIDRef<> result(meta->record());
  const ZyResult read = meta->readClass(media);
  media.close();
  // A description read short or not at all is not filed: it would stand
  // for the class for the rest of the run.
  if (read == ZY_E_OUTOFMEMORY || refusedSince(refused)) return outOfMemory();
  if (ZY_FAILED(read)) {
    ZY_DB_WARNING(kSource, "Failed to import %s", name.cStr());
    return ZytOIDRef<>();
  }
  // Into the loader's volume, else the store's target volume for new
  // objects, with the description's class; the description is answered
  // either way.
  ObjectStore* store = ObjectStore::instance();
  if (store && store->internInVolume(result, meta->nativeClass(), m_volume, false))
    ZY_DB_INFO(kSource, "Imported %s", name.cStr());
  else
    ZY_DB_WARNING(kSource, "Failed to import %s", name.cStr());
  return result;
}

ClassDescriptionIterator::ClassDescriptionIterator(OIDIndex* index)
    : m_cursor(index ? new (std::nothrow) OIDTree::Cursor(index->tree(), true) : nullptr) {
  advance();
}

ClassDescriptionIterator::~ClassDescriptionIterator() { delete m_cursor; }

void ClassDescriptionIterator::advance() {
  if (!m_cursor) return;
  const OID& metaClass = OIDIndex::metaObjectClassOid();
  while (m_cursor->isValid()) {
    OIDInfo* record = m_cursor->currentValue().get();
    if (!record) break;
    if (record->classOid() == metaClass) return;
    m_cursor->step(1);
  }
}

ZytOIDRef<> ClassDescriptionIterator::current() {
  if (!m_cursor || !m_cursor->isValid()) return ZytOIDRef<>();
  return ZytOIDRef<>(m_cursor->currentValue().get());
}

void ClassDescriptionIterator::next() {
  if (!m_cursor || !m_cursor->isValid()) return;
  m_cursor->step(1);
  advance();
}
