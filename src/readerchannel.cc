// Creation of reader channels and the command ::pakvol::readerchannel.

#include "readerchannel.h"

#include <climits>
#include <cstdio>

#include "common.h"
#include "pagesCmd.h"

namespace {

// Numbers the channels of the process: incremented just before a channel is
// created, so the first one is pakvolreader1. Never reset.
PakvolHandleCounter pakvolChannelId;

// The largest chunk list whose instance block the allocator can still give
// in one piece (its size argument is 32 bits wide).
const int kMaxChunkIntegers =
    static_cast<int>((INT_MAX - sizeof(Pakvol_ReaderchannelInstData)) / sizeof(int));

int PakvolCreateReaderchannelCmd(ClientData, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  if (objc != 3) {
    Tcl_WrongNumArgs(interp, 1, objv, "pagesObject chunkList");
    return TCL_ERROR;
  }
  Pakvol_Pages* pages = Pakvol_PagesGetHandle(interp, Tcl_GetString(objv[1]));
  if (pages == nullptr) return PakvolCmdError(interp, "Unable to find pages object");
  Tcl_Channel channel = Pakvol_CreateReaderchannel(pages, objv[2], interp);
  if (channel == nullptr) return TCL_ERROR;
  Tcl_SetObjResult(interp, Tcl_NewStringObj(Tcl_GetChannelName(channel), -1));
  return TCL_OK;
}

}  // namespace

extern "C" {

int Pakvol_InitReaderchannelCmd(Tcl_Interp* interp) {
  Tcl_CreateObjCommand(interp, "::pakvol::readerchannel", PakvolCreateReaderchannelCmd, nullptr,
                       nullptr);
  return TCL_OK;
}

Tcl_Channel Pakvol_CreateReaderchannel(Pakvol_Pages* pages, Tcl_Obj* chunkList,
                                       Tcl_Interp* interp) {
  Tcl_Size listLength = 0;
  Tcl_Obj** elements = nullptr;
  if (Tcl_ListObjGetElements(interp, chunkList, &listLength, &elements) != TCL_OK) return nullptr;
  if (listLength % 3 != 0 || listLength > kMaxChunkIntegers) {
    if (interp != nullptr) PakvolCmdError(interp, "Invalid page-offset-size list length");
    return nullptr;
  }
  int count = static_cast<int>(listLength);
  Pakvol_ReaderchannelInstData* instance = Pakvol_CreateReaderchannelAlloc(pages, count);
  for (int i = 0; i < count; i++) {
    if (Tcl_GetIntFromObj(interp, elements[i], &instance->chunks[i]) != TCL_OK) {
      Pakvol_CreateReaderchannelFree(instance);
      return nullptr;
    }
  }
  // Each size is a signed 32-bit value; their sum needs 64 bits.
  for (int i = 2; i < count; i += 3) instance->fileSize += instance->chunks[i];
  if (Pakvol_CreateReaderchannelCreate(instance, interp) != 0) {
    Pakvol_CreateReaderchannelFree(instance);
    return nullptr;
  }
  return instance->channel;
}

Pakvol_ReaderchannelInstData* Pakvol_CreateReaderchannelAlloc(Pakvol_Pages* pages, int chunkCount) {
  return PakvolReaderchannelInstanceAlloc(pages, chunkCount);
}

void Pakvol_CreateReaderchannelFree(Pakvol_ReaderchannelInstData* instance) {
  PakvolReaderchannelInstanceFree(instance);
}

int Pakvol_CreateReaderchannelCreate(Pakvol_ReaderchannelInstData* instance, Tcl_Interp* interp) {
  // The name has room for any value.
  snprintf(instance->channelName, sizeof instance->channelName, "pakvolreader%d",
           pakvolChannelId.Next());
  instance->channel =
      Tcl_CreateChannel(&pakvolReaderChannel, instance->channelName, instance, TCL_READABLE);
  if (instance->channel == nullptr) return 1;
  Tcl_RegisterChannel(interp, instance->channel);
  // Outcomes not examined: both are generic options every channel has.
  Tcl_SetChannelOption(interp, instance->channel, "-buffering", "none");
  Tcl_SetChannelOption(interp, instance->channel, "-blocking", "0");
  return 0;
}

}  // extern "C"
