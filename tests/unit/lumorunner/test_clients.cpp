#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <cstdint>
#include <functional>
#include <iterator>
#include <fstream>
#include <string>
#include <vector>

#include "lumoreport/clientstree.h"
#include "lumoreport/exceptions/lumoreport_errors.h"
#include "lumoreport/lumorunner/lumorunner.h"
#include "lumoreport/toplevel/lumoreportelement.h"
#include "rpc/errors.h"
#include "rpc/pyfmt.h"

using namespace halq::lumoreport;

namespace {

// Stand-ins for the context classes: the server tells contexts apart by
// their class name and picks stop operations by their tag.
namespace fake {
#define FAKE_CTX(Name, Tag)                                    \
    class Name : public LumoReportElement {                    \
    public:                                                    \
        LUMO_ELEMENT(Name, "tests.fake")                       \
        explicit Name(const char* tag = Tag) { set_value("tag", tag); } \
    };
FAKE_CTX(TestSuite, "testsuite")
FAKE_CTX(BatchRun, "batchrun")
FAKE_CTX(TestScript, "testscript")
FAKE_CTX(TrialVerdict, "testcase")
FAKE_CTX(SubTrialVerdict, "subtest")
FAKE_CTX(TrialPart, "section")
FAKE_CTX(SharedSubPart, "subSection")
FAKE_CTX(TrialStride, "step")
FAKE_CTX(InfraHandlerSection, "infrahandler")
FAKE_CTX(Clean, "clean")
FAKE_CTX(Mystery, "mystery")
#undef FAKE_CTX
}  // namespace fake

const std::vector<std::string> kStopTags = {
    "testsuite",      "batchrun",       "testscript",         "commonSetup",         "commonCleanup",
    "commonVerify",   "commonModify",   "subSection",         "testcase",            "subtest",
    "section",        "step",           "setupHandler",       "prerunHandler",       "postrunHandler",
    "reportHandler",  "pretestHandler", "posttestHandler",    "pretestcaseHandler",  "posttestcaseHandler",
    "trialverdictHandler", "lumohandler", "clean"};

template <class F>
std::pair<int, std::string> fault_of(F&& f) {
    try {
        f();
    } catch (const rpc::Fault& e) {
        return {e.code(), e.text()};
    } catch (const std::exception& e) {
        return {1, rpc::to_fault(e).text()};
    }
    return {0, ""};
}

struct Runner : ::testing::Test {
    std::string dir;
    std::unique_ptr<LumoRunner> r;
    // What the stop table was asked: "row:context[+result]".
    std::vector<std::string> stops;

