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
    using Item = std::pair<std::string, rpc::Value>;

    AttrDict() = default;
    // A later pair with a key already seen replaces the earlier value in place.
    AttrDict(std::initializer_list<Item> items);
    explicit AttrDict(const std::vector<Item>& items);

    // The entry under name; raises rpc::KeyError when there is none.
    const rpc::Value& operator[](std::string_view name) const;
    // The same read as a named field; raises rpc::AttributeError when absent.
    const rpc::Value& attr(std::string_view name) const;
    // The entry or nullptr.
    const rpc::Value* find(std::string_view name) const;
    bool contains(std::string_view name) const { return find(name) != nullptr; }
    void set(std::string_view name, rpc::Value v);

    std::size_t size() const { return items_.size(); }
    // Entries in the order their keys first arrived.
    std::vector<Item>::const_iterator begin() const { return items_.begin(); }
    std::vector<Item>::const_iterator end() const { return items_.end(); }

private:
    std::vector<Item> items_;
};

}  // namespace halq::datastructures
