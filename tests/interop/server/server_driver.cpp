// A job-runner stand-in for the interop tests: constructs the server object,
// starts the server process and prints "<pid> <port> <host>", then obeys
// lines on its standard input:
//   terminate   terminate_server(); prints "terminated" or "failed: <error>"
//   start       start_server() again; prints the triple
// and exits at the end of its input.
#include <iostream>
#include <string>

#include "lumoreport/lumorunner/lumorunner.h"
#include "lumoreport/toplevel/decorators.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: server_driver <logsdir> <logfilename>\n";
        return 2;
    }
    try {
        halq::lumoreport::LumoRunner runner(argv[1], argv[2]);
        auto print = [](const auto& t) {
            std::cout << std::get<0>(t) << ' ' << std::get<1>(t) << ' ' << std::get<2>(t) << std::endl;
        };
        print(runner.start_server());
        for (std::string line; std::getline(std::cin, line);) {
            try {
                if (line == "terminate") {
                    runner.terminate_server();
                    std::cout << "terminated" << std::endl;
                } else if (line == "start") {
                    print(runner.start_server());
                }
            } catch (const std::exception& e) {
                std::cout << "failed: " << halq::lumoreport::failure_text(e) << std::endl;
            }
        }
    } catch (const std::exception& e) {
        std::cerr << halq::lumoreport::failure_text(e) << std::endl;
        return 1;
    }
    return 0;
}
