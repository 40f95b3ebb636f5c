// Looking up a sibling by the id a client sent (subtests, sections, steps,
// shared subsections, handler sections): the answer is the one a walk of the
// list from the front gives, whatever the list went through, and a lookup
// reads a few keys however many siblings stand before it.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lumoreport/initinfo/id/id.h"
#include "lumoreport/initinfo/initinfo.h"
#include "lumoreport/testscript/sharedsubpart.h"
#include "lumoreport/testscript/subtrialverdict.h"
#include "lumoreport/testscript/testscript.h"
#include "lumoreport/testscript/trialpart.h"
#include "lumoreport/testscript/trialstride.h"
#include "lumoreport/testscript/trialverdict.h"
#include "lumoreport/toplevel/siblingindex.h"
#include "rpc/pyfmt.h"
#include "tests/unit/testscript/element_fixture.h"

using namespace halq::lumoreport;
using lumotest::Named;

namespace {

// The walks the lookups answer for: the first element of the list, in order,
// of the class and with a key equal to the id.
template <class T, class Key>
LumoReportElement* walk(const ElementList& list, const rpc::Value& id, Key key) {
    for (const auto& e : list)
        if (auto* t = dynamic_cast<T*>(e.get()); t && key(*t) == id) return t;
    return nullptr;
}

LumoReportElement* walk_testcases(const TestScript& script, const rpc::Value& id) {
    return walk<TrialVerdict>(script.list("testcases"), id, [](const TrialVerdict& t) { return t.id_name(); });
}
LumoReportElement* walk_subtests(const TrialVerdict& tc, const rpc::Value& id) {
    return walk<SubTrialVerdict>(tc.list("subtests"), id, [](const SubTrialVerdict& s) { return s.id_name(); });
}
LumoReportElement* walk_sections(const LumoReportElement& holder, const rpc::Value& id) {
    return walk<TrialPart>(holder.list("sections"), id, [](const TrialPart& s) { return s.value("name"); });
}
LumoReportElement* walk_handlers(const LumoReportElement& holder, const rpc::Value& id) {
    for (const auto& h : holder.list("trialverdicthandlers"))
        if (h && h->has_field("name") && h->value("name") == id) return h.get();
    return nullptr;
}
LumoReportElement* walk_steps(const LumoReportElement& holder, const rpc::Value& id) {
    return walk<TrialStride>(holder.list("trialstrides"), id, [](const TrialStride& s) { return s.value("id"); });
}
LumoReportElement* walk_subparts(const TrialPart& p, const rpc::Value& id) {
    for (const auto& e : p.list("sharedsubparts"))
        if (auto* sub = dynamic_cast<SharedSubPart*>(e.get()))
            if (const rpc::Struct* a = sub->id()->get_attrs(); a && a->get("name") == id) return sub;
    return nullptr;
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();
// Too long for element tables to share: records keep it in place.
const char* const kLong = "an id too long to be shared among records";

// Ids of every kind a client can send, and values that equal one another
// without being the same bytes (0.0 and -0.0) or equal nothing (NaN).
std::vector<rpc::Value> probe_ids() {
    return {"a",
            "b",
            "A",
            "",
            "late",
            kLong,
            "1",
            1,
            true,
            false,
            0,
            1.0,
            0.0,
            -0.0,
            kNaN,
            rpc::Value(),
            rpc::Array{1, "a"},
            rpc::Array{-0.0},
            rpc::Array{kNaN},
            rpc::Struct{{"k", 1}},
            rpc::Struct{{"k", 1.0}},
            rpc::make_datetime(2020, 1, 2),
            rpc::Duration(5),
            rpc::Binary{"a"}};
}

std::unique_ptr<SubTrialVerdict> subtest(const rpc::Value& id) { return std::make_unique<SubTrialVerdict>(id); }
std::unique_ptr<TrialPart> section(const rpc::Value& name) { return std::make_unique<TrialPart>(name); }
std::unique_ptr<TrialStride> step(const rpc::Value& id) {
    auto s = std::make_unique<TrialStride>();
    s->set_value("id", id);
    return s;
}

// The lists of a test script, a testcase and a section, filled with siblings
// of every id kind, duplicates, other classes and empty places.
struct Family {
    TestScript script{"/tmp/lumo_siblings.log"};
    TrialVerdict tc{"tc"};
    std::unique_ptr<TrialPart> holder = section("holder");
    TrialPart* part = holder.get();

    Family() {
        for (const rpc::Value& id : probe_ids()) {
            if (id.is_string() && id.as_string() == "late") continue;
            script.add_testcase({{"tcid", id}});
            tc.append("subtests", subtest(id));
            tc.append("sections", section(id));
            tc.append("trialverdicthandlers", std::make_unique<Named>("trialverdictHandler", "h"));
            tc.list("trialverdicthandlers").back()->set_value("name", id);
            part->append("trialstrides", step(id));
            part->add_sharedsubpart({{"name", id.is_string() ? id : rpc::Value("x")}});
        }
        // Later ones with a known id, other classes, empty places.
        script.add_testcase({{"tcid", "a"}});
        script.append("testcases", subtest("b"));
        tc.append("subtests", subtest("a"));
        tc.append("subtests", section("b"));
        tc.append("subtests", ElementPtr());
        tc.append("sections", subtest("a"));
        tc.append("sections", section("a"));
        tc.append("trialverdicthandlers", ElementPtr());
        tc.append("trialverdicthandlers", section("b"));
        tc.append("trialverdicthandlers", step("a"));  // a class looked up by two fields
        part->append("trialstrides", section("a"));
        part->append("trialstrides", step("a"));
        part->add_sharedsubpart({{"name", "a"}});
    }

    // Every lookup answers what the walk answers, for every probe id.
    void expect_walks() const {
        for (const rpc::Value& id : probe_ids()) {
            const std::string shown = rpc::literal(id);
            EXPECT_EQ(script.get_testcase(id), walk_testcases(script, id)) << "testcase " << shown;
            EXPECT_EQ(tc.get_subtest(id), walk_subtests(tc, id)) << "subtest " << shown;
            EXPECT_EQ(tc.get_trialpart(id), walk_sections(tc, id)) << "section " << shown;
            EXPECT_EQ(tc.get_infrahandler("trialverdictHandler", id), walk_handlers(tc, id)) << "handler " << shown;
            EXPECT_EQ(part->get_trialstride(id), walk_steps(*part, id)) << "step " << shown;
            EXPECT_EQ(part->get_sharedsubpart(id), walk_subparts(*part, id)) << "subsection " << shown;
        }
    }
};

TrialPart* section_at(TrialVerdict& tc, std::size_t i) { return static_cast<TrialPart*>(tc.list("sections")[i].get()); }

}  // namespace

// What happens to the lists between lookups; after each, every lookup gives
// the walk's answer. The lists are looked up (so filed) before each change.
TEST(SiblingLookups, AnswerAsTheWalkOfTheListAfterEveryChange) {
    const struct {
        const char* what;
        std::function<void(Family&)> change;
    } cases[] = {
        {"nothing", [](Family&) {}},
        {"siblings appended, one with a known id",
         [](Family& f) {
             f.tc.append("subtests", subtest("late"));
             f.tc.append("subtests", subtest(1));
             f.script.add_testcase({{"tcid", "late"}});
             f.tc.add_trialpart({{"sectionid", "late"}});
             f.part->add_trialstride({{"id", "late"}, {"index", "1"}});
         }},
        {"a section renamed: its old name finds the next one, its new one finds it",
         [](Family& f) { section_at(f.tc, 0)->set_args({{"name", "late"}}); }},
        {"the last section renamed to the name of the first, which is then renamed",
         [](Family& f) {
             f.tc.list("sections").back()->set_value("name", "b");
             section_at(f.tc, 1)->set_args({{"name", "gone"}});
         }},
        {"a section renamed to a value equal to its own (0.0 to -0.0)",
         [](Family& f) {
             for (auto& e : f.tc.list("sections"))
                 if (auto* s = dynamic_cast<TrialPart*>(e.get()); s && s->value("name") == rpc::Value(0.0))
                     s->set_value("name", -0.0);
         }},
        {"a subtest's id record renamed where it holds its id of its own",
         [](Family& f) {
             for (auto& e : f.tc.list("subtests"))
                 if (auto* sub = dynamic_cast<SubTrialVerdict*>(e.get()); sub && sub->id_name() == rpc::Value(kLong))
                     sub->initinfo()->id()->set_name("late");
         }},
        {"a subtest's id record renamed, and one replaced",
         [](Family& f) {
             auto& subs = f.tc.list("subtests");
             static_cast<SubTrialVerdict*>(subs[0].get())->initinfo()->id()->set_name("late");
             auto other = std::make_unique<InitInfo>();
             other->id()->set_name("a");
             subs[2]->set_element("initinfo", std::move(other));
         }},
        {"a section's name written through its field",
         [](Family& f) { *std::get_if<rpc::Value>(section_at(f.tc, 1)->find_field("name")) = "late"; }},
        {"a step looked up by its name in one list and by its id in another, renamed",
         [](Family& f) { f.tc.list("trialverdicthandlers").back()->set_value("name", "late"); }},
        {"a step's id cleared", [](Family& f) { f.part->list("trialstrides")[0]->set_args({{"id", rpc::Value()}}); }},
        {"a handler renamed", [](Family& f) { f.tc.list("trialverdicthandlers")[0]->set_value("name", "late"); }},
        {"siblings removed from the middle, then others appended",
         [](Family& f) {
             auto& subs = f.tc.list("subtests");
             subs.erase(subs.begin(), subs.begin() + 2);
             f.tc.append("subtests", subtest("late"));
             f.tc.append("subtests", subtest("a"));
             auto& sections = f.tc.list("sections");
             sections.erase(sections.begin() + 1);
             sections.push_back(section("A"));
         }},
        {"lists replaced by longer ones",
         [](Family& f) {
             ElementList subs;
             for (const char* id : {"b", "late", "a", "b", "x", "y", "z"}) subs.push_back(subtest(id));
             for (int i = 0; i < 30; ++i) subs.push_back(subtest(i));
             f.tc.set("subtests", std::move(subs));
             ElementList steps;
             for (int i = 0; i < 40; ++i) steps.push_back(step(i % 3 ? rpc::Value(i) : rpc::Value("a")));
             f.part->set("trialstrides", std::move(steps));
         }},
        {"lists cleared", [](Family& f) {
             f.tc.list("subtests").clear();
             f.tc.list("sections").clear();
             f.tc.list("trialverdicthandlers").clear();
             f.part->list("trialstrides").clear();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Family f;
        f.expect_walks();
        c.change(f);
        f.expect_walks();
    }
}

// A start looks its id up among the siblings before it opens one: each
// lookup reads a few keys, not the siblings before it (the walk read all
// 40,000 of them).
TEST(SiblingLookups, ALookupReadsAFewKeysHoweverManySiblingsPrecedeIt) {
    constexpr int kSiblings = 40000;
    constexpr int kStarts = 100;
    TrialVerdict tc("tc");
    for (int i = 0; i < kSiblings; ++i) {
        tc.add_subtest({{"subtcid", "s" + std::to_string(i)}});
        tc.add_trialpart({{"sectionid", "p" + std::to_string(i)}});
    }
    ASSERT_EQ(tc.get_subtest("s0"), tc.list("subtests").front().get());  // files what is there
    ASSERT_EQ(tc.get_trialpart("p0"), tc.list("sections").front().get());

    const std::uint64_t before = SiblingIndex::keys_read();
    for (int k = 0; k < kStarts; ++k) {
        const std::string sub = "new-s" + std::to_string(k), part = "new-p" + std::to_string(k);
        ASSERT_EQ(tc.get_subtest(sub), nullptr);
        SubTrialVerdict* s = tc.add_subtest({{"subtcid", sub}});
        ASSERT_EQ(tc.get_subtest(sub), s);
        ASSERT_EQ(tc.get_trialpart(part), nullptr);
        TrialPart* p = tc.add_trialpart({{"sectionid", part}});
        ASSERT_EQ(tc.get_trialpart(part), p);
        ASSERT_EQ(tc.get_subtest("s" + std::to_string(kSiblings - 1 - k)), tc.list("subtests")[kSiblings - 1 - k].get());
    }
    const std::uint64_t read = SiblingIndex::keys_read() - before;
    // Five lookups and two new siblings a round: about one key each.
    EXPECT_LE(read, std::uint64_t{kStarts} * 10);
}
