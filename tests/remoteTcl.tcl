# An interpreter in a process of its own, driven over a pipe by a test:
#   tclsh remoteTcl.tcl BUILD
# Loads vfs::pakvol from BUILD, then reads scripts from stdin, one a line in
# base64 (of its UTF-8), evaluates each at the global level and answers with
# one line, also in base64, of a list: 0 RESULT, or 1 MESSAGE ERRORCODE. Ends at the end of its
# input, through exit (so mounts are unmounted as at any exit).
lassign $argv build
set auto_path [linsert $auto_path 0 $build]
package require vfs::pakvol
fconfigure stdout -buffering line
while {[gets stdin line] >= 0} {
    set script [encoding convertfrom utf-8 [binary decode base64 $line]]
    if {[catch {uplevel #0 $script} result options]} {
        set answer [list 1 $result [dict get $options -errorcode]]
    } else {
        set answer [list 0 $result]
    }
    puts [binary encode base64 [encoding convertto utf-8 $answer]]
}
exit
