# The measurements behind the mount driver's page size and cache defaults:
# archive size and the random-open reads of the peer benchmark (2000 reads
# of 4 KiB, each opening a random file of at least 8 KiB) for each page size
# and cache setting, side by side in one run, with the plain tree as the
# control.
#
#   tclsh bench/pagecache.tcl BUILD_DIR ?fileCount?
#
# The tree is the peer benchmark's files (fileCount copied from
# /usr/share/tcltk, /usr/share/doc and /usr/include; default 3000), in a
# temporary folder removed at the end. Every read figure is the best of
# three rounds on one mount, so it is the cost once the cache holds what it
# can; the first round is printed as well.

if {[llength $argv] < 1} {
    puts stderr "usage: tclsh bench/pagecache.tcl BUILD_DIR ?fileCount?"
    exit 2
}
set buildDir [file normalize [lindex $argv 0]]
set wanted [expr {[llength $argv] > 1 ? [lindex $argv 1] : 3000}]
set auto_path [linsert $auto_path 0 $buildDir]
package require vfs::pakvol
source [file join [file dirname [info script]] benchlib.tcl]

set tool [file join $buildDir pakvol]
set work [file join [expr {[info exists env(TMPDIR)] ? $env(TMPDIR) : "/tmp"}] pakvol-pagecache-[pid]]
set pageSizes {16384 65536 131072 262144}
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
    copyTree {/usr/share/tcltk /usr/share/doc /usr/include} $tree $wanted
    set files [lsort [walk $tree]]
    set skip [string length $tree/]
    set names [lmap p $files {string range $p $skip end}]
    set sizes [lmap p $files {file size $p}]
    set plan [randomPlan $names $sizes 2000]
    lassign [rounds {randomReads $tree $plan}] first best
    puts [format "plain tree: %d files, random reads %.3f s (first round %.3f s)" \
              [llength $names] $best $first]
    puts [format "%-9s %11s %9s %10s %9s %9s" "page size" "archive (B)" "cache" "bytecache" "best (s)" "first (s)"]
    set here [pwd]
    foreach pageSize $pageSizes {
        set archive [file join $work $pageSize.pkv]
        cd $work
        exec [info nameofexecutable] $tool create -q -pagesize $pageSize $archive tree
        cd $here
        foreach {cacheSize byteCache} $caches {
            set mnt [file join $work mnt]
            vfs::pakvol::Mount $archive $mnt -readonly -cachesize $cacheSize -bytecache $byteCache
            lassign [rounds {randomReads $mnt/tree $plan}] first best
            vfs::pakvol::Unmount $mnt
            puts [format "%-9d %11d %9d %10d %9.3f %9.3f" $pageSize [file size $archive] \
                      $cacheSize $byteCache $best $first]
        }
    }
} finally {
    file delete -force $work
}
