// Element field tables against a plain model: random writes of every kind of
// value, short and long, to several elements of several classes, each element
// compared after every step with an ordered list of name/value pairs (order
// of first setting, last value wins). Elements of one class size their tables
// by what the others hold and share small values, so a write to one element
// must never show in another, and no order of writes may reach past a table;
// a shared value stands only for one with the same bits.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "lumoreport/toplevel/lumoreportelement.h"
#include "rpc/errors.h"
#include "rpc/pyfmt.h"

using namespace halq::lumoreport;

namespace {

// An owned element; counts those alive.
class Leaf : public LumoReportElement {
public:
    LUMO_ELEMENT(Leaf, "tests.fieldmodel")
    static inline int alive = 0;
    Leaf() { ++alive; }
    ~Leaf() override { --alive; }
};

// Element classes of one kind each: N gives every run classes of its own, so
// that each starts from tables sized by nothing yet and grows them as its
// elements get more fields.
template <int N>
struct Classes {
    class Plain : public LumoReportElement {
    public:
        LUMO_ELEMENT(Plain, "tests.fieldmodel")
    };

    // Starts with a tag and a nil field, as most element classes do.
    class Tagged : public LumoReportElement {
    public:
        LUMO_ELEMENT(Tagged, "tests.fieldmodel")
        Tagged() {
            set_value("tag", "tagged");
            set_value("name", rpc::Value());
        }
    };

    class Derived : public Tagged {
    public:
        LUMO_ELEMENT(Derived, "tests.fieldmodel")
    };
};

// What a field holds in the model: a plain value, an element (by identity;
// nullptr for none) or a list of elements.
using ModelValue = std::variant<rpc::Value, const LumoReportElement*, std::vector<const LumoReportElement*>>;
using Model = std::vector<std::pair<std::string, ModelValue>>;

struct Subject {
    std::unique_ptr<LumoReportElement> element;
    Model model;
};

template <int N>
Subject make_subject(int cls) {
    switch (cls % 3) {
        case 0: return {std::make_unique<typename Classes<N>::Plain>(), {}};
        case 1:
            return {std::make_unique<typename Classes<N>::Tagged>(), {{"tag", rpc::Value("tagged")}, {"name", rpc::Value()}}};
        default:
            return {std::make_unique<typename Classes<N>::Derived>(), {{"tag", rpc::Value("tagged")}, {"name", rpc::Value()}}};
    }
}

using SubjectMaker = Subject (*)(int);
template <int... N>
constexpr std::array<SubjectMaker, sizeof...(N)> makers(std::integer_sequence<int, N...>) {
    return {&make_subject<N>...};
}
// One set of classes per seed of the random test, one for the other tests.
constexpr auto kMakers = makers(std::make_integer_sequence<int, 9>());

// The same value to every reader: doubles by their bits, compounds item by item.
bool same(const rpc::Value& a, const rpc::Value& b) {
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case rpc::Kind::Double:
            return std::bit_cast<std::uint64_t>(a.as_double()) == std::bit_cast<std::uint64_t>(b.as_double());
        case rpc::Kind::Array: return std::ranges::equal(a.as_array(), b.as_array(), same);
        case rpc::Kind::Struct:
            return std::ranges::equal(a.as_struct().items(), b.as_struct().items(),
                                      [](const auto& x, const auto& y) { return x.first == y.first && same(x.second, y.second); });
        default: return a == b;
    }
}

std::string text(const rpc::Value& v) {
    std::string out = rpc::literal(v);
    if (v.is_double() && std::signbit(v.as_double())) out += " (sign set)";
    return out;
}

// "" when the table entry holds what the model holds, else what differs.
std::string differs(const FieldValue& got, const ModelValue& want) {
    if (auto w = std::get_if<rpc::Value>(&want)) {
        auto g = std::get_if<rpc::Value>(&got);
        if (!g) return "holds an element or a list, not " + text(*w);
        return same(*g, *w) ? "" : "holds " + text(*g) + ", not " + text(*w);
    }
    if (auto w = std::get_if<const LumoReportElement*>(&want)) {
        auto g = std::get_if<ElementPtr>(&got);
        if (!g) return "does not hold an element";
        return g->get() == *w ? "" : "holds another element";
    }
    const auto& w = std::get<std::vector<const LumoReportElement*>>(want);
    auto g = std::get_if<ElementList>(&got);
    if (!g) return "does not hold a list of elements";
    if (g->size() != w.size()) return "holds " + std::to_string(g->size()) + " elements, not " + std::to_string(w.size());
    for (std::size_t i = 0; i < w.size(); ++i)
        if ((*g)[i].get() != w[i]) return "holds another element at " + std::to_string(i);
    return "";
}

