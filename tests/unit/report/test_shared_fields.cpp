// Elements of one class share the values they all hold; a change to one
// element's field must never show in another's.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "lumoreport/toplevel/lumoreportelement.h"
#include "lumoreport/toplevel/plainseq.h"
#include "rpc/errors.h"
#include "rpc/pyfmt.h"
#include "tests/unit/testscript/element_fixture.h"

using namespace halq::lumoreport;
using lumotest::xml_of;

namespace {

// Built the same way each time, so its elements share every value but the tag.
class Shared : public LumoReportElement {
public:
    LUMO_ELEMENT(Shared, "tests.shared")
    explicit Shared(const char* tag = "shared") {
        set_value("tag", tag);
        set_value("attrs", rpc::Struct{{"mode", "auto"}});
        set_value("note", rpc::Value());
        set("items", ElementList{});
        set_value("seq", rpc::Array{});
        set_value("count", 0);
        set_value("label", "");
        set_value("child", rpc::Value());
        set_element("box", nullptr);
    }
};

// Every field an empty list or nil, so that each write through the element takes a new value
// slot of its own; counts its elements alive.
class Wide : public LumoReportElement {
public:
    LUMO_ELEMENT(Wide, "tests.shared")
    static constexpr int kFields = 40;
    static inline int alive = 0;
    Wide() {
        ++alive;
        set("f0", ElementList{});
        for (int i = 1; i < kFields; ++i) set_value("f" + std::to_string(i), rpc::Value());
    }
    ~Wide() override { --alive; }
};

rpc::Value& plain_field(LumoReportElement& e, const char* name) { return std::get<rpc::Value>(*e.find_field(name)); }

// The document text and every plain field in its literal form (which tells
// False from 0).
std::string text_of(const LumoReportElement& e) {
    std::string out = xml_of(e);
    for (std::size_t i = 0; i < e.field_count(); ++i)
        if (auto v = std::get_if<rpc::Value>(&e.field_value_at(i)))
            out += *e.field_name_at(i) + "=" + rpc::literal(*v) + "\n";
    return out;
}

}  // namespace

