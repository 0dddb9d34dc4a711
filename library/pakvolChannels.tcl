# vfs::pakvol -- open files and the channels on them. Part of the package
# vfs::pakvol, sourced after pakvol.tcl.
#
# A file opened for writing (or one whose data lies partly in the shared
# buffer) becomes an open file, a "node", shared by every channel opened on
# its path until the last one closes, as an inode is on disk. A node holds
# its committed chunk list and one page of the file in memory, the buffer
# page: writes change that page, and a page is stored as soon as a write
# fills it, or when a write or a read moves to another page; so memory is a
# page or two per open file, whatever the file's size. Its state lives in the
# mount's array M:
#   open,$path -> node number of the open file at path
#   nodes            the numbers of the open files (a dict, values 1)
#   node,$n,path     its path, "" once deleted (it is then stored nowhere)
#   node,$n,chunks   committed chunks, covering bytes [0, csize)
#   node,$n,starts   the offset in the file where each chunk starts
#   node,$n,csize    bytes the chunks cover
#   node,$n,size     the file's size; bytes past csize not in the buffer page
#                    are zeros
#   node,$n,bpage, node,$n,buf, node,$n,bdirty   the buffer page (-1: none)
#   node,$n,bfrom    where in the buffer page the first byte written since it
#                    was loaded lies: the bytes before it are the chunks'
#   node,$n,rpage, node,$n,rbuf                  the last page read
#   node,$n,refs     channels open on it
#   node,$n,changed  whether it must be stored when the last channel closes
#   node,$n,mtime
# Page k of a file is its bytes [k * pagesize, (k + 1) * pagesize), whatever
# the chunks that hold them. Readers of a file that no one writes get the
# core's reader channel instead.
#
# Per channel, in mem: "$token,field" -> id, node, pos, append, channel,
# timer, events, detached (its mount ended while it stayed open).

# ---------------------------------------------------------------------------
# Nodes
# ---------------------------------------------------------------------------

# The node of the file at path (index entry given), made when none is open.
proc ::vfs::pakvol::NodeFor {id path entry} {
    upvar #0 ::vfs::pakvol::mount$id M
    if {[info exists M(open,$path)]} {
        return $M(open,$path)
    }
    set n [incr M(nodeSeq)]
    set chunks [lindex $entry 2]
    set M(node,$n,path) $path
    set M(node,$n,chunks) $chunks
    set M(node,$n,starts) [ChunkStarts $chunks]
    set M(node,$n,csize) [lindex $entry 1]
    set M(node,$n,size) [lindex $entry 1]
    set M(node,$n,bpage) -1
    set M(node,$n,buf) {}
    set M(node,$n,bdirty) 0
    set M(node,$n,bfrom) 0
    set M(node,$n,rpage) -1
    set M(node,$n,rbuf) {}
    set M(node,$n,refs) 0
    set M(node,$n,changed) 0
    set M(node,$n,mtime) [lindex $entry 0]
    set M(open,$path) $n
    dict set M(nodes) $n 1
    return $n
}

namespace eval ::vfs::pakvol {
    # The fields of a node (see the top of this file).
    variable nodeFields {
        path chunks starts csize size bpage buf bdirty bfrom rpage rbuf refs changed mtime
    }
    # A page of a file that its appends left in more chunks than this is
    # stored whole again when it is next stored, so that reading it (and
    # appending to it) never has to gather more pieces than that.
    variable appendChunks 32
}

proc ::vfs::pakvol::ChunkStarts {chunks} {
    set starts {}
    set at 0
    foreach {page offset size} $chunks {
        lappend starts $at
        incr at $size
    }
    return $starts
}

# The bytes [from, to) of the committed chunks, to - from at most a page.
proc ::vfs::pakvol::CommittedBytes {id n from to} {
    upvar #0 ::vfs::pakvol::mount$id M
    set bytes {}
    if {$from >= $to} {
        return $bytes
    }
    set i [lsearch -sorted -integer -bisect $M(node,$n,starts) $from]
    set chunks $M(node,$n,chunks)
    set at [lindex $M(node,$n,starts) $i]
    for {set j [expr {$i * 3}]} {$at < $to && $j < [llength $chunks]} {incr j 3} {
        lassign [lrange $chunks $j [expr {$j + 2}]] page offset size
        set lo [expr {max($from, $at) - $at}]
        set hi [expr {min($to, $at + $size) - $at}]
        if {$hi > $lo} {
            if {[catch {ChunkBytes $id $page [expr {$offset + $lo}] [expr {$hi - $lo}]} piece]} {
                Posix EIO
            }
            append bytes $piece
        }
        incr at $size
    }
    return $bytes
}

