#pragma once
// What the fuzz targets share besides their input: failing on a broken promise, and a private
// folder for targets that read files.

#include <string>

namespace tovrel::fuzz {

// Stops the process with `what` on standard error: a promise of the code under test that did
// not hold, reported by libFuzzer as a crash.
[[noreturn]] void Broken(const std::string& what);

// `name` in a folder of this process alone under the system's temporary folder; the folder is
// made at the first call and removed with everything in it when the process ends.
std::string ScratchFile(const std::string& name);

}  // namespace tovrel::fuzz
