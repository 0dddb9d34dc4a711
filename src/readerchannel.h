// Reader channels: creation of "pakvolreader" channels and ::pakvol::readerchannel.
#ifndef PAKVOL_READERCHANNEL_H_
#define PAKVOL_READERCHANNEL_H_

#include <tcl.h>

extern "C" {

// Creates ::pakvol::readerchannel in interp. Returns TCL_OK.
int Pakvol_InitReaderchannelCmd(Tcl_Interp* interp);

}  // extern "C"

#endif  // PAKVOL_READERCHANNEL_H_
