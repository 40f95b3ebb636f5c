// A dictionary built from (key, value) pairs whose entries are read by name.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rpc/value.h"

namespace halq::datastructures {

class AttrDict {
public:
    using Item = rpc::Struct::Item;

    AttrDict() = default;
    // A later pair with a key already seen replaces the earlier value in place.
    AttrDict(std::initializer_list<Item> items);
    explicit AttrDict(const std::vector<Item>& items);

    // The entry under name; raises rpc::KeyError when there is none.
    const rpc::Value& operator[](std::string_view name) const;
    // The same read as a named field; raises rpc::AttributeError when absent.
    const rpc::Value& attr(std::string_view name) const;
    // The entry or nullptr.
    const rpc::Value* find(std::string_view name) const { return items_.find(name); }
    bool contains(std::string_view name) const { return items_.contains(name); }
    void set(std::string_view name, rpc::Value v) { items_.set(name, std::move(v)); }

    std::size_t size() const { return items_.size(); }
    // Entries in the order their keys first arrived.
    rpc::Struct::Items::const_iterator begin() const { return items_.begin(); }
    rpc::Struct::Items::const_iterator end() const { return items_.end(); }

private:
    rpc::Struct items_;
};

}  // namespace halq::datastructures
