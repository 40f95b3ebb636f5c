// The common base of the testcase and subtest records: init and run
// information, sections, result, handler sections and records, times, and
// extra attributes for the results database.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lumoreport/toplevel/lumoreportelement.h"
#include "lumoreport/toplevel/siblingindex.h"

namespace halq::lumoreport {

class InitInfo;
class Result;
class RunInfo;
class TrialPart;

class BaseTrialVerdict : public LumoReportElement {
public:
    LUMO_ELEMENT(BaseTrialVerdict, "halq.lumoreport.testscript.basetrialverdict")

    // Fields, in this order: starttime, initinfo, runinfo, setup nil, test nil,
    // sections [], cleanup nil, result, trialverdicthandlers [], stoptime,
    // runtime nil, lumohandlers [], pause nil, kalvoextra nil, extra {}.
    BaseTrialVerdict();

    // Stores each value upper-cased (full Unicode mapping) under its name as
    // sent; kalvoextra becomes a dictionary at the first call. Every value
    // must be a text: otherwise nothing is stored and TypeError is raised.
    void set_kalvoextra(const rpc::Struct& values);

    // The log window lives on initinfo.logfile and is measured only when the
    // logging mode is SingleFile. A file that cannot be measured gives begin 0
    // at the start and counts as -1 at the stop.
    void start_logfile(const std::string& filepath) override;
    void stop_logfile() override;

    // The whole request goes to the init and run information; result goes to
    // the result; scriptname names the script record of the parent's init
    // information (kept until the record is linked when it has no parent
    // yet); extra replaces the dictionary. 23 optional rules; nothing changes
    // unless the whole request applies.
    void set_args(const rpc::Struct& kw) override { apply_args(kw, true); }

    // The first section whose current name equals id; nullptr when none.
    TrialPart* get_trialpart(const rpc::Value& id) const;
    bool is_last_trialpart_closed() const;
    // A section from its start request (sectionid mandatory), appended to
    // sections. A refused request adds nothing.
    TrialPart* add_trialpart(const rpc::Struct& kw);
    // Traced. trialverdictHandler searches trialverdicthandlers by name; any
    // other tag gives nullptr.
    LumoReportElement* get_infrahandler(const rpc::Value& tag, const rpc::Value& name) const;

    // A scriptname received while the record had no parent; the holder that
    // links the record applies it to its own script record.
    std::optional<rpc::Value> take_pending_scriptname();
    // Applies a pending scriptname through the current parent, if any.
    void apply_pending_scriptname();

    InitInfo* initinfo() const;
    RunInfo* runinfo() const;
    Result* result() const;
    // The id this record was created with (initinfo.id.attrs["name"]).
    rpc::Value id_name() const;
    // How records of class T are told apart among their siblings: by id_name().
    template <class T>
    static const SiblingKey& id_key() {
        static const SiblingKey key = SiblingKey::of<T>({"initinfo", "id", "attrs"}, "name");
        return key;
    }

protected:
    // The handler list a tag selects; nullptr for a tag this record does not hold.
    virtual const char* infrahandler_list(std::string_view tag) const;
    // Text of "<Label>(id=<id name>)".
    std::string id_repr(std::string_view label) const;
    // name, description, path, module of testcases and subtests.
    std::optional<rpc::Value> record_property(std::string_view name) const;
    // set_args. rehearse false is for a record being built, which a refused
    // request discards whole: its parts then take the values directly,
    // checked in the same order, without first trying them on scratch copies.
    void apply_args(const rpc::Struct& kw, bool rehearse);

    // The lookups of the record's lists by id or name.
    SiblingIndex siblings_;

private:
    void name_parent_script(LumoReportElement& parent, const rpc::Value& scriptname);
    // Rare: kept out of line so that every record does not carry it.
    std::unique_ptr<rpc::Value> pending_scriptname_;
};

}  // namespace halq::lumoreport
