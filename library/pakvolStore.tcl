# vfs::pakvol -- the store: the bytes of a chunk, adding pages, the shared
# buffer of small pieces and turning it into a page (flush), and writing the
# index into the archive. Open files cut their content into pages as they are
# written (pakvolChannels.tcl). Part of the package vfs::pakvol, sourced after
# pakvol.tcl.

proc ::vfs::pakvol::ChunkBytes {id page offset size} {
    upvar #0 ::vfs::pakvol::mount$id M
    variable pendingPage
    if {$page == $pendingPage} {
        set bytes $M(pending)
    } else {
        set bytes [$M(pages) get $page]
    }
    string range $bytes $offset [expr {$offset + $size - 1}]
}

# ---------------------------------------------------------------------------
# Storing files
# ---------------------------------------------------------------------------

proc ::vfs::pakvol::AddPage {id data} {
    upvar #0 ::vfs::pakvol::mount$id M
    variable zstdFormat
    if {[catch {$M(pages) add $data} page opts]} {
        set code [dict get $opts -errorcode]
        set msg "couldn't add a page to \"$M(archive)\": $page[SystemReason $code]"
        # A file written since the last commit lacks these bytes now: the
        # session has failed, and the next commit or the unmount undoes it.
        if {![info exists M(failed)]} {
            set M(failed) [list $page[SystemReason $code] $code]
        }
        return -code error -errorcode $code $msg
    }
    if {$M(compression) eq "zstd" && $M(format) < $zstdFormat} {
        # The page may be a zstd record: older drivers must refuse the archive.
        set M(format) $zstdFormat
    }
    return $page
}

# Puts a small piece into the shared buffer, or finds the same bytes already
# stored in this mount. Returns its chunk.
proc ::vfs::pakvol::Pack {id data} {
    upvar #0 ::vfs::pakvol::mount$id M
    variable pendingPage
    set size [string length $data]
    set key content,$size,[zlib crc32 $data]
    if {[info exists M($key)]} {
        lassign $M($key) page offset
        if {[string equal [ChunkBytes $id $page $offset $size] $data]} {
            return [list $page $offset $size]
        }
    }
    if {[string length $M(pending)] + $size > $M(pagesize)} {
        Flush $id
    }
    set offset [string length $M(pending)]
    append M(pending) $data
    if {![info exists M($key)]} {
        set M($key) [list $pendingPage $offset]
        lappend M(pendingKeys) $key
    }
    return [list $pendingPage $offset $size]
}

# Makes the shared buffer a page and gives its number to every chunk that
# named the buffer, in the index and in the content map.
proc ::vfs::pakvol::Flush {id} {
    upvar #0 ::vfs::pakvol::mount$id M
    variable pendingPage
    # Its length, not a comparison with "": that would give the buffer of
    # bytes a string form (1.3 ms a flush for a default page).
    if {![string length $M(pending)]} {
        return
    }
    set page [AddPage $id $M(pending)]
    set M(pending) {}
    set index $M(index)
    foreach key [array names M pendingAt,*] {
        unset M($key)
        set path [string range $key 10 end]
        # The path may have been deleted or replaced since; only a file whose
        # chunks still name the buffer is changed.
        if {[catch {$index get $path} entry] || [llength $entry] != 3} {
            continue
        }
        lassign $entry mtime size chunks
        set changed 0
        set patched {}
        foreach {p offset n} $chunks {
            if {$p == $pendingPage} {
                set p $page
                set changed 1
            }
            lappend patched $p $offset $n
        }
        if {$changed} {
            $index set $path $mtime $patched
        }
    }
    # Open files hold chunk lists of their own.
    foreach node [dict keys $M(nodes)] {
        set patched {}
        foreach {p offset n} $M(node,$node,chunks) {
            lappend patched [expr {$p == $pendingPage ? $page : $p}] $offset $n
        }
        set M(node,$node,chunks) $patched
    }
    foreach key $M(pendingKeys) {
        lset M($key) 0 $page
    }
    set M(pendingKeys) {}
    set M(dirty) 1
}

