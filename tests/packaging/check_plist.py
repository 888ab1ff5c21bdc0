"""Checks the generated LaunchDaemon property list: it parses, starts the installed daemon as root
at load, keeps it alive, appends its standard error to the log the "logs" request reads, and gives
it the stop timeout before launchd kills it.

Usage: check_plist.py PLIST INSTALLED_DAEMON RUN_DIR STOP_TIMEOUT
"""

import plistlib
import sys

path, helper, run, timeout = sys.argv[1:]
with open(path, "rb") as f:
    plist = plistlib.load(f)

expected = {
    "Label": "app.quillmar.helper",
    "ProgramArguments": [helper],
    "UserName": "root",
    "RunAtLoad": True,
    "KeepAlive": True,
    "StandardErrorPath": run + "/helper.log",
    "ExitTimeOut": int(timeout),
}
problems = [f"{key} is {plist.get(key)!r}, want {want!r}" for key, want in expected.items()
            if plist.get(key) != want or type(plist.get(key)) is not type(want)]
problems += [f"unexpected key {key}" for key in plist.keys() - expected.keys()]
if int(timeout) <= 3:
    problems.append(f"stop timeout {timeout} s does not cover the 3 s engine stop")
if problems:
    sys.exit("\n".join(problems))
