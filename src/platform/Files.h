#pragma once
// Whole-file reads, atomic replacement and folders: what the settings files need.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Status.h"

namespace tovrel::platform {

// Creates `path` and every missing folder above it with `mode` (before the umask); folders that
// already exist are fine. Fails when a component exists and is not a folder.
Status CreateFolders(const std::string& path, unsigned mode = 0700);

// Whether `path` is an existing folder in which this process may create files.
bool IsFolderWritable(const std::string& path);

// The whole content of the regular file `path`. nullopt when there is no such file; an error
// when it exists but cannot be read (no permission, not a regular file, a read failure).
// Never blocks on a FIFO or a device. A file of more than `maxBytes` bytes is an error too, and
// no more than that is read of it.
Result<std::optional<std::string>> ReadWholeFile(const std::string& path,
                                                 std::size_t maxBytes = SIZE_MAX);

// Replaces `path` with `contents` so that readers, a crash or a full disk see either the old
// file or the new one, never a mix: a temporary file in the same folder is written, flushed to
// disk and renamed over `path`. The new file keeps the old one's permission bits (`newFileMode`
// when there was none); a symbolic link at `path` stays and its target is replaced. On failure
// the temporary file is removed and the old file is left as it was. Temporary files that an
// interrupted replacement of the same file left behind (".<name>.XXXXXX", a writer killed before
// its rename) are removed first; those of writers still at work are not.
Status ReplaceFileAtomically(const std::string& path, std::string_view contents,
                             unsigned newFileMode = 0600);

// Whether the file `path` can be opened for reading now (it is opened and closed again).
bool CanOpenForReading(const std::string& path);

// Empty when `path` names nothing yet, a regular file or a terminal: what a log can be
// appended to without blocking. Otherwise what it is instead ("a FIFO", "a socket", "a folder",
// "a device that is not a terminal"). A FIFO is never opened (opening one blocks); a character
// device is opened without blocking, to ask whether it is a terminal.
std::string NotRegularFileOrTerminal(const std::string& path);

// The last-write time of `path` in seconds since 1970-01-01 UTC, or nullopt when it cannot be
// read.
std::optional<std::int64_t> FileModifiedTime(const std::string& path);

}  // namespace tovrel::platform