proc ::vfs::pakvol::ExportIndex {id} {
    upvar #0 ::vfs::pakvol::mount$id M
    set index $M(index)
    $index setmetadata pakvol.format $M(format)
    $index setmetadata pakvol.pagesize $M(pagesize)
    # What later mounts may decode: pages of an earlier, larger page size too.
    $index setmetadata pakvol.maxpagesize $M(maxpagesize)
    set attrs [AttrsItem $id]
    if {[llength $attrs]} {
        $index setmetadata pakvol.attrs $attrs
    } else {
        catch {$index unsetmetadata pakvol.attrs}
    }
    # With its digest, so that a reader refuses an index that changed since.
    $M(pages) index [$index export -digest]
}

# Commits a writable mount: what the open files hold is stored, the shared
# buffer becomes a page, the index goes into the archive and the pages handle
# writes its tables, syncs the file and ends its write session (keeping its
# lock). Nothing to do when nothing changed since the last commit.
# A session in which a page could not be stored fails instead: the archive
# goes back to its last commit.
proc ::vfs::pakvol::CommitMount {id} {
    upvar #0 ::vfs::pakvol::mount$id M
    if {!$M(writable)} {
        return
    }
    if {![info exists M(failed)]} {
        if {[catch {SyncNodes $id} msg opts] && ![info exists M(failed)]} {
            return -options $opts $msg
        }
    }
    if {!$M(dirty) && ![info exists M(failed)]} {
        return
    }
    if {![info exists M(failed)]} {
        if {[catch {Flush $id} msg opts] && ![info exists M(failed)]} {
            return -options $opts $msg
        }
    }
    if {[info exists M(failed)]} {
        return -code error {*}[FailSession $id commit]
    }
    ExportIndex $id
    if {[catch {$M(pages) commit} msg opts]} {
        set code [dict get $opts -errorcode]
        return -code error -errorcode $code \
            "couldn't commit \"$M(archive)\": $msg[SystemReason $code]"
    }
    set M(dirty) 0
}

# Ends a failed session (M(failed): why the first page that could not be
# stored failed, and its error code): the archive goes back to its last commit
# and is closed, so that nothing more is written into it. Returns the error
# code and the message of the failed `what` (commit, close) as a pair.
proc ::vfs::pakvol::FailSession {id what} {
    upvar #0 ::vfs::pakvol::mount$id M
    lassign $M(failed) first code
    set undone "what was written since the last commit is undone"
    if {[catch {$M(pages) rollback} msg]} {
        set undone "it is undone at the next read-write open ($msg)"
    }
    list -errorcode $code "couldn't $what \"$M(archive)\": a page could not be stored\
        ($first), so $undone"
}

# ": REASON" for the error code of a failed system call, else "".
proc ::vfs::pakvol::SystemReason {code} {
    if {[lindex $code 0] eq "PAKVOL" && [lindex $code 1] eq "IO" && [llength $code] >= 4} {
        return ": [lindex $code 3]"
    }
    return ""
}

# ---------------------------------------------------------------------------
# Storing a whole file at once (the tool's packing)
# ---------------------------------------------------------------------------

