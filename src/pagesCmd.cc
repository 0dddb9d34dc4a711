// ::pakvol::pages and its handle commands: words in, calls of the pages
// object, fixed messages out.

#include "pagesCmd.h"

#include <cstdio>
#include <cstring>

#include "common.h"
#include "httpCmd.h"
#include "journal.h"
#include "lock.h"
#include "lockCmd.h"
#include "md5.h"
#include "pages.h"
#include "pagesVerify.h"
#include "source.h"

namespace {

// Numbers the handles of the whole process, across interpreters; never
// reset. Every invocation uses up a number, failed ones included.
PakvolHandleCounter pagesHandleCounter;

const char kCreateUsage[] =
    "?-readonly|-readwrite? ?-compression mode? ?-cachesize numPages? ?-endoffset numBytes? "
    "?-compresscommand tclCmd? ?-decompresscommand tclcmd? fileName";
const char kCreateFailed[] = "Unable to create Pakvol object";
const char kWriteFailed[] = "Unable to write archive";
const char kMovedAway[] =
    "the archive's path no longer names the file written (it was moved or replaced): what was "
    "written is committed in ";

// ---------------------------------------------------------------------------
// Options of ::pakvol::pages.

struct PakvolOption {
  const char* name;
  int takesValue;
};

enum PakvolOptionIndex {
  kOptReadonly,
  kOptReadwrite,
  kOptCompression,
  kOptCachesize,
  kOptEndoffset,
  kOptCompresscommand,
  kOptDecompresscommand,
  kOptHash,  // the first of the options added after the others were fixed
  kOptMaxpagesize,
  kOptVerify,
  kOptThreads,
  kOptLevel,
  kOptExisting,
  kOptBytecache,
  kOptRemote,
  kOptRemoteoptions
};

// A prefix that chose one of the options before -hash still does, though an
// option added later shares it (-e is -endoffset, not -existing).
const PakvolOption kOptions[] = {{"-readonly", 0},
                                 {"-readwrite", 0},
                                 {"-compression", 1},
                                 {"-cachesize", 1},
                                 {"-endoffset", 1},
                                 {"-compresscommand", 1},
                                 {"-decompresscommand", 1},
                                 {"-hash", 1},
                                 {"-maxpagesize", 1},
                                 {"-verify", 1},
                                 {"-threads", 1},
                                 {"-level", 1},
                                 {"-existing", 0},
                                 {"-bytecache", 1},
                                 {"-remote", 0},
                                 {"-remoteoptions", 1},
                                 {nullptr, 0}};

// The reading settings that the handle subcommand `configure` shows and
// changes, in the order it lists them.
const char* const kReadSettings[] = {"-maxpagesize", "-verify", nullptr};

// Parses a page size limit: a positive int; above what a Tcl value holds
// it is taken as that.
int PakvolParseMaxPageSize(Tcl_Interp* interp, Tcl_Obj* value, int* limit) {
  if (Tcl_GetIntFromObj(interp, value, limit) != TCL_OK) return TCL_ERROR;
  if (*limit <= 0) return PakvolCmdError(interp, "Page size limit must be positive");
  if (*limit > kPakvolMaxDecoded) *limit = kPakvolMaxDecoded;
  return TCL_OK;
}

// Values of -compression, with the method code each one stands for.
struct PakvolCompressionName {
  const char* name;
  int method;
};
const PakvolCompressionName kCompressions[] = {
    {"none", 0}, {"zlib", 1}, {"custom", 255}, {nullptr, 0}};
// Methods added since: looked up only when a value names none of the above,
// so that a prefix keeps its meaning and a bad value its message.
const PakvolCompressionName kLaterCompressions[] = {{"zstd", 2}, {nullptr, 0}};

const char* const kHashKinds[] = {"md5", "crc32", nullptr};

// Parses the value of option `option`; TCL_ERROR with the parser's message.
int PakvolParseOptionValue(Tcl_Interp* interp, int option, Tcl_Obj* value,
                           Pakvol_PagesOptions* args) {
  int index = 0, other = 0;
  switch (option) {
    case kOptCompression:
      if (Tcl_GetIndexFromObjStruct(nullptr, value, kLaterCompressions,
                                    sizeof(PakvolCompressionName), "compression", 0,
                                    &index) == TCL_OK &&
          Tcl_GetIndexFromObjStruct(nullptr, value, kCompressions, sizeof(PakvolCompressionName),
                                    "compression", 0, &other) != TCL_OK) {
        args->compression = kLaterCompressions[index].method;
        return TCL_OK;
      }
      if (Tcl_GetIndexFromObjStruct(interp, value, kCompressions, sizeof(PakvolCompressionName),
                                    "compression", 0, &index) != TCL_OK) {
        return TCL_ERROR;
      }
      args->compression = kCompressions[index].method;
      return TCL_OK;
    case kOptCachesize:
      if (Tcl_GetIntFromObj(interp, value, &args->cacheSize) != TCL_OK) return TCL_ERROR;
      if (args->cacheSize < 0) return PakvolCmdError(interp, "Negative cache size specified");
      if (args->cacheSize > PAKVOL_CACHE_SLOTS) args->cacheSize = PAKVOL_CACHE_SLOTS;
      return TCL_OK;
    case kOptEndoffset:
      if (Tcl_GetWideIntFromObj(interp, value, &args->endOffset) != TCL_OK) return TCL_ERROR;
      args->useEndOffset = 1;
      return TCL_OK;
    case kOptCompresscommand: args->compressCommand = value; return TCL_OK;
    case kOptDecompresscommand: args->decompressCommand = value; return TCL_OK;
    case kOptHash:
      return Tcl_GetIndexFromObjStruct(interp, value, kHashKinds, sizeof(char*), "hash", 0,
                                       &args->hashKind);
    case kOptMaxpagesize: return PakvolParseMaxPageSize(interp, value, &args->maxPageSize);
    case kOptVerify: return Tcl_GetBooleanFromObj(interp, value, &args->verify);
    case kOptThreads: return Tcl_GetIntFromObj(interp, value, &args->threads);
    case kOptLevel: return Tcl_GetIntFromObj(interp, value, &args->level);
    case kOptBytecache:
      if (Tcl_GetWideIntFromObj(interp, value, &args->cacheBytes) != TCL_OK) return TCL_ERROR;
      if (args->cacheBytes < 0) return PakvolCmdError(interp, "Negative cache size specified");
      return TCL_OK;
  }
  return TCL_OK;
}

int PakvolCreateWrongNumArgs(Tcl_Interp* interp, Tcl_Obj* const objv[]) {
  Tcl_WrongNumArgs(interp, 1, objv, kCreateUsage);
  return TCL_ERROR;
}

// Walks the options; on success *fileIndex is the position of the file name.
// A value is parsed as soon as it is met, so a bad one is reported even when
// the file name is missing.
// What -remote and -remoteoptions asked for, and whether -readwrite was
// given, which a remote archive refuses.
struct PakvolRemoteArgs {
  int remote;
  int readWrite;
  Tcl_Obj* options;  // borrowed from the words, or NULL
};

int PakvolParseCreateArgs(Tcl_Interp* interp, int objc, Tcl_Obj* const objv[],
                          Pakvol_PagesOptions* args, int* fileIndex, PakvolRemoteArgs* remote) {
  int i = 1;
  int option = 0;
  // A word that is no option (or an ambiguous prefix) ends the options.
  while (i < objc && PakvolGetIndexKeepingPrefixes(nullptr, objv[i], kOptions, sizeof(PakvolOption),
                                                   kOptHash, "option", &option) == TCL_OK) {
    if (kOptions[option].takesValue) {
      if (i + 1 >= objc) return PakvolCreateWrongNumArgs(interp, objv);
      if (option == kOptRemoteoptions) {
        remote->options = objv[i + 1];
      } else if (PakvolParseOptionValue(interp, option, objv[i + 1], args) != TCL_OK) {
        return TCL_ERROR;
      }
      i += 2;
    } else if (option == kOptExisting) {
      args->existing = 1;
      i++;
    } else if (option == kOptRemote) {
      remote->remote = 1;
      i++;
    } else {
      args->readOnly = option == kOptReadonly;
      remote->readWrite = option == kOptReadwrite;
      i++;
    }
  }
  if (i != objc - 1) return PakvolCreateWrongNumArgs(interp, objv);
  *fileIndex = i;
  return TCL_OK;
}

// ---------------------------------------------------------------------------
// Handle subcommands.

struct PakvolSubcommand {
  const char* name;
  const char* usage;  // NULL: any count of arguments is taken
  int minArgs;
  int maxArgs;
};

enum PakvolSubcommandIndex {
  kCmdAdd,
  kCmdAside,
  kCmdGet,
  kCmdGethead,
  kCmdGetheadmd5,
  kCmdGettail,
  kCmdGettailmd5,
  kCmdHash,
  kCmdIndex,
  kCmdLength,
  kCmdDataoffset,
  kCmdClose,
  kCmdDelete,
  kCmdCachesize,
  kCmdFilesize,
  kCmdCommit,  // the first of the subcommands added after the others were fixed
  kCmdConfigure,
  kCmdInfo,
  kCmdPageinfo,
  kCmdRollback
};

// In the order in which Tcl lists them in its lookup message.
const PakvolSubcommand kSubcommands[] = {
    {"add", "data", 1, 1},        {"aside", "fileName", 1, 1},
    {"get", "index", 1, 1},       {"gethead", "", 0, 0},
    {"getheadmd5", "", 0, 0},     {"gettail", "", 0, 0},
    {"gettailmd5", "", 0, 0},     {"hash", "hash", 1, 1},
    {"index", nullptr, 0, 0},     {"length", "", 0, 0},
    {"dataoffset", "", 0, 0},     {"close", "", 0, 0},
    {"delete", "", 0, 0},         {"cachesize", "?cachesize?", 0, 1},
    {"filesize", "", 0, 0},       {"commit", "", 0, 0},
    {"configure", nullptr, 0, 0}, {"info", "", 0, 0},
    {"pageinfo", "index", 1, 1},  {"rollback", "", 0, 0},
    {nullptr, nullptr, 0, 0}};

// A failed close, delete or commit: the fixed message, or, for an archive
// whose path names another file now, what became of the writes.
int PakvolReportWriteFailure(Tcl_Interp* interp, Pakvol_Failure* failure) {
  if (failure->reason != PAKVOL_REASON_MOVED) {
    return Pakvol_FailureReport(interp, failure, kWriteFailed);
  }
  Tcl_Size length = 0;
  if (failure->where != nullptr) Tcl_GetStringFromObj(failure->where, &length);
  ObjRef message(Tcl_NewStringObj(kMovedAway, -1));
  if (length > 0) {
    Tcl_AppendStringsToObj(message.get(), "\"", Tcl_GetString(failure->where), "\"", nullptr);
  } else {
    Tcl_AppendToObj(message.get(), "a file that has no name any more, lost when it is closed", -1);
  }
  return Pakvol_FailureReport(interp, failure, Tcl_GetString(message.get()));
}

bool PakvolCloseChain(Pakvol_Pages* pages, Pakvol_Failure* failure) {
  return Pakvol_PagesEndChain(pages, Pakvol_PagesClose, failure);
}

// The fixed message of a failed creation with the reason in the error code:
// the lock module's words for a lock, a writer at work or a journal, the
// failure record's for the rest.
int PakvolCreateError(Tcl_Interp* interp, Tcl_Obj* fileName, const PakvolOpenStatus& status,
                      Pakvol_Failure* failure) {
  if (status.failure != kOpenFailed) {
    Pakvol_FailureClear(failure);
    PakvolCmdError(interp, kCreateFailed);
    PakvolSetOpenErrorCode(interp, fileName, status);
    return TCL_ERROR;
  }
  return Pakvol_FailureReport(interp, failure, kCreateFailed);
}

// commit, rollback: `end` applied to every archive of the chain (commit:
// each made durable, the handle open; rollback: each back at its last commit,
// and closed); the main archive's end offset.
int PakvolPagesCmdEndChain(Tcl_Interp* interp, Pakvol_Pages* pages,
                           Tcl_WideInt (*end)(Pakvol_Pages*)) {
  Tcl_Preserve(pages);
  Pakvol_Failure failure = PAKVOL_FAILURE_INIT;
  bool failed = Pakvol_PagesEndChain(pages, end, &failure);
  Tcl_WideInt offset = pages->endOffset;
  Tcl_Release(pages);
  if (failed) return PakvolReportWriteFailure(interp, &failure);
  Tcl_SetObjResult(interp, Tcl_NewWideIntObj(offset));
  return TCL_OK;
}

// configure ?option? ?value option value ...?: the reading settings.
int PakvolPagesCmdConfigure(Tcl_Interp* interp, Pakvol_Pages* pages, int objc,
                            Tcl_Obj* const objv[]) {
  Tcl_Obj* values[2] = {Tcl_NewIntObj(pages->compr.maxPageSize),
                        Tcl_NewBooleanObj(pages->verifier.enabled)};
  ObjRef hold[2] = {ObjRef(values[0]), ObjRef(values[1])};
  int which = 0;
  if (objc == 2) {
    ObjRef list(Tcl_NewListObj(0, nullptr));
    for (int i = 0; i < 2; i++) {
      Tcl_ListObjAppendElement(nullptr, list.get(), Tcl_NewStringObj(kReadSettings[i], -1));
      Tcl_ListObjAppendElement(nullptr, list.get(), values[i]);
    }
    Tcl_SetObjResult(interp, list.get());
    return TCL_OK;
  }
  if (objc == 3) {
    if (Tcl_GetIndexFromObj(interp, objv[2], kReadSettings, "option", 0, &which) != TCL_OK) {
      return TCL_ERROR;
    }
    Tcl_SetObjResult(interp, values[which]);
    return TCL_OK;
  }
  if (objc % 2 != 0) {
    Tcl_WrongNumArgs(interp, 2, objv, "?option? ?value option value ...?");
    return TCL_ERROR;
  }
  int maxPageSize = pages->compr.maxPageSize, verify = pages->verifier.enabled;
  for (int i = 2; i < objc; i += 2) {
    if (Tcl_GetIndexFromObj(interp, objv[i], kReadSettings, "option", 0, &which) != TCL_OK) {
      return TCL_ERROR;
    }
    int ok = which == 0 ? PakvolParseMaxPageSize(interp, objv[i + 1], &maxPageSize)
                        : Tcl_GetBooleanFromObj(interp, objv[i + 1], &verify);
    if (ok != TCL_OK) return TCL_ERROR;
  }
  Pakvol_PagesSetReadSettings(pages, maxPageSize, verify);
  Tcl_ResetResult(interp);
  return TCL_OK;
}

int PakvolPagesCmdAdd(Tcl_Interp* interp, Pakvol_Pages* pages, Tcl_Obj* data) {
  if (PakvolCheckBytes(interp, data) != TCL_OK) return TCL_ERROR;
  int number = Pakvol_PageAdd(pages, data);
  if (number == -1) return Pakvol_FailureReport(interp, &pages->failure, "Unable to add page");
  Tcl_SetObjResult(interp, Tcl_NewIntObj(number));
  return TCL_OK;
}

int PakvolPagesCmdAside(Tcl_Interp* interp, Pakvol_Pages* pages, Tcl_Obj* fileName) {
  Pakvol_Pages* aside = nullptr;
  if (Tcl_GetCharLength(fileName) > 0) {
    Pakvol_PagesOptions options;
    Pakvol_PagesAsideOptions(pages, &options);
    PakvolOpenStatus status;
    Pakvol_Failure failure = PAKVOL_FAILURE_INIT;
    aside = PakvolPagesOpenStatus(pages->interp, fileName, &options, &status, &failure);
    if (aside == nullptr) return PakvolCreateError(interp, fileName, status, &failure);
  }
  // The archive replaced is written now, so that a failure can be told.
  Pakvol_Failure failure = PAKVOL_FAILURE_INIT;
  bool failed = PakvolCloseChain(pages->asidePages, &failure);
  Pakvol_PagesSetAside(pages, aside);
  if (failed) return PakvolReportWriteFailure(interp, &failure);
  Tcl_ResetResult(interp);
  return TCL_OK;
}

int PakvolPagesCmdGet(Tcl_Interp* interp, Pakvol_Pages* pages, Tcl_Obj* indexObj) {
  int index = 0;
  if (Tcl_GetIntFromObj(interp, indexObj, &index) != TCL_OK) return TCL_ERROR;
  Tcl_Obj* page = Pakvol_PageGet(pages, index);
  if (page == nullptr) {
    return Pakvol_FailureReport(interp, &pages->failure, "Unable to retrieve chunk");
  }
  Tcl_SetObjResult(interp, page);
  return TCL_OK;
}

// gethead, getheadmd5, gettail, gettailmd5: one call, one message each.
int PakvolPagesCmdHeadTail(Tcl_Interp* interp, Pakvol_Pages* pages, int which) {
  struct Reader {
    Tcl_Obj* (*read)(Pakvol_Pages*);
    const char* failure;
  };
  static const Reader kReaders[] = {{Pakvol_PageGetHead, "Unable to retrieve head data"},
                                    {Pakvol_PageGetHeadMD5, "Unable to retrieve head MD5"},
                                    {Pakvol_PageGetTail, "Unable to retrieve tail data"},
                                    {Pakvol_PageGetTailMD5, "Unable to retrieve tail MD5"}};
  const Reader& reader = kReaders[which - kCmdGethead];
  Tcl_Obj* result = reader.read(pages);
  if (result == nullptr) return Pakvol_FailureReport(interp, &pages->failure, reader.failure);
  Tcl_SetObjResult(interp, result);
  return TCL_OK;
}

int PakvolPagesCmdHash(Tcl_Interp* interp, Pakvol_Pages* pages, Tcl_Obj* kind) {
  int index = 0;
  if (Tcl_GetIndexFromObjStruct(interp, kind, kHashKinds, sizeof(char*), "hash", 0, &index) !=
      TCL_OK) {
    return TCL_ERROR;
  }
  Pakvol_PagesSetHashKind(pages, index);
  Tcl_ResetResult(interp);
  return TCL_OK;
}

int PakvolPagesCmdIndex(Tcl_Interp* interp, Pakvol_Pages* pages, int objc, Tcl_Obj* const objv[]) {
  if (objc == 3) {
    if (PakvolCheckBytes(interp, objv[2]) != TCL_OK) return TCL_ERROR;
    Pakvol_PagesSetIndex(pages, objv[2]);
  }
  Tcl_SetObjResult(interp, Pakvol_PagesGetIndex(pages));
  return TCL_OK;
}

int PakvolPagesCmdClose(Tcl_Interp* interp, Pakvol_Pages* pages) {
  Tcl_WideInt end = Pakvol_PagesClose(pages);
  if (pages->writeFailed) return PakvolReportWriteFailure(interp, &pages->failure);
  Tcl_SetObjResult(interp, Tcl_NewWideIntObj(end));
  return TCL_OK;
}

int PakvolPagesCmdDelete(Tcl_Interp* interp, Pakvol_Pages* pages, Tcl_Obj* handle) {
  // Closed here rather than in the deletion callback, which cannot report.
  Pakvol_Failure failure = PAKVOL_FAILURE_INIT;
  bool failed = PakvolCloseChain(pages, &failure);
  Tcl_DeleteCommand(interp, Tcl_GetString(handle));
  if (failed) return PakvolReportWriteFailure(interp, &failure);
  Tcl_ResetResult(interp);
  return TCL_OK;
}

int PakvolPagesCmdCachesize(Tcl_Interp* interp, Pakvol_Pages* pages, int objc,
                            Tcl_Obj* const objv[]) {
  if (objc == 3) {
    int size = 0;
    if (Tcl_GetIntFromObj(interp, objv[2], &size) != TCL_OK) return TCL_ERROR;
    Pakvol_PagesSetCacheSize(pages, size);
  }
  Tcl_SetObjResult(interp, Tcl_NewIntObj(pages->cache.size));
  return TCL_OK;
}

// The name of a record method code, as -compression takes it; "" for a code
// no build knows.
const char* PakvolMethodName(int code) {
  for (const PakvolCompressionName* table : {kCompressions, kLaterCompressions}) {
    for (const PakvolCompressionName* c = table; c->name != nullptr; c++) {
      if (c->method == code) return c->name;
    }
  }
  return "";
}

// Appends the pair `key` `value` to the dict under construction.
void PakvolPut(Tcl_Obj* dict, const char* key, Tcl_Obj* value) {
  ObjRef name(Tcl_NewStringObj(key, -1));
  Tcl_DictObjPut(nullptr, dict, name.get(), value);
}

// The error a failed compression command left, as a dict of message,
// errorcode and errorinfo; empty when there was none.
Tcl_Obj* PakvolCommandErrorDict(Tcl_Obj* error) {
  Tcl_Obj* dict = Tcl_NewDictObj();
  Tcl_Obj* options = nullptr;
  Tcl_Obj* message = nullptr;
  if (error == nullptr || Tcl_ListObjIndex(nullptr, error, 0, &options) != TCL_OK ||
      Tcl_ListObjIndex(nullptr, error, 1, &message) != TCL_OK || message == nullptr) {
    return dict;
  }
  PakvolPut(dict, "message", message);
  static const char* const kKeys[][2] = {{"-errorcode", "errorcode"}, {"-errorinfo", "errorinfo"}};
  for (const auto& key : kKeys) {
    ObjRef name(Tcl_NewStringObj(key[0], -1));
    Tcl_Obj* value = nullptr;
    if (options != nullptr && Tcl_DictObjGet(nullptr, options, name.get(), &value) == TCL_OK &&
        value != nullptr) {
      PakvolPut(dict, key[1], value);
    }
  }
  return dict;
}

// info: what the object knows of its archive, as a dict.
int PakvolPagesCmdInfo(Tcl_Interp* interp, Pakvol_Pages* pages) {
  // Queued pages count once their records are on file.
  Pakvol_PagesFlushPending(pages);
  Tcl_WideInt fileSize = -1;
  if (pages->source != nullptr) {
    Pakvol_Failure ignored = PAKVOL_FAILURE_INIT;
    fileSize = pages->source->ops->size(pages->source, &ignored);
    Pakvol_FailureClear(&ignored);
  }
  Tcl_Obj* trailer = Tcl_NewDictObj();
  if (pages->trailer.found) {
    PakvolPut(trailer, "indexsize", Tcl_NewIntObj(pages->trailer.indexSize));
    PakvolPut(trailer, "pagecount", Tcl_NewIntObj(pages->trailer.pageCount));
    PakvolPut(trailer, "compression", Tcl_NewIntObj(pages->trailer.compression));
    PakvolPut(trailer, "method",
              Tcl_NewStringObj(PakvolMethodName(pages->trailer.compression), -1));
    PakvolPut(trailer, "signature",
              Tcl_NewStringObj(reinterpret_cast<const char*>(pages->signature), 7));
  }
  ObjRef dict(Tcl_NewDictObj());
  Tcl_Obj* d = dict.get();
  PakvolPut(d, "endoffset", Tcl_NewWideIntObj(pages->endOffset));
  PakvolPut(d, "trailer", trailer);
  PakvolPut(d, "dataoffset", Tcl_NewWideIntObj(pages->dataOffset));
  PakvolPut(d, "regionend", Tcl_NewWideIntObj(Pakvol_PagesRegionEnd(pages)));
  PakvolPut(d, "tablesend", Tcl_NewWideIntObj(Pakvol_PagesTablesEnd(pages)));
  PakvolPut(d, "filesize", Tcl_NewWideIntObj(fileSize));
  PakvolPut(d, "length", Tcl_NewIntObj(pages->pageCount));
  PakvolPut(d, "compression", Tcl_NewIntObj(pages->compression));
  PakvolPut(d, "hash", Tcl_NewStringObj(kHashKinds[pages->hashKind == 1 ? 1 : 0], -1));
  PakvolPut(d, "readonly", Tcl_NewBooleanObj(pages->readOnly));
  PakvolPut(d, "closed", Tcl_NewBooleanObj(pages->channel == nullptr));
  PakvolPut(d, "aside", Tcl_NewBooleanObj(pages->asidePages != nullptr));
  PakvolPut(d, "compressfailures", Tcl_NewIntObj(pages->compr.compressFailures));
  PakvolPut(d, "compresserror", PakvolCommandErrorDict(pages->compr.compressError));
  PakvolPut(d, "journal",
            Tcl_NewBooleanObj(pages->channel != nullptr && PakvolJournalIsView(pages->channel)));
  PakvolPut(d, "asidebit", Tcl_NewIntObj(PAKVOL_ASIDE_BIT));
  // Another process writing the file (it holds the writer's lock): for a
  // reader that finds a journal, whether its writer is alive.
  PakvolPut(d, "writer",
            Tcl_NewBooleanObj(pages->readOnly && pages->channel != nullptr &&
                              PakvolWriterHolds(PakvolJournalBase(pages->channel))));
  // A remote archive only: its address (no secrets), version and costs so
  // far, so that a local archive's keys stay as they were.
  if (pages->source != nullptr && std::strcmp(pages->source->ops->kind, "http") == 0) {
    ObjRef remote(Tcl_NewDictObj());
    PakvolSourceIdentity identity;
    pages->source->ops->identity(pages->source, &identity);
    PakvolPut(remote.get(), "address", pages->filePath);
    PakvolPut(remote.get(), "identity", Tcl_NewStringObj(identity.text, -1));
    Tcl_Obj* stats = PakvolHttpStatsObj(pages->source);
    ObjRef heldStats(stats);
    Tcl_Size count = 0;
    Tcl_Obj** items = nullptr;
    Tcl_ListObjGetElements(nullptr, stats, &count, &items);
    for (Tcl_Size i = 0; i + 1 < count; i += 2) {
      Tcl_DictObjPut(nullptr, remote.get(), items[i], items[i + 1]);
    }
    // Why the last read failed on the network, when it did: what a reader
    // channel over this archive, which says only EIO, could not tell.
    PakvolPut(remote.get(), "failure",
              pages->failure.reason == PAKVOL_REASON_HTTP ? Pakvol_FailureCode(&pages->failure)
                                                          : Tcl_NewObj());
    PakvolPut(d, "remote", remote.get());
  }
  Tcl_SetObjResult(interp, d);
  return TCL_OK;
}

// pageinfo index: a dict of the page's stored size, record method (-1 for
// an empty page), file offset and digest as 32 upper-case hex digits.
int PakvolPagesCmdPageinfo(Tcl_Interp* interp, Pakvol_Pages* pages, Tcl_Obj* indexObj) {
  int index = 0;
  if (Tcl_GetIntFromObj(interp, indexObj, &index) != TCL_OK) return TCL_ERROR;
  Pakvol_PageInfo info;
  if (!Pakvol_PagesPageInfo(pages, index, &info)) {
    return Pakvol_FailureReport(interp, &pages->failure, "Unable to retrieve page information");
  }
  static const char kHex[] = "0123456789ABCDEF";
  char digest[33];
  for (int i = 0; i < 16; i++) {
    digest[2 * i] = kHex[info.digest[i] >> 4];
    digest[2 * i + 1] = kHex[info.digest[i] & 15];
  }
  digest[32] = 0;
  ObjRef dict(Tcl_NewDictObj());
  PakvolPut(dict.get(), "size", Tcl_NewIntObj(info.storedSize));
  PakvolPut(dict.get(), "method", Tcl_NewIntObj(info.method));
  PakvolPut(dict.get(), "offset", Tcl_NewWideIntObj(info.offset));
  PakvolPut(dict.get(), "digest", Tcl_NewStringObj(digest, 32));
  PakvolPut(dict.get(), "digestkind",
            Tcl_NewStringObj(kHashKinds[PakvolIsCrc32Digest(info.digest) ? 1 : 0], -1));
  PakvolPut(dict.get(), "methodname",
            Tcl_NewStringObj(info.method < 0 ? "" : PakvolMethodName(info.method), -1));
  Tcl_SetObjResult(interp, dict.get());
  return TCL_OK;
}

int PakvolPagesDispatch(Tcl_Interp* interp, Pakvol_Pages* pages, int which, int objc,
                        Tcl_Obj* const objv[]) {
  switch (which) {
    case kCmdAdd: return PakvolPagesCmdAdd(interp, pages, objv[2]);
    case kCmdAside: return PakvolPagesCmdAside(interp, pages, objv[2]);
    case kCmdGet: return PakvolPagesCmdGet(interp, pages, objv[2]);
    case kCmdGethead:
    case kCmdGetheadmd5:
    case kCmdGettail:
    case kCmdGettailmd5: return PakvolPagesCmdHeadTail(interp, pages, which);
    case kCmdHash: return PakvolPagesCmdHash(interp, pages, objv[2]);
    case kCmdIndex: return PakvolPagesCmdIndex(interp, pages, objc, objv);
    case kCmdLength: Tcl_SetObjResult(interp, Tcl_NewIntObj(pages->pageCount)); return TCL_OK;
    case kCmdDataoffset:
      Tcl_SetObjResult(interp, Tcl_NewWideIntObj(pages->dataOffset));
      return TCL_OK;
    case kCmdClose: return PakvolPagesCmdClose(interp, pages);
    case kCmdDelete: return PakvolPagesCmdDelete(interp, pages, objv[0]);
    case kCmdCachesize: return PakvolPagesCmdCachesize(interp, pages, objc, objv);
    case kCmdFilesize:
      // Queued pages count once their records are on file.
      Pakvol_PagesFlushPending(pages);
      Tcl_SetObjResult(interp, Tcl_NewWideIntObj(Pakvol_PagesRegionEnd(pages)));
      return TCL_OK;
    case kCmdCommit: return PakvolPagesCmdEndChain(interp, pages, Pakvol_PagesCommit);
    case kCmdConfigure: return PakvolPagesCmdConfigure(interp, pages, objc, objv);
    case kCmdInfo: return PakvolPagesCmdInfo(interp, pages);
    case kCmdPageinfo: return PakvolPagesCmdPageinfo(interp, pages, objv[2]);
    case kCmdRollback: return PakvolPagesCmdEndChain(interp, pages, Pakvol_PagesRollBack);
  }
  return TCL_OK;
}

}  // namespace

