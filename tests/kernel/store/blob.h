// A small native stored object for store tests: a number and a run of bytes.
#pragma once

#include <string>

#include "kernel/store/classreg.h"
#include "kernel/store/dstream.h"
#include "kernel/store/storable.h"

// A small stored object: a number and a run of bytes.
class Blob : public ZytStorable<Blob> {
public:
  Blob() : ZytStorable<Blob>(static_cast<const OID*>(nullptr)), number(0) {}
  Blob(u32 n, const std::string& text) : number(n), bytes(text) {}

  ZyResult write(DStream& s) override {
    s.writeUInt32(number);
    s.writeBytes(bytes.data(), (u32)bytes.size());
    return ZY_OK;
  }
  ZyResult read(DStream& s) override {
    ZyResult r = s.readUInt32(number);
    String text;
    if (ZY_SUCCEEDED(r)) r = s.readString(text);
    bytes.assign(text.cStr(), text.length());
    return r;
  }
  const ZytOIDRefBase& nativeClass() override { return nativeClassRefOf<Blob>(); }
  String className() override { return storedClassName<Blob>(); }
  u32 memorySize() override { return 32 + (u32)bytes.size(); }

  u32 number;
  std::string bytes;
};
ZY_REGISTER_STORABLE(Blob)
