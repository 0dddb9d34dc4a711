
    set ::auto_path [linsert $::auto_path 0 [file join [file dirname [info script]] lib]]
    package require md5
    package require base64
    puts [md5::md5 -hex [base64::encode pakvol]]
