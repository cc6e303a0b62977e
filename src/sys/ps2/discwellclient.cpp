/*
 * Loads the IOP modules, binds the disc server and turns file and directory operations into RPC
 * calls on it. An operation waits until the client is idle, fills a static request buffer, calls
 * the server and reads the answer from the shared reply buffer. The sector read is the exception:
 * it returns once the request is sent, and its callback hands the result to the file handle. Since
 * the buffers and the client data are shared, nothing may touch them while a call is in progress.
 * The bind must have succeeded before the first operation.
 */
#include "sys/ps2/discwellclient.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ee/eememory.h"
#include "sys/ps2/readahead.h"
#include "sys/ps2/sysfile.h"
#include "sys/ps2/sysplatform.h"
#include "sys/ps2/systhread.h"
#include "utils/log.h"

// Static, so it starts zeroed and isBound answers false until a bind has filled in the server
// pointer.
SifRpcClientData_t DiscwellClient::s_client;

namespace {

// A server that has not registered after this many attempts (seconds of
// spinning) never will: the module failed to load or to start its thread.
constexpr int kBindAttempts = 500000;
// Turns of the empty loop between two bind attempts, which give the IOP time to register the
// server.
constexpr int kBindSpin = 10000;

}  // namespace

// A module that fails to load is only reported here; whether the program goes on is decided by the
// bind loop.
void DiscwellClient::start() {
  if (!sysLoadIopModule("discwell.irx", 0, nullptr)) std::printf("Failed to load discwell.irx CDVDIO initialisation failed\n");
  if (!sysLoadIopModule("sio2man.irx", 0, nullptr)) std::printf("failed to load sio2man.irx\n");
  if (!sysLoadIopModule("mcman.irx", 0, nullptr)) std::printf("filed to load mcman.irx\n");

  for (int attempt = 0;; ++attempt) {
    // A negative result ends the program at once, while a null server only means that it has not
    // registered yet. Attempts count from 0, so the program gives up on bind number 500,001.
    if (sceSifBindRpc(&s_client, discwell::kRpcServer, 0) < 0 || (!s_client.server && attempt >= kBindAttempts)) {
      std::printf("### Failed to bind to rpc server\n");
      std::exit(1);
    }
    // The volatile counter keeps the compiler from removing a loop that has no effect.
    for (volatile int i = 0; i < kBindSpin; ++i) {
    }
    if (s_client.server) break;
    sysYieldIfPreempted();
  }
}

bool DiscwellClient::isBound() { return s_client.server != nullptr; }

// The calls the file layer makes. One set of request and reply buffers
// serves every call, so each call first waits for the previous one.

namespace {

using namespace discwell;

// What readDone needs to finish a read. The one instance is static because the callback runs after
// readAsync has returned, when its locals are gone.
struct ReadDoneArg {
  Ps2FileHandle* handle;
  void* reply;
};

// The members overlay each other, so after a call only the one belonging to that command has
// meaning. SIF transfers move 16-byte units, hence the alignment; the 272 bytes are 17 of them.
union alignas(16) Reply {
  FileInfoReturn fileInfo;
  DataLoadReturn load;
  FileCloseReturn close;
  DataWriteReturn write;
  DirectoryReturn directory;
  DirectoryReadReturn directoryRead;
  u32 word;
  u8 bytes[sizeof(DirectoryReadReturn)];
};
static_assert(sizeof(Reply) == 272, "the directory read fills the reply buffer");

// s_fileRequest serves both opening and deleting a file, and s_nameRequest serves opening,
// creating and deleting a directory.
alignas(16) FileInfoParam s_fileRequest;
alignas(16) DataLoadParam s_loadRequest;
alignas(16) FileCloseParam s_closeRequest;
alignas(16) DataWriteParam s_writeRequest;
alignas(16) DirectoryNameParam s_nameRequest;
alignas(16) DirectoryFdParam s_fdRequest;
Reply s_reply;
ReadDoneArg s_readArg;
DiscwellClient s_instance;

// Whether a path fits a request's name field of `field` bytes with its
// terminator; a longer one is refused and told with the field's limit.
bool pathFits(const char* path, size_t field) {
  const size_t n = std::strlen(path);
  // Strictly less, because the terminator needs a byte too: a 64-byte field takes 63 characters
  // and refuses 64.
  if (n < field) return true;
  Utils::Log::writeNamed(nullptr, Utils::LOG_ERROR, "file", -3, __FILE__, __LINE__,
                         "cannot send %s to the disc server: the path is %u bytes long, its request holds at most %u",
                         path, unsigned(n), unsigned(field - 1));
  return false;
}

// Copies a path into a fixed field; false (and nothing copied) when it
// does not fit with its terminator.
template <size_t N>
bool copyPath(char (&field)[N], const char* path) {
  // N comes from the array's own type, so the limit follows the field's declared size. Null is
  // refused before strlen could read it.
  if (!path || !pathFits(path, N)) return false;
  std::memcpy(field, path, std::strlen(path) + 1);
  return true;
}

// Compares the first seven characters, case included. The path must not be null.
bool isDiscPath(const char* path) { return std::strncmp(path, "cdrom0:", 7) == 0; }

}  // namespace

