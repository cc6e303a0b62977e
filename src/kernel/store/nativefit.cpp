#include "kernel/store/nativefit.h"

#include <new>

#include "kernel/store/classdecl.h"
#include "kernel/store/jclink.h"
#include "kernel/store/jdparse.h"
#include "kernel/store/metaobj.h"
#include "kernel/store/oididx.h"
#include "kernel/store/oidinfo.h"
#include "kernel/store/storelog.h"
#include "utils/allocator.h"
#include "utils/result.h"
#include "utils/vector.h"
#include "utils/kept.h"

namespace {

const char kSource[] = "jdparse";
// Pointees laid out as classes, one inside the other.
const int kMaxNesting = 64;

// The descriptions of the declared classes, looked up by name by the walks
// over them (their embedded classes and parents are declared too). Each is
// built on first use and held for the run, so nothing unloads it; their
// records are in no table of the store.
class DeclaredClasses : public OIDIndex {
public:
  DeclaredClasses() : OIDIndex(nullptr) {}

  OIDInfo* find(const OID&) override { return nullptr; }
  OIDInfo* findLoaded(const OID&) override { return nullptr; }
  int internOne(const ZytOIDRefBase&, const ZytOIDRefBase&) override { return 0; }
  int insert(const ZytOIDRefBase&, const ZytOIDRefBase&) override { return 0; }
  int remove(const ZytOIDRefBase&) override { return 0; }
  ZytOIDRef<> findByName(const String& name) override {
    ZytMetaObject* meta = description(name);
    return meta ? ZytOIDRef<>(meta->record()) : ZytOIDRef<>();
  }

  ZytMetaObject* description(const String& name) {
    const ClassDecl* decl = findClassDecl(name.cStr());
    if (!decl) return nullptr;
    for (u32 i = 0; i < m_built.count(); ++i) {
      if (m_built[i].decl != decl) continue;
      ZytMetaObject* built = m_built[i].meta;
      if (!built->isStale()) return built;
      // One left short (stale) for want of memory is built again.
      const bool whole = ZY_SUCCEEDED(describeDeclaredClass(*built, *decl));
      built->setModified(false);
      if (whole) return built;
      built->markStale();
      return nullptr;
    }
    // Room in the list first: a description is made only when it can be
    // listed (one made and not listed would be answered once and another
    // made on the next look-up). Without room, nothing is made.
    if (!m_built.reserve(m_built.count() + 1)) return nullptr;
    ZytMetaObject* meta = new (std::nothrow) ZytMetaObject(static_cast<const OID*>(nullptr));
    if (!meta) return nullptr;
    OIDInfo* record = OIDInfo::OIDInfoForInstance(meta);
    if (!record) {
      delete meta;
      return nullptr;
    }
    // Counts of the run, taken first: the last reference released must
    // never unload the description or free its record.
    record->addRef();
    meta->addRef();
    meta->setRecord(ZytOIDRef<>(record));
    const bool whole = ZY_SUCCEEDED(describeDeclaredClass(*meta, *decl));
    record->setClassReference(meta->nativeClass());
    record->setOwner(this);
    meta->setModified(false);
    // Kept either way (it is the run's); a short one is marked stale and
    // not handed out.
    if (!whole) meta->markStale();
    (void)m_built.append(Built{decl, meta});  // room reserved above
    return whole ? meta : nullptr;
  }

private:
  struct Built {
    const ClassDecl* decl;
    ZytMetaObject* meta;
    bool operator==(const Built& o) const { return decl == o.decl; }
  };
  Utils::Vector<Built> m_built;
};

DeclaredClasses& declaredClasses() {
  static DeclaredClasses* classes = Utils::keptObject<DeclaredClasses>();
  return *classes;
}

// The cell of a frame that holds the byte at an offset; stored values only,
// or any field.
const JDLayoutCell* cellAt(const JDLayout& layout, u32 frame, u64 at, bool storedOnly) {
  for (u32 i = 0; i < layout.cells.count(); ++i) {
    const JDLayoutCell& c = layout.cells[i];
    if (c.frame != frame || (storedOnly && c.kind == 'z')) continue;
    if (at >= c.offset && at < (u64)c.offset + (u64)c.size * c.count) return &c;
  }
  return nullptr;
}

u64 cellEnd(const JDLayoutCell& c) { return (u64)c.offset + (u64)c.size * c.count; }

struct ClassPair {
  ZytMetaObject* stored;
  ZytMetaObject* native;
  bool operator==(const ClassPair& o) const { return stored == o.stored && native == o.native; }
};

// One check of a stored description against a native one: the stored
// layout's cells must each land on native cells (values on stored fields of
// their kind, zeroed bytes on any field); pointees are held to the same.
class FitCheck {
public:
  // refused: the allocator's refused count when the check began.
  explicit FitCheck(u32 refused)
      : unknownPointees(false), shortOfMemory(false), m_current(nullptr), m_depth(0), m_refused(refused) {}

