# How fast one thread makes MD5 digests, in MB/s, through ::pakvol::md5 of
# the build given: 64 KiB pages (the default page size) and one 64 MiB
# value, of pseudo-random bytes. Run it with two builds to compare them.
#
#   tclsh bench/md5.tcl BUILD_DIR ?BUILD_DIR...?
#
# Each figure is the best of five rounds.

if {[llength $argv] < 1} {
    puts stderr "usage: tclsh bench/md5.tcl BUILD_DIR ?BUILD_DIR...?"
    exit 2
}
set builds [lmap dir $argv {file normalize $dir}]

if {[info exists env(PAKVOL_MD5_CHILD)]} {
    set auto_path [linsert $auto_path 0 [lindex $builds 0]]
    package require vfs::pakvol::c
    expr {srand(1)}
    set big [binary format i* [lmap _ [lrepeat [expr {1 << 24}] 0] {expr {int(rand() * 4294967296) - 2147483648}}]]
    set page [string range $big 0 65535]
    proc best {script bytes} {
        set best {}
        for {set round 0} {$round < 5} {incr round} {
            set t [lindex [time {uplevel 1 $script}] 0]
            if {$best eq "" || $t < $best} {
                set best $t
            }
        }
        format %.0f [expr {$bytes / $best}]
    }
    set pages [best {for {set i 0} {$i < 1024} {incr i} {::pakvol::md5 $page}} [expr {1024 * 65536}]]
    set whole [best {::pakvol::md5 $big} [string length $big]]
    puts "$pages $whole"
    exit 0
}

puts [format "%-40s %12s %12s" build "64KiB MB/s" "64MiB MB/s"]
foreach build $builds {
    set env(PAKVOL_MD5_CHILD) 1
    lassign [exec [info nameofexecutable] [info script] $build] pages whole
    puts [format "%-40s %12s %12s" $build $pages $whole]
}
