# Remote byte source benchmark: what reading an archive over HTTP costs in
# requests, bytes and time, with 0, 10 and 50 ms added to each request's
# round trip by the test relay, side by side with the same reads of the
# local file in the same run.
#
#   tclsh bench/remote.tcl BUILD_DIR ?sizeMiB? ?bigMiB? ?rounds? ?-option value ...?
#
#   -bandwidth LIST  the relay's link rates for the mount table, each a
#                    number of bytes a second with an optional suffix (KB,
#                    MB, GB: powers of 1000; Mbit, Gbit: bits, so 1Gbit is
#                    125MB) or 0 for none; default 0. The rate is the
#                    relay's link= one: all connections share it, as they
#                    share a network link. The mount table is made once for
#                    each rate; the tables before it run unthrottled.
#   -sections LIST   which of source, files and mount to run (default all)
#   -urloptions LIST the remote source's options for the mounts of the
#                    mount table (-connections 8, -cachesize ..., as the
#                    mount's -urloptions takes them); default none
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
#
# Last, for each -bandwidth, the same archive mounted (vfs::pakvol::Mount, read-only), the
# local file and the address side by side, `rounds` times (default 3),
# each row a fresh mount; medians with the spread (largest less smallest)
# of the times, requests and bytes as the relay counted them:
#   mount        mounting
#   1 small cold one file of under 4 KiB
#   every file   every file in the index's order
#   random 4K    300 reads of 4 KiB at random places of random files
#   package      package require of four tcllib packages stored in it, in
#                an interpreter whose auto_path is the mount's tcllib and
#                Tcl's own library
# and, for the 2x target, the relay's bandwidth (one GET of the whole
# archive at +10 ms, at that link rate) and the time the bytes of reading
# every file take at that bandwidth, against reading every file at +10 ms.
# Servers and files are removed at the end, also after an error.

proc usage {} {
    puts stderr "usage: tclsh bench/remote.tcl BUILD_DIR ?sizeMiB? ?bigMiB? ?rounds?\
        ?-bandwidth LIST? ?-sections LIST? ?-urloptions LIST?"
    exit 2
}
set bandwidthList 0
set sections {source files mount}
set urlOptions {}
set positional {}
for {set i 0} {$i < [llength $argv]} {incr i} {
    set word [lindex $argv $i]
    if {![string match -* $word]} {
        lappend positional $word
        continue
    }
    if {$i + 1 >= [llength $argv]} usage
    switch -- $word {
        -bandwidth {set bandwidthList [lindex $argv [incr i]]}
        -sections {set sections [lindex $argv [incr i]]}
        -urloptions {set urlOptions [lindex $argv [incr i]]}
        default usage
    }
}
set argv $positional
if {[llength $argv] < 1} usage

# A rate of the -bandwidth list in bytes a second: 125MB, 1Gbit, 0.
proc rate {text} {
    if {![regexp {^([0-9.]+)([KMG]?)(B|bit)?$} $text -> number prefix unit]} {
        puts stderr "bad rate \"$text\": must be a number with KB, MB, GB, Mbit or Gbit"
        exit 2
    }
    set scale [dict get {"" 1 K 1e3 M 1e6 G 1e9} $prefix]
    if {$unit eq "bit"} {set scale [expr {$scale / 8.0}]}
    expr {wide($number * $scale)}
}
set links [lmap text $bandwidthList {rate $text}]
set auto_path [linsert $auto_path 0 [file normalize [lindex $argv 0]]]
package require vfs::pakvol::c
package require vfs::pakvol
package require tcltest
source [file join [file dirname [file normalize [info script]]] .. tests httpSupport.tcl]
set sizeMiB [expr {[llength $argv] > 1 ? [lindex $argv 1] : 32}]
set bigMiB [expr {[llength $argv] > 2 ? [lindex $argv 2] : 128}]
set rounds [expr {[llength $argv] > 3 ? [lindex $argv 3] : 3}]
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

# The relay's counts: {requests bytes}.
proc relayCounts {relay} {
    regexp {requests (\d+) bytes (\d+)} [httpRelaySet $relay /stats] -> requests bytes
    list $requests $bytes
}

