/*
 * Answers the Concept calls by turning the handle into its record, sorting that record with kindOf
 * and asking the knowledge base or the value itself. Calls on names, parents and facts work on
 * concepts, while the number and text calls read constants and terms. A parent is itself a fact,
 * recorded with the isa relation, and a fact that is already there counts as recorded. Creation
 * takes the new concept away again when a later step fails, and destroy detaches a concept's
 * handle only after the knowledge base has let the concept go.
 */
#include "api/apiconcept.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "api/database.h"
#include "api/list.h"
#include "api/zyimp.h"
#include "kernel/kb/kb.h"
#include "kernel/kb/kbconst.h"
#include "kernel/kb/kbterm.h"
#include "kernel/store/jclass.h"
#include "kernel/store/storei.h"
#include "kernel/store/vol.h"
#include "utils/allocator.h"
#include "utils/result.h"

namespace Zy {

namespace {

// What a concept handle's record is.
enum Kind { KIND_NONE, KIND_CONCEPT, KIND_CONSTANT, KIND_TERM, KIND_OTHER };

// The tests run in order and the first that fits decides; the object is loaded here only to tell a
// constant from the rest. One that does not load, or is of another class, is KIND_OTHER, so
// KIND_NONE means a null record and nothing else.
Kind kindOf(const ZytOIDRefBase& record) {
  if (record.isNull()) return KIND_NONE;
  if (isConcept(record)) return KIND_CONCEPT;
  if (!asTerm(record).isNull()) return KIND_TERM;
  StorablePtr object;
  record.deref(object);
  return dynamic_cast<ZytKBConstValue*>(object.get()) ? KIND_CONSTANT : KIND_OTHER;
}

KnowledgeBase* kb() { return KnowledgeBase::instance(); }

Concept conceptHandle(const ZytOIDRefBase& reference) { return handleFor<Concept>(reference); }

// A new constant of the holder (taken over; null when it could not be
// made); the null concept, out of memory raised, when either is missing.
Concept newValue(ZytKBConstValueBase* holder) {
  ZytKBConstValue* value = holder ? new (std::nothrow) ZytKBConstValue(holder) : nullptr;
  // Without a constant nobody has taken the holder over, so it is deleted here; deleting a null
  // one does nothing.
  if (!value) delete holder;
  // A constant without a record cannot be named by a handle and counts as not made. The holder
  // goes with it, since the constant has taken it over.
  if (!value || value->record().isNull()) {
    delete value;
    Utils::raiseError(ZY_E_OUTOFMEMORY);
    return Concept();
  }
  return conceptHandle(ZytOIDRef<>(value->record()));
}

ZytKBConstValueBase* newTextHolder(const char* text) {
  ZytKBConstValueString* holder = new (std::nothrow) ZytKBConstValueString(text);
  // A copy cut short for want of memory shows in its length: "stone" must come out with 5
  // characters, or the holder is dropped so that a different text does not pass for it. A null
  // text is not measured.
  if (holder && text && holder->value.length() != std::strlen(text)) {
    delete holder;
    return nullptr;
  }
  return holder;
}

// The live constant or term behind a value record.
struct ValueAccess {
  // The result of deref is not kept. A record that does not load makes constant and term answer
  // null, so callers test the pointer.
  explicit ValueAccess(const ZytOIDRefBase& record) { record.deref(hold); }
  const ZytKBConstValue* constant() const { return dynamic_cast<ZytKBConstValue*>(hold.get()); }
  ZytKBTerm* term() const { return dynamic_cast<ZytKBTerm*>(hold.get()); }
  // Both pointers above reach into this object, so the ValueAccess must live as long as they are
  // used.
  StorablePtr hold;
};

ZytOIDRef<> isaConcept() { return kb()->standardConcept(KnowledgeBase::STD_ISA); }

// A fact the knowledge base did not add may already be there.
bool factRecorded(const ZytOIDRefBase& subject, const ZytOIDRefBase& relation, const ZytOIDRefBase& value,
                  bool inverse) {
  // Recording the same fact twice thus succeeds both times; false is left for a fact neither added
  // nor found.
  return kb()->assertFact(subject, relation, value, inverse) || kb()->hasFact(subject, relation, value);
}

}  // namespace

// ------------------------------------------------------------ look-ups

Concept::Concept(const char* name) {
  ZytOIDRef<> found;
  // A null name is not looked up; found then stays null, as it starts.
  if (name) kb()->findConcept(name, found, nullptr);
  adoptSid(SidTable::instance().countedSid(found));
}

Concept::Concept(const Object& object) {
  const ZytOIDRefBase& record = recordOf(object);
  ZytOIDRef<> concept;
  if (!record.isNull()) kb()->conceptOfObject(record, concept);
  adoptSid(SidTable::instance().countedSid(concept));
}

Concept::Concept(u32 typeId) {
  const ::String className = TypeRegistry::className(typeId);
  ZytOIDRef<> found;
  // A type's concept is the one that bears its class name. A type id without a class name is not
  // looked up.
  if (!className.isEmpty()) kb()->findConcept(className.cStr(), found, nullptr);
  adoptSid(SidTable::instance().countedSid(found));
}

Concept Concept::find(const char* name) { return Concept(name); }

Concept Concept::of(const Object& object) {
  // This check is all that sets the call apart from the constructor, which takes a null object
  // without raising an error of its own.
  if (recordOf(object).isNull()) {
    argumentError("Invalid Object");
    return Concept();
  }
  return Concept(object);
}

Concept Concept::ofType(u32 typeId) { return Concept(typeId); }

Object Concept::object() const {
  ZytOIDRef<> object;
  const ZytOIDRefBase& record = recordOf(*this);
  // Constants and terms are not asked about, so for them the reference stays null.
  if (isConcept(record)) kb()->objectOfConcept(record, object);
  return handleFor<Object>(object);
}

Concept Concept::cast(const Object& object) { return castIsA<Concept>(object, TYPE_CONCEPT); }

// ------------------------------------------------- creation and naming

Concept Concept::create(const char* name, const Concept& parent, const Database& database) {
  if (!isValidName(name)) {
    argumentError("create, invalid name");
    return Concept();
  }
  ZytOIDRef<> existing;
  kb()->findConcept(name, existing, nullptr);
  // The name is tested before the database is looked at, so a taken name is reported even when the
  // database would be refused as well.
  if (!existing.isNull()) {
    Utils::raiseError(ZY_E_NAME_EXISTS);
    return Concept();
  }
  // Stays null when no database is named, and createConcept is then called without a scope.
  ZytKBScope* scope = nullptr;
  if (database.sid()) {
    // Only a database that takes new objects takes new concepts; a closed
    // one takes nothing.
    if (database.flags() != 3) return Concept();
    scope = kb()->scopeOfVolume(databaseVolume(database));
    if (!scope) return Concept();
  }
  ZytOIDRef<> made;
  kb()->createConcept(name, made, scope);
  // The result of createConcept is not looked at; the null reference is the sign of failure.
  if (made.isNull()) {
    argumentError("Failed to create concept");
    return Concept();
  }
  Concept concept = conceptHandle(made);
  // A concept without its handle or its parent is not made: it goes again.
  if (!concept.isValid()) {
    // Goes to the knowledge base directly, because Concept::destroy finds its record through the
    // handle, and there is none.
    kb()->destroyConcept(made);
    return Concept();
  }
  // An invalid parent is no error: the concept is made without one. A valid handle that names a
  // value is refused by addParent, and the new concept is destroyed again.
  if (parent.isValid() && concept.addParent(parent) < 0) {
    concept.destroy();
    return Concept();
  }
  return concept;
}

ZyResult Concept::destroy() const {
  // A copy, where the other calls keep a reference, so that the record passed to destroyConcept
  // does not depend on the handle.
  const ZytOIDRef<> record(recordOf(*this));
  const Kind kind = kindOf(record);
  if (kind == KIND_NONE) return argumentError("name, Invalid concept");
  if (kind != KIND_CONCEPT) {
    // A value is not destroyed, yet its handle is detached all the same, and the call still
    // answers an error.
    SidTable::instance().detach(m_sid);
    return argumentError("Can't destroy values");
  }
  // Without memory to undo it the concept stays, and so does its handle.
  const ZyResult r = kb()->destroyConcept(record);
  if (ZY_FAILED(r)) return r;
  SidTable::instance().detach(m_sid);
  return ZY_OK;
}

String Concept::name() const {
  const ZytOIDRefBase& record = recordOf(*this);
  const Kind kind = kindOf(record);
  if (kind == KIND_NONE) {
    argumentError("name, Invalid concept");
    return String("");
  }
  // A value answers an empty name without an error; its content comes from textValue.
  return String(kind == KIND_CONCEPT ? KnowledgeBase::conceptLabel(record).cStr() : "");
}

// ------------------------------------------------------------ relations

ZyResult Concept::addParent(const Concept& parent) const {
  const ZytOIDRefBase& record = recordOf(*this);
  const Kind kind = kindOf(record);
  if (kind == KIND_NONE) return argumentError("addParent, Invalid concept");
  if (kind != KIND_CONCEPT) return argumentError("addParent, value concept can't have a parent");
  const ZytOIDRefBase& parentRecord = recordOf(parent);
  const Kind parentKind = kindOf(parentRecord);
  if (parentKind == KIND_NONE) return argumentError("addParent, Invalid parent");
  if (parentKind != KIND_CONCEPT) return argumentError("addParent, value concept can't be parent");
  const ZytOIDRef<> isa = isaConcept();
  // The inverse flag can be fixed at true because the parent has been shown to be a concept;
  // assertFact gets the same from isConcept. Adding the same parent twice succeeds.
  if (isa.isNull() || !factRecorded(record, isa, parentRecord, true)) return Utils::raiseError(ZY_E_INVALIDARG);
  return ZY_OK;
}

namespace {

// The five checks of assert and refute, each message after the prefix.
ZyResult checkFact(const char* prefix, const ZytOIDRefBase& subject, const ZytOIDRefBase& relation,
                   const ZytOIDRefBase& value) {
  const char* message = nullptr;
  const Kind s = kindOf(subject), r = kindOf(relation);
  // The first fault found gives the message, in the order subject, relation, value. The value may
  // be of any kind as long as it is not null, and a subject of KIND_OTHER is reported as a value
  // too.
  if (s == KIND_NONE)
    message = "invalid concept";
  else if (s != KIND_CONCEPT)
    message = "not on value concept";
  else if (r == KIND_NONE)
    message = "invalid relation";
  else if (r != KIND_CONCEPT)
    message = "relation can't be value concept";
  else if (value.isNull())
    message = "invalid value";
  if (!message) return ZY_OK;
  // The longest text is a prefix of 8 characters with "relation can't be value concept", 31 more,
  // which makes 40 with the terminator.
  char text[64];
  std::snprintf(text, sizeof text, "%s%s", prefix, message);
  return argumentError(text);
}

}  // namespace

ZyResult Concept::assertFact(const Concept& relation, const Concept& value) const {
  const ZytOIDRefBase& subject = recordOf(*this);
  const ZytOIDRefBase& rel = recordOf(relation);
  const ZytOIDRefBase& val = recordOf(value);
  const ZyResult r = checkFact("assert, ", subject, rel, val);
  if (ZY_FAILED(r)) return r;
  // The inverse is asked for only when the value is a concept, not when it is a constant or a
  // term.
  if (!factRecorded(subject, rel, val, isConcept(val))) return argumentError("assert, failed");
  return ZY_OK;
}

ZyResult Concept::refute(const Concept& relation, const Concept& value) const {
  const ZytOIDRefBase& subject = recordOf(*this);
  const ZytOIDRefBase& rel = recordOf(relation);
  const ZytOIDRefBase& val = recordOf(value);
  const ZyResult r = checkFact("refute, ", subject, rel, val);
  if (ZY_FAILED(r)) return r;
  // False answers a fact not there, or one kept for want of memory.
  const u32 refused = Utils::Allocator::refusedRequests();
  if (!kb()->refuteFact(subject, rel, val, isConcept(val)) && Utils::refusedSince(refused))
    return ZY_E_OUTOFMEMORY;
  return ZY_OK;
}

bool Concept::isA(const Concept& other) const {
  const ZytOIDRefBase& record = recordOf(*this);
  if (kindOf(record) != KIND_CONCEPT) {
    argumentError("Invalid concept");
    return false;
  }
  const ZytOIDRefBase& target = recordOf(other);
  // Only the concept asked about raises an error; a null or value target just answers false.
  if (kindOf(target) != KIND_CONCEPT) return false;
  return kb()->isA(record, target);
}

List Concept::descendants() const {
  const ZytOIDRefBase& record = recordOf(*this);
  if (kindOf(record) != KIND_CONCEPT) {
    argumentError("descendants, Invalid concept");
    return List();
  }
  Utils::Vector<ZytOIDRef<>> found;
  // A list short of some descendants would be read as whole.
  if (!kb()->collectDescendants(record, found)) return List();
  return makeList(found);
}

bool Concept::relocatable() const {
  const ZytOIDRefBase& record = recordOf(*this);
  if (kindOf(record) != KIND_CONCEPT) {
    argumentError("relocatable, Invalid concept");
    // A refused handle answers true as well as raising the error, so the result alone does not
    // show the refusal.
    return true;
  }
  return KnowledgeBase::isRelocatable(record);
}

ZyResult Concept::setRelocatable(bool relocatable) const {
  const ZytOIDRefBase& record = recordOf(*this);
  if (kindOf(record) != KIND_CONCEPT) return argumentError("setRelocatable, Invalid concept");
  kb()->setRelocatable(record, relocatable);
  return ZY_OK;
}

Object Concept::transferUnnamed(const Object& object, const Database& database, u32 mode) {
  VolumeHeader* volume = databaseVolume(database);
  if (!volume) {
    Utils::raiseError(ZY_E_NULL_HANDLE);
    return Object();
  }
  const ZytOIDRefBase& record = recordOf(object);
  if (record.isNull()) return Object();
  ZytOIDRef<> concept;
  kb()->conceptOfObject(record, concept);
  // Only unnamed objects are transferred: one that a concept stands for, or that is a concept
  // itself, gives a null object and no error raised here.
  if (!concept.isNull() || isConcept(record)) return Object();
  ObjectStore* store = ObjectStore::instance();
  // An object already in the volume is handed back itself whatever the mode, so mode 0 makes no
  // second one there.
  if (store->volumeOf(record) == volume) return handleFor<Object>(record);
  // Keeps the old id past the transfer, since rebind needs both the old and the new one. With mode
  // 0 the handles stay on the source.
  const ZytOIDRef<> source(record);
  const ZytOIDRef<> moved = store->transferObject(source, volume, mode != 0);
  // Handles name an object by its id: after a move they follow it.
  if (mode != 0 && !moved.isNull()) SidTable::instance().rebind(source, moved);
  return handleFor<Object>(moved);
}

// --------------------------------------------------------------- values

Concept::Concept(s32 value) : Concept(newValue(new (std::nothrow) ZytKBConstValueInt(value))) {}
Concept::Concept(float value) : Concept(newValue(new (std::nothrow) ZytKBConstValueFloat(value))) {}
Concept::Concept(double value) : Concept(newValue(new (std::nothrow) ZytKBConstValueDouble(value))) {}

// A text that could not be copied arrives as a null holder, which newValue turns into a null
// concept with out of memory raised.
Concept Concept::fromText(const char* text) { return newValue(newTextHolder(text)); }

bool Concept::isValue() const {
  const Kind kind = kindOf(recordOf(*this));
  if (kind == KIND_NONE) {
    argumentError("isValue, Invalid concept");
    return false;
  }
  // KIND_OTHER is neither, and answers false without an error.
  return kind == KIND_CONSTANT || kind == KIND_TERM;
}

// Answers 1 for a concept, 2 for text, 3 for an integer, 4 for a float, 5 for a double and 0 for
// anything else.
u32 Concept::type() const {
  const ZytOIDRefBase& record = recordOf(*this);
  const Kind kind = kindOf(record);
  if (kind == KIND_NONE) {
    argumentError("type, Invalid concept");
    return 0;
  }
  if (kind == KIND_CONCEPT) return 1;
  const ValueAccess value(record);
  if (kind == KIND_CONSTANT) {
    const ZytKBConstValueBase* holder = value.constant() ? value.constant()->holder() : nullptr;
    switch (holder ? holder->kind() : 0) {
      case KBCONST_INT: return 3;
      case KBCONST_FLOAT: return 4;
      case KBCONST_DOUBLE: return 5;
      case KBCONST_STRING: return 2;
      default: return 0;
    }
  }
  if (kind != KIND_TERM) return 0;
  // A term is typed by its constant 0, the one the number calls convert as well.
  const CONSTANT_info* constant = value.term() ? value.term()->constantAt(0) : nullptr;
  if (!constant) return 0;
  // Longs share the code of integers, and a tag outside the four numeric ones is answered as text.
  switch (constant->tag()) {
    case JCF_INTEGER:
    case JCF_LONG: return 3;
    case JCF_FLOAT: return 4;
    case JCF_DOUBLE: return 5;
    default: return 2;
  }
}

namespace {

// A number from a value: a constant converts itself, a term converts its
// own constant; a null handle logs the message; anything else answers 0.
template <typename T>
T numberOf(const ZytOIDRefBase& record, const char* message, T (ZytKBConstValue::*fromConstant)() const,
           T (ZytKBTerm::*fromTerm)(u32)) {
  const Kind kind = kindOf(record);
  if (kind == KIND_NONE) {
    argumentError(message);
    return T(0);
  }
  const ValueAccess value(record);
  if (kind == KIND_CONSTANT) return value.constant() ? (value.constant()->*fromConstant)() : T(0);
  // The argument picks the constant: 0 here, while Concept::valueOf passes the one it finds by
  // name.
  if (kind == KIND_TERM && value.term()) return (value.term()->*fromTerm)(0);
  // A concept ends here and answers 0 without an error, so isValue is the way to tell it from a
  // value that is 0.
  return T(0);
}

}  // namespace

s32 Concept::intValue() const {
  return numberOf<s32>(recordOf(*this), "intValue, Invalid concept", &ZytKBConstValue::intValue, &ZytKBTerm::toInt);
}

float Concept::valueAsFloat() const {
  return numberOf<float>(recordOf(*this), "valueAsFloat, Invalid concept", &ZytKBConstValue::floatValue,
                         &ZytKBTerm::toFloat);
}

double Concept::doubleValue() const {
  return numberOf<double>(recordOf(*this), "doubleValue, Invalid concept", &ZytKBConstValue::doubleValue,
                          &ZytKBTerm::toDouble);
}

String Concept::textValue() const {
  const ZytOIDRefBase& record = recordOf(*this);
  if (kindOf(record) == KIND_NONE) {
    argumentError("textValue, Invalid concept");
    return String("");
  }
  // Only a null handle is turned away before this; a concept's record is passed to valueText like
  // a value's.
  return String(valueText(record).cStr());
}

Concept Concept::valueOf(const char* name) const {
  const ZytOIDRefBase& record = recordOf(*this);
  const Kind kind = kindOf(record);
  if (kind == KIND_NONE) {
    argumentError("valueOf, Invalid concept");
    return Concept();
  }
  // Only a term can be asked by name; a concept or a constant gives the null concept without an
  // error.
  if (kind != KIND_TERM) return Concept();
  const ValueAccess value(record);
  ZytKBTerm* term = value.term();
  // The part found by name is converted to a double and wrapped in a new constant, so an integer
  // part comes back as a double too.
  return term ? Concept(term->toDouble(term->valueOf(name))) : Concept();
}

}  // namespace Zy