// "" when the element reads exactly as its model, through every accessor.
std::string differs(const LumoReportElement& e, const Model& m) {
    if (e.field_count() != m.size())
        return "has " + std::to_string(e.field_count()) + " fields, not " + std::to_string(m.size());
    std::vector<std::string> names;
    for (std::size_t i = 0; i < m.size(); ++i) {
        const auto& [name, want] = m[i];
        names.push_back(name);
        if (*e.field_name_at(i) != name) return "field " + std::to_string(i) + " is " + *e.field_name_at(i) + ", not " + name;
        if (std::string d = differs(e.field_value_at(i), want); !d.empty()) return name + " " + d;
        if (e.find_field(name) != &e.field_value_at(i)) return name + " found elsewhere";
    }
    if (e.field_names() != names) return "field_names() differs";
    return "";
}

ModelValue* model_field(Model& m, const std::string& name) {
    for (auto& [n, v] : m)
        if (n == name) return &v;
    return nullptr;
}

void model_set(Model& m, const std::string& name, ModelValue v) {
    if (ModelValue* at = model_field(m, name))
        *at = std::move(v);
    else
        m.emplace_back(name, std::move(v));
}

std::size_t leaves_in(const Model& m) {
    std::size_t n = 0;
    for (const auto& [name, v] : m) {
        if (auto e = std::get_if<const LumoReportElement*>(&v)) n += *e ? 1 : 0;
        if (auto l = std::get_if<std::vector<const LumoReportElement*>>(&v)) n += l->size();
    }
    return n;
}

// Random values; small alphabets so that values repeat across elements and
// get shared, and texts past the length shared values may have.
struct Gen {
    std::mt19937_64 rng;
    std::size_t pick(std::size_t n) { return rng() % n; }

    std::string chars(std::size_t n) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('a' + pick(3));
        return s;
    }
    std::string short_text() { return chars(pick(3)); }
    std::string long_text() { return chars(pick(2) ? 40 : 33); }

    rpc::Value scalar() {
        static const double doubles[] = {0.0, -0.0, std::numeric_limits<double>::quiet_NaN(),
                                         -std::numeric_limits<double>::quiet_NaN(), 1.5,
                                         std::numeric_limits<double>::infinity()};
        switch (pick(10)) {
            case 0: return rpc::Value();
            case 1: return rpc::Value(pick(2) == 0);
            case 2: return rpc::Value(static_cast<std::int64_t>(pick(3)));
            case 3:
            case 4: return rpc::Value(doubles[pick(std::size(doubles))]);
            case 5: return rpc::Value(short_text());
            case 6: return rpc::Value(long_text());
            case 7: return rpc::Value(rpc::DateTime{std::chrono::local_time<std::chrono::microseconds>(
                std::chrono::microseconds(static_cast<std::int64_t>(pick(2)) * 1'000'000))});
            case 8: return rpc::Value(rpc::Binary{pick(2) ? "" : chars(1 + pick(40))});
            default: return rpc::Value(rpc::Duration(static_cast<std::int64_t>(pick(2))));
        }
    }

    rpc::Value plain() {
        switch (pick(8)) {
            case 0: {
                rpc::Array a;
                for (std::size_t n = pick(2) ? 0 : 1 + pick(3); n > 0; --n) a.push_back(scalar());
                return a;
            }
            case 1: {
                rpc::Struct s;
                for (std::size_t n = pick(4); n > 0; --n) s.set(pick(4) ? chars(1) : long_text(), scalar());
                if (pick(4) == 0) s.set("list", rpc::Array{scalar()});
                return s;
            }
            default: return scalar();
        }
    }
};

