/*
 * Keeps header fields as an ordered vector of name-value pairs. Every lookup is a linear scan
 * comparing names with ASCII case folding. Set deletes every match before appending, so a replaced
 * field moves to the end.
 */
#include "internal/http/http.h"

#include <algorithm>

#include "internal/base/ascii.h"

namespace deltamend {

// Returns the first match in insertion order, and an empty string where no field matches.
std::string Header::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (EqualFoldASCII(k, name)) return v;
  }
  return std::string();
}

bool Header::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& f) { return EqualFoldASCII(f.first, name); });
}

void Header::Set(std::string_view name, std::string value) {
  Del(name);
  fields_.emplace_back(std::string(name), std::move(value));
}

void Header::Add(std::string_view name, std::string value) {
  fields_.emplace_back(std::string(name), std::move(value));
}

// Removes every field whose name matches, not only the first.
void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return EqualFoldASCII(f.first, name); });
}

}  // namespace deltamend
