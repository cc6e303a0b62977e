// Script properties: live views of one value in the knowledge base, the
// value of the fact (concept, relation, value). A concept has the variable
// R when the fact (concept, "_Variable", R) holds. Holders of a watched
// property (one with listeners) share one object.
#pragma once

#include "api/apistring.h"
#include "api/handle.h"
#include "com/com.h"
#include "game/entity/comref.h"
#include "utils/observable.h"
#include "utils/vector.h"

namespace Zy {

class Concept;
class Property;

class PropertyListener {
public:
  virtual ~PropertyListener() {}
  virtual void propertyChanging(Property* property) = 0;
  virtual void propertyChanged(Property* property) = 0;
};

class Property : public Com::Unknown {
public:
  // {CA9BF0AF-00BD-431A-A035-455D34F966FC}
  static constexpr Com::Guid IID = {0xCA9BF0AF, 0x00BD, 0x431A, {0xA0, 0x35, 0x45, 0x5D, 0x34, 0xF9, 0x66, 0xFC}};

  virtual Object concept() const = 0;
  virtual Object relation() const = 0;
  // The value's variant kind: 2 integer, 3 float, 4 string, 5 concept; 0
  // when there is nothing to read.
  virtual s32 type() const = 0;
  virtual bool boolValue() const = 0;
  virtual s32 intValue() const = 0;
  virtual float floatValue() const = 0;
  // "(null)" when there is no value.
  virtual Zy::String stringValue() const = 0;
  virtual Object conceptValue() const = 0;
  // Each tells the listeners before and after a change, the last added
  // first; storing the value already held tells nobody.
  virtual ZyResult setBoolValue(bool value) = 0;
  virtual ZyResult setIntValue(s32 value) = 0;
  virtual ZyResult setFloatValue(float value) = 0;
  virtual ZyResult setStringValue(const char* value) = 0;
  virtual ZyResult setConceptValue(const Object& value) = 0;
  // Forgets the variable: its declaration and its value.
  virtual ZyResult remove() = 0;
  virtual ZyResult setTarget(const Object& concept, const Object& relation) = 0;
  // Listed once, not counted.
  virtual ZyResult addListener(PropertyListener* listener) = 0;
  virtual ZyResult removeListener(PropertyListener* listener) = 0;

protected:
  ~Property() {}
};

class ZytProperty : public Property {
public:
  // {714E8B74-8096-4D49-A75B-CEE51683A136}
  static constexpr Com::Guid IID = {0x714E8B74, 0x8096, 0x4D49, {0xA7, 0x5B, 0xCE, 0xE5, 0x16, 0x83, 0xA1, 0x36}};

protected:
  ~ZytProperty() {}
};

class PropertyIterator : public Com::Unknown {
public:
  // {3900F052-15C3-49AD-9FBB-5C3BE01F7ED0}
  static constexpr Com::Guid IID = {0x3900F052, 0x15C3, 0x49AD, {0x9F, 0xBB, 0x5C, 0x3B, 0xE0, 0x1F, 0x7E, 0xD0}};

  // Null past the end.
  virtual ZyResult current(Property** out) = 0;
  virtual ZyResult next() = 0;
  virtual bool isValid() const = 0;

protected:
  ~PropertyIterator() {}
};

class PropertyFactory : public Com::Unknown {
public:
  // {4288E28B-183E-4FC9-BB47-3AFDC7099F38}
  static constexpr Com::Guid IID = {0x4288E28B, 0x183E, 0x4FC9, {0xBB, 0x47, 0x3A, 0xFD, 0xC7, 0x09, 0x9F, 0x38}};

  // ZY_E_INVALIDARG when the concept has no such variable.
  virtual ZyResult property(const Object& concept, const Object& relation, Property** out) = 0;
  // ZY_E_INVALIDARG while no concept "_Variable" exists.
  virtual ZyResult properties(const Object& concept, PropertyIterator** out) = 0;
  virtual ZyResult declareVariable(const Object& concept, const Object& relation, Property** out) = 0;

protected:
  ~PropertyFactory() {}
};

// {8D0819BC-E08C-40A1-85C1-42E0BED897E7}
constexpr Com::Guid CLSID_PropertyImpl = {0x8D0819BC, 0xE08C, 0x40A1, {0x85, 0xC1, 0x42, 0xE0, 0xBE, 0xD8, 0x97, 0xE7}};
// {04DE924B-ED0C-404A-AA2C-00C7849FC154}
constexpr Com::Guid CLSID_PropertyFactoryImpl = {0x04DE924B, 0xED0C, 0x404A, {0xAA, 0x2C, 0x00, 0xC7, 0x84, 0x9F, 0xC1, 0x54}};

class PropertyImpl : public Com::ComObjectExtending<Property, PropertyImpl, ZytProperty>,
                     public Utils::Observable<PropertyListener> {
public:
  PropertyImpl() : m_watched(0) {}
  ~PropertyImpl() override;

  Object concept() const override { return m_concept; }
  Object relation() const override { return m_relation; }
  s32 type() const override;
  bool boolValue() const override;
  s32 intValue() const override;
  float floatValue() const override;
  Zy::String stringValue() const override;
  Object conceptValue() const override;
  ZyResult setBoolValue(bool value) override;
  ZyResult setIntValue(s32 value) override;
  ZyResult setFloatValue(float value) override;
  ZyResult setStringValue(const char* value) override;
  ZyResult setConceptValue(const Object& value) override;
  ZyResult remove() override;
  ZyResult setTarget(const Object& concept, const Object& relation) override;
  ZyResult addListener(PropertyListener* listener) override;
  ZyResult removeListener(PropertyListener* listener) override;

  bool watched() const { return m_watched != 0; }

private:
  bool hasFact() const;
  Object currentValue() const;
  void requery();
  // False (nothing changed) when the table has no room for the entry.
  bool setWatched(bool watched);
  void tellChanging();
  void tellChanged();
  // Replaces the current fact's value, or asserts the fact.
  void storeValue(const Concept& value);
  // storeValue between the listeners' two calls.
  ZyResult storeTelling(const Concept& value);

  s32 m_watched;
  Object m_concept;
  Object m_relation;
  Object m_query;
};

class PropertyIteratorImpl : public Com::ComObject<PropertyIterator, PropertyIteratorImpl> {
public:
  PropertyIteratorImpl() : m_index(0) {}
  ZyResult current(Property** out) override;
  ZyResult next() override {
    ++m_index;
    return ZY_OK;
  }
  bool isValid() const override { return m_index < m_properties.count(); }

  Utils::Vector<ComRef<Property>>& properties() { return m_properties; }

private:
  Utils::Vector<ComRef<Property>> m_properties;
  u32 m_index;
};

class PropertyFactoryImpl : public Com::ComObject<PropertyFactory, PropertyFactoryImpl> {
public:
  ZyResult property(const Object& concept, const Object& relation, Property** out) override;
  ZyResult properties(const Object& concept, PropertyIterator** out) override;
  ZyResult declareVariable(const Object& concept, const Object& relation, Property** out) override;

  // Empties the table of watched properties (tests start afresh).
  static void resetForTests();
  static u32 watchedCount();
};

// The property factory of the process (with a reference), or null.
PropertyFactory* obtainPropertyFactory();

}  // namespace Zy