# The bytes of page k as the file holds them now.
proc ::vfs::pakvol::NodePage {id n k} {
    upvar #0 ::vfs::pakvol::mount$id M
    if {$M(node,$n,bpage) == $k} {
        return $M(node,$n,buf)
    }
    if {$M(node,$n,rpage) == $k} {
        return $M(node,$n,rbuf)
    }
    set pageSize $M(pagesize)
    set from [expr {$k * $pageSize}]
    set to [expr {min($from + $pageSize, $M(node,$n,size))}]
    set bytes [CommittedBytes $id $n $from [expr {min($to, $M(node,$n,csize))}]]
    set gap [expr {$to - $from - [string length $bytes]}]
    if {$gap > 0} {
        append bytes [binary format x$gap]
    }
    set M(node,$n,rpage) $k
    set M(node,$n,rbuf) $bytes
    return $bytes
}

# Up to count bytes from pos, within one page; "" at the end of the file.
proc ::vfs::pakvol::NodeRead {id n pos count} {
    upvar #0 ::vfs::pakvol::mount$id M
    if {$pos >= $M(node,$n,size) || $count <= 0} {
        return {}
    }
    set pageSize $M(pagesize)
    set k [expr {$pos / $pageSize}]
    set bytes [NodePage $id $n $k]
    set offset [expr {$pos - $k * $pageSize}]
    string range $bytes $offset [expr {$offset + $count - 1}]
}

# Writes data at pos, a page at a time; returns the byte count.
proc ::vfs::pakvol::NodeWrite {id n pos data} {
    upvar #0 ::vfs::pakvol::mount$id M
    set pageSize $M(pagesize)
    set total [string length $data]
    set done 0
    while {$done < $total} {
        set k [expr {$pos / $pageSize}]
        set offset [expr {$pos - $k * $pageSize}]
        set count [expr {min($total - $done, $pageSize - $offset)}]
        UseBufferPage $id $n $k
        set length [string length $M(node,$n,buf)]
        if {min($offset, $length) < $M(node,$n,bfrom)} {
            set M(node,$n,bfrom) [expr {min($offset, $length)}]
        }
        if {$offset > $length} {
            # A write past the end fills the gap with zero bytes, as on disk.
            append M(node,$n,buf) [binary format x[expr {$offset - $length}]]
            set length $offset
        }
        if {$done == 0 && $count == $total} {
            set piece $data
        } else {
            set piece [string range $data $done [expr {$done + $count - 1}]]
        }
        if {$offset == $length} {
            append M(node,$n,buf) $piece
        } else {
            set M(node,$n,buf) [string replace $M(node,$n,buf) $offset \
                                    [expr {$offset + $count - 1}] $piece]
        }
        set M(node,$n,bdirty) 1
        set M(node,$n,changed) 1
        set end [expr {$k * $pageSize + [string length $M(node,$n,buf)]}]
        if {$end > $M(node,$n,size)} {
            set M(node,$n,size) $end
        }
        incr pos $count
        incr done $count
        if {$offset + $count == $pageSize} {
            # The page is full: store it now, so that memory stays bounded.
            StoreBufferPage $id $n 0
        }
    }
    set M(node,$n,mtime) [clock seconds]
    return $total
}

# Makes page k the buffer page, storing the one it replaces.
proc ::vfs::pakvol::UseBufferPage {id n k} {
    upvar #0 ::vfs::pakvol::mount$id M
    if {$M(node,$n,bpage) == $k} {
        return
    }
    if {$M(node,$n,bpage) >= 0} {
        StoreBufferPage $id $n 0
    }
    set bytes [NodePage $id $n $k]
    set M(node,$n,rpage) -1
    set M(node,$n,rbuf) {}
    set M(node,$n,bpage) $k
    set M(node,$n,buf) $bytes
    set M(node,$n,bdirty) 0
    set M(node,$n,bfrom) $M(pagesize)
}

