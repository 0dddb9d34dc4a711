# Servers on loopback for the remote archive tests and the benchmark: each
# started here serves a scratch folder of its own on a free port, and every
# one of them is stopped, and its folder removed, by httpStopAll (which the
# test files call from their cleanup, also when a case fails).
#
#   httpLighttpd root          -> port   lighttpd: ranges, ETags, keep-alive
#   httpPlain root             -> port   Python's http.server: no ranges
#   httpRelay upstream ?tls?   -> port   tests/httpRelay.py before a server
#   httpRelaySet port query            the relay's behaviour (httpRelay.py)
#   httpStop port                      kills the relay (or plain server) there
#   httpTclsh script           -> output runs a script in another tclsh
#   httpS3 bucket              -> port   an S3-style store that checks signatures
#   httpStopAll
#
# A watcher (tests/httpWatch.py) stops the servers and removes the folders
# when this process ends without httpStopAll (killed, or out of time).

set ::httpSupportDir [file dirname [file normalize [info script]]]
# The servers, curl and node are not ours to check: the sanitizer's runtime
# that the sanitizer build preloads into tclsh would only slow them down or
# stop them. Another tclsh of the tests gets it back (httpTclsh).
set ::httpPreload [expr {[info exists ::env(LD_PRELOAD)] ? $::env(LD_PRELOAD) : ""}]
unset -nocomplain ::env(LD_PRELOAD)

# Runs a Tcl script file in another tclsh, as this one runs; its output.
proc httpTclsh {script} {
    if {$::httpPreload eq ""} {return [exec [info nameofexecutable] $script]}
    set ::env(LD_PRELOAD) $::httpPreload
    try {
        exec [info nameofexecutable] $script
    } finally {
        unset ::env(LD_PRELOAD)
    }
}
set ::httpPids {}
set ::httpScratch {}

# What a watcher (httpWatch.py) stops and removes should this process end
# without httpStopAll: each server's process id and each scratch folder,
# one a line.
set ::httpListing [file join [expr {[info exists ::env(TMPDIR)] ? $::env(TMPDIR) : "/tmp"}] \
                       pakvol-http-[pid].list]
close [open $::httpListing w]
exec python3 [file join $::httpSupportDir httpWatch.py] [pid] $::httpListing >& /dev/null &

proc httpListed {kind args} {
    set f [open $::httpListing a]
    foreach value $args {puts $f "$kind $value"}
    close $f
}

# A port that was free a moment ago.
proc httpFreePort {} {
    set s [socket -server {apply {{c a p} {close $c}}} -myaddr 127.0.0.1 0]
    set port [lindex [fconfigure $s -sockname] 2]
    close $s
    return $port
}

# Waits until something accepts connections on the port (5 s at most).
proc httpWaitPort {port} {
    for {set i 0} {$i < 100} {incr i} {
        if {![catch {socket 127.0.0.1 $port} s]} {
            close $s
            return
        }
        after 50
    }
    error "no server came up on port $port"
}

# A scratch folder removed by httpStopAll.
proc httpScratchDir {name} {
    set dir [file join [expr {[info exists ::env(TMPDIR)] ? $::env(TMPDIR) : "/tmp"}] pakvol-http-[pid]-$name]
    file delete -force $dir
    file mkdir $dir
    lappend ::httpScratch $dir
    httpListed dir $dir
    return $dir
}

# Starts a program whose first line of output says its port; returns the port.
proc httpStartReporting {command} {
    set pipe [open |[concat $command [list 2>@1]] r]
    lappend ::httpPids {*}[pid $pipe]
    httpListed pid {*}[pid $pipe]
    lappend ::httpPipes $pipe
    set line ""
    while {[gets $pipe line] >= 0} {
        if {[regexp {port (\d+)} $line -> port] || [regexp {^(\d+)\s*$} $line -> port]} {
            set ::httpPidOf($port) [pid $pipe]
            fconfigure $pipe -blocking 0
            fileevent $pipe readable [list apply {{p} {read $p}} $pipe]
            return $port
        }
    }
    error "server gave no port: $line"
}

