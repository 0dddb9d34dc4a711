// Page records and their compression commands.

#include "pagesCompr.h"

#include <cerrno>
#include <climits>
#include <cstring>

#include "pagesCodec.h"

namespace {

// Word vectors up to this length are copied on the stack for an evaluation.
const int kStackWords = 16;

// Notes a failed read of the source in the codec: an I/O failure with its
// error number, and a remote archive's own reason.
void PakvolNoteReadError(PakvolCompr* compr, Pakvol_Failure* failure) {
  compr->readFailure = kReadIO;
  compr->readErrno = failure->errnum;
  bool remote = failure->reason == PAKVOL_REASON_HTTP;
  compr->readSourceReason = remote ? PAKVOL_REASON_HTTP : 0;
  compr->readDetail = remote ? failure->detail : nullptr;
}

// Reads exactly `size` bytes at `offset` of the source into a new byte array
// holding one reference for the caller; NULL when fewer can be read. A read
// error is noted in the codec as an I/O failure with its errno; fewer bytes
// without an error leave the record damaged.
Tcl_Obj* PakvolReadExactly(PakvolCompr* compr, PakvolSource* source, Tcl_WideInt offset, int size) {
  ObjRef obj(Tcl_NewByteArrayObj(nullptr, 0));
  unsigned char* bytes = Tcl_SetByteArrayLength(obj.get(), size);
  Pakvol_Failure failure = PAKVOL_FAILURE_INIT;
  Tcl_WideInt count =
      source->ops->readAt(source, offset, bytes, static_cast<size_t>(size), &failure);
  if (count == size) return obj.release();
  if (count < 0) PakvolNoteReadError(compr, &failure);
  Pakvol_FailureClear(&failure);
  return nullptr;
}

// Deflate expands at most 1032-fold (RFC 1951 codes 258 bytes in two bits at
// best, plus block overhead): a payload shorter than the limit divided by
// this cannot decode past it.
const Tcl_WideInt kMaxInflateRatio = 1032;

// The index record may decode to this many times its stored size when that
// is above the page limit.
const Tcl_WideInt kIndexRatio = 64;

Tcl_WideInt PakvolClampLimit(Tcl_WideInt limit) {
  return limit < 0 ? 0 : limit > kPakvolMaxDecoded ? kPakvolMaxDecoded : limit;
}

// ---------------------------------------------------------------------------
// Tcl's own zlib command, done in C. When the built-in words name ::zlib and
// ::zlib is still the interpreter's built-in command, method 1 records are
// made and decoded with zlib itself: the same bytes as the script path,
// without an evaluation, a copy of the words or an unbounded inflate. Any
// other command behind the words (::vfs::zip, a procedure put in ::zlib's
// place) is evaluated as it is.

// The procedure of the zlib command that Tcl creates in every interpreter,
// taken once per process from a fresh interpreter of its own.
Tcl_ObjCmdProc* builtinZlibProc = nullptr;
int builtinZlibKnown = 0;
TCL_DECLARE_MUTEX(builtinZlibMutex)

Tcl_ObjCmdProc* PakvolBuiltinZlibProc() {
  Tcl_MutexLock(&builtinZlibMutex);
  if (!builtinZlibKnown) {
    Tcl_Interp* fresh = Tcl_CreateInterp();
    Tcl_CmdInfo info;
    if (Tcl_GetCommandInfo(fresh, "::zlib", &info) && info.isNativeObjectProc &&
        info.objClientData == nullptr) {
      builtinZlibProc = info.objProc;
    }
    Tcl_DeleteInterp(fresh);
    builtinZlibKnown = 1;
  }
  Tcl_ObjCmdProc* proc = builtinZlibProc;
  Tcl_MutexUnlock(&builtinZlibMutex);
  return proc;
}

// Compresses with zlib itself (or zstd, for method 2) at the codec's level;
// the output with the caller's reference, or NULL when the codec failed.
Tcl_Obj* PakvolNativeDeflate(PakvolCompr* compr, Tcl_Obj* data, int method = kPakvolMethodZlib) {
  Tcl_Size length = 0;
  const unsigned char* bytes = PakvolGetBytes(nullptr, data, &length);
  if (bytes == nullptr) return nullptr;
  PakvolBuffer out;
  Tcl_Obj* result = nullptr;
  bool ok = method == kPakvolMethodZstd
                ? PakvolZstdCompress(bytes, static_cast<size_t>(length), compr->level, &out)
                : PakvolDeflate(bytes, static_cast<size_t>(length), compr->level, &out);
  if (ok && out.length <= static_cast<size_t>(INT_MAX)) {
    result = Tcl_NewByteArrayObj(out.data, static_cast<int>(out.length));
    Tcl_IncrRefCount(result);  // for the caller
  }
  PakvolBufferFree(&out);
  return result;
}

unsigned char* PakvolReserveByteArray(void* context, size_t capacity) {
  return Tcl_SetByteArrayLength(static_cast<Tcl_Obj*>(context), static_cast<int>(capacity));
}

int PakvolFailureOf(PakvolDecodeStatus status) {
  return status == kDecodeOk ? kReadOk : status == kDecodeTooLarge ? kReadTooLarge : kReadDamaged;
}

// Decodes a method 1 payload with zlib itself, straight into the page's byte
// array and never past `limit` bytes; the page with the caller's reference,
// or NULL with *failure set when the stream is damaged or would pass the
// limit.
Tcl_Obj* PakvolNativeInflate(Tcl_Obj* payload, Tcl_WideInt limit, int* failure,
                             int method = kPakvolMethodZlib) {
  Tcl_Size n = 0;
  const unsigned char* in = PakvolGetBytes(nullptr, payload, &n);
  *failure = kReadDamaged;
  if (in == nullptr) return nullptr;
  size_t length = 0;
  ObjRef page(Tcl_NewByteArrayObj(nullptr, 0));
  PakvolSink sink = {page.get(), PakvolReserveByteArray};
  size_t max = static_cast<size_t>(limit);
  *failure =
      PakvolFailureOf(method == kPakvolMethodZstd
                          ? PakvolZstdDecompress(in, static_cast<size_t>(n), max, sink, &length)
                          : PakvolInflate(in, static_cast<size_t>(n), max, 0, sink, &length));
  if (*failure != kReadOk) return nullptr;
  Tcl_SetByteArrayLength(page.get(), static_cast<int>(length));
  return page.release();
}

// Whether a method 1 payload that a script is about to decode stays within
// `limit`: a script's inflate cannot be stopped part way, so a payload long
// enough to pass the limit is first decoded and counted (not kept) here.
// A stream that does not decode is left to the script to report.
bool PakvolScriptInflateFits(Tcl_Obj* payload, Tcl_WideInt limit) {
  Tcl_Size n = 0;
  const unsigned char* in = PakvolGetBytes(nullptr, payload, &n);
  if (in == nullptr || kMaxInflateRatio * n <= limit) return true;
  size_t length = 0;
  PakvolSink counter = {nullptr, nullptr};
  return PakvolInflate(in, static_cast<size_t>(n), static_cast<size_t>(limit), 0, counter,
                       &length) != kDecodeTooLarge;
}

// A word array of the list's elements plus one data slot (NULL at rest), each
// element holding one reference; *count receives elements + 1. NULL when the
// list cannot be parsed; an empty list gives NULL with *count 0 (no command).
Tcl_Obj** PakvolCreateCopressionCommand(Tcl_Obj* list, int* count, int* ok) {
  Tcl_Size objc = 0;
  Tcl_Obj** objv = nullptr;
  *count = 0;
  *ok = Tcl_ListObjGetElements(nullptr, list, &objc, &objv) == TCL_OK && objc < INT_MAX;
  if (!*ok || objc == 0) return nullptr;
  Tcl_Obj** words = static_cast<Tcl_Obj**>(PakvolAlloc(sizeof(Tcl_Obj*) * (objc + 1)));
  for (Tcl_Size i = 0; i < objc; i++) {
    words[i] = objv[i];
    Tcl_IncrRefCount(words[i]);  // for the stored command
  }
  words[objc] = nullptr;
  *count = static_cast<int>(objc) + 1;
  return words;
}

void PakvolFreeWords(Tcl_Obj** words) {
  if (words == nullptr) return;
  for (int i = 0; words[i] != nullptr; i++) Tcl_DecrRefCount(words[i]);
  PakvolFree(words);
}

// The words of the command that compresses (or decompresses) records of
// `method`, without the data word; false when the codec has none.
bool PakvolMethodWords(const PakvolCompr* compr, int method, bool compress, Tcl_Obj* const** prefix,
                       int* prefixCount) {
  if (method == kPakvolMethodZlib) {
    *prefix = compress ? compr->zlibCompressWords : compr->zlibDecompressWords;
    *prefixCount = compr->zlibDataIndex;
    return true;
  }
  Tcl_Obj** words = compress ? compr->customCompressWords : compr->customDecompressWords;
  if (method != kPakvolMethodCustom || words == nullptr) return false;
  *prefix = words;
  *prefixCount = (compress ? compr->customCompressCount : compr->customDecompressCount) - 1;
  return true;
}

// Runs the compression command of `method`; the output with the caller's
// reference, or NULL when there is no such command or it failed. A failed
// command is counted, and its error kept, in the codec: the page is then
// stored as it is, which is no failure of the add.
Tcl_Obj* PakvolCompress(PakvolCompr* compr, int method, Tcl_Obj* data) {
  if (method == kPakvolMethodZlib && PakvolZlibIsBuiltin(compr))
    return PakvolNativeDeflate(compr, data);
  if (method == kPakvolMethodZstd) return PakvolNativeDeflate(compr, data, method);
  Tcl_Obj* const* prefix = nullptr;
  int prefixCount = 0;
  if (!PakvolMethodWords(compr, method, true, &prefix, &prefixCount)) return nullptr;
  Pakvol_Failure failure = PAKVOL_FAILURE_INIT;
  Tcl_Obj* out = PakvolEval(compr->interp, prefix, prefixCount, data, &failure);
  if (out == nullptr) {
    compr->compressFailures++;
    PakvolObjAssign(&compr->compressError, failure.command);
  }
  Pakvol_FailureClear(&failure);
  return out;
}

// The interpreter state that Tcl 8.5 on saves whole (result, return options,
// errorInfo and errorCode); 8.4 saves the result alone.
bool PakvolCanSaveState() {
  int major = 0, minor = 0;
  Tcl_GetVersion(&major, &minor, nullptr, nullptr);
  return major > 8 || (major == 8 && minor >= 5);
}

}  // namespace

