// The descriptor walker: walks a class description over an object's memory
// (or over nothing, to measure), lays the fields out as this host's
// compiler does and calls back for every stored value; pointees are found
// through a pointer table and written after the object.
#pragma once

#include "kernel/store/oidinfo.h"
#include "utils/types.h"
#include "utils/vector.h"
#include "utils/zstring.h"

class DStream;
class FieldInfo;
class JCLoader;
class JDContext;
class JDParser;
class ZytMetaObject;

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
  // OBJECT a storable made by its class.
  void add(Kind kind, void* address);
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

  static JDContext* forStream(DStream& stream) { return new JDContext(stream); }
  static JDContext* withOwnStream() { return new JDContext(); }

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

  bool m_ownsStream;
  DStream* m_stream;
  JDParser* m_walker;
  int m_memoryMode;
  StoreStartHook m_startHook;
  JDRestoredParts* m_restored;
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
  bool scalarFieldValue(const char* name, u32 length, s64& out);
  ZytMetaObject* classForEmbedded(const char* descriptor, u32 length);
  ZytMetaObject* classByDescriptor(const char* descriptor, u32 length);
  ZyResult restorePointee(JDPointerRecord& record, u32* pointeeBytes);
  u32 addPointer(void* pointee, void** slot, const String& descriptor, u32 count, FieldInfo* field,
                 bool array);
  void prototypeCopy();
  ZyResult fail(ZyResult code);
  // Logs a block (an array of a stored count) too large to walk or make.
  ZyResult refuseBlock(u64 count, u64 elementSize, ZyResult code);
  // The room one element of the term at the current index takes.
  u64 termSize();

  ZytMetaObject* m_class;
  ZytMetaObject* m_root;
  StorablePtr m_classHold;
  StorablePtr m_rootHold;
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
};

// Size of the storable base's data on this host, where a derived class's
// first field may go.
u32 jdStorableBaseDataSize();
u32 jdStreamableBaseDataSize();
