# Runs Tcl's own test files that exercise files and channels with tcltest's
# temporary directory in a native folder, inside tclvfs's read-write
# passthrough driver (vfs::template, a baseline of what tclvfs itself cannot
# do) and inside a read-write pakvol mount; prints the failed counts.
#
#   tclsh bench/tcltests.tcl BUILD_DIR TESTS_TARBALL ?file.test ...? ?-jobs n? ?-keep?
#
# TESTS_TARBALL is a .tar.gz holding Tcl's tests/ folder (for Tcl 8.6:
# ../shared/tcl-tests/tcl8.6-tests.tar.gz from the project root). Each file
# runs in a process of its own per setup, at most 5 minutes, with an empty
# home folder; a process that
# dies by a signal counts as a crash. With -keep the scratch folder and each
# run's output (setup-file.log) stay.

proc usage {} {
    puts stderr "usage: tclsh bench/tcltests.tcl BUILD_DIR TESTS_TARBALL ?file.test ...? ?-jobs n? ?-keep?"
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
for {set i 2} {$i < [llength $argv]} {incr i} {
    set word [lindex $argv $i]
    switch -glob -- $word {
        -jobs {set jobs [lindex $argv [incr i]]}
        -keep {set keep 1}
        -* {usage}
        default {lappend files $word}
    }
}
if {![llength $files]} {
    set files {fCmd.test cmdAH.test fileName.test fileSystem.test io.test ioCmd.test chanio.test}
}

set scratch [file normalize [file join [file dirname [info script]] .. tcltests-scratch-[pid]]]
file mkdir $scratch
# fCmd.test copies ~ (to a path whose folder is missing): an empty home keeps
# a driver that makes the folders from copying the real one.
file mkdir [file join $scratch home]
exec tar -xzf $tarball -C $scratch
set testsDir [lindex [glob -directory $scratch -types d */tests tests] 0]

# The script of one run: setup is native, template or pakvol.
proc runScript {setup file dir} {
    global buildDir testsDir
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
    global scratch
    return [string map [list @MOUNT@ $mount @DIR@ [list $dir] @TESTS@ [list $testsDir] \
                            @HOME@ [list [file join $scratch home]] \
                            @FILE@ [list $file]] {
        package require tcltest 2
        namespace import -force ::tcltest::*
        fconfigure stdout -buffering line
        set ::env(HOME) @HOME@
        @MOUNT@
        tcltest::configure -tmpdir @DIR@ -testdir @TESTS@ -verbose e
        cd @DIR@
        set argv {}
        source [file join @TESTS@ @FILE@]
    }]
}

# Starts one run; its result is collected by Done.
proc Start {setup file} {
    global scratch running
    set dir [file join $scratch $setup-[file rootname $file]]
    set log [file join $scratch $setup-$file.log]
    set script [file join $scratch $setup-$file.tcl]
    set f [open $script w]
    puts $f [runScript $setup $file $dir]
    close $f
    set pipe [open |[list timeout 300 [info nameofexecutable] $script 2>@1] r]
    fconfigure $pipe -blocking 0 -translation binary
    set out [open $log wb]
    set running($pipe) [list $setup $file $log $out]
    fileevent $pipe readable [list Done $pipe]
}

proc Done {pipe} {
    global running results
    lassign $running($pipe) setup file log out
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
    set results($setup,$file) $cell
    StartNext
}

proc StartNext {} {
    global queue running jobs finished
    while {[array size running] < $jobs && [llength $queue]} {
        set queue [lassign $queue setup file]
        Start $setup $file
    }
    if {![array size running] && ![llength $queue]} {
        set finished 1
    }
}

set setups {native template pakvol}
set queue {}
foreach file $files {
    foreach setup $setups {
        lappend queue $setup $file
    }
}
array set running {}
StartNext
vwait finished

puts "Tcl [info patchlevel], tests from [file tail $tarball]; failed cases per file"
puts [format "| %-16s | %-16s | %-20s | %-16s |" file "native folder" "tclvfs passthrough" "pakvol mount"]
puts "|------------------|------------------|----------------------|------------------|"
foreach file $files {
    puts [format "| %-16s | %-16s | %-20s | %-16s |" $file $results(native,$file) \
              $results(template,$file) $results(pakvol,$file)]
}
if {$keep} {
    puts "logs in $scratch"
} else {
    file delete -force $scratch
}
