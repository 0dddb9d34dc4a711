// The store of a mount: pages in and out, the shared buffer, commits.

#include "mountStore.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "archiveRules.h"
#include "common.h"
#include "fsindexIO.h"
#include "pagesCodec.h"

// Capacity starts at 256 and doubles until it covers n, so 1000 bytes in an empty block go 256,
// 512, 1024. Past 2^29 it jumps straight to n, because doubling 2^30 would overflow an int. The
// realloc may move the block, so pointers into data taken earlier do not survive this call.
void PakvolBytes::Reserve(int n) {
  if (n <= capacity) return;
  int grown = capacity ? capacity : 256;
  while (grown < n) grown = grown > (1 << 29) ? n : 2 * grown;
  data = static_cast<unsigned char*>(PakvolRealloc(data, static_cast<size_t>(grown)));
  capacity = grown;
}

// The source must not lie inside this same block: Reserve may move the data before the copy reads
// from it.
void PakvolBytes::Append(const unsigned char* bytes, int n) {
  if (n <= 0) return;
  Reserve(length + n);
  std::memcpy(data + length, bytes, static_cast<size_t>(n));
  length += n;
}

void PakvolBytes::Free() {
  if (data) PakvolFree(data);
  data = nullptr;
  length = capacity = 0;
}

namespace {

// The POSIX error number of the pages object's last failure.
int FailureErrno(Pakvol_Pages* pages) {
  // Only an I/O failure that recorded an error number passes it on; other reasons become EIO, so
  // callers get a nonzero number in each case.
  if (pages->failure.reason == PAKVOL_REASON_IO && pages->failure.errnum != 0) {
    return pages->failure.errnum;
  }
  return EIO;
}

// ": REASON" of an error code {PAKVOL IO ENAME reason}, else "".
void AppendSystemReason(Tcl_Obj* message, Tcl_Obj* code) {
  Tcl_Obj** words = nullptr;
  Tcl_Size count = 0;
  // The code must be a list of at least four words starting with PAKVOL IO; the fourth is the text
  // that gets appended. Shorter lists and other classes of error leave the message as it is.
  if (code == nullptr || Tcl_ListObjGetElements(nullptr, code, &count, &words) != TCL_OK ||
      count < 4 || std::strcmp(Tcl_GetString(words[0]), "PAKVOL") != 0 ||
      std::strcmp(Tcl_GetString(words[1]), "IO") != 0) {
    return;
  }
  Tcl_AppendStringsToObj(message, ": ", Tcl_GetString(words[3]), nullptr);
}

// Reports `failure` as "couldn't WHAT "A": MESSAGE: REASON" with its error code.
int ReportPrefixed(Tcl_Interp* interp, PakvolMountStore* store, Pakvol_Failure* failure,
                   const char* what, const char* message) {
  // With no interpreter there is nowhere to put a message, but the failure is still cleared and
  // the caller still gets TCL_ERROR.
  if (interp == nullptr) {
    Pakvol_FailureClear(failure);
    return TCL_ERROR;
  }
  if (failure->reason == PAKVOL_REASON_MOVED) {
    // The words of the pages handle's own commit and close.
    ObjRef moved(Tcl_NewStringObj(
        "the archive's path no longer names the file written (it was moved or replaced): what "
        "was written is committed in ",
        -1));
    Tcl_Size length = 0;
    if (failure->where != nullptr) Tcl_GetStringFromObj(failure->where, &length);
    if (length > 0) {
      Tcl_AppendStringsToObj(moved.get(), "\"", Tcl_GetString(failure->where), "\"", nullptr);
    } else {
      Tcl_AppendToObj(moved.get(), "a file that has no name any more, lost when it is closed", -1);
    }
    Pakvol_FailureReport(interp, failure, Tcl_GetString(moved.get()));
  } else {
    Pakvol_FailureReport(interp, failure, message);
  }
  // Pakvol_FailureReport has just left its message and error code in the interpreter. Both are
  // picked up here, before Tcl_SetObjResult replaces the result, and the code is set again
  // afterwards. The code is borrowed from the options dictionary, which therefore has to stay
  // alive until the end of the function.
  ObjRef result(Tcl_GetObjResult(interp));
  ObjRef options(Tcl_GetReturnOptions(interp, TCL_ERROR));
  ObjRef key(Tcl_NewStringObj("-errorcode", -1));
  Tcl_Obj* code = nullptr;
  Tcl_DictObjGet(nullptr, options.get(), key.get(), &code);
  ObjRef full(Tcl_ObjPrintf("couldn't %s \"%s\": %s", what, Tcl_GetString(store->archive),
                            Tcl_GetString(result.get())));
  AppendSystemReason(full.get(), code);
  Tcl_SetObjResult(interp, full.get());
  if (code != nullptr) Tcl_SetObjErrorCode(interp, code);
  return TCL_ERROR;
}

// Different pieces can share a length and a CRC, so a key only nominates a candidate;
// PakvolStorePack compares the bytes before sharing. Two ints of up to 11 characters, a comma and
// the terminator need 24 bytes of room.
void ContentKey(char* key, size_t room, const unsigned char* bytes, int length) {
  std::snprintf(key, room, "%d,%d", length, static_cast<int>(PakvolCrc32(bytes, length)));
}

}  // namespace

