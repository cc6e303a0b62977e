// The packets that carry world events to the game.
#pragma once

#include "kernel/store/oidref.h"
#include "queue/packetqueue.h"

// Something a producer hangs on a message; deleted with the message.
class ZytMessageAttachment {
public:
  virtual ~ZytMessageAttachment() {}
};

class ZytMessage : public ZytQueuePacket {
public:
  explicit ZytMessage(u32 kind = 0) : ZytQueuePacket(kind) {}
};

class ZytAPIMessage : public ZytMessage {
public:
  explicit ZytAPIMessage(u32 kind, const ZytOIDRefBase& first = ZytOIDRefBase(),
                         const ZytOIDRefBase& second = ZytOIDRefBase(), float value = 0.0f,
                         float secondValue = 0.0f);
  ~ZytAPIMessage() override;
  ZytAPIMessage(const ZytAPIMessage&) = delete;
  ZytAPIMessage& operator=(const ZytAPIMessage&) = delete;

  // "API Message, " and the kind's name.
  String text() const;

  ZytOIDRef<> first() const { return ZytOIDRef<>(m_first); }
  ZytOIDRef<> second() const { return ZytOIDRef<>(m_second); }
  void setFirst(const ZytOIDRefBase& ref) { m_first.assign(ref); }
  void setSecond(const ZytOIDRefBase& ref) { m_second.assign(ref); }
  // The record of the first object, without counting it.
  OIDInfo* firstRecord() const { return m_first.record(); }

  float value() const { return m_value; }
  void setValue(float value) { m_value = value; }
  float secondValue() const { return m_secondValue; }
  void setSecondValue(float value) { m_secondValue = value; }

  ZytMessageAttachment* attachment() const { return m_attachment; }
  // Takes ownership; an earlier attachment is deleted.
  void setAttachment(ZytMessageAttachment* attachment);

  // Cancel rule of scope packets: same kind and the same stored object
  // first.
  static int cancelsSameObject(const ZytQueuePacket* queued, const ZytQueuePacket* fresh);

private:
  ZytOIDRef<> m_first;
  ZytOIDRef<> m_second;
  float m_value;
  float m_secondValue;
  ZytMessageAttachment* m_attachment;
};
