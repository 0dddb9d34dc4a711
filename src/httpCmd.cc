// ::pakvol::httpsource and its handles: words to calls of http.h, failures
// to messages.

#include "httpCmd.h"

#include <cstdio>
#include <cstring>

#include "common.h"
#include "http.h"

namespace {

// Numbers the handles of the process; never reset.
int httpCounter = 0;
// Interpreters may live in different threads, and the counter is shared by the whole process, so
// it is only incremented under this lock.
Tcl_Mutex httpCounterMutex;

// The client data of one handle command. PakvolHttpSourceCmd allocates it, the command owns it
// once created, and PakvolHttpDeleteProc closes the source and frees it.
struct PakvolHttpHandle {
  PakvolSource* source;
  char address[512];  // the address as messages show it (no secret)
};

// An offset and a count of a read or a hint: non-negative wide integers.
int PakvolGetRange(Tcl_Interp* interp, Tcl_Obj* const objv[], Tcl_WideInt* offset,
                   Tcl_WideInt* count) {
  if (Tcl_GetWideIntFromObj(interp, objv[0], offset) != TCL_OK) return TCL_ERROR;
  if (Tcl_GetWideIntFromObj(interp, objv[1], count) != TCL_OK) return TCL_ERROR;
  if (*offset < 0 || *count < 0)
    return PakvolCmdError(interp, "offset and count must not be negative");
  return TCL_OK;
}

// objv points at the offset word, not at the command name. The bytes are read straight into the
// result's own byte array, so there is no second buffer to copy from.
int PakvolHttpRead(Tcl_Interp* interp, PakvolHttpHandle* handle, Tcl_Obj* const objv[]) {
  Tcl_WideInt offset = 0, count = 0;
  if (PakvolGetRange(interp, objv, &offset, &count) != TCL_OK) return TCL_ERROR;
  Pakvol_Failure failure = PAKVOL_FAILURE_INIT;
  Tcl_WideInt size = handle->source->ops->size(handle->source, &failure);
  // Clips the count to what is left of the archive. With a size of 1000, offset 990 and count 50
  // give 10 bytes, and offset 1200 gives an empty value rather than an error. Neither operand is
  // negative once the range is checked, so the subtraction cannot overflow.
  if (count > size - offset) count = size - offset > 0 ? size - offset : 0;
  // Tested after the clipping, so a huge count is accepted as long as the bytes really there fit
  // one Tcl value.
  if (count > static_cast<Tcl_WideInt>(TCL_SIZE_MAX)) {
    return PakvolCmdError(interp, "count too large for one value");
  }
  Tcl_Obj* bytes = Tcl_NewByteArrayObj(nullptr, 0);
  ObjRef held(bytes);
  unsigned char* buffer = Tcl_SetByteArrayLength(bytes, static_cast<Tcl_Size>(count));
  Tcl_WideInt got = handle->source->ops->readAt(handle->source, offset, buffer,
                                                static_cast<size_t>(count), &failure);
  if (got < 0) return PakvolHttpReport(interp, "read", handle->address, &failure);
  // readAt may deliver fewer bytes than asked; the array is cut to those, so the script never sees
  // the unwritten end of the buffer.
  Tcl_SetByteArrayLength(bytes, static_cast<Tcl_Size>(got));
  Tcl_SetObjResult(interp, bytes);
  return TCL_OK;
}

int PakvolHttpHandleCmd(ClientData clientData, Tcl_Interp* interp, int objc,
                        Tcl_Obj* const objv[]) {
  // The position of an entry is the case number in the switch below, so both must change together.
  // The last field is the number of words after the subcommand, which is what makes objv + 2 good
  // for two words in read and prefetch.
  static const PakvolFixedSubcommand kSubcommands[] = {{"size", "", 0},
                                                       {"read", "offset count", 2},
                                                       {"prefetch", "offset count", 2},
                                                       {"identity", "", 0},
                                                       {"stats", "", 0},
                                                       {"close", "", 0},
                                                       {nullptr, nullptr, 0}};
  int which = 0;
  if (PakvolFixedSubcommandLookup(interp, objc, objv, kSubcommands, &which) != TCL_OK) {
    return TCL_ERROR;
  }
  PakvolHttpHandle* handle = static_cast<PakvolHttpHandle*>(clientData);
  PakvolSource* source = handle->source;
  switch (which) {
    case 0: {
      Pakvol_Failure failure = PAKVOL_FAILURE_INIT;
      Tcl_SetObjResult(interp, Tcl_NewWideIntObj(source->ops->size(source, &failure)));
      return TCL_OK;
    }
    case 1: return PakvolHttpRead(interp, handle, objv + 2);
    case 2: {
      Tcl_WideInt offset = 0, count = 0;
      if (PakvolGetRange(interp, objv + 2, &offset, &count) != TCL_OK) return TCL_ERROR;
      // Only a hint: the range is passed on without clipping to the archive's size, and no failure
      // comes back to the script.
      source->ops->prefetch(source, offset, count);
      Tcl_ResetResult(interp);
      return TCL_OK;
    }
    case 3: {
      PakvolSourceIdentity identity;
      source->ops->identity(source, &identity);
      Tcl_SetObjResult(interp, Tcl_NewStringObj(identity.text, -1));
      return TCL_OK;
    }
    case 4: Tcl_SetObjResult(interp, PakvolHttpStatsObj(source)); return TCL_OK;
    default:
      // The deletion callback closes the source.
      Tcl_DeleteCommand(interp, Tcl_GetString(objv[0]));
      // The deletion has already run PakvolHttpDeleteProc, so handle and source dangle from here
      // on; only the interpreter may still be used.
      Tcl_ResetResult(interp);
      return TCL_OK;
  }
}

// Tcl calls this however the command goes away: by close, by a rename to the empty name, or with
// its interpreter. The source is closed first because the pointer to it lives in the handle.
void PakvolHttpDeleteProc(ClientData clientData) {
  PakvolHttpHandle* handle = static_cast<PakvolHttpHandle*>(clientData);
  PakvolSourceClose(handle->source);
  PakvolFree(handle);
}

// The options of ::pakvol::httpsource, in the order of doc/remote.md.
enum PakvolHttpOptionKind { kText, kHeaders, kCount };
struct PakvolHttpOptionSpec {
  const char* name;  // first, for Tcl_GetIndexFromObjStruct
  PakvolHttpOptionKind kind;
};
// PakvolSetHttpOption works by position: 0 is the header list, 1 to 6 index its table of text
// fields, 7 to 18 are its numbered cases, 19 is the cache folder and 20 falls to its default case.
// Inserting an entry anywhere but before the terminator shifts them all.
const PakvolHttpOptionSpec kOptionSpecs[] = {
    {"-headers", kHeaders},   {"-cafile", kText},          {"-endpoint", kText},
    {"-region", kText},       {"-accesskey", kText},       {"-secretkey", kText},
    {"-sessiontoken", kText}, {"-connecttimeout", kCount}, {"-lowspeed", kCount},
    {"-stalltime", kCount},   {"-retries", kCount},        {"-maxwait", kCount},
    {"-redirects", kCount},   {"-connections", kCount},    {"-blocksize", kCount},
    {"-cachesize", kCount},   {"-readahead", kCount},      {"-tail", kCount},
    {"-wholelimit", kCount},  {"-cachedir", kText},        {"-cachedirsize", kCount},
    {nullptr, kText}};

// Stores one option's value; the strings stay borrowed from `value`.
int PakvolSetHttpOption(Tcl_Interp* interp, int index, Tcl_Obj* value, PakvolHttpOptions* o,
                        const char** headers, int* headerCount) {
  // Slot 0 only keeps the positions aligned, since index 0 is -headers and never gets here as
  // text. The cache folder, at index 19, lies beyond this table and is picked out separately.
  const char** texts[] = {nullptr,       &o->caFile,    &o->endpoint,    &o->region,
                          &o->accessKey, &o->secretKey, &o->sessionToken};
  if (kOptionSpecs[index].kind == kText) {
    *(index == 19 ? &o->cacheDir : texts[index]) = Tcl_GetString(value);
    return TCL_OK;
  }
  if (kOptionSpecs[index].kind == kHeaders) {
    Tcl_Size count = 0;
    Tcl_Obj** elements = nullptr;
    if (Tcl_ListObjGetElements(interp, value, &count, &elements) != TCL_OK) return TCL_ERROR;
    // The limit is the length of the headers array that both callers of PakvolParseHttpOptions
    // declare; raising it means enlarging those arrays too.
    if (count > 64) return PakvolCmdError(interp, "too many headers (at most 64)");
    // Filling starts at slot 0 each time, so a repeated -headers replaces the earlier list instead
    // of adding to it.
    for (Tcl_Size i = 0; i < count; ++i) {
      const char* header = Tcl_GetString(elements[i]);
      // Each element stands for exactly one header line; a line break inside it would turn it into
      // several.
      if (std::strchr(header, ':') == nullptr || std::strpbrk(header, "\r\n") != nullptr) {
        return PakvolCmdError(interp, "a header must be one line \"Name: value\"");
      }
      headers[i] = header;
    }
    *headerCount = static_cast<int>(count);
    return TCL_OK;
  }
  Tcl_WideInt number = 0;
  if (Tcl_GetWideIntFromObj(interp, value, &number) != TCL_OK) return TCL_ERROR;
  bool retries = std::strcmp(kOptionSpecs[index].name, "-retries") == 0;
  // Zero in an options field means its default, so a count of 0 is refused rather than quietly
  // becoming that default. Only -retries accepts it, and translates it below.
  if (number < (retries ? 0 : 1) || number > (Tcl_WideInt{1} << 40)) {
    Tcl_SetObjResult(interp, Tcl_ObjPrintf("bad value for %s: must be a count from %d",
                                           kOptionSpecs[index].name, retries ? 0 : 1));
    return TCL_ERROR;
  }
  long n = static_cast<long>(number);
  switch (index) {
    case 7: o->connectTimeout = n; break;
    case 8: o->lowSpeedLimit = n; break;
    case 9: o->lowSpeedTime = n; break;
    // A script's 0 means no retries, but a 0 in the field would select the default of 4, so it is
    // stored as -1; 3 stays 3.
    case 10: o->retries = n == 0 ? -1 : static_cast<int>(n); break;
    case 11: o->retryMaxWait = n; break;
    case 12: o->maxRedirects = static_cast<int>(n); break;
    case 13: o->connections = static_cast<int>(n); break;
    case 14: o->blockSize = static_cast<size_t>(n); break;
    case 15: o->cacheSize = static_cast<size_t>(n); break;
    case 16: o->readAheadMax = static_cast<size_t>(n); break;
    case 17: o->tailSize = static_cast<size_t>(n); break;
    case 18: o->wholeLimit = static_cast<size_t>(n); break;
    // Index 20, the cache folder's size, takes the wide number itself, as its field is wider than
    // a long on some platforms.
    default: o->cacheDirSize = number; break;
  }
  return TCL_OK;
}

// Reads `-option value` pairs into `options`; the strings stay borrowed
// from the words, the headers' from `headers`.
int PakvolParseHttpOptions(Tcl_Interp* interp, int objc, Tcl_Obj* const objv[],
                           PakvolHttpOptions* options, const char** headers) {
  for (int i = 0; i < objc; i += 2) {
    int index = 0;
    // With flags 0 Tcl accepts unique abbreviations: -ret finds -retries, while -re is ambiguous
    // and fails. An exact name wins over a longer one, so -cachedir is not confused with
    // -cachedirsize.
    if (Tcl_GetIndexFromObjStruct(interp, objv[i], kOptionSpecs, sizeof(PakvolHttpOptionSpec),
                                  "option", 0, &index) != TCL_OK) {
      return TCL_ERROR;
    }
    // Reached only through PakvolHttpOpenNamed, whose list may have an odd length;
    // PakvolHttpSourceCmd has already refused an unpaired option.
    if (i + 1 >= objc) {
      Tcl_SetObjResult(interp, Tcl_ObjPrintf("option %s needs a value", kOptionSpecs[index].name));
      return TCL_ERROR;
    }
    if (PakvolSetHttpOption(interp, index, objv[i + 1], options, headers, &options->headerCount) !=
        TCL_OK) {
      return TCL_ERROR;
    }
  }
  // Set even when no -headers was given; headerCount says how many slots were filled, and the rest
  // hold no valid pointer.
  options->headers = headers;
  return TCL_OK;
}

int PakvolHttpSourceCmd(ClientData, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  // The command word, the address and whole option pairs always make an even count: 2 with no
  // options, 4 with one.
  if (objc < 2 || objc % 2 != 0) {
    Tcl_WrongNumArgs(interp, 1, objv, "address ?-option value ...?");
    return TCL_ERROR;
  }
  PakvolHttpOptions options;
  PakvolHttpOptionsInit(&options);
  const char* headers[64];
  if (PakvolParseHttpOptions(interp, objc - 2, objv + 2, &options, headers) != TCL_OK) {
    return TCL_ERROR;
  }
  // Allocated before the open so that the address fit for messages is at hand if the open fails;
  // that path reports first and frees afterwards, because the report reads it.
  PakvolHttpHandle* handle = static_cast<PakvolHttpHandle*>(PakvolAlloc(sizeof(PakvolHttpHandle)));
  PakvolHttpSafeAddress(Tcl_GetString(objv[1]), handle->address, sizeof(handle->address));
  Pakvol_Failure failure = PAKVOL_FAILURE_INIT;
  handle->source = PakvolSourceOpenHttp(Tcl_GetString(objv[1]), &options, &failure);
  if (handle->source == nullptr) {
    int code = PakvolHttpReport(interp, "open", handle->address, &failure);
    PakvolFree(handle);
    return code;
  }
  Tcl_MutexLock(&httpCounterMutex);
  // The new value is copied while the lock is held, so the name can be built outside it and still
  // be unique in the process.
  int number = ++httpCounter;
  Tcl_MutexUnlock(&httpCounterMutex);
  char name[64];
  std::snprintf(name, sizeof(name), "::pakvol::httpsource%d", number);
  Tcl_CreateObjCommand(interp, name, PakvolHttpHandleCmd, handle, PakvolHttpDeleteProc);
  Tcl_SetObjResult(interp, Tcl_NewStringObj(name, -1));
  return TCL_OK;
}

}  // namespace

