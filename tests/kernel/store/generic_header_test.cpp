// Field-by-field restores over an object's own header: the object starts
// with the storable base (vtable pointer, count, record), so a description
// whose layout does not start with that base would put stored values over
// it. Such restores are refused before anything is written.
#include <gtest/gtest.h>

#include "jclass_support.h"
#include "kernel/store/dstream.h"
#include "kernel/store/generic.h"

struct HeaderNative : public ZytStorable<HeaderNative> {
  unsigned char b = 0;
  int i = 0;
};
ZY_REGISTER_GENERIC(HeaderNative)

namespace {

ZytStorableBase* restoreFrom(const ZytOIDRefBase& meta) {
  DStream stream;
  stream.writeUInt8(0xFB);
  stream.writeUInt32(7);
  OIDInfo target;
  target.setClassReference(meta);
  u32 size = 0;
  return genericRestore(target, stream, nullptr, &size);
}

TEST(GenericHeader, DescriptionsWithoutTheStorableBaseAreRefused) {
  ClassIndex index;
  JCCapture* errors = jcCapture(Utils::LOG_ERROR);
  addClass(index, "PlainBase", nullptr, {{"I", "x", 0}});
  const std::vector<FieldDef> fields = {{"B", "b", 0}, {"I", "i", 0}};
  const struct {
    const char* name;
    const char* super;
  } refused[] = {
      {"HeaderLoose", nullptr},          // no native class: a generic object
      {"HeaderNative", nullptr},         // a native class described without its base
      {"HeaderOverPlain", "LPlainBase;"},  // a parent, but not the storable base
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    const ZytOIDRef<> meta = addClass(index, c.name, c.super, fields);
    EXPECT_EQ(restoreFrom(meta), nullptr);
  }
  EXPECT_TRUE(errors->saw("is not a storable class"));

  // The same values under the storable base restore.
  const ZytOIDRef<> good = addClass(index, "HeaderNative", "LZytStorable<LHeaderNative;>;", fields);
  ZytStorableBase* back = restoreFrom(good);
  HeaderNative* native = dynamic_cast<HeaderNative*>(back);
  ASSERT_NE(native, nullptr);
  EXPECT_EQ(native->b, 0xFB);
  EXPECT_EQ(native->i, 7);
  delete back;
  index.clear();
}

}  // namespace