extern "C" {

static int PakvolPagesCmd(ClientData clientData, Tcl_Interp* interp, int objc,
                          Tcl_Obj* const objv[]) {
  if (objc < 2) {
    Tcl_WrongNumArgs(interp, 1, objv, "option ?args?");
    return TCL_ERROR;
  }
  int which = 0;
  // A prefix that chose one of the first fifteen still does (i: index).
  if (PakvolGetIndexKeepingPrefixes(interp, objv[1], kSubcommands, sizeof(PakvolSubcommand),
                                    kCmdCommit, "command", &which) != TCL_OK) {
    return TCL_ERROR;
  }
  const PakvolSubcommand& sub = kSubcommands[which];
  if (sub.usage != nullptr && (objc - 2 < sub.minArgs || objc - 2 > sub.maxArgs)) {
    Tcl_WrongNumArgs(interp, 2, objv, sub.usage);
    return TCL_ERROR;
  }
  // Any subcommand may run scripts (compression commands, a file system
  // written in Tcl) that delete this very handle: the object outlives it.
  Pakvol_Pages* pages = static_cast<Pakvol_Pages*>(clientData);
  Tcl_Preserve(pages);
  int code = PakvolPagesDispatch(interp, pages, which, objc, objv);
  Tcl_Release(pages);
  return code;
}

static void PakvolPagesDeleteProc(ClientData clientData) {
  Pakvol_PagesFini(static_cast<Pakvol_Pages*>(clientData));
}

// -remote ADDRESS: the remote source of a read-only open, into args; *name
// becomes the address as messages show it. -readwrite and -existing ask
// for what a remote archive cannot be, and -remoteoptions without -remote
// for nothing.
static int PakvolOpenRemoteArgs(Tcl_Interp* interp, Tcl_Obj* address,
                                const PakvolRemoteArgs& remote, Pakvol_PagesOptions* args,
                                ObjRef* name) {
  if (!remote.remote) return PakvolCmdError(interp, "-remoteoptions needs -remote");
  if (remote.readWrite || args->existing) {
    Tcl_SetObjResult(interp, Tcl_ObjPrintf("a remote archive is read-only: %s is refused",
                                           remote.readWrite ? "-readwrite" : "-existing"));
    Tcl_SetErrorCode(interp, "PAKVOL", "READONLY", nullptr);
    return TCL_ERROR;
  }
  Tcl_Obj* shown = nullptr;
  if (PakvolHttpOpenNamed(interp, address, remote.options, &args->source, &shown) != TCL_OK) {
    return TCL_ERROR;
  }
  *name = ObjRef(shown);
  args->readOnly = 1;
  return TCL_OK;
}

static int PakvolRegisterPagesObjectCmd(ClientData, Tcl_Interp* interp, int objc,
                                        Tcl_Obj* const objv[]) {
  int number = pagesHandleCounter.Next();
  if (objc < 2) return PakvolCreateWrongNumArgs(interp, objv);
  Pakvol_PagesOptions args;
  Pakvol_PagesOptionsInit(&args);
  int fileIndex = 0;
  PakvolRemoteArgs remote = {0, 0, nullptr};
  if (PakvolParseCreateArgs(interp, objc, objv, &args, &fileIndex, &remote) != TCL_OK) {
    return TCL_ERROR;
  }
  ObjRef named(objv[fileIndex]);
  if (remote.remote || remote.options != nullptr) {
    if (PakvolOpenRemoteArgs(interp, objv[fileIndex], remote, &args, &named) != TCL_OK) {
      return TCL_ERROR;
    }
  }
  PakvolOpenStatus status;
  Pakvol_Failure failure = PAKVOL_FAILURE_INIT;
  Pakvol_Pages* pages = PakvolPagesOpenStatus(interp, named.get(), &args, &status, &failure);
  if (pages == nullptr && args.source != nullptr && failure.reason == PAKVOL_REASON_HTTP) {
    return PakvolHttpReport(interp, "read", Tcl_GetString(named.get()), &failure);
  }
  if (pages == nullptr) return PakvolCreateError(interp, named.get(), status, &failure);
  char name[64];
  std::snprintf(name, sizeof(name), "::pakvol::pageshandle%d", number);
  Tcl_CreateObjCommand(interp, name, PakvolPagesCmd, pages, PakvolPagesDeleteProc);
  Tcl_SetObjResult(interp, Tcl_NewStringObj(name, -1));
  return TCL_OK;
}

// ::pakvol::md5 data: the MD5 of the bytes, as the pages' digests and
// getheadmd5 make it: 32 upper-case hexadecimal digits.
static int PakvolMd5Cmd(ClientData, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  if (objc != 2) {
    Tcl_WrongNumArgs(interp, 1, objv, "data");
    return TCL_ERROR;
  }
  if (PakvolCheckBytes(interp, objv[1]) != TCL_OK) return TCL_ERROR;
  Tcl_SetObjResult(interp, Pakvol_MD5FromObj(objv[1]));
  return TCL_OK;
}

int Pakvol_InitPagesCmd(Tcl_Interp* interp) {
  Tcl_CreateObjCommand(interp, "::pakvol::pages", PakvolRegisterPagesObjectCmd, nullptr, nullptr);
  Tcl_CreateObjCommand(interp, "::pakvol::md5", PakvolMd5Cmd, nullptr, nullptr);
  return TCL_OK;
}

Pakvol_Pages* Pakvol_PagesGetHandle(Tcl_Interp* interp, const char* name) {
  Tcl_CmdInfo info;
  if (!Tcl_GetCommandInfo(interp, name, &info) || info.objProc != PakvolPagesCmd) return nullptr;
  return static_cast<Pakvol_Pages*>(info.objClientData);
}

}  // extern "C"
