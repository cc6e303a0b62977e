// The byte form of script values: the input is a run of values, each
// reading against the table of those read before it. A value that reads
// must write back to bytes that read the same (or, after a refusal, answer
// out of memory), and no read may claim more bytes than the input holds.
#include <cstring>

#include "fuzz.h"
#include "game/script/codeunit.h"
#include "piece_input.h"

namespace {

// The written bytes, kept by the target outside the engine heap.
class BytesOut : public Com::ComObject<Net::WriteStream, BytesOut>, public hostmem::Object {
public:
  ZyResult getMediaObject(Net::MediaObject** out) override {
    *out = nullptr;
    return ZY_E_NOTIMPL;
  }
  int write(const void* buffer, u32 n, u32* count) override {
    bytes.append(static_cast<const char*>(buffer), n);
    *count = n;
    return 1;
  }
  void setWriter(Com::Unknown*) override {}
  hostmem::String bytes;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  fuzz::PieceInput* in = new fuzz::PieceInput(data, size, 7);
  Utils::Vector<Zy::VariantRef> table;
  u32 total = 0;
  for (;;) {
    Zy::VariantRef value;
    u32 count = 0;
    const ZyResult r = Zy::readVariantBinary(in, &table, value.out(), &count);
    total += count;
    fuzz::check(total == in->at() && total <= size, "a read counted bytes the input does not hold");
    if (r < 0) {
      fuzz::check(!value, "a refused value was handed out");
      break;
    }
    fuzz::check(value.get() != nullptr, "a read value is missing");
    BytesOut* out = new BytesOut;
    // Short of memory the value may not be written or read back: out of
    // memory is then the only answer.
    const fuzz::Refusals refusals;
    u32 written = 0;
    const ZyResult wrote = Zy::writeVariantBinary(out, value.get(), nullptr, &written);
    if (wrote < 0) {
      fuzz::check(wrote == ZY_E_OUTOFMEMORY && refusals.seen(), "a read value does not write");
    } else {
      fuzz::check(written == out->bytes.size(), "written byte count");
      fuzz::PieceInput* again =
          new fuzz::PieceInput(reinterpret_cast<const uint8_t*>(out->bytes.data()), out->bytes.size(), 7);
      Zy::VariantRef back;
      const ZyResult read = Zy::readVariantBinary(again, nullptr, back.out(), &count);
      if (read < 0)
        fuzz::check(read == ZY_E_OUTOFMEMORY && refusals.seen(), "a written value does not read");
      else
        fuzz::check(Zy::variantEquals(value.get(), back.get()), "a value changed through writing");
      again->Release();
    }
    out->Release();
    if (table.append(value) < 0) break;  // out of memory: the input ends here
  }
  in->Release();
  return 0;
}
