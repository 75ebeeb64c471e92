// pam_torvane.so driven by pamtester, with the real daemon torvane-pssod and
// the sample server over verified HTTPS, in the test's private mount
// namespace: /etc/pam.d is a tmpfs holding the test's own service files, and
// the journal's socket and /dev/log are sockets of the test's own, so every
// line the daemon and the module log can be read back.
#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <ctime>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "tests/psso/PSSOTestSupport.h"
#include "tests/support/Eventually.h"

namespace torvane::psso::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* journalDirectory = "/run/systemd/journal";

// The log sockets and the PAM configuration directory of this namespace.
class LogAndPamDirectories : public ::testing::Environment {
public:
    void SetUp() override {
        // The machine's own configuration, for the test that enables the profile in it.
        std::filesystem::copy("/etc/pam.d", machinePam_.path(), std::filesystem::copy_options::recursive);
        ASSERT_EQ(::mount("torvane-pam-tests", "/etc/pam.d", "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
        std::filesystem::create_directories("/run/systemd");
        ASSERT_EQ(::mount("torvane-journal", "/run/systemd", "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
        std::filesystem::create_directories(journalDirectory);
        native_ = bindDatagram(std::string(journalDirectory) + "/socket");
        syslog_ = bindDatagram(std::string(journalDirectory) + "/dev-log");
        // syslog(3) writes to /dev/log: an empty file on the host is the mount point when
        // there is none (nothing listens there then, as before).
        if (!std::filesystem::exists("/dev/log")) {
            int fd = ::open("/dev/log", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd >= 0) ::close(fd);
        }
        std::string devLog = std::string(journalDirectory) + "/dev-log";
        ASSERT_EQ(::mount(devLog.c_str(), "/dev/log", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
        // Read at once: a full datagram queue would block the writers (the daemon's main thread).
        std::thread([] {
            while (true) {
                pollfd fds[2] = {{native_, POLLIN, 0}, {syslog_, POLLIN, 0}};
                if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
                for (const auto& p : fds) {
                    char buffer[65536];
                    ssize_t n = ::recv(p.fd, buffer, sizeof buffer, MSG_DONTWAIT);
                    if (n <= 0) continue;
                    std::lock_guard lock(mutex_);
                    received_.append(buffer, static_cast<std::size_t>(n));
                    received_ += '\n';
                }
            }
        }).detach();
    }
    // A copy of /etc/pam.d as it was before the test's tmpfs hid it.
    static const std::filesystem::path& machinePamDirectory() { return machinePam_.path(); }
    // Every datagram received since the last call.
    static std::string drain() {
        std::lock_guard lock(mutex_);
        return std::exchange(received_, std::string());
    }

private:
    static int bindDatagram(const std::string& path) {
        int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            throw std::runtime_error("cannot bind " + path + ": " + std::strerror(errno));
        }
        ::chmod(path.c_str(), 0666);
        int size = 4 * 1024 * 1024;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        return fd;
    }
    static inline TempDir machinePam_;
    static inline int native_ = -1;
    static inline int syslog_ = -1;
    static inline std::mutex mutex_;
    static inline std::string received_;
};

[[maybe_unused]] auto* const directories = ::testing::AddGlobalTestEnvironment(new LogAndPamDirectories);

constexpr const char* fellThrough = "fell through to the next module";
constexpr const char* wrongPasswordMessage = "Wrong password.";
constexpr const char* offlineMessage = "The sign-in server cannot be reached; signed in with your saved password.";

class PamModuleTest : public ::testing::Test {
public:  // the cases' preparations reach in
    void SetUp() override {
        server_ = std::make_unique<SignOnServer>();
        host_ = std::make_unique<Host>(server_->origin() + "/tenant");
        ASSERT_EQ(host_->run({"register-device"}).status, 0) << host_->daemonLog();
        ASSERT_EQ(host_->run({"register-user", "--account", "alice", "--user", "alice"}).status, 0);
        // The module decides alone; what it leaves to the stack reaches pam_echo, then pam_permit.
        writeService("torvane-test", "auth [success=done ignore=ignore default=die] " + module() + "\n");
        // The first module asks for the password; ours takes it over.
        writeService("torvane-stacked",
                     "auth optional pam_unix.so\n"
                     "auth [success=done ignore=ignore default=die] " +
                         module() + " use_first_pass\n");
        LogAndPamDirectories::drain();
    }
    void TearDown() override { LogAndPamDirectories::drain(); }

    std::string module(const std::string& extra = {}) const {
        return std::string(TORVANE_PAM_MODULE) + " socket=" + host_->socket() + " timeout=20" +
               (extra.empty() ? "" : " " + extra);
    }
    void writeService(const std::string& name, const std::string& firstLines) const {
        std::ofstream("/etc/pam.d/" + name)
            << firstLines << "auth optional pam_echo.so " << fellThrough << "\n"
            << "auth required pam_permit.so\n"
            << "account [success=done ignore=ignore default=die] " << std::string(TORVANE_PAM_MODULE)
            << " socket=" << host_->socket() << "\naccount required pam_permit.so\n";
    }

    // pamtester with the password on its standard input; out and err together.
    ProcessResult pamtester(const std::string& user, const std::string& password,
                            const std::string& service = "torvane-test", const std::vector<std::string>& prefix = {}) {
        std::string input = host_->dir().write("input", password + "\n");
        ::chmod(input.c_str(), 0644);
        std::vector<std::string> argv = prefix;
        for (const char* word : {"/bin/sh", "-c", "exec pamtester -v \"$@\" < \"$0\""}) argv.push_back(word);
        for (const auto& word : {input, service, user, std::string("authenticate")}) argv.push_back(word);
        auto result = torvane::testing::runProcess(argv);
        std::filesystem::remove(input);
        result.out += result.err;
        return result;
    }

    int tokenRequests() const {
        int count = 0;
        for (const auto& request : server_->requests()) {
            if (request.value("path", "").ends_with("/token")) ++count;
        }
        return count;
    }
    // The record as the daemon leaves it: it keeps the verifier of an accepted password
    // after answering, so a status request (served after that write) comes first.
    std::optional<json> loginRecord() const {
        host_->run({"status"});
        auto text = host_->stateFile("logins/alice.json");
        if (!text) return std::nullopt;
        return json::parse(*text);
    }
    bool hasVerifier() const {
        auto record = loginRecord();
        return record && (*record)["verifier"].is_string();
    }
    void signInOnline() {
        auto result = pamtester("alice", alicePassword);
        ASSERT_EQ(result.status, 0) << result.out << host_->daemonLog();
        ASSERT_TRUE(hasVerifier());
    }
    void setVerifierAge(std::chrono::hours age) {
        auto record = *loginRecord();
        record["verifiedAt"] =
            static_cast<long long>(std::time(nullptr)) - std::chrono::duration_cast<std::chrono::seconds>(age).count();
        std::ofstream(host_->stateDir() + "/logins/alice.json") << record.dump();
    }

    std::unique_ptr<SignOnServer> server_;
    std::unique_ptr<Host> host_;
};

TEST_F(PamModuleTest, OutcomesOnlineAndOffline) {
    struct Case {
        const char* name;
        std::function<void(PamModuleTest&)> prepare;
        std::string user;
        std::string password;
        int status;           // pamtester's
        std::string text;     // in its output
        std::string notText;  // not in its output
        int tokenRequests;    // the server's, -1 when it is stopped
        bool verifierAfter;
    } cases[] = {
        {"right password", [](PamModuleTest&) {}, "alice", alicePassword, 0, "successfully authenticated", fellThrough,
         1, true},
        {"wrong password", [](PamModuleTest&) {}, "alice", "not the password", 1, wrongPasswordMessage, "successfully",
         1, false},
        {"unregistered account: the next module decides without a prompt", [](PamModuleTest&) {}, "bob", alicePassword,
         0, fellThrough, "Password:", 0, false},
        {"server stopped, fresh verifier",
         [](PamModuleTest& t) {
             t.signInOnline();
             t.server_.reset();
         },
         "alice", alicePassword, 0, offlineMessage, fellThrough, -1, true},
        {"server stopped, no verifier", [](PamModuleTest& t) { t.server_.reset(); }, "alice", alicePassword, 1,
         "Authentication service cannot retrieve authentication info", "successfully", -1, false},
        {"server stopped, fresh verifier, wrong password",
         [](PamModuleTest& t) {
             t.signInOnline();
             t.server_.reset();
         },
         "alice", "not the password", 1, wrongPasswordMessage, "successfully", -1, true},
        {"server stopped, verifier older than the limit",
         [](PamModuleTest& t) {
             t.signInOnline();
             t.setVerifierAge(std::chrono::hours(24 * 7 + 1));
             t.server_.reset();
         },
         "alice", alicePassword, 1, "Authentication service cannot retrieve authentication info", "successfully", -1,
         true},
        {"the server rejects the password the verifier holds",
         [](PamModuleTest& t) {
             t.signInOnline();
             t.server_->setState(json{{"psso_users", {{"alice", "a newer password"}}}});
         },
         "alice", alicePassword, 1, wrongPasswordMessage, "successfully", 2, false},
        {"another caller than root: the daemon refuses, the next module decides", [](PamModuleTest&) {}, "alice",
         alicePassword, 0, fellThrough, "Password:", 0, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        c.prepare(*this);
        std::vector<std::string> prefix;
        if (std::string(c.name).starts_with("another caller")) {
            prefix = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"};
        }
        auto result = pamtester(c.user, c.password, "torvane-test", prefix);
        EXPECT_EQ(result.status, c.status) << result.out << host_->daemonLog();
        EXPECT_NE(result.out.find(c.text), std::string::npos) << result.out;
        EXPECT_EQ(result.out.find(c.notText), std::string::npos) << result.out;
        if (c.tokenRequests >= 0) {
            EXPECT_EQ(tokenRequests(), c.tokenRequests);
        }
        EXPECT_EQ(hasVerifier(), c.verifierAfter);
    }
}

TEST_F(PamModuleTest, UseFirstPassTakesThePasswordOfTheModuleBefore) {
    auto right = pamtester("alice", alicePassword, "torvane-stacked");
    EXPECT_EQ(right.status, 0) << right.out;
    EXPECT_EQ(right.out.find(fellThrough), std::string::npos) << right.out;
    // One prompt, pam_unix's: a second would read the end of the input and fail.
    auto prompt = right.out.find("Password:");
    ASSERT_NE(prompt, std::string::npos) << right.out;
    EXPECT_EQ(right.out.find("Password:", prompt + 1), std::string::npos) << right.out;
    EXPECT_EQ(tokenRequests(), 1);

    auto wrong = pamtester("alice", "not the password", "torvane-stacked");
    EXPECT_EQ(wrong.status, 1) << wrong.out;
    EXPECT_NE(wrong.out.find(wrongPasswordMessage), std::string::npos) << wrong.out;
}

TEST_F(PamModuleTest, FiveWrongPasswordsInAMinuteStopTheChecks) {
    for (int i = 0; i < 5; ++i) {
        auto wrong = pamtester("alice", "guess " + std::to_string(i));
        EXPECT_EQ(wrong.status, 1) << wrong.out;
        EXPECT_NE(wrong.out.find(wrongPasswordMessage), std::string::npos) << wrong.out;
    }
    auto throttled = pamtester("alice", alicePassword);
    EXPECT_EQ(throttled.status, 1) << throttled.out;
    EXPECT_NE(throttled.out.find("Too many wrong passwords"), std::string::npos) << throttled.out;
    EXPECT_EQ(tokenRequests(), 5);
    // Another account is not held back.
    ASSERT_EQ(host_->run({"register-user", "--account", "carol", "--user", "alice"}).status, 0);
    EXPECT_EQ(pamtester("carol", alicePassword).status, 0);
}

TEST_F(PamModuleTest, StatusShowsTheLastCheckAndWhetherAVerifierExists) {
    auto before = host_->status()["userLoginConfigurations"]["alice"];
    EXPECT_EQ(before["offlineVerifier"], false) << before.dump();
    EXPECT_TRUE(before["lastOnlineCheck"].is_null()) << before.dump();
    signInOnline();
    auto status = host_->run({"status"});
    auto after = json::parse(status.out)["userLoginConfigurations"]["alice"];
    EXPECT_EQ(after["offlineVerifier"], true) << after.dump();
    EXPECT_EQ(after["lastOnlineResult"], "accepted") << after.dump();
    EXPECT_TRUE(after["lastOnlineCheck"].is_string()) << after.dump();
    EXPECT_EQ(status.out.find("$y$"), std::string::npos) << status.out;
    // The verifier is libxcrypt's yescrypt, in a file of the owner's only.
    EXPECT_TRUE((*loginRecord())["verifier"].get<std::string>().starts_with("$y$"));
    struct stat st {};
    ASSERT_EQ(::stat((host_->stateDir() + "/logins/alice.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Unregistering drops it.
    ASSERT_EQ(host_->run({"unregister-user", "--account", "alice"}).status, 0);
    EXPECT_FALSE(loginRecord().has_value());
}

// A read-only union of a folder of the test's own over a folder of the machine:
// the test's files appear beside the machine's, nothing outside the namespace changes.
void addFilesOver(const std::string& directory, const std::string& extra) {
    std::string options = "ro,lowerdir=" + extra + ":" + directory;
    ASSERT_EQ(::mount("torvane-test-overlay", directory.c_str(), "overlay", MS_RDONLY, options.c_str()), 0)
        << directory << ": " << std::strerror(errno);
}

// The profile as the package installs it, enabled with pam-auth-update on the
// machine's own PAM configuration: the module lands before pam_unix in
// common-auth, and a login through common-auth reaches the daemon on its
// default socket with one prompt; disabling takes it out again.
TEST_F(PamModuleTest, PamAuthUpdateEnablesTheProfileBeforePamUnix) {
    TempDir files;
    std::filesystem::create_directories(files.file("security"));
    std::filesystem::create_directories(files.file("pam-configs"));
    std::filesystem::copy_file(TORVANE_PAM_MODULE, files.file("security/pam_torvane.so"));
    std::filesystem::copy_file(std::string(TORVANE_SOURCE_DIR) + "/psso/pam/pam-configs/torvane",
                               files.file("pam-configs/torvane"));
    addFilesOver(TORVANE_PAM_MODULE_DIR, files.file("security"));
    addFilesOver("/usr/share/pam-configs", files.file("pam-configs"));
    // pam-auth-update's own record of the files it wrote, and the files themselves.
    std::filesystem::copy("/var/lib/pam", files.file("var-lib-pam"), std::filesystem::copy_options::recursive);
    ASSERT_EQ(::mount(files.file("var-lib-pam").c_str(), "/var/lib/pam", nullptr, MS_BIND, nullptr), 0);
    for (const auto& entry : std::filesystem::directory_iterator(LogAndPamDirectories::machinePamDirectory())) {
        std::filesystem::copy(entry.path(), "/etc/pam.d/" + entry.path().filename().string());
    }
    // The daemon's socket where the module looks by default (the folder is made on
    // the machine when missing, as its service unit would).
    std::filesystem::create_directories("/run/torvane-psso");
    ASSERT_EQ(::mount(host_->dir().file("run").c_str(), "/run/torvane-psso", nullptr, MS_BIND, nullptr), 0);

    auto update = [](const char* action) {
        ProcessOptions options;
        options.setEnv["DEBIAN_FRONTEND"] = "noninteractive";
        auto result = torvane::testing::runProcess({"pam-auth-update", action, "torvane"}, options);
        EXPECT_EQ(result.status, 0) << result.out << result.err;
        EXPECT_EQ(result.err.find("Local modifications"), std::string::npos) << result.err;
        std::ifstream in("/etc/pam.d/common-auth");
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    auto commonAuth = update("--enable");
    auto ours = commonAuth.find("pam_torvane.so");
    ASSERT_NE(ours, std::string::npos) << commonAuth;
    EXPECT_LT(ours, commonAuth.find("pam_unix.so")) << commonAuth;

    std::ofstream("/etc/pam.d/torvane-login") << "@include common-auth\n@include common-account\n";
    auto right = pamtester("alice", alicePassword, "torvane-login");
    EXPECT_EQ(right.status, 0) << right.out << host_->daemonLog();
    auto prompt = right.out.find("Password:");
    ASSERT_NE(prompt, std::string::npos) << right.out;
    EXPECT_EQ(right.out.find("Password:", prompt + 1), std::string::npos) << right.out;
    EXPECT_EQ(tokenRequests(), 1);
    auto wrong = pamtester("alice", "not the password", "torvane-login");
    EXPECT_EQ(wrong.status, 1) << wrong.out;
    EXPECT_NE(wrong.out.find(wrongPasswordMessage), std::string::npos) << wrong.out;
    EXPECT_EQ(tokenRequests(), 2);

    EXPECT_EQ(update("--disable").find("pam_torvane.so"), std::string::npos);
}

// A marker password through every path (accepted online, offline, refused):
// afterwards it is nowhere in the log lines, any process's arguments or
// environment, or the state directory; the lines name the account and the outcome.
TEST_F(PamModuleTest, ThePasswordLeavesNoTrace) {
    // A password of this run alone: other tests on the machine use the usual one
    // (a form test types it on its command line).
    const std::string marker = "trace marker " + std::to_string(::getpid()) + "-" + std::to_string(::time(nullptr));
    server_->setState(json{{"psso_users", {{"alice", marker}}}});
    EXPECT_EQ(pamtester("alice", marker + " wrong").status, 1);
    EXPECT_EQ(pamtester("alice", marker).status, 0);
    server_.reset();
    EXPECT_EQ(pamtester("alice", marker).status, 0);

    // The lines come in on the test's sockets in their own time: the offline
    // check's are the last.
    std::string lines;
    auto count = [&](std::string_view what) {
        std::size_t n = 0;
        for (auto at = lines.find(what); at != std::string::npos; at = lines.find(what, at + 1)) ++n;
        return n;
    };
    torvane::testing::eventually(
        [&] {
            lines += LogAndPamDirectories::drain();
            return count("account alice: acceptedOffline") == 1 && count("account alice: Success") == 2;
        },
        10s);
    EXPECT_NE(lines.find("account alice: accepted"), std::string::npos) << lines;
    EXPECT_NE(lines.find("account alice: rejected (server HTTP 401"), std::string::npos) << lines;
    EXPECT_NE(lines.find("account alice: acceptedOffline"), std::string::npos) << lines;
    EXPECT_NE(lines.find("pam_torvane"), std::string::npos) << lines;
    EXPECT_EQ(lines.find(marker), std::string::npos) << lines;

    auto contains = [&](const std::filesystem::path& file) {
        std::ifstream in(file, std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        return bytes.str().find(marker) != std::string::npos;
    };
    int processes = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        if (!std::isdigit(static_cast<unsigned char>(entry.path().filename().string()[0]))) continue;
        ++processes;
        EXPECT_FALSE(contains(entry.path() / "cmdline")) << entry.path();
        EXPECT_FALSE(contains(entry.path() / "environ")) << entry.path();
    }
    EXPECT_GT(processes, 1);
    int files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(host_->stateDir())) {
        if (!entry.is_regular_file()) continue;
        ++files;
        EXPECT_FALSE(contains(entry.path())) << entry.path();
    }
    EXPECT_GE(files, 5);
}

// The login process loads the module: it needs libc and libpam, nothing else.
TEST(PamModuleLinkage, NeedsOnlyLibcAndLibpam) {
    auto result = torvane::testing::runProcess({"readelf", "--dynamic", "--wide", TORVANE_PAM_MODULE});
    ASSERT_EQ(result.status, 0) << result.err;
    std::vector<std::string> needed;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
        auto open = line.find("(NEEDED)");
        if (open == std::string::npos) continue;
        auto start = line.find('[', open), end = line.find(']', open);
        needed.push_back(line.substr(start + 1, end - start - 1));
    }
    std::sort(needed.begin(), needed.end());
    EXPECT_EQ(needed, (std::vector<std::string>{"libc.so.6", "libpam.so.0"})) << result.out;
}

}  // namespace
}  // namespace torvane::psso::testing
