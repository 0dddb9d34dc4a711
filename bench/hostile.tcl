# The hostile set: archives made to cost a reader time or memory, each read by
# the tool's commands and through a mount, with the time and peak resident
# size of every run. Not part of CI.
#
#   tclsh bench/hostile.tcl BUILD_DIR ?-only NAME,...? ?-timeout SEC? ?-keep?
#
# The archives (made with the core commands of the running build, so that
# two builds can be compared on the same bytes):
#   bomb      one page: a raw deflate stream of 1.9 MB that inflates to 1.9 GiB
#   deep      a directory chain 10,000 levels deep, a file at the bottom
#   deepfiles a chain 2,000 levels deep with a file at every level
#   million   1,000,000 files in 1,000 directories, all on one page
#   flipped   three files on stored pages, one byte of the second changed
# Every run has a timeout; one killed by it shows "timeout". Each row gives
# the command, its exit status, seconds and peak MiB (from /usr/bin/time).

if {[llength $argv] < 1} {
    puts stderr "usage: tclsh bench/hostile.tcl BUILD_DIR ?-only NAME,...? ?-timeout SEC? ?-keep?"
    exit 2
}
set buildDir [file normalize [lindex $argv 0]]
set only {}
set limit 120
set keep 0
for {set i 1} {$i < [llength $argv]} {incr i} {
    switch -- [lindex $argv $i] {
        -only {set only [split [lindex $argv [incr i]] ,]}
        -timeout {set limit [lindex $argv [incr i]]}
        -keep {set keep 1}
        default {puts stderr "unknown argument [lindex $argv $i]"; exit 2}
    }
}
set auto_path [linsert $auto_path 0 $buildDir]
package require vfs::pakvol::c
set tclsh [info nameofexecutable]
set tool [file join $buildDir pakvol]
set work [file join [expr {[info exists env(TMPDIR)] ? $env(TMPDIR) : "/tmp"}] pakvol-hostile-[pid]]
file mkdir $work

proc writeFile {path data} {
    set f [open $path wb]
    puts -nonewline $f $data
    close $f
}

# An archive of the given pages (compression as given) and index handle.
proc archive {name pages index {compression zlib}} {
    set path [file join $::work $name.pkv]
    set h [::pakvol::pages -compression $compression $path]
    foreach page $pages {$h add $page}
    $h index [$index export]
    $index delete
    $h close
    $h delete
    return $path
}

proc makeBomb {} {
    set z [zlib stream deflate -level 9]
    set block [string repeat \0 [expr {16 << 20}]]
    set payload {}
    for {set n 0} {$n < 118} {incr n} {
        $z put $block
        append payload [$z get]
    }
    $z put -finalize {}
    append payload [$z get]
    $z close
    set index [::pakvol::fsindex]
    $index set big 1500000000 [list 0 0 [expr {118 << 24}]]
    $index setmetadata pakvol.pagesize 262144
    set blob [$index export]
    $index delete
    # Written by hand: the store would not keep a record this large compressed.
    set record [binary format c 1]$payload
    set indexRecord \0$blob
    set path [file join $::work bomb.pkv]
    writeFile $path $record[string repeat \0 16][binary format I [string length $record]]$indexRecord[binary format IIc [string length $indexRecord] 1 1]PKV0002
    return $path
}

# The index export of a chain of directories "d", depth levels, with a file
# "f" (10 bytes of page 0) at the bottom and, when asked, at every level;
# written as bytes, since the index command would split each ever longer
# path anew.
proc makeDeep {depth filesAtEveryLevel} {
    set file [binary format c 1]f\0[binary format WI 1500000000 1][binary format III 0 0 10]
    set dirHead [binary format c 1]d\0[binary format WI 1500000000 -1]
    set inner [binary format I 1]$file
    for {set i 0} {$i < $depth} {incr i} {
        if {$filesAtEveryLevel} {
            set inner [binary format I 2]$dirHead$inner$file
        } else {
            set inner [binary format I 1]$dirHead$inner
        }
    }
    set blob PKV2.200$inner[binary format I 0]
    set index [::pakvol::fsindex $blob]
    archive deep$depth [list [string repeat x 10]] $index
}

proc makeMillion {} {
    set index [::pakvol::fsindex]
    for {set d 0} {$d < 1000} {incr d} {
        $index set dir$d 1500000000
        for {set f 0} {$f < 1000} {incr f} {
            $index set dir$d/file$f 1500000000 {0 0 1}
        }
    }
    archive million [list x] $index
}

