/*
 * Lays out the fixed fields of a record that groups subtests, with a separate child element for
 * its id data. The constructors give the fields their starting values, and the two accessors
 * return the summary and id elements typed.
 */
#include "lumoreport/testscript/trialbundle.h"

#include "lumoreport/initinfo/initinfo.h"
#include "lumoreport/results/summary.h"
#include "lumoreport/runinfo/runinfo.h"
#include "lumoreport/utils/utils.h"

namespace halq::lumoreport {

TrialBundleId::TrialBundleId() {
    set_value("tag", "id");
    set_value("name", "");
    // These exist as nil from the start, whereas name starts as empty text.
    for (const char* key : {"tcr", "kalvo", "testplan", "md5"}) set_value(key, rpc::Value());
}

TrialBundle::TrialBundle() {
    set_value("tag", "multitest");
    set_value("starttime", now());
    // A bundle has a stop time close to its start from the outset, so a filled stoptime does not
    // show that the run has ended.
    set_value("stoptime", now());
    set_value("runtime", "");
    set_element("trialbundleid", std::make_unique<TrialBundleId>());
    set_element("initinfo", std::make_unique<InitInfo>());
    set_element("runinfo", std::make_unique<RunInfo>());
    // Nil placeholders; subtests is the one field created as a list, ready for appending.
    set_value("setup", rpc::Value());
    set_value("test", rpc::Value());
    set_value("sections", rpc::Value());
    set("subtests", ElementList{});
    set_value("cleanup", rpc::Value());
    set_value("result", "");
    set_element("summary", std::make_unique<Summary>());
    set_value("lumohandlers", rpc::Value());
    set_value("pause", rpc::Value());
}

const std::vector<std::string>* TrialBundle::class_children() const {
    static const std::vector<std::string> children{
        "starttime", "trialbundleid", "initinfo", "runinfo", "setup",   "test",         "sections", "subtests",
        "cleanup",   "result",        "stoptime", "runtime", "summary", "lumohandlers", "pause"};
    return &children;
}

Summary* TrialBundle::summary() const { return element_as<Summary>("summary"); }
TrialBundleId* TrialBundle::trialbundleid() const { return element_as<TrialBundleId>("trialbundleid"); }

}  // namespace halq::lumoreport