# Stores the buffer page into the chunk list and drops it. With last set
# (the file is being stored), a short last page may go into the shared
# buffer as a small file does. A short page whose first bytes were stored
# before and left as they were (an append) keeps their chunks: only the
# bytes from the first one written on are stored anew.
proc ::vfs::pakvol::StoreBufferPage {id n last} {
    upvar #0 ::vfs::pakvol::mount$id M
    variable appendChunks
    set k $M(node,$n,bpage)
    if {$k < 0} {
        return
    }
    set bytes $M(node,$n,buf)
    set dirty $M(node,$n,bdirty)
    set M(node,$n,bpage) -1
    set M(node,$n,buf) {}
    set M(node,$n,bdirty) 0
    if {!$dirty} {
        return
    }
    set pageSize $M(pagesize)
    set from [expr {$k * $pageSize}]
    set length [string length $bytes]
    FillZeros $id $n $from
    set old [expr {max(min($M(node,$n,csize), $from + $pageSize) - $from, 0)}]
    set keep [expr {min($M(node,$n,bfrom), $old)}]
    if {$keep > 0 && ($length == $pageSize
                      || [PageChunkCount $id $n $from $keep] >= $appendChunks)} {
        # A full page (or one in too many pieces) is stored whole.
        set keep 0
    }
    if {$keep > 0} {
        set bytes [string range $bytes $keep end]
        incr length -$keep
    }
    if {$length == 0} {
        set new {}
    } elseif {$last && $length < $pageSize && $length <= $M(small)
            && $from + $keep + $length == $M(node,$n,size)} {
        set new [Pack $id $bytes]
    } else {
        set new [list [AddPage $id $bytes] 0 $length]
    }
    ReplaceChunks $id $n [expr {$from + $keep}] [expr {$from + $old}] $new
    if {$M(node,$n,rpage) == $k} {
        set M(node,$n,rpage) -1
        set M(node,$n,rbuf) {}
    }
}

# How many chunks hold the committed bytes [from, from + count).
proc ::vfs::pakvol::PageChunkCount {id n from count} {
    upvar #0 ::vfs::pakvol::mount$id M
    set starts $M(node,$n,starts)
    set first [lsearch -sorted -integer -bisect $starts $from]
    set last [lsearch -sorted -integer -bisect $starts [expr {$from + $count - 1}]]
    expr {$last - $first + 1}
}

# Extends the committed chunks with zero bytes up to offset `to`.
proc ::vfs::pakvol::FillZeros {id n to} {
    upvar #0 ::vfs::pakvol::mount$id M
    set pageSize $M(pagesize)
    while {$M(node,$n,csize) < $to} {
        if {![info exists M(zeroPage)]} {
            set M(zeroPage) [AddPage $id [binary format x$pageSize]]
        }
        set count [expr {min($pageSize, $to - $M(node,$n,csize))}]
        lappend M(node,$n,starts) $M(node,$n,csize)
        lappend M(node,$n,chunks) $M(zeroPage) 0 $count
        incr M(node,$n,csize) $count
    }
}

# Replaces the committed bytes [from, to) by the chunks new; from is at most
# csize. Appending, the common case, keeps the lists as they are, and a chunk
# that goes on where the last one ends in the same page (the next bytes of a
# file appended to in the shared buffer) lengthens the last one.
proc ::vfs::pakvol::ReplaceChunks {id n from to new} {
    upvar #0 ::vfs::pakvol::mount$id M
    set csize $M(node,$n,csize)
    set added 0
    foreach {page offset size} $new {
        incr added $size
    }
    if {$from == $csize} {
        foreach {page offset size} $new {
            lassign [lrange $M(node,$n,chunks) end-2 end] lastPage lastOffset lastSize
            if {$lastPage ne "" && $lastPage == $page && $lastOffset + $lastSize == $offset} {
                lset M(node,$n,chunks) end [expr {$lastSize + $size}]
            } else {
                lappend M(node,$n,starts) [expr {$from}]
                lappend M(node,$n,chunks) $page $offset $size
            }
            incr from $size
        }
        incr M(node,$n,csize) $added
        return
    }
    set result {}
    set at 0
    set placed 0
    foreach {page offset size} $M(node,$n,chunks) {
        set end [expr {$at + $size}]
        if {$at < $from} {
            lappend result $page $offset [expr {min($size, $from - $at)}]
        }
        if {$end > $from && !$placed} {
            lappend result {*}$new
            set placed 1
        }
        if {$end > $to} {
            set skip [expr {max($to - $at, 0)}]
            lappend result $page [expr {$offset + $skip}] [expr {$size - $skip}]
        }
        set at $end
    }
    if {!$placed} {
        lappend result {*}$new
    }
    set M(node,$n,chunks) $result
    set M(node,$n,starts) [ChunkStarts $result]
    set M(node,$n,csize) [expr {$csize - ($to - $from) + $added}]
}

