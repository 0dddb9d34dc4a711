// The remote byte source: range requests through libcurl, a block cache,
// read-ahead and the checks that keep one version's bytes.

#include "http.h"

#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common.h"
#include "httpDisk.h"

#ifdef PAKVOL_HAVE_CURL
#include <curl/curl.h>
#endif

namespace {

const size_t kDefaultBlockSize = 8 * 1024;
const size_t kDefaultCacheSize = 16 * 1024 * 1024;
const size_t kDefaultReadAheadMax = 2 * 1024 * 1024;
// Enough for the trailer, the tables and the index of an archive of a few
// thousand pages, so that opening a store costs one request.
const size_t kDefaultTailSize = 256 * 1024;
// "Small": an archive that a server without ranges may send whole.
const size_t kDefaultWholeLimit = 1024 * 1024;

bool PakvolStartsWithNoCase(const char* s, const char* prefix) {
  return strncasecmp(s, prefix, std::strlen(prefix)) == 0;
}

// A copy of `s` from Tcl's allocator, or NULL for NULL. (Unused in a build
// without HTTP support.)
[[maybe_unused]] char* PakvolDupString(const char* s) {
  if (s == nullptr) return nullptr;
  size_t n = std::strlen(s) + 1;
  char* copy = static_cast<char*>(PakvolAlloc(n));
  std::memcpy(copy, s, n);
  return copy;
}

void PakvolSetHttpFailure(Pakvol_Failure* failure, const char* detail, int errnum) {
  Pakvol_FailureSetDetail(failure, PAKVOL_REASON_HTTP, detail);
  failure->errnum = errnum;
}

}  // namespace

bool PakvolHttpParseContentRange(const char* value, Tcl_WideInt* first, Tcl_WideInt* last,
                                 Tcl_WideInt* total) {
  *first = *last = *total = -1;
  if (!PakvolStartsWithNoCase(value, "bytes")) return false;
  const char* p = value + 5;
  while (*p == ' ' || *p == '\t') ++p;
  char* end = nullptr;
  if (*p == '*') {
    ++p;
  } else {
    if (*p < '0' || *p > '9') return false;
    errno = 0;
    *first = std::strtoll(p, &end, 10);
    if (errno != 0 || *end != '-') return false;
    p = end + 1;
    if (*p < '0' || *p > '9') return false;
    *last = std::strtoll(p, &end, 10);
    if (errno != 0 || *last < *first) return false;
    p = end;
  }
  if (*p != '/') return false;
  ++p;
  if (*p == '*') {
    if (*first < 0) return false;  // "*/*" says nothing
    ++p;
  } else {
    if (*p < '0' || *p > '9') return false;
    errno = 0;
    *total = std::strtoll(p, &end, 10);
    if (errno != 0) return false;
    p = end;
    if (*last >= *total) return false;
  }
  while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') ++p;
  return *p == '\0';
}

extern "C" {

void PakvolHttpOptionsInit(PakvolHttpOptions* options) {
  std::memset(options, 0, sizeof(*options));
}

void PakvolHttpSafeAddress(const char* address, char* out, size_t size) {
  if (size == 0) return;
  const char* scheme = std::strstr(address, "://");
  const char* host = scheme != nullptr ? scheme + 3 : address;
  size_t authority = std::strcspn(host, "/?#");
  const char* at = nullptr;  // the last '@' of the authority ends its user part
  for (size_t i = 0; i < authority; ++i) {
    if (host[i] == '@') at = host + i;
  }
  size_t used = 0;
  auto put = [&](const char* from, size_t n) {
    size_t room = size - 1 - used;
    if (n > room) n = room;
    std::memcpy(out + used, from, n);
    used += n;
  };
  put(address, static_cast<size_t>(host - address));
  const char* rest = at != nullptr ? at + 1 : host;
  put(rest, std::strcspn(rest, "?#"));
  out[used] = '\0';
}

}  // extern "C"

#ifndef PAKVOL_HAVE_CURL

extern "C" {

bool PakvolHttpSupported() { return false; }

PakvolSource* PakvolSourceOpenHttp(const char*, const PakvolHttpOptions*, Pakvol_Failure* failure) {
  PakvolSetHttpFailure(failure, "UNSUPPORTED", 0);
  return nullptr;
}

void PakvolHttpGetStats(PakvolSource*, PakvolHttpStats* stats) {
  std::memset(stats, 0, sizeof(*stats));
}

void PakvolHttpDescribe(const Pakvol_Failure* failure, char* out, size_t size) {
  std::snprintf(out, size, "%s",
                failure->detail != nullptr && std::strcmp(failure->detail, "UNSUPPORTED") == 0
                    ? "this build has no HTTP support"
                    : "HTTP failure");
}

}  // extern "C"

#else  // PAKVOL_HAVE_CURL

