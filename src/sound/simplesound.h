// Simple sounds: one stored, non-positional sample from a clip named in the
// knowledge base or from a file, played at a volume in decibels with
// optional fades. Its playing audio sound lives in the sound manager's
// record for it, its buffer in the manager's cache under {this, 0}.
#pragma once

#include "kernel/store/classdecl.h"
#include "kernel/store/storable.h"
#include "sound/soundcom.h"
#include "utils/dlist.h"
#include "utils/types.h"

class ZytSimpleSound : public ZytKnowable<ZytSimpleSound> {
public:
  enum : u32 { TYPE_ID = 905 };
  enum : s32 { SOURCE_CLIP = 0, SOURCE_FILE = 1 };

  ZytSimpleSound();
  explicit ZytSimpleSound(const OID* id);
  ~ZytSimpleSound() override;

  u32 typeId() override { return TYPE_ID; }
  int onLoaded() override;

  ZyResult setSource(const char* name, s32 kind);
  // Either out may be null; the name is null when empty.
  ZyResult source(const char** name, s32* kind) const;
  const char* sourceName() const { return m_sourceName.chars(); }
  s32 sourceKind() const { return m_sourceKind; }

  float volume() const { return m_volume; }
  float baseVolume() const { return m_baseVolume; }
  float fadeInTime() const { return m_fadeInTime; }
  float fadeOutTime() const { return m_fadeOutTime; }
  ZyResult setVolume(float dB);
  void setBaseVolume(float dB);
  // Volume + base volume to a playing sound that is not stopping.
  void applyVolume();
  // Negative times are refused with ZY_E_INVALIDARG.
  ZyResult setFadeTimes(float fadeIn, float fadeOut);

  ZyResult play(s32 loop) { return playAt(loop, 0.0f); }
  ZyResult playAt(s32 loop, float start);
  ZyResult stop();
  bool isPlaying();
  void applyAudioEffect(const ZytOIDRefBase& effect);
  ZyResult allocateBuffer(Audio::Buffer2** out);

private:
  ZytSimpleSound(const ZytSimpleSound&) = delete;
  ZytSimpleSound& operator=(const ZytSimpleSound&) = delete;
  ZY_STORED_CLASS;

  OwnedCString m_sourceName;
  s32 m_sourceKind;
  float m_baseVolume;
  float m_volume;
  float m_fadeInTime;
  float m_fadeOutTime;
};