# Cuts or extends the file to length bytes.
proc ::vfs::pakvol::NodeTruncate {id n length} {
    upvar #0 ::vfs::pakvol::mount$id M
    StoreBufferPage $id $n 0
    set M(node,$n,rpage) -1
    set M(node,$n,rbuf) {}
    if {$length < $M(node,$n,csize)} {
        set kept {}
        set at 0
        foreach {page offset size} $M(node,$n,chunks) {
            if {$at >= $length} {
                break
            }
            lappend kept $page $offset [expr {min($size, $length - $at)}]
            incr at $size
        }
        set M(node,$n,chunks) $kept
        set M(node,$n,starts) [ChunkStarts $kept]
        set M(node,$n,csize) $length
    }
    set M(node,$n,size) $length
    set M(node,$n,changed) 1
    set M(node,$n,mtime) [clock seconds]
}

# Writes what the open file holds into the index (keeping the node open),
# so that the index describes it: its buffer page is stored, its zeros made.
# Used when the archive is written while files are open.
proc ::vfs::pakvol::SyncNode {id n last} {
    upvar #0 ::vfs::pakvol::mount$id M
    if {!$M(node,$n,changed)} {
        return
    }
    StoreBufferPage $id $n $last
    FillZeros $id $n $M(node,$n,size)
    set path $M(node,$n,path)
    if {$path eq ""} {
        return
    }
    set chunks $M(node,$n,chunks)
    set index $M(index)
    if {[catch {$index set $path $M(node,$n,mtime) $chunks}]} {
        set why [expr {[catch {$index get $path}] ? "its directory no longer exists"
                       : "a directory has taken its place"}]
        return -code error -errorcode [list PAKVOL NOTSTORED $path] \
            "couldn't store \"[file join $M(mountpoint) $path]\": $why"
    }
    if {[lsearch -exact $chunks $::vfs::pakvol::pendingPage] >= 0} {
        set M(pendingAt,$path) 1
    }
    set M(dirty) 1
}

# Stores what every open file of a mount holds into the index, keeping them
# open, for a commit: what was written to them (and flushed) is committed
# with the rest, and their last short pieces go into the shared buffer. A
# file whose name has no place in the index any more (see SyncNode) is left
# to its close, which reports it, so that it keeps the others from no commit;
# a page that cannot be written fails the commit.
proc ::vfs::pakvol::SyncNodes {id} {
    upvar #0 ::vfs::pakvol::mount$id M
    foreach n [dict keys $M(nodes)] {
        if {$M(node,$n,path) eq ""} {
            continue
        }
        if {[catch {SyncNode $id $n 1} msg opt]} {
            if {[lrange [dict get $opt -errorcode] 0 1] ne {PAKVOL NOTSTORED}} {
                return -options $opt $msg
            }
        } else {
            set M(node,$n,changed) 0
        }
    }
}

# One channel fewer on node n; the last one stores the file and forgets it.
# Returns 1 when it stored a file that was written.
proc ::vfs::pakvol::NodeRelease {id n} {
    upvar #0 ::vfs::pakvol::mount$id M
    if {[incr M(node,$n,refs) -1] > 0} {
        return 0
    }
    set stored [expr {$M(node,$n,changed) && $M(node,$n,path) ne ""}]
    try {
        SyncNode $id $n 1
    } finally {
        set path $M(node,$n,path)
        if {$path ne "" && [info exists M(open,$path)] && $M(open,$path) == $n} {
            unset M(open,$path)
        }
        variable nodeFields
        foreach field $nodeFields {
            unset M(node,$n,$field)
        }
        dict unset M(nodes) $n
    }
    return $stored
}

# A deleted file (or every file below a removed directory, with a prefix
# ending in /) is stored nowhere by its open channels, which go on reading
# and writing it, as an unlinked file on disk.
proc ::vfs::pakvol::UnlinkNodes {id path} {
    upvar #0 ::vfs::pakvol::mount$id M
    foreach n [dict keys $M(nodes)] {
        set open $M(node,$n,path)
        if {$open ne "" && ($open eq $path || ([string index $path end] eq "/"
                                               && [string first $path $open] == 0))} {
            set M(node,$n,path) {}
            unset M(open,$open)
        }
    }
}

