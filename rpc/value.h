// The one value type of the server: what XML-RPC carries, plus the few kinds
// the report model keeps in element fields (local date-times with microseconds
// and durations).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace rpc {

class Value;

using Array = std::vector<Value>;

// A local (zone-less) date-time with microsecond resolution.
struct DateTime {
    std::chrono::local_time<std::chrono::microseconds> t{};
    friend bool operator==(const DateTime&, const DateTime&) = default;
    friend auto operator<=>(const DateTime&, const DateTime&) = default;
};

// Raw bytes (XML-RPC base64).
struct Binary {
    std::string bytes;
    friend bool operator==(const Binary&, const Binary&) = default;
};

using Duration = std::chrono::microseconds;

// Named values in insertion order. Setting a present key replaces the value in
// place; a key holding nil is present.
//
// A struct of a few keys is a plain vector searched from the front. Past
// kIndexFrom items it also keeps a hash index from key to position, so that
// find, set and operator[] take near-constant time however many keys a
// request sends; erase stays linear (the items after the key move up).
// Keys are never changed through the iterators (values may be): an iterator
// of a struct that may change hands out the key read-only beside the value,
// so that the index cannot lose a key renamed behind its back.
//
// The index hashes keys with rpc::keyed_hash (a secret key drawn at start):
// no set of keys a peer sends can be made to fall on one slot.
class Struct {
public:
    using Item = std::pair<std::string, Value>;
    using Items = std::vector<Item>;
    static constexpr std::size_t kIndexFrom = 16;

    // What iterating a struct that may change yields (bind it with auto&&
    // or const auto&): its key and a value that may be written.
    using ItemRef = std::pair<const std::string&, Value&>;
    class iterator;
    using const_iterator = Items::const_iterator;

    Struct() = default;
    Struct(std::initializer_list<Item> items);
    // The items in their order; a key given more than once keeps its first
    // place and takes its last value (as set() does). Linear in the items.
    explicit Struct(Items items);
    Struct(const Struct& other);
    Struct(Struct&&) noexcept = default;
    Struct& operator=(const Struct& other);
    Struct& operator=(Struct&& other) noexcept;
    ~Struct() = default;

    // Accessors that return a pointer or reference into the struct work on
    // lvalues only: on a temporary they are refused (find) or answer a copy
    // (get, items), so nothing can point into a struct that is gone.
    bool contains(std::string_view key) const { return find(key) != nullptr; }
    const Value* find(std::string_view key) const&;
    Value* find(std::string_view key) &;
    const Value* find(std::string_view key) const&& = delete;
    // The value under key, or nil when absent.
    const Value& get(std::string_view key) const&;
    Value get(std::string_view key) const&&;
    // Inserts nil at the end when absent.
    Value& operator[](std::string_view key) &;
    void set(std::string_view key, Value v);
    bool erase(std::string_view key);

    // Defined below Value, which they need complete.
    std::size_t size() const;
    bool empty() const;
    const_iterator begin() const;
    const_iterator end() const;
    iterator begin();
    iterator end();
    const Items& items() const&;
    Items items() const&&;

    friend bool operator==(const Struct&, const Struct&);

private:
    struct Index;
    struct IndexDeleter {
        void operator()(Index* index) const noexcept;
    };

    // The value under key; an absent key is appended with v (its text taken
    // from *owned_key when given, which key then views). A present key takes
    // v only when replace is set.
    Value& place(std::string_view key, std::string* owned_key, Value&& v, bool replace);
    static Index* copy_index(const Index& index);

    Items items_;
    // Present whenever there are more than kIndexFrom items (and only then);
    // a struct of a few keys costs no allocation for it.
    std::unique_ptr<Index, IndexDeleter> index_;
};

enum class Kind { Nil, Bool, Int, Double, String, DateTime, Binary, Array, Struct, Duration };

class Value {
public:
    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : v_(b) {}
    Value(int i) : v_(static_cast<std::int64_t>(i)) {}
    Value(long i) : v_(static_cast<std::int64_t>(i)) {}
    Value(long long i) : v_(static_cast<std::int64_t>(i)) {}
    Value(unsigned i) : v_(static_cast<std::int64_t>(i)) {}
    Value(double d) : v_(d) {}
    Value(const char* s) : v_(std::string(s)) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(std::string_view s) : v_(std::string(s)) {}
    Value(DateTime d) : v_(d) {}
    Value(Binary b) : v_(std::move(b)) {}
    Value(Array a) : v_(std::move(a)) {}
    Value(Struct s) : v_(std::move(s)) {}
    Value(Duration d) : v_(d) {}

