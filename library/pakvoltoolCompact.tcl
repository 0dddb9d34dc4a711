# pakvol compact ARCHIVE: rewrites an archive with only the bytes that its
# index reaches. Pages are never freed while an archive is written (removed
# and replaced files leave their pages behind, and their pieces of pages that
# small files share); compact drops such pages, and cuts the unused bytes out
# of the pages it keeps.
#
# The new archive is written to a scratch file beside the old one, which it
# replaces by a rename once complete: an interrupted run leaves the archive as
# it was. The head (the bytes before the archive, such as an executable or a
# script) is kept byte for byte, and so are the file's permissions. Kept pages
# are decoded and stored again in their old order, with the compression most
# of them have and the archive's digest kind; the index blob is kept as it is,
# except that the page and offset of each chunk are renumbered.

# The bytes of each page that the index's chunks use: a dict of page ->
# sorted, merged ranges {start end} (end excluded); a page that only chunks
# of no bytes name has none. Fails on a chunk that names a page the archive
# does not hold (an aside's page, or a damaged index): such an archive
# cannot be compacted alone.
proc ::pakvoltool::UsedRanges {layout} {
    set asideBit [dict get $layout asideBit]
    set count [dict get $layout count]
    set pieces {}
    foreach entry [Entries $layout] {
        foreach {page offset size} [lindex $entry 5] {
            if {$page & $asideBit} {
                Fail "compact: \"[Display [lindex $entry 1]]\" uses a page of an aside\
                    archive; compact the archive with its aside merged first"
            }
            if {$page < 0 || $page >= $count || $offset < 0 || $size < 0} {
                Fail "compact: \"[Display [lindex $entry 1]]\" names page $page, which\
                    does not exist (run pakvol verify)"
            }
            dict lappend pieces $page {*}[expr {$size > 0 ? [list [list $offset [expr {$offset + $size}]]] : {}}]
        }
    }
    set used {}
    foreach page [lsort -integer [dict keys $pieces]] {
        set ranges {}
        foreach piece [lsort -integer -index 0 [dict get $pieces $page]] {
            lassign $piece start end
            if {[llength $ranges] && $start <= [lindex $ranges end 1]} {
                lset ranges end 1 [expr {max($end, [lindex $ranges end 1])}]
            } else {
                lappend ranges $piece
            }
        }
        dict set used $page $ranges
    }
    return $used
}

# The method to store the kept pages with, as {name code}: the one most of
# their records have, or without records the trailer's; the name is empty for
# a code no build knows. The trailer only names the last
# writer's method, and rm and add write with their own.
proc ::pakvoltool::PagesMethod {layout used} {
    set pages [dict get $layout pages]
    set counts {}
    foreach page [dict keys $used] {
        if {![catch {$pages pageinfo $page} info] && [dict get $info method] >= 0} {
            dict incr counts [list [dict get $info methodname] [dict get $info method]]
        }
    }
    set method [list [dict get $layout method] [dict get $layout code]]
    set most 0
    dict for {name n} $counts {
        if {$n > $most} {
            set method $name
            set most $n
        }
    }
    return $method
}

# A page's bytes cut down to the ranges files use: {bytes moves}, moves a
# list of {start end newStart} for each range. Fails when a range lies beyond
# the page's bytes.
proc ::pakvoltool::TrimPage {page data ranges} {
    set out {}
    set moves {}
    foreach range $ranges {
        lassign $range start end
        if {$end > [string length $data]} {
            Fail "compact: a chunk lies outside page $page (run pakvol verify)"
        }
        lappend moves [list $start $end [string length $out]]
        append out [string range $data $start [expr {$end - 1}]]
    }
    list $out $moves
}

# Whether the archive's digests are crc32 digests rather than MD5s, as the
# core judges the digest of one of its pages.
proc ::pakvoltool::Crc32Digests {layout page} {
    expr {[dict get [[dict get $layout pages] pageinfo $page] digestkind] eq "crc32"}
}

# The index blob with the page and the offset of every chunk replaced
# through map: page -> {newPage moves}, moves as TrimPage gives them. A chunk
# of no bytes gets offset 0. Each file entry is set again in the archive's
# index handle with its new chunks, and the index exported. An export lists
# the metadata items in the order of the index's table, which an import can
# turn round: the blob is passed through as many more imports as bring the
# unchanged index back to its own bytes, so that only the chunks differ.
proc ::pakvoltool::RenumberChunks {layout map} {
    set rounds [ExportRounds $layout]
    set index [dict get $layout index]
    foreach entry [Entries $layout] {
        lassign $entry key parts kind mtime size chunks
        if {$kind ne "f"} {
            continue
        }
        set renumbered {}
        foreach {page offset size} $chunks {
            lassign [dict get $map $page] newPage moves
            set newOffset 0
            if {$size > 0} {
                foreach move $moves {
                    lassign $move start end newStart
                    if {$offset >= $start && $offset + $size <= $end} {
                        set newOffset [expr {$newStart + $offset - $start}]
                        break
                    }
                }
            }
            lappend renumbered $newPage $newOffset $size
        }
        $index set [join $parts /] $mtime $renumbered
    }
    # Written with its digest, as every commit of the tool writes it.
    set out [$index export -digest]
    for {set i 0} {$i < $rounds} {incr i} {
        set again [::pakvol::fsindex $out]
        set out [$again export -digest]
        $again delete
    }
    return $out
}

