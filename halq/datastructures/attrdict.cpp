/*
 * Fills the dictionary and reads it by name. Both throwing reads go through find and differ only
 * in the error for an absent name: KeyError for a key, AttributeError for a field.
 */
#include "halq/datastructures/attrdict.h"

#include "rpc/errors.h"

namespace halq::datastructures {

AttrDict::AttrDict(std::initializer_list<Item> items) : items_(items) {}

AttrDict::AttrDict(const std::vector<Item>& items) {
    for (const auto& [k, v] : items) set(k, v);
}

const rpc::Value& AttrDict::operator[](std::string_view name) const {
    if (const auto* v = find(name)) return *v;
    throw rpc::KeyError(std::string(name));
}

const rpc::Value& AttrDict::attr(std::string_view name) const {
    if (const auto* v = find(name)) return *v;
    throw rpc::AttributeError("'AttrDict' object has no attribute '" + std::string(name) + "'");
}

}  // namespace halq::datastructures
