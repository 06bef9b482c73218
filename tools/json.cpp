#include "tools/json.h"

#include "common/utf8.h"
#include "site/format.h"

namespace corvane::tools {

// Stored names are kept as the host gave them; JSON carries them as UTF-8.
std::string JsonString(std::string_view text) { return site::JsonText(ToUtf8(text)); }

}  // namespace corvane::tools