  // A pointer to a class not found was let through: it restores only as
  // null now, but the class may be found later.
  bool unknownPointees;
  // A request of the check was refused: its answer says nothing of the
  // class.
  bool shortOfMemory;

  bool classes(ZytMetaObject* stored, ZytMetaObject* native) {
    const ClassPair pair{stored, native};
    // A pair met again (a class that points at itself) is being checked.
    for (u32 i = 0; i < m_seen.count(); ++i)
      if (m_seen[i] == pair) return true;
    if (m_seen.append(pair) < 0) return lacked();
    ZytMetaObject* const outer = m_current;
    m_current = stored;
    const bool fits = walked(stored, native);
    m_current = outer;
    return fits;
  }

private:
  bool walked(ZytMetaObject* stored, ZytMetaObject* native) {
    if (m_depth >= kMaxNesting) return refuse("pointees nested too deep", 0);
    JDLayout storedLayout, nativeLayout;
    {
      JDParser walker(stored, nullptr, nullptr, nullptr);
      const ZyResult r = walker.traceLayout(storedLayout);
      if (r == ZY_E_OUTOFMEMORY) return lacked();
      if (ZY_FAILED(r)) return refuse("a layout that cannot be walked", 0);
    }
    {
      JDParser walker(native, nullptr, nullptr, nullptr);
      const ZyResult r = walker.traceLayout(nativeLayout);
      if (r == ZY_E_OUTOFMEMORY) return lacked();
      if (ZY_FAILED(r)) return refuse("a native declaration that cannot be walked", 0);
    }
    if (storedLayout.variable || nativeLayout.variable) return refuse("an array sized by a field inside the object", 0);
    ++m_depth;
    const bool fits = frame(storedLayout, 0, nativeLayout, 0);
    --m_depth;
    return fits;
  }

  bool frame(const JDLayout& stored, u32 storedFrame, const JDLayout& native, u32 nativeFrame) {
    for (u32 i = 0; i < stored.cells.count(); ++i) {
      const JDLayoutCell& c = stored.cells[i];
      if (c.frame != storedFrame) continue;
      const bool fits = c.kind == 'z' ? zeroed(c, native, nativeFrame) : value(c, stored, native, nativeFrame);
      if (!fits) return false;
    }
    return true;
  }

  // Bytes a restore zeroes (transient fields): only inside native fields.
  bool zeroed(const JDLayoutCell& c, const JDLayout& native, u32 nativeFrame) {
    const u64 end = cellEnd(c);
    for (u64 at = c.offset; at < end;) {
      const JDLayoutCell* n = cellAt(native, nativeFrame, at, false);
      if (!n) return refuse("zeroed bytes outside the native fields", at);
      at = cellEnd(*n);
    }
    return true;
  }

  // Values a restore writes: only onto native stored fields of their kind,
  // value for value.
  bool value(const JDLayoutCell& c, const JDLayout& stored, const JDLayout& native, u32 nativeFrame) {
    const u64 end = cellEnd(c);
    for (u64 at = c.offset; at < end;) {
      const JDLayoutCell* n = cellAt(native, nativeFrame, at, true);
      if (!n) return refuse(c.kind == '*' ? "a pointer where the native class stores none"
                                          : "a value where the native class stores none",
                            at);
      if (n->kind != c.kind || n->size != c.size || (at - n->offset) % n->size != 0)
        return refuse("a value of another kind than the native field", at);
      if (c.kind == '*' && !pointee(c, stored, *n, native)) return false;
      at = end < cellEnd(*n) ? end : cellEnd(*n);
    }
    return true;
  }