DiscwellClient* DiscwellClient::instance() { return &s_instance; }

// Mode 0 makes the call wait for the answer, which lands in s_reply; replySize must not exceed
// that buffer. The result only tells whether the call went through. The server's verdict is in the
// reply, which callers clear beforehand so that an old answer cannot pass for a new one.
bool DiscwellClient::callServer(int command, const void* request, int requestSize, int replySize) {
  return sceSifCallRpc(&s_client, command, 0, request, requestSize, &s_reply, replySize, nullptr, nullptr) >= 0;
}

// A nonzero status means the last call is still running. Idle lasts only until the next call is
// issued, so callers fill the shared buffers after this returns, not before.
bool DiscwellClient::waitIdle(bool wait) {
  while (sceSifCheckStatRpc(&s_client)) {
    if (!wait) return false;
    sysYieldIfPreempted();
  }
  return true;
}

bool DiscwellClient::open(const char* path, int mode, Ps2FileHandle* handle) {
  if (!handle || handle->deviceKind() == SYS_DEVICE_OTHER) return false;
  // Set before anything can fail, so that close and write refuse a handle whose open did not
  // succeed.
  handle->setServerHandle(-1);
  waitIdle(true);
  s_reply.fileInfo.ok = 0;
  if (!copyPath(s_fileRequest.filename, path)) return false;
  s_fileRequest.mediaType = u32(handle->deviceKind());
  s_fileRequest.flags = mode;
  if (!callServer(CMD_FILE_INFO, &s_fileRequest, int(sizeof s_fileRequest), int(sizeof(FileInfoReturn))) ||
      s_reply.fileInfo.ok == 0)
    return false;
  handle->setSize(s_reply.fileInfo.size);
  // The reply's lsn doubles as the server handle: readAsync sends it back as the lsn, close and
  // write as the fd.
  handle->setServerHandle(int(s_reply.fileInfo.lsn));
  handle->setDiscId(s_reply.fileInfo.discId);
  return true;
}

bool DiscwellClient::close(Ps2FileHandle* handle) {
  if (!handle || handle->serverHandle() == -1) return false;
  // These device kinds succeed without a call to the server.
  if (handle->deviceKind() >= SYS_DEVICE_CD) return true;
  waitIdle(true);
  std::memset(&s_reply, 0, sizeof(FileCloseReturn));
  s_closeRequest.fd = u32(handle->serverHandle());
  s_closeRequest.mediaType = u32(handle->deviceKind());
  if (!callServer(CMD_CLOSE, &s_closeRequest, int(sizeof s_closeRequest), int(sizeof(FileCloseReturn))))
    return false;
  // Read as signed, so a negative answer counts as failure just as 0 does.
  return s32(s_reply.close.ok) > 0;
}

