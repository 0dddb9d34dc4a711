// Rollback journal: writing, checking, rolling back, and the reader's view.

#include "journal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include "common.h"
#include "md5.h"

namespace {

const unsigned char kMagic[8] = {'P', 'K', 'V', 'J', 'R', 'N', 'L', '1'};
const int kStateAt = 8;
const int kHeaderSize = 60;
const int kDigestSize = 16;
const int kTrailerSize = 16;
const int kSignatureSize = 7;
// Enough of the bytes before the offset to tell the journal's archive from
// another file of the same name, and little enough to read at every open.
const int kMaxPrefix = 4096;
const unsigned char kComplete = 1;

enum PakvolJournalKind { kJournalAbsent, kJournalIncomplete, kJournalComplete, kJournalBad };

// A journal read into memory, its fields decoded.
struct PakvolJournalData {
  ObjRef bytes;
  Tcl_WideInt offset = 0;
  Tcl_WideInt oldSize = 0;
  Tcl_WideInt committedEnd = 0;
  int prefixLength = 0;
  const unsigned char* prefixDigest = nullptr;
  const unsigned char* saved = nullptr;
  Tcl_WideInt savedLength = 0;
  const char* problem = nullptr;  // why a journal of kind kJournalBad fails
};

Tcl_WideInt PakvolGetWide(const unsigned char* bytes) {
  Tcl_WideInt value = 0;
  Pakvol_Binary2WideInt(bytes, &value, 1);
  return value;
}

bool PakvolSetBinary(Tcl_Channel channel) {
  return Tcl_SetChannelOption(nullptr, channel, "-encoding", "binary") == TCL_OK &&
         Tcl_SetChannelOption(nullptr, channel, "-translation", "binary") == TCL_OK;
}

// Reads `length` bytes at `offset` of the channel into `buffer`; false when
// fewer can be had.
bool PakvolReadAt(Tcl_Channel channel, Tcl_WideInt offset, unsigned char* buffer, int length) {
  if (Tcl_Seek(channel, offset, SEEK_SET) != offset) return false;
  return Tcl_Read(channel, reinterpret_cast<char*>(buffer), length) == length;
}

// The MD5 of the `length` archive bytes that end at `offset`.
bool PakvolPrefixDigest(Tcl_Channel archive, Tcl_WideInt offset, int length, unsigned char* digest) {
  unsigned char buffer[kMaxPrefix];
  if (!PakvolReadAt(archive, offset - length, buffer, length)) return false;
  Pakvol_MD5(buffer, length, digest);
  return true;
}

// Checks the fields and the checksum of a journal's bytes.
PakvolJournalKind PakvolDecodeJournal(PakvolJournalData* data, const unsigned char* signature) {
  Tcl_Size length = 0;
  const unsigned char* bytes = PakvolGetBytes(nullptr, data->bytes.get(), &length);
  if (bytes == nullptr || length < kHeaderSize || bytes[kStateAt] != kComplete) return kJournalIncomplete;
  data->problem = "it is damaged";
  if (std::memcmp(bytes, kMagic, sizeof(kMagic)) != 0) return kJournalBad;
  data->offset = PakvolGetWide(bytes + 16);
  data->oldSize = PakvolGetWide(bytes + 24);
  data->committedEnd = PakvolGetWide(bytes + 32);
  Pakvol_Binary2Int(bytes + 40, &data->prefixLength, 1);
  data->prefixDigest = bytes + 44;
  data->saved = bytes + kHeaderSize;
  data->savedLength = data->oldSize - data->offset;
  if (data->offset < 0 || data->savedLength < 0 || data->prefixLength < 0 ||
      data->prefixLength > kMaxPrefix || data->prefixLength > data->offset ||
      data->savedLength != static_cast<Tcl_WideInt>(length) - kHeaderSize - kDigestSize) {
    return kJournalBad;
  }
  unsigned char digest[kDigestSize];
  Pakvol_MD5(bytes + 16, length - 16 - kDigestSize, digest);
  if (std::memcmp(digest, bytes + length - kDigestSize, kDigestSize) != 0) return kJournalBad;
  if (data->committedEnd == 0) return kJournalComplete;
  // The saved bytes must begin with the tables of the archive that ends at
  // committedEnd, as its trailer tells.
  data->problem = "its saved bytes are not the tables of an archive";
  Tcl_WideInt trailerAt = data->committedEnd - kTrailerSize - data->offset;
  if (trailerAt < 0 || data->committedEnd > data->oldSize) return kJournalBad;
  const unsigned char* trailer = data->saved + trailerAt;
  if (std::memcmp(trailer + 9, signature, kSignatureSize) != 0) return kJournalBad;
  int counts[2];
  Pakvol_Binary2Int(trailer, counts, 2);
  Tcl_WideInt tableStart = data->committedEnd - kTrailerSize - static_cast<Tcl_WideInt>(counts[0]) -
                           (kDigestSize + 4) * static_cast<Tcl_WideInt>(counts[1]);
  if (counts[0] < 0 || counts[1] < 0 || tableStart != data->offset) return kJournalBad;
  return kJournalComplete;
}

// Reads and checks the journal of `archivePath`, and checks that it belongs
// to the archive open on `archive`: the file is at least as long as the
// offset, and its bytes before the offset are those the journal describes.
PakvolJournalKind PakvolLoadJournal(Tcl_Obj* archivePath, Tcl_Channel archive,
                                    const unsigned char* signature, PakvolJournalData* data) {
  ObjRef path(PakvolJournalPath(archivePath));
  // Asked first: a Tcl-level filesystem may fail the open of a missing file
  // with an error of its own.
  if (Tcl_FSAccess(path.get(), F_OK) != 0) return kJournalAbsent;
  Tcl_Channel channel = Tcl_FSOpenFileChannel(nullptr, path.get(), "r", 0);
  if (channel == nullptr) {
    if (Tcl_GetErrno() == ENOENT) return kJournalAbsent;
    data->problem = "it cannot be read";
    return kJournalBad;
  }
  Tcl_WideInt size = PakvolSetBinary(channel) ? Tcl_Seek(channel, 0, SEEK_END) : -1;
  bool ok = size >= 0 && size <= INT_MAX;
  if (ok) {
    data->bytes = ObjRef(Tcl_NewByteArrayObj(nullptr, 0));
    int length = static_cast<int>(size);
    unsigned char* bytes = Tcl_SetByteArrayLength(data->bytes.get(), length);
    ok = length == 0 || PakvolReadAt(channel, 0, bytes, length);
  }
  Tcl_Close(nullptr, channel);
  if (!ok) {
    data->problem = "it cannot be read";
    return kJournalBad;
  }
  PakvolJournalKind kind = PakvolDecodeJournal(data, signature);
  if (kind != kJournalComplete) return kind;
  data->problem = "it belongs to another file";
  Tcl_WideInt fileSize = Tcl_Seek(archive, 0, SEEK_END);
  unsigned char digest[kDigestSize];
  if (fileSize < data->offset ||
      !PakvolPrefixDigest(archive, data->offset, data->prefixLength, digest) ||
      std::memcmp(digest, data->prefixDigest, kDigestSize) != 0) {
    return kJournalBad;
  }
  return kJournalComplete;
}

void PakvolJournalFailure(PakvolOpenStatus* status, const char* problem) {
  status->Set(kOpenJournal);
  status->detail = problem;
}

bool PakvolIOFailure(PakvolOpenStatus* status) {
  status->Set(kOpenIO, Tcl_GetErrno() != 0 ? Tcl_GetErrno() : EIO);
  return false;
}

// Removes the journal file, if any; false when it is there and stays.
bool PakvolRemoveJournal(Tcl_Obj* archivePath) {
  ObjRef path(PakvolJournalPath(archivePath));
  if (Tcl_FSDeleteFile(path.get()) == TCL_OK) return true;
  return Tcl_GetErrno() == ENOENT;
}

// Writes the journal bytes under the journal's name, complete and synced.
bool PakvolWriteJournalFile(Tcl_Obj* archivePath, Tcl_Obj* journal, PakvolOpenStatus* status) {
  ObjRef path(PakvolJournalPath(archivePath));
  Tcl_Size length = 0;
  const unsigned char* bytes = PakvolGetBytes(nullptr, journal, &length);
  // 0600: the saved tables and index name everything the archive holds.
  Tcl_Channel channel = Tcl_FSOpenFileChannel(nullptr, path.get(), "RDWR CREAT TRUNC", 0600);
  if (channel == nullptr) return PakvolIOFailure(status);
  bool ok = bytes != nullptr && PakvolSetBinary(channel) &&
            Tcl_Write(channel, reinterpret_cast<const char*>(bytes), length) == length &&
            PakvolSyncChannel(channel);
  // Marked complete only once everything before the mark is on the disk.
  const char complete = static_cast<char>(kComplete);
  ok = ok && Tcl_Seek(channel, kStateAt, SEEK_SET) == kStateAt &&
       Tcl_Write(channel, &complete, 1) == 1 && PakvolSyncChannel(channel);
  if (!ok) PakvolIOFailure(status);
  if (Tcl_Close(nullptr, channel) != TCL_OK && ok) ok = PakvolIOFailure(status);
  if (ok && !PakvolSyncFolderOf(path.get())) ok = PakvolIOFailure(status);
  return ok;
}

// ---------------------------------------------------------------------------
// The reader's view: a read-only channel over the archive below the offset
// and the saved bytes above it.

struct PakvolView {
  Tcl_Channel base;
  Tcl_WideInt offset;
  Tcl_WideInt size;
  Tcl_WideInt position;
  Tcl_WideInt basePosition;  // where the base channel stands, -1 unknown
  Tcl_Obj* journal;          // one reference: the saved bytes live in it
  const unsigned char* saved;
};

int PakvolViewClose(ClientData instance, Tcl_Interp*) {
  PakvolView* view = static_cast<PakvolView*>(instance);
  int code = Tcl_Close(nullptr, view->base) == TCL_OK ? 0 : EIO;
  Tcl_DecrRefCount(view->journal);
  PakvolFree(view);
  return code;
}

int PakvolViewInput(ClientData instance, char* buf, int toRead, int* errorCodePtr) {
  PakvolView* view = static_cast<PakvolView*>(instance);
  Tcl_WideInt left = view->size - view->position;
  if (left <= 0 || toRead <= 0) return 0;
  int n = left < toRead ? static_cast<int>(left) : toRead;
  if (view->position >= view->offset) {
    std::memcpy(buf, view->saved + (view->position - view->offset), n);
    view->position += n;
    return n;
  }
  if (view->offset - view->position < n) n = static_cast<int>(view->offset - view->position);
  if (view->basePosition != view->position &&
      Tcl_Seek(view->base, view->position, SEEK_SET) != view->position) {
    view->basePosition = -1;
    *errorCodePtr = Tcl_GetErrno() != 0 ? Tcl_GetErrno() : EIO;
    return -1;
  }
  int got = Tcl_Read(view->base, buf, n);
  if (got < 0) {
    view->basePosition = -1;
    *errorCodePtr = Tcl_GetErrno() != 0 ? Tcl_GetErrno() : EIO;
    return -1;
  }
  view->position += got;
  view->basePosition = view->position;
  return got;
}

int PakvolViewOutput(ClientData, const char*, int, int* errorCodePtr) {
  *errorCodePtr = EBADF;
  return -1;
}

Tcl_WideInt PakvolViewWideSeek(ClientData instance, Tcl_WideInt offset, int mode,
                               int* errorCodePtr) {
  PakvolView* view = static_cast<PakvolView*>(instance);
  Tcl_WideInt target = offset;
  if (mode == SEEK_CUR) target = view->position + offset;
  if (mode == SEEK_END) target = view->size + offset;
  if (target < 0) {
    *errorCodePtr = EINVAL;
    return -1;
  }
  view->position = target;
  return target;
}

#if TCL_MAJOR_VERSION <= 8
int PakvolViewSeek(ClientData instance, long offset, int mode, int* errorCodePtr) {
  return static_cast<int>(PakvolViewWideSeek(instance, offset, mode, errorCodePtr));
}
#endif

void PakvolViewWatch(ClientData, int) {}

int PakvolViewClose2(ClientData instance, Tcl_Interp* interp, int flags) {
  // Read-only: there is no half to close on its own.
  if ((flags & (TCL_CLOSE_READ | TCL_CLOSE_WRITE)) != 0) return EINVAL;
  return PakvolViewClose(instance, interp);
}

// Version 5, as the reader channel's type, which Tcl 9 requires.
const Tcl_ChannelType kViewType = {
    const_cast<char*>("pakvoljournalview"),  // typeName
    TCL_CHANNEL_VERSION_5,                   // version
    TCL_CLOSE2PROC,                          // closeProc: close2Proc closes
    PakvolViewInput,                         // inputProc
    PakvolViewOutput,                        // outputProc: never writes
#if TCL_MAJOR_VERSION > 8
    nullptr,                                 // seekProc: not used by Tcl 9
#else
    PakvolViewSeek,                          // seekProc: for cores without wideSeekProc
#endif
    nullptr,                                 // setOptionProc: only Tcl's generic options
    nullptr,                                 // getOptionProc
    PakvolViewWatch,                         // watchProc: reads never wait
    nullptr,                                 // getHandleProc: no OS handle of its own
    PakvolViewClose2,                        // close2Proc: closes the archive's channel too
    nullptr,                                 // blockModeProc
    nullptr,                                 // flushProc
    nullptr,                                 // handlerProc
    PakvolViewWideSeek,                      // wideSeekProc
    nullptr,                                 // threadActionProc
    nullptr,                                 // truncateProc
};

// Numbers the views of the process, so that their channel names differ.
int viewCounter = 0;

}  // namespace

