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
    // and the test suite's subtree (its document_element()). The caller owns
    // it: the root does not keep it alive, so a large job's tree is freed as
    // soon as the report has been written. On failure the previous tree stays
    // the last one.
    using LumoReportElement::generate_dom;
    std::shared_ptr<pugi::xml_document> generate_dom();
    // Writes the document's element ("lumoreport" and all below it, as
    // generate_dom builds it) to out.
    void write_document(XmlSink& out) const;
    // The document the last successful generate_dom built while someone still
    // holds it; null before the first and once it has been let go.
    std::shared_ptr<pugi::xml_document> get_dom() const { return dom_root_.lock(); }

    // Writes no fields of its own through the generic writer.
    const std::vector<std::string>* class_children() const override {
        static const std::vector<std::string> none;
        return &none;
    }

private:
    std::weak_ptr<pugi::xml_document> dom_root_;
};

}  // namespace halq::lumoreport
