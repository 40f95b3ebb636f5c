// A record library that is broken in one way, for the loader's tests.
#include "halq/norvik/kalvo/kalvo.h"

namespace kv = halq::norvik::kalvo;

// C linkage keeps this and the other exported names unmangled, so they can be looked up by plain
// name; the build macros decide which variant is compiled.
extern "C" int halq_norvik_kalvo_init(int, char* message, std::size_t size) {
#ifdef FAKE_REFUSES_INIT
    // With size 1 the terminator overwrites the 'x', leaving an empty string; with 2 or more the
    // text is "x". A null or zero-sized buffer is left untouched.
    if (message && size) message[0] = 'x', message[size > 1 ? 1 : 0] = '\0';
    return 1;
#else
    (void)message, (void)size;
    return 0;
#endif
}
extern "C" kv::Record GlobalRecord(const rpc::Struct& kw) { return {"GlobalRecord", kw}; }
extern "C" kv::Record ResultRecord(const rpc::Struct& kw) { return {"ResultRecord", kw}; }
extern "C" kv::Record SummaryRecord(const rpc::Struct& kw) { return {"SummaryRecord", kw}; }
extern "C" void write_kalvo_file(const std::string&, const std::string&, const kv::Record&,
                                 const std::vector<kv::Record>&, const kv::Record&) {}
#ifndef FAKE_LACKS_IMPORTER
// Defining FAKE_LACKS_IMPORTER drops this symbol alone; start_importer and check_importer depend
// on a separate macro and go together.
extern "C" void call_importer(const std::string&, const rpc::Value&, const rpc::Value&, const rpc::Value&,
                              const rpc::Value&, const rpc::Value&, const rpc::Value&, const rpc::Struct&) {}
#endif
#ifndef FAKE_LACKS_IMPORTER_START
extern "C" kv::ImporterRun start_importer(const std::string&, const rpc::Value&, const rpc::Value&,
                                          const rpc::Value&, const rpc::Value&, const rpc::Value&,
                                          const rpc::Value&, const rpc::Struct&) {
    return {};
}
// Ignores its argument, so even the empty run from start_importer passes.
extern "C" bool check_importer(const kv::ImporterRun&) { return true; }
#endif