// Field names: those a testscript's initinfo takes, the tag and enough others
// for tables to grow several times.
const char* const kNames[] = {"platform", "examinee", "interface", "name", "description", "swversion", "tag",
                              "items",    "note",     "count",     "a",    "b",           "c",         "d",
                              "e",        "f",        "g",         "h",    "i",           "j",         "k"};

}  // namespace

TEST(FieldModel, RandomWritesReadBackAsInAPlainList) {
    constexpr int kSubjects = 9, kSteps = 4000;
    for (std::uint64_t seed = 1; seed < kMakers.size(); ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const SubjectMaker make_subject = kMakers[seed];
        Gen g{std::mt19937_64(seed)};
        std::vector<Subject> subjects;
        for (int i = 0; i < kSubjects; ++i) subjects.push_back(make_subject(i));
        for (int step = 0; step < kSteps; ++step) {
            Subject& s = subjects[g.pick(kSubjects)];
            LumoReportElement& e = *s.element;
            const std::string name = kNames[g.pick(std::size(kNames))];
            std::string what;
            switch (g.pick(10)) {
                case 0:
                case 1: {  // a plain value
                    rpc::Value v = g.plain();
                    what = "set " + name + " = " + text(v);
                    model_set(s.model, name, v);
                    e.set_value(name, std::move(v));
                    break;
                }
                case 2: {  // a long text, as a testscript's initinfo gets them
                    rpc::Value v(g.long_text());
                    what = "set " + name + " = " + text(v);
                    model_set(s.model, name, v);
                    e.set(name, FieldValue(std::move(v)));
                    break;
                }
                case 3: {  // an element, or none
                    auto leaf = g.pick(3) ? std::make_unique<Leaf>() : nullptr;
                    what = "set_element " + name;
                    model_set(s.model, name, leaf.get());
                    e.set_element(name, std::move(leaf));
                    break;
                }
                case 4: {  // a list of elements
                    ElementList list;
                    std::vector<const LumoReportElement*> ids;
                    for (std::size_t n = g.pick(3); n > 0; --n) {
                        list.push_back(std::make_unique<Leaf>());
                        ids.push_back(list.back().get());
                    }
                    what = "set " + name + " = " + std::to_string(ids.size()) + " elements";
                    model_set(s.model, name, ids);
                    e.set(name, std::move(list));
                    break;
                }
                case 5: {  // appended to: made when absent, from nil or an empty list
                    auto leaf = std::make_unique<Leaf>();
                    const LumoReportElement* id = leaf.get();
                    what = "append to " + name;
                    ModelValue* at = model_field(s.model, name);
                    const rpc::Value* held = at ? std::get_if<rpc::Value>(at) : nullptr;
                    if (!at || (held && (held->is_nil() || (held->is_array() && held->as_array().empty())))) {
                        model_set(s.model, name, std::vector<const LumoReportElement*>{id});
                        e.append(name, std::move(leaf));
                    } else if (auto l = std::get_if<std::vector<const LumoReportElement*>>(at)) {
                        l->push_back(id);
                        e.append(name, std::move(leaf));
                    } else {
                        EXPECT_THROW(e.append(name, std::move(leaf)), rpc::TypeError) << what;
                    }
                    break;
                }
                case 6:
                case 7: {  // written through the entry the element hands out
                    FieldValue* f = e.find_field(name);
                    ModelValue* at = model_field(s.model, name);
                    ASSERT_EQ(f != nullptr, at != nullptr) << name;
                    if (!f) break;
                    if (auto v = std::get_if<rpc::Value>(f); v && v->is_array() && g.pick(2)) {
                        rpc::Value item = g.scalar();
                        what = "push " + text(item) + " onto " + name;
                        std::get<rpc::Value>(*at).as_array().push_back(item);
                        v->as_array().push_back(std::move(item));
                    } else {
                        rpc::Value v2 = g.plain();
                        what = "write " + text(v2) + " into " + name;
                        *at = v2;
                        *f = std::move(v2);
                    }
                    break;
                }
                case 8: {  // one attribute
                    const std::string key = g.chars(1);
                    rpc::Value v = g.scalar();
                    what = "set_attr " + key + " = " + text(v);
                    ModelValue* at = model_field(s.model, "attrs");
                    if (!at) {
                        model_set(s.model, "attrs", rpc::Struct{{key, v}});
                    } else if (auto held = std::get_if<rpc::Value>(at)) {
                        if (!held->is_struct()) *held = rpc::Struct{};
                        held->as_struct().set(key, v);
                    }
                    e.set_attr(key, std::move(v));
                    break;
                }
                default: {  // a fresh element in the place of one
                    const int cls = static_cast<int>(g.pick(3));
                    what = "new element of class " + std::to_string(cls);
                    s = make_subject(cls);
                    break;
                }
            }
            SCOPED_TRACE("step " + std::to_string(step) + ": " + what);
            std::size_t leaves = 0;
            for (std::size_t i = 0; i < subjects.size(); ++i) {
                ASSERT_EQ(differs(*subjects[i].element, subjects[i].model), "") << "element " << i;
                leaves += leaves_in(subjects[i].model);
            }
            ASSERT_EQ(static_cast<std::size_t>(Leaf::alive), leaves);
        }
    }
    EXPECT_EQ(Leaf::alive, 0);
}