# How many more imports and exports bring the archive's index, unchanged,
# back to the bytes of its blob: 0 or 1 (0 when neither does).
proc ::pakvoltool::ExportRounds {layout} {
    set blob [[dict get $layout pages] index]
    set index [dict get $layout index]
    # A blob with a digest is compared with an export that has one.
    set digest [expr {[$index checked] ? {-digest} : {}}]
    set out [$index export {*}$digest]
    if {$out eq $blob} {
        return 0
    }
    set again [::pakvol::fsindex $out]
    set same [expr {[$again export {*}$digest] eq $blob}]
    $again delete
    expr {$same ? 1 : 0}
}

# Copies count bytes (all that is left when count is -1) of the file from at
# into the channel out.
proc ::pakvoltool::CopyRange {file at count out} {
    set in [open $file rb]
    try {
        seek $in $at
        if {$count < 0} {
            fcopy $in $out
        } else {
            fcopy $in $out -size $count
        }
    } finally {
        close $in
    }
}

# Appends the bytes of the file from at to its end to the file scratch: what
# followed an archive, put back after its rewritten copy.
proc ::pakvoltool::AppendRest {scratch file at} {
    set out [open $scratch {WRONLY APPEND BINARY}]
    try {
        CopyRange $file $at -1 $out
    } finally {
        close $out
    }
}

proc ::pakvoltool::Cmd_compact {opts archive} {
    set endOffset [EndOffset $opts]
    set target [LinkTarget $archive]
    # Held to the end: no one writes the archive while it is copied and
    # replaced (LockArchive).
    set lock [LockArchive compact $target]
    if {[catch {OpenArchive $archive $endOffset} layout opts]} {
        $lock release
        return -options $opts $layout
    }
    set scratch [file join [file dirname $target] .[file tail $target].pakvol-[pid]]
    $lock scratch $scratch
    set new {}
    set written 0
    try {
        set used [UsedRanges $layout]
        lassign [PagesMethod $layout $used] method code
        if {$method in {"" custom}} {
            Fail "compact: \"$archive\" uses [expr {$method eq "custom" ? "custom compression" : "compression code $code"}],\
                which the tool cannot write"
        }
        set oldSize [file size $target]
        set end [dict get $layout end]
        # Bytes after the archive are kept only when -endoffset named its end:
        # otherwise they can only be the remains of a longer archive, whose
        # trailer a later search could take for this one's.
        set after [expr {$endOffset eq "" ? 0 : $oldSize - $end}]
        set count [dict get $layout count]
        set changed [expr {[dict size $used] < $count || $oldSize != $end + $after}]
        set out [open $scratch {WRONLY CREAT EXCL BINARY}]
        set written 1
        try {
            CopyRange $target 0 [dict get $layout dataOffset] $out
        } finally {
            close $out
        }
        set pages [dict get $layout pages]
        if {[catch {::pakvol::pages -compression $method $scratch} new]} {
            set new {}
            Fail "compact: \"$archive\" uses $method compression, which this build cannot write"
        }
        set map {}
        set done 0
        set trimmed 0
        dict for {page ranges} $used {
            Progress "pakvol: compact: page [incr done] of [dict size $used]\
                ([expr {100 * $done / [dict size $used]}]%)"
            if {[catch {$pages get $page} data]} {
                Fail "compact: page $page of \"$archive\" cannot be decoded (run pakvol verify)"
            }
            if {$done == 1 && [Crc32Digests $layout $page]} {
                # The driver defines the CRC command such digests are made by.
                Require vfs::pakvol
                $new hash crc32
            }
            lassign [TrimPage $page $data $ranges] kept moves
            if {[string length $kept] < [string length $data]} {
                incr trimmed
                set changed 1
            }
            dict set map $page [list [$new add $kept] $moves]
        }
        if {!$changed} {
            puts "compact: \"$archive\": 0 bytes reclaimed, every byte of its [Count $count page] is in use"
            return
        }
        $new index [RenumberChunks $layout $map]
        set newEnd [$new close]
        $new delete
        set new {}
        if {$after > 0} {
            AppendRest $scratch $target $end
        }
        # Synced, given the archive's permission bits, renamed over it.
        if {[catch {$lock replace $scratch} msg]} {
            Fail "compact: $msg"
        }
        set written 0
        set newSize [file size $target]
        puts "compact: \"$archive\": [expr {$oldSize - $newSize}] bytes reclaimed,\
            [dict size $used] of [Count $count page] kept ($trimmed cut to the bytes files use),\
            $oldSize -> $newSize bytes"
        if {$after > 0} {
            puts "compact: \"$archive\": the archive now ends at offset $newEnd"
        }
    } finally {
        ProgressClear
        if {$new ne ""} {
            catch {$new delete}
        }
        CloseArchive $layout
        if {$written} {
            file delete -force $scratch $scratch-journal
        }
        $lock release
    }
}
