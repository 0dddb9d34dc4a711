package require vfs::pakvol
vfs::pakvol::Mount [info nameofexecutable] /app -readonly
source /app/main.tcl
