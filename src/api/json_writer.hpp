// Compact JSON writing for the API records: no whitespace, keys in declaration order,
// absent optionals as null, unsigned integers as plain decimals.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace api::json {

// Appends s as a JSON string: escapes '"', '\\' and control characters below 0x20
// (\b \f \n \r \t short forms, others \u00XX); every other byte is copied unchanged.
void append_string(std::string& out, std::string_view s);
void append_uint(std::string& out, std::uint64_t v);

}  // namespace api::json
