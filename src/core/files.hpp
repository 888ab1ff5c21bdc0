#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/fd.hpp"
#include "core/outcome.hpp"

namespace quillmar {

// The regular file at `path`, open for reading; none when anything else is there, a symbolic link
// included, so a file in the run directory cannot be redirected to another one.
Fd openRegular(const std::string& path);

// Puts a new file with exactly `content` and `mode` in place of the one at `path`: it is written
// beside it under a temporary name and renamed over it, so a reader sees the old file or the new
// one and a failed write leaves the old one as it was. Returns the new file open for writing at its
// end; the failure, when it could not be put in place, says why.
Outcome<Fd> replaceFile(const std::string& path, std::string_view content, mode_t mode);

// Whether only root can change the executable at `path`; if not, the failure names the part of the
// path and what is wrong with it ("/opt/x is writable by group or others"). Every directory on the
// way to / counts, as renaming one would swap the file.
Outcome<> rootOnly(const std::string& path);

// Removes whatever is at `name` (relative to the directory `dir`, or absolute): a file, a link
// (never followed) or a directory with everything in it. Each directory is given to root before it
// is read, so that nobody adds to it meanwhile; one on another file system is not entered. The
// failure says why some of it is left.
Outcome<> removeEntry(int dir, const std::string& name);

// Makes the run directory `run` (0700, with any missing parent) and gives it and the support
// directory `base` to root where someone else owns them or may write to them, logging what it did:
// whoever may change the run directory may put links to any file in place of the daemon's files,
// and whoever may change the support directory may replace the run directory or the engine. Then
// removes from the run directory, and logs, whatever is not root's own regular file with one name,
// helper.log excepted (the log replaces that one itself).
void secureDirectories(const std::string& base, const std::string& run);

}  // namespace quillmar