int PakvolZlibIsBuiltin(const PakvolCompr* compr) {
  if (compr->zlibDataIndex != 2) return 0;  // the ::vfs::zip words
  Tcl_CmdInfo info;
  if (!Tcl_GetCommandInfo(compr->interp, "::zlib", &info)) return 0;
  Tcl_ObjCmdProc* builtin = PakvolBuiltinZlibProc();
  return builtin != nullptr && info.objProc == builtin && info.objClientData == nullptr;
}

Tcl_WideInt PakvolComprDecodeLimit(const PakvolCompr* compr) {
  return PakvolClampLimit(compr->maxPageSize > 0 ? compr->maxPageSize : kPakvolDefaultMaxPageSize);
}

Tcl_WideInt PakvolIndexDecodeLimit(int storedSize) {
  Tcl_WideInt scaled = kIndexRatio * storedSize;
  return PakvolClampLimit(scaled > kPakvolDefaultMaxPageSize ? scaled : kPakvolDefaultMaxPageSize);
}

Tcl_Obj* PakvolEval(Tcl_Interp* interp, Tcl_Obj* const* prefix, int prefixCount, Tcl_Obj* data,
                    Pakvol_Failure* failure) {
  int objc = prefixCount + 1;
  Tcl_Obj* stackWords[kStackWords];
  Tcl_Obj** objv = objc <= kStackWords
                       ? stackWords
                       : static_cast<Tcl_Obj**>(PakvolAlloc(sizeof(Tcl_Obj*) * objc));
  std::memcpy(objv, prefix, sizeof(Tcl_Obj*) * prefixCount);
  ObjRef dataRef(data);  // for the data slot
  objv[prefixCount] = data;

  // Holding the caller's result makes Tcl replace it rather than reset it in
  // place, so it can be set back whatever the command does. Where Tcl can,
  // the whole state is kept, as Tcl's channel transforms keep it, so that a
  // failed command leaves the caller's errorInfo and errorCode as they were;
  // its own error goes to `failure`.
  ObjRef saved(Tcl_GetObjResult(interp));
  Tcl_InterpState state = PakvolCanSaveState() ? Tcl_SaveInterpState(interp, TCL_OK) : nullptr;
  Tcl_Obj* out = nullptr;
  int code = Tcl_EvalObjv(interp, objc, objv, TCL_EVAL_GLOBAL | TCL_EVAL_DIRECT);
  if (code == TCL_OK) {
    out = Tcl_GetObjResult(interp);
    Tcl_IncrRefCount(out);  // for the caller
  } else if (failure != nullptr) {
    Pakvol_FailureSetCommand(failure, interp, code);
  }
  if (state != nullptr) {
    Tcl_RestoreInterpState(interp, state);
  } else {
    Tcl_SetObjResult(interp, saved.get());
  }
  if (objv != stackWords) PakvolFree(objv);
  return out;
}