// True means only that the request was sent. A failed send reports -1 through completeRead as
// well, but a handle refused at the top gets no completion.
bool DiscwellClient::readAsync(void* destination, u32 bytes, Ps2FileHandle* handle) {
  if (!handle || handle->deviceKind() == SYS_DEVICE_OTHER) return false;
  // The data cache needs no invalidation on the host: the IOP writes the
  // same memory the EE reads.
  waitIdle(true);
  s_loadRequest.lsn = u32(handle->serverHandle());
  // Bytes become sectors here: a start of 10 * kSectorSize and a length of 2 * kSectorSize give
  // offset 10 and count 2. The division drops any remainder.
  s_loadRequest.offset = handle->sectorStart() / kSectorSize;
  s_loadRequest.sCount = bytes / kSectorSize;
  s_loadRequest.eeDestAddr = eeAddress(destination);
  s_loadRequest.mediaType = u32(handle->deviceKind());
  s_loadRequest.discId = handle->discId();
  s_readArg.handle = handle;
  s_readArg.reply = &s_reply;
  if (sceSifCallRpc(&s_client, CMD_LOAD, SIF_RPC_M_NOWAIT, &s_loadRequest, int(sizeof s_loadRequest), &s_reply,
                    int(sizeof(DataLoadReturn)), readDone, &s_readArg) < 0) {
    handle->completeRead(-1);
    return false;
  }
  return true;
}

// Runs at the EE's next cooperative point after the server answered.
void DiscwellClient::readDone(void* param) {
  const ReadDoneArg* arg = static_cast<const ReadDoneArg*>(param);
  const DataLoadReturn* reply = static_cast<const DataLoadReturn*>(arg->reply);
  arg->handle->completeRead(reply->ok ? s32(reply->bytesRead) : -1);
}

// Sends the data in chunks, waiting for each answer. With 1,024-byte chunks, 2,500 bytes go as
// 1,024, 1,024 and 452; if the last one fails, the result is 2,048. A count below 1 is returned
// unchanged without a call.
s32 DiscwellClient::write(const void* source, s32 n, Ps2FileHandle* handle) {
  if (!handle || handle->deviceKind() >= SYS_DEVICE_CD || handle->serverHandle() == -1) return 0;
  if (n < 1) return n;
  handle->setWriteError(0);
  waitIdle(true);
  s_writeRequest.fd = handle->serverHandle();
  s_writeRequest.offset = s32(handle->position());
  const u8* from = static_cast<const u8*>(source);
  s32 done = 0;
  while (done < n) {
    const s32 count = n - done < kWriteChunk ? n - done : kWriteChunk;
    waitIdle(true);
    std::memcpy(s_writeRequest.data, from + done, size_t(count));
    s_writeRequest.bytes = count;
    // Without this a failed call would leave the previous chunk's count in place.
    std::memset(&s_reply, 0, sizeof(DataWriteReturn));
    if (!callServer(CMD_WRITE, &s_writeRequest, int(sizeof s_writeRequest), int(sizeof(DataWriteReturn))) ||
        s_reply.write.bytesWritten != count) {
      // A negative answer is the host's error: why the write stopped.
      if (s_reply.write.bytesWritten < 0) handle->setWriteError(-s_reply.write.bytesWritten);
      // A chunk written only in part is not counted.
      return done;
    }
    done += count;
    // Only the request's offset advances; the handle's own position is not moved here.
    s_writeRequest.offset += count;
  }
  return n;
}

bool DiscwellClient::remove(const char* path) {
  waitIdle(true);
  // This command answers with a plain word at the start of the buffer, and the 16 bytes cleared
  // here are the 16 requested below.
  std::memset(&s_reply, 0, sizeof(u32) * 4);
  if (!copyPath(s_fileRequest.filename, path)) return false;
  return callServer(CMD_DELETE, &s_fileRequest, int(sizeof s_fileRequest), 16) && s32(s_reply.word) > 0;
}

// Opens the directory and fetches its first entry. True means that the directory was opened: when
// the server has no entry to give, the result is still true and the record's path is empty.
bool DiscwellClient::findFirst(const char* path, SysFindRecord* record) {
  if (!path || !record) return false;
  waitIdle(true);
  s_reply.directory.fd = -1;
  s_reply.directory.ok = 0;
  if (!copyPath(s_nameRequest.path, path)) return false;
  if (!callServer(CMD_DIR_OPEN, &s_nameRequest, int(sizeof s_nameRequest), int(sizeof(DirectoryReturn))))
    return false;
  record->client = instance();
  if (s_reply.directory.ok == 0) {
    // 0 marks a record with no open directory, on which findNext and findClose return without
    // calling the server.
    record->handle = 0;
    record->path[0] = 0;
    return false;
  }
  record->directory = path;
  // Stored plus one: the server's first descriptor is 0.
  record->handle = u64(u32(s_reply.directory.fd)) + 1;
  // Needs the directory and handle set above: findNext reads by the handle and puts the directory
  // in front of the entry's name.
  findNext(record);
  return true;
}

