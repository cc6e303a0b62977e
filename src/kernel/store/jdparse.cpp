// The descriptor walker. A class's stored description (its parents, then
// its fields' descriptors) is walked over an object's memory, each field
// laid where this host's compiler puts it (the class's own vtable pointer
// first, then the parents, then the fields at their host alignment), and
// every stored value goes to the callback: from memory into a stream when
// saving, from the stream into memory when restoring, or over no memory to
// measure an object or trace its layout (traceLayout). Pointers met on the
// way go into the run's pointer table; their pointees are walked after the
// object (walkPointees), and a restore makes them (restorePointees).
//
// In order: the context and what a restore made, the stored and host sizes
// of the descriptor codes, the layout trace, the run and the class walk,
// the terms (scalars, embedded objects, pointers, references, arrays and
// the fields that count them), class look-ups, pointees, type names.
#include "kernel/store/jdparse.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <typeinfo>

#include "kernel/store/classreg.h"
#include "kernel/store/dstream.h"
#include "kernel/store/generic.h"
#include "kernel/store/jcloader.h"
#include "kernel/store/jclink.h"
#include "kernel/store/metaobj.h"
#include "kernel/store/nativefit.h"
#include "kernel/store/oididx.h"
#include "kernel/store/storelog.h"
#include "kernel/store/wnminfo.h"
#include "utils/allocator.h"
#include "utils/result.h"

namespace {

const char kSource[] = "jdparse";
// 'L' is listed here with the scalars, but termStep sends it to embeddedStep and termAlignment
// gives it a case of its own. The other codes go to scalarStep.
const char kScalarCodes[] = "BbDSsIiJjFZKkL";
// Scalars whose stored form has one size: a callback takes them as a run.
const char kRunCodes[] = "DFIiSs";
// Largest block a stored count may ask for.
const u64 kMaxBlock = 16u << 20;
// Largest object (fixed arrays included) a stored description may lay out.
const u64 kMaxInstance = 1u << 20;
// Parents and embedded classes are walked by child walkers, one level deeper each time. Level 64
// is still walked and level 65 is refused, so nested descriptions cannot recurse without end.
const int kMaxDepth = 64;
// Bounds of a layout trace: far beyond any native class, short of what a
// damaged description could make the trace grow to.
const u32 kMaxTraceCells = 1u << 16;
// Frame 0 is the traced object and a pointee term that is no class takes one more, so a trace has
// room for 255 such terms.
const u32 kMaxTraceFrames = 256;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Callers read the refused-request counter before a lookup or a string copy and pass it here
// afterwards. That is how a null or shortened result for want of memory is told from a class that
// really is not there.
bool refusedSince(u32 refused) { return Utils::refusedSince(refused); }

// Fewest stream bytes one element of a pointee term takes: a run of bytes
// is one block, a byte each; any other value has a type byte before it.
u64 minStoredBytes(const char* term) {
  // Array prefixes are skipped, so the element's code decides: "[16B" gives 1 and "[4I" gives 2. A
  // '(' with no ')' moves to the end of the text, which also gives 2. For 1000 elements of "I",
  // restorePointee therefore wants at least 2000 bytes left in the stream.
  while (*term == '[') {
    ++term;
    if (*term == '(') {
      const char* close = strchr(term, ')');
      term = close ? close + 1 : term + strlen(term);
    }
    while (isDigit(*term)) ++term;
  }
  return *term == 'B' || *term == 'b' ? 1 : 2;
}

// Length of the "L...;" term at text, the ';' at bracket depth 0 included.
u32 classTermLength(const char* text) {
  // Counting starts after the leading 'L'. In "LList<LFoo;>;" the first ';' lies at depth 1 and is
  // passed over, so the length is 13; in "LFoo;I" it is 5.
  int depth = 0;
  u32 i = 1;
  for (; text[i]; ++i) {
    if (text[i] == '<') ++depth;
    if (text[i] == '>') --depth;
    if (text[i] == ';' && depth <= 0) return i + 1;
  }
  // A term that is never closed runs to the end of the text.
  return i;
}

// Whether a pointer restored under an id already used may share that
// pointee: it must point at the same kind and at no more elements than the
// block holds. "self" is the restored object, of the root class.
bool mayShare(const JDPointerRecord& earlier, const JDPointerRecord& record, const String& rootTerm) {
  // The root object was made outside the pointer table as one object, so only a plain pointer to
  // one object of exactly the root's class may point back at it.
  if (strcmp(earlier.descriptor.cStr(), "self") == 0)
    return !record.array && record.count <= 1 && record.descriptor == rootTerm;
  // A block of 4 elements can serve a later pointer to 3 of the same type, but not one to 5.
  // Single and array pointers never share, since their blocks are allocated by different forms of
  // new.
  return earlier.descriptor == record.descriptor && earlier.array == record.array && earlier.count >= record.count;
}

// Shows where a class derived from ZytStorable places its first own member. That offset can be
// smaller than the size of the base, because the compiler may put the member in the base's tail
// padding.
struct ProbeStorable : public ZytStorable<ProbeStorable> {
  ProbeStorable() : ZytStorable<ProbeStorable>(static_cast<const OID*>(nullptr)) {}
  char first;
};

// The same measurement for a class derived directly from ZytStreamable.
struct ProbeStreamable : public ZytStreamable {
  char first;
};

}  // namespace

// The offset is taken once, from a live probe object, and kept in a function-local static.
// parentStep moves on by this amount for a ZytStorable parent, so the fields that follow land
// where the host compiler puts them.
u32 jdStorableBaseDataSize() {
  static const u32 size = [] {
    alignas(ProbeStorable) unsigned char storage[sizeof(ProbeStorable)];
    ProbeStorable* probe = new (storage) ProbeStorable();
    const u32 offset = (u32)(reinterpret_cast<char*>(&probe->first) - reinterpret_cast<char*>(probe));
    // An object made by placement new is not destroyed with its storage, so its destructor is
    // called by hand.
    probe->~ProbeStorable();
    return offset;
  }();
  return size;
}

// Counterpart of jdStorableBaseDataSize for ZytStreamable parents; here the probe is an ordinary
// local variable.
u32 jdStreamableBaseDataSize() {
  static const u32 size = [] {
    ProbeStreamable probe;
    return (u32)(reinterpret_cast<char*>(&probe.first) - reinterpret_cast<char*>(&probe));
  }();
  return size;
}

// ---- context ------------------------------------------------------------

JDContext::JDContext(DStream& stream)
    : m_stream(&stream), m_walker(nullptr), m_memoryMode(1), m_startHook(nullptr), m_restored(nullptr) {}

// Uses the context's own stream. Both constructors start in memory mode 1, which
// JDParser::writing() takes for saving; a restore needs mode 0.
JDContext::JDContext()
    : m_stream(&m_ownStream), m_walker(nullptr), m_memoryMode(1), m_startHook(nullptr), m_restored(nullptr) {}

JDContext::~JDContext() {}

// A null address counts as noted and takes no entry. False means the list could not grow; the
// caller then still owns the address and has to free it itself, as restorePointee does.
bool JDRestoredParts::add(Kind kind, void* address) {
  return !address || m_parts.append(Part{address, kind}) >= 0;
}

// Goes through the list from the newest entry to the oldest, in two passes, and then empties it,
// so a second call finds nothing to free.
void JDRestoredParts::release() {
  // References may sit in the blocks: they go first.
  for (u32 i = m_parts.count(); i-- > 0;)
    if (m_parts[i].kind == REFERENCE) static_cast<ZytOIDRefBase*>(m_parts[i].address)->release();
  for (u32 i = m_parts.count(); i-- > 0;) {
    void* address = m_parts[i].address;
    switch (m_parts[i].kind) {
      // The address is the start of the allocation, and the form of delete matches the form of new
      // used in restorePointee. Neither raw form runs destructors for the elements.
      case BLOCK: ::operator delete(address); break;
      case ARRAY: ::operator delete[](address); break;
      case OBJECT: delete static_cast<ZytStorableBase*>(address); break;
      case REFERENCE: break;
    }
  }
  m_parts.clear();
}

// ---- sizes --------------------------------------------------------------

u32 JDParser::storedSize(char code) {
  // Sizes in the stored form, which do not depend on the host: a pointer is 4 bytes, as it is
  // written as a 32-bit id, and 'Z' is 4 where the host's bool may be 1. An unexpected code is
  // logged and gives 0.
  switch (code) {
    case 'B': case 'b': return 1;
    case 'S': case 's': return 2;
    case 'I': case 'i': case 'F': case 'Z': case '*': case '&': case '@': return 4;
    case 'J': case 'j': case 'K': case 'k': case 'D': return 8;
    default:
      ZY_DB_ERROR(kSource, "unexpected term in descriptor %s.", String(code).cStr());
      return 0;
  }
}

// Stored scalars are aligned to their own size.
u32 JDParser::storedAlignment(char code) {
  // An unknown code has size 0; answering 1 keeps the alignment usable as a divisor or mask.
  const u32 size = storedSize(code);
  return size ? size : 1;
}

u32 JDParser::hostSize(char code) {
  // Sizes in this host's memory. Unlike storedSize, a code without a size of its own, such as 'L',
  // gives 0 without a log line; the size of a class comes from its measured layout.
  switch (code) {
    case 'B': case 'b': return 1;
    case 'S': case 's': return 2;
    case 'I': case 'i': case 'F': return 4;
    case 'J': case 'j': case 'K': case 'k': case 'D': return 8;
    case 'Z': return (u32)sizeof(bool);
    case '*': case '&': case '(': return (u32)sizeof(void*);
    case '@': return (u32)sizeof(ZytOIDRef<>);
    default: return 0;
  }
}

