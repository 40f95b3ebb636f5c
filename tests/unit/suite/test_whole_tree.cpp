// One whole job's report tree, built the way the server builds it from the
// clients' events, written as the results-details document.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>

#include "lumoreport/clean.h"
#include "lumoreport/handlers.h"
#include "lumoreport/kalvo/kalvo.h"
#include "lumoreport/results/summary.h"
#include "lumoreport/testscript/result.h"
#include "lumoreport/testscript/scripthalt.h"
#include "lumoreport/testscript/sharedsubpart.h"
#include "lumoreport/testscript/subtrialverdict.h"
#include "lumoreport/testscript/testscript.h"
#include "lumoreport/testscript/trialpart.h"
#include "lumoreport/testscript/trialstride.h"
#include "lumoreport/testscript/trialverdict.h"
#include "lumoreport/testscriptinitinfo/testscriptinitinfo.h"
#include "lumoreport/testscriptinitinfo/testscriptlumohandler.h"
#include "lumoreport/testsuite/batchrun.h"
#include "lumoreport/testsuite/testsuite.h"
#include "lumoreport/toplevel/lumoreport_top.h"
#include "lumoreport/toplevel/xmltext.h"
#include "lumoreport/tsinitinfo/tsinitinfo.h"
#include "tests/unit/suite/xml_fixture.h"

using namespace halq::lumoreport;
using suitetest::FixedClock;

namespace {

// Binary mode keeps the bytes as stored, so a difference in line ends would show in the
// comparison. A file that cannot be opened gives an empty string, not an error; the test checks
// for that before it compares.
std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The clock moves one second per event, so every time in the document is
// distinct and the run times are whole seconds.
struct Job {
    // The clock installs itself on construction and removes itself on destruction, so the Job must
    // be built before the first start() and outlive the last stop().
    FixedClock clock;
    void tick() { clock.t.t += std::chrono::seconds(1); }

    // A handler section started and stopped inside its holder.
    InfraHandlerSection* handler_section(LumoReportElement& holder, const char* list, const char* tag,
                                         const char* name, const char* comment = nullptr) {
        // The section is started and stopped while this function still owns it, and only then
        // handed to the holder. The parent is set first, so the section knows its holder when it
        // starts. The returned pointer is borrowed; the cast is sound because the object was
        // created here with that type.
        auto s = std::make_unique<InfraHandlerSection>(tag, name);
        s->set_parent(&holder);
        s->start();
        // Without a comment the runinfo element is not touched at all, so both forms of section
        // occur in the document.
        if (comment) s->element("runinfo")->set_args({{"comment", comment}});
        tick();
        s->stop();
        return static_cast<InfraHandlerSection*>(holder.append(list, std::move(s)));
    }

    // Works as handler_section does, but files the record under "lumohandlers" and passes its name
    // and condition as arguments. The one tick gives it a run time of one second.
    LumoHandler* lumo_handler(LumoReportElement& holder, const char* name, const char* condition) {
        auto h = std::make_unique<LumoHandler>();
        h->set_args({{"name", name}, {"condition", condition}, {"clienthost", "h1"}, {"pid", "100"}});
        h->set_parent(&holder);
        h->start();
        tick();
        h->stop();
        return static_cast<LumoHandler*>(holder.append("lumohandlers", std::move(h)));
    }

    // The log path is built from the name: "alpha.py" gives "/logs/alpha.py.log", the same path
    // the testcases below pass as logfilepath. The batch run takes ownership and files the script
    // under its task id; the caller gets a borrowed pointer.
    TestScript* script(BatchRun& br, const char* taskid, const char* name) {
        auto* ts = static_cast<TestScript*>(
            br.add_testscript(std::make_unique<TestScript>(std::string("/logs/") + name + ".log"), taskid));
        ts->set_parent(&br);
        ts->initinfo()->set_args({{"script", rpc::Struct{{"name", name}, {"path", "/suites"}, {"version", "1.0"}}},
                                  {"pargs", "-v"}});
        return ts;
    }
};

}  // namespace

