// The machine text writer and the writer context that keeps the names of
// states, machines, bindings and user actions. The context is also a
// reader listener: handed to the reader, it learns the names that the
// writer later gives back.
#pragma once

#include "game/machine/animiface.h"
#include "game/machine/machcom.h"
#include "game/machine/markupiface.h"
#include "utils/vector.h"

namespace Zy {

class SimpleWriterContextImpl
    : public Com::ComObject2<SimpleAnimationWriterContextEd, AnimationReaderListenerEd, SimpleWriterContextImpl> {
public:
  ~SimpleWriterContextImpl() override;

  // Writer context.
  String stateName(AnimationStateEd* state) override { return nameIn(m_states, state); }
  String machineName(AnimationMachine* machine) override { return nameIn(m_machines, machine); }
  String bindingName(IndexNodeEd* binding) override { return nameIn(m_bindingNames, binding); }
  ZyResult userActionNames(Com::Unknown* action, String* first, String* second) override;
  u32 bindingCount() override { return m_bindings.count(); }
  ZyResult binding(u32 index, IndexNodeEd** out) override;

  // Reader listener.
  void error(s32, const char*, s32) override {}
  void machine(AnimationMachine* machine, const char* name) override;
  void state(AnimationStateEd* state, AnimationMachine* machine, const char* name) override;
  void userAction(Com::Unknown* action, const char* first, const char* second) override;
  void binding(IndexNodeEd* binding, const char* name) override;
  void markupName(const char*) override {}

private:
  struct Names {
    String first;
    String second;
  };
  // Keyed by the object's identity; each key holds a reference.
  typedef TreeMap<ComRef<Com::Unknown>, String, AddressOrder> NameMap;
  typedef TreeMap<ComRef<Com::Unknown>, Names, AddressOrder> UserActionMap;

  static String nameIn(const NameMap& map, Com::Unknown* object);
  // Enters the name; replace: also over a name kept before.
  static void enter(NameMap& map, Com::Unknown* object, const char* name, bool replace);

  NameMap m_states;
  NameMap m_machines;
  NameMap m_bindingNames;
  UserActionMap m_userActions;
  Utils::Vector<ComRef<IndexNodeEd>> m_bindings;
};

// Writes a machine as machine text; with a context, with the names it
// keeps and the top-level bindings. ZY_E_SHORT_WRITE when the stream refused
// a write (nothing more is written after it), ZY_E_OUTOFMEMORY when the text
// may be short for want of memory.
ZyResult writeMachineText(Net::WriteStream* stream, AnimationWriterContextEd* context, AnimationMachine* machine);

// A number as machine text reads it back: in full, without an exponent.
void formatMachineNumber(float value, char* buffer, u32 size);

}  // namespace Zy
