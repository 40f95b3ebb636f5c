#include "halq/datastructures/attrdict.h"

#include "rpc/errors.h"

namespace halq::datastructures {

AttrDict::AttrDict(std::initializer_list<Item> items) {
    for (const auto& [k, v] : items) set(k, v);
}

AttrDict::AttrDict(const std::vector<Item>& items) {
    for (const auto& [k, v] : items) set(k, v);
}

const rpc::Value* AttrDict::find(std::string_view name) const {
    for (const auto& [k, v] : items_)
        if (k == name) return &v;
    return nullptr;
}

const rpc::Value& AttrDict::operator[](std::string_view name) const {
    if (const auto* v = find(name)) return *v;
    throw rpc::KeyError(std::string(name));
}

const rpc::Value& AttrDict::attr(std::string_view name) const {
    if (const auto* v = find(name)) return *v;
    throw rpc::AttributeError("'AttrDict' object has no attribute '" + std::string(name) + "'");
}

void AttrDict::set(std::string_view name, rpc::Value v) {
    for (auto& [k, old] : items_) {
        if (k == name) {
            old = std::move(v);
            return;
        }
    }
    items_.emplace_back(std::string(name), std::move(v));
}

}  // namespace halq::datastructures
