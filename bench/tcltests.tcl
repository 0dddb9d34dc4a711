# Runs Tcl's own test files that exercise files and channels with tcltest's
# temporary directory in a native folder, inside tclvfs's read-write
# passthrough driver (vfs::template, a baseline of what tclvfs itself cannot
# do) and inside a read-write pakvol mount; prints the failed counts.
#
#   tclsh bench/tcltests.tcl BUILD_DIR TESTS_TARBALL ?file.test ...? ?-jobs n? ?-keep?
#                            ?-tcl9 BUILD9_DIR? ?-inherent? ?-user NAME?
#
# TESTS_TARBALL is a .tar.gz holding Tcl's tests/ folder (for Tcl 8.6:
# ../shared/tcl-tests/tcl8.6-tests.tar.gz from the project root). Each file
# runs in a process of its own per setup, at most 5 minutes, with an empty
# home folder; a process that
# dies by a signal counts as a crash. With -keep the scratch folder and each
# run's output (setup-file.log) stay.
#
# -tcl9 BUILD9_DIR also runs Tcl 9's own copies of the files, from the Tcl 9
# source tarball (tcl9*-src.tar.gz in ${TCL9_SOURCES:-../shared/tcl9}, from
# the project root), under the tclsh9.0 that tools/tcl9.sh builds or finds,
# with the extension built for Tcl 9 in BUILD9_DIR; a table per version.
#
# -user NAME runs the test processes as that user (through runuser, so the
# script runs as root): tcltest skips the many cases marked notRoot when
# they run as the superuser, and only a user other than root meets the
# permission bits. The scratch folder is then open to everyone; the user
# must be able to run the tclsh of each version (for Tcl 9, TCL9_PREFIX can
# name a copy of the build that it may read: its library folder is put on
# LD_LIBRARY_PATH).
#
# -inherent names why each case that fails in the pakvol mount fails there,
# from the table of checked cases in bench/tcltestsReasons.tcl (case ->
# kind and reason; the kinds are listed there and in doc/driver.md
# "Limits"). A case that fails in the native folder as well is "native"; a
# failing case the table does not name is "unexplained", and so is one the
# table calls "process" whose source (setup and cleanup included) starts no
# other process, and one it calls "follows" that fails when run alone
# (-inherent runs each such case alone in a fresh mount), and a run in the
# mount that crashed or timed out. The words of the
# source that show a process are printed beside it to check. With
# -inherent the script exits 1 when anything is unexplained.
proc usage {} {
    puts stderr "usage: tclsh bench/tcltests.tcl BUILD_DIR TESTS_TARBALL ?file.test ...? ?-jobs n? ?-keep? ?-tcl9 BUILD9_DIR? ?-inherent? ?-user NAME?"
    exit 2
}
if {[llength $argv] < 2} {
    usage
}
set buildDir [file normalize [lindex $argv 0]]
set tarball [file normalize [lindex $argv 1]]
set files {}
set jobs 4
set keep 0
set build9 {}
set inherent 0
set runAs {}
for {set i 2} {$i < [llength $argv]} {incr i} {
    set word [lindex $argv $i]
    switch -glob -- $word {
        -jobs {set jobs [lindex $argv [incr i]]}
        -keep {set keep 1}
        -tcl9 {set build9 [file normalize [lindex $argv [incr i]]]}
        -inherent {set inherent 1}
        -user {set runAs [list runuser -u [lindex $argv [incr i]] --]}
        -* {usage}
        default {lappend files $word}
    }
}
if {![llength $files]} {
    set files {fCmd.test cmdAH.test fileName.test fileSystem.test io.test ioCmd.test chanio.test}
}

set root [file normalize [file join [file dirname [info script]] ..]]
set scratch [file join $root tcltests-scratch-[pid]]
file mkdir $scratch
# fCmd.test copies ~ (to a path whose folder is missing): an empty home keeps
# a driver that makes the folders from copying the real one.
file mkdir [file join $scratch home]
if {[llength $runAs]} {
    file attributes $scratch -permissions 0777
    file attributes [file join $scratch home] -permissions 0777
}

