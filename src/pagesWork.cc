// Worker threads and the queue of pending pages.

#include "pagesWork.h"

#include <unistd.h>

#include <cstring>
#include <new>

#include "common.h"
#include "pagesCompr.h"

struct PakvolWork {
  int threadCount;
  Tcl_ThreadId* threads;
  Tcl_Mutex mutex;
  Tcl_Condition workReady;  // a job to start, or stop
  Tcl_Condition jobDone;
  int stop;
  // The queue: a ring of `capacity` slots. Jobs run from sequence number
  // `head` up to `tail`; `started` is the next one a worker takes. Only the
  // interpreter's thread changes the ring and head/tail; every field is read
  // and written under `mutex` where a worker may be looking.
  int capacity;
  PakvolJob** ring;
  int* done;
  Tcl_WideUInt head, tail, started;
};

namespace {

void PakvolEncodeJob(PakvolJob* job) {
  job->recordMethod = kPakvolMethodNone;
  const unsigned char* in = job->input.data;
  size_t n = job->input.length;
  bool ok = false;
  if (job->method == kPakvolMethodZlib) ok = PakvolDeflate(in, n, job->level, &job->output);
  if (job->method == kPakvolMethodZstd) ok = PakvolZstdCompress(in, n, job->level, &job->output);
  if (ok && PakvolWorthCompressing(job->output.length, n)) job->recordMethod = job->method;
}

Tcl_ThreadCreateType PakvolWorkerMain(ClientData clientData) {
  PakvolWork* work = static_cast<PakvolWork*>(clientData);
  Tcl_MutexLock(&work->mutex);
  for (;;) {
    while (!work->stop && work->started == work->tail) {
      Tcl_ConditionWait(&work->workReady, &work->mutex, nullptr);
    }
    if (work->stop) break;
    Tcl_WideUInt seq = work->started++;
    int slot = static_cast<int>(seq % work->capacity);
    PakvolJob* job = work->ring[slot];
    Tcl_MutexUnlock(&work->mutex);
    PakvolEncodeJob(job);
    Tcl_MutexLock(&work->mutex);
    work->done[slot] = 1;
    Tcl_ConditionNotify(&work->jobDone);
  }
  Tcl_MutexUnlock(&work->mutex);
  // Releases what Tcl keeps for this thread (its allocator's cache).
  Tcl_FinalizeThread();
  TCL_THREAD_CREATE_RETURN;
}

void PakvolJobFree(PakvolJob* job) {
  Tcl_DecrRefCount(job->data);
  PakvolBufferFree(&job->input);
  PakvolBufferFree(&job->output);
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
  if (maxPending < threads) maxPending = threads;
  PakvolWork* work = static_cast<PakvolWork*>(PakvolAlloc(sizeof(PakvolWork)));
  std::memset(work, 0, sizeof(*work));
  work->capacity = maxPending;
  work->ring = static_cast<PakvolJob**>(PakvolAlloc(sizeof(PakvolJob*) * maxPending));
  work->done = static_cast<int*>(PakvolAlloc(sizeof(int) * maxPending));
  std::memset(work->done, 0, sizeof(int) * maxPending);
  work->threads = static_cast<Tcl_ThreadId*>(PakvolAlloc(sizeof(Tcl_ThreadId) * threads));
  for (int i = 0; i < threads; i++) {
    if (Tcl_CreateThread(&work->threads[work->threadCount], PakvolWorkerMain, work,
                         TCL_THREAD_STACK_DEFAULT, TCL_THREAD_JOINABLE) != TCL_OK) {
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
  Tcl_ConditionNotify(&work->workReady);
  Tcl_MutexUnlock(&work->mutex);
  for (int i = 0; i < work->threadCount; i++) {
    int result = 0;
    Tcl_JoinThread(work->threads[i], &result);
  }
  // No worker runs any more: the queue is this thread's alone.
  while (work->head != work->tail) {
    PakvolJobFree(work->ring[work->head % work->capacity]);
    work->head++;
  }
  Tcl_ConditionFinalize(&work->workReady);
  Tcl_ConditionFinalize(&work->jobDone);
  Tcl_MutexFinalize(&work->mutex);
  PakvolFree(work->threads);
  PakvolFree(work->ring);
  PakvolFree(work->done);
  PakvolFree(work);
}

int PakvolWorkThreads(const PakvolWork* work) { return work->threadCount; }

int PakvolWorkPending(const PakvolWork* work) { return static_cast<int>(work->tail - work->head); }

int PakvolWorkFull(const PakvolWork* work) { return PakvolWorkPending(work) >= work->capacity; }

void PakvolWorkSubmit(PakvolWork* work, int page, Tcl_Obj* data, const unsigned char* bytes,
                      Tcl_Size length, int method, int level) {
  PakvolJob* job = new (PakvolAlloc(sizeof(PakvolJob))) PakvolJob();
  job->page = page;
  job->data = data;
  Tcl_IncrRefCount(data);  // for the queue
  job->input.data = static_cast<unsigned char*>(PakvolAlloc(length > 0 ? length : 1));
  if (length > 0) std::memcpy(job->input.data, bytes, length);
  job->input.length = job->input.capacity = static_cast<size_t>(length);
  job->method = method;
  job->level = level;
  Tcl_MutexLock(&work->mutex);
  int slot = static_cast<int>(work->tail % work->capacity);
  work->ring[slot] = job;
  work->done[slot] = 0;
  work->tail++;
  Tcl_ConditionNotify(&work->workReady);
  Tcl_MutexUnlock(&work->mutex);
}

PakvolJob* PakvolWorkFind(PakvolWork* work, int page) {
  // Only this thread changes the ring, and pending pages are numbered one
  // after the other from the oldest on.
  if (work->head == work->tail) return nullptr;
  PakvolJob* first = work->ring[work->head % work->capacity];
  Tcl_WideInt offset = static_cast<Tcl_WideInt>(page) - first->page;
  if (offset < 0 || offset >= PakvolWorkPending(work)) return nullptr;
  return work->ring[(work->head + offset) % work->capacity];
}

PakvolJob* PakvolWorkFront(PakvolWork* work, int wait) {
  if (work->head == work->tail) return nullptr;
  int slot = static_cast<int>(work->head % work->capacity);
  Tcl_MutexLock(&work->mutex);
  while (!work->done[slot] && wait) Tcl_ConditionWait(&work->jobDone, &work->mutex, nullptr);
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
  PakvolJobFree(job);
}
