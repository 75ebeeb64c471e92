// The real daemon torvane-pssod and its client torvane-psso against the sample
// server over verified HTTPS: device registration, user registration without
// the form, and what bad profiles and state files do.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "assertion/Base64URL.h"
#include "assertion/OpenSSLHandles.h"
#include "psso/DeviceUUID.h"
#include "psso/KeyEncoding.h"
#include "tests/psso/PSSOTestSupport.h"

namespace torvane::psso::testing {
namespace {

// Each test builds a Host from a base URL, runs client commands through it, and then compares what
// the different sides say: the client's exit status and output, the state files and status report,
// and the devices and requests the server recorded. keyIDOfStateKey links them, because the server
// lists a device under the id computed from its signing key on disk. State lives as long as its
// Host, so tests that need a clean start make a new one for each case. Server faults and delays
// must be set before the command that is to meet them.
[[maybe_unused]] auto* const hideJournal = ::testing::AddGlobalTestEnvironment(new HideJournal);

// Computes the id from the private key in the state directory rather than taking it from any
// report, so a match with the server shows that the registered key is the stored one. A missing
// file gives an empty string, which callers must rule out before they rely on a comparison.
std::string keyIDOfStateKey(const Host& host, const std::string& file) {
    auto pem = host.stateFile(file);
    if (!pem) return {};
    // The BIO reads the PEM text in place without copying it, so pem has to outlive bio. Locals
    // are destroyed in reverse order, which gives exactly that.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())),
                                                  &BIO_free);
    auto key = assertion::adoptKey(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    return keyID(key.get());
}

// A failed stat gives 0, which cannot pass for the 0600 or 0700 the tests expect. The mask drops
// the file type but keeps the setuid, setgid and sticky bits: a regular file's 0100600 becomes
// 0600, while a setgid directory with 02700 would not match 0700.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

class PSSOHostTest : public SignOnServerTest {};

// One successful registration seen from every side: the client's output, the server's device
// record, the saved login configuration, the status report and the file modes.
TEST_F(PSSOHostTest, RegisterDeviceStoresBothKeysAndSavesTheConfiguration) {
    Host host(baseURL());
    auto result = host.run({"register-device"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "success\n");
    EXPECT_NE(result.err.find(logLine("default", "beginDeviceRegistration: completing with success")),
              std::string::npos);

    std::string signingKID = keyIDOfStateKey(host, "device-signing-key.pem");
    std::string encryptionKID = keyIDOfStateKey(host, "device-encryption-key.pem");
    // Fixing the length stops the test here if the key file is missing, since the empty id would
    // make the lookups below meaningless.
    ASSERT_EQ(signingKID.size(), 43u);
    auto devices = server().psso()["devices"];
    ASSERT_EQ(devices.size(), 1u) << devices.dump();
    // The server's list is keyed by signing key id. Reading an absent key from this json copy
    // yields null, so a wrong id shows up as a mismatch in the next lines.
    auto registered = devices[signingKID];
    EXPECT_EQ(registered["signing_key_id"], signingKID);
    EXPECT_EQ(registered["encryption_key_id"], encryptionKID);
    EXPECT_EQ(registered["device_uuid"], deviceUUID());
    // The comparison above would also hold if both sides were empty, so the UUID itself is checked
    // as well.
    EXPECT_FALSE(deviceUUID().empty());

    // Every field of the login configuration, the encryption key as a JWK of the
    // key the server publishes for encryption.
    auto configuration = host.status()["loginConfiguration"];
    // Taken from the server's own state, so the expected coordinates below do not come from the
    // configuration under test.
    auto published = server().psso()["server_key"];
    std::string prefix = baseURL() + "/api/mdm/apple/psso/";
    EXPECT_EQ(configuration["clientID"], std::string(build::AppIdentifier) + ".pssoextension");
    EXPECT_EQ(configuration["issuer"], "localhost");
    EXPECT_EQ(configuration["audience"], "localhost");
    EXPECT_EQ(configuration["tokenEndpointURL"], prefix + "token");
    EXPECT_EQ(configuration["jwksEndpointURL"], prefix + "jwks");
    EXPECT_EQ(configuration["nonceEndpointURL"], prefix + "nonce");
    // Key requests go to the token endpoint, so this URL and tokenEndpointURL are the same.
    EXPECT_EQ(configuration["keyEndpointURL"], prefix + "token");
    // The whole object is compared, so an additional member in the saved JWK fails the test just
    // as a wrong coordinate does.
    EXPECT_EQ(configuration["loginRequestEncryptionPublicKey"],
              (json{{"kty", "EC"}, {"crv", "P-256"}, {"use", "enc"}, {"x", published["x"]}, {"y", published["y"]}}));

    // What status says of the device: registered, with the keys on disk and the server's answer.
    auto device = host.status()["device"];
    EXPECT_EQ(device["registered"], true) << device.dump();
    EXPECT_EQ(device["lastResult"], "success");
    EXPECT_EQ(device["httpStatus"], 200);
    EXPECT_EQ(device["lastError"], nullptr);
    EXPECT_EQ(device["signingKeyID"], signingKID);
    EXPECT_EQ(device["encryptionKeyID"], encryptionKID);
    EXPECT_EQ(device["deviceUUID"], deviceUUID());
    EXPECT_TRUE(device["lastAttempt"].is_string());

    // Owner-only state.
    EXPECT_EQ(modeOf(host.stateDir()), 0700u);
    for (const char* file : {"device-signing-key.pem", "device-encryption-key.pem", "login-configuration.json"}) {
        EXPECT_EQ(modeOf(host.stateDir() + "/" + file), 0600u) << file;
    }
}

// Three registrations on one Host: the second must reuse the keys of the first, and the third,
// with --repair, must replace both of them.
TEST_F(PSSOHostTest, RepairMakesNewKeysAndPlainRegistrationKeepsThem) {
    Host host(baseURL());
    ASSERT_EQ(host.run({"register-device"}).status, 0);
    // Both ids are noted now because the repair replaces the key files, after which the old ids
    // can no longer be computed.
    std::string first = keyIDOfStateKey(host, "device-signing-key.pem");
    std::string firstEncryption = keyIDOfStateKey(host, "device-encryption-key.pem");

    auto again = host.run({"register-device"});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(keyIDOfStateKey(host, "device-signing-key.pem"), first);
    // Checks the log as well as the key, so that a plain registration is shown not to enter the
    // repair path at all.
    EXPECT_EQ(again.err.find("resetting device keys"), std::string::npos);

    auto repaired = host.run({"register-device", "--repair"});
    ASSERT_EQ(repaired.status, 0) << repaired.err;
    EXPECT_EQ(repaired.out, "success\n");
    EXPECT_NE(repaired.err.find(logLine("default", "beginDeviceRegistration: repair requested, resetting device keys")),
              std::string::npos);
    std::string second = keyIDOfStateKey(host, "device-signing-key.pem");
    EXPECT_NE(second, first);
    EXPECT_NE(keyIDOfStateKey(host, "device-encryption-key.pem"), firstEncryption);
    auto devices = server().psso()["devices"];
    // The repair adds a record under the new signing key id and leaves the old one on the server,
    // so both ids are expected.
    EXPECT_TRUE(devices.contains(first));
    ASSERT_TRUE(devices.contains(second));
    // The new signing key must be registered with the new encryption key; pairing it with the one
    // from before the repair would fail here.
    EXPECT_EQ(devices[second]["encryption_key_id"], keyIDOfStateKey(host, "device-encryption-key.pem"));
}

// The cases stop the exchange at successive stages. The expected counts give the order: an empty
// token or an http URL fails before any request, a bad key set after one fetch and no post, and a
// refused registration after one fetch and one post.
TEST_F(PSSOHostTest, DeviceRegistrationFailures) {
    // A P-256 key marked for signatures only. The key set is well formed and not empty, so the
    // failure comes from the missing enc key and not from parsing.
    const json signingOnly = {{"keys",
                               {{{"kty", "EC"},
                                 {"crv", "P-256"},
                                 {"use", "sig"},
                                 {"x", "WKn-ZIGevcwGIyyrzFoZNBdaq9_TsqzGHwHitJBcBmU"},
                                 {"y", "y77t-RvAHRKTsSGdIYUfweuOvwrvDD-Q3Hv5J0fSKbE"}}}}};
    struct Case {
        const char* name;
        std::string baseURL;  // empty: the server's
        std::string token;
        // An empty {} in a case makes this json null, which the loop takes to mean that the server
        // keeps its state from the reset.
        json serverState;
        // Searched for as one string, so where a case joins two log lines they must follow each
        // other directly in the client's stderr.
        std::string logged;
        // The configuration is saved after the key set has been accepted and before the
        // registration is posted. So an HTTP 500 or 403, or a refused redirect, still leaves the
        // file behind, while a key set error does not.
        bool configurationSaved;
        int registrationPosts;
        int keySetFetches;
        // What status records: the server's answer to the registration (null
        // when none came: nothing posted, or a redirect refused before it was
        // followed) and the start of the last error.
        json httpStatus;
        // Compared as a prefix, so a case can leave out details that follow, such as the path
        // after the origin in the refused redirect.
        std::string lastError;
    } cases[] = {
        {"empty registration token",
         "",
         "",
         {},
         logLine("error", "beginDeviceRegistration: no registration token in profile"),
         false,
         0,
         0,
         nullptr,
         "beginDeviceRegistration: no registration token in profile"},
        {"http base URL",
         "http://localhost:1/tenant",
         registrationToken,
         {},
         logLine("error", "applyLoginConfiguration: missing or non-HTTPS BaseURL in profile ExtensionData"),
         false,
         0,
         0,
         nullptr,
         "beginDeviceRegistration: applyLoginConfiguration failed"},
        {"key set without an enc key",
         "",
         registrationToken,
         {{"psso_jwks_body", signingOnly.dump()}},
         logLine("error", "loginRequestEncryptionKey: internalFailure(\"jwks: no usable enc key published\")") +
             logLine("error", "applyLoginConfiguration: failed to load login request encryption key"),
         false,
         0,
         1,
         nullptr,
         "beginDeviceRegistration: applyLoginConfiguration failed"},
        {"server error from registration",
         "",
         registrationToken,
         {{"psso_registration_status", 500}},
         logLine("default", "postDeviceRegistration: HTTP 500") +
             logLine("default", "beginDeviceRegistration: completing with failed"),
         true,
         1,
         1,
         500,
         "the server answered HTTP 500"},
        {"registration token the server does not know",
         "",
         "not-the-token",
         {},
         logLine("default", "postDeviceRegistration: HTTP 403"),
         true,
         1,
         1,
         403,
         "the server answered HTTP 403"},
        // 1 MiB of nested arrays: as a tree about 80 MiB; refused unread past the limit.
        {"key set of nested arrays past the size limit",
         "",
         registrationToken,
         {{"psso_jwks_body", std::string(512 * 1024, '[') + std::string(512 * 1024, ']')}},
         logLine("error", "loginRequestEncryptionKey: internalFailure(\"jwks: response too large\")") +
             logLine("error", "applyLoginConfiguration: failed to load login request encryption key"),
         false,
         0,
         1,
         nullptr,
         "beginDeviceRegistration: applyLoginConfiguration failed"},
        {"key set nested too deeply within the size limit",
         "",
         registrationToken,
         {{"psso_jwks_body", R"({"keys":)" + std::string(4000, '[') + std::string(4000, ']') + "}"}},
         logLine("error", "loginRequestEncryptionKey: internalFailure(\"jwks: response nested too deeply\")"),
         false,
         0,
         1,
         nullptr,
         "beginDeviceRegistration: applyLoginConfiguration failed"},
        {"registration redirected to another host",
         "",
         registrationToken,
         {{"psso_redirects",
           {{"registration", "https://127.0.0.1:" + std::to_string(server().port()) +
                                 "/elsewhere/api/mdm/apple/psso/registration?redirected=1"}}}},
         logLine("error", "postDeviceRegistration: refused a redirect to another origin: https://127.0.0.1:" +
                              std::to_string(server().port())) +
             logLine("default", "beginDeviceRegistration: completing with failed"),
         true,
         1,
         1,
         nullptr,
         "postDeviceRegistration: refused a redirect to another origin: https://127.0.0.1:" +
             std::to_string(server().port())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The request counts and the device list below are per case, so whatever the previous case
        // left on the server has to go first.
        server().control("POST", "/__control/reset");
        if (!c.serverState.is_null()) server().setState(c.serverState);
        Host host(c.baseURL.empty() ? baseURL() : c.baseURL, c.token);
        auto result = host.run({"register-device"});
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_EQ(result.out, "failed\n");
        EXPECT_NE(result.err.find(c.logged), std::string::npos) << result.err;
        // Looks at the file itself, so a saved configuration is told apart from a successful
        // registration, which none of these cases reaches.
        EXPECT_EQ(host.stateFile("login-configuration.json").has_value(), c.configurationSaved);
        // Status tells a failed registration from a registered device.
        auto device = host.status()["device"];
        EXPECT_EQ(device["registered"], false) << device.dump();
        EXPECT_EQ(device["lastResult"], "failed");
        // An ASSERT, because reading a null as a string in the next line would throw instead of
        // reporting a clear failure.
        ASSERT_TRUE(device["lastError"].is_string()) << device.dump();
        EXPECT_TRUE(device["lastError"].get<std::string>().starts_with(c.lastError)) << device.dump();
        EXPECT_EQ(device["httpStatus"], c.httpStatus) << device.dump();
        // Each comparison adds 1 for a match and 0 otherwise. The totals catch repeated requests
        // as well as missing ones.
        int posts = 0, fetches = 0;
        for (const auto& request : server().requests()) {
            std::string path = request["path"];
            posts += path.ends_with("/registration");
            fetches += path.ends_with("/jwks");
        }
        EXPECT_EQ(posts, c.registrationPosts);
        EXPECT_EQ(fetches, c.keySetFetches);
        auto elsewhere = json::parse(server().control("GET", "/__control/requests?path_contains=/elsewhere/"));
        EXPECT_TRUE(elsewhere["requests"].empty()) << elsewhere.dump();
        EXPECT_EQ(result.err.find(registrationToken), std::string::npos) << "the token stays out of the log";
        // A case that does post is not held to an empty registrations list, but the device list
        // must stay empty in all of them.
        if (c.registrationPosts == 0) {
            EXPECT_TRUE(server().psso()["registrations"].empty());
        }
        EXPECT_TRUE(server().psso()["devices"].empty());
    }
}

// Within the server's origin a redirect of the registration is followed as
// before (the final status counts); to another origin it is refused before the
// registration token is sent there.
TEST_F(PSSOHostTest, RegistrationFollowsRedirectsWithinTheServersOriginOnly) {
    const std::string port = std::to_string(server().port());
    const std::string moved = "/elsewhere/api/mdm/apple/psso/registration?redirected=1";
    struct Case {
        const char* name;
        std::string location;
        int status;
        int arrivedElsewhere;
    } cases[] = {
        {"same origin", "https://localhost:" + port + moved, 0, 1},
        {"same origin, relative", moved, 0, 1},
        {"other host", "https://127.0.0.1:" + port + moved, 1, 0},
        {"other port", "https://localhost:1" + moved, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server().control("POST", "/__control/reset");
        // Only the registration request is redirected, so the key set is fetched normally and the
        // run gets as far as posting.
        server().setState({{"psso_redirects", {{"registration", c.location}}}});
        Host host(baseURL());
        auto result = host.run({"register-device"});
        EXPECT_EQ(result.status, c.status) << result.err;
        auto elsewhere = json::parse(server().control("GET", "/__control/requests?path_contains=/elsewhere/"));
        EXPECT_EQ(static_cast<int>(elsewhere["requests"].size()), c.arrivedElsewhere) << elsewhere.dump();
        EXPECT_EQ(server().psso()["devices"].size(), c.status == 0 ? 1u : 0u);
        // Compares two truth values: the refusal must be logged when the case fails and must be
        // absent when the redirect is followed.
        EXPECT_EQ(result.err.find("refused a redirect to another origin") != std::string::npos, c.status != 0)
            << result.err;
    }
}

// `journalctl -t torvane-pssod` finds the exchange's lines (the plug-in's
// under its own subsystem) and `-t torvane-psso` the client's own: a journal
// socket of our own, in a tmpfs over /run/systemd inside this test's mount
// namespace; each datagram's sender comes from its credentials, as the journal
// takes it.
TEST_F(PSSOHostTest, JournalLinesNameTheDaemonOrTheClientThatWroteThem) {
    std::filesystem::create_directories("/run/systemd");
    // Mounted and bound before the Host exists, so that both processes find this socket from their
    // first line on.
    ASSERT_EQ(::mount("torvane-test-journal", "/run/systemd", "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
    // An ASSERT that fails returns from the test at once, so the unmount is left to a destructor.
    // It is declared before host and therefore runs after host is gone, and MNT_DETACH lets it
    // succeed even if something still uses the mount.
    struct Unmount {
        ~Unmount() { ::umount2("/run/systemd", MNT_DETACH); }
    } unmount;
    std::filesystem::create_directories("/run/systemd/journal");
    // Non-blocking, so that the receive loop below ends when the queue is empty instead of waiting
    // for another datagram.
    int journal = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(journal, 0);
    int on = 1;
    // Set before the bind, and so before a datagram can arrive, to have the kernel attach the
    // sender's pid to each one.
    ASSERT_EQ(::setsockopt(journal, SOL_SOCKET, SO_PASSCRED, &on, sizeof on), 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The structure starts zeroed and at most its size less one byte is copied, so the path is
    // always terminated.
    std::strncpy(address.sun_path, "/run/systemd/journal/socket", sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(journal, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    Host host(baseURL());
    auto result = host.run({"register-user", "--user", "alice@example.com", "--account", "alice"});
    EXPECT_EQ(result.status, 0) << result.err;
    // This pid sorts the datagrams below into the daemon's and the client's, so it must be a real
    // one.
    const int daemonPid = host.daemonPid();
    ASSERT_GT(daemonPid, 0);

    struct Datagram {
        pid_t sender;
        std::string text;
    };
    std::vector<Datagram> datagrams;
    for (;;) {
        char buffer[65536];
        // The CMSG macros read headers directly out of this buffer, hence the alignment.
        // CMSG_SPACE counts the header and padding as well as the one ucred expected.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
        iovec data{buffer, sizeof buffer};
        // Set up anew for each datagram, because recvmsg overwrites the control length with the
        // length it received.
        msghdr message{};
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        ssize_t n = ::recvmsg(journal, &message, 0);
        if (n <= 0) break;
        pid_t sender = 0;
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
                ucred credentials{};
                // Copied rather than read through a cast pointer, since CMSG_DATA need not be
                // aligned for a ucred.
                std::memcpy(&credentials, CMSG_DATA(c), sizeof credentials);
                sender = credentials.pid;
            }
        }
        datagrams.push_back({sender, std::string(buffer, static_cast<std::size_t>(n))});
    }
    ::close(journal);

    // The newlines on both sides make this match a complete field and not a longer value that
    // merely begins the same way.
    const std::string plugIn = "\nTORVANE_SUBSYSTEM=" + std::string(build::AppIdentifier) + ".pssoextension\n";
    const std::string daemon = "\nTORVANE_SUBSYSTEM=" + std::string(build::AppIdentifier) + ".pssod\n";
    bool saved = false, ready = false;
    int fromDaemon = 0;
    for (const auto& datagram : datagrams) {
        SCOPED_TRACE("from " + std::to_string(datagram.sender) + ": " + datagram.text);
        ASSERT_GT(datagram.sender, 0);
        if (datagram.sender == daemonPid) {
            ++fromDaemon;
            EXPECT_NE(datagram.text.find("\nSYSLOG_IDENTIFIER=torvane-pssod\n"), std::string::npos);
            // The daemon process writes under two subsystems, the plug-in's and its own. A line
            // under neither fails, and the two flags below each require their line under the right
            // one.
            bool ours = datagram.text.find(plugIn) != std::string::npos;
            EXPECT_TRUE(ours || datagram.text.find(daemon) != std::string::npos);
            saved =
                saved ||
                (ours && datagram.text.starts_with("MESSAGE=beginUserRegistration: user login configuration saved\n"));
            ready = ready || (!ours && datagram.text.starts_with("MESSAGE=ready: "));
        } else {
            EXPECT_NE(datagram.text.find("\nSYSLOG_IDENTIFIER=torvane-psso\n"), std::string::npos);
        }
        EXPECT_EQ(datagram.text.find(alicePassword), std::string::npos);
    }
    // Without this and the two flags, an empty queue would pass, because the loop above would have
    // checked nothing.
    EXPECT_GT(fromDaemon, 0);
    EXPECT_TRUE(saved);
    EXPECT_TRUE(ready);
}

// Both processes keep secrets in memory (the daemon the device keys, the
// client a password while its form is up): neither makes a core file. Checked
// on both running processes while a registration is in flight; non-dumpable
// is checked with the helper's own test.
TEST_F(PSSOHostTest, TheDaemonAndItsClientRunWithoutCoreFiles) {
    // Each answer is held back for 3 seconds, which keeps both processes alive while their limits
    // are read.
    server().setState({{"psso_delay_ms", 3000}});
    Host host(baseURL());
    // The daemon is started explicitly and the client launched in the background, because host.run
    // returns only once the command has ended and there would be no client left to inspect.
    ASSERT_TRUE(host.startDaemon()) << host.daemonLog();
    ProcessOptions options{{{"TORVANE_PSSO_SOCKET", host.socket()}}, {"DISPLAY", "WAYLAND_DISPLAY"}};
    BackgroundProcess client(host.command({"register-device"}), options);
    // The daemon is in the exchange: its key-set request has arrived and waits for its answer.
    ASSERT_TRUE(server().waitForRequests("/jwks", 1));
    for (int pid : {host.daemonPid(), client.pid()}) {
        SCOPED_TRACE(pid == client.pid() ? "client" : "daemon");
        std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
        ASSERT_TRUE(limits.good());
        std::string line, core;
        while (std::getline(limits, line)) {
            if (line.starts_with("Max core file size")) core = line;
        }
        ASSERT_FALSE(core.empty());
        // The row's title contains spaces, so it is cut off first. What remains starts with the
        // soft and then the hard limit, as in "0 0 bytes".
        std::istringstream fields(core.substr(std::string("Max core file size").size()));
        std::string soft, hard;
        fields >> soft >> hard;
        // Both limits matter: with only the soft one at 0, a process could raise it again up to
        // the hard one.
        EXPECT_EQ(soft, "0") << core;
        EXPECT_EQ(hard, "0") << core;
    }
    // The delayed exchange must still finish, so the limits were read from a working registration
    // and not from one about to fail.
    EXPECT_EQ(client.waitForExit(std::chrono::seconds(60)), 0);
    EXPECT_EQ(host.status()["device"]["registered"], true);
}

// The steps share one Host and depend on their order: the name saved for alice in the first is
// what the second finds, while bob never has one.
TEST_F(PSSOHostTest, UserRegistrationWithoutTheForm) {
    Host host(baseURL());
    // A name from the system: saved, no network traffic.
    auto given = host.run({"register-user", "--user", "alice@example.com", "--account", "alice"});
    EXPECT_EQ(given.status, 0) << given.err;
    EXPECT_EQ(given.out, "success\n");
    EXPECT_NE(given.err.find(logLine("default", "beginUserRegistration options=1 method=1 hasUserName=true")),
              std::string::npos)
        << given.err;
    EXPECT_EQ(host.status()["userLoginConfigurations"]["alice"]["loginUserName"], "alice@example.com");
    EXPECT_EQ(modeOf(host.stateDir() + "/users/alice.json"), 0600u);

    // No name, but one saved before: saved again, even without interaction.
    auto saved = host.run({"register-user", "--account", "alice", "--no-interaction"});
    EXPECT_EQ(saved.status, 0) << saved.err;
    EXPECT_EQ(saved.out, "success\n");
    EXPECT_NE(saved.err.find(logLine("default", "beginUserRegistration: user login configuration saved")),
              std::string::npos);

    // No name anywhere and no interaction: the system must show UI; no form.
    auto none = host.run({"register-user", "--account", "bob", "--no-interaction"});
    // Status 3 sets "the caller must show UI" apart from a failure, which is 1, as the headless
    // step shows.
    EXPECT_EQ(none.status, 3) << none.err;
    EXPECT_EQ(none.out, "userInterfaceRequired\n");
    EXPECT_NE(none.err.find(
                  logLine("default", "beginUserRegistration: no user name and interaction disabled, requesting UI")),
              std::string::npos);
    EXPECT_EQ(none.err.find("presenting sign-in"), std::string::npos);

    // Interaction allowed but no display: the client cannot show the form.
    auto headless = host.run({"register-user", "--account", "bob"});
    EXPECT_EQ(headless.status, 1) << headless.err;
    EXPECT_EQ(headless.out, "failed\n");
    EXPECT_NE(headless.err.find("torvane-psso: cannot present the sign-in window: no display\n"), std::string::npos)
        << headless.err;
    EXPECT_NE(headless.err.find(logLine(
                  "default", "beginUserRegistration: no user name, presenting sign-in to verify IdP credentials")),
              std::string::npos)
        << headless.err;

    // Covers all four steps: neither saving a name nor failing to show the form contacts the
    // server.
    EXPECT_TRUE(server().requests().empty()) << server().requests().dump();
    auto users = host.status()["userLoginConfigurations"];
    // Only alice has an entry; the two attempts for bob must not leave one behind.
    EXPECT_EQ(users.size(), 1u) << users.dump();
}

// Each case spoils one thing on a new Host and expects a particular message. Status 1 means the
// command was accepted but failed, and 2 that the command line itself was refused, as for the
// account name "../x".
TEST_F(PSSOHostTest, BadProfilesAndStateGiveOneClearLine) {
    struct Case {
        const char* name;
        std::function<void(Host&)> prepare;
        std::vector<std::string> arguments;
        int status;
        // Any part of stderr may match, so a case can leave out text that varies, such as the path
        // of the profile.
        std::string message;
    } cases[] = {
        {"missing profile",
         [](Host& h) { std::filesystem::remove(h.profile()); },
         {"register-device"},
         1,
         "torvane-psso: cannot read the profile "},
        {"profile not a property list",
         [](Host& h) { h.writeProfile("this is not a property list\n"); },
         {"register-device"},
         1,
         "is not a property list dictionary"},
        {"BaseURL a number",
         [](Host& h) { h.writeProfile(profileXML("<integer>443</integer>", str(registrationToken))); },
         {"register-device"},
         1,
         logLine("error", "applyLoginConfiguration: missing or non-HTTPS BaseURL in profile ExtensionData")},
        {"ExtensionData not a dictionary",
         [](Host& h) {
             // Valid XML with a dictionary at the top, so the profile itself parses and only the
             // type of ExtensionData is wrong.
             h.writeProfile(
                 "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>ExtensionData</key>"
                 "<string>x</string></dict></plist>");
         },
         {"register-user", "--user", "alice"},
         1,
         "the profile's ExtensionData is not a dictionary"},
        {"key file readable by others",
         [](Host& h) {
             // The directory gets its proper 0700, leaving the key file's 0644 as the fault to
             // report. Its content "x" is no key either, so the expected message also shows that
             // the mode is judged before the content.
             std::filesystem::create_directory(h.stateDir());
             ::chmod(h.stateDir().c_str(), 0700);
             h.dir().write("state/device-signing-key.pem", "x");
             ::chmod((h.stateDir() + "/device-signing-key.pem").c_str(), 0644);
         },
         {"register-device"},
         1,
         "device-signing-key.pem is open to other users (mode 0644)"},
        {"account name with a slash",
         [](Host&) {},
         {"register-user", "--account", "../x"},
         2,
         "not a usable account name"},
        {"unknown command", [](Host&) {}, {"register"}, 2, "unknown command register"},
        {"option of another command",
         [](Host&) {},
         {"register-device", "--user", "x"},
         2,
         "unexpected argument --user"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Host host(baseURL());
        c.prepare(host);
        auto result = host.run(c.arguments);
        // Bad input must end in an ordinary exit; a process killed by a signal would show a
        // non-zero value here.
        EXPECT_EQ(result.signal, 0);
        EXPECT_EQ(result.status, c.status) << result.err;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        if (c.status == 1 && c.arguments[0] != "status") {
            EXPECT_EQ(result.out, "failed\n");
        }
    }
    // The server is not reset between the cases, so this one check covers them all: none got as
    // far as registering.
    EXPECT_TRUE(server().psso()["registrations"].empty());
}

}  // namespace
}  // namespace torvane::psso::testing
