// Constant fact values (int, float, double, text) and the classifiers
// that tell concepts, terms and other objects apart among fact values.
#pragma once

#include "kernel/store/classdecl.h"
#include "kernel/store/oidref.h"
#include "kernel/store/storable.h"
#include "utils/dlist.h"
#include "utils/types.h"
#include "utils/zstring.h"

enum ZytKBConstKind {
  KBCONST_INT = 1,
  KBCONST_FLOAT = 2,
  KBCONST_DOUBLE = 3,
  KBCONST_STRING = 4,
};

class ZytKBConstValueBase : public ZytStreamable {
public:
  virtual int kind() const = 0;
};

class ZytKBConstValueInt : public ZytKBConstValueBase {
public:
  explicit ZytKBConstValueInt(s32 value = 0) : value(value) {}
  String className() override;
  int kind() const override { return KBCONST_INT; }
  s32 value;
};

class ZytKBConstValueFloat : public ZytKBConstValueBase {
public:
  explicit ZytKBConstValueFloat(float value = 0.0f) : value(value) {}
  String className() override;
  int kind() const override { return KBCONST_FLOAT; }
  float value;
};

class ZytKBConstValueDouble : public ZytKBConstValueBase {
public:
  explicit ZytKBConstValueDouble(double value = 0.0) : value(value) {}
  String className() override;
  int kind() const override { return KBCONST_DOUBLE; }
  double value;
};

class ZytKBConstValueString : public ZytKBConstValueBase {
public:
  explicit ZytKBConstValueString(const char* text = nullptr) : value(text) {}
  String className() override;
  int kind() const override { return KBCONST_STRING; }
  OwnedCString value;
};

class ZytKBConstValue : public ZytStorable<ZytKBConstValue> {
public:
  // A new transient constant owning the holder (null: none).
  explicit ZytKBConstValue(ZytKBConstValueBase* holder = nullptr);
  // For a given id (null: no record), without a holder or with one.
  explicit ZytKBConstValue(const OID* id) : ZytKBConstValue(id, nullptr) {}
  ZytKBConstValue(const OID* id, ZytKBConstValueBase* holder);
  ~ZytKBConstValue() override;

  const ZytOIDRefBase& nativeClass() override;
  String className() override;

  const ZytKBConstValueBase* holder() const { return m_holder; }
  // Replaces the holder, taking ownership.
  void setHolder(ZytKBConstValueBase* holder);

  static ZytKBConstValueBase* cloneHolder(const ZytKBConstValueBase* holder);
  static ZytKBConstValue* copy(const ZytKBConstValue* source);
  static bool equals(const ZytKBConstValue* a, const ZytKBConstValue* b);

  s32 intValue() const;
  float floatValue() const;
  double doubleValue() const;
  String text() const;

private:
  ZytKBConstValue(const ZytKBConstValue&) = delete;
  ZytKBConstValue& operator=(const ZytKBConstValue&) = delete;
  ZY_STORED_CLASS;

  ZytKBConstValueBase* m_holder;
};

// Each answers the reference, or the shared null reference.
const ZytOIDRefBase& asConcept(const ZytOIDRefBase& reference);
const ZytOIDRefBase& asTerm(const ZytOIDRefBase& reference);
const ZytOIDRefBase& asObject(const ZytOIDRefBase& reference);

// The text of any knowledge-base value.
String valueText(const ZytOIDRefBase& reference);
