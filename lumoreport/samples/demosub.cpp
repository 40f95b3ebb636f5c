// Sample chain: a subtest of the testcase that started it, with two section
// programs running side by side inside it.
//
//   demosub [-t|--subtcid <id>] --port <port> --servername <host>
//
// Opens the subtest, records "passed", starts demosection for "section1" and
// "section2" at once, waits for both and closes the subtest. A section
// program that fails makes this program end with status 1 (after the subtest
// is closed).
#include "lumoreport/samples/lumoclient.h"
#include "lumoreport/samples/samplechain.h"

using halq::lumoreport::LumoClient;
namespace samples = halq::lumoreport::samples;

int main(int argc, char** argv) {
    return samples::run_sample("demosub", [&] {
        auto args = samples::arguments(argc, argv);
        std::string subtcid =
            samples::read_id_option("demosub", args, "-t", "--subtcid", "subtcid to be used by the subtest");
        samples::ChainSettings settings = samples::chain_settings();
        LumoClient client = LumoClient::create_from_cli(args);
        client.connect();
        client.start_subtest({{"subtcid", subtcid},
                              {"logfilepath", samples::CONTEXT_LOGFILE},
                              {"variance", "MyVariance"},
                              {"id", rpc::Struct{{"name", "aName"}, {"md5", "123123"}}},
                              {"name", "aName"}});
        client.set_result({{"result", rpc::Struct{{"mode", "override"}, {"value", "passed"}}}});
        bool ok = samples::run_children(
            "demosub", {samples::chain_argv(settings, "demosection", "--sectionid", "section1", client._serverport,
                                            client._servername),
                        samples::chain_argv(settings, "demosection", "--sectionid", "section2", client._serverport,
                                            client._servername)});
        client.stop_subtest();
        return ok ? 0 : 1;
    });
}
