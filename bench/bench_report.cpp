// Report generation of a large job, in-process: N testcases (start and stop
// with a result) in one script, then generate_xml_reports timed once. Keeps
// the written ResultsDetails.xml for the reference figure.
//
//   bench_report N OUTDIR       prints "seconds N"
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "lumoreport/lumorunner/lumorunner.h"
#include "rpc/value.h"

using halq::lumoreport::LumoRunner;

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_report N OUTDIR\n");
        return 2;
    }
    const long count = std::atol(argv[1]);
    const std::string dir = argv[2], log = dir + "/job.log";
    std::ofstream(log) << "0123456789";
    LumoRunner r(dir, "server.log");
    r.register_client("h", "1", "", "");
    const auto req = [](rpc::Struct more) {
        rpc::Struct s{{"clienthost", "h"}, {"pid", "1"}};
        for (const auto& [k, v] : more) s.set(k, v);
        return s;
    };
    r.start_testsuite(req({{"jobname", "bench"}, {"submitter", "bench"}, {"archivefile", "bench.zip"}}));
    r.start_batchrun(req({}));
    r.start_testscript(req({{"logfilepath", log}, {"taskid", "T1"}}));
    for (long n = 0; n < count; ++n) {
        const std::string tcid = "TC-" + std::to_string(n);
        r.start_testcase(req({{"tcid", tcid},
                              {"logfilepath", log},
                              {"name", "verify link recovery " + tcid},
                              {"description", "Pulls the cable, waits for the link & checks <recovery> time"}}));
        r.stop_testcase(req({{"result", rpc::Struct{{"value", "passed"}}}}));
    }
    const auto t0 = std::chrono::steady_clock::now();
    r.generate_xml_reports(req({}));
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
    std::printf("%.3f %ld\n", took.count(), count);
    return 0;
}
