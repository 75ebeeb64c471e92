/*
 * Carries each client connection from accept to reply. An accept thread polls the listening socket
 * and a stop pipe, and starts one detached thread per connection; that thread parses the request,
 * takes a mutex shared by requests with the same key, posts the work to the main loop and sleeps
 * on an eventfd until a reply is stored. Both sides hold the pending state by shared pointer and
 * touch its reply and cancel function under its mutex, so neither has to outlive the other.
 */
#include "psso/daemon/SocketServer.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "BuildConfig.h"
#include "platform/Log.h"

namespace torvane::psso::daemon {
namespace {

const log::Logger& daemonLog() {
    static const log::Logger logger(std::string(build::AppIdentifier) + ".pssod", "daemon");
    return logger;
}

// Uses the reentrant lookup because several connection threads may ask at once. The name points
// into the local buffer, so it is copied into the returned string; a failed lookup and an unknown
// uid both give an empty string.
std::string accountOf(uid_t uid) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return {};
    return found->pw_name;
}

void answer(int fd, const ipc::Reply& reply, std::chrono::seconds bound) {
    ipc::writeMessage(fd, std::chrono::steady_clock::now() + bound, ipc::encodeReply(reply));
}

// The reply a connection thread waits for, set on the main thread.
struct Pending {
    std::mutex mutex;
    std::optional<ipc::Reply> reply;
    std::function<void()> cancel;
    // The counter is never read back, so once written the descriptor stays readable: a reply
    // stored just before the waiter polls still wakes it.
    UniqueFd ready{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
};

}  // namespace

UniqueFd listenAt(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The terminating zero must fit too: with Linux's 108-byte sun_path, 107 characters pass and
    // 108 are refused.
    if (path.empty() || path.size() >= sizeof address.sun_path) throw std::runtime_error("unusable socket path");
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    auto slash = path.rfind('/');
    // Only the last directory is made, so its parent must exist. "/x.sock" and "x.sock" both skip
    // this step.
    if (slash != std::string::npos && slash > 0) {
        std::string directory = path.substr(0, slash);
        if (::mkdir(directory.c_str(), 0755) == 0) {
            ::chmod(directory.c_str(), 0755);  // whatever the umask: every user reaches the socket
        } else if (errno != EEXIST) {
            throw std::runtime_error("cannot create " + directory + ": " + std::strerror(errno));
        }
    }
    struct stat st {};
    // lstat does not follow links, so a symbolic link here counts as "not a socket" and is left
    // alone. A leftover socket has to go because bind fails on a name that exists.
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) throw std::runtime_error(path + " exists and is not a socket");
        ::unlink(path.c_str());
    }
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) throw std::runtime_error(std::string("cannot make a socket: ") + std::strerror(errno));
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("cannot listen at " + path + ": " + std::strerror(errno));
    }
    ::chmod(path.c_str(), 0666);
    // Clients are refused until listen succeeds, which is why the mode is changed before it.
    if (::listen(fd.get(), 64) != 0) throw std::runtime_error("cannot listen at " + path + ": " + std::strerror(errno));
    return fd;
}

SocketServer::SocketServer(UniqueFd listener, std::shared_ptr<MainLoop> mainLoop,
                           std::shared_ptr<RequestHandler> handler, Limits limits)
    : listener_(std::move(listener)), mainLoop_(std::move(mainLoop)), handler_(std::move(handler)), limits_(limits) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe");
    stopRead_.reset(fds[0]);
    stopWrite_.reset(fds[1]);
}

SocketServer::~SocketServer() {
    // Not joinable means start() never ran. Otherwise the byte makes the stop pipe readable, which
    // ends the accept thread's unbounded poll so that the join can finish.
    if (acceptor_.joinable()) {
        char byte = 1;
        [[maybe_unused]] auto n = ::write(stopWrite_.get(), &byte, 1);
        acceptor_.join();
    }
}

// Call once: assigning over a thread that is still joinable terminates the process.
void SocketServer::start() {
    acceptor_ = std::thread([this] { acceptLoop(); });
}

void SocketServer::acceptLoop() {
    while (true) {
        pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {stopRead_.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Tested before accepting, so waiting clients cannot delay a stop.
        if (fds[1].revents) return;
        UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection) continue;
        // Only this thread raises the count, so the test and the later increment cannot overshoot
        // the limit. The refusal is written on the accept thread itself, hence its bound of one
        // second: other clients wait meanwhile.
        if (active_.load() >= limits_.connections) {
            answer(connection.get(), ipc::Reply{ipc::Result::refused, "the sign-on daemon is busy", {}},
                   std::chrono::seconds(1));
            continue;
        }
        ++active_;
        std::thread([this, fd = connection.release()] {
            // The descriptor is owned again from here, and the connection is closed before the
            // count drops.
            serve(UniqueFd(fd));
            --active_;
        }).detach();
    }
}

