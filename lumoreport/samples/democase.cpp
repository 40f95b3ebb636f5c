// Sample chain: a testcase of the test script that started it, holding the
// subtest of demosub.
//
//   democase [-t|--tcid <id>] --port <port> --servername <host>
//
// Opens the testcase, runs demosub with the subtest "subtest2" and waits for
// it, then records "failed" and an own field and closes the testcase. A
// subtest program that fails makes this program end with status 1 (after
// the testcase is closed).
#include "lumoreport/samples/lumoclient.h"
#include "lumoreport/samples/samplechain.h"

using halq::lumoreport::LumoClient;
namespace samples = halq::lumoreport::samples;

int main(int argc, char** argv) {
    return samples::run_sample("democase", [&] {
        auto args = samples::arguments(argc, argv);
        std::string tcid = samples::read_id_option("democase", args, "-t", "--tcid", "tcid to be used by the testcase");
        samples::ChainSettings settings = samples::chain_settings();
        LumoClient client = LumoClient::create_from_cli(args);
        client.connect();
        client.start_testcase({{"tcid", tcid},
                               {"logfilepath", samples::CONTEXT_LOGFILE},
                               {"comment", "starting our beautiful testcase2"}});
        bool ok = samples::run_children(
            "democase", {samples::chain_argv(settings, "demosub", "--subtcid", "subtest2", client._serverport,
                                             client._servername)});
        client.set_result({{"result", rpc::Struct{{"mode", "override"}, {"value", "failed"}}}});
        client.add_ownfield({{"name", "aOwnFieldName"}, {"value", "aSuperValue"}});
        client.stop_testcase();
        return ok ? 0 : 1;
    });
}
