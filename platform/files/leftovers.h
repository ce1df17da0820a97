// Files that recorders of an output name left under their temporary names
// when they were killed before their first picture.
#pragma once

#include <string>

namespace mmio_detail {

// Removes the temporary files (".NAME.part-PID-N") of base's pairs whose
// process is not alive on this host and whose movie holds no picture, and
// says so in one line on standard error. Called by the holder of base's
// claim, before its own files are made.
void RemoveLeftovers(const std::string& base);

}  // namespace mmio_detail
