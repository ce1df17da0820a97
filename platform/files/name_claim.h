// The claim of an output base name by this process (mmioClaimName).
#pragma once

#include <string>

#include "os2def.h"

namespace mmio_detail {

// Claims base for the process. Returns 0 or an error value, the reason in why.
ULONG ClaimName(const std::string& base, std::string& why);

}  // namespace mmio_detail
