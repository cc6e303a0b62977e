// Terms: small expressions held in a class description. Names become
// fields and methods, literals pool constants, and the expression's shape
// is a prefix code of u16 words stored after the class file.
#pragma once

#include "kernel/store/jclass.h"
#include "utils/types.h"
#include "utils/vector.h"
#include "utils/zstring.h"

// Code node heads.
enum : u16 {
  KBTERM_VARIABLE = 1,
  KBTERM_CALL = 2,
  KBTERM_CONSTANT = 3,
};

class ZytKBTerm : public JavaClass {
public:
  // An empty term with a new transient record.
  ZytKBTerm();
  // An empty term for the given id (null: no record).
  explicit ZytKBTerm(const OID* id);
  // An empty term, then the text compiled into it.
  explicit ZytKBTerm(const char* text);
  ~ZytKBTerm() override;

  const ZytOIDRefBase& nativeClass() override;
  String className() override;
  void writeExtension(String& buffer) override;
  ZyResult readExtension(u32 position) override;

  // As the class description's, but bytes that are refused (a corrupt
  // class file or code block, or no memory to read them) leave the term
  // as it was.
  ZyResult setBytes(const void* data, u32 length);

  void initEmpty();
  // Copies the source's description (code included) into the destination,
  // or into a new term when none is given.
  static ZytKBTerm* copy(ZytKBTerm* source, ZytKBTerm* destination);

  // The pool entry of the constant leaf at a code position; null otherwise.
  CONSTANT_info* constantAt(u32 position);
  s32 toInt(u32 position);
  float toFloat(u32 position);
  double toDouble(u32 position);
  u32 valueOf(const char* name);
  String text();
  static bool equalConstants(ZytKBTerm* a, u32 positionA, ZytKBTerm* b, u32 positionB);

  u32 appendConstantLeaf(s32 value);
  u32 appendConstantLeaf(const char* value);
  u32 appendConstantLeaf(float value);
  u32 appendConstantLeaf(double value);
  u32 fieldIndex(const char* name);
  // ZY_E_OUTOFMEMORY when the binding cannot be stored (the term is
  // unchanged), ZY_E_INVALIDARG for field 0.
  ZyResult setBinding(u32 field, u32 position);
  ZyResult bind(u32 field, s32 value);
  ZyResult bind(u32 field, const char* value);
  ZyResult bind(u32 field, double value);

  const Utils::Vector<u16>* code() const { return m_code; }
  // Takes ownership of the block (null clears the code).
  void setCode(Utils::Vector<u16>* code);
  const Utils::Vector<u16>* bindings() const { return m_bindings; }

  // Rebuilds the class bytes, keeping the pool entries the code names;
  // ZY_E_OUTOFMEMORY (raised) when the bytes could not be made.
  ZyResult rebuild();
  // Keeps a constant the code uses alive through every rebuild of the
  // bytes (a rebuild drops pool entries nothing else holds); false without
  // memory.
  bool holdConstant(CONSTANT_info* entry);
  // True when the words form whole, well-formed trees naming entries of
  // this class.
  bool isValidCode(const u16* words, u32 count);

private:
  u32 appendLeaf(u16 poolIndex);
  template <typename T>
  ZyResult bindConstant(u32 field, T value);
  bool holdCodeConstants();

  Utils::Vector<u16>* m_code;
  Utils::Vector<u16>* m_bindings;
  Utils::Vector<JCFPtr<CONSTANT_info>> m_held;
};

// A term whose code is one constant leaf.
class ZytKBTermValue : public ZytKBTerm {
public:
  explicit ZytKBTermValue(s32 value);
  explicit ZytKBTermValue(u32 value);
  explicit ZytKBTermValue(float value);
  explicit ZytKBTermValue(double value);
  explicit ZytKBTermValue(const char* value);
};