u32 JDParser::hostAlignment(char code) {
  // Scalars not listed here are aligned to their own size, so 'D' goes to a multiple of 8 and 'S'
  // to a multiple of 2. The result is never 0.
  switch (code) {
    case 'Z': return (u32)alignof(bool);
    case '*': case '&': case '(': return (u32)alignof(void*);
    case '@': return (u32)alignof(ZytOIDRef<>);
    default: {
      const u32 size = hostSize(code);
      return size ? size : 1;
    }
  }
}

// ---- construction -------------------------------------------------------

JDParser::JDParser(ZytMetaObject* cls, void* base, JDCallback callback, JDContext* context)
    : reportClasses(false), reportPointers(false), reportReferences(false),
      nameReferenceTargets(false), checkDestructor(false), needsDestruction(false),
      fieldSizedArray(false), persistentBase(false), persistentElement(false), m_class(cls),
      m_root(cls), m_text(""), m_index(0), m_field(nullptr), m_transient(false),
      m_position((uintptr_t)base), m_base(static_cast<u8*>(base)), m_callback(callback),
      m_context(context), m_limit(0), m_table(nullptr), m_depth(0),
      m_maxAlign(1), m_dataEnd(0), m_notPlain(false), m_loader(nullptr), m_startHook(nullptr),
      m_layout(nullptr), m_frame(0) {
  // Only this constructor registers with the context. Child and measuring walkers are made by the
  // copying constructors, so the context keeps pointing at the outermost walker.
  if (context) context->setWalker(this);
}

// A child goes on from the parent's position over the same base, context, pointer table and
// layout. Nothing flows back by itself: the caller reads the child's flags and alignment, and sets
// its own position once the child is done.
JDParser::JDParser(const JDParser& parent, ZytMetaObject* cls)
    : reportClasses(parent.reportClasses), reportPointers(parent.reportPointers),
      reportReferences(parent.reportReferences), nameReferenceTargets(parent.nameReferenceTargets),
      checkDestructor(parent.checkDestructor), needsDestruction(false), fieldSizedArray(false),
      persistentBase(false), persistentElement(false), m_class(cls), m_root(parent.m_root),
      m_text(""), m_index(0), m_field(nullptr), m_transient(parent.m_transient),
      m_position(parent.m_position), m_base(parent.m_base), m_callback(parent.m_callback),
      m_context(parent.m_context), m_limit(parent.m_limit), m_table(parent.m_table),
      m_depth(parent.m_depth + 1), m_maxAlign(1), m_dataEnd(0),
      m_notPlain(false), m_loader(parent.m_loader), m_startHook(parent.m_startHook),
      m_layout(parent.m_layout), m_frame(parent.m_frame) {
  // Parent and children count references to one table, and the last walker to go deletes it.
  if (m_table) m_table->addRef();
}

// Starts at position 0 over no memory, so offset() afterwards is the size of what was walked. The
// text, index and field are taken over so that termStep can read the parent's current term; the
// text is only borrowed and has to outlive this walker. The context stays, so a measurement during
// a restore really reads the stream.
JDParser::JDParser(const JDParser& parent, ZytMetaObject* cls, MeasureTerm) : JDParser(parent, cls) {
  m_base = nullptr;
  m_position = 0;
  m_limit = 0;
  m_text = parent.m_text;
  m_index = parent.m_index;
  m_field = parent.m_field;
}

JDParser::~JDParser() {
  if (m_table && m_table->releaseCount() == 0) delete m_table;
}

// Memory mode 0 is a restore and mode 1 a save. Without a context neither holds, and the walk only
// measures or traces.
bool JDParser::restoring() const { return m_context && m_context->memoryMode() == 0; }
bool JDParser::writing() const { return m_context && m_context->memoryMode() == 1; }

ZyResult JDParser::fail(ZyResult code) { return Utils::raiseError(code); }

// Logs the count and element size, then raises the code the caller chose: corrupt for a
// description that asks too much, plain failure for a pointee block over the limit.
ZyResult JDParser::refuseBlock(u64 count, u64 elementSize, ZyResult code) {
  ZY_DB_ERROR(kSource, "JDParse, block of %llu elements of %llu bytes is too large", (unsigned long long)count,
              (unsigned long long)elementSize);
  return fail(code);
}

ZyResult JDParser::termSize(u64& size) {
  // One element walked over nothing, reporting nothing.
  JDParser probe(*this, m_class, MeasureTerm());
  // With the context, callback and layout gone as well, the probe counts as measuring(), so nested
  // arrays are sized from one element. Having no context also means that a count held in a field
  // is taken as 1 and the stream is not touched.
  probe.m_transient = true;
  probe.m_layout = nullptr;
  probe.m_callback = nullptr;
  probe.m_context = nullptr;
  probe.reportClasses = probe.reportPointers = probe.reportReferences = false;
  const ZyResult r = probe.termStep(1);
  if (ZY_FAILED(r)) return r;
  // An element without size counts as one byte, so the check of count times size against
  // kMaxInstance still bounds the count.
  size = probe.offset() ? probe.offset() : 1;
  return ZY_OK;
}

// All four must be absent. With a context or callback the values have to be visited one by one,
// and with a layout each has to leave its cell, so an array may not be sized from a single element
// then.
bool JDParser::measuring() const { return !m_base && !m_context && !m_callback && !m_layout; }

// n has to be a power of two, as the rounding uses a mask: offset 5 with n = 4 gives (5 + 3) & ~3
// = 8. Offsets count from the base and not from address 0, so a measuring walk and a walk over
// memory pad alike. The largest n is remembered even when no padding was needed, because walkClass
// rounds the end of the class up to it.
ZyResult JDParser::align(u32 n) {
  if (n > m_maxAlign) m_maxAlign = n;
  if (n <= 1) return ZY_OK;
  const uintptr_t origin = (uintptr_t)m_base;
  const uintptr_t offset = m_position - origin;
  const uintptr_t aligned = (offset + n - 1) & ~(uintptr_t)(n - 1);
  if (aligned != offset) {
    m_position = origin + aligned;
    // Only padding that was really put in marks the class, including the padding at its end.
    if (m_class) m_class->markNotFlat();
  }
  return ZY_OK;
}

// Checks room before memory is touched. With a limit of 24 and an offset of 20, 4 bytes pass and 8
// fail. No base or a limit of 0 means no check: run() clears the limit before the pointees, and
// restorePointee sets one for each block it makes.
ZyResult JDParser::reserve(u64 bytes) {
  if (!m_base || !m_limit) return ZY_OK;
  if ((u64)offset() + bytes > m_limit) {
    // Writing on would run past the object.
    ZY_DB_WARNING(kSource, "Object overrun.");
    return fail(ZY_E_FAIL);
  }
  return ZY_OK;
}

// ---- layout trace ---------------------------------------------------------

namespace {

// Codes that put the same bytes in memory trace as one kind.
char tracedKind(char code) {
  switch (code) {
    case 'b': return 'B';
    case 's': return 'S';
    case 'i': return 'I';
    case 'j': case 'K': case 'k': return 'J';
    default: return code;
  }
}

}  // namespace

// The layout is attached only while the class is walked. traceCell has no result to return, so it
// leaves its troubles in the flags "full" and "shortOfMemory", and these are read here after the
// walk. The walker should have no context, since pointerStep traces pointers only without one.
ZyResult JDParser::traceLayout(JDLayout& out) {
  out.cells.clear();
  out.frameSizes.clear();
  out.variable = false;
  out.full = false;
  out.shortOfMemory = false;
  // Frame 0 belongs to the object and has to exist before the walk, because pointee terms take the
  // next free index. Its size is filled in last, once the end of the class has been aligned.
  if (out.frameSizes.append(0) < 0) return fail(ZY_E_OUTOFMEMORY);
  m_layout = &out;
  m_frame = 0;
  const ZyResult r = walkClass();
  m_layout = nullptr;
  if (ZY_FAILED(r)) return r;
  if (out.shortOfMemory) return fail(ZY_E_OUTOFMEMORY);
  if (out.full) return fail(ZY_E_CORRUPT);
  out.frameSizes[0] = offset();
  return ZY_OK;
}

// Has to be called before m_position moves past the value, as the cell takes its place from
// offset().
void JDParser::traceCell(char kind, u32 size, s64 count) {
  if (!m_layout || count <= 0) return;
  kind = tracedKind(kind);
  const u32 at = offset();
  Utils::Vector<JDLayoutCell>& cells = m_layout->cells;
  // A run of one kind (an array, adjacent fields) is one cell.
  if (cells.count()) {
    // Three 4-byte values of one kind at offsets 0, 4 and 8 become one cell: the third lies at 0 +
    // 4 * 2 = 8, just where the cell so far ends. Padding, another frame or another size starts a
    // new cell, and the joined count stays within 31 bits.
    JDLayoutCell& last = cells[cells.count() - 1];
    if (last.frame == m_frame && last.kind == kind && kind != '*' && last.size == size &&
        (u64)last.offset + (u64)last.size * last.count == at && (u64)last.count + (u64)count <= 0x7FFFFFFF) {
      last.count += (u32)count;
      return;
    }
  }
  if (cells.count() >= kMaxTraceCells) {
    m_layout->full = true;
    return;
  }
  JDLayoutCell cell = JDLayoutCell();
  cell.frame = m_frame;
  cell.offset = at;
  cell.size = size;
  cell.count = (u32)count;
  cell.kind = kind;
  // -1 stands for no count field, and a single element is the default.
  cell.countField = -1;
  cell.elements = 1;
  if (cells.append(cell) < 0) m_layout->shortOfMemory = true;
}

