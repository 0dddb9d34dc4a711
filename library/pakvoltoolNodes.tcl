# What the tool keeps of a tree beyond names, bytes, modes and link targets:
# owners and groups, hard links, FIFOs and device files, files with holes,
# the times of symbolic links. They live in two metadata items of the index,
# which readers that do not know them skip (see doc/formats.md):
#
#   pakvol.owners  OWNER PATHS ...   OWNER = {uid gid user group}, PATHS the
#                                    entries (names joined with /) it owns
#   pakvol.nodes   PATH NODE ...     NODE a dict: type fifo|characterSpecial|
#                                    blockSpecial with major and minor, or
#                                    hardlink PATH, or sparse 1
#
# create and add write the entries through the mount driver as ever (a FIFO
# or a device as an empty file, a second name of a file as an empty file)
# and record what the driver does not keep here, in the scratch archive once
# the mount is closed: RecordNodes opens it with the core's pages handle,
# sets the links' times and the chunks of second names in its index, and
# writes both items into it. rm keeps them current the same way.

namespace eval ::pakvoltool {
    # What the run being written records: owners (path -> owner), nodes
    # (path -> node), times (path of a link -> its mtime) and stored (paths
    # written in this run, whose old records go).
    variable record {}
}

# The owner and group of a stat dict, as pakvol.owners keeps them.
proc ::pakvoltool::OwnerOf {st} {
    list [dict get $st uid] [dict get $st gid] [dict get $st user] [dict get $st group]
}

# Notes what create or add stored at parts: its owner and, when given, its
# node or a link's time.
proc ::pakvoltool::Remember {parts st {node {}} {linkTime {}}} {
    variable record
    # The archive's root has no entry of its own.
    if {![llength $parts]} {
        return
    }
    set path [join $parts /]
    dict set record stored $path 1
    dict set record owners $path [OwnerOf $st]
    if {[dict size $node]} {
        dict set record nodes $path $node
    }
    if {$linkTime ne ""} {
        dict set record times $path $linkTime
    }
}

# A metadata item of an index as a Tcl list of even length, or {}.
proc ::pakvoltool::PairsItem {index key} {
    if {[catch {$index getmetadata $key} value]
            || [catch {encoding convertfrom utf-8 $value} value]
            || [catch {llength $value} n] || $n % 2} {
        return {}
    }
    return $value
}

# Records what the run noted into the archive the scratch mount wrote (its
# end at end), and takes out the records of paths the index no longer holds
# or that this run stored anew; the index is compressed as the mount did
# (level: the run's -level). Returns the archive's end after it.
proc ::pakvoltool::RecordNodes {scratch end level} {
    variable record
    set probe [::pakvol::pages -readonly -endoffset $end $scratch]
    set method [dict get [$probe info] trailer method]
    set blob [$probe index]
    $probe delete
    if {![string length $blob]} {
        return $end
    }
    set index [::pakvol::fsindex $blob]
    try {
        set owners [PairsItem $index pakvol.owners]
        set nodes [PairsItem $index pakvol.nodes]
        if {![dict size $record] && ![llength $owners] && ![llength $nodes]} {
            return $end
        }
        set stored [expr {[dict exists $record stored] ? [dict get $record stored] : {}}]
        # Old records of paths still held and not stored again.
        set byPath {}
        foreach {owner paths} $owners {
            foreach path $paths {
                if {![dict exists $stored $path] && ![catch {$index get $path}]} {
                    dict set byPath $path $owner
                }
            }
        }
        set keptNodes {}
        foreach {path node} $nodes {
            if {![dict exists $stored $path] && ![catch {$index get $path}]} {
                dict set keptNodes $path $node
            }
        }
        if {[dict exists $record owners]} {
            set byPath [dict merge $byPath [dict get $record owners]]
        }
        if {[dict exists $record nodes]} {
            set keptNodes [dict merge $keptNodes [dict get $record nodes]]
        }
        # A link's time: the driver gives a new link the time it is made.
        if {[dict exists $record times]} {
            dict for {path mtime} [dict get $record times] {
                catch {$index setmtime $path $mtime}
            }
        }
        # A second name of a file names the chunks of its first.
        dict for {path node} $keptNodes {
            if {[dict exists $node hardlink] && [dict exists $stored $path]} {
                lassign [$index get [dict get $node hardlink]] - - chunks
                $index set $path [$index getmtime $path] $chunks
            }
        }
        # Items sorted by path (owners by their first path), so that one
        # tree always gives the same bytes.
        set groups {}
        foreach path [lsort [dict keys $byPath]] {
            dict lappend groups [dict get $byPath $path] $path
        }
        SetPairsItem $index pakvol.owners $groups
        set sorted {}
        foreach path [lsort [dict keys $keptNodes]] {
            lappend sorted $path [dict get $keptNodes $path]
        }
        SetPairsItem $index pakvol.nodes $sorted
        set options [list -endoffset $end -level $level]
        if {$method in {none zlib zstd}} {
            lappend options -compression $method
        }
        set pages [::pakvol::pages {*}$options $scratch]
        try {
            $pages index [$index export -digest]
            set end [$pages close]
        } finally {
            $pages delete
        }
    } finally {
        $index delete
    }
    return $end
}

