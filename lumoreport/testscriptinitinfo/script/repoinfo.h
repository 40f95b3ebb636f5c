// Source-control location of a test script: the root and the repository path
// of its checkout.
#pragma once

#include "lumoreport/toplevel/lumoreportelement.h"
#include "rpc/value.h"

namespace halq::lumoreport {

class RepoInfo : public LumoReportElement {
public:
    LUMO_ELEMENT(RepoInfo, "halq.lumoreport.testscriptinitinfo.script.repoinfo")
    // root, repository when present are stored unchecked; other names are ignored.
    explicit RepoInfo(const rpc::Struct& kw = {});
    // root, repository: optional texts, checked before anything is stored.
    void set_args(const rpc::Struct& kw) override;
};

}  // namespace halq::lumoreport