# Open files follow a rename: the file at path (and with a directory, every
# file below it) is now at newPath.
proc ::vfs::pakvol::MoveNodes {id path newPath} {
    upvar #0 ::vfs::pakvol::mount$id M
    set moves {}
    foreach n [dict keys $M(nodes)] {
        set open $M(node,$n,path)
        if {$open eq ""} {
            continue
        }
        if {$open eq $path} {
            lappend moves $open $newPath
        } elseif {[string first $path/ $open] == 0} {
            lappend moves $open $newPath[string range $open [string length $path] end]
        }
    }
    set nodes {}
    foreach {from to} $moves {
        lappend nodes $to $M(open,$from)
        unset M(open,$from)
    }
    foreach {to n} $nodes {
        set M(open,$to) $n
        set M(node,$n,path) $to
    }
}

# ---------------------------------------------------------------------------
# Channels on nodes
# ---------------------------------------------------------------------------

# A channel on the node of path; access is a list of read and write. With
# append set every write goes to the end.
proc ::vfs::pakvol::NodeChan {id n access append} {
    upvar #0 ::vfs::pakvol::mount$id M
    variable mem
    variable memSeq
    set token m[incr memSeq]
    array set mem [list $token,id $id $token,node $n $token,pos 0 \
                       $token,append $append $token,detached 0 \
                       $token,writer [expr {"write" in $access}] \
                       $token,timer {} $token,events {}]
    incr M(node,$n,refs)
    set chan [chan create $access [list ::vfs::pakvol::NodeHandler $token]]
    set mem($token,channel) $chan
    set M(chan,$chan) $token
    return $chan
}

# The token of a channel of this driver on a node, or "".
proc ::vfs::pakvol::ChanToken {chan} {
    variable mem
    foreach key [array names mem *,channel] {
        if {$mem($key) eq $chan} {
            return [string range $key 0 end-8]
        }
    }
    return {}
}

# A channel left open after its mount ended fails its reads and writes, and
# a writer fails its close, since nothing it writes now is stored.
proc ::vfs::pakvol::DisownMemChan {chan} {
    variable mem
    set token [ChanToken $chan]
    if {$token ne ""} {
        set mem($token,detached) 1
        upvar #0 ::vfs::pakvol::mount$mem($token,id) M
        set mem($token,path) $M(node,$mem($token,node),path)
    }
}

proc ::vfs::pakvol::NodeHandler {token op chan args} {
    variable mem
    switch -exact -- $op {
        initialize {
            return {initialize finalize watch read write seek}
        }
        read {
            NodeLive $token id n
            set bytes [NodeRead $id $n $mem($token,pos) [lindex $args 0]]
            incr mem($token,pos) [string length $bytes]
            return $bytes
        }
        write {
            NodeLive $token id n
            upvar #0 ::vfs::pakvol::mount$id M
            if {$mem($token,append)} {
                set mem($token,pos) $M(node,$n,size)
            }
            set count [NodeWrite $id $n $mem($token,pos) [lindex $args 0]]
            incr mem($token,pos) $count
            return $count
        }
        seek {
            NodeLive $token id n
            upvar #0 ::vfs::pakvol::mount$id M
            lassign $args offset base
            switch -exact -- $base {
                current {incr offset $mem($token,pos)}
                end {incr offset $M(node,$n,size)}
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

# Sets the caller's idVar and nVar to the channel's mount and node, or fails
# when the mount has ended.
proc ::vfs::pakvol::NodeLive {token idVar nVar} {
    variable mem
    upvar 1 $idVar id $nVar n
    set id $mem($token,id)
    set n $mem($token,node)
    if {$mem($token,detached) || ![info exists ::vfs::pakvol::mount${id}(node,$n,refs)]} {
        return -code error -level 2 "its archive was unmounted while the file was open"
    }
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
    set n $mem($token,node)
    set detached $mem($token,detached)
    set writer $mem($token,writer)
    set path [expr {$detached ? $mem($token,path) : ""}]
    upvar #0 ::vfs::pakvol::mount$id M
    unset -nocomplain M(chan,$mem($token,channel))
    array unset mem $token,*
    if {$detached || ![info exists M(node,$n,refs)]} {
        if {$writer} {
            return -code error "couldn't store \"$path\": its archive was\
                unmounted while the file was open"
        }
        return
    }
    if {[NodeRelease $id $n] && $M(commit) eq "close"} {
        CommitMount $id
    }
}

# Truncation of a channel of this driver (see ChanTruncate).
proc ::vfs::pakvol::TruncateChan {token length} {
    variable mem
    NodeLive $token id n
    NodeTruncate $id $n $length
}