// Describes a run of pointers by one '*' cell that says what a restore would make for them: an
// object made by its class (MADE), a block laid out by a class (RECORD), a block of some other
// term (TERM), or nothing known (UNKNOWN). On entry m_index stands just after the '*'.
ZyResult JDParser::tracePointer(s64 count) {
  const u64 bytes = sizeof(void*) * (u64)count;
  if (m_transient) {
    // A restore only nulls it.
    traceCell('z', sizeof(void*), count);
    m_position += (uintptr_t)bytes;
    return ZY_OK;
  }
  JDLayoutCell cell = JDLayoutCell();
  cell.frame = m_frame;
  cell.offset = offset();
  cell.size = sizeof(void*);
  cell.count = (u32)count;
  cell.kind = '*';
  cell.countField = -1;
  cell.elements = 1;
  const char* size = m_text + m_index;
  if (isDigit(size[0]) || size[0] == '(') {
    // Having a count at all makes it an array, whatever its value: "*1I" is an array of one, "*I"
    // a single value. pointerStep's explicitSize draws the same line, and it decides which form of
    // new a restore uses.
    cell.array = true;
    const char* close = size[0] == '(' ? strchr(size, ')') : nullptr;
    const u32 length = close ? (u32)(close - size - 1) : 0;
    bool named = close && length > 0;
    for (u32 i = 0; named && i < length; ++i) named = !isDigit(size[1 + i]);
    if (named) {
      // The count a restore reads from that field.
      u32 rank = 0;
      FieldInfo* field = nullptr;
      if (!earlierField(size + 1, length, rank, field)) {
        ZY_DB_ERROR(kSource, "JDParse, unable to locate field ref %s", String(size + 1, length).cStr());
        return fail(ZY_E_FAIL);
      }
      // Without a restore, m_positions holds offsets into the object, so this is where the count
      // lies in memory.
      cell.countField = (s32)m_positions[rank];
      // Steps over the name and both parentheses: 7 characters for "(count)".
      m_index += length + 2;
    } else {
      s64 n = 0;
      const ZyResult r = arraySize(n);
      if (ZY_FAILED(r)) return r;
      cell.elements = n < 0 ? 1 : (u32)n;
    }
  }
  const char* term = m_text + m_index;
  // One element measured as a restore measures it.
  JDParser measure(*this, m_class, MeasureTerm());
  // Destructors matter only for arrays, whose block then begins with a word for the element count;
  // restorePointee measures by the same rule.
  measure.checkDestructor = cell.array;
  // The fields of a class pointee must not be added to this object's cells. The layout is attached
  // again below for a term that is no class.
  measure.m_layout = nullptr;
  if (*term == 'L') {
    const u32 length = classTermLength(term);
    cell.name = String(term, length);
    const u32 refused = Utils::Allocator::refusedRequests();
    ZytMetaObject* cls = classForEmbedded(term, length);
    // A class not found for want of memory is not an unknown one.
    if (!cls && refusedSince(refused)) return fail(ZY_E_OUTOFMEMORY);
    bool polymorphic = false;
    if (cls) {
      const ZyResult r = cls->hasVirtualMethods(polymorphic);
      if (ZY_FAILED(r)) return r;
    }
    if (!cls) {
      cell.pointee = JDLayoutCell::UNKNOWN;
    } else if (polymorphic) {
      // An object with virtual methods is made by its own class, whose run-time type may differ
      // from the declared one, so no element size is measured.
      cell.pointee = JDLayoutCell::MADE;
    } else {
      const ZyResult r = measure.termStep(1);
      if (ZY_FAILED(r)) return r;
      // A class with a ZytStorable base has to be constructed as well, even if it is not
      // polymorphic by its description; any other class is laid in a zeroed block.
      cell.pointee = measure.persistentElement ? JDLayoutCell::MADE : JDLayoutCell::RECORD;
      cell.cls = cls;
    }
  } else {
    if (m_layout->frameSizes.count() >= kMaxTraceFrames) {
      m_layout->full = true;
      return fail(ZY_E_CORRUPT);
    }
    // A pointee such as the "I" of "*I" has no class to describe it, so its cells go into a frame
    // of their own, with offsets that start at 0 again.
    cell.pointee = JDLayoutCell::TERM;
    cell.termFrame = m_layout->frameSizes.count();
    if (m_layout->frameSizes.append(0) < 0) return fail(ZY_E_OUTOFMEMORY);
    measure.m_layout = m_layout;
    measure.m_frame = cell.termFrame;
    const ZyResult r = measure.termStep(1);
    if (ZY_FAILED(r)) return r;
    // Written by index after the walk, since pointers inside the term may have added further
    // frames in the meantime.
    m_layout->frameSizes[cell.termFrame] = measure.offset();
  }
  if (cell.pointee == JDLayoutCell::RECORD || cell.pointee == JDLayoutCell::TERM) {
    cell.elementSize = measure.offset();
    cell.destructs = measure.needsDestruction;
  }
  // The pointer's cell is appended after those of its pointee term, so across frames the list is
  // not in the order in which pointers were met.
  if (m_layout->cells.count() >= kMaxTraceCells) {
    m_layout->full = true;
    return fail(ZY_E_CORRUPT);
  }
  if (m_layout->cells.append(cell) < 0) return fail(ZY_E_OUTOFMEMORY);
  m_position += (uintptr_t)bytes;
  return ZY_OK;
}

// ---- run ----------------------------------------------------------------

ZyResult JDParser::run(bool withSelf, u32* pointeeBytes) {
  // Drops the table of an earlier run, so ids and records start afresh each time.
  if (m_table && m_table->releaseCount() == 0) delete m_table;
  m_table = new (std::nothrow) JDPointerTable();
  if (!m_table) return fail(ZY_E_OUTOFMEMORY);
  m_table->addRef();
  // The object takes the first id under the descriptor "self". A pointer back to it is then
  // written as that id, and the pointee walk passes over the record instead of walking the object
  // twice.
  if (withSelf && m_base && !addPointer(m_base, nullptr, String("self"), 1, nullptr, false))
    return fail(ZY_E_OUTOFMEMORY);
  const ZyResult r = walkClass();
  if (ZY_FAILED(r)) return r;
  // The limit described the root object, while pointees lie in other blocks.
  m_limit = 0;
  return walkPointees(pointeeBytes);
}

u32 JDParser::addPointer(void* pointee, void** slot, const String& descriptor, u32 count,
                         FieldInfo* field, bool array) {
  // A pointee is known by its address: one met before keeps its first id and gets no new record.
  // Shared objects are thus written once, and a ring of pointers comes to an end. The search runs
  // through all records, so its cost grows with the number of pointees.
  Utils::Vector<JDPointerRecord>& records = m_table->records;
  for (u32 i = 0; i < records.count(); ++i)
    if (records[i].pointee == pointee) return records[i].id;
  // 0 when the record could not be noted (a descriptor is never empty but
  // when its copy had no memory).
  if (descriptor.isEmpty()) return 0;
  JDPointerRecord record{pointee, slot, m_table->nextId, descriptor, count, field, array};
  if (records.append(record) < 0) return 0;
  // Moves on only after the record is stored, so a failed append uses up no id.
  ++m_table->nextId;
  return record.id;
}

// Lays out one class from the current position: its own vtable pointer, the parents in order, then
// the non-static fields. On success m_position is the aligned end and m_dataEnd the end before
// that last padding. Child walkers for parents and embedded classes run this same method.
ZyResult JDParser::walkClass() {
  if (m_startHook) m_startHook();
  if (!m_class) return fail(ZY_E_FAIL);
  if (m_depth > kMaxDepth) {
    ZY_DB_ERROR(kSource, "unexpected term in descriptor %s.", m_class->className().cStr());
    return fail(ZY_E_FAIL);
  }
  // Holds one place for each non-static field of this class, in order; earlierField counts ranks
  // the same way.
  m_positions.clear();
  const uintptr_t start = m_position;
  // A walk that imports brings the parents first: whether the class has a
  // vtable of its own depends on theirs, and is remembered.
  if (m_loader) {
    // The results are not needed here: a parent that cannot be found is reported by parentStep.
    // The two native bases are left out because parentStep lays them out by their measured sizes,
    // without a description.
    for (u32 i = 0; i < m_class->parentCount(); ++i) {
      const char* parent = m_class->parent(i);
      if (strncmp(parent, "LZytStorable", 12) != 0 && strcmp(parent, "LZytStreamable;") != 0)
        classByDescriptor(parent, (u32)strlen(parent));
    }
  }
  // This host's compiler puts a class's own vtable pointer first.
  bool ownVtable = false;
  const ZyResult tested = m_class->introducesVirtualTable(ownVtable);
  if (ZY_FAILED(tested)) return tested;
  if (ownVtable) {
    // The vtable pointer is stepped over without a callback, so it is neither saved nor
    // overwritten by a restore.
    m_notPlain = true;
    align((u32)alignof(void*));
    ZyResult r = reserve(sizeof(void*));
    if (ZY_FAILED(r)) return r;
    m_position += sizeof(void*);
  }
  for (u32 i = 0; i < m_class->parentCount(); ++i) {
    const ZyResult r = parentStep(m_class->parent(i));
    if (ZY_FAILED(r)) return r;
  }
  uintptr_t extent = m_position;
  for (u32 i = 0; i < m_class->fieldCount(); ++i) {
    const u32 refused = Utils::Allocator::refusedRequests();
    FieldInfo* f = m_class->field(i);
    // A member that could not be read for want of memory is no member less.
    if (!f && refusedSince(refused)) return fail(ZY_E_OUTOFMEMORY);
    // A static member takes no room in the object and no entry in m_positions. earlierField skips
    // the same fields; if the two differed, counts would be read from the wrong place.
    if (!f || f->isStatic()) continue;
    m_field = f;
    const String descriptor = f->descriptor();
    m_text = descriptor.cStr();
    m_index = 0;
    // A field's recorded place is where its first value lies (its class's
    // alignment, which a lookup without memory would take for 1).
    align(termAlignment(m_text));
    if (refusedSince(refused)) {
      m_text = "";
      return fail(ZY_E_OUTOFMEMORY);
    }
    // A restore takes counts back from the stream, so it records stream positions; other walks
    // record offsets into the object. scalarFieldValue relies on this difference.
    const u32 place = m_context && restoring() ? m_context->stream().position() : offset();
    // Without it every later field would be found at the next one's place.
    if (m_positions.append(place) < 0) return fail(ZY_E_OUTOFMEMORY);
    // The mark is inherited by all that the field contains and taken back afterwards, so the next
    // field starts clean. A field that is not transient itself stays so treated inside a transient
    // one.
    const bool wasTransient = m_transient;
    if (f->isTransient()) m_transient = true;
    const ZyResult r = termStep(1);
    m_transient = wasTransient;
    m_text = "";
    if (ZY_FAILED(r)) return r;
    if (m_position > extent) extent = m_position;
    // Checked after each field, so a description that adds up to more than 1 MiB stops early and
    // not at the end of the class.
    if (extent - start > kMaxInstance) {
      ZY_DB_ERROR(kSource, "JDParse, class %s is too large", m_class->className().cStr());
      return fail(ZY_E_CORRUPT);
    }
  }
  m_field = nullptr;
  m_position = extent > start ? extent : start;
  // For an 8-byte value followed by a 4-byte one, laid from offset 0, the data ends at 12 and the
  // aligned end is 16. The 4 bytes between are tail padding, which a derived class may use.
  m_dataEnd = offset();
  align(m_maxAlign);
  return ZY_OK;
}