namespace {

// curl_global_init is not safe to call from two threads at once.
Tcl_Mutex curlInitMutex;
bool curlReady = false;

bool PakvolCurlInit() {
  Tcl_MutexLock(&curlInitMutex);
  if (!curlReady) curlReady = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  bool ready = curlReady;
  Tcl_MutexUnlock(&curlInitMutex);
  return ready;
}

// The words for the transport's codes (http.h); retryable ones may pass
// with the next attempt.
struct PakvolCurlReason {
  CURLcode code;
  const char* word;
  bool retryable;
};
const PakvolCurlReason kCurlReasons[] = {
    {CURLE_COULDNT_CONNECT, "CONNECT", true},
    {CURLE_COULDNT_RESOLVE_HOST, "RESOLVE", false},
    {CURLE_OPERATION_TIMEDOUT, "TIMEOUT", true},
    {CURLE_RECV_ERROR, "RECV", true},
    {CURLE_SEND_ERROR, "SEND", true},
    {CURLE_PARTIAL_FILE, "PARTIAL", true},
    {CURLE_GOT_NOTHING, "NOTHING", true},
    {CURLE_TOO_MANY_REDIRECTS, "REDIRECTS", false},
    {CURLE_PEER_FAILED_VERIFICATION, "TLS", false},
    {CURLE_SSL_CONNECT_ERROR, "TLS", false},
    {CURLE_SSL_CACERT_BADFILE, "TLS", false},
    {CURLE_SSL_CERTPROBLEM, "TLS", false},
    {CURLE_HTTP2, "HTTP2", true},
    {CURLE_HTTP2_STREAM, "HTTP2", true},
};

const PakvolCurlReason* PakvolFindCurlReason(CURLcode code) {
  for (const PakvolCurlReason& reason : kCurlReasons) {
    if (reason.code == code) return &reason;
  }
  return nullptr;
}

bool PakvolStatusRetryable(long status) {
  return status == 408 || status == 429 || status == 500 || status == 502 || status == 503 ||
         status == 504;
}

// The block cache: slots of one block each, found through a hash of the
// block number, the least recently used evicted first. Guarded by the
// source's mutex.
struct PakvolBlock {
  Tcl_WideInt index;    // block number, or -1 for a free slot
  unsigned char* data;  // blockSize bytes, kept when the slot is reused
  size_t length;        // bytes held (less than blockSize at the end)
  int chain;            // next slot of the same hash bucket, or -1
  int older, newer;     // the use order, or the free list through `older`
};

struct PakvolBlockCache {
  PakvolBlock* slots;
  int capacity;
  int* buckets;  // bucketMask + 1 heads of chains, -1 for none
  int bucketMask;
  int newest, oldest;  // ends of the use order, -1 when empty
  int freeSlot;        // head of the free list, -1 when full
  Tcl_WideInt bytes;
};

int PakvolBucketOf(const PakvolBlockCache& cache, Tcl_WideInt index) {
  unsigned long long h = static_cast<unsigned long long>(index) * 0x9E3779B97F4A7C15ULL;
  return static_cast<int>(h >> 32) & cache.bucketMask;
}

void PakvolCacheInit(PakvolBlockCache* cache, int capacity) {
  std::memset(cache, 0, sizeof(*cache));
  cache->capacity = capacity;
  cache->newest = cache->oldest = cache->freeSlot = -1;
  if (capacity <= 0) return;
  int buckets = 1;
  while (buckets < 2 * capacity) buckets <<= 1;
  cache->bucketMask = buckets - 1;
  cache->buckets = static_cast<int*>(PakvolAlloc(sizeof(int) * buckets));
  for (int i = 0; i < buckets; ++i) cache->buckets[i] = -1;
  cache->slots = static_cast<PakvolBlock*>(PakvolAlloc(sizeof(PakvolBlock) * capacity));
  for (int i = capacity - 1; i >= 0; --i) {
    cache->slots[i] = PakvolBlock{-1, nullptr, 0, -1, cache->freeSlot, -1};
    cache->freeSlot = i;
  }
}

void PakvolCacheFree(PakvolBlockCache* cache) {
  for (int i = 0; i < cache->capacity; ++i) PakvolFree(cache->slots[i].data);
  PakvolFree(cache->slots);
  PakvolFree(cache->buckets);
}

void PakvolCacheUnlinkUse(PakvolBlockCache* cache, int slot) {
  PakvolBlock& b = cache->slots[slot];
  if (b.older >= 0)
    cache->slots[b.older].newer = b.newer;
  else
    cache->oldest = b.newer;
  if (b.newer >= 0)
    cache->slots[b.newer].older = b.older;
  else
    cache->newest = b.older;
}

void PakvolCacheLinkNewest(PakvolBlockCache* cache, int slot) {
  PakvolBlock& b = cache->slots[slot];
  b.older = cache->newest;
  b.newer = -1;
  if (cache->newest >= 0)
    cache->slots[cache->newest].newer = slot;
  else
    cache->oldest = slot;
  cache->newest = slot;
}

// The block numbered `index`, made the most recently used, or NULL.
const PakvolBlock* PakvolCacheFind(PakvolBlockCache* cache, Tcl_WideInt index) {
  if (cache->capacity <= 0) return nullptr;
  for (int s = cache->buckets[PakvolBucketOf(*cache, index)]; s >= 0; s = cache->slots[s].chain) {
    if (cache->slots[s].index == index) {
      PakvolCacheUnlinkUse(cache, s);
      PakvolCacheLinkNewest(cache, s);
      return &cache->slots[s];
    }
  }
  return nullptr;
}

bool PakvolCacheHas(const PakvolBlockCache& cache, Tcl_WideInt index) {
  if (cache.capacity <= 0) return false;
  for (int s = cache.buckets[PakvolBucketOf(cache, index)]; s >= 0; s = cache.slots[s].chain) {
    if (cache.slots[s].index == index) return true;
  }
  return false;
}

// Stores a copy of a block that is not cached, evicting the least recently
// used one when every slot is taken.
void PakvolCacheInsert(PakvolBlockCache* cache, Tcl_WideInt index, const unsigned char* data,
                       size_t length, size_t blockSize) {
  if (cache->capacity <= 0 || PakvolCacheHas(*cache, index)) return;
  int slot = cache->freeSlot;
  if (slot >= 0) {
    cache->freeSlot = cache->slots[slot].older;
  } else {
    slot = cache->oldest;
    PakvolBlock& victim = cache->slots[slot];
    PakvolCacheUnlinkUse(cache, slot);
    int* link = &cache->buckets[PakvolBucketOf(*cache, victim.index)];
    while (*link != slot) link = &cache->slots[*link].chain;
    *link = victim.chain;
    cache->bytes -= static_cast<Tcl_WideInt>(victim.length);
  }
  PakvolBlock& b = cache->slots[slot];
  if (b.data == nullptr) b.data = static_cast<unsigned char*>(PakvolAlloc(blockSize));
  std::memcpy(b.data, data, length);
  b.index = index;
  b.length = length;
  int bucket = PakvolBucketOf(*cache, index);
  b.chain = cache->buckets[bucket];
  cache->buckets[bucket] = slot;
  PakvolCacheLinkNewest(cache, slot);
  cache->bytes += static_cast<Tcl_WideInt>(length);
}

// Blocks [first, last] of one request.
struct PakvolRun {
  Tcl_WideInt first, last;
};

// A growable array of runs from Tcl's allocator.
struct PakvolRunList {
  PakvolRun* runs;
  int count, room;
};

void PakvolRunsAdd(PakvolRunList* list, Tcl_WideInt first, Tcl_WideInt last) {
  if (list->count == list->room) {
    list->room = list->room ? 2 * list->room : 8;
    list->runs = static_cast<PakvolRun*>(
        PakvolRealloc(list->runs, sizeof(PakvolRun) * static_cast<size_t>(list->room)));
  }
  list->runs[list->count++] = PakvolRun{first, last};
}

struct PakvolHttpSource {
  PakvolSource base;
  char* url;  // what is asked for; may hold a pre-signed query: never shown
  char* caFile;
  char* sigv4;  // CURLOPT_AWS_SIGV4's provider string, or NULL
  char* user;   // the access key and secret of a signed source, or NULL
  char* password;
  curl_slist* headers;       // the caller's headers (and an S3 session token)
  curl_slist* rangeHeaders;  // those and If-Range with the pinned version
  PakvolHttpOptions limits;  // the numbers of the options, defaults filled in
  Tcl_WideInt size;
  char etag[128];          // the pinned strong ETag, or ""
  char lastModified[128];  // the pinned Last-Modified, or ""
  unsigned char* tail;     // the bytes [tailStart, size), fetched at open
  Tcl_WideInt tailStart;