# The versions to run: label -> {tclsh buildDir testsDir tarball}, each
# tarball unpacked in a folder of its own.
proc unpackTests {label tarball} {
    global scratch
    set dir [file join $scratch $label]
    file mkdir $dir
    exec tar -xzf $tarball -C $dir --wildcards --no-anchored tests/*
    return [lindex [glob -directory $dir -types d */tests tests] 0]
}
set versions [list [info patchlevel] \
                  [list [info nameofexecutable] $buildDir [unpackTests tcl8 $tarball] $tarball]]
if {$build9 ne ""} {
    if {[catch {exec [file join $root tools tcl9.sh] 2>@stderr} prefix]} {
        puts stderr "no Tcl 9: $prefix"
        exit 1
    }
    set prefix [lindex [split [string trim $prefix] \n] end]
    set sources [expr {[info exists env(TCL9_SOURCES)] ? $env(TCL9_SOURCES) : "../shared/tcl9"}]
    set tarball9 [lindex [glob -directory [file join $root $sources] tcl9*-src.tar.gz] 0]
    set tclsh9 [file join $prefix bin tclsh9.0]
    set patch9 [exec $tclsh9 << {puts [info patchlevel]}]
    lappend versions $patch9 \
        [list $tclsh9 $build9 [unpackTests tcl9 $tarball9] $tarball9]
}

# The script of one run: setup is native, template or pakvol.
proc runScript {version setup file dir} {
    global versions scratch
    lassign [dict get $versions $version] tclsh buildDir testsDir
    set mount {}
    switch -- $setup {
        native {set mount [list file mkdir $dir]}
        template {
            set mount [list apply {{real dir} {
                package require vfs::template
                file mkdir $real
                vfs::template::mount $real $dir
            }} $dir.real $dir]
        }
        pakvol {
            set mount [list apply {{build dir} {
                set ::auto_path [linsert $::auto_path 0 $build]
                package require vfs::pakvol
                vfs::pakvol::Mount $dir.pkv $dir
            }} $buildDir $dir]
        }
    }
    return [string map [list @MOUNT@ $mount @DIR@ [list $dir] @TESTS@ [list $testsDir] \
                            @HOME@ [list [file join $scratch home]] \
                            @FILE@ [list $file]] {
        package require tcltest 2
        namespace import -force ::tcltest::*
        fconfigure stdout -buffering line
        set ::env(HOME) @HOME@
        @MOUNT@
        tcltest::configure -tmpdir @DIR@ -testdir @TESTS@ -verbose be
        cd @DIR@
        set argv {}
        source [file join @TESTS@ @FILE@]
    }]
}

# The words that start a test process of the tclsh given: as the user of
# -user, with the library folder of its installation on the library path.
proc runPrefix {tclsh} {
    global runAs
    if {![llength $runAs]} {
        return {}
    }
    return [list {*}$runAs env \
                LD_LIBRARY_PATH=[file join [file dirname [file dirname $tclsh]] lib]]
}

# Starts one run; its result is collected by Done.
proc Start {version setup file} {
    global scratch running versions
    set tclsh [lindex [dict get $versions $version] 0]
    set name $version-$setup-$file
    set dir [file join $scratch $version-$setup-[file rootname $file]]
    set log [file join $scratch $name.log]
    set script [file join $scratch $name.tcl]
    set f [open $script w]
    puts $f [runScript $version $setup $file $dir]
    close $f
    set pipe [open |[list {*}[runPrefix $tclsh] timeout 300 $tclsh $script 2>@1] r]
    fconfigure $pipe -blocking 0 -translation binary
    set out [open $log wb]
    set running($pipe) [list $version $setup $file $log $out]
    fileevent $pipe readable [list Done $pipe]
}