// Any parent makes the class other than a plain struct and marks it as needing destruction. The
// native bases ZytStorable and ZytStreamable have fixed room; other parents are walked through
// their own descriptions.
ZyResult JDParser::parentStep(const char* parent) {
  needsDestruction = true;
  m_notPlain = true;
  if (strncmp(parent, "LZytStorable", 12) == 0) {
    // Restores run over an object made by its native class: the base is
    // already constructed and is left alone.
    align((u32)alignof(ZytStorableBase));
    const u32 size = jdStorableBaseDataSize();
    ZyResult r = reserve(size);
    if (ZY_FAILED(r)) return r;
    // Only the outermost class asks for its prototype; a ZytStorable base reached through another
    // parent lies at a greater depth.
    if (restoring() && m_base && m_depth == 0) {
      r = prototypeCopy();
      if (ZY_FAILED(r)) return r;
    }
    m_position += size;
    // Tells callers that such an object has to be made by its native class and cannot be a zeroed
    // block.
    persistentBase = true;
    return ZY_OK;
  }
  if (strcmp(parent, "LZytStreamable;") == 0) {
    align((u32)alignof(ZytStreamable));
    const u32 size = jdStreamableBaseDataSize();
    ZyResult r = reserve(size);
    if (ZY_FAILED(r)) return r;
    m_position += size;
    return ZY_OK;
  }
  const u32 refused = Utils::Allocator::refusedRequests();
  ZytMetaObject* meta = classByDescriptor(parent, (u32)strlen(parent));
  if (!meta) {
    if (refusedSince(refused)) return fail(ZY_E_OUTOFMEMORY);
    ZY_DB_WARNING(kSource, "Failed to locate meta information for %s", parent);
    return fail(ZY_E_FAIL);
  }
  // Alignment and size must be known before the child walks, because its first value may need
  // padding in front of the whole base.
  const ZyResult measured = meta->measureHostLayout();
  if (ZY_FAILED(measured)) return measured;
  const JDHostLayout layout = meta->hostLayout();
  align(layout.alignment);
  // The position after the base is worked out from here and not from where the child ended. With
  // 12 data bytes padded to 16, a plain base moves on by 16 and another by 12.
  const uintptr_t start = m_position;
  JDParser sub(*this, meta);
  const ZyResult r = sub.walkClass();
  if (ZY_FAILED(r)) return r;
  if (sub.m_maxAlign > m_maxAlign) m_maxAlign = sub.m_maxAlign;
  if (sub.persistentBase) persistentBase = true;
  // An empty base takes no room; a base that is not a plain struct lends
  // its tail padding to what follows.
  if (layout.size == 0)
    m_position = start;
  else
    m_position = start + (layout.plain ? layout.size : layout.dataSize);
  return ZY_OK;
}

// Finds the root class in the native registry and keeps the address and length of its prototype
// data in the description; nothing is copied into the object.
ZyResult JDParser::prototypeCopy() {
  // Restores construct the object through its native class instead of
  // copying prototype bytes; only the lookup is kept for diagnostics.
  if (!m_root || m_root->prototypeLooked) return ZY_OK;
  // A name cut short for lack of memory is not looked up: a later call
  // looks again.
  const u32 refused = Utils::Allocator::refusedRequests();
  const String name = trueClassName(classDescriptor(m_root->className()));
  if (refusedSince(refused)) return fail(ZY_E_OUTOFMEMORY);
  // Set before the lookup, so a class missing from the registry is looked for and logged once.
  // That miss does not fail the restore here.
  m_root->prototypeLooked = true;
  const void* data = nullptr;
  u32 length = 0;
  const ZytOIDRefBase& ref = NativeClassRegistry::instance().findByName(name.cStr(), &data, &length);
  if (ref.isNull()) {
    ZY_DB_ERROR(kSource, "Unable to locate vTable for %s", m_root->className().cStr());
    return ZY_OK;
  }
  m_root->prototype = data;
  m_root->prototypeSize = length;
  return ZY_OK;
}

// Answers the alignment of the first value of a term without moving the walk. An array is aligned
// as its element is, so "[3D" gives 8. A class that cannot be found gives 1, and the walk of the
// term then reports it.
u32 JDParser::termAlignment(const char* text) {
  while (*text == '[') {
    ++text;
    if (*text == '(') {
      const char* close = strchr(text, ')');
      if (!close) return 1;
      text = close + 1;
    }
    while (isDigit(*text)) ++text;
  }
  switch (*text) {
    case '*': case '&': case '(': return (u32)alignof(void*);
    case '@': return (u32)alignof(ZytOIDRef<>);
    case 'L': {
      ZytMetaObject* meta = classForEmbedded(text, classTermLength(text));
      return meta ? meta->hostLayout().alignment : 1;
    }
    // strchr also finds the terminating zero, so the end of the text needs a test of its own.
    default: return strchr(kScalarCodes, *text) && *text ? hostAlignment(*text) : 1;
  }
}

// ---- terms --------------------------------------------------------------

ZyResult JDParser::termStep(s64 count) {
  // Handles the term at m_index for "count" equal values lying side by side, and moves m_position
  // past them. The fields, the array elements and the pointees all come through here.
  const char c = m_text[m_index];
  if (c && strchr(kScalarCodes, c)) return c == 'L' ? embeddedStep(count) : scalarStep(c, count);
  switch (c) {
    case '*':
    case '&':
      ++m_index;
      return pointerStep(count);
    case '@':
      ++m_index;
      return referenceStep(count);
    // A function pointer has no stored form: nothing goes to the callback, a trace notes it as
    // zeroed, and a restore clears it.
    case '(': {
      align((u32)alignof(void*));
      if (!m_transient) {
        ZY_DB_ERROR(kSource, "Non transient function pointer: %s in %s", m_text,
                    m_class->className().cStr());
        // The flag is set on the field's description itself and so outlasts this walk.
        if (m_field) m_field->setFlags(m_field->flags() | JCF_TRANSIENT);
      }
      const u64 bytes = sizeof(void*) * (u64)count;
      ZyResult r = reserve(bytes);
      if (ZY_FAILED(r)) return r;
      traceCell('z', sizeof(void*), count);
      if (restoring() && m_base) memset((void*)m_position, 0, (size_t)bytes);
      m_position += (uintptr_t)bytes;
      return ZY_OK;
    }
    case 'V':
      ZY_DB_ERROR(kSource, "Void member of %s", m_class->className().cStr());
      return fail(ZY_E_FAIL);
    case '[': {
      ++m_index;
      s64 n = 0;
      const ZyResult r = arraySize(n);
      if (ZY_FAILED(r)) return r;
      // arraySize answers -1 when no count follows, which a pointer may have but a fixed array may
      // not.
      if (n < 0) {
        ZY_DB_ERROR(kSource, "unexpected term in descriptor %s.", m_text);
        return fail(ZY_E_FAIL);
      }
      // Array dimensions multiply into one count: "[3[4I" arrives at the scalar as 12 values of
      // 'I'.
      const s64 total = count * n;
      if (n && total / n != count) return refuseBlock((u64)count, (u64)n, ZY_E_CORRUPT);
      if (total == 0) return ZY_OK;
      // Bounds the number of elements before any is measured: "[1024[1024B" is exactly the 1048576
      // allowed, "[1025[1024B" is refused.
      if ((u64)total > kMaxInstance) return refuseBlock((u64)total, 1, ZY_E_CORRUPT);
      if (measuring()) {
        // Over no memory the elements are all alike: one is walked and the
        // rest take its room, so nested arrays cost no more than one.
        align(termAlignment(m_text + m_index));
        const uintptr_t start = m_position;
        const ZyResult walked = termStep(1);
        if (ZY_FAILED(walked)) return walked;
        // The room one element took, found from its walk. Five elements of 12 bytes move the
        // position by 60, and termStep(1) has already moved m_index past the element term.
        const u64 stride = m_position - start;
        if ((u64)total * stride > kMaxInstance) return refuseBlock((u64)total, stride, ZY_E_CORRUPT);
        m_position = start + (uintptr_t)(stride * (u64)total);
        return ZY_OK;
      }
      // A stored count must not make the walk (or the object) unbounded.
      u64 elementSize = 0;
      // Measured by a separate walker, so neither the position nor m_index moves before the real
      // walk of the same term below.
      const ZyResult measured = termSize(elementSize);
      if (ZY_FAILED(measured)) return measured;
      if ((u64)total * elementSize > kMaxInstance) return refuseBlock((u64)total, elementSize, ZY_E_CORRUPT);
      return termStep(total);
    }
    default:
      ZY_DB_ERROR(kSource, "unexpected term in descriptor %s.", m_text);
      return fail(ZY_E_FAIL);
  }
}

