# Remote byte source benchmark: what reading an archive over HTTP costs in
# requests, bytes and time, with 0, 10 and 50 ms added to each request's
# round trip by the test relay, side by side with the same reads of the
# local file in the same run.
#
#   tclsh bench/remote.tcl BUILD_DIR ?sizeMiB? ?bigMiB?
#
# The archive (default 32 MiB) holds pages of 16 KiB of incompressible
# bytes, compression none, served by lighttpd on loopback behind
# tests/httpRelay.py. For each added round trip, a fresh source each time:
#   open+tables  open the source and read the trailer, the tables and the
#                index record (the region a pages store reads at open)
#   random 4K    500 reads of 4 KiB at random offsets (the same for all)
#   sequential   the whole archive in reads of 64 KiB
# Each line gives the requests, the bytes received and the time; the local
# line reads the file through a Tcl channel.
#
# Then an archive of files read through the pages store, as the tool and
# the mount read one (::pakvol::pages -remote, its index, reader channels):
# a real tree (/usr/include/linux, /usr/include/c++, /usr/share/tcltk) and
# one file of bigMiB (default 128) of incompressible bytes, packed with the
# tool. For each added round trip, against the local archive in the run:
#   open         the pages store's open: trailer, tables, index
#   1 small cold a fresh open, then one file of under 4 KiB
#   every file   a fresh open, then every file in the index's order
# with what the page records and tables of those reads amount to.
# Servers and files are removed at the end, also after an error.

if {[llength $argv] < 1} {
    puts stderr "usage: tclsh bench/remote.tcl BUILD_DIR ?sizeMiB? ?bigMiB?"
    exit 2
}
set auto_path [linsert $auto_path 0 [file normalize [lindex $argv 0]]]
package require vfs::pakvol::c
package require tcltest
source [file join [file dirname [file normalize [info script]]] .. tests httpSupport.tcl]
set sizeMiB [expr {[llength $argv] > 1 ? [lindex $argv 1] : 32}]
set bigMiB [expr {[llength $argv] > 2 ? [lindex $argv 2] : 128}]
set buildDir [file normalize [lindex $argv 0]]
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

# The stored bytes of the page records that the chunk lists use, each once.
proc recordBytes {pages chunkLists} {
    set seen [dict create]
    set total 0
    foreach chunks $chunkLists {
        foreach {page offset length} $chunks {
            if {![dict exists $seen $page]} {
                dict set seen $page 1
                incr total [dict get [$pages pageinfo $page] size]
            }
        }
    }
    return $total
}

# Reads every file of the chunk lists through reader channels.
proc readAll {pages chunkLists} {
    foreach chunks $chunkLists {
        set in [::pakvol::readerchannel $pages $chunks]
        fconfigure $in -translation binary
        while {[string length [read $in 1048576]]} {}
        close $in
    }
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

    # The archive of files.
    set tree [file join $dir tree]
    file mkdir $tree
    set parts {}
    foreach part {include/linux include/c++ share/tcltk} {
        if {[file isdirectory /usr/$part]} {
            file mkdir [file dirname [file join $tree $part]]
            file copy /usr/$part [file join $tree $part]
            lappend parts $part
        }
    }
    exec dd if=/dev/urandom of=[file join $tree big.bin] bs=1M count=$bigMiB 2>/dev/null
    lappend parts big.bin
    set files [file join $dir files.pkv]
    exec [info nameofexecutable] [file join $buildDir pakvol] create -q $files -C $tree {*}$parts
    file delete -force $tree
    set local [::pakvol::pages -readonly $files]
    set index [::pakvol::fsindex -wholenames [$local index]]
    set walk [$index walk]
    $index delete
    set entries {}
    set small {}
    set fileBytes 0
    foreach {depth kind name mtime fsize chunks} $walk {
        if {$kind ne "f"} continue
        lappend entries $chunks
        incr fileBytes $fsize
        if {$small eq "" && $fsize > 0 && $fsize < 4096} {set small $chunks}
    }
    set filesSize [file size $files]
    set filesTables [tablesLength $files]
    set smallNeed [recordBytes $local [list $small]]
    set allNeed [expr {[recordBytes $local $entries] + $filesTables}]
    puts "archive of files: [llength $entries] files, $fileBytes bytes, archive $filesSize bytes;\
        trailer+tables+index $filesTables bytes; one small file's records $smallNeed bytes;\
        every file's records and the tables $allNeed bytes"
    puts "local archive"
    $local delete
    set t [timed {set p [::pakvol::pages -readonly $files]}]
    line open - $filesTables $t
    set t [timed {readAll $p [list $small]}]
    line "1 small cold" - $smallNeed $t
    $p delete
    set p [::pakvol::pages -readonly $files]
    set t [timed {readAll $p $entries}]
    line "every file" - $allNeed $t
    $p delete
    foreach delay {0 10 50} {
        httpRelaySet $relay delay=$delay
        puts "remote archive of files, +$delay ms a request"
        set url http://127.0.0.1:$relay/files.pkv
        set t [timed {set p [::pakvol::pages -remote $url]}]
        set s0 [dict get [$p info] remote]
        line open [dict get $s0 requests] [dict get $s0 bytes] $t
        set t [timed {readAll $p [list $small]}]
        set s1 [dict get [$p info] remote]
        line "1 small cold" [expr {[dict get $s1 requests] - [dict get $s0 requests]}] \
            [expr {[dict get $s1 bytes] - [dict get $s0 bytes]}] $t
        $p delete
        set p [::pakvol::pages -remote $url]
        set s0 [dict get [$p info] remote]
        set t [timed {readAll $p $entries}]
        set s1 [dict get [$p info] remote]
        set bytes [dict get $s1 bytes]
        line "every file" [dict get $s1 requests] $bytes $t
        puts [format "  %-13s %.3f times the records and tables needed" "" \
                  [expr {double($bytes) / $allNeed}]]
        $p delete
    }
} finally {
    httpStopAll
}