proc httpLighttpd {root} {
    set dir [httpScratchDir lighttpd]
    set port [httpFreePort]
    set conf [file join $dir lighttpd.conf]
    set f [open $conf w]
    puts $f [subst {server.document-root = "$root"
server.bind = "127.0.0.1"
server.port = $port
server.errorlog = "[file join $dir error.log]"
server.max-keep-alive-requests = 1000
server.stat-cache-engine = "disable"
mimetype.assign = ("" => "application/octet-stream")}]
    close $f
    set pid [exec lighttpd -D -f $conf >& [file join $dir out.log] &]
    lappend ::httpPids $pid
    httpListed pid $pid
    httpWaitPort $port
    return $port
}

proc httpPlain {root} {
    httpStartReporting [list python3 -u -m http.server --bind 127.0.0.1 --directory $root 0]
}

proc httpRelay {upstream {tls {}}} {
    set command [list python3 -u [file join $::httpSupportDir httpRelay.py] $upstream]
    if {$tls ne ""} {lappend command --tls {*}$tls}
    httpStartReporting $command
}

# Changes what the relay does ("delay=10", "status=503&times=2", "" for
# nothing), or asks it ("/stats", "/last"); returns its answer.
proc httpRelaySet {port query} {
    set s [socket 127.0.0.1 $port]
    if {![string match /* $query]} {set query ?$query}
    fconfigure $s -translation binary
    puts -nonewline $s "GET /__relay$query HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
    flush $s
    set answer [read $s]
    close $s
    return [string range $answer [expr {[string first "\r\n\r\n" $answer] + 4}] end]
}

# Where tools/deps.sh installs the S3-style store (npm), or "".
proc httpS3Modules {} {
    set modules [file join $::env(HOME) .cache pakvol-node node_modules]
    if {[file exists [file join $modules @20minutes s3rver package.json]] &&
        [auto_execok node] ne ""} {
        return $modules
    }
    return ""
}

proc httpS3 {bucket} {
    set dir [httpScratchDir s3]
    set port [httpFreePort]
    set ::env(NODE_PATH) [httpS3Modules]
    try {
        httpStartReporting [list node [file join $::httpSupportDir httpS3.js] $dir $bucket $port]
    } finally {
        unset ::env(NODE_PATH)
    }
}

# A self-signed certificate for 127.0.0.1: {cert key}.
proc httpCertificate {} {
    set dir [httpScratchDir tls]
    set cert [file join $dir cert.pem]
    set key [file join $dir key.pem]
    exec openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 \
        -addext subjectAltName=IP:127.0.0.1 -keyout $key -out $cert 2>@1
    return [list $cert $key]
}

# Stops the server on `port` that httpStartReporting started, at once:
# the server going away under a reader.
proc httpStop {port} {
    foreach pid $::httpPidOf($port) {exec kill -9 $pid}
    foreach pid $::httpPidOf($port) {
        for {set i 0} {$i < 100 && ![catch {socket 127.0.0.1 $port} s]} {incr i} {
            close $s
            after 20
        }
    }
}

proc httpStopAll {} {
    foreach pid $::httpPids {catch {exec kill $pid}}
    foreach pid $::httpPids {
        for {set i 0} {$i < 40 && [file exists /proc/$pid]} {incr i} {
            # A child of ours lingers as a zombie until waited for.
            if {[catch {open /proc/$pid/stat} f]} break
            set stat [read $f]
            close $f
            if {[lindex $stat 2] eq "Z"} break
            after 25
        }
    }
    if {[info exists ::httpPipes]} {
        foreach pipe $::httpPipes {catch {close $pipe}}
        set ::httpPipes {}
    }
    set ::httpPids {}
    foreach dir $::httpScratch {file delete -force $dir}
    set ::httpScratch {}
    close [open $::httpListing w]
}
