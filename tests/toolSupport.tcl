# Helpers shared by the tests of the command-line tool (tests/tool*.test).
# Sourced after harness.tcl and vfsSupport.tcl.

set ::pakvolTool [file join $::pakvolBuild pakvol]

# Runs the tool with the words given, in the folder dir (default: the
# scratch folder). Returns {exit status, stdout as bytes, stderr as text}.
proc tool {args} {
    toolIn $::pakvolScratch {*}$args
}

proc toolIn {dir args} {
    set out [scratchFile out]
    set err [scratchFile err]
    set here [pwd]
    cd $dir
    try {
        set status 0
        if {[catch {exec [info nameofexecutable] $::pakvolTool {*}$args \
                        </dev/null >$out 2>$err} msg opts]} {
            set code [dict get $opts -errorcode]
            if {[lindex $code 0] ne "CHILDSTATUS"} {
                return -code error "tool did not run: $msg"
            }
            set status [lindex $code 2]
        }
    } finally {
        cd $here
    }
    list $status [readBytes $out] [encoding convertfrom utf-8 [readBytes $err]]
}

# The tool's stdout as lines of text.
proc toolLines {bytes} {
    split [string trimright [encoding convertfrom utf-8 $bytes] \n] \n
}

# The fields of "label: value" lines (info's output) as a dict.
proc toolFields {bytes} {
    set fields {}
    foreach line [toolLines $bytes] {
        if {[regexp {^([^:]+):\s+(.*)$} $line -> label value]} {
            dict set fields $label $value
        }
    }
    return $fields
}

# Whether stderr is one line without a Tcl stack trace.
proc oneLine {err} {
    expr {[llength [split [string trimright $err \n] \n]] == 1
          && ![string match "*while executing*" $err]}
}

# A small real tree: part of Tcl's own script library, some random (so
# incompressible) data, a large file and two copies of it, an empty file, an
# empty directory, and names with a space, a tilde and a non-ASCII letter.
# Returns the folder; the tree lies in its subfolder "tree".
proc toolTree {} {
    set top [scratchFile tree]
    set tree [file join $top tree]
    file mkdir $tree/lib $tree/data/empty $tree/data/deep/er
    foreach name {init.tcl auto.tcl package.tcl clock.tcl tm.tcl} {
        file copy [file join [info library] $name] $tree/lib/$name
    }
    file copy [file join [info library] msgs] $tree/lib/msgs
    writeBytes $tree/data/random [randomBytes 5000 3]
    set large [string repeat [randomBytes 1000 4] 300][randomBytes 7001 5]
    writeBytes $tree/data/large $large
    writeBytes $tree/data/copy1 $large
    writeBytes $tree/data/deep/er/copy2 $large
    writeBytes $tree/data/nothing {}
    writeBytes "$tree/data/with space" "spaced\n"
    writeBytes $tree/data/./~tilde "tilde\n"
    writeBytes [file join $tree data \u00e9t\u00e9] "summer\n"
    # Times that differ from now, so that kept times can be told apart.
    set t 1500000000
    foreach path [glob -directory $tree/lib *.tcl] {
        file mtime $path [incr t 3600]
    }
    file mtime $tree/data/large 1400000000
    file mtime $tree/data/deep/er 1300000000
    file mtime $tree/data 1200000000
    return $top
}

# The layout of an archive file that starts at offset 0 of its file:
# {indexSize pageCount tableStart sizes}, read from its trailer and tables.
proc archiveLayout {archive} {
    set bytes [readBytes $archive]
    set end [string length $bytes]
    binary scan [string range $bytes end-15 end] II indexSize count
    set tableStart [expr {$end - 16 - $indexSize - 20 * $count}]
    binary scan [string range $bytes [expr {$tableStart + 16 * $count}] end] I$count sizes
    list $indexSize $count $tableStart $sizes
}

# File offset of page n of an archive at offset 0.
proc pageOffset {sizes n} {
    set offset 0
    foreach size [lrange $sizes 0 [expr {$n - 1}]] {
        incr offset $size
    }
    return $offset
}

# Flips the bits of the byte at offset in a file.
proc flipByte {path offset} {
    set bytes [readBytes $path]
    binary scan [string index $bytes $offset] cu b
    writeBytes $path [string replace $bytes $offset $offset [binary format c [expr {$b ^ 0xFF}]]]
}

# An archive whose index is built with the core commands: pages holds the
# given page contents, and each entry {path mtime ?chunks?} is set in order
# (a directory without chunks). Returns the archive's path.
proc craftedArchive {pageContents entries} {
    set archive [scratchFile crafted]
    set pages [::pakvol::pages -compression none $archive]
    foreach data $pageContents {
        $pages add $data
    }
    set index [::pakvol::fsindex]
    foreach entry $entries {
        $index set {*}$entry
    }
    $pages index [$index export]
    $index delete
    $pages delete
    return $archive
}

# The paths below dir, relative and sorted, each as {path kind mtime size}
# (kind d or f; size 0 for a directory). Names starting with ~ are joined as
# ./~name, so that Tcl never takes them for a home directory.
proc toolTreeList {dir {prefix {}}} {
    set out {}
    foreach name [lsort -unique [glob -nocomplain -tails -directory $dir * .*]] {
        if {$name in {. ..}} {
            continue
        }
        set full [file join $dir ./$name]
        set path [expr {$prefix eq "" ? $name : "$prefix/$name"}]
        if {[file isdirectory $full]} {
            lappend out [list $path d [file mtime $full] 0]
            lappend out {*}[toolTreeList $full $path]
        } else {
            lappend out [list $path f [file mtime $full] [file size $full]]
        }
    }
    return $out
}

# Differences between two trees: names, kinds, times, sizes and bytes of
# files (directory times too when dirTimes is set). Empty when they agree.
proc toolTreeDiff {a b {dirTimes 0}} {
    set listA [toolTreeList $a]
    set listB [toolTreeList $b]
    if {!$dirTimes} {
        set listA [lmap item $listA {expr {[lindex $item 1] eq "d" ? [lreplace $item 2 2 -] : $item}}]
        set listB [lmap item $listB {expr {[lindex $item 1] eq "d" ? [lreplace $item 2 2 -] : $item}}]
    }
    if {$listA ne $listB} {
        return [list listing $listA $listB]
    }
    set diffs {}
    foreach item $listA {
        lassign $item path kind
        if {$kind eq "f" && [readBytes $a/$path] ne [readBytes $b/$path]} {
            lappend diffs [list $path bytes]
        }
    }
    return $diffs
}
