/*
 * Builds the report's root element and writes it, with its namespace attributes and test suite, to
 * a sink or into a new pugixml document. The constructor fills the fields that write_document
 * later reads, and generate_dom runs that same writer over a DomSink.
 */
#include "lumoreport/toplevel/lumoreport_top.h"

#include <cstdlib>

#include "lumoreport/testsuite/testsuite.h"

namespace halq::lumoreport {

// A variable set to empty text counts as unset.
std::string report_namespace_uri() {
    const char* host = std::getenv("LUMOREPORT_NS_HOST");
    return std::string("http://") + (host && *host ? host : "lumoreport.invalid") + "/xml/schema/lumoreport";
}

LumoReport::LumoReport() {
    set_value("tag", "lumoreport");
    set_element("testsuite", std::make_unique<TestSuite>());
    const std::string ns = report_namespace_uri();
    set_value("NSMAP", rpc::Struct{{"xmlns", ns},
                                   {"xmlns:xsi", "http://www.w3.org/2001/XMLSchema-instance"},
                                   {"xmlns:schemaLocation", ns + ".xsd"}});
    set_value("_dom_root", rpc::Value());
}

TestSuite* LumoReport::testsuite() const { return element_as<TestSuite>("testsuite"); }

// find_field gives a writable slot of this element, so the swap happens in place. A null suite is
// accepted, and write_document then writes the root without one.
ElementPtr LumoReport::replace_testsuite(ElementPtr suite) {
    auto& slot = std::get<ElementPtr>(*find_field("testsuite"));
    ElementPtr old = std::move(slot);
    slot = std::move(suite);
    return old;
}

// nsmap is a named copy because value() returns a temporary, which the loop's references would
// outlive.
void LumoReport::write_document(XmlSink& out) const {
    out.open(get_tag().c_str());
    const rpc::Value nsmap = value("NSMAP");
    for (const auto& [k, v] : nsmap.as_struct()) out.attribute(k.c_str(), v.as_string().c_str());
    if (LumoReportElement* suite = element("testsuite")) suite->generate(out);
    out.close();
}

// dom_root_ is assigned only after write_document returns, so an exception leaves get_dom() on the
// earlier document.
std::shared_ptr<pugi::xml_document> LumoReport::generate_dom() {
    auto doc = std::make_shared<pugi::xml_document>();
    DomSink sink(*doc);
    write_document(sink);
    dom_root_ = doc;
    return doc;
}

}  // namespace halq::lumoreport
