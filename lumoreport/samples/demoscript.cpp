// Sample chain, first link: a test script in the batch run of the job program
// that started it, with one testcase of its own and the testcase of democase.
//
//   demoscript --port <port> --servername <host>
//
// Opens the test script, runs the testcase "some_tc_id2" (skipped), runs
// democase with the testcase "testcase2" and waits for it, and closes the test
// script. A testcase program that fails makes this program end with status 1
// (after the test script is closed).
#include "lumoreport/samples/lumoclient.h"
#include "lumoreport/samples/samplechain.h"

using halq::lumoreport::LumoClient;
namespace samples = halq::lumoreport::samples;

int main(int argc, char** argv) {
    return samples::run_sample("demoscript", [&] {
        samples::ChainSettings settings = samples::chain_settings();
        LumoClient client = LumoClient::create_from_cli(argc, argv);
        client.connect();
        client.start_testscript({{"logfilepath", samples::CONTEXT_LOGFILE}});
        client.start_testcase({{"tcid", "some_tc_id2"},
                               {"logfilepath", samples::CONTEXT_LOGFILE},
                               {"comment", "starting our beautiful testcase2"}});
        client.set_result({{"result", rpc::Struct{{"mode", "override"}, {"value", "skipped"}}}});
        client.stop_testcase();
        bool ok = samples::run_children(
            "demoscript", {samples::chain_argv(settings, "democase", "--tcid", "testcase2", client._serverport,
                                               client._servername)});
        client.stop_testscript();
        return ok ? 0 : 1;
    });
}
