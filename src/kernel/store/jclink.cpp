#include "kernel/store/jclink.h"

#include <new>

#include <cstring>

#include "kernel/store/jcloader.h"
#include "kernel/store/jdparse.h"
#include "kernel/store/oid.h"
#include "kernel/store/metaobj.h"
#include "kernel/store/oididx.h"
#include "kernel/store/oidinfo.h"
#include "kernel/store/storelog.h"
#include "utils/allocator.h"
#include "utils/result.h"

namespace {

const char kSource[] = "jclink";

bool allDigits(const String& text) {
  for (u32 i = 0; i < text.length(); ++i)
    if (text.cStr()[i] < '0' || text.cStr()[i] > '9') return false;
  return true;
}

bool refusedSince(u32 refused) { return Utils::Allocator::refusedRequests() != refused; }

// Whether text names the root class, through a copy of "Object" (a request
// the heap's figures count); out of memory when the copy could not be made.
ZyResult isRoot(const String& text, bool& root) {
  const String copy("Object");
  if (copy.isEmpty()) return Utils::raiseError(ZY_E_OUTOFMEMORY);
  root = text == copy;
  return ZY_OK;
}

ZytMetaObject* metaOf(const ZytOIDRefBase& ref, StorablePtr& hold) {
  if (ref.isNull()) return nullptr;
  ref.deref(hold);
  return dynamic_cast<ZytMetaObject*>(hold.get());
}

}  // namespace

bool JCTemplateRec::operator<(const JCTemplateRec& o) const {
  return strcmp(key.cStr(), o.key.cStr()) < 0;
}

String classDescriptor(const String& name) {
  String out("L");
  out += name;
  out.appendChar(';');
  return out;
}

String trueClassName(const String& descriptor) {
  if (descriptor.isEmpty() || allDigits(descriptor)) return descriptor;
  const char* s = descriptor.cStr();
  String suffix;
  while (*s == '*' || *s == '&') suffix.appendChar(*s++);
  bool reference = false;
  if (*s == '@') {
    reference = true;
    ++s;
  }
  String out;
  if (*s == 'L') {
    ++s;
    if (reference) out += "ZytOIDRef<";
    for (; *s; ++s) {
      if (strncmp(s, "true", 4) == 0) {
        out.appendChar('1');
        break;
      }
      if (strncmp(s, "false", 5) == 0) {
        out.appendChar('0');
        break;
      }
      if (*s != ';') out.appendChar(*s);
      if (*s == '<') {
        int depth = 1;
        String argument;
        bool firstArgument = true;
        const char* p = s + 1;
        for (; *p; ++p) {
          const char c = *p;
          if (c == '<') ++depth;
          if (c == '>') --depth;
          if ((c == ',' && depth == 1) || depth == 0) {
            if (!firstArgument) out.appendChar(',');
            firstArgument = false;
            out += trueClassName(argument);
            if (depth == 0 && !argument.isEmpty()) out.appendChar('>');
            argument = String();
            if (depth == 0) break;
            continue;
          }
          argument.appendChar(c);
        }
        if (!*p && !argument.isEmpty()) {
          if (!firstArgument) out.appendChar(',');
          out += trueClassName(argument);
        }
        break;
      }
    }
    if (reference) out.appendChar('>');
    out += suffix;
    return out;
  }
  switch (*s) {
    case 'B': out = "char"; break;
    case 'b': out = "unsigned char"; break;
    case 'S': out = "short"; break;
    case 's': out = "unsigned short"; break;
    case 'I': out = "int"; break;
    case 'i': out = "unsigned int"; break;
    case 'F': out = "float"; break;
    case 'D': out = "double"; break;
    default:
      ZY_DB_ERROR(kSource, "trueClassName, unknown type %c", *s ? *s : '?');
      return String();
  }
  out += suffix;
  return out;
}

