// Object-store hot paths: MD5 of class names against OpenSSL, and the data
// stream's write and read of mixed values, value by value and as runs,
// against a plain memcpy.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>

#include "kernel/store/dstream.h"
#include "kernel/store/md5.h"

namespace {

// Both short-name benchmarks hash this list. MD5 works in 64-byte blocks and adds at least 9 bytes
// of padding, so names up to 55 bytes take one block. Seven of these do; the last, with 71 bytes,
// takes two.
const std::vector<std::string>& names() {
  static const std::vector<std::string> list = {
      "ZytGeom", "Zy_ZytDatabase", "BTree<OID,ZytOIDiRef,0>", "StreamableOrderedVector<POS<WNMInfo>>",
      "SIntervalSet<unsigned int>", "ZytFxClassParticle", "BTreeNode<POS<IndexKey>,OID,0>",
      "Utils_OrderedVector<VolumeRootEntry,Utils_OrderByLess<VolumeRootEntry>>"};
  return list;
}

void BM_Md5ShortNames(benchmark::State& state) {
  u8 digest[16];
  size_t bytes = 0;
  for (auto _ : state) {
    for (const auto& n : names()) {
      Md5::digest(n.data(), n.size(), digest);
      benchmark::DoNotOptimize(digest);
      // Adds up over all iterations, so the total goes to SetBytesProcessed as it is, without the
      // factor state.iterations() that the bulk benchmarks need.
      bytes += n.size();
    }
  }
  state.SetBytesProcessed((int64_t)bytes);
  state.SetItemsProcessed(state.iterations() * (int64_t)names().size());
}
BENCHMARK(BM_Md5ShortNames);

// The same loop as BM_Md5ShortNames around OpenSSL's one-shot MD5 call. Keep the two alike, or
// their rates stop being comparable.
void BM_OpenSslMd5ShortNames(benchmark::State& state) {
  u8 digest[16];
  size_t bytes = 0;
  for (auto _ : state) {
    for (const auto& n : names()) {
      MD5((const unsigned char*)n.data(), n.size(), digest);
      benchmark::DoNotOptimize(digest);
      bytes += n.size();
    }
  }
  state.SetBytesProcessed((int64_t)bytes);
  state.SetItemsProcessed(state.iterations() * (int64_t)names().size());
}
BENCHMARK(BM_OpenSslMd5ShortNames);

// 1 MiB of one repeated byte: 16,384 full MD5 blocks and one more for the padding, so the cost per
// block dominates and the set-up of a digest hardly counts. MD5's work does not depend on the byte
// values.
const std::string& bulk() {
  static const std::string data(1 << 20, 'x');
  return data;
}

void BM_Md5Bulk(benchmark::State& state) {
  u8 digest[16];
  for (auto _ : state) {
    Md5::digest(bulk().data(), bulk().size(), digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(state.iterations() * (int64_t)bulk().size());
}
BENCHMARK(BM_Md5Bulk);

void BM_OpenSslMd5Bulk(benchmark::State& state) {
  u8 digest[16];
  for (auto _ : state) {
    MD5((const unsigned char*)bulk().data(), bulk().size(), digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(state.iterations() * (int64_t)bulk().size());
}
BENCHMARK(BM_OpenSslMd5Bulk);

// Must divide by 8 and by 5,000, the steps of the two writers below. Then they make 125,000 and
// 200 passes and write exactly this many values, as SetItemsProcessed assumes.
const int kValues = 1000000;

// One million values in a fixed mix of the stream's types.
void writeMixed(DStream& s) {
  // Each pass writes eight values, one of each type, hence the step of 8. The u32 product wraps on
  // purpose of its type: i = 8 gives 4055616904. From i = 4,096 on, the shifted value no longer
  // fits in 32 bits.
  for (int i = 0; i < kValues; i += 8) {
    s.writeUInt8((u8)i);
    s.writeUInt16((u16)i);
    s.writeUInt32((u32)i * 2654435761u);
    s.writeInt32(-i);
    s.writeInt64((s64)i << 20);
    s.writeFloat((float)i * 0.5f);
    s.writeDouble((double)i * 0.25);
    s.writeOid(OID(0xC0D1F1ED, (u32)i, 7));
  }
}

// Reads the types in exactly the order writeMixed puts them out; a change to one needs the same
// change in the other. The read calls return nonzero on failure, so the chain stops at the first
// one that fails. The values themselves are not compared.
bool readMixed(DStream& s) {
  u8 b;
  u16 h;
  u32 w;
  s32 v;
  s64 l;
  float f;
  double d;
  OID o;
  for (int i = 0; i < kValues; i += 8) {
    if (s.readUInt8(b) || s.readUInt16(h) || s.readUInt32(w) || s.readInt32(v) || s.readInt64(l) ||
        s.readFloat(f) || s.readDouble(d) || s.readOid(o))
      return false;
  }
  benchmark::DoNotOptimize(o);
  return true;
}

// The three drivers below take the mix as a pair of functions, so the mixed values and the runs go
// through the same measuring code.
typedef void (*Writer)(DStream&);
typedef bool (*Reader)(DStream&);

// A fresh stream written and read back.
void roundTrip(benchmark::State& state, Writer write, Reader read) {
  size_t bytes = 0;
  for (auto _ : state) {
    // The stream is created inside the timed loop, so the cost of its memory counts in every pass.
    DStream s;
    write(s);
    if (!read(s)) state.SkipWithError("read failed");
    // Counts the stream's length once per pass, although the bytes are both written and read.
    bytes += s.length();
  }
  state.SetBytesProcessed((int64_t)bytes);
  state.SetItemsProcessed(state.iterations() * kValues);
}

// The written bytes read again and again.
void readBack(benchmark::State& state, Writer write, Reader read) {
  // Filled before the timed loop, so only reading is measured. It must outlive the streams made
  // over its buffer.
  DStream written;
  write(written);
  for (auto _ : state) {
    // A new stream per pass starts reading at the first byte again. With a single stream, the
    // second pass would begin where the first one ended.
    DStream s(0, written.buffer(), nullptr);
    if (!read(s)) state.SkipWithError("read failed");
  }
  state.SetBytesProcessed(state.iterations() * (int64_t)written.length());
}

// The peer: the same bytes copied with memcpy into memory outside the
// engine's heap, which holds the stream beside it.
void copyBytes(benchmark::State& state, Writer write) {
  DStream written;
  write(written);
  // The memory comes from malloc, so the pointer is given free as its deleter; the default delete
  // would not match.
  std::unique_ptr<u8, void (*)(void*)> copy(static_cast<u8*>(std::malloc(written.length())), &std::free);
  if (!copy) {
    state.SkipWithError("no memory");
    return;
  }
  for (auto _ : state) {
    memcpy(copy.get(), written.data(), written.length());
    benchmark::DoNotOptimize(copy.get());
    // Makes the compiler treat the copied bytes as read, so it can't drop or merge the repeated
    // copies.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * (int64_t)written.length());
}

void BM_StreamRoundTrip(benchmark::State& state) { roundTrip(state, writeMixed, readMixed); }
BENCHMARK(BM_StreamRoundTrip)->Unit(benchmark::kMillisecond);

void BM_StreamRead(benchmark::State& state) { readBack(state, writeMixed, readMixed); }
BENCHMARK(BM_StreamRead)->Unit(benchmark::kMillisecond);

void BM_MemcpySameBytes(benchmark::State& state) { copyBytes(state, writeMixed); }
BENCHMARK(BM_MemcpySameBytes)->Unit(benchmark::kMillisecond);

// The same number of values as runs, the way the engine's readers and
// writers take arrays: float, u32, u16 and double arrays and id vectors
// of 1,000 values each.
const u32 kRun = 1000;

// Serves as the source of writeRuns and, because its constructor gives every vector kRun elements,
// also as the ready-sized target of readRuns.
struct RunSource {
  std::vector<float> floats;
  std::vector<u32> words;
  std::vector<u16> halves;
  std::vector<double> doubles;
  std::vector<OID> ids;
  RunSource() : floats(kRun), words(kRun), halves(kRun), doubles(kRun), ids(kRun) {
    for (u32 i = 0; i < kRun; ++i) {
      floats[i] = (float)i * 0.5f;
      words[i] = i * 2654435761u;
      halves[i] = (u16)(i * 7);
      doubles[i] = (double)i * 0.25;
      ids[i] = OID(0xC0D1F1ED, i, 7);
    }
  }
};

const RunSource& runSource() {
  static const RunSource source;
  return source;
}

// Five runs of 1,000 values per pass, so the loop steps by 5,000 and makes 200 passes.
void writeRuns(DStream& s) {
  const RunSource& v = runSource();
  for (int i = 0; i < kValues; i += 5 * kRun) {
    s.writeFloats(v.floats.data(), kRun);
    s.writeUInt32s(v.words.data(), kRun);
    s.writeUInt16s(v.halves.data(), kRun);
    s.writeDoubles(v.doubles.data(), kRun);
    s.writeOids(v.ids.data(), kRun);
  }
}

bool readRuns(DStream& s) {
  // Static, so its vectors are allocated once and not in every timed pass. Each group of runs
  // overwrites the one before.
  static RunSource into;
  for (int i = 0; i < kValues; i += 5 * kRun) {
    if (s.readFloats(into.floats.data(), kRun) || s.readUInt32s(into.words.data(), kRun) ||
        s.readUInt16s(into.halves.data(), kRun) || s.readDoubles(into.doubles.data(), kRun) ||
        s.readOids(into.ids.data(), kRun))
      return false;
  }
  benchmark::DoNotOptimize(into.ids.data());
  return true;
}

void BM_StreamRunRoundTrip(benchmark::State& state) { roundTrip(state, writeRuns, readRuns); }
BENCHMARK(BM_StreamRunRoundTrip)->Unit(benchmark::kMillisecond);

void BM_StreamRunRead(benchmark::State& state) { readBack(state, writeRuns, readRuns); }
BENCHMARK(BM_StreamRunRead)->Unit(benchmark::kMillisecond);

// The runs need their own memcpy peer: they hold five types where the mix holds eight, so the two
// streams differ in length.
void BM_MemcpyRunBytes(benchmark::State& state) { copyBytes(state, writeRuns); }
BENCHMARK(BM_MemcpyRunBytes)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