void PakvolEncodeRecord(PakvolCompr* compr, Tcl_Obj* data, int method, PakvolRecord* record) {
  ObjRef hold(data);
  Tcl_Size length = 0;
  const unsigned char* bytes = PakvolGetBytes(nullptr, data, &length);
  record->method = kPakvolMethodNone;
  record->payload = ObjRef();
  record->storedSize = 0;
  // Data without bytes (Tcl 9) or too long for a stored size: no record.
  if (bytes == nullptr || length >= INT_MAX) record->storedSize = -1;
  if (length == 0 || record->storedSize < 0) return;

  ObjRef out = PakvolAdopt(PakvolCompress(compr, method, data));
  if (out.get() != nullptr) {
    Tcl_Size outLength = 0;
    // An output that is no byte sequence (Tcl 9) counts as a failed compression.
    if (PakvolGetBytes(nullptr, out.get(), &outLength) != nullptr &&
        PakvolWorthCompressing(outLength, length)) {
      record->method = method;
      record->payload = out;
      record->storedSize = static_cast<int>(outLength) + 1;
      return;
    }
  }
  // The command may have changed the data's internal form; its length is
  // taken again from the byte array that will be written.
  PakvolGetBytes(nullptr, data, &length);
  record->method = kPakvolMethodNone;
  record->payload = hold;
  record->storedSize = static_cast<int>(length) + 1;
}

