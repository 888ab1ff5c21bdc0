"""Checks the generated LaunchDaemon property list: it parses, starts the installed daemon as root
at load, keeps it alive, opens no log for it (the daemon keeps helper.log itself, so launchd never
writes as root through a link in the run directory), holds the control port on 127.0.0.1 as the
one socket "control" that the daemon takes, and gives it the stop timeout before launchd kills it.

Usage: check_plist.py PLIST INSTALLED_DAEMON STOP_TIMEOUT PORT
"""

import plistlib
import sys

path, helper, timeout, port = sys.argv[1:]
with open(path, "rb") as f:
    plist = plistlib.load(f)

expected = {
    "Label": "app.quillmar.helper",
    "ProgramArguments": [helper],
    "UserName": "root",
    "RunAtLoad": True,
    "KeepAlive": True,
    "ExitTimeOut": int(timeout),
    "Sockets": {"control": {"SockType": "stream", "SockFamily": "IPv4", "SockNodeName": "127.0.0.1",
                            "SockServiceName": port}},
}
problems = [f"{key} is {plist.get(key)!r}, want {want!r}" for key, want in expected.items()
            if plist.get(key) != want or type(plist.get(key)) is not type(want)]
problems += [f"unexpected key {key}" for key in plist.keys() - expected.keys()]
if int(timeout) <= 3:
    problems.append(f"stop timeout {timeout} s does not cover the 3 s engine stop")
if problems:
    sys.exit("\n".join(problems))
