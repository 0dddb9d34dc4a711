// Pages read from any thread: the views and how a page is found, read,
// decoded and checked without an interpreter.

#include "pagesShared.h"

#include <climits>
#include <cstring>

#include "pages.h"
#include "pagesCodec.h"
#include "pagesCompr.h"
#include "pagesVerify.h"
#include "source.h"

namespace {

const int kDigestSize = 16;

void PakvolFail(Pakvol_Failure* failure, int reason, int page, const char* detail = nullptr) {
  Pakvol_FailureSet(failure, reason, page);
  failure->detail = detail;
}

// What the object's tables say of one page, copied under its table lock.
struct PakvolPageEntry {
  PakvolSource* source;
  Tcl_WideInt offset;
  int size;
  Tcl_WideInt limit;
  int verify;
  unsigned char digest[kDigestSize];
};

// Why an object can be read from this thread only through its own
// interpreter's path, or NULL when the built-in path serves it. REQUIRES:
// the object's table lock.
const char* PakvolOnlyOwnThread(Pakvol_Pages* pages) {
  if (pages->compr.customDecompressCount > 0) return "custom decompression runs on its own thread";
  if (pages->hashKind == 1) return "crc32 digests are made on its own thread";
  if (pages->source != nullptr && !PakvolSourceShared(pages->source)) {
    return "it reads through a Tcl channel of its own thread";
  }
  return nullptr;
}

// Decodes the record at entry into a new buffer: NULL with the reason.
PakvolPageBuffer* PakvolDecodeEntry(const PakvolPageEntry& entry, int asked,
                                    Pakvol_Failure* failure) {
  if (entry.size == 0) return PakvolBufferNew(0);
  size_t size = static_cast<size_t>(entry.size);
  unsigned char* record = static_cast<unsigned char*>(PakvolAlloc(size));
  Tcl_WideInt got = entry.source->ops->readAt(entry.source, entry.offset, record, size, failure);
  if (got != entry.size) {
    PakvolFree(record);
    if (got >= 0) PakvolFail(failure, PAKVOL_REASON_PAGE, asked);
    return nullptr;
  }
  const unsigned char* payload = record + 1;
  size_t n = size - 1;
  size_t limit = static_cast<size_t>(entry.limit);
  PakvolPageBuffer* buffer = PakvolBufferNew(0);
  PakvolSink sink = {&buffer, PakvolBufferReserve};
  size_t length = 0;
  PakvolDecodeStatus status = kDecodeOk;
  int method = record[0];
  if (method == kPakvolMethodNone) {
    status = n > limit ? kDecodeTooLarge : kDecodeOk;
    if (status == kDecodeOk && n > 0) std::memcpy(PakvolBufferReserve(&buffer, n), payload, n);
    length = n;
  } else if (method == kPakvolMethodZlib) {
    status = PakvolInflate(payload, n, limit, 0, sink, &length);
  } else if (method == kPakvolMethodZstd) {
    status = PakvolZstdDecompress(payload, n, limit, sink, &length);
  } else {
    PakvolFree(record);
    PakvolBufferRelease(buffer);
    PakvolFail(failure, PAKVOL_REASON_METHOD, asked);
    return nullptr;
  }
  PakvolFree(record);
  if (status != kDecodeOk) {
    PakvolBufferRelease(buffer);
    PakvolFail(failure, status == kDecodeTooLarge ? PAKVOL_REASON_TOOLARGE : PAKVOL_REASON_PAGE,
               asked);
    return nullptr;
  }
  buffer->length = length;
  return buffer;
}

// Copies a page into a new buffer of its own (uncached).
PakvolPageBuffer* PakvolBufferOf(Tcl_Obj* page) {
  Tcl_Size length = 0;
  const unsigned char* bytes = PakvolGetBytes(nullptr, page, &length);
  size_t n = bytes != nullptr ? static_cast<size_t>(length) : 0;
  PakvolPageBuffer* buffer = PakvolBufferNew(n);
  if (n > 0) std::memcpy(buffer->Bytes(), bytes, n);
  buffer->length = n;
  return buffer;
}

void PakvolFillView(Pakvol_PageView* view, PakvolPageBuffer* buffer, int number) {
  view->bytes = buffer->Bytes();
  view->length = static_cast<Tcl_Size>(buffer->length);
  view->number = number;
  view->held = buffer;
}

// The object that holds page `*number` (the aside chain followed under
// each object's table lock, as its own thread may attach another aside),
// with *number made its own; NULL when the chain ends first.
Pakvol_Pages* PakvolHolder(Pakvol_Pages* pages, int* number) {
  Pakvol_Pages* current = pages;
  while ((*number & PAKVOL_ASIDE_BIT) != 0 && !current->isAside) {
    Tcl_MutexLock(&current->tableLock);
    Pakvol_Pages* aside = current->asidePages;
    Tcl_MutexUnlock(&current->tableLock);
    if (aside == nullptr) return nullptr;
    current = aside;
  }
  if (current->isAside) *number &= 0x0FFFFFFF;
  return current;
}

// What the tables of `current` say of its page `number`, under its table
// lock: whether the page is on file (entry filled), and *onlyOwn.
bool PakvolEntryOf(Pakvol_Pages* current, int number, PakvolPageEntry* entry,
                   const char** onlyOwn) {
  bool onFile = false;
  Tcl_MutexLock(&current->tableLock);
  *onlyOwn = PakvolOnlyOwnThread(current);
  entry->source = current->source;
  if (number >= 0 && number < current->written && entry->source != nullptr) {
    onFile = true;
    entry->size = current->pageSizes[number];
    entry->offset = current->dataOffset + (number > 0 ? current->pageEnds[number - 1] : 0);
    entry->limit = PakvolComprDecodeLimit(&current->compr);
    entry->verify = current->verifier.enabled;
    std::memcpy(entry->digest, current->pageDigests + kDigestSize * static_cast<size_t>(number),
                kDigestSize);
  }
  Tcl_MutexUnlock(&current->tableLock);
  return onFile;
}

// A page on file from the shared cache, else read, decoded, checked and
// cached there: 1, or 0 with the reason.
int PakvolAcquireOnFile(Pakvol_Pages* current, int number, int asked, const PakvolPageEntry& entry,
                        Pakvol_PageView* view, Pakvol_Failure* failure) {
  PakvolPageBuffer* buffer = PakvolSharedLookup(&current->shared, number);
  if (buffer == nullptr) {
    buffer = PakvolDecodeEntry(entry, asked, failure);
    if (buffer == nullptr) return 0;
    if (!PakvolVerifyBytes(&current->verifier, entry.verify, number, entry.digest, buffer->Bytes(),
                           static_cast<Tcl_Size>(buffer->length))) {
      PakvolBufferRelease(buffer);
      PakvolFail(failure, PAKVOL_REASON_DIGEST, asked);
      return 0;
    }
    buffer = PakvolSharedInsert(&current->shared, number, buffer);
  }
  PakvolFillView(view, buffer, asked);
  return 1;
}

void PakvolViewClear(Pakvol_PageView* view, int number, Pakvol_Failure* failure) {
  view->bytes = nullptr;
  view->length = 0;
  view->number = number;
  view->held = nullptr;
  Pakvol_FailureClear(failure);
}

// A page for Pakvol_PageAcquire; `own` when the object's own-thread state
// may be used (its interpreter's cache, queued pages, scripts).
int PakvolAcquire(Pakvol_Pages* pages, int number, bool own, Pakvol_PageView* view,
                  Pakvol_Failure* failure) {
  PakvolViewClear(view, number, failure);
  int asked = number;
  Pakvol_Pages* current = PakvolHolder(pages, &number);
  if (current == nullptr) {
    PakvolFail(failure, PAKVOL_REASON_NOPAGE, asked);
    return 0;
  }
  PakvolPageEntry entry;
  const char* onlyOwn = nullptr;
  bool onFile = PakvolEntryOf(current, number, &entry, &onlyOwn);
  if (onlyOwn != nullptr && !own) {
    PakvolFail(failure, PAKVOL_REASON_THREAD, asked, onlyOwn);
    return 0;
  }
  // On its own thread a page the interpreter's cache holds is copied from there.
  Tcl_Obj* cached = own ? PakvolCacheLookup(&pages->cache, asked) : nullptr;
  if (cached != nullptr) {
    PakvolFillView(view, PakvolBufferOf(cached), asked);
    return 1;
  }
  if (own && (onlyOwn != nullptr || !onFile)) {
    // The object's own path: scripts, queued pages, and its reasons.
    Tcl_Obj* page = Pakvol_PageGet(pages, asked);
    if (page == nullptr) {
      Pakvol_FailureMove(failure, &pages->failure);
      return 0;
    }
    PakvolFillView(view, PakvolBufferOf(page), asked);
    return 1;
  }
  if (!onFile) {
    PakvolFail(failure, entry.source == nullptr ? PAKVOL_REASON_CLOSED : PAKVOL_REASON_NOPAGE,
               asked);
    return 0;
  }
  return PakvolAcquireOnFile(current, number, asked, entry, view, failure);
}

}  // namespace