// With a context and callback, the values go to the callback, unless the field is transient. A
// transient value is zeroed by a restore and left out by a save. In all cases the position moves
// on by the full size, so later fields keep their places.
ZyResult JDParser::scalarStep(char code, s64 count) {
  const u32 size = hostSize(code);
  align(hostAlignment(code));
  const u64 bytes = (u64)size * (u64)count;
  if (m_base) {
    const ZyResult r = reserve(bytes);
    if (ZY_FAILED(r)) return r;
  } else if (restoring() && bytes > kMaxBlock) {
    // Without memory there is no object limit to check against, so the general block limit holds a
    // stored count in bounds.
    return fail(ZY_E_FAIL);
  }
  const char* text = m_text + m_index;
  ++m_index;
  traceCell(m_transient ? 'z' : code, size, count);
  if (m_context && !m_transient && m_callback) {
    // Blocks, and runs of the fixed-size values, in one call.
    if (code == 'B' || code == 'b' || (m_base && count > 1 && strchr(kRunCodes, code))) {
      const ZyResult r = m_callback(code, text, m_base ? (void*)m_position : nullptr, (s32)count, m_context);
      if (ZY_FAILED(r)) return r;
      m_position += (uintptr_t)bytes;
      return ZY_OK;
    }
    for (s64 i = 0; i < count; ++i) {
      // Gives the callback a place to read into when there is no object; 16 bytes hold the largest
      // scalar, which has 8.
      u64 scratch[2] = {0, 0};
      void* address = m_base ? (void*)m_position : (void*)scratch;
      const ZyResult r = m_callback(code, text, address, 1, m_context);
      if (ZY_FAILED(r)) return r;
      m_position += size;
    }
    return ZY_OK;
  }
  if (m_transient && restoring() && m_base) memset((void*)m_position, 0, (size_t)bytes);
  m_position += (uintptr_t)bytes;
  return ZY_OK;
}

// Walks "count" objects of one class lying in place, each with a child walker, and gathers from
// the children what the caller must know about destruction and construction.
ZyResult JDParser::embeddedStep(s64 count) {
  const char* text = m_text + m_index;
  const u32 length = classTermLength(text);
  const u32 refused = Utils::Allocator::refusedRequests();
  ZytMetaObject* meta = classForEmbedded(text, length);
  if (!meta) {
    if (refusedSince(refused)) return fail(ZY_E_OUTOFMEMORY);
    ZY_DB_ERROR(kSource, "JDParser, can't find referenced class %s from %s", String(text, length).cStr(),
                m_class->className().cStr());
    return fail(ZY_E_FAIL);
  }
  if (m_depth > kMaxDepth) {
    ZY_DB_ERROR(kSource, "unexpected term in descriptor %s.", text);
    return fail(ZY_E_FAIL);
  }
  const ZyResult measured = meta->measureHostLayout();
  if (ZY_FAILED(measured)) return measured;
  const JDHostLayout layout = meta->hostLayout();
  // An empty class still takes one byte as a member or array element, unlike an empty base in
  // parentStep.
  const u32 elementSize = layout.size ? layout.size : 1;
  align(layout.alignment);
  if (m_base) {
    const ZyResult r = reserve((u64)elementSize * (u64)count);
    if (ZY_FAILED(r)) return r;
  } else if (restoring() && (u64)elementSize * (u64)count > kMaxBlock) {
    return fail(ZY_E_FAIL);
  }
  // The class is reported once for the whole run, before any of its fields, with its description
  // passed in place of a value address.
  if (reportClasses && !m_transient && m_callback) {
    const ZyResult r = m_callback('L', text, meta, (s32)count, m_context);
    if (ZY_FAILED(r)) return r;
  }
  if (checkDestructor && !needsDestruction) needsDestruction = meta->hasDestructor();
  if (restoring() && m_base) {
    const ZyResult r = meta->computePointerFlags();
    if (ZY_FAILED(r)) return r;
  }
  if (!layout.plain) m_notPlain = true;
  for (s64 i = 0; i < count; ++i) {
    const uintptr_t start = m_position;
    JDParser sub(*this, meta);
    const ZyResult r = sub.walkClass();
    if (ZY_FAILED(r)) return r;
    // All elements are of one class, so the last answer holds for the run. restorePointee reads it
    // to choose between constructing an object and zeroing a block.
    persistentElement = sub.persistentBase;
    if (!needsDestruction) needsDestruction = sub.needsDestruction;
    if (sub.fieldSizedArray) fieldSizedArray = true;
    // Elements lie a full class size apart, tail padding included, wherever the child's walk
    // ended.
    m_position = start + elementSize;
  }
  m_index += length;
  return ZY_OK;
}

// The stream holds an id for a pointer and never its target. A save notes the target in the
// pointer table and writes the id; a restore reads the id, clears the slot and notes it. The
// targets follow in walkPointees, after the object.
ZyResult JDParser::pointerStep(s64 count) {
  const char* text = m_text + m_index - 1;
  align((u32)alignof(void*));
  const u64 bytes = sizeof(void*) * (u64)count;
  if (reportPointers && !m_transient && m_callback) {
    const ZyResult r = m_callback('*', text, nullptr, (s32)count, m_context);
    if (ZY_FAILED(r)) return r;
  }
  if (m_layout && !m_context) return tracePointer(count);
  if (!m_context) {
    // Without a context only the room matters, so the pointee term is not read: its class need not
    // be known to measure the object.
    m_position += (uintptr_t)bytes;
    return ZY_OK;
  }
  s64 elements = 1;
  bool explicitSize = false;
  if (isDigit(m_text[m_index]) || m_text[m_index] == '(') {
    const ZyResult r = arraySize(elements);
    if (ZY_FAILED(r)) return r;
    // "*(n)I" takes its count from the earlier field n and "*4I" is fixed; both are restored as
    // arrays, while "*I" is restored as a single value.
    explicitSize = true;
    if (elements < 0) elements = 1;
  }
  const char* term = m_text + m_index;
  ZytMetaObject* pointeeClass = nullptr;
  // Needed only where real slots are saved or restored. A class that is not found is logged and
  // then treated as having no virtual methods.
  if (*term == 'L' && !m_transient && m_base) {
    const u32 refused = Utils::Allocator::refusedRequests();
    pointeeClass = classForEmbedded(term, classTermLength(term));
    if (!pointeeClass && refusedSince(refused)) return fail(ZY_E_OUTOFMEMORY);
    if (!pointeeClass)
      ZY_DB_ERROR(kSource, "Can't find meta class for %s needed for possible downcast.", term);
  }
  bool polymorphic = false;
  if (pointeeClass) {
    const ZyResult r = pointeeClass->hasVirtualMethods(polymorphic);
    if (ZY_FAILED(r)) return r;
  }
  if (m_base) {
    const ZyResult r = reserve(bytes);
    if (ZY_FAILED(r)) return r;
  }
  if (writing() && m_base && !m_transient) {
    for (s64 i = 0; i < count; ++i) {
      void** slot = reinterpret_cast<void**>(m_position);
      void* pointee = *slot;
      // A null pointer is written as id 0, which a restore leaves as null.
      u32 id = 0;
      if (pointee && m_table) {
        const u32 refused = Utils::Allocator::refusedRequests();
        String descriptor;
        FieldInfo* field = m_field;
        if (polymorphic) {
          // The run-time type, from the type information behind the
          // pointee's vtable pointer.
          const std::type_info* const* vtable = *reinterpret_cast<const std::type_info* const* const*>(pointee);
          // The word before the first virtual function leads to the type information of the
          // complete object, so a field declared with a base class still records the class really
          // there. This holds only for a pointee that has a vtable pointer at its start, hence the
          // polymorphic test.
          descriptor = typeToDescriptor(normaliseTypeName(vtable[-1]->name()).cStr());
          // A record without a field marks a pointee whose type is written in front of its values;
          // walkPointees and restorePointee both go by this.
          field = nullptr;
          if (elements != 1) ZY_DB_ERROR(kSource, "Multiple polymorphic classes.");
        } else {
          descriptor = String(term);
        }
        // A pointee written without its type could not be read back.
        if (refusedSince(refused)) return fail(ZY_E_OUTOFMEMORY);
        id = addPointer(pointee, slot, descriptor, (u32)elements, field, explicitSize);
        if (!id) return fail(ZY_E_OUTOFMEMORY);
      }
      const ZyResult r = m_callback ? m_callback('I', text, &id, 1, m_context) : ZY_OK;
      if (ZY_FAILED(r)) return r;
      m_position += sizeof(void*);
    }
    return ZY_OK;
  }
  if (restoring()) {
    // Slots are cleared first and filled later by restorePointees, so a restore that stops halfway
    // leaves null here and not what the memory held. Without memory the id is read just to move
    // the stream on.
    for (s64 i = 0; i < count; ++i) {
      u32 id = 0;
      if (!m_transient && m_callback) {
        const ZyResult r = m_callback('I', text, &id, 1, m_context);
        if (ZY_FAILED(r)) return r;
      }
      if (m_base) {
        void** slot = reinterpret_cast<void**>(m_position);
        *slot = nullptr;
        if (id && m_table) {
          const u32 refused = Utils::Allocator::refusedRequests();
          JDPointerRecord record{nullptr, slot, id, String(term), (u32)elements,
                                 polymorphic ? nullptr : m_field, explicitSize};
          // A record without its pointee's type would restore nothing.
          if (refusedSince(refused) || m_table->records.append(record) < 0) return fail(ZY_E_OUTOFMEMORY);
        }
      }
      m_position += sizeof(void*);
    }
    return ZY_OK;
  }
  // Reached when saving a transient pointer or saving over no memory: nothing is written and only
  // the room is taken.
  m_position += (uintptr_t)bytes;
  return ZY_OK;
}

