// Small report elements kept by other elements: log files with their log
// window, cross references, pauses, checkpoints, error records and images.
#pragma once

#include "lumoreport/toplevel/lumoreportelement.h"
#include "rpc/value.h"

namespace halq::lumoreport {

// A cross reference into the test source: a file and a line.
class XRef : public LumoReportElement {
public:
    LUMO_ELEMENT(XRef, "halq.lumoreport.infra")
    explicit XRef(const rpc::Struct& kw = {}, std::string tag = "xref");
    void set_args(const rpc::Struct& kw) override;
};

// One log file with the log window of its holder: attributes begin and size.
class LogFile : public LumoReportElement {
public:
    LUMO_ELEMENT(LogFile, "halq.lumoreport.infra")
    // Checks its values like set_args; a failed check constructs nothing.
    explicit LogFile(const rpc::Struct& kw = {}, std::string tag = "logfile");
    void set_args(const rpc::Struct& kw) override;
    void generate(XmlSink& out) const override;
    LoggingMode get_logging_mode() const override;
    std::string filepath() const;
};

// One pause of a run; started by its first set_args, stopped by stop().
class Pause : public LumoReportElement {
public:
    LUMO_ELEMENT(Pause, "halq.lumoreport.infra")
    explicit Pause(const rpc::Struct& kw = {});
    void set_args(const rpc::Struct& kw) override;
};

// A named checkpoint of a section with its result.
class Checkpoint : public LumoReportElement {
public:
    LUMO_ELEMENT(Checkpoint, "halq.lumoreport.infra")
    explicit Checkpoint(const rpc::Struct& kw = {});
    void set_args(const rpc::Struct& kw) override;
};

// An error record: its cause and the log window of the error text.
class ErrorType : public LumoReportElement {
public:
    LUMO_ELEMENT(ErrorType, "halq.lumoreport.infra")
    explicit ErrorType(const rpc::Struct& kw = {});
    void set_args(const rpc::Struct& kw) override;
    void generate(XmlSink& out) const override;
};

// A software image by file name and directory.
class Image : public LumoReportElement {
public:
    LUMO_ELEMENT(Image, "halq.lumoreport.infra")
    explicit Image(const rpc::Struct& kw = {});
    void set_args(const rpc::Struct& kw) override;
};

}  // namespace halq::lumoreport
