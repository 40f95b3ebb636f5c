// Pointer to one user-generated file to attach to the job's mail report.
#pragma once

#include "lumoreport/toplevel/lumoreportelement.h"

namespace halq::lumoreport {

class InboxFile : public LumoReportElement {
public:
    LUMO_ELEMENT(InboxFile, "halq.lumoreport.testsuite.inboxfile")
    // location is "" until the holder assigns it.
    InboxFile();
    // One element whose text is the location's plain text form.
    void generate(XmlSink& out) const override;
};

}  // namespace halq::lumoreport
