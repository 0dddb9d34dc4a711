# The measurements behind the mount driver's page size and cache defaults:
# archive size and the random-open reads of the peer benchmark (2000 reads
# of 4 KiB, each opening a random file of at least 8 KiB) for each page size
# and cache setting, side by side in one run, with the plain tree as the
# control.
#
#   tclsh bench/pagecache.tcl BUILD_DIR ?fileCount? ?-copies K?
#
# The tree is the peer benchmark's files (fileCount copied from
# /usr/share/tcltk, /usr/share/doc and /usr/include; default 3000), in a
# temporary folder removed at the end. With -copies, the tree holds K copies
# of those files (copyI/...), each file of copy I beginning with a line of
# its own (of a length of its own), so that no page of one copy is a page of another and the decoded
# tree is K times as large: larger than the cache, whatever it holds, from
# K = 4 or so. Every read figure is the best of three rounds on one mount,
# so it is the cost once the cache holds what it can; the first round (in
# which every page met is decoded and checked for the first time) is
# printed as well, and the microseconds per read of the best round.

if {[llength $argv] < 1} {
    puts stderr "usage: tclsh bench/pagecache.tcl BUILD_DIR ?fileCount?"
    exit 2
}
set buildDir [file normalize [lindex $argv 0]]
set wanted 3000
if {[string is integer -strict [lindex $argv 1]]} {
    set wanted [lindex $argv 1]
}
set copies 1
if {[set at [lsearch -exact $argv -copies]] > 0} {
    set copies [lindex $argv [expr {$at + 1}]]
}
set auto_path [linsert $auto_path 0 $buildDir]
package require vfs::pakvol
source [file join [file dirname [info script]] benchlib.tcl]

set tool [file join $buildDir pakvol]
set work [file join [expr {[info exists env(TMPDIR)] ? $env(TMPDIR) : "/tmp"}] pakvol-pagecache-[pid]]
set pageSizes {16384 32768 65536 131072 262144}
# Each: -cachesize, -bytecache.
set caches {64 0 256 16777216 256 33554432 256 67108864}

proc randomReads {root plan} {
    foreach {name offset} $plan {
        set f [open $root/$name rb]
        seek $f $offset
        read $f 4096
        close $f
    }
}

# First round and best of three, in seconds.
proc rounds {script} {
    set all {}
    for {set i 0} {$i < 3} {incr i} {
        lappend all [expr {[lindex [uplevel 1 [list time $script]] 0] / 1e6}]
    }
    list [lindex $all 0] [tcl::mathfunc::min {*}$all]
}

file mkdir $work
try {
    set tree [file join $work tree]
    if {$copies == 1} {
        copyTree {/usr/share/tcltk /usr/share/doc /usr/include} $tree $wanted
    } else {
        set one [file join $work one]
        copyTree {/usr/share/tcltk /usr/share/doc /usr/include} $one $wanted
        set skipOne [string length $one/]
        foreach path [walk $one] {
            set data [readFile $path]
            for {set i 0} {$i < $copies} {incr i} {
                set to [file join $tree copy$i [string range $path $skipOne end]]
                file mkdir [file dirname $to]
                set f [open $to wb]
                # Of a length of its own: the pages of a large file shift.
                puts -nonewline $f "copy $i[string repeat . $i] of [file tail $path]\n$data"
                close $f
            }
        }
        file delete -force $one
    }
    set files [lsort [walk $tree]]
    set skip [string length $tree/]
    set names [lmap p $files {string range $p $skip end}]
    set sizes [lmap p $files {file size $p}]
    set plan [randomPlan $names $sizes 2000]
    lassign [rounds {randomReads $tree $plan}] first best
    set bytes 0
    foreach size $sizes {incr bytes $size}
    puts [format "plain tree: %d files, %.1f MiB, random reads %.3f s, %.1f us a read (first round %.3f s)" \
              [llength $names] [expr {$bytes / 1048576.0}] $best [expr {$best * 1e6 / 2000}] $first]
    puts [format "%-9s %11s %9s %10s %9s %9s %9s %7s" "page size" "archive (B)" "cache" "bytecache" \
              "best (s)" "first (s)" "us/read" "plain/"]
    set plainBest $best
    set here [pwd]
    foreach pageSize $pageSizes {
        set archive [file join $work $pageSize.pkv]
        cd $work
        set packed [lindex [time {
            exec [info nameofexecutable] $tool create -q -pagesize $pageSize $archive tree
        }] 0]
        cd $here
        foreach {cacheSize byteCache} $caches {
            set mnt [file join $work mnt]
            vfs::pakvol::Mount $archive $mnt -readonly -cachesize $cacheSize -bytecache $byteCache
            lassign [rounds {randomReads $mnt/tree $plan}] first best
            vfs::pakvol::Unmount $mnt
            puts [format "%-9d %11d %9d %10d %9.3f %9.3f %9.1f %6.2fx" $pageSize \
                      [file size $archive] $cacheSize $byteCache $best $first \
                      [expr {$best * 1e6 / 2000}] [expr {$plainBest / $best}]]
        }
        # Reading every file once in the tree's order, with the driver's
        # defaults, against the plain tree, and the time the tool took to pack.
        set mnt [file join $work mnt]
        vfs::pakvol::Mount $archive $mnt -readonly
        set all [expr {[lindex [time {readAllFs $mnt/tree $names}] 0] / 1e6}]
        vfs::pakvol::Unmount $mnt
        set plainAll [expr {[lindex [time {readAllFs $tree $names}] 0] / 1e6}]
        puts [format "%-9d read every file %.3f s (plain tree %.3f s: %.2fx), packed in %.2f s" \
                  $pageSize $all $plainAll [expr {$plainAll / $all}] [expr {$packed / 1e6}]]
    }
} finally {
    file delete -force $work
}
