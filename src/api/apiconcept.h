// Concepts: the API face of the knowledge base. A Zy::Concept names either
// a concept (a labelled node, related to others by facts) or a value (an
// integer, float, double or text constant, or a compiled term).
#pragma once

#include "api/handle.h"
#include "api/typereg.h"

namespace Zy {

class Database;
class List;

// The codes the calls raise ("no concept": the handle names nothing; "a
// value": it names a value, not a concept):
// | call                         | codes                                                 |
// | the constructors, fromText,  | none (a null concept)                                 |
// | find, ofType, object, cast   |                                                       |
// | of                           | ZY_E_INVALIDARG a null object                         |
// | create                       | ZY_E_INVALIDARG an invalid name, or the store made    |
// |                              | none; ZY_E_NAME_EXISTS the name is taken; none (a     |
// |                              | null concept) for a database not opened with flags 3  |
// |                              | or without a scope                                    |
// | destroy                      | ZY_E_INVALIDARG no concept; ZY_E_INVALIDARG a value   |
// |                              | (the handle lets it go all the same)                  |
// | name, isValue, type,         | ZY_E_INVALIDARG no concept (they answer "", false or  |
// | intValue, valueAsFloat,      | 0)                                                    |
// | doubleValue, textValue,      |                                                       |
// | valueOf                      |                                                       |
// | addParent                    | ZY_E_INVALIDARG either is no concept or a value, or   |
// |                              | the fact is refused                                   |
// | assertFact                   | ZY_E_INVALIDARG no concept, a value, a relation that  |
// |                              | is no concept or a value, no value, or the fact is    |
// |                              | refused                                               |
// | refute                       | ZY_E_INVALIDARG as assertFact's checks (a fact that   |
// |                              | is not there answers 0); ZY_E_OUTOFMEMORY no memory   |
// |                              | for the removal (the fact kept)                       |
// | isA, descendants,            | ZY_E_INVALIDARG no concept or a value (false, an      |
// | relocatable, setRelocatable  | empty list, true); descendants: ZY_E_OUTOFMEMORY no   |
// |                              | memory for the whole list (an invalid list); isA:     |
// |                              | ZY_E_OUTOFMEMORY no memory for the whole walk (false) |
// | transferUnnamed              | ZY_E_NULL_HANDLE no open database; none (a null       |
// |                              | object) for a null or named object, a concept, or a   |
// |                              | store refusal                                         |
class Concept : public Object {
public:
  Concept() {}
  // The concept with that label in the first scope that has one; null when
  // none. Nothing is made.
  explicit Concept(const char* name);
  // The concept that names the object; null for a null or unnamed object.
  explicit Concept(const Object& object);
  // The class concept of a registered type id.
  explicit Concept(u32 typeId);
  // New value concepts, kept by no scope.
  explicit Concept(s32 value);
  explicit Concept(float value);
  explicit Concept(double value);
  // A new text value holding its own copy of the text.
  static Concept fromText(const char* text);

  static Concept find(const char* name);
  // As the constructor; a null object logs "Invalid Object".
  static Concept of(const Object& object);
  static Concept ofType(u32 typeId);
  // The object the concept names.
  Object object() const;

  // A new concept in the database's scope (flags 3 only) or, without a
  // database, in the first scope that takes new concepts; is-a the parent
  // when one is given.
  static Concept create(const char* name, const Concept& parent, const Database& database);
  ZyResult destroy() const;
  // The label; empty for a value.
  String name() const;

  ZyResult addParent(const Concept& parent) const;
  // Asserts the fact (this, relation, value). Not "assert": the standard
  // library's assert macro takes that name.
  ZyResult assertFact(const Concept& relation, const Concept& value) const;
  ZyResult refute(const Concept& relation, const Concept& value) const;
  // Transitive over "isa" facts; a concept is not is-a itself.
  bool isA(const Concept& other) const;
  // This concept and all below it, breadth first, each once.
  List descendants() const;
  bool relocatable() const;
  ZyResult setRelocatable(bool relocatable) const;
  // Moves or copies (mode non-zero: move) an object that no scope names
  // into the database's volume; the object as it lies there. Handles name
  // an object by its id: after a move they follow it, after a copy they
  // (and the answer) still name the source while it has a handle.
  static Object transferUnnamed(const Object& object, const Database& database, u32 mode);

  // Values.
  bool isValue() const;
  // 0 nothing, 1 a concept, 2 text, 3 integer, 4 float, 5 double.
  u32 type() const;
  s32 intValue() const;
  float valueAsFloat() const;
  double doubleValue() const;
  String textValue() const;
  // A term's field as a new double value.
  Concept valueOf(const char* name) const;

  static u32 typeId() { return TYPE_CONCEPT; }
  static Concept cast(const Object& object);
};

}  // namespace Zy
