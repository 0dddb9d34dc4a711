# Why each case of Tcl's own test files that fails inside a pakvol mount
# fails there, read by bench/tcltests.tcl -inherent. Every entry was checked
# by reading the case (its setup and the files it uses) and its failure in
# the log; the "follows" entries also by running the case alone, which
# -inherent does again on every run. A failure that is not listed here, or
# that fails in the native folder as well, is reported apart.

# The cases marked "as a user other than root" fail only so (bench/tcltests.tcl
# -user): as root tcltest skips them (notRoot).

# Kind -> what it means. Each is a limit listed in doc/driver.md "Limits".
set reasonKinds {
    process   {another process reads or writes a file of the mount (a child
               tclsh runs a script written there, or Tcl's exec opens a
               redirection there, which it does on the native filesystem
               only): a mount exists inside the process that made it}
    tempfile  {file tempfile and file tempdir make their files in the native
               temporary folder when the template's folder is on another
               filesystem (Tcl's own rule)}
    onetime   {the index keeps one time, the mtime: an access time set is not
               kept}
    dotdirs   {glob does not list . and .. in the mount}
    crosscopy {a copy or rename of a folder between the mount and another
               filesystem is Tcl's own: it makes the missing folders above the
               target and gives the error of its glob as it is}
    follows   {fails only after an earlier process case failed and left its
               timers behind; passes when run alone}
}

# {case ...} kind reason: the cases of io.test and chanio.test have the same
# numbers and bodies (chanio.test's through its openpipe helper).
set reasonCases {
    {io-6.56 io-7.4 io-39.17 io-44.5 chan-io-6.56 chan-io-7.4 chan-io-39.17 chan-io-44.5}
    process {a child tclsh runs the script cat, written in the mount (path(cat))}

    {io-12.5 chan-io-12.5}
    process {a child tclsh runs the script test1 the case writes in the mount}

    {io-14.3 io-14.4 chan-io-14.3 chan-io-14.4}
    process {exec of a child tclsh running test1 from the mount, which opens test2 and test3 there}

    {io-14.8 io-20.5 chan-io-14.8 chan-io-20.5}
    process {a child tclsh runs the script script, written in the mount, which opens files there}

    {io-14.9 chan-io-14.9}
    process {a child tclsh runs script from the mount, which starts another running cat on test1}

    {io-27.6 io-29.31 io-29.32 chan-io-29.31}
    process {a child tclsh runs the script pipe from the mount and writes output there, whose size the case waits for}

    {io-29.12 chan-io-29.12}
    process {a child tclsh runs the script pipe from the mount, which reads longfile there}

    {io-29.13 io-29.21 io-29.22 io-29.23 io-32.10 io-32.11 io-32.11.1 io-32.11.2 io-33.3
     io-35.2 io-35.3 io-35.5 io-39.10 io-52.8 io-53.4 io-53.7 io-53.12 io-53.12.0
     chan-io-29.13 chan-io-29.21 chan-io-29.22 chan-io-29.23 chan-io-32.10 chan-io-32.11
     chan-io-33.3 chan-io-35.2 chan-io-35.3 chan-io-35.5 chan-io-39.10 chan-io-52.8
     chan-io-53.4 chan-io-53.7}
    process {a child tclsh runs the script pipe, written in the mount}

    {io-53.3 io-53.4.1 chan-io-53.3}
    process {a child tclsh runs the script pipe from the mount, which writes test1 there}

    {io-29.25 chan-io-29.25}
    process {a pipeline of two child tclsh running cat from the mount, its output redirected to test3 there}

    {io-29.33 chan-io-29.33}
    process {exec of a child tclsh running script from the mount, which writes test1 there}

    {io-29.33b}
    process {exec of a child tclsh running script from the mount, into a pipe to another running script2 from there}

    {io-48.3 chan-io-48.3}
    process {a child tclsh is told to source my_script from the mount and to read bar there}

    {io-53.9 io-53.10 chan-io-53.9 chan-io-53.10}
    process {the child's stderr is redirected (2>) to err in the mount, which exec opens natively}

    {io-53.12.1}
    process {a child tclsh runs the script output, written in the mount}

    {io-58.1 chan-io-58.1 io-77.1 io-77.2}
    process {a child tclsh runs the script script, written in the mount}

    {chan-io-28.6 chan-io-28.7}
    process {a child tclsh runs the script cat (or echo) the case writes in the mount}

    {iocmd-11.1 iocmd-11.2 iocmd-11.3}
    process {exec opens the redirections (< test4, > test5) in the mount natively and finds no file, before it can refuse the mode}

    {io-45.1}
    follows {the timers io-39.17 sets (after 300 ... lappend x timeout) fire here once it has failed}

    {chan-io-45.1}
    follows {the timers chan-io-39.17 sets (after 300 ... lappend x timeout) fire here once it has failed}

    {cmdAH-24.20.1}
    onetime {sets the access time and reads it back}

    {cmdAH-32.5}
    tempfile {file tempfile with a template in the mount makes its file in the native temporary folder}

    {cmdAH-33.4 cmdAH-33.5 cmdAH-33.6 cmdAH-33.7}
    tempfile {file tempdir with a template in the mount makes its folder in the native temporary folder, missing parent or not}

    {filename-14.9}
    dotdirs {glob globTest/.* expects . and ..}

    {fCmd-8.3}
    crosscopy {file copy ~ to a path in the mount whose folders are missing: Tcl's copy makes them}

    {fCmd-6.24 fCmd-6.26}
    crosscopy {file copy of a native folder holding a 0000 one into the mount: Tcl's copy fails in its glob, whose message it gives (as a user other than root)}

    {fCmd-6.23 fCmd-6.28}
    crosscopy {file rename of a folder of the mount holding a 0000 one to the native temporary folder: Tcl's copy fails in its glob, whose message it gives (as a user other than root)}
}