    Kind kind() const { return static_cast<Kind>(v_.index()); }
    bool is_nil() const { return kind() == Kind::Nil; }
    bool is_bool() const { return kind() == Kind::Bool; }
    bool is_int() const { return kind() == Kind::Int; }
    // An integer or a boolean (a boolean counts as an integer).
    bool is_integral() const { return is_int() || is_bool(); }
    bool is_double() const { return kind() == Kind::Double; }
    bool is_string() const { return kind() == Kind::String; }
    bool is_datetime() const { return kind() == Kind::DateTime; }
    bool is_binary() const { return kind() == Kind::Binary; }
    bool is_array() const { return kind() == Kind::Array; }
    bool is_struct() const { return kind() == Kind::Struct; }
    bool is_duration() const { return kind() == Kind::Duration; }

    // Typed access; a value of another kind raises TypeError. The accessors
    // that return a reference do so on lvalues only; a temporary Value hands
    // out its content by value, so a reference or pointer taken from it never
    // outlives it (e.g. elt.value("extra").as_struct().find("x") does not
    // compile, and `const auto& s = elt.value("x").as_string();` holds a
    // string of its own).
    bool as_bool() const;
    std::int64_t as_int() const;  // a boolean reads as 0 or 1
    double as_double() const;
    const std::string& as_string() const&;
    std::string as_string() &&;
    std::string as_string() const&&;
    DateTime as_datetime() const;
    const Binary& as_binary() const&;
    Binary as_binary() const&&;
    const Array& as_array() const&;
    Array& as_array() &;
    Array as_array() &&;
    Array as_array() const&&;
    const Struct& as_struct() const&;
    Struct& as_struct() &;
    Struct as_struct() &&;
    Struct as_struct() const&&;
    Duration as_duration() const;

    // Truth value as Python has it: nil, false, 0, 0.0, empty text, empty
    // list and empty struct are false; a zero duration is false.
    bool truthy() const;

    friend bool operator==(const Value&, const Value&) = default;

private:
    std::variant<std::monostate, bool, std::int64_t, double, std::string, DateTime, Binary, Array,
                 Struct, Duration>
        v_;
};

// A struct's index costs a Value no room (its largest kinds are texts), and
// arrays of values move their items on growth rather than copy them.
static_assert(sizeof(Struct) <= sizeof(std::string));
static_assert(std::is_nothrow_move_constructible_v<Value> && std::is_nothrow_move_assignable_v<Value>);

class Struct::iterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = Item;
    using difference_type = std::ptrdiff_t;
    using reference = ItemRef;
    struct pointer {
        ItemRef ref;
        const ItemRef* operator->() const { return &ref; }
    };

    iterator() = default;
    reference operator*() const { return {it_->first, it_->second}; }
    pointer operator->() const { return {**this}; }
    iterator& operator++() {
        ++it_;
        return *this;
    }
    iterator operator++(int) { return iterator(it_++); }
    friend bool operator==(const iterator&, const iterator&) = default;
    operator const_iterator() const { return it_; }

private:
    friend class Struct;
    explicit iterator(Items::iterator it) : it_(it) {}
    Items::iterator it_{};
};

inline Struct::Struct(const Struct& other)
    : items_(other.items_), index_(other.index_ ? copy_index(*other.index_) : nullptr) {}
inline bool operator==(const Struct& a, const Struct& b) { return a.items_ == b.items_; }
inline std::size_t Struct::size() const { return items_.size(); }
inline const Struct::Items& Struct::items() const& { return items_; }
inline Struct::Items Struct::items() const&& { return items_; }
inline bool Struct::empty() const { return items_.empty(); }
inline Struct::const_iterator Struct::begin() const { return items_.begin(); }
inline Struct::const_iterator Struct::end() const { return items_.end(); }
inline Struct::iterator Struct::begin() { return iterator(items_.begin()); }
inline Struct::iterator Struct::end() { return iterator(items_.end()); }

namespace detail {
// The hash under which a struct's index files a key: its home slot is taken
// from the top bits (tests: keys a peer crafted must not share it).
std::uint32_t struct_key_tag(std::string_view key) noexcept;
}  // namespace detail

// Builds a date-time from its local calendar fields.
DateTime make_datetime(int year, unsigned month, unsigned day, int hour = 0, int minute = 0,
                       int second = 0, int microsecond = 0);

}  // namespace rpc
