/*
 * Stores four colours and an exponent directly in a six-quadword packet, the colours in quadwords
 * 1 to 4 and the exponent in the last. Without a packet the getters give zeros.
 */
#include "drawps2/material.h"

#include <cstring>

#include "drawps2/dma.h"
#include "drawps2/packets.h"

namespace Draw {

Ps2Material::Ps2Material(Ps2PacketPools* pools)
    : m_pools(pools), m_packet(pools->takeMaterialPacket(nullptr)), m_packetRef{}, m_referenced(0) {
  if (m_packet) writeRefTag(m_packetRef, dmaAddress(m_packet), PACKET_QWORDS);
}

Ps2Material::~Ps2Material() { m_pools->releaseMaterialPacket(m_packet); }

void Ps2Material::getColour(u32 index, float out[4]) const {
  if (m_packet)
    std::memcpy(out, &m_packet[1 + index], 16);
  else
    out[0] = out[1] = out[2] = out[3] = 0.0f;
}

float Ps2Material::getExponent() { return m_packet ? bitsFloat(m_packet[5].w[3]) : 0.0f; }

// A chain may still refer to a referenced packet, so the write goes to a copy and the old packet
// returns to the pool. If no fresh one is available, the setter's change is dropped and the old
// values stay.
bool Ps2Material::prepareWrite() {
  if (m_referenced == 1) {
    Qword* fresh = m_pools->takeMaterialPacket(nullptr);
    if (!fresh) return false;
    std::memcpy(fresh, m_packet, PACKET_QWORDS * 16);
    m_pools->releaseMaterialPacket(m_packet);
    m_packet = fresh;
    writeRefTag(m_packetRef, dmaAddress(m_packet), PACKET_QWORDS);
    m_referenced = 0;
  }
  return m_packet != nullptr;
}

void Ps2Material::setColour(u32 index, const float c[4]) {
  if (prepareWrite()) std::memcpy(&m_packet[1 + index], c, 16);
}

void Ps2Material::setExponent(float e) {
  if (!prepareWrite()) return;
  m_packet[5].w[2] = floatBits((1.0f - e) * 1065353216.0f);
  m_packet[5].w[3] = floatBits(e);
}

}  // namespace Draw