void PakvolStoreInit(PakvolMountStore* store, Pakvol_Pages* pages, Tcl_Obj* archive, int pageSize,
                     int zstd, int format) {
  store->pages = pages;
  // Every call on the object is made under the mount's lock, from whichever
  // thread writes through the mount.
  Pakvol_PagesSetSerialized(pages, 1);
  PakvolMutexReady(&store->mutex);
  PakvolObjAssign(&store->archive, archive);
  store->pageSize = pageSize;
  store->zstd = zstd;
  store->format = format;
  Tcl_InitHashTable(&store->content, TCL_STRING_KEYS);
  // Learned now, once per process, rather than at exit, where the first page
  // added would make an interpreter to learn it, which Tcl refuses then.
  PakvolZlibIsBuiltin(&pages->compr);
}

// A failed session is rolled back whatever `commit` says; otherwise the chain ends in a close or a
// rollback. The pages object is released even when that fails. Bytes still in the shared buffer
// are dropped, not flushed, so a caller that wants them kept must flush and commit first.
Tcl_WideInt PakvolStoreFini(PakvolMountStore* store, Tcl_Interp* interp, bool commit) {
  Tcl_WideInt end = -1;
  if (store->pages != nullptr) {
    Pakvol_Failure failure = PAKVOL_FAILURE_INIT;
    Pakvol_Pages* pages = store->pages;
    if (store->failed != nullptr) {
      PakvolStoreFailSession(store, interp, "close");
    } else if (Pakvol_PagesEndChain(pages, commit ? Pakvol_PagesClose : Pakvol_PagesRollBack,
                                    &failure)) {
      ReportPrefixed(interp, store, &failure, "close", "Unable to write archive");
    } else {
      // Has to be read before Pakvol_PagesFini below tears the object down.
      end = pages->endOffset;
    }
    Pakvol_PagesFini(pages);
    store->pages = nullptr;
  }
  Tcl_HashSearch search;
  for (Tcl_HashEntry* h = Tcl_FirstHashEntry(&store->content, &search); h != nullptr;
       h = Tcl_NextHashEntry(&search)) {
    // These blocks belong to the table. pendingWhere holds copies of some of the same pointers, so
    // freeing it later releases only its own array.
    PakvolFree(Tcl_GetHashValue(h));
  }
  Tcl_DeleteHashTable(&store->content);
  store->pending.Free();
  store->pendingWhere.Free();
  PakvolObjAssign(&store->archive, nullptr);
  PakvolObjAssign(&store->failed, nullptr);
  PakvolObjAssign(&store->failedCode, nullptr);
  return end;
}

void PakvolStoreLock(PakvolMountStore* store) { Tcl_MutexLock(&store->mutex); }
void PakvolStoreUnlock(PakvolMountStore* store) { Tcl_MutexUnlock(&store->mutex); }

// An empty read succeeds without looking at the page number, which is what lets the {0 0 0} chunk
// of an empty piece be read.
int PakvolStoreRead(PakvolMountStore* store, int page, int offset, int size, unsigned char* out) {
  if (size <= 0) return 0;
  if (offset < 0) return EIO;
  if (page == PAKVOL_STORE_PENDING) {
    // Subtracting on the right avoids overflow in offset + size. With 100 bytes pending, offset 90
    // and size 20 give 90 > 80 and fail; a size above 100 makes the right side negative, which
    // fails for every offset.
    if (offset > store->pending.length - size) return EIO;
    std::memcpy(out, store->pending.data + offset, static_cast<size_t>(size));
    return 0;
  }
  if (store->pages == nullptr) return EIO;
  Tcl_Obj* bytes = Pakvol_PageGet(store->pages, page);
  if (bytes == nullptr) return EIO;
  Tcl_Size length = 0;
  const unsigned char* data = PakvolGetBytes(nullptr, bytes, &length);
  if (data == nullptr || offset > length || size > length - offset) return EIO;
  std::memcpy(out, data + offset, static_cast<size_t>(size));
  return 0;
}

int PakvolStoreAdd(PakvolMountStore* store, const unsigned char* bytes, int length, int* err) {
  // Checked here as well as in PakvolStoreAddObj, so that a session already failed does not copy
  // the bytes into an object first.
  if (store->failed != nullptr || store->pages == nullptr) {
    *err = EIO;
    return -1;
  }
  return PakvolStoreAddObj(store, Tcl_NewByteArrayObj(bytes, length), err);
}