// "cannot VERB ADDRESS: REASON" with the failure's error code.
int PakvolHttpReport(Tcl_Interp* interp, const char* verb, const char* address,
                     Pakvol_Failure* failure) {
  char reason[160];
  if (failure->reason == PAKVOL_REASON_HTTP) {
    PakvolHttpDescribe(failure, reason, sizeof(reason));
  } else {
    // Failures of other kinds carry an errno value, which Tcl can put into words.
    std::snprintf(reason, sizeof(reason), "%s", Tcl_ErrnoMsg(failure->errnum));
  }
  // The report takes only the string inside this object, so the object has to outlive the call.
  Tcl_Obj* message = Tcl_ObjPrintf("cannot %s %s: %s", verb, address, reason);
  ObjRef held(message);
  return Pakvol_FailureReport(interp, failure, Tcl_GetString(message));
}

// Builds a flat list of alternating keys and values, which a script can read as a dict. It is
// returned with no reference taken, ready to become a result.
Tcl_Obj* PakvolHttpStatsObj(PakvolSource* source) {
  PakvolHttpStats stats;
  PakvolHttpGetStats(source, &stats);
  Tcl_Obj* result = Tcl_NewListObj(0, nullptr);
  const struct {
    const char* key;
    Tcl_WideInt value;
  } kStats[] = {{"requests", stats.requests},
                {"bytes", stats.bytes},
                {"retries", stats.retries},
                {"cached", stats.cached},
                {"peak", stats.peak},
                {"waits", stats.waits},
                {"waited", stats.waited}};
  for (const auto& entry : kStats) {
    Tcl_ListObjAppendElement(nullptr, result, Tcl_NewStringObj(entry.key, -1));
    Tcl_ListObjAppendElement(nullptr, result, Tcl_NewWideIntObj(entry.value));
  }
  return result;
}

