# Remote byte source benchmark: what reading an archive over HTTP costs in
# requests, bytes and time, with 0, 10 and 50 ms added to each request's
# round trip by the test relay, side by side with the same reads of the
# local file in the same run.
#
#   tclsh bench/remote.tcl BUILD_DIR ?sizeMiB?
#
# The archive (default 32 MiB) holds pages of 16 KiB of incompressible
# bytes, compression none, served by lighttpd on loopback behind
# tests/httpRelay.py. For each added round trip, a fresh source each time:
#   open+tables  open the source and read the trailer, the tables and the
#                index record (the region a pages store reads at open)
#   random 4K    500 reads of 4 KiB at random offsets (the same for all)
#   sequential   the whole archive in reads of 64 KiB
# Each line gives the requests, the bytes received and the time; the local
# line reads the file through a Tcl channel. Servers and files are removed
# at the end, also after an error.

if {[llength $argv] < 1} {
    puts stderr "usage: tclsh bench/remote.tcl BUILD_DIR ?sizeMiB?"
    exit 2
}
set auto_path [linsert $auto_path 0 [file normalize [lindex $argv 0]]]
package require vfs::pakvol::c
package require tcltest
source [file join [file dirname [file normalize [info script]]] .. tests httpSupport.tcl]
set sizeMiB [expr {[llength $argv] > 1 ? [lindex $argv 1] : 32}]
set pageSize 16384
set randomReads 500

proc makeArchive {path} {
    set h [::pakvol::pages -compression none $path]
    set noise [open /dev/urandom rb]
    for {set i 0} {$i < $::sizeMiB * 1048576 / $::pageSize} {incr i} {
        $h add [read $noise $::pageSize]
    }
    close $noise
    $h close
    $h delete
}

# The length of the trailer, the tables and the index record at the end.
proc tablesLength {path} {
    set f [open $path rb]
    seek $f -16 end
    binary scan [read $f 16] II indexSize pageCount
    close $f
    expr {16 + $indexSize + 20 * $pageCount}
}

proc ms {micros} {format %.1f [expr {$micros / 1000.0}]}

# Runs `script` (which reads through `reader`, a command taking offset and
# count) and returns {elapsed-µs}.
proc timed {script} {
    set start [clock microseconds]
    uplevel 1 $script
    expr {[clock microseconds] - $start}
}

proc line {what requests bytes micros} {
    puts [format "  %-13s %6s requests %12s bytes %10s ms" $what $requests $bytes [ms $micros]]
}

try {
    set dir [httpScratchDir bench]
    set archive [file join $dir a.pkv]
    makeArchive $archive
    set size [file size $archive]
    set tables [tablesLength $archive]
    expr {srand(11)}
    set offsets {}
    for {set i 0} {$i < $randomReads} {incr i} {
        lappend offsets [expr {int(rand() * ($size - 4096))}]
    }
    set web [httpLighttpd $dir]
    set relay [httpRelay $web]
    puts "archive: $size bytes, [expr {$size / $pageSize}] pages; trailer+tables+index: $tables bytes"

    puts "local file"
    set f [open $archive rb]
    set t [timed {seek $f [expr {$size - $tables}]; read $f $tables}]
    line open+tables - $tables $t
    set t [timed {foreach o $offsets {seek $f $o; read $f 4096}}]
    line "random 4K" - [expr {4096 * $randomReads}] $t
    set t [timed {seek $f 0; while {[string length [read $f 65536]]} {}}]
    line sequential - $size $t
    close $f

    foreach delay {0 10 50} {
        httpRelaySet $relay delay=$delay
        puts "remote, +$delay ms a request"
        set url http://127.0.0.1:$relay/a.pkv
        set t [timed {
            set h [::pakvol::httpsource $url]
            $h read [expr {$size - $tables}] $tables
        }]
        line open+tables [dict get [$h stats] requests] [dict get [$h stats] bytes] $t
        $h close
        set h [::pakvol::httpsource $url]
        set s0 [$h stats]
        set t [timed {foreach o $offsets {$h read $o 4096}}]
        set s1 [$h stats]
        line "random 4K" [expr {[dict get $s1 requests] - [dict get $s0 requests]}] \
            [expr {[dict get $s1 bytes] - [dict get $s0 bytes]}] $t
        $h close
        set h [::pakvol::httpsource $url]
        set s0 [$h stats]
        set t [timed {for {set o 0} {$o < $size} {incr o 65536} {$h read $o 65536}}]
        set s1 [$h stats]
        line sequential [expr {[dict get $s1 requests] - [dict get $s0 requests]}] \
            [expr {[dict get $s1 bytes] - [dict get $s0 bytes]}] $t
        $h close
    }
} finally {
    httpStopAll
}
