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

namespace {
const char kSource[] = "jcloader";
}

ZytOIDRef<> JCLoader::find(const String& name) {
  ZytOIDRef<> found;
  if (m_index) found = m_index->findByName(name);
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
  const char* open = strchr(name.cStr(), '<');
  if (open) {
    const String templateName(name.cStr(), (u32)(open - name.cStr()));
    const ZytOIDRef<> tmpl = find(templateName);
    if (tmpl.isNull()) {
      ZY_DB_WARNING(kSource, "JCLoader, Cannot locate class %s", templateName.cStr());
      return ZytOIDRef<>();
    }
    JCLinker linker;
    linker.reset();
    linker.setIndex(m_index);
    linker.createTemplateMap(tmpl, name);
    const ZytOIDRef<> instance = linker.instantiateTemplate(tmpl, name);
    // Load the classes named by the instance's arguments.
    int depth = 1;
    const char* p = open + 1;
    const char* start = p;
    for (; *p && depth > 0; ++p) {
      if (*p == '<') ++depth;
      if (*p == '>') --depth;
      if ((*p == ',' && depth == 1) || depth == 0) {
        const u32 length = (u32)(p - start);
        if (length >= 2 && start[0] == 'L') find(String(start + 1, length - 2));
        start = p + 1;
      }
    }
    linker.clear();
    return instance;
  }

  const String path = classFilePath(name);
  if (path.isEmpty()) {
    ZY_DB_WARNING(kSource, "Can't find %s", name.cStr());
    return ZytOIDRef<>();
  }
  RAMedia media(path);
  if (!media.exists()) {
    ZY_DB_WARNING(kSource, "Can't find %s", name.cStr());
    return ZytOIDRef<>();
  }
  ZytMetaObject* meta = wholeOrNull(new (std::nothrow) ZytMetaObject());
  if (!meta) return ZytOIDRef<>();
  ZytOIDRef<> result(meta->record());
  meta->readClass(media);
  media.close();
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
