// The execution phase of a job: its times, run information, result and every
// test script started in it, in start order.
#pragma once

#include "lumoreport/toplevel/lumoreportelement.h"
#include "rpc/value.h"

namespace halq::lumoreport {

class BatchRun : public LumoReportElement {
public:
    LUMO_ELEMENT(BatchRun, "halq.lumoreport.testsuite.batchrun")
    BatchRun();
    const std::vector<std::string>* class_children() const override;

    // Appends the script (the batch run owns it from now on); then, for a
    // non-empty text task id, calls script.set_args({taskid}). A failure of
    // that call reaches the caller with the script already listed. Returns
    // the script.
    LumoReportElement* add_testscript(ElementPtr ts, const rpc::Value& taskid = rpc::Value(""));
    // True for an empty list, else whether the last script is stopped.
    bool is_last_testscript_closed() const;
    const ElementList& testscripts() const { return list("testscripts"); }
};

}  // namespace halq::lumoreport
