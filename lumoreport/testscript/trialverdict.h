// The testcase record: a testcase of a test script with its subtests and the
// handler sections run before it, for its result and after it.
#pragma once

#include "lumoreport/testscript/basetrialverdict.h"

namespace halq::lumoreport {

class SubTrialVerdict;

class TrialVerdict : public BaseTrialVerdict {
public:
    LUMO_ELEMENT(TrialVerdict, "halq.lumoreport.testscript.trialverdict")
    // tag "testcase", pretestcasehandlers, subtests, posttestcasehandlers
    // (empty); initinfo.id: attrs name = tcid, idtypechoice "tc", idtypevalue =
    // tcid; then set_args(kw). A refused kw constructs nothing (it throws).
    explicit TrialVerdict(const rpc::Value& tcid, const rpc::Struct& kw = {});

    // A subtest from its start request (subtcid mandatory); the whole request,
    // subtcid included, goes to its set_args. It is neither linked nor
    // started. A refused request adds nothing.
    SubTrialVerdict* add_subtest(const rpc::Struct& kw);
    // The first subtest whose id equals id; nullptr when none.
    SubTrialVerdict* get_subtest(const rpc::Value& id) const { return get_subtest(SiblingId(id)); }
    SubTrialVerdict* get_subtest(const SiblingId& id) const;
    bool is_last_subtest_closed() const;

    const std::vector<std::string>* class_children() const override;
    // "Testcase(id=<id>)"
    std::string repr() const override;
    std::optional<rpc::Value> computed_field(std::string_view name) const override;

protected:
    // pretestcaseHandler, posttestcaseHandler and trialverdictHandler.
    const char* infrahandler_list(std::string_view tag) const override;
};

}  // namespace halq::lumoreport
