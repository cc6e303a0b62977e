/*
 * Turns class descriptions that name other classes by text descriptor into linked ones whose
 * fields hold class ids, creating template instances on the way. A descriptor goes to
 * resolveDescriptorClass, which asks the index and then the loader, and for a name with template
 * arguments fills m_map and substitutes it into a copy of the template. New instances join
 * m_queue, which linkFields works through while it grows. m_map serves one instantiation at a
 * time, so it must be built just before instantiateTemplate runs. Lack of memory is often noticed
 * by comparing the allocator's count of refused requests before and after a run of work, since a
 * null reference can also mean that nothing was found.
 */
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

// Lets a numeric template argument such as 10 pass through trueClassName as it stands. Empty text
// counts as digits too.
bool allDigits(const String& text) {
  for (u32 i = 0; i < text.length(); ++i)
    if (text.cStr()[i] < '0' || text.cStr()[i] > '9') return false;
  return true;
}

bool refusedSince(u32 refused) { return Utils::refusedSince(refused); }

// Whether text names the root class, through a copy of "Object" (a request
// the heap's figures count); out of memory when the copy could not be made.
ZyResult isRoot(const String& text, bool& root) {
  const String copy("Object");
  if (copy.isEmpty()) return Utils::raiseError(ZY_E_OUTOFMEMORY);
  root = text == copy;
  return ZY_OK;
}

// For methods that return a reference and so have no room for a result code. The caller gets null
// here as it does for a class not found, and tells the two apart by the refused count.
ZytOIDRef<> outOfMemory() {
  Utils::raiseError(ZY_E_OUTOFMEMORY);
  return ZytOIDRef<>();
}

// The pointer returned is taken out of hold, so the caller must keep hold in scope for as long as
// it uses the pointer. Null when the reference is null or the object is not a class description.
ZytMetaObject* metaOf(const ZytOIDRefBase& ref, StorablePtr& hold) {
  if (ref.isNull()) return nullptr;
  ref.deref(hold);
  return dynamic_cast<ZytMetaObject*>(hold.get());
}

}  // namespace

// Orders by key alone, as operator== compares, so a record with an empty value is enough to look
// up a parameter in m_map.
bool JCTemplateRec::operator<(const JCTemplateRec& o) const {
  return strcmp(key.cStr(), o.key.cStr()) < 0;
}

String classDescriptor(const String& name) {
  String out("L");
  out += name;
  out.appendChar(';');
  // A piece refused memory leaves no descriptor, never one cut short that
  // reads as another type.
  if (out.length() != name.length() + 2) out = String();
  return out;
}

// Works from the outside in: leading * and & marks are set aside and put back at the end, so
// *LFoo; becomes Foo*, while @LFoo; becomes ZytOIDRef<Foo>. Template arguments are descriptors
// themselves and are converted by a recursive call. An unknown type letter is logged and gives an
// empty string.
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
        // Only a comma at depth 1 separates arguments; deeper ones belong to a nested template and
        // stay in the argument for the recursive call. LV<LM<I,S>;,B>; is cut into LM<I,S>; and B,
        // and comes out as V<M<int,short>,char>.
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
        // The text ended before the bracket closed: the last argument is still converted, but no
        // closing bracket is added.
        if (!*p && !argument.isEmpty()) {
          if (!firstArgument) out.appendChar(',');
          out += trueClassName(argument);
        }
        // The inner scan has already consumed the arguments, so the outer walk must stop here or
        // it would copy them a second time in raw form.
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

// Takes the parameter list from the template's signature attribute and pairs it with the arguments
// in instanceName. A class without that attribute is not a template and fails with ZY_E_FAIL.
ZyResult JCLinker::createTemplateMap(const ZytOIDRefBase& templateRef, const String& instanceName) {
  m_map.clear();
  const u32 refused = Utils::Allocator::refusedRequests();
  StorablePtr hold;
  ZytMetaObject* tmpl = metaOf(templateRef, hold);
  const String signature = tmpl ? tmpl->attributeValue("signature") : String();
  // A template read or searched without memory is no class that is not one.
  if (refusedSince(refused)) return Utils::raiseError(ZY_E_OUTOFMEMORY);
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
  // Leaves off the signature's last character, the closing bracket. For V<LT;> the length is 6 and
  // from is 2, so 6 - 2 - 1 = 3 characters remain, LT;. The comparison keeps the unsigned
  // subtraction from wrapping when nothing follows the opening bracket.
  const u32 length = signature.length() > from ? signature.length() - from - 1 : 0;
  const String parameters(signature.cStr() + from, length);
  if (refusedSince(refused)) return Utils::raiseError(ZY_E_OUTOFMEMORY);
  return mapTemplateArguments(parameters, instanceName);
}