  Tcl_Mutex mutex;        // guards everything below
  Tcl_Condition arrived;  // a fetch ended: its blocks are cached or failed
  PakvolBlockCache cache;
  PakvolRunList inFlight;  // blocks being fetched now
  Tcl_WideInt lastEnd;     // where the last read ended, to see sequential reads
  Tcl_WideInt inOrder;     // bytes read in order up to lastEnd
  size_t window;           // the most read-ahead now (PakvolAheadMax), or 0
  size_t ahead;            // bytes of read-ahead of the next sequential fetch
  bool changed;            // a response showed another version
  PakvolHttpStats stats;
  int running;            // requests in flight now
  PakvolDiskCache* disk;  // the cache folder, or NULL
  CURLM** engines;        // idle transfer engines (multi handles)
  int engineCount, engineRoom;
  // What the store reads at open beyond the tail (the tables and the index
  // record, hinted by it): [extendFrom, tailStart), fetched in one request
  // by the first read of it. Kept in `extension` for the source's life when
  // it fits the block cache's bound, else until each of its bytes was read.
  Tcl_WideInt extendFrom;  // -1: none hinted, or none any more
  unsigned char* extension;
  Tcl_WideInt extensionUnread;  // bytes not read yet of a large extension
  bool extensionKept;
  bool extending;       // a read is fetching the extension now
  bool extensionTaken;  // the hint of it was taken: there is no other
  // The fetcher: a thread of the source's own that runs the read-ahead and
  // the prefetch hints while the readers consume what is cached.
  Tcl_ThreadId fetcher;
  bool fetcherStarted, fetcherFailed, stopping;
  Tcl_Condition wake;    // runs were queued, or the source closes
  PakvolRunList queued;  // runs for the fetcher, already in `inFlight`
  CURLM* fetcherEngine;  // the fetcher's, while it runs
};

// One request and what came back.
struct PakvolTransfer {
  PakvolHttpSource* source;
  CURL* easy;
  bool opening;            // the suffix request of the open
  Tcl_WideInt start, end;  // the bytes asked for (opening: end is the tail size)
  char range[64];
  unsigned char* body;
  size_t length, room;
  Tcl_WideInt received;  // body bytes received, kept or not
  // The headers of the last response (a redirect's are forgotten).
  char etag[128], lastModified[128], contentRange[128];
  long retryAfter;            // seconds, or -1
  Tcl_WideInt contentLength;  // or -1
  bool checked;               // its status and headers passed or failed the checks
  // The outcome: detail/errnum as in Pakvol_Failure, failed when `failed`.
  bool failed, retryable;
  const char* detail;
  int errnum;
  int attempts;
  PakvolRun run;  // the fetcher's: the blocks it brings
};

void PakvolCopyHeaderValue(char* field, size_t size, const char* value, size_t n) {
  while (n > 0 && (value[n - 1] == '\r' || value[n - 1] == '\n' || value[n - 1] == ' ')) --n;
  while (n > 0 && (*value == ' ' || *value == '\t')) ++value, --n;
  if (n >= size) n = size - 1;
  std::memcpy(field, value, n);
  field[n] = '\0';
}

size_t PakvolHeaderCallback(char* line, size_t one, size_t n, void* data) {
  PakvolTransfer* t = static_cast<PakvolTransfer*>(data);
  n *= one;
  if (n >= 5 && std::strncmp(line, "HTTP/", 5) == 0) {  // a new response
    t->etag[0] = t->lastModified[0] = t->contentRange[0] = '\0';
    t->retryAfter = -1;
    t->contentLength = -1;
    return n;
  }
  const char* colon = static_cast<const char*>(std::memchr(line, ':', n));
  if (colon == nullptr) return n;
  size_t nameLength = static_cast<size_t>(colon - line);
  const char* value = colon + 1;
  size_t valueLength = n - nameLength - 1;
  char number[32];
  auto named = [&](const char* name) {
    return nameLength == std::strlen(name) && strncasecmp(line, name, nameLength) == 0;
  };
  if (named("ETag")) {
    PakvolCopyHeaderValue(t->etag, sizeof(t->etag), value, valueLength);
  } else if (named("Last-Modified")) {
    PakvolCopyHeaderValue(t->lastModified, sizeof(t->lastModified), value, valueLength);
  } else if (named("Content-Range")) {
    PakvolCopyHeaderValue(t->contentRange, sizeof(t->contentRange), value, valueLength);
  } else if (named("Retry-After")) {
    PakvolCopyHeaderValue(number, sizeof(number), value, valueLength);
    char* end = nullptr;
    long seconds = std::strtol(number, &end, 10);
    if (end != number && *end == '\0' && seconds >= 0) t->retryAfter = seconds;
  } else if (named("Content-Length")) {
    PakvolCopyHeaderValue(number, sizeof(number), value, valueLength);
    char* end = nullptr;
    long long length = std::strtoll(number, &end, 10);
    if (end != number && *end == '\0' && length >= 0) t->contentLength = length;
  }
  return n;
}

void PakvolTransferFail(PakvolTransfer* t, const char* detail, int errnum, bool retryable) {
  t->failed = true;
  t->detail = detail;
  t->errnum = errnum;
  t->retryable = retryable;
}

// A response's validators against the pinned version.
bool PakvolSameVersion(const PakvolHttpSource* s, const PakvolTransfer* t) {
  if (s->etag[0] != '\0' && std::strcmp(s->etag, t->etag) != 0) return false;
  if (s->lastModified[0] != '\0' && std::strcmp(s->lastModified, t->lastModified) != 0) {
    return false;
  }
  return true;
}

// Checks the status and headers of a response before its body is kept:
// false, with the outcome set, when the body must not be kept.
bool PakvolCheckResponse(PakvolTransfer* t) {
  t->checked = true;
  PakvolHttpSource* s = t->source;
  long status = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
  Tcl_WideInt first, last, total;
  bool ranged = PakvolHttpParseContentRange(t->contentRange, &first, &last, &total);
  if (t->opening) {
    if (status == 206 && ranged && first >= 0 && total >= 0) return true;
    if (status == 416 && ranged && total == 0) return true;  // an empty archive
    if (status == 200) {
      if (t->contentLength > static_cast<Tcl_WideInt>(s->limits.wholeLimit)) {
        PakvolTransferFail(t, "NORANGES", 0, false);
        return false;
      }
      return true;
    }
  } else {
    // Only the archive's own bytes carry its version; a 503 carries none.
    if ((status == 200 || status == 206) &&
        (!PakvolSameVersion(s, t) || (ranged && total != s->size))) {
      PakvolTransferFail(t, "CHANGED", 0, false);
      return false;
    }
    if (status == 206) {
      if (!ranged || first != t->start || last != t->end - 1) {
        PakvolTransferFail(t, "RANGE", 0, false);
        return false;
      }
      return true;
    }
    if (status == 200) {
      // The whole archive for a ranged request: only what was asked for
      // is kept, and only when it is all that was asked for.
      if (t->start == 0 && t->end == s->size && t->contentLength == s->size) return true;
      PakvolTransferFail(t, "NORANGES", 0, false);
      return false;
    }
  }
  if (status >= 200 && status < 300) {
    PakvolTransferFail(t, "RANGE", 0, false);
  } else {
    PakvolTransferFail(t, nullptr, static_cast<int>(status), PakvolStatusRetryable(status));
  }
  return false;
}

size_t PakvolWriteCallback(char* data, size_t one, size_t n, void* arg) {
  PakvolTransfer* t = static_cast<PakvolTransfer*>(arg);
  n *= one;
  t->received += static_cast<Tcl_WideInt>(n);
  if (!t->checked && !PakvolCheckResponse(t)) return 0;  // aborts the transfer
  if (t->failed) return 0;
  size_t limit = t->opening ? (t->source->limits.wholeLimit > t->source->limits.tailSize
                                   ? t->source->limits.wholeLimit
                                   : t->source->limits.tailSize)
                            : static_cast<size_t>(t->end - t->start);
  if (n > limit - t->length) {  // more than asked for
    PakvolTransferFail(t, t->opening ? "NORANGES" : "RANGE", 0, false);
    return 0;
  }
  if (t->length + n > t->room) {
    size_t room = t->room ? t->room : 16384;
    while (room < t->length + n) room *= 2;
    if (room > limit) room = limit;
    t->body = static_cast<unsigned char*>(PakvolRealloc(t->body, room));
    t->room = room;
  }
  std::memcpy(t->body + t->length, data, n);
  t->length += n;
  return n;
}

void PakvolSetupTransfer(PakvolTransfer* t) {
  PakvolHttpSource* s = t->source;
  CURL* e = t->easy;
  curl_easy_reset(e);
  curl_easy_setopt(e, CURLOPT_URL, s->url);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(s->limits.maxRedirects));
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, s->limits.connectTimeout);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, s->limits.lowSpeedLimit);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, s->limits.lowSpeedTime);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->opening ? s->headers : s->rangeHeaders);
  if (t->opening) {
    std::snprintf(t->range, sizeof(t->range), "-%zu", s->limits.tailSize);
  } else {
    std::snprintf(t->range, sizeof(t->range), "%lld-%lld", static_cast<long long>(t->start),
                  static_cast<long long>(t->end - 1));
  }
  curl_easy_setopt(e, CURLOPT_RANGE, t->range);
  if (s->caFile != nullptr) curl_easy_setopt(e, CURLOPT_CAINFO, s->caFile);
  if (s->sigv4 != nullptr) {
    curl_easy_setopt(e, CURLOPT_AWS_SIGV4, s->sigv4);
    curl_easy_setopt(e, CURLOPT_USERNAME, s->user);
    curl_easy_setopt(e, CURLOPT_PASSWORD, s->password);
  }
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, PakvolHeaderCallback);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, PakvolWriteCallback);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t);
  curl_easy_setopt(e, CURLOPT_PRIVATE, t);
  t->length = 0;
  t->received = 0;
  t->checked = false;
  t->failed = t->retryable = false;
  t->detail = nullptr;
  t->errnum = 0;
  t->etag[0] = t->lastModified[0] = t->contentRange[0] = '\0';
  t->retryAfter = -1;
  t->contentLength = -1;
}

// Settles the outcome of a transfer that libcurl finished with `code`.
void PakvolFinishTransfer(PakvolTransfer* t, CURLcode code) {
  if (t->failed) return;  // a check aborted it
  if (code == CURLE_OK) {
    if (!t->checked && !PakvolCheckResponse(t)) return;
    if (!t->opening && t->length != static_cast<size_t>(t->end - t->start)) {
      PakvolTransferFail(t, "PARTIAL", CURLE_PARTIAL_FILE, true);
    }
    return;
  }
  const PakvolCurlReason* reason = PakvolFindCurlReason(code);
  PakvolTransferFail(t, reason != nullptr ? reason->word : "TRANSPORT", static_cast<int>(code),
                     reason != nullptr && reason->retryable);
}

CURLM* PakvolTakeEngine(PakvolHttpSource* s) {
  CURLM* m = nullptr;
  Tcl_MutexLock(&s->mutex);
  if (s->engineCount > 0) m = s->engines[--s->engineCount];
  Tcl_MutexUnlock(&s->mutex);
  if (m == nullptr) {
    m = curl_multi_init();
    curl_multi_setopt(m, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    curl_multi_setopt(m, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(s->limits.connections));
  }
  return m;
}

void PakvolGiveBackEngine(PakvolHttpSource* s, CURLM* m) {
  Tcl_MutexLock(&s->mutex);
  if (s->engineCount == s->engineRoom) {
    s->engineRoom = s->engineRoom ? 2 * s->engineRoom : 4;
    s->engines = static_cast<CURLM**>(
        PakvolRealloc(s->engines, sizeof(CURLM*) * static_cast<size_t>(s->engineRoom)));
  }
  s->engines[s->engineCount++] = m;
  Tcl_MutexUnlock(&s->mutex);
}

// Sets up the transfers and adds them to engine `m`.
void PakvolAddTransfers(CURLM* m, PakvolTransfer** transfers, int count) {
  for (int i = 0; i < count; ++i) {
    PakvolSetupTransfer(transfers[i]);
    curl_multi_add_handle(m, transfers[i]->easy);
  }
}

// The next transfer that engine `m` finished, its outcome settled and its
// handle removed from the engine, or NULL.
PakvolTransfer* PakvolNextFinished(CURLM* m) {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    PakvolTransfer* t = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
    PakvolFinishTransfer(t, msg->data.result);
    curl_multi_remove_handle(m, msg->easy_handle);
    return t;
  }
  return nullptr;
}

// The delay before the next attempt of a transfer that failed.
long PakvolRetryDelayMs(const PakvolHttpSource* s, const PakvolTransfer* t) {
  long capMs = s->limits.retryMaxWait * 1000;
  long delay = t->retryAfter >= 0 ? t->retryAfter * 1000 : 100L << (t->attempts - 1);
  return delay < capMs ? delay : capMs;
}

