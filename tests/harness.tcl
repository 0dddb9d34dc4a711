# Shared setup of every tcltest file: loads tcltest and the extension from the
# build tree (PAKVOL_BUILD, set by CTest), gives scratch files, and makes the
# process exit non-zero when any case failed, so that CTest sees it.
#
# A test file starts with
#     source [file join [file dirname [info script]] harness.tcl]
# and ends with
#     pakvolTestsDone

package require tcltest 2
namespace import ::tcltest::*

if {![info exists ::env(PAKVOL_BUILD)]} {
    set ::env(PAKVOL_BUILD) [file normalize [file join [file dirname [info script]] .. build]]
}
set ::pakvolBuild $::env(PAKVOL_BUILD)
set ::pakvolTestDir [file normalize [file dirname [info script]]]
if {[lsearch -exact $::auto_path $::pakvolBuild] < 0} {
    set ::auto_path [linsert $::auto_path 0 $::pakvolBuild]
}
# The version the build made: CMake's project version, which CTest passes on;
# read from CMakeLists.txt when a test file is run by hand. The packages are
# required at exactly this version, so that an installed copy is never tested.
if {[info exists ::env(PAKVOL_VERSION)]} {
    set ::pakvolVersion $::env(PAKVOL_VERSION)
} else {
    set f [open [file join [file dirname $::pakvolTestDir] CMakeLists.txt]]
    regexp -line {^project\(pakvol VERSION ([0-9.]+)} [read $f] -> ::pakvolVersion
    close $f
}
package require -exact vfs::pakvol::c $::pakvolVersion

# Scratch folder of this process; removed at the end.
set ::pakvolScratch [file join [::tcltest::temporaryDirectory] pakvol-scratch-[pid]]
file mkdir $::pakvolScratch

# A fresh path in the scratch folder (the file does not exist).
proc scratchFile {{name f}} {
    variable ::pakvolScratchSeq
    if {![info exists ::pakvolScratchSeq]} {set ::pakvolScratchSeq 0}
    set path [file join $::pakvolScratch $name[incr ::pakvolScratchSeq]]
    file delete -force $path
    return $path
}

proc readBytes {path} {
    set f [open $path rb]
    set data [read $f]
    close $f
    return $data
}

proc writeBytes {path data} {
    set f [open $path wb]
    puts -nonewline $f $data
    close $f
    return $path
}

# The MD5 digest of a byte string, from md5sum: independent of the
# extension's own, and at hand in Tcl 9, where tcllib's md5 does not load.
# md5Bytes gives the 16 bytes, md5Hex their 32 upper-case hex digits.
proc md5Hex {data} {
    string toupper [hex [md5Bytes $data]]
}
proc md5Bytes {data} {
    set pipe [open |md5sum r+]
    fconfigure $pipe -translation binary
    puts -nonewline $pipe $data
    chan close $pipe write
    set out [read $pipe]
    close $pipe
    return [binary format H* [lindex $out 0]]
}

# Cases that hold for one major version of Tcl only.
testConstraint tcl8 [expr {![package vsatisfies [package provide Tcl] 9-]}]
testConstraint tcl9 [package vsatisfies [package provide Tcl] 9-]

# Peak memory means something only without the address sanitizer, whose
# quarantine keeps freed blocks resident.
testConstraint memoryMeasured [expr {
    !([info exists ::env(LD_PRELOAD)] && [string match *asan* $::env(LD_PRELOAD)])
}]

# Tcl's message for EIO, which Tcl 9 words differently.
set ::eioMessage [expr {[testConstraint tcl9] ? "input/output error" : "I/O error"}]

# Permission bits as [file attributes -permissions] words them: 00644 in
# Tcl 8, 0o644 in Tcl 9.
proc permissionsText {mode} {
    format [expr {[testConstraint tcl9] ? "0o%03o" : "%0#5o"}] $mode
}

# Hex of a byte string, for byte-exact comparisons.
proc hex {data} {
    binary scan $data H* h
    return $h
}

# Runs a script in a fresh tclsh that has the extension on its auto_path and
# returns what it printed (stdout), trimmed. Use for facts that need a fresh
# process, such as handle numbering.
proc freshProcess {script} {
    set prelude [list set ::auto_path [linsert $::auto_path 0 $::pakvolBuild]]
    append prelude \n [list package require -exact vfs::pakvol::c $::pakvolVersion] \n
    set f [open |[list [info nameofexecutable] << $prelude$script] r]
    set out [read $f]
    close $f
    return [string trim $out]
}

# Deterministic pseudo-random bytes (same seed, same bytes).
proc randomBytes {n {seed 1}} {
    set x $seed
    set out {}
    for {set i 0} {$i < $n} {incr i} {
        set x [expr {($x * 1103515245 + 12345) & 0x7fffffff}]
        append out [binary format c [expr {($x >> 16) & 0xff}]]
    }
    return $out
}

proc tcltest::cleanupTestsHook {} {
    variable numTests
    set ::pakvolFailed $numTests(Failed)
}

proc pakvolTestsDone {} {
    set ::pakvolFailed 0
    ::tcltest::cleanupTests
    file delete -force $::pakvolScratch
    exit [expr {$::pakvolFailed > 0 ? 1 : 0}]
}
