// The client side of the report server, as a test process uses it: one
// object per process, connected once, then one method per server operation.
//
//   LumoClient client(port, "buildhost");          // or create_from_cli(argc, argv)
//   client.connect();                              // registers this process
//   client.start_testcase({{"tcid", "tc1"}, {"logfilepath", "/tmp/tc1.log"}});
//
// Every operation method takes the operation's named values and sends them as
// one request struct, with "clienthost" (this machine's node name) and "pid"
// (this process id as text) added. The answer comes back as it is (nil where
// the operation returns nothing); a server fault is thrown as rpc::Fault.
//
// A process started by another client process registers as that client's
// child, so that its requests reach the context its starter has open until it
// opens contexts of its own. The starter's process id is taken from the
// environment value LUMOCLIENT_PARENT_PID when it is set (a starting program
// sets it, so that a launcher program in between does not matter), else from
// the parent process; the starter is on the same host.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "rpc/client.h"
#include "rpc/value.h"

namespace halq::lumoreport {

class LumoClient {
public:
    // Name of the environment value that names the starter's process id.
    static constexpr const char* PARENT_PID_ENV = "LUMOCLIENT_PARENT_PID";

    // A client of the server on servername:port. Nothing is sent yet.
    // rpc::ValueError for a port outside 1..65535 or an empty server name.
    LumoClient(std::int64_t port, std::string servername);

    // A client made from a command line: the port from --port, the server's
    // host name from --servername; every other argument is ignored. args holds
    // the arguments after the program name. rpc::ValueError when either
    // option is missing or the port is not a number in 1..65535.
    static LumoClient create_from_cli(const std::vector<std::string>& args);
    static LumoClient create_from_cli(int argc, const char* const* argv);

    // Registers this process with the server (register_client), below its
    // starter's client. Call once, before any other request.
    void connect();

    // Calls a server operation that takes one request struct: sends kwargs
    // with clienthost and pid added (they replace values of the same names).
    rpc::Value call(const std::string& operation, rpc::Struct kwargs = {});