extern "C" {

int Pakvol_PageAcquire(Pakvol_Pages* pages, int number, Pakvol_PageView* view,
                       Pakvol_Failure* failure) {
  return PakvolAcquire(pages, number, Tcl_GetCurrentThread() == pages->owner, view, failure);
}

int Pakvol_PageAcquireOnFile(Pakvol_Pages* pages, int number, Pakvol_PageView* view,
                             Pakvol_Failure* failure) {
  return PakvolAcquire(pages, number, false, view, failure);
}

const char* Pakvol_PagesOnlyOwnThread(Pakvol_Pages* pages) {
  const char* why = nullptr;
  // The object and the aside archives it reaches.
  for (Pakvol_Pages* current = pages; current != nullptr && why == nullptr;) {
    Tcl_MutexLock(&current->tableLock);
    why = PakvolOnlyOwnThread(current);
    Pakvol_Pages* next = current->isAside ? nullptr : current->asidePages;
    Tcl_MutexUnlock(&current->tableLock);
    current = next;
  }
  return why;
}

void Pakvol_PageViewRelease(Pakvol_PageView* view) {
  if (view->held == nullptr) return;
  PakvolBufferRelease(static_cast<PakvolPageBuffer*>(view->held));
  view->held = nullptr;
  view->bytes = nullptr;
  view->length = 0;
}

}  // extern "C"
