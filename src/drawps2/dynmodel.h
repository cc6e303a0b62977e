// The device's dynamic models: geometry written every frame (overlays,
// text, particles) straight into per-frame VU1 packets of the device's
// pools, which the frame chains reference at draw time. Kind 8 is the
// particle batch, written in its own packet layout.
#pragma once

#include "draw/device.h"
#include "drawps2/drawsource.h"
#include "drawps2/gspacket.h"
#include "utils/types.h"
#include "utils/vector.h"

namespace Draw {

class Ps2DisplayDevice;
class Ps2PacketPools;

class Ps2DynamicModel : public SimpleDynamicModel, public Ps2DynamicSource {
public:
  enum { VERTEX_PACKET_QWORDS = 77, PARTICLE_PACKET_QWORDS = 78, PARTICLES_PER_PACKET = 27 };

  Ps2DynamicModel(u32 kind, u32 formatFlags, Ps2DisplayDevice* device);
  ~Ps2DynamicModel() override;

  // SimpleDynamicModel
  int addVertices(const void* vertices, u32 count) override;
  void reset() override;
  ZyResult draw(SimpleShader* shader, SimpleMaterial* material, SimpleLightList* lights, uintptr_t userArg) override;

  // Ps2DynamicSource
  u32 primitiveKind() const override { return m_kind; }
  u32 vertexFormat() const override { return m_format; }
  u32 packetCount() const override { return m_packets.count(); }
  const Qword* packet(u32 index) const override { return m_packets[index]; }
  u32 packetQwords() const override { return m_packetQwords; }

  bool isValid() const { return m_valid; }
  bool drawnThisFrame() const { return m_drawn; }
  u32 verticesPerPacket() const { return m_perPacket; }
  u32 primitivesPerPacket() const { return m_primitivesPerPacket; }
  u32 totalVertices() const { return m_total; }

  // The rotation tables: sine and cosine of -2 pi + k x 2 pi / 256, k 0-511.
  static const float* sineTable();
  static const float* cosineTable();
  // The table index of an angle in radians.
  static u32 rotationIndex(float angle);

private:
  Ps2DynamicModel(const Ps2DynamicModel&) = delete;
  Ps2DynamicModel& operator=(const Ps2DynamicModel&) = delete;

  bool nextPacket();
  void closePacket();
  void writeVertex(const u8* vertex);
  void writeParticle(const u8* vertex);

  Ps2DisplayDevice* m_device;
  Ps2PacketPools* m_pools;
  u32 m_kind;
  u32 m_format;
  u32 m_primitivesPerPacket;
  u32 m_perPacket;
  u32 m_perPrimitive;
  u32 m_stride;
  s32 m_position, m_normal, m_texCoords, m_colour;
  u32 m_inPacket;
  bool m_drawn;
  bool m_valid;
  u32 m_total;
  u32 m_packetQwords;
  Qword* m_current;
  Utils::Vector<Qword*> m_packets;
  // The frame the oldest packet was taken in.
  u32 m_packetFrame;
};

}  // namespace Draw
