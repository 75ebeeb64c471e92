#pragma once
// What the login process's password checks leave behind, per account: the
// last time the server answered and how, and the offline verifier: a yescrypt
// hash (libxcrypt, "$y$", a fresh salt each time) of the password the server
// last accepted, with the time it did. The password itself is never stored.
// One file per account under "logins/" in the state directory (StateStore:
// 0600, written whole). Also the per-account limit on wrong passwords.
#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <string>

#include "psso/daemon/StateStore.h"

namespace torvane::psso::daemon {

inline constexpr const char* loginsDirectory = "logins";

struct LoginRecord {
    std::string loginUserName;                    // the identity provider's name the verifier belongs to
    std::optional<std::string> lastOnlineCheck;   // ISO 8601, when the server last answered
    std::optional<std::string> lastOnlineResult;  // "accepted" or "rejected"
    std::optional<long> httpStatus;
    std::optional<std::string> verifier;  // "$y$..."
    long long verifiedAt = 0;             // seconds since the epoch
};

// Nothing when the account has no record (or it is unreadable as one).
std::optional<LoginRecord> readLoginRecord(const StateStore& state, const std::string& account);
void writeLoginRecord(const StateStore& state, const std::string& account, const LoginRecord& record);
bool removeLoginRecord(const StateStore& state, const std::string& account);

// A yescrypt hash of the password with a fresh salt; throws StateError when
// libxcrypt cannot make one.
std::string makeVerifier(const std::string& password);
// Whether the password hashes to the verifier (compared in constant time).
bool matchesVerifier(const std::string& password, const std::string& verifier);

// Wrong passwords per account: after `limit` within `window`, the account's
// checks are refused until the oldest of them leaves the window. Main thread only.
class FailureLimiter {
public:
    using Clock = std::chrono::steady_clock;
    explicit FailureLimiter(int limit = 5, Clock::duration window = std::chrono::minutes(1))
        : limit_(limit), window_(window) {}
    bool throttled(const std::string& account, Clock::time_point now);
    void failed(const std::string& account, Clock::time_point now);
    void succeeded(const std::string& account) { failures_.erase(account); }

private:
    void forgetOld(std::deque<Clock::time_point>& times, Clock::time_point now) const;
    int limit_;
    Clock::duration window_;
    std::map<std::string, std::deque<Clock::time_point>> failures_;
};

}  // namespace torvane::psso::daemon
