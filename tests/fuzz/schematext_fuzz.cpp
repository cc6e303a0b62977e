// Schema text: the input is read into a schema with every reference check
// on. Whatever reads and writes must give text that reads into as many
// definitions and writes again.
#include <cstring>

#include "fuzz.h"
#include "game/entity/comref.h"
#include "game/machine/machcom.h"
#include "game/schema/schemaif.h"
#include "net/stream.h"
#include "piece_input.h"

namespace {

// The written text, kept by the target outside the engine heap.
class Output : public Com::ComObject<Net::WriteStream, Output>, public hostmem::Object {
public:
  ZyResult getMediaObject(Net::MediaObject** out) override {
    *out = nullptr;
    return ZY_E_NOTIMPL;
  }
  int write(const void* buffer, u32 n, u32* count) override {
    text.append(static_cast<const char*>(buffer), n);
    *count = n;
    return 1;
  }
  void setWriter(Com::Unknown*) override {}
  hostmem::String text;
};

Zy::ComRef<Zy::SchemaEd> newSchema() { return Zy::createView<Zy::SchemaEd>(Zy::CLSID_SchemaImpl, "zuvadodid"); }

hostmem::String writeOut(Zy::SchemaEd* schema, ZyResult* result) {
  Output* out = new Output;
  *result = schema->write(out, 0x0e, nullptr);
  const hostmem::String text = out->text;
  out->Release();
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  const fuzz::Refusals madeWith;
  Zy::ComRef<Zy::SchemaEd> schema = newSchema();
  if (!schema) {
    fuzz::check(madeWith.seen(), "no schema class");
    return 0;
  }
  fuzz::PieceInput* input = new fuzz::PieceInput(data, size, 777);
  const ZyResult read = schema->read(input, 0x107, nullptr);
  input->Release();
  if (read < 0) return 0;

  ZyResult wrote;
  const hostmem::String text = writeOut(schema.get(), &wrote);
  // Names with a double quote or a closing backslash cannot be written.
  if (wrote < 0) return 0;
  // Short of memory the text may fail to read back or to write, and only
  // fail.
  const fuzz::Refusals readWith;
  Zy::ComRef<Zy::SchemaEd> again = newSchema();
  if (!again) {
    fuzz::check(readWith.seen(), "no schema class");
    return 0;
  }
  fuzz::PieceInput* back = new fuzz::PieceInput(reinterpret_cast<const uint8_t*>(text.data()), text.size(), 777);
  const ZyResult reread = again->read(back, 0x107, nullptr);
  back->Release();
  if (reread < 0) {
    fuzz::check(readWith.seen(), "written text does not read");
    return 0;
  }
  fuzz::check(again->entityCount() == schema->entityCount(), "definitions lost through writing");
  ZyResult rewrote;
  writeOut(again.get(), &rewrote);
  fuzz::check(rewrote >= 0 || readWith.seen(), "read-back text does not write");
  return 0;
}