bool DiscwellClient::findNext(SysFindRecord* record) {
  if (!record) return false;
  if (record->handle == 0) {
    record->path[0] = 0;
    return false;
  }
  waitIdle(true);
  s_reply.directoryRead.ok = 0;
  // Undoes the shift made in findFirst: a stored 1 is descriptor 0.
  s_fdRequest.fd = s32(record->handle - 1);
  if (!callServer(CMD_DIR_READ, &s_fdRequest, int(sizeof s_fdRequest), int(sizeof(DirectoryReadReturn))))
    return false;
  const DirectoryReadReturn& r = s_reply.directoryRead;
  if (r.ok == 0) {
    record->path[0] = 0;
    record->size = 0;
    return false;
  }
  // The name field need not be terminated.
  size_t nameLength = 0;
  while (nameLength < sizeof r.path && r.path[nameLength]) ++nameLength;
  const char* directory = record->directory.cStr();
  const size_t dirLength = std::strlen(directory);
  // Either slash counts as a separator, so none is added after one.
  const bool separated = dirLength > 0 && (directory[dirLength - 1] == '/' || directory[dirLength - 1] == '\\');
  const size_t total = dirLength + (separated ? 0 : 1) + nameLength;
  // total leaves out the terminator, so an exact fit is refused too. A 10-character directory and
  // a 5-character name make 10 + 1 + 5 = 16 and need 17 bytes.
  if (total >= sizeof record->path) {
    record->path[0] = 0;
    record->size = 0;
    return false;
  }
  char* out = record->path;
  std::memcpy(out, directory, dirLength);
  out += dirLength;
  if (!separated) *out++ = '/';
  std::memcpy(out, r.path, nameLength);
  out[nameLength] = 0;
  record->kind = r.isDir ? SYS_FIND_DIRECTORY : SYS_FIND_FILE;
  record->size = u32(r.size);
  return true;
}

bool DiscwellClient::findClose(SysFindRecord* record) {
  if (!record || record->handle == 0) return false;
  waitIdle(true);
  s_reply.directory.ok = 0;
  s_fdRequest.fd = s32(record->handle - 1);
  const bool called =
      callServer(CMD_DIR_CLOSE, &s_fdRequest, int(sizeof s_fdRequest), int(sizeof(DirectoryReturn)));
  // Cleared whether or not the call succeeded, so a second close returns false without reaching
  // the server.
  record->handle = 0;
  return called && s_reply.directory.ok > 0;
}

namespace {

// Null is tested first because the other two checks read the string. Disc paths are refused here
// without a call.
bool directoryPathAllowed(const char* path) {
  return path && !isDiscPath(path) && pathFits(path, sizeof(DirectoryNameParam::path));
}

}  // namespace

bool DiscwellClient::makeDirectory(const char* path) {
  if (!directoryPathAllowed(path)) return false;
  waitIdle(true);
  s_reply.directory.ok = 0;
  // The result can be ignored: directoryPathAllowed has already checked the path for null and
  // against this same field's size.
  copyPath(s_nameRequest.path, path);
  return callServer(CMD_DIR_CREATE, &s_nameRequest, int(sizeof s_nameRequest), int(sizeof(DirectoryReturn))) &&
         s_reply.directory.ok > 0;
}

bool DiscwellClient::removeDirectory(const char* path) {
  if (!directoryPathAllowed(path)) return false;
  waitIdle(true);
  s_reply.directory.ok = 0;
  // Cannot fail here, for the same reason as in makeDirectory.
  copyPath(s_nameRequest.path, path);
  return callServer(CMD_DIR_DELETE, &s_nameRequest, int(sizeof s_nameRequest), int(sizeof(DirectoryReturn))) &&
         s_reply.directory.ok > 0;
}
