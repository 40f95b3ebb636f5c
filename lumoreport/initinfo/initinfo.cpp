/*
 * Assembles the init information of a test from plain values and nested elements. The constructor
 * creates the id, xref, logfile and script elements, which set_args and the accessors rely on. A
 * request runs in two passes: nested structs are first tried on throwaway elements, then
 * everything is stored.
 */
#include "lumoreport/initinfo/initinfo.h"

#include "lumoreport/infra.h"
#include "lumoreport/initinfo/examinee.h"
#include "lumoreport/initinfo/id/id.h"
#include "lumoreport/initinfo/interface.h"
#include "lumoreport/testscriptinitinfo/script/script.h"
#include "rpc/errors.h"
#include "rpc/pyfmt.h"

namespace halq::lumoreport {


InitInfo::InitInfo() {
    set_value("tag", "initinfo");
    set_element("id", std::make_unique<Id>());
    set_value("name", "");
    set_value("description", "");
    set_element("xref", std::make_unique<XRef>());
    set_element("logfile", std::make_unique<LogFile>());
    set_element("script", std::make_unique<Script>());
    // These start as nil rather than empty text; platform, examinee and interface are not set here
    // at all.
    for (const char* key : {"pargs", "swversion", "hwversion", "fwversion", "tstversion"}) set_value(key, rpc::Value());
}

void InitInfo::set_args(const rpc::Struct& kw) {
    // The records it holds check their values on scratch copies first, so a
    // refused value changes nothing.
    if (const rpc::Value* v = kw.find("xref")) XRef().set_args(struct_arg(*v, "xref"));
    // The temporary throws on a bad value and is then discarded, before any field of this object
    // has been touched.
    if (const rpc::Value* v = kw.find("logfile")) LogFile().set_args(struct_arg(*v, "logfile"));
    if (const rpc::Value* v = kw.find("id")) Id().set_args(struct_arg(*v, "id"));
    set_given(kw, {"name", "description", "pargs", "swversion", "hwversion", "fwversion", "tstversion",
               "platform"});
    // The unit under test and the interface are kept as their own elements.
    if (const rpc::Value* v = kw.find("examinee")) set_element("examinee", std::make_unique<Examinee>(*v));
    // Built anew from the value instead of updated, as with the examinee, because neither class
    // has a set_args of its own.
    if (const rpc::Value* v = kw.find("interface")) set_element("interface", std::make_unique<Interface>(*v));
    // These structs have already passed on the scratch copies. The elements exist since
    // construction, so the pointer is used without a test.
    for (const char* key : {"xref", "logfile", "id"})
        if (const rpc::Value* v = kw.find(key)) element(key)->set_args(struct_arg(*v, key));
}

// This and the accessors below return pointers to elements that this object owns; callers must not
// delete them.
Id* InitInfo::id() const { return element_as<Id>("id"); }
LogFile* InitInfo::logfile() const { return element_as<LogFile>("logfile"); }
XRef* InitInfo::xref() const { return element_as<XRef>("xref"); }
Script* InitInfo::script() const { return element_as<Script>("script"); }

}  // namespace halq::lumoreport