ZyResult JCLinker::createTemplateMap(const ZytOIDRefBase& templateRef, const String& instanceName) {
  m_map.clear();
  StorablePtr hold;
  ZytMetaObject* tmpl = metaOf(templateRef, hold);
  const String signature = tmpl ? tmpl->attributeValue("signature") : String();
  if (signature.isEmpty()) {
    ZY_DB_ERROR(kSource, "createTemplateMap, class %s is not a template.", instanceName.cStr());
    return Utils::raiseError(ZY_E_FAIL);
  }
  const char* open = strchr(signature.cStr(), '<');
  if (!open) {
    ZY_DB_ERROR(kSource, "JCLinker, illegal template %s", signature.cStr());
    return Utils::raiseError(ZY_E_FAIL);
  }
  const u32 from = (u32)(open - signature.cStr()) + 1;
  const u32 length = signature.length() > from ? signature.length() - from - 1 : 0;
  return mapTemplateArguments(String(signature.cStr() + from, length), instanceName);
}

ZyResult JCLinker::mapTemplateArguments(const String& parameters, const String& instanceName) {
  m_map.clear();
  const char* name = instanceName.cStr();
  const char* open = strchr(name, '<');
  const char* cursor = open ? open + 1 : name + instanceName.length();
  const char* p = parameters.cStr();
  while (*p) {
    while (*p == ',') ++p;
    if (!*p) break;
    const char* end = strchr(p, ',');
    String parameter = end ? String(p, (u32)(end - p)) : String(p);
    p = end ? end : p + strlen(p);

    const char* blank = strchr(parameter.cStr(), ' ');
    if (parameter.cStr()[0] != 'L' && blank) {
      String converted("L");
      converted += blank + 1;
      converted.appendChar(';');
      parameter = converted;
    }
    while (*cursor == ',') ++cursor;
    String argument;
    int depth = 0;
    const char* a = cursor;
    for (; *a; ++a) {
      if (*a == '<') ++depth;
      if (*a == '>') {
        if (depth == 0) break;
        --depth;
      }
      if (*a == ',' && depth == 0) break;
      argument.appendChar(*a);
    }
    const char* equals = strchr(parameter.cStr(), '=');
    if (argument.isEmpty() && equals) {
      argument = String(equals + 1);
      substituteParameters(argument);
    }
    if (argument.isEmpty()) {
      ZY_DB_ERROR(kSource, "createTemplateMap, %s template instance class mismatch.", instanceName.cStr());
      return Utils::raiseError(ZY_E_FAIL);
    }
    if (equals) parameter = String(parameter.cStr(), (u32)(equals - parameter.cStr()));
    m_map.insert(JCTemplateRec(parameter, argument));
    cursor = *a ? a + 1 : a;
  }
  return ZY_OK;
}

bool JCLinker::substituteParameters(String& text) const {
  if (m_map.count() == 0) return false;
  const char* s = text.cStr();
  String out;
  bool any = false;
  while (*s) {
    const char* l = strchr(s, 'L');
    if (!l) break;
    any = true;
    out.appendChars(s, (u32)(l - s));
    const char* end = l;
    while (*end && *end != '<' && *end != ';') ++end;
    if (*end == ';') ++end;
    const String candidate(l, (u32)(end - l));
    u32 position = 0;
    if (m_map.findPosition(JCTemplateRec(candidate, String()), &position))
      out += m_map[position].value;
    else
      out += candidate;
    s = end;
  }
  if (!any) return false;
  out += s;
  text = out;
  return true;
}

ZyResult JCLinker::substituteParentNames(ZytMetaObject* meta) const {
  const u32 refused = Utils::Allocator::refusedRequests();
  const String text = meta->superClassName();
  if (refusedSince(refused)) return Utils::raiseError(ZY_E_OUTOFMEMORY);
  if (text.isEmpty()) return ZY_OK;
  bool root = false;
  const ZyResult r = isRoot(text, root);
  if (ZY_FAILED(r) || root) return r;
  String joined;
  bool any = false;
  const char* s = text.cStr();
  while (*s) {
    while (*s == ' ') ++s;
    if (!*s) break;
    const char* end = strchr(s, ' ');
    String part = end ? String(s, (u32)(end - s)) : String(s);
    s = end ? end : s + strlen(s);
    if (substituteParameters(part)) any = true;
    if (!joined.isEmpty()) joined.appendChar(' ');
    joined += part;
  }
  // A name that lost a part would name other parents.
  if (refusedSince(refused)) return Utils::raiseError(ZY_E_OUTOFMEMORY);
  return any ? meta->setSuperClass(joined.cStr()) : ZY_OK;
}

