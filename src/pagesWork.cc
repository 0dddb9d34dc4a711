// Worker threads and the queue of pending pages.

#include "pagesWork.h"

#include <unistd.h>

#include <cstring>
#include <new>

#include "common.h"
#include "md5.h"
#include "pagesCompr.h"
#include "pagesVerify.h"

struct PakvolWork {
  int threadCount;
  int capacityThreads;  // workers asked for: the size of the arrays below
  Tcl_ThreadId* threads;
  Tcl_Mutex mutex;
  // Each worker waits for work on a condition of its own, so that a new job
  // wakes one idle worker, not all of them (Tcl's notify wakes every
  // waiter). `idle` holds the numbers of the workers waiting, `woken[i]`
  // tells worker i that it was taken off that list.
  Tcl_Condition* workReady;
  int* idle;
  int idleCount;
  int* woken;
  Tcl_Condition jobDone;  // notified only while `frontWaiting` threads wait on it
  int frontWaiting;
  int stop;
  // The queue: a ring of `capacity` slots. Jobs run from sequence number
  // `head` up to `tail`; `started` is the next one a worker takes. Only the
  // interpreter's thread changes the ring and head/tail; every field is read
  // and written under `mutex` where a worker may be looking.
  int capacity;
  PakvolJob** ring;
  int* done;
  Tcl_WideUInt head, tail, started;
  // Buffers of jobs that are done, for the jobs to come (this thread's
  // alone): a page's buffers freed here were often a worker's, and freeing
  // them gave their memory back to the system and had it fault in again,
  // which cost the calling thread a tenth of its time to pack a tree.
  PakvolBuffer* spare;
  int spareCount;
};

namespace {

void PakvolDecodeJob(PakvolJob* job) {
  const unsigned char* in = job->input.data;
  size_t n = job->input.length;
  size_t length = 0;
  PakvolSink sink = PakvolBufferSink(&job->output);
  if (job->method == kPakvolMethodZlib) {
    job->status = PakvolInflate(in, n, job->limit, 0, sink, &length);
  } else if (job->method == kPakvolMethodZstd) {
    job->status = PakvolZstdDecompress(in, n, job->limit, sink, &length);
  } else {
    // Stored as it is: the payload is the page.
    job->status = n > job->limit ? kDecodeTooLarge : kDecodeOk;
    length = n;
    if (job->status == kDecodeOk) {
      sink.reserve(sink.context, n > 0 ? n : 1);
      if (n > 0) std::memcpy(job->output.data, in, n);
    }
  }
  job->output.length = job->status == kDecodeOk ? length : 0;
  if (job->status == kDecodeOk && job->verify) {
    job->matched = PakvolDigestMatches(job->digest, job->output.data,
                                       static_cast<Tcl_Size>(job->output.length));
  }
}

void PakvolEncodeJob(PakvolJob* job) {
  if (job->decode) {
    PakvolDecodeJob(job);
    return;
  }
  job->recordMethod = kPakvolMethodNone;
  const unsigned char* in = job->input.data;
  size_t n = job->input.length;
  if (job->makeDigest) Pakvol_MD5(in, static_cast<Tcl_Size>(n), job->digest);
  bool ok = false;
  if (job->method == kPakvolMethodZlib) ok = PakvolDeflate(in, n, job->level, &job->output);
  if (job->method == kPakvolMethodZstd) ok = PakvolZstdCompress(in, n, job->level, &job->output);
  if (ok && PakvolWorthCompressing(job->output.length, n)) job->recordMethod = job->method;
}

// What a worker thread is given: its pool and its number there.
struct PakvolWorker {
  PakvolWork* work;
  int number;
};

Tcl_ThreadCreateType PakvolWorkerMain(ClientData clientData) {
  PakvolWorker* worker = static_cast<PakvolWorker*>(clientData);
  PakvolWork* work = worker->work;
  int me = worker->number;
  PakvolFree(worker);
  Tcl_MutexLock(&work->mutex);
  for (;;) {
    while (!work->stop && work->started == work->tail) {
      work->idle[work->idleCount++] = me;
      work->woken[me] = 0;
      while (!work->stop && !work->woken[me]) {
        Tcl_ConditionWait(&work->workReady[me], &work->mutex, nullptr);
      }
    }
    if (work->stop) break;
    Tcl_WideUInt seq = work->started++;
    int slot = static_cast<int>(seq % work->capacity);
    PakvolJob* job = work->ring[slot];
    Tcl_MutexUnlock(&work->mutex);
    PakvolEncodeJob(job);
    Tcl_MutexLock(&work->mutex);
    work->done[slot] = 1;
    if (work->frontWaiting) Tcl_ConditionNotify(&work->jobDone);
  }
  Tcl_MutexUnlock(&work->mutex);
  // Releases what Tcl keeps for this thread (its allocator's cache).
  Tcl_FinalizeThread();
  TCL_THREAD_CREATE_RETURN;
}

// Keeps a buffer of a job for another while there is room (twice the
// queue's), else frees it.
void PakvolWorkKeep(PakvolWork* work, PakvolBuffer* buffer) {
  if (work != nullptr && buffer->data != nullptr && work->spareCount < 2 * work->capacity) {
    buffer->length = 0;
    work->spare[work->spareCount++] = *buffer;
    *buffer = PakvolBuffer();
  } else {
    PakvolBufferFree(buffer);
  }
}

// A kept buffer (empty, of some capacity), or an empty one.
PakvolBuffer PakvolWorkSpare(PakvolWork* work) {
  return work->spareCount > 0 ? work->spare[--work->spareCount] : PakvolBuffer();
}

// A job's buffers are kept for the next ones only in a queue of pages to
// write, which ends with its session; a reader's queue lives as long as
// its mount, and keeps none.
void PakvolJobFree(PakvolWork* work, PakvolJob* job) {
  if (job->decode) work = nullptr;
  if (job->data != nullptr) Tcl_DecrRefCount(job->data);
  PakvolWorkKeep(work, &job->input);
  PakvolWorkKeep(work, &job->output);
  job->~PakvolJob();
  PakvolFree(job);
}

}  // namespace

