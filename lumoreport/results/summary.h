// The result tally of a test suite, test script or trial bundle: nine
// counters by result word, with the total and success rate of the result
// counter, written in two forms (the results-details <summary> element and the
// flat run of counters of the results-summary document).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "halq/results/results.h"
#include "lumoreport/toplevel/lumoreportelement.h"

namespace halq::lumoreport {

class Summary : public LumoReportElement, public halq::results::ResultCounter {
public:
    LUMO_ELEMENT(Summary, "halq.lumoreport.results.summary")
    // tag "summary", every counter 0.
    Summary();

    // Each of the nine counter names that is present replaces its counter with
    // the value as sent (a whole number, or a text holding one); other names
    // are ignored. Every value is checked first: nil, a float, list or struct,
    // a text that holds no whole number, or a number below 0 or beyond the
    // counters' range fails the whole call and changes no counter.
    void set_args(const rpc::Struct& kw) override;

    // Adds one to the counter of a result word; returns false for a word that
    // counts nothing. A counter holding a text counts on from its number.
    bool count(std::string_view word);

    // The counter as held: a whole number, or the text that set_args stored. Raises AttributeError for a name that is not a counter.
    rpc::Value counter_value(std::string_view name) const;
    // Every counter as held, in the order of ResultCounter::COUNTERS.
    rpc::Struct counters() const;

    // counters, "total" and "success_rate" read as fields.
    std::optional<rpc::Value> computed_field(std::string_view name) const override;

    // <summary><abort/><pass/>...<never_ran/><unknown/><total/><success_rate/></summary>
    void generate(XmlSink& out) const override;
    // aborted, passed, passx, failed, blocked, skipped, errored, unknown,
    // never_ran, total, success_rate directly under parent.
    void generate_resultsonly_dom(pugi::xml_node parent) const;

private:
    static int index_of(std::string_view name);
    // What set_args stored when it was not a whole number; the numeric side of
    // the counter then holds the text's number, or 0.
    std::array<std::optional<rpc::Value>, 9> held_;
};

}  // namespace halq::lumoreport
