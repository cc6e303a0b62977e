// A stored image: the encoded bytes of a PNG, JPEG, TGA or BMP file kept
// in a stored clip that shares the bitmap's knowledge-base name. Nothing of
// the image is kept in the bitmap: every question opens a fresh reader
// over the clip, chosen by the clip's content type.
#pragma once

#include "kernel/store/classdecl.h"
#include "kernel/store/storable.h"
#include "utils/dlist.h"
#include "utils/types.h"
#include "utils/zstring.h"
#include "world/reslink.h"

namespace Image {
class Pixmap;
class Source;
}  // namespace Image

class ZytBitmap : public ZytKnowable<ZytBitmap> {
public:
  enum : u32 { TYPE_ID = 305, MEMORY_SIZE = 24 };

  explicit ZytBitmap(const OID* id);
  ~ZytBitmap() override;
  // A new bitmap over the clip, made whole (its record and its link to
  // the clip); null, out of memory raised, when it cannot be.
  static ZytBitmap* make(const ZytOIDRefBase& clip);

  u32 typeId() override { return TYPE_ID; }
  u32 memorySize() override { return MEMORY_SIZE; }

  // Takes the clip's object name and records the clip for this bitmap.
  // Out of memory, the bitmap as it was, when the name cannot be had or
  // kept, or when the clip has no name and the registry has no room for it
  // (its only link).
  ZyResult attachClip(const ZytOIDRefBase& clip);
  // Through the registry, else the knowledge base by name; null when no
  // clip is found.
  ZytOIDRef<> getClip();
  String clipName() const;

  // A reader over the clip (one count for the caller), or null after
  // logging that the content is not an image this engine reads.
  Image::Source* openDecoder();
  // The whole image in a new map of the reader's size and format (one
  // count for the caller); null when it cannot be read.
  Image::Pixmap* decodeInto();
  // 0 when no reader opens.
  u32 getWidth();
  u32 getHeight();
  // Bits per pixel of the reader's format.
  u32 getDepth();
  // False unless the image is square; n = 0 for a side of 1, else the
  // smallest n >= 1 with 2^n >= side. True when the side is 2^n.
  bool isSquarePowerOfTwo(u32* n);
  void queueDependencies(World::ZytSimpleLoadObject* load);

  // Forgets every bitmap's clip (tests, and before the store goes).
  static void resetRegistry();

private:
  ZytBitmap();
  ZytBitmap(const ZytBitmap&) = delete;
  ZytBitmap& operator=(const ZytBitmap&) = delete;
  ZY_STORED_CLASS;

  OwnedCString m_clipName;
};
