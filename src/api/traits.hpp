// Type traits shared by the record writers (api), the record readers (rpc) and the API schema.
#pragma once

#include <optional>
#include <type_traits>

namespace api {

// True for std::optional<T>: a member that may be absent (null when written, not required).
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

}  // namespace api