proc Done {pipe} {
    global running results logs
    lassign $running($pipe) version setup file log out
    puts -nonewline $out [read $pipe]
    if {![eof $pipe]} {
        return
    }
    close $out
    fconfigure $pipe -blocking 1
    unset running($pipe)
    set status ok
    if {[catch {close $pipe} msg opts]} {
        set code [dict get $opts -errorcode]
        switch -- [lindex $code 0] {
            CHILDKILLED {set status "crash ([lindex $code 2])"}
            CHILDSTATUS {
                set status [expr {[lindex $code 2] == 124 ? "timeout" : "exit [lindex $code 2]"}]
            }
        }
    }
    set f [open $log]
    set text [read $f]
    close $f
    set logs($version,$setup,$file) $text
    if {[regexp {Total\s+(\d+)\s+Passed\s+(\d+)\s+Skipped\s+(\d+)\s+Failed\s+(\d+)} $text -> total passed skipped failed]} {
        set cell $failed
        if {$status ni {ok "exit 0" "exit 1"}} {
            append cell " ($status)"
        }
    } elseif {[string match crash* $status] || $status eq "timeout"} {
        set cell $status
    } else {
        set cell "no summary ($status)"
    }
    set results($version,$setup,$file) $cell
    StartNext
}

# Starts queued runs up to the number of jobs. Runs of one test file never
# overlap: the files make scratch files outside the temporary directory too
# (cmdAH.test's /tmp/touch.me), which one run would remove under another.
proc StartNext {} {
    global queue running jobs finished
    set busy [lmap item [array names running] {lindex $running($item) 2}]
    set i 0
    while {[array size running] < $jobs && $i < [llength $queue]} {
        lassign [lrange $queue $i $i+2] version setup file
        if {$file in $busy} {
            incr i 3
            continue
        }
        set queue [lreplace $queue $i $i+2]
        Start $version $setup $file
        lappend busy $file
    }
    if {![array size running] && ![llength $queue]} {
        set finished 1
    }
}

# The failed cases of a log: name -> what the log shows of it (its body,
# result or error), in the order they failed. A case's block ends at its
# "==== name FAILED" line, or where the next failing case starts (output of
# a child process can come between).
proc failedCases {text} {
    set cases {}
    set name {}
    foreach line [split $text \n] {
        if {[regexp {^==== (\S+) .*FAILED$} $line -> next]} {
            if {$name ne ""} {
                dict set cases $name $block
            }
            set name $next
            set block {}
        } elseif {$name eq ""} {
            continue
        } elseif {$line eq "==== $name FAILED"} {
            dict set cases $name $block
            set name {}
        } else {
            append block $line \n
        }
    }
    if {$name ne ""} {
        dict set cases $name $block
    }
    return $cases
}

# The source of case name in a test file (the whole test command, setup
# and cleanup included), or "" for a case whose name the file computes.
proc caseSource {path name} {
    set f [open $path]
    set lines [split [read $f] \n]
    close $f
    set at [lsearch -regexp $lines "^\\s*test [string map {. \\.} $name]\\s"]
    if {$at < 0} {
        return {}
    }
    set text {}
    foreach line [lrange $lines $at end] {
        append text $line \n
        if {[info complete $text]} {
            break
        }
    }
    return $text
}

