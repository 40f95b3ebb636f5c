#include "lumoreport/toplevel/lumoreportelement.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstring>
#include <forward_list>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <new>
#include <stdexcept>
#include <unordered_set>

#include "lumoreport/toplevel/siblingindex.h"
#include "lumoreport/toplevel/xmltext.h"
#include "lumoreport/utils/utils.h"
#include "rpc/errors.h"
#include "rpc/keyed_hash.h"
#include "rpc/pyfmt.h"

namespace halq::lumoreport {

namespace {

constexpr std::string_view kExcluded[] = {"tag", "attrs", "_isstarted", "_isstopped", "_parent"};
constexpr std::string_view kClassDefaults[] = {"date_format", "NO_VALUE", "NO_TAG", "tag",
                                               "attrs",       "_isstarted", "_isstopped", "_parent"};

bool is_excluded(std::string_view n) {
    return std::find(std::begin(kExcluded), std::end(kExcluded), n) != std::end(kExcluded);
}

// int() of a value: an integer, a boolean, or a text holding a decimal integer.
std::int64_t to_int(const rpc::Value& v) {
    if (v.is_integral()) return v.as_int();
    if (v.is_string()) {
        try {
            return rpc::int_of_text(v.as_string());
        } catch (const rpc::OverflowError&) {
            throw rpc::ValueError("invalid literal for int() with base 10: " + rpc::quote(v.as_string()));
        }
    }
    throw rpc::TypeError("int() argument must be a string, a bytes-like object or a real number, not '" +
                         rpc::bare_type_name(v.kind()) + "'");
}

}  // namespace

FieldName intern_field_name(std::string_view name) {
    static std::mutex m;
    // Names come from requests: keyed, so that no set of them can be sent to collide.
    static auto* names = new std::unordered_set<std::string, rpc::KeyedHash, std::equal_to<>>;  // lives to the end
    std::lock_guard lock(m);
    auto it = names->find(name);
    if (it == names->end()) it = names->emplace(name).first;
    return &*it;
}

namespace {
std::mutex& shapes_mutex() {
    static auto* m = new std::mutex;  // lives to the end
    return *m;
}
}  // namespace

// The low bits of a shape's address carry an element's flags.
static_assert(alignof(FieldShape) >= 8);

const FieldShape* FieldShape::empty() {
    static const auto* root = new FieldShape;  // lives to the end
    return root;
}

const FieldShape* FieldShape::root(const ElementKind& kind) {
    if (const FieldShape* r = kind.root_shape.load(std::memory_order_acquire)) return r;
    std::lock_guard lock(shapes_mutex());
    if (!kind.root_shape.load(std::memory_order_relaxed))
        kind.root_shape.store(new FieldShape, std::memory_order_release);  // lives to the end
    return kind.root_shape.load(std::memory_order_relaxed);
}

namespace {

// Small enough to be kept by a shape for as long as the program runs.
bool small_plain(const rpc::Value& v) {
    switch (v.kind()) {
        case rpc::Kind::String: return v.as_string().size() <= 32;
        case rpc::Kind::Binary: return v.as_binary().bytes.empty();
        case rpc::Kind::Array: return v.as_array().empty();
        case rpc::Kind::Struct: {
            const rpc::Struct& s = v.as_struct();
            if (s.size() > 2) return false;
            for (const auto& [k, item] : s)
                if (k.size() > 15 || item.is_array() || item.is_struct() || !small_plain(item)) return false;
            return true;
        }
        default: return true;
    }
}

bool shareable(const FieldValue& v) {
    if (auto p = std::get_if<rpc::Value>(&v)) return small_plain(*p);
    if (auto e = std::get_if<ElementPtr>(&v)) return !*e;
    return std::get<ElementList>(v).empty();
}

// Field names are short and mostly differ in length or first letter: those
// are compared before the bytes.
inline bool same_name(const std::string& held, std::string_view name) {
    return held.size() == name.size() &&
           (name.empty() || (held[0] == name[0] && std::memcmp(held.data(), name.data(), name.size()) == 0));
}

// A copy of a shareable value (elements are never copied: only nil and
// empty lists of them are shared).
FieldValue copy_shared(const FieldValue& v) {
    if (auto p = std::get_if<rpc::Value>(&v)) return *p;
    if (std::holds_alternative<ElementPtr>(v)) return ElementPtr();
    return ElementList{};
}

bool same_compound(const rpc::Value& p, const rpc::Value& q);

// True when p reads the same as the shared value q in every way: doubles by
// their bits (-0.0 is not 0.0, a NaN is the NaN it was), compounds item by
// item. Shared values hold no compound inside a compound, so the walk ends
// one level down.
inline bool same_plain(const rpc::Value& p, const rpc::Value& q) {
    if (p.kind() != q.kind()) return false;
    switch (p.kind()) {
        case rpc::Kind::Nil: return true;
        case rpc::Kind::String: return p.as_string() == q.as_string();
        case rpc::Kind::Int: return p.as_int() == q.as_int();
        case rpc::Kind::Bool: return p.as_bool() == q.as_bool();
        case rpc::Kind::Double:
            return std::bit_cast<std::uint64_t>(p.as_double()) == std::bit_cast<std::uint64_t>(q.as_double());
        case rpc::Kind::Array:
        case rpc::Kind::Struct: return same_compound(p, q);
        default: return p == q;
    }
}

// same_plain() of two lists or two dictionaries.
bool same_compound(const rpc::Value& p, const rpc::Value& q) {
    if (p.is_array())
        return std::ranges::equal(p.as_array(), q.as_array(), [](const auto& a, const auto& b) { return same_plain(a, b); });
    return std::ranges::equal(p.as_struct().items(), q.as_struct().items(), [](const auto& a, const auto& b) {
        return a.first == b.first && same_plain(a.second, b.second);
    });
}

// True when a value equals a shared one, so that the shared one can stand for it.
bool same_as_shared(const FieldValue& v, const FieldValue& shared) {
    if (v.index() != shared.index()) return false;
    if (auto p = std::get_if<rpc::Value>(&v)) return same_plain(*p, std::get<rpc::Value>(shared));
    if (auto e = std::get_if<ElementPtr>(&v)) return !*e;
    return std::get<ElementList>(v).empty();
}

}  // namespace

const FieldShape* FieldShape::with(std::string_view name, const FieldValue& first) const {
    // Elements of one class (or of classes with one base) mostly differ from
    // each other's table only in the tag text: a few tags each get their own
    // shape, so that their elements share it. Other names have one shape.
    static const FieldName tag = intern_field_name("tag");
    constexpr std::size_t kTagShapes = 16;
    const bool is_tag = name == *tag;
    std::lock_guard lock(shapes_mutex());
    const FieldShape* found = nullptr;
    std::size_t variants = 0;
    for (const auto& [k, shape] : next_) {
        if (!same_name(*k, name)) continue;
        if (!is_tag) return shape;
        if (const FieldValue* v = shape->shared.back()->first; v && same_as_shared(first, *v)) return shape;
        if (!found) found = shape;
        ++variants;
    }
    if (found && (variants == kTagShapes || !shareable(first))) return found;
    const FieldName n = intern_field_name(name);
    auto* shape = new FieldShape;  // lives to the end, like the names
    shape->names.reserve(names.size() + 1);
    shape->names = names;
    shape->names.push_back(n);
    shape->shared.reserve(shared.size() + 1);
    shape->shared = shared;
    auto* values = new SharedValues;  // lives to the end, like the shape
    if (shareable(first)) values->first = new FieldValue(copy_shared(first));
    shape->shared.push_back(values);
    next_.emplace_back(n, shape);
    return shape;
}

std::string ElementKind::full_name() const { return std::string(module) + "." + name; }
std::string ElementKind::kind_text() const { return "<class '" + full_name() + "'>"; }

namespace {
// Slot numbers of a table that name no slot but a shared value of the shape:
// kShared its first one, kFirstMoreCode + j its further one more[j]. Own
// slots are numbered below kFirstMoreCode.
constexpr std::uint16_t kShared = 0xffff;
constexpr std::uint16_t kFirstMoreCode = kShared - SharedValues::kMoreCount;
}  // namespace

// The values an element holds of its own and, for each position of its shape,
// the code of where its value is: an own value slot (a number below
// kFirstMoreCode), or kShared / kFirstMoreCode + j where one of the shape's
// shared values stands.
//
// One allocation holds a small header, then own_cap value slots, then one code
// per position; slots past own_cap (wanted when a field is written after the
// table was sized) come one by one in the spill list. Everything past the
// header is reached only through the checked accessors below: a code by a
// position below positions(), a slot by a number below used(). A grown table
// is made at least as large as the one it replaces, and the codes are copied
// position by position through the same checks, so no order of writes can
// reach past the allocation. A slot once handed out stays where it is until
// the table grows, which happens only when a name is added.
class LumoReportElement::FieldTable {
public:
    static bool is_own(std::uint16_t code) { return code < kFirstMoreCode; }