ZytOIDRef<> JCLinker::instantiateTemplate(const ZytOIDRefBase& templateRef, const String& instanceName) {
  StorablePtr hold;
  ZytMetaObject* tmpl = metaOf(templateRef, hold);
  if (!tmpl) return ZytOIDRef<>();
  const u32 refused = Utils::Allocator::refusedRequests();
  ZytMetaObject* meta = wholeOrNull(new (std::nothrow) ZytMetaObject());
  if (!meta) return ZytOIDRef<>();
  ZytOIDRef<> result(meta->record());
  tmpl->copyInto(meta);
  substituteParentNames(meta);
  for (u32 i = 0; i < meta->fieldCount(); ++i) {
    FieldInfo* f = meta->field(i);
    if (!f || f->isStatic()) continue;
    String descriptor = f->descriptor();
    if (substituteParameters(descriptor)) f->setDescriptor(descriptor.cStr());
  }
  for (u32 i = 0; i < meta->methodCount(); ++i) {
    FieldInfo* m = meta->method(i);
    if (!m) continue;
    String descriptor = m->descriptor();
    if (substituteParameters(descriptor)) m->setDescriptor(descriptor.cStr());
  }
  meta->setThisClass(instanceName.cStr());
  meta->removeAttribute("signature");
  meta->toBytes();
  // An instance short of any part would lay its objects out wrong: none is
  // made.
  if (refusedSince(refused)) {
    ZY_DB_ERROR(kSource, "instantiateTemplate, out of memory for %s", instanceName.cStr());
    return ZytOIDRef<>();
  }
  if (m_index) m_index->internOne(result, meta->nativeClass());
  return result;
}

ZytOIDRef<> JCLinker::findClass(const String& name) {
  ZytOIDRef<> found;
  if (m_index) found = m_index->findByName(name);
  if (found.isNull() && m_loader) found = m_loader->load(name);
  return found;
}

ZytOIDRef<> JCLinker::resolveDescriptorClass(const String& descriptor, bool& created) {
  created = false;
  const char* s = descriptor.cStr();
  while (*s && *s != 'L') {
    if (*s == '(') {
      const char* close = strchr(s, ')');
      if (!close) return ZytOIDRef<>();
      s = close;
    }
    ++s;
  }
  if (*s != 'L') return ZytOIDRef<>();
  ++s;
  int depth = 0;
  const char* end = s;
  const char* firstOpen = nullptr;
  for (; *end; ++end) {
    if (*end == '<') {
      if (!firstOpen) firstOpen = end;
      ++depth;
    }
    if (*end == '>') --depth;
    if (*end == ';' && depth == 0) break;
  }
  const String name(s, (u32)(end - s));
  if (name.isEmpty()) return ZytOIDRef<>();
  ZytOIDRef<> found = findClass(name);
  if (!found.isNull()) return found;
  if (firstOpen) {
    const String templateName(s, (u32)(firstOpen - s));
    const ZytOIDRef<> tmpl = findClass(templateName);
    if (tmpl.isNull()) {
      ZY_DB_WARNING(kSource, "Link can't find template %s", templateName.cStr());
      return ZytOIDRef<>();
    }
    createTemplateMap(tmpl, name);
    created = true;
    return instantiateTemplate(tmpl, name);
  }
  ZY_DB_WARNING(kSource, "Link can't find class %s", name.cStr());
  return ZytOIDRef<>();
}