// A reference has to be released when its holder goes, so it marks the class as needing
// destruction in every kind of walk, transient or not.
ZyResult JDParser::referenceStep(s64 count) {
  const char* text = m_text + m_index - 1;
  align((u32)alignof(ZytOIDRef<>));
  needsDestruction = true;
  m_notPlain = true;
  const u32 size = (u32)sizeof(ZytOIDRef<>);
  const u64 bytes = (u64)size * (u64)count;
  if (reportReferences && m_callback && !m_transient) {
    const ZyResult r = m_callback('&', text, nullptr, (s32)count, m_context);
    if (ZY_FAILED(r)) return r;
  }
  if (m_base) {
    const ZyResult r = reserve(bytes);
    if (ZY_FAILED(r)) return r;
  }
  traceCell(m_transient ? 'z' : '@', size, count);
  if (m_context && m_callback) {
    if (isDigit(m_text[m_index]) || m_text[m_index] == '(') {
      // A count after '@' is read only to step over it.
      s64 unused = 0;
      const ZyResult r = arraySize(unused);
      if (ZY_FAILED(r)) return r;
    }
    if (restoring()) {
      for (s64 i = 0; i < count; ++i) {
        if (!m_transient) {
          // Made anew for each value, so a reference read while measuring is dropped again at
          // once.
          ZytOIDRef<> scratch;
          void* address = m_base ? (void*)m_position : (void*)&scratch;
          // A reference read only to measure is nothing the object keeps.
          JDRestoredParts* const parts = m_context->restored();
          if (!m_base) m_context->setRestored(nullptr);
          const ZyResult r = m_callback('@', text, address, 1, m_context);
          m_context->setRestored(parts);
          if (ZY_FAILED(r)) return r;
        } else if (m_base) {
          // A transient reference is not in the stream, but its slot has to become a valid empty
          // reference, which its destructor can handle.
          new ((void*)m_position) ZytOIDRef<>();
        }
        m_position += size;
      }
      return ZY_OK;
    }
    if (m_base && !m_transient) {
      for (s64 i = 0; i < count; ++i) {
        ZytOIDRefBase* ref = reinterpret_cast<ZytOIDRefBase*>(m_position);
        String named;
        // Names the class the reference really leads to, in place of the declared one. When the
        // target cannot be had, the declared text is used.
        if (nameReferenceTargets && !ref->isNull()) {
          StorablePtr target;
          ref->deref(target);
          if (!target.isNull()) named = classDescriptor(target->className());
        }
        const ZyResult r = m_callback('@', named.isEmpty() ? text : named.cStr(), ref, 1, m_context);
        if (ZY_FAILED(r)) return r;
        m_position += size;
      }
      return ZY_OK;
    }
  }
  m_position += (uintptr_t)bytes;
  return ZY_OK;
}

// Reads the count at m_index: "12" and "(12)" both give 12, "(name)" gives the value of that
// earlier field, and anything else gives -1 and leaves m_index alone. In the first three cases
// m_index ends just after the count.
ZyResult JDParser::arraySize(s64& out) {
  const char* text = m_text + m_index;
  if (isDigit(text[0])) {
    s64 value = 0;
    u32 i = 0;
    for (; isDigit(text[i]); ++i) {
      value = value * 10 + (text[i] - '0');
      // Tested after each digit, so the 64-bit sum cannot overflow however long the number is.
      if (value > 0x7FFFFFFF) {
        ZY_DB_ERROR(kSource, "unexpected term in descriptor %s.", m_text);
        return fail(ZY_E_FAIL);
      }
    }
    m_index += i;
    out = value;
    return ZY_OK;
  }
  if (text[0] != '(') {
    out = -1;
    return ZY_OK;
  }
  const char* close = strchr(text, ')');
  if (!close) {
    ZY_DB_ERROR(kSource, "unexpected term in descriptor %s.", m_text);
    return fail(ZY_E_FAIL);
  }
  const u32 length = (u32)(close - text - 1);
  m_index += length + 2;
  bool digits = length > 0;
  for (u32 i = 0; i < length; ++i) digits = digits && isDigit(text[1 + i]);
  if (digits) {
    s64 value = 0;
    for (u32 i = 0; i < length; ++i) {
      value = value * 10 + (text[1 + i] - '0');
      if (value > 0x7FFFFFFF) return fail(ZY_E_FAIL);
    }
    out = value;
    return ZY_OK;
  }
  // From here the count depends on the object's data, so the size of the array is not fixed by the
  // description alone; a trace notes that in "variable".
  fieldSizedArray = true;
  if (m_layout) m_layout->variable = true;
  s64 value = 0;
  if (!scalarFieldValue(text + 1, length, value)) {
    ZY_DB_ERROR(kSource, "JDParse, unable to locate field ref %s", String(text + 1, length).cStr());
    return fail(ZY_E_FAIL);
  }
  if (value < 0) {
    ZY_DB_ERROR(kSource, "JDParse, negative array size %d", (int)value);
    return fail(ZY_E_FAIL);
  }
  out = value;
  return ZY_OK;
}

// Finds a field of this class by name, together with its rank among the non-static fields, which
// is its index in m_positions. Fields of parent classes are not searched.
bool JDParser::earlierField(const char* name, u32 length, u32& rank, FieldInfo*& field) {
  rank = 0;
  field = nullptr;
  for (u32 i = 0; i < m_class->fieldCount(); ++i) {
    FieldInfo* f = m_class->field(i);
    if (!f || f->isStatic()) continue;
    if (f->name() && strlen(f->name()) == length && memcmp(f->name(), name, length) == 0) {
      field = f;
      break;
    }
    ++rank;
  }
  if (!field) return false;
  // The field being walked has already recorded its own place, so the rank alone would let it
  // serve as its own count; the second test rules that out.
  if (rank >= m_positions.count() || field == m_field) {
    // Word for word as the console logs it, misspelling and all.
    ZY_DB_ERROR(kSource, "scalarFieldValue, forward data refernence");
    return false;
  }
  return true;
}

// Gets the count from the object when saving and from the stream when restoring. Only integer
// codes are accepted as counts.
bool JDParser::scalarFieldValue(const char* name, u32 length, s64& out) {
  const bool fromStream = restoring();
  if (!fromStream && !(writing() && m_base)) {
    // There is no value to read when measuring, tracing or saving over no memory, so such arrays
    // are walked as if they held one element.
    out = 1;
    return true;
  }
  u32 rank = 0;
  FieldInfo* found = nullptr;
  if (!earlierField(name, length, rank, found)) return false;
  const String descriptor = found->descriptor();
  const char code = descriptor.cStr()[0];
  if (!fromStream) {
    const u8* at = m_base + m_positions[rank];
    switch (code) {
      case 'B': out = *(const s8*)at; return true;
      case 'b': out = *at; return true;
      case 'S': out = *(const s16*)at; return true;
      case 's': out = *(const u16*)at; return true;
      case 'I': out = *(const s32*)at; return true;
      case 'i': out = *(const u32*)at; return true;
      case 'J': case 'j': case 'K': case 'k': {
        u64 v;
        memcpy(&v, at, 8);
        // The low 32 bits make the count, so 0x100000002 reads as 2. A negative 'J' is kept whole,
        // so that arraySize can refuse it.
        out = code == 'J' && (s64)v < 0 ? (s64)v : (s64)(u32)v;
        return true;
      }
      default:
        ZY_DB_ERROR(kSource, "scalarFieldValue, illegal type %s", descriptor.cStr());
        return false;
    }
  }
  DStream& stream = m_context->stream();
  // The count lies earlier in the stream than the array being read, so the position is moved back
  // for one read and then restored, also when that read fails.
  const u32 saved = stream.position();
  stream.setPosition(m_positions[rank]);
  ZyResult r = ZY_E_FAIL;
  switch (code) {
    case 'B':
    case 'b': {
      u8 v = 0;
      r = stream.readBytes(&v, 1);
      out = code == 'B' ? (s64)(s8)v : (s64)v;
      break;
    }
    case 'S':
    case 's': {
      u16 v = 0;
      r = stream.readUInt16(v);
      out = code == 'S' ? (s64)(s16)v : (s64)v;
      break;
    }
    case 'I':
    case 'i': {
      u32 v = 0;
      r = stream.readUInt32(v);
      out = code == 'I' ? (s64)(s32)v : (s64)v;
      break;
    }
    case 'J':
    case 'j': {
      u64 v = 0;
      r = stream.readUInt64(v);
      out = code == 'J' && (s64)v < 0 ? (s64)v : (s64)(u32)v;
      break;
    }
    case 'K':
    case 'k': {
      u32 pair[2] = {0, 0};
      r = stream.readWordPair(pair);
      out = pair[0];
      break;
    }
    default:
      ZY_DB_ERROR(kSource, "scalarFieldValue, illegal type %s", descriptor.cStr());
      break;
  }
  stream.setPosition(saved);
  return ZY_SUCCEEDED(r);
}

// ---- class lookups ------------------------------------------------------

ZytMetaObject* JDParser::classByDescriptor(const char* descriptor, u32 length) {
  if (length < 2) return nullptr;
  const u32 refused = Utils::Allocator::refusedRequests();
  const String name(descriptor + 1, length - 2);
  OIDIndexable* index = m_class && !m_class->record().isNull() ? m_class->record()->owner() : nullptr;
  if (!index && m_loader) index = m_loader->index();
  ZytOIDRef<> ref;
  if (index) ref = index->findByName(name);
  // Not loaded again when the lookup found no memory: the index may hold it.
  if (ref.isNull() && m_loader && !refusedSince(refused)) ref = m_loader->find(name);
  if (ref.isNull()) return nullptr;
  // The walker keeps this hold in m_held, so a description it has handed out stays loaded while
  // the walk uses its bare pointer.
  StorablePtr hold;
  ref.deref(hold);
  ZytMetaObject* found = dynamic_cast<ZytMetaObject*>(hold.get());
  // A class not held (no memory) is not answered: it could be unloaded.
  if (found && m_held.append(hold) < 0) return nullptr;
  return found;
}

