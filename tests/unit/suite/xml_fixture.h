// What an element writes, as document text, and a clock the tests set.
#pragma once

#include <pugixml.hpp>

#include <string>

#include "lumoreport/toplevel/lumoreportelement.h"
#include "lumoreport/toplevel/xmltext.h"
#include "lumoreport/utils/utils.h"

namespace suitetest {

// The element's subtree as pretty-printed text, without the declaration.
inline std::string xml_of(const halq::lumoreport::LumoReportElement& e) {
    pugi::xml_document doc;
    e.generate_dom(doc);
    std::string out = halq::lumoreport::pretty_xml(doc);
    const std::string head = "<?xml version=\"1.0\" ?>\n";
    return out.rfind(head, 0) == 0 ? out.substr(head.size()) : out;
}

// Every reading of the clock gives t until the test changes it.
struct FixedClock {
    rpc::DateTime t = rpc::make_datetime(2017, 3, 4, 5, 6, 7, 250000);
    FixedClock() {
        halq::lumoreport::set_clock([this] { return t; });
    }
    ~FixedClock() { halq::lumoreport::set_clock({}); }
    FixedClock(const FixedClock&) = delete;
    FixedClock& operator=(const FixedClock&) = delete;
};

}  // namespace suitetest
