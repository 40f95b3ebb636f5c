// Init information of the test suite: job name and id, submitter, image,
// testbed, release, hosts, the framework record and the report parameters.
#pragma once

#include "lumoreport/toplevel/lumoreportelement.h"

namespace halq::lumoreport {

class PlainSeq;
class CapBound;
class Vigil;

// The report switches of a job and its vigil parameter.
class ReportParams : public LumoReportElement {
public:
    LUMO_ELEMENT(ReportParams, "halq.lumoreport.tsinitinfo.params.report")
    // sort, outofrange, uniquesuites false; count_common_result_summary true;
    // a vigil with nothing set.
    ReportParams();
    // The four switches (booleans), type and reason (texts) and a vigil
    // struct (alignment, traceback). Checked before anything changes.
    void set_args(const rpc::Struct& kw) override;
    Vigil* vigil() const;
};

// The job's parameters: command line, rerun and unique-id switches, limits
// and report parameters.
class SuiteParams : public LumoReportElement {
public:
    LUMO_ELEMENT(SuiteParams, "halq.lumoreport.tsinitinfo.params")
    SuiteParams();
    // cli (text), rerun and uniquetid (booleans); errors and jobs (texts, the
    // limits) or a max struct; a report struct; vigil, type and reason go to
    // the report parameters. Checked before anything changes.
    void set_args(const rpc::Struct& kw) override;
    CapBound* max() const;
    ReportParams* report() const;
};

// The framework the job runs on: tree path, version and loaded packages.
class HalqTree : public LumoReportElement {
public:
    LUMO_ELEMENT(HalqTree, "halq.lumoreport.tsinitinfo.halqtree")
    HalqTree();
    // path and version (texts); packages as for add_packages.
    void set_args(const rpc::Struct& kw) override;
    // One HalqPackage per (name, version) pair, appended in order. nil adds
    // nothing; anything but a list of two-item lists is refused with
    // TypeError before any package is added.
    void add_packages(const rpc::Value& packages);
};

class SuiteInitInfo : public LumoReportElement {
public:
    LUMO_ELEMENT(SuiteInitInfo, "halq.lumoreport.tsinitinfo")
    SuiteInitInfo();
    // name, jobid, submitter, image, testbed, release are stored; host adds
    // one host; params goes to the report parameters. Other names are
    // ignored.
    void set_args(const rpc::Struct& kw) override;
    PlainSeq* hosts() const;
    SuiteParams* params() const;
    HalqTree* halq() const;
};

}  // namespace halq::lumoreport
