// Decoding of the "/intent-signature" query string.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/system/result.hpp>

#include "api/records.hpp"

namespace api {

// application/x-www-form-urlencoded: pairs split on '&' (empty pieces skipped), key and value
// split on the first '=', '+' is a space, valid %XX escapes are decoded and invalid ones kept
// as written; bytes that are not UTF-8 become U+FFFD.
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view query);

// Bytes as UTF-8, each maximal invalid subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The query's SignatureQueryParams, or the text that follows "Query deserialize error: ".
// Pairs are read left to right, so a failing pair is reported before a missing key.
boost::system::result<SignatureQueryParams, std::string> decode_signature_query(
    std::string_view query);

}  // namespace api
