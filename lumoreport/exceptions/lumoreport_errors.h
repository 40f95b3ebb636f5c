// Faults the report server raises to its clients. Each class has its own fault
// code (100 to 111), found by class name in LumoReportFaultCodes; a client
// receives exactly that code and the fault string (the message).
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "halq/datastructures/attrdict.h"
#include "rpc/errors.h"
#include "rpc/value.h"

namespace halq::lumoreport {

// Fault code -> class name, codes 100 to 111.
extern const std::map<int, std::string> LumoReportFaults;
// Class name -> fault code, the inverse of LumoReportFaults.
extern const halq::datastructures::AttrDict LumoReportFaultCodes;

class LumoReportError : public rpc::Fault {
public:
    // A fault string of nil (the default) reads as "None" in the text form.
    LumoReportError();
    explicit LumoReportError(std::string faultString);

    int faultCode() const { return code(); }
    // The fault string; empty when it is nil.
    const std::string& faultString() const { return text(); }
    bool fault_string_is_nil() const { return nil_; }
    // The fault string as a quoted literal, or "None".
    std::string text_form() const override;
    // Bare name of the most derived class.
    virtual std::string class_name() const { return "LumoReportError"; }

protected:
    // The code comes from LumoReportFaultCodes under class_name; a name
    // without an entry raises rpc::KeyError instead of building the fault.
    LumoReportError(std::string_view class_name, std::string fault_string);

private:
    bool nil_ = false;
};

// In the subclasses an empty message counts as left out and the default
// message is built from the other arguments; their values enter in plain
// text form (texts bare, numbers in decimal, nil as None).
#define HALQ_LUMOREPORT_FAULT_CLASS(Name)                                 \
    static constexpr const char* kName = #Name;                           \
    std::string message;                                                  \
    std::string class_name() const override { return kName; }

class TestscriptNotFound : public LumoReportError {
public:
    HALQ_LUMOREPORT_FAULT_CLASS(TestscriptNotFound)
    explicit TestscriptNotFound(std::string message = {});
};

class TestcaseNotFound : public LumoReportError {
public:
    HALQ_LUMOREPORT_FAULT_CLASS(TestcaseNotFound)
    explicit TestcaseNotFound(rpc::Value tcid = 0, std::string message = {});
};

class SubTestNotFound : public LumoReportError {
public:
    HALQ_LUMOREPORT_FAULT_CLASS(SubTestNotFound)
    explicit SubTestNotFound(rpc::Value subtcid = 0, std::string message = {});
};

class InvalidOptionError : public LumoReportError {
public:
    HALQ_LUMOREPORT_FAULT_CLASS(InvalidOptionError)
    explicit InvalidOptionError(std::string message = {});
};

class UnknownParentPIDError : public LumoReportError {
public:
    HALQ_LUMOREPORT_FAULT_CLASS(UnknownParentPIDError)
    explicit UnknownParentPIDError(rpc::Value pid = 0, rpc::Value ppid = 0, rpc::Value host = {},
                                   std::string message = {});
};

class UnknownParentClientError : public LumoReportError {
public:
    HALQ_LUMOREPORT_FAULT_CLASS(UnknownParentClientError)
    explicit UnknownParentClientError(rpc::Value host = {}, rpc::Value pid = 0,
                                      rpc::Value parenthost = {}, rpc::Value parentpid = 0,
                                      std::string message = {});
};

class UnknownPIDError : public LumoReportError {
public:
    HALQ_LUMOREPORT_FAULT_CLASS(UnknownPIDError)
    explicit UnknownPIDError(rpc::Value pid = 0, std::string message = {});
};

class UnknownClientError : public LumoReportError {
public:
    HALQ_LUMOREPORT_FAULT_CLASS(UnknownClientError)
    explicit UnknownClientError(rpc::Value host = {}, rpc::Value pid = 0, std::string message = {});
};

class NoConnectionError : public LumoReportError {
public:
    HALQ_LUMOREPORT_FAULT_CLASS(NoConnectionError)
    explicit NoConnectionError(rpc::Value port = 0, rpc::Value client_pid = 0,
                               std::string message = {});
};

class ServerNotStarted : public LumoReportError {
public:
    HALQ_LUMOREPORT_FAULT_CLASS(ServerNotStarted)
    explicit ServerNotStarted(std::string message = {});
};

class InvalidOperationError : public LumoReportError {
public:
    HALQ_LUMOREPORT_FAULT_CLASS(InvalidOperationError)
    explicit InvalidOperationError(rpc::Value host = {}, rpc::Value pid = 0, rpc::Value msg = {},
                                   std::string message = {});
};

#undef HALQ_LUMOREPORT_FAULT_CLASS

}  // namespace halq::lumoreport
