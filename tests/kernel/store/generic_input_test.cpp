// Field-by-field restores from damaged input that must be refused:
// - a description whose layout does not start with the storable base would
//   put stored values over the object's own header (vtable pointer, count,
//   record);
// - stored pointer ids that make a pointer share a block of another type
//   (or the object itself, or a smaller block) would give the native class
//   a pointer to something it is not.
#include <gtest/gtest.h>

#include "jclass_support.h"
#include "kernel/store/dstream.h"
#include "kernel/store/generic.h"

struct HeaderNative : public ZytStorable<HeaderNative> {
  unsigned char b = 0;
  int i = 0;
};
ZY_REGISTER_GENERIC(HeaderNative)

struct ShareA {
  int x;
};
struct ShareB {
  double y;
  double z;
};
struct ShareOwner : public ZytStorable<ShareOwner> {
  ~ShareOwner() override {
    delete a;
    delete b;
  }
  ShareA* a = nullptr;
  ShareA* alias = nullptr;
  ShareB* b = nullptr;
  ShareOwner* self = nullptr;
};
ZY_REGISTER_GENERIC(ShareOwner)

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

TEST(GenericInput, DescriptionsWithoutTheStorableBaseAreRefused) {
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

// The ids of the four pointers (1 is the object itself), then the values of
// each new pointee in order: a ShareA, then a ShareB.
TEST(GenericInput, SharedPointeesMustFitThePointer) {
  ClassIndex index;
  JCCapture* errors = jcCapture(Utils::LOG_ERROR);
  addClass(index, "ShareA", nullptr, {{"I", "x", 0}});
  addClass(index, "ShareB", nullptr, {{"D", "y", 0}, {"D", "z", 0}});
  const ZytOIDRef<> owner = addClass(index, "ShareOwner", "LZytStorable<LShareOwner;>;",
                                     {{"*LShareA;", "a", 0},
                                      {"*LShareA;", "alias", 0},
                                      {"*LShareB;", "b", 0},
                                      {"*LShareOwner;", "self", 0}});
  const struct {
    const char* what;
    u32 ids[4];
    bool restores;
  } cases[] = {
      {"same type, and the object as itself", {2, 2, 3, 1}, true},
      {"a ShareB pointer on the ShareA block", {2, 2, 2, 1}, false},
      {"a ShareA pointer on the object", {2, 1, 3, 1}, false},
      {"the object pointer on the ShareB block", {2, 2, 3, 3}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DStream stream;
    for (u32 id : c.ids) stream.writeUInt32(id);
    stream.writeUInt32(5);
    stream.writeDouble(1.5);
    stream.writeDouble(2.5);
    OIDInfo target;
    target.setClassReference(owner);
    ZytStorableBase* back = genericRestore(target, stream, nullptr, nullptr);
    ShareOwner* o = dynamic_cast<ShareOwner*>(back);
    EXPECT_EQ(o != nullptr, c.restores);
    if (o) {
      ASSERT_NE(o->a, nullptr);
      EXPECT_EQ(o->a->x, 5);
      EXPECT_EQ(o->alias, o->a);
      ASSERT_NE(o->b, nullptr);
      EXPECT_EQ(o->b->z, 2.5);
      EXPECT_EQ(o->self, o);
    }
    delete back;
  }
  EXPECT_TRUE(errors->saw("does not fit the block it shares"));
  index.clear();
}

}  // namespace