    // A table with room for positions codes (all kShared) and own_cap slots.
    static std::unique_ptr<FieldTable, FieldTableFree> make(std::size_t positions, std::size_t own_cap) {
        if (positions >= kShared || own_cap >= kFirstMoreCode)
            throw std::length_error("too many fields in one element");
        void* mem = ::operator new(bytes(positions, own_cap));
        std::unique_ptr<FieldTable, FieldTableFree> t(new (mem) FieldTable(positions, own_cap));
        std::uninitialized_fill_n(t->codes_begin(), positions, kShared);
        return t;
    }

    // A table holding what old holds, with room for at least positions codes
    // and own_cap slots, and never less than old has. old keeps only
    // moved-from values; nothing changes when this throws.
    static std::unique_ptr<FieldTable, FieldTableFree> grown(FieldTable& old, std::size_t positions, std::size_t own_cap) {
        auto t = make(std::max<std::size_t>(positions, old.positions_), std::max<std::size_t>(own_cap, old.used_));
        for (std::size_t i = 0; i < old.positions_; ++i) t->set_code(i, old.code(i));
        old.for_each_own([&](FieldValue& v) { t->add_value(std::move(v)); });
        return t;
    }

    ~FieldTable() {
        FieldValue* values = values_begin();
        for (std::size_t k = 0; k < std::min<std::size_t>(used_, own_cap_); ++k) values[k].~FieldValue();
    }

