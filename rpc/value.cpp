/*
 * Implements the insertion-ordered struct and the typed reads of a value. Insertions through
 * operator[], set() and the constructors that must merge repeated keys go through place(), which
 * looks the key up by scan or by index and appends it when absent; erase() takes it out again and
 * drops the index once few items remain. The items vector holds the data and the index only
 * positions in it, so a change of the one must be matched in the other. The typed accessors test
 * which alternative the variant holds and end in wrong_kind() when none they accept is there.
 */
#include "rpc/value.h"

#include <cstdint>
#include <stdexcept>

#include "rpc/errors.h"
#include "rpc/keyed_hash.h"
#include "rpc/pyfmt.h"

namespace rpc {

std::uint32_t detail::struct_key_tag(std::string_view key) noexcept {
    return static_cast<std::uint32_t>(keyed_hash(key) >> 32);
}

// Open addressing with linear probing over a power-of-two table kept at most
// half full. A slot holds the position of its key (plus one; 0 is a free
// slot) and the top 32 bits of the key's hash: the table's home slot is taken
// from them, and a probe compares the texts only when they match. Positions,
// not texts, are kept: the items move when their vector grows.
struct Struct::Index {
    struct Slot {
        std::uint32_t pos1 = 0;
        std::uint32_t tag = 0;
    };
    std::vector<Slot> slots;
    // Base-2 logarithm of the table size. It is 0 until the first reserve(), and home() must not
    // run before that: shifting a 32-bit tag by 32 is undefined.
    unsigned bits = 0;

    static std::uint32_t tag_of(std::string_view key) noexcept { return detail::struct_key_tag(key); }
    std::size_t mask() const { return slots.size() - 1; }
    // Takes the tag's highest bits: with 64 slots (bits = 6), tag 0x84000000 shifted right by 26
    // gives slot 33.
    std::size_t home(std::uint32_t tag) const { return tag >> (32 - bits); }

    // The slot of key, or the free slot where it would go.
    std::size_t probe(const Items& items, std::string_view key, std::uint32_t tag) const {
        // Ends because at least half the slots are free; the mask wraps the walk from the last
        // slot to the first.
        for (std::size_t i = home(tag);; i = (i + 1) & mask()) {
            const Slot& s = slots[i];
            if (s.pos1 == 0 || (s.tag == tag && items[s.pos1 - 1].first == key)) return i;
        }
    }

    // A key known absent, with room reserved.
    void put(Slot slot) noexcept {
        // Compares no texts, so a key already filed would get a second slot.
        std::size_t i = home(slot.tag);
        while (slots[i].pos1 != 0) i = (i + 1) & mask();
        slots[i] = slot;
    }

    // Room for n keys.
    void reserve(std::size_t n) {
        // Starts at 64 slots, enough for 32 keys; n = 33 needs 66, so b becomes 7 and the table
        // 128 slots. It never shrinks.
        unsigned b = 6;
        while ((std::size_t{1} << b) < 2 * n) ++b;
        if (b <= bits) return;
        if (b > 32) throw std::length_error("struct too large");
        // The new table is allocated before the old one is given up, so a failed allocation leaves
        // the index as it was. The stored tags are enough to file the keys again without their
        // texts.
        std::vector<Slot> old = std::exchange(slots, std::vector<Slot>(std::size_t{1} << b));
        bits = b;
        for (const Slot& s : old)
            if (s.pos1 != 0) put(s);
    }

    // Drops the key in slot i, at position pos, whose later items have moved
    // up by one. Moves back what followed it on its probe run (so that no
    // probe stops short), then renumbers.
    void remove(std::size_t i, std::size_t pos) noexcept {
        for (std::size_t j = (i + 1) & mask(); slots[j].pos1 != 0; j = (j + 1) & mask()) {
            const std::size_t h = home(slots[j].tag);
            // Moves an entry only if its home is not after the gap, counted around the table. With
            // the gap at 5 and an entry at 6, home 5 gives 1 >= 1 and it moves; home 6 gives 0 >=
            // 1 and it stays, since a probe for it never crosses the gap.
            if (((j - h) & mask()) >= ((j - i) & mask())) {
                slots[i] = slots[j];
                i = j;
            }
        }
        slots[i] = Slot{};
        // Removing position 2 turns a stored 4 into 3; free slots hold 0 and are never touched.
        for (Slot& s : slots)
            if (s.pos1 > pos + 1) --s.pos1;
    }