ZyResult JCLinker::mapTemplateArguments(const String& parameters, const String& instanceName) {
  m_map.clear();
  const u32 refused = Utils::Allocator::refusedRequests();
  const char* name = instanceName.cStr();
  const char* open = strchr(name, '<');
  // Without an opening bracket the cursor starts at the end of the name, so every argument reads
  // as empty and each parameter needs a default.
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
    // Stops at a comma or closing bracket outside nested brackets, so LM<I,S>; is taken as one
    // argument.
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
    // A default is used only when the instance name gives no argument. It may mention earlier
    // parameters, as those are in m_map by now: with LT; mapped to LA;, the default LW<LT;>;
    // becomes LW<LA;>;.
    if (argument.isEmpty() && equals) {
      argument = String(equals + 1);
      substituteParameters(argument);
    }
    // A parameter or argument cut short would map the wrong classes.
    if (refusedSince(refused)) break;
    if (argument.isEmpty()) {
      ZY_DB_ERROR(kSource, "createTemplateMap, %s template instance class mismatch.", instanceName.cStr());
      return Utils::raiseError(ZY_E_FAIL);
    }
    if (equals) parameter = String(parameter.cStr(), (u32)(equals - parameter.cStr()));
    if (m_map.insert(JCTemplateRec(parameter, argument)) < 0) break;
    // Steps over the comma or bracket that ended the argument. At the end of the name the cursor
    // stays on the terminator, so later parameters fall back to their defaults.
    cursor = *a ? a + 1 : a;
  }
  if (refusedSince(refused)) {
    m_map.clear();
    return Utils::raiseError(ZY_E_OUTOFMEMORY);
  }
  return ZY_OK;
}

// Returns true when text held a candidate beginning with L, even if no candidate was in m_map and
// the text comes out the same. On false, text is left untouched.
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
  // What follows the last candidate, such as the closing >; of a template, has not been copied
  // yet.
  out += s;
  text = out;
  return true;
}

// Parents are a list separated by blanks. Each is substituted on its own and the list is rejoined
// with single blanks, then stored only if some part went through substitution. An empty list and
// the root class need no work.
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

// Expects m_map to hold the arguments for instanceName already. The template itself is not
// changed: the parents and the descriptors of methods and non-static fields are substituted in a
// copy.
ZytOIDRef<> JCLinker::instantiateTemplate(const ZytOIDRefBase& templateRef, const String& instanceName) {
  StorablePtr hold;
  ZytMetaObject* tmpl = metaOf(templateRef, hold);
  if (!tmpl) return ZytOIDRef<>();
  const u32 refused = Utils::Allocator::refusedRequests();
  ZytMetaObject* meta = wholeOrNull(new (std::nothrow) ZytMetaObject());
  if (!meta) return ZytOIDRef<>();
  ZytOIDRef<> result(meta->record());
  tmpl->copyInto(meta);
  // The result is not looked at here; a refused request still shows in the count compared before
  // the instance is interned.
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
  // The signature attribute is what marks a template: with it left in place, createTemplateMap
  // would accept the instance as one and linkAll would pass it over.
  meta->removeAttribute("signature");
  meta->toBytes();
  // An instance short of any part would lay its objects out wrong: none is
  // made.
  if (refusedSince(refused)) {
    ZY_DB_ERROR(kSource, "instantiateTemplate, out of memory for %s", instanceName.cStr());
    return ZytOIDRef<>();
  }
  // Interned only once complete, so that a later findClass for the same name can return this
  // instance instead of making another.
  if (m_index) m_index->internOne(result, meta->nativeClass());
  return result;
}

