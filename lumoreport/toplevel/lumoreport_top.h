// The root of the report tree and of the results-details document.
#pragma once

#include <memory>

#include "lumoreport/toplevel/lumoreportelement.h"

namespace halq::lumoreport {

class TestSuite;

// Host of the report namespace URI; one value for the whole system, read from
// the environment variable LUMOREPORT_NS_HOST, else "lumoreport.invalid".
std::string report_namespace_uri();

class LumoReport : public LumoReportElement {
public:
    LUMO_ELEMENT(LumoReport, "halq.lumoreport.toplevel.lumoreport_top")
    LumoReport();

    TestSuite* testsuite() const;
    // Replaces the test suite; the old one is handed back to the caller.
    ElementPtr replace_testsuite(ElementPtr suite);

    // Builds a new document: "lumoreport" with the three namespace attributes
    // and the test suite's subtree. On failure the previous tree stays.
    using LumoReportElement::generate_dom;
    pugi::xml_node generate_dom();
    // The node the last successful generate_dom built; empty before the first.
    pugi::xml_node get_dom() const;
    // The document that holds get_dom().
    std::shared_ptr<pugi::xml_document> get_document() const { return dom_root_; }

    std::vector<std::string> get_children() const override { return {}; }

private:
    std::shared_ptr<pugi::xml_document> dom_root_;
};

}  // namespace halq::lumoreport