int PakvolStoreAddObj(PakvolMountStore* store, Tcl_Obj* bytes, int* err) {
  // Holding a reference before the checks means a fresh object is released on the early returns
  // too.
  ObjRef data(bytes);
  if (store->failed != nullptr || store->pages == nullptr) {
    *err = EIO;
    return -1;
  }
  int page = Pakvol_PageAdd(store->pages, data.get());
  if (page < 0) {
    *err = FailureErrno(store->pages);
    // A file written since the last commit lacks these bytes now: the session
    // has failed, and the next commit or the unmount undoes it.
    ObjRef code(Pakvol_FailureCode(&store->pages->failure));
    ObjRef reason(Tcl_NewStringObj("Unable to add page", -1));
    AppendSystemReason(reason.get(), code.get());
    // From here on both add functions refuse at their first check, so the reason kept is that of
    // the first failure.
    PakvolObjAssign(&store->failed, reason.get());
    PakvolObjAssign(&store->failedCode, code.get());
    return -1;
  }
  // The format rises only once a page has really been added, and nothing here lowers it again.
  if (store->zstd && store->format < PAKVOL_FORMAT_VERSION) store->format = PAKVOL_FORMAT_VERSION;
  return page;
}

// Looks for the same bytes through the content map first, then appends to the shared buffer,
// flushing it beforehand if the piece would not fit. With a page size of 4096 and 4000 bytes
// pending, a 200-byte piece forces a flush and lands at offset 0. On an error the chunk is left
// unfilled.
int PakvolStorePack(PakvolMountStore* store, const unsigned char* bytes, int length, int chunk[3]) {
  if (length <= 0) {
    chunk[0] = chunk[1] = chunk[2] = 0;
    return 0;
  }
  char key[48];
  ContentKey(key, sizeof(key), bytes, length);
  Tcl_HashEntry* h = Tcl_FindHashEntry(&store->content, key);
  if (h != nullptr) {
    int* where = static_cast<int*>(Tcl_GetHashValue(h));
    PakvolBytes same;
    same.Reserve(length);
    // The recorded place may be a finished page or the shared buffer; PakvolStoreRead serves both.
    // A failed read counts as no match, and the piece is stored anew.
    if (PakvolStoreRead(store, where[0], where[1], length, same.data) == 0 &&
        std::memcmp(same.data, bytes, static_cast<size_t>(length)) == 0) {
      same.Free();
      chunk[0] = where[0];
      chunk[1] = where[1];
      chunk[2] = length;
      return 0;
    }
    same.Free();
  }
  if (store->pending.length + length > store->pageSize) {
    int err = 0;
    // The test is for -2, not for any negative number: an empty buffer returns
    // PAKVOL_STORE_PENDING (-1), which is no failure. That happens when a piece longer than a page
    // meets an empty buffer; it then goes in whole.
    if (PakvolStoreFlush(store, &err) == -2) return err;
  }
  chunk[0] = PAKVOL_STORE_PENDING;
  chunk[1] = store->pending.length;
  chunk[2] = length;
  store->pending.Append(bytes, length);
  // When the key is taken by other bytes, the earlier entry stays and this piece is stored without
  // being offered for sharing.
  if (h == nullptr) {
    int isNew = 0;
    h = Tcl_CreateHashEntry(&store->content, key, &isNew);
    int* where = static_cast<int*>(PakvolAlloc(2 * sizeof(int)));
    where[0] = chunk[0];
    where[1] = chunk[1];
    Tcl_SetHashValue(h, where);
    // It is the pointer that is appended, not the two ints, so the flush changes the very block
    // the content map holds.
    store->pendingWhere.Append(reinterpret_cast<unsigned char*>(&where), sizeof(where));
  }
  return 0;
}

// With 350 bytes pending, {-1 300 50} ends the buffer, and 30 more bytes make it {-1 300 80}. The
// content map needs no update: its entry still describes the first 50 bytes, which do not move.
// Another chunk sharing that slice keeps its own size.
bool PakvolStoreExtend(PakvolMountStore* store, int chunk[3], const unsigned char* bytes,
                       int length) {
  if (chunk[0] != PAKVOL_STORE_PENDING || chunk[1] + chunk[2] != store->pending.length ||
      store->pending.length + length > store->pageSize) {
    return false;
  }
  store->pending.Append(bytes, length);
  chunk[2] += length;
  return true;
}

