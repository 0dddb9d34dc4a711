// Reader channels: creation of "pakvolreader" channels and the Tcl command
// ::pakvol::readerchannel pagesObject chunkList.
//
// A reader channel delivers one archived file: the concatenation, in list
// order, of the chunks of a chunk list (page, offset in the page's decoded
// bytes, size; three integers per chunk). Nothing is fetched at creation.
// The driver procedures and the instance record are readerchannelIO's.
#ifndef PAKVOL_READERCHANNEL_H_
#define PAKVOL_READERCHANNEL_H_

#include <tcl.h>

#include "pages.h"
#include "readerchannelIO.h"

extern "C" {

// Creates ::pakvol::readerchannel in interp. Returns TCL_OK.
int Pakvol_InitReaderchannelCmd(Tcl_Interp* interp);

// Builds an instance from `chunkList` and creates, registers (in interp, when
// given) and configures its channel. NULL on failure, with a message in interp
// when one is given; a failure on the chunk list uses no channel number.
Tcl_Channel Pakvol_CreateReaderchannel(Pakvol_Pages* pages, Tcl_Obj* chunkList, Tcl_Interp* interp);

// Allocates an instance with room for `chunkCount` chunk integers, registered
// as a user of `pages`, at position 0 on the first chunk. channelName and the
// chunk integers are left to the caller.
Pakvol_ReaderchannelInstData* Pakvol_CreateReaderchannelAlloc(Pakvol_Pages* pages, int chunkCount);

// Unregisters the instance from its pages object and frees it.
void Pakvol_CreateReaderchannelFree(Pakvol_ReaderchannelInstData* instance);

// Names the instance with the next channel number and creates, registers and
// configures its channel: 0 on success, 1 on failure.
int Pakvol_CreateReaderchannelCreate(Pakvol_ReaderchannelInstData* instance, Tcl_Interp* interp);

}  // extern "C"

#endif  // PAKVOL_READERCHANNEL_H_
