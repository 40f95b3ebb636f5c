/*
 * Builds the server's faults, taking each code from a lookup by class name and each text from a
 * supplied message or a default template. A subclass constructor has message_or settle the text,
 * then passes it with kName to the protected base constructor, where code_of finds the number. The
 * public message field is copied last from the finished fault string, so the two agree at
 * construction. The tables must be built before a fault is constructed.
 */
#include "lumoreport/exceptions/lumoreport_errors.h"

#include <utility>
#include <vector>

#include "rpc/pyfmt.h"

namespace halq::lumoreport {

// Both tables are built when the library loads: the code table first, then
// the name table from it (same translation unit, so in this order).
const std::map<int, std::string> LumoReportFaults = {
    {100, "LumoReportError"},       {101, "TestscriptNotFound"},
    {102, "TestcaseNotFound"},      {103, "SubTestNotFound"},
    {104, "InvalidOptionError"},    {105, "UnknownParentPIDError"},
    {106, "UnknownParentClientError"}, {107, "UnknownPIDError"},
    {108, "UnknownClientError"},    {109, "NoConnectionError"},
    {110, "ServerNotStarted"},      {111, "InvalidOperationError"},
};

// Inverts the code table by running the lambda once. A class added to the code table appears here
// without a second edit, and its name there must equal its kName for code_of to find it.
const halq::datastructures::AttrDict LumoReportFaultCodes = [] {
    std::vector<halq::datastructures::AttrDict::Item> pairs;
    for (const auto& [code, name] : LumoReportFaults) pairs.emplace_back(name, code);
    return halq::datastructures::AttrDict(pairs);
}();

namespace {

int code_of(std::string_view class_name) {
    return static_cast<int>(LumoReportFaultCodes[class_name].as_int());
}

// The given message when not empty, else the default with its values filled in.
std::string message_or(std::string message, std::string_view tmpl,
                       std::initializer_list<rpc::Value> values = {}) {
    // A supplied message wins outright: the values are neither rendered nor appended.
    if (!message.empty()) return message;
    std::vector<std::string> texts;
    for (const auto& v : values) texts.push_back(rpc::plain(v));
    return rpc::fill(tmpl, texts);
}

}  // namespace

// An omitted fault string and an explicitly empty one are both stored as empty text; nil_ alone
// tells them apart.
LumoReportError::LumoReportError() : rpc::Fault(code_of("LumoReportError"), ""), nil_(true) {}

LumoReportError::LumoReportError(std::string faultString)
    : rpc::Fault(code_of("LumoReportError"), std::move(faultString)) {}

// nil_ keeps its false initializer on this path, so a subclass fault takes the quoted branch of
// text_form.
LumoReportError::LumoReportError(std::string_view class_name, std::string fault_string)
    : rpc::Fault(code_of(class_name), std::move(fault_string)) {}

std::string LumoReportError::text_form() const { return nil_ ? "None" : rpc::Fault::text_form(); }

// The parameter has been moved from by the time the member is set, so the member copies
// faultString(), which is ready because bases are constructed before members. The other subclasses
// follow the same pattern.
TestscriptNotFound::TestscriptNotFound(std::string message)
    : LumoReportError(kName, message_or(std::move(message), "Test script not found")),
      message(faultString()) {}

// A lone argument is taken as the id, not the message: TestcaseNotFound(12) gives "Testcase with
// ID 12 not found".
TestcaseNotFound::TestcaseNotFound(rpc::Value tcid, std::string message)
    : LumoReportError(kName, message_or(std::move(message), "Testcase with ID %s not found", {tcid})),
      message(faultString()) {}

SubTestNotFound::SubTestNotFound(rpc::Value subtcid, std::string message)
    : LumoReportError(kName,
                      message_or(std::move(message), "Subtest with ID %s not found", {subtcid})),
      message(faultString()) {}

InvalidOptionError::InvalidOptionError(std::string message)
    : LumoReportError(kName,
                      message_or(std::move(message), "Invalid option for a certain field/element")),
      message(faultString()) {}

// The parent comes first in the text and both processes share host: pid 101 with ppid 100 on hostA
// starts "Client (host: hostA, pid: 100) parent of Client (host: hostA, pid: 101)".
UnknownParentPIDError::UnknownParentPIDError(rpc::Value pid, rpc::Value ppid, rpc::Value host,
                                             std::string message)
    : LumoReportError(kName, message_or(std::move(message),
                                        "Client (host: %s, pid: %s) parent of Client (host: %s, "
                                        "pid: %s) not registered with LumoReport ContextStack",
                                        {host, ppid, host, pid})),
      message(faultString()) {}

// The parent pair fills the first two placeholders although the constructor takes it second.
UnknownParentClientError::UnknownParentClientError(rpc::Value host, rpc::Value pid,
                                                   rpc::Value parenthost, rpc::Value parentpid,
                                                   std::string message)
    : LumoReportError(kName, message_or(std::move(message),
                                        "Client (host: %s, pid: %s) parent of Client (host: %s, "
                                        "pid: %s) not registered with the server (or has been "
                                        "terminated).",
                                        {parenthost, parentpid, host, pid})),
      message(faultString()) {}

UnknownPIDError::UnknownPIDError(rpc::Value pid, std::string message)
    : LumoReportError(
          kName, message_or(std::move(message),
                            "Could not find a registered client with pid=%s in LumoReport ContextStack",
                            {pid})),
      message(faultString()) {}

UnknownClientError::UnknownClientError(rpc::Value host, rpc::Value pid, std::string message)
    : LumoReportError(kName, message_or(std::move(message),
                                        "Client (host: %s, pid: %s) not registered with the server "
                                        "(or has been terminated).",
                                        {host, pid})),
      message(faultString()) {}

// The port is the first parameter but fills the last placeholder, after the client pid.
NoConnectionError::NoConnectionError(rpc::Value port, rpc::Value client_pid, std::string message)
    : LumoReportError(kName, message_or(std::move(message),
                                        "Client process %s is not connected to server localhost:%s",
                                        {client_pid, port})),
      message(faultString()) {}

ServerNotStarted::ServerNotStarted(std::string message)
    : LumoReportError(kName, message_or(std::move(message),
                                        "Server could not be started. LumoReport server will not be "
                                        "started")),
      message(faultString()) {}

// msg is only the detail ending the default text, while a non-empty message replaces that text
// entirely. Host hostA, pid 100 and msg busy give "In process 100 on hostA: busy".
InvalidOperationError::InvalidOperationError(rpc::Value host, rpc::Value pid, rpc::Value msg,
                                             std::string message)
    : LumoReportError(kName, message_or(std::move(message), "In process %s on %s: %s", {pid, host, msg})),
      message(faultString()) {}

}  // namespace halq::lumoreport
