#pragma once

#include <string>
#include <string_view>

namespace logEscape {

/// `text` from a client as it may appear inside one log line: every byte outside printable
/// ASCII becomes an escape (`\n`, `\r`, `\t`, otherwise `\xHH`), and the backslash itself
/// becomes `\\`, so that no client can end a line or forge one, and the escaped text reads
/// back unambiguously (a client's literal `\n` shows as `\\n`).
std::string escaped(std::string_view text);

}  // namespace logEscape
