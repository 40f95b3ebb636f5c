// An ordered list of plain texts written as one element per text.
#pragma once

#include <string>
#include <vector>

#include "lumoreport/toplevel/lumoreportelement.h"

namespace halq::lumoreport {

class PlainSeq : public LumoReportElement {
public:
    LUMO_ELEMENT(PlainSeq, "halq.lumoreport.toplevel.plainseq")
    // Further named values are accepted and ignored.
    explicit PlainSeq(std::string tag, const rpc::Struct& kw = {});

    std::size_t length() const;
    void append(rpc::Value item);
    void extend(const rpc::Array& items);
    const rpc::Array& items() const;
    // Each item as one element named by the tag, directly under parent.
    void generate(XmlSink& out) const override;
};

}  // namespace halq::lumoreport