int PakvolWorkCores() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n < 1 ? 1 : static_cast<int>(n);
}

PakvolWork* PakvolWorkCreate(int threads, int maxPending) {
  if (threads < 1) return nullptr;
  if (threads > kPakvolMaxThreads) threads = kPakvolMaxThreads;
  if (maxPending < threads) maxPending = threads;
  PakvolWork* work = static_cast<PakvolWork*>(PakvolAlloc(sizeof(PakvolWork)));
  std::memset(work, 0, sizeof(*work));
  work->capacity = maxPending;
  work->ring = static_cast<PakvolJob**>(PakvolAlloc(sizeof(PakvolJob*) * maxPending));
  work->done = static_cast<int*>(PakvolAlloc(sizeof(int) * maxPending));
  std::memset(work->done, 0, sizeof(int) * maxPending);
  work->spare = static_cast<PakvolBuffer*>(PakvolAlloc(sizeof(PakvolBuffer) * 2 * maxPending));
  work->spareCount = 0;
  work->capacityThreads = threads;
  work->threads = static_cast<Tcl_ThreadId*>(PakvolAlloc(sizeof(Tcl_ThreadId) * threads));
  work->workReady = static_cast<Tcl_Condition*>(PakvolAlloc(sizeof(Tcl_Condition) * threads));
  work->idle = static_cast<int*>(PakvolAlloc(sizeof(int) * threads));
  work->woken = static_cast<int*>(PakvolAlloc(sizeof(int) * threads));
  std::memset(work->workReady, 0, sizeof(Tcl_Condition) * threads);
  std::memset(work->woken, 0, sizeof(int) * threads);
  // Tcl makes a mutex or condition on its first use, and that first use
  // must not race between threads: it happens here, before any worker runs.
  // A wait of no time is the one way to make a condition.
  Tcl_Time noTime = {0, 0};
  Tcl_MutexLock(&work->mutex);
  for (int i = 0; i < threads; i++) Tcl_ConditionWait(&work->workReady[i], &work->mutex, &noTime);
  Tcl_ConditionWait(&work->jobDone, &work->mutex, &noTime);
  Tcl_MutexUnlock(&work->mutex);
  for (int i = 0; i < threads; i++) {
    PakvolWorker* worker = static_cast<PakvolWorker*>(PakvolAlloc(sizeof(PakvolWorker)));
    worker->work = work;
    worker->number = work->threadCount;
    if (Tcl_CreateThread(&work->threads[work->threadCount], PakvolWorkerMain, worker,
                         TCL_THREAD_STACK_DEFAULT, TCL_THREAD_JOINABLE) != TCL_OK) {
      PakvolFree(worker);
      break;
    }
    work->threadCount++;
  }
  if (work->threadCount == 0) {
    PakvolWorkFree(work);
    return nullptr;
  }
  return work;
}

void PakvolWorkFree(PakvolWork* work) {
  Tcl_MutexLock(&work->mutex);
  work->stop = 1;
  for (int i = 0; i < work->threadCount; i++) Tcl_ConditionNotify(&work->workReady[i]);
  Tcl_MutexUnlock(&work->mutex);
  for (int i = 0; i < work->threadCount; i++) {
    int result = 0;
    Tcl_JoinThread(work->threads[i], &result);
  }
  // No worker runs any more: the queue is this thread's alone.
  while (work->head != work->tail) {
    PakvolJobFree(nullptr, work->ring[work->head % work->capacity]);
    work->head++;
  }
  PakvolWorkTrim(work);
  PakvolFree(work->spare);
  // Every condition was made, also those of workers that did not start.
  for (int i = 0; i < work->capacityThreads; i++) Tcl_ConditionFinalize(&work->workReady[i]);
  Tcl_ConditionFinalize(&work->jobDone);
  Tcl_MutexFinalize(&work->mutex);
  PakvolFree(work->threads);
  PakvolFree(work->workReady);
  PakvolFree(work->idle);
  PakvolFree(work->woken);
  PakvolFree(work->ring);
  PakvolFree(work->done);
  PakvolFree(work);
}