TEST(WholeTree, OneJobWrittenInDocumentOrder) {
    // Removed so that a value set in the shell that runs the test cannot reach the document.
    unsetenv("LUMOREPORT_NS_HOST");
    Job job;
    LumoReport root;
    TestSuite& suite = *root.testsuite();

    // The job starts: name, host, parameters, framework.
    suite.start();
    // The initinfo is filled by two calls with different names, so the second must add to what the
    // first one stored.
    suite.initinfo()->set_args({{"name", "nightly"}, {"jobid", "j-42"}, {"submitter", "qa"}});
    suite.initinfo()->set_args(
        {{"host", "aHost"},
         {"params", rpc::Struct{{"cli", "convoy run"}, {"errors", "10"},
                                {"vigil", rpc::Struct{{"alignment", true}, {"traceback", false}}}}}});
    suite.initinfo()->halq()->set_args({{"path", "/halq"}, {"version", "5.3.0"}});
    suite.initinfo()->halq()->add_packages(rpc::Array{rpc::Array{"lumotest", "1.2"}});
    job.tick();

    job.handler_section(suite, "setuphandlers", "setupHandler", "prepare_bed", "bed ready");

    // The clean routine.
    auto clean = std::make_unique<Clean>();
    // Unlike the other records, this one is given no parent and joins the suite only after it has
    // stopped. Everything must be set before set_element, because the move leaves this pointer
    // empty.
    clean->start();
    clean->initinfo()->set_args({{"script", "clean.py"}, {"pargs", "--all"}, {"clienthost", "h1"}});
    clean->element("runinfo")->set_args({{"diag", "3 files removed"}});
    clean->element("result")->set_args({{"value", "passed"}});
    job.tick();
    clean->stop();
    suite.set_element("clean", std::move(clean));

    job.handler_section(suite, "prerunhandlers", "prerunHandler", "check_links");

    // The batch run with two test scripts.
    BatchRun& br = *suite.batchrun();
    // From start() here to br.stop() the clock ticks eleven times, so the batch run lasts eleven
    // seconds.
    br.set_parent(&suite);
    br.start();
    job.tick();

    TestScript* s1 = job.script(br, "task-1", "alpha.py");
    auto rec = std::make_unique<TestScriptLumoHandler>();
    rec->set_args({{"name", "collect_logs"}, {"type", "section"}, {"criteria", "fail"}});
    s1->initinfo()->append("lumohandlers", std::move(rec));
    job.handler_section(*s1, "pretesthandlers", "pretestHandler", "power_on");

    TrialPart* cs = s1->add_trialpart({{"sectionid", "commonSetup"}, {"clienthost", "h1"}, {"pid", "100"}});
    cs->set_parent(s1);
    cs->start();
    // The shared subsection opens and closes inside commonSetup with one tick between, so both
    // last one second. The inner record is stopped before its holder, as in the nested records
    // further down.
    SharedSubPart* sub = cs->add_sharedsubpart({{"name", "load_config"}});
    sub->set_parent(cs);
    sub->start();
    sub->element_as<Result>("result")->set_args({{"value", "passed"}});
    job.tick();
    sub->stop();
    cs->element_as<Result>("result")->set_args({{"value", "passed"}});
    cs->stop();

    TrialVerdict* tc1 = s1->add_testcase({{"tcid", "tc1"}, {"name", "login"}, {"logfilepath", "/logs/alpha.py.log"}});
    tc1->set_parent(s1);
    tc1->start();
    job.handler_section(*tc1, "pretestcasehandlers", "pretestcaseHandler", "reset_dut");
    // A section of a testcase, as commonSetup is one of a script: both come from add_trialpart,
    // told apart by their holder and sectionid.
    TrialPart* setup = tc1->add_trialpart({{"sectionid", "setup"}});
    setup->set_parent(tc1);
    setup->start();
    TrialStride* step = setup->add_trialstride({{"id", "s1"}, {"index", "1"}, {"name", "connect"}});
    step->set_parent(setup);
    step->start();
    step->element_as<Result>("result")->set_args({{"value", "passed"}});
    job.tick();
    step->stop();
    // Runs after the step has stopped but before its section does. Its tick therefore counts for
    // the section alone: the step lasts one second, the section two.
    job.lumo_handler(*setup, "dump_state", "fail");
    // The section is marked failed although its only step passed. Results are set by hand at each
    // level here, none worked out from the level below.
    setup->element_as<Result>("result")->set_args({{"value", "failed"}});
    setup->stop();

    SubTrialVerdict* st = tc1->add_subtest({{"subtcid", "st1"}, {"name", "wrong password"}});
    st->set_parent(tc1);
    st->start();
    TrialPart* body = st->add_trialpart({{"sectionid", "section"}, {"name", "attempt"}});
    body->set_parent(st);
    body->start();
    body->element_as<Result>("result")->set_args({{"value", "passed"}});
    job.tick();
    body->stop();
    st->result()->set_args({{"value", "passed"}});
    st->stop();

    // The abort is sent as a plain struct among the arguments of a testcase that is still running,
    // together with an own field and a comment.
    tc1->set_args({{"abort", rpc::Struct{{"condition", "link down"}, {"abortfile", "/tmp/abort"}}},
                   {"ownField", rpc::Struct{{"name", "firmware"}, {"value", "7.1"}}},
                   {"comment", "aborted on link loss"}});
    job.handler_section(*tc1, "trialverdicthandlers", "trialverdictHandler", "triage");
    tc1->result()->set_args({{"value", "aborted"}});
    job.handler_section(*tc1, "posttestcasehandlers", "posttestcaseHandler", "power_cycle");
    tc1->stop();
    // The test counts the verdict twice, once for the script and once for the whole job. The
    // suite's summary thus ends with one aborted and one passed, each script's with one verdict.
    s1->summary()->count("aborted");
    suite.summary()->count("aborted");
    job.handler_section(*s1, "posttesthandlers", "posttestHandler", "power_off");
    s1->stop();

    TestScript* s2 = job.script(br, "task-2", "beta.py");
    // No name is given here, in contrast to tc1, so the document also shows a testcase known by
    // its id and log path alone.
    TrialVerdict* tc2 = s2->add_testcase({{"tcid", "tc2"}, {"logfilepath", "/logs/beta.py.log"}});
    tc2->set_parent(s2);
    tc2->start();
    tc2->result()->set_args({{"value", "passed"}});
    job.tick();
    tc2->stop();
    s2->summary()->count("passed");
    suite.summary()->count("passed");
    // Here the abort is a ready-made element put in place with set_element, the other route beside
    // the struct passed to tc1.
    s2->set_element("abort", std::make_unique<ScriptHalt>("/tmp/beta.abort"));
    s2->stop();

    br.element_as<Result>("result")->set_args({{"value", "aborted"}});
    br.stop();

    job.handler_section(suite, "postrunhandlers", "postrunHandler", "archive");
    // Built by hand because handler_section appends to a list, while the report handler is a
    // single element of the suite.
    auto report = std::make_unique<InfraHandlerSection>("reportHandler", "mail");
    report->start();
    job.tick();
    report->stop();
    suite.set_element("reporthandler", std::move(report));

    suite.set_args({{"abort", rpc::Struct{{"time", "2017-03-04 05:07:00"}, {"type", "15"}}},
                    {"inboxFiles", rpc::Array{"/aMail/Attachment/"}},
                    {"archivefile", "/archive/nightly.zip"}});
    suite.kalvo()->set_args({{"dnsname", "results-db"},
                             {"post", rpc::Struct{{"status", "ok"}, {"cmd", "import"}}},
                             {"attributes", rpc::Array{rpc::Struct{{"name", "lab"}, {"value", "b2"}}}}});
    job.tick();
    // The eighteenth tick has just passed: the suite started at 05:06:07.25 and stops at
    // 05:06:25.25.
    suite.stop();

    // The document text, compared with the reviewed copy beside this test.
    const std::string text = pretty_xml(root.generate_dom()->first_child());
    // SUITE_FIXTURE_DIR is a string literal supplied by the build. The assertion after this line
    // stops the test when the file is missing or empty, before a long and useless text difference
    // is printed.
    const std::string expected = read_text(std::string(SUITE_FIXTURE_DIR) + "/whole_tree.xml");
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(text, expected);
}
