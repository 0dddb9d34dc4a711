# pakvol diff ARCHIVE DIR: what differs between an archive and a folder, the
# stored names taken relative to DIR as extract would write them. Each
# difference is one line on stdout, "PATH: what", sorted by path:
#
#   missing on disk, not in the archive
#   a file in the archive, a directory on disk (and the other kinds)
#   size differs (archive N, disk M), content differs
#   mtime differs (archive T, disk T), mode differs (archive 0755, disk 0644)
#   link differs (archive -> A, disk -> B)
#
# Exit status 1 when anything differs. Modes and links are compared as the
# index records them (pakvol.attrs); entries it leaves out count as
# directories 0755 and files 0644.

# The mode and link target of what lies at a path on disk: {type mode link}.
proc ::pakvoltool::DiskAttrs {path} {
    file lstat $path st
    set link {}
    if {$st(type) eq "link"} {
        set link [file readlink $path]
    }
    list $st(type) [expr {$st(mode) & 0o7777}] $link
}

# Whether a stored file's bytes equal those of a file on disk.
proc ::pakvoltool::SameBytes {pages chunks path} {
    set a [::pakvol::readerchannel $pages $chunks]
    set b [open $path rb]
    try {
        fconfigure $a -blocking 1 -translation binary
        while 1 {
            set x [read $a 1048576]
            if {$x ne [read $b 1048576]} {
                return 0
            }
            if {$x eq ""} {
                return [eof $b]
            }
        }
    } on error {} {
        error "a page it uses cannot be read"
    } finally {
        close $a
        close $b
    }
}

# The differences of one archive entry from what lies at its place on disk.
proc ::pakvoltool::EntryDiffers {pages attrs entry disk} {
    lassign $entry key parts kind mtime size chunks
    set want [dict merge [dict create mode [expr {$kind eq "d" ? 0o755 : 0o644}] link {}] \
                  [EntryAttrs $attrs $parts]]
    if {[catch {DiskAttrs $disk} found]} {
        return [list "missing on disk"]
    }
    lassign $found type mode link
    set wantType [expr {$kind eq "d" ? "directory" : [dict get $want link] ne "" ? "link" : "file"}]
    if {$type ne $wantType} {
        set article [expr {$type eq "directory" ? "a directory" : "a $type"}]
        return [list "a [expr {$wantType eq "directory" ? "directory" : $wantType eq "link" ? "symbolic link" : "file"}]\
            in the archive, $article on disk"]
    }
    set out {}
    if {$type eq "link"} {
        if {$link ne [dict get $want link]} {
            lappend out "link differs (archive -> [Display [list [dict get $want link]]],\
                disk -> [Display [list $link]])"
        }
        return $out
    }
    if {$type eq "file"} {
        set diskSize [file size $disk]
        if {$diskSize != $size} {
            lappend out "size differs (archive $size, disk $diskSize)"
        } elseif {![SameBytes $pages $chunks $disk]} {
            lappend out "content differs"
        }
    }
    set diskTime [file mtime $disk]
    if {$diskTime != $mtime} {
        lappend out "mtime differs (archive [Clock $mtime], disk [Clock $diskTime])"
    }
    if {$mode != [dict get $want mode]} {
        lappend out [format "mode differs (archive %04o, disk %04o)" [dict get $want mode] $mode]
    }
    return $out
}

proc ::pakvoltool::Clock {seconds} {
    if {[catch {clock format $seconds -format {%Y-%m-%d %H:%M:%S}} when]} {
        return $seconds
    }
    return $when
}

# Paths below dir on disk (not following links), relative, as lists of names.
proc ::pakvoltool::DiskTree {dir parts} {
    set out {}
    set at [file join $dir {*}[lmap part $parts {Native $part}]]
    foreach name [lsort [glob -nocomplain -tails -directory $at * .*]] {
        if {$name in {. ..}} {
            continue
        }
        set below [linsert $parts end $name]
        lappend out $below
        if {![catch {file lstat [Join $at $name] st}] && $st(type) eq "directory"} {
            lappend out {*}[DiskTree $dir $below]
        }
    }
    return $out
}

proc ::pakvoltool::Cmd_diff {opts archive dir} {
    if {![file isdirectory [Native $dir]]} {
        Fail "diff: \"$dir\": no such directory"
    }
    set dir [Native $dir]
    set layout [OpenArchive $archive [EndOffset $opts] 1 0]
    RefuseLongPaths diff $archive $layout
    dict set layout walk [[dict get $layout index] walk]
    set found {}
    try {
        set attrs [StoredAttrs $layout]
        set pages [dict get $layout pages]
        set stored {}
        # Entries whose place on disk is missing or of another kind: what
        # the archive holds below them is not reported one by one.
        set gone {}
        foreach entry [Entries $layout] {
            set parts [lindex $entry 1]
            dict set stored $parts 1
            if {[Below [lindex $entry 0] $gone]} {
                continue
            }
            if {[catch {EntryDiffers $pages $attrs $entry \
                            [file join $dir {*}[lmap part $parts {Native $part}]]} why]} {
                set why [list "cannot be compared: $why"]
            }
            if {[lindex $why 0] eq "missing on disk" || [string match "*in the archive, * on disk" [lindex $why 0]]} {
                lappend gone [lindex $entry 0]
            }
            foreach line $why {
                dict lappend found [Display $parts] $line
            }
        }
        foreach parts [DiskTree $dir {}] {
            if {![dict exists $stored $parts]} {
                dict lappend found [Display $parts] "not in the archive"
            }
        }
    } finally {
        CloseArchive $layout
    }
    set n 0
    foreach path [lsort [dict keys $found]] {
        foreach line [dict get $found $path] {
            puts "$path: $line"
            incr n
        }
    }
    if {$n} {
        Fail "diff: \"$archive\" and \"$dir\" differ: [Count $n difference]"
    }
}
