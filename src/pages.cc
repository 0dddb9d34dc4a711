// The pages object: archive file, life cycle and page store.

#include "pages.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>
#if defined(__linux__)
#include <unistd.h>
#endif

#include "common.h"
#include "format.h"
#include "journal.h"
#include "lock.h"
#include "md5.h"
#include "pagesCodec.h"
#include "pagesCompr.h"
#include "source.h"

extern "C" {
static Tcl_Obj* PakvolReadRange(Pakvol_Pages* pages, Tcl_WideInt offset, Tcl_WideInt size);
}

namespace {

// The layout's sizes (format.h), by their short names here.
constexpr const auto& kDefaultSignature = kPakvolSignature;
const int kSignatureSize = kPakvolSignatureSize;
const int kTrailerSize = kPakvolTrailerSize;
const int kDigestSize = kPakvolDigestBytes;
const int kSearchWindow = kPakvolTrailerSearch;
const int kInitialCapacity = 256;
// Each page table is read and written with one channel call, whose length is
// an int: the digest table, the larger, must stay below 2 GiB.
const int kMaxPageCount = INT_MAX / kDigestSize;
static_assert(kMaxPageCount <= kPakvolDigestPageLimit, "every page number fits the digest index");

Tcl_WideInt PakvolPagesGetPageOffset(Pakvol_Pages* pages, int i);
bool PakvolPagesBeginWrite(Pakvol_Pages* pages, int method, const unsigned char* payload,
                           Tcl_Size length);
bool PakvolPagesRollBack(Pakvol_Pages* pages);
void PakvolPagesKeepFailure(Pakvol_Pages* pages);
void PakvolPagesPageExtendIfNeeded(Pakvol_Pages* pages, int count);

// A hint that `address` is read soon; nothing where the compiler has no way
// to say it.
inline void PakvolPrefetch(const void* address) {
#if defined(__GNUC__)
  __builtin_prefetch(address);
#else
  (void)address;
#endif
}

// The source calls below record why they failed in the object's failure:
// a closed archive, or an I/O error with its errno. Callers that find bytes
// missing name the damaged region only when nothing deeper was recorded.

bool PakvolSourceOpen(Pakvol_Pages* pages) {
  if (pages->source != nullptr) return true;
  Pakvol_FailureSet(&pages->failure, PAKVOL_REASON_CLOSED, PAKVOL_NO_PAGE);
  return false;
}

// Reads up to n bytes at `offset`; the count read, or -1.
Tcl_WideInt PakvolReadBytes(Pakvol_Pages* pages, Tcl_WideInt offset, unsigned char* buffer,
                            size_t n) {
  if (!PakvolSourceOpen(pages)) return -1;
  return pages->source->ops->readAt(pages->source, offset, buffer, n, &pages->failure);
}

bool PakvolWriteBytes(Pakvol_Pages* pages, Tcl_WideInt offset, const unsigned char* buffer,
                      size_t n) {
  if (!PakvolSourceOpen(pages)) return false;
  if (pages->source->ops->writeAt == nullptr) {
    Pakvol_FailureSet(&pages->failure, PAKVOL_REASON_IO, PAKVOL_NO_PAGE);
    pages->failure.errnum = EBADF;
    return false;
  }
  return pages->source->ops->writeAt(pages->source, offset, buffer, n, &pages->failure);
}

// The size of the archive file now, or -1.
Tcl_WideInt PakvolFileSize(Pakvol_Pages* pages) {
  if (!PakvolSourceOpen(pages)) return -1;
  return pages->source->ops->size(pages->source, &pages->failure);
}

// Writes a record at `offset`, recording an I/O error.
bool PakvolWriteRecordOf(Pakvol_Pages* pages, Tcl_WideInt offset, const PakvolRecord* record) {
  if (!PakvolSourceOpen(pages)) return false;
  if (PakvolWriteRecord(pages->source, offset, record, &pages->failure) >= 0) return true;
  if (record->storedSize < 0) {
    Pakvol_FailureSet(&pages->failure, PAKVOL_REASON_TOOLARGE, PAKVOL_NO_PAGE);
  } else if (pages->failure.reason == PAKVOL_REASON_NONE) {
    Pakvol_FailureSet(&pages->failure, PAKVOL_REASON_IO, PAKVOL_NO_PAGE);
    pages->failure.errnum = EIO;
  }
  return false;
}

// Records in `failure` why the codec could not read a record: its reason,
// with the errno of an I/O error or the error of a failed command, and
// `page` as it was asked for (PAKVOL_NO_PAGE for the index record).
void PakvolNoteRecordFailure(Pakvol_Failure* failure, const PakvolCompr* compr, int reason,
                             int page) {
  bool remote = reason == kReadIO && compr->readSourceReason == PAKVOL_REASON_HTTP;
  Pakvol_FailureSet(failure, remote ? PAKVOL_REASON_HTTP : reason, page);
  if (reason == kReadIO) failure->errnum = compr->readErrno;
  if (remote) failure->detail = compr->readDetail;
  if (reason == kReadCommand) PakvolObjAssign(&failure->command, compr->readCommandError);
}

int PakvolWithAsideBit(Pakvol_Pages* pages, int number) {
  return pages->isAside ? (number | PAKVOL_ASIDE_BIT) : number;
}

// Frees what the record holds and the record itself. Used once nothing can
// reach the object any more (creation failed, or its last holder let go).
void PakvolPagesDestroy(Pakvol_Pages* pages) {
  if (pages->work != nullptr) PakvolWorkFree(pages->work);
  pages->work = nullptr;
  if (pages->readWork != nullptr) PakvolWorkFree(pages->readWork);
  pages->readWork = nullptr;
  PakvolCacheResize(&pages->cache, 0);
  PakvolSharedFree(&pages->shared);
  Tcl_MutexFinalize(&pages->tableLock);
  PakvolComprFree(&pages->compr);
  PakvolObjAssign(&pages->crcCommand, nullptr);
  PakvolObjAssign(&pages->indexBlob, nullptr);
  PakvolObjAssign(&pages->filePath, nullptr);
  PakvolObjAssign(&pages->following, nullptr);
  PakvolObjAssign(&pages->namedPath, nullptr);
  PakvolFree(pages->pageSizes);
  PakvolFree(pages->pageDigests);
  PakvolFree(pages->pageEnds);
  PakvolDigestFree(&pages->digests);
  if (pages->fastDigests != nullptr) {
    PakvolFree(pages->fastDigests);
    PakvolDigestFree(&pages->fastIndex);
  }
  PakvolVerifierFree(&pages->verifier);
  Pakvol_FailureClear(&pages->failure);
  Pakvol_FailureClear(&pages->keptFailure);
  PakvolFree(pages);
}

// The free procedure given to Tcl_EventuallyFree: runs when the object has
// been finalised and no caller holds it with Tcl_Preserve any more.
#if TCL_MAJOR_VERSION > 8
void PakvolPagesFree(void* block) {
#else
void PakvolPagesFree(char* block) {
#endif
  Pakvol_Pages* pages = reinterpret_cast<Pakvol_Pages*>(block);
  // Users first: the scripts that closing may run must not reach the object
  // through them.
  while (pages->users != nullptr) Pakvol_PagesDetachUser(pages->users);
  Pakvol_PagesClose(pages);
  // Unlinked before it is finalised, so that nothing run meanwhile can
  // finalise it a second time through this object.
  Pakvol_Pages* aside = pages->asidePages;
  pages->asidePages = nullptr;
  if (aside != nullptr) Pakvol_PagesFini(aside);
  PakvolPagesDestroy(pages);
}

// Position of the last copy of the signature in the final window of the
// file, as the end offset it implies; the file size when there is none.
Tcl_WideInt PakvolFindEndOffset(Pakvol_Pages* pages, Tcl_WideInt fileSize, bool* found) {
  *found = false;
  Tcl_WideInt windowStart = fileSize > kSearchWindow ? fileSize - kSearchWindow : 0;
  unsigned char window[kSearchWindow];
  int n = static_cast<int>(PakvolReadBytes(pages, windowStart, window, kSearchWindow));
  for (int pos = n - kSignatureSize; pos >= 0; pos--) {
    if (std::memcmp(window + pos, pages->signature, kSignatureSize) == 0) {
      *found = true;
      return windowStart + pos + kSignatureSize;
    }
  }
  return fileSize;
}

// Loads the index record that ends at `end`; false when it cannot be read.
bool PakvolLoadIndexRecord(Pakvol_Pages* pages, Tcl_WideInt end, int indexSize) {
  if (indexSize < 0 || indexSize > end) {
    Pakvol_FailureSet(&pages->failure, PAKVOL_REASON_TRAILER, PAKVOL_NO_PAGE);
    return false;
  }
  if (!PakvolSourceOpen(pages)) return false;
  ObjRef blob = PakvolAdopt(PakvolReadRecordWithin(&pages->compr, pages->source, end - indexSize,
                                                   indexSize, PakvolIndexDecodeLimit(indexSize)));
  if (blob.get() == nullptr) {
    // A record that is short, undecodable or of no known method is a damaged
    // index record; an I/O error, the decoding limit or a failed command of
    // the caller's say more.
    int reason = pages->compr.readFailure;
    if (reason == kReadMethod && pages->compr.readMethod == kPakvolMethodCustom) {
      // Custom records decode only through the caller's command.
      Pakvol_FailureSetDetail(&pages->failure, PAKVOL_REASON_INDEX,
                              "it needs a decompression command");
    } else if (reason == kReadDamaged || reason == kReadMethod || reason == kReadOk) {
      Pakvol_FailureSetDetail(&pages->failure, PAKVOL_REASON_INDEX, "it cannot be decoded");
    } else {
      PakvolNoteRecordFailure(&pages->failure, &pages->compr, reason, PAKVOL_NO_PAGE);
    }
    return false;
  }
  PakvolObjAssign(&pages->indexBlob, blob.get());
  return true;
}

// Loads the digest and size tables of `count` pages starting at `tableStart`
// and checks that the pages region fits between the file's start and them.
bool PakvolLoadTables(Pakvol_Pages* pages, Tcl_WideInt tableStart, int count) {
  PakvolPagesPageExtendIfNeeded(pages, count);
  int digestBytes = kDigestSize * count;
  unsigned char* sizes = static_cast<unsigned char*>(PakvolAlloc(4 * static_cast<size_t>(count)));
  bool ok = PakvolReadBytes(pages, tableStart, pages->pageDigests, digestBytes) == digestBytes &&
            PakvolReadBytes(pages, tableStart + digestBytes, sizes,
                            4 * static_cast<size_t>(count)) == 4 * count;
  if (ok) Pakvol_Binary2Int(sizes, pages->pageSizes, count);
  PakvolFree(sizes);
  if (!ok) {
    if (pages->failure.reason == PAKVOL_REASON_NONE) {
      Pakvol_FailureSetDetail(&pages->failure, PAKVOL_REASON_TABLES, "they are cut short");
    }
    return false;
  }
  Tcl_WideInt regionSize = 0;
  for (int i = 0; ok && i < count; i++) {
    ok = pages->pageSizes[i] >= 0;
    regionSize += pages->pageSizes[i];
    pages->pageEnds[i] = regionSize;
  }
  if (!ok || regionSize > tableStart) {
    Pakvol_FailureSetDetail(&pages->failure, PAKVOL_REASON_TABLES,
                            ok ? "the pages would start before the file" : "a negative page size");
    return false;
  }
  Tcl_MutexLock(&pages->tableLock);
  pages->pageCount = count;
  pages->written = count;
  pages->dataOffset = tableStart - regionSize;
  Tcl_MutexUnlock(&pages->tableLock);
  PakvolDigestRebuild(&pages->digests, pages->pageDigests, count);
  return true;
}

// The 16-byte trailer of this object's archive, as it is written at close.
void PakvolEncodeTrailer(Pakvol_Pages* pages, int indexSize, unsigned char* trailer) {
  int counts[2] = {indexSize, pages->pageCount};
  Pakvol_Int2Binary(counts, trailer, 2);
  trailer[kPakvolTrailerMethodAt] = static_cast<unsigned char>(pages->compression & 0xFF);
  std::memcpy(trailer + kPakvolTrailerSignatureAt, pages->signature, kSignatureSize);
}

// Cuts a regular file at `size` when it is longer: what lies past the new
// tail is an older, longer tail or a record that a failed write left, and
// the search for the end would find an old trailer there before the new one.
bool PakvolCutFile(Pakvol_Pages* pages, Tcl_WideInt size) {
  if (!PakvolJournalApplies(pages->channel)) return true;  // a device or a pipe
  Tcl_WideInt fileSize = PakvolFileSize(pages);
  if (fileSize < 0) return false;
  if (fileSize <= size) return true;
  if (pages->source->ops->truncate == nullptr) {
    Pakvol_FailureSet(&pages->failure, PAKVOL_REASON_IO, PAKVOL_NO_PAGE);
    pages->failure.errnum = EBADF;
    return false;
  }
  return pages->source->ops->truncate(pages->source, size, &pages->failure);
}

// Writes tables, index record and trailer at the end of the pages region,
// then what followed the archive when the session began, flushes and cuts the
// file after that; false when any of it failed. *end is the position after
// the trailer (where the write stopped, after a failure). `index` is already
// encoded, so no script runs between the seek and the last write.
bool PakvolWriteTables(Pakvol_Pages* pages, const PakvolRecord* index, Tcl_WideInt* end) {
  int count = pages->pageCount;
  Tcl_WideInt at = Pakvol_PagesRegionEnd(pages);
  *end = at;
  bool ok = PakvolSourceOpen(pages);
  if (ok && count > 0) {
    ok = PakvolWriteBytes(pages, at, pages->pageDigests, kDigestSize * static_cast<size_t>(count));
    if (ok) *end = at += kDigestSize * static_cast<Tcl_WideInt>(count);
    unsigned char* sizes = static_cast<unsigned char*>(PakvolAlloc(4 * static_cast<size_t>(count)));
    Pakvol_Int2Binary(pages->pageSizes, sizes, count);
    ok = ok && PakvolWriteBytes(pages, at, sizes, 4 * static_cast<size_t>(count));
    if (ok) *end = at += 4 * static_cast<Tcl_WideInt>(count);
    PakvolFree(sizes);
  }
  ok = ok && PakvolWriteRecordOf(pages, at, index);
  if (ok) *end = at += index->storedSize;
  unsigned char trailer[kTrailerSize];
  PakvolEncodeTrailer(pages, index->storedSize, trailer);
  ok = ok && PakvolWriteBytes(pages, at, trailer, kTrailerSize);
  if (ok) *end = at += kTrailerSize;
  Tcl_Size followingSize = 0;
  if (ok && pages->following != nullptr) {
    const unsigned char* bytes = Tcl_GetByteArrayFromObj(pages->following, &followingSize);
    ok = PakvolWriteBytes(pages, at, bytes, static_cast<size_t>(followingSize));
  }
  return ok && PakvolCutFile(pages, *end + followingSize);
}

// The first bytes (at most 64) that PakvolWriteTables writes, into `head`;
// returns how many. What a session that adds no page begins with.
int PakvolTablesHead(Pakvol_Pages* pages, const PakvolRecord* index, unsigned char* head) {
  const int kRoom = 64;
  int n = 0;
  auto put = [&](const unsigned char* bytes, Tcl_WideInt length) {
    while (n < kRoom && length-- > 0) head[n++] = *bytes++;
  };
  int count = pages->pageCount;
  put(pages->pageDigests, static_cast<Tcl_WideInt>(kDigestSize) * count);
  for (int i = 0; i < count && n < kRoom; i++) {
    unsigned char size[4];
    Pakvol_Int2Binary(&pages->pageSizes[i], size, 1);
    put(size, 4);
  }
  if (index->storedSize > 0) {
    unsigned char method = static_cast<unsigned char>(index->method);
    put(&method, 1);
    Tcl_Size length = 0;
    const unsigned char* payload = PakvolGetBytes(nullptr, index->payload.get(), &length);
    if (payload != nullptr) put(payload, length);
  }
  unsigned char trailer[kTrailerSize];
  PakvolEncodeTrailer(pages, index->storedSize, trailer);
  put(trailer, kTrailerSize);
  return n;
}

// Closes the channel without writing; false when Tcl reports an error.
bool PakvolCloseChannel(Pakvol_Pages* pages) {
  Tcl_Channel channel = pages->channel;
  Tcl_MutexLock(&pages->tableLock);
  PakvolSource* source = pages->source;
  pages->source = nullptr;
  Tcl_MutexUnlock(&pages->tableLock);
  PakvolSourceClose(source);
  pages->channel = nullptr;
  return Tcl_Close(nullptr, channel) == TCL_OK;
}

// Forces what was written to the disk; false with the reason recorded.
bool PakvolSyncPages(Pakvol_Pages* pages) {
  if (!PakvolSourceOpen(pages)) return false;
  if (pages->source->ops->sync == nullptr) return true;  // read-only: nothing written
  return pages->source->ops->sync(pages->source, &pages->failure);
}

// Reads and writes through the channel just opened (or the view of a
// writer's journal that took its place): over its descriptor, which every
// thread may read at once, or over the channel itself when none backs it.
void PakvolAttachSource(Pakvol_Pages* pages) {
  int fd = PakvolChannelFd(PakvolJournalBase(pages->channel));
  Tcl_WideInt offset = 0, size = 0;
  const unsigned char* saved = nullptr;
  PakvolSource* source = nullptr;
  if (fd >= 0 && PakvolJournalViewParts(pages->channel, &offset, &size, &saved)) {
    source = PakvolSourceOverlay(fd, offset, size, saved);
  } else if (fd >= 0 && !PakvolJournalIsView(pages->channel)) {
    source = PakvolSourceBorrowDescriptor(fd, !pages->readOnly);
  } else {
    source = PakvolSourceBorrowChannel(pages->channel);
  }
  Tcl_MutexLock(&pages->tableLock);
  std::swap(source, pages->source);
  Tcl_MutexUnlock(&pages->tableLock);
  PakvolSourceClose(source);
}

// ---------------------------------------------------------------------------
// Page store.

void PakvolPagesDigest(Pakvol_Pages* pages, Tcl_Obj* data, unsigned char* digest) {
  Tcl_Size length = 0;
  const unsigned char* bytes = PakvolGetBytes(nullptr, data, &length);
  if (bytes == nullptr) {  // no bytes (Tcl 9): the add refuses such data first
    std::memset(digest, 0, kDigestSize);
    return;
  }
  if (pages->hashKind == 0) {
    Pakvol_MD5(bytes, length, digest);
    return;
  }
  Tcl_CmdInfo info;
  if (!Tcl_GetCommandInfo(pages->interp, Tcl_GetString(pages->crcCommand), &info)) {
    // Without the driver's command the CRC is zlib's, as that command gives.
    int words[4] = {0, 0, static_cast<int>(length),
                    PakvolCrc32(bytes, static_cast<size_t>(length))};
    Pakvol_Int2Binary(words, digest, 4);
    return;
  }
  // crcData holds the data while the command runs; the previous value is
  // put back, since the command may add a page itself.
  Tcl_Obj* outer = pages->crcData;
  pages->crcData = data;
  Tcl_IncrRefCount(data);  // for crcData
  ObjRef crc = PakvolAdopt(PakvolEval(pages->interp, &pages->crcCommand, 1, data, nullptr));
  pages->crcData = outer;
  Tcl_DecrRefCount(data);
  int words[4] = {0, 0, 0, 0};
  if (crc.get() == nullptr || Tcl_GetIntFromObj(nullptr, crc.get(), &words[3]) != TCL_OK) {
    words[3] = 0;
  }
  // The command may have changed the data's internal form: take it again.
  PakvolGetBytes(nullptr, data, &length);
  words[2] = static_cast<int>(length);
  Pakvol_Int2Binary(words, digest, 4);
}

bool PakvolSameBytes(Tcl_Obj* a, Tcl_Obj* b) {
  Tcl_Size aLength = 0, bLength = 0;
  const unsigned char* aBytes = PakvolGetBytes(nullptr, a, &aLength);
  const unsigned char* bBytes = PakvolGetBytes(nullptr, b, &bLength);
  if (aBytes == nullptr || bBytes == nullptr) return false;
  return aLength == bLength && std::memcmp(aBytes, bBytes, aLength) == 0;
}

// Results of PakvolPagesFindPage besides a page number.
const int kNoSuchPage = -1;
const int kFetchFailed = -2;

// The lowest page of this object whose digest and bytes equal the data's,
// by the MD5 digests or, with `fast`, by the fast hashes. The candidates are
// the pages of the digest in ascending order, fetched one by one. Fetching
// one may run a decompression command that changes the object (adds pages,
// grows the tables), so the next candidate is looked up afresh after each
// fetch; a page added meanwhile with this digest comes last in the list and
// is still visited.
int PakvolPagesFindPage(Pakvol_Pages* pages, Tcl_Obj* data, const unsigned char* digest,
                        bool fast) {
  const PakvolDigestIndex* index = fast ? &pages->fastIndex : &pages->digests;
  for (int i = PakvolDigestFirst(index, fast ? pages->fastDigests : pages->pageDigests, digest);
       i >= 0; i = PakvolDigestNext(index, i)) {
    Tcl_Obj* page = Pakvol_PageGet(pages, i);
    // A page that fails its digest holds other bytes than the data, which
    // has that digest.
    if (page == nullptr && pages->readFailure == kReadDigest) continue;
    if (page == nullptr) return kFetchFailed;
    ObjRef hold(page);
    if (PakvolSameBytes(page, data)) return i;
  }
  return kNoSuchPage;
}

bool PakvolPagesAppendQueued(Pakvol_Pages* pages, Tcl_Obj* data, const unsigned char* digest,
                             const unsigned char* fast, int* number);

// Appends the data as a new page; its number, or -1.
int PakvolPagesAppend(Pakvol_Pages* pages, Tcl_Obj* data, const unsigned char* digest) {
  int queued = -1;
  if (PakvolPagesAppendQueued(pages, data, digest, nullptr, &queued)) return queued;
  // Records reach the file in page order: the queue goes first.
  if (!Pakvol_PagesFlushPending(pages)) return -1;
  PakvolRecord record;
  PakvolEncodeRecord(&pages->compr, data, pages->compression, &record);
  // The compression command ran: it may have closed the archive or added
  // pages of its own, so the page number is taken only now.
  int n = pages->pageCount;
  if (pages->channel == nullptr || n >= kMaxPageCount) {
    Pakvol_FailureSet(&pages->failure,
                      pages->channel == nullptr ? PAKVOL_REASON_CLOSED : PAKVOL_REASON_FULL,
                      PAKVOL_NO_PAGE);
    return -1;
  }
  PakvolPagesPageExtendIfNeeded(pages, n + 1);
  // The first write of a session saves what it may overwrite.
  if (record.storedSize > 0) {
    Tcl_Size length = 0;
    const unsigned char* payload = PakvolGetBytes(nullptr, record.payload.get(), &length);
    if (payload == nullptr) {
      Pakvol_FailureSet(&pages->failure, PAKVOL_REASON_TOOLARGE, PAKVOL_NO_PAGE);
      return -1;
    }
    if (!PakvolPagesBeginWrite(pages, record.method, payload, length)) {
      PakvolPagesKeepFailure(pages);
      return -1;
    }
  }
  bool ok = PakvolWriteRecordOf(pages, PakvolPagesGetPageOffset(pages, n), &record);
  if (!ok) {
    // Nothing is recorded; the next append writes where this one began.
    // A record too large to be stored wrote nothing: only a failed write
    // fails the session.
    if (record.storedSize >= 0) PakvolPagesKeepFailure(pages);
    return -1;
  }
  // Other threads see the page from here on (pagesShared.h).
  Tcl_MutexLock(&pages->tableLock);
  std::memcpy(pages->pageDigests + kDigestSize * n, digest, kDigestSize);
  pages->pageSizes[n] = record.storedSize;
  pages->pageEnds[n] = (n > 0 ? pages->pageEnds[n - 1] : 0) + record.storedSize;
  pages->pageCount = n + 1;
  pages->written = n + 1;
  Tcl_MutexUnlock(&pages->tableLock);
  PakvolDigestAppend(&pages->digests, pages->pageDigests, n);
  pages->tablesCurrent = 0;
  return PakvolWithAsideBit(pages, n);
}

// A hash of a page's bytes that finds its duplicates among this session's
// pages at memory speed (equal bytes, equal hash; a page is shared only
// when its bytes are equal, so a collision costs a comparison, no more):
// four lanes of multiply-rotate over 32-byte stripes, the tail and the
// length folded in, two mixes of the lanes giving 16 bytes. Never stored.
void PakvolFastHash(const unsigned char* bytes, size_t length, Tcl_WideUInt seed,
                    unsigned char* out) {
  const uint64_t kPrime1 = 0x9E3779B185EBCA87ULL, kPrime2 = 0xC2B2AE3D27D4EB4FULL,
                 kPrime3 = 0x165667B19E3779F9ULL;
  auto rotate = [](uint64_t x, int r) { return (x << r) | (x >> (64 - r)); };
  auto round = [&](uint64_t lane, uint64_t word) {
    return rotate(lane + word * kPrime2, 31) * kPrime1;
  };
  auto mix = [&](uint64_t h) {
    h ^= h >> 33;
    h *= kPrime2;
    h ^= h >> 29;
    h *= kPrime3;
    return h ^ (h >> 32);
  };
  uint64_t lane[4] = {seed + kPrime1 + kPrime2, seed + kPrime2, seed, seed - kPrime1};
  size_t at = 0;
  for (; at + 32 <= length; at += 32) {
    uint64_t word[4];
    std::memcpy(word, bytes + at, 32);
    for (int k = 0; k < 4; k++) lane[k] = round(lane[k], word[k]);
  }
  uint64_t tail[4] = {0, 0, 0, 0};
  if (length > at) std::memcpy(tail, bytes + at, length - at);
  for (int k = 0; k < 4; k++) lane[k] = round(lane[k], tail[k]);
  uint64_t n = static_cast<uint64_t>(length);
  uint64_t h[2] = {
      mix(rotate(lane[0], 1) + rotate(lane[1], 7) + rotate(lane[2], 12) + rotate(lane[3], 18) + n),
      mix((lane[0] ^ rotate(lane[1], 29)) + (lane[2] ^ rotate(lane[3], 41)) + n * kPrime3)};
  std::memcpy(out, h, kDigestSize);
}

bool PakvolPagesQueueable(Pakvol_Pages* pages);

// What PakvolPagesAddFast returns when the page must take the usual path.
const int kNotQueued = -2;

// Whether this add finds its duplicates by the fast hash and leaves the MD5
// to the workers: 1 so, 0 not, -1 when the queue could not be written on
// the way back to MD5 digests (the failure says why). Fast hashes serve
// only an object that held no page when they started, whose every add goes
// to the workers with an MD5 digest made here: once one does not, the queue
// is written (its MD5s enter `digests` in page order) and MD5 digests find
// duplicates from then on.
int PakvolPagesFastDigests(Pakvol_Pages* pages, const unsigned char* given) {
  if (pages->fastState < 0) return 0;
  bool fits = given == nullptr && pages->hashKind == 0 && pages->asidePages == nullptr &&
              !pages->isAside && !pages->readOnly && pages->channel != nullptr &&
              pages->threads != 0 && PakvolPagesQueueable(pages);
  if (pages->fastState == 0) {
    if (!fits || pages->pageCount != 0) {
      pages->fastState = -1;
      return 0;
    }
    pages->fastDigests = static_cast<unsigned char*>(
        PakvolAlloc(kDigestSize * static_cast<size_t>(pages->tableCapacity)));
    PakvolDigestInit(&pages->fastIndex, pages->tableCapacity, &pages->fastIndex);
    pages->fastState = 1;
    return 1;
  }
  if (fits) return 1;
  if (!Pakvol_PagesFlushPending(pages)) return -1;
  pages->fastState = -1;
  return 0;
}

// An add by the fast hash: the page's number (or -1, the failure saying
// why), or kNotQueued when no worker could be started, after which the add
// goes on with an MD5 digest made here.
int PakvolPagesAddFast(Pakvol_Pages* pages, Tcl_Obj* data) {
  Tcl_Size length = 0;
  const unsigned char* bytes = PakvolGetBytes(nullptr, data, &length);
  unsigned char fast[kDigestSize];
  PakvolFastHash(bytes, static_cast<size_t>(length), pages->fastIndex.seed, fast);
  int found = PakvolPagesFindPage(pages, data, fast, true);
  if (found == kFetchFailed) return -1;
  if (found >= 0) return found;
  // A fetch may have run a script that changed what the add may do.
  if (pages->channel == nullptr) {
    Pakvol_FailureSet(&pages->failure, PAKVOL_REASON_CLOSED, PAKVOL_NO_PAGE);
    return -1;
  }
  if (pages->fastState != 1) return kNotQueued;
  int number = -1;
  if (PakvolPagesAppendQueued(pages, data, nullptr, fast, &number)) return number;
  // No worker: nothing is queued, every MD5 is in `digests`.
  pages->fastState = -1;
  return kNotQueued;
}

// `given` is the data's digest when the caller made it with this object's
// hash kind, else NULL.
int PakvolPageAddInt(Pakvol_Pages* pages, Tcl_Obj* data, const unsigned char* given) {
  // A page is bytes whose stored size, one more, fits the size table; on
  // Tcl 9 a string with a character above U+00FF has no bytes at all.
  Tcl_Size length = 0;
  if (PakvolGetBytes(nullptr, data, &length) == nullptr || length >= INT_MAX) {
    Pakvol_FailureSet(&pages->failure, PAKVOL_REASON_TOOLARGE, PAKVOL_NO_PAGE);
    return -1;
  }
  int fast = PakvolPagesFastDigests(pages, given);
  if (fast < 0) return -1;
  if (fast) {
    int number = PakvolPagesAddFast(pages, data);
    if (number != kNotQueued) return number;
  }
  unsigned char digest[kDigestSize];
  int kind = pages->hashKind;  // the kind the digest is made with
  if (given != nullptr) {
    std::memcpy(digest, given, kDigestSize);
  } else {
    PakvolPagesDigest(pages, data, digest);
  }
  int found = PakvolPagesFindPage(pages, data, digest, false);
  if (found == kFetchFailed) return -1;
  if (found >= 0) return PakvolWithAsideBit(pages, found);
  if (Pakvol_Pages* aside = pages->asidePages) {
    // Held so that its memory cannot be reused by a new aside before the
    // comparison below.
    Tcl_Preserve(aside);
    // The aside takes the digest made here when it is of its kind, so that a
    // CRC command runs once per add, not once per archive of the chain.
    Pakvol_FailureClear(&aside->failure);
    int number = PakvolPageAddInt(aside, data, aside->hashKind == kind ? digest : nullptr);
    Pakvol_FailureMove(&pages->failure, &aside->failure);
    // An aside replaced meanwhile by a script: the number would name a page
    // of the new aside.
    if (pages->asidePages != aside && number != -1) {
      Pakvol_FailureSet(&pages->failure, PAKVOL_REASON_CLOSED, PAKVOL_NO_PAGE);
      number = -1;
    }
    Tcl_Release(aside);
    return number;
  }
  if (pages->readOnly || pages->channel == nullptr) {
    Pakvol_FailureSet(&pages->failure,
                      pages->channel == nullptr ? PAKVOL_REASON_CLOSED : PAKVOL_REASON_READONLY,
                      PAKVOL_NO_PAGE);
    return -1;
  }
  return PakvolPagesAppend(pages, data, digest);
}

// Reads one page from the file, following the aside bit; the decoded page
// with the caller's reference, or NULL with the reason in pages->readFailure
// and in full in pages->failure, naming the page as it was asked for. No
// cache.
Tcl_Obj* PakvolPagesPageGetInt(Pakvol_Pages* pages, int index) {
  int asked = index;
  Pakvol_Pages* current = pages;
  for (;;) {
    if ((index & PAKVOL_ASIDE_BIT) == 0) break;
    if (current->isAside) {
      index &= 0x0FFFFFFF;
      break;
    }
    current = current->asidePages;
    if (current == nullptr) {
      pages->readFailure = kReadMissing;
      Pakvol_FailureSet(&pages->failure, kReadMissing, asked);
      return nullptr;
    }
  }
  if (current->work != nullptr && index >= 0) {
    // A page still being encoded is the data that was added.
    if (PakvolJob* job = PakvolWorkFind(current->work, index)) {
      Tcl_IncrRefCount(job->data);  // for the caller
      return job->data;
    }
  }
  if (index < 0 || index >= current->pageCount || current->channel == nullptr) {
    pages->readFailure = current->channel == nullptr ? kReadClosed : kReadMissing;
    Pakvol_FailureSet(&pages->failure, pages->readFailure, asked);
    return nullptr;
  }
  Tcl_Preserve(current);
  Tcl_Obj* page = nullptr;
  // Both table entries are read before the seek, so that in a large archive
  // the processor waits for the two at once rather than one after the other.
  int size = current->pageSizes[index];
  Tcl_WideInt offset = PakvolPagesGetPageOffset(current, index);
  current->compr.readFailure = kReadDamaged;
  bool seeked = current->source != nullptr;
  if (seeked) {
    Tcl_Preserve(current);  // the command may delete the handle
    page = PakvolReadRecord(&current->compr, current->source, offset, size);
    Tcl_Release(current);
  } else {
    Pakvol_FailureSet(&current->failure, PAKVOL_REASON_CLOSED, PAKVOL_NO_PAGE);
  }
  int failure = seeked ? current->compr.readFailure : kReadClosed;
  if (page != nullptr &&
      !PakvolVerifyPage(&current->verifier, index,
                        current->pageDigests + kDigestSize * static_cast<size_t>(index), page)) {
    Tcl_DecrRefCount(page);
    page = nullptr;
    failure = kReadDigest;
  }
  pages->readFailure = failure;
  if (page == nullptr) {
    if (seeked) {
      PakvolNoteRecordFailure(&pages->failure, &current->compr, failure, asked);
    } else {
      Pakvol_FailureMove(&pages->failure, &current->failure);
    }
  }
  Tcl_Release(current);
  return page;
}

// Asks for the table entries of a page that an add is likely to fetch next.
void PakvolPagesTouchPage(void* clientData, int page) {
  Pakvol_Pages* pages = static_cast<Pakvol_Pages*>(clientData);
  PakvolPrefetch(pages->pageSizes + page);
  PakvolPrefetch(pages->pageEnds + (page > 0 ? page - 1 : 0));
}

// ---------------------------------------------------------------------------
// Offsets and tables. Every page offset is computed here, from the running
// totals of the size table.

Tcl_WideInt PakvolPagesGetPageOffset(Pakvol_Pages* pages, int i) {
  if (i > pages->pageCount) i = pages->pageCount;
  if (i <= 0) return pages->dataOffset;
  return pages->dataOffset + pages->pageEnds[i - 1];
}

void PakvolPagesPageExtendIfNeeded(Pakvol_Pages* pages, int count) {
  if (count <= pages->tableCapacity) return;
  int capacity = pages->tableCapacity;
  while (capacity < count) capacity *= 2;
  size_t n = static_cast<size_t>(capacity);
  // Other threads read the tables under this lock while they move.
  Tcl_MutexLock(&pages->tableLock);
  pages->pageSizes = static_cast<int*>(PakvolRealloc(pages->pageSizes, sizeof(int) * n));
  pages->pageDigests =
      static_cast<unsigned char*>(PakvolRealloc(pages->pageDigests, kDigestSize * n));
  pages->pageEnds =
      static_cast<Tcl_WideInt*>(PakvolRealloc(pages->pageEnds, sizeof(Tcl_WideInt) * n));
  pages->tableCapacity = capacity;
  Tcl_MutexUnlock(&pages->tableLock);
  PakvolDigestReserve(&pages->digests, capacity);
  // Fast hashes that serve no more keep their room: an add may still be
  // looking through them when a script ends them.
  if (pages->fastState == 1) {
    pages->fastDigests =
        static_cast<unsigned char*>(PakvolRealloc(pages->fastDigests, kDigestSize * n));
    PakvolDigestReserve(&pages->fastIndex, capacity);
  }
}

// Locates the archive (given end offset, or the last signature near the end
// of the file), then loads its index blob and tables. Every size taken from
// the file is checked against the file before anything is read with it.
int PakvolReadIndex(Pakvol_Pages* pages) {
  Pakvol_FailureClear(&pages->failure);
  Tcl_WideInt fileSize = PakvolFileSize(pages);
  if (fileSize < 0) return 0;
  bool found = false;
  if (!pages->useEndOffset) pages->endOffset = PakvolFindEndOffset(pages, fileSize, &found);
  Tcl_WideInt end = pages->endOffset;
  if (found && end < kTrailerSize) {
    Pakvol_FailureSetDetail(&pages->failure, PAKVOL_REASON_TRAILER,
                            "it would start before the file");
    return 0;
  }
  if (end < kTrailerSize || end > fileSize) {
    Pakvol_FailureSetUnlessKnown(&pages->failure, PAKVOL_REASON_NOARCHIVE, PAKVOL_NO_PAGE);
    return 0;
  }

  unsigned char trailer[kTrailerSize];
  Tcl_WideInt got = PakvolReadBytes(pages, end - kTrailerSize, trailer, kTrailerSize);
  if (got < 0) return 0;
  if (got != kTrailerSize ||
      std::memcmp(trailer + kPakvolTrailerSignatureAt, pages->signature, kSignatureSize) != 0) {
    Pakvol_FailureSetUnlessKnown(&pages->failure, PAKVOL_REASON_NOARCHIVE, PAKVOL_NO_PAGE);
    return 0;
  }
  pages->compression = trailer[kPakvolTrailerMethodAt];
  int counts[2];
  Pakvol_Binary2Int(trailer, counts, 2);
  int indexSize = counts[0], count = counts[1];

  Tcl_WideInt indexEnd = end - kTrailerSize;
  Tcl_WideInt tableStart =
      indexEnd - indexSize - kPakvolTableBytesPerPage * static_cast<Tcl_WideInt>(count);
  // A trailer whose counts cannot be true is the damage that is named, even
  // when the index record it points at fails too; the record is loaded first
  // all the same, as a new archive started on the file keeps it.
  const char* damage = nullptr;
  if (indexSize < 0 || count < 0) {
    damage = "negative index size or page count";
  } else if (count > kMaxPageCount || tableStart < 0) {
    damage = "its index size and page count do not fit in the file";
  }
  // The index record and the tables are read next: a remote archive
  // fetches what of them its open did not bring at once, not in turns.
  if (damage == nullptr && pages->source->ops->prefetch != nullptr) {
    pages->source->ops->prefetch(pages->source, tableStart, indexEnd - tableStart);
  }
  bool loaded = PakvolLoadIndexRecord(pages, indexEnd, indexSize);
  if (damage != nullptr) {
    Pakvol_FailureSetDetail(&pages->failure, PAKVOL_REASON_TRAILER, damage);
    return 0;
  }
  if (!loaded) return 0;
  if (!PakvolLoadTables(pages, tableStart, count)) return 0;
  pages->trailer.found = 1;
  pages->trailer.indexSize = indexSize;
  pages->trailer.pageCount = count;
  pages->trailer.compression = trailer[kPakvolTrailerMethodAt];
  return 1;
}

// ---------------------------------------------------------------------------
// Write sessions (journal.h) and opening under the writer's lock (lock.h).

// The reason of a failed journal or lock step (lock.h) as a failure.
void PakvolNoteStatus(Pakvol_Failure* failure, const PakvolOpenStatus& status) {
  switch (status.failure) {
    case kOpenLocked: Pakvol_FailureSet(failure, PAKVOL_REASON_LOCKED, PAKVOL_NO_PAGE); return;
    case kOpenBusy: Pakvol_FailureSet(failure, PAKVOL_REASON_BUSY, PAKVOL_NO_PAGE); return;
    case kOpenJournal: Pakvol_FailureSet(failure, PAKVOL_REASON_JOURNAL, PAKVOL_NO_PAGE); return;
    default:
      Pakvol_FailureSet(failure, PAKVOL_REASON_IO, PAKVOL_NO_PAGE);
      failure->errnum = status.posixError != 0 ? status.posixError : EIO;
  }
}

// The most of a session's first bytes that its journal keeps.
const int kJournalFirstBytes = 64;

// Before the first write of a session: the bytes from the end of the
// committed pages region on go into the rollback journal, with the first
// bytes the session writes there: a record of `method` and `payload` (the
// first `length` bytes of it at most are looked at), or with `method` -1
// the bytes in `payload` as they are. Those that follow the committed
// archive (not its own: found with an end offset, or a little data after
// it) are kept for the commit to write after the new tail.
bool PakvolPagesBeginWrite(Pakvol_Pages* pages, int method, const unsigned char* payload,
                           Tcl_Size length) {
  if (pages->journalOpen) return true;
  unsigned char first[kJournalFirstBytes];
  int n = 0;
  if (method >= 0) first[n++] = static_cast<unsigned char>(method);
  Tcl_Size take = length < kJournalFirstBytes - n ? length : kJournalFirstBytes - n;
  if (take > 0) std::memcpy(first + n, payload, static_cast<size_t>(take));
  n += static_cast<int>(take);
  PakvolOpenStatus status;
  PakvolObjAssign(&pages->following, nullptr);
  if (pages->committedEnd > 0 && PakvolJournalApplies(pages->channel)) {
    Tcl_WideInt fileSize = PakvolFileSize(pages);
    if (fileSize < 0) return false;
    if (fileSize > pages->committedEnd) {
      Tcl_Obj* following =
          PakvolReadRange(pages, pages->committedEnd, fileSize - pages->committedEnd);
      if (following == nullptr) return false;
      PakvolObjAssign(&pages->following, following);
    }
  }
  if (!PakvolJournalBegin(pages->channel, pages->filePath, Pakvol_GetFilesize(pages),
                          pages->committedEnd, first, n, &status)) {
    PakvolNoteStatus(&pages->failure, status);
    PakvolObjAssign(&pages->following, nullptr);
    return false;
  }
  pages->journalOpen = 1;
  pages->wroteFile = 1;
  return true;
}

// Whether the archive's path still names the file this object wrote into
// (true when it wrote nothing: nothing of it is lost). When it does not
// (renamed over, or moved away), records MOVED with where that file is now,
// as far as the system tells: what was written is there, not at the path.
bool PakvolPagesCheckNamed(Pakvol_Pages* pages) {
  if (!pages->wroteFile || pages->channel == nullptr) return true;
  int fd = PakvolChannelFd(pages->channel);
  Tcl_Obj* path = pages->namedPath != nullptr ? pages->namedPath : pages->filePath;
  if (fd < 0 || PakvolSameFile(fd, path)) return true;
  Pakvol_FailureSet(&pages->failure, PAKVOL_REASON_MOVED, PAKVOL_NO_PAGE);
  PakvolObjAssign(&pages->failure.where, Tcl_NewObj());
#if defined(__linux__)
  char link[64];
  char target[PATH_MAX];
  std::snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
  ssize_t length = readlink(link, target, sizeof(target) - 1);
  const char kGone[] = " (deleted)";
  const ssize_t goneLength = static_cast<ssize_t>(sizeof(kGone) - 1);
  bool gone =
      length >= goneLength && std::memcmp(target + length - goneLength, kGone, goneLength) == 0;
  if (length > 0 && !gone) {
    Tcl_DString path;
    Tcl_ExternalToUtfDString(nullptr, target, static_cast<int>(length), &path);
    PakvolObjAssign(&pages->failure.where,
                    Tcl_NewStringObj(Tcl_DStringValue(&path), Tcl_DStringLength(&path)));
    Tcl_DStringFree(&path);
  }
#endif
  return false;
}

// Writes the tables, the index record and the trailer, syncs the archive and
// ends the session; *end is the position after the trailer. On a failure the
// session stays open, or, with `rollBack` (the object closes next), the
// archive is put back as it was at its last commit.
bool PakvolPagesWriteCommit(Pakvol_Pages* pages, const PakvolRecord* index, bool rollBack,
                            Tcl_WideInt* end) {
  *end = Pakvol_PagesRegionEnd(pages);
  unsigned char head[kJournalFirstBytes];
  bool ok = PakvolPagesBeginWrite(pages, -1, head, PakvolTablesHead(pages, index, head)) &&
            PakvolWriteTables(pages, index, end);
  if (ok && !PakvolSyncPages(pages)) ok = false;
  PakvolOpenStatus status;
  if (ok && !PakvolJournalEnd(pages->channel, pages->filePath, &status)) {
    ok = false;
    PakvolNoteStatus(&pages->failure, status);
  }
  if (ok) {
    pages->journalOpen = 0;
    PakvolObjAssign(&pages->following, nullptr);
  } else if (rollBack) {
    PakvolPagesRollBack(pages);
  }
  return ok;
}

// How often, and how far apart, a reader tries to load an archive whose
// writer changed the file while it was being read. The fuzz build pauses 0
// ms, so that an input whose journal looks like a writer at work costs no
// half second.
#ifndef PAKVOL_READ_PAUSE_MS
#define PAKVOL_READ_PAUSE_MS 10
#endif
const int kReadAttempts = 50;
const int kReadPauseMs = PAKVOL_READ_PAUSE_MS;

// Read-only: loads the last committed state. A complete journal means a
// writer is at work (or crashed): the committed tables are the journal's,
// read through a view. Without one the file's own tail is read, and taken
// only when no journal appeared and the file did not change meanwhile.
bool PakvolLoadCommitted(Pakvol_Pages* pages, PakvolOpenStatus* status) {
  for (int attempt = 0; attempt < kReadAttempts; attempt++) {
    if (attempt > 0) Tcl_Sleep(kReadPauseMs);
    bool found = false;
    Tcl_Channel view =
        PakvolJournalView(pages->channel, pages->filePath, pages->signature, &found, status);
    if (found && view == nullptr) return false;
    if (view != nullptr) {
      pages->channel = view;  // the view closes the file's channel with its own
      PakvolAttachSource(pages);
      if (PakvolReadIndex(pages)) return true;
      status->Set(kOpenBusy);
      return false;
    }
    PakvolFileStamp before = PakvolStampOf(pages->channel, pages->filePath);
    int loaded = PakvolReadIndex(pages);
    if (PakvolJournalPresent(pages->channel, pages->filePath)) continue;
    if (!(PakvolStampOf(pages->channel, pages->filePath) == before)) continue;
    if (!loaded) status->Set(kOpenFailed);
    return loaded != 0;
  }
  status->Set(kOpenBusy);
  return false;
}

// ---------------------------------------------------------------------------
// A remote archive (Pakvol_PagesOptions.source): read-only, its version
// pinned by the source, so it has no lock, no journal and no stamp to check.
// Where the object's code asks for its channel (is it open? whose lock?),
// it finds a read-only channel over the same source: reads at its position,
// no descriptor, so that no lock or journal step applies to it.

struct PakvolRemoteChannel {
  PakvolSource* source;  // the object's; borrowed
  Tcl_WideInt position;
};

int PakvolRemoteInput(ClientData instance, char* buf, int toRead, int* errorCodePtr) {
  PakvolRemoteChannel* remote = static_cast<PakvolRemoteChannel*>(instance);
  Pakvol_Failure failure = PAKVOL_FAILURE_INIT;
  Tcl_WideInt got = remote->source->ops->readAt(
      remote->source, remote->position, reinterpret_cast<unsigned char*>(buf),
      toRead > 0 ? static_cast<size_t>(toRead) : 0, &failure);
  Pakvol_FailureClear(&failure);
  if (got < 0) {
    *errorCodePtr = EIO;
    return -1;
  }
  remote->position += got;
  return static_cast<int>(got);
}

int PakvolRemoteOutput(ClientData, const char*, int, int* errorCodePtr) {
  *errorCodePtr = EBADF;
  return -1;
}

Tcl_WideInt PakvolRemoteWideSeek(ClientData instance, Tcl_WideInt offset, int mode,
                                 int* errorCodePtr) {
  PakvolRemoteChannel* remote = static_cast<PakvolRemoteChannel*>(instance);
  Pakvol_Failure failure = PAKVOL_FAILURE_INIT;
  Tcl_WideInt target = offset;
  if (mode == SEEK_CUR) target = remote->position + offset;
  if (mode == SEEK_END) target = remote->source->ops->size(remote->source, &failure) + offset;
  Pakvol_FailureClear(&failure);
  if (target < 0) {
    *errorCodePtr = EINVAL;
    return -1;
  }
  remote->position = target;
  return target;
}

#if TCL_MAJOR_VERSION <= 8
int PakvolRemoteSeek(ClientData instance, long offset, int mode, int* errorCodePtr) {
  return static_cast<int>(PakvolRemoteWideSeek(instance, offset, mode, errorCodePtr));
}
#endif

void PakvolRemoteWatch(ClientData, int) {}

int PakvolRemoteClose2(ClientData instance, Tcl_Interp*, int flags) {
  if ((flags & (TCL_CLOSE_READ | TCL_CLOSE_WRITE)) != 0) return EINVAL;
  PakvolFree(instance);
  return 0;
}

const Tcl_ChannelType kRemoteType = {
  const_cast<char*>("pakvolremote"),  // typeName
  TCL_CHANNEL_VERSION_5,              // version
  TCL_CLOSE2PROC,                     // closeProc: close2Proc closes
  PakvolRemoteInput,                  // inputProc
  PakvolRemoteOutput,                 // outputProc: never writes
#if TCL_MAJOR_VERSION > 8
  nullptr,  // seekProc: not used by Tcl 9
#else
  PakvolRemoteSeek,  // seekProc: for cores without wideSeekProc
#endif
  nullptr,               // setOptionProc
  nullptr,               // getOptionProc
  PakvolRemoteWatch,     // watchProc
  nullptr,               // getHandleProc: no descriptor, so no lock or journal
  PakvolRemoteClose2,    // close2Proc: the source stays the object's
  nullptr,               // blockModeProc
  nullptr,               // flushProc
  nullptr,               // handlerProc
  PakvolRemoteWideSeek,  // wideSeekProc
  nullptr,               // threadActionProc
  nullptr,               // truncateProc
};

// Numbers the remote channels of the process, so that their names differ.
static int remoteChannelCounter = 0;
static Tcl_Mutex remoteChannelMutex;

// Loads a remote archive through the source the object was given.
bool PakvolOpenRemote(Pakvol_Pages* pages, Tcl_Obj* name, PakvolOpenStatus* status, bool* loaded) {
  PakvolObjAssign(&pages->filePath, name);
  PakvolRemoteChannel* remote =
      static_cast<PakvolRemoteChannel*>(PakvolAlloc(sizeof(PakvolRemoteChannel)));
  remote->source = pages->source;
  remote->position = 0;
  Tcl_MutexLock(&remoteChannelMutex);
  int number = ++remoteChannelCounter;
  Tcl_MutexUnlock(&remoteChannelMutex);
  char channelName[48];
  std::snprintf(channelName, sizeof(channelName), "pakvolremote%d", number);
  pages->channel = Tcl_CreateChannel(&kRemoteType, channelName, remote, TCL_READABLE);
  *loaded = PakvolReadIndex(pages) != 0;
  if (!*loaded) status->Set(kOpenFailed);
  return *loaded;
}

// Opens the file: read-write under the writer's lock, rolling back what a
// crashed writer left; read-only at its last committed state. *loaded tells
// whether an archive was found (read-write opens succeed without one).
bool PakvolOpenArchive(Pakvol_Pages* pages, Tcl_Obj* fileName, PakvolOpenStatus* status,
                       bool* loaded) {
  if (pages->source != nullptr) return PakvolOpenRemote(pages, fileName, status, loaded);
  PakvolObjAssign(&pages->filePath, fileName);
  // Absolute, so that a later change of the working folder is not taken for
  // a rename of the archive.
  PakvolObjAssign(&pages->namedPath, Tcl_FSGetNormalizedPath(nullptr, fileName));
  if (pages->readOnly) {
    pages->channel = Tcl_FSOpenFileChannel(nullptr, fileName, "r", 0666);
    if (pages->channel == nullptr) status->Set(kOpenFailed, Tcl_GetErrno());
  } else {
    // An object that wants an existing archive creates no file.
    pages->channel =
        PakvolOpenLocked(fileName, pages->existing ? "RDWR" : "RDWR CREAT", 0666, status);
  }
  if (pages->channel == nullptr) {
    if (status->failure == kOpenFailed) {
      Pakvol_FailureSet(&pages->failure, PAKVOL_REASON_IO, PAKVOL_NO_PAGE);
      pages->failure.errnum = status->posixError != 0 ? status->posixError : EIO;
    }
    return false;
  }
  if (Tcl_SetChannelOption(nullptr, pages->channel, "-encoding", "binary") != TCL_OK ||
      Tcl_SetChannelOption(nullptr, pages->channel, "-translation", "binary") != TCL_OK) {
    status->Set(kOpenFailed);
    return false;
  }
  PakvolAttachSource(pages);
  if (pages->readOnly) {
    *loaded = PakvolLoadCommitted(pages, status);
    return *loaded;
  }
  if (!PakvolJournalRecover(pages->channel, fileName, pages->signature, status)) return false;
  *loaded = PakvolReadIndex(pages) != 0;
  if (!*loaded && pages->existing) {
    status->Set(kOpenFailed);
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Pages encoded by worker threads. The calling thread numbers a new page,
// enters its digest and queues it; the records come back finished in page
// order and are written here, by the calling thread, at the next add that
// finds them finished or when everything must be on file. A record that
// cannot be written stays queued, its failure reported by the add or the
// flush that tried.

// Pages queued per worker at most: enough to keep each busy while this
// thread digests and writes, few enough to bound the queue's memory.
const int kQueuedPerThread = 4;

// The workers a pool of this object starts: as asked, one per core for a
// negative count, at most kPakvolMaxThreads.
int PakvolPagesThreadCount(Pakvol_Pages* pages) {
  int threads = pages->threads < 0 ? PakvolWorkCores() : pages->threads;
  return threads < kPakvolMaxThreads ? threads : kPakvolMaxThreads;
}

bool PakvolPagesQueueable(Pakvol_Pages* pages) {
  if (pages->threads == 0) return false;
  if (pages->compression == kPakvolMethodZstd) return true;
  return pages->compression == kPakvolMethodZlib && PakvolZlibIsBuiltin(&pages->compr);
}

// Writes the record of the oldest queued page when it is finished, waiting
// for it with `wait`; false when its write failed (it stays queued). *wrote
// tells whether a record was written.
bool PakvolPagesWriteFront(Pakvol_Pages* pages, int wait, bool* wrote) {
  *wrote = false;
  PakvolJob* job = PakvolWorkFront(pages->work, wait);
  if (job == nullptr) return true;
  int n = job->page;
  const PakvolBuffer& payload = job->recordMethod == kPakvolMethodNone ? job->input : job->output;
  // The first write of a session saves what it may overwrite.
  if (pages->channel == nullptr) {
    Pakvol_FailureSet(&pages->failure, PAKVOL_REASON_CLOSED, PAKVOL_NO_PAGE);
    return false;
  }
  bool ok = payload.length == 0 || PakvolPagesBeginWrite(pages, job->recordMethod, payload.data,
                                                         static_cast<Tcl_Size>(payload.length));
  int stored = 0;
  if (ok && payload.length > 0) {
    stored = PakvolWriteRecordBytes(pages->source, PakvolPagesGetPageOffset(pages, n),
                                    job->recordMethod, payload.data,
                                    static_cast<Tcl_Size>(payload.length), &pages->failure);
    if (stored < 0) Pakvol_FailureSetUnlessKnown(&pages->failure, PAKVOL_REASON_IO, PAKVOL_NO_PAGE);
    ok = stored >= 0;
  }
  if (!ok) {
    PakvolPagesKeepFailure(pages);
    return false;
  }
  Tcl_MutexLock(&pages->tableLock);
  if (job->makeDigest) std::memcpy(pages->pageDigests + kDigestSize * n, job->digest, kDigestSize);
  pages->pageSizes[n] = stored;
  pages->pageEnds[n] = (n > 0 ? pages->pageEnds[n - 1] : 0) + stored;
  pages->written = n + 1;
  Tcl_MutexUnlock(&pages->tableLock);
  // Records are written in page order, so pages enter the index in order.
  if (job->makeDigest) PakvolDigestAppend(&pages->digests, pages->pageDigests, n);
  PakvolWorkPop(pages->work);
  *wrote = true;
  return true;
}

// Writes the finished records at the front of the queue, and waits for more
// until there is room for one page; false when a write failed. A write may
// run scripts (a channel of a file system written in Tcl) that add pages
// themselves: those queue behind, and write nothing here.
bool PakvolPagesMakeRoom(Pakvol_Pages* pages) {
  if (pages->writingQueued) return !PakvolWorkFull(pages->work);
  pages->writingQueued = 1;
  bool ok = true, wrote = true;
  while (ok && wrote) ok = PakvolPagesWriteFront(pages, 0, &wrote);
  while (ok && PakvolWorkFull(pages->work)) ok = PakvolPagesWriteFront(pages, 1, &wrote);
  pages->writingQueued = 0;
  return ok;
}

// Takes the add through the queue when the object's method can be encoded by
// workers: true, with *number the page number or -1; false when the add must
// run on this thread. The page comes with its MD5 `digest`, or with its
// `fast` hash instead, and a worker makes the MD5.
bool PakvolPagesAppendQueued(Pakvol_Pages* pages, Tcl_Obj* data, const unsigned char* digest,
                             const unsigned char* fast, int* number) {
  if (!PakvolPagesQueueable(pages)) return false;
  if (pages->work == nullptr) {
    int threads = PakvolPagesThreadCount(pages);
    pages->work = PakvolWorkCreate(threads, kQueuedPerThread * threads);
    if (pages->work == nullptr) {
      pages->threads = 0;  // no thread could start: every add runs here
      return false;
    }
  }
  *number = -1;
  if (pages->channel != nullptr && !PakvolPagesMakeRoom(pages)) return true;
  // The writes may have run scripts that closed the archive or added pages.
  int n = pages->pageCount;
  if (pages->channel == nullptr || n >= kMaxPageCount || pages->work == nullptr) {
    Pakvol_FailureSet(&pages->failure,
                      n >= kMaxPageCount ? PAKVOL_REASON_FULL : PAKVOL_REASON_CLOSED,
                      PAKVOL_NO_PAGE);
    return true;
  }
  Tcl_Size length = 0;
  const unsigned char* bytes = PakvolGetBytes(nullptr, data, &length);
  if (bytes == nullptr) return true;
  PakvolPagesPageExtendIfNeeded(pages, n + 1);
  // Placeholders until the record is written, in page order; other threads
  // see the page only then.
  Tcl_MutexLock(&pages->tableLock);
  if (digest != nullptr) {
    std::memcpy(pages->pageDigests + kDigestSize * n, digest, kDigestSize);
  } else {
    std::memset(pages->pageDigests + kDigestSize * n, 0, kDigestSize);
  }
  pages->pageSizes[n] = 0;
  pages->pageEnds[n] = n > 0 ? pages->pageEnds[n - 1] : 0;
  pages->pageCount = n + 1;
  Tcl_MutexUnlock(&pages->tableLock);
  if (digest != nullptr) {
    PakvolDigestAppend(&pages->digests, pages->pageDigests, n);
  } else {
    std::memcpy(pages->fastDigests + kDigestSize * n, fast, kDigestSize);
    PakvolDigestAppend(&pages->fastIndex, pages->fastDigests, n);
  }
  pages->tablesCurrent = 0;
  PakvolWorkSubmit(pages->work, n, data, bytes, length, pages->compression, pages->compr.level,
                   digest == nullptr);
  *number = PakvolWithAsideBit(pages, n);
  return true;
}

// Puts the archive back as it was at its last commit, when this session
// wrote anything; false, with the reason, when it could not.
bool PakvolPagesRollBack(Pakvol_Pages* pages) {
  PakvolOpenStatus status;
  if (!pages->journalOpen) return true;
  if (!PakvolJournalRecover(pages->channel, pages->filePath, pages->signature, &status)) {
    PakvolNoteStatus(&pages->failure, status);
    return false;
  }
  pages->journalOpen = 0;
  PakvolObjAssign(&pages->following, nullptr);
  return true;
}

// Keeps the reason now recorded (an I/O error when none is) as keptFailure,
// unless one is kept already: a page record of this session that could not
// be written, or a close or rollback that failed, fails every later commit
// and close with the first reason.
void PakvolPagesKeepFailure(Pakvol_Pages* pages) {
  if (pages->keptFailure.reason != PAKVOL_REASON_NONE) return;
  Pakvol_FailureCopy(&pages->keptFailure, &pages->failure);
  if (pages->keptFailure.reason == PAKVOL_REASON_NONE) {
    Pakvol_FailureSet(&pages->keptFailure, PAKVOL_REASON_IO, PAKVOL_NO_PAGE);
    pages->keptFailure.errnum = EIO;
  }
}

// Whether a failure is kept from before: it is then the reason of this
// commit or close too, which writes nothing.
bool PakvolPagesFailedBefore(Pakvol_Pages* pages) {
  if (pages->keptFailure.reason == PAKVOL_REASON_NONE) return false;
  Pakvol_FailureCopy(&pages->failure, &pages->keptFailure);
  pages->writeFailed = 1;
  return true;
}

// ---------------------------------------------------------------------------
// Read-ahead. A reader that goes through its chunks in order asks for the
// next pages; their records are read here and decoded (and checked) by the
// read workers, and the finished pages are taken into the cache by the next
// get or prefetch, or waited for by the get that asks for one.

// Pages decoded ahead per worker at most, and in all.
const int kReadAheadPerThread = 2;
const int kReadAheadMax = 32;

// Takes the finished decodes at the front of the read queue into the cache;
// with `until` queued, waits for the decodes up to that page's.
void PakvolPagesCollectReads(Pakvol_Pages* pages, int until) {
  PakvolWork* work = pages->readWork;
  if (work == nullptr) return;
  bool waiting = until >= 0 && PakvolWorkFind(work, until) != nullptr;
  for (;;) {
    PakvolJob* job = PakvolWorkFront(work, waiting ? 1 : 0);
    if (job == nullptr) return;
    int page = job->page;
    if (job->status == kDecodeOk && (!job->verify || job->matched) &&
        job->output.length <= static_cast<size_t>(INT_MAX)) {
      if (job->verify) PakvolVerifierMark(&pages->verifier, page);
      ObjRef decoded(Tcl_NewByteArrayObj(job->output.data, static_cast<int>(job->output.length)));
      PakvolCacheInsert(&pages->cache, page, decoded.get());
    }
    PakvolWorkPop(work);
    if (page == until) return;
  }
}

// Whether a record of `method` decodes without a script.
bool PakvolPagesBuiltinMethod(Pakvol_Pages* pages, int method) {
  return method == kPakvolMethodNone || method == kPakvolMethodZstd ||
         (method == kPakvolMethodZlib && PakvolZlibIsBuiltin(&pages->compr));
}

// Forgets the queued pages; the object ends with the pages on file.
void PakvolPagesDropPending(Pakvol_Pages* pages) {
  if (pages->work == nullptr) return;
  Tcl_MutexLock(&pages->tableLock);
  pages->pageCount -= PakvolWorkPending(pages->work);
  Tcl_MutexUnlock(&pages->tableLock);
  PakvolWorkFree(pages->work);
  pages->work = nullptr;
  // The fast hashes name pages that are gone.
  if (pages->fastState == 1) pages->fastState = -1;
}

}  // namespace

extern "C" {

// ---------------------------------------------------------------------------
// Life cycle.

void Pakvol_PagesOptionsInit(Pakvol_PagesOptions* options) {
  std::memset(options, 0, sizeof(*options));
  options->compression = 1;
}

void Pakvol_PagesAsideOptions(Pakvol_Pages* pages, Pakvol_PagesOptions* options) {
  Pakvol_PagesOptionsInit(options);
  options->compression = pages->compression;
  options->isAside = 1;
  options->hashKind = pages->hashKind;
  options->maxPageSize = pages->compr.maxPageSize;
  options->verify = pages->verifier.enabled;
  options->level = pages->compr.level;
}

Pakvol_Pages* Pakvol_PagesInit(Tcl_Interp* interp, Tcl_Obj* fileName, int readOnly, int compression,
                               const unsigned char* signature, int useEndOffset,
                               Tcl_WideInt endOffset, int isAside, Tcl_Obj* compressCommand,
                               Tcl_Obj* decompressCommand) {
  Pakvol_PagesOptions options;
  Pakvol_PagesOptionsInit(&options);
  options.readOnly = readOnly;
  options.compression = compression;
  options.signature = signature;
  options.useEndOffset = useEndOffset;
  options.endOffset = endOffset;
  options.isAside = isAside;
  options.compressCommand = compressCommand;
  options.decompressCommand = decompressCommand;
  return Pakvol_PagesOpen(interp, fileName, &options);
}

Pakvol_Pages* Pakvol_PagesOpen(Tcl_Interp* interp, Tcl_Obj* fileName,
                               const Pakvol_PagesOptions* options) {
  PakvolOpenStatus status;
  return PakvolPagesOpenStatus(interp, fileName, options, &status, nullptr);
}

}  // extern "C"

const unsigned char* PakvolDefaultSignature() { return kDefaultSignature; }

// A creation that failed: the object is freed, after its channel is closed,
// and its reason goes to `failure` (when given) unless `status` says more.
static Pakvol_Pages* PakvolPagesOpenFailed(Pakvol_Pages* pages, PakvolOpenStatus* status,
                                           Pakvol_Failure* failure) {
  if (pages->channel != nullptr) PakvolCloseChannel(pages);
  PakvolSourceClose(pages->source);  // a remote archive's, before its channel was made
  pages->source = nullptr;
  if (status->failure == kOpenOk) status->Set(kOpenFailed);
  if (failure != nullptr && status->failure == kOpenFailed) {
    Pakvol_FailureMove(failure, &pages->failure);
  }
  PakvolPagesDestroy(pages);
  return nullptr;
}

Pakvol_Pages* PakvolPagesOpenStatus(Tcl_Interp* interp, Tcl_Obj* fileName,
                                    const Pakvol_PagesOptions* options, PakvolOpenStatus* status,
                                    Pakvol_Failure* failure) {
  if (failure != nullptr) Pakvol_FailureClear(failure);
  int readOnly = options->readOnly;
  int compression = options->compression;
  int useEndOffset = options->useEndOffset;
  Pakvol_Pages* pages = static_cast<Pakvol_Pages*>(PakvolAlloc(sizeof(Pakvol_Pages)));
  std::memset(pages, 0, sizeof(Pakvol_Pages));
  pages->interp = interp;
  pages->isAside = options->isAside;
  pages->tableCapacity = kInitialCapacity;
  pages->pageSizes = static_cast<int*>(PakvolAlloc(sizeof(int) * kInitialCapacity));
  pages->pageDigests = static_cast<unsigned char*>(PakvolAlloc(kDigestSize * kInitialCapacity));
  pages->pageEnds = static_cast<Tcl_WideInt*>(PakvolAlloc(sizeof(Tcl_WideInt) * kInitialCapacity));
  PakvolDigestInit(&pages->digests, kInitialCapacity, pages);
  pages->digests.candidate = PakvolPagesTouchPage;
  pages->digests.candidateData = pages;
  PakvolObjAssign(&pages->indexBlob, Tcl_NewByteArrayObj(nullptr, 0));
  PakvolObjAssign(&pages->crcCommand, Tcl_NewStringObj("::pakvol::getCRC32", -1));
  PakvolCacheInit(&pages->cache);
  PakvolSharedInit(&pages->shared);
  pages->owner = Tcl_GetCurrentThread();
  PakvolMutexReady(&pages->tableLock);
  PakvolVerifierInit(&pages->verifier);
  PakvolComprInit(&pages->compr, interp);
  Pakvol_FailureClear(&pages->failure);
  pages->source = options->source;  // closed with the object from here on
  if (PakvolComprSetCommands(&pages->compr, options->compressCommand, options->decompressCommand) !=
      TCL_OK) {
    Pakvol_FailureSet(&pages->failure, PAKVOL_REASON_BADLIST, PAKVOL_NO_PAGE);
    return PakvolPagesOpenFailed(pages, status, failure);
  }
  pages->useEndOffset = useEndOffset;
  pages->endOffset = useEndOffset ? options->endOffset : 0;
  if (pages->source != nullptr) readOnly = 1;  // a remote archive
  pages->readOnly = readOnly;
  pages->existing = options->existing;
  pages->compression = compression;
  pages->hashKind = options->hashKind;
  if (options->maxPageSize > 0) pages->compr.maxPageSize = options->maxPageSize;
  pages->verifier.enabled = options->verify;
  pages->threads = options->threads;
  pages->compr.level = options->level;
  const unsigned char* signature = options->signature;
  std::memcpy(pages->signature, signature ? signature : kDefaultSignature, kSignatureSize);

  bool loaded = false;
  if (!PakvolOpenArchive(pages, fileName, status, &loaded)) {
    return PakvolPagesOpenFailed(pages, status, failure);
  }
  if (loaded) {
    pages->tablesCurrent = 1;
    pages->indexChanged = 0;
    pages->committedEnd = pages->endOffset;
  } else {
    // A new archive after whatever the file holds; nothing is written yet.
    Pakvol_FailureClear(&pages->failure);
    Tcl_WideInt fileEnd = readOnly ? -1 : PakvolFileSize(pages);
    if (fileEnd < 0) {
      if (pages->failure.reason == PAKVOL_REASON_NONE) Pakvol_FailureSetIO(&pages->failure);
      return PakvolPagesOpenFailed(pages, status, failure);
    }
    pages->dataOffset = fileEnd;
    pages->pageCount = 0;
    pages->tablesCurrent = 0;
    pages->indexChanged = 1;
  }
  pages->cursor = pages->dataOffset;
  if (!readOnly) pages->compression = compression;
  PakvolCacheSetMaxBytes(&pages->cache, options->cacheBytes);
  Pakvol_PagesSetCacheSize(pages, options->cacheSize);
  return pages;
}

extern "C" {

// Encodes the index record and commits; the object is closed afterwards
// when `closing` is set. The compression command may have closed the archive
// itself, or stored another index blob, which is then written as it is
// rather than lost.
static void PakvolPagesCommitOrClose(Pakvol_Pages* pages, bool closing) {
  ObjRef blob(pages->indexBlob);
  PakvolRecord index;
  PakvolEncodeRecord(&pages->compr, blob.get(), pages->compression, &index);
  if (pages->channel == nullptr) return;
  if (pages->indexBlob != blob.get()) {
    PakvolEncodeRecord(&pages->compr, pages->indexBlob, kPakvolMethodNone, &index);
  }
  Tcl_WideInt position = 0;
  bool ok = PakvolPagesWriteCommit(pages, &index, closing, &position);
  // Committed, but perhaps where the archive's path no longer leads.
  bool named = !ok || PakvolPagesCheckNamed(pages);
  if (closing && !PakvolCloseChannel(pages) && ok && named) {
    ok = false;
    Pakvol_FailureSetIO(&pages->failure);
  }
  pages->endOffset = position;
  if (!ok || !named) pages->writeFailed = 1;
  if (closing && pages->writeFailed) PakvolPagesKeepFailure(pages);
  if (ok && !closing) {
    pages->committedEnd = position;
    pages->tablesCurrent = 1;
    pages->indexChanged = 0;
  }
}

Tcl_WideInt Pakvol_PagesClose(Pakvol_Pages* pages) {
  if (pages->channel == nullptr) {
    PakvolPagesFailedBefore(pages);  // a close that failed says why again
    return pages->endOffset;
  }
  Pakvol_FailureClear(&pages->failure);
  // Only what fails now, or a page that could not be stored, fails the close.
  pages->writeFailed = 0;
  if (PakvolPagesFailedBefore(pages) || !Pakvol_PagesFlushPending(pages)) {
    // A page of this session that could not be stored, or a queued page
    // that cannot be written: rather than tables that name pages it does not
    // hold whole, the archive goes back to its last commit.
    PakvolPagesDropPending(pages);
    PakvolPagesRollBack(pages);
    pages->writeFailed = 1;
    PakvolPagesFailedBefore(pages);  // the first reason, whatever the rollback said
    PakvolCloseChannel(pages);
    return pages->endOffset;
  }
  if (pages->readOnly || (pages->tablesCurrent && !pages->indexChanged)) {
    if (!PakvolPagesCheckNamed(pages)) {
      pages->writeFailed = 1;
      PakvolPagesKeepFailure(pages);
    }
    PakvolCloseChannel(pages);
    return pages->endOffset;
  }
  Tcl_Preserve(pages);
  PakvolPagesCommitOrClose(pages, true);
  Tcl_WideInt end = pages->endOffset;
  Tcl_Release(pages);
  return end;
}

Tcl_WideInt Pakvol_PagesCommit(Pakvol_Pages* pages) {
  Pakvol_FailureClear(&pages->failure);
  // A session that could not store a page never commits; one whose tables,
  // index record, trailer or sync failed is written again.
  if (PakvolPagesFailedBefore(pages)) return pages->endOffset;
  if (pages->channel == nullptr || pages->readOnly) return pages->endOffset;
  pages->writeFailed = 0;
  if (pages->tablesCurrent && !pages->indexChanged) {
    if (!PakvolPagesCheckNamed(pages)) pages->writeFailed = 1;
    return pages->endOffset;
  }
  Tcl_Preserve(pages);
  // Nothing is committed while a queued page cannot be written.
  if (Pakvol_PagesFlushPending(pages)) {
    // The buffers kept for pages to come go: a mount may write no more.
    if (pages->work != nullptr) PakvolWorkTrim(pages->work);
    PakvolPagesCommitOrClose(pages, false);
  } else {
    pages->writeFailed = 1;
  }
  Tcl_WideInt end = pages->endOffset;
  Tcl_Release(pages);
  return end;
}

int Pakvol_PagesEndChain(Pakvol_Pages* pages, Tcl_WideInt (*end)(Pakvol_Pages*),
                         Pakvol_Failure* failure) {
  int failed = 0;
  for (; pages != nullptr; pages = pages->asidePages) {
    if (pages->channel == nullptr) continue;
    end(pages);
    if (pages->writeFailed && !failed) {
      failed = 1;
      Pakvol_FailureMove(failure, &pages->failure);
    }
  }
  return failed;
}

Tcl_WideInt Pakvol_PagesRollBack(Pakvol_Pages* pages) {
  if (pages->channel == nullptr) return pages->endOffset;
  Pakvol_FailureClear(&pages->failure);
  PakvolPagesDropPending(pages);
  // What failed before is undone with the rest: only the rollback may fail.
  Pakvol_FailureClear(&pages->keptFailure);
  pages->writeFailed = !pages->readOnly && !PakvolPagesRollBack(pages);
  if (pages->writeFailed) PakvolPagesKeepFailure(pages);
  pages->endOffset = pages->committedEnd;
  PakvolCloseChannel(pages);
  return pages->endOffset;
}

void Pakvol_PagesFini(Pakvol_Pages* pages) {
  // Deferred while any caller holds the object with Tcl_Preserve: a script
  // run by a compression, decompression or CRC command may delete the handle
  // of the very object that runs it.
  Tcl_EventuallyFree(pages, PakvolPagesFree);
}

// ---------------------------------------------------------------------------
// Index blob, aside, head and tail.

Tcl_Obj* Pakvol_PagesGetIndex(Pakvol_Pages* pages) {
  while (pages->asidePages != nullptr) pages = pages->asidePages;
  return pages->indexBlob;
}

void Pakvol_PagesSetIndex(Pakvol_Pages* pages, Tcl_Obj* blob) {
  while (pages->asidePages != nullptr) pages = pages->asidePages;
  PakvolObjAssign(&pages->indexBlob, blob);
  pages->indexChanged = 1;
}

void Pakvol_PagesSetAside(Pakvol_Pages* pages, Pakvol_Pages* aside) {
  Pakvol_Pages* previous = pages->asidePages;
  if (previous == aside) return;
  // Attached before the previous aside is finalised: the scripts its close
  // may run find the new state, never a pointer to an object being freed.
  Tcl_MutexLock(&pages->tableLock);
  pages->asidePages = aside;
  Tcl_MutexUnlock(&pages->tableLock);
  // The cached pages of the aside go: their numbers would name pages of the
  // new one.
  PakvolCacheDrop(&pages->cache, PAKVOL_ASIDE_BIT);
  if (previous != nullptr) Pakvol_PagesFini(previous);
  if (aside == nullptr) return;
  Tcl_Size length = 0;
  PakvolGetBytes(nullptr, Pakvol_PagesGetIndex(aside), &length);
  if (length == 0) Pakvol_PagesSetIndex(aside, pages->indexBlob);
}

// Reads the size bytes from offset on into a new byte array (count 0), or
// NULL when the file cannot give them all. A Tcl value holds less than 2 GiB,
// and Tcl ends the process rather than grow one past that, so a longer range
// is refused before anything is read.
static Tcl_Obj* PakvolReadRange(Pakvol_Pages* pages, Tcl_WideInt offset, Tcl_WideInt size) {
  if (size < 0 || size > INT_MAX) {
    Pakvol_FailureSet(&pages->failure, PAKVOL_REASON_TOOLARGE, PAKVOL_NO_PAGE);
    return nullptr;
  }
  if (!PakvolSourceOpen(pages)) return nullptr;
  int length = static_cast<int>(size);
  Tcl_Obj* range = Tcl_NewByteArrayObj(nullptr, 0);
  unsigned char* bytes = Tcl_SetByteArrayLength(range, length);
  if (PakvolReadBytes(pages, offset, bytes, static_cast<size_t>(length)) != length) {
    // Bytes missing without an error: the file shrank under the archive.
    if (pages->failure.reason == PAKVOL_REASON_NONE) {
      Pakvol_FailureSet(&pages->failure, PAKVOL_REASON_IO, PAKVOL_NO_PAGE);
      pages->failure.errnum = EIO;
    }
    Tcl_DecrRefCount(range);  // count 0: freed
    return nullptr;
  }
  return range;
}

Tcl_Obj* Pakvol_PageGetHead(Pakvol_Pages* pages) {
  Pakvol_FailureClear(&pages->failure);
  if (pages->dataOffset <= 0) return Tcl_NewByteArrayObj(nullptr, 0);
  return PakvolReadRange(pages, 0, pages->dataOffset);
}

Tcl_Obj* Pakvol_PageGetTail(Pakvol_Pages* pages) {
  Pakvol_FailureClear(&pages->failure);
  if (pages->dataOffset <= 0) return Tcl_NewByteArrayObj(nullptr, 0);
  // The tail runs to the end of the file: the archive and whatever follows it.
  Tcl_WideInt fileSize = PakvolFileSize(pages);
  if (fileSize < 0) return nullptr;
  return PakvolReadRange(pages, pages->dataOffset, fileSize - pages->dataOffset);
}

Tcl_Obj* Pakvol_PageGetHeadMD5(Pakvol_Pages* pages) {
  Tcl_Obj* head = Pakvol_PageGetHead(pages);
  if (head == nullptr) return nullptr;
  ObjRef hold(head);
  return Pakvol_MD5FromObj(head);
}

Tcl_Obj* Pakvol_PageGetTailMD5(Pakvol_Pages* pages) {
  Tcl_Obj* tail = Pakvol_PageGetTail(pages);
  if (tail == nullptr) return nullptr;
  ObjRef hold(tail);
  return Pakvol_MD5FromObj(tail);
}

Tcl_WideInt Pakvol_PagesRegionEnd(Pakvol_Pages* pages) {
  return PakvolPagesGetPageOffset(pages, pages->pageCount);
}

Tcl_WideInt Pakvol_GetFilesize(Pakvol_Pages* pages) { return Pakvol_PagesRegionEnd(pages); }

// ---------------------------------------------------------------------------
// Page records.

void Pakvol_PagesInitCompr(Pakvol_Pages* pages) { PakvolComprInit(&pages->compr, pages->interp); }

void Pakvol_PagesFiniCompr(Pakvol_Pages* pages) { PakvolComprFree(&pages->compr); }

int Pakvol_SetCompressCommands(Pakvol_Pages* pages, Tcl_Obj* compressCommand,
                               Tcl_Obj* decompressCommand) {
  return PakvolComprSetCommands(&pages->compr, compressCommand, decompressCommand);
}

int Pakvol_WritePage(Pakvol_Pages* pages, Tcl_Obj* data) {
  Tcl_Preserve(pages);  // the command may delete the handle
  PakvolRecord record;
  PakvolEncodeRecord(&pages->compr, data, pages->compression, &record);
  if (!PakvolWriteRecordOf(pages, pages->cursor, &record)) {
    pages->writeFailed = 1;
    PakvolPagesKeepFailure(pages);
  } else {
    pages->cursor += record.storedSize;
  }
  Tcl_Release(pages);
  return record.storedSize;
}

Tcl_Obj* Pakvol_ReadPage(Pakvol_Pages* pages, int size) {
  Tcl_Preserve(pages);  // the command may delete the handle
  Tcl_Obj* page = PakvolReadRecord(&pages->compr, pages->source, pages->cursor, size);
  if (page != nullptr) pages->cursor += size;
  Tcl_Release(pages);
  return page;
}

// ---------------------------------------------------------------------------
// Page store.

// Whether any thread may add pages: the object is serialized by its holder
// and no add evaluates a script (custom compression, crc32 digests, a
// ::zlib that is not Tcl's own) or writes through a channel of one thread.
static bool PakvolAddsFromAnyThread(Pakvol_Pages* pages) {
  if (!pages->serialized) return false;
  if (pages->compr.customCompressCount > 0 || pages->compr.customDecompressCount > 0) return false;
  if (pages->hashKind == 1) return false;
  if (pages->compression == kPakvolMethodZlib && !PakvolZlibIsBuiltin(&pages->compr)) return false;
  if (pages->asidePages != nullptr) return PakvolAddsFromAnyThread(pages->asidePages);
  return pages->source == nullptr || PakvolSourceShared(pages->source);
}

void Pakvol_PagesSetSerialized(Pakvol_Pages* pages, int serialized) {
  for (Pakvol_Pages* p = pages; p != nullptr; p = p->asidePages) p->serialized = serialized;
}

int Pakvol_PageAdd(Pakvol_Pages* pages, Tcl_Obj* data) {
  // CRC, decompression and compression commands run during an add; any of
  // them may close or delete this object, which must outlive the call.
  if (Tcl_GetCurrentThread() != pages->owner && !PakvolAddsFromAnyThread(pages)) {
    // Adds run scripts, take Tcl objects into the interpreter's cache and
    // grow the tables that other threads read: the object's thread, which
    // makes them one at a time, is the only writer, unless a party that
    // makes every call one at a time holds the object and no add runs a
    // script (Pakvol_PagesSetSerialized).
    Pakvol_FailureSetDetail(&pages->failure, PAKVOL_REASON_THREAD,
                            "pages are added on its own thread");
    return -1;
  }
  Tcl_Preserve(pages);
  ObjRef hold(data);
  Pakvol_FailureClear(&pages->failure);
  int number = PakvolPageAddInt(pages, data, nullptr);
  Tcl_Release(pages);
  return number;
}

Tcl_Obj* Pakvol_PageGet(Pakvol_Pages* pages, int index) {
  Pakvol_FailureClear(&pages->failure);
  if (Tcl_Obj* cached = PakvolCacheLookup(&pages->cache, index)) return cached;
  if (pages->readWork != nullptr) {
    // The page may be one being decoded ahead.
    PakvolPagesCollectReads(pages, index);
    if (Tcl_Obj* cached = PakvolCacheLookup(&pages->cache, index)) return cached;
  }
  if ((index & PAKVOL_ASIDE_BIT) == 0 || pages->isAside) {
    // Or one that a read of another thread decoded and checked.
    int own = pages->isAside ? (index & 0x0FFFFFFF) : index;
    if (Tcl_Obj* shared = PakvolSharedLookupObj(&pages->shared, own)) {
      return PakvolCacheInsert(&pages->cache, index, shared);
    }
  }
  Tcl_Preserve(pages);
  Pakvol_Pages* aside = pages->asidePages;
  ObjRef page = PakvolAdopt(PakvolPagesPageGetInt(pages, index));
  // A page of an aside that a script replaced during the read is returned,
  // but not cached under a number that now names a page of the new aside.
  bool stale = (index & PAKVOL_ASIDE_BIT) && pages->asidePages != aside;
  if (page.get() != nullptr && !stale) {
    page = ObjRef(PakvolCacheInsert(&pages->cache, index, page.get()));
  }
  // Our reference keeps the page alive should releasing the object free it
  // (its handle was deleted by the decompression command) and its cache.
  Tcl_Release(pages);
  Tcl_Obj* result = page.release();
  if (result != nullptr) PakvolObjDisown(result);
  return result;
}

Tcl_WideInt Pakvol_PagesTablesEnd(Pakvol_Pages* pages) {
  return Pakvol_PagesRegionEnd(pages) +
         kPakvolTableBytesPerPage * static_cast<Tcl_WideInt>(pages->pageCount);
}

int Pakvol_PagesPageInfo(Pakvol_Pages* pages, int index, Pakvol_PageInfo* info) {
  Pakvol_FailureClear(&pages->failure);
  int asked = index;
  Pakvol_Pages* current = pages;
  while ((index & PAKVOL_ASIDE_BIT) != 0 && !current->isAside) {
    current = current->asidePages;
    if (current == nullptr) {
      Pakvol_FailureSet(&pages->failure, PAKVOL_REASON_NOPAGE, asked);
      return 0;
    }
  }
  if (current->isAside) index &= 0x0FFFFFFF;
  // A queued page has its size once its record is on file.
  if (!Pakvol_PagesFlushPending(current)) {
    Pakvol_FailureMove(&pages->failure, &current->failure);
    return 0;
  }
  if (index < 0 || index >= current->pageCount) {
    Pakvol_FailureSet(&pages->failure, PAKVOL_REASON_NOPAGE, asked);
    return 0;
  }
  info->storedSize = current->pageSizes[index];
  info->offset = PakvolPagesGetPageOffset(current, index);
  info->digest = current->pageDigests + kDigestSize * static_cast<size_t>(index);
  info->method = -1;
  if (info->storedSize == 0) return 1;
  // The method is the record's first byte.
  unsigned char method = 0;
  if (PakvolReadBytes(current, info->offset, &method, 1) != 1) {
    Pakvol_FailureSetUnlessKnown(&current->failure, PAKVOL_REASON_PAGE, asked);
    Pakvol_FailureSetPage(&current->failure, asked);
    Pakvol_FailureMove(&pages->failure, &current->failure);
    return 0;
  }
  info->method = method;
  return 1;
}

void Pakvol_PagesSetHashKind(Pakvol_Pages* pages, int hashKind) {
  for (; pages != nullptr; pages = pages->asidePages) {
    Tcl_MutexLock(&pages->tableLock);  // other threads' reads look at it (pagesShared.h)
    pages->hashKind = hashKind;
    Tcl_MutexUnlock(&pages->tableLock);
  }
}

void Pakvol_PagesSetReadSettings(Pakvol_Pages* pages, int maxPageSize, int verify) {
  for (; pages != nullptr; pages = pages->asidePages) {
    Tcl_MutexLock(&pages->tableLock);
    pages->compr.maxPageSize = maxPageSize;
    pages->verifier.enabled = verify;
    Tcl_MutexUnlock(&pages->tableLock);
  }
}

void Pakvol_PagesSetCacheSize(Pakvol_Pages* pages, int size) {
  PakvolCacheResize(&pages->cache, size);
  // Reads from other threads keep as many pages in as many bytes.
  PakvolSharedResize(&pages->shared, pages->cache.size, pages->cache.maxBytes);
}

void Pakvol_PagesSetThreads(Pakvol_Pages* pages, int n) {
  // A pool of another size starts with the next add; one whose pages cannot
  // be written yet stays until they are.
  if (Pakvol_PagesFlushPending(pages) && pages->work != nullptr) {
    PakvolWorkFree(pages->work);
    pages->work = nullptr;
  }
  pages->threads = n;
}

void Pakvol_PagesPrefetch(Pakvol_Pages* pages, int number) {
  if (pages->threads == 0 || pages->cache.size == 0 || pages->isAside || number < 0 ||
      (number & PAKVOL_ASIDE_BIT) || number >= pages->pageCount || pages->channel == nullptr) {
    return;
  }
  if (pages->work != nullptr && PakvolWorkFind(pages->work, number) != nullptr) return;
  if (PakvolCacheHolds(&pages->cache, number)) return;
  if (pages->readWork == nullptr) {
    int threads = PakvolPagesThreadCount(pages);
    int depth = kReadAheadPerThread * threads;
    pages->readWork = PakvolWorkCreate(threads, depth < kReadAheadMax ? depth : kReadAheadMax);
    if (pages->readWork == nullptr) return;
  }
  PakvolPagesCollectReads(pages, -1);
  if (PakvolWorkFull(pages->readWork) || PakvolWorkFind(pages->readWork, number) != nullptr) {
    return;
  }
  int size = pages->pageSizes[number];
  if (size <= 1) return;
  // The read may run scripts (a file system written in Tcl) that close the
  // archive or delete its handle.
  Tcl_Preserve(pages);
  unsigned char* record = static_cast<unsigned char*>(PakvolAlloc(static_cast<size_t>(size)));
  Pakvol_Failure ignored = PAKVOL_FAILURE_INIT;  // the get that follows reports a failure
  if (pages->source != nullptr &&
      pages->source->ops->readAt(pages->source, PakvolPagesGetPageOffset(pages, number), record,
                                 static_cast<size_t>(size), &ignored) == size &&
      pages->readWork != nullptr && !PakvolWorkFull(pages->readWork) &&
      PakvolPagesBuiltinMethod(pages, record[0])) {
    PakvolWorkSubmitDecode(pages->readWork, number, record + 1, size - 1, record[0],
                           static_cast<size_t>(PakvolComprDecodeLimit(&pages->compr)),
                           !PakvolVerifierDone(&pages->verifier, number),
                           pages->pageDigests + kDigestSize * static_cast<size_t>(number));
  }
  PakvolFree(record);
  Pakvol_FailureClear(&ignored);
  Tcl_Release(pages);
}

int Pakvol_PagesFlushPending(Pakvol_Pages* pages) {
  if (pages->work == nullptr) return 1;
  if (pages->writingQueued) return PakvolWorkPending(pages->work) == 0;
  Tcl_Preserve(pages);  // a write may run scripts
  pages->writingQueued = 1;
  bool ok = true, wrote = true;
  while (ok && pages->work != nullptr && PakvolWorkPending(pages->work) > 0) {
    ok = PakvolPagesWriteFront(pages, 1, &wrote);
  }
  pages->writingQueued = 0;
  Tcl_Release(pages);
  return ok ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Users.

void Pakvol_PagesAttachUser(Pakvol_Pages* pages, Pakvol_PagesUser* user) {
  user->pages = pages;
  user->prev = user->next = nullptr;
  if (pages == nullptr) return;
  user->next = pages->users;
  if (user->next != nullptr) user->next->prev = user;
  pages->users = user;
}

void Pakvol_PagesDetachUser(Pakvol_PagesUser* user) {
  if (user->pages != nullptr) {
    if (user->prev != nullptr) {
      user->prev->next = user->next;
    } else {
      user->pages->users = user->next;
    }
    if (user->next != nullptr) user->next->prev = user->prev;
  }
  user->pages = nullptr;
  user->next = user->prev = nullptr;
}

}  // extern "C"
