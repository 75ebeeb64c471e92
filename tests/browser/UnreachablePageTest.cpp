// The window's own page for an unreachable server: its texts, the escaping of
// what comes from configuration, and what it must never carry.
#include <gtest/gtest.h>

#include "browser/UnreachablePage.h"
#include "tests/support/Language.h"

namespace torvane {
namespace {

// Checks the HTML that stands in for a server's page when the server cannot be reached. The tests
// build the page from a reason, a host and a logo address, then search the resulting string for
// what must and must not be in it, so no web view is needed. The language is state that outlasts a
// test, so the test that changes it puts English back before it ends. The page and the button's
// script are checked together in the last test because both carry the same marker word.
TEST(UnreachablePage, EscapesTextForElementsAndQuotedAttributes) {
    struct Case {
        const char* name;
        std::string text;
        std::string escaped;
    };
    // The ampersand row guards the order of replacement: the ampersand of an entity already in the
    // text is escaped once, and those that escaping itself adds are left alone. The NUL row passes
    // its length of 3, since a string built from the literal alone would end after the first
    // letter. The replacement 65533 is U+FFFD, the Unicode replacement character.
    const Case cases[] = {
        {"plain host", "torvane.example.com", "torvane.example.com"},
        {"markup", "<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
        {"ampersand first, not twice", "a&lt;b", "a&amp;lt;b"},
        {"quotes", R"(x" onmouseover='y)", "x&quot; onmouseover=&#39;y"},
        {"a NUL", std::string("a\0b", 3), "a&#65533;b"},
        {"UTF-8 kept", "s\xc3\xa9rveur.example", "s\xc3\xa9rveur.example"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(UnreachablePage::escapeHTML(c.text), c.escaped);
    }
}

TEST(UnreachablePage, NamesTheReasonAndTheHostOnly) {
    struct Case {
        UnreachableReason reason;
        const char* text;
    };
    // The expected texts hold the apostrophe as its numeric entity, because the search runs over
    // the HTML source and not over what a reader would see.
    const Case cases[] = {
        {UnreachableReason::cannotConnect, "Torvane Desktop cannot connect to the server."},
        {UnreachableReason::untrustedCertificate, "The server&#39;s certificate is not trusted."},
        {UnreachableReason::secureConnectionFailed, "A secure connection to the server could not be made."},
        {UnreachableReason::proxyRefused, "The proxy refused the connection."},
        {UnreachableReason::timedOut, "The connection to the server timed out."},
        {UnreachableReason::hostNotFound, "The server&#39;s name could not be found."},
        {UnreachableReason::other, "The page could not be loaded."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The logo is a data address, so the image travels inside the page. That lets the same
        // page be searched for remote addresses further down without the logo itself causing a
        // match.
        auto page = UnreachablePage::html(c.reason, "torvane.example.com", "data:image/png;base64,AAAA");
        EXPECT_NE(page.find(c.text), std::string::npos);
        EXPECT_NE(page.find("<span>torvane.example.com</span>"), std::string::npos);
        EXPECT_NE(page.find(">Try Again</button>"), std::string::npos);
        EXPECT_NE(page.find("Can&#39;t reach the server"), std::string::npos);
        EXPECT_NE(page.find(R"(src="data:image/png;base64,AAAA")"), std::string::npos);
        // With this plain host and logo, two opening braces can only come from the page's own
        // template, so finding them means that a value was not filled in.
        EXPECT_EQ(page.find("{{"), std::string::npos) << "every placeholder filled";
        // Nothing from elsewhere: no remote address, no script of its own.
        EXPECT_EQ(page.find("http:"), std::string::npos);
        EXPECT_EQ(page.find("https:"), std::string::npos);
        // The tag is searched without its closing bracket, so a script element with attributes
        // would be found as well.
        EXPECT_EQ(page.find("<script"), std::string::npos);
        // The server error page's phrases: the window's check must not take this page for it.
        for (const char* phrase : {"Something went wrong", "Error loading software", "Please contact your IT admin"}) {
            EXPECT_EQ(page.find(phrase), std::string::npos) << phrase;
        }
    }
}

// The page in the user's language, its lang attribute with it; in no language
// does it carry the server error page's phrases.
TEST(UnreachablePage, InTheUsersLanguage) {
    struct Text {
        UnreachableReason reason;
        const char* english;
        const char* german;
    };
    const Text reasons[] = {
        {UnreachableReason::cannotConnect, "Torvane Desktop cannot connect to the server.",
         "Torvane Desktop kann keine Verbindung zum Server herstellen."},
        {UnreachableReason::untrustedCertificate, "The server&#39;s certificate is not trusted.",
         "Dem Zertifikat des Servers wird nicht vertraut."},
        {UnreachableReason::secureConnectionFailed, "A secure connection to the server could not be made.",
         "Es konnte keine sichere Verbindung zum Server hergestellt werden."},
        {UnreachableReason::proxyRefused, "The proxy refused the connection.",
         "Der Proxy hat die Verbindung abgelehnt."},
        {UnreachableReason::timedOut, "The connection to the server timed out.",
         "Bei der Verbindung zum Server wurde das Zeitlimit überschritten."},
        {UnreachableReason::hostNotFound, "The server&#39;s name could not be found.",
         "Der Name des Servers wurde nicht gefunden."},
        {UnreachableReason::other, "The page could not be loaded.", "Die Seite konnte nicht geladen werden."},
    };
    // These texts belong to the page whatever the reason, so the reason field is left at its
    // default and is not read. They are searched again for each reason in each language.
    const Text page[] = {
        {{}, R"(<html lang="en")", R"(<html lang="de")"},
        {{}, "<title>Torvane Desktop</title>", "<title>Torvane Desktop</title>"},
        {{}, "<h1>Can&#39;t reach the server</h1>", "<h1>Der Server ist nicht erreichbar</h1>"},
        {{}, "Server: <span>torvane.example.com</span>", "Server: <span>torvane.example.com</span>"},
        {{},
         "Check your network connection, then try again. If this keeps happening, ask your IT department.",
         "Prüfen Sie Ihre Netzwerkverbindung und versuchen Sie es dann erneut. Wenn das immer wieder geschieht, "
         "wenden Sie sich an Ihre IT-Abteilung."},
        {{}, ">Try Again</button>", ">Erneut versuchen</button>"},
    };
    for (const auto& language : testing::languageCases) {
        SCOPED_TRACE(language.name);
        testing::useLanguage(language);
        for (const auto& reason : reasons) {
            SCOPED_TRACE(reason.english);
            auto html = UnreachablePage::html(reason.reason, "torvane.example.com");
            // The check uses EXPECT and not ASSERT here and in the rest of the loop. An ASSERT
            // would leave the test at once and skip the return to English at its end.
            EXPECT_NE(html.find(language.german ? reason.german : reason.english), std::string::npos);
            for (const auto& text : page) {
                EXPECT_NE(html.find(language.german ? text.german : text.english), std::string::npos) << text.english;
            }
            for (const char* phrase :
                 {"Something went wrong", "Error loading software", "Please contact your IT admin"}) {
                EXPECT_EQ(html.find(phrase), std::string::npos) << phrase;
            }
        }
    }
    // The earlier test of reasons and host expects English without choosing a language, so a
    // German setting left behind would break it whenever the tests run in another order.
    testing::useEnglish();
}

TEST(UnreachablePage, AHostFromConfigurationCannotAddMarkupOrPlaceholders) {
    // The host tries three ways out of its place: a quote and bracket to end an attribute or tag,
    // a script element, and the name of a placeholder in double braces.
    auto page = UnreachablePage::html(UnreachableReason::cannotConnect,
                                      std::string("evil\"><script>x()</script>{{reason}}.example"));
    EXPECT_EQ(page.find("<script>"), std::string::npos);
    // The braces must survive as typed. If the values were filled in one after another over the
    // whole page, a later pass could replace the host's braces with the reason's text.
    EXPECT_NE(page.find("<span>evil&quot;&gt;&lt;script&gt;x()&lt;/script&gt;{{reason}}.example</span>"),
              std::string::npos)
        << "an inserted value is not read as a placeholder";
}

TEST(UnreachablePage, WithoutAHostOrLogoTheirElementsAreHidden) {
    auto page = UnreachablePage::html(UnreachableReason::other, std::nullopt);
    // The elements stay in the page and carry the hidden attribute, so the template has one shape
    // with or without the values.
    EXPECT_NE(page.find(R"(<p class="host" hidden>)"), std::string::npos);
    EXPECT_NE(page.find(R"(<img src="" alt="" hidden>)"), std::string::npos);
    auto shown = UnreachablePage::html(UnreachableReason::other, "h.example", "data:image/png;base64,AA");
    // The space before the bracket is what remains of the place for the hidden attribute when that
    // is filled with nothing. The search depends on this exact spacing.
    EXPECT_NE(shown.find(R"(<p class="host" >)"), std::string::npos);
}

TEST(UnreachablePage, TheButtonScriptSpeaksToTheHandlerOnOurPageOnly) {
    std::string script(UnreachablePage::buttonScript());
    EXPECT_NE(script.find(std::string("window.webkit.messageHandlers.") + UnreachablePage::messageHandlerName +
                          ".postMessage('" + std::string(UnreachablePage::retryMessage) + "')"),
              std::string::npos);
    // The script compares the document's address with the base that the page is loaded under, so
    // on a document with another address the comparison tells it apart from the window's own page.
    EXPECT_NE(script.find(std::string("location.href !== '") + UnreachablePage::documentBase + "'"), std::string::npos);
    // The marker word must be the same in the script and in the page's attribute. Changing it in
    // one place only would make one of these two checks fail.
    EXPECT_NE(script.find("'unreachable'"), std::string::npos);
    EXPECT_NE(UnreachablePage::html(UnreachableReason::other, "h").find(R"(data-torvane-page="unreachable")"),
              std::string::npos);
}

}  // namespace
}  // namespace torvane