    // The items' keys must be distinct, and room at least their number, as put() neither checks
    // for repeats nor grows the table.
    static std::unique_ptr<Index, IndexDeleter> build(const Items& items, std::size_t room) {
        std::unique_ptr<Index, IndexDeleter> index(new Index);
        index->reserve(room);
        for (std::size_t i = 0; i < items.size(); ++i)
            index->put({static_cast<std::uint32_t>(i + 1), tag_of(items[i].first)});
        return index;
    }
};

// Defined here, where Index is complete, so that users of the header can destroy a Struct without
// seeing it.
void Struct::IndexDeleter::operator()(Index* index) const noexcept { delete index; }

Struct::Struct(std::initializer_list<Item> items) {
    items_.reserve(items.size());
    for (const auto& it : items) set(it.first, it.second);
}

Struct::Struct(Items items) {
    if (items.size() <= kIndexFrom) {  // a few keys: the scan is cheap
        const auto repeated = [&] {
            // At most 120 comparisons for 16 items.
            for (std::size_t i = 1; i < items.size(); ++i)
                for (std::size_t j = 0; j < i; ++j)
                    if (items[i].first == items[j].first) return true;
            return false;
        };
        if (!repeated()) {  // the usual case: taken whole
            items_ = std::move(items);
            return;
        }
    }
    items_.reserve(items.size());
    // Built over the still empty items_ with room for all, so place() never has to regrow it.
    // place() tests for the index, not the item count, and so keeps it in step even below the
    // threshold.
    if (items.size() > kIndexFrom) index_ = Index::build(items_, items.size());
    for (auto& it : items) place(it.first, &it.first, std::move(it.second), true);
    if (items_.size() <= kIndexFrom) index_.reset();  // many repeats of a few keys
}

// A plain copy serves the copied struct because slots hold positions, which are the same in both.
Struct::Index* Struct::copy_index(const Index& index) { return new Index(index); }

Struct& Struct::operator=(const Struct& other) {
    if (this == &other) return *this;
    if (!index_ && !other.index_) {
        items_ = other.items_;  // reuses the storage; no index to keep in step
    } else {
        // Items and index are copied together first, so a failed allocation leaves this struct
        // unchanged.
        Struct copy(other);
        *this = std::move(copy);
    }
    return *this;
}

Struct& Struct::operator=(Struct&& other) noexcept {
    if (this != &other) {
        items_ = std::move(other.items_);
        index_ = std::move(other.index_);
        // A moved-from vector is only promised to be valid; emptying it makes it agree with the
        // index that has just been taken away.
        other.items_.clear();
    }
    return *this;
}

const Value* Struct::find(std::string_view key) const& {
    if (index_) {
        const Index::Slot& s = index_->slots[index_->probe(items_, key, Index::tag_of(key))];
        return s.pos1 != 0 ? &items_[s.pos1 - 1].second : nullptr;
    }
    for (const auto& it : items_)
        if (it.first == key) return &it.second;
    return nullptr;
}

Value* Struct::find(std::string_view key) & {
    return const_cast<Value*>(static_cast<const Struct&>(*this).find(key));
}

// Everything that can throw comes before the index learns of the new key, and put() cannot throw,
// so items and index stay in step. The returned reference holds until the items next move or are
// erased.
Value& Struct::place(std::string_view key, std::string* owned_key, Value&& v, bool replace) {
    std::uint32_t tag = 0;
    std::unique_ptr<Index, IndexDeleter> fresh;
    if (index_) {
        tag = Index::tag_of(key);
        const Index::Slot& s = index_->slots[index_->probe(items_, key, tag)];
        if (s.pos1 != 0) {
            Value& old = items_[s.pos1 - 1].second;
            if (replace) old = std::move(v);
            return old;
        }
        // May replace the slots, so the reference s above must not be used after it.
        index_->reserve(items_.size() + 1);
    } else {
        for (auto& it : items_)
            if (it.first == key) {
                if (replace) it.second = std::move(v);
                return it.second;
            }
        // The key past kIndexFrom: index the struct. Built before the item
        // is added, so that a failure leaves the struct as it was.
        if (items_.size() >= kIndexFrom) {
            tag = Index::tag_of(key);
            // With 16 items present, the index is built for 17; the new key is filed below, once
            // it has been appended.
            fresh = Index::build(items_, items_.size() + 1);
        }
    }
    // The key becomes a string of its own before the vector grows, so it may view text inside this
    // struct. After this, key may view a moved-from string and only the tag is used.
    items_.emplace_back(owned_key ? std::move(*owned_key) : std::string(key), std::move(v));
    if (fresh) index_ = std::move(fresh);
    // The size after appending is the new item's position plus one, as slots store it.
    if (index_) index_->put({static_cast<std::uint32_t>(items_.size()), tag});
    return items_.back().second;
}

const Value& Struct::get(std::string_view key) const& {
    // One shared nil outlives every caller's reference; the result does not tell an absent key
    // from one holding nil.
    static const Value nil;
    const Value* v = find(key);
    return v ? *v : nil;
}

Value Struct::get(std::string_view key) const&& { return static_cast<const Struct&>(*this).get(key); }

Value& Struct::operator[](std::string_view key) & { return place(key, nullptr, Value(), false); }

// v is a value of its own, so it may be copied from an item of this struct even if adding the key
// moves the items.
void Struct::set(std::string_view key, Value v) { place(key, nullptr, std::move(v), true); }

bool Struct::erase(std::string_view key) {
    if (!index_) {
        for (auto it = items_.begin(); it != items_.end(); ++it)
            if (it->first == key) {
                items_.erase(it);
                return true;
            }
        return false;
    }
    // The slot must be found before the item goes, since probing compares texts at the stored
    // positions; remove() then works from tags alone.
    const std::size_t slot = index_->probe(items_, key, Index::tag_of(key));
    const std::uint32_t pos1 = index_->slots[slot].pos1;
    if (pos1 == 0) return false;
    items_.erase(items_.begin() + (pos1 - 1));
    // Going from 17 items to 16 discards the index; the next new key builds it afresh.
    if (items_.size() > kIndexFrom)
        index_->remove(slot, pos1 - 1);
    else
        index_.reset();
    return true;
}

namespace {
// Never returns, which is why the accessors need no return after calling it.
[[noreturn]] void wrong_kind(const Value& v, const char* wanted) {
    throw TypeError(std::string("expected ") + wanted + ", got " + type_name(v.kind()));
}
}  // namespace

bool Value::as_bool() const {
    if (auto p = std::get_if<bool>(&v_)) return *p;
    wrong_kind(*this, "bool");
}

// A double is refused, not truncated.
std::int64_t Value::as_int() const {
    if (auto p = std::get_if<std::int64_t>(&v_)) return *p;
    if (auto p = std::get_if<bool>(&v_)) return *p ? 1 : 0;
    wrong_kind(*this, "int");
}

double Value::as_double() const {
    if (auto p = std::get_if<double>(&v_)) return *p;
    // Integers beyond 2^53 in size may round: 9007199254740993 reads as 9007199254740992.
    if (auto p = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*p);
    if (auto p = std::get_if<bool>(&v_)) return *p ? 1.0 : 0.0;
    wrong_kind(*this, "float");
}

const std::string& Value::as_string() const& {
    if (auto p = std::get_if<std::string>(&v_)) return *p;
    wrong_kind(*this, "str");
}

std::string Value::as_string() && {
    // Moves the text out; the value remains a string with unspecified content.
    if (auto p = std::get_if<std::string>(&v_)) return std::move(*p);
    wrong_kind(*this, "str");
}
std::string Value::as_string() const&& { return static_cast<const Value&>(*this).as_string(); }

DateTime Value::as_datetime() const {
    if (auto p = std::get_if<DateTime>(&v_)) return *p;
    wrong_kind(*this, "datetime");
}

const Binary& Value::as_binary() const& {
    if (auto p = std::get_if<Binary>(&v_)) return *p;
    wrong_kind(*this, "bytes");
}

Binary Value::as_binary() const&& { return static_cast<const Value&>(*this).as_binary(); }

const Array& Value::as_array() const& {
    if (auto p = std::get_if<Array>(&v_)) return *p;
    wrong_kind(*this, "list");
}

Array& Value::as_array() & {
    if (auto p = std::get_if<Array>(&v_)) return *p;
    wrong_kind(*this, "list");
}

// Inside the function *this is an lvalue, so this reaches the & overload, with its kind check, and
// moves the array out of the result.
Array Value::as_array() && { return std::move(static_cast<Value&>(*this).as_array()); }
Array Value::as_array() const&& { return static_cast<const Value&>(*this).as_array(); }

const Struct& Value::as_struct() const& {
    if (auto p = std::get_if<Struct>(&v_)) return *p;
    wrong_kind(*this, "dict");
}

Struct& Value::as_struct() & {
    if (auto p = std::get_if<Struct>(&v_)) return *p;
    wrong_kind(*this, "dict");
}

Struct Value::as_struct() && { return std::move(static_cast<Value&>(*this).as_struct()); }
Struct Value::as_struct() const&& { return static_cast<const Value&>(*this).as_struct(); }

Duration Value::as_duration() const {
    if (auto p = std::get_if<Duration>(&v_)) return *p;
    wrong_kind(*this, "timedelta");
}

// Each std::get relies on Kind listing the variant's alternatives in their order. NaN counts as
// true, since it differs from 0.0, and -0.0 as false.
bool Value::truthy() const {
    switch (kind()) {
        case Kind::Nil: return false;
        case Kind::Bool: return std::get<bool>(v_);
        case Kind::Int: return std::get<std::int64_t>(v_) != 0;
        case Kind::Double: return std::get<double>(v_) != 0.0;
        case Kind::String: return !std::get<std::string>(v_).empty();
        case Kind::DateTime: return true;
        case Kind::Binary: return !std::get<Binary>(v_).bytes.empty();
        case Kind::Array: return !std::get<Array>(v_).empty();
        case Kind::Struct: return !std::get<Struct>(v_).empty();
        case Kind::Duration: return std::get<Duration>(v_).count() != 0;
    }
    return false;
}

DateTime make_datetime(int year, unsigned month, unsigned day, int hour, int minute, int second,
                       int microsecond) {
    using namespace std::chrono;
    // The fields are not checked. Year and month must be valid for a defined result, while a day
    // past the month's end runs on: 30 February 2023 gives 2 March. Likewise hour 24 gives
    // midnight of the next day.
    const local_days d{std::chrono::year{year} / std::chrono::month{month} / std::chrono::day{day}};
    return DateTime{d + hours{hour} + minutes{minute} + seconds{second} + microseconds{microsecond}};
}

}  // namespace rpc
