# pakvol diff ARCHIVE DIR: what differs between an archive's members and a
# folder, the stored names taken relative to DIR as extract would write
# them; with -all also what the folder holds that the archive does not.
# Names matching an -exclude pattern are left out, as create leaves them.
# Each difference is one line on stdout, "PATH: what", sorted by path:
#
#   missing on disk, not in the archive (with -all)
#   a file in the archive, a directory on disk (and the other kinds)
#   size differs (archive N, disk M), content differs
#   mtime differs (archive T, disk T), mode differs (archive 0755, disk 0644)
#   link differs (archive -> A, disk -> B), owner differs (archive U/G,
#   disk U/G), device differs (archive MAJOR,MINOR, disk MAJOR,MINOR)
#
# Exit status 1 when anything differs. Modes and links are compared as the
# index records them (pakvol.attrs); entries it leaves out count as
# directories 0755 and files 0644.

# What lies at a path on disk: {type mode link stat}, stat as SourceStat
# gives it.
proc ::pakvoltool::DiskAttrs {path} {
    set st [SourceStat $path]
    set link {}
    if {[dict get $st type] eq "link"} {
        set link [SourceReadlink $path]
    }
    list [dict get $st type] [dict get $st mode] $link $st
}

# Whether a stored file's bytes equal those of a file on disk.
proc ::pakvoltool::SameBytes {pages chunks path} {
    set a [::pakvol::readerchannel $pages $chunks]
    set b [OpenSource $path]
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
proc ::pakvoltool::EntryDiffers {pages attrs stored index entry disk} {
    lassign $entry key parts kind mtime size chunks
    set want [dict merge [dict create mode [expr {$kind eq "d" ? 0o755 : 0o644}] link {}] \
                  [EntryAttrs $attrs $parts]]
    if {[catch {DiskAttrs $disk} found]} {
        return [list "missing on disk"]
    }
    lassign $found type mode link st
    set node [expr {$kind eq "d" ? {} : [EntryNode $stored $index $parts $chunks]}]
    set wantType [expr {$kind eq "d" ? "directory" : [dict get $want link] ne "" ? "link"
                        : [dict exists $node type] ? [dict get $node type] : "file"}]
    if {$type ne $wantType} {
        set names {directory "a directory" link "a symbolic link" file "a file" fifo "a fifo"
                   characterSpecial "a character device" blockSpecial "a block device"}
        return [list "[dict get $names $wantType] in the archive, a $type on disk"]
    }
    set out {}
    set owner [EntryOwner $stored $parts]
    if {[llength $owner] && [dict exists $st user]} {
        lassign $owner uid gid user group
        # By name where both sides have one, as extract gives owners.
        set sameUser [expr {$user ne "" && [dict get $st user] ne ""
                            ? $user eq [dict get $st user] : $uid == [dict get $st uid]}]
        set sameGroup [expr {$group ne "" && [dict get $st group] ne ""
                             ? $group eq [dict get $st group] : $gid == [dict get $st gid]}]
        if {!$sameUser || !$sameGroup} {
            lappend out "owner differs (archive [Who $uid $user]/[Who $gid $group],\
                disk [Who [dict get $st uid] [dict get $st user]]/[Who [dict get $st gid] [dict get $st group]])"
        }
    }
    if {$type in {characterSpecial blockSpecial}} {
        set a [DictOr $node major 0],[DictOr $node minor 0]
        set b [dict get $st major],[dict get $st minor]
        if {$a ne $b} {
            lappend out "device differs (archive $a, disk $b)"
        }
    }
    if {$type eq "link"} {
        if {$link ne [dict get $want link]} {
            lappend out "link differs (archive -> [Display [list [dict get $want link]]],\
                disk -> [Display [list $link]])"
        }
        return $out
    }
    if {$type eq "file"} {
        set diskSize [dict get $st size]
        if {$diskSize != $size} {
            lappend out "size differs (archive $size, disk $diskSize)"
        } elseif {![SameBytes $pages $chunks $disk]} {
            lappend out "content differs"
        }
    }
    set diskTime [dict get $st mtime]
    if {$diskTime != $mtime} {
        lappend out "mtime differs (archive [Clock $mtime], disk [Clock $diskTime])"
    }
    if {$mode != [dict get $want mode]} {
        lappend out [format "mode differs (archive %04o, disk %04o)" [dict get $want mode] $mode]
    }
    return $out
}

proc ::pakvoltool::Who {id name} {
    expr {$name ne "" ? $name : $id}
}

proc ::pakvoltool::Clock {seconds} {
    if {[catch {clock format $seconds -format {%Y-%m-%d %H:%M:%S}} when]} {
        return $seconds
    }
    return $when
}

# Paths below dir on disk (not following links), relative, as lists of
# names; those an -exclude pattern matches are left out with all below.
proc ::pakvoltool::DiskTree {dir parts excludes} {
    set out {}
    set at [file join $dir {*}[lmap part $parts {Native $part}]]
    if {[llength [info commands ::pakvol::folder]]} {
        if {[catch {InFolderOf [file join $at .] {$h names}} names]} {
            return {}
        }
    } else {
        set names [glob -nocomplain -tails -directory $at * .*]
    }
    foreach name [lsort $names] {
        if {$name in {. ..}} {
            continue
        }
        set below [linsert $parts end $name]
        if {[Excluded $excludes $below]} {
            continue
        }
        lappend out $below
        if {![catch {SourceStat [Join $at $name]} st] && [dict get $st type] eq "directory"} {
            lappend out {*}[DiskTree $dir $below $excludes]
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
    set excludes [expr {[dict exists $opts -exclude] ? [dict get $opts -exclude] : {}}]
    try {
        set attrs [StoredAttrs $layout]
        set nodes [StoredNodes $layout]
        set index [dict get $layout index]
        set pages [dict get $layout pages]
        set stored {}
        # Entries whose place on disk is missing or of another kind, and
        # entries left out: what the archive holds below them is not
        # reported one by one.
        set gone {}
        foreach entry [Entries $layout] {
            set parts [lindex $entry 1]
            dict set stored $parts 1
            if {[Below [lindex $entry 0] $gone]} {
                continue
            }
            if {[Excluded $excludes $parts]} {
                lappend gone [lindex $entry 0]
                continue
            }
            if {[catch {EntryDiffers $pages $attrs $nodes $index $entry \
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
        if {[dict exists $opts -all]} {
            foreach parts [DiskTree $dir {} $excludes] {
                if {![dict exists $stored $parts]} {
                    dict lappend found [Display $parts] "not in the archive"
                }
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
