#include "lumoreport/toplevel/siblingindex.h"

#include <cmath>
#include <cstring>
#include <utility>

#include "rpc/keyed_hash.h"

namespace halq::lumoreport {

namespace {

std::uint64_t g_epoch = 0;      // changes of keys the indexes read
std::uint64_t g_keys_read = 0;  // keys read by lookups

template <class N>
void put(std::string& out, N n) {
    char bytes[sizeof n];
    std::memcpy(bytes, &n, sizeof n);
    out.append(bytes, sizeof n);
}

void put_text(std::string& out, std::string_view text) {
    put(out, static_cast<std::uint64_t>(text.size()));
    out.append(text);
}

// The bytes a key other than a text is hashed by: values that are equal
// (rpc::Value ==) give the same bytes, so 0.0 and -0.0 give one form. False
// for a value that equals nothing, itself included: one that holds a NaN.
// Compound values are walked with a work list, not by recursion.
bool key_bytes(const rpc::Value& root, std::string& out) {
    struct Pending {
        const rpc::Value* value;
        const std::string* text;  // a dictionary key to write instead, when set
    };
    std::vector<Pending> todo{{&root, nullptr}};
    while (!todo.empty()) {
        const Pending p = todo.back();
        todo.pop_back();
        if (p.text) {
            put_text(out, *p.text);
            continue;
        }
        const rpc::Value& v = *p.value;
        out.push_back(static_cast<char>(v.kind()));
        switch (v.kind()) {
            case rpc::Kind::Nil: break;
            case rpc::Kind::Bool: out.push_back(v.as_bool() ? 1 : 0); break;
            case rpc::Kind::Int: put(out, v.as_int()); break;
            case rpc::Kind::Double: {
                const double d = v.as_double();
                if (std::isnan(d)) return false;
                put(out, d == 0 ? 0.0 : d);
                break;
            }
            case rpc::Kind::String: put_text(out, v.as_string()); break;
            case rpc::Kind::DateTime: put(out, v.as_datetime().t.time_since_epoch().count()); break;
            case rpc::Kind::Binary: put_text(out, v.as_binary().bytes); break;
            case rpc::Kind::Duration: put(out, v.as_duration().count()); break;
            case rpc::Kind::Array: {
                const rpc::Array& items = v.as_array();
                put(out, static_cast<std::uint64_t>(items.size()));
                for (auto it = items.rbegin(); it != items.rend(); ++it) todo.push_back({&*it, nullptr});
                break;
            }
            case rpc::Kind::Struct: {
                const rpc::Struct::Items& items = v.as_struct().items();
                put(out, static_cast<std::uint64_t>(items.size()));
                for (auto it = items.rbegin(); it != items.rend(); ++it) {
                    todo.push_back({&it->second, nullptr});
                    todo.push_back({nullptr, &it->first});
                }
                break;
            }
        }
    }
    return true;
}

// The hash a key is filed under; false when the key equals nothing. A text,
// the usual id, is hashed as it stands: that another kind of key may share its
// hash costs a comparison, never a wrong answer.
bool hash_of(const rpc::Value& key, std::uint32_t& hash) {
    std::uint64_t h = 0;
    if (key.is_string()) {
        h = rpc::keyed_hash(key.as_string());
    } else {
        std::string bytes;
        if (!key_bytes(key, bytes)) return false;
        h = rpc::keyed_hash(bytes);
    }
    hash = static_cast<std::uint32_t>(h ^ (h >> 32));
    return true;
}

}  // namespace

// ---- SiblingKey ---------------------------------------------------------------

SiblingKey::SiblingKey(bool (*admits)(const LumoReportElement&), std::initializer_list<std::string_view> fields,
                       std::string_view entry)
    : admits_(admits), entry_(entry), has_entry_(!entry.empty()) {
    for (std::string_view f : fields) fields_.push_back(intern_field_name(f));
}

std::optional<rpc::Value> SiblingKey::read(LumoReportElement* e) const {
    ++g_keys_read;
    if (!e || !admits_(*e)) return std::nullopt;
    LumoReportElement* at = e;
    for (std::size_t i = 0; i + 1 < fields_.size(); ++i) {
        at->hold_sibling_key(fields_[i]);
        const FieldValue* f = std::as_const(*at).find_field(*fields_[i]);
        const ElementPtr* held = f ? std::get_if<ElementPtr>(f) : nullptr;
        if (!held || !*held) return std::nullopt;
        at = held->get();
    }
    const std::string& last = *fields_.back();
    at->hold_sibling_key(fields_.back());
    if (!has_entry_) {
        if (!at->has_field(last)) return std::nullopt;
        return at->value(last);
    }
    const FieldValue* f = std::as_const(*at).find_field(last);
    const rpc::Value* v = f ? std::get_if<rpc::Value>(f) : nullptr;
    if (!v || !v->is_struct()) return rpc::Value();
    return v->as_struct().get(entry_);
}

// ---- SiblingId ------------------------------------------------------------------

void SiblingId::prepare() const {
    findable_ = hash_of(id_, hash_);
    prepared_ = true;
}

// ---- SiblingIndex ---------------------------------------------------------------

// One list's table: open addressing over (hash, position + 1), 0 for a free
// slot, at most three quarters full; one slot per key, the first position
// that holds it.
struct SiblingIndex::Table {
    struct Slot {
        std::uint32_t hash = 0;
        std::uint32_t at = 0;
    };
    std::string list;
    std::unique_ptr<Table> next;  // the table of another list
    std::vector<Slot> slots;
    std::size_t keys = 0;
    std::size_t filed = 0;  // positions of the list read so far
    // The list's first and last filed elements: another element there means
    // the list was replaced.
    const LumoReportElement* front = nullptr;
    const LumoReportElement* back = nullptr;
    std::uint64_t epoch = 0;

