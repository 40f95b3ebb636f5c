#include "lumoreport/testsuite/inboxfile.h"

#include "rpc/pyfmt.h"

namespace halq::lumoreport {

InboxFile::InboxFile() {
    set_value("tag", "inboxFile");
    set_value("location", "");
}

void InboxFile::generate_dom(pugi::xml_node parent) const {
    pugi::xml_node node = parent.append_child(get_tag().c_str());
    const std::string text = rpc::plain(value("location"));
    if (!text.empty()) node.text().set(text.c_str());
}

}  // namespace halq::lumoreport