void JCLinker::linkParents(const ZytOIDRefBase& classRef) {
  StorablePtr hold;
  ZytMetaObject* meta = metaOf(classRef, hold);
  if (!meta) return;
  const String text = meta->superClassName();
  bool root = false;
  if (text.isEmpty() || ZY_FAILED(isRoot(text, root)) || root) return;
  const char* s = text.cStr();
  while (*s) {
    while (*s == ' ') ++s;
    if (!*s) break;
    const char* end = strchr(s, ' ');
    const String part = end ? String(s, (u32)(end - s)) : String(s);
    s = end ? end : s + strlen(s);
    bool created = false;
    const ZytOIDRef<> found = resolveDescriptorClass(part, created);
    if (created && !found.isNull()) m_queue.append(found);
  }
}

u32 JCLinker::linkFields() {
  u32 changedClasses = 0;
  for (u32 q = 0; q < m_queue.count(); ++q) {
    const ZytOIDRef<> classRef = m_queue[q];
    StorablePtr hold;
    ZytMetaObject* meta = metaOf(classRef, hold);
    if (!meta || !meta->attributeValue("classID").isEmpty()) continue;
    linkParents(classRef);
    Utils::Vector<String> countNames;
    bool changed = false;
    for (u32 i = meta->fieldCount(); i-- > 0;) {
      FieldInfo* f = meta->field(i);
      if (!f || f->isStatic()) continue;
      const String descriptor = f->descriptor();
      const char* d = descriptor.cStr();
      if ((d[0] == '*' || d[0] == '[' || d[0] == '&') && d[1] == '(') {
        const char* close = strchr(d + 2, ')');
        const String count = close ? String(d + 2, (u32)(close - d - 2)) : String();
        if (!count.isEmpty() && !(count.cStr()[0] >= '0' && count.cStr()[0] <= '9')) countNames.append(count);
      }
      if ((f->flags() & (JCF_TYPELINKED | JCF_TRANSIENT)) || !f->attributeValue("classID").isEmpty()) continue;
      bool created = false;
      const ZytOIDRef<> found = resolveDescriptorClass(descriptor, created);
      if (created && !found.isNull()) m_queue.append(found);
      const bool isCount = f->name() && countNames.find(String(f->name()));
      if (!found.isNull()) {
        f->setFlags(f->flags() | JCF_TYPELINKED);
        const char* l = strchr(d, 'L');
        String linked = l ? String(d, (u32)(l - d + 1)) : String(d);
        linked += OID::toString(found.oid());
        f->setDescriptor(linked.cStr());
      }
      if (!isCount) f->setName(nullptr);
      changed = true;
    }
    if (changed) {
      meta->toBytes();
      ++changedClasses;
    }
  }
  return changedClasses;
}

int JCLinker::linkAll() {
  m_queue.clear();
  OIDIndex* index = dynamic_cast<OIDIndex*>(m_index);
  if (!index) return 1;
  for (ClassDescriptionIterator it(index); !it.current().isNull(); it.next()) {
    const ZytOIDRef<> ref = it.current();
    StorablePtr hold;
    ZytMetaObject* meta = metaOf(ref, hold);
    if (!meta) continue;
    meta->stripToLayout();
    if (!meta->hasSignatureAttribute()) m_queue.append(ref);
  }
  linkFields();
  for (u32 q = 0; q < m_queue.count(); ++q) {
    StorablePtr hold;
    ZytMetaObject* meta = metaOf(m_queue[q], hold);
    if (!meta || meta->hasSignatureAttribute() || !m_queue[q]->owner()) continue;
    JDParser measure(meta, nullptr, nullptr, nullptr);
    if (ZY_FAILED(measure.walkClass()) || measure.fieldSizedArray || measure.offset() == 0) continue;
    String alignment;
    alignment.appendUnsignedLong(measure.maxAlignment());
    meta->setAttribute("alignment", alignment, meta);
    meta->toBytes();
    meta->setModified(true);
  }
  return 1;
}

bool JCLinker::linkOne(const ZytOIDRefBase& classRef) {
  m_queue.clear();
  m_queue.append(ZytOIDRef<>(classRef));
  return linkFields() > 0;
}