# The pages that the bytes [from, from + n) of a file with these chunks
# lie in.
proc pagesOf {chunks from n} {
    set pages {}
    set at 0
    foreach {page offset length} $chunks {
        if {$at < $from + $n && $at + $length > $from} {lappend pages $page}
        incr at $length
    }
    return $pages
}

proc median {values} {
    set sorted [lsort -real $values]
    lindex $sorted [expr {[llength $sorted] / 2}]
}

proc spread {values} {
    set sorted [lsort -real $values]
    expr {[lindex $sorted end] - [lindex $sorted 0]}
}

# Runs `script` at the caller's level with the archive `source` mounted
# read-only at a fresh mount point, which it finds in the variable mnt;
# returns {micros requests bytes} of the script (mounting included when
# `withMount`), counted by the relay (0 0 for a local archive).
proc mounted {source relay withMount script} {
    upvar 1 mnt mnt
    set mnt [file join $::dir mnt[incr ::mountCount]]
    set before [expr {$relay eq "" ? {0 0} : [relayCounts $relay]}]
    set start [clock microseconds]
    if {$relay eq ""} {
        vfs::pakvol::Mount $source $mnt -readonly
    } else {
        vfs::pakvol::Mount $source $mnt -readonly -urloptions $::urlOptions
    }
    if {!$withMount} {
        set micros [expr {[clock microseconds] - $start}]
        set before [expr {$relay eq "" ? {0 0} : [relayCounts $relay]}]
        set start [clock microseconds]
    }
    uplevel 1 $script
    set micros [expr {[clock microseconds] - $start}]
    set after [expr {$relay eq "" ? {0 0} : [relayCounts $relay]}]
    vfs::pakvol::Unmount $mnt
    list $micros [expr {[lindex $after 0] - [lindex $before 0]}] \
        [expr {[lindex $after 1] - [lindex $before 1]}]
}

