# A writer in a process of its own, for the crash and lock tests:
#   tclsh sessionWriter.tcl BUILD ARCHIVE ROUNDS ?option value ...?
# Opens ARCHIVE read-write and, for each round r from 1 to ROUNDS, adds the
# pages of round r (sessionPage), sets the index "round r" and commits; the
# last round ends with delete instead. Prints "committed r" after each.
#   -faultfs K,TORN   open the archive through the fault filesystem and die
#                     by SIGKILL at its K-th write call (0: never); prints
#                     "writes N" at the end
#   -snapshots 1      copy the file to ARCHIVE.rN after each commit
#   -wait 1           print "open" once the archive is open, then wait for a
#                     line on stdin before the first round
#   -dieafter N       die by SIGKILL right after the N-th add (0: never)
lassign $argv build archive rounds
set opts [dict merge {-faultfs {} -snapshots 0 -wait 0 -dieafter 0} [lrange $argv 3 end]]
set auto_path [linsert $auto_path 0 $build]
package require vfs::pakvol::c
source [file join [file dirname [info script]] sessionPages.tcl]

set path $archive
if {[dict get $opts -faultfs] ne ""} {
    source [file join [file dirname [info script]] faultfs.tcl]
    lassign [split [dict get $opts -faultfs] ,] kill torn
    set mnt /pakvol-faultfs-[pid]
    faultfs::mount $mnt [file dirname $archive]
    faultfs::arm -killafter $kill -torn $torn
    set path $mnt/[file tail $archive]
}
if {[catch {::pakvol::pages -compression none $path} h]} {
    puts "error [list $h $::errorCode]"
    exit 1
}
if {[dict get $opts -wait]} {
    puts open
    flush stdout
    gets stdin
}
set adds 0
for {set r 1} {$r <= $rounds} {incr r} {
    foreach page [sessionPages $r] {
        $h add $page
        if {[incr adds] == [dict get $opts -dieafter]} {exec kill -KILL [pid]}
    }
    $h index "round $r"
    if {$r < $rounds} {$h commit} else {$h delete}
    if {[dict get $opts -snapshots]} {file copy -force $archive $archive.r$r}
    puts "committed $r"
    flush stdout
}
if {[dict get $opts -faultfs] ne ""} {puts "writes [dict get [faultfs::counts] writes]"}