// Runs the transfers at once on one engine, each sent again after a fault
// that a retry may cure, until each passes or has no attempt left.
void PakvolPerform(PakvolHttpSource* s, PakvolTransfer** transfers, int count) {
  CURLM* m = PakvolTakeEngine(s);
  PakvolTransfer** round = static_cast<PakvolTransfer**>(
      PakvolAlloc(sizeof(PakvolTransfer*) * static_cast<size_t>(count)));
  std::memcpy(round, transfers, sizeof(PakvolTransfer*) * static_cast<size_t>(count));
  int pending = count;
  while (pending > 0) {
    Tcl_MutexLock(&s->mutex);
    for (int i = 0; i < pending; ++i) {
      if (round[i]->attempts++ > 0) ++s->stats.retries;
    }
    s->stats.requests += pending;
    s->running += pending;
    if (s->running > s->stats.peak) s->stats.peak = s->running;
    Tcl_MutexUnlock(&s->mutex);
    PakvolAddTransfers(m, round, pending);
    int active = pending;
    while (active > 0) {
      if (curl_multi_perform(m, &active) != CURLM_OK) break;
      while (PakvolNextFinished(m) != nullptr) {
      }
      if (active > 0) curl_multi_poll(m, nullptr, 0, 1000, nullptr);
    }
    long delay = 0;
    int again = 0;
    Tcl_MutexLock(&s->mutex);
    s->running -= pending;
    for (int i = 0; i < pending; ++i) {
      PakvolTransfer* t = round[i];
      s->stats.bytes += t->received;
      if (t->failed && t->retryable && t->attempts <= s->limits.retries) {
        long d = PakvolRetryDelayMs(s, t);
        if (d > delay) delay = d;
        round[again++] = t;
      }
    }
    Tcl_MutexUnlock(&s->mutex);
    pending = again;
    if (pending > 0) Tcl_Sleep(static_cast<int>(delay));
  }
  PakvolFree(round);
  PakvolGiveBackEngine(s, m);
}

PakvolTransfer* PakvolNewTransfer(PakvolHttpSource* s, Tcl_WideInt start, Tcl_WideInt end) {
  PakvolTransfer* t = static_cast<PakvolTransfer*>(PakvolAlloc(sizeof(PakvolTransfer)));
  std::memset(t, 0, sizeof(*t));
  t->source = s;
  t->easy = curl_easy_init();
  t->start = start;
  t->end = end;
  return t;
}

void PakvolFreeTransfer(PakvolTransfer* t) {
  if (t == nullptr) return;
  curl_easy_cleanup(t->easy);
  PakvolFree(t->body);
  PakvolFree(t);
}

PakvolHttpSource* PakvolHttpOf(PakvolSource* source) {
  return reinterpret_cast<PakvolHttpSource*>(source);
}

bool PakvolInFlight(const PakvolHttpSource* s, Tcl_WideInt block) {
  for (int i = 0; i < s->inFlight.count; ++i) {
    if (s->inFlight.runs[i].first <= block && block <= s->inFlight.runs[i].last) return true;
  }
  return false;
}

bool PakvolBlockAvailable(const PakvolHttpSource* s, Tcl_WideInt block) {
  return !PakvolCacheHas(s->cache, block) && !PakvolInFlight(s, block);
}

// Adds runs, each at most `maxBlocks` long, for the blocks of [first, last]
// for which wanted(block) holds.
template <typename Wanted>
void PakvolAddRuns(Tcl_WideInt first, Tcl_WideInt last, Tcl_WideInt maxBlocks, Wanted wanted,
                   PakvolRunList* plan) {
  Tcl_WideInt b = first;
  while (b <= last) {
    if (!wanted(b)) {
      ++b;
      continue;
    }
    Tcl_WideInt runStart = b;
    while (b <= last && b - runStart < maxBlocks && wanted(b)) ++b;
    PakvolRunsAdd(plan, runStart, b - 1);
  }
}

// Adds runs for the blocks of [first, last] that are neither cached nor
// being fetched, nor marked in `done` (indexed from `first`, or NULL).
void PakvolPlanRuns(const PakvolHttpSource* s, Tcl_WideInt first, Tcl_WideInt last,
                    Tcl_WideInt maxBlocks, const char* done, PakvolRunList* plan) {
  PakvolAddRuns(
      first, last, maxBlocks,
      [&](Tcl_WideInt b) {
        return (done == nullptr || !done[b - first]) && PakvolBlockAvailable(s, b);
      },
      plan);
}

// Whether every block of [first, last] is in the block cache.
bool PakvolAllCached(const PakvolHttpSource* s, Tcl_WideInt first, Tcl_WideInt last) {
  for (Tcl_WideInt b = first; b <= last; ++b) {
    if (!PakvolCacheHas(s->cache, b)) return false;
  }
  return true;
}

// The most bytes a sequential reader has read ahead of it, fetched or in
// flight: two of the largest requests at first, so that one arrives while
// the reader consumes the other, twice as many each time a reader in order
// had to wait for bytes in flight (the round trip is longer than the
// window lasts), and at most half the cache. More is not faster, and a
// reader that jumps elsewhere leaves what was read ahead.
size_t PakvolAheadMax(const PakvolHttpSource* s) {
  size_t most = s->window > 0 ? s->window : 2 * s->limits.readAheadMax;
  return most < s->limits.cacheSize / 2 ? most : s->limits.cacheSize / 2;
}

void PakvolRemoveInFlight(PakvolHttpSource* s, const PakvolRun& run) {
  for (int i = 0; i < s->inFlight.count; ++i) {
    if (s->inFlight.runs[i].first == run.first && s->inFlight.runs[i].last == run.last) {
      s->inFlight.runs[i] = s->inFlight.runs[--s->inFlight.count];
      return;
    }
  }
}

// Copies the bytes of [offset, end) that lie in block `b` of `data` (which
// starts at block b's first byte) into `buffer` (which holds [offset, end)).
void PakvolCopyBlockPart(const PakvolHttpSource* s, Tcl_WideInt b, const unsigned char* data,
                         size_t length, Tcl_WideInt offset, Tcl_WideInt end,
                         unsigned char* buffer) {
  Tcl_WideInt blockStart = b * static_cast<Tcl_WideInt>(s->limits.blockSize);
  Tcl_WideInt from = offset > blockStart ? offset : blockStart;
  Tcl_WideInt to = blockStart + static_cast<Tcl_WideInt>(length);
  if (to > end) to = end;
  if (to > from) std::memcpy(buffer + (from - offset), data + (from - blockStart), to - from);
}

// Puts the blocks [first, last] that a transfer brought into the cache
// folder, when there is one; called outside the mutex.
void PakvolPutToDisk(PakvolHttpSource* s, const PakvolTransfer* t, Tcl_WideInt first,
                     Tcl_WideInt last) {
  size_t block = s->limits.blockSize;
  for (Tcl_WideInt b = first; s->disk != nullptr && b <= last; ++b) {
    size_t at = static_cast<size_t>(b - first) * block;
    size_t left = t->length - at;
    PakvolDiskCachePut(s->disk, b, t->body + at, left < block ? left : block);
  }
}

// Fetches the planned runs (registered in flight), caches what came and
// copies what the read needs. Called and returns with the mutex held;
// releases it while the requests run. False, with the failure set, when a
// run that the read needs failed.
bool PakvolFetchPlan(PakvolHttpSource* s, const PakvolRunList& plan, Tcl_WideInt offset,
                     Tcl_WideInt end, unsigned char* buffer, char* done, Tcl_WideInt firstBlock,
                     Tcl_WideInt lastBlock, Pakvol_Failure* failure) {
  Tcl_WideInt block = static_cast<Tcl_WideInt>(s->limits.blockSize);
  for (int i = 0; i < plan.count; ++i)
    PakvolRunsAdd(&s->inFlight, plan.runs[i].first, plan.runs[i].last);
  Tcl_MutexUnlock(&s->mutex);
  PakvolTransfer** transfers = static_cast<PakvolTransfer**>(
      PakvolAlloc(sizeof(PakvolTransfer*) * static_cast<size_t>(plan.count)));
  for (int i = 0; i < plan.count; ++i) {
    Tcl_WideInt stop = (plan.runs[i].last + 1) * block;
    transfers[i] =
        PakvolNewTransfer(s, plan.runs[i].first * block, stop < s->size ? stop : s->size);
  }
  PakvolPerform(s, transfers, plan.count);
  for (int i = 0; i < plan.count; ++i) {
    if (!transfers[i]->failed)
      PakvolPutToDisk(s, transfers[i], plan.runs[i].first, plan.runs[i].last);
  }
  Tcl_MutexLock(&s->mutex);
  bool ok = true;
  for (int i = 0; i < plan.count; ++i) {
    PakvolTransfer* t = transfers[i];
    const PakvolRun& run = plan.runs[i];
    bool needed = run.first <= lastBlock && run.last >= firstBlock;
    if (!t->failed) {
      for (Tcl_WideInt b = run.first; b <= run.last; ++b) {
        size_t at = static_cast<size_t>((b - run.first) * block);
        size_t length = t->length - at < static_cast<size_t>(block) ? t->length - at
                                                                    : static_cast<size_t>(block);
        PakvolCacheInsert(&s->cache, b, t->body + at, length, s->limits.blockSize);
        if (b >= firstBlock && b <= lastBlock && !done[b - firstBlock]) {
          PakvolCopyBlockPart(s, b, t->body + at, length, offset, end, buffer);
          done[b - firstBlock] = 1;
        }
      }
    } else {
      if (t->detail != nullptr && std::strcmp(t->detail, "CHANGED") == 0) s->changed = true;
      if (needed && ok) {
        PakvolSetHttpFailure(failure, t->detail, t->errnum);
        ok = false;
      }
    }
    PakvolRemoveInFlight(s, run);
    PakvolFreeTransfer(t);
  }
  PakvolFree(transfers);
  Tcl_ConditionNotify(&s->arrived);
  return ok;
}

