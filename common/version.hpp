#pragma once
// Who this service says it is: the release version and the word it names
// itself by, fixed in one place so the command line, the health reports, the
// identity answers and the outbound announcements always agree.
#include <string_view>

namespace corvelin {

// The release version (kept equal to the project version in CMakeLists.txt).
inline constexpr std::string_view VERSION = "0.2.18";

// The word under which the service names itself to callers and peers.
inline constexpr std::string_view SERVICE_WORD = "corvelin";

}  // namespace corvelin
