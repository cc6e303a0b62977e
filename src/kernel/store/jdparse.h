// The descriptor walker: walks a class description over an object's memory
// (or over nothing, to measure), lays the fields out as this host's
// compiler does and calls back for every stored value; pointees are found
// through a pointer table and written after the object.
#pragma once

#include "kernel/store/dstream.h"
#include "kernel/store/oidinfo.h"
#include "utils/types.h"
#include "utils/vector.h"
#include "utils/zstring.h"

class FieldInfo;
class JCLoader;
class JDContext;
class JDParser;
class ZytMetaObject;

// count is the length of a byte block ('B', 'b'), or, over memory, of a
// run of 2-, 4- or 8-byte values ('D', 'F', 'I', 'i', 'S', 's'); other
// scalars come one at a time.
typedef ZyResult (*JDCallback)(char code, const char* text, void* address, s32 count,
                               JDContext* context);

// What a restore made inside an object that has no native class to undo
// it: counted references constructed in place and pointee blocks. They are
// given back, references first, when the object goes.
class JDRestoredParts {
public:
  enum Kind : u8 { REFERENCE, BLOCK, ARRAY, OBJECT };
  JDRestoredParts() {}
  ~JDRestoredParts() { release(); }
  // BLOCK and ARRAY name the allocation's start (operator new, new[]);
  // OBJECT a storable made by its class. False, nothing noted, without
  // memory: the caller gives the part back itself.
  bool add(Kind kind, void* address);
  void release();

private:
  JDRestoredParts(const JDRestoredParts&) = delete;
  JDRestoredParts& operator=(const JDRestoredParts&) = delete;

  struct Part {
    void* address;
    Kind kind;
    bool operator==(const Part& o) const { return address == o.address && kind == o.kind; }
  };
  Utils::Vector<Part> m_parts;
};

// A walk context: the stream, the walker, the memory mode (1: values go
// out of memory; 0: values come from the stream into memory).
class JDContext {
public:
  explicit JDContext(DStream& stream);
  // Over a new memory stream that the context owns.
  JDContext();
  virtual ~JDContext();


  DStream& stream() { return *m_stream; }
  JDParser* walker() const { return m_walker; }
  void setWalker(JDParser* walker) { m_walker = walker; }
  int memoryMode() const { return m_memoryMode; }
  void setMemoryMode(int mode) { m_memoryMode = mode; }
  StoreStartHook startHook() const { return m_startHook; }
  void setStartHook(StoreStartHook hook) { m_startHook = hook; }
  // Where a restore records what it constructs (null: nothing recorded).
  JDRestoredParts* restored() const { return m_restored; }
  void setRestored(JDRestoredParts* parts) { m_restored = parts; }

private:
  JDContext(const JDContext&) = delete;
  JDContext& operator=(const JDContext&) = delete;

  DStream m_ownStream;
  DStream* m_stream;
  JDParser* m_walker;
  int m_memoryMode;
  StoreStartHook m_startHook;
  JDRestoredParts* m_restored;
};

// Where a restore into memory puts what, found by a walk over no memory
// (JDParser::traceLayout). Frame 0 is the object; every pointee term that
// is not a class gets a frame of its own for one element. Offsets count
// from the start of the frame.
struct JDLayoutCell {
  enum Pointee : u8 {
    NO_POINTEE,
    UNKNOWN,      // its class cannot be found: only a null pointer restores
    MADE,         // an object made by its native class (polymorphic or storable)
    RECORD,       // a block laid out as a class
    TERM,         // a block laid out as the term's frame
  };
  u32 frame;
  u32 offset;
  u32 size;   // one value
  u32 count;  // values one after another
  // 'B' 'S' 'I' 'J' 'F' 'D' 'Z' (signed and unsigned alike; J for K), '*',
  // '@'; 'z' for bytes only zeroed.
  char kind;
  // A pointer's pointee.
  Pointee pointee;
  bool array;        // an explicit element count
  bool destructs;    // an array of it carries its count in front
  s32 countField;    // where the field giving the count lies; -1: a constant
  u32 elements;      // the constant count
  u32 elementSize;
  u32 termFrame;     // TERM
  ZytMetaObject* cls;  // RECORD
  String name;       // MADE: the pointee term, "L" name ";"
  bool operator==(const JDLayoutCell& o) const {
    return frame == o.frame && offset == o.offset && kind == o.kind;
  }
};

struct JDLayout {
  JDLayout() : variable(false), full(false), shortOfMemory(false) {}
  Utils::Vector<JDLayoutCell> cells;
  Utils::Vector<u32> frameSizes;
  // An array sized by a field lies inside a frame: no fixed layout.
  bool variable;
  // More cells or frames than any native class has.
  bool full;
  // A cell could not be noted: the layout is not whole.
  bool shortOfMemory;
};

// The shared pointer table of one run.
struct JDPointerRecord {
  void* pointee;
  void** slot;
  u32 id;
  String descriptor;
  u32 count;
  FieldInfo* field;
  bool array;
  // Restored: the slot points at a block an earlier slot owns.
  bool shared = false;
  bool operator==(const JDPointerRecord& o) const { return pointee == o.pointee && id == o.id; }
};

class JDPointerTable : public Utils::Countable {
public:
  JDPointerTable() : nextId(1) {}
  u32 nextId;
  Utils::Vector<JDPointerRecord> records;
};

