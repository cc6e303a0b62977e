/*
 * Keeps the tables of container kinds and code types and the list of codecs, and answers which
 * codec can handle a format or a header. The constructor fills the tables and registers two
 * codecs; if memory is refused on the way, it marks the manager as not whole. Codecs are asked in
 * list order and the first that accepts wins, so their order decides between codecs that could
 * both do the job. The list holds one reference to each codec until it is unregistered or the
 * manager goes.
 */
#include "audiodata/manager.h"

#include <cstring>
#include <new>

#include "audiodata/format.h"
#include "utils/allocator.h"
#include "utils/result.h"

namespace AudioData {

namespace {

// Code-type ids come from one counter for the whole process.
u32 s_codeTypeCounter = 0;

Com::SingletonClassFactory<ManagerImpl>* s_factory = nullptr;

// Each codec is registered with this same priority, so in practice the list runs in order of
// registration.
constexpr s32 kCodecPriority = 100;

bool sameText(const String& s, const char* text) { return text && std::strcmp(s.cStr(), text) == 0; }

// Copies text into to; false when it was not copied whole.
bool copyText(String& to, const char* text) {
  to = text;
  return !text || to.length() == std::strlen(text);
}

}  // namespace

void ManagerImpl::registerFactory() {
  if (!s_factory) s_factory = new (std::nothrow) Com::SingletonClassFactory<ManagerImpl>;
  Com::registerClassFactory(CLSID_ManagerImpl, s_factory);
}

// With the counter back at 0, the next manager numbers its code types from 1 again.
void resetManager() {
  if (s_factory) s_factory->reset();
  s_codeTypeCounter = 0;
}

ManagerImpl::ManagerImpl() : m_nextContainer(1) {
  // Taken before any work so that the check at the end also catches refusals inside registerCodec,
  // whose results are ignored here.
  const u32 refused = Utils::Allocator::refusedRequests();
  const u32 firstCodeType = s_codeTypeCounter;
  // Ids follow table order: wav gets 1, vag 2, wma 3 and svag 4. Reordering the rows would
  // renumber them.
  static const char* const kContainers[][2] = {
      {"x-wav", "wav"}, {"x-vag", "vag"}, {"x-ms-wma", "wma"}, {"x-s-vag", "svag"}};
  for (const auto& c : kContainers)
    if (ZY_FAILED(addContainer(c[0], c[1], nullptr))) {
      m_nextContainer = 0;
      return;
    }
  // Numbered in order as well: from a counter of 0, Pcm becomes 1 and Stereo Vag Adpcm 5.
  static const char* const kCodeTypes[] = {"Pcm", "Microsoft Adpcm", "Vag Adpcm", "Microsoft WMA",
                                           "Stereo Vag Adpcm"};
  for (const char* name : kCodeTypes)
    if (ZY_FAILED(addCodeType(name, nullptr))) {
      // The ids go to the next manager made.
      s_codeTypeCounter = firstCodeType;
      m_nextContainer = 0;
      return;
    }
  // A codec whose class is not registered yet joins when its module starts.
  registerCodec(CLSID_Ps2CodecImpl, nullptr);
  registerCodec(CLSID_Ps2StereoCodecImpl, nullptr);
  if (Utils::refusedSince(refused)) {
    s_codeTypeCounter = firstCodeType;
    m_nextContainer = 0;
  }
}

ManagerImpl::~ManagerImpl() {
  for (CodecEntry& e : m_codecs) release(e.codec);
}

const ManagerImpl::ContainerEntry* ManagerImpl::container(u32 id) const {
  for (const ContainerEntry& e : m_containers)
    if (e.id == id) return &e;
  return nullptr;
}

// The comparison is exact, including case. 0 can mean not found because ids start at 1.
u32 ManagerImpl::findContainerBySubtype(const char* subtype) {
  for (const ContainerEntry& e : m_containers)
    if (sameText(e.subtype, subtype)) return e.id;
  return 0;
}

u32 ManagerImpl::findContainerByShortName(const char* shortName) {
  for (const ContainerEntry& e : m_containers)
    if (sameText(e.shortName, shortName)) return e.id;
  return 0;
}

ZyResult ManagerImpl::containerSubtype(u32 id, String& out) {
  const ContainerEntry* e = container(id);
  if (!e) return E_UNKNOWN_CONTAINER;
  out = e->subtype;
  return ZY_OK;
}

ZyResult ManagerImpl::containerShortName(u32 id, String& out) {
  const ContainerEntry* e = container(id);
  if (!e) return E_UNKNOWN_CONTAINER;
  out = e->shortName;
  return ZY_OK;
}

// The counter moves only after the entry is stored, so a failed call uses up no id. Ids are not
// reused after a removal: with 1 to 4 handed out and 2 removed, the next is still 5.
ZyResult ManagerImpl::addContainer(const char* subtype, const char* shortName, u32* id) {
  ContainerEntry entry;
  entry.id = m_nextContainer;
  if (!copyText(entry.subtype, subtype) || !copyText(entry.shortName, shortName) ||
      m_containers.append(entry) < 0)
    return Utils::raiseError(ZY_E_OUTOFMEMORY);
  if (id) *id = m_nextContainer;
  ++m_nextContainer;
  return ZY_OK;
}

// index is a position in the table, not an id, and positions shift when a container is removed.
// The format returned has only its container kind set, and the caller owns it.
ZyResult ManagerImpl::containerFormat(u32 index, Format** out) {
  if (!out) return ZY_E_INVALIDARG;
  *out = nullptr;
  if (index >= m_containers.count()) return E_OUT_OF_BOUNDS;
  Format* f = newFormat();
  if (!f) return ZY_E_OUTOFMEMORY;
  f->setContainerKind(m_containers[index].id);
  *out = f;
  return ZY_OK;
}

ZyResult ManagerImpl::removeContainer(u32 id) {
  for (u32 i = 0; i < m_containers.count(); ++i)
    if (m_containers[i].id == id) {
      m_containers.removeAt(i);
      return ZY_OK;
    }
  return E_UNKNOWN_CONTAINER;
}

ZyResult ManagerImpl::addCodeType(const char* name, u32* id) {
  CodeTypeEntry entry;
  // Reserving first means the append cannot fail once the process-wide counter has moved.
  if (!copyText(entry.name, name) || !m_codeTypes.reserve(m_codeTypes.count() + 1))
    return Utils::raiseError(ZY_E_OUTOFMEMORY);
  entry.id = ++s_codeTypeCounter;
  (void)m_codeTypes.append(entry);  // room reserved above
  if (id) *id = entry.id;
  return ZY_OK;
}

u32 ManagerImpl::codeTypeName(u32 index, String& out) {
  if (index >= m_codeTypes.count()) {
    out = "Unknown code type";
    return 0;
  }
  out = m_codeTypes[index].name;
  return m_codeTypes[index].id;
}

ZyResult ManagerImpl::removeCodeType(u32 id) {
  for (u32 i = 0; i < m_codeTypes.count(); ++i)
    if (m_codeTypes[i].id == id) {
      m_codeTypes.removeAt(i);
      return ZY_OK;
    }
  return E_UNKNOWN_CODE_TYPE;
}

// Binary search with both bounds outside the list: entries up to low have equal or lower priority,
// those from high on a higher one. With two codecs at 100 and a third at 100, low goes from -1 to
// 0 to 1 while high stays 2, so it is inserted at 2, behind its equals.
bool ManagerImpl::insertCodec(const CodecEntry& entry) {
  s32 low = -1;
  s32 high = (s32)m_codecs.count();
  while (high - low >= 2) {
    const s32 probe = (low + high) / 2;
    const CodecEntry& e = m_codecs[(u32)probe];
    if (e.codec == entry.codec) return false;
    if (entry.priority < e.priority)
      high = probe;
    else
      low = probe;
  }
  return m_codecs.insertAt(entry, (u32)high);
}

ZyResult ManagerImpl::registerCodec(const Com::Guid& clsid, const char* moduleName) {
  Codec* codec = nullptr;
  const u32 refused = Utils::Allocator::refusedRequests();
  Com::createInstance(clsid, nullptr, Codec::IID, reinterpret_cast<void**>(&codec), moduleName);
  // Success is judged by the pointer, not by the call's result. The refusal count separates lack
  // of memory from a class that could not be created.
  if (!codec) return Utils::refusedSince(refused) ? Utils::raiseError(ZY_E_OUTOFMEMORY) : Utils::lastError();
  const CodecEntry entry{codec, kCodecPriority, clsid};
  if (!insertCodec(entry)) {
    // The list did not take over the new reference, so it is dropped here. A codec that was
    // already listed still ends in ZY_OK.
    codec->Release();
    // Not already registered: no room for it.
    if (Utils::refusedSince(refused)) return Utils::raiseError(ZY_E_OUTOFMEMORY);
  }
  return ZY_OK;
}

ZyResult ManagerImpl::codecClassId(u32 index, Com::Guid* out) {
  if (index >= m_codecs.count()) return E_OUT_OF_BOUNDS;
  if (out) *out = m_codecs[index].clsid;
  return ZY_OK;
}

s32 ManagerImpl::findCodecEntry(const Com::Guid& clsid) const {
  for (u32 i = 0; i < m_codecs.count(); ++i)
    if (m_codecs[i].clsid == clsid) return (s32)i;
  return -1;
}

s32 ManagerImpl::codecPriority(const Com::Guid& clsid) {
  const s32 i = findCodecEntry(clsid);
  return i < 0 ? -1 : m_codecs[(u32)i].priority;
}

// Moves a codec behind the others of its priority, so it is asked last among them: A, B, C becomes
// B, C, A after refiling A. The list's reference travels with the entry.
ZyResult ManagerImpl::refileCodec(const Com::Guid& clsid) {
  const s32 i = findCodecEntry(clsid);
  if (i < 0) return E_UNKNOWN_CODE_TYPE;
  // Copied by value, since removeAt changes the slot it came from.
  const CodecEntry entry = m_codecs[(u32)i];
  m_codecs.removeAt((u32)i);
  insertCodec(entry);  // into the room its removal left
  return ZY_OK;
}

ZyResult ManagerImpl::unregisterCodec(const Com::Guid& clsid) {
  const s32 i = findCodecEntry(clsid);
  if (i < 0) return E_UNKNOWN_CODE_TYPE;
  // The pointer is saved first because the entry is gone by the time the reference is released.
  Codec* codec = m_codecs[(u32)i].codec;
  m_codecs.removeAt((u32)i);
  codec->Release();
  return ZY_OK;
}

// Only ZY_OK itself counts as a yes here, whereas findCodec accepts any success code.
ZyResult ManagerImpl::canConvert(Format* source, Format* target) {
  for (const CodecEntry& e : m_codecs)
    if (e.codec->supports(source, target) == ZY_OK) return ZY_OK;
  return E_NO_CONVERTER;
}

// Failures of single codecs are not passed on; if none succeeds the caller sees E_NOT_RECOGNISED.
ZyResult ManagerImpl::readHeader(AudioDataLocation* location, Format* format, u32* dataSize) {
  for (const CodecEntry& e : m_codecs) {
    const ZyResult r = e.codec->readHeader(location, format, dataSize);
    if (ZY_SUCCEEDED(r)) return r;
  }
  return E_NOT_RECOGNISED;
}

// Codecs are shown a copy of target, so the caller's format stays as it was whatever supports does
// to its argument. The codec returned carries a reference the caller must release.
ZyResult ManagerImpl::findCodec(Format* source, Format* target, Codec** out) {
  if (!out) return ZY_E_INVALIDARG;
  *out = nullptr;
  Format* wanted = newFormat();
  if (!wanted) return ZY_E_OUTOFMEMORY;
  wanted->setValidMask(0);
  // Nothing is set in the copy, so a conflict is impossible and a failed merge can be reported as
  // lack of memory.
  if (ZY_FAILED(wanted->merge(target))) {
    release(wanted);
    return ZY_E_OUTOFMEMORY;
  }
  for (const CodecEntry& e : m_codecs)
    if (ZY_SUCCEEDED(e.codec->supports(source, wanted))) {
      e.codec->AddRef();
      *out = e.codec;
      break;
    }
  release(wanted);
  return *out ? ZY_OK : E_NO_CONVERTER;
}

}  // namespace AudioData