// A double given after an equal one is stored with its own bits: the sign of
// a zero and the sign of a NaN stay as sent, also inside a dictionary, while
// the element given the first one keeps it.
TEST(FieldModel, DoublesKeepTheirBitsWhereValuesAreShared) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        rpc::Value first, second;
    };
    const Case cases[] = {
        {"-0.0 after 0.0", 0.0, -0.0},
        {"0.0 after -0.0", -0.0, 0.0},
        {"a NaN after one of the other sign", nan, -nan},
        {"a NaN after the same NaN", nan, nan},
        {"in a dictionary", rpc::Struct{{"x", 0.0}}, rpc::Struct{{"x", -0.0}}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A name of its own, so that the first value is the one the position shares.
        const std::string name = "ratio" + std::to_string(n++);
        Classes<0>::Tagged a, b, c2;
        a.set_value(name, c.first);
        b.set_value(name, c.second);
        c2.set(name, FieldValue(c.second));
        EXPECT_TRUE(same(a.value(name), c.first)) << text(a.value(name));
        EXPECT_TRUE(same(b.value(name), c.second)) << text(b.value(name));
        EXPECT_TRUE(same(c2.value(name), c.second)) << text(c2.value(name));
        b.set_value(name, c.first);
        b.set_value(name, c.second);
        EXPECT_TRUE(same(b.value(name), c.second)) << "set again: " << text(b.value(name));
    }
    Classes<0>::Tagged zero, negative;
    zero.set_attr("x", 0.0);
    negative.set_attr("x", -0.0);
    EXPECT_TRUE(same(negative.value("attrs"), rpc::Struct{{"x", -0.0}}));
    EXPECT_TRUE(same(zero.value("attrs"), rpc::Struct{{"x", 0.0}}));
}

// The first elements of a class set the size later ones start from; one that
// gets many fields of its own before any other, and one that gets them in
// the other order after it, hold them all.
TEST(FieldModel, ManyFieldsOfTheirOwnOnAFreshClass) {
    using Fresh = Classes<100>::Plain;
    constexpr int kFields = 300;
    const auto value_of = [](int i) { return std::string(40, 'v') + std::to_string(i); };
    Fresh first, second;
    for (int i = 0; i < kFields; ++i) first.set_value("f" + std::to_string(i), value_of(i));
    for (int i = kFields; i-- > 0;) second.set_value("f" + std::to_string(i), value_of(i));
    ASSERT_EQ(first.field_count(), static_cast<std::size_t>(kFields));
    ASSERT_EQ(second.field_count(), static_cast<std::size_t>(kFields));
    for (int i = 0; i < kFields; ++i) {
        EXPECT_EQ(*first.field_name_at(i), "f" + std::to_string(i));
        EXPECT_EQ(*second.field_name_at(i), "f" + std::to_string(kFields - 1 - i));
        EXPECT_EQ(first.value("f" + std::to_string(i)), rpc::Value(value_of(i)));
        EXPECT_EQ(second.value("f" + std::to_string(i)), rpc::Value(value_of(i)));
    }
}
