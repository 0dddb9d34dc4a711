# What opening a remote archive with a large index costs: an archive whose
# index lists `files` files (default 1,000,000) of 14-byte names in 1,000
# folders, one chunk each, 16 files to a page, is made with the core
# (::pakvol::fsindex, ::pakvol::pages), served by lighttpd on loopback and
# opened with ::pakvol::pages -remote: with the default options, and with
# a memory cache (-cachesize) smaller than the index record. Prints the
# sizes of the index blob, its record and the tables, and for each open
# the requests, the bytes received and the time, against a local open of
# the same file. Servers and files are removed at the end, also after an
# error.
#
#   tclsh bench/remoteindex.tcl BUILD_DIR ?files?

if {[llength $argv] < 1} {
    puts stderr "usage: tclsh bench/remoteindex.tcl BUILD_DIR ?files?"
    exit 2
}
set auto_path [linsert $auto_path 0 [file normalize [lindex $argv 0]]]
package require vfs::pakvol::c
package require tcltest
source [file join [file dirname [file normalize [info script]]] .. tests httpSupport.tcl]
set files [expr {[llength $argv] > 1 ? [lindex $argv 1] : 1000000}]
set perPage 16

proc ms {micros} {format %.1f [expr {$micros / 1000.0}]}

try {
    set dir [httpScratchDir index]
    set archive [file join $dir big.pkv]
    set p [::pakvol::pages $archive]
    set pageCount [expr {($files + $perPage - 1) / $perPage}]
    for {set i 0} {$i < $pageCount} {incr i} {
        $p add [format "page %08d %s" $i [string repeat . 200]]
    }
    set index [::pakvol::fsindex]
    for {set d 0} {$d < 1000} {incr d} {$index set [format d%03d $d] 1700000000}
    for {set i 0} {$i < $files} {incr i} {
        # 14 bytes: "f" and ten digits and ".tx"
        $index set [format d%03d/f%010d.tx [expr {$i % 1000}] $i] 1700000000 \
            [list [expr {$i / $perPage}] [expr {($i % $perPage) * 12}] 12]
    }
    set blob [$index export]
    $index delete
    $p index $blob
    $p close
    set f [open $archive rb]
    seek $f -16 end
    binary scan [read $f 16] II recordSize count
    close $f
    puts [format "index of %d files: blob %d bytes, record %d bytes; tables of %d pages %d bytes;\
        archive %d bytes" $files [string length $blob] $recordSize $count [expr {20 * $count}] \
              [file size $archive]]
    set blobLength [string length $blob]
    unset blob
    set start [clock microseconds]
    set l [::pakvol::pages -readonly $archive]
    set micros [expr {[clock microseconds] - $start}]
    $l close
    puts [format "  %-36s %10s ms" "local open" [ms $micros]]
    set web [httpLighttpd $dir]
    foreach options {{} {-cachesize 1048576}} {
        set start [clock microseconds]
        set h [::pakvol::pages -remote -remoteoptions $options http://127.0.0.1:$web/big.pkv]
        set micros [expr {[clock microseconds] - $start}]
        set stats [dict get [$h info] remote]
        if {[string length [$h index]] != $blobLength} {error "the index read is not the one written"}
        $h close
        puts [format "  %-36s %10s ms %3d requests %10d bytes" "remote open, options {$options}" \
                  [ms $micros] [dict get $stats requests] [dict get $stats bytes]]
    }
} finally {
    httpStopAll
}
