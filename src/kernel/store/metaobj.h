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
  };

  ZytMetaObject();
  explicit ZytMetaObject(const OID* id);
  explicit ZytMetaObject(Media& media);
  ~ZytMetaObject() override;

  const ZytOIDRefBase& nativeClass() override;
  u32 memorySize() override;

  ZytMetaObject* copyInto(ZytMetaObject* target);

  const String& descriptor();
  u32 alignment();
  void computePointerFlags();
  bool introducesVirtualTable();
  bool needsDestruction();
  String signatureText();
  bool hasSignatureAttribute() const;
  void signatureId(OID& out);
  void applySignature();
  void addTime(double seconds) { m_timeTotal += seconds; }

  // The host layout, measured once.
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
