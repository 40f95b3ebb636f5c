/*
 * Writes its location as the text of a single element; an empty location still gives the element,
 * opened and closed without text.
 */
#include "lumoreport/testsuite/inboxfile.h"

#include "rpc/pyfmt.h"

namespace halq::lumoreport {

InboxFile::InboxFile() {
    set_value("tag", "inboxFile");
    set_value("location", "");
}

void InboxFile::generate(XmlSink& out) const {
    out.open(get_tag().c_str());
    const std::string text = rpc::plain(value("location"));
    if (!text.empty()) out.text(text.c_str());
    out.close();
}

}  // namespace halq::lumoreport
