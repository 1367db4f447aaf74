// The JSON document model behind SuperValue: one node of an ordered tree.
//
// A node is null, a boolean, a signed 64-bit integer, a double, a date-time (whole seconds
// since 1970-01-01 UTC), a text, an object (members in order; a name may occur more than
// once) or an array (elements in order; an element may be absent, a null NodePtr).
// Nodes are shared: a child may be held by several parents and handles at once, and a
// change through one holder is seen by all. Building a cycle (a node inside itself) is a
// caller's fault: it leaks and makes serialisation run forever.
// Thread safety: none; a tree is used by one thread at a time, or only read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace project::json {

class Node;
using NodePtr = std::shared_ptr<Node>;

struct Member {
  std::string name;
  NodePtr value;
};

using Object = std::vector<Member>;
using Array = std::vector<NodePtr>;

// A point in time read from a "/Date(...)/" text, in whole seconds since the epoch.
struct DateTimeValue {
  std::int64_t unixSeconds = 0;
  friend bool operator==(DateTimeValue, DateTimeValue) = default;
};

struct Null {
  friend bool operator==(Null, Null) = default;
};

class Node {
 public:
  // Order of the alternatives is the order of Kind.
  using Value = std::variant<Null, bool, std::int64_t, double, DateTimeValue, std::string, Object, Array>;
  enum class Kind : std::uint8_t { Null, Bool, Integer, Double, DateTime, Text, Object, Array };

  Node() = default;
  explicit Node(Value v) : value_(std::move(v)) {}

  template <class T>
  static NodePtr Make(T v) {
    return std::make_shared<Node>(Value(std::move(v)));
  }

  Kind GetKind() const { return static_cast<Kind>(value_.index()); }
  bool IsObject() const { return GetKind() == Kind::Object; }
  bool IsArray() const { return GetKind() == Kind::Array; }

  // The alternative when the node holds a T, else nullptr.
  template <class T>
  T* Get() {
    return std::get_if<T>(&value_);
  }
  template <class T>
  const T* Get() const {
    return std::get_if<T>(&value_);
  }

  // Replaces the node's content in place; every holder sees the new value.
  void Set(Value v) { value_ = std::move(v); }

  // Members of an object or elements of an array; 0 for every other kind.
  std::size_t Count() const;
  // The i-th member's value or element (may be null for an absent element); null when out of range.
  NodePtr At(std::size_t i) const;
  // The first member named name (exact bytes), or null.
  NodePtr FindMember(std::string_view name) const;

 private:
  Value value_;
};

}  // namespace project::json
