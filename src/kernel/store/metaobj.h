// Meta objects: class descriptions stored as the classes of generically
// stored objects, identified by a signature id of kind 15 made from the
// class name and the descriptor string of its stored values.
#pragma once

#include "kernel/store/jclass.h"
#include "utils/types.h"
#include "utils/zstring.h"

// Where the fields of a class lie in this host's memory (the stored form
// is fixed by the descriptor string, not by this).
struct JDHostLayout {
  u32 size;       // sizeof
  u32 dataSize;   // end of the last value, before the tail padding
  u32 alignment;  // alignof
  bool plain;     // laid out as a plain struct: its tail padding is never reused
  bool known;
};

class ZytMetaObject : public JavaClass {
public:
  enum : u32 {
    FLAT = 0x01,
    NOT_FLAT = 0x02,
    DESCRIPTOR_BUILT = 0x04,
    VTABLE_TESTED = 0x08,
    INTRODUCES_VTABLE = 0x10,
    // Being built or measured: a class met again inside itself finds the
    // text (layout) so far.
    DESCRIPTOR_BUILDING = 0x20,
    LAYOUT_MEASURING = 0x40,
  };

  ZytMetaObject();
  explicit ZytMetaObject(const OID* id);
  explicit ZytMetaObject(Media& media);
  ~ZytMetaObject() override;

  const ZytOIDRefBase& nativeClass() override;
  u32 memorySize() override;

  ZytMetaObject* copyInto(ZytMetaObject* target);

  // The answers below are remembered once had; one that ran out of memory
  // is not, and the next use works it out again.
  // Builds the descriptor string; out of memory when it could not be had
  // whole.
  ZyResult buildDescriptor();
  // The descriptor string, empty when it could not be built.
  const String& descriptor();
  u32 alignment();
  ZyResult computePointerFlags();
  ZyResult introducesVirtualTable(bool& answer);
  bool needsDestruction();
  // Empty when it could not be had whole.
  String signatureText();
  bool hasSignatureAttribute() const;
  ZyResult signatureId(OID& out);
  // Out of memory (the id as it was) when the id could not be worked out
  // or listed.
  ZyResult applySignature();
  void addTime(double seconds) { m_timeTotal += seconds; }

  // The host layout, measured once; out of memory (nothing remembered) when
  // the walk ran short.
  ZyResult measureHostLayout();
  // The host layout (zero when it could not be measured).
  const JDHostLayout& hostLayout();

  u32 metaFlags() const { return m_metaFlags; }
  void setMetaFlags(u32 bits) { m_metaFlags |= bits; }
  void markNotFlat() { m_metaFlags |= NOT_FLAT; }

  // Read and written by their users directly.
  u32 instanceSize;
  u32 instanceAlignment;
  const void* prototype;
  u32 prototypeSize;
  bool prototypeLooked;
  // Found to fit the native class of its name, or that class has nothing
  // to fit (see nativefit.h).
  bool nativeFit;

private:
  double m_timeTotal;
  u32 m_metaFlags;
  String m_descriptor;
  JDHostLayout m_layout;
};
