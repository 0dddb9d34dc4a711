#!/usr/bin/env tclsh
package require vfs::pakvol
vfs::pakvol::Mount [info script] /app -readonly
source /app/main.tcl