Tcl_Obj* PakvolJournalPath(Tcl_Obj* archivePath) {
  // Beside the file itself, whatever links lead to it, so that every
  // process that names the archive by another path finds the same journal.
  const char* native = static_cast<const char*>(Tcl_FSGetNativePath(archivePath));
  char resolved[PATH_MAX];
  Tcl_Obj* path = nullptr;
  if (native != nullptr && realpath(native, resolved) != nullptr) {
    Tcl_DString utf;
    Tcl_ExternalToUtfDString(nullptr, resolved, -1, &utf);
    path = Tcl_NewStringObj(Tcl_DStringValue(&utf), Tcl_DStringLength(&utf));
    Tcl_DStringFree(&utf);
  } else {
    path = Tcl_DuplicateObj(archivePath);
  }
  Tcl_AppendToObj(path, "-journal", -1);
  return path;
}

bool PakvolJournalApplies(Tcl_Channel archive) {
#ifdef PAKVOL_NO_DURABILITY
  // The benchmark build that measures what the journal costs.
  (void)archive;
  return false;
#endif
  int fd = PakvolChannelFd(archive);
  struct stat st;
  if (fd < 0) return true;
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

bool PakvolJournalBegin(Tcl_Channel archive, Tcl_Obj* archivePath, Tcl_WideInt offset,
                        Tcl_WideInt committedEnd, PakvolOpenStatus* status) {
  if (!PakvolJournalApplies(archive)) return true;
  Tcl_WideInt size = Tcl_Seek(archive, 0, SEEK_END);
  if (size < 0) return PakvolIOFailure(status);
  Tcl_WideInt saved = size - offset;
  if (saved < 0 || saved > INT_MAX - kHeaderSize - kDigestSize) {
    status->Set(kOpenIO, EFBIG);
    return false;
  }
  int length = kHeaderSize + static_cast<int>(saved) + kDigestSize;
  ObjRef journal(Tcl_NewByteArrayObj(nullptr, 0));
  unsigned char* bytes = Tcl_SetByteArrayLength(journal.get(), length);
  std::memset(bytes, 0, kHeaderSize);
  std::memcpy(bytes, kMagic, sizeof(kMagic));
  Tcl_WideInt fields[3] = {offset, size, committedEnd};
  Pakvol_WideInt2Binary(fields, bytes + 16, 3);
  int prefix = offset < kMaxPrefix ? static_cast<int>(offset) : kMaxPrefix;
  Pakvol_Int2Binary(&prefix, bytes + 40, 1);
  if (!PakvolPrefixDigest(archive, offset, prefix, bytes + 44) ||
      (saved > 0 && !PakvolReadAt(archive, offset, bytes + kHeaderSize, static_cast<int>(saved)))) {
    return PakvolIOFailure(status);
  }
  Pakvol_MD5(bytes + 16, length - 16 - kDigestSize, bytes + length - kDigestSize);
  if (PakvolWriteJournalFile(archivePath, journal.get(), status)) return true;
  PakvolRemoveJournal(archivePath);
  return false;
}

bool PakvolJournalEnd(Tcl_Obj* archivePath, PakvolOpenStatus* status) {
  ObjRef path(PakvolJournalPath(archivePath));
  if (!PakvolRemoveJournal(archivePath) || !PakvolSyncFolderOf(path.get())) {
    return PakvolIOFailure(status);
  }
  return true;
}

bool PakvolJournalRecover(Tcl_Channel archive, Tcl_Obj* archivePath,
                          const unsigned char* signature, PakvolOpenStatus* status) {
  if (!PakvolJournalApplies(archive)) return true;
  PakvolJournalData data;
  switch (PakvolLoadJournal(archivePath, archive, signature, &data)) {
    case kJournalAbsent:
      return true;
    case kJournalIncomplete:
      // Never completed: its writer had not touched the archive yet.
      if (PakvolRemoveJournal(archivePath)) return true;
      return PakvolIOFailure(status);
    case kJournalBad:
      PakvolJournalFailure(status, data.problem);
      return false;
    case kJournalComplete:
      break;
  }
  int saved = static_cast<int>(data.savedLength);
  bool ok = Tcl_Seek(archive, data.offset, SEEK_SET) == data.offset &&
            Tcl_Write(archive, reinterpret_cast<const char*>(data.saved), saved) == saved &&
            Tcl_Flush(archive) == TCL_OK &&
            Tcl_TruncateChannel(archive, data.oldSize) == TCL_OK && PakvolSyncChannel(archive);
  // The journal goes only once the archive is back on the disk; a failure
  // here leaves it for the next writer.
  if (!ok) return PakvolIOFailure(status);
  return PakvolJournalEnd(archivePath, status);
}

Tcl_Channel PakvolJournalView(Tcl_Channel archive, Tcl_Obj* archivePath,
                              const unsigned char* signature, bool* found,
                              PakvolOpenStatus* status) {
  *found = false;
  if (!PakvolJournalApplies(archive)) return nullptr;
  PakvolJournalData data;
  PakvolJournalKind kind = PakvolLoadJournal(archivePath, archive, signature, &data);
  *found = kind == kJournalComplete || kind == kJournalBad;
  if (kind == kJournalBad) PakvolJournalFailure(status, data.problem);
  if (kind != kJournalComplete) return nullptr;
  PakvolView* view = static_cast<PakvolView*>(PakvolAlloc(sizeof(PakvolView)));
  view->base = archive;
  view->offset = data.offset;
  view->size = data.oldSize;
  view->position = 0;
  view->basePosition = -1;
  view->journal = data.bytes.get();
  Tcl_IncrRefCount(view->journal);  // for the view; released at its close
  view->saved = data.saved;
  char name[48];
  std::snprintf(name, sizeof(name), "pakvoljournalview%d", ++viewCounter);
  Tcl_Channel channel = Tcl_CreateChannel(&kViewType, name, view, TCL_READABLE);
  PakvolSetBinary(channel);
  return channel;
}

bool PakvolJournalIsView(Tcl_Channel channel) {
  return Tcl_GetChannelType(channel) == &kViewType;
}

bool PakvolJournalPresent(Tcl_Obj* archivePath) {
  ObjRef path(PakvolJournalPath(archivePath));
  if (Tcl_FSAccess(path.get(), F_OK) != 0) return false;
  Tcl_Channel channel = Tcl_FSOpenFileChannel(nullptr, path.get(), "r", 0);
  if (channel == nullptr) return false;
  char head[kStateAt + 1];
  bool complete = PakvolSetBinary(channel) && Tcl_Read(channel, head, sizeof(head)) == sizeof(head) &&
                  head[kStateAt] == static_cast<char>(kComplete);
  Tcl_Close(nullptr, channel);
  return complete;
}

PakvolFileStamp PakvolStampOf(Tcl_Channel channel, Tcl_Obj* path) {
  PakvolFileStamp stamp;
  int fd = PakvolChannelFd(channel);
  struct stat st;
  if (fd >= 0 && fstat(fd, &st) == 0) {
    stamp.size = st.st_size;
    stamp.modified = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    stamp.changed = static_cast<long long>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec;
    return stamp;
  }
  Tcl_StatBuf* buf = Tcl_AllocStatBuf();
  if (Tcl_FSStat(path, buf) == 0) {
    stamp.size = static_cast<Tcl_WideInt>(buf->st_size);
    stamp.modified = static_cast<long long>(buf->st_mtime);
    stamp.changed = static_cast<long long>(buf->st_ctime);
  }
  ckfree(reinterpret_cast<char*>(buf));
  return stamp;
}