// The loader is asked only after the index has no answer. Either one may be unset, and with
// neither the result is null.
ZytOIDRef<> JCLinker::findClass(const String& name) {
  const u32 refused = Utils::Allocator::refusedRequests();
  ZytOIDRef<> found;
  if (m_index) found = m_index->findByName(name);
  // Not loaded again when the lookup found no memory: the index may hold it.
  if (found.isNull() && m_loader && !refusedSince(refused)) found = m_loader->load(name);
  return found;
}

// Tries the full name first, arguments included, and instantiates only when that fails. created is
// true only for an instance made by this call, which tells the caller to queue it for linking. A
// descriptor with no class in it, such as I, gives null without a warning.
ZytOIDRef<> JCLinker::resolveDescriptorClass(const String& descriptor, bool& created) {
  created = false;
  const char* s = descriptor.cStr();
  while (*s && *s != 'L') {
    // An array count in parentheses is jumped over, since a name in it may contain an L that does
    // not start a class: [(LEN)LFoo; must give Foo.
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
  // The semicolons of nested arguments do not end the name. LV<LA;>; gives the name V<LA;>, and
  // the first bracket marks where the template name V stops.
  for (; *end; ++end) {
    if (*end == '<') {
      if (!firstOpen) firstOpen = end;
      ++depth;
    }
    if (*end == '>') --depth;
    if (*end == ';' && depth == 0) break;
  }
  // A class not found for want of memory is no missing class.
  const u32 refused = Utils::Allocator::refusedRequests();
  const String name(s, (u32)(end - s));
  if (name.isEmpty()) return refusedSince(refused) ? outOfMemory() : ZytOIDRef<>();
  ZytOIDRef<> found = findClass(name);
  if (!found.isNull()) return found;
  if (refusedSince(refused)) return outOfMemory();
  if (firstOpen) {
    const String templateName(s, (u32)(firstOpen - s));
    const ZytOIDRef<> tmpl = findClass(templateName);
    if (tmpl.isNull()) {
      if (refusedSince(refused)) return outOfMemory();
      ZY_DB_WARNING(kSource, "Link can't find template %s", templateName.cStr());
      return ZytOIDRef<>();
    }
    if (createTemplateMap(tmpl, name) == ZY_E_OUTOFMEMORY) return outOfMemory();
    const ZytOIDRef<> instance = instantiateTemplate(tmpl, name);
    created = !instance.isNull();
    if (instance.isNull() && refusedSince(refused)) return outOfMemory();
    return instance;
  }
  ZY_DB_WARNING(kSource, "Link can't find class %s", name.cStr());
  return ZytOIDRef<>();
}

// Makes sure that parents which are template instances exist, and queues the ones made here so
// that linkFields reaches them. The parent list itself is not rewritten.
ZyResult JCLinker::linkParents(const ZytOIDRefBase& classRef) {
  StorablePtr hold;
  ZytMetaObject* meta = metaOf(classRef, hold);
  if (!meta) return ZY_OK;
  const u32 refused = Utils::Allocator::refusedRequests();
  const String text = meta->superClassName();
  if (refusedSince(refused)) return Utils::raiseError(ZY_E_OUTOFMEMORY);
  bool root = false;
  if (text.isEmpty()) return ZY_OK;
  const ZyResult r = isRoot(text, root);
  if (ZY_FAILED(r) || root) return r;
  const char* s = text.cStr();
  while (*s) {
    while (*s == ' ') ++s;
    if (!*s) break;
    const char* end = strchr(s, ' ');
    const String part = end ? String(s, (u32)(end - s)) : String(s);
    s = end ? end : s + strlen(s);
    bool created = false;
    const ZytOIDRef<> found = resolveDescriptorClass(part, created);
    if (refusedSince(refused)) return Utils::raiseError(ZY_E_OUTOFMEMORY);
    if (created && !found.isNull() && m_queue.append(found) < 0) return Utils::raiseError(ZY_E_OUTOFMEMORY);
  }
  return ZY_OK;
}

namespace {

// A field's rewrite, worked out before any field changes.
struct FieldEdit {
  FieldInfo* field = nullptr;
  // Taken before any change, so that restore can undo the edit if a later step for the class
  // fails.
  FieldInfo::State before;
  // False when no class was found for the field, as with a plain I; the descriptor then stays,
  // though the name may still be dropped.
  bool link = false;
  String linked;
  bool dropName = false;
  bool operator==(const FieldEdit& o) const { return field == o.field; }
};

}  // namespace

// Uses m_queue as a work list: instances found necessary on the way are appended, and the count is
// read again on each turn, so they are linked before the loop ends.
ZyResult JCLinker::linkFields(u32* changed) {
  // Cleared first and raised once per rewritten class, so it also gives the classes finished
  // before an error.
  if (changed) *changed = 0;
  for (u32 q = 0; q < m_queue.count(); ++q) {
    const ZytOIDRef<> classRef = m_queue[q];
    StorablePtr hold;
    ZytMetaObject* meta = metaOf(classRef, hold);
    if (!meta) continue;
    const u32 refused = Utils::Allocator::refusedRequests();
    // A description that already carries a classID is skipped whole, its parents included.
    const bool linkedBefore = !meta->attributeValue("classID").isEmpty();
    if (refusedSince(refused)) return Utils::raiseError(ZY_E_OUTOFMEMORY);
    if (linkedBefore) continue;
    ZyResult r = linkParents(classRef);
    if (ZY_FAILED(r)) return r;
    // Every field's rewrite is made first; the class changes only once all
    // were had.
    Utils::Vector<String> countNames;
    Utils::Vector<FieldEdit> edits;
    for (u32 i = meta->fieldCount(); i-- > 0;) {
      FieldInfo* f = meta->field(i);
      if (!f && refusedSince(refused)) return Utils::raiseError(ZY_E_OUTOFMEMORY);
      if (!f || f->isStatic()) continue;
      const String descriptor = f->descriptor();
      const char* d = descriptor.cStr();
      if ((d[0] == '*' || d[0] == '[' || d[0] == '&') && d[1] == '(') {
        const char* close = strchr(d + 2, ')');
        const String count = close ? String(d + 2, (u32)(close - d - 2)) : String();
        // A count that starts with a digit, as in [(16)I, is a fixed number and names no field.
        if (!count.isEmpty() && !(count.cStr()[0] >= '0' && count.cStr()[0] <= '9') && countNames.append(count) < 0)
          return Utils::raiseError(ZY_E_OUTOFMEMORY);
      }
      // Tested after the count name is collected: a field that is itself left alone may still need
      // another field's name kept.
      if ((f->flags() & (JCF_TYPELINKED | JCF_TRANSIENT)) || !f->attributeValue("classID").isEmpty()) continue;
      bool created = false;
      const ZytOIDRef<> found = resolveDescriptorClass(descriptor, created);
      if (created && !found.isNull() && m_queue.append(found) < 0) return Utils::raiseError(ZY_E_OUTOFMEMORY);
      FieldEdit edit;
      edit.field = f;
      edit.before = f->state();
      edit.dropName = !(f->name() && countNames.find(String(f->name())));
      if (!found.isNull()) {
        edit.link = true;
        const char* l = strchr(d, 'L');
        // Keeps everything up to and including the L and puts the class id in place of the name,
        // so *LFoo; becomes *L followed by the id's text.
        edit.linked = l ? String(d, (u32)(l - d + 1)) : String(d);
        edit.linked += OID::toString(found.oid());
      }
      if (refusedSince(refused) || edits.append(edit) < 0) return Utils::raiseError(ZY_E_OUTOFMEMORY);
    }
    if (edits.count() == 0) continue;
    for (u32 e = 0; e < edits.count() && ZY_SUCCEEDED(r); ++e) {
      FieldEdit& edit = edits[e];
      if (edit.link) {
        r = edit.field->setDescriptor(edit.linked.cStr());
        if (ZY_SUCCEEDED(r)) edit.field->setFlags(edit.field->flags() | JCF_TYPELINKED);
      }
      if (ZY_SUCCEEDED(r) && edit.dropName) edit.field->setName(nullptr);
    }
    if (ZY_SUCCEEDED(r)) r = meta->toBytes();
    if (ZY_FAILED(r)) {
      // Put back: the class as it was, its bytes rebuilt on the next write.
      for (u32 e = 0; e < edits.count(); ++e) edits[e].field->restore(edits[e].before);
      return Utils::raiseError(ZY_E_OUTOFMEMORY);
    }
    if (changed) ++*changed;
  }
  return ZY_OK;
}

// Works in three steps: strip each description and queue those that are not templates, link the
// queue, then record each class's alignment. An index that is not an OIDIndex leaves nothing to do
// and counts as success.
ZyResult JCLinker::linkAll() {
  m_queue.clear();
  OIDIndex* index = dynamic_cast<OIDIndex*>(m_index);
  if (!index) return ZY_OK;
  const u32 refused = Utils::Allocator::refusedRequests();
  ClassDescriptionIterator it(index);
  for (; !it.current().isNull(); it.next()) {
    const ZytOIDRef<> ref = it.current();
    StorablePtr hold;
    ZytMetaObject* meta = metaOf(ref, hold);
    if (!meta) {
      if (refusedSince(refused)) return Utils::raiseError(ZY_E_OUTOFMEMORY);
      continue;
    }
    ZyResult r = meta->stripToLayout();
    if (ZY_FAILED(r)) return r;
    if (!meta->hasSignatureAttribute() && m_queue.append(ref) < 0) return Utils::raiseError(ZY_E_OUTOFMEMORY);
  }
  // A walk over the index that could not be made is no index without classes.
  if (refusedSince(refused)) return Utils::raiseError(ZY_E_OUTOFMEMORY);
  ZyResult r = linkFields();
  if (ZY_FAILED(r)) return r;
  // Runs over the queue after linkFields, so it also covers the template instances made during
  // linking.
  for (u32 q = 0; q < m_queue.count(); ++q) {
    const u32 before = Utils::Allocator::refusedRequests();
    StorablePtr hold;
    ZytMetaObject* meta = metaOf(m_queue[q], hold);
    const bool skipped = !meta || meta->hasSignatureAttribute() || !m_queue[q]->owner();
    if (refusedSince(before)) return Utils::raiseError(ZY_E_OUTOFMEMORY);
    if (skipped) continue;
    // The parser is given only the description and walks it to measure the layout. A class whose
    // walk fails, whose size depends on a field-sized array or whose offset stays 0 gets no new
    // alignment.
    JDParser measure(meta, nullptr, nullptr, nullptr);
    r = measure.walkClass();
    if (r == ZY_E_OUTOFMEMORY || refusedSince(before)) return Utils::raiseError(ZY_E_OUTOFMEMORY);
    if (ZY_FAILED(r) || measure.fieldSizedArray || measure.offset() == 0) continue;
    String alignment;
    alignment.appendUnsignedLong(measure.maxAlignment());
    // Read before the attribute is overwritten, because the failure path below needs the old value
    // to put back.
    const String had = meta->attributeValue("alignment");
    if (refusedSince(before)) return Utils::raiseError(ZY_E_OUTOFMEMORY);
    bool existed = false;
    r = meta->setAttribute("alignment", alignment, meta, &existed);
    if (ZY_SUCCEEDED(r)) r = meta->toBytes();
    if (ZY_FAILED(r)) {
      // The class keeps the alignment it had.
      // (Its bytes may already hold the new one: rebuilt on the next write.)
      if (existed)
        meta->setAttribute("alignment", had, meta);
      else
        meta->removeAttribute("alignment");
      meta->markStale();
      return Utils::raiseError(ZY_E_OUTOFMEMORY);
    }
    meta->setModified(true);
  }
  return ZY_OK;
}

// Links one class and the template instances it calls for, without the stripping and alignment
// steps of linkAll. changed becomes true if any of these classes was rewritten, not necessarily
// classRef itself, and is set even when linking fails partway.
ZyResult JCLinker::linkOne(const ZytOIDRefBase& classRef, bool* changed) {
  m_queue.clear();
  if (m_queue.append(ZytOIDRef<>(classRef)) < 0) return Utils::raiseError(ZY_E_OUTOFMEMORY);
  u32 classes = 0;
  const ZyResult r = linkFields(&classes);
  if (changed) *changed = classes > 0;
  return r;
}