ZytMetaObject* JDParser::classForEmbedded(const char* descriptor, u32 length) {
  // The field's remembered class is answered whatever text is passed in, so a field's lookups must
  // all mean the same class.
  if (m_field && m_field->cachedClass()) return m_field->cachedClass();
  ZytMetaObject* found = nullptr;
  // A type-linked field carries the class's id in the term itself, and another field may carry one
  // in its "classID" attribute. With an id the class is found by id alone: the name is not tried
  // if the id leads nowhere. Without one the name is used.
  String idText;
  if (m_field && (m_field->flags() & JCF_TYPELINKED) && length >= 2)
    idText = String(descriptor + 1, length - 2);
  else if (m_field)
    idText = m_field->attributeValue("classID");
  if (!idText.isEmpty()) {
    OIDIndexable* index = m_class && !m_class->record().isNull() ? m_class->record()->owner() : nullptr;
    OIDInfo* record = index ? index->find(OID(idText.cStr())) : nullptr;
    if (record) {
      StorablePtr hold;
      ZytOIDRef<>(record).deref(hold);
      found = dynamic_cast<ZytMetaObject*>(hold.get());
      if (found && m_held.append(hold) < 0) found = nullptr;
    }
  } else {
    found = classByDescriptor(descriptor, length);
  }
  // Only a class that was found is remembered; after a failure the next call looks again.
  if (found && m_field) m_field->setCachedClass(found);
  return found;
}

// ---- pointees -----------------------------------------------------------

ZyResult JDParser::walkPointees(u32* pointeeBytes) {
  if (pointeeBytes) *pointeeBytes = 0;
  if (!m_context || !m_table) return ZY_OK;
  if (restoring()) {
    const ZyResult r = restorePointees(pointeeBytes);
    // On failure, slots that point at another slot's block are cleared, so no block is left with
    // two pointers to it.
    if (ZY_FAILED(r)) unshareSlots();
    return r;
  }
  u32 bytes = 0;
  for (u32 i = 0; i < m_table->records.count(); ++i) {
    // Copied, because the walk below may add records and move the table's storage. The text is
    // kept in a member for the same reason, since m_text points into it.
    JDPointerRecord record = m_table->records[i];
    if (strcmp(record.descriptor.cStr(), "self") == 0) continue;
    m_pointeeText = record.descriptor;
    m_text = m_pointeeText.cStr();
    m_index = 0;
    m_field = record.field;
    m_base = static_cast<u8*>(record.pointee);
    m_position = (uintptr_t)record.pointee;
    if (!record.field) {
      // Word for word as the console logs it, misspelling and all.
      if (record.count != 1) ZY_DB_ERROR(kSource, "Pointer to multiple polymophics.");
      // Written ahead of the values, so a restore knows which class to make before it reads them.
      const ZyResult r = m_callback ? m_callback('T', m_text, (void*)m_text, (s32)record.count, m_context) : ZY_OK;
      if (ZY_FAILED(r)) return r;
    }
    const ZyResult r = termStep(record.count);
    if (ZY_FAILED(r)) return r;
    bytes += offset();
  }
  if (pointeeBytes) *pointeeBytes = bytes;
  return ZY_OK;
}

// A save hands out rising ids as it first meets each pointee, and a restore meets them in the same
// order. An id above the largest so far is therefore a new pointee, and any other is a repeat:
// with ids 2, 3, 2 the third slot gets the block made for the first.
ZyResult JDParser::restorePointees(u32* pointeeBytes) {
  u32 bytes = 0;
  u32 largestId = 0;
  for (u32 i = 0; i < m_table->records.count(); ++i) {
    JDPointerRecord record = m_table->records[i];
    if (record.id <= largestId) {
      for (u32 j = 0; j < i; ++j) {
        const JDPointerRecord& earlier = m_table->records[j];
        if (earlier.id == record.id && earlier.pointee) {
          // Stored ids are outside input: one must not make a pointer of
          // one type point at a block of another, or at a smaller one.
          if (!mayShare(earlier, record, m_root ? classDescriptor(m_root->className()) : String())) {
            ZY_DB_ERROR(kSource, "JDParse, pointer %u does not fit the block it shares", record.id);
            return fail(ZY_E_FAIL);
          }
          *record.slot = earlier.pointee;
          m_table->records[i].pointee = earlier.pointee;
          m_table->records[i].shared = true;
          break;
        }
      }
      // A repeated id that matches no restored pointee leaves its slot null.
      continue;
    }
    largestId = record.id;
    if (strcmp(record.descriptor.cStr(), "self") == 0) continue;
    const ZyResult r = restorePointee(m_table->records[i], &bytes);
    if (ZY_FAILED(r)) return r;
  }
  if (pointeeBytes) *pointeeBytes = bytes;
  return ZY_OK;
}

void JDParser::unshareSlots() {
  for (u32 i = 0; i < m_table->records.count(); ++i) {
    JDPointerRecord& record = m_table->records[i];
    if (!record.shared) continue;
    *record.slot = nullptr;
    record.pointee = nullptr;
    record.shared = false;
  }
}

// Compares the class named in the stream with the one the slot was declared to hold, then the
// description with the native class. Both have to agree before an object is made.
ZyResult JDParser::madeFits(const JDPointerRecord& record, ZytMetaObject* cls) {
  // The object made is of the stored type: it must be what the pointer
  // points at, and its description must fit its native class.
  const u32 refused = Utils::Allocator::refusedRequests();
  const String name = trueClassName(m_pointeeText);
  const String slotClass = trueClassName(record.descriptor);
  const bool isA = nativeIsA(name, slotClass);
  // Names cut short for want of memory are no other class.
  if (refusedSince(refused)) return fail(ZY_E_OUTOFMEMORY);
  if (!isA) {
    ZY_DB_ERROR(kSource, "JDParse, a %s is not a %s", name.cStr(), slotClass.cStr());
    return fail(ZY_E_CORRUPT);
  }
  if (!cls) return fail(ZY_E_FAIL);
  return checkNativeFit(cls, name);
}

