#include "lumoreport/toplevel/siblingindex.h"

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "rpc/keyed_hash.h"

namespace halq::lumoreport {

namespace {

std::uint64_t g_keys_read = 0;  // keys read by lookups

// Hashes keep 31 bits: the top bit of a filed position's hash marks it as
// waiting to be filed anew.
constexpr std::uint32_t kHashBits = 0x7fffffff;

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

// The hash a key is filed under (31 bits); false when the key equals nothing.
// A text, the usual id, is hashed as it stands: that another kind of key may
// share its hash costs a comparison, never a wrong answer.
bool hash_of(const rpc::Value& key, std::uint32_t& hash) {
    std::uint64_t h = 0;
    if (key.is_string()) {
        h = rpc::keyed_hash(key.as_string());
    } else {
        std::string bytes;
        if (!key_bytes(key, bytes)) return false;
        h = rpc::keyed_hash(bytes);
    }
    hash = static_cast<std::uint32_t>(h ^ (h >> 32)) & kHashBits;
    return true;
}

}  // namespace

// ---- SiblingKey ---------------------------------------------------------------

SiblingKey::SiblingKey(bool (*admits)(const LumoReportElement&), std::initializer_list<std::string_view> fields,
                       std::string_view entry)
    : admits_(admits), entry_(entry), has_entry_(!entry.empty()) {
    for (std::string_view f : fields) fields_.push_back(intern_field_name(f));
}

std::optional<rpc::Value> SiblingKey::read(LumoReportElement* e, const SiblingPlace* filed_at) const {
    ++g_keys_read;
    if (!e || !admits_(*e)) return std::nullopt;
    LumoReportElement* at = e;
    for (std::size_t i = 0; i + 1 < fields_.size(); ++i) {
        if (filed_at) at->hold_sibling_key(fields_[i], *filed_at);
        const FieldValue* f = std::as_const(*at).find_field(*fields_[i]);
        const ElementPtr* held = f ? std::get_if<ElementPtr>(f) : nullptr;
        if (!held || !*held) return std::nullopt;
        at = held->get();
    }
    const std::string& last = *fields_.back();
    if (filed_at) at->hold_sibling_key(fields_.back(), *filed_at);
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

// One list's table: for each key, the positions that hold it in a ring in
// list order, whose first is filed in an open-addressing slot under the key's
// hash (at most three quarters of the slots full; one slot per key). A lookup
// reads the key of the first position of each slot its hash leads to.
//
// A position whose key may have changed (key_changed) waits in `stale` until
// the next lookup in the list: then every waiting position is first taken
// out of its ring, and only then filed under its key as it is now, so that
// every position a filing compares with holds the key it is filed under.
struct SiblingIndex::Table {
    struct Slot {
        std::uint32_t hash = 0;
        std::uint32_t at = 0;  // the first position holding the key, + 1; 0 for a free slot
    };
    // A position read: the hash of its key (top bit: waiting in stale) and
    // its neighbours in the ring of its key (the first's prev is the last);
    // prev is kUnfiled for a position without a key.
    struct Pos {
        std::uint32_t hash = 0;
        std::uint32_t prev = kUnfiled;
        std::uint32_t next = kUnfiled;
    };
    static constexpr std::uint32_t kUnfiled = 0xffffffff;
    static constexpr std::uint32_t kStale = ~kHashBits;
    // Positions a table files; a longer list is refused.
    static constexpr std::size_t kMaxPositions = 0xfffffff0;

    FieldName list;
    std::unique_ptr<Table> next;  // the table of another list
    std::vector<Slot> slots;
    std::vector<Pos> pos;             // one per position of the list read so far
    std::vector<std::uint32_t> stale;  // positions to file anew
    // The list's first and last filed elements: another element there means
    // the list was replaced.
    const LumoReportElement* front = nullptr;
    const LumoReportElement* back = nullptr;
    std::uint32_t keys = 0;    // slots in use
    std::uint32_t number = 0;  // in the table registry

    explicit Table(std::string_view list_name) : list(intern_field_name(list_name)), number(enter(this)) {}
    ~Table() { registry()[number] = nullptr; free_numbers().push_back(number); }
    Table(const Table&) = delete;
    Table& operator=(const Table&) = delete;

    // Tables by number, so that an element keeps the table that filed it in a
    // few bits; numbers of tables gone are given again. The free numbers have
    // room for every number, so that a table never allocates as it goes.
    static std::vector<Table*>& registry() {
        static auto* tables = new std::vector<Table*>;  // lives to the end, with the elements that name them
        return *tables;
    }
    static std::vector<std::uint32_t>& free_numbers() {
        static auto* numbers = new std::vector<std::uint32_t>;  // lives to the end
        return *numbers;
    }
    static std::uint32_t enter(Table* t) {
        std::vector<std::uint32_t>& free = free_numbers();
        std::vector<Table*>& tables = registry();
        if (!free.empty()) {
            const std::uint32_t n = free.back();
            free.pop_back();
            tables[n] = t;
            return n;
        }
        if (tables.size() >> 31) throw std::length_error("too many sibling tables");
        // Room for every number, grown by half as the registry grows, not
        // one number at a time; before the table is entered, so that a
        // failed allocation enters nothing.
        if (free.capacity() <= tables.size()) free.reserve(tables.size() + tables.size() / 2 + 16);
        tables.push_back(t);
        return static_cast<std::uint32_t>(tables.size() - 1);
    }

    SiblingPlace place(std::uint32_t p) const { return {number, p}; }
    std::uint32_t first_of(const Slot& s) const { return s.at - 1; }
    std::size_t mask() const { return slots.size() - 1; }

    bool holds(const ElementList& l) const {
        return pos.size() <= l.size() && (pos.empty() || (l.front().get() == front && l[pos.size() - 1].get() == back));
    }

    void clear() {
        slots.clear();
        pos.clear();
        stale.clear();
        keys = 0;
    }

    // The key of position p as it is now. A filing reads it with the
    // position's place, so that its elements tell this table when it changes;
    // lookups and comparisons read keys filings read.
    std::optional<rpc::Value> key_at(const ElementList& l, const SiblingKey& k, std::uint32_t p) const {
        return k.read(l[p].get());
    }
    std::optional<rpc::Value> filing_key_at(const ElementList& l, const SiblingKey& k, std::uint32_t p) const {
        const SiblingPlace at = place(p);
        return k.read(l[p].get(), &at);
    }

    void grow() {
        std::vector<Slot> old(std::max<std::size_t>(8, slots.size() * 2));
        old.swap(slots);
        for (const Slot& s : old) {
            if (s.at == 0) continue;
            std::size_t i = s.hash & mask();
            while (slots[i].at != 0) i = (i + 1) & mask();
            slots[i] = s;
        }
    }

    // The slot whose ring starts at position p, filed under hash.
    Slot& slot_of(std::uint32_t hash, std::uint32_t p) {
        std::size_t i = hash & mask();
        for (std::size_t tries = 0; tries < slots.size(); ++tries, i = (i + 1) & mask())
            if (slots[i].at == p + 1) return slots[i];
        throw std::logic_error("sibling table lost a filed position");
    }

    // Frees slot s, moving up the slots after it that their hash allows.
    void free_slot(Slot& s) {
        std::size_t hole = static_cast<std::size_t>(&s - slots.data());
        for (std::size_t i = (hole + 1) & mask(); slots[i].at != 0; i = (i + 1) & mask()) {
            const std::size_t home = slots[i].hash & mask();
            // Slot i may fill the hole when its home is not after the hole
            // (cyclically, on the way from the hole to i).
            const bool stays = hole <= i ? (hole < home && home <= i) : (hole < home || home <= i);
            if (stays) continue;
            slots[hole] = slots[i];
            hole = i;
        }
        slots[hole] = Slot{};
        --keys;
    }

    // Takes position p out of its ring, if it is in one.
    void unfile(std::uint32_t p) {
        Pos& r = pos[p];
        if (r.prev == kUnfiled) return;
        const std::uint32_t hash = r.hash & kHashBits;
        if (r.next == p) {
            free_slot(slot_of(hash, p));
        } else {
            pos[r.prev].next = r.next;
            pos[r.next].prev = r.prev;
            if (r.prev > p) slot_of(hash, p).at = r.next + 1;  // p was the first: its prev is the last
        }
        r.prev = r.next = kUnfiled;
    }

    // Files position p (in no ring) under its key as it is now.
    void file(const ElementList& l, const SiblingKey& k, std::uint32_t p) {
        const std::optional<rpc::Value> key = filing_key_at(l, k, p);
        std::uint32_t h = 0;
        if (!key || !hash_of(*key, h)) return;
        if ((std::size_t{keys} + 1) * 4 > slots.size() * 3) grow();
        std::size_t i = h & mask();
        for (; slots[i].at != 0; i = (i + 1) & mask())
            if (slots[i].hash == h && key_at(l, k, first_of(slots[i])) == *key) return join(slots[i], h, p);
        slots[i] = {h, p + 1};
        ++keys;
        pos[p] = {h, p, p};
    }

    // Puts p in the ring of slot s, in list order: found from the last, as
    // the positions filed anew are mostly late ones.
    void join(Slot& s, std::uint32_t h, std::uint32_t p) {
        const std::uint32_t first = first_of(s);
        std::uint32_t after = pos[first].prev;  // the last
        while (after > p && after != first) after = pos[after].prev;
        if (after > p) {  // p comes first: after the last
            after = pos[first].prev;
            s.at = p + 1;
        }
        const std::uint32_t before = pos[after].next;
        pos[p] = {h, after, before};
        pos[after].next = p;
        pos[before].prev = p;
    }

    // Marked only once it waits in stale, so that a failed allocation leaves
    // no position marked that no lookup will file anew.
    void touch(std::uint32_t p) {
        if (p >= pos.size() || (pos[p].hash & kStale)) return;
        stale.push_back(p);
        pos[p].hash |= kStale;
    }

    // Brings the table up to date with the list. A key that cannot be read
    // raises, and leaves its position (and those after it) to be read again
    // at the next lookup.
    void sync(const ElementList& l, const SiblingKey& k) {
        if (!holds(l)) clear();
        if (!stale.empty()) {
            for (std::uint32_t p : stale) unfile(p);
            std::size_t done = 0;
            try {
                for (; done < stale.size(); ++done) {
                    pos[stale[done]].hash &= kHashBits;
                    file(l, k, stale[done]);
                }
            } catch (...) {
                pos[stale[done]].hash |= kStale;
                stale.erase(stale.begin(), stale.begin() + static_cast<std::ptrdiff_t>(done));
                throw;
            }
            stale.clear();
        }
        if (l.size() > kMaxPositions) throw std::length_error("too many siblings to look up by id");
        while (pos.size() < l.size()) {
            const auto p = static_cast<std::uint32_t>(pos.size());
            pos.emplace_back();
            try {
                file(l, k, p);
            } catch (...) {
                pos.pop_back();
                throw;
            }
            if (p == 0) front = l.front().get();
            back = l[p].get();
        }
    }

    LumoReportElement* find(const ElementList& l, const SiblingKey& k, const SiblingId& id) const {
        if (slots.empty()) return nullptr;
        for (std::size_t i = id.hash() & mask(); slots[i].at != 0; i = (i + 1) & mask())
            if (slots[i].hash == id.hash() && key_at(l, k, first_of(slots[i])) == id.value())
                return l[first_of(slots[i])].get();
        return nullptr;
    }
};

SiblingIndex::SiblingIndex() = default;
SiblingIndex::~SiblingIndex() = default;

LumoReportElement* SiblingIndex::find_in(const ElementList& list, std::string_view list_name, const SiblingKey& key,
                                         const SiblingId& id) const {
    if (!id.findable()) return nullptr;
    std::unique_ptr<Table>* at = &tables_;
    while (*at && *(*at)->list != list_name) at = &(*at)->next;
    if (!*at) *at = std::make_unique<Table>(list_name);
    Table& table = **at;
    table.sync(list, key);
    return table.find(list, key, id);
}

void SiblingIndex::key_changed(SiblingPlace place) {
    const std::vector<Table*>& tables = Table::registry();
    if (place.table < tables.size() && tables[place.table]) tables[place.table]->touch(place.position);
}

std::uint64_t SiblingIndex::keys_read() { return g_keys_read; }

}  // namespace halq::lumoreport
