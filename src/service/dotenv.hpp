// ".env" loading: the first ".env" found in the working directory or one of its parents is
// applied to the environment. Variables already set are never overwritten. A missing file is
// ignored; an unreadable file is ignored, and a line that does not parse ends the loading (the
// lines before it stay applied), each with a warning for the caller to show.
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
// Where parsing stopped: the first line that does not parse (1-based; 0: the whole text
// parsed) and the keys of the lines from there on that look like assignments (a line inside
// a quoted value may look like one too), in order, without repeats.
struct DotenvStop {
  std::size_t line = 0;
  std::vector<std::string> keys;
};

std::vector<std::pair<std::string, std::string>> parse_dotenv(
    std::string_view text, const std::function<std::optional<std::string>(const std::string&)>& lookup,
    DotenvStop* stop = nullptr);

// Searches from `start` upwards; returns the path of the file it applied, if any. An unreadable
// file or a line that ends the loading appends one text to `warnings` (when given) naming the
// file, and for a line its number and the variables not loaded.
std::optional<std::filesystem::path> load_dotenv(const std::filesystem::path& start,
                                                 std::vector<std::string>* warnings = nullptr);

}  // namespace service
