// discwell's disc layer: the drive state machine, error mapping, tray and
// media detection, sector reads, and the module's own ISO 9660 directory
// tree with its name search. Callers hold the module's entry semaphore.
#pragma once

#include "iop/cdvdman.h"
#include "iopmodules/discwell/iopdiscwell.h"

namespace discwell {

// Drive states.
enum IopStatus : u32 {
  STATUS_NO_DISC = 0,
  STATUS_UNSUPPORTED = 1,
  STATUS_TRAY_OPEN = 2,
  STATUS_DRIVE_FAILURE = 3,
  STATUS_INITIALISING = 4,
  STATUS_READY = 5,
  STATUS_NOT_STARTED = 6,
};

constexpr int kMaxPath = 255;  // a path holds at most 254 characters

struct dirEntry {
  u32 lsn;
  u32 len;
  s32 isdir;
  dirEntry* next;
  dirEntry* son;
  char filename[kMaxPath];
};

extern u32 global_status;
extern u32 global_error;
extern iop::sceCdRMode global_cd_mode;
extern u32 global_cd_headpos;
extern u8 volumeDescriptor[kSectorSize];
extern dirEntry* global_directory;
// Grows at every media detection that reads another disc's volume
// descriptor (never 0 once a disc was read): a disc file's open answers it,
// and a load that names an earlier one is refused, since the disc it was
// opened on is gone.
extern u32 global_disc_generation;

void cdvdStart();
int cdvdCheckStatus();
void cdvdInitMedia();
int cdvdParseError();
int cdvdTrayOpen();
int cdvdTrayChanged();
void cdvdBuildToc();
// Builds the node of the directory `record` names (an ISO 9660 directory
// record) under `path`, with everything below it; null on failure.
dirEntry* cdvdBuildDir(const char* path, const u8* record);
void cdvdDeleteDir(dirEntry* node);
dirEntry* cdvdFindFile(const char* name, int has_version, dirEntry* start);
dirEntry* cdvdGetDir(const char* path);
// Bytes requested (sectorCount x 2048) once the read is issued, 0 on failure
// (also for sectors past the last sector number, which are never wrapped).
u32 cdvdIssueRead(u32 startLsn, u32 lsnOffset, u32 sectorCount, void* buf, int printOut);
int cdvdReadStatus(int block);
// True when sectors first + offset .. + count - 1 have sector numbers (the
// sum does not pass the last one).
bool cdvdSectorsAddressable(u32 first, u32 offset, u32 count);

}  // namespace discwell