int PakvolWriteRecord(PakvolSource* source, Tcl_WideInt offset, const PakvolRecord* record,
                      Pakvol_Failure* failure) {
  if (record->storedSize == 0) return 0;
  if (source == nullptr || record->storedSize < 0) return -1;
  Tcl_Size length = 0;
  const unsigned char* bytes = PakvolGetBytes(nullptr, record->payload.get(), &length);
  if (bytes == nullptr) return -1;
  return PakvolWriteRecordBytes(source, offset, record->method, bytes, length, failure);
}

int PakvolWriteRecordBytes(PakvolSource* source, Tcl_WideInt offset, int method,
                           const unsigned char* payload, Tcl_Size length, Pakvol_Failure* failure) {
  if (source == nullptr || length < 0 || length >= INT_MAX) return -1;
  if (source->ops->writeAt == nullptr) {
    Pakvol_FailureSet(failure, PAKVOL_REASON_IO, PAKVOL_NO_PAGE);
    failure->errnum = EBADF;
    return -1;
  }
  // Method byte and payload in one write where they fit a small buffer, so
  // that a record costs one system call.
  unsigned char small[4096];
  if (length < static_cast<Tcl_Size>(sizeof small)) {
    small[0] = static_cast<unsigned char>(method);
    std::memcpy(small + 1, payload, static_cast<size_t>(length));
    if (!source->ops->writeAt(source, offset, small, static_cast<size_t>(length) + 1, failure)) {
      return -1;
    }
    return static_cast<int>(length) + 1;
  }
  unsigned char byte = static_cast<unsigned char>(method);
  if (!source->ops->writeAt(source, offset, &byte, 1, failure) ||
      !source->ops->writeAt(source, offset + 1, payload, static_cast<size_t>(length), failure)) {
    return -1;
  }
  return static_cast<int>(length) + 1;
}

