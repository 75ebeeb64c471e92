// Answers "empty", "error" (the server's error page) or "ok" for the loaded
// document. The program appends the error-page test as the call's argument:
// (function (text) { return ...; }).
(function (isErrorPage) {
    if (!document.body || document.body.children.length === 0) { return "empty"; }
    var text = document.body.innerText || "";
    return isErrorPage(text) ? "error" : "ok";
})
