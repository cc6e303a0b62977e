// The IOP disc drive over a disc image file of 2,048-byte sectors.
// Settings: ZY_DISC_IMAGE (the image; unset: no disc) and ZY_DISC_TYPE
// ("dvd", the default, or "cd"). Reads are asynchronous: sceCdRead accepts
// the command and the data arrives at the next sceCdSync.
#pragma once

#include <string>
#include <vector>

#include "iop/iopkernel.h"

namespace iop {

struct sceCdRMode {
  u8 trycount;
  u8 spindlctrl;
  u8 datapattern;
  u8 pad;
};

// Disc types.
enum {
  SCECdNODISC = 0x00,
  SCECdDETCT = 0x01,
  SCECdPSCD = 0x10,
  SCECdPSCDDA = 0x11,
  SCECdPS2CD = 0x12,
  SCECdPS2CDDA = 0x13,
  SCECdPS2DVD = 0x14,
  SCECdCDDA = 0xFD,
  SCECdDVDV = 0xFE,
  SCECdIllegalMedia = 0xFF,
};

// Drive error codes.
enum {
  SCECdErNO = 0x00,
  SCECdErABRT = 0x01,
  SCECdErREAD = 0x30,
  SCECdErTRMOPN = 0x31,
  SCECdErEOM = 0x32,
};

enum { SCECdMmodeCd = 1, SCECdMmodeDvd = 2 };
enum { SCECdStatShellOpen = 0x01, SCECdStatStop = 0x00, SCECdStatPause = 0x0A };

int sceCdInit(int mode);
// 1 when the command was accepted, 0 when refused.
int sceCdRead(u32 lsn, u32 sectors, void* buf, const sceCdRMode* mode);
int sceCdGetError();
// Mode 0 waits for the command and answers 0; mode 1 polls: 1 while a
// command is pending, else 0.
int sceCdSync(int mode);
int sceCdGetDiskType();
// Param 2 asks whether the tray changed since the last such query (*traychk
// 1) and clears the change. Answers 1, or 0 when the query failed.
int sceCdTrayReq(int param, u32* traychk);
int sceCdStatus();
int sceCdBreak();
int sceCdMmode(int media);

namespace host {

// Settings and fault injection for tests. They take the CPU lock (call
// them from a foreign host thread, not an IOP thread).
// Changes the disc: null path = no disc. Marks the tray as changed.
void cdSetImage(const char* path, int discType);
// The next `count` reads are refused (-1: every read); the drive error is
// then `error`.
void cdRefuseReads(int count, int error);
// The read after the next `skip` reads completes with this drive error
// (and delivers no data).
void cdInjectError(int error, int skip = 0);
// Opens or closes the tray; either marks it as changed.
void cdSetTrayOpen(bool open);
void cdFailInit(bool fail);
void cdFailTrayQuery(bool fail);
// Read commands accepted and sectors delivered so far.
int cdReadCommands();
int cdSectorsRead();
// The read commands accepted since the last call (the last 256 at most),
// oldest first.
struct CdRead {
  u32 lsn;
  u32 sectors;
};
std::vector<CdRead> cdTakeReads();

// The disc type, read without the CPU lock's owner (for the EE's calls).
int cdDiscTypeForEe();
// The disc type a ZY_DISC_TYPE value names: "cd" or "dvd" (any case); unset
// or empty is a DVD, anything else is reported on stderr and taken as a DVD.
int cdParseDiscType(const char* setting);
// Whether path can serve as the disc: a readable ISO 9660 image (its
// volume descriptors start at sector 16). False with the reason in why
// (cut short to kCdWhyLength bytes); the first form asks for no memory.
constexpr size_t kCdWhyLength = 128;
bool cdCheckImage(const char* path, char (&why)[kCdWhyLength]);
bool cdCheckImage(const char* path, std::string& why);
// Tells once on stderr, after ZY_DISC_IMAGE and the image's path, a part of
// the disc's catalogue that a module cannot use (what the console would
// only print), and asks the run to stop. Asks for no memory; an IOP
// thread's call.
void cdCatalogueRefused(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Tells likewise a part of the catalogue a module leaves out; the run goes
// on.
void cdCatalogueNotice(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace host
}  // namespace iop
