// The daemon torvane-pssod with its real client against the sample server:
// the state directory it refuses, writes that stay in the directory it opened
// after its path is swapped, first-use key creation by runs at once, who may
// do what over the socket, sudo, unregistering, and malformed messages.
// The unprivileged caller is a local account made with useradd for this test
// program and removed at its end (TestUser).
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <thread>

#include "assertion/OpenSSLHandles.h"
#include "psso/KeyEncoding.h"
#include "psso/client/DaemonClient.h"
#include "psso/ipc/Protocol.h"
#include "tests/psso/PSSOTestSupport.h"
#include "tests/support/TinyproxyProcess.h"

namespace torvane::psso::testing {
namespace {

// The initialiser runs before main, so the environment is registered before the tests start.
// GoogleTest takes ownership of the object, which is why nothing here deletes it; the variable
// exists to make the call happen.
[[maybe_unused]] auto* const hideJournalFromTheDaemon = ::testing::AddGlobalTestEnvironment(new HideJournal);

// Gives the id under which the sample server lists a device, computed from the private key on
// disk. A file that cannot be opened gives an empty string, so a missing key shows up as a failed
// comparison in the calling test and not as a crash.
std::string keyIDOfFile(const std::string& path) {
    std::ifstream in(path);
    if (!in) return {};
    std::stringstream pem;
    pem << in.rdbuf();
    std::string text = pem.str();
    // The BIO reads from the memory of text and makes no copy. Because text is declared first, it
    // is destroyed after the BIO.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())),
                                                  &BIO_free);
    auto key = assertion::adoptKey(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    return keyID(key.get());
}

class PSSODaemonTest : public SignOnServerTest {};

TEST_F(PSSODaemonTest, RefusesAStateDirectoryItCannotKeepPrivate) {
    struct Case {
        const char* name;
        std::function<std::string(Host&)> prepare;  // returns the state directory to start with
        std::string message;
    } cases[] = {
        {"open to others",
         [](Host& h) {
             // The mode passed to mkdir is cut by the umask, so chmod sets 0755 outright and the
             // message can be checked for that exact mode.
             std::filesystem::create_directory(h.stateDir());
             ::chmod(h.stateDir().c_str(), 0755);
             return h.stateDir();
         },
         "is open to other users (mode 0755)"},
        {"a file", [](Host& h) { return h.dir().write("state", "x"); }, "is not a directory"},
        {"a symbolic link to a private directory",
         [](Host& h) {
             // The target is given mode 0700, so its permissions are no ground for refusal and the
             // link itself has to be the reason.
             std::filesystem::create_directory(h.dir().file("elsewhere"));
             ::chmod(h.dir().file("elsewhere").c_str(), 0700);
             std::filesystem::create_directory_symlink(h.dir().file("elsewhere"), h.stateDir());
             return h.stateDir();
         },
         "symbolic links are refused"},
        {"a parent that is a symbolic link",
         [](Host& h) {
             std::filesystem::create_directory(h.dir().file("real"));
             std::filesystem::create_directory_symlink(h.dir().file("real"), h.dir().file("link"));
             // Here the last component is an ordinary name that does not exist yet, and the link
             // is one step above it. A check of the final component alone would let this path
             // through.
             return h.dir().file("link/state");
         },
         "symbolic links are refused"},
    };
    // A new Host for each row keeps the files and links made by one prepare function out of the
    // next row's directory.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Host host(baseURL());
        std::string state = c.prepare(host);
        ProcessOptions options;
        // A daemon that wrongly accepted the directory would go on serving instead of exiting, so
        // the run needs a time limit.
        options.bound = std::chrono::seconds(10);
        auto result = torvane::testing::runProcess(host.daemonCommand(state), options);
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_NE(result.err.find("torvane-pssod: "), std::string::npos) << result.err;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    }
}

TEST_F(PSSODaemonTest, ASecondDaemonOnTheSameStateDirectoryIsRefused) {
    Host host(baseURL());
    ASSERT_TRUE(host.startDaemon()) << host.daemonLog();
    ProcessOptions options;
    options.bound = std::chrono::seconds(10);
    auto command = host.daemonCommand(host.stateDir());
    // Element 2 of the daemon command is the socket path. The second daemon gets its own, so the
    // two share nothing but the state directory and a clash over the socket cannot cause the
    // failure. A change to the argument order in daemonCommand must be followed here and in the
    // socket activation test.
    command[2] = host.dir().file("second-socket");
    auto second = torvane::testing::runProcess(command, options);
    EXPECT_EQ(second.status, 1) << second.err;
    EXPECT_NE(second.err.find("another torvane-pssod already uses"), std::string::npos) << second.err;
}

// The state directory's parent is writable by everyone. Once the daemon runs,
// the directory is renamed and a symbolic link to another root-owned private
// directory takes its name: every write still lands in the directory opened at start.
TEST_F(PSSODaemonTest, WritesStayInTheDirectoryOpenedAtStartAfterItsPathIsSwapped) {
    Host host(baseURL());
    std::string shared = host.dir().file("shared");
    std::filesystem::create_directory(shared);
    ::chmod(shared.c_str(), 0777);
    // The path has to be set before the daemon starts, and the daemon has to be running before the
    // rename below; otherwise it would open the link and not the directory under test.
    host.setStateDir(shared + "/state");
    ASSERT_TRUE(host.startDaemon()) << host.daemonLog();

    // The rename frees the name "state" for the link. The opened directory stays the same one, now
    // reached as shared/moved.
    std::filesystem::rename(shared + "/state", shared + "/moved");
    std::filesystem::create_directory(shared + "/elsewhere");
    ::chmod((shared + "/elsewhere").c_str(), 0700);
    std::filesystem::create_directory_symlink(shared + "/elsewhere", shared + "/state");

    // Both registrations run after the swap, so the keys and JSON files checked below are written
    // while the old path already leads elsewhere.
    auto device = host.run({"register-device"});
    EXPECT_EQ(device.status, 0) << device.err;
    auto user = host.run({"register-user", "--account", "erin", "--user", "erin@example.com"});
    EXPECT_EQ(user.status, 0) << user.err;

    EXPECT_TRUE(std::filesystem::is_empty(shared + "/elsewhere"));
    for (const char* file : {"device-signing-key.pem", "device-encryption-key.pem", "login-configuration.json",
                             "device-registration.json", "users/erin.json"}) {
        EXPECT_TRUE(std::filesystem::is_regular_file(shared + "/moved/" + file)) << file;
    }
    // The files must also be the ones in use: the server has to list a device under the id of the
    // signing key found in the moved directory. A missing key file gives an empty id and fails
    // here.
    auto devices = server().psso()["devices"];
    EXPECT_TRUE(devices.contains(keyIDOfFile(shared + "/moved/device-signing-key.pem"))) << devices.dump();
}

// The daemon's exchanges follow the proxy settings of its environment, as its
// unit sets them: under a name only the proxy resolves, the server is reached
// through it; a server that no_proxy names is reached direct, the proxy
// seeing nothing of it. A proxy that cannot be reached is named in the log,
// its credentials are not.
TEST_F(PSSODaemonTest, RegistrationFollowsTheProxyOfTheDaemonsEnvironment) {
    using torvane::testing::proxiedHost;
    torvane::testing::TinyproxyProcess proxy;
    const std::string port = std::to_string(server().port());
    const std::string deadProxy = "127.0.0.1:" + std::to_string(torvane::testing::closedLoopbackPort());
    struct Case {
        const char* name;
        std::string host;
        std::map<std::string, std::string> environment;
        bool throughTheProxy;
        std::string failureLogged;  // empty: the registration succeeds
    };
    const Case cases[] = {
        {"through the proxy", proxiedHost, {{"https_proxy", proxy.url()}}, true, ""},
        {"no_proxy names the server",
         "localhost",
         {{"https_proxy", proxy.url()}, {"no_proxy", "localhost"}},
         false,
         ""},
        {"the proxy is not listening",
         proxiedHost,
         {{"https_proxy", "http://pssod:s3cr3t-w0rd@" + deadProxy}},
         false,
         "(through the proxy " + deadProxy + ")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One proxy serves all the rows and its count keeps growing. The first and third rows use
        // the same host and port, so without this starting value the third would see the first
        // row's tunnels and fail its check for 0.
        const int tunnelsBefore = proxy.connectsTo(c.host + ":" + port);
        Host host("https://" + c.host + ":" + port + "/tenant");
        // A process gets its environment when it starts, so this has to come before the first
        // client call that needs the daemon.
        host.setDaemonEnvironment(c.environment);
        auto registered = host.run({"register-device"});
        if (c.failureLogged.empty()) {
            EXPECT_EQ(registered.status, 0) << registered.err;
            EXPECT_EQ(registered.out, "success\n");
        } else {
            EXPECT_EQ(registered.out, "failed\n");
            EXPECT_NE(host.daemonLog().find(c.failureLogged), std::string::npos) << host.daemonLog();
            // The log must name the proxy's address but hold no part of the password, so the
            // search is for its beginning; a shortened password would be caught too.
            EXPECT_EQ(host.daemonLog().find("s3cr3t"), std::string::npos) << host.daemonLog();
        }
        EXPECT_EQ(host.status()["device"]["registered"], c.failureLogged.empty());
        const int tunnels = proxy.connectsTo(c.host + ":" + port) - tunnelsBefore;
        if (c.throughTheProxy) {
            // At least one, not exactly one: how many connections a registration opens is not
            // fixed by this test. The direct and dead proxy rows below do need exactly 0.
            EXPECT_GE(tunnels, 1) << proxy.log();
        } else {
            EXPECT_EQ(tunnels, 0) << proxy.log();
        }
    }
}

// Socket activation as torvane-pssod.socket does it: the listening socket is
// passed at the first connection (systemd-socket-activate plays systemd); the
// daemon serves it and makes no socket of its own.
TEST_F(PSSODaemonTest, ServesTheSocketSystemdPasses) {
    Host host(baseURL());
    // The daemon is still told a socket path of its own, different from the one the activator
    // listens on. If it ignored the passed socket it would create this one, which the last check
    // would notice.
    std::string ownSocket = host.dir().file("own/socket");
    std::vector<std::string> argv = {"systemd-socket-activate", "--listen=" + host.socket()};
    auto daemon = host.daemonCommand(host.stateDir());
    daemon[2] = ownSocket;
    // The activator's own arguments come first and the daemon's whole command line follows; the
    // activator runs that command when a client connects.
    argv.insert(argv.end(), daemon.begin(), daemon.end());
    std::filesystem::create_directories(host.dir().file("run"));
    BackgroundProcess activator(argv);
    ProcessOptions options;
    options.setEnv["TORVANE_PSSO_SOCKET"] = host.socket();
    options.unsetEnv = {"DISPLAY", "WAYLAND_DISPLAY"};
    options.closeStdin = true;
    // The activator listens before it prints anything; wait for its socket.
    for (int i = 0; i < 3000 && !std::filesystem::exists(host.socket()); ++i) ::usleep(10 * 1000);
    // This first connection is what starts the daemon. The wait above gives up quietly after 3000
    // polls of 10 ms, about 30 seconds, so a socket that never appeared is reported here as a
    // failed registration.
    auto registered = torvane::testing::runProcess(host.command({"register-device"}), options);
    EXPECT_EQ(registered.status, 0) << registered.err;
    EXPECT_EQ(registered.out, "success\n");
    auto status = torvane::testing::runProcess(host.command({"status"}), options);
    ASSERT_EQ(status.status, 0) << status.err;
    EXPECT_EQ(json::parse(status.out)["device"]["registered"], true);
    EXPECT_FALSE(std::filesystem::exists(ownSocket));
}

// The form's check (verify-user) asks the server whatever was saved for the
// account before: a registered account is no reason to accept a password.
TEST_F(PSSODaemonTest, APasswordCheckOfARegisteredAccountStillAsksTheServer) {
    Host host(baseURL());
    ASSERT_EQ(host.run({"register-device"}).status, 0);
    // With --user the account is saved without a password check, so no token request is made. That
    // is why the counts below start at 1.
    auto saved = host.run({"register-user", "--account", "frank", "--user", "alice"});
    ASSERT_EQ(saved.status, 0) << saved.err;
    struct Case {
        const char* password;
        ipc::Result result;
        // The total since the start of the test, not the number for this row: the wrong password
        // makes it 1 and the right one 2. The order of the rows therefore matters.
        int tokenRequests;
    } cases[] = {{"wrong password", ipc::Result::retry, 1}, {alicePassword, ipc::Result::success, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.password);
        ipc::Request request;
        request.method = ipc::Method::verifyUser;
        request.account = "frank";
        request.userName = "alice";
        request.password.mutableBytes().assign(c.password);
        // Talks to the daemon as the form would, without opening a window. The answer holds either
        // a Reply or a ClientError; the error text after the assertion is evaluated only if the
        // assertion fails, so std::get does not throw on a good answer.
        auto answer = client::exchange(host.socket(), request, std::chrono::seconds(120));
        ASSERT_TRUE(std::holds_alternative<ipc::Reply>(answer)) << std::get<client::ClientError>(answer).description;
        EXPECT_EQ(std::get<ipc::Reply>(answer).result, c.result) << std::get<ipc::Reply>(answer).message;
        EXPECT_EQ(server().psso()["token_requests"].size(), static_cast<std::size_t>(c.tokenRequests));
    }
}

// Two registrations on first use at once: one key pair is made, and it is the
// one the server registered.
TEST_F(PSSODaemonTest, TwoFirstUseRegistrationsAtOnceMakeOneKeyPair) {
    Host host(baseURL());
    // The daemon is up before the threads begin, so the race is between two clients of one daemon
    // and not between two attempts to start it.
    ASSERT_TRUE(host.startDaemon()) << host.daemonLog();
    ProcessResult results[2];
    std::thread first([&] { results[0] = host.run({"register-device"}); });
    // The second client is run directly with the socket in its environment, so host.run is called
    // from one thread only. Each thread writes its own element of results, which is read after
    // both joins.
    std::thread second([&] {
        ProcessOptions options;
        options.setEnv["TORVANE_PSSO_SOCKET"] = host.socket();
        options.unsetEnv = {"DISPLAY", "WAYLAND_DISPLAY"};
        results[1] = torvane::testing::runProcess(host.command({"register-device"}), options);
    });
    first.join();
    second.join();
    for (const auto& result : results) {
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, "success\n");
    }
    std::string onDisk = keyIDOfFile(host.stateDir() + "/device-signing-key.pem");
    auto devices = server().psso()["devices"];
    // One device but, further down, two registrations: both clients reached the server, and the
    // second registered the key pair that was already there. Two devices would mean that each had
    // made its own.
    ASSERT_EQ(devices.size(), 1u) << devices.dump();
    EXPECT_TRUE(devices.contains(onDisk)) << devices.dump();
    EXPECT_EQ(devices[onDisk]["encryption_key_id"], keyIDOfFile(host.stateDir() + "/device-encryption-key.pem"));
    EXPECT_EQ(server().psso()["registrations"].size(), 2u);
    EXPECT_EQ(host.status()["device"]["registered"], true);
}

TEST_F(PSSODaemonTest, UnderSudoRegisterUserRegistersTheCallersAccount) {
    const auto& user = TestUser::shared();
    Host host(baseURL());
    ProcessOptions options;
    // The client still runs as root; these are the variables sudo would set. The account must come
    // from them, so the saved entry carries the test user's name and there is none for root.
    options.setEnv = {
        {"SUDO_UID", std::to_string(user.uid())}, {"SUDO_GID", std::to_string(user.gid())}, {"SUDO_USER", user.name()}};
    auto result = host.run({"register-user", "--user", "alice@example.com"}, options);
    EXPECT_EQ(result.status, 0) << result.err;
    auto users = host.status()["userLoginConfigurations"];
    EXPECT_EQ(users.size(), 1u) << users.dump();
    EXPECT_EQ(users[user.name()]["loginUserName"], "alice@example.com") << users.dump();
    EXPECT_FALSE(users.contains("root"));
    // --account still wins under sudo.
    auto named = host.run({"register-user", "--account", "frank", "--user", "frank@example.com"}, options);
    EXPECT_EQ(named.status, 0) << named.err;
    EXPECT_TRUE(host.status()["userLoginConfigurations"].contains("frank"));
}

TEST_F(PSSODaemonTest, WhoMayDoWhatComesFromThePeerCredentials) {
    const auto& user = TestUser::shared();
    Host host(baseURL());
    ASSERT_EQ(host.run({"register-device"}).status, 0);
    // Root stores an account that is not the test user's. Its names serve below as text that must
    // not appear in the status output of others.
    ASSERT_EQ(host.run({"register-user", "--account", "bob@corp.example", "--user", "bob.secret-idp-name"}).status, 0);

    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        int status;
        std::string out;
        // Empty in the rows that succeed. Searching for an empty string finds it at position 0, so
        // the message check passes there whatever was printed.
        std::string message;
    } cases[] = {
        {"register-device", {"register-device"}, 1, "failed\n", "only root may register the device"},
        {"repair", {"register-device", "--repair"}, 1, "failed\n", "only root may register the device"},
        {"another account",
         {"register-user", "--account", "root", "--user", "x"},
         1,
         "failed\n",
         "only root may name another account"},
        {"unregister another account",
         {"unregister-user", "--account", "bob@corp.example"},
         1,
         "failed\n",
         "only root may name another account"},
        {"its own account", {"register-user", "--user", "own@example.com"}, 0, "success\n", ""},
        {"its own account by name",
         {"register-user", "--account", user.name(), "--user", "own@example.com"},
         0,
         "success\n",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The prefix makes the client run as the test user against the same daemon, so what
        // differs from root's calls above is the identity the kernel reports for the peer.
        auto result = host.run(c.arguments, {}, user.prefix());
        EXPECT_EQ(result.status, c.status) << result.err;
        EXPECT_EQ(result.out, c.out);
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    }
    // The refused register-device and --repair must have changed nothing: the key on disk is still
    // the one the server knows, and no second device has appeared.
    std::string signingKey = keyIDOfFile(host.stateDir() + "/device-signing-key.pem");
    EXPECT_TRUE(server().psso()["devices"].contains(signingKey));
    EXPECT_EQ(server().psso()["devices"].size(), 1u);

    // Status as the user: the device and its own account, nothing of the others, nothing secret.
    auto own = host.run({"status"}, {}, user.prefix());
    ASSERT_EQ(own.status, 0) << own.err;
    auto status = json::parse(own.out);
    EXPECT_EQ(status["device"]["registered"], true);
    // Two rows registered the caller's own account, one without --account and one with its name.
    // Both must end in the same entry, so the count is 1 here, and root sees 2 with bob's.
    EXPECT_EQ(status["userLoginConfigurations"].size(), 1u) << own.out;
    EXPECT_EQ(status["userLoginConfigurations"][user.name()]["loginUserName"], "own@example.com");
    for (const char* secret : {"bob.secret-idp-name", "bob@corp.example", "PRIVATE KEY", registrationToken}) {
        EXPECT_EQ(own.out.find(secret), std::string::npos) << secret;
    }
    // Another user (nobody) sees no account at all.
    auto other = host.run({"status"}, {}, {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"});
    ASSERT_EQ(other.status, 0) << other.err;
    EXPECT_TRUE(json::parse(other.out)["userLoginConfigurations"].empty()) << other.out;
    EXPECT_EQ(other.out.find("own@example.com"), std::string::npos);
    // Root sees every account.
    EXPECT_EQ(host.status()["userLoginConfigurations"].size(), 2u);
}

TEST_F(PSSODaemonTest, DirectoryJoinedAccountsRegisterAndUnregister) {
    Host host(baseURL());
    // No register-device comes first: registering an account with --user works on a host whose
    // device was not registered by hand.
    auto registered = host.run({"register-user", "--account", "carol@corp.example", "--user", "carol"});
    EXPECT_EQ(registered.status, 0) << registered.err;
    auto users = host.status()["userLoginConfigurations"];
    EXPECT_EQ(users["carol@corp.example"]["loginUserName"], "carol") << users.dump();
    EXPECT_TRUE(users["carol@corp.example"]["registeredAt"].is_string());

    auto removed = host.run({"unregister-user", "--account", "carol@corp.example"});
    EXPECT_EQ(removed.status, 0) << removed.err;
    EXPECT_EQ(removed.out, "success\n");
    EXPECT_TRUE(host.status()["userLoginConfigurations"].empty());
    // Removing the account a second time is an error with status 1 and not a silent success, so a
    // caller can tell that nothing was removed.
    auto again = host.run({"unregister-user", "--account", "carol@corp.example"});
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("the account is not registered"), std::string::npos) << again.err;
    // Names Linux refuses never reach the daemon.
    for (const char* bad : {"a/b", "a:b", "-x", "..", "123", "a b"}) {
        SCOPED_TRACE(bad);
        // Status 2 is the client's own refusal of its arguments, distinct from the status 1 of a
        // request the daemon turned down, as in the second unregister above.
        EXPECT_EQ(host.run({"register-user", "--account", bad, "--user", "x"}).status, 2);
    }
}

// Raw messages on the socket: each bad one gets a refusal, and the daemon goes on serving.
TEST_F(PSSODaemonTest, MalformedMessagesAreRefused) {
    Host host(baseURL());
    ASSERT_TRUE(host.startDaemon());
    // Opens a new connection for each message, writes the bytes as they are and reads one reply.
    // It goes round the client library, which would not build such messages.
    auto send = [&](const std::string& bytes) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, host.socket().c_str());
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ipc::Message answer;
        auto status = ipc::readMessage(fd, std::chrono::steady_clock::now() + std::chrono::seconds(30),
                                       ipc::maxReplyBytes, answer);
        ::close(fd);
        // EXPECT and not ASSERT, because a fatal GoogleTest assertion cannot be used in a function
        // that returns a value. After a failure the parse below still runs, and the caller checks
        // its result.
        EXPECT_EQ(status, ipc::IoStatus::ok);
        return ipc::parseReply(answer.json);
    };
    // Builds a message whose lengths are right, so that the fault lies in the content: the header
    // with the two lengths, the JSON, then the secret with no separator. For "status" the header
    // says 6 and 0 and six bytes follow.
    auto framed = [](const std::string& json, const std::string& secret = {}) {
        return ipc::encodeHeader(static_cast<std::uint32_t>(json.size()), static_cast<std::uint32_t>(secret.size())) +
               json + secret;
    };
    struct Case {
        const char* name;
        // The first two rows are a bare header, one announcing 1 GiB of JSON, the other 10 bytes
        // of JSON and a 1 MiB secret. No body follows and the connection stays open for the reply,
        // so the daemon has to refuse on the announced lengths and not wait for the data.
        std::string bytes;
        std::string message;
    } cases[] = {
        {"longer than the bound", ipc::encodeHeader(1u << 30, 0), "message too large"},
        {"secret over its bound", ipc::encodeHeader(10, 1u << 20), "message too large"},
        {"not JSON", framed("status"), "malformed request"},
        {"nested", framed(R"({"version":1,"method":"status","x":[[[[[]]]]]})"), "malformed request"},
        {"another version", framed(R"({"version":2,"method":"status"})"), "malformed request"},
        {"unknown member", framed(R"({"version":1,"method":"register-device","uid":0})"), "malformed request"},
        {"a secret where none belongs", framed(R"({"version":1,"method":"status"})", "pw"), "malformed request"},
        {"verify-user without a password", framed(R"({"version":1,"method":"verify-user","userName":"alice"})"),
         "malformed request"},
    };
    // The "uid" row matters for the access rules: an unknown member is refused and not ignored, so
    // a message cannot carry a claim about who its sender is.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = send(c.bytes);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->result, ipc::Result::refused);
        EXPECT_EQ(reply->message, c.message);
    }
    // A complete and valid request after all the bad ones shows that none of them stopped the
    // daemon or left it blocked.
    EXPECT_EQ(host.run({"status"}).status, 0);
}

}  // namespace
}  // namespace torvane::psso::testing
