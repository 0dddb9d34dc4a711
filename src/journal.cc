// Rollback journal: writing, checking, rolling back, and the reader's view.

#include "journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common.h"
#include "format.h"
#include "md5.h"

namespace {

// Two formats: journals of this version, which record the archive's
// identity and the first bytes of the session, and those of the version
// before, which are still rolled back when they pass every check they allow.
// The layouts (format.h), by their short names here.
constexpr const auto& kMagic = kPakvolJournalMagic;
constexpr const auto& kMagicV1 = kPakvolJournalMagicV1;
const int kStateAt = kPakvolJournalStateAt;
const int kHeaderSize = kPakvolJournalHeaderSize;
const int kHeaderSizeV1 = kPakvolJournalHeaderSizeV1;
const int kDigestSize = kPakvolDigestBytes;
const int kTrailerSize = kPakvolTrailerSize;
const int kSignatureSize = kPakvolSignatureSize;
// Enough of the bytes before the offset to tell the journal's archive from
// another file of the same name, and little enough to read at every open.
const int kMaxPrefix = 4096;
// The session's first bytes that a journal keeps: what its archive must
// hold at the offset, whole or torn, for the journal to be its.
const int kMaxFirst = 64;
// How many a journal without a prefix must have to be applied.
const int kMinFirstAtStart = 16;
const unsigned char kComplete = kPakvolJournalComplete;
constexpr const auto& kMarker = kPakvolJournalMarker;

// Why a journal is not applied (journal.h).
const char kDamaged[] = "it is damaged";
const char kNotTables[] = "its saved bytes are not the tables of an archive";
const char kForeign[] = "it belongs to another file";
const char kUnreadable[] = "it cannot be read";
const char kIrregular[] = "it is not a regular file";
const char kUnproven[] = "it cannot be shown to belong to this file";
const char kMissing[] = "it is missing, and the archive holds a session's writes";
const char kLater[] = "it was written after the archive's last change";
const char kCutShort[] = "it is cut short";
const char kCutWritten[] = "it is cut short and the archive shows a session's writes";

enum PakvolJournalKind { kJournalAbsent, kJournalIncomplete, kJournalComplete, kJournalBad };

// A journal's fields, decoded from its header; the saved bytes are read
// only once the header fits the file.
struct PakvolJournalData {
  ObjRef bytes;  // the whole journal, once read
  int version = 2;
  int headerSize = kHeaderSize;
  Tcl_WideInt offset = 0;
  Tcl_WideInt oldSize = 0;
  Tcl_WideInt committedEnd = 0;
  int prefixLength = 0;
  unsigned char prefixDigest[kDigestSize];
  Tcl_WideInt device = 0;
  Tcl_WideInt inode = 0;
  int firstLength = 0;
  unsigned char first[kMaxFirst];
  const unsigned char* saved = nullptr;
  Tcl_WideInt savedLength = 0;
  ObjRef path;                    // where it was found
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
  if (length == 0) return true;
  if (Tcl_Seek(channel, offset, SEEK_SET) != offset) return false;
  return Tcl_Read(channel, reinterpret_cast<char*>(buffer), length) == length;
}

// The MD5 of the `length` archive bytes that end at `offset`.
bool PakvolPrefixDigest(Tcl_Channel archive, Tcl_WideInt offset, int length,
                        unsigned char* digest) {
  unsigned char buffer[kMaxPrefix];
  if (!PakvolReadAt(archive, offset - length, buffer, length)) return false;
  Pakvol_MD5(buffer, length, digest);
  return true;
}

int PakvolPrefixLengthAt(Tcl_WideInt offset) {
  return offset < kMaxPrefix ? static_cast<int>(offset) : kMaxPrefix;
}

// The archive's identity (device, inode); zeros for a file without an OS
// handle, whose identity cannot be had.
void PakvolIdentityOf(Tcl_Channel archive, Tcl_WideInt* device, Tcl_WideInt* inode) {
  int fd = PakvolChannelFd(archive);
  struct stat st;
  *device = *inode = 0;
  if (fd >= 0 && fstat(fd, &st) == 0) {
    *device = static_cast<Tcl_WideInt>(st.st_dev);
    *inode = static_cast<Tcl_WideInt>(st.st_ino);
  }
}

// ---------------------------------------------------------------------------
// The journal file: opened natively when its path is native (never through a
// link, never a FIFO or a device), through Tcl's filesystem otherwise.

struct PakvolJournalFile {
  int fd = -1;
  Tcl_Channel channel = nullptr;
  Tcl_WideInt size = 0;
  long long changed = -1;  // its inode's last change, in ns; -1 unknown
};

long long PakvolModifiedNs(const struct stat& st) {
  return static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

long long PakvolChangedNs(const struct stat& st) {
  return static_cast<long long>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec;
}

enum PakvolOpenResult { kFileOpen, kFileAbsent, kFileUnreadable, kFileIrregular };

PakvolOpenResult PakvolOpenJournalFile(Tcl_Obj* path, PakvolJournalFile* file) {
  const char* native = static_cast<const char*>(Tcl_FSGetNativePath(path));
  if (native != nullptr) {
    // Non-blocking, so that a FIFO put there cannot stall the open.
    file->fd = open(native, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (file->fd < 0) {
      if (errno == ENOENT) return kFileAbsent;
      return errno == ELOOP ? kFileIrregular : kFileUnreadable;
    }
    struct stat st;
    if (fstat(file->fd, &st) != 0) return kFileUnreadable;
    if (!S_ISREG(st.st_mode)) return kFileIrregular;
    // Removed since it was opened (its session committed): gone, and its
    // change time is that of the removal.
    if (st.st_nlink == 0) return kFileAbsent;
    file->size = st.st_size;
    file->changed = PakvolChangedNs(st);
    return kFileOpen;
  }
  // Asked first: a Tcl-level filesystem may fail the open of a missing file
  // with an error of its own.
  if (Tcl_FSAccess(path, F_OK) != 0) return kFileAbsent;
  file->channel = Tcl_FSOpenFileChannel(nullptr, path, "r", 0);
  if (file->channel == nullptr) return Tcl_GetErrno() == ENOENT ? kFileAbsent : kFileUnreadable;
  file->size = PakvolSetBinary(file->channel) ? Tcl_Seek(file->channel, 0, SEEK_END) : -1;
  return file->size >= 0 ? kFileOpen : kFileUnreadable;
}

bool PakvolReadJournalFile(PakvolJournalFile* file, Tcl_WideInt offset, unsigned char* buffer,
                           int length) {
  if (file->channel != nullptr) return PakvolReadAt(file->channel, offset, buffer, length);
  int done = 0;
  while (done < length) {
    ssize_t n = pread(file->fd, buffer + done, static_cast<size_t>(length - done), offset + done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<int>(n);
  }
  return true;
}

void PakvolCloseJournalFile(PakvolJournalFile* file) {
  if (file->fd >= 0) close(file->fd);
  if (file->channel != nullptr) Tcl_Close(nullptr, file->channel);
  file->fd = -1;
  file->channel = nullptr;
}

// The journal path the archive's marker names, or NULL when it has none.
Tcl_Obj* PakvolMarkedJournal(Tcl_Channel archive) {
  int fd = PakvolChannelFd(archive);
  if (fd < 0) return nullptr;
  char value[PATH_MAX];
  ssize_t n = fgetxattr(fd, kMarker, value, sizeof(value) - 1);
  if (n <= 0) return nullptr;
  Tcl_DString utf;
  Tcl_ExternalToUtfDString(nullptr, value, static_cast<int>(n), &utf);
  Tcl_Obj* path = Tcl_NewStringObj(Tcl_DStringValue(&utf), Tcl_DStringLength(&utf));
  Tcl_DStringFree(&utf);
  return path;
}

// Marks the archive as in a session whose journal is `journalPath`. A
// filesystem without extended attributes goes without (doc/crash.md).
bool PakvolSetMarker(Tcl_Channel archive, Tcl_Obj* journalPath) {
  int fd = PakvolChannelFd(archive);
  const char* native = static_cast<const char*>(Tcl_FSGetNativePath(journalPath));
  if (fd < 0 || native == nullptr) return true;
  if (fsetxattr(fd, kMarker, native, std::strlen(native), 0) == 0) return true;
  return errno == ENOTSUP || errno == EOPNOTSUPP || errno == EPERM;
}

bool PakvolClearMarker(Tcl_Channel archive) {
  int fd = PakvolChannelFd(archive);
  if (fd < 0 || fremovexattr(fd, kMarker) == 0) return true;
  return errno == ENODATA || errno == ENOTSUP || errno == EOPNOTSUPP;
}

// Decodes the header in `head` (`length` bytes of a journal of `size`
// bytes): its kind, and the fields into *data. Complete only when every
// length adds up.
PakvolJournalKind PakvolDecodeHeader(const unsigned char* head, int length, Tcl_WideInt size,
                                     PakvolJournalData* data) {
  data->problem = kDamaged;
  bool v1 = length >= 8 && std::memcmp(head, kMagicV1, sizeof(kMagicV1)) == 0;
  data->version = v1 ? 1 : 2;
  data->headerSize = v1 ? kHeaderSizeV1 : kHeaderSize;
  if (size < data->headerSize || length < data->headerSize) {
    data->problem = kCutShort;
    return kJournalIncomplete;
  }
  if (head[kStateAt] != kComplete) return kJournalIncomplete;
  if (!v1 && std::memcmp(head, kMagic, sizeof(kMagic)) != 0) return kJournalBad;
  data->offset = PakvolGetWide(head + 16);
  data->oldSize = PakvolGetWide(head + 24);
  data->committedEnd = PakvolGetWide(head + 32);
  Pakvol_Binary2Int(head + 40, &data->prefixLength, 1);
  std::memcpy(data->prefixDigest, head + 44, kDigestSize);
  if (!v1) {
    data->device = PakvolGetWide(head + 60);
    data->inode = PakvolGetWide(head + 68);
    Pakvol_Binary2Int(head + 76, &data->firstLength, 1);
    if (data->firstLength < 1 || data->firstLength > kMaxFirst) return kJournalBad;
    std::memcpy(data->first, head + 80, static_cast<size_t>(data->firstLength));
  }
  // Both offsets are read from the file: compared before they are
  // subtracted, so that no pair of them overflows.
  if (data->offset < 0 || data->oldSize < data->offset) return kJournalBad;
  data->savedLength = data->oldSize - data->offset;
  // The prefix is as long as the writer makes it: empty only when the
  // session began at the file's start.
  if (data->offset < 0 || data->savedLength < 0 ||
      data->prefixLength != PakvolPrefixLengthAt(data->offset) ||
      data->savedLength > INT_MAX - data->headerSize - kDigestSize ||
      size != data->headerSize + data->savedLength + kDigestSize) {
    return kJournalBad;
  }
  return kJournalComplete;
}

// Checks the checksum of a whole journal, and that its saved bytes begin
// with the tables of the archive that ends at committedEnd, as its trailer
// tells.
PakvolJournalKind PakvolCheckBody(PakvolJournalData* data, const unsigned char* signature) {
  Tcl_Size length = 0;
  const unsigned char* bytes = PakvolGetBytes(nullptr, data->bytes.get(), &length);
  data->saved = bytes + data->headerSize;
  unsigned char digest[kDigestSize];
  Pakvol_MD5(bytes + 16, static_cast<int>(length) - 16 - kDigestSize, digest);
  data->problem = kDamaged;
  if (std::memcmp(digest, bytes + length - kDigestSize, kDigestSize) != 0) return kJournalBad;
  if (data->committedEnd == 0) return kJournalComplete;
  data->problem = kNotTables;
  Tcl_WideInt trailerAt = data->committedEnd - kTrailerSize - data->offset;
  if (trailerAt < 0 || data->committedEnd > data->oldSize) return kJournalBad;
  const unsigned char* trailer = data->saved + trailerAt;
  if (std::memcmp(trailer + kPakvolTrailerSignatureAt, signature, kSignatureSize) != 0)
    return kJournalBad;
  int counts[2];
  Pakvol_Binary2Int(trailer, counts, 2);
  Tcl_WideInt tableStart = data->committedEnd - kTrailerSize - static_cast<Tcl_WideInt>(counts[0]) -
                           kPakvolTableBytesPerPage * static_cast<Tcl_WideInt>(counts[1]);
  if (counts[0] < 0 || counts[1] < 0 || tableStart != data->offset) return kJournalBad;
  return kJournalComplete;
}

// Whether the archive holds at the offset what a session of this journal
// leaves there: its first bytes up to some point (all of them once the
// first write is through, fewer when it was torn), then the bytes that were
// there before (or the file's end).
bool PakvolWindowFits(Tcl_Channel archive, Tcl_WideInt fileSize, const PakvolJournalData* data) {
  int q = data->firstLength;
  Tcl_WideInt available = fileSize - data->offset;
  int w = available < q ? static_cast<int>(available) : q;
  int old = data->savedLength < q ? static_cast<int>(data->savedLength) : q;
  unsigned char window[kMaxFirst];
  if (!PakvolReadAt(archive, data->offset, window, w)) return false;
  for (int t = q; t >= 0; t--) {
    int expected = t > old ? t : old;
    if (w != expected) continue;
    bool same = true;
    for (int i = 0; same && i < w; i++) {
      same = window[i] == (i < t ? data->first[i] : data->saved[i]);
    }
    if (same) return true;
  }
  return false;
}

// Whether rolling back would leave the file as it is: its size is the old
// one and it holds the saved bytes.
bool PakvolRollbackChangesNothing(Tcl_Channel archive, Tcl_WideInt fileSize,
                                  const PakvolJournalData* data) {
  if (fileSize != data->oldSize) return false;
  unsigned char buffer[4096];
  for (Tcl_WideInt done = 0; done < data->savedLength; done += sizeof(buffer)) {
    Tcl_WideInt left = data->savedLength - done;
    int n =
        left < static_cast<Tcl_WideInt>(sizeof(buffer)) ? static_cast<int>(left) : sizeof(buffer);
    if (!PakvolReadAt(archive, data->offset + done, buffer, n) ||
        std::memcmp(buffer, data->saved + done, static_cast<size_t>(n)) != 0) {
      return false;
    }
  }
  return true;
}

// Whether the file's end looks as a committed archive's does: empty, or a
// trailer of the archive's signature whose tables start inside the file.
// What a journal cut below its header is dropped for.
bool PakvolEndsAsArchive(Tcl_Channel archive, const unsigned char* signature) {
  Tcl_WideInt size = Tcl_Seek(archive, 0, SEEK_END);
  if (size == 0) return true;
  unsigned char trailer[kTrailerSize];
  if (size < kTrailerSize || !PakvolReadAt(archive, size - kTrailerSize, trailer, kTrailerSize) ||
      std::memcmp(trailer + kPakvolTrailerSignatureAt, signature, kSignatureSize) != 0) {
    return false;
  }
  int counts[2];
  Pakvol_Binary2Int(trailer, counts, 2);
  Tcl_WideInt tableStart = size - kTrailerSize - static_cast<Tcl_WideInt>(counts[0]) -
                           kPakvolTableBytesPerPage * static_cast<Tcl_WideInt>(counts[1]);
  return counts[0] >= 0 && counts[1] >= 0 && tableStart >= 0;
}

// Whether the archive's filesystem can hold no marker: the file has no OS
// handle (a Tcl-level filesystem), or no user extended attributes.
bool PakvolMarkerUnsupported(Tcl_Channel archive) {
  int fd = PakvolChannelFd(archive);
  if (fd < 0) return true;
  if (fgetxattr(fd, kMarker, nullptr, 0) >= 0) return false;
  return errno == ENOTSUP || errno == EOPNOTSUPP;
}

// Whether a journal that began at the file's start shows that this file was
// in its session. Its first bytes do when there are enough of them. Fewer
// (a tiny first page record) do with the archive's marker naming this very
// journal, since only a writer of the file can set it; but not when the
// journal would truncate a file that ends as an archive (one with the same
// few first bytes may have been copied over the crashed file since, and the
// copy kept the marker). Where the writer could set none (a journal written
// through a Tcl-level filesystem records no identity) or none can be read
// (no OS handle, no user extended attributes), they do only when rolling
// back just truncates (nothing saved), every byte the file holds is of the
// session's first write, whole or torn (fewer than a trailer's bytes, so no
// archive is lost, and nothing else the file held); the order check after
// this one refuses a journal put beside such a file later. A journal of the
// version before records no first bytes.
bool PakvolStartProven(Tcl_Channel archive, Tcl_WideInt fileSize, const PakvolJournalData* data,
                       const unsigned char* signature, bool markedHere) {
  if (data->version == 1) return false;
  if (data->firstLength >= kMinFirstAtStart) return true;
  if (data->savedLength == 0 && fileSize > 0 && PakvolEndsAsArchive(archive, signature)) {
    return false;
  }
  if (markedHere) return true;
  // Where the writer set a marker and it can be read, its absence tells.
  bool markable = (data->device != 0 || data->inode != 0) && !PakvolMarkerUnsupported(archive);
  Tcl_WideInt held = fileSize - data->offset;
  if (markable || data->savedLength != 0 || held < 0 || held > data->firstLength) return false;
  unsigned char window[kMaxFirst];
  int n = static_cast<int>(held);
  return PakvolReadAt(archive, data->offset, window, n) && std::memcmp(window, data->first, n) == 0;
}

// Reads and checks the journal at `path`, and checks that it belongs to the
// archive open on `archive`: its identity, its bytes before the offset, and
// at the offset the session's first bytes. The saved bytes are read only
// once the header, the identity and the prefix fit. `markedHere`: the
// archive's marker names this path.
PakvolJournalKind PakvolLoadJournalAt(Tcl_Obj* path, Tcl_Channel archive,
                                      const unsigned char* signature, bool markedHere,
                                      PakvolJournalData* data) {
  data->path = ObjRef(path);
  PakvolJournalFile file;
  PakvolOpenResult opened = PakvolOpenJournalFile(path, &file);
  if (opened != kFileOpen) {
    PakvolCloseJournalFile(&file);
    if (opened == kFileAbsent) return kJournalAbsent;
    data->problem = opened == kFileIrregular ? kIrregular : kUnreadable;
    return kJournalBad;
  }
  unsigned char head[kHeaderSize];
  int headLength = file.size < kHeaderSize ? static_cast<int>(file.size) : kHeaderSize;
  PakvolJournalKind kind = kJournalBad;
  data->problem = kUnreadable;
  if (PakvolReadJournalFile(&file, 0, head, headLength)) {
    kind = PakvolDecodeHeader(head, headLength, file.size, data);
  }
  Tcl_WideInt fileSize = Tcl_Seek(archive, 0, SEEK_END);
  if (kind == kJournalComplete) {
    Tcl_WideInt device, inode;
    PakvolIdentityOf(archive, &device, &inode);
    unsigned char digest[kDigestSize];
    data->problem = kForeign;
    // A journal written through a Tcl-level filesystem knows no identity;
    // its prefix and first bytes still have to fit.
    bool identityKnown = data->version == 2 && (data->device != 0 || data->inode != 0);
    if ((identityKnown && (device != data->device || inode != data->inode)) ||
        fileSize < data->offset ||
        !PakvolPrefixDigest(archive, data->offset, data->prefixLength, digest) ||
        std::memcmp(digest, data->prefixDigest, kDigestSize) != 0) {
      kind = kJournalBad;
    }
  }
  if (kind == kJournalComplete) {
    int length = static_cast<int>(file.size);
    data->bytes = ObjRef(Tcl_NewByteArrayObj(nullptr, 0));
    unsigned char* bytes = Tcl_SetByteArrayLength(data->bytes.get(), length);
    if (!PakvolReadJournalFile(&file, 0, bytes, length)) {
      data->problem = kUnreadable;
      kind = kJournalBad;
    }
  }
  long long journalChanged = file.changed;
  PakvolCloseJournalFile(&file);
  if (kind != kJournalComplete) return kind;
  kind = PakvolCheckBody(data, signature);
  if (kind != kJournalComplete) return kind;
  if (data->version == 2 && !PakvolWindowFits(archive, fileSize, data)) {
    data->problem = kForeign;
    return kJournalBad;
  }
  // A journal that began at the file's start has no prefix: only the first
  // bytes show that it is this file's, and a few of them (a record's
  // method byte, a head's first letters) anyone could guess.
  bool unproven =
      data->prefixLength == 0 && !PakvolStartProven(archive, fileSize, data, signature, markedHere);
  if (unproven && !PakvolRollbackChangesNothing(archive, fileSize, data)) {
    data->problem = kUnproven;
    return kJournalBad;
  }
  // A session writes its journal before the archive: a journal changed
  // after the archive's last change (put there later, or by hand) saw no
  // write of it, and may only stand for what the file already is. Its inode
  // change time tells: its owner may set its modification time back, but
  // never that.
  int fd = PakvolChannelFd(archive);
  struct stat st;
  if (journalChanged >= 0 && fd >= 0 && fstat(fd, &st) == 0 &&
      PakvolModifiedNs(st) < journalChanged &&
      !PakvolRollbackChangesNothing(archive, fileSize, data)) {
    data->problem = kLater;
    return kJournalBad;
  }
  return kJournalComplete;
}

// Whether the archive's marker is gone now. A commit removes the marker
// before the journal, so a marker read just before a commit ended names a
// journal that is gone by the time it is looked for: the marker is then gone
// too, and the file is the new commit.
bool PakvolMarkerGone(Tcl_Channel archive) {
  ObjRef marked(PakvolMarkedJournal(archive));
  return marked.get() == nullptr;
}

// Finds the journal of the archive: the one beside its path, or the one its
// marker names when the file was renamed or is reached through another hard
// link. An incomplete journal is dropped (kJournalIncomplete) only when its
// writer cannot have touched the archive: never with a marker (set once the
// journal is complete), and when cut below its header only while the file
// ends as an archive does.
PakvolJournalKind PakvolLoadJournal(Tcl_Obj* archivePath, Tcl_Channel archive,
                                    const unsigned char* signature, PakvolJournalData* data) {
  ObjRef byName(PakvolJournalPath(archivePath));
  ObjRef marked(PakvolMarkedJournal(archive));
  bool markedByName = marked.get() != nullptr &&
                      std::strcmp(Tcl_GetString(marked.get()), Tcl_GetString(byName.get())) == 0;
  PakvolJournalKind kind =
      PakvolLoadJournalAt(byName.get(), archive, signature, markedByName, data);
  if (marked.get() != nullptr && !markedByName &&
      (kind == kJournalAbsent || kind == kJournalIncomplete ||
       (kind == kJournalBad && data->problem == kForeign))) {
    PakvolJournalData other;
    kind = PakvolLoadJournalAt(marked.get(), archive, signature, true, &other);
    *data = other;
    if (kind == kJournalAbsent && PakvolMarkerGone(archive)) return kJournalAbsent;
    if (kind == kJournalAbsent) data->problem = kMissing;
    if (kind == kJournalIncomplete) data->problem = kDamaged;
    if (kind != kJournalComplete) kind = kJournalBad;
    return kind;
  }
  if (kind == kJournalAbsent && marked.get() != nullptr && !PakvolMarkerGone(archive)) {
    // Marked, yet its journal is gone: a session's writes nothing can undo.
    data->problem = kMissing;
    return kJournalBad;
  }
  if (kind != kJournalIncomplete) return kind;
  bool cut = data->problem == kCutShort;
  if (marked.get() != nullptr || (cut && !PakvolEndsAsArchive(archive, signature))) {
    data->problem = cut ? kCutWritten : kDamaged;
    return kJournalBad;
  }
  return kJournalIncomplete;
}

void PakvolJournalFailure(PakvolOpenStatus* status, const char* problem) {
  status->Set(kOpenJournal);
  status->detail = problem;
}

bool PakvolIOFailure(PakvolOpenStatus* status) {
  status->Set(kOpenIO, Tcl_GetErrno() != 0 ? Tcl_GetErrno() : EIO);
  return false;
}

// Removes the journal file at `path`, if any; false when it is there and
// stays.
bool PakvolRemoveJournalAt(Tcl_Obj* path) {
  if (Tcl_FSDeleteFile(path) == TCL_OK) return true;
  return Tcl_GetErrno() == ENOENT;
}

// Writes `length` bytes at the descriptor's position; false with errno set
// when they could not all be written.
bool PakvolWriteAll(int fd, const unsigned char* bytes, size_t length) {
  while (length > 0) {
    ssize_t n = write(fd, bytes, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    bytes += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// Writes the journal bytes under the journal's name, a new file made for
// them, complete and synced.
bool PakvolWriteJournalFile(Tcl_Obj* path, Tcl_Obj* journal, PakvolOpenStatus* status) {
  Tcl_Size length = 0;
  const unsigned char* bytes = PakvolGetBytes(nullptr, journal, &length);
  const char complete = static_cast<char>(kComplete);
  const char* native = static_cast<const char*>(Tcl_FSGetNativePath(path));
  bool ok;
  if (native != nullptr) {
    // Made anew, never through a link or into something already there;
    // 0600: the saved tables and index name everything the archive holds.
    int fd = open(native, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return PakvolIOFailure(status);
    // Marked complete only once everything before the mark is on the disk.
    ok = bytes != nullptr && PakvolWriteAll(fd, bytes, static_cast<size_t>(length)) &&
         PakvolSyncFd(fd) && lseek(fd, kStateAt, SEEK_SET) == kStateAt &&
         PakvolWriteAll(fd, reinterpret_cast<const unsigned char*>(&complete), 1) &&
         PakvolSyncFd(fd);
    int error = errno;
    if (close(fd) != 0 && ok) {
      ok = false;
      error = errno;
    }
    if (!ok) {
      Tcl_SetErrno(error);
      return PakvolIOFailure(status);
    }
  } else {
    Tcl_Channel channel = Tcl_FSOpenFileChannel(nullptr, path, "RDWR CREAT EXCL", 0600);
    if (channel == nullptr) return PakvolIOFailure(status);
    ok = bytes != nullptr && PakvolSetBinary(channel) &&
         Tcl_Write(channel, reinterpret_cast<const char*>(bytes), length) == length &&
         PakvolSyncChannel(channel);
    ok = ok && Tcl_Seek(channel, kStateAt, SEEK_SET) == kStateAt &&
         Tcl_Write(channel, &complete, 1) == 1 && PakvolSyncChannel(channel);
    if (!ok) PakvolIOFailure(status);
    if (Tcl_Close(nullptr, channel) != TCL_OK && ok) ok = PakvolIOFailure(status);
    if (!ok) return false;
  }
  if (!PakvolSyncFolderOf(path)) return PakvolIOFailure(status);
  return true;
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
    nullptr,  // seekProc: not used by Tcl 9
#else
    PakvolViewSeek,  // seekProc: for cores without wideSeekProc
#endif
    nullptr,             // setOptionProc: only Tcl's generic options
    nullptr,             // getOptionProc
    PakvolViewWatch,     // watchProc: reads never wait
    nullptr,             // getHandleProc: no OS handle of its own
    PakvolViewClose2,    // close2Proc: closes the archive's channel too
    nullptr,             // blockModeProc
    nullptr,             // flushProc
    nullptr,             // handlerProc
    PakvolViewWideSeek,  // wideSeekProc
    nullptr,             // threadActionProc
    nullptr,             // truncateProc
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
                        Tcl_WideInt committedEnd, const unsigned char* first, int firstLength,
                        PakvolOpenStatus* status) {
  if (!PakvolJournalApplies(archive)) return true;
  Tcl_WideInt size = Tcl_Seek(archive, 0, SEEK_END);
  if (size < 0) return PakvolIOFailure(status);
  Tcl_WideInt saved = size - offset;
  if (saved < 0 || saved > INT_MAX - kHeaderSize - kDigestSize) {
    status->Set(kOpenIO, EFBIG);
    return false;
  }
  if (firstLength < 1) {
    status->Set(kOpenIO, EINVAL);
    return false;
  }
  if (firstLength > kMaxFirst) firstLength = kMaxFirst;
  int length = kHeaderSize + static_cast<int>(saved) + kDigestSize;
  ObjRef journal(Tcl_NewByteArrayObj(nullptr, 0));
  unsigned char* bytes = Tcl_SetByteArrayLength(journal.get(), length);
  std::memset(bytes, 0, kHeaderSize);
  std::memcpy(bytes, kMagic, sizeof(kMagic));
  Tcl_WideInt fields[3] = {offset, size, committedEnd};
  Pakvol_WideInt2Binary(fields, bytes + 16, 3);
  int prefix = PakvolPrefixLengthAt(offset);
  Pakvol_Int2Binary(&prefix, bytes + 40, 1);
  Tcl_WideInt identity[2];
  PakvolIdentityOf(archive, &identity[0], &identity[1]);
  Pakvol_WideInt2Binary(identity, bytes + 60, 2);
  Pakvol_Int2Binary(&firstLength, bytes + 76, 1);
  std::memcpy(bytes + 80, first, static_cast<size_t>(firstLength));
  if (!PakvolPrefixDigest(archive, offset, prefix, bytes + 44) ||
      (saved > 0 && !PakvolReadAt(archive, offset, bytes + kHeaderSize, static_cast<int>(saved)))) {
    return PakvolIOFailure(status);
  }
  Pakvol_MD5(bytes + 16, length - 16 - kDigestSize, bytes + length - kDigestSize);
  ObjRef path(PakvolJournalPath(archivePath));
  if (!PakvolWriteJournalFile(path.get(), journal.get(), status)) {
    // Only a journal this call made goes: EEXIST means something else is
    // there, which stays.
    if (status->posixError != EEXIST) PakvolRemoveJournalAt(path.get());
    return false;
  }
  // From here on the archive says where its journal is, whatever its name.
  if (!PakvolSetMarker(archive, path.get())) {
    PakvolIOFailure(status);
    PakvolRemoveJournalAt(path.get());
    return false;
  }
  return true;
}

bool PakvolJournalEnd(Tcl_Channel archive, Tcl_Obj* archivePath, PakvolOpenStatus* status) {
  ObjRef path(PakvolJournalPath(archivePath));
  // The marker goes first: a marker without its journal refuses the archive.
  if (!PakvolClearMarker(archive) || !PakvolRemoveJournalAt(path.get()) ||
      !PakvolSyncFolderOf(path.get())) {
    return PakvolIOFailure(status);
  }
  return true;
}

bool PakvolJournalRecover(Tcl_Channel archive, Tcl_Obj* archivePath, const unsigned char* signature,
                          PakvolOpenStatus* status) {
  if (!PakvolJournalApplies(archive)) return true;
  PakvolJournalData data;
  switch (PakvolLoadJournal(archivePath, archive, signature, &data)) {
    case kJournalAbsent: return true;
    case kJournalIncomplete:
      // Never completed: its writer had not touched the archive yet.
      if (PakvolRemoveJournalAt(data.path.get())) return true;
      return PakvolIOFailure(status);
    case kJournalBad: PakvolJournalFailure(status, data.problem); return false;
    case kJournalComplete: break;
  }
  int saved = static_cast<int>(data.savedLength);
  bool ok = Tcl_Seek(archive, data.offset, SEEK_SET) == data.offset &&
            Tcl_Write(archive, reinterpret_cast<const char*>(data.saved), saved) == saved &&
            Tcl_Flush(archive) == TCL_OK && Tcl_TruncateChannel(archive, data.oldSize) == TCL_OK &&
            PakvolSyncChannel(archive);
  // The journal goes only once the archive is back on the disk; a failure
  // here leaves it for the next writer.
  if (!ok) return PakvolIOFailure(status);
  if (!PakvolClearMarker(archive) || !PakvolRemoveJournalAt(data.path.get()) ||
      !PakvolSyncFolderOf(data.path.get())) {
    return PakvolIOFailure(status);
  }
  return true;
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

bool PakvolJournalIsView(Tcl_Channel channel) { return Tcl_GetChannelType(channel) == &kViewType; }

bool PakvolJournalViewParts(Tcl_Channel channel, Tcl_WideInt* offset, Tcl_WideInt* size,
                            const unsigned char** saved) {
  if (!PakvolJournalIsView(channel)) return false;
  const PakvolView* view = static_cast<PakvolView*>(Tcl_GetChannelInstanceData(channel));
  *offset = view->offset;
  *size = view->size;
  *saved = view->saved;
  return true;
}

Tcl_Channel PakvolJournalBase(Tcl_Channel channel) {
  if (!PakvolJournalIsView(channel)) return channel;
  return static_cast<PakvolView*>(Tcl_GetChannelInstanceData(channel))->base;
}

bool PakvolJournalPresent(Tcl_Channel archive, Tcl_Obj* archivePath) {
  // A marker tells of a session begun through any name of the file.
  ObjRef marked(PakvolMarkedJournal(archive));
  if (marked.get() != nullptr) return true;
  ObjRef path(PakvolJournalPath(archivePath));
  PakvolJournalFile file;
  unsigned char head[kStateAt + 1];
  bool complete = PakvolOpenJournalFile(path.get(), &file) == kFileOpen &&
                  file.size >= static_cast<Tcl_WideInt>(sizeof(head)) &&
                  PakvolReadJournalFile(&file, 0, head, sizeof(head)) &&
                  head[kStateAt] == kComplete;
  PakvolCloseJournalFile(&file);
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
