// Helpers shared by the tests of the element base and of the result, section
// and step elements.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "lumoreport/toplevel/lumoreportelement.h"
#include "lumoreport/toplevel/xmltext.h"
#include "lumoreport/utils/utils.h"

namespace lumotest {

// The document text an element writes, without the declaration and with the
// indentation of the scratch root removed.
inline std::string xml_of(const halq::lumoreport::LumoReportElement& e) {
    pugi::xml_document doc;
    auto root = doc.append_child("root");
    e.generate_dom(root);
    std::string out = halq::lumoreport::pretty_xml(doc);
    const std::string head = "<?xml version=\"1.0\" ?>\n<root>\n";
    if (out.rfind(head, 0) != 0) return "";
    out = out.substr(head.size(), out.size() - head.size() - std::string("</root>\n").size());
    std::string dedented;
    std::size_t pos = 0;
    while (pos < out.size()) {
        auto nl = out.find('\n', pos);
        std::string line = out.substr(pos, nl - pos);
        dedented += line.substr(std::min<std::size_t>(2, line.size())) + "\n";
        pos = nl + 1;
    }
    return dedented;
}

// A fixed clock for the duration of a test.
struct FixedClock {
    rpc::DateTime t;
    FixedClock() : t(rpc::make_datetime(2017, 3, 4, 5, 6, 7)) {
        halq::lumoreport::set_clock([this] { return t; });
    }
    ~FixedClock() { halq::lumoreport::set_clock({}); }
};

// A scratch file that grows on request.
struct TempFile {
    std::string path;
    TempFile() {
        char tmpl[] = "/tmp/lumo_elem_XXXXXX";
        int fd = mkstemp(tmpl);
        close(fd);
        path = tmpl;
    }
    ~TempFile() { std::remove(path.c_str()); }
    void append(std::size_t n) {
        std::ofstream f(path, std::ios::app | std::ios::binary);
        f << std::string(n, 'x');
    }
};

// Text indented by n blanks on every line (for splicing one element's own
// text into its holder's expected text).
inline std::string indented(const std::string& text, std::size_t n) {
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto nl = text.find('\n', pos);
        out += std::string(n, ' ') + text.substr(pos, nl - pos + 1);
        pos = nl + 1;
    }
    return out;
}

// A handler-like record with a tag and a name, as the handler sections are.
class Named : public halq::lumoreport::LumoReportElement {
public:
    LUMO_ELEMENT(Named, "tests.named")
    Named(const char* tag, const char* name) {
        set_value("tag", tag);
        set_value("name", name);
    }
};

}  // namespace lumotest
