# A mount that writes in a process of its own, for the commit and crash tests:
#   tclsh mountWriter.tcl BUILD ARCHIVE COUNT HOW ?mount option ...?
# Mounts ARCHIVE read-write (with the options given) and writes the files
# f1 .. fCOUNT (mountFile), printing "wrote k" after each; HOW after each:
#   none    nothing more
#   commit  vfs::pakvol::Commit, then "committed k"
# Then prints "done" and waits for a line on stdin before it exits (and so
# unmounts). A refused mount prints "error MESSAGE ERRORCODE" and exits 1.
lassign $argv build archive count how
set auto_path [linsert $auto_path 0 $build]
package require vfs::pakvol
source [file join [file dirname [info script]] sessionPages.tcl]
set mnt /pakvol-mountwriter-[pid]
if {[catch {vfs::pakvol::Mount $archive $mnt {*}[lrange $argv 4 end]} msg opt]} {
    puts [list error $msg [dict get $opt -errorcode]]
    exit 1
}
for {set k 1} {$k <= $count} {incr k} {
    set f [open $mnt/f$k wb]
    puts -nonewline $f [mountFile $k]
    close $f
    puts "wrote $k"
    if {$how eq "commit"} {
        vfs::pakvol::Commit $mnt
        puts "committed $k"
    }
    flush stdout
}
puts done
flush stdout
gets stdin
exit
