// Pieces of the JUnit report that are useful on their own: the HTML summary
// block, the icon setting and the replacing file write.
#pragma once

#include <string>

#include "rpc/value.h"

namespace halq::lumoreport {

class Summary;

// The 24-line summary block of report.html (no line feed after the last
// line). The title is the suite's name, as a link to `link` when `linked`
// holds. Every inserted text is HTML-escaped, the link target is quoted, and
// a target that would run script (javascript:, vbscript:, data:) becomes "#".
std::string summary_block(const rpc::Value& link, bool linked, const rpc::Value& suite_name,
                          const Summary& results, const std::string& icon_url);

// The icon picture of the summary block: LUMO_REPORT_ICON_URL, else
// http://localhost/jenkins/reports.png.
std::string report_icon_url();

}  // namespace halq::lumoreport
