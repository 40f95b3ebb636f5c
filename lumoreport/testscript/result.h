// The result of one piece of test work: a result word and the mode in which it
// was determined ("auto" by the framework, "override" by a user).
#pragma once

#include <string>

#include "lumoreport/toplevel/lumoreportelement.h"

namespace halq::lumoreport {

class Result : public LumoReportElement {
public:
    LUMO_ELEMENT(Result, "halq.lumoreport.testscript.result")
    // tag "result", attrs {mode: "auto"}, value "".
    Result();
    // mode (optional text) and value (mandatory text); both stored unchanged.
    // A failed check changes nothing.
    void set_args(const rpc::Struct& kw) override;
    // Raises what set_args would for kw, changing nothing: set_args with
    // values that pass cannot fail.
    static void check_args(const rpc::Struct& kw);
    // <result mode="...">value</result>
    void generate(XmlSink& out) const override;

    // The stored value as text ("" while unset, "None" for a nil value).
    std::string value_text() const;
    std::string mode() const;
};

}  // namespace halq::lumoreport