  bool pointee(const JDLayoutCell& s, const JDLayout& stored, const JDLayoutCell& n, const JDLayout& native) {
    // A class that cannot be found restores only null pointers.
    if (s.pointee == JDLayoutCell::UNKNOWN) {
      unknownPointees = true;
      return true;
    }
    if (s.pointee != n.pointee) return refuse("a pointer to another kind of pointee", s.offset);
    if (s.array != n.array || s.countField != n.countField || (s.countField < 0 && s.elements != n.elements))
      return refuse("a pointer to another number of elements", s.offset);
    if (s.countField >= 0 && !cellAt(stored, s.frame, (u32)s.countField, true))
      return refuse("an element count that is not stored", s.offset);
    switch (s.pointee) {
      case JDLayoutCell::MADE:
        if (s.name == n.name) return true;
        {
          String what("a pointer to another class, ");
          what += s.name;
          return refuse(what.cStr(), s.offset);
        }
      case JDLayoutCell::RECORD:
      case JDLayoutCell::TERM:
        if (s.elementSize != n.elementSize || s.destructs != n.destructs) {
          String what("a pointee laid out otherwise");
          if (!s.name.isEmpty()) {
            what += String(", ");
            what += s.name;
          }
          return refuse(what.cStr(), s.offset);
        }
        if (s.pointee == JDLayoutCell::TERM) return frame(stored, s.termFrame, native, n.termFrame);
        return s.cls && n.cls && classes(s.cls, n.cls);
      default:
        return refuse("a pointer to another kind of pointee", s.offset);
    }
  }

  // No verdict on a class is logged once a request was refused: a layout
  // walked without memory is no misfit.
  bool refuse(const char* what, u64 offset) {
    if (Utils::refusedSince(m_refused)) return lacked();
    const String name = m_current ? m_current->className() : String();
    ZY_DB_ERROR(kSource, "JDParse, class %s does not fit its native class: %s at offset %u", name.cStr(), what,
                (unsigned)offset);
    return false;
  }

  bool lacked() {
    shortOfMemory = true;
    return false;
  }

  ZytMetaObject* m_current;
  int m_depth;
  const u32 m_refused;
  Utils::Vector<ClassPair> m_seen;
};

bool derives(const String& name, const String& base, int depth) {
  if (name == base) return true;
  if (depth >= kMaxNesting) return false;
  const ClassDecl* decl = findClassDecl(name.cStr());
  if (!decl || !decl->super) return false;
  for (const char* s = decl->super; *s;) {
    while (*s == ' ') ++s;
    const char* start = s;
    while (*s && *s != ' ') ++s;
    if (s - start > 2 && derives(trueClassName(String(start, (u32)(s - start))), base, depth + 1)) return true;
  }
  return false;
}

}  // namespace

ZytMetaObject* declaredDescription(const String& name) { return declaredClasses().description(name); }

bool nativeIsA(const String& name, const String& base) {
  if (!findClassDecl(base.cStr())) return true;
  return derives(name, base, 0);
}

ZyResult checkNativeFit(ZytMetaObject* stored, const String& nativeName) {
  if (!stored) return Utils::raiseError(ZY_E_FAIL);
  const u32 refused = Utils::Allocator::refusedRequests();
  // The answer for the class of the description's own name is kept on it.
  bool own = false;
  {
    // A descriptor cut short is not read as a name (made and let go in the
    // order of one expression).
    const String name = stored->className();
    const String descriptor = classDescriptor(name);
    if (Utils::refusedSince(refused)) return Utils::raiseError(ZY_E_OUTOFMEMORY);
    own = nativeName == trueClassName(descriptor);
  }
  if (Utils::refusedSince(refused)) return Utils::raiseError(ZY_E_OUTOFMEMORY);
  if (own && stored->nativeFit) return ZY_OK;
  ZytMetaObject* native = declaredDescription(nativeName);
  FitCheck check(refused);
  // A description that could not be had, or a walk that ran short, is no
  // misfit.
  const bool fits = !native || native == stored || check.classes(stored, native);
  if (check.shortOfMemory || Utils::refusedSince(refused)) return Utils::raiseError(ZY_E_OUTOFMEMORY);
  if (!fits) return Utils::raiseError(ZY_E_CORRUPT);
  if (own && !check.unknownPointees) stored->nativeFit = true;
  return ZY_OK;
}
