// The controller's flows with the platform replaced by fakes: an HTTP client
// whose answers the test gives (and may hold back), a login manager in memory,
// a form that records what it is told, and a main loop the test drains.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <deque>
#include <nlohmann/json.hpp>

#include "assertion/Base64URL.h"
#include "assertion/P256.h"
#include "platform/Url.h"
#include "psso/AuthenticationViewController.h"
#include "psso/PlatformError.h"
#include "tests/support/ManualMainLoop.h"

// Every OPENSSL_cleanse of this process passes here: while a test records,
// it keeps what each call was about to wipe.
namespace {
// The controller's device registration, user registration and credential checks run here without a
// network, a display or a real login manager. The fixture connects the controller to the fakes; a
// test starts a flow, drains the manual loop, and then reads the results, the requests sent, the
// calls on the form, the saved settings and the captured log. The fixture's server answers at
// once, and tests replace or wrap http->answer to change one endpoint or hold a reply back.
// recordingWipes and wipedTexts are process-wide, so the test that uses them clears the list and
// switches recording off again.
bool recordingWipes = false;
// Holds copies taken before each wipe, since the bytes themselves are gone afterwards.
std::vector<std::string> wipedTexts;
}  // namespace

// The dynamic linker finds a definition in the executable before the one in libcrypto, which is
// how calls land here. Name, linkage and parameters must therefore stay those of OpenSSL's
// function.
extern "C" void OPENSSL_cleanse(void* bytes, std::size_t length) {
    // RTLD_NEXT searches the objects loaded after this one, so it finds libcrypto's function and
    // not this one again, which would recurse without end. That needs libcrypto as a shared
    // library. The lookup is done once, on the first call.
    static const auto forward = reinterpret_cast<void (*)(void*, std::size_t)>(dlsym(RTLD_NEXT, "OPENSSL_cleanse"));
    // The length is passed on because wiped memory may hold binary data and need not end in a NUL.
    // Null or empty calls are not recorded, but they are still forwarded.
    if (recordingWipes && bytes && length) wipedTexts.emplace_back(static_cast<const char*>(bytes), length);
    forward(bytes, length);
}

namespace torvane::psso {
namespace {

using nlohmann::json;

// A request is either completed inside send, before it returns, or kept in held until the test
// calls its completion. In the first case the controller's callback may enter send again for its
// next request, so a whole chain of exchanges can run within one drain of the loop.
class FakeHttpClient final : public HttpClient {
public:
    struct Pending {
        HttpRequest request;
        std::function<void(HttpResult)> completion;
    };
    // Answers a request at once, or nothing to hold it back.
    std::function<std::optional<HttpResult>(const HttpRequest&)> answer;
    // Held requests are listed here too, so this shows what was asked for and not what was
    // answered.
    std::vector<HttpRequest> sent;
    std::deque<Pending> held;

    void send(HttpRequest request, std::function<void(HttpResult)> completion) override {
        sent.push_back(request);
        // Without an answer function the request is held as well. The copy for sent has to be made
        // before this point, because a held request is moved away below.
        auto result = answer ? answer(request) : std::nullopt;
        if (result) {
            completion(std::move(*result));
        } else {
            held.push_back({std::move(request), std::move(completion)});
        }
    }
    int count(const std::string& suffix) const {
        int n = 0;
        // The comparison adds 0 or 1. Matching the end of the URL lets a test name an endpoint
        // without repeating the base URL.
        for (const auto& r : sent) n += std::string_view(r.url).ends_with(suffix);
        return n;
    }
};

// Any status makes an answer, 500 as much as 200. A failure without an answer is expressed by an
// HttpTransportError instead, and the controller shows different messages for the two.
HttpResult status(long code, std::string body = {}) { return HttpResponse{code, std::move(body)}; }

// The members are public so that a test can set the starting state and read what the controller
// saved. Signing and encryption get a key pair each, because the registration test expects the two
// key ids to differ.
class FakeLoginManager final : public LoginManager {
public:
    PropertyListValue data{
        PropertyListValue::Dictionary{{"BaseURL", PropertyListValue(std::string("https://mdm.example/t"))}}};
    std::optional<std::string> token = "reg-token";
    assertion::EVPPKeyPtr signing = assertion::P256::generateKey();
    assertion::EVPPKeyPtr encryption = assertion::P256::generateKey();
    bool keysMissing = false;
    int resets = 0;
    std::optional<LoginConfiguration> saved;
    std::optional<UserLoginConfiguration> user;
    // Handed to the completion as it is: a null pointer means that the presentation worked, and an
    // exception in it means that it failed.
    std::exception_ptr presentError;
    int presented = 0;

