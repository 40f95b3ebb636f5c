/*
 * Checks the XML that a Result writes for its mode and value, and that a refused set_args leaves
 * both as they were.
 */
#include <gtest/gtest.h>

#include "lumoreport/exceptions/kitfaults.h"
#include "lumoreport/testscript/result.h"
#include "tests/unit/testscript/element_fixture.h"

using namespace halq::lumoreport;
using lumotest::xml_of;

TEST(Result, WrittenWithModeAndValue) {
    const struct {
        rpc::Struct kw;
        const char* xml;
    } cases[] = {
        {{}, "<result mode=\"auto\"/>\n"},
        {{{"value", "passed"}}, "<result mode=\"auto\">passed</result>\n"},
        {{{"mode", "override"}, {"value", "failed"}}, "<result mode=\"override\">failed</result>\n"},
        // Stored as sent: lower-casing is the result recording's business.
        {{{"value", "PASSED"}, {"clienthost", "h"}, {"pid", "1"}}, "<result mode=\"auto\">PASSED</result>\n"},
        {{{"value", "maybe"}}, "<result mode=\"auto\">maybe</result>\n"},
        {{{"mode", rpc::Value()}, {"value", rpc::Value()}}, "<result mode=\"None\">None</result>\n"},
    };
    for (const auto& c : cases) {
        Result r;
        // The first row skips the call, since arguments without a value are refused; it shows a
        // Result as constructed.
        if (!c.kw.empty()) r.set_args(c.kw);
        EXPECT_EQ(xml_of(r), c.xml);
    }
}

TEST(Result, RefusedValuesChangeNothing) {
    Result r;
    r.set_args({{"mode", "override"}, {"value", "passed"}});
    EXPECT_THROW(r.set_args({{"mode", "auto"}}), MissingArgError);
    // A value nested under "result" does not count as the value: it must stand at the top level.
    EXPECT_THROW(r.set_args({{"result", rpc::Struct{{"value", "x"}}}}), MissingArgError);
    // The mode is valid and the value is not, then the other way round: neither may be stored
    // before both are checked.
    EXPECT_THROW(r.set_args({{"mode", "auto"}, {"value", 3}}), TypeMismatchError);
    EXPECT_THROW(r.set_args({{"mode", 1}, {"value", "failed"}}), TypeMismatchError);
    EXPECT_EQ(r.mode(), "override");
    EXPECT_EQ(r.value_text(), "passed");
}
