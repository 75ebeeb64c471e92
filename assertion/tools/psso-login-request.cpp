// psso-login-request: prints one signed login request, as the device would post it to
// the token endpoint, for people who build or debug a server. The password comes from
// standard input only, so that it stays out of process listings and shell history.

#include <cstdio>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <termios.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "assertion/Base64URL.h"
#include "assertion/CleanseOnExit.h"
#include "assertion/OpenSSLHandles.h"
#include "assertion/P256.h"
#include "assertion/PSSOLoginRequestBuilder.h"

namespace {

using namespace torvane::assertion;

constexpr std::string_view programName = "psso-login-request";

// Printed to standard output by --help alone; usage errors only point to it. The option list must
// stay in step with the known table in run(), and the exit codes with usageError() and
// inputError().
constexpr std::string_view usage = R"(Usage: psso-login-request [options] < password

Prints the compact login request (JWS, ES256) that carries the password encrypted to
the server's key (JWE, ECDH-ES with A256GCM), as the device sends it to the token
endpoint. The password is the first line of standard input; on a terminal it is asked
for without echo. It is never accepted on the command line.

Required options:
  --signing-key FILE      device signing key: P-256 private key, PEM
  --encryption-key FILE   device encryption key: P-256 key (private or public), PEM
  --server-key FILE       server encryption key: P-256 public key (or private), PEM
  --client-id TEXT        value of the "iss" claim
  --username TEXT         the user's identity-provider user name ("sub", "username")
  --request-nonce TEXT    the nonce the server's nonce endpoint handed out

Optional:
  --key-id TEXT           "kid" of the JWS header; by default the device's key
                          identifier: base64url of SHA-256 of the signing key's
                          65-byte public point
  --help                  show this text

Exit status: 0 on success, 1 when a key or the request cannot be made, 2 on a usage
error.
)";

// Carries the exit status together with the text for standard error. It does not derive from
// std::exception, so main() needs a handler of its own for it.
struct ToolError {
    int status;
    std::string message;
};

[[noreturn]] void usageError(const std::string& message) { throw ToolError{2, message + " (see --help)"}; }

// For failures that a correct command line can still meet, such as an unreadable key file or no
// password on standard input.
[[noreturn]] void inputError(const std::string& message) { throw ToolError{1, message}; }

using BIOPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

// Encrypted PEM files would need a passphrase prompt; refuse them instead of prompting.
int refusePassphrase(char*, int, int, void*) { return -1; }

enum class KeyKind { privateOnly, privateOrPublic };

// Tries the file as a private key first and as a public key only where kind allows it, then checks
// the curve, so a key of the wrong sort is reported with its option and path before the builder
// sees it. The fail lambda always throws, which is why the lines after each check can use the
// pointer or the optional without another test.
EVPPKeyPtr readP256Key(const std::string& option, const std::string& path, KeyKind kind) {
    const auto fail = [&](const std::string& why) { inputError(option + " " + path + ": " + why); };
    BIOPtr file{BIO_new_file(path.c_str(), "r"), &BIO_free};
    if (!file) fail("cannot read the file");
    EVPPKeyPtr key = adoptKey(PEM_read_bio_PrivateKey(file.get(), nullptr, refusePassphrase, nullptr));
    if (!key && kind == KeyKind::privateOrPublic) {
        takeOpenSSLError();
        // The first attempt has read through the file looking for a private key, so the BIO goes
        // back to the start; otherwise the second attempt would miss a public key already passed
        // over.
        BIO_reset(file.get());
        key = adoptKey(PEM_read_bio_PUBKEY(file.get(), nullptr, refusePassphrase, nullptr));
    }
    if (!key) {
        takeOpenSSLError();
        fail(kind == KeyKind::privateOnly ? "no unencrypted PEM private key in the file"
                                          : "no unencrypted PEM key in the file");
    }
    const std::optional<std::string> curve = P256::curveName(*key);
    if (!curve) fail("not an EC key (P-256 is required)");
    if (*curve != P256::groupName) fail("key on curve " + *curve + ", P-256 is required");
    return key;
}

