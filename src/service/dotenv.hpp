// ".env" loading: the first ".env" found in the working directory or one of its parents is
// applied to the environment. Variables already set are never overwritten. Loading is silent:
// a missing or unreadable file is ignored, and a line that does not parse ends the loading
// (the lines before it stay applied).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace service {

// Parses .env text into assignments, stopping at the first line that does not parse.
// Supported: blank lines, "#" comments, an optional "export " prefix, KEY=value with the value
// unquoted (trailing " #..." comment and surrounding blanks removed), 'single-quoted' (literal)
// or "double-quoted" (\\ \" \n \r \t \$ escapes); $NAME and ${NAME} in unquoted and
// double-quoted values expand from `lookup`, then from earlier lines. Quoted values may span
// lines. An expansion that would make a value longer than 64 KiB fails its line.
std::vector<std::pair<std::string, std::string>> parse_dotenv(
    std::string_view text, const std::function<std::optional<std::string>(const std::string&)>& lookup);

// Searches from `start` upwards; returns the path of the file it applied, if any.
std::optional<std::filesystem::path> load_dotenv(const std::filesystem::path& start);

}  // namespace service