# The mount table (see the head of this file).
proc mountTable {files walk relay tables allNeed link} {
    set pages [::pakvol::pages -readonly $files]
    set names {}
    set small ""
    set large {}
    set folders {}
    foreach {depth kind name mtime fsize chunks} $walk {
        set folders [lrange $folders 0 [expr {$depth - 2}]]
        if {$kind eq "d"} {lappend folders $name}
        if {$kind ne "f"} continue
        set name [file join {*}$folders $name]
        lappend names $name
        if {$small eq "" && $fsize > 0 && $fsize < 4096} {set small [list $name $chunks]}
        if {$fsize >= 4096} {lappend large [list $name $fsize $chunks]}
    }
    expr {srand(7)}
    set reads {}
    set needPages [dict create]
    for {set i 0} {$i < 300} {incr i} {
        lassign [lindex $large [expr {int(rand() * [llength $large])}]] name fsize chunks
        set at [expr {int(rand() * ($fsize - 4096 + 1))}]
        lappend reads $name $at
        foreach page [pagesOf $chunks $at 4096] {dict set needPages $page 1}
    }
    set smallNeed [recordBytes $pages [list [lindex $small 1]]]
    set randomNeed 0
    foreach page [dict keys $needPages] {incr randomNeed [dict get [$pages pageinfo $page] size]}
    $pages delete
    set tcllib [lindex [lsort [lsearch -all -inline -glob $names share/tcltk/tcllib*/pkgIndex.tcl]] 0]
    set tcllib [file dirname [file dirname $tcllib]]
    set packages {json uri base64 md5}
    set linkText [expr {$link ? [format "%.1f MB/s" [expr {$link / 1e6}]] : "none"}]
    if {[llength $::urlOptions]} {puts "the mounts' -urloptions: $::urlOptions"}
    puts "mounted, relay link rate $linkText, $::rounds rounds, medians (spread of\
        the times): each row's requests and bytes as the relay counted them, the time in ms"
    puts "  needed: tables $tables bytes; one small file's records $smallNeed;\
        the random reads' records $randomNeed; every file's records and tables $allNeed"
    set settings {local 0 10 50}
    set results [dict create]
    set bandwidths {}
    for {set round 0} {$round < $::rounds} {incr round} {
        foreach setting $settings {
            if {$setting eq "local"} {
                set source $files
                set counter ""
            } else {
                httpRelaySet $relay delay=$setting&link=$link
                set source http://127.0.0.1:$relay/files.pkv
                set counter $relay
            }
            dict lappend results $setting,mount [mounted $source $counter 1 {}]
            dict lappend results $setting,small [mounted $source $counter 0 {
                set f [open $mnt/[lindex $small 0] rb]
                read $f
                close $f
            }]
            dict lappend results $setting,every [mounted $source $counter 0 {
                foreach name $names {
                    set f [open $mnt/$name rb]
                    while {[string length [read $f 1048576]]} {}
                    close $f
                }
            }]
            dict lappend results $setting,random [mounted $source $counter 0 {
                foreach {name at} $reads {
                    set f [open $mnt/$name rb]
                    seek $f $at
                    read $f 4096
                    close $f
                }
            }]
            dict lappend results $setting,package [mounted $source $counter 0 {
                set child [interp create]
                $child eval [list set auto_path [list $mnt/$tcllib [info library]]]
                foreach package $packages {$child eval [list package require $package]}
                set where [$child eval {package ifneeded json [package provide json]}]
                interp delete $child
                if {[string first $mnt $where] < 0} {error "json came from elsewhere: $where"}
            }]
        }
        # The relay's bandwidth: one GET of the whole archive at +10 ms.
        httpRelaySet $relay delay=10&link=$link
        set start [clock microseconds]
        set got [exec curl -s -o /dev/null -w %{size_download} http://127.0.0.1:$relay/files.pkv]
        set micros [expr {[clock microseconds] - $start - 10000}]
        lappend bandwidths [expr {$got / ($micros / 1e6)}]
    }
    foreach {row what} {mount mount small "1 small cold" every "every file"
                        random "random 4K" package package} {
        set cells [format "  %-13s" $what]
        foreach setting $settings {
            set rows [dict get $results $setting,$row]
            set times [lmap r $rows {expr {[lindex $r 0] / 1000.0}}]
            set requests [median [lmap r $rows {lindex $r 1}]]
            set bytes [median [lmap r $rows {lindex $r 2}]]
            append cells [format " | %-5s %8.1f ms (%6.1f) %5d req %10d B" $setting \
                              [median $times] [spread $times] $requests $bytes]
        }
        puts $cells
    }
    set bandwidth [median $bandwidths]
    set every [dict get $results 10,every]
    set everyMs [median [lmap r $every {expr {[lindex $r 0] / 1000.0}}]]
    set everyBytes [median [lmap r $every {lindex $r 2}]]
    set transferMs [expr {$everyBytes / $bandwidth * 1000}]
    set randomBytes [median [lmap r [dict get $results 10,random] {lindex $r 2}]]
    set ratio [expr {$everyMs / $transferMs}]
    puts [format "  relay bandwidth %.1f MB/s (spread %.1f); every file at +10 ms %.1f ms,\
        its %d bytes at that bandwidth %.1f ms: %.2f times (the 2x target %s)" \
              [expr {$bandwidth / 1e6}] [expr {[spread $bandwidths] / 1e6}] $everyMs \
              $everyBytes $transferMs $ratio [expr {$ratio <= 2 ? "met" : "missed"}]]
    if {$link} {
        set ratio [expr {$everyMs / ($everyBytes / double($link) * 1000)}]
        puts [format "  at the link rate itself, %.1f MB/s, those bytes take %.1f ms: %.2f times\
            (the 2x target %s)" [expr {$link / 1e6}] [expr {$everyBytes / double($link) * 1000}] \
                  $ratio [expr {$ratio <= 2 ? "met" : "missed"}]]
    }
    puts [format "  bytes fetched against those needed: every file %.3f, random 4K %.3f" \
              [expr {double($everyBytes) / $allNeed}] [expr {double($randomBytes) / $randomNeed}]]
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
    if {"source" in $sections} {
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
    $local delete
    if {"files" in $sections} {
        puts "local archive"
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
    }

    if {"mount" in $sections} {
        foreach link $links {
            mountTable $files $walk $relay $filesTables $allNeed $link
        }
    }
} finally {
    httpStopAll
}