// Each way of changing one element's field: the element shows the change,
// the element built before it, the one built after it and a fresh one do not.
TEST(SharedFields, AChangeStaysWithItsElement) {
    const std::string fresh = text_of(Shared());
    struct Case {
        const char* what;
        std::function<void(Shared&)> change;
    };
    const Case cases[] = {
        {"set a value", [](Shared& e) { e.set_value("label", "mine"); }},
        {"set a value of another kind", [](Shared& e) { e.set_value("count", false); }},
        {"write through find_field", [](Shared& e) { plain_field(e, "note") = "written"; }},
        {"append to a list of elements", [](Shared& e) { e.append("items", std::make_unique<Shared>("item")); }},
        {"push onto list()", [](Shared& e) { e.list("items").push_back(std::make_unique<Shared>("item")); }},
        {"put an element in a nil field", [](Shared& e) { e.set_element("child", std::make_unique<Shared>("kid")); }},
        {"put an element in a null element field", [](Shared& e) { e.set_element("box", std::make_unique<Shared>("kid")); }},
        {"change an attribute", [](Shared& e) { e.set_attr("mode", "manual"); }},
        {"add an attribute", [](Shared& e) { e.set_attr("begin", 7); }},
        {"edit the attributes in place", [](Shared& e) { plain_field(e, "attrs").as_struct().set("mode", "x"); }},
        {"extend a plain list in place", [](Shared& e) { plain_field(e, "seq").as_array().push_back("s"); }},
        {"change the tag", [](Shared& e) { e.set_value("tag", "other"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Shared before, changed;
        c.change(changed);
        Shared after;
        EXPECT_NE(text_of(changed), fresh);
        EXPECT_EQ(text_of(before), fresh);
        EXPECT_EQ(text_of(after), fresh);
        EXPECT_EQ(text_of(Shared()), fresh);
        // Reading it back through every accessor sees the change too.
        Shared again;
        c.change(again);
        EXPECT_EQ(text_of(again), text_of(changed));
    }
}

// Elements given the same later value share it too; changing it in place on
// one leaves the other's. Past the few values a position shares, elements
// hold their own.
TEST(SharedFields, LaterValuesSharedAndChangedApart) {
    struct Case {
        const char* what;
        std::function<void(Shared&)> give;    // the same to both
        std::function<void(Shared&)> change;  // to one
    };
    const Case cases[] = {
        {"a text, written through find_field", [](Shared& e) { e.set_value("label", "both"); },
         [](Shared& e) { plain_field(e, "label") = "one"; }},
        {"a plain list, extended in place", [](Shared& e) { e.set_value("note", rpc::Array{}); },
         [](Shared& e) { plain_field(e, "note").as_array().emplace_back(1); }},
        {"attributes, one more set", [](Shared& e) { e.set_attr("begin", 0); },
         [](Shared& e) { e.set_attr("size", 5); }},
        {"attributes, edited in place", [](Shared& e) { e.set_attr("mode", "manual"); },
         [](Shared& e) { plain_field(e, "attrs").as_struct().set("mode", "x"); }},
        {"an element list, appended to", [](Shared& e) { e.set("note", ElementList{}); },
         [](Shared& e) { e.append("note", std::make_unique<Shared>("item")); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Shared a, b;
        c.give(a);
        c.give(b);
        const std::string given = text_of(b);
        c.change(a);
        EXPECT_NE(text_of(a), given);
        EXPECT_EQ(text_of(b), given);
        Shared later;
        c.give(later);
        EXPECT_EQ(text_of(later), given);
    }
    std::vector<std::unique_ptr<Shared>> many;
    for (int i = 0; i < 12; ++i) {
        many.push_back(std::make_unique<Shared>());
        many.back()->set_value("count", i);
    }
    for (int i = 0; i < 12; ++i) EXPECT_EQ(many[i]->value("count"), rpc::Value(i));
}

// A value set back to what the others hold, and fields added after a change,
// read as set; elements of another tag keep theirs.
TEST(SharedFields, SetBackAddedLaterAndOtherTags) {
    Shared a, b("item");
    a.set_value("label", "x");
    a.set_value("label", "");
    EXPECT_EQ(text_of(a), text_of(Shared()));
    a.set_value("later", 5);
    b.set_value("later", 6);
    EXPECT_EQ(a.value("later"), rpc::Value(5));
    EXPECT_EQ(b.value("later"), rpc::Value(6));
    EXPECT_EQ(a.get_tag(), "shared");
    EXPECT_EQ(b.get_tag(), "item");
    EXPECT_EQ(a.value("count"), rpc::Value(0));
    EXPECT_EQ(b.field_names(), a.field_names());

    PlainSeq one("comment"), two("comment"), diag("diag");
    one.append("first");
    EXPECT_EQ(one.length(), 1u);
    EXPECT_EQ(two.length(), 0u);
    EXPECT_EQ(PlainSeq("comment").length(), 0u);
    EXPECT_EQ(diag.get_tag(), "diag");
    EXPECT_EQ(two.get_tag(), "comment");
}

// A field reached for writing stays where it is while the element takes
// copies of its other fields, and every element held is freed with it.
TEST(SharedFields, WrittenFieldsStayPutAndAreFreed) {
    {
        Wide e;
        ElementList& items = e.list("f0");
        rpc::Value& first = plain_field(e, "f1");
        for (int i = 2; i < Wide::kFields; ++i) {
            if (i % 2)
                e.set_element("f" + std::to_string(i), std::make_unique<Wide>());
            else
                plain_field(e, ("f" + std::to_string(i)).c_str()) = i;
        }
        items.push_back(std::make_unique<Wide>());
        first = "first";
        EXPECT_EQ(e.list("f0").size(), 1u);
        EXPECT_EQ(e.value("f1"), rpc::Value("first"));
        for (int i = 2; i < Wide::kFields; i += 2) EXPECT_EQ(e.value("f" + std::to_string(i)), rpc::Value(i));
        EXPECT_EQ(Wide::alive, 1 + 1 + (Wide::kFields - 2) / 2);
        EXPECT_EQ(Wide().value("f1"), rpc::Value());
    }
    EXPECT_EQ(Wide::alive, 0);
}