void PakvolComprInit(PakvolCompr* compr, Tcl_Interp* interp) {
  std::memset(compr, 0, sizeof(*compr));
  compr->interp = interp;
  compr->level = -1;
  compr->maxPageSize = kPakvolDefaultMaxPageSize;
  Tcl_CmdInfo info;
  Tcl_Obj** c = compr->zlibCompressWords;
  Tcl_Obj** d = compr->zlibDecompressWords;
  for (int i = 0; i < PAKVOL_ZLIB_WORDS; i++) c[i] = d[i] = nullptr;
  // A word that both commands use is one object stored in both arrays, and
  // each distinct word holds exactly one reference.
  if (Tcl_GetCommandInfo(interp, "::zlib", &info)) {
    c[0] = d[0] = Tcl_NewStringObj("::zlib", -1);
    c[1] = Tcl_NewStringObj("deflate", -1);
    d[1] = Tcl_NewStringObj("inflate", -1);
    compr->zlibDataIndex = 2;
  } else {
    c[0] = d[0] = Tcl_NewStringObj("::vfs::zip", -1);
    c[1] = d[1] = Tcl_NewStringObj("-mode", -1);
    c[2] = Tcl_NewStringObj("compress", -1);
    d[2] = Tcl_NewStringObj("decompress", -1);
    c[3] = d[3] = Tcl_NewStringObj("-nowrap", -1);
    c[4] = d[4] = Tcl_NewIntObj(1);
    compr->zlibDataIndex = 5;
  }
  compr->zlibWordCount = compr->zlibDataIndex + 1;
  for (int i = 0; i < compr->zlibDataIndex; i++) {
    Tcl_IncrRefCount(c[i]);
    if (d[i] != c[i]) Tcl_IncrRefCount(d[i]);
  }
}

void PakvolComprFree(PakvolCompr* compr) {
  Tcl_Obj** c = compr->zlibCompressWords;
  Tcl_Obj** d = compr->zlibDecompressWords;
  for (int i = 0; i < compr->zlibDataIndex; i++) {
    if (d[i] != c[i]) Tcl_DecrRefCount(d[i]);
    Tcl_DecrRefCount(c[i]);
    c[i] = d[i] = nullptr;
  }
  // The arrays were built by PakvolComprSetCommands for this very codec,
  // aside or not, so it always owns them.
  PakvolFreeWords(compr->customCompressWords);
  PakvolFreeWords(compr->customDecompressWords);
  compr->customCompressWords = compr->customDecompressWords = nullptr;
  compr->customCompressCount = compr->customDecompressCount = 0;
  PakvolObjAssign(&compr->compressError, nullptr);
  PakvolObjAssign(&compr->readCommandError, nullptr);
}

int PakvolComprSetCommands(PakvolCompr* compr, Tcl_Obj* compressCommand,
                           Tcl_Obj* decompressCommand) {
  int compressCount = 0, decompressCount = 0, ok = 1;
  Tcl_Obj** compressWords = nullptr;
  Tcl_Obj** decompressWords = nullptr;
  if (compressCommand != nullptr) {
    compressWords = PakvolCreateCopressionCommand(compressCommand, &compressCount, &ok);
    if (!ok) return TCL_ERROR;
  }
  if (decompressCommand != nullptr) {
    decompressWords = PakvolCreateCopressionCommand(decompressCommand, &decompressCount, &ok);
    if (!ok) {
      PakvolFreeWords(compressWords);
      return TCL_ERROR;
    }
  }
  PakvolFreeWords(compr->customCompressWords);
  PakvolFreeWords(compr->customDecompressWords);
  compr->customCompressWords = compressWords;
  compr->customCompressCount = compressCount;
  compr->customDecompressWords = decompressWords;
  compr->customDecompressCount = decompressCount;
  return TCL_OK;
}