    void SetUp() override {
        char tmpl[] = "/tmp/lumo_clients_XXXXXX";
        dir = ::mkdtemp(tmpl);
        r = std::make_unique<LumoRunner>(dir, "server.log");
        // A stop table that behaves like the real one: it stops the client's
        // current context and takes it off the client's stack. It replaces
        // the server's own table, which knows only the real element classes.
        r->_stop_calls.clear();
        for (const auto& tag : kStopTags) {
            r->_stop_calls[tag] = [this, tag](const rpc::Struct& req) {
                LumoReportElement* ctx = r->_get_current_context(req.get("clienthost"), req.get("pid"));
                stops.push_back(tag + ":" + ctx->get_tag() + (req.contains("result") ? "+result" : ""));
                ctx->stop();
                r->_pop_context(req.get("clienthost"), req.get("pid"));
            };
        }
    }
    void TearDown() override {
        r.reset();
        std::filesystem::remove_all(dir);
    }
    void reg(const char* pid, const char* parent = "") { r->register_client("h", pid, "h", parent); }
    void push(LumoReportElement& e, const char* pid) { r->_push_context(&e, "h", pid); }
    std::string log_text() {
        std::ifstream in(dir + "/server.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::int64_t stack_size() { return r->get_stack_size({}).as_int(); }
};

// R holds [suite, batchrun, script]; its child A holds [testcase]; A's
// child G holds [subtest, section], opened inside A's testcase.
struct Job : Runner {
    fake::TestSuite suite;
    fake::BatchRun batchrun;
    fake::TestScript script;
    fake::TrialVerdict testcase;
    fake::SubTrialVerdict subtest;
    fake::TrialPart section;
    void SetUp() override {
        Runner::SetUp();
        reg("R");
        reg("A", "R");
        reg("G", "A");
        push(suite, "R");
        push(batchrun, "R");
        push(script, "R");
        push(testcase, "A");
        push(subtest, "G");
        push(section, "G");
    }
};

TEST_F(Job, StackAccessGoesThroughTheRegistry) {
    EXPECT_EQ(r->_get_current_context("h", "G"), &section);
    EXPECT_EQ(stack_size(), 6);
    // An unknown pair, also a process id sent as a number.
    EXPECT_EQ(fault_of([&] { r->_get_current_context("h", 999); }).first, 108);
    EXPECT_EQ(fault_of([&] { r->_pop_context("h", "0R"); }).first, 108);
    reg("B", "R");
    EXPECT_EQ(r->_pop_context("h", "B"), nullptr);
    EXPECT_EQ(r->_get_current_context("h", "B"), &script);
}

TEST_F(Job, StopClientClosesChildrenFirstAndTerminates) {
    r->stop_client("h", "A");
    EXPECT_EQ(stops, (std::vector<std::string>{"section:section", "subtest:subtest", "testcase:testcase"}));
    EXPECT_TRUE(section.isstopped() && subtest.isstopped() && testcase.isstopped());
    EXPECT_EQ(stack_size(), 3);
    EXPECT_EQ(r->_get_current_context("h", "R"), &script);
    for (const char* pid : {"A", "G"}) {
        EXPECT_EQ(fault_of([&] { r->_get_current_context("h", pid); }).first, 108) << pid;
    }
    EXPECT_EQ(fault_of([&] { r->stop_client("h", "A"); }),
              std::make_pair(108, std::string("Client (host: h, pid: A) not registered with the server (or "
                                              "has been terminated).")));
    EXPECT_EQ(fault_of([&] { r->register_client("h", "N", "h", "G"); }).first, 106);
}

TEST_F(Runner, StopClientStopsStepsAndHandlerSectionsOfAnyTag) {
    fake::TrialVerdict tc;
    fake::TrialStride step;
    fake::InfraHandlerSection plain_handler;          // a tag without a stop row
    fake::InfraHandlerSection setup_handler("setupHandler");
    fake::Clean clean;
    reg("R");
    push(tc, "R");
    push(clean, "R");
    push(plain_handler, "R");
    push(setup_handler, "R");
    push(step, "R");
    r->stop_client("h", "R");
    EXPECT_EQ(stops, (std::vector<std::string>{"step:step", "setupHandler:setupHandler", "clean:clean",
                                               "testcase:testcase"}));
    // The handler section without a row is still stopped and removed.
    EXPECT_TRUE(plain_handler.isstopped());
    EXPECT_TRUE(step.isstopped());
    EXPECT_EQ(stack_size(), 0);
}

TEST_F(Job, StopClientGoesOnPastAFailingStop) {
    r->_stop_calls["subtest"] = [](const rpc::Struct&) { throw rpc::ValueError("cannot stop"); };
    EXPECT_TRUE(r->stop_client("h", "R").is_nil());
    EXPECT_EQ(stops, (std::vector<std::string>{"section:section", "testcase:testcase", "testscript:testscript",
                                               "batchrun:batchrun", "testsuite:testsuite"}));
    // The failing context left its stack all the same, and every client is closed down.
    EXPECT_EQ(stack_size(), 0);
    EXPECT_EQ(fault_of([&] { r->_get_current_context("h", "G"); }).first, 108);
}

TEST_F(Job, StopOpenContextsBringsChildrenDownToTheirParents) {
    EXPECT_TRUE(r->stop_open_contexts({}).is_nil());
    EXPECT_EQ(stops, (std::vector<std::string>{"testcase:testcase+result", "section:section+result",
                                               "subtest:subtest+result"}));
    EXPECT_EQ(stack_size(), 3);
    // Nobody is terminated.
    EXPECT_EQ(r->_get_current_context("h", "G"), &script);
}

TEST_F(Runner, StopOpenContextsClosesSetupSectionsAndGoesOnPastAFailure) {
    fake::TestScript script;
    fake::TrialVerdict tc1, tc2;
    fake::TrialPart setup("setup"), cleanup("cleanup");
    fake::Mystery odd;
    reg("R");
    reg("A", "R");
    reg("A1", "A");
    reg("B", "R");
    push(script, "R");
    push(tc1, "A");
    push(odd, "A");  // no stop for its tag: A is left as it is
    push(setup, "A1");
    push(tc2, "B");
    push(cleanup, "B");
    r->stop_open_contexts({});
    EXPECT_EQ(stops, (std::vector<std::string>{"section:cleanup+result", "testcase:testcase+result"}));
    // A and what it started were not touched.
    EXPECT_EQ(r->_get_current_context("h", "A"), &odd);
    EXPECT_EQ(r->_get_current_context("h", "A1"), &setup);
    EXPECT_NE(log_text().find("WARNING"), std::string::npos);
    EXPECT_NE(log_text().find("Could not close the open contexts of Client (host: h, pid: A)"),
              std::string::npos);

    // Once A's odd context is gone, the next pass reaches A1's setup section.
    r->_pop_context("h", "A");
    stops.clear();
    r->stop_open_contexts({});
    EXPECT_EQ(stops, (std::vector<std::string>{"testcase:testcase+result", "section:setup+result"}));
}

TEST_F(Runner, StopOpenContextsLeavesTheRootAlone) {
    fake::TestSuite suite;
    EXPECT_TRUE(r->stop_open_contexts({}).is_nil());  // nobody registered
    reg("R");
    push(suite, "R");
    r->stop_open_contexts({});
    EXPECT_TRUE(stops.empty());
    EXPECT_EQ(stack_size(), 1);
}

TEST_F(Runner, StopOpenContextsStopsAPassThatChangesNothing) {
    fake::TrialVerdict tc;
    reg("R");
    reg("A", "R");
    push(tc, "A");
    r->_stop_calls["testcase"] = [](const rpc::Struct&) {};  // stops nothing
    r->stop_open_contexts({});  // must return
    EXPECT_EQ(r->_get_current_context("h", "A"), &tc);
}

TEST_F(Runner, ClientIdsSentAsOtherValuesAppearInTextsAsSent) {
    // 7 and "7" are two clients; every text shows an id as it was sent.
    r->register_client("h", 100, "", "");
    r->register_client("h", 7, "h", 100);
    r->register_client("h", "7", "h", 100);
    fake::TestSuite suite;
    r->_push_context(&suite, "h", 7);
    EXPECT_EQ(r->_get_current_context("h", "7"), nullptr);
    rpc::Value stopped_pid;
    r->_stop_calls["testsuite"] = [&](const rpc::Struct& req) {
        stopped_pid = req.get("pid");
        r->_pop_context(req.get("clienthost"), req.get("pid"));
    };
    const auto tree = [&] {
        testing::internal::CaptureStdout();
        r->print_client_tree({});
        return testing::internal::GetCapturedStdout();
    };
    const std::string not_registered = " not registered with the server (or has been terminated).";
    const struct {
        const char* what;
        std::function<std::string()> text;
        std::string want;
    } cases[] = {
        {"tree", tree, "Client (h, 100, stack [])\n\tClient (h, 7, stack [TestSuite])\n\tClient (h, 7, stack [])\n\n"},
        {"unknown client", [&] { return fault_of([&] { r->_get_current_context("h", 101); }).second; },
         "Client (host: h, pid: 101)" + not_registered},
        {"unknown client, nil host", [&] { return fault_of([&] { r->_pop_context(rpc::Value(), 1.5); }).second; },
         "Client (host: None, pid: 1.5)" + not_registered},
        {"unknown parent", [&] { return fault_of([&] { r->register_client("h", 102, true, 999); }).second; },
         "Client (host: True, pid: 999) parent of Client (host: h, pid: 102)" + not_registered},
        {"stop request", [&] {
             r->stop_client("h", 7);
             return rpc::literal(stopped_pid);
         },
         "7"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.text(), c.want) << c.what;
}

TEST_F(Runner, PrintAndCountOnAnEmptyRegistry) {
    EXPECT_EQ(stack_size(), 0);
    testing::internal::CaptureStdout();
    r->print_client_tree({});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Empty ClientsTree\n");
}

// ---- abort and pause ----------------------------------------------------------

TEST_F(Runner, RunEventsWithoutARunInfoGoToThePolicy) {
    fake::TestSuite suite;  // no runinfo field
    reg("R");
    reg("A", "R");
    const rpc::Struct abort_req{{"clienthost", "h"}, {"pid", "A"}, {"condition", "c"}, {"abortfile", "f"}};
    const rpc::Struct pause_req{{"clienthost", "h"}, {"pid", "A"}, {"condition", "c"}, {"pausefile", "f"}};
    const rpc::Struct unpause_req{{"clienthost", "h"}, {"pid", "A"}};
    EXPECT_EQ(fault_of([&] { r->abort(abort_req); }),
              std::make_pair(111, std::string("In process A on h: INVALID_OPERATION. Cannot ' abort ' in None.")));
    push(suite, "R");
    EXPECT_EQ(fault_of([&] { r->pause(pause_req); }),
              std::make_pair(111, std::string("In process A on h: INVALID_OPERATION. Cannot ' pause ' in TestSuite.")));
    EXPECT_EQ(fault_of([&] { r->unpause(unpause_req); }).first, 111);
    EXPECT_NE(log_text().find("INVALID_OPERATION. Cannot ' unpause ' in TestSuite."), std::string::npos);
    r->set_mode({{"mode", "lenient"}});
    EXPECT_TRUE(r->abort(abort_req).is_nil());
    EXPECT_TRUE(r->unpause(unpause_req).is_nil());
    // No client or context was closed by any of them.
    EXPECT_EQ(stack_size(), 1);
    EXPECT_TRUE(stops.empty());
}

TEST_F(Runner, RunEventArgumentChecks) {
    // Checked before any lookup: an unknown caller gets the argument fault.
    auto code = [&](auto op, rpc::Struct req) { return fault_of([&] { (r.get()->*op)(req); }).first; };
    EXPECT_EQ(code(&LumoRunner::abort, {{"clienthost", "h"}, {"pid", "nobody"}, {"condition", "c"}}), 1);
    EXPECT_EQ(code(&LumoRunner::pause, {{"clienthost", "h"}, {"pid", "nobody"}, {"condition", 1}, {"pausefile", "f"}}), 1);
    EXPECT_EQ(code(&LumoRunner::unpause, {{"clienthost", "h"}}), 1);
    EXPECT_EQ(code(&LumoRunner::abort_testsuite, {{"clienthost", "h"}, {"pid", "nobody"}, {"time", 5}}), 1);
    // A mandatory key sent as nil passes the check; the caller is then looked up.
    EXPECT_EQ(code(&LumoRunner::abort, {{"clienthost", "h"}, {"pid", "nobody"}, {"condition", nullptr}, {"abortfile", "f"}}), 108);
    EXPECT_EQ(code(&LumoRunner::abort_testsuite, {{"clienthost", "h"}, {"pid", "nobody"}}), 108);
}

TEST_F(Runner, AbortTestsuiteOnlyWhenTheSuiteIsCurrent) {
    fake::TestSuite suite;
    fake::BatchRun batchrun;
    reg("R");
    push(suite, "R");
    push(batchrun, "R");
    const rpc::Struct req{{"clienthost", "h"}, {"pid", "R"}, {"time", "now"}};
    EXPECT_EQ(fault_of([&] { r->abort_testsuite(req); }),
              std::make_pair(111, std::string("In process R on h: INVALID_OPERATION. Cannot ' abort testsuite ' in BatchRun.")));
    r->_pop_context("h", "R");
    // The fake suite has no set_args of its own: reaching it is the point.
    EXPECT_THROW(r->abort_testsuite(req), rpc::AttributeError);
}

// ---- hierarchy tests through the server object ------------------------------

TEST_F(Runner, HierarchyTests) {
    fake::TrialVerdict tc;
    fake::TrialPart section;
    fake::TrialStride step;
    fake::InfraHandlerSection handler;
    const CtxRef nothing;
    EXPECT_TRUE(r->_is_ancestor(nothing, nothing));
    EXPECT_FALSE(r->_is_descendant(nothing, nothing));
    EXPECT_TRUE(r->_is_ancestor(CtxRef(&fake::TrialVerdict::static_kind()), CtxRef(&section)));
    EXPECT_TRUE(r->_is_descendant(CtxRef(&step), nothing));
    EXPECT_FALSE(r->_is_ancestor(CtxRef(&step), nothing));
    EXPECT_FALSE(r->_is_ancestor(CtxRef(&handler), CtxRef(&tc)));
    EXPECT_FALSE(r->_is_descendant(CtxRef(&handler), CtxRef(&tc)));
    EXPECT_TRUE(r->_is_leaf_ctx(&handler));
    EXPECT_FALSE(r->_is_leaf_ctx(&step));
}

// ---- result queries -----------------------------------------------------------

// A testcase or subtest as the queries read it: initinfo.id.idtypevalue and
// result.value.
template <class T>
std::unique_ptr<T> verdict(const char* id, const char* result) {
    auto e = std::make_unique<T>();
    auto init = std::make_unique<fake::Mystery>();
    auto idrec = std::make_unique<fake::Mystery>();
    idrec->set_value("idtypevalue", id);
    init->set_element("id", std::move(idrec));
    e->set_element("initinfo", std::move(init));
    auto res = std::make_unique<fake::Mystery>();
    res->set_value("value", result);
    e->set_element("result", std::move(res));
    return e;
}

struct Queries : Runner {
    fake::TestScript script;
    fake::TestScript other;
    LumoReportElement* tc1 = nullptr;
    LumoReportElement* sub = nullptr;
    fake::TrialPart section;
    fake::TrialStride step;
    void SetUp() override {
        Runner::SetUp();
        tc1 = script.append("testcases", verdict<fake::TrialVerdict>("tc1", "passed"));
        tc1->set_parent(&script);
        script.append("testcases", verdict<fake::TrialVerdict>("tc2", ""));
        sub = tc1->append("subtests", verdict<fake::SubTrialVerdict>("st1", "failed"));
        sub->set_parent(tc1);
        section.set_parent(sub);
        step.set_parent(&section);
        other.append("testcases", verdict<fake::TrialVerdict>("elsewhere", "passed"));
        reg("R");
        reg("A", "R");
        push(step, "R");
    }
    rpc::Struct req(const char* key, rpc::Value id, const char* pid = "A") {
        return {{"clienthost", "h"}, {"pid", pid}, {key, std::move(id)}};
    }
};

TEST_F(Queries, ResultsFromTheEnclosingTestScript) {
    EXPECT_EQ(r->get_tc_result(req("tcid", "tc1")), rpc::Value("passed"));
    EXPECT_EQ(r->get_tc_result(req("tcid", "tc2")), rpc::Value(""));
    EXPECT_EQ(r->get_subtc_result(req("subtcid", "st1")), rpc::Value("failed"));
    EXPECT_EQ(r->_find_parent_testscript(&step), &script);
}

TEST_F(Queries, FaultsForUnknownIdsAndMissingScripts) {
    EXPECT_EQ(fault_of([&] { r->get_tc_result(req("tcid", "elsewhere")); }),
              std::make_pair(102, std::string("Testcase with ID elsewhere not found")));
    EXPECT_EQ(fault_of([&] { r->get_subtc_result(req("subtcid", "tc1")); }),
              std::make_pair(103, std::string("Subtest with ID tc1 not found")));
    EXPECT_EQ(fault_of([&] { r->_find_parent_testscript(nullptr); }).first, 101);
    // No context at all: not found rather than 101.
    r->_pop_context("h", "R");
    EXPECT_EQ(fault_of([&] { r->get_tc_result(req("tcid", "tc1")); }).first, 102);
    EXPECT_EQ(fault_of([&] { r->get_subtc_result(req("subtcid", "st1")); }).first, 103);
    // Argument check before the lookup, and an unknown caller.
    EXPECT_EQ(fault_of([&] { r->get_tc_result({{"clienthost", "h"}, {"pid", "A"}}); }).first, 1);
    EXPECT_EQ(fault_of([&] { r->get_tc_result(req("tcid", 5)); }).first, 1);
    EXPECT_EQ(fault_of([&] { r->get_tc_result(req("tcid", "tc1", "nobody")); }).first, 108);
}

TEST_F(Runner, TestsuiteInfoIsEmpty) {
    EXPECT_EQ(r->get_testsuite_info(rpc::Struct{{"anything", 1}}), rpc::Value(rpc::Struct{}));
    EXPECT_EQ(r->get_results({}), rpc::Value(rpc::Struct{}));
}

// ---- log search -----------------------------------------------------------------

TEST_F(Runner, LogFileContainsSearchesTheServerLog) {
    auto contains = [&](rpc::Value msg) { return r->log_file_contains({{"msg", std::move(msg)}}); };
    EXPECT_EQ(contains("LumoRunner logger initialized"), rpc::Value(true));
    EXPECT_EQ(contains("never logged"), rpc::Value(false));
    EXPECT_EQ(contains(""), rpc::Value(true));
    EXPECT_EQ(fault_of([&] { r->log_file_contains({}); }), std::make_pair(1, std::string("<class 'KeyError'>:'msg'")));
    EXPECT_EQ(fault_of([&] { contains(3); }).first, 1);
}

std::string read_piece(const std::string& path, std::size_t at, std::size_t n) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(at));
    std::string text(n, '\0');
    in.read(text.data(), static_cast<std::streamsize>(n));
    return text.substr(0, static_cast<std::size_t>(in.gcount()));
}

TEST_F(Runner, LogFileContainsReadsBytesInPieces) {
    // Text that is not UTF-8, and a needle that straddles the boundary of the
    // first 64 KiB piece: the padding counts what the log already holds.
    const std::string path = dir + "/server.log";
    const std::string broken = "\xff\xfe broken bytes\n";
    constexpr std::size_t piece = 1 << 16;
    const std::size_t held = std::filesystem::file_size(path);
    ASSERT_LT(held + broken.size(), piece - 5);
    std::ofstream out(path, std::ios::app | std::ios::binary);
    out << broken << std::string(piece - 5 - held - broken.size(), 'x') << "NEEDLE-ACROSS\n";
    out.close();
    ASSERT_EQ(read_piece(path, piece - 5, 13), "NEEDLE-ACROSS");
    auto contains = [&](rpc::Value msg) { return r->log_file_contains({{"msg", std::move(msg)}}); };
    EXPECT_EQ(contains("NEEDLE-ACROSS"), rpc::Value(true));
    EXPECT_EQ(contains("\xff\xfe broken"), rpc::Value(true));
    EXPECT_EQ(contains("NEEDLE-ACROSSX"), rpc::Value(false));
}

// Whatever the log and the text hold, the search answers what a search of
// the whole file read at once answers. The log is read in 64 KiB pieces: the
// texts cross piece boundaries at every offset, are longer than a piece, and
// sit in runs where every byte starts a partial match (all 'a', or two
// letters), where a search that restarts wrongly after a partial match
// misses what overlaps it.
TEST_F(Runner, LogFileContainsAnswersAsAWholeReadDoes) {
    const std::string path = dir + "/server.log";
    auto contains = [&](const std::string& msg) { return r->log_file_contains({{"msg", msg}}).as_bool(); };
    contains("flush");  // what the log holds before is written out
    constexpr std::size_t piece = 1 << 16;
    std::string added = std::string(3 * piece, 'a');
    std::uint32_t seed = 12345;
    for (std::size_t i = 0; i < 3 * piece; ++i) {
        seed = seed * 1103515245u + 12345u;
        added += (seed >> 16) % 5 == 0 ? 'b' : 'a';
    }
    added += "aab aaab abaabab abab abac\n";
    std::ofstream(path, std::ios::app | std::ios::binary) << added;
    std::ifstream in(path, std::ios::binary);
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t all_a = log.size() - added.size();  // where the run of 'a' starts

    std::vector<std::string> texts = {
        "aab", "aaab", "abaabab", "ababac", "abac", "abab abac", "aaaab", "abaaba", "ab\nx",
        std::string(piece - 1, 'a') + "b",        // a's then the first b of the random part
        std::string(3 * piece + 7, 'a'),          // longer than the run of a's
        std::string(2 * piece, 'a') + "c",        // never there
        "b" + std::string(piece, 'a'),
    };
    // Texts cut from the random part across each piece boundary, at offsets
    // around it, short and longer than a piece; and the same with the last
    // byte turned, which may or may not be there.
    for (std::size_t boundary = (all_a / piece + 4) * piece; boundary + 2 * piece < log.size(); boundary += piece)
        for (std::size_t len : {2, 3, 17, 300, 70000, 140000})
            for (std::size_t before : {std::size_t{1}, len / 2, len - 1}) {
                if (before >= len || boundary + len - before > log.size()) continue;
                std::string text = log.substr(boundary - before, len);
                texts.push_back(text);
                text.back() = text.back() == 'a' ? 'b' : 'a';
                texts.push_back(text);
            }
    std::size_t found = 0;
    for (const std::string& text : texts) {
        const bool expected = ::memmem(log.data(), log.size(), text.data(), text.size()) != nullptr;
        found += expected;
        EXPECT_EQ(contains(text), expected) << text.size() << " bytes: " << text.substr(0, 40);
    }
    EXPECT_GT(found, texts.size() / 2);
    EXPECT_LT(found, texts.size());
}

TEST_F(Runner, LogFileContainsReportsAMissingFileFirst) {
    std::filesystem::remove(dir + "/server.log");
    auto [code, text] = fault_of([&] { r->log_file_contains({}); });
    EXPECT_EQ(code, 1);
    EXPECT_EQ(text.rfind("<class 'FileNotFoundError'>:[Errno 2] No such file or directory: ", 0), 0u) << text;
}

}  // namespace