# Whether path lies inside a mount; sets the caller's idVar and relVar to
# the mount and the path relative to it.
proc ::vfs::pakvol::InMount {path idVar relVar} {
    upvar 1 $idVar id $relVar rel
    variable mounted
    if {[dict size $mounted] == 1 && $::tcl_platform(platform) eq "unix"} {
        # The usual case, the tool's: the one mount point as Mount keeps it
        # (normalized) and plain names below it, which normalizing the path
        # would leave as they are.
        dict for {mountpoint id} $mounted {}
        set prefix [string trimright $mountpoint /]/
        if {[string first $prefix $path] == 0} {
            set rel [string range $path [string length $prefix] end]
            if {$rel ne "" && ![regexp {(?:^|/)\.\.?(?:/|$)|//|/$} $rel]} {
                return 1
            }
        }
    }
    set where [Locate $path]
    lassign $where id rel
    expr {[llength $where] > 0}
}

# What stands at path, a full path inside a mount, with links on its way
# followed and one at its end not: file, directory, link, or "" for nothing
# (or a path in no mount).
proc ::vfs::pakvol::Kind {path} {
    if {[::pakvol::mount holds $path]} {
        return [::pakvol::mount kind $path]
    }
    if {![InMount $path id rel]} {
        return {}
    }
    upvar #0 ::vfs::pakvol::mount$id M
    if {[catch {Real $id $rel 0} real] || [catch {$M(index) get $real} entry]} {
        return {}
    }
    if {[info exists M(link,$real)]} {
        return link
    }
    expr {[llength $entry] == 1 ? "directory" : "file"}
}

# Stores what the channel chan gives, to its end, as the file at path (a full
# path inside a writable mount) with the time mtime and the permission bits
# mode: the archive comes out as when the bytes are copied into a channel the
# mount opened with "wb" and mode and time are set after, without the
# channel. A page is stored as soon as it is full, and the last short piece
# of a file no larger than the small-file size goes into the shared buffer.
# Returns 1; or 0, having read and stored nothing, where such an open would
# be other than the usual case (the file open in the mount, a link at or on
# the way to the path, a name the index refuses): the caller then writes
# through a channel.
proc ::vfs::pakvol::PutFile {path chan mtime mode} {
    variable pendingPage
    if {[::pakvol::mount holds $path]} {
        return [::pakvol::mount putfile $path $chan $mtime $mode]
    }
    if {![InMount $path id rel]} {
        return 0
    }
    upvar #0 ::vfs::pakvol::mount$id M
    if {!$M(writable) || $rel eq "" || [string first \0 $rel] >= 0
            || [info exists M(open,$rel)] || [info exists M(link,$rel)]
            || [catch {Real $id $rel} real] || $real ne $rel} {
        return 0
    }
    set index $M(index)
    if {[catch {$index get $rel} entry]} {
        if {[catch {CheckCreate $id $rel}]} {
            return 0
        }
        $index set $rel $mtime {}
        Touch $id $rel
    } elseif {[llength $entry] == 1} {
        return 0
    }
    chan configure $chan -translation binary
    set pageSize $M(pagesize)
    set chunks {}
    try {
        while {1} {
            set bytes [read $chan $pageSize]
            set length [string length $bytes]
            if {$length == $pageSize} {
                lappend chunks [AddPage $id $bytes] 0 $length
                continue
            }
            # The last, short piece (read gives less only at the end).
            if {$length > 0 && $length <= $M(small)} {
                lappend chunks {*}[Pack $id $bytes]
            } elseif {$length > 0} {
                lappend chunks [AddPage $id $bytes] 0 $length
            }
            break
        }
    } finally {
        # What was stored stays the file's content, also after an error, as
        # with a channel that fails a write and is closed.
        $index set $rel $mtime $chunks
        if {[lsearch -exact $chunks $pendingPage] >= 0} {
            set M(pendingAt,$rel) 1
        }
        SetMode $id $rel [list $mtime 0 $chunks] $mode
        set M(dirty) 1
    }
    return 1
}

# Makes the directory path (a full path inside a writable mount) as file
# mkdir does when its parent exists, without tclvfs's stat of every parent.
# Returns 1; or 0, having made nothing, where file mkdir would be other than
# that case (the path exists, its parent does not, a link on the way, a name
# the index refuses): the caller then uses file mkdir.
proc ::vfs::pakvol::PutDirectory {path} {
    if {[::pakvol::mount holds $path]} {
        return [::pakvol::mount putdirectory $path]
    }
    if {![InMount $path id rel]} {
        return 0
    }
    upvar #0 ::vfs::pakvol::mount$id M
    if {!$M(writable) || $rel eq "" || [string first \0 $rel] >= 0
            || [catch {Real $id $rel} real] || $real ne $rel || ![catch {$M(index) get $rel}]
            || [catch {CheckCreate $id $rel}]} {
        return 0
    }
    $M(index) set $rel [clock seconds]
    Touch $id $rel
    return 1
}