// The map holds weak pointers, so a mutex lives as long as some request holds or awaits it;
// callers must keep the returned pointer for that time. Two overlapping requests with one key get
// the same mutex, and a later call sweeps out the entry once both are done.
std::shared_ptr<std::mutex> SocketServer::turnFor(const std::string& key) {
    std::lock_guard lock(turnsMutex_);
    for (auto it = turns_.begin(); it != turns_.end();) {
        it = it->second.expired() ? turns_.erase(it) : std::next(it);
    }
    auto& slot = turns_[key];
    auto turn = slot.lock();
    if (!turn) {
        turn = std::make_shared<std::mutex>();
        slot = turn;
    }
    return turn;
}

void SocketServer::serve(UniqueFd connection) {
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(connection.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return;
    ipc::Message message;
    auto status = ipc::readMessage(connection.get(), std::chrono::steady_clock::now() + limits_.readRequest,
                                   ipc::maxRequestBytes, message);
    if (status != ipc::IoStatus::ok) {
        if (status != ipc::IoStatus::closed) {
            answer(connection.get(), ipc::Reply{ipc::Result::refused, ipc::describe(status), {}}, limits_.writeReply);
        }
        return;
    }
    auto parsed = ipc::parseRequest(std::move(message));
    if (!parsed) {
        answer(connection.get(), ipc::Reply{ipc::Result::refused, "malformed request", {}}, limits_.writeReply);
        return;
    }
    auto request = std::make_shared<ipc::Request>(std::move(*parsed));
    Caller caller{peer.uid, accountOf(peer.uid)};

    // One request per account at a time, and one device request; status reads only.
    std::shared_ptr<std::mutex> turn;
    // Status skips the turn, so it can be answered while a long registration of the same account
    // is running.
    if (request->method != ipc::Method::status) {
        auto account = RequestHandler::authorize(caller, *request);
        if (auto* refusal = std::get_if<ipc::Reply>(&account)) {
            answer(connection.get(), *refusal, limits_.writeReply);
            return;
        }
        turn = turnFor(request->method == ipc::Method::registerDevice ? std::string("\n device")
                                                                      : std::get<std::string>(account));
    }
    // Declared after the turn pointer, so it unlocks before that reference to the mutex is
    // dropped.
    std::unique_lock<std::mutex> inTurn = turn ? std::unique_lock<std::mutex>(*turn) : std::unique_lock<std::mutex>();

    auto pending = std::make_shared<Pending>();
    if (!pending->ready) return;
    auto handler = handler_;
    mainLoop_->post([pending, handler, caller, request] {
        // The callback may run before handle returns, and it locks the mutex. The outer lock is
        // therefore taken only afterwards; holding it across the call would deadlock.
        auto cancel = handler->handle(caller, request, [pending](ipc::Reply reply) {
            std::lock_guard lock(pending->mutex);
            pending->reply = std::move(reply);
            std::uint64_t one = 1;
            [[maybe_unused]] auto n = ::write(pending->ready.get(), &one, sizeof one);
        });
        std::lock_guard lock(pending->mutex);
        pending->cancel = std::move(cancel);
    });

    // The bound starts here, so time spent waiting for the turn does not count against it.
    auto deadline = std::chrono::steady_clock::now() + limits_.exchange;
    bool hungUp = false;
    while (true) {
        {
            std::lock_guard lock(pending->mutex);
            if (pending->reply) break;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            daemonLog().error("a request ran past its bound; abandoned");
            hungUp = true;
        }
        pollfd fds[2] = {{pending->ready.get(), POLLIN, 0}, {connection.get(), POLLRDHUP, 0}};
        // After a hang-up the connection is left out of the poll, since it would report ready at
        // once every time and spin the loop. Waits are capped at one second, or at the time left
        // when that is shorter, so the time checks run again.
        int n =
            hungUp ? ::poll(fds, 1, 1000) : ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (n < 0 && errno != EINTR) break;
        // POLLRDHUP also fires when a client merely shuts down its sending side, so clients must
        // keep it open until the reply arrives.
        if (!hungUp && n > 0 && (fds[1].revents & (POLLRDHUP | POLLHUP | POLLERR))) {
            // The client went away (a closed window): abandon its request on the main thread.
            hungUp = true;
            mainLoop_->post([pending] {
                std::function<void()> cancel;
                {
                    std::lock_guard lock(pending->mutex);
                    // Copied under the lock but called outside it, because cancelling may deliver
                    // the reply at once, and that takes the same mutex.
                    cancel = pending->cancel;
                }
                if (cancel) cancel();
            });
        }
        // Waiting on after a hang-up keeps the account's turn until the request has really ended.
        // With the default 300 seconds, this thread gives up after about 310.
        if (hungUp && std::chrono::steady_clock::now() > deadline + std::chrono::seconds(10)) return;
    }
    if (hungUp) return;
    std::lock_guard lock(pending->mutex);
    answer(connection.get(), *pending->reply, limits_.writeReply);
}

}  // namespace torvane::psso::daemon
