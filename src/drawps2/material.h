// A material kept inside a pooled VU1 packet; copied to a fresh packet when
// it changes after a frame referenced it.
#pragma once

#include "draw/device.h"
#include "drawps2/gspacket.h"

namespace Draw {

class Ps2PacketPools;

class Ps2Material : public SimpleMaterial {
public:
  enum { PACKET_QWORDS = 6 };
  explicit Ps2Material(Ps2PacketPools* pools);
  ~Ps2Material() override;

  void getColour0(float out[4]) override { getColour(0, out); }
  void getColour1(float out[4]) override { getColour(1, out); }
  void getColour2(float out[4]) override { getColour(2, out); }
  void getColour3(float out[4]) override { getColour(3, out); }
  float getExponent() override;
  void setColour0(const float c[4]) override { setColour(0, c); }
  void setColour1(const float c[4]) override { setColour(1, c); }
  void setColour2(const float c[4]) override { setColour(2, c); }
  void setColour3(const float c[4]) override { setColour(3, c); }
  void setExponent(float e) override;

  // The ref a draw copies into its chain; the packet is then referenced.
  const Qword& useRef() {
    m_referenced = 1;
    return m_packetRef;
  }
  const Qword* packet() const { return m_packet; }
  u32 referenced() const { return m_referenced; }

private:
  void getColour(u32 index, float out[4]) const;
  void setColour(u32 index, const float c[4]);
  // Copy on write after a frame referenced the packet.
  bool prepareWrite();

  Ps2PacketPools* m_pools;
  Qword* m_packet;
  Qword m_packetRef;
  u32 m_referenced;
};

}  // namespace Draw