// One line from standard input, without its line ending. Echo is off on a terminal.
std::string readPassword() {
    const bool terminal = isatty(STDIN_FILENO) == 1;
    termios saved{};
    if (terminal && tcgetattr(STDIN_FILENO, &saved) == 0) {
        termios quiet = saved;
        // Only ECHO is cleared and the other modes stay, so line editing works as before. The
        // prompt goes to standard error because standard output carries the request and is likely
        // to be piped.
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        std::fputs("Password: ", stderr);
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::string password;
    const bool gotLine = static_cast<bool>(std::getline(std::cin, password)) || !password.empty();
    if (terminal) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        std::fputs("\n", stderr);
    }
    // An empty first line counts as an empty password; only input that ends before its first
    // character is refused.
    if (!gotLine) inputError("no password on standard input");
    // getline() removes the '\n' only, so a line saved as "secret\r\n" arrives as "secret\r" and
    // loses its last character here.
    if (!password.empty() && password.back() == '\r') password.pop_back();
    return password;
}

// Hashes the public point rather than the file, so the identifier depends on the key alone and not
// on how its PEM is written. The 32-byte digest makes 43 base64url characters without padding.
std::string defaultKeyID(EVP_PKEY& signingKey) {
    const Bytes point = PSSOLoginRequestBuilder::rawPublicPoint(signingKey);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(point.data(), point.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        inputError("cannot hash the signing key");
    return base64URLEncodedString(ByteView(digest, length));
}

// Parses the options, loads and checks the keys, and only then asks for the password, so that a
// bad option or key file fails before anyone has to type it.
int run(int argc, char** argv) {
    // The flag says whether the option is required. An option missing from this table is rejected
    // as unknown.
    static const std::map<std::string_view, bool> known = {
        {"--signing-key", true}, {"--encryption-key", true}, {"--server-key", true}, {"--client-id", true},
        {"--username", true},    {"--request-nonce", true},  {"--key-id", false},
    };
    std::map<std::string, std::string> values;
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        if (argument == "--help" || argument == "-h") {
            std::cout << usage;
            return 0;
        }
        std::optional<std::string> value;
        // Splits at the first '=', so "--client-id=a=b" gives "a=b", and "--client-id=" gives an
        // empty value that still counts as given. Without '=' the next argument becomes the value,
        // even if it starts with "--".
        if (const auto equals = argument.find('='); argument.starts_with("--") && equals != std::string::npos) {
            value = argument.substr(equals + 1);
            argument.resize(equals);
        }
        // Tested after the split, so "--password=x" gets this answer too, and the message does not
        // repeat the value.
        if (argument == "--password")
            usageError("the password is read from standard input, never from the command line");
        if (!known.contains(argument)) usageError("unknown argument " + argument);
        if (!value) {
            if (i + 1 >= argc) usageError("missing value for " + argument);
            value = argv[++i];
        }
        if (values.contains(argument)) usageError(argument + " given twice");
        values[argument] = *value;
    }
    for (const auto& [option, required] : known) {
        if (required && !values.contains(std::string(option))) usageError("missing " + std::string(option));
    }

    EVPPKeyPtr signingKey = readP256Key("--signing-key", values["--signing-key"], KeyKind::privateOnly);
    EVPPKeyPtr deviceEncryptionKey =
        readP256Key("--encryption-key", values["--encryption-key"], KeyKind::privateOrPublic);
    EVPPKeyPtr serverEncryptionKey = readP256Key("--server-key", values["--server-key"], KeyKind::privateOrPublic);
    // Must come before the builder is made, because signingKey is moved into it there.
    const std::string keyID = values.contains("--key-id") ? values["--key-id"] : defaultKeyID(*signingKey);

    std::string password = readPassword();
    // Declared after password and therefore destroyed before it, while the string still exists;
    // this also holds when build() throws.
    const CleanseOnExit wipePassword(password);
    const PSSOLoginRequestBuilder builder(values["--client-id"], std::move(signingKey), keyID,
                                          std::move(deviceEncryptionKey), std::move(serverEncryptionKey));
    std::cout << builder.build(values["--username"], password, values["--request-nonce"]) << '\n';
    // Flushing first brings a write error, such as a full disk, into the stream state, so that the
    // exit status reports it.
    std::cout.flush();
    return std::cout.good() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const ToolError& error) {
        std::cerr << programName << ": " << error.message << '\n';
        return error.status;
    } catch (const PSSOLoginRequestError& error) {
        // Has to stand before the std::exception handler, which would otherwise catch this derived
        // type and lose the more precise wording.
        std::cerr << programName << ": cannot build the login request: " << error.what() << '\n';
        return 1;
    } catch (const std::exception& error) {
        std::cerr << programName << ": " << error.what() << '\n';
        return 1;
    }
}
