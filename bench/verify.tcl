# What checking pages against their digests costs a reader, measured side by
# side in one run on the peer benchmark's kind of tree and reads:
#
#   tclsh bench/verify.tcl BUILD_DIR ?fileCount? ?-keep?
#
# The tree: fileCount real files (default 3000) copied from /usr/share/tcltk,
# /usr/share/doc and /usr/include, plus the two largest readable files of 4
# to 24 MB below /usr/lib; packed once with the pakvol tool. It is then
# mounted read-only with -verify 1 (the default) and with -verify 0, in turn,
# a fresh mount for every round so that every page is decoded (and checked)
# anew, and read two ways: every file in full, and 2000 random 4 KiB reads,
# each opening a random file and seeking to a random offset in it. Each
# figure is the best of five rounds; the ratio is verified over unverified.

if {[llength $argv] < 1} {
    puts stderr "usage: tclsh bench/verify.tcl BUILD_DIR ?fileCount? ?-keep?"
    exit 2
}
set buildDir [file normalize [lindex $argv 0]]
set wanted 3000
if {[llength $argv] > 1 && [string is integer -strict [lindex $argv 1]]} {
    set wanted [lindex $argv 1]
}
set keep [expr {"-keep" in $argv}]
set auto_path [linsert $auto_path 0 $buildDir]
package require vfs::pakvol
source [file join [file dirname [info script]] benchlib.tcl]

set tool [file join $buildDir pakvol]
set rounds 5
set work [file join [expr {[info exists env(TMPDIR)] ? $env(TMPDIR) : "/tmp"}] pakvol-verify-[pid]]
set tree [file join $work tree]
file mkdir $tree
copyTree {/usr/share/tcltk /usr/share/doc /usr/include} $tree $wanted
set large {}
foreach path [exec find /usr/lib -type f -size +4M -size -24M -readable] {
    lappend large [list $path [file size $path]]
}
file mkdir $tree/big
foreach item [lrange [lsort -integer -decreasing -index 1 $large] 0 1] {
    file copy [lindex $item 0] $tree/big/[file tail [lindex $item 0]]
}
set archive [file join $work tree.pkv]
exec [info nameofexecutable] $tool create -q -C $tree $archive . 2>@1

set names {}
set sizes {}
foreach path [walk $tree] {
    lappend names [string range $path [string length $tree]+1 end]
    lappend sizes [file size $path]
}
# One fixed sequence of {name offset} for every round.
set plan {}
set x 4242
for {set i 0} {$i < 2000} {incr i} {
    set x [expr {($x * 1103515245 + 12345) & 0x7fffffff}]
    set k [expr {$x % [llength $names]}]
    set size [lindex $sizes $k]
    lappend plan [lindex $names $k] [expr {$size > 4096 ? $x % ($size - 4096) : 0}]
}

# Seconds of one round of `how` (full or random) on a fresh mount.
proc round {verify how} {
    set mnt [file join $::work mnt]
    vfs::pakvol::Mount $::archive $mnt -readonly -verify $verify
    set t0 [clock microseconds]
    if {$how eq "full"} {
        foreach name $::names {
            set f [open $mnt/$name rb]
            read $f
            close $f
        }
    } else {
        foreach {name offset} $::plan {
            set f [open $mnt/$name rb]
            seek $f $offset
            read $f 4096
            close $f
        }
    }
    set seconds [expr {([clock microseconds] - $t0) / 1e6}]
    vfs::pakvol::Unmount $mnt
    return $seconds
}

set total 0
foreach s $sizes {incr total $s}
puts "tree: [llength $names] files, [format %.1f [expr {$total / 1048576.0}]] MiB;\
    archive [format %.1f [expr {[file size $archive] / 1048576.0}]] MiB"
puts [format "%-28s %12s %12s %8s" read "-verify 1 s" "-verify 0 s" ratio]
foreach how {full random} label {"every file in full" "2000 random 4 KiB reads"} {
    set best {1 {} 0 {}}
    for {set r 0} {$r < $rounds} {incr r} {
        foreach verify {1 0} {
            set t [round $verify $how]
            if {[dict get $best $verify] eq "" || $t < [dict get $best $verify]} {
                dict set best $verify $t
            }
        }
    }
    puts [format "%-28s %12.3f %12.3f %8.2f" $label [dict get $best 1] [dict get $best 0] \
              [expr {[dict get $best 1] / [dict get $best 0]}]]
}
if {!$keep} {
    file delete -force $work
}
