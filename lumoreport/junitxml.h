// A small JUnit XML writer: cases with their outcome, suites of cases, and
// the document text of a list of suites.
//
//   junit::TestCase c("001_boot", std::nullopt, 1.5, "out", "err");
//   c.add_failure_info("Test failed", "see the log");
//   std::string xml = junit::to_xml_string({junit::TestSuite("001_alpha", {c})});
//
// Layout: <testsuites> with the totals (tests, failures, errors, time), one
// <testsuite> per suite (name, tests, failures, errors, skipped, time), one <testcase> per case (name,
// classname when given, time in seconds with six decimals), then the case's
// <failure>, <error> or <skipped> element (message attribute, output as
// text), <system-out> and <system-err>. Characters that XML 1.0 cannot hold
// become U+FFFD, so any text gives a well-formed document.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halq::lumoreport::junit {

class TestCase {
public:
    enum class Outcome { None, Failure, Error, Skipped };

    TestCase(std::string name, std::optional<std::string> classname, double elapsed_sec, std::string stdout_text,
             std::string stderr_text);

    // Each records the case's one outcome; a later call replaces an earlier one.
    void add_failure_info(std::string message, std::string output);
    void add_error_info(std::string message, std::string output);
    void add_skipped_info(std::string message, std::string output);

    const std::string& name() const { return name_; }
    const std::optional<std::string>& classname() const { return classname_; }
    double elapsed_sec() const { return elapsed_sec_; }
    const std::string& stdout_text() const { return stdout_; }
    const std::string& stderr_text() const { return stderr_; }
    Outcome outcome() const { return outcome_; }
    const std::string& message() const { return message_; }
    const std::string& output() const { return output_; }

private:
    void set_outcome(Outcome o, std::string message, std::string output);

    std::string name_;
    std::optional<std::string> classname_;
    double elapsed_sec_;
    std::string stdout_, stderr_;
    Outcome outcome_ = Outcome::None;
    std::string message_, output_;
};

struct TestSuite {
    TestSuite(std::string name, std::vector<TestCase> cases) : name(std::move(name)), cases(std::move(cases)) {}
    std::string name;
    std::vector<TestCase> cases;
};

// The document text, declared with the encoding asked for. Only "UTF-8"
// (any letter case, with or without the hyphen) is offered; another
// encoding raises rpc::ValueError.
std::string to_xml_string(const std::vector<TestSuite>& suites, std::string_view encoding = "UTF-8");

// The text with every character XML 1.0 cannot hold (control characters
// other than tab, line feed and carriage return, U+FFFE, U+FFFF, malformed
// UTF-8) replaced by U+FFFD.
std::string xml_safe(std::string_view utf8);

}  // namespace halq::lumoreport::junit
