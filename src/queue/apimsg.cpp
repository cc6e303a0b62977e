/*
 * Builds and frees the messages that carry a world event as a kind, two object references and two
 * floats, and supplies a cancel rule that the packet queue can apply to them.
 */
#include "queue/apimsg.h"

ZytAPIMessage::ZytAPIMessage(u32 kind, const ZytOIDRefBase& first, const ZytOIDRefBase& second,
                             float value, float secondValue)
    : ZytMessage(kind),
      m_first(first),
      m_second(second),
      m_value(value),
      m_secondValue(secondValue),
      m_attachment(nullptr) {}

ZytAPIMessage::~ZytAPIMessage() {
  delete m_attachment;
  m_second.release();
  m_first.release();
}

String ZytAPIMessage::text() const {
  const char* name;
  switch (kind()) {
    case PACKET_SCOPE: name = "scope"; break;
    case PACKET_ENTER_BOUNDS: name = "enter bounds"; break;
    case PACKET_EXIT_BOUNDS: name = "exit bounds"; break;
    default: name = "unknown type"; break;
  }
  String text("API Message, ");
  text.appendCString(name);
  return text;
}

void ZytAPIMessage::setAttachment(ZytMessageAttachment* attachment) {
  // Passing the attachment already held must change nothing, since deleting it first would leave
  // the message with a dangling pointer.
  if (attachment == m_attachment) return;
  delete m_attachment;
  m_attachment = attachment;
}

// The values are not compared. A first reference without a record matches nothing, so two messages
// that name no object never cancel each other.
int ZytAPIMessage::cancelsSameObject(const ZytQueuePacket* queued, const ZytQueuePacket* fresh) {
  if (!queued || !fresh || queued->kind() != fresh->kind()) return 0;
  const ZytAPIMessage* a = dynamic_cast<const ZytAPIMessage*>(queued);
  const ZytAPIMessage* b = dynamic_cast<const ZytAPIMessage*>(fresh);
  return a && b && a->firstRecord() && a->firstRecord() == b->firstRecord();
}