proc ::pakvoltool::SetPairsItem {index key pairs} {
    if {[llength $pairs]} {
        $index setmetadata $key [encoding convertto utf-8 $pairs]
    } elseif {![catch {$index getmetadata $key}]} {
        $index unsetmetadata $key
    }
}

# The owners and nodes an archive records, for the readers: a dict of
# owners (path -> {uid gid user group}) and nodes (path -> node).
proc ::pakvoltool::StoredNodes {layout} {
    set index [dict get $layout index]
    set owners {}
    foreach {owner paths} [PairsItem $index pakvol.owners] {
        if {[llength $owner] != 4 || ![string is entier -strict [lindex $owner 0]]
                || ![string is entier -strict [lindex $owner 1]]} {
            continue
        }
        foreach path $paths {
            dict set owners $path $owner
        }
    }
    set nodes {}
    foreach {path node} [PairsItem $index pakvol.nodes] {
        if {![catch {dict size $node}]} {
            dict set nodes $path $node
        }
    }
    dict create owners $owners nodes $nodes
}

# The node of the entry at parts that its index entry bears out: a special
# file or a second name only for a file entry that fits it (no chunks; the
# chunks of the file it names).
proc ::pakvoltool::EntryNode {stored index parts chunks} {
    set path [join $parts /]
    if {![dict exists $stored nodes $path]} {
        return {}
    }
    set node [dict get $stored nodes $path]
    if {[dict exists $node type]} {
        if {[llength $chunks] || [dict get $node type] ni {fifo characterSpecial blockSpecial}
                || ![string is entier -strict [DictOr $node major 0]]
                || ![string is entier -strict [DictOr $node minor 0]]} {
            return {}
        }
        return $node
    }
    if {[dict exists $node hardlink]} {
        if {[catch {$index get [dict get $node hardlink]} first] || [llength $first] < 3
                || [lindex $first 2] ne $chunks} {
            return {}
        }
        return $node
    }
    if {[dict exists $node sparse]} {
        return {sparse 1}
    }
    return {}
}

proc ::pakvoltool::DictOr {dict key default} {
    expr {[dict exists $dict $key] ? [dict get $dict $key] : $default}
}

proc ::pakvoltool::EntryOwner {stored parts} {
    set path [join $parts /]
    expr {[dict exists $stored owners $path] ? [dict get $stored owners $path] : {}}
}

# ---------------------------------------------------------------------------
# Sources with names in any bytes
# ---------------------------------------------------------------------------

# Whether a path holds a name whose bytes are not UTF-8: the folder handles
# give each such byte as a character U+F780 to U+F7FF, which Tcl's own file
# commands would write as three other bytes.
proc ::pakvoltool::RawPath {path} {
    regexp {[\uF780-\uF7FF]} $path
}

# Runs script with h set to a folder handle on the folder of path and name
# to its last name, entering the folders whose names Tcl cannot give the
# system from the nearest one it can.
proc ::pakvoltool::InFolderOf {path script} {
    set parts [file split $path]
    set first [lsearch -regexp $parts {[\uF780-\uF7FF]}]
    if {$first < 0 || $first == [llength $parts] - 1} {
        set top [expr {[llength $parts] > 1 ? [file join {*}[lrange $parts 0 end-1]] : "."}]
        set h [::pakvol::folder $top]
    } else {
        set h [::pakvol::folder [expr {$first ? [file join {*}[lrange $parts 0 $first-1]] : "."}]]
        foreach part [lrange $parts $first end-1] {
            if {[catch {$h enter $part} next opts]} {
                $h close
                return -options $opts $next
            }
            $h close
            set h $next
        }
    }
    try {
        apply [list {h name} $script] $h [lindex $parts end]
    } finally {
        $h close
    }
}

