// Header: the header fields of a request or a reply, one name mapped to its values.
//
// Names are kept in canonical form ("content-type" -> "Content-Type": the first letter and
// every letter after a hyphen upper case, the rest lower case); a name with a character that
// cannot stand in a field name is kept as given. Lookups canonicalise their argument too, so
// they ignore letter case. Iteration is in name order. No operation fails.
// Thread safety: a value type; one writer or any number of readers at a time.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace project::http {

std::string CanonicalHeaderKey(std::string_view name);

class Header {
 public:
  using Map = std::map<std::string, std::vector<std::string>, std::less<>>;

  // Replaces every value of name with value.
  void Set(std::string_view name, std::string_view value);
  // Appends value to the values of name.
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // The first value of name, "" when there is none.
  std::string Get(std::string_view name) const;
  // Every value of name in the order added; empty when there is none.
  const std::vector<std::string>& Values(std::string_view name) const;
  bool Has(std::string_view name) const;

  bool Empty() const { return fields_.empty(); }
  Map::const_iterator begin() const { return fields_.begin(); }
  Map::const_iterator end() const { return fields_.end(); }

 private:
  Map::const_iterator Find(std::string_view name) const;
  // The values of name, made empty when it has none yet.
  std::vector<std::string>& Slot(std::string_view name);
  Map fields_;
};

}  // namespace project::http
