#include "lumoreport/testsuite/testsuite.h"

#include "lumoreport/tsinitinfo/tsinitinfo.h"

namespace halq::lumoreport {

TestSuite::TestSuite() {
    set_value("tag", "testsuite");
    set_element("initinfo", std::make_unique<SuiteInitInfo>());
    set_value("archivefile", rpc::Value());
    set_value("starttime", rpc::Value());
    set("setuphandlers", ElementList{});
    set("prerunhandlers", ElementList{});
    set("postrunhandlers", ElementList{});
    set_value("reporthandler", rpc::Value());
    set_value("clean", rpc::Value());
    set_value("stoptime", rpc::Value());
    set_value("runtime", rpc::Value());
}

SuiteInitInfo* TestSuite::initinfo() const { return element_as<SuiteInitInfo>("initinfo"); }

void TestSuite::set_args(const rpc::Struct& kw) {
    if (const rpc::Value* v = kw.find("archivefile")) set_value("archivefile", *v);
}

LumoReportElement* TestSuite::get_infrahandler(std::string_view tag, const rpc::Value& name) const {
    const char* list_name = tag == "setupHandler"    ? "setuphandlers"
                            : tag == "prerunHandler"  ? "prerunhandlers"
                            : tag == "postrunHandler" ? "postrunhandlers"
                                                      : nullptr;
    if (list_name) {
        for (const auto& h : list(list_name))
            if (h && h->has_field("name") && h->value("name") == name) return h.get();
        return nullptr;
    }
    if (tag == "reportHandler") {
        LumoReportElement* h = element("reporthandler");
        if (h && h->has_field("name") && h->value("name") == name) return h;
    }
    return nullptr;
}

}  // namespace halq::lumoreport