Tcl_Obj* PakvolReadRecordWithin(PakvolCompr* compr, PakvolSource* source, Tcl_WideInt offset,
                                int size, Tcl_WideInt limit) {
  compr->readFailure = kReadDamaged;
  compr->readErrno = 0;
  compr->readSourceReason = 0;
  compr->readDetail = nullptr;
  PakvolObjAssign(&compr->readCommandError, nullptr);
  if (size == 0) {
    compr->readFailure = kReadOk;
    Tcl_Obj* empty = Tcl_NewByteArrayObj(nullptr, 0);
    Tcl_IncrRefCount(empty);  // for the caller
    return empty;
  }
  if (size < 0 || source == nullptr) return nullptr;
  // The method byte and the payload are two reads; a source of no local
  // descriptor (a remote archive) hears of both at once, so that the record
  // comes in one request.
  if (source->ops->prefetch != nullptr && source->ops->descriptor(source) < 0) {
    source->ops->prefetch(source, offset, size);
  }
  unsigned char method = 0;
  Pakvol_Failure readFailure = PAKVOL_FAILURE_INIT;
  Tcl_WideInt count = source->ops->readAt(source, offset, &method, 1, &readFailure);
  if (count != 1) {
    if (count < 0) PakvolNoteReadError(compr, &readFailure);
    Pakvol_FailureClear(&readFailure);
    return nullptr;
  }
  compr->readMethod = method;
  if (method == kPakvolMethodNone) {
    if (size - 1 > limit) {
      compr->readFailure = kReadTooLarge;
      return nullptr;
    }
    Tcl_Obj* page = PakvolReadExactly(compr, source, offset + 1, size - 1);
    if (page != nullptr) compr->readFailure = kReadOk;
    return page;
  }
  Tcl_Obj* const* prefix = nullptr;
  int prefixCount = 0;
  if (method == kPakvolMethodZstd) {
    ObjRef payload = PakvolAdopt(PakvolReadExactly(compr, source, offset + 1, size - 1));
    if (payload.get() == nullptr) return nullptr;
    int failure = kReadDamaged;
    Tcl_Obj* page = PakvolNativeInflate(payload.get(), limit, &failure, method);
    compr->readFailure = failure;
    return page;
  }
  if (!PakvolMethodWords(compr, method, false, &prefix, &prefixCount)) {
    compr->readFailure = kReadMethod;
    return nullptr;
  }
  ObjRef payload = PakvolAdopt(PakvolReadExactly(compr, source, offset + 1, size - 1));
  if (payload.get() == nullptr) return nullptr;
  int failure = kReadDamaged;
  if (method == kPakvolMethodZlib && PakvolZlibIsBuiltin(compr)) {
    Tcl_Obj* page = PakvolNativeInflate(payload.get(), limit, &failure);
    compr->readFailure = failure;
    return page;
  }
  if (method == kPakvolMethodZlib && !PakvolScriptInflateFits(payload.get(), limit)) {
    compr->readFailure = kReadTooLarge;
    return nullptr;
  }
  // What a command returns is held to the same limit. A command of the
  // caller's that fails keeps its own error; a failed zlib command means a
  // damaged record.
  Pakvol_Failure own = PAKVOL_FAILURE_INIT;
  ObjRef out = PakvolAdopt(PakvolEval(compr->interp, prefix, prefixCount, payload.get(), &own));
  if (out.get() != nullptr) {
    Tcl_Size length = 0;
    if (PakvolGetBytes(nullptr, out.get(), &length) != nullptr) {
      failure = length > limit ? kReadTooLarge : kReadOk;
    }
  } else if (method == kPakvolMethodCustom) {
    failure = kReadCommand;
  }
  // The command may have read a record of this codec itself.
  compr->readFailure = failure;
  PakvolObjAssign(&compr->readCommandError, failure == kReadCommand ? own.command : nullptr);
  Pakvol_FailureClear(&own);
  return failure == kReadOk ? out.release() : nullptr;
}

Tcl_Obj* PakvolReadRecord(PakvolCompr* compr, PakvolSource* source, Tcl_WideInt offset, int size) {
  return PakvolReadRecordWithin(compr, source, offset, size, PakvolComprDecodeLimit(compr));
}
