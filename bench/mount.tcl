# Benchmark of the mounted filesystem against the plain directory it was made
# from, on a tree of a few thousand real files.
#
#   tclsh bench/mount.tcl BUILD_DIR ?fileCount? ?-keep?
#
# The tree is copied from /usr/share/tcltk, /usr/share/doc and /usr/include
# (read-only sources) into a temporary folder, packed into an archive through
# a mount with file copy, and zipped with the zip tool. Then, each timed as the
# best of a few rounds:
#  - mounting (read-only) and unmounting the archive;
#  - listing the whole tree;
#  - reading every file in full, twice: in each tree's own listing order, and
#    in the plain directory's;
#  - random 4 KiB reads in the largest files;
# each as a ratio to the same work on the plain directory, with tclvfs's zip
# driver on the zip of the same tree for comparison; and the archive's size
# against the zip's.

if {[llength $argv] < 1} {
    puts stderr "usage: tclsh bench/mount.tcl BUILD_DIR ?fileCount? ?-keep?"
    exit 2
}
set buildDir [file normalize [lindex $argv 0]]
set wanted [expr {[llength $argv] > 1 ? [lindex $argv 1] : 4000}]
set keep [expr {"-keep" in $argv}]
set auto_path [linsert $auto_path 0 $buildDir]
package require vfs::pakvol
package require vfs::zip

set sources {/usr/share/tcltk /usr/share/doc /usr/include}
set rounds 3
set work [file join [expr {[info exists env(TMPDIR)] ? $env(TMPDIR) : "/tmp"}] pakvol-bench-[pid]]

source [file join [file dirname [info script]] benchlib.tcl]

proc readAll {files} {
    set bytes 0
    foreach path $files {
        set f [open $path rb]
        incr bytes [string length [read $f]]
        close $f
    }
    return $bytes
}

# The same offsets for every tree: a fixed sequence per file.
proc randomReads {files perFile} {
    set x 12345
    foreach path $files {
        set f [open $path rb]
        set size [file size $path]
        for {set i 0} {$i < $perFile} {incr i} {
            set x [expr {($x * 1103515245 + 12345) & 0x7fffffff}]
            seek $f [expr {$x % max(1, $size - 4096)}]
            read $f 4096
        }
        close $f
    }
}

# Best of the rounds, in milliseconds.
proc best {script} {
    set best {}
    for {set i 0} {$i < $::rounds} {incr i} {
        set t [lindex [time {uplevel 1 $script}] 0]
        if {$best eq "" || $t < $best} {
            set best $t
        }
    }
    return [expr {$best / 1000.0}]
}

proc rel {root paths} {
    set n [llength [file split $root]]
    lmap p $paths {file join {*}[lrange [file split $p] $n end]}
}

file mkdir $work
set tree [file join $work tree]
set count [copyTree $sources $tree $wanted]
set plainFiles [walk $tree]
set treeBytes 0
foreach path $plainFiles {
    incr treeBytes [file size $path]
}
set largest [lrange [lsort -decreasing -command {apply {{a b} {
    expr {[file size $a] - [file size $b]}}}} $plainFiles] 0 19]
set largest [rel $tree $largest]

set archive [file join $work tree.pkv]
set mnt [file join $work mnt]
set packTime [lindex [time {
    vfs::pakvol::Mount $archive $mnt
    foreach item [glob -directory $tree *] {
        file copy $item [file join $mnt [file tail $item]]
    }
    vfs::pakvol::Unmount $mnt
}] 0]

set zipFile [file join $work tree.zip]
set here [pwd]
cd $tree
set zipTime [lindex [time {exec zip -q -r $zipFile .}] 0]
cd $here

# The work, on a tree rooted at $root. Every file is read twice over: in the
# order in which the tree itself lists them, and in the order given (the
# plain directory's), since how reads follow the packing order matters.
proc measure {root files largest} {
    set list [best {walk $root}]
    set ownOrder [walk $root]
    set own [best {readAll $ownOrder}]
    set all [best {readAll $files}]
    set random [best {randomReads [lmap p $largest {file join $root $p}] 200}]
    list $list $own $all $random
}

set relFiles [rel $tree $plainFiles]
lassign [measure $tree $plainFiles $largest] plainList plainOwn plainAll plainRandom

set mountTime [best {vfs::pakvol::Mount $archive $mnt -readonly; vfs::pakvol::Unmount $mnt}]
vfs::pakvol::Mount $archive $mnt -readonly
set pakFiles [lmap p $relFiles {file join $mnt $p}]
if {[readAll $pakFiles] != $treeBytes} {
    puts stderr "the mounted archive does not give back the tree's bytes"
    exit 1
}
lassign [measure $mnt $pakFiles $largest] pakList pakOwn pakAll pakRandom
vfs::pakvol::Unmount $mnt

set zmnt [file join $work zmnt]
set zipMount [best {vfs::zip::Mount $zipFile $zmnt; vfs::unmount $zmnt}]
vfs::zip::Mount $zipFile $zmnt
lassign [measure $zmnt [lmap p $relFiles {file join $zmnt $p}] $largest] zipList zipOwn zipAll zipRandom
vfs::unmount $zmnt

proc ratio {a b} {format %.1f [expr {$a / $b}]}
puts "tree: $count files, [format %.1f [expr {$treeBytes / 1048576.0}]] MiB,\
      from [join $sources {, }]"
puts "pack through the mount: [format %.0f [expr {$packTime / 1000.0}]] ms\
      (zip tool: [format %.0f [expr {$zipTime / 1000.0}]] ms)"
puts ""
puts [format "%-34s %10s %10s %8s %10s %8s" work plain pakvol ratio zip ratio]
puts [format "%-34s %10s %10.1f %8s %10.1f %8s" "mount + unmount (ms)" - $mountTime - $zipMount -]
foreach {name plain pak zip} [list \
        "list the tree (ms)" $plainList $pakList $zipList \
        "read all, own listing order (ms)" $plainOwn $pakOwn $zipOwn \
        "read all, plain dir's order (ms)" $plainAll $pakAll $zipAll \
        "4 KiB random reads, 20x200 (ms)" $plainRandom $pakRandom $zipRandom] {
    puts [format "%-34s %10.1f %10.1f %8s %10.1f %8s" $name $plain $pak \
              [ratio $pak $plain] $zip [ratio $zip $plain]]
}
puts ""
puts "size: tree [format %.1f [expr {$treeBytes / 1048576.0}]] MiB,\
      archive [format %.2f [expr {[file size $archive] / 1048576.0}]] MiB,\
      zip [format %.2f [expr {[file size $zipFile] / 1048576.0}]] MiB;\
      archive / zip = [format %.3f [expr {double([file size $archive]) / [file size $zipFile]}]]"

if {!$keep} {
    file delete -force $work
} else {
    puts "kept $work"
}