    std::size_t positions() const { return positions_; }
    std::size_t capacity() const { return own_cap_; }
    std::size_t used() const { return used_; }

    // The code at a position; positions past the table read as kShared.
    std::uint16_t code(std::size_t i) const { return i < positions_ ? codes_begin()[i] : kShared; }
    void set_code(std::size_t i, std::uint16_t c) {
        if (i >= positions_) [[unlikely]]
            throw std::out_of_range("field position past its table");
        codes_begin()[i] = c;
    }

    FieldValue& slot(std::size_t k) {
        if (k < own_cap_ && k < used_) [[likely]]
            return values_begin()[k];
        return spilled(k);
    }

    // A new slot holding v; the slots in use stay where they are.
    std::uint16_t add_value(FieldValue&& v) {
        if (used_ + 1u >= kFirstMoreCode) throw std::length_error("too many fields in one element");
        if (used_ < own_cap_)
            new (values_begin() + used_) FieldValue(std::move(v));
        else
            spill_.push_front(std::move(v));
        return used_++;
    }

    template <class F>
    void for_each_own(F&& f) {
        for (std::size_t k = 0; k < used_; ++k) f(slot(k));
    }

private:
    // A slot past the allocation; the spill list holds the latest slot first.
    [[gnu::noinline]] FieldValue& spilled(std::size_t k) {
        if (k >= used_ || k < own_cap_) throw std::out_of_range("field slot past its table");
        return *std::next(spill_.begin(), static_cast<std::ptrdiff_t>(used_ - 1 - k));
    }

    FieldTable(std::size_t positions, std::size_t own_cap)
        : positions_(static_cast<std::uint16_t>(positions)), own_cap_(static_cast<std::uint16_t>(own_cap)) {}

    static constexpr std::size_t values_offset() {
        return (sizeof(FieldTable) + alignof(FieldValue) - 1) / alignof(FieldValue) * alignof(FieldValue);
    }
    static std::size_t bytes(std::size_t positions, std::size_t own_cap) {
        return values_offset() + own_cap * sizeof(FieldValue) + positions * sizeof(std::uint16_t);
    }
    FieldValue* values_begin() {
        return std::launder(reinterpret_cast<FieldValue*>(reinterpret_cast<std::byte*>(this) + values_offset()));
    }
    std::uint16_t* codes_begin() { return reinterpret_cast<std::uint16_t*>(values_begin() + own_cap_); }
    const std::uint16_t* codes_begin() const { return const_cast<FieldTable*>(this)->codes_begin(); }