    // The operations that take no request struct.
    rpc::Value test_connection();
    rpc::Value register_client(const std::string& parenthost, const std::string& parentpid);
    // Closes every open context of this client and the clients below it.
    rpc::Value stop_client();

#define LUMOCLIENT_OP(name) \
    rpc::Value name(rpc::Struct kwargs = {}) { return call(#name, std::move(kwargs)); }
    // Test hierarchy events.
    LUMOCLIENT_OP(start_testsuite)
    LUMOCLIENT_OP(stop_testsuite)
    LUMOCLIENT_OP(start_batchrun)
    LUMOCLIENT_OP(stop_batchrun)
    LUMOCLIENT_OP(start_testscript)
    LUMOCLIENT_OP(stop_testscript)
    LUMOCLIENT_OP(start_testcase)
    LUMOCLIENT_OP(stop_testcase)
    LUMOCLIENT_OP(start_subtest)
    LUMOCLIENT_OP(stop_subtest)
    LUMOCLIENT_OP(start_trialpart)
    LUMOCLIENT_OP(stop_trialpart)
    LUMOCLIENT_OP(start_trialstride)
    LUMOCLIENT_OP(stop_trialstride)
    LUMOCLIENT_OP(start_commonsetup)
    LUMOCLIENT_OP(stop_commonsetup)
    LUMOCLIENT_OP(start_commonverify)
    LUMOCLIENT_OP(stop_commonverify)
    LUMOCLIENT_OP(start_commonmodify)
    LUMOCLIENT_OP(stop_commonmodify)
    LUMOCLIENT_OP(start_commoncleanup)
    LUMOCLIENT_OP(stop_commoncleanup)
    LUMOCLIENT_OP(start_sharedsubpart)
    LUMOCLIENT_OP(stop_sharedsubpart)
    LUMOCLIENT_OP(start_clean)
    LUMOCLIENT_OP(stop_clean)
    // Handler sections and framework handlers.
    LUMOCLIENT_OP(start_setuphandler)
    LUMOCLIENT_OP(stop_setuphandler)
    LUMOCLIENT_OP(start_prerunhandler)
    LUMOCLIENT_OP(stop_prerunhandler)
    LUMOCLIENT_OP(start_postrunhandler)
    LUMOCLIENT_OP(stop_postrunhandler)
    LUMOCLIENT_OP(start_reporthandler)
    LUMOCLIENT_OP(stop_reporthandler)
    LUMOCLIENT_OP(start_pretesthandler)
    LUMOCLIENT_OP(stop_pretesthandler)
    LUMOCLIENT_OP(start_posttesthandler)
    LUMOCLIENT_OP(stop_posttesthandler)
    LUMOCLIENT_OP(start_pretestcasehandler)
    LUMOCLIENT_OP(stop_pretestcasehandler)
    LUMOCLIENT_OP(start_posttestcasehandler)
    LUMOCLIENT_OP(stop_posttestcasehandler)
    LUMOCLIENT_OP(start_trialverdicthandler)
    LUMOCLIENT_OP(stop_trialverdicthandler)
    LUMOCLIENT_OP(add_testscript_lumohandler)
    LUMOCLIENT_OP(start_lumohandler)
    LUMOCLIENT_OP(stop_lumohandler)
    // Results and context setters.
    LUMOCLIENT_OP(set_result)
    LUMOCLIENT_OP(set_attribute)
    LUMOCLIENT_OP(set_sectiontype)
    LUMOCLIENT_OP(set_runinfo)
    LUMOCLIENT_OP(set_initinfo)
    LUMOCLIENT_OP(set_ancestor_initinfo)
    LUMOCLIENT_OP(set_halq)
    LUMOCLIENT_OP(add_halq_packages)
    LUMOCLIENT_OP(set_summary)
    LUMOCLIENT_OP(add_checkpoint)
    LUMOCLIENT_OP(add_ownfield)
    // Registry, abort and pause, result queries.
    LUMOCLIENT_OP(stop_open_contexts)
    LUMOCLIENT_OP(print_client_tree)
    LUMOCLIENT_OP(get_stack_size)
    LUMOCLIENT_OP(abort)
    LUMOCLIENT_OP(abort_testsuite)
    LUMOCLIENT_OP(pause)
    LUMOCLIENT_OP(unpause)
    LUMOCLIENT_OP(log_file_contains)
    LUMOCLIENT_OP(get_tc_result)
    LUMOCLIENT_OP(get_subtc_result)
    LUMOCLIENT_OP(get_results)
    LUMOCLIENT_OP(get_testsuite_info)
    // Strictness and run options.
    LUMOCLIENT_OP(set_mode)
    LUMOCLIENT_OP(set_max)
    LUMOCLIENT_OP(enable_rerun)
    LUMOCLIENT_OP(disable_rerun)
    LUMOCLIENT_OP(enable_uniquetid)
    LUMOCLIENT_OP(disable_uniquetid)
    LUMOCLIENT_OP(enable_sort)
    LUMOCLIENT_OP(disable_sort)
    LUMOCLIENT_OP(enable_outofrange)
    LUMOCLIENT_OP(disable_outofrange)
    LUMOCLIENT_OP(enable_uniquesuites)
    LUMOCLIENT_OP(disable_uniquesuites)
    LUMOCLIENT_OP(enable_alignment)
    LUMOCLIENT_OP(disable_alignment)
    LUMOCLIENT_OP(enable_traceback)
    LUMOCLIENT_OP(disable_traceback)
    LUMOCLIENT_OP(disable_count_common_result_summary)
    // Summaries, reports and result files.
    LUMOCLIENT_OP(get_summary)
    LUMOCLIENT_OP(get_summary_detail)
    LUMOCLIENT_OP(get_summary_test)
    LUMOCLIENT_OP(get_rerun_info)
    LUMOCLIENT_OP(generate_script_report)
    LUMOCLIENT_OP(generate_diagnostics_report)
    LUMOCLIENT_OP(generate_resultsdetails)
    LUMOCLIENT_OP(generate_resultssummary)
    LUMOCLIENT_OP(generate_xml_reports)
    LUMOCLIENT_OP(generate_html_logs)
    LUMOCLIENT_OP(generate_xunit)
    // Results-database output (published only where its record library loads).
    LUMOCLIENT_OP(set_kalvo)
    LUMOCLIENT_OP(set_kalvoextra)
    LUMOCLIENT_OP(generate_kalvo_report)
    LUMOCLIENT_OP(generate_kalvo_results)
    LUMOCLIENT_OP(get_kalvo_resultrecord)
#undef LUMOCLIENT_OP

    // This process's identity as the server knows it.
    const std::string& clienthost() const { return clienthost_; }
    const std::string& pid() const { return pid_; }
    // The starter's client (host, process id) that connect() registers below.
    const std::string& parenthost() const { return parenthost_; }
    const std::string& parentpid() const { return parentpid_; }

    // The port and host name the client was made with; a program hands them
    // on to the program it starts.
    const std::int64_t _serverport;
    const std::string _servername;

private:
    rpc::Client rpc_;
    std::string clienthost_;
    std::string pid_;
    std::string parenthost_;
    std::string parentpid_;
};

// This machine's node name (what the server reports as its host name).
std::string node_name();

}  // namespace halq::lumoreport