// Settles the pointee's type, checks it against the slot, measures one element, makes the object
// or block, notes it for release, and then walks the stored values into it. The order matters:
// nothing is allocated for a type or count that was refused.
ZyResult JDParser::restorePointee(JDPointerRecord& record, u32* pointeeBytes) {
  char typeBuffer[128];
  m_pointeeText = record.descriptor;
  if (!record.field) {
    typeBuffer[0] = '\0';
    // For type text the count passed along is the size of the buffer, not a number of values.
    const ZyResult r = m_callback('T', m_pointeeText.cStr(), typeBuffer, (s32)sizeof typeBuffer, m_context);
    if (ZY_FAILED(r)) return r;
    const u32 refused = Utils::Allocator::refusedRequests();
    m_pointeeText = String(typeBuffer);
    if (refusedSince(refused)) return fail(ZY_E_OUTOFMEMORY);
    if (m_pointeeText.isEmpty() || m_pointeeText.cStr()[0] != 'L') return fail(ZY_E_FAIL);
    // Only logged here; the walk below then has no class to lay out and fails.
    if (!classByDescriptor(m_pointeeText.cStr(), m_pointeeText.length())) {
      if (refusedSince(refused)) return fail(ZY_E_OUTOFMEMORY);
      ZY_DB_ERROR(kSource, "Unable to locate meta class for %s", m_pointeeText.cStr());
    }
  }
  m_field = record.field;
  m_text = m_pointeeText.cStr();
  m_index = 0;
  // The class the walk below lays the pointee out by (the one the field
  // caches, as for the pointer itself).
  const u32 refused = Utils::Allocator::refusedRequests();
  ZytMetaObject* pointeeClass = m_text[0] == 'L' ? classForEmbedded(m_text, classTermLength(m_text)) : nullptr;
  if (refusedSince(refused)) return fail(ZY_E_OUTOFMEMORY);
  bool polymorphic = false;
  if (pointeeClass) {
    const ZyResult r = pointeeClass->hasVirtualMethods(polymorphic);
    if (ZY_FAILED(r)) return r;
  }
  // A slot of a class with virtual methods takes only an object its class
  // made: a plain block there would be used, and deleted, as one.
  if (!polymorphic && record.descriptor.cStr()[0] == 'L') {
    const char* slotText = record.descriptor.cStr();
    ZytMetaObject* slotClass = classForEmbedded(slotText, classTermLength(slotText));
    if (refusedSince(refused)) return fail(ZY_E_OUTOFMEMORY);
    bool slotPolymorphic = false;
    if (slotClass) {
      const ZyResult r = slotClass->hasVirtualMethods(slotPolymorphic);
      if (ZY_FAILED(r)) return r;
    }
    if (slotPolymorphic) {
      ZY_DB_ERROR(kSource, "JDParse, a %s is not a %s", m_pointeeText.cStr(), slotText);
      return fail(ZY_E_CORRUPT);
    }
  }
  // Checked before anything of the pointee is read.
  ZyResult r = polymorphic ? madeFits(record, pointeeClass) : ZY_OK;
  if (ZY_FAILED(r)) return r;

  // Measure one element without memory; the stream is set back after.
  DStream& stream = m_context->stream();
  // The measuring walk shares the context and so consumes real values; without setting the stream
  // back, the restore would begin one element too late.
  const u32 saved = stream.position();
  JDParser measure(*this, m_class, MeasureTerm());
  measure.checkDestructor = record.array;
  r = measure.termStep(1);
  // An element that reads nothing, such as one with only transient fields, gives no way to judge
  // the count by the bytes left.
  const bool storesValues = stream.position() != saved;
  stream.setPosition(saved);
  if (ZY_FAILED(r)) return r;
  const u32 elementSize = measure.offset();
  u32 count = record.count ? record.count : 1;
  if (elementSize == 0) return fail(ZY_E_FAIL);

  void* block = nullptr;
  u8* pointee = nullptr;
  u64 total = 0;
  ZytStreamable* persistent = nullptr;
  // Objects with a vtable or a ZytStorable base cannot be had from zeroed bytes; their native
  // class has to construct them.
  const bool needsConstruction = measure.persistentElement || polymorphic;
  if (needsConstruction) {
    if (count > 1) ZY_DB_ERROR(kSource, "Pointer to multiple Storables don't work.");
    count = 1;
    if (!polymorphic) {
      r = madeFits(record, pointeeClass);
      if (ZY_FAILED(r)) return r;
    }
    const u32 refused = Utils::Allocator::refusedRequests();
    const String name = trueClassName(m_pointeeText);
    // A name cut short is no class without a vtable.
    if (refusedSince(refused)) return fail(ZY_E_OUTOFMEMORY);
    const GenericClassInfo* info = findGenericClass(name.cStr());
    // The native object may be larger than the description lays out but not smaller, or the walk
    // would write past its end.
    if (!info || info->size < elementSize) {
      ZY_DB_ERROR(kSource, "Unable to locate vTable for %s", name.cStr());
      return fail(ZY_E_FAIL);
    }
    persistent = info->make();
    if (!persistent) return fail(ZY_E_OUTOFMEMORY);
    // The fields are laid out from this address, so the ZytStreamable part has to lie at the very
    // start of the object.
    pointee = reinterpret_cast<u8*>(persistent);
    total = info->size;
    // Until it is noted, the object belongs to this method, so a failed note has to free it here.
    if (m_context->restored() && !m_context->restored()->add(JDRestoredParts::OBJECT, persistent)) {
      delete persistent;
      return fail(ZY_E_OUTOFMEMORY);
    }
  } else {
    total = (u64)elementSize * count;
    if (total > kMaxBlock) return refuseBlock(count, elementSize, ZY_E_FAIL);
    // So is a count the remaining bytes cannot hold, before its block is
    // made.
    if (storesValues && (u64)count * minStoredBytes(m_text) > stream.remaining()) {
      ZY_DB_ERROR(kSource, "JDParse, %u elements cannot lie in the %u bytes left", count, stream.remaining());
      return fail(ZY_E_CORRUPT);
    }
    if (record.array && measure.needsDestruction) {
      // The layout of an array of objects with destructors: the count in
      // a word in front of the elements.
      block = ::operator new[]((size_t)total + 8, std::nothrow);
      if (!block) return fail(ZY_E_OUTOFMEMORY);
      memset(block, 0, (size_t)total + 8);
      *static_cast<size_t*>(block) = count;
      // Three elements of 24 bytes take a block of 80: the count 3 in the first 8 bytes and the
      // elements from byte 8. The slot gets the address of the elements, while the list of
      // restored parts keeps the start of the block, which is what delete[] needs.
      pointee = static_cast<u8*>(block) + 8;
      total += 8;
      if (m_context->restored() && !m_context->restored()->add(JDRestoredParts::ARRAY, block)) {
        ::operator delete[](block);
        return fail(ZY_E_OUTOFMEMORY);
      }
    } else if (record.array) {
      block = ::operator new[]((size_t)total, std::nothrow);
      if (!block) return fail(ZY_E_OUTOFMEMORY);
      memset(block, 0, (size_t)total);
      pointee = static_cast<u8*>(block);
      if (m_context->restored() && !m_context->restored()->add(JDRestoredParts::ARRAY, block)) {
        ::operator delete[](block);
        return fail(ZY_E_OUTOFMEMORY);
      }
    } else {
      block = ::operator new((size_t)total, std::nothrow);
      if (!block) return fail(ZY_E_OUTOFMEMORY);
      // Zeroed memory means null pointers and no stray values wherever the walk writes nothing.
      memset(block, 0, (size_t)total);
      pointee = static_cast<u8*>(block);
      if (m_context->restored() && !m_context->restored()->add(JDRestoredParts::BLOCK, block)) {
        ::operator delete(block);
        return fail(ZY_E_OUTOFMEMORY);
      }
    }
  }
  *pointeeBytes += (u32)total;
  *record.slot = pointee;
  record.pointee = pointee;
  // Aims this walker at the new block, so offsets and the overrun check now count from its first
  // element. The count word in front of an array is outside the limit.
  m_base = pointee;
  m_position = (uintptr_t)pointee;
  m_limit = needsConstruction ? (u32)total : (u32)((u64)elementSize * count);
  m_index = 0;
  // A constructed object's own destructor gives back what is restored in it.
  JDRestoredParts* const parts = m_context->restored();
  if (persistent) m_context->setRestored(nullptr);
  // The walk may add records and so move the table's storage, and "record" refers into that table:
  // it must not be used after this call.
  r = termStep(count);
  m_context->setRestored(parts);
  if (ZY_FAILED(r)) return r;
  // Called only when all the object's values were read. Pointers inside the object are still null
  // at this point, as their targets come later in restorePointees.
  if (persistent) persistent->onLoaded();
  return ZY_OK;
}

// ---- type names ---------------------------------------------------------

String JDParser::typeToDescriptor(const char* typeName) {
  // Turns a C++ type name into descriptor text. For "Map<int,List<char>>" the arguments become "I"
  // and "LList<B>;", each by a call of this same method, and the result is "LMap<I,LList<B>;>;".
  String text(typeName ? typeName : "");
  u32 marks = 0;
  static const struct {
    const char* prefix;
    u32 mark;
  } kPrefixes[] = {{"unsigned ", 1}, {"signed ", 2}, {"short ", 4}, {"long ", 8}};
  const char* s = text.cStr();
  // Each prefix is tried once, in table order, and its mark kept. "unsigned long int" leaves "int"
  // with marks 1 + 8, which gives "j"; "unsigned short" leaves "short" and gives "s".
  for (const auto& p : kPrefixes) {
    const size_t n = strlen(p.prefix);
    if (strncmp(s, p.prefix, n) == 0) {
      marks |= p.mark;
      s += n;
    }
  }
  const bool unsignedMark = (marks & 1) != 0;
  if (strcmp(s, "char") == 0) return String(unsignedMark ? "b" : "B");
  if (strcmp(s, "void") == 0) return String("V");
  if (strcmp(s, "double") == 0) return String("D");
  if (strcmp(s, "short") == 0) return String(unsignedMark ? "s" : "S");
  if (strcmp(s, "int") == 0) {
    if (marks & 4) return String(unsignedMark ? "s" : "S");
    if (marks & 8) return String(unsignedMark ? "j" : "J");
    return String(unsignedMark ? "i" : "I");
  }
  if (strcmp(s, "float") == 0) return String("F");
  if (strcmp(s, "bool") == 0) return String("Z");
  if (strcmp(s, "__int64") == 0) return String(unsignedMark ? "k" : "K");
  // A bare 1 or 0 turns up as a template argument and is written as a class term of its own.
  if (strcmp(s, "1") == 0) return String("Ltrue;");
  if (strcmp(s, "0") == 0) return String("Lfalse;");

  String out("L");
  const char* open = strchr(typeName, '<');
  if (!open) {
    out += typeName;
    out.appendChar(';');
    return out;
  }
  out.appendChars(typeName, (u32)(open - typeName + 1));
  // Split the arguments at commas of depth 0 up to the matching '>'.
  const char* p = open + 1;
  // Commas and '>' inside a nested argument lie at a depth above 0 and stay part of that argument.
  int depth = 0;
  String argument;
  bool first = true;
  for (; *p; ++p) {
    const char c = *p;
    if ((c == ',' && depth == 0) || (c == '>' && depth == 0)) {
      if (!first) out.appendChar(',');
      first = false;
      out += typeToDescriptor(argument.cStr());
      argument = String();
      if (c == '>') break;
      continue;
    }
    if (c == '<') ++depth;
    if (c == '>') --depth;
    if (c != ' ') argument.appendChar(c);
  }
  out.appendChar('>');
  out.appendChar(';');
  return out;
}

// Makes the text of one value in memory. A code not listed gives an empty text, and a very long
// number is cut to the 63 characters the buffer holds.
String JDParser::valueText(char code, const void* address) {
  char buffer[64];
  buffer[0] = '\0';
  switch (code) {
    case 'B': snprintf(buffer, sizeof buffer, "%d", *(const s8*)address); break;
    case 'S': snprintf(buffer, sizeof buffer, "%d", *(const s16*)address); break;
    case 'b': snprintf(buffer, sizeof buffer, "%u", *(const u8*)address); break;
    case 's': snprintf(buffer, sizeof buffer, "%u", *(const u16*)address); break;
    case 'i': snprintf(buffer, sizeof buffer, "%u", *(const u32*)address); break;
    case 'I':
    case 'K':
    // Only the first 4 of the 8 bytes are shown for 'K' and 'k'; scalarFieldValue likewise takes
    // the first word of such a pair.
    case 'k': snprintf(buffer, sizeof buffer, "%d", *(const s32*)address); break;
    case 'J': snprintf(buffer, sizeof buffer, "%ld", (long)*(const s64*)address); break;
    case 'j': snprintf(buffer, sizeof buffer, "%lu", (unsigned long)*(const u64*)address); break;
    case 'F': snprintf(buffer, sizeof buffer, "%f", *(const float*)address); break;
    case 'D': snprintf(buffer, sizeof buffer, "%f", *(const double*)address); break;
    case 'Z': return String(*(const u8*)address ? "true" : "false");
    default: break;
  }
  return String(buffer);
}

// Two spaces a level, so depth 3 gives 6; zero and negative depths give none.
String JDParser::indent(int depth) { return String((u32)(depth > 0 ? 2 * depth : 0), ' '); }