// The fetcher's loop: it starts the queued runs, `connections` at most at
// once on its own engine, and caches what comes. A run that fails is
// dropped without a retry: the read that needs its blocks fetches them
// itself, with the retries and the failure that read reports.
Tcl_ThreadCreateType PakvolFetcherMain(ClientData clientData) {
  PakvolHttpSource* s = static_cast<PakvolHttpSource*>(clientData);
  Tcl_WideInt block = static_cast<Tcl_WideInt>(s->limits.blockSize);
  int most = s->limits.connections;
  CURLM* m = curl_multi_init();
  curl_multi_setopt(m, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  curl_multi_setopt(m, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(most));
  PakvolTransfer** active =
      static_cast<PakvolTransfer**>(PakvolAlloc(sizeof(PakvolTransfer*) * 2 * most));
  PakvolTransfer** fresh = active + most;
  int activeCount = 0;
  Tcl_MutexLock(&s->mutex);
  s->fetcherEngine = m;
  for (;;) {
    int freshCount = 0;
    while (!s->stopping && s->queued.count > 0 && activeCount < most) {
      PakvolRun run = s->queued.runs[0];
      std::memmove(s->queued.runs, s->queued.runs + 1,
                   sizeof(PakvolRun) * static_cast<size_t>(--s->queued.count));
      Tcl_WideInt stop = (run.last + 1) * block;
      PakvolTransfer* t = PakvolNewTransfer(s, run.first * block, stop < s->size ? stop : s->size);
      t->run = run;
      t->attempts = 1;
      if (++s->running > s->stats.peak) s->stats.peak = s->running;
      active[activeCount++] = fresh[freshCount++] = t;
    }
    if (s->stopping) break;
    if (activeCount == 0) {
      Tcl_ConditionWait(&s->wake, &s->mutex, nullptr);
      continue;
    }
    Tcl_MutexUnlock(&s->mutex);
    PakvolAddTransfers(m, fresh, freshCount);
    int still = 0;
    curl_multi_perform(m, &still);
    int finished = 0;  // the finished ones go to the front of `fresh`
    while (PakvolTransfer* t = PakvolNextFinished(m)) {
      if (!t->failed) PakvolPutToDisk(s, t, t->run.first, t->run.last);
      fresh[finished++] = t;
    }
    // Woken early by a run queued (curl_multi_wakeup) or the close.
    if (finished == 0) curl_multi_poll(m, nullptr, 0, 1000, nullptr);
    Tcl_MutexLock(&s->mutex);
    for (int i = 0; i < finished; ++i) {
      PakvolTransfer* t = fresh[i];
      s->stats.bytes += t->received;
      --s->running;
      if (!t->failed) {
        for (Tcl_WideInt b = t->run.first; b <= t->run.last; ++b) {
          size_t at = static_cast<size_t>((b - t->run.first) * block);
          size_t length = t->length - at < static_cast<size_t>(block) ? t->length - at
                                                                      : static_cast<size_t>(block);
          PakvolCacheInsert(&s->cache, b, t->body + at, length, s->limits.blockSize);
        }
      } else if (t->detail != nullptr && std::strcmp(t->detail, "CHANGED") == 0) {
        s->changed = true;
      }
      PakvolRemoveInFlight(s, t->run);
      for (int j = 0; j < activeCount; ++j) {
        if (active[j] == t) {
          active[j] = active[--activeCount];
          break;
        }
      }
    }
    if (finished > 0) Tcl_ConditionNotify(&s->arrived);
    if (finished > 0) {
      Tcl_MutexUnlock(&s->mutex);
      for (int i = 0; i < finished; ++i) PakvolFreeTransfer(fresh[i]);
      Tcl_MutexLock(&s->mutex);
    }
  }
  // Closing: nothing that was queued or in flight will come.
  s->fetcherEngine = nullptr;
  for (int i = 0; i < activeCount; ++i) {
    PakvolRemoveInFlight(s, active[i]->run);
    --s->running;
  }
  for (int i = 0; i < s->queued.count; ++i) PakvolRemoveInFlight(s, s->queued.runs[i]);
  s->stats.requests -= s->queued.count;  // never sent
  s->queued.count = 0;
  Tcl_ConditionNotify(&s->arrived);
  Tcl_MutexUnlock(&s->mutex);
  for (int i = 0; i < activeCount; ++i) {
    curl_multi_remove_handle(m, active[i]->easy);
    PakvolFreeTransfer(active[i]);
  }
  PakvolFree(active);
  curl_multi_cleanup(m);
  Tcl_FinalizeThread();
  TCL_THREAD_CREATE_RETURN;
}

// Hands the blocks of [first, last] that are neither cached nor in flight
// to the fetcher, in runs of maxBlocks at most. Called with the mutex held.
// Without a fetcher (it could not start) the hints are dropped: each read
// then fetches its own blocks.
void PakvolQueueAhead(PakvolHttpSource* s, Tcl_WideInt first, Tcl_WideInt last,
                      Tcl_WideInt maxBlocks) {
  if (s->stopping || s->fetcherFailed || s->changed || s->cache.capacity <= 0) return;
  int before = s->queued.count;
  PakvolPlanRuns(s, first, last, maxBlocks, nullptr, &s->queued);
  if (s->queued.count == before) return;
  if (!s->fetcherStarted) {
    if (Tcl_CreateThread(&s->fetcher, PakvolFetcherMain, s, TCL_THREAD_STACK_DEFAULT,
                         TCL_THREAD_JOINABLE) != TCL_OK) {
      s->fetcherFailed = true;
      s->queued.count = before;
      return;
    }
    s->fetcherStarted = true;
  }
  // Counted as sent from now on, so that what a hint or a read costs is
  // known when it returns.
  s->stats.requests += s->queued.count - before;
  for (int i = before; i < s->queued.count; ++i) {
    PakvolRunsAdd(&s->inFlight, s->queued.runs[i].first, s->queued.runs[i].last);
  }
  Tcl_ConditionNotify(&s->wake);
  if (s->fetcherEngine != nullptr) curl_multi_wakeup(s->fetcherEngine);
}

// The read-ahead of a sequential read that ends in block `lastBlock`: when
// the window after it has room for one more of the largest requests (or,
// for a window of less than two of them, when less than half of it is
// cached or coming), the rest of the window goes to the fetcher. So a
// wide window keeps all its requests in flight, not half of them: topping
// it up only at half would leave connections idle while a round trip
// passes. Called with the mutex held.
void PakvolPlanAhead(PakvolHttpSource* s, Tcl_WideInt lastBlock, Tcl_WideInt maxBlocks) {
  Tcl_WideInt block = static_cast<Tcl_WideInt>(s->limits.blockSize);
  Tcl_WideInt window = static_cast<Tcl_WideInt>(s->ahead) / block;
  if (window < 1) window = 1;
  Tcl_WideInt aheadLast = lastBlock + window;
  // The tail came with the open.
  Tcl_WideInt tailBlock = s->tailStart > 0 ? (s->tailStart - 1) / block : -1;
  if (aheadLast > tailBlock) aheadLast = tailBlock;
  Tcl_WideInt from = lastBlock + 1;
  while (from <= aheadLast && !PakvolBlockAvailable(s, from)) ++from;
  Tcl_WideInt room = maxBlocks < window / 2 ? maxBlocks : window / 2;
  if (from > aheadLast || from - lastBlock - 1 > window - room) return;
  PakvolQueueAhead(s, from, aheadLast, maxBlocks);
}

// Counts a read that waited for the network from `since` until now. Called
// with the mutex held.
void PakvolCountWait(PakvolHttpSource* s, const Tcl_Time& since) {
  Tcl_Time now;
  Tcl_GetTime(&now);
  ++s->stats.waits;
  s->stats.waited += (static_cast<Tcl_WideInt>(now.sec) - since.sec) * 1000000 +
                     (now.usec - since.usec);
}

// Reads [offset, end), which lies before the tail, through the block cache.
bool PakvolReadBlocks(PakvolHttpSource* s, Tcl_WideInt offset, Tcl_WideInt end,
                      unsigned char* buffer, Pakvol_Failure* failure) {
  Tcl_WideInt block = static_cast<Tcl_WideInt>(s->limits.blockSize);
  Tcl_WideInt maxBlocks = static_cast<Tcl_WideInt>(s->limits.readAheadMax) / block;
  if (maxBlocks < 1) maxBlocks = 1;
  Tcl_WideInt firstBlock = offset / block, lastBlock = (end - 1) / block;
  size_t blocks = static_cast<size_t>(lastBlock - firstBlock + 1);
  char* done = static_cast<char*>(PakvolAlloc(blocks));
  std::memset(done, 0, blocks);
  PakvolRunList plan = {nullptr, 0, 0};
  unsigned char* fromDisk = nullptr;  // a block read from the cache folder
  bool ok = true;
  Tcl_MutexLock(&s->mutex);
  // A read that starts where the last one ended reads on in order, and once
  // a block was read so, its read-ahead grows (fourfold a read). While
  // read-ahead is on, a read near the end of the last (within the
  // read-ahead's reach, before or after: the store reads a file's records a
  // little out of order) keeps it. Another read that needs the network
  // starts over; a read of cached blocks only (the store reading a record
  // again) changes nothing.
  Tcl_WideInt reach = static_cast<Tcl_WideInt>(s->ahead);
  if (offset == s->lastEnd && s->cache.capacity > 0) {
    if (s->inOrder >= block) {
      size_t next = s->ahead ? 4 * s->ahead : 4 * s->limits.blockSize;
      s->ahead = next < PakvolAheadMax(s) ? next : PakvolAheadMax(s);
    }
    s->inOrder += end - offset;
    s->lastEnd = end;
  } else if (reach > 0 && offset >= s->lastEnd - reach && offset <= s->lastEnd + reach) {
    if (end > s->lastEnd) {
      s->inOrder += end - s->lastEnd;
      s->lastEnd = end;
    }
  } else if (!PakvolAllCached(s, firstBlock, lastBlock)) {
    s->ahead = 0;
    s->inOrder = end - offset;
    s->lastEnd = end;
  }
  if (s->ahead > 0 && !s->changed) {
    PakvolPlanAhead(s, (s->lastEnd - 1) / block, maxBlocks);
    // A read near but before the stream's end reads ahead from itself too:
    // the blocks between it and the stream's end are likely read next.
    if (lastBlock < (s->lastEnd - 1) / block) PakvolPlanAhead(s, lastBlock, maxBlocks);
  }
  // Whether this read waited for the network, and since when.
  bool waited = false;
  Tcl_Time since = {0, 0};
  for (;;) {
    bool waiting = false;
    plan.count = 0;
    for (Tcl_WideInt b = firstBlock; b <= lastBlock; ++b) {
      if (done[b - firstBlock]) continue;
      if (const PakvolBlock* cached = PakvolCacheFind(&s->cache, b)) {
        PakvolCopyBlockPart(s, b, cached->data, cached->length, offset, end, buffer);
        done[b - firstBlock] = 1;
      } else if (PakvolInFlight(s, b)) {
        // A reader in order that catches up with its read-ahead: the
        // window is too short for the round trip.
        if (!waiting && s->ahead > 0 && s->ahead >= PakvolAheadMax(s)) {
          size_t wider = 2 * PakvolAheadMax(s);
          s->window = wider < s->limits.cacheSize / 2 ? wider : s->limits.cacheSize / 2;
        }
        waiting = true;
      } else if (s->disk != nullptr) {
        if (fromDisk == nullptr) fromDisk = static_cast<unsigned char*>(PakvolAlloc(block));
        Tcl_WideInt length = s->size - b * block < block ? s->size - b * block : block;
        if (PakvolDiskCacheGet(s->disk, b, fromDisk, static_cast<size_t>(length))) {
          PakvolCacheInsert(&s->cache, b, fromDisk, static_cast<size_t>(length),
                            s->limits.blockSize);
          PakvolCopyBlockPart(s, b, fromDisk, static_cast<size_t>(length), offset, end, buffer);
          done[b - firstBlock] = 1;
        }
      }
    }
    PakvolPlanRuns(s, firstBlock, lastBlock, maxBlocks, done, &plan);
    if ((waiting || plan.count > 0) && !waited) {
      waited = true;
      Tcl_GetTime(&since);
    }
    if (plan.count == 0) {
      if (!waiting) break;
      Tcl_ConditionWait(&s->arrived, &s->mutex, nullptr);
      continue;
    }
    if (s->changed) {
      PakvolSetHttpFailure(failure, "CHANGED", 0);
      ok = false;
      break;
    }
    if (!PakvolFetchPlan(s, plan, offset, end, buffer, done, firstBlock, lastBlock, failure)) {
      ok = false;
      break;
    }
  }
  if (waited) PakvolCountWait(s, since);
  Tcl_MutexUnlock(&s->mutex);
  PakvolFree(plan.runs);
  PakvolFree(fromDisk);
  PakvolFree(done);
  return ok;
}

Tcl_WideInt PakvolHttpSize(PakvolSource* source, Pakvol_Failure*) {
  return PakvolHttpOf(source)->size;
}

// Copies what of [offset, *before) the extension holds (fetching it, when
// this is its first read) and moves *before down to where the bytes still to
// read end. False, with the failure set, when the fetch failed.
bool PakvolReadExtension(PakvolHttpSource* s, Tcl_WideInt offset, Tcl_WideInt* before,
                         unsigned char* buffer, Pakvol_Failure* failure) {
  bool ok = true;
  Tcl_MutexLock(&s->mutex);
  while (s->extending) Tcl_ConditionWait(&s->arrived, &s->mutex, nullptr);
  if (s->extendFrom >= 0 && *before > s->extendFrom && s->extension == nullptr) {
    Tcl_WideInt from = s->extendFrom;
    s->extending = true;
    Tcl_MutexUnlock(&s->mutex);
    Tcl_Time since;
    Tcl_GetTime(&since);
    PakvolTransfer* t = PakvolNewTransfer(s, from, s->tailStart);
    PakvolPerform(s, &t, 1);
    Tcl_MutexLock(&s->mutex);
    PakvolCountWait(s, since);
    s->extending = false;
    if (t->failed) {
      // Later reads of these bytes go through the blocks.
      if (t->detail != nullptr && std::strcmp(t->detail, "CHANGED") == 0) s->changed = true;
      PakvolSetHttpFailure(failure, t->detail, t->errnum);
      s->extendFrom = -1;
      ok = false;
    } else {
      s->extension = t->body;
      t->body = nullptr;
      s->extensionUnread = s->tailStart - from;
      s->extensionKept = s->extensionUnread <= static_cast<Tcl_WideInt>(s->limits.cacheSize);
    }
    Tcl_ConditionNotify(&s->arrived);
    Tcl_MutexUnlock(&s->mutex);
    PakvolFreeTransfer(t);
    Tcl_MutexLock(&s->mutex);
  }
  if (ok && s->extension != nullptr && *before > s->extendFrom) {
    Tcl_WideInt from = offset > s->extendFrom ? offset : s->extendFrom;
    std::memcpy(buffer + (from - offset), s->extension + (from - s->extendFrom),
                static_cast<size_t>(*before - from));
    if (!s->extensionKept) {
      // Larger than the cache: held only until the open's reads took it.
      s->extensionUnread -= *before - from;
      if (s->extensionUnread <= 0) {
        PakvolFree(s->extension);
        s->extension = nullptr;
        s->extendFrom = -1;
      }
    }
    *before = from;
  }
  Tcl_MutexUnlock(&s->mutex);
  return ok;
}

Tcl_WideInt PakvolHttpReadAt(PakvolSource* source, Tcl_WideInt offset, unsigned char* buffer,
                             size_t n, Pakvol_Failure* failure) {
  PakvolHttpSource* s = PakvolHttpOf(source);
  if (offset < 0) {
    Pakvol_FailureSet(failure, PAKVOL_REASON_IO, PAKVOL_NO_PAGE);
    failure->errnum = EINVAL;
    return -1;
  }
  if (offset >= s->size || n == 0) return 0;
  Tcl_WideInt end = s->size - offset < static_cast<Tcl_WideInt>(n)
                        ? s->size
                        : offset + static_cast<Tcl_WideInt>(n);
  Tcl_WideInt before = end;
  if (end > s->tailStart) {
    Tcl_WideInt from = offset > s->tailStart ? offset : s->tailStart;
    std::memcpy(buffer + (from - offset), s->tail + (from - s->tailStart), end - from);
    before = from;
  }
  if (offset < before && !PakvolReadExtension(s, offset, &before, buffer, failure)) {
    return -1;
  }
  if (offset < before && !PakvolReadBlocks(s, offset, before, buffer, failure)) return -1;
  return end - offset;
}

// A hint that reaches the tail is the store's open asking for its tables
// and index record: they come in one request with their first read. Other
// hints go to the fetcher at once.
void PakvolHttpPrefetch(PakvolSource* source, Tcl_WideInt offset, Tcl_WideInt n) {
  PakvolHttpSource* s = PakvolHttpOf(source);
  if (offset < 0 || n <= 0) return;
  if (offset >= s->tailStart) {
    // The store's first hint, of tables and an index that the tail holds.
    Tcl_MutexLock(&s->mutex);
    s->extensionTaken = true;
    Tcl_MutexUnlock(&s->mutex);
    return;
  }
  Tcl_WideInt end = s->tailStart - offset < n ? s->tailStart : offset + n;
  Tcl_WideInt block = static_cast<Tcl_WideInt>(s->limits.blockSize);
  Tcl_WideInt maxBlocks = static_cast<Tcl_WideInt>(s->limits.readAheadMax) / block;
  Tcl_MutexLock(&s->mutex);
  if (end == s->tailStart && !s->extensionTaken) {
    s->extensionTaken = true;
    s->extendFrom = offset;
  } else {
    s->extensionTaken = true;
    // What the extension brings, or brought, is not fetched again.
    if (s->extendFrom >= 0 && end > s->extendFrom) end = s->extendFrom;
    if (end > offset) {
      PakvolQueueAhead(s, offset / block, (end - 1) / block, maxBlocks > 0 ? maxBlocks : 1);
    }
  }
  Tcl_MutexUnlock(&s->mutex);
}

void PakvolHttpIdentity(PakvolSource* source, PakvolSourceIdentity* identity) {
  PakvolHttpSource* s = PakvolHttpOf(source);
  if (s->etag[0] != '\0') {
    std::snprintf(identity->text, sizeof(identity->text), "etag %s size %lld", s->etag,
                  static_cast<long long>(s->size));
  } else {
    std::snprintf(identity->text, sizeof(identity->text), "modified %s size %lld", s->lastModified,
                  static_cast<long long>(s->size));
  }
}

int PakvolHttpDescriptor(PakvolSource*) { return -1; }

void PakvolHttpClose(PakvolSource* source) {
  PakvolHttpSource* s = PakvolHttpOf(source);
  if (s->fetcherStarted) {
    Tcl_MutexLock(&s->mutex);
    s->stopping = true;
    Tcl_ConditionNotify(&s->wake);
    if (s->fetcherEngine != nullptr) curl_multi_wakeup(s->fetcherEngine);
    Tcl_MutexUnlock(&s->mutex);
    int result = 0;
    Tcl_JoinThread(s->fetcher, &result);
  }
  for (int i = 0; i < s->engineCount; ++i) curl_multi_cleanup(s->engines[i]);
  PakvolFree(s->engines);
  curl_slist_free_all(s->headers);
  curl_slist_free_all(s->rangeHeaders);
  PakvolCacheFree(&s->cache);
  PakvolDiskCacheClose(s->disk);
  PakvolFree(s->inFlight.runs);
  PakvolFree(s->queued.runs);
  PakvolFree(s->extension);
  PakvolFree(s->tail);
  PakvolFree(s->url);
  PakvolFree(s->caFile);
  PakvolFree(s->sigv4);
  if (s->password != nullptr) std::memset(s->password, 0, std::strlen(s->password));
  PakvolFree(s->user);
  PakvolFree(s->password);
  Tcl_ConditionFinalize(&s->arrived);
  Tcl_ConditionFinalize(&s->wake);
  Tcl_MutexFinalize(&s->mutex);
  PakvolFree(s);
}

const PakvolSourceOps kHttpOps = {"http",
                                  PakvolHttpSize,
                                  PakvolHttpReadAt,
                                  nullptr,
                                  nullptr,
                                  nullptr,
                                  PakvolHttpPrefetch,
                                  PakvolHttpIdentity,
                                  PakvolHttpDescriptor,
                                  PakvolHttpClose};

const char* PakvolOption(const char* given, const char* variable, const char* other = nullptr) {
  if (given != nullptr) return given;
  const char* value = std::getenv(variable);
  if ((value == nullptr || *value == '\0') && other != nullptr) value = std::getenv(other);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

// Appends `text` to a growing string from Tcl's allocator, percent-encoding
// what is not unreserved (and not '/') when `encode` is set.
void PakvolAppendUrl(Tcl_DString* url, const char* text, bool encode) {
  for (const char* p = text; *p != '\0'; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '_' || c == '.' || c == '~' || c == '/';
    if (!encode || plain) {
      Tcl_DStringAppend(url, p, 1);
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof(escaped), "%%%02X", c);
      Tcl_DStringAppend(url, escaped, 3);
    }
  }
}

// Fills in the request address and the signing of `s` from `address`:
// false for an address of another scheme.
bool PakvolSetAddress(PakvolHttpSource* s, const char* address, const PakvolHttpOptions* o) {
  if (PakvolStartsWithNoCase(address, "http://") || PakvolStartsWithNoCase(address, "https://")) {
    s->url = PakvolDupString(address);
    return true;
  }
  if (!PakvolStartsWithNoCase(address, "s3://")) return false;
  const char* bucket = address + 5;
  const char* slash = std::strchr(bucket, '/');
  if (slash == nullptr || slash == bucket || slash[1] == '\0') return false;
  const char* region = PakvolOption(o->region, "AWS_REGION", "AWS_DEFAULT_REGION");
  if (region == nullptr) region = "us-east-1";
  const char* endpoint = PakvolOption(o->endpoint, "AWS_ENDPOINT_URL_S3", "AWS_ENDPOINT_URL");
  Tcl_DString url;
  Tcl_DStringInit(&url);
  if (endpoint != nullptr) {
    Tcl_DStringAppend(&url, endpoint, -1);
    if (Tcl_DStringLength(&url) > 0 && Tcl_DStringValue(&url)[Tcl_DStringLength(&url) - 1] == '/') {
      Tcl_DStringSetLength(&url, Tcl_DStringLength(&url) - 1);
    }
  } else {
    Tcl_DStringAppend(&url, "https://s3.", -1);
    Tcl_DStringAppend(&url, region, -1);
    Tcl_DStringAppend(&url, ".amazonaws.com", -1);
  }
  Tcl_DStringAppend(&url, "/", 1);
  Tcl_DStringAppend(&url, bucket, static_cast<int>(slash - bucket));
  PakvolAppendUrl(&url, slash, true);
  s->url = PakvolDupString(Tcl_DStringValue(&url));
  Tcl_DStringFree(&url);
  const char* access = PakvolOption(o->accessKey, "AWS_ACCESS_KEY_ID");
  const char* secret = PakvolOption(o->secretKey, "AWS_SECRET_ACCESS_KEY");
  if (access != nullptr && secret != nullptr) {
    char provider[96];
    std::snprintf(provider, sizeof(provider), "aws:amz:%s:s3", region);
    s->sigv4 = PakvolDupString(provider);
    s->user = PakvolDupString(access);
    s->password = PakvolDupString(secret);
    // S3 wants the payload's digest named and signed; every request here
    // is a GET, of an empty payload.
    s->headers = curl_slist_append(
        s->headers,
        "x-amz-content-sha256: e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    const char* token = PakvolOption(o->sessionToken, "AWS_SESSION_TOKEN");
    if (token != nullptr) {
      Tcl_DString header;
      Tcl_DStringInit(&header);
      Tcl_DStringAppend(&header, "x-amz-security-token: ", -1);
      Tcl_DStringAppend(&header, token, -1);
      s->headers = curl_slist_append(s->headers, Tcl_DStringValue(&header));
      Tcl_DStringFree(&header);
    }
  }
  return true;
}

void PakvolFillLimits(PakvolHttpOptions* limits, const PakvolHttpOptions* o) {
  *limits = *o;
  limits->headers = nullptr;
  limits->headerCount = 0;
  limits->caFile = limits->endpoint = limits->region = nullptr;
  limits->accessKey = limits->secretKey = limits->sessionToken = limits->cacheDir = nullptr;
  if (limits->cacheDirSize <= 0) limits->cacheDirSize = Tcl_WideInt{256} * 1024 * 1024;
  if (limits->connectTimeout <= 0) limits->connectTimeout = 10;
  if (limits->lowSpeedLimit <= 0) limits->lowSpeedLimit = 1024;
  if (limits->lowSpeedTime <= 0) limits->lowSpeedTime = 30;
  if (limits->retries == 0) limits->retries = 4;
  if (limits->retries < 0) limits->retries = 0;
  if (limits->retryMaxWait <= 0) limits->retryMaxWait = 30;
  if (limits->maxRedirects <= 0) limits->maxRedirects = 5;
  if (limits->connections <= 0) limits->connections = 4;
  size_t block = limits->blockSize ? limits->blockSize : kDefaultBlockSize;
  limits->blockSize = 512;
  while (limits->blockSize < block && limits->blockSize < (size_t{1} << 26))
    limits->blockSize <<= 1;
  if (limits->cacheSize == 0) limits->cacheSize = kDefaultCacheSize;
  if (limits->readAheadMax == 0) limits->readAheadMax = kDefaultReadAheadMax;
  // Read-ahead beyond half the cache would evict what it brought before it
  // is read.
  if (limits->readAheadMax > limits->cacheSize / 2) limits->readAheadMax = limits->cacheSize / 2;
  if (limits->readAheadMax < limits->blockSize) limits->readAheadMax = limits->blockSize;
  if (limits->tailSize == 0) limits->tailSize = kDefaultTailSize;
  if (limits->wholeLimit == 0) limits->wholeLimit = kDefaultWholeLimit;
}

// Takes the size, the version and the tail from the open's response. A
// server that answers the suffix range with other bytes (some S3-style
// stores send the first ones) costs a second request for the tail, checked
// against the version just pinned.
bool PakvolPin(PakvolHttpSource* s, PakvolTransfer* t, Pakvol_Failure* failure) {
  Tcl_WideInt first, last, total;
  bool tailCame = true;
  if (PakvolHttpParseContentRange(t->contentRange, &first, &last, &total) && total >= 0) {
    Tcl_WideInt length = first < 0 ? 0 : last - first + 1;
    if (length != static_cast<Tcl_WideInt>(t->length)) {
      PakvolSetHttpFailure(failure, "RANGE", 0);
      return false;
    }
    s->size = total;
    s->tailStart = first < 0 ? total : first;  // "*/0": empty
    tailCame = first < 0 || last == total - 1;
  } else {
    s->size = static_cast<Tcl_WideInt>(t->length);  // the whole archive
    s->tailStart = 0;
  }
  if (t->etag[0] != '\0' && std::strncmp(t->etag, "W/", 2) != 0) {
    std::snprintf(s->etag, sizeof(s->etag), "%s", t->etag);
  }
  std::snprintf(s->lastModified, sizeof(s->lastModified), "%s", t->lastModified);
  if (s->etag[0] == '\0' && s->lastModified[0] == '\0' && (s->tailStart > 0 || !tailCame)) {
    PakvolSetHttpFailure(failure, "NOVERSION", 0);
    return false;
  }
  for (curl_slist* h = s->headers; h != nullptr; h = h->next) {
    s->rangeHeaders = curl_slist_append(s->rangeHeaders, h->data);
  }
  if (s->etag[0] != '\0' || s->lastModified[0] != '\0') {
    char ifRange[160];
    std::snprintf(ifRange, sizeof(ifRange), "If-Range: %s", s->etag[0] ? s->etag : s->lastModified);
    s->rangeHeaders = curl_slist_append(s->rangeHeaders, ifRange);
  }
  if (tailCame) {
    s->tail = t->body;
    t->body = nullptr;
    return true;
  }
  Tcl_WideInt tail = static_cast<Tcl_WideInt>(s->limits.tailSize);
  s->tailStart = s->size > tail ? s->size - tail : 0;
  PakvolTransfer* again = PakvolNewTransfer(s, s->tailStart, s->size);
  PakvolPerform(s, &again, 1);
  bool ok = !again->failed;
  if (ok) {
    s->tail = again->body;
    again->body = nullptr;
  } else {
    PakvolSetHttpFailure(failure, again->detail, again->errnum);
  }
  PakvolFreeTransfer(again);
  return ok;
}

}  // namespace

extern "C" {

bool PakvolHttpSupported() { return true; }

PakvolSource* PakvolSourceOpenHttp(const char* address, const PakvolHttpOptions* options,
                                   Pakvol_Failure* failure) {
  PakvolHttpOptions defaults;
  PakvolHttpOptionsInit(&defaults);
  if (options == nullptr) options = &defaults;
  if (!PakvolCurlInit()) {
    PakvolSetHttpFailure(failure, "TRANSPORT", CURLE_FAILED_INIT);
    return nullptr;
  }
  PakvolHttpSource* s = static_cast<PakvolHttpSource*>(PakvolAlloc(sizeof(PakvolHttpSource)));
  std::memset(s, 0, sizeof(*s));
  s->base.ops = &kHttpOps;
  s->lastEnd = -1;
  s->extendFrom = -1;
  // The mutex and conditions that the fetcher shares are made here.
  Tcl_Time noTime = {0, 0};
  Tcl_MutexLock(&s->mutex);
  Tcl_ConditionWait(&s->arrived, &s->mutex, &noTime);
  Tcl_ConditionWait(&s->wake, &s->mutex, &noTime);
  Tcl_MutexUnlock(&s->mutex);
  PakvolFillLimits(&s->limits, options);
  for (int i = 0; i < options->headerCount; ++i) {
    s->headers = curl_slist_append(s->headers, options->headers[i]);
  }
  // Range responses must be the stored bytes, not a compressed form of them.
  s->headers = curl_slist_append(s->headers, "Accept-Encoding: identity");
  if (!PakvolSetAddress(s, address, options)) {
    PakvolSetHttpFailure(failure, "ADDRESS", 0);
    PakvolHttpClose(&s->base);
    return nullptr;
  }
  s->caFile = PakvolDupString(options->caFile);
  PakvolTransfer* t = PakvolNewTransfer(s, -1, static_cast<Tcl_WideInt>(s->limits.tailSize));
  t->opening = true;
  PakvolPerform(s, &t, 1);
  bool ok = !t->failed;
  if (!ok) PakvolSetHttpFailure(failure, t->detail, t->errnum);
  ok = ok && PakvolPin(s, t, failure);
  PakvolFreeTransfer(t);
  if (!ok) {
    PakvolHttpClose(&s->base);
    return nullptr;
  }
  if (options->cacheDir != nullptr) {
    // Keyed by what messages may show, the version and the block size.
    char key[1024];
    PakvolSourceIdentity identity;
    PakvolHttpIdentity(&s->base, &identity);
    int used = std::snprintf(key, sizeof(key), "%zu ", s->limits.blockSize);
    PakvolHttpSafeAddress(address, key + used, sizeof(key) - static_cast<size_t>(used) - 200);
    std::snprintf(key + std::strlen(key), 200, "\n%s", identity.text);
    s->disk = PakvolDiskCacheOpen(
        options->cacheDir, key,
        options->cacheDirSize > 0 ? options->cacheDirSize : s->limits.cacheDirSize);
    if (s->disk == nullptr) {
      Pakvol_FailureSet(failure, PAKVOL_REASON_IO, PAKVOL_NO_PAGE);
      failure->errnum = errno != 0 ? errno : EIO;
      PakvolHttpClose(&s->base);
      return nullptr;
    }
  }
  size_t slots = s->limits.cacheSize / s->limits.blockSize;
  PakvolCacheInit(&s->cache, slots > (1u << 24) ? (1 << 24) : static_cast<int>(slots));
  return &s->base;
}

void PakvolHttpGetStats(PakvolSource* source, PakvolHttpStats* stats) {
  PakvolHttpSource* s = PakvolHttpOf(source);
  Tcl_MutexLock(&s->mutex);
  *stats = s->stats;
  stats->cached = s->cache.bytes;
  Tcl_MutexUnlock(&s->mutex);
}

void PakvolHttpDescribe(const Pakvol_Failure* failure, char* out, size_t size) {
  struct Words {
    const char* detail;
    const char* text;
  };
  static const Words kWords[] = {
      {"CHANGED", "the archive changed on the server since it was opened"},
      {"NORANGES", "the server ignores range requests, and the archive is too large to read whole"},
      {"RANGE", "the server answered with other bytes than those asked for"},
      {"NOVERSION",
       "the server names no version of the archive (no strong ETag, no Last-Modified)"},
      {"ADDRESS", "not an http://, https:// or s3://bucket/key address"},
      {"UNSUPPORTED", "this build has no HTTP support"},
  };
  if (failure->detail == nullptr) {
    std::snprintf(out, size, "HTTP status %d", failure->errnum);
    return;
  }
  for (const Words& w : kWords) {
    if (std::strcmp(w.detail, failure->detail) == 0) {
      std::snprintf(out, size, "%s", w.text);
      return;
    }
  }
  std::snprintf(out, size, "%s", curl_easy_strerror(static_cast<CURLcode>(failure->errnum)));
}

}  // extern "C"

#endif  // PAKVOL_HAVE_CURL
