#include "rpc/value.h"

#include <unordered_map>

#include "rpc/errors.h"
#include "rpc/pyfmt.h"

#include <utility>

namespace rpc {

Struct::Struct(std::initializer_list<Item> items) {
    items_.reserve(items.size());
    for (const auto& it : items) set(it.first, it.second);
}

Struct::Struct(Items items) {
    if (items.size() <= 16) {  // a few keys: a scan is cheaper than an index
        const auto repeated = [&] {
            for (std::size_t i = 1; i < items.size(); ++i)
                for (std::size_t j = 0; j < i; ++j)
                    if (items[i].first == items[j].first) return true;
            return false;
        };
        if (!repeated()) {  // the usual case: taken whole
            items_ = std::move(items);
            return;
        }
        items_.reserve(items.size());
        for (auto& it : items) {
            if (Value* v = find(it.first))
                *v = std::move(it.second);
            else
                items_.push_back(std::move(it));
        }
        return;
    }
    // Place of every key first, then the moves (the index views the keys).
    std::unordered_map<std::string_view, std::size_t> place;
    place.reserve(items.size());
    std::vector<std::size_t> slot(items.size());
    std::vector<bool> first(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        const auto [it, fresh] = place.try_emplace(items[i].first, place.size());
        slot[i] = it->second;
        first[i] = fresh;
    }
    items_.resize(place.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (first[i]) items_[slot[i]].first = std::move(items[i].first);
        items_[slot[i]].second = std::move(items[i].second);
    }
}

const Value* Struct::find(std::string_view key) const& {
    for (const auto& it : items_)
        if (it.first == key) return &it.second;
    return nullptr;
}

Value* Struct::find(std::string_view key) & {
    for (auto& it : items_)
        if (it.first == key) return &it.second;
    return nullptr;
}

const Value& Struct::get(std::string_view key) const& {
    static const Value nil;
    const Value* v = find(key);
    return v ? *v : nil;
}

Value Struct::get(std::string_view key) const&& { return static_cast<const Struct&>(*this).get(key); }

Value& Struct::operator[](std::string_view key) & {
    if (Value* v = find(key)) return *v;
    items_.emplace_back(std::string(key), Value());
    return items_.back().second;
}

void Struct::set(std::string_view key, Value v) {
    if (Value* old = find(key))
        *old = std::move(v);
    else
        items_.emplace_back(std::string(key), std::move(v));
}

bool Struct::erase(std::string_view key) {
    for (auto it = items_.begin(); it != items_.end(); ++it)
        if (it->first == key) {
            items_.erase(it);
            return true;
        }
    return false;
}

namespace {
[[noreturn]] void wrong_kind(const Value& v, const char* wanted) {
    throw TypeError(std::string("expected ") + wanted + ", got " + type_name(v.kind()));
}
}  // namespace

bool Value::as_bool() const {
    if (auto p = std::get_if<bool>(&v_)) return *p;
    wrong_kind(*this, "bool");
}

std::int64_t Value::as_int() const {
    if (auto p = std::get_if<std::int64_t>(&v_)) return *p;
    if (auto p = std::get_if<bool>(&v_)) return *p ? 1 : 0;
    wrong_kind(*this, "int");
}

double Value::as_double() const {
    if (auto p = std::get_if<double>(&v_)) return *p;
    if (auto p = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*p);
    if (auto p = std::get_if<bool>(&v_)) return *p ? 1.0 : 0.0;
    wrong_kind(*this, "float");
}

const std::string& Value::as_string() const& {
    if (auto p = std::get_if<std::string>(&v_)) return *p;
    wrong_kind(*this, "str");
}

std::string Value::as_string() && {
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
    const local_days d{std::chrono::year{year} / std::chrono::month{month} / std::chrono::day{day}};
    return DateTime{d + hours{hour} + minutes{minute} + seconds{second} + microseconds{microsecond}};
}

}  // namespace rpc
