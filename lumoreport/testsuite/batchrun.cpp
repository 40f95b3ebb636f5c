/*
 * Sets up the record of a job's execution phase and collects its test scripts in the order they
 * are added. The last script in the list alone decides whether the run counts as closed.
 */
#include "lumoreport/testsuite/batchrun.h"

#include "lumoreport/runinfo/runinfo.h"
#include "lumoreport/testscript/result.h"
#include "lumoreport/utils/utils.h"

namespace halq::lumoreport {

BatchRun::BatchRun() {
    set_value("tag", "batchrun");
    const rpc::DateTime start_at = now();
    set_value("starttime", start_at);
    set("testscripts", ElementList{});
    // A second clock reading gives a new record a stop time and a runtime that agree with its
    // start time, so none of the three is ever blank.
    const rpc::DateTime stop_at = now();
    set_value("stoptime", stop_at);
    set_value("runtime", rpc::Duration(stop_at.t - start_at.t));
    set_element("result", std::make_unique<Result>());
    set_element("runinfo", std::make_unique<RunInfo>());
}

const std::vector<std::string>* BatchRun::class_children() const {
    static const std::vector<std::string> children{"starttime", "runinfo",  "testscripts",
                                                   "result",    "stoptime", "runtime"};
    return &children;
}

LumoReportElement* BatchRun::add_testscript(ElementPtr ts, const rpc::Value& taskid) {
    // Ownership moves into the list; raw stays usable for the call below and as the result.
    LumoReportElement* raw = append("testscripts", std::move(ts));
    // Any text with characters counts as a task id; nil and "" do not.
    if (raw && taskid.truthy()) raw->set_args(rpc::Struct{{"taskid", taskid}});
    return raw;
}

bool BatchRun::is_last_testscript_closed() const {
    const ElementList& scripts = list("testscripts");
    if (scripts.empty()) return true;
    // A null last entry counts as not closed.
    return scripts.back() && scripts.back()->isstopped();
}

}  // namespace halq::lumoreport
