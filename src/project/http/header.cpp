#include "project/http/header.h"

namespace project::http {
namespace {

// RFC 9110 token characters, the only ones a field name may hold.
bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

// Whether name is as CanonicalHeaderKey makes it, so that a lookup needs no copy. False
// may also mean "not sure": the copy is then made.
bool IsCanonical(std::string_view name) {
  bool upper = true;
  for (char c : name) {
    if (!IsTokenChar(c)) return true;  // such a name is kept as given
    if (upper ? (c >= 'a' && c <= 'z') : (c >= 'A' && c <= 'Z')) return false;
    upper = c == '-';
  }
  return true;
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  for (char c : name) {
    if (!IsTokenChar(c)) return std::string(name);
  }
  std::string key(name);
  bool upper = true;
  for (char& c : key) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return key;
}

Header::Map::const_iterator Header::Find(std::string_view name) const {
  return IsCanonical(name) ? fields_.find(name) : fields_.find(CanonicalHeaderKey(name));
}

std::vector<std::string>& Header::Slot(std::string_view name) {
  if (IsCanonical(name)) {
    if (auto it = fields_.find(name); it != fields_.end()) return it->second;
  }
  return fields_[CanonicalHeaderKey(name)];
}

void Header::Set(std::string_view name, std::string_view value) { Slot(name).assign(1, std::string(value)); }

void Header::Add(std::string_view name, std::string_view value) { Slot(name).emplace_back(value); }

void Header::Del(std::string_view name) {
  auto it = Find(name);
  if (it != fields_.end()) fields_.erase(it);
}

std::string Header::Get(std::string_view name) const {
  auto it = Find(name);
  return it == fields_.end() || it->second.empty() ? std::string() : it->second.front();
}

const std::vector<std::string>& Header::Values(std::string_view name) const {
  static const std::vector<std::string> none;
  auto it = Find(name);
  return it == fields_.end() ? none : it->second;
}

bool Header::Has(std::string_view name) const { return Find(name) != fields_.end(); }

}  // namespace project::http
