/*
 * Keeps header fields as an ordered list of name and value pairs whose names match regardless of
 * letter case; Get gives the first match, Add keeps duplicates, and Set deletes every match before
 * appending, so the field moves to the end.
 */
#include "http.h"

#include <strings.h>

#include <algorithm>

namespace deltamend {
namespace {
bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}
}  // namespace

std::string Header::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (SameName(k, name)) return v;
  }
  // An absent field and one with an empty value give the same result here; Has tells them apart.
  return std::string();
}

bool Header::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& f) { return SameName(f.first, name); });
}

void Header::Set(std::string_view name, std::string value) {
  Del(name);
  fields_.emplace_back(std::string(name), std::move(value));
}

void Header::Add(std::string_view name, std::string value) {
  fields_.emplace_back(std::string(name), std::move(value));
}

void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return SameName(f.first, name); });
}

}  // namespace deltamend
