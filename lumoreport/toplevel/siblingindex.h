// Finding an element of a list by the id a client sent: the first element, in
// list order, whose key equals the id (rpc::Value equality: no conversion, a
// text never equals a number, an integer never a boolean), at a cost that does
// not grow with the list.
//
// An index files each element of the list once, when a lookup first meets
// it, under a keyed hash of its key (ids come from clients: no set of them
// can be sent to collide). Lists grow at the end; a list that is cut, cleared
// or replaced is filed anew (one whose first or last filed element is not
// where it was). When a key changes, its position alone is filed anew, in
// its own list alone: every element a key is read from (the listed element
// and those it holds on the way to the key) is marked with the table and
// position it was read for (LumoReportElement::hold_sibling_key), and any
// later change of that field, by whatever path, tells that table
// (SiblingIndex::key_changed), which files the position again before its
// next lookup.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "lumoreport/toplevel/lumoreportelement.h"
#include "rpc/value.h"

namespace halq::lumoreport {

// Which elements of a list are looked up (instances of one class) and where
// each keeps its key: a field of the element, or a field of an element it
// holds, reached through the fields named before it (initinfo, id, attrs);
// when an entry is named, the key is that entry of the dictionary the last
// field holds (nil when it is absent or the field holds no dictionary), else
// the last field read as value() reads it.
class SiblingKey {
public:
    template <class T>
    static SiblingKey of(std::initializer_list<std::string_view> fields, std::string_view entry = {}) {
        return SiblingKey(
            [](const LumoReportElement& e) {
                if constexpr (std::is_same_v<T, LumoReportElement>) return true;
                else return dynamic_cast<const T*>(&e) != nullptr;
            },
            fields, entry);
    }

    // The key of e; nullopt for an element that lookups pass over (none, of
    // another class, or without the fields). A filing gives the place e is
    // filed at, and the elements read are marked with it; a lookup reads keys
    // a filing marked, and gives none.
    std::optional<rpc::Value> read(LumoReportElement* e, const SiblingPlace* filed_at = nullptr) const;

private:
    SiblingKey(bool (*admits)(const LumoReportElement&), std::initializer_list<std::string_view> fields,
               std::string_view entry);

    bool (*admits_)(const LumoReportElement&);
    std::vector<FieldName> fields_;
    std::string entry_;
    bool has_entry_;
};

// Handler sections, of any class, by their name field.
inline const SiblingKey& handler_key() {
    static const SiblingKey key = SiblingKey::of<LumoReportElement>({"name"});
    return key;
}

// A client's id, hashed once (at the first lookup that needs it) for any
// number of lookups. The id must outlive it.
class SiblingId {
public:
    explicit SiblingId(const rpc::Value& id) : id_(id) {}
    const rpc::Value& value() const { return id_; }
    // False for an id that equals nothing, itself included (it holds a NaN):
    // no lookup finds it.
    bool findable() const {
        if (!prepared_) prepare();
        return findable_;
    }
    std::uint32_t hash() const {
        if (!prepared_) prepare();
        return hash_;
    }

private:
    void prepare() const;

    const rpc::Value& id_;
    mutable std::uint32_t hash_ = 0;
    mutable bool findable_ = false;
    mutable bool prepared_ = false;
};

// The lookups of one element's lists (one table per list name, made at its
// first lookup). Held by the element whose lists it indexes.
class SiblingIndex {
public:
    SiblingIndex();
    ~SiblingIndex();
    SiblingIndex(const SiblingIndex&) = delete;
    SiblingIndex& operator=(const SiblingIndex&) = delete;

    // The first element of owner.list(list_name) that key admits and whose key
    // equals id; nullptr when none. Raises as list() does for a missing list.
    // T is the class key admits.
    template <class T = LumoReportElement>
    T* find(const LumoReportElement& owner, std::string_view list_name, const SiblingKey& key,
            const SiblingId& id) const {
        const ElementList& list = owner.list(list_name);
        return list.empty() ? nullptr : static_cast<T*>(find_in(list, list_name, key, id));
    }
    template <class T = LumoReportElement>
    T* find(const LumoReportElement& owner, std::string_view list_name, const SiblingKey& key,
            const rpc::Value& id) const {
        return find<T>(owner, list_name, key, SiblingId(id));
    }

    // A field an index read a key from, for the element filed at place, may
    // have changed: that position is filed anew before the next lookup in
    // its list. A place whose table is gone is passed over; one whose table
    // number was given again costs that table a position filed anew.
    static void key_changed(SiblingPlace place);
    // Keys read (elements looked at) by all indexes so far: the work of
    // lookups, for tests.
    static std::uint64_t keys_read();

private:
    // find() in a list that is not empty.
    LumoReportElement* find_in(const ElementList& list, std::string_view list_name, const SiblingKey& key,
                               const SiblingId& id) const;

    struct Table;
    // The tables of the lists looked up so far, one after the other.
    mutable std::unique_ptr<Table> tables_;
};

}  // namespace halq::lumoreport
