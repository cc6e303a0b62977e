// The description of a sound file (read from the header of a clip's first
// packet, straight from the volume file) and the iterator over a sound's
// sample names.
#include "api/zyimp.h"
#include "clip/clip.h"
#include "sound/soundapi.h"
#include "sound/soundcom.h"
#include "sound/soundmgr.h"
#include "sound/soundobj.h"
#include "utils/allocator.h"

namespace Zy {

namespace {

// Marks a header that has not been read. Zero cannot do this, because it is what a failed read
// leaves behind.
constexpr u32 kUnread = 0xFFFFFFFFu;

}  // namespace

// ---- the description -------------------------------------------------------------

SoundSample::SoundSample() : m_rate(0), m_bits(0), m_channels(0), m_frames(0), m_known(false) {}

// Stores the name and opens nothing; the first getter reads the header. The default constructor's
// rate of 0 makes load() return at once instead.
SoundSample::SoundSample(const Clip& clip)
    : m_name(clip.name()), m_rate(kUnread), m_bits(0), m_channels(0), m_frames(0), m_known(false) {}

SoundSample::SoundSample(const char* name)
    : m_name(name), m_rate(kUnread), m_bits(0), m_channels(0), m_frames(0), m_known(false) {}

// A hit is remembered, a miss is not, so a clip that appears later is still found.
bool SoundSample::exists() {
  if (m_known) return true;
  if (m_name.length() == 0) return false;
  m_known = Clip::find(m_name.text(), "audio").isValid();
  return m_known;
}

void SoundSample::load() {
  if (m_rate != kUnread || !exists()) return;
  // Zeroed before the attempt, so the plain returns below leave a finished, empty description that
  // is not read again.
  m_rate = m_bits = m_channels = m_frames = 0;
  const Clip clip = Clip::find(m_name.text(), "audio");
  ZytClip* c = implOf<ZytClip>(clip);
  if (!c) return;
  // The type's field is copied (a request the heap's figures count); a
  // sample whose type could not be read stays unread, to be read again.
  const u32 refused = Utils::Allocator::refusedRequests();
  const bool audio = c->contentTypeField(0).equalsCString("audio");
  if (Utils::refusedSince(refused)) {
    m_rate = kUnread;
    return;
  }
  if (!audio) return;
  u32 offset = 0, size = 0;
  const ZytOIDRef<> packet = c->findPacket(offset, &size);
  intptr_t file = -1;
  u32 at = 0;
  bool invalid = false;
  // Turns the packet into an open file, an offset and a size, so the header can be read in place.
  if (packet.isNull() || !packetRegion(packet, size, &file, &at, &invalid)) return;
  WorldSound::ComRef<AudioData::AudioDataLocation> location =
      WorldSound::createAudioData<AudioData::AudioDataLocation>(AudioData::CLSID_AudioDataLocationImpl);
  WorldSound::ComRef<AudioData::Format> format =
      WorldSound::createAudioData<AudioData::Format>(AudioData::CLSID_FormatImpl);
  if (!location || !format || ZY_FAILED(location->setFile(file, at, size))) return;
  u32 dataSize = 0;
  if (ZY_FAILED(format->readFrom(location.get(), &dataSize))) return;
  // A header that gives no data size leaves the rest of the packet: 1000 bytes with a 100 byte
  // header give 900. The comparison keeps the unsigned subtraction from wrapping.
  if (dataSize == 0 && size > format->headerSize()) dataSize = size - format->headerSize();
  m_bits = format->bitsPerSample();
  m_channels = format->channels();
  const u32 perFrame = m_bits * m_channels;
  if (perFrame) {
    // A bit rate of 1411200 with 16 bits and 2 channels gives 44100. The test above prevents a
    // division by zero.
    m_rate = format->bitRate() / perFrame;
    // As the audio component counts them: 28 samples per 16-byte block of
    // each channel, the header not counted.
    m_frames = dataSize / (AudioData::kAdpcmBlockBytes * m_channels) * AudioData::kAdpcmBlockSamples;
  }
}

u32 SoundSample::sampleRate() {
  load();
  return m_rate;
}
u32 SoundSample::bitsPerSample() {
  load();
  return m_bits;
}
u32 SoundSample::channels() {
  load();
  return m_channels;
}
u32 SoundSample::frameCount() {
  load();
  return m_frames;
}

float SoundSample::duration() {
  load();
  // The rate stays at kUnread if the clip is not found or its type could not be read. It must not
  // be used as a divisor.
  if (!m_known || m_rate == 0 || m_rate == kUnread) return 0.0f;
  return (float)m_frames / (float)m_rate;
}

// ---- the iterator ------------------------------------------------------------------

bool SampleIterator::hasCurrent() const {
  // The index can be negative or past the end, so the sign is tested before the cast to unsigned.
  const ZytSampleIterator* it = implOf<ZytSampleIterator>(*this);
  return it && it->index() >= 0 && (u32)it->index() < it->count();
}

u32 SampleIterator::count() const {
  const ZytSampleIterator* it = implOf<ZytSampleIterator>(*this);
  return it ? it->count() : 0;
}

// Moves on without a bounds check and returns 0 in all cases; hasCurrent() tells whether a name is
// there.
u32 SampleIterator::next() const {
  ZytSampleIterator* it = implOf<ZytSampleIterator>(*this);
  if (it) it->setIndex(it->index() + 1);
  return 0;
}

// The index is stored even when it is out of range, and the result only reports whether it names
// an entry.
bool SampleIterator::setIndex(u32 index) const {
  ZytSampleIterator* it = implOf<ZytSampleIterator>(*this);
  if (!it) return false;
  it->setIndex((s32)index);
  return index < it->count();
}

SoundSample SampleIterator::current() const {
  const ZytSampleIterator* it = implOf<ZytSampleIterator>(*this);
  if (!it) return SoundSample();
  // A missing name becomes an empty one, for which exists() is false.
  const char* name = it->currentName();
  return SoundSample(name ? name : "");
}

void SampleIterator::setCurrent(SoundSample sample) const {
  ZytSampleIterator* it = implOf<ZytSampleIterator>(*this);
  if (!it) return;
  const bool exists = sample.exists();
  // Just past the last name, a description is inserted: the list grows.
  if (exists && it->index() >= 0 && (u32)it->index() == it->count()) {
    it->addName(sample.name().text());
    return;
  }
  // A sample that does not exist passes null as the name, also when the index is past the end, so
  // it is not appended.
  it->setCurrentName(exists ? sample.name().text() : nullptr);
}

s32 SampleIterator::find(SoundSample sample) const {
  ZytSampleIterator* it = implOf<ZytSampleIterator>(*this);
  if (!it) return -1;
  // A sample that does not exist starts no search, and the current index is returned as it stands.
  return sample.exists() ? it->seekName(sample.name().text()) : it->index();
}

s32 SampleIterator::index() const {
  const ZytSampleIterator* it = implOf<ZytSampleIterator>(*this);
  return it ? it->index() : -1;
}

}  // namespace Zy