    PropertyListValue extensionData() const override { return data; }
    std::optional<std::string> registrationToken() const override { return token; }
    assertion::EVPPKeyPtr copyKey(KeyType type) override {
        // This gives an owner that holds no key, the case in which the device registration must
        // fail before it sends a request.
        if (keysMissing) return assertion::adoptKey(nullptr);
        return assertion::retainKey(type == KeyType::sharedDeviceSigning ? signing.get() : encryption.get());
    }
    void resetDeviceKeys() override { ++resets; }
    void saveLoginConfiguration(const LoginConfiguration& configuration) override {
        // The key sits behind an owning pointer, so the copy gets its own handle through retainKey
        // and the other fields are assigned one by one. A field added to LoginConfiguration must
        // be added here too, or tests will see its default value.
        LoginConfiguration copy;
        copy.clientID = configuration.clientID;
        copy.issuer = configuration.issuer;
        copy.tokenEndpointURL = configuration.tokenEndpointURL;
        copy.jwksEndpointURL = configuration.jwksEndpointURL;
        copy.nonceEndpointURL = configuration.nonceEndpointURL;
        copy.keyEndpointURL = configuration.keyEndpointURL;
        copy.audience = configuration.audience;
        copy.loginRequestEncryptionPublicKey =
            assertion::retainKey(configuration.loginRequestEncryptionPublicKey.get());
        saved = std::move(copy);
    }
    std::optional<UserLoginConfiguration> userLoginConfiguration() const override { return user; }
    void saveUserLoginConfiguration(const UserLoginConfiguration& configuration) override { user = configuration; }
    void presentRegistrationViewController(std::function<void(std::exception_ptr)> completion) override {
        ++presented;
        // The completion runs before this method returns, so the controller must cope with being
        // called back in the middle of its own call.
        completion(presentError);
    }
};

// Tests play the user by calling onSubmit and onCancel, and read the controller's reactions from
// calls, in order. Removal sets a flag and leaves no entry in calls, so the lists of calls that
// tests expect don't mention it.
class FakeForm final : public RegistrationForm {
public:
    std::vector<std::string> calls;
    std::optional<std::string> initialUserName;
    bool removed = false;
    bool busy = false;
    void setBusy(bool value) override {
        busy = value;
        calls.push_back(value ? "setBusy(true)" : "setBusy(false)");
    }
    void showError(const std::string& message) override { calls.push_back("showError(" + message + ")"); }
    void removeFromSuperview() override { removed = true; }
    void focusUsernameField() override { calls.push_back("focusUsernameField"); }
};

// Forms stay in the list after they are removed, so a test can still look at an earlier form once
// a later one has taken its place.
class FakeView final : public ExtensionView {
public:
    std::vector<std::shared_ptr<FakeForm>> forms;
    void* nativeView() override { return this; }
    std::shared_ptr<RegistrationForm> addRegistrationForm(const std::optional<std::string>& initialUserName) override {
        auto form = std::make_shared<FakeForm>();
        form->initialUserName = initialUserName;
        forms.push_back(form);
        return form;
    }
};

class ServerKeys {
public:
    assertion::EVPPKeyPtr key = assertion::P256::generateKey();
    std::string jwk(const char* use = "enc") const {
        auto point = assertion::P256::uncompressedPoint(*key);
        // The uncompressed point has 65 bytes: the marker 0x04, 32 bytes of x and 32 bytes of y.
        // Hence x starts at offset 1 and y at offset 33.
        assertion::ByteView bytes(point.data(), point.size());
        return json{{"kty", "EC"},
                    {"crv", "P-256"},
                    {"use", use},
                    {"x", assertion::base64URLEncodedString(bytes.subspan(1, 32))},
                    {"y", assertion::base64URLEncodedString(bytes.subspan(33, 32))}}
            .dump();
    }
    // The same point is listed twice, first for signatures and then for encryption, so whoever
    // reads the set meets an entry with another use before the one marked "enc".
    std::string keySet() const { return R"({"keys":[)" + jwk("sig") + "," + jwk() + "]}"; }
};

// Each test gets a new fixture object, and SetUp connects the controller to the fakes made by the
// member initialisers. Table tests call renew for a row that must not see what earlier rows left
// behind.
class ControllerFlowTest : public ::testing::Test {
public:
    // A fresh platform and controller, for table cases.
    void renew() {
        // The fakes are replaced before SetUp runs, because SetUp passes the current pointers to
        // the new controller and installs the good server in the new client. server and
        // tokenStatus are not reset and carry over from row to row.
        loop = std::make_shared<testing::ManualMainLoop>();
        http = std::make_shared<FakeHttpClient>();
        view = std::make_shared<FakeView>();
        manager = std::make_shared<FakeLoginManager>();
        results.clear();
        capture.sink().clear();
        SetUp();
    }

    void SetUp() override {
        AuthenticationViewController::Environment environment;
        environment.mainLoop = loop;
        environment.http = http;
        environment.view = view;
        // Paths that don't exist keep the identifiers of the machine running the tests out of the
        // requests. This is why the registration test can expect an empty device_uuid.
        environment.productUUIDPath = "/nonexistent/product_uuid";
        environment.machineIDPath = "/nonexistent/machine-id";
        controller = AuthenticationViewController::create(environment);
        // A server that accepts "alice" / "secret".
        http->answer = [this](const HttpRequest& request) -> std::optional<HttpResult> {
            std::string_view url = request.url;
            if (url.ends_with("/jwks")) return status(200, server.keySet());
            if (url.ends_with("/nonce")) return status(200, R"({"Nonce":"n-1"})");
            // Read through this at the time of the request, so a test can change tokenStatus
            // between two submits and get another verdict from the same server.
            if (url.ends_with("/token")) return status(tokenStatus);
            if (url.ends_with("/registration")) return status(201);
            // A request to an unexpected address fails its flow instead of passing unnoticed.
            return status(404);
        };
    }

    std::vector<std::string> messages() const { return capture.sink().messages(); }
    bool logged(const std::string& message) const { return capture.sink().contains(message); }

    // Starts an interactive registration and shows the form.
    std::shared_ptr<FakeForm> showForm() {
        controller->beginUserRegistration(manager, std::nullopt, 1, RequestOptions::userInteractionEnabled,
                                          [this](RegistrationResult r) { results.push_back(r); });
        loop->drain();
        // Null when the flow ended before a form was added, for example after a failed
        // presentation. Otherwise it is the newest form, since a test may show several.
        return view->forms.empty() ? nullptr : view->forms.back();
    }

