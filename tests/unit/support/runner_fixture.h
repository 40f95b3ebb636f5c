// A server object in a scratch directory, with one registered root client
// ("h", "1") and a job log file holding ten bytes: the starting point of the
// tests that drive the server's operations in-process.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "lumoreport/lumorunner/lumorunner.h"
#include "lumoreport/utils/utils.h"
#include "rpc/value.h"

namespace lumotest {

struct RunnerFixture : ::testing::Test {
    std::string dir, log;
    std::unique_ptr<halq::lumoreport::LumoRunner> r;

    // The scratch directory's name prefix.
    virtual const char* prefix() const { return "lumo_runner_"; }

    void SetUp() override {
        std::string tmpl = std::string("/tmp/") + prefix() + "XXXXXX";
        dir = ::mkdtemp(tmpl.data());
        log = dir + "/job.log";
        std::ofstream(log) << "0123456789";
        r = std::make_unique<halq::lumoreport::LumoRunner>(dir, "server.log");
        r->register_client("h", "1", "", "");
    }
    void TearDown() override {
        halq::lumoreport::set_clock({});
        r.reset();
        ::chmod(dir.c_str(), 0700);
        std::filesystem::remove_all(dir);
    }

    // A request of client ("h", pid) with further named values.
    static rpc::Struct req(const char* pid, rpc::Struct more = {}) {
        rpc::Struct s{{"clienthost", "h"}, {"pid", pid}};
        for (const auto& [k, v] : more) s.set(k, v);
        return s;
    }
    static rpc::Struct result(const char* value) { return rpc::Struct{{"value", value}}; }
};

}  // namespace lumotest
