// The sound library of the host IOP over the SPU2 model.
//
// Registers are addressed by a selector: a voice register's code or'ed with
// core | voice << 1, a core register's code or'ed with the core. An unknown
// selector, a call before sceSdInit and a blocking wait from a timer handler
// are loud failures. Voice transfers run asynchronously and copy their data
// when they complete, so the source buffer must stay untouched until then.
#pragma once

#include "iop/iopkernel.h"

namespace iop {

// Per-voice registers (sceSdSetParam / sceSdGetParam).
enum : u16 {
  kSdVolLeft = 0x0000,
  kSdVolRight = 0x0100,
  kSdPitch = 0x0200,
  kSdAdsr1 = 0x0300,
  kSdAdsr2 = 0x0400,
  kSdEnvelope = 0x0500,  // read only
};
// Per-voice addresses in bytes (sceSdSetAddr / sceSdGetAddr).
enum : u16 {
  kSdStartAddr = 0x2040,
  kSdLoopAddr = 0x2140,
  kSdCurrentAddr = 0x2240,  // read only
};
// Per-core registers.
enum : u16 {
  kSdMasterVolLeft = 0x0980,
  kSdMasterVolRight = 0x0A80,
  kSdEffectVolLeft = 0x0B80,
  kSdEffectVolRight = 0x0C80,
  kSdInputVolLeft = 0x0D80,
  kSdInputVolRight = 0x0E80,
};
// Per-core switches, bit n = voice n.
enum : u16 {
  kSdPitchMod = 0x1300,
  kSdKeyOn = 0x1500,
  kSdKeyOff = 0x1600,
  kSdEndFlags = 0x1700,
  kSdEffectSendLeft = 0x1900,
  kSdEffectSendRight = 0x1B00,
};
// Per-core addresses.
enum : u16 {
  kSdEffectStart = 0x1C00,
  kSdEffectEnd = 0x1D00,
};
// Core attributes (sceSdSetCoreAttr, or'ed with the core); 2 switches the
// effect unit, the others are kept as plain registers.
enum : u16 { kSdCoreEffectEnable = 2 };

// Voice transfer modes and status flags.
enum : u16 { kSdTransWrite = 0, kSdTransRead = 1 };
enum : s16 { kSdTransCheck = 0, kSdTransWait = 1 };

constexpr u16 sdVoice(int core, int voice) { return u16(core | (voice << 1)); }

// Effect attributes: mode 0-9, delay and feedback 0-127.
struct SdEffectAttr {
  s32 mode;
  s16 depthLeft;
  s16 depthRight;
  s32 delay;
  s32 feedback;
};

int sceSdInit(int flag);
void sceSdSetParam(u16 entry, u16 value);
u16 sceSdGetParam(u16 entry);
void sceSdSetSwitch(u16 entry, u32 value);
u32 sceSdGetSwitch(u16 entry);
void sceSdSetAddr(u16 entry, u32 value);
u32 sceSdGetAddr(u16 entry);
void sceSdSetCoreAttr(u16 entry, u16 value);
int sceSdSetEffectAttr(int core, const SdEffectAttr* attr);
int sceSdClearEffectWorkArea(int core, int channel, int mode);
// Starts a transfer on DMA channel 0 or 1 between IOP memory and sound memory
// at spuAddr (bytes); answers size. Completion is seen by the status call.
int sceSdVoiceTrans(s16 channel, u16 mode, u8* iopAddr, u32 spuAddr, u32 size);
// 1 when the channel's transfer is done, 0 while it runs; with kSdTransWait
// the caller waits (releasing the IOP CPU) until it is done.
u32 sceSdVoiceTransStatus(s16 channel, s16 flag);

namespace host {
// Tests: make the next sceSdInit calls fail (or succeed again).
void sdFailInit(bool fail);
}  // namespace host

}  // namespace iop