    std::uint16_t positions_;  // codes in the allocation
    std::uint16_t own_cap_;    // value slots in the allocation
    std::uint16_t used_ = 0;   // slots handed out, here and in the spill list
    std::forward_list<FieldValue> spill_;
};

void LumoReportElement::FieldTableFree::operator()(FieldTable* t) const {
    t->~FieldTable();
    ::operator delete(t);
}

// The elements below are freed from a work list, each after its own owned
// elements were moved onto the list, so freeing a tree takes no stack depth
// however deep it is.
LumoReportElement::~LumoReportElement() {
    std::vector<ElementPtr> pending;
    take_owned_elements(pending);
    while (!pending.empty()) {
        ElementPtr e = std::move(pending.back());
        pending.pop_back();
        e->take_owned_elements(pending);
    }
}

void LumoReportElement::take_owned_elements(std::vector<ElementPtr>& out) {
    if (!table_) return;
    table_->for_each_own([&](FieldValue& field) {
        if (auto* p = std::get_if<ElementPtr>(&field)) {
            if (*p) out.push_back(std::move(*p));
        } else if (auto* l = std::get_if<ElementList>(&field)) {
            for (auto& e : *l)
                if (e) out.push_back(std::move(e));
            l->clear();
        }
    });
}

const ElementKind& LumoReportElement::static_kind() {
    static const ElementKind k{"LumoReportElement", "halq.lumoreport.toplevel.lumoreportelement"};
    return k;
}
const ElementKind& LumoReportElement::kind() const { return static_kind(); }

// ---- field table ---------------------------------------------------------------

std::size_t LumoReportElement::position_of(std::string_view name) const {
    const std::vector<FieldName>& names = shape()->names;
    for (std::size_t i = 0; i < names.size(); ++i)
        if (same_name(*names[i], name)) return i;
    return std::string_view::npos;
}

namespace {

const FieldValue& shared_value(const SharedValues& s, std::uint16_t code) {
    return code == kShared ? *s.first : *s.more[code - kFirstMoreCode].load(std::memory_order_acquire);
}

// The code of the shared value that stands for v; a small value the position has no room for
// yet is added. None when v is to be held by the table itself.
std::optional<std::uint16_t> shared_code(const SharedValues& s, const FieldValue& v) {
    if (s.first && same_as_shared(v, *s.first)) return kShared;
    bool room = false;
    for (std::size_t j = 0; j < SharedValues::kMoreCount; ++j) {
        const FieldValue* more = s.more[j].load(std::memory_order_acquire);
        if (!more) {
            room = true;
            break;
        }
        if (same_as_shared(v, *more)) return static_cast<std::uint16_t>(kFirstMoreCode + j);
    }
    if (!room || !shareable(v)) return std::nullopt;
    std::lock_guard lock(shapes_mutex());
    for (std::size_t j = 0; j < SharedValues::kMoreCount; ++j) {
        const FieldValue* more = s.more[j].load(std::memory_order_relaxed);
        if (!more) {
            s.more[j].store(new FieldValue(copy_shared(v)), std::memory_order_release);  // lives to the end
            return static_cast<std::uint16_t>(kFirstMoreCode + j);
        }
        if (same_as_shared(v, *more)) return static_cast<std::uint16_t>(kFirstMoreCode + j);
    }
    return std::nullopt;
}

void note_hint(std::atomic<std::uint32_t>& hint, std::size_t n) {
    if (n > hint.load(std::memory_order_relaxed)) hint.store(static_cast<std::uint32_t>(n), std::memory_order_relaxed);
}

}  // namespace

std::uint16_t LumoReportElement::code_at(std::size_t i) const { return table_ ? table_->code(i) : kShared; }

// The table's own value, else the shape's shared one its code names.
const FieldValue& LumoReportElement::field_value_at(std::size_t i) const {
    const std::uint16_t code = code_at(i);
    if (FieldTable::is_own(code)) return table_->slot(code);
    return shared_value(*shape()->shared[i], code);
}

LumoReportElement::FieldTable& LumoReportElement::table() {
    if (!table_) {
        // Sized by what elements of the class hold, so that tables mostly
        // take one allocation and carry no spare room.
        const ElementKind& k = kind();
        table_ = FieldTable::make(std::max<std::size_t>(field_count(), k.fields_hint.load(std::memory_order_relaxed)),
                                  k.own_hint.load(std::memory_order_relaxed));
    }
    return *table_;
}

FieldValue& LumoReportElement::take_own(std::size_t i, FieldValue v) {
    FieldTable& t = table();
    const std::uint16_t at = t.add_value(std::move(v));
    t.set_code(i, at);
    note_hint(kind().own_hint, t.used());
    return t.slot(at);
}

FieldValue& LumoReportElement::own_value_at(std::size_t i) {
    const std::uint16_t code = code_at(i);
    if (FieldTable::is_own(code)) return table_->slot(code);
    return take_own(i, copy_shared(shared_value(*shape()->shared[i], code)));
}

void LumoReportElement::add_field(std::string_view name, FieldValue v) {
    const std::size_t i = shape()->names.size();
    const ElementKind& k = kind();
    const FieldShape* next = (i == 0 ? FieldShape::root(k) : shape())->with(name, v);
    const std::optional<std::uint16_t> code = shared_code(*next->shared[i], v);
    const bool own = !code;
    // Room for the new position (and its value) is made first, so a table
    // that cannot grow is left as it was.
    if (table_ || own || *code != kShared) {
        const std::size_t fields_hint = k.fields_hint.load(std::memory_order_relaxed);
        const std::size_t own_hint = k.own_hint.load(std::memory_order_relaxed);
        const std::size_t used = table_ ? table_->used() : 0;
        const std::size_t own_cap = std::max(used + (own ? 1 : 0), own_hint);
        if (!table_) {
            table_ = FieldTable::make(std::max(i + 1, fields_hint), own_cap);
        } else if (table_->positions() <= i) {
            const std::size_t positions =
                i < fields_hint ? fields_hint : std::max<std::size_t>(i + 1, table_->positions() * 3 / 2);
            table_ = FieldTable::grown(*table_, positions, own_cap);
        } else if (own && used == table_->capacity()) {
            // Only a value slot is wanted: the positions keep their number.
            table_ = FieldTable::grown(*table_, table_->positions(), own_cap);
        }
    }
    if (own)
        take_own(i, std::move(v));
    else if (table_)
        table_->set_code(i, *code);
    set_shape(next);
    note_hint(k.fields_hint, i + 1);
}

const FieldValue* LumoReportElement::find_field(std::string_view name) const {
    const std::size_t i = position_of(name);
    return i == std::string_view::npos ? nullptr : &field_value_at(i);
}

FieldValue* LumoReportElement::find_field(std::string_view name) {
    const std::size_t i = position_of(name);
    if (i == std::string_view::npos) return nullptr;
    if (shape_bits_ & kKeyBit) key_write(name, nullptr, nullptr);  // the caller may write through it
    return &own_value_at(i);
}

bool LumoReportElement::has_field(std::string_view name) const {
    if (find_field(name)) return true;
    if (std::find(std::begin(kClassDefaults), std::end(kClassDefaults), name) != std::end(kClassDefaults))
        return true;
    return computed_field(name).has_value();
}

void LumoReportElement::set(std::string_view name, FieldValue v) {
    const std::size_t i = position_of(name);
    if (shape_bits_ & kKeyBit) key_write(name, i == std::string_view::npos ? nullptr : &field_value_at(i), &v);
    if (i == std::string_view::npos) return add_field(name, std::move(v));
    const std::uint16_t now = code_at(i);
    if (FieldTable::is_own(now)) {
        table_->slot(now) = std::move(v);
        return;
    }
    // A shared value stands for an equal one.
    if (const auto code = shared_code(*shape()->shared[i], v)) {
        if (*code != now) table().set_code(i, *code);
        return;
    }
    take_own(i, std::move(v));
}

LumoReportElement* LumoReportElement::set_element(std::string_view name, ElementPtr e) {
    LumoReportElement* raw = e.get();
    set(name, FieldValue(std::move(e)));
    return raw;
}

void LumoReportElement::set_given(const rpc::Struct& kw, std::initializer_list<std::string_view> keys) {
    for (std::string_view key : keys)
        if (const rpc::Value* v = kw.find(key)) set_value(key, *v);
}

std::vector<std::string> LumoReportElement::field_names() const {
    std::vector<std::string> out;
    out.reserve(field_count());
    for (FieldName n : shape()->names) out.push_back(*n);
    return out;
}

std::optional<rpc::Value> LumoReportElement::computed_field(std::string_view) const { return std::nullopt; }

void LumoReportElement::no_attribute(std::string_view name) const {
    throw rpc::AttributeError("'" + _get_type_as_str() + "' object has no attribute '" + std::string(name) +
                              "'");
}

rpc::Value LumoReportElement::value(std::string_view name) const {
    if (const FieldValue* f = find_field(name)) {
        if (auto v = std::get_if<rpc::Value>(f)) return *v;
        if (auto e = std::get_if<ElementPtr>(f); e && !*e) return rpc::Value();
        throw rpc::TypeError("field '" + std::string(name) + "' of " + _get_type_as_str() +
                             " holds an element, not a value");
    }
    if (name == "tag") return rpc::Value(NO_TAG);
    if (name == "attrs") return rpc::Value();
    if (name == "date_format") return rpc::Value(DEFAULT_DATE_FORMAT);
    if (name == "NO_VALUE") return rpc::Value(NO_VALUE);
    if (name == "NO_TAG") return rpc::Value(NO_TAG);
    if (name == "_isstarted") return rpc::Value(isstarted());
    if (name == "_isstopped") return rpc::Value(isstopped());
    if (name == "_parent" && !parent_) return rpc::Value();
    if (auto c = computed_field(name)) return *c;
    no_attribute(name);
}

LumoReportElement* LumoReportElement::element(std::string_view name) const {
    if (const FieldValue* f = find_field(name)) {
        if (auto e = std::get_if<ElementPtr>(f)) return e->get();
        if (auto v = std::get_if<rpc::Value>(f); v && v->is_nil()) return nullptr;
        throw rpc::TypeError("field '" + std::string(name) + "' of " + _get_type_as_str() +
                             " does not hold an element");
    }
    if (name == "_parent") return parent_;
    no_attribute(name);
}

ElementList& LumoReportElement::list(std::string_view name) {
    std::as_const(*this).list(name);  // raises for a missing or other field
    return std::get<ElementList>(*find_field(name));
}

const ElementList& LumoReportElement::list(std::string_view name) const {
    if (const FieldValue* f = find_field(name)) {
        if (auto l = std::get_if<ElementList>(f)) return *l;
        throw rpc::TypeError("field '" + std::string(name) + "' of " + _get_type_as_str() +
                             " is not a list of elements");
    }
    no_attribute(name);
}

LumoReportElement* LumoReportElement::append(std::string_view name, ElementPtr e) {
    FieldValue* f = find_field(name);
    if (!f) {
        set(name, FieldValue(ElementList{}));
        f = find_field(name);
    } else if (auto v = std::get_if<rpc::Value>(f); v && (v->is_nil() || (v->is_array() && v->as_array().empty()))) {
        *f = ElementList{};
    }
    auto* l = std::get_if<ElementList>(f);
    if (!l) throw rpc::TypeError("field '" + std::string(name) + "' is not a list of elements");
    l->push_back(std::move(e));
    return l->back().get();
}

// ---- tag, attributes, children ----------------------------------------------------

std::string LumoReportElement::get_tag() const {
    if (const FieldValue* f = find_field("tag"))
        if (auto v = std::get_if<rpc::Value>(f); v && v->is_string()) return v->as_string();
    const rpc::Value t = value("tag");
    return t.is_string() ? t.as_string() : rpc::plain(t);
}

const rpc::Struct* LumoReportElement::get_attrs() const {
    if (const FieldValue* f = find_field("attrs"))
        if (auto v = std::get_if<rpc::Value>(f); v && v->is_struct()) return &v->as_struct();
    return nullptr;
}

void LumoReportElement::set_attr(std::string_view key, rpc::Value v) {
    const std::size_t i = position_of("attrs");
    if (i != std::string_view::npos && FieldTable::is_own(code_at(i))) {
        // The element's own dictionary changes in place.
        auto* val = std::get_if<rpc::Value>(&table_->slot(code_at(i)));
        if (!val) throw rpc::TypeError("attrs is not a dictionary");
        if (shape_bits_ & kKeyBit) {
            const rpc::Value* before = val->is_struct() ? val->as_struct().find(key) : nullptr;
            if (!before || !(*before == v)) key_write("attrs", nullptr, nullptr);
        }
        if (!val->is_struct()) *val = rpc::Struct{};
        val->as_struct().set(key, std::move(v));
        return;
    }
    // A shared one (or none) is replaced by a changed copy, which may be
    // shared in turn.
    rpc::Struct attrs;
    if (i != std::string_view::npos) {
        auto* val = std::get_if<rpc::Value>(&field_value_at(i));
        if (!val) throw rpc::TypeError("attrs is not a dictionary");
        if (val->is_struct()) attrs = val->as_struct();
    }
    attrs.set(key, std::move(v));
    set("attrs", FieldValue(rpc::Value(std::move(attrs))));
}

// ---- keys of sibling lookups ------------------------------------------------------

const std::string* const ElementKind::kAnyKeyField = new std::string;  // lives to the end

void LumoReportElement::hold_sibling_key(FieldName field, SiblingPlace place) {
    const ElementKind& k = kind();
    const std::string* held = k.sibling_key.load(std::memory_order_relaxed);
    if (held != field && held != ElementKind::kAnyKeyField)
        k.sibling_key.store(held ? ElementKind::kAnyKeyField : field, std::memory_order_relaxed);
    rare_.set_sibling_place(place);
    set_flag(kKeyBit);
}

void LumoReportElement::key_write(std::string_view name, const FieldValue* before, const FieldValue* after) const {
    const std::string* key = kind().sibling_key.load(std::memory_order_relaxed);
    if (!key || (key != ElementKind::kAnyKeyField && *key != name)) return;
    if (before && after) {
        const auto* b = std::get_if<rpc::Value>(before);
        const auto* a = std::get_if<rpc::Value>(after);
        if (b && a && *b == *a) return;
    }
    if (const auto place = rare_.sibling_place()) SiblingIndex::key_changed(*place);
}

// ---- rare fields ------------------------------------------------------------------------

struct LumoReportElement::RareFields::OutOfLine {
    std::vector<std::string> children;
    std::optional<SiblingPlace> place;
};

static_assert(sizeof(void*) <= sizeof(std::uint64_t) && alignof(std::max_align_t) > 1,
              "an out-of-line block's address fits the word and is even");

LumoReportElement::RareFields::~RareFields() { delete out_of_line(); }

LumoReportElement::RareFields::OutOfLine* LumoReportElement::RareFields::out_of_line() const {
    return (word_ & kPlaceTag) ? nullptr : reinterpret_cast<OutOfLine*>(static_cast<std::uintptr_t>(word_));
}

std::optional<SiblingPlace> LumoReportElement::RareFields::out_of_line_place() const { return out_of_line()->place; }

void LumoReportElement::RareFields::set_out_of_line_place(SiblingPlace place) { out_of_line()->place = place; }

const std::vector<std::string>* LumoReportElement::RareFields::children() const {
    const OutOfLine* o = out_of_line();
    return o ? &o->children : nullptr;
}

void LumoReportElement::RareFields::set_children(std::vector<std::string> names) {
    if (OutOfLine* o = out_of_line()) {
        o->children = std::move(names);
        return;
    }
    auto o = std::make_unique<OutOfLine>(OutOfLine{std::move(names), sibling_place()});
    word_ = reinterpret_cast<std::uintptr_t>(o.release());
}

std::vector<std::pair<std::string, std::string>> LumoReportElement::get_unicode_attrs() const {
    std::vector<std::pair<std::string, std::string>> out;
    if (const rpc::Struct* a = get_attrs())
        for (const auto& [k, v] : *a) out.emplace_back(k, rpc::plain(v));
    return out;
}

std::vector<std::string> LumoReportElement::get_children() const {
    if (const auto* own = rare_.children()) return *own;
    if (const auto* c = class_children()) return *c;
    std::vector<std::string> out;
    for (FieldName n : shape()->names)
        if (!is_excluded(*n)) out.push_back(*n);
    return out;
}

std::string LumoReportElement::date_format() const { return date_format_text(); }

const char* LumoReportElement::date_format_text() const {
    if (const FieldValue* f = find_field("date_format"))
        if (auto v = std::get_if<rpc::Value>(f); v && v->is_string()) return v->as_string().c_str();
    return DEFAULT_DATE_FORMAT;
}

// ---- XML ------------------------------------------------------------------------------

std::string simple_text(const rpc::Value& v, const char* date_format) {
    switch (v.kind()) {
        case rpc::Kind::Bool: return v.as_bool() ? "1" : "0";
        case rpc::Kind::String: return v.as_string();
        case rpc::Kind::Int:
        case rpc::Kind::Double: return rpc::plain(v);
        case rpc::Kind::DateTime: return rpc::format_datetime(v.as_datetime(), date_format);
        case rpc::Kind::Duration: return format_timedelta(v.as_duration());
        case rpc::Kind::Nil: return "";
        default: return rpc::literal(v);
    }
}

namespace {

// One element of the tree being written: the names of the child fields still
// to write, and the list field whose items are being written. Its start tag
// is in the sink; the frame closes it when it is done.
struct DomFrame {
    const LumoReportElement* element;
    // The names of the fields to write: the element's or its class's list;
    // nullptr for the element's own table, in order, less the excluded names
    // (what get_children() gives then).
    const std::vector<std::string>* names;
    const char* date_format;
    std::size_t next = 0;                 // next name
    const ElementList* items = nullptr;   // list field being written, if any
    std::size_t item = 0;                 // its next item
};

// A walk of the generic writer over one sink. The element it asks to write
// itself next (child), when it uses the generic writer too, only opens its
// element and queues a frame, so the depth of the tree never becomes depth of
// the stack. An element that writes itself in a form of its own and has an
// element inside it written (an error's log file) starts a walk of its own:
// those nest once per such element, and the document depth bounds them.
struct DomWalk {
    XmlSink& out;
    std::vector<DomFrame> frames;
    const LumoReportElement* child = nullptr;
    DomWalk* outer;
    std::size_t nesting;
};

// The walk that is running on this thread, if any.
thread_local DomWalk* running_walk = nullptr;

// Writes child as the element asked for by the walk.
void write_child(DomWalk& w, const LumoReportElement& child) {
    w.child = &child;
    child.generate(w.out);
    w.child = nullptr;
}

// Writes the next piece of the top frame: one child field, or one item of a
// list field. Child elements queue frames of their own above it, which the
// loop finishes first, so the sink gets everything in document order.
void write_next(DomWalk& w) {
    DomFrame& f = w.frames.back();
    XmlSink& out = w.out;
    if (f.items) {
        if (f.item == f.items->size()) {
            f.items = nullptr;
            return;
        }
        if (const LumoReportElement* e = (*f.items)[f.item++].get()) write_child(w, *e);
        return;
    }
    const LumoReportElement& self = *f.element;
    const std::string* name_at;
    const FieldValue* field;
    if (f.names) {
        if (f.next == f.names->size()) {
            w.frames.pop_back();
            out.close();
            return;
        }
        name_at = &(*f.names)[f.next++];
        field = self.find_field(*name_at);
    } else {
        while (f.next < self.field_count() && is_excluded(*self.field_name_at(f.next))) ++f.next;
        if (f.next == self.field_count()) {
            w.frames.pop_back();
            out.close();
            return;
        }
        name_at = self.field_name_at(f.next);
        field = &self.field_value_at(f.next++);
    }
    const std::string& name = *name_at;
    if (!field) {
        // Class defaults and computed values are written as plain values.
        if (name == "_parent" && self.get_parent()) {
            write_child(w, *self.get_parent());
            return;
        }
        const rpc::Value v = self.value(name);  // raises for an unknown name
        if (!v.is_nil()) self.generate_simple_elt(out, name);
        return;
    }
    if (auto e = std::get_if<ElementPtr>(field)) {
        if (*e) write_child(w, **e);
    } else if (auto l = std::get_if<ElementList>(field)) {
        f.items = l;
        f.item = 0;
    } else {
        const auto& v = std::get<rpc::Value>(*field);
        if (v.is_nil()) return;
        if (v.is_array()) {
            // Plain items of a list field: one element per item, named after the field.
            for (const auto& item : v.as_array()) {
                out.open(name.c_str());
                out.text(simple_text(item, f.date_format).c_str());
                out.close();
            }
            return;
        }
        // As generate_simple_elt writes a plain value, without copying it.
        out.open(name.c_str());
        if (v.is_string()) {
            if (!v.as_string().empty()) out.text(v.as_string().c_str());
        } else {
            const std::string text = simple_text(v, f.date_format);
            if (!text.empty()) out.text(text.c_str());
        }
        out.close();
    }
}

}  // namespace

void LumoReportElement::generate(XmlSink& out) const {
    out.open(get_tag().c_str());
    if (const rpc::Struct* attrs = get_attrs())
        for (const auto& [k, v] : *attrs)
            out.attribute(k.c_str(), v.is_string() ? v.as_string().c_str() : rpc::plain(v).c_str());
    const std::vector<std::string>* own = rare_.children();
    DomFrame frame{this, own ? own : class_children(), date_format_text()};
    DomWalk* const outer = running_walk;
    if (outer && &outer->out == &out && outer->child == this) {
        outer->child = nullptr;
        outer->frames.push_back(frame);
        return;
    }
    const std::size_t nesting = outer ? outer->nesting + 1 : 0;
    if (nesting >= kMaxDocumentDepth)
        throw rpc::RecursionError("document nested deeper than " + std::to_string(kMaxDocumentDepth) + " levels");
    DomWalk walk{out, {}, nullptr, outer, nesting};
    walk.frames.push_back(frame);
    running_walk = &walk;
    struct Done {
        DomWalk* outer;
        ~Done() { running_walk = outer; }
    } done{outer};
    while (!walk.frames.empty()) write_next(walk);
}

void LumoReportElement::generate_dom(pugi::xml_node parent) const {
    DomSink sink(parent);
    generate(sink);
}

void LumoReportElement::generate_simple_elt(XmlSink& out, std::string_view child) const {
    std::string text;
    const FieldValue* f = find_field(child);
    if (f && std::holds_alternative<ElementPtr>(*f)) {
        const auto& e = std::get<ElementPtr>(*f);
        text = e ? e->repr() : "";
    } else if (f && std::holds_alternative<ElementList>(*f)) {
        std::vector<std::string> items;
        for (const auto& e : std::get<ElementList>(*f)) items.push_back(trace_text(e.get()));
        text = rpc::list_literal(items);
    } else {
        text = simple_text(value(child), date_format());
    }
    const std::string name(child);
    out.open(name.c_str());
    if (!text.empty()) out.text(text.c_str());
    out.close();
}

pugi::xml_node LumoReportElement::generate_simple_elt_dom(pugi::xml_node parent, std::string_view child) const {
    DomSink sink(parent);
    generate_simple_elt(sink, child);
    return parent.last_child();
}

// ---- text forms ------------------------------------------------------------------

std::string LumoReportElement::_get_type_as_str() const {
    const char* n = kind().name;
    if (!n || !*n) return "UnkownLumoReportElement";
    return n;
}

std::string LumoReportElement::repr() const { return _get_type_as_str(); }

const rpc::Struct& struct_arg(const rpc::Value& v, std::string_view key) {
    if (!v.is_struct())
        throw rpc::TypeError(std::string(key) + " must be a dict of named values, not " + rpc::bare_type_name(v.kind()));
    return v.as_struct();
}

std::string trace_text(const LumoReportElement* e) { return e ? e->repr() : "None"; }

// ---- start and stop -------------------------------------------------------------------

rpc::DateTime LumoReportElement::now_whole_second() { return whole_second(now()); }

void LumoReportElement::start() {
    if (position_of("starttime") != std::string_view::npos) set_value("starttime", now_whole_second());
    set_flag(kStartedBit);
}

void LumoReportElement::stop() {
    // Both times are worked out before either is stored: a stop that fails
    // leaves the element as it was.
    if (position_of("stoptime") != std::string_view::npos) {
        const rpc::DateTime stop_at = now();
        std::optional<rpc::Duration> runtime;
        if (position_of("runtime") != std::string_view::npos) {
            const rpc::Value start_at = value("starttime");
            if (!start_at.is_datetime())
                throw rpc::TypeError("unsupported operand type(s) for -: 'datetime.datetime' and '" +
                                     rpc::bare_type_name(start_at.kind()) + "'");
            runtime = rpc::Duration(whole_second(stop_at).t - whole_second(start_at.as_datetime()).t);
        }
        set_value("stoptime", stop_at);
        if (runtime) set_value("runtime", *runtime);
    }
    set_flag(kStoppedBit);
}

// ---- log window ------------------------------------------------------------------

LumoReportElement* LumoReportElement::get_logfile() const {
    if (find_field("logfile")) return element("logfile");
    if (find_field("initinfo")) {
        LumoReportElement* ii = element("initinfo");
        if (ii && ii->find_field("logfile")) return ii->element("logfile");
    }
    return nullptr;
}

std::string LumoReportElement::get_logfilepath() const {
    LumoReportElement* lf = get_logfile();
    if (!lf) return "";
    // A path that is not text (nil) names no file: never "None" or the like.
    const rpc::Value p = lf->value("filepath");
    return p.is_string() ? p.as_string() : std::string();
}

void LumoReportElement::start_logfile(const std::string& filepath) {
    LumoReportElement* lf = get_logfile();
    if (!lf) return;
    lf->set_value("filepath", filepath);
    std::int64_t begin = 0;
    try {
        begin = get_file_size(filepath);
    } catch (const std::exception&) {
        begin = 0;
    }
    lf->set_attr("begin", begin);
}

void LumoReportElement::stop_logfile() {
    LumoReportElement* lf = get_logfile();
    if (!lf) return;
    // Closing a window never fails: a file that cannot be measured counts as
    // size -1, and a start that is not a whole number leaves the window
    // unmeasured (-1).
    std::int64_t size = -1;
    try {
        const rpc::Value p = lf->value("filepath");
        size = get_file_size(p.is_string() ? p.as_string() : "");
    } catch (const std::exception&) {
        size = -1;
    }
    std::int64_t measured = -1;
    try {
        const rpc::Struct* attrs = lf->get_attrs();
        const rpc::Value* begin = attrs ? attrs->find("begin") : nullptr;
        const std::int64_t start = begin ? to_int(*begin) : -1;
        if (start >= 0) measured = size - start;
    } catch (const std::exception&) {
        measured = -1;
    }
    lf->set_attr("size", measured);
}

LoggingMode LumoReportElement::get_logging_mode() const {
    for (const LumoReportElement* e = this; e; e = e->get_parent()) {
        if (const FieldValue* f = e->find_field("_logging")) {
            if (auto v = std::get_if<rpc::Value>(f); v && v->is_integral())
                return v->as_int() == static_cast<int>(LoggingMode::FilePerTestcase) ? LoggingMode::FilePerTestcase
                                                                                    : LoggingMode::SingleFile;
            return LoggingMode::SingleFile;
        }
    }
    return LoggingMode::SingleFile;
}

bool LumoReportElement::orders_before(const LumoReportElement& other) const {
    const rpc::Value a = value("starttime"), b = other.value("starttime");
    if (!a.is_datetime() || !b.is_datetime())
        throw rpc::TypeError("'<' not supported between instances of '" + rpc::bare_type_name(a.kind()) +
                             "' and '" + rpc::bare_type_name(b.kind()) + "'");
    return a.as_datetime() < b.as_datetime();
}

void LumoReportElement::set_args(const rpc::Struct&) { no_attribute("set_args"); }

}  // namespace halq::lumoreport
