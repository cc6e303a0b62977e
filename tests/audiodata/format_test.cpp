// The format record: merging, matching and codec data.
#include "audiodata/format.h"
#include "audiodata_fixture.h"
#include "support/allocsweep.h"

namespace {

using namespace adtest;

// Builds a format from pairs of field bit and value. Each setter also marks its field valid, so
// the mask holds just the listed fields. The caller owns the result, and the tests wrap it in
// Held.
Format* formatOf(std::initializer_list<std::pair<u32, u32>> fields) {
  Format* f = make<Format>(CLSID_FormatImpl);
  for (const auto& field : fields) {
    switch (field.first) {
      case FORMAT_CONTAINER: f->setContainerKind(field.second); break;
      case FORMAT_CODE_TYPE: f->setCodeType(field.second); break;
      case FORMAT_BIT_RATE: f->setBitRate(field.second); break;
      case FORMAT_CHANNELS: f->setChannels(field.second); break;
      // Any bit not named above is taken as the header size.
      default: f->setHeaderSize(field.second); break;
    }
  }
  return f;
}

TEST(AudioDataFormat, MergeFillsMissingFieldsAndRefusesConflicts) {
  Held<Format> target(formatOf({{FORMAT_CONTAINER, 2}}));
  Held<Format> more(formatOf({{FORMAT_CONTAINER, 2}, {FORMAT_CHANNELS, 1}}));
  EXPECT_EQ(target->merge(more.ptr), ZY_OK);
  EXPECT_EQ(target->channels(), 1u);
  // The equal container values do not conflict, and the mask becomes the union of both sides.
  EXPECT_EQ(target->validMask(), u32(FORMAT_CONTAINER | FORMAT_CHANNELS));

  Held<Format> other(formatOf({{FORMAT_CONTAINER, 4}, {FORMAT_BIT_RATE, 8}}));
  // Containers 2 and 4 conflict. The bit rate of 8 would have fitted, but a refused merge must not
  // take it over either, so value and mask are checked below.
  EXPECT_EQ(target->merge(other.ptr), E_FORMAT_CONFLICT);
  EXPECT_EQ(target->containerKind(), 2u);
  EXPECT_EQ(target->bitRate(), 0u);
  EXPECT_EQ(target->validMask(), u32(FORMAT_CONTAINER | FORMAT_CHANNELS));
  EXPECT_EQ(other->containerKind(), 4u);

  // A field set on one side only never conflicts.
  Held<Format> rate(formatOf({{FORMAT_BIT_RATE, 88200}}));
  // The target has container and channels, the other side a bit rate alone: no field is valid on
  // both, so even FORMAT_ALL finds nothing to compare.
  EXPECT_EQ(target->matches(rate.ptr, FORMAT_ALL), 1);
  // The mask limits the comparison, so the differing containers do not count until the next line
  // asks for them.
  EXPECT_EQ(target->matches(other.ptr, FORMAT_BIT_RATE), 1);
  EXPECT_EQ(target->matches(other.ptr, FORMAT_CONTAINER), 0);
}

TEST(AudioDataFormat, CodecDataIsCopiedAndKeptByMergesWithoutIt) {
  const u32 data[2] = {1, 5000};
  Held<Format> f(formatOf({{FORMAT_CONTAINER, 4}}));
  EXPECT_EQ(f->setCodecData(data, sizeof data), ZY_OK);
  EXPECT_EQ(f->codecDataSize(), 8u);
  u32 out[4] = {9, 9, 9, 9};
  // The size limits the copy: 4 bytes fill out[0], and out[1] keeps its 9.
  EXPECT_EQ(f->getCodecData(out, 4), ZY_OK);
  EXPECT_EQ(out[0], 1u);
  EXPECT_EQ(out[1], 9u);
  // Asking for 16 bytes when 8 are stored succeeds and copies 8, so out[2] stays 9.
  EXPECT_EQ(f->getCodecData(out, 16), ZY_OK);
  EXPECT_EQ(out[1], 5000u);
  EXPECT_EQ(out[2], 9u);

  Held<Format> plain(formatOf({{FORMAT_CHANNELS, 2}}));
  EXPECT_EQ(f->merge(plain.ptr), ZY_OK);
  EXPECT_EQ(f->codecDataSize(), 8u);
  Held<Format> copy(formatOf({}));
  EXPECT_EQ(copy->merge(f.ptr), ZY_OK);
  EXPECT_EQ(copy->codecDataSize(), 8u);
  // A null pointer with size 0 removes the codec data. The merged copy keeps its 8 bytes, which
  // shows that it has a block of its own.
  EXPECT_EQ(f->setCodecData(nullptr, 0), ZY_OK);
  EXPECT_EQ(f->codecDataSize(), 0u);
  EXPECT_EQ(copy->codecDataSize(), 8u);
}

// Every allocation of a copy, a merge and a new codec data refused in
// turn: each answers out of memory and changes nothing, or does all of its
// work (a copy whose codec data could not be had was once handed out after
// it was released).
TEST(AudioDataFormat, OutOfMemoryChangesNothing) {
  const u32 codec[2] = {1, 5000}, other[2] = {7, 7};
  Held<Format> source(formatOf({{FORMAT_CHANNELS, 2}}));
  ASSERT_EQ(source->setCodecData(codec, sizeof codec), ZY_OK);
  Held<Format> target(formatOf({{FORMAT_CONTAINER, 4}}));
  auto codecOf = [](Format* f) {
    u32 out[2] = {0, 0};
    f->getCodecData(out, sizeof out);
    return std::make_pair(out[0], out[1]);
  };
  ASSERT_EQ(target->setCodecData(other, sizeof other), ZY_OK);
  // The heap balance is not checked on the first, unrefused run, which may make allocations that
  // are kept; the sweep's runs are checked.
  bool warm = false;
  auto session = [&](const allocsweep::Run& run) {
    // Opened outside the inner block, so that the copy is released before kept() is read.
    allocsweep::HeapBalance balance;
    {
      Held<Format> copy(copyFormat(source.ptr));
      const ZyResult merged = target->merge(source.ptr);
      const ZyResult set = source->setCodecData(other, sizeof other);
      // Comes before the checks because restoring the formats below allocates again and has to
      // succeed.
      run.recover();
      // A null copy is an accepted answer; a copy that was handed out must be complete, codec data
      // included.
      if (copy.ptr) {
        EXPECT_EQ(copy->channels(), 2u);
        EXPECT_EQ(codecOf(copy.ptr), std::make_pair(1u, 5000u));
      }
      // The channels bit may appear exactly when the merge reported success.
      EXPECT_EQ((target->validMask() & FORMAT_CHANNELS) != 0, merged == ZY_OK);
      EXPECT_EQ(codecOf(target.ptr), merged == ZY_OK ? std::make_pair(1u, 5000u) : std::make_pair(7u, 7u));
      if (merged != ZY_OK) {
        EXPECT_EQ(merged, ZY_E_OUTOFMEMORY);
      }
      EXPECT_EQ(codecOf(source.ptr), set == ZY_OK ? std::make_pair(7u, 7u) : std::make_pair(1u, 5000u));
      // As they were for the next run.
      ASSERT_EQ(source->setCodecData(codec, sizeof codec), ZY_OK);
      ASSERT_EQ(target->setCodecData(other, sizeof other), ZY_OK);
      // A successful merge added the channels bit. Left set, it would make the check above fail in
      // the next run whose merge is refused.
      target->clearValid(FORMAT_CHANNELS);
    }
    if (warm) {
      EXPECT_EQ(balance.kept(), 0);
    }
  };
  session(allocsweep::Run{});
  warm = true;
  allocsweep::sweep("format", session);
}

TEST(AudioDataFormat, MaskOperationsAndContainerNames) {
  Held<Format> f(formatOf({{FORMAT_CONTAINER, 4}, {FORMAT_CHANNELS, 2}}));
  String s;
  EXPECT_EQ(f->containerSubtype(s), ZY_OK);
  EXPECT_STREQ(s.cStr(), "x-s-vag");
  EXPECT_EQ(f->containerShortName(s), ZY_OK);
  EXPECT_STREQ(s.cStr(), "svag");
  EXPECT_EQ(f->clearValid(FORMAT_CONTAINER), ZY_OK);
  EXPECT_EQ(f->validMask(), u32(FORMAT_CHANNELS));
  EXPECT_EQ(f->containerKind(), 4u);  // the value stays; only its bit went
  // The lookup depends on the valid bit and not on the stored value, which is still 4. Setting the
  // bit again is enough to get "svag" back.
  EXPECT_EQ(f->containerSubtype(s), E_UNKNOWN_CONTAINER);
  EXPECT_EQ(f->setValidMask(FORMAT_CONTAINER), ZY_OK);
  EXPECT_EQ(f->containerShortName(s), ZY_OK);
  EXPECT_STREQ(s.cStr(), "svag");
}

}  // namespace