// Opens a source without making a handle command. On success the caller owns the source and
// receives a fresh object with the address fit to show; on failure the name is left unset and the
// interpreter holds the message.
int PakvolHttpOpenNamed(Tcl_Interp* interp, Tcl_Obj* address, Tcl_Obj* optionList,
                        PakvolSource** source, Tcl_Obj** name) {
  Tcl_Size objc = 0;
  Tcl_Obj** objv = nullptr;
  // A null option list leaves objc at 0, so the parser does nothing but set the header pointer and
  // the defaults apply.
  if (optionList != nullptr && Tcl_ListObjGetElements(interp, optionList, &objc, &objv) != TCL_OK) {
    return TCL_ERROR;
  }
  PakvolHttpOptions options;
  PakvolHttpOptionsInit(&options);
  const char* headers[64];
  if (PakvolParseHttpOptions(interp, static_cast<int>(objc), objv, &options, headers) != TCL_OK) {
    return TCL_ERROR;
  }
  char shown[512];
  PakvolHttpSafeAddress(Tcl_GetString(address), shown, sizeof(shown));
  Pakvol_Failure failure = PAKVOL_FAILURE_INIT;
  *source = PakvolSourceOpenHttp(Tcl_GetString(address), &options, &failure);
  if (*source == nullptr) return PakvolHttpReport(interp, "open", shown, &failure);
  *name = Tcl_NewStringObj(shown, -1);
  return TCL_OK;
}

extern "C" {

int Pakvol_InitHttpCmd(Tcl_Interp* interp) {
  Tcl_CreateObjCommand(interp, "::pakvol::httpsource", PakvolHttpSourceCmd, nullptr, nullptr);
  return TCL_OK;
}

}  // extern "C"