    // Mutable because the const helpers above go through sink(). As the first data member it is
    // destroyed last, so lines logged while the controller and the fakes go away still find the
    // capture in place.
    mutable log::ScopedCapture capture;
    std::shared_ptr<testing::ManualMainLoop> loop = std::make_shared<testing::ManualMainLoop>();
    std::shared_ptr<FakeHttpClient> http = std::make_shared<FakeHttpClient>();
    std::shared_ptr<FakeView> view = std::make_shared<FakeView>();
    std::shared_ptr<FakeLoginManager> manager = std::make_shared<FakeLoginManager>();
    std::shared_ptr<AuthenticationViewController> controller;
    ServerKeys server;
    long tokenStatus = 200;
    // Every call of a completion adds an entry, so comparing with a list of one also shows that
    // the completion was called exactly once.
    std::vector<RegistrationResult> results;
};

TEST_F(ControllerFlowTest, AnswersItsOwnRequests) {
    struct Request final : AuthorizationRequest {
        int completed = 0, cancelled = 0;
        // Starts with an entry so that an empty map afterwards proves the controller passed empty
        // headers, and not merely that nothing was assigned.
        std::map<std::string, std::string> headers{{"x", "y"}};
        void completeWithHTTPAuthorizationHeaders(const std::map<std::string, std::string>& h) override {
            ++completed;
            headers = h;
        }
        void cancel() override { ++cancelled; }
    };
    EXPECT_EQ(controller->protocolVersion(), 1);
    EXPECT_EQ(controller->supportedGrantTypes(), 1u);
    auto request = std::make_shared<Request>();
    controller->beginAuthorization(request);
    EXPECT_EQ(request->completed, 1);
    EXPECT_TRUE(request->headers.empty());
    // Completing the request does not clear it: it stays the pending one until
    // cancelAuthorization.
    EXPECT_EQ(controller->pendingRequest(), request);
    controller->cancelAuthorization(request);
    EXPECT_EQ(request->cancelled, 1);
    EXPECT_FALSE(controller->pendingRequest());
    EXPECT_TRUE(http->sent.empty());
    EXPECT_TRUE(capture.sink().records().empty());
    EXPECT_EQ(controller->protocolVersion(), 1);
}

TEST_F(ControllerFlowTest, DeviceRegistrationPostsSixFormComponents) {
    controller->beginDeviceRegistration(manager, RequestOptions::registrationRepair,
                                        [this](RegistrationResult r) { results.push_back(r); });
    EXPECT_TRUE(results.empty());  // the network part runs on the loop
    loop->drain();
    ASSERT_EQ(results, std::vector{RegistrationResult::success});
    // The repair option asks for new device keys, and the reset must happen once, not again for
    // each key that is used.
    EXPECT_EQ(manager->resets, 1);
    // The key set is fetched first and the registration posted second; nonce and token belong to
    // the user's sign-in and are not asked for here.
    ASSERT_EQ(http->sent.size(), 2u);
    EXPECT_EQ(http->sent[0].url, "https://mdm.example/t/api/mdm/apple/psso/jwks");
    EXPECT_EQ(http->sent[0].method, HttpRequest::Method::Get);
    const auto& post = http->sent[1];
    EXPECT_EQ(post.url, "https://mdm.example/t/api/mdm/apple/psso/registration");
    EXPECT_EQ(post.contentType, "application/x-www-form-urlencoded");
    EXPECT_EQ(post.timeout, std::chrono::seconds(60));

    std::map<std::string, std::string> fields;
    std::size_t start = 0;
    // Splits the body at '&' and each component at its first '='. With <= a trailing '&' still
    // yields an empty last component, which then fails the check for '=' instead of being
    // overlooked.
    while (start <= post.body.size()) {
        std::size_t end = post.body.find('&', start);
        std::string component = post.body.substr(start, end == std::string::npos ? std::string::npos : end - start);
        auto eq = component.find('=');
        ASSERT_NE(eq, std::string::npos) << component;
        fields[component.substr(0, eq)] = *percentDecode(component.substr(eq + 1));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    EXPECT_EQ(fields.size(), 6u);
    // The field is sent even though no identifier could be read, so the server still gets six
    // components.
    EXPECT_EQ(fields["device_uuid"], "");
    EXPECT_EQ(fields["registration_token"], "reg-token");
    EXPECT_TRUE(fields["device_signing_key"].starts_with("-----BEGIN PUBLIC KEY-----\n"));
    // 32 bytes take 43 characters in base64url without padding.
    EXPECT_EQ(fields["signing_key_id"].size(), 43u);
    EXPECT_NE(fields["signing_key_id"], fields["encryption_key_id"]);
    // Looks at the raw body, since decoding would hide the difference: a space must be sent as %20
    // and not as '+', and a line break as %0A.
    EXPECT_NE(post.body.find("-----BEGIN%20PUBLIC%20KEY-----%0A"), std::string::npos);

    ASSERT_TRUE(manager->saved);
    EXPECT_EQ(manager->saved->clientID, std::string(extensionBundleIdentifier()));
    EXPECT_EQ(manager->saved->issuer, "mdm.example");
    EXPECT_EQ(manager->saved->keyEndpointURL, manager->saved->tokenEndpointURL);
    EXPECT_EQ(manager->saved->nonceEndpointURL, "https://mdm.example/t/api/mdm/apple/psso/nonce");
    // EVP_PKEY_eq returns 1 for equal keys and 0 or a negative number otherwise, so the result is
    // compared with 1 and not taken as a truth value. It compares public parts, so the server's
    // full pair matches the public key read from the key set.
    EXPECT_EQ(EVP_PKEY_eq(manager->saved->loginRequestEncryptionPublicKey.get(), server.key.get()), 1);
    EXPECT_EQ(messages(), (std::vector<std::string>{"beginDeviceRegistration options=2",
                                                    "beginDeviceRegistration: repair requested, resetting device keys",
                                                    "postDeviceRegistration: HTTP 201",
                                                    "beginDeviceRegistration: completing with success"}));
}

TEST_F(ControllerFlowTest, DeviceRegistrationFailures) {
    struct Case {
        const char* name;
        // Runs after renew, so a row changes fresh fakes and can wrap the good server's answer.
        std::function<void(ControllerFlowTest&)> prepare;
        std::string lastLog;
        // The configuration is saved once the key set has been decoded and before the registration
        // is posted. Rows that fail at the post therefore expect true with two requests, and
        // earlier failures expect false with one or none.
        bool saved;
        int requests;
        std::string alsoLogged = {};
    } cases[] = {
        {"keys missing", [](auto& t) { t.manager->keysMissing = true; },
         "beginDeviceRegistration: shared device keys unavailable", false, 0},
        {"no token", [](auto& t) { t.manager->token.reset(); },
         "beginDeviceRegistration: no registration token in profile", false, 0},
        {"empty token", [](auto& t) { t.manager->token = ""; },
         "beginDeviceRegistration: no registration token in profile", false, 0},
        {"http base URL",
         [](auto& t) {
             // The scheme is refused before anything is sent, giving error -1 and no request.
             // Trouble with the key set gives error -2 after one request.
             t.manager->data = PropertyListValue(
                 PropertyListValue::Dictionary{{"BaseURL", PropertyListValue(std::string("http://mdm.example"))}});
         },
         "beginDeviceRegistration: applyLoginConfiguration failed: The operation couldn't be completed. (TorvanePSSO "
         "error -1.)",
         false, 0},
        {"undecodable key set",
         [](auto& t) { t.http->answer = [](const HttpRequest&) { return std::optional(status(200, "{}")); }; },
         "beginDeviceRegistration: applyLoginConfiguration failed: The operation couldn't be completed. (TorvanePSSO "
         "error -2.)",
         false, 1},
        {"key set answers 500",
         [](auto& t) { t.http->answer = [](const HttpRequest&) { return std::optional(status(500)); }; },
         "beginDeviceRegistration: applyLoginConfiguration failed: The operation couldn't be completed. (TorvanePSSO "
         "error -2.)",
         false, 1},
        {"registration answers 400",
         [](auto& t) {
             // The good answer is copied into the new function because the assignment below
             // replaces the one stored in the client.
             auto ok = t.http->answer;
             t.http->answer = [ok](const HttpRequest& r) {
                 return std::string_view(r.url).ends_with("/registration") ? std::optional(status(400)) : ok(r);
             };
         },
         "beginDeviceRegistration: completing with failed", true, 2},
        {"transport failure of the registration",
         [](auto& t) {
             auto ok = t.http->answer;
             t.http->answer = [ok](const HttpRequest& r) {
                 return std::string_view(r.url).ends_with("/registration")
                            ? std::optional<HttpResult>(HttpTransportError{"Operation timed out"})
                            : ok(r);
             };
         },
         "beginDeviceRegistration: completing with failed", true, 2},
        {"registration redirected to another origin",
         [](auto& t) {
             auto ok = t.http->answer;
             t.http->answer = [ok](const HttpRequest& r) {
                 // A refused redirect arrives as a transport error whose last field is the origin.
                 // The result is the same as for a timeout, but the origin must also appear in a
                 // log line of its own.
                 return std::string_view(r.url).ends_with("/registration")
                            ? std::optional<HttpResult>(HttpTransportError{"redirected",
                                                                           HttpTransportError::Kind::redirectRefused,
                                                                           "https://elsewhere.example:443"})
                            : ok(r);
             };
         },
         "beginDeviceRegistration: completing with failed", true, 2,
         "postDeviceRegistration: refused a redirect to another origin: https://elsewhere.example:443"},
        {"key set larger than the limit",
         [](auto& t) {
             t.http->answer = [](const HttpRequest&) {
                 return std::optional<HttpResult>(
                     HttpTransportError{"The response was too large.", HttpTransportError::Kind::bodyTooLarge});
             };
         },
         "beginDeviceRegistration: applyLoginConfiguration failed: The operation couldn't be completed. (TorvanePSSO "
         "error -2.)",
         false, 1, "loginRequestEncryptionKey: internalFailure(\"jwks: response too large\")"},
        {"key set nested too deeply",
         [](auto& t) {
             t.http->answer = [](const HttpRequest&) {
                 // Valid JSON, 43 levels deep: 40 arrays inside an object, an array and an object.
                 // The log line expected below names the depth, which tells this case from the
                 // undecodable key set above.
                 return std::optional(status(
                     200, R"({"keys":[{"kty":"EC","x5c":)" + std::string(40, '[') + std::string(40, ']') + "}]}"));
             };
         },
         "beginDeviceRegistration: applyLoginConfiguration failed: The operation couldn't be completed. (TorvanePSSO "
         "error -2.)",
         false, 1, "loginRequestEncryptionKey: internalFailure(\"jwks: response nested too deeply\")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        renew();
        c.prepare(*this);
        controller->beginDeviceRegistration(manager, 0, [this](RegistrationResult r) { results.push_back(r); });
        loop->drain();
        EXPECT_EQ(results, std::vector{RegistrationResult::failed});
        // Must stop the row here, because back() on an empty vector is undefined.
        ASSERT_FALSE(messages().empty());
        EXPECT_EQ(messages().back(), c.lastLog);
        if (!c.alsoLogged.empty()) {
            EXPECT_TRUE(logged(c.alsoLogged));
        }
        // The registration token is a secret, so no failure may carry it into the log, whichever
        // step it comes from.
        for (const auto& message : messages()) EXPECT_EQ(message.find("reg-token"), std::string::npos) << message;
        EXPECT_EQ(manager->saved.has_value(), c.saved);
        EXPECT_EQ(static_cast<int>(http->sent.size()), c.requests);
        if (c.requests >= 1) {
            // Set before the key fetch, even when the fetch fails.
            EXPECT_EQ(controller->registrationEndpointURL(), "https://mdm.example/t/api/mdm/apple/psso/registration");
        }
    }
}

TEST_F(ControllerFlowTest, UserNameFromTheSystemOrSavedBeforeIsSavedWithoutTraffic) {
    struct Case {
        const char* name;
        // An empty name counts as none from either source. A given name is tried first, then the
        // configured one; with neither and no interaction allowed, the answer is
        // userInterfaceRequired.
        std::optional<std::string> given;
        std::optional<std::string> configured;
        unsigned long options;
        RegistrationResult result;
        // What the manager holds afterwards. In the last row the empty name that was there stays,
        // which is not the same as having no configuration.
        std::optional<std::string> saved;
    } cases[] = {
        {"given", "alice", std::nullopt, 0, RegistrationResult::success, "alice"},
        {"given beats configured", "alice", "bob", 0, RegistrationResult::success, "alice"},
        {"configured", std::nullopt, "bob", 0, RegistrationResult::success, "bob"},
        {"empty given counts as none", "", "bob", 0, RegistrationResult::success, "bob"},
        {"nothing, no interaction", std::nullopt, std::nullopt, 0, RegistrationResult::userInterfaceRequired,
         std::nullopt},
        {"empty configured, no interaction", std::nullopt, "", 0, RegistrationResult::userInterfaceRequired, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the manager is new for each row. Controller, client, view and log stay, so the
        // checks after the loop cover the rows together.
        manager = std::make_shared<FakeLoginManager>();
        if (c.configured) manager->user = UserLoginConfiguration{*c.configured};
        results.clear();
        controller->beginUserRegistration(manager, c.given, 7, c.options,
                                          [this](RegistrationResult r) { results.push_back(r); });
        EXPECT_EQ(results, std::vector{c.result});  // synchronously
        loop->drain();
        // Draining must not bring a second call of the completion that has already run.
        EXPECT_EQ(results.size(), 1u);
        EXPECT_EQ(manager->user ? std::optional(manager->user->loginUserName) : std::nullopt, c.saved);
        EXPECT_EQ(manager->presented, 0);
    }
    EXPECT_TRUE(http->sent.empty());
    EXPECT_TRUE(view->forms.empty());
    EXPECT_TRUE(logged("beginUserRegistration options=0 method=7 hasUserName=true"));
    EXPECT_TRUE(logged("beginUserRegistration options=0 method=7 hasUserName=false"));
}

TEST_F(ControllerFlowTest, WrongPasswordShowsTheMessageThenTheRightOneSucceeds) {
    // An empty saved name doesn't count as a user name, so the form is still shown. It is passed
    // on as the form's initial text all the same, hence "" and not an absent value.
    manager->user = UserLoginConfiguration{""};
    auto form = showForm();
    ASSERT_TRUE(form);
    EXPECT_EQ(manager->presented, 1);
    EXPECT_EQ(form->initialUserName, "");
    EXPECT_EQ(form->calls, std::vector<std::string>{"focusUsernameField"});

    tokenStatus = 401;
    form->onSubmit("alice", "wrong");
    // The form is busy as soon as onSubmit returns, before the loop has run the check, so the user
    // can't be left with an idle form meanwhile.
    EXPECT_TRUE(form->busy);
    loop->drain();
    EXPECT_EQ(form->calls, (std::vector<std::string>{"focusUsernameField", "setBusy(true)", "setBusy(false)",
                                                     "showError(Incorrect username or password. Try again.)"}));
    // A wrong password is not an end: the completion is not called, and the same form takes the
    // next attempt.
    EXPECT_TRUE(results.empty());
    EXPECT_TRUE(logged("beginUserRegistration: credential verification failed: invalidCredentials"));

    // The token request carries only the login request.
    const auto& token = http->sent.back();
    EXPECT_EQ(token.url, "https://mdm.example/t/api/mdm/apple/psso/token");
    EXPECT_TRUE(token.body.starts_with("assertion="));
    EXPECT_EQ(token.body.find('&'), std::string::npos);
    // A signed token in compact form has three parts and so two dots; an encrypted one would have
    // four. Together with the missing '&' this shows a body with a single field.
    EXPECT_EQ(std::count(token.body.begin(), token.body.end(), '.'), 2);
    // The nonce is fetched directly before the token request, so it is the last but one in the
    // list.
    EXPECT_EQ(http->sent[http->sent.size() - 2].body, "grant_type=srv_challenge");

    // token refers to an element of http->sent and must not be used from here on, because the next
    // submit adds requests and the vector may move its elements.
    tokenStatus = 200;
    form->onSubmit("alice", "secret");
    loop->drain();
    EXPECT_EQ(results, std::vector{RegistrationResult::success});
    EXPECT_TRUE(form->removed);
    EXPECT_FALSE(controller->registrationForm());
    EXPECT_FALSE(controller->hasPendingUserRegistration());
    EXPECT_EQ(manager->user->loginUserName, "alice");
    auto log = messages();
    ASSERT_GE(log.size(), 3u);
    // Only the end of the log is compared, as the first attempt has left its own lines before it.
    // The size check above keeps end() - 3 within the vector.
    EXPECT_EQ(std::vector<std::string>(log.end() - 3, log.end()),
              (std::vector<std::string>{"postTokenRequest: HTTP 200",
                                        "beginUserRegistration: credentials verified, user login configuration saved",
                                        "beginUserRegistration: completing with 0"}));
}

TEST_F(ControllerFlowTest, FailedChecksShowTheirMessages) {
    struct Case {
        const char* name;
        std::function<std::optional<HttpResult>(std::string_view url)> answer;  // nothing: the good server
        std::string message;
        // The token request follows the key set and the nonce, so a failure in either of those
        // must leave this at 0. Trouble with the token endpoint itself gives 1.
        int tokenRequests;
        std::string logged = {};
    } cases[] = {
        {"nonce answers 500",
         [](std::string_view u) { return u.ends_with("/nonce") ? std::optional(status(500)) : std::nullopt; },
         "Torvane couldn't verify your credentials (HTTP 500). Try again later.", 0},
        {"nonce empty",
         [](std::string_view u) {
             // An empty nonce with status 200 must be treated like a missing one and must not go
             // into a login request.
             return u.ends_with("/nonce") ? std::optional(status(200, R"({"Nonce":""})")) : std::nullopt;
         },
         "Something went wrong. Try again later.", 0},
        {"nonce missing",
         [](std::string_view u) { return u.ends_with("/nonce") ? std::optional(status(200, "{}")) : std::nullopt; },
         "Something went wrong. Try again later.", 0},
        {"key set unreachable",
         [](std::string_view u) {
             // No answer at all gives the message about the network connection, whereas an answer
             // with an error status gives the one that names the status.
             return u.ends_with("/jwks") ? std::optional<HttpResult>(HttpTransportError{"Connection refused"})
                                         : std::nullopt;
         },
         "Couldn't connect to Torvane. Check your network connection and try again.", 0},
        {"key set answers 404",
         [](std::string_view u) { return u.ends_with("/jwks") ? std::optional(status(404)) : std::nullopt; },
         "Torvane couldn't verify your credentials (HTTP 404). Try again later.", 0},
        {"token answers 503",
         [](std::string_view u) { return u.ends_with("/token") ? std::optional(status(503)) : std::nullopt; },
         "Torvane couldn't verify your credentials (HTTP 503). Try again later.", 1},
        {"token unreachable",
         [](std::string_view u) {
             return u.ends_with("/token") ? std::optional<HttpResult>(HttpTransportError{"Operation timed out"})
                                          : std::nullopt;
         },
         "Couldn't connect to Torvane. Check your network connection and try again.", 1},
        {"token redirected to another origin",
         [](std::string_view u) {
             // This is an HttpTransportError too, but its kind makes the difference: the server
             // was reached, so the general message is shown and not the one about the connection.
             return u.ends_with("/token")
                        ? std::optional<HttpResult>(HttpTransportError{
                              "redirected", HttpTransportError::Kind::redirectRefused, "https://elsewhere.example:443"})
                        : std::nullopt;
         },
         "Something went wrong. Try again later.", 1,
         "postTokenRequest: refused a redirect to another origin: https://elsewhere.example:443"},
        {"nonce answer larger than the limit",
         [](std::string_view u) {
             return u.ends_with("/nonce") ? std::optional<HttpResult>(HttpTransportError{
                                                "The response was too large.", HttpTransportError::Kind::bodyTooLarge})
                                          : std::nullopt;
         },
         "Something went wrong. Try again later.", 0,
         "beginUserRegistration: credential verification failed: internalFailure(\"nonce: response too large\")"},
        {"nonce answer nested too deeply",
         [](std::string_view u) {
             // The nonce itself is usable, and the 33 arrays beside it make 34 levels with the
             // object around them. The answer must be refused for its depth even though the nested
             // part isn't needed.
             return u.ends_with("/nonce") ? std::optional(status(200, R"({"Nonce":"n","x":)" + std::string(33, '[') +
                                                                          std::string(33, ']') + "}"))
                                          : std::nullopt;
         },
         "Something went wrong. Try again later.", 0,
         "beginUserRegistration: credential verification failed: internalFailure(\"nonce: response nested too "
         "deeply\")"},
        {"key set answer larger than the limit",
         [](std::string_view u) {
             return u.ends_with("/jwks") ? std::optional<HttpResult>(HttpTransportError{
                                               "The response was too large.", HttpTransportError::Kind::bodyTooLarge})
                                         : std::nullopt;
         },
         "Something went wrong. Try again later.", 0,
         "beginUserRegistration: credential verification failed: internalFailure(\"jwks: response too large\")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        renew();
        auto good = http->answer;
        // An empty optional from the row means that the good server answers. It doesn't hold the
        // request back, as the same value would when returned to FakeHttpClient.
        http->answer = [good, answer = c.answer](const HttpRequest& r) {
            auto special = answer(r.url);
            return special ? special : good(r);
        };
        auto form = showForm();
        ASSERT_TRUE(form);
        form->onSubmit("alice", "secret");
        loop->drain();
        ASSERT_FALSE(form->calls.empty());
        EXPECT_EQ(form->calls.back(), "showError(" + c.message + ")");
        EXPECT_FALSE(form->busy);
        EXPECT_EQ(http->count("/token"), c.tokenRequests);
        EXPECT_TRUE(results.empty());
        // Whatever went wrong, the registration stays open and the form is usable again, so the
        // user can retry.
        EXPECT_TRUE(controller->hasPendingUserRegistration());
        if (!c.logged.empty()) {
            EXPECT_TRUE(logged(c.logged)) << ::testing::PrintToString(messages());
        }
        for (const auto& message : messages()) EXPECT_EQ(message.find("secret"), std::string::npos) << message;
    }
}

// Every exchange has the overall deadline (90 s unless the environment says
// otherwise); the two answers that are read have the document limit; the two
// POSTs that carry a secret (registration token, login request) follow
// redirects within the server's origin only.
TEST_F(ControllerFlowTest, ExchangesCarryTheirDeadlineLimitAndRedirectScope) {
    EXPECT_EQ(AuthenticationViewController::Environment{}.exchangeDeadline, std::chrono::seconds(90));
    using Scope = HttpRequest::RedirectScope;
    struct Expected {
        const char* endpoint;
        Scope scope;
        std::size_t maximumBodyBytes;
    };
    // /jwks and /nonce, whose JSON the controller reads, are held to 65,536 bytes. The other two
    // get 8 MiB; the fixture answers them with a bare status, and that is enough for success.
    const Expected expected[] = {
        {"/jwks", Scope::anyOrigin, 64 * 1024},
        {"/registration", Scope::sameOrigin, std::size_t{8} * 1024 * 1024},
        {"/nonce", Scope::anyOrigin, 64 * 1024},
        {"/token", Scope::sameOrigin, std::size_t{8} * 1024 * 1024},
    };
    for (auto deadline : {std::chrono::milliseconds(90'000), std::chrono::milliseconds(1'500)}) {
        SCOPED_TRACE(deadline.count());
        renew();
        // The first pass keeps the controller from renew, whose environment sets no deadline, and
        // so checks the default. The second builds its own with 1.5 s and reuses the same fakes,
        // so the good server still answers.
        if (deadline != AuthenticationViewController::defaultExchangeDeadline) {
            AuthenticationViewController::Environment environment;
            environment.mainLoop = loop;
            environment.http = http;
            environment.view = view;
            environment.exchangeDeadline = deadline;
            controller = AuthenticationViewController::create(environment);
        }
        // Device registration and sign-in run one after the other because only together do they
        // reach all four endpoints.
        controller->beginDeviceRegistration(manager, 0, [this](RegistrationResult r) { results.push_back(r); });
        loop->drain();
        auto form = showForm();
        ASSERT_TRUE(form);
        form->onSubmit("alice", "secret");
        loop->drain();
        ASSERT_EQ(results, (std::vector{RegistrationResult::success, RegistrationResult::success}));
        // The sign-in fetches the key set again and doesn't reuse what the device registration
        // got, which makes five requests and not four.
        ASSERT_EQ(http->sent.size(), 5u);  // jwks, registration, jwks, nonce, token
        for (const auto& request : http->sent) {
            SCOPED_TRACE(request.url);
            EXPECT_EQ(request.deadline, deadline);
            EXPECT_EQ(request.timeout, std::chrono::seconds(60));
            EXPECT_TRUE(request.followRedirects);
            const Expected* match = nullptr;
            for (const auto& e : expected) {
                // None of the four endpoints is the end of another, so at most one entry can
                // match.
                if (std::string_view(request.url).ends_with(e.endpoint)) match = &e;
            }
            ASSERT_TRUE(match);
            EXPECT_EQ(request.redirectScope, match->scope);
            EXPECT_EQ(request.maximumBodyBytes, match->maximumBodyBytes);
        }
    }
}

TEST_F(ControllerFlowTest, CancelEndsWithFailedAndTwoLogLines) {
    auto form = showForm();
    ASSERT_TRUE(form);
    // Drops the lines from showing the form, so that the comparison below covers the cancellation
    // alone.
    capture.sink().clear();
    // The result must be there when onCancel returns, since the loop is not drained afterwards.
    form->onCancel();
    EXPECT_EQ(results, std::vector{RegistrationResult::failed});
    EXPECT_TRUE(form->removed);
    EXPECT_EQ(messages(), (std::vector<std::string>{"beginUserRegistration: user cancelled sign-in",
                                                    "beginUserRegistration: completing with 1"}));
    EXPECT_TRUE(http->sent.empty());
}

TEST_F(ControllerFlowTest, PresentationFailureEndsWithFailed) {
    // The fake passes this to the presentation's completion, and its text must turn up in the log
    // line.
    manager->presentError = std::make_exception_ptr(std::runtime_error("no display"));
    showForm();
    EXPECT_EQ(results, std::vector{RegistrationResult::failed});
    EXPECT_TRUE(view->forms.empty());
    EXPECT_TRUE(logged("beginUserRegistration: presentRegistrationViewController failed: no display"));
}

TEST_F(ControllerFlowTest, RegistrationDidCancelDuringACheckDropsEverything) {
    auto form = showForm();
    ASSERT_TRUE(form);
    // Hold the nonce answer back: the check waits there.
    auto good = http->answer;
    // Returning nothing for the nonce puts the request into held together with its completion. The
    // key set is still answered, so the check gets as far as the nonce and waits there.
    http->answer = [good](const HttpRequest& r) -> std::optional<HttpResult> {
        if (std::string_view(r.url).ends_with("/nonce")) return std::nullopt;
        return good(r);
    };
    form->onSubmit("alice", "secret");
    loop->drain();
    ASSERT_EQ(http->held.size(), 1u);
    ASSERT_TRUE(controller->hasVerificationTask());

    // Called while the check is suspended. Form, pending registration and task must be gone after
    // the next drain, although the nonce request is still unanswered.
    controller->registrationDidCancel();
    EXPECT_TRUE(logged("registrationDidCancel"));
    loop->drain();
    EXPECT_TRUE(form->removed);
    EXPECT_FALSE(controller->hasPendingUserRegistration());
    EXPECT_FALSE(controller->hasVerificationTask());

    // The nonce arrives after all: the check notices the cancellation and stops.
    auto pending = std::move(http->held.front());
    // The entry is taken out before its completion runs, because a completion may send another
    // request and add to held.
    http->held.pop_front();
    pending.completion(status(200, R"({"Nonce":"late"})"));
    loop->drain();
    // Unlike the form's onCancel, which reports failed, registrationDidCancel ends the flow
    // without calling the completion.
    EXPECT_TRUE(results.empty());
    EXPECT_EQ(http->count("/token"), 0);
    EXPECT_EQ(messages().back(), "beginUserRegistration: credential verification cancelled");
    // The form has been removed by now, so the check that wakes up late must neither clear its
    // busy state nor show an error.
    EXPECT_EQ(std::count(form->calls.begin(), form->calls.end(), "setBusy(false)"), 0);
    for (const auto& call : form->calls) EXPECT_FALSE(call.starts_with("showError")) << call;
}

// The check's copy of the password is wiped with OPENSSL_cleanse however the
// check ends, before its memory is given back.
TEST_F(ControllerFlowTest, ThePasswordCopyIsWipedOnEveryPath) {
    // Long and unusual enough that no other wiped buffer is likely to equal it. It also exceeds
    // the small-string buffer of the common standard libraries, so copies lie on the heap.
    const std::string password = "correct horse battery staple";
    struct Case {
        const char* name;
        std::function<std::optional<HttpResult>(std::string_view url)> answer;  // nothing: the good server
        bool cancelDuringNonce;
        // Nothing means that the completion must not have been called, which holds for the failed
        // checks as well as for the cancelled one.
        std::optional<RegistrationResult> result;
    } cases[] = {
        {"key set fails",
         [](std::string_view u) { return u.ends_with("/jwks") ? std::optional(status(500)) : std::nullopt; }, false,
         std::nullopt},
        {"key set unusable",
         [](std::string_view u) { return u.ends_with("/jwks") ? std::optional(status(200, "{}")) : std::nullopt; },
         false, std::nullopt},
        {"nonce fails",
         [](std::string_view u) { return u.ends_with("/nonce") ? std::optional(status(500)) : std::nullopt; }, false,
         std::nullopt},
        {"cancelled while the nonce is awaited", [](std::string_view) { return std::nullopt; }, true, std::nullopt},
        {"wrong password",
         [](std::string_view u) { return u.ends_with("/token") ? std::optional(status(401)) : std::nullopt; }, false,
         std::nullopt},
        {"success", [](std::string_view) { return std::nullopt; }, false, RegistrationResult::success},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        renew();
        auto good = http->answer;
        bool cancel = c.cancelDuringNonce;
        // The flag is needed because an empty result means two things here: from the row's
        // function it selects the good server, and from this one it holds the request back.
        http->answer = [good, answer = c.answer, cancel](const HttpRequest& r) -> std::optional<HttpResult> {
            if (cancel && std::string_view(r.url).ends_with("/nonce")) return std::nullopt;
            auto special = answer(r.url);
            return special ? special : good(r);
        };
        auto form = showForm();
        ASSERT_TRUE(form);
        wipedTexts.clear();
        // Recording begins once the form is shown and stops before the checks, so the list covers
        // the credential check. In the cancelled row it must run on until the late nonce has let
        // the check finish, as the wipe may come only then.
        recordingWipes = true;
        form->onSubmit("alice", password);
        loop->drain();
        if (cancel) {
            ASSERT_EQ(http->held.size(), 1u);
            controller->registrationDidCancel();
            loop->drain();
            auto pending = std::move(http->held.front());
            http->held.pop_front();
            pending.completion(status(200, R"({"Nonce":"late"})"));
            loop->drain();
        }
        recordingWipes = false;
        EXPECT_EQ(results, c.result ? std::vector{*c.result} : std::vector<RegistrationResult>{});
        // Looks for a wipe of exactly the password's bytes. Wiping a larger buffer that merely
        // contains the password would not count.
        EXPECT_NE(std::find(wipedTexts.begin(), wipedTexts.end(), password), wipedTexts.end())
            << "no OPENSSL_cleanse of the password copy";
    }
}

TEST_F(ControllerFlowTest, RegistrationDidCompleteRemovesOnlyTheForm) {
    auto form = showForm();
    ASSERT_TRUE(form);
    controller->registrationDidCancel();  // nothing pending yet besides the form: logs, then abandons
    loop->drain();
    form = showForm();
    ASSERT_TRUE(form);
    controller->registrationDidComplete();
    loop->drain();
    EXPECT_TRUE(form->removed);
    EXPECT_FALSE(controller->registrationForm());
    // Only the form goes: the registration remains pending and its completion uncalled, whereas
    // registrationDidCancel drops both.
    EXPECT_TRUE(controller->hasPendingUserRegistration());
    EXPECT_TRUE(results.empty());
}

TEST_F(ControllerFlowTest, ASecondInteractiveRegistrationDropsTheFirstCompletion) {
    std::vector<int> calls;
    controller->beginUserRegistration(manager, std::nullopt, 1, RequestOptions::userInteractionEnabled,
                                      [&](RegistrationResult) { calls.push_back(1); });
    // Started before the loop has run, so the two registrations overlap. Each still gets a form,
    // but the first form must be removed in favour of the second.
    controller->beginUserRegistration(manager, std::nullopt, 1, RequestOptions::userInteractionEnabled,
                                      [&](RegistrationResult) { calls.push_back(2); });
    loop->drain();
    ASSERT_EQ(view->forms.size(), 2u);
    EXPECT_TRUE(view->forms[0]->removed);
    view->forms[1]->onSubmit("alice", "secret");
    loop->drain();
    // The first completion is dropped without a call, not even one with failed; success goes to
    // the second alone.
    EXPECT_EQ(calls, std::vector{2});
}

}  // namespace
}  // namespace torvane::psso
