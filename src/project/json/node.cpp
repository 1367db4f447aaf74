/*
 * Looks up the children of an object or array node by position or name; scalar nodes behave as
 * having none.
 */
#include "project/json/node.h"

namespace project::json {

std::size_t Node::Count() const {
  if (const Object* o = Get<Object>()) return o->size();
  if (const Array* a = Get<Array>()) return a->size();
  return 0;
}

NodePtr Node::At(std::size_t i) const {
  if (const Object* o = Get<Object>()) return i < o->size() ? (*o)[i].value : nullptr;
  // Null covers both an absent element and an index past the end; compare i with Count() to tell
  // them apart.
  if (const Array* a = Get<Array>()) return i < a->size() ? (*a)[i] : nullptr;
  return nullptr;
}

NodePtr Node::FindMember(std::string_view name) const {
  if (const Object* o = Get<Object>()) {
    for (const Member& m : *o) {
      if (m.name == name) return m.value;
    }
  }
  return nullptr;
}

}  // namespace project::json
