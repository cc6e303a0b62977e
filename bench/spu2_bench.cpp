// The SPU2 model: ADPCM decoding against libavcodec's decoder on the same
// blocks, and the whole mixer with 48 looping voices and the echo on.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include "hw/spu2.h"

namespace {

// Both decode benchmarks read the same 1,000,000 blocks of 16 bytes, so their blocks/s compare
// directly. The count must stay a multiple of 1,000: 16,000,000 bytes make exactly 1,000 packets
// of 16,000, and a remainder would make the last packet run past the end of the input.
constexpr size_t kBlocks = 1000000;  // a whole number of packets below

// Built once on first use and then shared, with a fixed seed, so each decoder sees identical
// input.
const std::vector<uint8_t>& blocks() {
  static std::vector<uint8_t> b = [] {
    std::vector<uint8_t> v(kBlocks * 16);
    std::mt19937 rng(99);
    for (size_t i = 0; i < kBlocks; ++i) {
      uint8_t* p = v.data() + i * 16;
      // The high nibble, the predictor, stays in 0 to 4 and the low nibble, the shift, in 4 to 12.
      // Draws that give 3 and 5 make 0x39. Random bytes here would also produce headers outside
      // those ranges.
      p[0] = uint8_t(((rng() % 5) << 4) | (4 + rng() % 9));
      p[1] = 0;
      for (int j = 2; j < 16; ++j) p[j] = uint8_t(rng());
    }
    return v;
  }();
  return b;
}

void BM_DecodeModel(benchmark::State& state) {
  const std::vector<uint8_t>& in = blocks();
  std::vector<int16_t> out(28 * 1024);
  for (auto _ : state) {
    // A new history for each pass, carried through all the blocks, so the input decodes as one
    // long voice and each pass repeats the same work.
    spu2::AdpcmHistory h;
    // The output is a ring of 1,024 blocks of 28 samples: block 1,024 lands on slot 0 again. This
    // keeps the buffer small however large kBlocks is.
    for (size_t b = 0; b < kBlocks; ++b) spu2::decodeBlock(in.data() + b * 16, h, out.data() + (b & 1023) * 28);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.counters["blocks/s"] = benchmark::Counter(double(kBlocks), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_DecodeModel)->Unit(benchmark::kMillisecond);

void BM_DecodeLibavcodec(benchmark::State& state) {
  const std::vector<uint8_t>& in = blocks();
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_ADPCM_PSX);
  if (!codec) {
    state.SkipWithError("libavcodec has no PSX ADPCM decoder");
    return;
  }
  constexpr int kPacket = 16000;  // 1,000 blocks per packet
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  int64_t samples = 0;
  for (auto _ : state) {
    // The context holds the decoder's history, so each pass opens a new one, as the model's pass
    // starts with a new history. Opening and freeing it is part of the measured time.
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->sample_rate = 48000;
    av_channel_layout_default(&ctx->ch_layout, 1);
    ctx->block_align = kPacket;
    avcodec_open2(ctx, codec, nullptr);
    samples = 0;
    // Each packet is drained before the next is sent, since the decoder may refuse input while
    // output is waiting. A failed send ends the pass early, which the sample count below then
    // reports.
    for (size_t off = 0; off < in.size(); off += kPacket) {
      pkt->data = const_cast<uint8_t*>(in.data() + off);
      pkt->size = kPacket;
      if (avcodec_send_packet(ctx, pkt) < 0) break;
      while (avcodec_receive_frame(ctx, frame) == 0) samples += frame->nb_samples;
    }
    avcodec_free_context(&ctx);
    benchmark::DoNotOptimize(samples);
  }
  // Expects 1,000,000 blocks of 28 samples, 28,000,000 in all. Only the last pass is checked,
  // because the count restarts with each one.
  if (samples != int64_t(kBlocks) * 28) state.SkipWithError("libavcodec decoded an unexpected number of samples");
  av_frame_free(&frame);
  av_packet_free(&pkt);
  state.counters["blocks/s"] = benchmark::Counter(double(kBlocks), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_DecodeLibavcodec)->Unit(benchmark::kMillisecond);

// 48 voices loop over 4 samples at pitches from a quarter to three times
// their rate, with four envelope shapes, all sent to both cores' echoes.
void BM_Mixer48Voices(benchmark::State& state) {
  // Static, so it outlives the repeated calls the benchmark library makes with growing iteration
  // counts. Each call writes the samples and parameters again and keys the voices on anew.
  static spu2::Spu2 spu;
  std::mt19937 rng(3);
  for (int s = 0; s < 4; ++s) {
    uint8_t data[64 * 16];
    for (int b = 0; b < 64; ++b) {
      uint8_t* p = data + b * 16;
      p[0] = uint8_t(((rng() % 5) << 4) | (6 + rng() % 6));
      // The first block marks the loop start and the last one ends and repeats, so a voice runs
      // through 64 blocks, 1,792 samples, and never falls silent for lack of data.
      p[1] = b == 0 ? spu2::kFlagLoopStart : (b == 63 ? spu2::kFlagEnd | spu2::kFlagRepeat : 0);
      for (int j = 2; j < 16; ++j) p[j] = uint8_t(rng());
    }
    spu.writeMemory(0x10000 + uint32_t(s) * sizeof data, data, sizeof data);
  }
  const uint16_t adsr1[4] = {0x000F, 0x2A7A, 0x0F3F, 0x7F0F};
  const uint16_t adsr2[4] = {0x1FC0, 0x5FC5, 0x0DCD, 0x9FC0};
  for (int core = 0; core < spu2::kCores; ++core) {
    spu.setCoreParam(core, spu2::kMasterLeft, 0x3FFF);
    spu.setCoreParam(core, spu2::kMasterRight, 0x3FFF);
    spu.setCoreParam(core, spu2::kEffectLeft, 0x2000);
    spu.setCoreParam(core, spu2::kEffectRight, 0x2000);
    spu.setCoreAddr(core, spu2::kEffectEnd, core == 0 ? 0x1DFFFF : 0x1FFFFF);
    spu2::EffectAttr fx;
    fx.mode = 5;
    fx.delay = 100;
    fx.feedback = 80;
    spu.setEffectAttr(core, fx);
    spu.clearEffectArea(core, 5);
    spu.setCoreAttr(core, 2, 1);
    for (int v = 0; v < spu2::kVoices; ++v) {
      const int n = core * spu2::kVoices + v;
      spu.setVoiceParam(core, v, spu2::kVolLeft, uint16_t(0x400 + n * 0x40));
      spu.setVoiceParam(core, v, spu2::kVolRight, uint16_t(0x1000 - n * 0x40));
      // The pitch rises evenly with the voice number n: 0x400 for n = 0, and 0x400 + 0x2C00 =
      // 0x3000 for n = 47. The volumes move in opposite directions meanwhile, left from 0x400 to
      // 0xFC0 and right from 0x1000 to 0x440.
      spu.setVoiceParam(core, v, spu2::kPitch, uint16_t(0x400 + (n * 0x2C00) / 47));
      spu.setVoiceParam(core, v, spu2::kAdsr1, adsr1[n % 4]);
      spu.setVoiceParam(core, v, spu2::kAdsr2, adsr2[n % 4]);
      // Voices take the four samples in turn. Each sample is 1,024 bytes, so n = 5 starts at
      // 0x10400. The envelope index is also n % 4, which ties each sample to one envelope shape.
      spu.setVoiceAddr(core, v, spu2::kStartAddr, 0x10000 + uint32_t(n % 4) * 64 * 16);
    }
    spu.setSwitch(core, spu2::kEffectSendLeft, 0xFFFFFF);
    spu.setSwitch(core, spu2::kEffectSendRight, 0xFFFFFF);
    // One bit per voice, 24 to a core. Key-on comes last, once the addresses, envelopes and echo
    // sends that the voices start with are set.
    spu.setSwitch(core, spu2::kKeyOn, 0xFFFFFF);
  }
  int16_t out[2 * spu2::kSamplesPerTick];
  for (auto _ : state) {
    spu.render(out, spu2::kSamplesPerTick);
    benchmark::DoNotOptimize(out);
  }
  // Seconds of sound per second of CPU: the real-time factor.
  state.counters["x_realtime"] = benchmark::Counter(double(spu2::kSamplesPerTick) / spu2::kSampleRate,
                                                    benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Mixer48Voices);

}  // namespace

BENCHMARK_MAIN();