int PakvolStoreFlush(PakvolMountStore* store, int* err) {
  if (store->pending.length == 0) return PAKVOL_STORE_PENDING;
  int page = PakvolStoreAdd(store, store->pending.data, store->pending.length, err);
  // The buffer and the list of pointers are left untouched on failure, so chunks naming PENDING
  // can still be read.
  if (page < 0) return -2;
  // PakvolStoreAdd copied the bytes into an object, so the block can be reused at once; its
  // capacity is kept.
  store->pending.Clear();
  // Only pieces packed since the last flush name the buffer: a walk of the
  // whole table made packing a tree of small files quadratic.
  int count = store->pendingWhere.length / static_cast<int>(sizeof(int*));
  for (int i = 0; i < count; i++) {
    int* where = nullptr;
    std::memcpy(&where, store->pendingWhere.data + i * sizeof(int*), sizeof(where));
    if (where[0] == PAKVOL_STORE_PENDING) where[0] = page;
  }
  store->pendingWhere.Clear();
  return page;
}

// Does not flush the shared buffer: the caller must do so and renumber its chunks before building
// the blob, or the index would name PENDING.
int PakvolStoreCommit(PakvolMountStore* store, Tcl_Interp* interp, Tcl_Obj* blob) {
  if (store->failed != nullptr) return PakvolStoreFailSession(store, interp, "commit");
  Pakvol_PagesSetIndex(store->pages, blob);
  Pakvol_Failure failure = PAKVOL_FAILURE_INIT;
  if (Pakvol_PagesEndChain(store->pages, Pakvol_PagesCommit, &failure)) {
    return ReportPrefixed(interp, store, &failure, "commit", "Unable to write archive");
  }
  return TCL_OK;
}

// Needs store->failed set when interp is given, since the message quotes it. The mark is not
// cleared, so a later commit fails the same way, and the pages object stays for PakvolStoreFini to
// release.
int PakvolStoreFailSession(PakvolMountStore* store, Tcl_Interp* interp, const char* what) {
  Pakvol_Failure failure = PAKVOL_FAILURE_INIT;
  const char* undone = "what was written since the last commit is undone";
  bool failed =
      store->pages != nullptr && Pakvol_PagesEndChain(store->pages, Pakvol_PagesRollBack, &failure);
  if (interp != nullptr) {
    ObjRef message(Tcl_ObjPrintf("couldn't %s \"%s\": a page could not be stored (%s), so ", what,
                                 Tcl_GetString(store->archive), Tcl_GetString(store->failed)));
    if (failed) {
      Tcl_AppendToObj(message.get(), "it is undone at the next read-write open", -1);
    } else {
      Tcl_AppendToObj(message.get(), undone, -1);
    }
    Tcl_SetObjResult(interp, message.get());
    if (store->failedCode != nullptr) Tcl_SetObjErrorCode(interp, store->failedCode);
  }
  Pakvol_FailureClear(&failure);
  return TCL_ERROR;
}

int PakvolStoreCheckMetadata(Tcl_Interp* interp, Pakvol_Pages* pages, Pakvol_Fsindex* index,
                             Tcl_Obj* archive, bool pageSizeGiven, bool verify, int* pageSize,
                             int* maxPageSize, int* format) {
  // Which formats are read and what the archive records of its page sizes
  // are archiveRules' to say, for the mount and the tool alike.
  Pakvol_ArchiveFacts facts;
  Pakvol_Failure failure = PAKVOL_FAILURE_INIT;
  if (!Pakvol_ArchiveCheck(pages, index, &facts, &failure)) {
    Tcl_SetObjResult(interp,
                     Tcl_ObjPrintf("\"%s\" is a %s", Tcl_GetString(archive), facts.refusal));
    Tcl_SetObjErrorCode(interp, Pakvol_FailureCode(&failure));
    Pakvol_FailureClear(&failure);
    return TCL_ERROR;
  }
  *format = facts.format;
  int limit = PAKVOL_STORE_PAGE_LIMIT;
  // A given page size can raise the limit: 100000000 exceeds 67108864 and becomes the limit.
  // Without the option, a recorded size replaces the default and is then cut down to the limit.
  if (pageSizeGiven) {
    if (*pageSize > limit) limit = *pageSize;
  } else {
    if (facts.pageSize != 0) *pageSize = facts.pageSize;
    if (*pageSize > limit) *pageSize = limit;
  }
  // Nothing recorded: a new archive gets pages of this mount's size; pages
  // another writer left are held to the core's own limit.
  int largest = facts.recordedMax != 0 ? facts.recordedMax : facts.largestPage;
  if (largest < *pageSize) largest = *pageSize;
  *maxPageSize = largest;
  // Reading takes the smaller of the two bounds. An archive recording a maximum of 200000000,
  // mounted without the option, reports that as *maxPageSize but decodes pages only up to
  // 67108864.
  Pakvol_PagesSetReadSettings(pages, largest < limit ? largest : limit, verify ? 1 : 0);
  return TCL_OK;
}
