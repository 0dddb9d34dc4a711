// Pages decoded ahead of a mount's readers: the workers and their queue.

#include "mountAhead.h"

#include <tcl.h>

#include <new>

#include "common.h"
#include "pagesCache.h"
#include "pagesShared.h"

namespace {

// Pages queued at most; more asks than that are dropped.
const int kQueue = 16;

}  // namespace

struct PakvolAhead {
  Pakvol_Pages* pages;
  Tcl_Mutex mutex = nullptr;
  // Each worker waits on a condition of its own, so that an ask wakes one
  // idle worker rather than all.
  Tcl_Condition wake[PAKVOL_AHEAD_THREADS] = {};
  bool idle[PAKVOL_AHEAD_THREADS] = {};
  bool stop = false;
  int queue[kQueue];
  int head = 0;   // the oldest queued
  int count = 0;  // queued
  int running[PAKVOL_AHEAD_THREADS];  // the page each worker decodes, or -1
  Tcl_ThreadId threads[PAKVOL_AHEAD_THREADS];
  int threadCount = 0;
};

namespace {

struct PakvolAheadWorker {
  PakvolAhead* ahead;
  int slot;
};

// Whether page `number` is queued or being decoded. REQUIRES: the mutex.
bool Asked(PakvolAhead* ahead, int number) {
  for (int i = 0; i < ahead->count; i++) {
    if (ahead->queue[(ahead->head + i) % kQueue] == number) return true;
  }
  for (int i = 0; i < ahead->threadCount; i++) {
    if (ahead->running[i] == number) return true;
  }
  return false;
}

Tcl_ThreadCreateType WorkerMain(ClientData data) {
  PakvolAheadWorker* worker = static_cast<PakvolAheadWorker*>(data);
  PakvolAhead* ahead = worker->ahead;
  int slot = worker->slot;
  PakvolFree(worker);
  Tcl_MutexLock(&ahead->mutex);
  while (true) {
    while (!ahead->stop && ahead->count == 0) {
      ahead->idle[slot] = true;
      Tcl_ConditionWait(&ahead->wake[slot], &ahead->mutex, nullptr);
    }
    ahead->idle[slot] = false;
    if (ahead->stop) break;
    int number = ahead->queue[ahead->head];
    ahead->head = (ahead->head + 1) % kQueue;
    ahead->count--;
    ahead->running[slot] = number;
    Tcl_MutexUnlock(&ahead->mutex);
    // Into the shared cache; a failure is the reader's to meet and report.
    Pakvol_PageView view;
    Pakvol_Failure failure = PAKVOL_FAILURE_INIT;
    if (Pakvol_PageAcquireOnFile(ahead->pages, number, &view, &failure)) {
      Pakvol_PageViewRelease(&view);
    }
    Pakvol_FailureClear(&failure);
    Tcl_MutexLock(&ahead->mutex);
    ahead->running[slot] = -1;
  }
  Tcl_MutexUnlock(&ahead->mutex);
  // Releases what Tcl keeps for this thread (its allocator's cache).
  Tcl_FinalizeThread();
  TCL_THREAD_CREATE_RETURN;
}

}  // namespace

PakvolAhead* PakvolAheadCreate(Pakvol_Pages* pages, int threads) {
  if (threads < 1) return nullptr;
  if (threads > PAKVOL_AHEAD_THREADS) threads = PAKVOL_AHEAD_THREADS;
  PakvolAhead* ahead = static_cast<PakvolAhead*>(PakvolAlloc(sizeof(PakvolAhead)));
  new (ahead) PakvolAhead();
  ahead->pages = pages;
  for (int i = 0; i < PAKVOL_AHEAD_THREADS; i++) ahead->running[i] = -1;
  // The mutex and the condition are made here, before any worker can race
  // on their first use (a wait of no time is the one way to make a
  // condition).
  Tcl_Time noTime = {0, 0};
  Tcl_MutexLock(&ahead->mutex);
  for (int i = 0; i < threads; i++) Tcl_ConditionWait(&ahead->wake[i], &ahead->mutex, &noTime);
  for (int i = 0; i < threads; i++) {
    PakvolAheadWorker* worker =
        static_cast<PakvolAheadWorker*>(PakvolAlloc(sizeof(PakvolAheadWorker)));
    worker->ahead = ahead;
    worker->slot = i;
    if (Tcl_CreateThread(&ahead->threads[i], WorkerMain, worker, TCL_THREAD_STACK_DEFAULT,
                         TCL_THREAD_JOINABLE) != TCL_OK) {
      PakvolFree(worker);
      break;
    }
    ahead->threadCount++;
  }
  Tcl_MutexUnlock(&ahead->mutex);
  if (ahead->threadCount == 0) {
    PakvolAheadFree(ahead);
    return nullptr;
  }
  return ahead;
}

void PakvolAheadAsk(PakvolAhead* ahead, int number) {
  // A page the shared cache holds already needs no worker.
  if ((number & PAKVOL_ASIDE_BIT) == 0) {
    if (PakvolPageBuffer* held = PakvolSharedLookup(&ahead->pages->shared, number)) {
      PakvolBufferRelease(held);
      return;
    }
  }
  Tcl_MutexLock(&ahead->mutex);
  if (!ahead->stop && ahead->count < kQueue && !Asked(ahead, number)) {
    ahead->queue[(ahead->head + ahead->count) % kQueue] = number;
    ahead->count++;
    for (int i = 0; i < ahead->threadCount; i++) {
      if (ahead->idle[i]) {
        ahead->idle[i] = false;
        Tcl_ConditionNotify(&ahead->wake[i]);
        break;
      }
    }
  }
  Tcl_MutexUnlock(&ahead->mutex);
}

void PakvolAheadFree(PakvolAhead* ahead) {
  Tcl_MutexLock(&ahead->mutex);
  ahead->stop = true;
  ahead->count = 0;
  for (int i = 0; i < ahead->threadCount; i++) Tcl_ConditionNotify(&ahead->wake[i]);
  Tcl_MutexUnlock(&ahead->mutex);
  for (int i = 0; i < ahead->threadCount; i++) {
    int result = 0;
    Tcl_JoinThread(ahead->threads[i], &result);
  }
  for (int i = 0; i < PAKVOL_AHEAD_THREADS; i++) Tcl_ConditionFinalize(&ahead->wake[i]);
  Tcl_MutexFinalize(&ahead->mutex);
  PakvolFree(ahead);
}
