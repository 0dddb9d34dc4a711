# A test filesystem on tclvfs whose files are real files in a backing folder,
# opened through reflected channels that can be told to fail:
#   faultfs::mount MOUNTPOINT BACKINGDIR
#   faultfs::arm ?-writebudget N? ?-failread K?
#       -writebudget N  the first N bytes written (over all channels) go
#                       through, then every write fails as on a full disk
#       -failread K     the K-th read call (counted from 1) fails, as a bad
#                       sector does; reads after it succeed again
#       -killafter K    the process kills itself with SIGKILL once its K-th
#                       write call (counted from 1) is on the backing file;
#                       with -torn 1, once only the first half of it is
#   faultfs::disarm
#   faultfs::counts    -> {writes W bytes B reads R sizes {S...}}: calls and
#                         bytes so far, and the length of each write call
package require vfs

namespace eval faultfs {
    variable backing {}
    variable chans
    array set chans {}
}

proc faultfs::mount {mountpoint backingDir} {
    variable backing $backingDir
    file mkdir $backingDir
    vfs::filesystem mount $mountpoint [list faultfs::handler]
}

proc faultfs::unmount {mountpoint} {
    vfs::filesystem unmount $mountpoint
}

proc faultfs::arm {args} {
    variable budget -1
    variable failRead 0
    variable writes 0
    variable bytes 0
    variable reads 0
    variable sizes {}
    variable killAfter 0
    variable torn 0
    foreach {opt value} $args {
        switch -- $opt {
            -writebudget {set budget $value}
            -killafter {set killAfter $value}
            -torn {set torn $value}
            -failread {set failRead $value}
            default {error "unknown option $opt"}
        }
    }
}

proc faultfs::disarm {} {arm}
faultfs::disarm

proc faultfs::counts {} {
    variable writes
    variable bytes
    variable reads
    variable sizes
    return [list writes $writes bytes $bytes reads $reads sizes $sizes]
}

proc faultfs::handler {cmd root relative actualpath args} {
    variable backing
    set real [file join $backing $relative]
    switch -- $cmd {
        stat {
            if {![file exists $real]} {vfs::filesystem posixerror $::vfs::posix(ENOENT)}
            file stat $real st
            return [array get st]
        }
        access {
            if {![file exists $real]} {vfs::filesystem posixerror $::vfs::posix(ENOENT)}
            return
        }
        open {
            lassign $args mode
            switch -- $mode {
                "" - r {set how r}
                w - w+ {set how {RDWR CREAT TRUNC}}
                default {set how {RDWR CREAT}}
            }
            if {$how eq "r" && ![file exists $real]} {
                vfs::filesystem posixerror $::vfs::posix(ENOENT)
            }
            set fd [open $real $how]
            fconfigure $fd -translation binary
            set c [chan create {read write} [list faultfs::channelOp]]
            variable chans
            set chans($c) $fd
            return [list $c]
        }
        matchindirectory {return {}}
        deletefile {
            if {![file exists $real]} {vfs::filesystem posixerror $::vfs::posix(ENOENT)}
            file delete $real
        }
        default {vfs::filesystem posixerror $::vfs::posix(EROFS)}
    }
}

proc faultfs::channelOp {sub c args} {
    variable chans
    switch -- $sub {
        initialize {return {initialize finalize watch read write seek}}
        finalize {close $chans($c); unset chans($c); return}
        watch {return}
        read {
            variable reads
            variable failRead
            incr reads
            if {$reads == $failRead} {error "EIO: read failed"}
            return [read $chans($c) [lindex $args 0]]
        }
        write {
            variable writes
            variable bytes
            variable budget
            variable sizes
            incr writes
            set data [lindex $args 0]
            set n [string length $data]
            lappend sizes $n
            if {$budget >= 0} {
                set room [expr {$budget - $bytes}]
                if {$room <= 0} {error "ENOSPC: no space left on device"}
                if {$n > $room} {
                    set data [string range $data 0 [expr {$room - 1}]]
                    set n $room
                }
            }
            variable killAfter
            variable torn
            if {$writes == $killAfter} {
                if {$torn} {set data [string range $data 0 [expr {$n / 2 - 1}]]}
                puts -nonewline $chans($c) $data
                flush $chans($c)
                exec kill -KILL [pid]
            }
            puts -nonewline $chans($c) $data
            flush $chans($c)
            incr bytes $n
            return $n
        }
        seek {
            lassign $args offset base
            seek $chans($c) $offset $base
            return [tell $chans($c)]
        }
    }
}