# A readable channel on a source file.
proc ::pakvoltool::OpenSource {path} {
    if {![RawPath $path]} {
        return [open $path rb]
    }
    InFolderOf $path {$h open $name}
}

# The stat dict of a source path (as a folder handle's lstat gives it).
proc ::pakvoltool::SourceStat {path} {
    if {[llength [info commands ::pakvol::folder]] && [file tail $path] ni {"" . ..}
            && $path ne "/"} {
        return [InFolderOf $path {$h lstat $name}]
    }
    if {[llength [info commands ::pakvol::folder]] && ![RawPath $path]} {
        set h [::pakvol::folder $path]
        try {
            return [$h lstat .]
        } finally {
            $h close
        }
    }
    file lstat $path st
    dict create type $st(type) mode [expr {$st(mode) & 0o7777}] size $st(size) \
        mtime $st(mtime) uid $st(uid) gid $st(gid) user {} group {} nlink $st(nlink) \
        dev $st(dev) ino $st(ino) major 0 minor 0 blocks 0 ctime $st(ctime) mtimens 0 ctimens 0
}

# The target of a source link.
proc ::pakvoltool::SourceReadlink {path} {
    if {![RawPath $path]} {
        return [file readlink $path]
    }
    InFolderOf $path {$h readlink $name}
}

# ---------------------------------------------------------------------------
# Extract: owners, nodes, second names, holes
# ---------------------------------------------------------------------------

# Whether extract runs as root, which alone may give files away and make
# device files.
proc ::pakvoltool::IsRoot {} {
    variable isRoot
    if {![info exists isRoot]} {
        set isRoot [expr {$::tcl_platform(platform) eq "unix"
                          && [EffectiveUid] eq "0"}]
    }
    return $isRoot
}

# The effective user ID: read from /proc where there is one (its Uid line:
# real, effective, saved, file system), else from id -u, a process more.
proc ::pakvoltool::EffectiveUid {} {
    if {![catch {open /proc/self/status} f]} {
        set status [read $f]
        close $f
        if {[regexp -line {^Uid:\s+\d+\s+(\d+)} $status -> uid]} {
            return $uid
        }
    }
    if {[catch {exec id -u} uid]} {
        return {}
    }
    return $uid
}

# Gives target (a descriptor target of the folder handle: "." or a channel)
# or, with byName, the name in the folder its stored owner. Returns a
# message when that fails, else "".
proc ::pakvoltool::GiveOwner {handle target owner byName} {
    if {![llength $owner]} {
        return {}
    }
    lassign $owner uid gid user group
    set call [expr {$byName ? "lchown" : "chown"}]
    if {[catch {$handle $call $target $uid $gid $user $group} msg opts]} {
        set code [dict get $opts -errorcode]
        return [expr {[lindex $code 0] eq "POSIX" ? [lindex $code 2] : $msg}]
    }
    return {}
}

# Reports an owner that could not be given (why, when not ""): the first
# one by name, the others in the count of the run's problems.
proc ::pakvoltool::OwnerKept {shown why} {
    variable ownerFailures
    if {$why eq ""} {
        return
    }
    if {[incr ownerFailures] == 1} {
        Warn "extract: \"$shown\": its owner is not kept: $why (and so for any others)"
    } else {
        variable problems
        incr problems
    }
}

# Writes a file's bytes into out, leaving holes for its blocks of zeros,
# and gives it its full size.
proc ::pakvoltool::CopySparse {pages entry out} {
    set chunks [lindex $entry 5]
    set size [lindex $entry 4]
    set block 65536
    set zeros [string repeat \0 $block]
    set in [::pakvol::readerchannel $pages $chunks]
    try {
        fconfigure $in -blocking 1 -translation binary
        fconfigure $out -translation binary
        set skip 0
        while 1 {
            if {[catch {read $in $block} data]} {
                error [PageProblem $pages $chunks]
            }
            if {$data eq ""} {
                break
            }
            if {[string length $data] == $block && $data eq $zeros} {
                incr skip $block
                continue
            }
            if {$skip} {
                seek $out $skip current
                set skip 0
            }
            puts -nonewline $out $data
        }
        flush $out
        chan truncate $out $size
    } finally {
        close $in
    }
}
