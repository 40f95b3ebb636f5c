// Sample chain, last link: one section of the subtest that started it.
//
//   demosection [-sid|--sectionid <id>] --port <port> --servername <host>
//
// Opens the section with the given id (the empty text without the option) in
// the context its starter has open, then closes it. Arguments it does not
// know are ignored.
#include "lumoreport/samples/lumoclient.h"
#include "lumoreport/samples/samplechain.h"

using halq::lumoreport::LumoClient;
namespace samples = halq::lumoreport::samples;

int main(int argc, char** argv) {
    return samples::run_sample("demosection", [&] {
        auto args = samples::arguments(argc, argv);
        std::string sectionid = samples::read_id_option("demosection", args, "-sid", "--sectionid",
                                                        "sectionid to be used by the section");
        LumoClient client = LumoClient::create_from_cli(args);
        client.connect();
        client.start_trialpart({{"sectionid", sectionid},
                                {"logfilepath", samples::CONTEXT_LOGFILE},
                                {"xref", rpc::Struct{{"file", "/init/info/file"}, {"line", 30}}}});
        client.stop_trialpart();
        return 0;
    });
}
