// The metadata rules of an archive: its format and its page sizes.

#include "archiveRules.h"

#include <cstdio>

#include "fsindexIO.h"

namespace {

// The value of a page-size item when it counts, else 0.
int PakvolRecordedSize(Pakvol_Fsindex* index, const char* key) {
  Tcl_Obj* value = Pakvol_FsindexGetMetadata(index, key);
  Tcl_WideInt size = 0;
  if (value == nullptr || Tcl_GetWideIntFromObj(nullptr, value, &size) != TCL_OK) return 0;
  return size >= 1 && size <= PAKVOL_PAGESIZE_MAX ? static_cast<int>(size) : 0;
}

// Whether `text` is a decimal integer too large for a wide integer: digits
// between optional blanks, an optional plus sign first.
bool PakvolAllDigits(const char* text) {
  while (*text == ' ' || *text == '\t') text++;
  if (*text == '+') text++;
  if (*text < '0' || *text > '9') return false;
  while (*text >= '0' && *text <= '9') text++;
  while (*text == ' ' || *text == '\t') text++;
  return *text == '\0';
}

}  // namespace

extern "C" {

int Pakvol_ArchiveCheck(Pakvol_Pages* pages, Pakvol_Fsindex* index, Pakvol_ArchiveFacts* facts,
                        Pakvol_Failure* failure) {
  facts->format = 1;
  facts->refusal[0] = '\0';
  facts->pageSize = PakvolRecordedSize(index, "pakvol.pagesize");
  facts->recordedMax = PakvolRecordedSize(index, "pakvol.maxpagesize");
  if (facts->recordedMax == 0) facts->recordedMax = facts->pageSize;
  facts->largestPage = facts->recordedMax;
  if (facts->largestPage == 0 && pages != nullptr && pages->pageCount > 0) {
    facts->largestPage = pages->compr.maxPageSize;
  }
  Tcl_Obj* value = Pakvol_FsindexGetMetadata(index, "pakvol.format");
  if (value == nullptr) return 1;
  Tcl_WideInt format = 0;
  const char* detail = nullptr;
  if (Tcl_GetWideIntFromObj(nullptr, value, &format) != TCL_OK) {
    detail = PakvolAllDigits(Tcl_GetString(value)) ? "a later format" : "not a format number";
  } else if (format > PAKVOL_FORMAT_VERSION) {
    detail = "a later format";
  } else {
    facts->format = static_cast<int>(format < 0 ? 0 : format);
    return 1;
  }
  Tcl_Size length = 0;
  const char* text = Tcl_GetStringFromObj(value, &length);
  std::snprintf(facts->refusal, sizeof facts->refusal,
                "pakvol archive of format %.*s, which this driver (format %d) cannot read",
                static_cast<int>(length > 64 ? 64 : length), text, PAKVOL_FORMAT_VERSION);
  Pakvol_FailureSetDetail(failure, PAKVOL_REASON_FORMAT, detail);
  return 0;
}

}  // extern "C"
