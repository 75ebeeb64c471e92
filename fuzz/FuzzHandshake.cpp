// The notify child's report line: the parent's reader on a pipe and the
// decoder; and what the child writes for any message (one line, within bounds).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "notify/Handshake.h"
#include "notify/NotifyCommand.h"
#include "platform/Utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    torvane::Handshake::decode(text);

    // The pipe holds 64 KiB; more than the reader ever takes.
    if (size <= 32 * 1024) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) == 0) {
            if (::write(fds[1], data, size) == static_cast<ssize_t>(size)) {
                ::close(fds[1]);
                fds[1] = -1;
                auto line = torvane::NotifyCommand::readLine(
                    fds[0], std::chrono::steady_clock::now() + std::chrono::seconds(1));
                if (line && (line->size() > torvane::Handshake::maxLineBytes || !torvane::isValidUTF8(*line))) {
                    __builtin_trap();
                }
            }
            if (fds[1] >= 0) ::close(fds[1]);
            ::close(fds[0]);
        }
    }

    if (torvane::isValidUTF8(text)) {
        auto line = torvane::Handshake::encode(torvane::ExitCode::httpError, text);
        // One line, within the reader's bound, with no control character but its end.
        if (line.size() > torvane::Handshake::maxLineBytes + 1 || line.back() != '\n') __builtin_trap();
        for (std::size_t i = 0; i + 1 < line.size(); ++i) {
            auto c = static_cast<unsigned char>(line[i]);
            if (c < 0x20 || c == 0x7f) __builtin_trap();
        }
        if (!torvane::isValidUTF8(line)) __builtin_trap();
        auto decoded = torvane::Handshake::decode(std::string_view(line).substr(0, line.size() - 1));
        if (!decoded || decoded->first != torvane::ExitCode::httpError) __builtin_trap();
    }
    return 0;
}
