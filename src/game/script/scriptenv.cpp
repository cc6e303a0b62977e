/*
 * Keeps the names of one compile-time scope in slot order and turns names into stack operands by
 * walking from a scope out through its ancestors. A record's position in the name list is its
 * slot, so inserting or dropping a record shifts the slots of those behind it. Lookups scan the
 * list while it is short and use a lazily built index once it is long; a change that moves or
 * drops indexed records has to bring that index back in step. The free functions work through the
 * environment interface alone and rely on the parent chain staying linked.
 */
#include "game/script/scriptenv.h"

#include <cstring>

#include "game/entity/module.h"
#include "game/script/ruleif.h"
#include "game/script/scripttree.h"
#include "game/script/variant.h"
#include "utils/result.h"

namespace Zy {

namespace {

// Registration happens during static initialisation, so newScriptEnvironment depends on this
// object having been constructed first.
struct Registrar {
  Registrar() {
    registerGamedevClass<ScriptEnvironmentImpl>(CLSID_ScriptEnvironmentImpl);
  }
  ~Registrar() { Com::revokeClassFactory(CLSID_ScriptEnvironmentImpl); }
} s_registrar;

struct TypeWord {
  const char* word;
  u32 typeId;
};

// Searched from the top for an exact match. Concept and ConceptValue share one id, so an id cannot
// be turned back into a single word.
const TypeWord kTypeWords[] = {
    {"Concept", 955},
    {"ConceptValue", 955},
    {"FxClass", 445},
    {"FxClassSequence", 515},
    {"FxClassParticle", 43165},
    {"Clip", 535},
    {"Bitmap", 305},
    {"Zone", 355},
    {"LodHolder", 370},
    {"Mesh", 230},
    {"IntersectionMesh", 3310},
    {"Skin", 290},
    {"Texture", 71755},
    {"FrameTexture", 74015},
    {"CameraTexture", 77405},
    {"Shader", 265},
    {"ClusterInstance", 4155},
    {"FxInstance", 2085},
    {"FxSource", 170},
    {"FxSourceCuboid", 3230},
    {"Camera", 2235},
    {"Light", 110},
    {"Portal", 410},
    {"PortalInstance", 645},
    {"Region", 130},
    {"AudioEffect", 835},
    {"SimpleSound", 905},
    {"Sound", 590},
    {"SoundInstance", 1095},
    {"Environment", 545},
    {"Instance", 15},
    {"Group", 235},
    {"Font", 1355},
    {"Transition", 310},
    {"TransitionInstance", 2265},
    {"Cluster", 2690},
    {"Microphone", 1185},
    {"Animation", 1405},
    {"AnimationBundle", 1465},
    {"KnowledgeSlice", 1565},
    {"Clump", 1535},
};

// Visible names only.
bool findDefined(ZytScriptEnvironment* environment, const Utils::String& name, u32* index) {
  // findName reports the first record of the name whatever its defined flag, so the flag is tested
  // here. A name not yet defined counts as absent, and resolveName goes on to the enclosing
  // scopes.
  u32 i = 0;
  if (!environment->findName(name, &i) || !environment->nameAt(i)->defined) return false;
  *index = i;
  return true;
}

// The sum of the name counts of every ancestor.
s32 ancestorNames(ZytScriptEnvironment* environment) {
  // The scope itself is not counted: ancestors with 3 and 5 names give 8, and a scope without a
  // parent gives 0.
  s32 sum = 0;
  EnvironmentRef at;
  environment->parent(at.out());
  while (at) {
    sum += (s32)at->nameCount();
    EnvironmentRef up;
    at->parent(up.out());
    at = std::move(up);
  }
  return sum;
}

}  // namespace

ScriptEnvironmentImpl::~ScriptEnvironmentImpl() {
  // The map holds plain pointers, so the trees have to be deleted before it is cleared; entries
  // emptied by takePending are null and cost nothing here.
  for (auto* n = m_pending.first(); n; n = m_pending.next(n)) delete n->value;
  m_pending.clear();
  m_parent.reset();
  m_names.clear();
}

ZyResult ScriptEnvironmentImpl::parent(ZytScriptEnvironment** out) const {
  if (!out) return ZY_E_INVALIDARG;
  *out = m_parent.share();
  return ZY_OK;
}

ZyResult ScriptEnvironmentImpl::setParent(ZytScriptEnvironment* parent) {
  m_parent.set(parent);
  return ZY_OK;
}

ZyResult ScriptEnvironmentImpl::setFunction(s32 flag) {
  m_function = flag;
  return ZY_OK;
}

ZyResult ScriptEnvironmentImpl::setRegisterCount(s32 n) {
  m_registerCount = n;
  return ZY_OK;
}

ZyResult ScriptEnvironmentImpl::setCaptureStart(s32 n) {
  m_captureStart = n;
  return ZY_OK;
}

ZyResult ScriptEnvironmentImpl::setNameCount(u32 n) {
  // Must come before the records go, because the index entries are found by hashing their names.
  forgetIndexFrom(n);
  while (m_names.count() > n) m_names.removeAt(m_names.count() - 1);
  // When an append fails, the records added so far stay in the list.
  while (m_names.count() < n)
    if (m_names.append(NameRecord()) < 0) return ZY_E_OUTOFMEMORY;
  return ZY_OK;
}

ZyResult ScriptEnvironmentImpl::setRestoreEntry(s32 entry) {
  m_restoreEntry = entry;
  return ZY_OK;
}

ZyResult ScriptEnvironmentImpl::addName(const NameRecord& record) {
  u32 at = 0;
  // A record that is not yet defined blocks the name too, since findName ignores that flag.
  if (findName(record.name, &at)) return Utils::raiseError(ZY_E_NAME_EXISTS);
  return m_names.append(record) >= 0 ? ZY_OK : ZY_E_OUTOFMEMORY;
}

ZyResult ScriptEnvironmentImpl::addCapture(const NameRecord& record) {
  // Added in 64 bits and clamped to the list. With a capture start of 2, one capture and 5 names,
  // the record goes to slot 3 and the old slots 3 and 4 become 4 and 5.
  s64 at = (s64)m_captureStart + m_captureCount;
  if (at < 0) at = 0;
  if (at > m_names.count()) at = m_names.count();
  // Later records move up: the index starts again.
  if ((u32)at < m_indexed) {
    m_index.clear();
    m_indexed = 0;
  }
  if (!m_names.insertAt(record, (u32)at)) return ZY_E_OUTOFMEMORY;
  ++m_captureCount;
  return ZY_OK;
}

bool ScriptEnvironmentImpl::sameName(u32 index, const Utils::String& name) const {
  const Utils::String& candidate = m_names[index].name;
  const u32 length = name.length();
  return candidate.length() == length && std::memcmp(candidate.cStr(), name.cStr(), length) == 0;
}

void ScriptEnvironmentImpl::forgetIndexFrom(u32 n) {
  // Entries of names whose first record goes; earlier records stay right.
  for (u32 i = n; i < m_indexed; ++i) m_index.erase(hashOf(m_names[i].name), i);
  // The mark falls back to n so that records appended later are indexed in their turn; a lower
  // mark stays.
  if (m_indexed > n) m_indexed = n;
}

bool ScriptEnvironmentImpl::findName(const Utils::String& name, u32* index) const {
  // m_indexed counts the leading records already taken into the index, and each lookup first
  // catches up with those appended since.
  if (m_names.count() >= kIndexedFrom) {
    // Only a name's first record is indexed.
    for (; m_indexed < m_names.count(); ++m_indexed) {
      const Utils::String& added = m_names[m_indexed].name;
      const u32 hash = hashOf(added);
      if (m_index.find(hash, [&](u32 i) { return sameName(i, added); }) >= 0) continue;
      if (!m_index.insert(hash, m_indexed)) {
        // Without memory for an entry the index is emptied and its mark set to 0, so the test
        // below fails and this lookup uses the plain scan. The next lookup tries to build it
        // again.
        m_index.clear();
        m_indexed = 0;
        break;
      }
    }
    if (m_indexed == m_names.count()) {
      const s32 found = m_index.find(hashOf(name), [&](u32 i) { return sameName(i, name); });
      if (found >= 0 && index) *index = (u32)found;
      return found >= 0;
    }
  }
  // Lengths first: most names of a scope differ in length or early on.
  const u32 length = name.length();
  const char* text = name.cStr();
  for (u32 i = 0; i < m_names.count(); ++i) {
    const Utils::String& candidate = m_names[i].name;
    if (candidate.length() != length) continue;
    const char* other = candidate.cStr();
    // The length test in front keeps an empty name from reading the character before its start.
    if (length && (other[0] != text[0] || other[length - 1] != text[length - 1])) continue;
    if (std::memcmp(other, text, length) == 0) {
      if (index) *index = i;
      return true;
    }
  }
  return false;
}

ZyResult ScriptEnvironmentImpl::setPending(const Utils::String& name, Node* tree) {
  auto* entry = m_pending.insert(name);
  if (!entry) {
    // The environment takes the tree over even when the call fails, so the caller must not delete
    // it.
    delete tree;
    return ZY_E_OUTOFMEMORY;
  }
  // Setting the same tree again must not delete it.
  if (entry->value != tree) delete entry->value;
  entry->value = tree;
  return ZY_OK;
}

bool ScriptEnvironmentImpl::getPending(const Utils::String& name, Node** out) const {
  auto* entry = m_pending.find(name);
  // An entry whose tree was cleared or taken still answers true, with null in out.
  if (!entry) return false;
  if (out) *out = entry->value;
  return true;
}

Node* ScriptEnvironmentImpl::takePending() {
  for (auto* n = m_pending.first(); n; n = m_pending.next(n)) {
    if (Node* tree = n->value) {
      // One tree a call: the emptied entry stays, so repeated calls reach each tree once and then
      // give null. The caller has to delete what it gets.
      n->value = nullptr;
      return tree;
    }
  }
  return nullptr;
}

ZytScriptEnvironment* newScriptEnvironment() {
  return createRuntimeObject<ZytScriptEnvironment>(CLSID_ScriptEnvironmentImpl);
}

u32 encodeStackOperand(s32 index) {
  // 3 gives 0x02000003 and -2 gives 0x04000002. The negation is done in 64 bits because the
  // smallest s32 has no positive counterpart in 32.
  if (index >= 0) return 0x02000000u | (u32)index;
  return 0x04000000u | (u32)(-(s64)index);
}

ZyResult resolveName(ZytScriptEnvironment* environment, const char* name, u32* out) {
  if (!name) return ZY_E_INVALIDARG;
  return resolveName(environment, Utils::String(name), out);
}

ZyResult resolveName(ZytScriptEnvironment* environment, const Utils::String& text, u32* out) {
  if (!environment) return ZY_E_INVALIDARG;
  u32 index = 0;
  if (findDefined(environment, text, &index)) {
    if (out) *out = encodeStackOperand((s32)index);
    return ZY_OK;
  }
  s32 offset = 0;
  EnvironmentRef at;
  environment->parent(at.out());
  while (at) {
    // An ancestor's names lie just below those of the scope inside it, so its count comes off
    // before its index is added. Name 2 of a parent with 5 names is -5 + 2 = -3, encoded as
    // 0x04000003.
    offset -= (s32)at->nameCount();
    if (findDefined(at.get(), text, &index)) {
      if (out) *out = encodeStackOperand(offset + (s32)index);
      return ZY_OK;
    }
    EnvironmentRef up;
    at->parent(up.out());
    at = std::move(up);
  }
  return ZY_E_LISTENER_NOT_REGISTERED;
}

s32 toRelativeIndex(ZytScriptEnvironment* environment, s32 absolute) {
  // Kept apart from the arithmetic, which would turn -1 into an ordinary index. With 8 ancestor
  // names, absolute 10 becomes 2, and toAbsoluteIndex makes it 10 again.
  if (absolute == -1) return (s32)0x80000000u;
  return environment ? absolute - ancestorNames(environment) : absolute;
}

s32 toAbsoluteIndex(ZytScriptEnvironment* environment, s32 relative) {
  if (relative == (s32)0x80000000u) return -1;
  return environment ? relative + ancestorNames(environment) : relative;
}

u32 typeWordToTypeId(const char* text) {
  if (!text) return 0;
  for (const TypeWord& t : kTypeWords)
    if (std::strcmp(t.word, text) == 0) return t.typeId;
  return 0;
}

}  // namespace Zy
