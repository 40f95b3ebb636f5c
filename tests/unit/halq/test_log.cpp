/*
 * Follows log records from the call on a dotted logger name, through level checks and propagation,
 * to handlers in memory or on disk. Tests typically hang a handler on t.pkg, turn propagation off
 * there so that nothing climbs higher, and log through that logger or a child. Loggers are shared
 * by name across the whole process, so the fixture resets them after each test. Later tests cover
 * the line format, two processes writing one file, and batches that hold lines back.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "halq/log/log.h"
#include "log_fixture.h"
#include "rpc/errors.h"

using namespace halq::log;
using testutil::message_of;
using testutil::read_lines;

namespace {

// Collects records in memory.
class ListHandler : public Handler {
public:
    using Handler::Handler;
    std::vector<Record> records;

protected:
    // Keeps a copy, so a test can look at the record after the logging call has returned.
    void emit(const Record& r) override { records.push_back(r); }
};

// A log argument that counts how often its text is made.
struct Counted {
    // Points at a counter in the test, because the Counted passed to the logger is a temporary and
    // the count must outlive it.
    int* calls;
};
// Has to stay in the same namespace as Counted: it is declared after the log header, so the
// logger's templates can find it only through the argument's type.
std::string to_log_text(const Counted& c) {
    ++*c.calls;
    return "counted";
}

// A log argument whose text cannot be made.
struct Broken {};
std::string to_log_text(const Broken&) { throw std::runtime_error("no text"); }

class LoggerTree : public ::testing::Test {
protected:
    // A logger that a test changes must be listed here, or its handlers and level leak into later
    // tests. This runs before dir is destroyed, so handlers still attached are closed before their
    // files are removed.
    void TearDown() override {
        testutil::reset_loggers({"t", "t.pkg", "t.pkg.runner", "t.pkg.runner.deep", "t.other"});
    }
    testutil::TempDir dir;
};

}  // namespace

TEST_F(LoggerTree, SameObjectPerNameAndDottedParents) {
    auto& a = get_logger("t.pkg.runner");
    EXPECT_EQ(&a, &get_logger("t.pkg.runner"));
    EXPECT_EQ(a.parent(), &get_logger("t.pkg"));
    // A name without a dot hangs directly below the root, which is reached with no name, an empty
    // name or "root".
    EXPECT_EQ(get_logger("t").parent(), &get_logger());
    EXPECT_EQ(&get_logger("root"), &get_logger(""));
    EXPECT_EQ(a.name(), "t.pkg.runner");
}

TEST_F(LoggerTree, AncestorHandlerReceivesRecordsOfDescendants) {
    auto pkg_handler = std::make_shared<ListHandler>();
    auto top_handler = std::make_shared<ListHandler>();
    // Only t.pkg gets a level. The deep logger inherits DEBUG from it, and the handler on t
    // receives the debug record although t was given no level.
    get_logger("t.pkg").set_level(DEBUG);
    get_logger("t.pkg").add_handler(pkg_handler);
    get_logger("t").add_handler(top_handler);

    get_logger("t.pkg.runner.deep").debug("start %s of %s", 1, "job");
    ASSERT_EQ(pkg_handler->records.size(), 1u);
    EXPECT_EQ(pkg_handler->records[0].name, "t.pkg.runner.deep");
    EXPECT_EQ(pkg_handler->records[0].message, "start 1 of job");
    EXPECT_EQ(top_handler->records.size(), 1u);  // propagation goes on upwards

    // With propagation off at the package logger, nothing goes above it.
    get_logger("t.pkg").set_propagate(false);
    get_logger("t.pkg.runner").info("second");
    EXPECT_EQ(pkg_handler->records.size(), 2u);
    EXPECT_EQ(top_handler->records.size(), 1u);
    // ...and a sibling branch never reaches the package handler.
    get_logger("t.other").set_level(DEBUG);
    get_logger("t.other").warning("elsewhere");
    EXPECT_EQ(pkg_handler->records.size(), 2u);
    EXPECT_EQ(top_handler->records.size(), 2u);
}

TEST_F(LoggerTree, EffectiveLevelAndHandlerLevels) {
    auto& pkg = get_logger("t.pkg");
    auto& runner = get_logger("t.pkg.runner");
    auto all = std::make_shared<ListHandler>();
    auto errors_only = std::make_shared<ListHandler>(ERROR);
    pkg.add_handler(all);
    pkg.add_handler(errors_only);
    pkg.set_propagate(false);

    pkg.set_level(INFO);
    EXPECT_EQ(runner.effective_level(), INFO);
    EXPECT_FALSE(runner.is_enabled_for(DEBUG));
    EXPECT_TRUE(runner.is_enabled_for(INFO));
    // Two gates apply in turn. The inherited INFO level drops the debug call, so three of the four
    // records reach the first handler; the second handler's own ERROR level then lets through just
    // error and critical.
    runner.debug("dropped");
    runner.info("kept");
    runner.error("bad");
    runner.critical("worse");
    ASSERT_EQ(all->records.size(), 3u);
    EXPECT_EQ(all->records[0].level, INFO);
    ASSERT_EQ(errors_only->records.size(), 2u);
    EXPECT_EQ(errors_only->records[0].message, "bad");

    // A level on the child itself wins over the ancestor's.
    runner.set_level(DEBUG);
    // t.pkg is still at INFO, yet its handler gets this debug record: the level that counts is
    // that of the logger called, not of those passed on the way up.
    runner.debug("now kept");
    EXPECT_EQ(all->records.back().message, "now kept");
    EXPECT_EQ(level_name(WARNING), "WARNING");
    EXPECT_EQ(level_name(15), "Level 15");
}

TEST_F(LoggerTree, RemovedOrClosedHandlersGetNothing) {
    auto& pkg = get_logger("t.pkg");
    pkg.set_level(DEBUG);
    pkg.set_propagate(false);
    auto file = std::make_shared<TaskLogHandler>(dir.file("a.log"));
    auto mem = std::make_shared<ListHandler>();
    pkg.add_handler(file);
    pkg.add_handler(mem);
    pkg.add_handler(mem);  // added once only
    EXPECT_EQ(pkg.handlers().size(), 2u);

    pkg.info("one");
    pkg.remove_handler(mem);
    EXPECT_EQ(pkg.handlers().size(), 1u);
    pkg.info("two");
    file->close();
    pkg.info("three");  // closed: dropped, no failure
    pkg.remove_handler(file);
    EXPECT_TRUE(pkg.handlers().empty());

    // The memory handler was removed after the first record and the file closed after the second,
    // hence one record here and two lines below.
    EXPECT_EQ(mem->records.size(), 1u);
    const auto lines = read_lines(dir.file("a.log"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(message_of(lines[0]), "one");
    EXPECT_EQ(message_of(lines[1]), "two");
}

TEST_F(LoggerTree, ArgumentsBecomeTextOnlyWhenSomeHandlerWrites) {
    auto& runner = get_logger("t.pkg.runner");
    auto& pkg = get_logger("t.pkg");
    pkg.set_propagate(false);
    int calls = 0;

    // No handler on the way up (propagation stops at the package logger).
    pkg.set_level(DEBUG);
    runner.debug("x %s", Counted{&calls});
    EXPECT_EQ(calls, 0);

    // A handler whose level is above the record's.
    auto warn = std::make_shared<ListHandler>(WARNING);
    pkg.add_handler(warn);
    runner.debug("x %s", Counted{&calls});
    EXPECT_EQ(calls, 0);
    // The effective level is DEBUG, so the level alone would admit the record; will_write also
    // takes into account whether a handler on the way up accepts it.
    EXPECT_FALSE(runner.will_write(DEBUG));

    // The logger's level keeps the record out.
    pkg.set_level(ERROR);
    runner.warning("x %s", Counted{&calls});
    EXPECT_EQ(calls, 0);

    // Written: formatted exactly once, for both handlers.
    auto all = std::make_shared<ListHandler>();
    pkg.add_handler(all);
    runner.error("x %s", Counted{&calls});
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(all->records.at(0).message, "x counted");
    EXPECT_EQ(warn->records.at(0).message, "x counted");
}

TEST_F(LoggerTree, TemplatesFillArgumentsAsText) {
    auto& pkg = get_logger("t.pkg");
    pkg.set_level(DEBUG);
    pkg.set_propagate(false);
    auto mem = std::make_shared<ListHandler>();
    pkg.add_handler(mem);

    pkg.debug("%s|%s|%s|%s|%s|%s|%s", std::string("s"), 42, -7L, 2.5, true, rpc::Value(),
              rpc::Value(rpc::Struct{{"a", 1}}));
    // Inserted text is never scanned again for placeholders.
    pkg.debug("Attempt %s out of %s", "%s", 30);
    pkg.debug("no args %s");
    ASSERT_EQ(mem->records.size(), 3u);
    // Booleans, nil and structs take their Python spelling, so true becomes True and an empty
    // rpc::Value becomes None.
    EXPECT_EQ(mem->records[0].message, "s|42|-7|2.5|True|None|{'a': 1}");
    EXPECT_EQ(mem->records[1].message, "Attempt %s out of 30");
    EXPECT_EQ(mem->records[2].message, "no args %s");
}

TEST_F(LoggerTree, AFailingArgumentDropsTheRecordNotTheCaller) {
    auto& pkg = get_logger("t.pkg");
    pkg.set_level(DEBUG);
    pkg.set_propagate(false);
    auto mem = std::make_shared<ListHandler>();
    pkg.add_handler(mem);
    // The error raised while making the text is reported on standard error instead of reaching the
    // caller. The record logged afterwards shows that the handler still works.
    testing::internal::CaptureStderr();
    EXPECT_NO_THROW(pkg.info("value %s", Broken{}));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(mem->records.empty());
    EXPECT_NE(err.find("no text"), std::string::npos);
    pkg.info("next");
    EXPECT_EQ(mem->records.size(), 1u);
}

TEST_F(LoggerTree, TaskLogHandlerLineFormat) {
    auto& runner = get_logger("t.pkg.runner");
    auto& pkg = get_logger("t.pkg");
    pkg.set_level(DEBUG);
    pkg.set_propagate(false);
    const auto path = dir.file("server.log");
    pkg.add_handler(std::make_shared<TaskLogHandler>(path));

    runner.debug("LumoRunner logger initialized");
    runner.warning("two\nlines");
    try {
        throw rpc::ValueError("broken");
    } catch (...) {
        // Logs at ERROR and adds the exception being handled as a line of its own, so the call
        // belongs inside a catch block.
        runner.exception("failed: %s", "stop");
    }
    const auto lines = read_lines(path);
    // Three records give five lines: one for the debug message, two for the warning with its line
    // feed, and two for the failure and its exception.
    ASSERT_EQ(lines.size(), 5u);
    const std::regex head(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - t\.pkg\.runner - DEBUG - LumoRunner logger initialized$)");
    EXPECT_TRUE(std::regex_match(lines[0], head)) << lines[0];
    EXPECT_EQ(message_of(lines[1]), "two");
    EXPECT_EQ(lines[2], "lines");  // a message with a line feed keeps it
    EXPECT_NE(lines[3].find(" - t.pkg.runner - ERROR - failed: stop"), std::string::npos);
    EXPECT_EQ(lines[4], "ValueError: broken");
}

TEST(TaskLogHandlerOpen, MissingDirectoryIsAClearError) {
    try {
        // The file is opened in the constructor, so a bad path shows up here and not at the first
        // record.
        TaskLogHandler h("/nonexistent-dir-for-test/x.log");
        FAIL() << "opened";
    } catch (const rpc::OSError& e) {
        EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos);
        EXPECT_NE(std::string(e.what()).find("'/nonexistent-dir-for-test/x.log'"), std::string::npos);
    }
}

TEST_F(LoggerTree, RecordsOfTwoProcessesNeverInterleave) {
    // The server process is forked from the process that opened the log, and
    // both write to it: every record must arrive as one whole line.
    auto& pkg = get_logger("t.pkg");
    pkg.set_level(DEBUG);
    pkg.set_propagate(false);
    const auto path = dir.file("shared.log");
    pkg.add_handler(std::make_shared<TaskLogHandler>(path));
    // Long records make it likely that a line written in several pieces would get mixed with the
    // other process's output.
    const std::string big(20000, 'x');
    // Nothing has been logged yet, so the child inherits no pending text that could be written
    // twice.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    const char* who = child == 0 ? "child" : "parent";
    for (int i = 0; i < 100; ++i) pkg.info("%s %s", who, big);
    // _exit skips destructors and exit handlers, so the child neither runs the checks below nor
    // removes the directory that the parent still reads.
    if (child == 0) _exit(0);
    int status = 0;
    // The file is read only after the child has ended, when the 100 records from each side must
    // add up to 200.
    waitpid(child, &status, 0);

    const auto lines = read_lines(path);
    ASSERT_EQ(lines.size(), 200u);
    int from_child = 0;
    for (const auto& l : lines) {
        const auto m = message_of(l);
        ASSERT_TRUE(m == "child " + big || m == "parent " + big) << l.substr(0, 80);
        from_child += m[0] == 'c';
    }
    EXPECT_EQ(from_child, 100);
}

TEST_F(LoggerTree, ABatchKeepsItsLinesUntilItsOutermostEnd) {
    auto& pkg = get_logger("t.pkg");
    pkg.set_level(DEBUG);
    pkg.set_propagate(false);
    const auto path = dir.file("batch.log");
    auto file = std::make_shared<TaskLogHandler>(path);
    pkg.add_handler(file);
    // Reads the file anew on each call, so it shows what has reached the disk and not what a batch
    // still holds.
    const auto messages = [&] {
        std::vector<std::string> out;
        for (const auto& l : read_lines(path)) out.push_back(message_of(l));
        return out;
    };
    using Lines = std::vector<std::string>;
    {
        Batch outer;
        pkg.info("one");
        {
            Batch inner;
            pkg.info("two");
        }
        EXPECT_EQ(messages(), Lines{}) << "written before the outermost batch ended";
    }
    EXPECT_EQ(messages(), (Lines{"one", "two"}));
    {
        Batch b;
        pkg.info("three");
        // Writes the lines kept so far while the batch object is still alive; "four" is logged
        // after it and must appear too.
        flush();  // before a fork or a read of the log
        EXPECT_EQ(messages(), (Lines{"one", "two", "three"}));
        pkg.info("four");
    }
    try {
        Batch b;
        pkg.info("five");
        // Unwinding destroys the batch, and its lines must still be written, so a failed request
        // keeps its log.
        throw std::runtime_error("request failed");
    } catch (const std::runtime_error&) {
    }
    {
        Batch b;
        pkg.info("six");
        file->close();  // a closed handler writes what it kept
    }
    // "six" appears once: the batch ending after the close must not write it again.
    EXPECT_EQ(messages(), (Lines{"one", "two", "three", "four", "five", "six"}));
}
