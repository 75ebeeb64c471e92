#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "platform/Log.h"
#include "tests/support/Process.h"
#include "tests/support/TempDir.h"

using namespace torvane;

namespace {

// A journal socket of the test's own, with a sink that writes to it.
class TestJournal {
public:
    TestJournal() : server_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        std::string path = dir_.file("socket");
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        bound_ = ::bind(server_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        sink_ = log::makeJournalSink(path);
    }
    ~TestJournal() { ::close(server_); }
    bool bound() const { return bound_; }
    log::Sink& sink() { return *sink_; }
    std::string receive() {
        char buf[4096];
        ssize_t n = ::recv(server_, buf, sizeof buf, 0);
        return std::string(buf, n > 0 ? size_t(n) : 0);
    }

private:
    torvane::testing::TempDir dir_;
    int server_;
    bool bound_ = false;
    std::shared_ptr<log::Sink> sink_;
};

}  // namespace

TEST(JournalSink, SendsNativeFieldsWithBinaryFormForMultilineValues) {
    TestJournal journal;
    ASSERT_TRUE(journal.bound());
    auto* sink = &journal.sink();
    auto receive = [&] { return journal.receive(); };

    sink->write({"com.torvane.desktop", "notify", log::Level::Error, "toast displayed"});
    EXPECT_EQ(receive(),
              "MESSAGE=toast displayed\nPRIORITY=3\nSYSLOG_IDENTIFIER=TorvaneDesktop\n"
              "TORVANE_SUBSYSTEM=com.torvane.desktop\nTORVANE_CATEGORY=notify\n");

    sink->write({"", "", log::Level::Default, "Torvane Desktop: a\nb"});
    EXPECT_EQ(receive(), std::string("MESSAGE\n\x14\0\0\0\0\0\0\0Torvane Desktop: a\nb\n", 37) +
                             "PRIORITY=5\nSYSLOG_IDENTIFIER=TorvaneDesktop\n");
}

// `journalctl -t NAME` selects on SYSLOG_IDENTIFIER: each program sets its own
// name; without one the records are TorvaneDesktop's.
TEST(JournalSink, CarriesTheProgramIdentifierTheProgramSet) {
    TestJournal journal;
    ASSERT_TRUE(journal.bound());

    const std::string initial = log::programIdentifier();
    struct Case {
        const char* name;
        std::optional<std::string> set;
        std::string field;
    } cases[] = {
        {"default", std::nullopt, "SYSLOG_IDENTIFIER=TorvaneDesktop\n"},
        {"the sign-on host", "torvane-psso", "SYSLOG_IDENTIFIER=torvane-psso\n"},
        {"the sign-on daemon", "torvane-pssod", "SYSLOG_IDENTIFIER=torvane-pssod\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.set) log::setProgramIdentifier(*c.set);
        journal.sink().write(
            {"com.torvane.desktop.pssoextension", "psso", log::Level::Default, "registrationDidComplete"});
        std::string datagram = journal.receive();
        EXPECT_NE(datagram.find(c.field), std::string::npos) << datagram;
        EXPECT_EQ(datagram.find("SYSLOG_IDENTIFIER="), datagram.rfind("SYSLOG_IDENTIFIER=")) << "one identifier";
    }
    log::setProgramIdentifier(initial);
}

// Without a journal, a page's or server's text must not forge lines of its own
// on standard error or drive the terminal.
TEST(StderrSink, EscapesControlCharactersSoOneRecordStaysOneLine) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    int saved = ::dup(STDERR_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    auto sink = log::makeStderrSink();
    sink->write({"com.torvane.desktop", "notify", log::Level::Default,
                 "page: ok\n[com.torvane.desktop:notify] default: dismissed\r\x1b[2K\u0085"});
    sink->write({"", "", log::Level::Default, "Torvane Desktop: plain"});
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(fds[1]);
    char buf[4096];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    ::close(fds[0]);
    EXPECT_EQ(std::string(buf, n > 0 ? size_t(n) : 0),
              "[com.torvane.desktop:notify] default: page: ok\\n[com.torvane.desktop:notify] default: "
              "dismissed\\r\\x1b[2K\\u0085\n"
              "Torvane Desktop: plain\n");
}

TEST(CaptureSink, SeesWhatLoggersAndProgramLinesWrite) {
    log::ScopedCapture capture;
    log::Logger("com.torvane.desktop", "notify").debug("resizing card to 200pt (requested 100)");
    log::programLine("Torvane Desktop: Unable to construct refetch URL");
    auto records = capture.sink().records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].category, "notify");
    EXPECT_EQ(records[0].level, log::Level::Debug);
    EXPECT_EQ(records[1].subsystem, "");
    EXPECT_TRUE(capture.sink().contains("Torvane Desktop: Unable to construct refetch URL"));
}
