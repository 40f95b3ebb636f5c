// The results-details document of the run.
#include <pugixml.hpp>

#include "lumoreport/lumorunner.h"
#include "lumoreport/toplevel/lumoreport_top.h"
#include "lumoreport/toplevel/xmltext.h"
#include "rpc/errors.h"

namespace halq::lumoreport {

std::shared_ptr<pugi::xml_document> LumoRunner::resultsdetails_document(const rpc::Value&) {
    return _lumoreport->generate_dom();
}

rpc::Value LumoRunner::generate_resultsdetails_dom(const rpc::Value& pid) {
    resultsdetails_document(pid);
    // The tree lives only in this process; it has no XML-RPC form.
    throw rpc::TypeError("cannot marshal <class 'xml.etree.ElementTree.Element'> objects");
}

rpc::Value LumoRunner::generate_resultsdetails(const rpc::Value& pid) {
    return pretty_xml(*resultsdetails_document(pid));
}

}  // namespace halq::lumoreport
