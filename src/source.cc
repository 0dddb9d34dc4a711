// Byte sources of two kinds: a local file through its OS descriptor, and a
// Tcl channel for a path that no native file backs.

#include "source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

#include "common.h"
#include "lock.h"

namespace {

// Gives callers one set of positioned operations over different byte stores, through a table of
// functions that each source's base points at. The constructors at the end choose the table by
// kind and by whether writing is possible; operations a source lacks are null there, so a caller
// has to test an entry before using it. Each record begins with its base, which lets an operation
// cast the PakvolSource pointer back to its own record. Failed operations return -1, false or null
// and leave an errno value in the failure record. The close entry frees the record and closes the
// underlying handle only if the source owns it.
void PakvolSourceFailIO(Pakvol_Failure* failure, int errnum) {
  Pakvol_FailureSet(failure, PAKVOL_REASON_IO, PAKVOL_NO_PAGE);
  // A zero errnum becomes EIO, so a recorded failure never carries the value that means no error.
  failure->errnum = errnum != 0 ? errnum : EIO;
}

// ---- The local file: every call is a positioned system call on one
// descriptor that nothing else moves, so threads need no lock of their own.

struct PakvolFileSource {
  // Must stay the first member: the operations cast a pointer to it back to the whole record.
  PakvolSource base;
  int fd;
  bool owned;  // closed with the source
};

int PakvolFileFd(PakvolSource* source) { return reinterpret_cast<PakvolFileSource*>(source)->fd; }

Tcl_WideInt PakvolFileSize(PakvolSource* source, Pakvol_Failure* failure) {
  struct stat st;
  if (fstat(PakvolFileFd(source), &st) != 0) {
    PakvolSourceFailIO(failure, errno);
    return -1;
  }
  return static_cast<Tcl_WideInt>(st.st_size);
}

// Loops because pread may deliver less than asked. A count below n therefore means the end of the
// file: with 70 bytes left and n 100, one call gives 70, the next 0, and 70 is returned.
Tcl_WideInt PakvolFileReadAt(PakvolSource* source, Tcl_WideInt offset, unsigned char* buffer,
                             size_t n, Pakvol_Failure* failure) {
  if (offset < 0) {
    PakvolSourceFailIO(failure, EINVAL);
    return -1;
  }
  size_t done = 0;
  while (done < n) {
    ssize_t got = pread(PakvolFileFd(source), buffer + done, n - done,
                        static_cast<off_t>(offset + static_cast<Tcl_WideInt>(done)));
    if (got < 0) {
      // Nothing was transferred, so done is unchanged and the same range is asked for again.
      if (errno == EINTR) continue;
      PakvolSourceFailIO(failure, errno);
      return -1;
    }
    if (got == 0) break;  // the end of the file
    done += static_cast<size_t>(got);
  }
  return static_cast<Tcl_WideInt>(done);
}

// True means all n bytes were written. After false, a leading part may already be in the file, as
// earlier rounds of the loop are not undone.
bool PakvolFileWriteAt(PakvolSource* source, Tcl_WideInt offset, const unsigned char* buffer,
                       size_t n, Pakvol_Failure* failure) {
  if (offset < 0) {
    PakvolSourceFailIO(failure, EINVAL);
    return false;
  }
  size_t done = 0;
  while (done < n) {
    ssize_t put = pwrite(PakvolFileFd(source), buffer + done, n - done,
                         static_cast<off_t>(offset + static_cast<Tcl_WideInt>(done)));
    if (put < 0) {
      if (errno == EINTR) continue;
      PakvolSourceFailIO(failure, errno);
      return false;
    }
    // Without this a call that makes no progress would repeat forever; it is reported as a full
    // device.
    if (put == 0) {
      PakvolSourceFailIO(failure, ENOSPC);
      return false;
    }
    done += static_cast<size_t>(put);
  }
  return true;
}

// Only an interrupted call is repeated; errno is looked at only when rc shows a failure, since
// success does not reset it.
bool PakvolFileTruncate(PakvolSource* source, Tcl_WideInt length, Pakvol_Failure* failure) {
  int rc;
  do {
    rc = ftruncate(PakvolFileFd(source), static_cast<off_t>(length));
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return true;
  PakvolSourceFailIO(failure, errno);
  return false;
}

bool PakvolFileSync(PakvolSource* source, Pakvol_Failure* failure) {
  if (PakvolSyncFd(PakvolFileFd(source))) return true;
  PakvolSourceFailIO(failure, errno);
  return false;
}

void PakvolFilePrefetch(PakvolSource* source, Tcl_WideInt offset, Tcl_WideInt n) {
#ifdef POSIX_FADV_WILLNEED
  // A length of 0 means "to the end of the file" to posix_fadvise, so an empty range must not get
  // through. The call is only a hint and its result is ignored.
  if (offset >= 0 && n > 0) {
    posix_fadvise(PakvolFileFd(source), static_cast<off_t>(offset), static_cast<off_t>(n),
                  POSIX_FADV_WILLNEED);
  }
#else
  (void)source, (void)offset, (void)n;
#endif
}

// Builds the text from device, inode, size and status change time, so replacing or writing the
// file changes it. The nanoseconds are padded to nine digits: 5 ns prints as .000000005. There is
// no failure to fill in, so a failed fstat gives a fixed text.
void PakvolFileIdentity(PakvolSource* source, PakvolSourceIdentity* identity) {
  struct stat st;
  if (fstat(PakvolFileFd(source), &st) != 0) {
    snprintf(identity->text, sizeof identity->text, "file ?");
    return;
  }
  snprintf(identity->text, sizeof identity->text, "file %llu:%llu %lld %lld.%09ld",
           static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino),
           static_cast<long long>(st.st_size), static_cast<long long>(st.st_ctim.tv_sec),
           static_cast<long>(st.st_ctim.tv_nsec));
}

void PakvolFileClose(PakvolSource* source) {
  if (reinterpret_cast<PakvolFileSource*>(source)->owned) close(PakvolFileFd(source));
  PakvolFree(source);
}

// The entries are positional: name, size, read, write, truncate, sync, prefetch, identity,
// descriptor, close. A change to that order has to be made in all five tables here.
const PakvolSourceOps kFileOps = {
    "file",         PakvolFileSize,     PakvolFileReadAt,   PakvolFileWriteAt, PakvolFileTruncate,
    PakvolFileSync, PakvolFilePrefetch, PakvolFileIdentity, PakvolFileFd,      PakvolFileClose};
// A file opened read-only has no write operations.
const PakvolSourceOps kFileReadOps = {
    "file",  PakvolFileSize,     PakvolFileReadAt,   nullptr,      nullptr,
    nullptr, PakvolFilePrefetch, PakvolFileIdentity, PakvolFileFd, PakvolFileClose};

// ---- A writer's journal's view of the last commit: the file's own bytes
// below the offset, a copy of the saved bytes from there to the size.

struct PakvolOverlaySource {
  PakvolFileSource file;  // first: the file kind's calls take it as theirs
  Tcl_WideInt offset;
  Tcl_WideInt size;
  // Its first byte stands for position offset of the view, not for position 0.
  unsigned char* saved;  // size - offset bytes
};

PakvolOverlaySource* PakvolOverlay(PakvolSource* source) {
  return reinterpret_cast<PakvolOverlaySource*>(source);
}

// Fixed at creation, so the view keeps its length when the file below grows or shrinks.
Tcl_WideInt PakvolOverlaySize(PakvolSource* source, Pakvol_Failure*) {
  return PakvolOverlay(source)->size;
}

// Splits a read at the overlay's offset. With offset 100 and size 160, 50 bytes at 80 take 20 from
// the file and 30 from the start of saved; 100 bytes at 120 are cut to 40, all taken from saved +
// 20.
Tcl_WideInt PakvolOverlayReadAt(PakvolSource* source, Tcl_WideInt offset, unsigned char* buffer,
                                size_t n, Pakvol_Failure* failure) {
  PakvolOverlaySource* overlay = PakvolOverlay(source);
  if (offset < 0) {
    PakvolSourceFailIO(failure, EINVAL);
    return -1;
  }
  if (offset >= overlay->size) return 0;
  if (static_cast<Tcl_WideInt>(n) > overlay->size - offset) {
    n = static_cast<size_t>(overlay->size - offset);
  }
  size_t below = 0;
  if (offset < overlay->offset) {
    below = static_cast<size_t>(overlay->offset - offset) < n
                ? static_cast<size_t>(overlay->offset - offset)
                : n;
    Tcl_WideInt got = PakvolFileReadAt(source, offset, buffer, below, failure);
    // When the file ends early, the saved bytes must not follow, or they would land after a gap in
    // buffer that was never filled.
    if (got < 0 || static_cast<size_t>(got) < below) return got;
  }
  if (n > below) {
    std::memcpy(buffer + below,
                overlay->saved + (offset + static_cast<Tcl_WideInt>(below) - overlay->offset),
                n - below);
  }
  return static_cast<Tcl_WideInt>(n);
}

// Appends the offset, so that a view never has the same identity text as the plain file.
void PakvolOverlayIdentity(PakvolSource* source, PakvolSourceIdentity* identity) {
  PakvolFileIdentity(source, identity);
  size_t used = std::strlen(identity->text);
  snprintf(identity->text + used, sizeof identity->text - used, " view %lld",
           static_cast<long long>(PakvolOverlay(source)->offset));
}

// Leaves the descriptor open, since a view only borrows it.
void PakvolOverlayClose(PakvolSource* source) {
  PakvolFree(PakvolOverlay(source)->saved);
  PakvolFree(source);
}

// The descriptor entry hands out the underlying file's descriptor; reading through it directly
// bypasses the saved bytes.
const PakvolSourceOps kOverlayOps = {
    "view",  PakvolOverlaySize, PakvolOverlayReadAt,   nullptr,      nullptr,
    nullptr, nullptr,           PakvolOverlayIdentity, PakvolFileFd, PakvolOverlayClose};

// ---- The Tcl channel: every call positions the channel first. The
// channel's own buffers make a write visible to a later read on it.

struct PakvolChannelSource {
  PakvolSource base;
  Tcl_Channel channel;
  bool owned;  // closed with the source
};

Tcl_Channel PakvolChan(PakvolSource* source) {
  return reinterpret_cast<PakvolChannelSource*>(source)->channel;
}

// Finds the size by seeking to the end and does not restore the position, so whoever lends a
// channel finds it moved.
Tcl_WideInt PakvolChannelSize(PakvolSource* source, Pakvol_Failure* failure) {
  Tcl_WideInt size = Tcl_Seek(PakvolChan(source), 0, SEEK_END);
  if (size < 0) PakvolSourceFailIO(failure, Tcl_GetErrno());
  return size;
}

// Seek and read are two steps on one shared position, unlike pread, so no other use of the channel
// may come between them.
Tcl_WideInt PakvolChannelReadAt(PakvolSource* source, Tcl_WideInt offset, unsigned char* buffer,
                                size_t n, Pakvol_Failure* failure) {
  Tcl_Channel channel = PakvolChan(source);
  if (offset < 0 || Tcl_Seek(channel, offset, SEEK_SET) != offset) {
    PakvolSourceFailIO(failure, offset < 0 ? EINVAL : Tcl_GetErrno());
    return -1;
  }
  size_t done = 0;
  while (done < n) {
    // Capped because Tcl 8 takes the count as an int: 3221225472 bytes go as 2147483647 and then
    // 1073741825.
    size_t part = n - done < static_cast<size_t>(INT_MAX) ? n - done : INT_MAX;
    Tcl_Size got =
        Tcl_Read(channel, reinterpret_cast<char*>(buffer + done), static_cast<Tcl_Size>(part));
    if (got < 0) {
      PakvolSourceFailIO(failure, Tcl_GetErrno());
      return -1;
    }
    done += static_cast<size_t>(got);
    if (static_cast<size_t>(got) < part) break;  // the end of the channel
  }
  return static_cast<Tcl_WideInt>(done);
}

bool PakvolChannelWriteAt(PakvolSource* source, Tcl_WideInt offset, const unsigned char* buffer,
                          size_t n, Pakvol_Failure* failure) {
  Tcl_Channel channel = PakvolChan(source);
  if (offset < 0 || Tcl_Seek(channel, offset, SEEK_SET) != offset) {
    PakvolSourceFailIO(failure, offset < 0 ? EINVAL : Tcl_GetErrno());
    return false;
  }
  size_t done = 0;
  while (done < n) {
    size_t part = n - done < static_cast<size_t>(INT_MAX) ? n - done : INT_MAX;
    // Tcl_Write returns -1 on error, so a single comparison with part catches that as well as a
    // short count.
    if (Tcl_Write(channel, reinterpret_cast<const char*>(buffer + done),
                  static_cast<Tcl_Size>(part)) != static_cast<Tcl_Size>(part)) {
      PakvolSourceFailIO(failure, Tcl_GetErrno());
      return false;
    }
    done += part;
  }
  // Tcl buffers writes: only a flush tells whether they reached the file.
  if (Tcl_Flush(channel) == TCL_OK) return true;
  PakvolSourceFailIO(failure, Tcl_GetErrno());
  return false;
}

bool PakvolChannelTruncate(PakvolSource* source, Tcl_WideInt length, Pakvol_Failure* failure) {
  Tcl_Channel channel = PakvolChan(source);
  // The flush comes first so that writes still buffered reach the file before its length is set.
  if (Tcl_Flush(channel) == TCL_OK && Tcl_TruncateChannel(channel, length) == TCL_OK) return true;
  PakvolSourceFailIO(failure, Tcl_GetErrno());
  return false;
}

bool PakvolChannelSync(PakvolSource* source, Pakvol_Failure* failure) {
  if (PakvolSyncChannel(PakvolChan(source))) return true;
  PakvolSourceFailIO(failure, errno);
  return false;
}

// A size that cannot be had prints as -1, and its failure is cleared because the caller has no way
// to receive it. Asking for the size also moves the channel.
void PakvolChannelIdentity(PakvolSource* source, PakvolSourceIdentity* identity) {
  Pakvol_Failure ignored = PAKVOL_FAILURE_INIT;
  snprintf(identity->text, sizeof identity->text, "channel %s %lld",
           Tcl_GetChannelName(PakvolChan(source)),
           static_cast<long long>(PakvolChannelSize(source, &ignored)));
  Pakvol_FailureClear(&ignored);
}

int PakvolChannelDescriptor(PakvolSource* source) { return PakvolChannelFd(PakvolChan(source)); }

void PakvolChannelClose(PakvolSource* source) {
  if (reinterpret_cast<PakvolChannelSource*>(source)->owned) Tcl_Close(nullptr, PakvolChan(source));
  PakvolFree(source);
}

const PakvolSourceOps kChannelOps = {"channel",
                                     PakvolChannelSize,
                                     PakvolChannelReadAt,
                                     PakvolChannelWriteAt,
                                     PakvolChannelTruncate,
                                     PakvolChannelSync,
                                     nullptr,
                                     PakvolChannelIdentity,
                                     PakvolChannelDescriptor,
                                     PakvolChannelClose};
const PakvolSourceOps kChannelReadOps = {
    "channel", PakvolChannelSize,     PakvolChannelReadAt,     nullptr,           nullptr, nullptr,
    nullptr,   PakvolChannelIdentity, PakvolChannelDescriptor, PakvolChannelClose};

}  // namespace