int PakvolWorkThreads(const PakvolWork* work) { return work->threadCount; }

int PakvolWorkPending(const PakvolWork* work) { return static_cast<int>(work->tail - work->head); }

int PakvolWorkFull(const PakvolWork* work) { return PakvolWorkPending(work) >= work->capacity; }

void PakvolWorkQueue(PakvolWork* work, PakvolJob* job);

// A job whose input is a copy of bytes[0..length), in kept buffers when
// there are some (its output too, which the worker grows as it needs).
PakvolJob* PakvolJobNew(PakvolWork* work, int page, const unsigned char* bytes, Tcl_Size length,
                        int method) {
  PakvolJob* job = new (PakvolAlloc(sizeof(PakvolJob))) PakvolJob();
  job->page = page;
  job->input = PakvolWorkSpare(work);
  size_t need = length > 0 ? static_cast<size_t>(length) : 1;
  if (job->input.capacity < need) {
    job->input.data = static_cast<unsigned char*>(PakvolRealloc(job->input.data, need));
    job->input.capacity = need;
  }
  if (length > 0) std::memcpy(job->input.data, bytes, length);
  job->input.length = static_cast<size_t>(length);
  job->output = PakvolWorkSpare(work);
  job->method = method;
  return job;
}

void PakvolWorkSubmit(PakvolWork* work, int page, Tcl_Obj* data, const unsigned char* bytes,
                      Tcl_Size length, int method, int level, int makeDigest) {
  PakvolJob* job = PakvolJobNew(work, page, bytes, length, method);
  job->data = data;
  Tcl_IncrRefCount(data);  // for the queue
  job->level = level;
  job->makeDigest = makeDigest;
  PakvolWorkQueue(work, job);
}

void PakvolWorkSubmitDecode(PakvolWork* work, int page, const unsigned char* payload,
                            Tcl_Size length, int method, size_t limit, int verify,
                            const unsigned char* digest) {
  PakvolJob* job = PakvolJobNew(work, page, payload, length, method);
  job->decode = 1;
  job->limit = limit;
  job->verify = verify;
  std::memcpy(job->digest, digest, sizeof(job->digest));
  PakvolWorkQueue(work, job);
}

void PakvolWorkQueue(PakvolWork* work, PakvolJob* job) {
  Tcl_MutexLock(&work->mutex);
  int slot = static_cast<int>(work->tail % work->capacity);
  work->ring[slot] = job;
  work->done[slot] = 0;
  work->tail++;
  if (work->idleCount > 0) {
    int worker = work->idle[--work->idleCount];
    work->woken[worker] = 1;
    Tcl_ConditionNotify(&work->workReady[worker]);
  }
  Tcl_MutexUnlock(&work->mutex);
}

PakvolJob* PakvolWorkFind(PakvolWork* work, int page) {
  // Only this thread changes the ring; it holds a few jobs per worker.
  for (Tcl_WideUInt seq = work->head; seq != work->tail; seq++) {
    PakvolJob* job = work->ring[seq % work->capacity];
    if (job->page == page) return job;
  }
  return nullptr;
}

PakvolJob* PakvolWorkFront(PakvolWork* work, int wait) {
  if (work->head == work->tail) return nullptr;
  int slot = static_cast<int>(work->head % work->capacity);
  Tcl_MutexLock(&work->mutex);
  while (!work->done[slot] && wait) {
    work->frontWaiting++;
    Tcl_ConditionWait(&work->jobDone, &work->mutex, nullptr);
    work->frontWaiting--;
  }
  int finished = work->done[slot];
  Tcl_MutexUnlock(&work->mutex);
  return finished ? work->ring[slot] : nullptr;
}

void PakvolWorkPop(PakvolWork* work) {
  int slot = static_cast<int>(work->head % work->capacity);
  PakvolJob* job = work->ring[slot];
  Tcl_MutexLock(&work->mutex);
  work->ring[slot] = nullptr;
  work->done[slot] = 0;
  work->head++;
  Tcl_MutexUnlock(&work->mutex);
  PakvolJobFree(work, job);
}

void PakvolWorkTrim(PakvolWork* work) {
  while (work->spareCount > 0) PakvolBufferFree(&work->spare[--work->spareCount]);
}
