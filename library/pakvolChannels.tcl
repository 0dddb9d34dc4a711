# vfs::pakvol -- write channels: files opened for writing are memory channels
# whose content is stored at close. Part of the package vfs::pakvol, sourced
# after pakvol.tcl.

# Writers of a deleted file (or of files below a removed directory, with a
# prefix ending in /) store nothing at close, as a deleted file stays deleted.
proc ::vfs::pakvol::OrphanWriters {id path} {
    variable mem
    foreach key [array names mem *,id] {
        set token [string range $key 0 end-3]
        if {$mem($key) == $id && $mem($token,store)
                && ($mem($token,path) eq $path
                    || ([string index $path end] eq "/"
                        && [string first $path $mem($token,path)] == 0))} {
            set mem($token,orphan) 1
        }
    }
}

# ---------------------------------------------------------------------------
# Memory channels: files opened for writing (stored at close), and files that
# lie partly in the shared buffer (read from a copy of their bytes).
# ---------------------------------------------------------------------------

proc ::vfs::pakvol::MemChan {id path access data store} {
    variable mem
    variable memSeq
    set token m[incr memSeq]
    array set mem [list $token,buf $data $token,pos 0 $token,id $id \
                       $token,path $path $token,store $store $token,orphan 0 \
                       $token,detached 0 \
                       $token,timer {} $token,events {}]
    set chan [chan create $access [list ::vfs::pakvol::MemHandler $token]]
    set mem($token,channel) $chan
    upvar #0 ::vfs::pakvol::mount$id M
    set M(chan,$chan) memory
    return $chan
}

# A channel left open after its mount ended stores nothing when closed.
proc ::vfs::pakvol::DisownMemChan {chan} {
    variable mem
    foreach key [array names mem *,channel] {
        if {$mem($key) eq $chan} {
            set mem([string range $key 0 end-8],detached) 1
        }
    }
}

proc ::vfs::pakvol::MemHandler {token op chan args} {
    variable mem
    switch -exact -- $op {
        initialize {
            return {initialize finalize watch read write seek}
        }
        read {
            set pos $mem($token,pos)
            set bytes [string range $mem($token,buf) $pos [expr {$pos + [lindex $args 0] - 1}]]
            incr mem($token,pos) [string length $bytes]
            return $bytes
        }
        write {
            MemWrite $token [lindex $args 0]
        }
        seek {
            lassign $args offset base
            switch -exact -- $base {
                current {incr offset $mem($token,pos)}
                end {incr offset [string length $mem($token,buf)]}
            }
            if {$offset < 0} {
                return -code error "invalid argument"
            }
            return [set mem($token,pos) $offset]
        }
        watch {
            set mem($token,events) [lindex $args 0]
            MemNotify $token
        }
        finalize {
            MemFinalize $token
        }
    }
}

proc ::vfs::pakvol::MemWrite {token data} {
    variable mem
    set pos $mem($token,pos)
    set length [string length $mem($token,buf)]
    set count [string length $data]
    if {$pos > $length} {
        # A write past the end fills the gap with zero bytes, as on disk.
        append mem($token,buf) [binary format x[expr {$pos - $length}]]
        set length $pos
    }
    if {$pos == $length} {
        append mem($token,buf) $data
    } else {
        set buf [string range $mem($token,buf) 0 [expr {$pos - 1}]]
        append buf $data [string range $mem($token,buf) [expr {$pos + $count}] end]
        set mem($token,buf) $buf
    }
    incr mem($token,pos) $count
    return $count
}

# Memory is always ready: while events are watched, they are posted every few
# milliseconds, as a file channel is always readable and writable.
proc ::vfs::pakvol::MemNotify {token} {
    variable mem
    after cancel $mem($token,timer)
    set mem($token,timer) {}
    if {[llength $mem($token,events)]} {
        set mem($token,timer) [after 5 [list ::vfs::pakvol::MemPost $token]]
    }
}

proc ::vfs::pakvol::MemPost {token} {
    variable mem
    if {![info exists mem($token,timer)]} {
        return
    }
    set mem($token,timer) {}
    set events $mem($token,events)
    # Posting may run handlers that close the channel; schedule first.
    MemNotify $token
    chan postevent $mem($token,channel) $events
}

proc ::vfs::pakvol::MemFinalize {token} {
    variable mem
    after cancel $mem($token,timer)
    set id $mem($token,id)
    upvar #0 ::vfs::pakvol::mount$id M
    set path $mem($token,path)
    set data $mem($token,buf)
    set store [expr {$mem($token,store) && !$mem($token,orphan)}]
    set detached $mem($token,detached)
    unset -nocomplain M(chan,$mem($token,channel))
    array unset mem $token,*
    if {$store && $detached} {
        return -code error "couldn't store \"$path\": its archive was\
            unmounted while the file was open"
    }
    if {$store} {
        Store $id $path $data
        if {$M(commit) eq "close"} {
            CommitMount $id
        }
    }
}