namespace {

// writable only selects the table; the descriptor must already have been opened to match.
PakvolSource* PakvolNewFileSource(int fd, bool writable, bool owned) {
  PakvolFileSource* source = static_cast<PakvolFileSource*>(PakvolAlloc(sizeof(PakvolFileSource)));
  source->base.ops = writable ? &kFileOps : &kFileReadOps;
  source->fd = fd;
  source->owned = owned;
  return &source->base;
}

PakvolSource* PakvolNewChannelSource(Tcl_Channel channel, bool owned) {
  PakvolChannelSource* source =
      static_cast<PakvolChannelSource*>(PakvolAlloc(sizeof(PakvolChannelSource)));
  // Writability is read from the channel itself, so it cannot disagree with the mode it was opened
  // in.
  source->base.ops = (Tcl_GetChannelMode(channel) & TCL_WRITABLE) ? &kChannelOps : &kChannelReadOps;
  source->channel = channel;
  source->owned = owned;
  return &source->base;
}

}  // namespace

// Opening for writing creates a missing file but keeps the contents of an existing one. O_CLOEXEC
// keeps the descriptor out of programs the process starts.
PakvolSource* PakvolSourceOpenFile(const char* nativePath, bool writable, Pakvol_Failure* failure) {
  int fd;
  do {
    fd = writable ? open(nativePath, O_RDWR | O_CREAT | O_CLOEXEC, 0666)
                  : open(nativePath, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    PakvolSourceFailIO(failure, errno);
    return nullptr;
  }
  return PakvolNewFileSource(fd, writable, true);
}

// The caller still owns the descriptor and must keep it open until the source is closed.
PakvolSource* PakvolSourceBorrowDescriptor(int fd, bool writable) {
  return PakvolNewFileSource(fd, writable, false);
}

PakvolSource* PakvolSourceOpenChannel(Tcl_Obj* path, const char* mode, int permissions,
                                      Pakvol_Failure* failure) {
  Tcl_Channel channel = Tcl_FSOpenFileChannel(nullptr, path, mode, permissions);
  if (channel == nullptr) {
    PakvolSourceFailIO(failure, Tcl_GetErrno());
    return nullptr;
  }
  // Encoding or line-end conversion would change the bytes and their count, so offsets would no
  // longer match the file.
  if (Tcl_SetChannelOption(nullptr, channel, "-encoding", "binary") != TCL_OK ||
      Tcl_SetChannelOption(nullptr, channel, "-translation", "binary") != TCL_OK) {
    // Recorded before Tcl_Close, which may change the error code. The channel is closed here
    // because no source owns it yet.
    PakvolSourceFailIO(failure, Tcl_GetErrno());
    Tcl_Close(nullptr, channel);
    return nullptr;
  }
  return PakvolSourceFromChannel(channel);
}

// The source takes over the channel and closes it. Its options are left as they are, so binary
// mode is up to the caller.
PakvolSource* PakvolSourceFromChannel(Tcl_Channel channel) {
  return PakvolNewChannelSource(channel, true);
}

PakvolSource* PakvolSourceBorrowChannel(Tcl_Channel channel) {
  return PakvolNewChannelSource(channel, false);
}

// Tells the kind by the address of the table; a file or a view gives null.
Tcl_Channel PakvolSourceChannel(PakvolSource* source) {
  return source->ops == &kChannelOps || source->ops == &kChannelReadOps ? PakvolChan(source)
                                                                        : nullptr;
}

// size must not be below offset, as their difference becomes an unsigned length. The saved bytes
// are copied, so the caller may release its own; fd is borrowed and must outlive the view.
PakvolSource* PakvolSourceOverlay(int fd, Tcl_WideInt offset, Tcl_WideInt size,
                                  const unsigned char* saved) {
  PakvolOverlaySource* source =
      static_cast<PakvolOverlaySource*>(PakvolAlloc(sizeof(PakvolOverlaySource)));
  source->file.base.ops = &kOverlayOps;
  source->file.fd = fd;
  source->file.owned = false;
  source->offset = offset;
  source->size = size;
  size_t length = static_cast<size_t>(size - offset);
  source->saved = static_cast<unsigned char*>(PakvolAlloc(length));
  // With nothing saved the pointer may be null, which memcpy does not allow even for zero bytes.
  if (length > 0) std::memcpy(source->saved, saved, length);
  return &source->file.base;
}
