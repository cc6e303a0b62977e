/*
 * Parses machine text and routes the scanner's and parser's global error reports to the listener
 * of the reader that parsed last.
 */
#include "gamedev/machreader.h"

#include "gamedev/machlex.h"
#include "gamedev/machnode.h"
#include "gamedev/machparse.h"

namespace Zy {

namespace {

// The read in progress, for the scanner's and the parser's reports.
MachineReader* s_current = nullptr;

}  // namespace

MachineReader::MachineReader(AnimationReaderListenerEd* listener, AnimationReaderContextEd* context)
    : m_listener(listener), m_context(context) {}

MachineReader::~MachineReader() {
  // Another reader may have become current since; its reports must keep arriving.
  if (s_current == this) s_current = nullptr;
  machineLexEnd();
  m_context.reset();
  m_listener.reset();
}

void MachineReader::reportError(s32 code, const char* text, s32 line) {
  if (m_listener) m_listener->error(code, text, line);
}

MachineSyntax::MultiNode* MachineReader::parse(Net::ReadStream* stream) {
  // Set before parsing so that errors find this reader; it stays set until another reader parses
  // or this one is destroyed.
  s_current = this;
  return parseMachineText(stream);
}

void MachineReader::read(Net::ReadStream* stream, const Object&, AnimationMachineEd** out) {
  if (out) *out = nullptr;
  delete parse(stream);
}

}  // namespace Zy

void reportParseError(s32 code, const char* text, s32 line) {
  // With no current reader the report is dropped.
  if (Zy::s_current) Zy::s_current->reportError(code, text, line);
}
