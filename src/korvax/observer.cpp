/*
 * Turns a node failure reason into its fixed label, with "call" for any unlisted value.
 */
#include "korvax/observer.hpp"

namespace korvax {
std::string_view to_string(NodeFailure reason) noexcept {
  switch (reason) {
    case NodeFailure::Call: return "call";
    case NodeFailure::Answer: return "invalid_answer";
    case NodeFailure::Mismatch: return "mismatch";
  }
  return "call";
}

}  // namespace korvax