    bool holds(const ElementList& l) const {
        return epoch == g_epoch && filed <= l.size() &&
               (filed == 0 || (l.front().get() == front && l[filed - 1].get() == back));
    }

    void clear() {
        slots.clear();
        keys = 0;
        filed = 0;
        epoch = g_epoch;
    }

    // The element at a slot when its key equals key.
    LumoReportElement* match(const Slot& s, const ElementList& l, const SiblingKey& k, const rpc::Value& key) const {
        LumoReportElement* e = l[s.at - 1].get();
        return k.read(e) == key ? e : nullptr;
    }

    void grow() {
        std::vector<Slot> old(std::max<std::size_t>(8, slots.size() * 2));
        old.swap(slots);
        const std::size_t mask = slots.size() - 1;
        for (const Slot& s : old) {
            if (s.at == 0) continue;
            std::size_t i = s.hash & mask;
            while (slots[i].at != 0) i = (i + 1) & mask;
            slots[i] = s;
        }
    }

    // Brings the table up to date with the list.
    void sync(const ElementList& l, const SiblingKey& k) {
        if (!holds(l)) clear();
        for (; filed < l.size(); ++filed) {
            const std::optional<rpc::Value> key = k.read(l[filed].get());
            if (filed == 0) front = l.front().get();
            back = l[filed].get();
            std::uint32_t h = 0;
            if (!key || !hash_of(*key, h)) continue;
            if ((keys + 1) * 4 > slots.size() * 3) grow();
            const std::size_t mask = slots.size() - 1;
            std::size_t i = h & mask;
            bool known = false;  // an earlier element keeps the key
            for (; slots[i].at != 0 && !known; i = (i + 1) & mask)
                known = slots[i].hash == h && match(slots[i], l, k, *key);
            if (known) continue;
            slots[i] = {h, static_cast<std::uint32_t>(filed + 1)};
            ++keys;
        }
    }

    LumoReportElement* find(const ElementList& l, const SiblingKey& k, const SiblingId& id) const {
        if (slots.empty()) return nullptr;
        const std::size_t mask = slots.size() - 1;
        for (std::size_t i = id.hash() & mask; slots[i].at != 0; i = (i + 1) & mask)
            if (slots[i].hash == id.hash())
                if (LumoReportElement* e = match(slots[i], l, k, id.value())) return e;
        return nullptr;
    }
};

SiblingIndex::SiblingIndex() = default;
SiblingIndex::~SiblingIndex() = default;

LumoReportElement* SiblingIndex::find_in(const ElementList& list, std::string_view list_name, const SiblingKey& key,
                                         const SiblingId& id) const {
    if (!id.findable()) return nullptr;
    std::unique_ptr<Table>* at = &tables_;
    while (*at && (*at)->list != list_name) at = &(*at)->next;
    if (!*at) {
        *at = std::make_unique<Table>();
        (*at)->list = list_name;
    }
    Table& table = **at;
    table.sync(list, key);
    return table.find(list, key, id);
}

void SiblingIndex::keys_changed() { ++g_epoch; }

std::uint64_t SiblingIndex::keys_read() { return g_keys_read; }

}  // namespace halq::lumoreport
