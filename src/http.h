// The remote kind of byte source (source.h): an archive read over HTTP(S)
// range requests, or from an S3-style object store (s3://bucket/key, signed
// with AWS Signature V4), through libcurl. Read-only.
//
// Opening sends one request, a suffix range (`bytes=-tail`), which brings the
// size, the version (a strong ETag, else Last-Modified with the size) and
// the last `tail` bytes of the archive: its trailer, its tables and, when
// they fit, its index. Those bytes stay in memory for the source's life. (A
// server that answers the suffix range with other bytes costs a second
// request for the tail.) The first prefetch hint that reaches the tail (a
// pages store's tables and index record) is fetched whole, in one request,
// by its first read: an open costs two requests at most. Every other read
// goes through a cache of aligned blocks bounded in bytes, and the cache
// folder when one is given (httpDisk.h): missing neighbouring blocks are
// fetched in one request; the read-ahead of a reader in order and the
// prefetch hints are fetched by a thread of the source's own (the fetcher)
// while the readers consume what is cached; several requests run at once
// over kept-alive connections (HTTP/2 multiplexing where the server offers
// it).
//
// Every response is checked against the version pinned at open and the
// range asked for; a response of another version marks the source changed,
// and from then on every read that needs the network fails with
// {PAKVOL HTTP CHANGED} (the cached bytes, all of the pinned version, are
// still served). Connection faults, timeouts, stalls (the low-speed limit),
// 408, 429, 500, 502, 503 and 504 are retried with a doubling delay (or
// the server's Retry-After), up to `retries` times.
//
// Failures are PAKVOL_REASON_HTTP (failure.h): `errnum` the HTTP status with
// no detail, or one of these details with `errnum` the transport's code:
//   CONNECT RESOLVE TIMEOUT RECV SEND PARTIAL NOTHING REDIRECTS TLS HTTP2
//   TRANSPORT    the transport's faults (TRANSPORT: any other)
//   CHANGED      the archive on the server is not the version opened
//   NORANGES     the server answers a range request with the whole archive,
//                which is larger than `wholeLimit`
//   RANGE        a response of another range or length than asked
//   NOVERSION    the server names no version (no strong ETag, no
//                Last-Modified): changes could not be seen
//   ADDRESS      not an http://, https:// or s3:// address
//   UNSUPPORTED  this build has no HTTP support
// No message, identity or statistic holds a secret: addresses are shown
// without their user, password and query (PakvolHttpSafeAddress), and
// header values and credentials appear nowhere.
//
// Thread safety: one source may be read from any number of threads at once;
// each network read borrows a transfer engine (a libcurl multi handle with
// its own kept-alive connections) from the source's pool; the fetcher has
// one of its own, and closing the source stops and joins it.
#ifndef PAKVOL_HTTP_H_
#define PAKVOL_HTTP_H_

#include <tcl.h>

#include <cstddef>

#include "failure.h"
#include "source.h"

// How a remote source is opened. Zero-filled (PakvolHttpOptionsInit) means
// the defaults below. Strings are borrowed for the open only.
struct PakvolHttpOptions {
  const char* const* headers;  // extra request headers, "Name: value"
  int headerCount;
  const char* caFile;   // certificates to check the server's with, or NULL
  long connectTimeout;  // seconds to connect (10)
  long lowSpeedLimit;   // bytes per second below which a transfer stalls (1024)
  long lowSpeedTime;    // seconds of stall before a transfer fails (30)
  int retries;          // retries of a failed request (4; negative: none)
  long retryMaxWait;    // seconds: the longest delay between attempts (30)
  int maxRedirects;     // redirects followed (5)
  int connections;      // connections to the server at once (4)
  size_t blockSize;     // bytes of a cache block (8 KiB); a power of two
  size_t cacheSize;     // bytes of cached blocks at most (16 MiB)
  size_t readAheadMax;  // bytes: the largest request (2 MiB); reads ahead twice that
  size_t tailSize;      // bytes fetched at open from the end (256 KiB)
  // The largest archive accepted from a server that ignores ranges: held
  // whole in memory (1 MiB).
  size_t wholeLimit;
  // s3:// addresses: the endpoint ("https://host:port"), region and
  // credentials; NULL takes AWS_ENDPOINT_URL_S3 or AWS_ENDPOINT_URL,
  // AWS_REGION or AWS_DEFAULT_REGION (else us-east-1), AWS_ACCESS_KEY_ID,
  // AWS_SECRET_ACCESS_KEY and AWS_SESSION_TOKEN. Without keys the requests
  // are not signed (a public bucket).
  const char* endpoint;
  const char* region;
  const char* accessKey;
  const char* secretKey;
  const char* sessionToken;
  // A cache folder shared with other sources and processes (httpDisk.h), or
  // NULL; kept under cacheDirSize bytes (256 MiB).
  const char* cacheDir;
  Tcl_WideInt cacheDirSize;
};

// What a source has done so far.
struct PakvolHttpStats {
  Tcl_WideInt requests;  // requests sent (or handed to the fetcher), retries included
  Tcl_WideInt bytes;     // bytes of response bodies received
  Tcl_WideInt retries;   // requests sent again after a fault
  Tcl_WideInt cached;    // bytes in the block cache now
  int peak;              // the most requests in flight at once
  Tcl_WideInt waits;     // reads that waited for the network
  Tcl_WideInt waited;    // microseconds they waited, all told
};

extern "C" {

void PakvolHttpOptionsInit(PakvolHttpOptions* options);

// True when this build can read remote archives.
bool PakvolHttpSupported();

// Opens the archive at `address` (http://, https:// or s3://): one request
// (two for a server that answers the suffix range with other bytes).
// NULL with the failure set when it cannot be read. The result is owned by
// the caller until PakvolSourceClose.
PakvolSource* PakvolSourceOpenHttp(const char* address, const PakvolHttpOptions* options,
                                   Pakvol_Failure* failure);

// The statistics of a source of kind "http".
void PakvolHttpGetStats(PakvolSource* source, PakvolHttpStats* stats);

// `address` without a user, password, query or fragment, into `out` (cut
// to `size` bytes, NUL-terminated): what messages may show.
void PakvolHttpSafeAddress(const char* address, char* out, size_t size);

// A few words for an HTTP failure ("HTTP status 404", "Couldn't connect to
// server", "the archive changed on the server") into `out`.
void PakvolHttpDescribe(const Pakvol_Failure* failure, char* out, size_t size);

}  // extern "C"

// Parses a Content-Range value "bytes FIRST-LAST/TOTAL" (TOTAL may be "*",
// then -1) or "bytes */TOTAL" (FIRST and LAST then -1): false when it is
// neither. For the units.
bool PakvolHttpParseContentRange(const char* value, Tcl_WideInt* first, Tcl_WideInt* last,
                                 Tcl_WideInt* total);

#endif  // PAKVOL_HTTP_H_
