// Vertex layouts described by one flags word, and vertex conversion.
#pragma once

#include "utils/types.h"

namespace Draw {

enum : u32 {
  VF_POSITION = 0x0001,
  VF_WORD1 = 0x0002,
  VF_VALUES = 0x001C,
  VF_WORD5 = 0x0020,
  VF_NORMAL = 0x0040,
  VF_COLOUR = 0x0080,
  VF_COLOUR2 = 0x0100,
  VF_WORD9 = 0x0200,
  VF_TEXCOORDS = 0x1C00,
};

class VertexFormat {
public:
  enum { MAX_VALUES = 7, MAX_TEXCOORDS = 8 };

  explicit VertexFormat(u32 flags = 0);
  void setFlags(u32 flags);

  // Every component of the destination format is written: copied from the
  // source when it has it, else the default. Word 5 is never written.
  static void convertVertex(const VertexFormat& srcFormat, const void* src,
                            const VertexFormat& dstFormat, void* dst);

  u32 flags;
  u32 stride;
  s32 position;
  s32 word1;
  s32 values[MAX_VALUES];
  s32 word5;
  s32 normal;
  s32 colour;
  s32 colour2;
  s32 word9;
  s32 texCoords[MAX_TEXCOORDS];
  u32 valueCount;
  u32 texCoordCount;
};

// The flags-0 format; converting from it writes every default.
const VertexFormat& defaultVertexFormat();

}  // namespace Draw