# The words of a case's source that start another process, or "".
proc processEvidence {text} {
    set pattern {\mexec\M|open\s+"?\|[^|]|open\s+\[list\s+\||\|\[list|\[interpreter\]|\mopenpipe\M}
    if {[regexp -- $pattern $text evidence]} {
        return $evidence
    }
    return {}
}

# The table of reasons: case -> {kind reason}.
source [file join [file dirname [info script]] tcltestsReasons.tcl]
set reasons {}
foreach {names kind reason} $reasonCases {
    if {![dict exists $reasonKinds $kind]} {
        error "tcltestsReasons.tcl: unknown kind \"$kind\""
    }
    foreach name $names {
        dict set reasons $name [list $kind $reason]
    }
}

# Runs one case of a test file alone in a fresh pakvol mount; returns
# whether it passed.
proc passesAlone {version file name} {
    global versions scratch
    set tclsh [lindex [dict get $versions $version] 0]
    set dir [file join $scratch $version-alone-$name]
    set script [string map [list "-verbose be" "-verbose be -match [list $name]"] \
                    [runScript $version pakvol $file $dir]]
    set path [file join $scratch $version-alone-$name.tcl]
    set f [open $path w]
    puts $f $script
    close $f
    catch {exec {*}[runPrefix $tclsh] timeout 300 $tclsh $path 2>@1} text
    return [expr {[regexp {Total\s+\d+\s+Passed\s+1\s+Skipped\s+\d+\s+Failed\s+0} $text]}]
}

set setups {native template pakvol}
set queue {}
foreach {version runner} $versions {
    foreach file $files {
        foreach setup $setups {
            lappend queue $version $setup $file
        }
    }
}
array set running {}
StartNext
vwait finished

foreach {version runner} $versions {
    puts "Tcl $version, tests from [file tail [lindex $runner 3]]; failed cases per file"
    puts [format "| %-16s | %-16s | %-20s | %-16s |" file "native folder" "tclvfs passthrough" "pakvol mount"]
    puts "|------------------|------------------|----------------------|------------------|"
    foreach file $files {
        puts [format "| %-16s | %-16s | %-20s | %-16s |" $file $results($version,native,$file) \
                  $results($version,template,$file) $results($version,pakvol,$file)]
    }
    puts ""
}
set unexplained 0
if {$inherent} {
    foreach {version runner} $versions {
        set kinds [dict map {kind -} $reasonKinds {string cat 0}]
        dict set kinds native 0
        dict set kinds unexplained 0
        set listed {}
        puts "Tcl $version: the failures in the pakvol mount, by kind"
        foreach file $files {
            set cell $results($version,pakvol,$file)
            if {![string is integer -strict $cell]} {
                # A run that did not end by itself: its later cases are
                # not seen at all.
                dict incr kinds unexplained
                puts [format "  %-11s %-14s %s" unexplained $file "the run in the mount: $cell"]
            }
            set native [failedCases $logs($version,native,$file)]
            set path [file join [lindex $runner 2] $file]
            dict for {name block} [failedCases $logs($version,pakvol,$file)] {
                lappend listed $name
                set evidence {}
                if {[dict exists $native $name]} {
                    lassign {native {fails in the native folder too}} kind reason
                } elseif {![dict exists $reasons $name]} {
                    lassign {unexplained {not in the table of reasons}} kind reason
                } else {
                    lassign [dict get $reasons $name] kind reason
                    set evidence [processEvidence [caseSource $path $name]]
                    if {$kind eq "process" && $evidence eq ""} {
                        set reason "called process, but its source starts no process: $reason"
                        set kind unexplained
                    } elseif {$kind eq "follows" && [passesAlone $version $file $name]} {
                        append reason " (passed alone)"
                    } elseif {$kind eq "follows"} {
                        set reason "fails alone too: $reason"
                        set kind unexplained
                    }
                }
                dict incr kinds $kind
                puts [format "  %-11s %-14s %s%s" $kind $name $reason \
                          [expr {$evidence eq "" ? "" : " \[$evidence\]"}]]
            }
        }
        incr unexplained [dict get $kinds unexplained]
        puts "  in all: [join [lmap {k n} $kinds {string cat $k " " $n}] {, }]"
        # Cases of the table that passed in this run (the pipe cases depend
        # on timing) or are not in this version's files.
        set passed [lmap name [dict keys $reasons] {
            if {$name in $listed} continue
            set name
        }]
        if {[llength $passed]} {
            puts "  in the table, not failed in this run: [join [lsort -dictionary $passed]]"
        }
        puts ""
    }
}
if {$keep} {
    puts "logs in $scratch"
} else {
    file delete -force $scratch
}
if {$unexplained} {
    exit 1
}
