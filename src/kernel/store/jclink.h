// The class linker: instantiates template class descriptions and turns
// descriptors into the stored names of native classes.
#pragma once

#include "kernel/store/oidref.h"
#include "kernel/store/storable.h"
#include "utils/vector.h"
#include "utils/zstring.h"

class JCLoader;
class OIDIndexable;
class ZytMetaObject;

// One template parameter (in descriptor form) and its argument.
class JCTemplateRec : public ZytStreamable {
public:
  JCTemplateRec() {}
  JCTemplateRec(const String& k, const String& v) : key(k), value(v) {}
  JCTemplateRec(const JCTemplateRec& o) : ZytStreamable(), key(o.key), value(o.value) {}
  JCTemplateRec& operator=(const JCTemplateRec& o) {
    key = o.key;
    value = o.value;
    return *this;
  }
  bool operator==(const JCTemplateRec& o) const { return key == o.key; }
  bool operator<(const JCTemplateRec& o) const;

  String key;
  String value;
};

// "L" name ";"; empty when memory for it was wanting.
String classDescriptor(const String& name);

// The stored class name of the native class a descriptor denotes.
String trueClassName(const String& descriptor);

class JCLinker {
public:
  JCLinker() : m_index(nullptr), m_loader(nullptr) {}

  void reset() {
    m_index = nullptr;
    m_loader = nullptr;
  }
  void setIndex(OIDIndexable* index) { m_index = index; }
  void setLoader(JCLoader* loader) { m_loader = loader; }
  void clear() {
    m_queue.clear();
    m_map.clear();
  }

  ZyResult createTemplateMap(const ZytOIDRefBase& templateRef, const String& instanceName);
  ZyResult mapTemplateArguments(const String& parameters, const String& instanceName);
  bool substituteParameters(String& text) const;
  // Out of memory when a name could not be made whole (the parents as
  // they were).
  ZyResult substituteParentNames(ZytMetaObject* meta) const;
  ZytOIDRef<> instantiateTemplate(const ZytOIDRefBase& templateRef, const String& instanceName);
  ZytOIDRef<> findClass(const String& name);
  ZytOIDRef<> resolveDescriptorClass(const String& descriptor, bool& created);

  // The link passes: classes named by parents and fields are found or
  // instantiated, and fields are rewritten to hold their class's id. Out of
  // memory stops a pass: each class is linked whole or left as it was
  // (the classes before it linked, instances made so far kept). changed,
  // when given, counts the classes whose fields were rewritten.
  ZyResult linkParents(const ZytOIDRefBase& classRef);
  ZyResult linkFields(u32* changed = nullptr);
  ZyResult linkAll();
  ZyResult linkOne(const ZytOIDRefBase& classRef, bool* changed = nullptr);

  const Utils::OrderedVector<JCTemplateRec>& templateMap() const { return m_map; }
  const Utils::Vector<ZytOIDRef<>>& queue() const { return m_queue; }

private:
  Utils::Vector<ZytOIDRef<>> m_queue;
  Utils::OrderedVector<JCTemplateRec> m_map;
  OIDIndexable* m_index;
  JCLoader* m_loader;
};
