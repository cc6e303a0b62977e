// The machine text reader: parses a text and builds the tree of machines it
// describes. Problems go to the listener as (code, text, line).
#pragma once

#include "game/machine/animiface.h"
#include "game/machine/machcom.h"

namespace MachineSyntax {
class MultiNode;
}

namespace Zy {

// Codes of the reader's reports.
enum MachineReadError : s32 {
  READ_SYNTAX_DEFINITION = 0,
  READ_SYNTAX_STATE_ITEM = 1,
  READ_SYNTAX_SEQUENCE = 2,
  READ_SYNTAX_INDEX = 3,
  READ_UNKNOWN_BINDING_NAME = 4,
  READ_UNKNOWN_MACHINE = 6,
  READ_UNKNOWN_SEGMENT = 7,
  READ_UNKNOWN_STATE = 8,
  READ_UNNAMED_STATE = 9,
  READ_STATE_NAME_USED = 10,
  READ_MACHINE_NAME_USED = 11,
  READ_BINDING_NAME_USED = 12,
  READ_BINDING_IS_MARKUP = 13,
  READ_OPEN_COMMENT = 14,
  READ_NO_MACHINE = 15,
  READ_NO_USER_ACTION = 16,
};

// One read: the caller's listener and context, each counted; null allowed.
class MachineReader {
public:
  MachineReader(AnimationReaderListenerEd* listener, AnimationReaderContextEd* context);
  // Frees the scanner's input.
  ~MachineReader();

  // *out: the machine built (counted), or null when the text does not
  // parse.
  void read(Net::ReadStream* stream, const Object& animation, AnimationMachineEd** out);
  void reportError(s32 code, const char* text, s32 line);
  // Parses the text with this reader taking the reports; the tree (the
  // caller deletes it), or null.
  MachineSyntax::MultiNode* parse(Net::ReadStream* stream);

  AnimationReaderListenerEd* listener() const { return m_listener.get(); }
  AnimationReaderContextEd* context() const { return m_context.get(); }

private:
  MachineReader(const MachineReader&) = delete;
  MachineReader& operator=(const MachineReader&) = delete;

  ComRef<AnimationReaderListenerEd> m_listener;
  ComRef<AnimationReaderContextEd> m_context;
};

}  // namespace Zy