proc makeFlipped {} {
    set index [::pakvol::fsindex]
    set pages {}
    foreach name {a b c} seed {1 2 3} {
        set data {}
        expr {srand($seed)}
        for {set i 0} {$i < 4096} {incr i} {append data [format %c [expr {int(rand() * 256)}]]}
        lappend pages $data
        $index set $name 1500000000 [list [expr {[llength $pages] - 1}] 0 4096]
    }
    set path [archive flipped $pages $index none]
    set f [open $path r+b]
    seek $f [expr {4097 + 100}]
    set byte [read $f 1]
    seek $f [expr {4097 + 100}]
    puts -nonewline $f [format %c [expr {[scan $byte %c] ^ 1}]]
    close $f
    return $path
}

# The script of a mount read: mount read-only and read every file, or only
# list the tree when asked (-list).
set mountScript [file join $work mountread.tcl]
writeFile $mountScript [string map [list @BUILD@ [list $buildDir]] {
    set auto_path [linsert $auto_path 0 @BUILD@]
    package require vfs::pakvol
    lassign $argv archive mode
    set mnt /pakvol-hostile-[pid]
    vfs::pakvol::Mount $archive $mnt -readonly
    set failed 0
    if {$mode ne "mountonly"} {
        set queue [list $mnt]
        while {[llength $queue]} {
            set queue [lassign $queue dir]
            foreach path [glob -nocomplain -directory $dir *] {
                if {[file isdirectory $path]} {
                    lappend queue $path
                } elseif {[catch {set f [open $path rb]; read $f; close $f}]} {
                    catch {close $f}
                    incr failed
                }
            }
        }
    }
    vfs::pakvol::Unmount $mnt
    puts "unreadable files: $failed"
    exit [expr {$failed ? 1 : 0}]
}]

# Runs one command; returns {status seconds peakMiB}.
proc measure {args} {
    set timeFile [file join $::work time]
    set out [file join $::work out]
    set t0 [clock milliseconds]
    set status 0
    if {[catch {exec timeout -s KILL $::limit /usr/bin/time -f %M -o $timeFile {*}$args \
                    >$out 2>@1} msg opts]} {
        set code [dict get $opts -errorcode]
        set status [expr {[lindex $code 0] eq "CHILDSTATUS" ? [lindex $code 2] : "?"}]
    }
    set seconds [expr {([clock milliseconds] - $t0) / 1000.0}]
    set peak ?
    if {![catch {open $timeFile} f]} {
        set text [read $f]
        close $f
        regexp {(\d+)\s*$} $text -> peak
        if {[regexp {signal (\d+)} $text -> sig]} {set status "signal $sig"}
    }
    if {$status == 137} {set status timeout}
    set first [exec head -c 150 $out]
    list $status [format %.2f $seconds] [expr {[string is integer -strict $peak] ? $peak / 1024 : $peak}] \
        [string map {\n " | "} $first]
}

set plans {
    bomb      {list info verify cat:big extract mount}
    deep      {list extract mount}
    deepfiles {list extract}
    million   {list mountonly}
    flipped   {cat:b extract mount}
}
puts [format "%-10s %-10s %8s %9s %9s  %s" archive command status seconds "peak MiB" output]
foreach {name commands} $plans {
    if {[llength $only] && $name ni $only} continue
    set path [switch $name {
        bomb {makeBomb}
        deep {makeDeep 10000 0}
        deepfiles {makeDeep 2000 1}
        million {makeMillion}
        flipped {makeFlipped}
    }]
    foreach command $commands {
        set box [file join $work box]
        exec rm -rf $box
        file mkdir $box
        lassign [split $command :] verb file
        switch $verb {
            mount - mountonly {set words [list $tclsh $mountScript $path $verb]}
            extract {set words [list $tclsh $tool extract -q $path -C $box]}
            cat {set words [list $tclsh $tool cat $path $file]}
            default {set words [list $tclsh $tool $verb $path]}
        }
        lassign [measure {*}$words] status seconds peak output
        puts [format "%-10s %-10s %8s %9s %9s  %s" $name $command $status $seconds $peak $output]
        exec rm -rf $box
    }
    file delete $path
}
if {!$keep} {
    exec rm -rf $work
}
