// pugixml in a program that links it and nothing else of ours: linking
// pugixml brings in its allocation through operator new, so that an
// allocation that fails while a tree is built or parsed raises
// std::bad_alloc; the tree is never left short of what could not be
// allocated, and a parse never ends in a status of its own.
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include <functional>
#include <sstream>
#include <string>

#include "tests/unit/support/failing_new.h"

namespace {

std::string text_of(const pugi::xml_document& doc) {
    std::ostringstream out;
    doc.save(out, "", pugi::format_raw | pugi::format_no_declaration);
    return out.str();
}

// Nodes, attributes and texts, some longer than pugixml's pages. Every
// allocation is pugixml's own.
void build(pugi::xml_document& doc) {
    static const std::string long_text(40000, 'x'), short_text(10, 'y');
    pugi::xml_node root = doc.append_child("report");
    for (int i = 0; i < 40; ++i) {
        pugi::xml_node item = root.append_child("item");
        item.append_attribute("id").set_value(i);
        item.append_child("name").text().set((i % 10 == 0 ? long_text : short_text).c_str());
    }
}

// A document built and one parsed, each with each of its allocations
// failing in turn: it is whole, or std::bad_alloc came out; a parse never
// ends in a status of its own. The document takes the next one afterwards.
TEST(XmlMemory, ADocumentIsWholeOrRaisesBadAlloc) {
    pugi::xml_document source;
    build(source);
    const std::string text = text_of(source);
    const struct {
        const char* name;
        std::function<bool(pugi::xml_document&)> make;  // answers the status
    } cases[] = {
        {"built", [](pugi::xml_document& doc) { return (build(doc), true); }},
        {"parsed", [&](pugi::xml_document& doc) { return bool(doc.load_string(text.c_str())); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        long runs = 0;
        lumotest::each_failing_allocation([&](long n) {
            SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
            ++runs;
            pugi::xml_document doc;
            bool ok = false;
            const auto failed = lumotest::with_failing_allocation(n, [&] { ok = c.make(doc); });
            EXPECT_TRUE(failed.ended_the_operation());
            if (!failed.bad_alloc) {
                EXPECT_TRUE(ok);
                EXPECT_EQ(text_of(doc), text);
            }
            EXPECT_TRUE(doc.load_string("<a b='c'>d</a>"));
            EXPECT_EQ(text_of(doc), "<a b=\"c\">d</a>");
            return failed.reached;
        });
        EXPECT_GT(runs, 1) << "pugixml does not allocate through operator new";
    }
}

}  // namespace
