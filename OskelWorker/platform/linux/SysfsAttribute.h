#pragma once

#include <optional>
#include <string>

namespace oskel::sysfs {

/// Any thread. The text of one small sysfs attribute with trailing whitespace trimmed, or none when it
/// cannot be read. Opens without blocking and reads at most one page, so a stray FIFO or device in the tree
/// cannot stall the caller.
std::optional<std::string> readAttribute(const std::string& path);

/// Any thread. `text` as a whole decimal integer, or none.
std::optional<long long> parseInteger(const std::string& text);

} // namespace oskel::sysfs
