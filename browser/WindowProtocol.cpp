/*
 * Turns window commands and events into single text lines and back, and cuts an incoming byte
 * stream into such lines. On the way out, format picks a verb by the variant's type and line()
 * escapes the fields; on the way in, LineReader yields a line, and parseCommand or parseEvent
 * splits it at spaces, checks the field count and decodes it. Both directions use needsEscape, so
 * they agree on the one spelling a value may have. A caller takes lines with nextLine until it
 * gives none, then asks broken() whether that was the end of the input or an error.
 */
#include "browser/WindowProtocol.h"

#include <array>
#include <vector>

namespace torvane::WindowProtocol {

const log::Logger& logger() {
    static const log::Logger instance("com.torvane.desktop", "window");
    return instance;
}

namespace {

constexpr char hexDigits[] = "0123456789ABCDEF";

// A bare '%' is on the list because the decoder would read it as an escape. Bytes from 0x80 up
// pass unchanged, so UTF-8 text travels as it is.
bool needsEscape(unsigned char c) { return c <= 0x20 || c == 0x7f || c == '%'; }

std::string encodeField(std::string_view value) {
    // Nothing at all would leave two spaces in a row, or one at the line's end, which decodeField
    // refuses. A value that really is "-" becomes "%2D" to stay distinct from the empty one.
    if (value.empty()) return "-";
    if (value == "-") return "%2D";
    std::string out;
    out.reserve(value.size());
    for (char ch : value) {
        auto c = static_cast<unsigned char>(ch);
        if (needsEscape(c)) {
            out += '%';
            out += hexDigits[c >> 4];
            out += hexDigits[c & 0xf];
        } else {
            out += ch;
        }
    }
    return out;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;  // lower case is not what the encoder writes
}

std::optional<std::string> decodeField(std::string_view field) {
    if (field == "-") return std::string();
    if (field.empty()) return std::nullopt;
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        auto c = static_cast<unsigned char>(field[i]);
        if (c == '%') {
            // Both digits must lie inside the field: in "%2" the index i + 2 is 2 and so is the
            // size, so the cut-off escape is refused.
            if (i + 2 >= field.size()) return std::nullopt;
            int high = hexValue(field[i + 1]);
            int low = hexValue(field[i + 2]);
            if (high < 0 || low < 0) return std::nullopt;
            // For "%20" this is 2 * 16 + 0 = 32, a space. "%41" is refused below because 'A' needs
            // no escape, and "a%2Db" because '-' is escaped only when it is the whole value.
            auto decoded = static_cast<unsigned char>(high * 16 + low);
            // Only what must be escaped is: one spelling per value.
            if (!needsEscape(decoded) && !(decoded == '-' && field == "%2D")) return std::nullopt;
            out += static_cast<char>(decoded);
            i += 2;
        } else if (needsEscape(c)) {
            return std::nullopt;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Yields at least one part, even for an empty line, so callers may take front(). Two spaces in a
// row give an empty part, which decodeField later refuses. The parts are views into the line and
// must not outlive it.
std::vector<std::string_view> splitFields(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    while (true) {
        auto space = line.find(' ', start);
        fields.push_back(line.substr(start, space == std::string_view::npos ? std::string_view::npos : space - start));
        if (space == std::string_view::npos) break;
        start = space + 1;
    }
    return fields;
}

std::string line(std::string_view verb, std::initializer_list<std::string_view> fields = {}) {
    std::string out(verb);
    for (auto field : fields) {
        out += ' ';
        out += encodeField(field);
    }
    out += '\n';
    return out;
}

// The line's verb and its decoded fields, when the line is well formed and has `count` fields.
std::optional<std::vector<std::string>> fieldsOf(const std::vector<std::string_view>& parts, std::size_t count) {
    if (parts.size() != count + 1) return std::nullopt;
    std::vector<std::string> decoded;
    for (std::size_t i = 1; i < parts.size(); ++i) {
        auto field = decodeField(parts[i]);
        if (!field) return std::nullopt;
        decoded.push_back(std::move(*field));
    }
    return decoded;
}

std::optional<bool> flag(std::string_view field) {
    if (field == "0") return false;
    if (field == "1") return true;
    return std::nullopt;
}

std::optional<Url> urlField(const std::string& text) {
    if (text.empty()) return std::nullopt;
    return Url::parse(text);
}

}  // namespace

std::string format(const Command& command) {
    // Each type in the variant needs its own branch: for a type without one, the lambda would run
    // off its end without returning a string. parseCommand must know the same verb and field
    // order.
    return std::visit(
        [](const auto& c) -> std::string {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, Preload>) return line("preload", {c.url.absoluteString()});
            if constexpr (std::is_same_v<T, Show>) return line("show", {c.title, c.startupId, c.activationToken});
            if constexpr (std::is_same_v<T, Reload>) return line("reload", {c.url.absoluteString()});
            if constexpr (std::is_same_v<T, ReloadCurrent>) return line("reload-current");
            if constexpr (std::is_same_v<T, RunOnNextLoad>) return line("run-on-next-load", {c.script});
            if constexpr (std::is_same_v<T, RetryUnreachablePage>) return line("retry");
            if constexpr (std::is_same_v<T, Quit>) return line("quit");
        },
        command);
}

std::string format(const Event& event) {
    return std::visit(
        [](const auto& e) -> std::string {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, WindowState>) {
                // The flags go out bare, without encodeField, in the order parseEvent reads them:
                // a window that is available, visible and active gives "state 1 1 0 1".
                std::string out = "state";
                for (bool value : {e.available, e.visible, e.unreachable, e.active}) out += value ? " 1" : " 0";
                return out + "\n";
            }
            if constexpr (std::is_same_v<T, WindowShown>) return line("shown");
            if constexpr (std::is_same_v<T, WindowClosed>) return line("closed");
            if constexpr (std::is_same_v<T, NavigationError>) return line("navigation-error");
            if constexpr (std::is_same_v<T, RetryRequested>) return line("retry-requested");
            if constexpr (std::is_same_v<T, ReloadRequested>) return line("reload-requested");
            if constexpr (std::is_same_v<T, QuitRequested>) return line("quit-requested");
        },
        event);
}

std::optional<Command> parseCommand(std::string_view text) {
    if (text.size() > maxLineBytes) return std::nullopt;
    auto parts = splitFields(text);
    std::string_view verb = parts.front();
    if (verb == "preload" || verb == "reload") {
        auto fields = fieldsOf(parts, 1);
        if (!fields) return std::nullopt;
        auto url = urlField((*fields)[0]);
        if (!url) return std::nullopt;
        if (verb == "preload") return Preload{std::move(*url)};
        return Reload{std::move(*url)};
    }
    if (verb == "show") {
        auto fields = fieldsOf(parts, 3);
        if (!fields) return std::nullopt;
        // These fields may be empty: a launch with neither id nor token arrives as "show Title -
        // -" and decodes to empty strings.
        return Show{(*fields)[0], (*fields)[1], (*fields)[2]};
    }
    if (verb == "run-on-next-load") {
        auto fields = fieldsOf(parts, 1);
        if (!fields || (*fields)[0].empty()) return std::nullopt;
        return RunOnNextLoad{(*fields)[0]};
    }
    // The verbs below take no fields, so even a trailing space, which makes a second, empty part,
    // is refused.
    if (parts.size() != 1) return std::nullopt;
    if (verb == "reload-current") return ReloadCurrent{};
    if (verb == "retry") return RetryUnreachablePage{};
    if (verb == "quit") return Quit{};
    return std::nullopt;
}

std::optional<Event> parseEvent(std::string_view text) {
    if (text.size() > maxLineBytes) return std::nullopt;
    auto parts = splitFields(text);
    std::string_view verb = parts.front();
    if (verb == "state") {
        if (parts.size() != 5) return std::nullopt;
        std::array<bool, 4> values{};
        for (std::size_t i = 0; i < values.size(); ++i) {
            // The optional tells a malformed flag from a false one: !value asks whether there is a
            // value, not what it is.
            auto value = flag(parts[i + 1]);
            if (!value) return std::nullopt;
            values[i] = *value;
        }
        return WindowState{values[0], values[1], values[2], values[3]};
    }
    if (parts.size() != 1) return std::nullopt;
    if (verb == "shown") return WindowShown{};
    if (verb == "closed") return WindowClosed{};
    if (verb == "navigation-error") return NavigationError{};
    if (verb == "retry-requested") return RetryRequested{};
    if (verb == "reload-requested") return ReloadRequested{};
    if (verb == "quit-requested") return QuitRequested{};
    return std::nullopt;
}

bool LineReader::append(std::string_view bytes) {
    if (broken_) return false;
    buffer_.append(bytes);
    // A partial line already over the bound will never be a message.
    auto end = buffer_.find('\n', start_);
    // Only the first unread line is measured here; nextLine measures those after it. A line of
    // exactly maxLineBytes still passes.
    std::size_t pending = (end == std::string::npos ? buffer_.size() : end) - start_;
    if (pending > maxLineBytes) broken_ = true;
    return !broken_;
}

std::optional<std::string> LineReader::nextLine() {
    if (broken_) return std::nullopt;
    auto end = buffer_.find('\n', start_);
    if (end == std::string::npos) {
        // Bytes already handed out are dropped only here, once no whole line is left, so a batch
        // of lines costs one erase instead of one per line.
        buffer_.erase(0, start_);
        start_ = 0;
        return std::nullopt;
    }
    std::string result = buffer_.substr(start_, end - start_);
    start_ = end + 1;
    if (result.size() > maxLineBytes) {
        broken_ = true;
        return std::nullopt;
    }
    // The next line, if already whole, gets its own length check.
    if (auto next = buffer_.find('\n', start_); next == std::string::npos && buffer_.size() - start_ > maxLineBytes) {
        // The line just cut is still good and is handed out; the break takes effect from the next
        // call on.
        broken_ = true;
    }
    return result;
}

}  // namespace torvane::WindowProtocol