class JDParser {
public:
  JDParser(ZytMetaObject* cls, void* base, JDCallback callback, JDContext* context);
  ~JDParser();

  ZyResult run(bool withSelf, u32* pointeeBytes);
  ZyResult walkClass();
  // Walks the class over no memory into out (see JDLayout).
  ZyResult traceLayout(JDLayout& out);
  ZyResult walkPointees(u32* pointeeBytes);

  static String typeToDescriptor(const char* typeName);
  static String valueText(char code, const void* address);
  static String indent(int depth);

  // Host size and alignment of a descriptor code; the stored form's are
  // storedSize and storedAlignment.
  static u32 hostSize(char code);
  static u32 hostAlignment(char code);
  static u32 storedSize(char code);
  static u32 storedAlignment(char code);

  // The position as an offset from the base.
  u32 offset() const { return (u32)(m_position - (uintptr_t)m_base); }
  u32 maxAlignment() const { return m_maxAlign; }
  // Offsets (memory mode 1) or stream positions (mode 0) of the non-static
  // fields of the class walked last, in file order.
  const Utils::Vector<u32>& fieldPositions() const { return m_positions; }
  u32 dataEnd() const { return m_dataEnd; }
  bool plainLayout() const { return !m_notPlain; }

  void setObjectLimit(u32 limit) { m_limit = limit; }
  void setImportContext(JCLoader* loader) { m_loader = loader; }
  void setStartHook(StoreStartHook hook) { m_startHook = hook; }

  bool reportClasses;
  bool reportPointers;
  bool reportReferences;
  bool nameReferenceTargets;
  bool checkDestructor;
  bool needsDestruction;
  bool fieldSizedArray;
  bool persistentBase;
  bool persistentElement;

private:
  JDParser(const JDParser& parent, ZytMetaObject* cls);
  // A sub-walker over no memory at the parent's term, to measure one
  // element of it.
  struct MeasureTerm {};
  JDParser(const JDParser& parent, ZytMetaObject* cls, MeasureTerm);
  JDParser& operator=(const JDParser&) = delete;

  bool restoring() const;
  bool writing() const;
  ZyResult align(u32 n);
  u32 termAlignment(const char* text);
  ZyResult reserve(u64 bytes);
  ZyResult parentStep(const char* parent);
  ZyResult termStep(s64 count);
  ZyResult scalarStep(char code, s64 count);
  ZyResult embeddedStep(s64 count);
  ZyResult pointerStep(s64 count);
  ZyResult referenceStep(s64 count);
  ZyResult arraySize(s64& out);
  // The rank among the non-static fields of an earlier field of this
  // class, for a size taken from it; false (logged) when there is none.
  bool earlierField(const char* name, u32 length, u32& rank, FieldInfo*& field);
  bool scalarFieldValue(const char* name, u32 length, s64& out);
  void traceCell(char kind, u32 size, s64 count);
  ZyResult tracePointer(s64 count);
  ZytMetaObject* classForEmbedded(const char* descriptor, u32 length);
  ZytMetaObject* classByDescriptor(const char* descriptor, u32 length);
  ZyResult restorePointee(JDPointerRecord& record, u32* pointeeBytes);
  ZyResult restorePointees(u32* pointeeBytes);
  // After a failed restore: slots that share an earlier slot's block let go
  // of it, so that each block has one owner left to free it.
  void unshareSlots();
  // Whether the object a restore makes for a pointer (of the class of the
  // current pointee text, laid out by cls) may be made.
  ZyResult madeFits(const JDPointerRecord& record, ZytMetaObject* cls);
  u32 addPointer(void* pointee, void** slot, const String& descriptor, u32 count, FieldInfo* field,
                 bool array);
  ZyResult prototypeCopy();
  ZyResult fail(ZyResult code);
  // Logs a block (an array of a stored count) too large to walk or make.
  ZyResult refuseBlock(u64 count, u64 elementSize, ZyResult code);
  // The room one element of the term at the current index takes.
  ZyResult termSize(u64& size);
  // A walk over no memory that only measures (no context, no callback, no
  // trace).
  bool measuring() const;

  ZytMetaObject* m_class;
  ZytMetaObject* m_root;
  StorablePtr m_classHold;
  StorablePtr m_rootHold;
  // Descriptions looked up by this walk, kept while it may use them.
  Utils::Vector<StorablePtr> m_held;
  const char* m_text;
  u32 m_index;
  FieldInfo* m_field;
  bool m_transient;
  uintptr_t m_position;
  u8* m_base;
  JDCallback m_callback;
  JDContext* m_context;
  Utils::Vector<u32> m_positions;
  u32 m_limit;
  JDPointerTable* m_table;
  int m_depth;
  u32 m_maxAlign;
  u32 m_dataEnd;
  bool m_notPlain;
  JCLoader* m_loader;
  StoreStartHook m_startHook;
  // Descriptors of pointees walked by this walker, kept alive for the walk.
  String m_pointeeText;
  // A layout trace being made, and the frame this walker fills.
  JDLayout* m_layout;
  u32 m_frame;
};

// Size of the storable base's data on this host, where a derived class's
// first field may go.
u32 jdStorableBaseDataSize();
u32 jdStreamableBaseDataSize();
