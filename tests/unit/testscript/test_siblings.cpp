// Looking up a sibling by the id a client sent (subtests, sections, steps,
// shared subsections, handler sections): the answer is the one a walk of the
// list from the front gives, whatever the list went through, and a lookup
// reads a few keys however many siblings stand before it, or however many
// keys changed in other lists or in its own.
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
#include "rpc/errors.h"
#include "rpc/pyfmt.h"
#include "tests/unit/testscript/element_fixture.h"

using namespace halq::lumoreport;
using lumotest::Named;

namespace {

// The walks the lookups answer for: the first element of the list, in order,
// of the class and with a key equal to the id.
template <class T, class Key>
LumoReportElement* walk(const ElementList& list, const rpc::Value& id, Key key) {
    // An empty place is skipped because dynamic_cast of a null pointer gives null. The key is read
    // only from elements of class T.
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
// Sections are keyed by their "name" field, although add_trialpart receives the same id as
// "sectionid".
LumoReportElement* walk_sections(const LumoReportElement& holder, const rpc::Value& id) {
    return walk<TrialPart>(holder.list("sections"), id, [](const TrialPart& s) { return s.value("name"); });
}
// No class is asked for here: any element that has a "name" field counts, so a section or a step
// placed among the handlers can be the answer.
LumoReportElement* walk_handlers(const LumoReportElement& holder, const rpc::Value& id) {
    for (const auto& h : holder.list("trialverdicthandlers"))
        if (h && h->has_field("name") && h->value("name") == id) return h.get();
    return nullptr;
}
// Steps are keyed by "id" in this list, but by "name" when they stand among the handlers. One
// class can thus be filed under two different fields.
LumoReportElement* walk_steps(const LumoReportElement& holder, const rpc::Value& id) {
    return walk<TrialStride>(holder.list("trialstrides"), id, [](const TrialStride& s) { return s.value("id"); });
}
// The key lies in the attributes of the subsection's id record, not in a field of the element
// itself. A record without attributes is passed over.
LumoReportElement* walk_subparts(const TrialPart& p, const rpc::Value& id) {
    for (const auto& e : p.list("sharedsubparts"))
        if (auto* sub = dynamic_cast<SharedSubPart*>(e.get()))
            if (const rpc::Struct* a = sub->id()->get_attrs(); a && a->get("name") == id) return sub;
    return nullptr;
}

// A sibling with this id exists in the lists, yet a lookup of it has to answer as the walk does,
// which compares with the same ==.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
// Too long for element tables to share: records keep it in place.
const char* const kLong = "an id too long to be shared among records";

// Ids of every kind a client can send, and values that equal one another
// without being the same bytes (0.0 and -0.0) or equal nothing (NaN).
std::vector<rpc::Value> probe_ids() {
    // The order matters, because the cases below address siblings by position. With "late" left
    // out by Family, position 0 is "a", 1 is "b", 2 is "A", 3 is the empty text, 4 is kLong, 5 is
    // the text "1" and 6 the integer 1. Positions 0 to 22 hold these ids.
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
// The step is built without an id, which is then stored as a field so that it can be of any type.
std::unique_ptr<TrialStride> step(const rpc::Value& id) {
    auto s = std::make_unique<TrialStride>();
    s->set_value("id", id);
    return s;
}

// The lists of a test script, a testcase and a section, filled with siblings
// of every id kind, duplicates, other classes and empty places; and a second
// testcase with a few siblings, for elements that move between lists.
struct Family {
    // The declaration order is needed: part is initialized from holder, so holder must come first.
    // It also owns what part points to.
    TestScript script{"/tmp/lumo_siblings.log"};
    TrialVerdict tc{"tc"};
    std::unique_ptr<TrialPart> holder = section("holder");
    TrialPart* part = holder.get();
    TrialVerdict other{"other"};

    Family() {
        for (const rpc::Value& id : probe_ids()) {
            // Kept out so that "late" starts as an id nobody has; the cases bring it in, and the
            // lookups before that must find nothing.
            if (id.is_string() && id.as_string() == "late") continue;
            script.add_testcase({{"tcid", id}});
            tc.append("subtests", subtest(id));
            tc.append("sections", section(id));
            tc.append("trialverdicthandlers", std::make_unique<Named>("trialverdictHandler", "h"));
            // Named takes its name as C text only, so it is built with a placeholder and then
            // given the real id, whatever its type.
            tc.list("trialverdicthandlers").back()->set_value("name", id);
            part->append("trialstrides", step(id));
            // Ids that are not text become "x" here, which leaves a run of subsections with one
            // name; only the first of them may be found.
            part->add_sharedsubpart({{"name", id.is_string() ? id : rpc::Value("x")}});
        }
        // Later ones with a known id, other classes, empty places.
        script.add_testcase({{"tcid", "a"}});
        // The entries of other classes carry ids that regular siblings have too, so a lookup has
        // to tell classes apart as well as ids.
        script.append("testcases", subtest("b"));
        tc.append("subtests", subtest("a"));
        tc.append("subtests", section("b"));
        tc.append("subtests", ElementPtr());
        tc.append("sections", subtest("a"));
        // A second "a" near the end. It becomes visible when the one at position 0 is renamed or
        // removed.
        tc.append("sections", section("a"));
        tc.append("trialverdicthandlers", ElementPtr());
        tc.append("trialverdicthandlers", section("b"));
        tc.append("trialverdicthandlers", step("a"));  // a class looked up by two fields
        part->append("trialstrides", section("a"));
        part->append("trialstrides", step("a"));
        part->add_sharedsubpart({{"name", "a"}});
        // In each of these lists position 0 is "a" and position 1 is "b"; the case that moves
        // elements here relies on it.
        for (const char* id : {"a", "b"}) {
            other.append("subtests", subtest(id));
            other.append("sections", section(id));
            other.append("trialverdicthandlers", std::make_unique<Named>("trialverdictHandler", id));
        }
    }

    // Every lookup answers what the walk answers, for every probe id.
    void expect_walks() const {
        // Pointers are compared, not ids, so among duplicates the very same element must come
        // back. The lookups also file the lists, which is why some cases call this between two
        // changes: the second change then meets an index that has seen the first.
        for (const rpc::Value& id : probe_ids()) {
            const std::string shown = rpc::literal(id);
            EXPECT_EQ(script.get_testcase(id), walk_testcases(script, id)) << "testcase " << shown;
            EXPECT_EQ(tc.get_subtest(id), walk_subtests(tc, id)) << "subtest " << shown;
            EXPECT_EQ(tc.get_trialpart(id), walk_sections(tc, id)) << "section " << shown;
            EXPECT_EQ(tc.get_infrahandler("trialverdictHandler", id), walk_handlers(tc, id)) << "handler " << shown;
            EXPECT_EQ(part->get_trialstride(id), walk_steps(*part, id)) << "step " << shown;
            EXPECT_EQ(part->get_sharedsubpart(id), walk_subparts(*part, id)) << "subsection " << shown;
            EXPECT_EQ(other.get_subtest(id), walk_subtests(other, id)) << "other subtest " << shown;
            EXPECT_EQ(other.get_trialpart(id), walk_sections(other, id)) << "other section " << shown;
            EXPECT_EQ(other.get_infrahandler("trialverdictHandler", id), walk_handlers(other, id))
                << "other handler " << shown;
        }
    }
};

// The casts in these helpers are unchecked. They hold for positions 0 to 22 of a new Family, where
// the constructor puts only the class that belongs in the list; the entries of other classes come
// after.
TrialPart* section_at(TrialVerdict& tc, std::size_t i) { return static_cast<TrialPart*>(tc.list("sections")[i].get()); }
SubTrialVerdict* subtest_at(TrialVerdict& tc, std::size_t i) {
    return static_cast<SubTrialVerdict*>(tc.list("subtests")[i].get());
}
TrialVerdict* testcase_at(TestScript& script, std::size_t i) {
    return static_cast<TrialVerdict*>(script.list("testcases")[i].get());
}
SharedSubPart* subpart_at(TrialPart& part, std::size_t i) {
    return static_cast<SharedSubPart*>(part.list("sharedsubparts")[i].get());
}
// Takes the initinfo out of a record, leaving a fresh one in its place.
ElementPtr take_initinfo(LumoReportElement& record) {
    // Moving the pointer out leaves an empty place in the record, so a fresh InitInfo is set at
    // once and the record can still be looked up. The caller owns the one taken out.
    ElementPtr taken = std::move(std::get<ElementPtr>(*record.find_field("initinfo")));
    record.set_element("initinfo", std::make_unique<InitInfo>());
    return taken;
}

}  // namespace

// What happens to the lists between lookups; after each, every lookup gives
// the walk's answer. The lists are looked up (so filed) before each change.
TEST(SiblingLookups, AnswerAsTheWalkOfTheListAfterEveryChange) {
    const struct {
        const char* what;
        // Gets a Family whose lists have already been looked up once, and may look them up again
        // itself.
        std::function<void(Family&)> change;
    } cases[] = {
        {"nothing", [](Family&) {}},
        {"siblings appended, one with a known id",
         [](Family& f) {
             f.tc.append("subtests", subtest("late"));
             // The integer 1 already stands at position 6, so the answer must stay there and not
             // move to this later one.
             f.tc.append("subtests", subtest(1));
             f.script.add_testcase({{"tcid", "late"}});
             f.tc.add_trialpart({{"sectionid", "late"}});
             f.part->add_trialstride({{"id", "late"}, {"index", "1"}});
         }},
        {"a section renamed: its old name finds the next one, its new one finds it",
         [](Family& f) { section_at(f.tc, 0)->set_args({{"name", "late"}}); }},
        {"a section renamed to the name of a later one, which it now comes before",
         [](Family& f) { section_at(f.tc, 0)->set_value("name", 1); }},
        {"a section renamed away, looked up, and renamed back before a later one of its name",
         [](Family& f) {
             // "gone" is no probe id. With it filed, "a" is answered by the later section; after
             // the renaming back, position 0 must win again over that later one.
             section_at(f.tc, 0)->set_value("name", "gone");
             f.expect_walks();
             section_at(f.tc, 0)->set_value("name", "a");
         }},
        {"between two lookups, a later section takes the first one's name, and the first leaves it",
         [](Family& f) {
             // No lookup happens between the two changes, so both are pending at once. Afterwards
             // "a" must be found at position 5, before the "a" added near the end of the list.
             section_at(f.tc, 5)->set_value("name", "a");
             section_at(f.tc, 0)->set_value("name", "gone");
         }},
        {"between two lookups, a later subtest takes the first one's id, and the first leaves it",
         [](Family& f) {
             // The same pair of changes, but made in the id record two levels below the sibling,
             // so the news has to travel up to the list.
             subtest_at(f.tc, 5)->initinfo()->id()->set_name("a");
             subtest_at(f.tc, 0)->initinfo()->id()->set_name("gone");
         }},
        {"a testcase's id record renamed to the first one's id, and the first one's renamed",
         [](Family& f) {
             // After both changes "a" is answered by position 3, and "b" by position 0, which now
             // stands before the old "b" at position 1.
             testcase_at(f.script, 3)->initinfo()->id()->set_name("a");
             testcase_at(f.script, 0)->initinfo()->id()->set_name("b");
         }},
        {"a shared subsection's id record renamed, and renamed back",
         [](Family& f) {
             subpart_at(*f.part, 0)->id()->set_name("late");
             // In between, "late" is the name found at position 0 and "a" belongs to the
             // subsection added last; the second renaming has to undo both answers.
             f.expect_walks();
             subpart_at(*f.part, 0)->id()->set_name("a");
         }},
        {"the last section renamed to the name of the first, which is then renamed",
         [](Family& f) {
             // The last section was the second "a". Once position 1 gives up "b", this is the only
             // section with that name, so the answer moves from near the front to the end.
             f.tc.list("sections").back()->set_value("name", "b");
             section_at(f.tc, 1)->set_args({{"name", "gone"}});
         }},
        {"a section renamed to a value equal to its own (0.0 to -0.0)",
         [](Family& f) {
             // The two zeros are equal but differ in their bytes, so a key compared or hashed by
             // its bytes would lose one of them.
             for (auto& e : f.tc.list("sections"))
                 if (auto* s = dynamic_cast<TrialPart*>(e.get()); s && s->value("name") == rpc::Value(0.0))
                     s->set_value("name", -0.0);
         }},
        {"a subtest's id record renamed where it holds its id of its own",
         [](Family& f) {
             // Searched by value because what is tested is the kind of storage: this id is held by
             // the record itself, not shared.
             for (auto& e : f.tc.list("subtests"))
                 if (auto* sub = dynamic_cast<SubTrialVerdict*>(e.get()); sub && sub->id_name() == rpc::Value(kLong))
                     sub->initinfo()->id()->set_name("late");
         }},
        {"a subtest's id record renamed, and one replaced",
         [](Family& f) {
             // Two routes in one case: position 0 is renamed inside its existing record, position
             // 2 gets a whole new one. "a" must then be found at position 2.
             auto& subs = f.tc.list("subtests");
             static_cast<SubTrialVerdict*>(subs[0].get())->initinfo()->id()->set_name("late");
             // The id is set before the record is attached, so the list learns of it through the
             // replacement and not through a renaming.
             auto other = std::make_unique<InitInfo>();
             other->id()->set_name("a");
             subs[2]->set_element("initinfo", std::move(other));
         }},
        {"a section given a children list of its own, then renamed",
         [](Family& f) {
             section_at(f.tc, 0)->set_own_children({"name"});
             section_at(f.tc, 0)->set_value("name", "late");
         }},
        {"a section's name written through its field",
         [](Family& f) { *std::get_if<rpc::Value>(section_at(f.tc, 1)->find_field("name")) = "late"; }},
        {"a step looked up by its name in one list and by its id in another, renamed",
         [](Family& f) { f.tc.list("trialverdicthandlers").back()->set_value("name", "late"); }},
        {"a step's id cleared", [](Family& f) { f.part->list("trialstrides")[0]->set_args({{"id", rpc::Value()}}); }},
        {"a handler renamed", [](Family& f) { f.tc.list("trialverdicthandlers")[0]->set_value("name", "late"); }},
        {"a handler's name made one no lookup can read (the lookup raises), then a text again, and renamed away",
         [](Family& f) {
             // Position 1 gets an element where its name should be a plain value. The lookup
             // raises although the handler asked for, "a", stands unchanged at position 0.
             LumoReportElement* h = f.tc.list("trialverdicthandlers")[1].get();
             h->set_element("name", std::make_unique<Named>("unreadable", "x"));
             EXPECT_THROW(f.tc.get_infrahandler("trialverdictHandler", "a"), rpc::TypeError);
             // Changed while the index still has the unreadable name to deal with. Both this
             // handler and the one at position 1 become "late", and position 1 must win; after it
             // is renamed to "gone", position 3 is the answer.
             f.tc.list("trialverdicthandlers")[3]->set_value("name", "late");
             h->set_value("name", "late");
             f.expect_walks();
             h->set_value("name", "gone");
         }},
        {"a section and a subtest's initinfo moved to the other testcase, renamed there before and after a lookup",
         [](Family& f) {
             auto& sections = f.tc.list("sections");
             // The element leaves its list by a plain move and the empty place is then erased, so
             // the following sections each stand one position lower than when they were filed.
             ElementPtr moved = std::move(sections.front());
             sections.erase(sections.begin());
             auto* s = static_cast<TrialPart*>(f.other.append("sections", std::move(moved)));
             // The renaming must reach the list that holds the section now. "b" already stands at
             // position 1 there, so that one stays the answer.
             s->set_value("name", "b");
             SubTrialVerdict* to = subtest_at(f.other, 1);
             // Only the record below the subtest changes hands: it was filed for the first
             // testcase, and its renaming must now count for the subtest that received it.
             to->set_element("initinfo", take_initinfo(*subtest_at(f.tc, 0)));
             to->initinfo()->id()->set_name("b");
             f.expect_walks();
             // Renamed once more, now that the new list has filed the section: a change made
             // before the first filing and one made after it are both covered.
             s->set_value("name", "a");
             to->initinfo()->id()->set_name("late");
         }},
        {"a section renamed after the testcase that filed it is gone, and its table's number given again",
         [](Family&) {
             // Declared outside the inner block so that the section outlives the testcase whose
             // list filed it.
             ElementPtr kept;
             {
                 TrialVerdict gone("gone");
                 gone.add_trialpart({{"sectionid", "a"}});
                 ASSERT_NE(gone.get_trialpart("a"), nullptr);
                 // Taken out of the list before the testcase is destroyed, which would otherwise
                 // destroy the section as well.
                 kept = std::move(gone.list("sections").front());
             }
             TrialVerdict fresh("fresh");
             // "b" stands at positions 0 and 2, so a wrong change to either filing can show in the
             // answers below.
             for (const char* id : {"b", "a", "b"}) fresh.append("sections", section(id));
             ASSERT_EQ(fresh.get_trialpart("b"), walk_sections(fresh, "b"));  // a table once more
             // The section is in no list now. Whatever it remembers of its old filing at position
             // 0 must not alter the new testcase's table, whose position 0 is another section.
             static_cast<TrialPart*>(kept.get())->set_value("name", "b");
             // Checked here because expect_walks covers only the lists of the Family, not this
             // testcase.
             for (const rpc::Value& id : probe_ids())
                 EXPECT_EQ(fresh.get_trialpart(id), walk_sections(fresh, id)) << "fresh section " << rpc::literal(id);
         }},
        {"siblings removed from the middle, then others appended",
         [](Family& f) {
             auto& subs = f.tc.list("subtests");
             // Takes out "a" and "b" from the front, so "a" must now be answered by the one added
             // near the end, ahead of the one appended next.
             subs.erase(subs.begin(), subs.begin() + 2);
             f.tc.append("subtests", subtest("late"));
             f.tc.append("subtests", subtest("a"));
             auto& sections = f.tc.list("sections");
             sections.erase(sections.begin() + 1);
             // Pushed straight into the list instead of through append, so the lookup itself has
             // to notice the new sibling.
             sections.push_back(section("A"));
         }},
        {"lists replaced by longer ones",
         [](Family& f) {
             // This list has 37 subtests where the old one had 26 places. Its first "a" is at
             // position 2 and its first "b" at position 0, and the positions filed before now hold
             // other elements.
             ElementList subs;
             for (const char* id : {"b", "late", "a", "b", "x", "y", "z"}) subs.push_back(subtest(id));
             for (int i = 0; i < 30; ++i) subs.push_back(subtest(i));
             f.tc.set("subtests", std::move(subs));
             ElementList steps;
             // Each third step, starting with the first, is named "a": 14 of the 40. Position 0
             // must be the answer for it.
             for (int i = 0; i < 40; ++i) steps.push_back(step(i % 3 ? rpc::Value(i) : rpc::Value("a")));
             f.part->set("trialstrides", std::move(steps));
         }},
        {"lists cleared", [](Family& f) {
             // Lookups in the emptied lists must give null and not a pointer to a destroyed
             // sibling. The testcases and shared subsections are left in place and must still be
             // found.
             f.tc.list("subtests").clear();
             f.tc.list("sections").clear();
             f.tc.list("trialverdicthandlers").clear();
             f.part->list("trialstrides").clear();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new Family for each case keeps the positions as the constructor laid them out,
        // whatever the case before did.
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
    // The first lookup has to read all the keys to file them. It is made before the counter is
    // read, so that cost stays out of the measurement.
    ASSERT_EQ(tc.get_subtest("s0"), tc.list("subtests").front().get());  // files what is there
    ASSERT_EQ(tc.get_trialpart("p0"), tc.list("sections").front().get());

    // The counter is shared by all lists and keeps running, so only the difference between two
    // readings says anything.
    const std::uint64_t before = SiblingIndex::keys_read();
    for (int k = 0; k < kStarts; ++k) {
        const std::string sub = "new-s" + std::to_string(k), part = "new-p" + std::to_string(k);
        // A miss, an append and a hit in turn: the index must take in the new sibling without
        // filing the 40,000 before it again.
        ASSERT_EQ(tc.get_subtest(sub), nullptr);
        SubTrialVerdict* s = tc.add_subtest({{"subtcid", sub}});
        ASSERT_EQ(tc.get_subtest(sub), s);
        ASSERT_EQ(tc.get_trialpart(part), nullptr);
        TrialPart* p = tc.add_trialpart({{"sectionid", part}});
        ASSERT_EQ(tc.get_trialpart(part), p);
        // Asks for old siblings from the back, s39999 in the first round and s39900 in the last,
        // where a walk from the front would be longest. The new ones stand after these, so the
        // positions hold.
        ASSERT_EQ(tc.get_subtest("s" + std::to_string(kSiblings - 1 - k)), tc.list("subtests")[kSiblings - 1 - k].get());
    }
    // The limit is 1,000 reads for the 100 rounds, while a single walk to one of the old siblings
    // asked for above would read more than 39,000.
    const std::uint64_t read = SiblingIndex::keys_read() - before;
    // Five lookups and two new siblings a round: about one key each.
    EXPECT_LE(read, std::uint64_t{kStarts} * 10);
}

// A changed key is filed anew at its own position in its own list alone:
// after a change by any path, lookups in every list read a few keys, however
// long the changed list and the others are (filing every list anew, or only
// the changed one, reads thousands).
TEST(SiblingLookups, AChangedKeyIsFiledAnewAloneHoweverLongTheLists) {
    constexpr int kSiblings = 4000;
    // Position 2000 is far from both ends, so neither a search from the front nor one from the
    // back would get by with a few reads.
    constexpr int kMiddle = kSiblings / 2;
    constexpr int kRounds = 10;
    TestScript script("/tmp/lumo_siblings.log");
    TrialVerdict tc("tc");
    const std::unique_ptr<TrialPart> holder = section("holder");
    TrialPart& part = *holder;
    for (int i = 0; i < kSiblings; ++i) {
        // Each list has a letter of its own before the number, so an id found in the wrong list
        // cannot pass as a right answer.
        const std::string n = std::to_string(i);
        script.add_testcase({{"tcid", "t" + n}});
        tc.append("subtests", subtest("s" + n));
        tc.append("sections", section("p" + n));
        tc.append("trialverdicthandlers", std::make_unique<Named>("trialverdictHandler", ("h" + n).c_str()));
        part.append("trialstrides", step("r" + n));
        part.add_sharedsubpart({{"name", "u" + n}});
    }
    // A step among the handlers: its class is then looked up by two fields,
    // and a change of any of its fields is told.
    auto handler_step = step("r-handler");
    // This step has an id and a name that differ. Among the handlers it must be found by the name,
    // "h-step".
    handler_step->set_value("name", "h-step");
    auto* const stepped = static_cast<TrialStride*>(tc.append("trialverdicthandlers", std::move(handler_step)));

    // Every list's lookup, and its last sibling's id.
    const struct {
        // The order of the rows is used below: Changed refers to a list by its position here, from
        // 0 for testcases to 5 for shared subsections.
        const char* list;
        std::function<LumoReportElement*(const rpc::Value&)> find;
        // Stays valid for the whole test: the changes touch the middle siblings, or a field of the
        // last handler that is not its name, so no last sibling loses its id.
        LumoReportElement* last;
        rpc::Value last_id;
    } lists[] = {
        {"testcases", [&](const rpc::Value& id) { return script.get_testcase(id); },
         script.list("testcases").back().get(), "t" + std::to_string(kSiblings - 1)},
        {"subtests", [&](const rpc::Value& id) { return tc.get_subtest(id); }, tc.list("subtests").back().get(),
         "s" + std::to_string(kSiblings - 1)},
        {"sections", [&](const rpc::Value& id) { return tc.get_trialpart(id); }, tc.list("sections").back().get(),
         "p" + std::to_string(kSiblings - 1)},
        {"handlers", [&](const rpc::Value& id) { return tc.get_infrahandler("trialverdictHandler", id); }, stepped,
         "h-step"},
        {"steps", [&](const rpc::Value& id) { return part.get_trialstride(id); },
         part.list("trialstrides").back().get(), "r" + std::to_string(kSiblings - 1)},
        {"shared subsections", [&](const rpc::Value& id) { return part.get_sharedsubpart(id); },
         part.list("sharedsubparts").back().get(), "u" + std::to_string(kSiblings - 1)},
    };

    // Each way a key changes, in the middle of one list: round r gives the
    // changed element a new key (or nil) and says which lookup must find it.
    struct Changed {
        // What a change reports back: the element that must be found, the list to ask and the id
        // to ask for.
        LumoReportElement* element;
        std::size_t list;  // in lists[]
        rpc::Value key;
    };
    // Gives the same text for the same word and round, for example "renamed3", so a change can set
    // a key and name it again in its answer.
    const auto fresh = [](const char* what, int r) { return rpc::Value(std::string(what) + std::to_string(r)); };
    const struct {
        const char* what;
        std::function<Changed(int r)> change;
    } changes[] = {
        {"a section renamed by a duplicate start",
         [&](int r) {
             section_at(tc, kMiddle)->set_args({{"name", fresh("renamed", r)}});
             return Changed{section_at(tc, kMiddle), 2, fresh("renamed", r)};
         }},
        {"a section's name written through its field",
         [&](int r) {
             *std::get_if<rpc::Value>(section_at(tc, kMiddle)->find_field("name")) = fresh("written", r);
             return Changed{section_at(tc, kMiddle), 2, fresh("written", r)};
         }},
        {"a subtest's id record renamed",
         [&](int r) {
             subtest_at(tc, kMiddle)->initinfo()->id()->set_name(fresh("renamed", r));
             return Changed{subtest_at(tc, kMiddle), 1, fresh("renamed", r)};
         }},
        {"a subtest's initinfo replaced",
         [&](int r) {
             auto info = std::make_unique<InitInfo>();
             // The new record gets its id before it is attached, so the subtest passes from one
             // complete id to the next.
             info->id()->set_name(fresh("replaced", r));
             subtest_at(tc, kMiddle)->set_element("initinfo", std::move(info));
             return Changed{subtest_at(tc, kMiddle), 1, fresh("replaced", r)};
         }},
        {"a testcase's id record renamed",
         [&](int r) {
             testcase_at(script, kMiddle)->initinfo()->id()->set_name(fresh("renamed", r));
             return Changed{testcase_at(script, kMiddle), 0, fresh("renamed", r)};
         }},
        {"a step's id set to nil, and to a new one",
         [&](int r) {
             LumoReportElement* s = part.list("trialstrides")[kMiddle].get();
             // Even rounds clear the id and odd ones give a new text. Looking up nil must find
             // this step too, since the other steps in the list have text ids.
             const rpc::Value id = r % 2 ? fresh("renamed", r) : rpc::Value();
             s->set_args({{"id", id}});
             return Changed{s, 4, id};
         }},
        {"a handler renamed",
         [&](int r) {
             LumoReportElement* h = tc.list("trialverdicthandlers")[kMiddle].get();
             h->set_value("name", fresh("renamed", r));
             return Changed{h, 3, fresh("renamed", r)};
         }},
        {"a field beside the key of a step among the handlers set",
         [&](int r) {
             // The index is not the key, so the step must still be found as "h-step". The list may
             // be told of the change, but must not pay for it with more than a few reads.
             stepped->set_args({{"index", std::to_string(r)}});
             return Changed{stepped, 3, "h-step"};
         }},
        {"a shared subsection's id record renamed",
         [&](int r) {
             subpart_at(part, kMiddle)->id()->set_name(fresh("renamed", r));
             return Changed{subpart_at(part, kMiddle), 5, fresh("renamed", r)};
         }},
    };

    // Files all six lists before the first count, so the cases measure only what follows a change.
    for (const auto& l : lists) ASSERT_EQ(l.find(l.last_id), l.last) << l.list;  // files what is there
    for (const auto& c : changes) {
        SCOPED_TRACE(c.what);
        // Read anew for each way of changing a key, so a costly one cannot hide behind cheap ones.
        // The limit is 200 reads for ten rounds; filing a single list of 4,000 again would exceed
        // it.
        const std::uint64_t before = SiblingIndex::keys_read();
        for (int r = 0; r < kRounds; ++r) {
            const Changed changed = c.change(r);
            // The changed element is asked for first, straight after the change, so this lookup
            // has to bring its list up to date.
            ASSERT_EQ(lists[changed.list].find(changed.key), changed.element) << lists[changed.list].list;
            // The lists that were not changed are asked as well: a change that made them file
            // their keys again would show in the count.
            for (const auto& l : lists) {
                ASSERT_EQ(l.find("absent"), nullptr) << l.list;
                ASSERT_EQ(l.find(l.last_id), l.last) << l.list;
            }
        }
        // Seven lookups that find, six that find nothing and one position
        // filed anew a round: about a key each.
        EXPECT_LE(SiblingIndex::keys_read() - before, std::uint64_t{kRounds} * 20);
    }
}
