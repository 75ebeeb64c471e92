/*
 * Keeps a JSON record per account of the last online password check, makes and compares yescrypt
 * verifiers, and counts recent wrong passwords. makeVerifier draws a new salt, while
 * matchesVerifier hashes with the salt inside the stored verifier. The records live in the state
 * directory; the failure counts live in memory and end with the process. A caller asks throttled
 * before a check and reports to failed or succeeded after it.
 */
#include "psso/daemon/LoginChecks.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <string.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "psso/daemon/DaemonLoginManager.h"

namespace torvane::psso::daemon {
namespace {

using nlohmann::json;

std::string fileOf(const std::string& account) { return std::string(loginsDirectory) + "/" + userFileName(account); }

// libxcrypt's working area holds a copy of the phrase: wiped and freed together.
struct CryptArea {
    CryptArea() : data(std::make_unique<crypt_data>()) { ::explicit_bzero(data.get(), sizeof(crypt_data)); }
    // This body runs before the unique_ptr member frees the memory, so the wipe still reaches the
    // phrase.
    ~CryptArea() { ::explicit_bzero(data.get(), sizeof(crypt_data)); }
    std::unique_ptr<crypt_data> data;
};

// The hash of the password with the setting, or nothing when libxcrypt fails.
std::optional<std::string> hashWith(const std::string& password, const char* setting) {
    CryptArea area;
    const char* hashed = ::crypt_rn(password.c_str(), setting, area.data.get(), sizeof(crypt_data));
    // libxcrypt reports failure as null or as a string that starts with '*', so both are tested.
    if (!hashed || hashed[0] == '*') return std::nullopt;
    // The result points into the area, which is wiped on return; hence the copy.
    return std::string(hashed);
}

// A missing, null or inconvertible member becomes nothing, so one bad optional member does not
// cost the whole record.
template <typename T>
std::optional<T> optionalMember(const json& document, const char* name) {
    auto found = document.find(name);
    if (found == document.end() || found->is_null()) return std::nullopt;
    try {
        return found->get<T>();
    } catch (const json::exception&) {
        return std::nullopt;
    }
}

}  // namespace

std::optional<LoginRecord> readLoginRecord(const StateStore& state, const std::string& account) {
    auto bytes = state.read(fileOf(account));
    if (!bytes) return std::nullopt;
    // With exceptions off, bad JSON gives a discarded value, which fails the is_object test below.
    json document = json::parse(*bytes, nullptr, false);
    if (!document.is_object() || !document.contains("loginUserName") || !document["loginUserName"].is_string()) {
        return std::nullopt;
    }
    LoginRecord record;
    record.loginUserName = document["loginUserName"].get<std::string>();
    record.lastOnlineCheck = optionalMember<std::string>(document, "lastOnlineCheck");
    record.lastOnlineResult = optionalMember<std::string>(document, "lastOnlineResult");
    record.httpStatus = optionalMember<long>(document, "httpStatus");
    record.verifier = optionalMember<std::string>(document, "verifier");
    // Without a time the verifier counts as made in 1970, too old for an ordinary day limit.
    record.verifiedAt = optionalMember<long long>(document, "verifiedAt").value_or(0);
    return record;
}

void writeLoginRecord(const StateStore& state, const std::string& account, const LoginRecord& record) {
    auto orNull = [](const auto& value) { return value ? json(*value) : json(nullptr); };
    json document = {{"account", account},
                     {"loginUserName", record.loginUserName},
                     {"lastOnlineCheck", orNull(record.lastOnlineCheck)},
                     {"lastOnlineResult", orNull(record.lastOnlineResult)},
                     {"httpStatus", orNull(record.httpStatus)},
                     {"verifier", orNull(record.verifier)},
                     {"verifiedAt", record.verifier ? json(record.verifiedAt) : json(nullptr)}};
    state.write(fileOf(account), document.dump(2) + "\n");
}

bool removeLoginRecord(const StateStore& state, const std::string& account) { return state.remove(fileOf(account)); }

std::string makeVerifier(const std::string& password) {
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    // No random bytes given: libxcrypt takes them from the kernel; cost 0 is its default.
    if (!::crypt_gensalt_rn("$y$", 0, nullptr, 0, setting, sizeof setting)) {
        throw StateError("cannot make a yescrypt salt");
    }
    auto hashed = hashWith(password, setting);
    if (!hashed) throw StateError("cannot make a yescrypt hash");
    return *hashed;
}

bool matchesVerifier(const std::string& password, const std::string& verifier) {
    if (!verifier.starts_with("$y$")) return false;
    // The whole verifier serves as the setting: libxcrypt takes method, cost and salt from its
    // start.
    auto hashed = hashWith(password, verifier.c_str());
    // CRYPTO_memcmp reads the same length from both sides, so the sizes must be equal first.
    return hashed && hashed->size() == verifier.size() &&
           CRYPTO_memcmp(hashed->data(), verifier.data(), verifier.size()) == 0;
}

// Times are appended in order, so the oldest is in front and the loop can stop at the first recent
// one.
void FailureLimiter::forgetOld(std::deque<Clock::time_point>& times, Clock::time_point now) const {
    while (!times.empty() && now - times.front() >= window_) times.pop_front();
}

bool FailureLimiter::throttled(const std::string& account, Clock::time_point now) {
    auto found = failures_.find(account);
    if (found == failures_.end()) return false;
    forgetOld(found->second, now);
    if (found->second.empty()) {
        failures_.erase(found);
        return false;
    }
    // With the defaults, failures at 0, 10, 20, 30 and 40 s throttle the account up to 60 s; then
    // the first one drops out and four remain.
    return static_cast<int>(found->second.size()) >= limit_;
}

void FailureLimiter::failed(const std::string& account, Clock::time_point now) {
    auto& times = failures_[account];
    forgetOld(times, now);
    times.push_back(now);
}

}  // namespace torvane::psso::daemon
